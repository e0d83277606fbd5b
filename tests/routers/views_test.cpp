/*
 * Checks the saved-view routes over HTTP: applying, creating, updating, deleting and listing
 * views, and the two forms. Tests seed rows through the model, call a route, then read the rows
 * back in a new session. Echo routes take the place of the people and organizations lists, so a
 * redirect can be followed to the parameters a list would receive. The tests are parameterized by
 * database and must hold on each one.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "app/application.hpp"
#include "core/paths.hpp"
#include "models/saved_view.hpp"
#include "routers/views.hpp"
#include "services/saved_views.hpp"
#include "support/builders.hpp"
#include "support/router_test.hpp"
#include "web/templates.hpp"

using namespace qv;
using models::SavedView;

namespace {

// A plain substring test, so expected markup must match exactly, including attribute order and
// spacing.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The Location header exactly as the server sent it (the client library
// decodes it): one request over a plain socket.
std::string raw_location(int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address must be in network byte order, hence htons here and htonl below.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    // "Connection: close" makes the server end the connection after its answer. The read loop
    // below depends on that: on a connection kept open it would go on waiting for more.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string resp;
    char buf[4096];
    // read gives 0 at the end of the stream and -1 on an error, and both end the loop. The answer
    // may arrive in several pieces, so it is collected whole before the search.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::smatch m;
    // Header names are case-insensitive, hence icase. The leading line break keeps the pattern
    // from matching inside a longer name such as Content-Location.
    if (!std::regex_search(resp, m, std::regex("\r\nLocation: ([^\r]*)\r\n", std::regex::icase))) return "(none)";
    // The match points into resp; converting it to a string copies the text before resp is
    // destroyed.
    return m[1];
}

// Stand-ins for the two lists: they answer the parameters they received.
web::Response echo_list(web::Request& req, db::Session&) {
    web::Json out = {{"path", req.path()}};
    // Only these names are echoed, and an absent one is left out. A filter added to the routes
    // must be added here too before the apply test can see it arrive.
    for (const char* name : {"q", "status", "org_type", "tag_id", "sort_by", "sort_order"})
        if (auto v = req.query(name)) out[name] = *v;
    return web::json(out);
}

// Adds to the router fixture the echo lists, and helpers that seed and read rows past the routes,
// so that a fault in one route cannot hide behind another.
class ViewRoutes : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override {
        app.include(routers::views_router());
        web::Router lists;
        lists.get("/people", echo_list);
        lists.get("/organizations", echo_list);
        app.include(lists);
    }

    // Commits before returning, because the request that follows works in its own session and
    // would not see an open transaction. The returned copy gives tests the id for their paths and
    // the values as they were before a route changed them.
    SavedView add(const std::string& name, const std::string& entity_type, web::Json filters = web::Json::object(),
                  std::optional<std::string> sort_by = std::nullopt, std::string sort_order = "asc",
                  bool is_default = false) {
        auto s = db::get_db();
        SavedView v;
        v.name = name;
        v.entity_type = entity_type;
        v.filters = std::move(filters);
        v.sort_by = std::move(sort_by);
        v.sort_order = std::move(sort_order);
        v.is_default = is_default;
        v.insert(s);
        s.commit();
        return v;
    }
    // Opens a new session on each call, so it reads what the route stored and not a row loaded
    // earlier. The result is empty when the row is gone.
    std::optional<SavedView> find(const db::Uuid& id) {
        auto s = db::get_db();
        return SavedView::find(s, id);
    }
    std::vector<SavedView> all() {
        auto s = db::get_db();
        return SavedView::all(s);
    }
    // Names of the apply links of a page or fragment, in order.
    std::vector<std::string> listed(const std::string& html) {
        // Matches links to a view itself, with or without the class. An edit link does not match,
        // since the quote must follow the 36-character id at once. The captured name is the page's
        // text as it stands, so an escaped character would stay escaped.
        static const std::regex link(R"re(<a (?:class="view-apply" )?href="/views/[0-9a-f-]{36}">([^<]*)</a>)re");
        std::vector<std::string> out;
        for (std::sregex_iterator it(html.begin(), html.end(), link), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    }
};
QV_BOTH_DATABASES(ViewRoutes);

TEST_P(ViewRoutes, ApplyRedirectsWithEncodedParametersThatTheListReceivesUnchanged) {
    // Filters come first in their stored order, then sort_by, then sort_order. Values are
    // percent-encoded: "a=b&c+d %e" becomes a%3Db%26c%2Bd%20%25e, since a bare & would split the
    // value and a bare + could be read as a space. Empty values are left out, so the last case
    // ends with no question mark at all. Its entity type is not "organization", yet it still leads
    // to /organizations.
    struct Case {
        const char* name;
        const char* entity_type;
        web::Json filters;
        std::optional<std::string> sort_by;
        std::string sort_order;
        std::string location;
    } cases[] = {
        {"defaultish", "person", web::Json::object(), "full_name", "asc", "/people?sort_by=full_name&sort_order=asc"},
        {"firms",
         "organization",
         {{"org_type", "investment_firm"}},
         "name",
         "asc",
         "/organizations?org_type=investment_firm&sort_by=name&sort_order=asc"},
        {"amp",
         "person",
         {{"q", "Smith & Sons Ltd"}, {"tag_id", "12"}},
         "full_name",
         "desc",
         "/people?q=Smith%20%26%20Sons%20Ltd&tag_id=12&sort_by=full_name&sort_order=desc"},
        {"tricky",
         "person",
         {{"q", "a=b&c+d %e"}},
         std::nullopt,
         "asc",
         "/people?q=a%3Db%26c%2Bd%20%25e&sort_order=asc"},
        {"order kept",
         "organization",
         {{"tag_id", "3"}, {"q", "x"}, {"org_type", "company"}},
         "name",
         "asc",
         "/organizations?tag_id=3&q=x&org_type=company&sort_by=name&sort_order=asc"},
        {"misspelt", "organisation", {{"q", ""}}, std::nullopt, "", "/organizations"},
    };
    for (const auto& c : cases) {
        const auto v = add(c.name, c.entity_type, c.filters, c.sort_by, c.sort_order);
        const std::string path = "/views/" + v.id.str();
        EXPECT_EQ(raw_location(server->port(), path), c.location) << c.name;
        auto res = http().Get(path);
        ASSERT_TRUE(res);
        // The client must not follow the redirect, or this would be the status of the list.
        EXPECT_EQ(res->status, 303);
        // Following the address, the list gets every value as stored.
        auto list = http().Get(c.location);
        ASSERT_TRUE(list);
        auto got = nlohmann::json::parse(list->body);
        // Built from the stored view rather than from the address, so an encoding mistake repeated
        // in the expected location would still show up here.
        web::Json expected = web::Json::object();
        for (const auto& [k, value] : c.filters.items())
            if (!value.get<std::string>().empty()) expected[k] = value;
        if (c.sort_by) expected["sort_by"] = *c.sort_by;
        if (!c.sort_order.empty()) expected["sort_order"] = c.sort_order;
        // A parameter that did not arrive reads as null, whose text differs from any quoted
        // string. Extra parameters are caught by the comparison of the location above.
        for (const auto& [k, value] : expected.items()) EXPECT_EQ(got[k].dump(), value.dump()) << c.name << " " << k;
    }
}

TEST_P(ViewRoutes, UnknownOrMalformedIdentifiers) {
    // Well formed but naming no row, so it must give 404, while an identifier that cannot be
    // parsed gives 422.
    const std::string missing = "/views/" + db::Uuid::new_v4().str();
    struct Case {
        std::string method, path;
        int status;
    } cases[] = {
        {"GET", missing, 404},      {"GET", missing + "/edit", 404}, {"PUT", missing, 404},
        {"DELETE", missing, 404},   {"GET", "/views/nope", 422},     {"GET", "/views/nope/edit", 422},
        {"PUT", "/views/123", 422}, {"DELETE", "/views/x", 422},
    };
    for (const auto& c : cases) {
        // Anything but GET and PUT is sent as DELETE. The PUT body has a name, which is enough for
        // a valid form, so a 422 here can come only from the identifier.
        httplib::Result res = c.method == "GET"   ? http().Get(c.path)
                              : c.method == "PUT" ? http().Put(c.path, "name=x", "application/x-www-form-urlencoded")
                                                  : http().Delete(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
        if (c.status == 404) {
            EXPECT_EQ(nlohmann::json::parse(res->body)["detail"], "View not found") << c.path;
        }
    }
    // An unknown view answers 404 even when the form would not validate.
    EXPECT_EQ(http().Put(missing, "", "application/x-www-form-urlencoded")->status, 404);
}

TEST_P(ViewRoutes, CreateRedirectsToItsListAndMovesTheDefaultWithinTheEntityType) {
    // One default per entity type, so the test can tell moving the default within a type from
    // clearing it everywhere.
    add("Old person default", "person", web::Json::object(), std::nullopt, "asc", true);
    add("Org default", "organization", web::Json::object(), std::nullopt, "asc", true);
    // A null location marks the rejected forms: no name, an empty name, and no entity type.
    struct Case {
        const char* body;
        int status;
        const char* location;
    } cases[] = {
        {"name=Mine&entity_type=person&filters_q=Ann%20%26%20Bo&filters_tag_id=4&filters_status=&sort_by=full_name&"
         "sort_order=desc&is_default=true",
         303, "/people"},
        {"name=Misspelt&entity_type=organisation&filters_org_type=company", 303, "/organizations"},
        {"name=Almost&entity_type=organization&is_default=yes", 303, "/organizations"},
        {"entity_type=person", 422, nullptr},
        {"name=&entity_type=person", 422, nullptr},
        {"name=No%20type", 422, nullptr},
    };
    for (const auto& c : cases) {
        auto res = http().Post("/views", c.body, "application/x-www-form-urlencoded");
        ASSERT_TRUE(res) << c.body;
        EXPECT_EQ(res->status, c.status) << c.body;
        if (c.location) {
            EXPECT_EQ(res->get_header_value("Location"), std::string(c.location) + "?message=View saved") << c.body;
        }
    }
    std::map<std::string, SavedView> by_name;
    for (auto& v : all()) by_name[v.name] = v;
    // Two seeded rows plus three accepted forms, so the three rejected ones stored nothing. The
    // map is keyed by name, which works because the names differ.
    ASSERT_EQ(by_name.size(), 5u);
    const auto& mine = by_name["Mine"];
    // The filters_ prefix is removed, the empty status is dropped, and the tag id stays a string.
    EXPECT_EQ(mine.filters.dump(), R"({"q":"Ann & Bo","tag_id":"4"})");
    EXPECT_EQ(mine.sort_by, "full_name");
    EXPECT_EQ(mine.sort_order, "desc");
    EXPECT_TRUE(mine.is_default);
    EXPECT_FALSE(by_name["Old person default"].is_default);
    EXPECT_TRUE(by_name["Org default"].is_default);  // another entity type keeps its default
    EXPECT_FALSE(by_name["Almost"].is_default);      // only the exact text "true" counts
    // Stored as sent, although the redirect treated it as an organization.
    EXPECT_EQ(by_name["Misspelt"].entity_type, "organisation");
    // With no sort fields in the form, the column stays unset and the direction falls back to
    // "asc".
    EXPECT_FALSE(by_name["Misspelt"].sort_by);
    EXPECT_EQ(by_name["Misspelt"].sort_order, "asc");
}

TEST_P(ViewRoutes, UpdateReplacesFiltersAndKeepsTheEntityType) {
    // This view starts with filters, a sort column and no default flag, so each of them must
    // visibly change in the first PUT.
    const auto v = add("Before", "person", {{"q", "x"}, {"status", "active"}}, "full_name", "asc");
    const auto other = add("Other default", "person", web::Json::object(), std::nullopt, "asc", true);
    const auto org_default = add("Org default", "organization", web::Json::object(), std::nullopt, "asc", true);
    // The form names another entity type, which must be ignored. The default therefore moves among
    // the person views, and the organization default stays.
    auto res = http().Put("/views/" + v.id.str(), "name=After&entity_type=organization&is_default=true&sort_order=desc",
                          "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/views?message=View updated");
    auto after = find(v.id);
    EXPECT_EQ(after->name, "After");
    EXPECT_EQ(after->entity_type, "person");
    EXPECT_EQ(after->filters, web::Json::object());  // no filter fields: no filters
    // A PUT replaces the whole view: the column left out of the form is cleared, not kept.
    EXPECT_FALSE(after->sort_by);
    EXPECT_EQ(after->sort_order, "desc");
    EXPECT_TRUE(after->is_default);
    EXPECT_FALSE(find(other.id)->is_default);
    EXPECT_TRUE(find(org_default.id)->is_default);
    // Strictly later than the seeded copy, so the stored time must be fine enough to tell the
    // insert from this update.
    EXPECT_GT(after->updated_at, v.updated_at);

    // Without is_default the flag goes; without a name nothing changes.
    http().Put("/views/" + v.id.str(), "name=After&filters_org_type=company&filters_q=q",
               "application/x-www-form-urlencoded");
    // Read again, because the earlier copy does not follow the row.
    after = find(v.id);
    EXPECT_FALSE(after->is_default);
    // The form sent org_type before q, but they are stored in the fixed order of the filter
    // fields. Applying a view, by contrast, keeps whatever order is stored.
    EXPECT_EQ(after->filters.dump(), R"({"q":"q","org_type":"company"})");
    // Back from "desc", as this form has no sort_order.
    EXPECT_EQ(after->sort_order, "asc");
    EXPECT_EQ(http().Put("/views/" + v.id.str(), "filters_q=z", "application/x-www-form-urlencoded")->status, 422);
    // The rejected form carried a new q, so the old value shows that validation came before any
    // write.
    EXPECT_EQ(find(v.id)->filters.dump(), R"({"q":"q","org_type":"company"})");
}

TEST_P(ViewRoutes, DeleteRemovesTheRow) {
    const auto v = add("Gone", "person");
    auto res = http().Delete("/views/" + v.id.str());
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/views?message=View deleted");
    EXPECT_FALSE(find(v.id));
    // Deleting twice is not silent: the second request finds no row.
    EXPECT_EQ(http().Delete("/views/" + v.id.str())->status, 404);
}

TEST_P(ViewRoutes, ListPageAndSidebarByEntityTypeOrderedByName) {
    // Zed is added before Amy, so a list in order of insertion would fail.
    add("Zed", "person");
    add("Acme firms", "organization");
    add("Amy", "person", web::Json::object(), std::nullopt, "asc", true);
    add("Odd", "organisation");
    auto page = http().Get("/views");
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(contains(page->body, "<title>Saved Views</title>"));
    // The page groups by entity type and sorts by name within each group, so Zed comes before Acme
    // firms.
    EXPECT_EQ(listed(page->body),
              (std::vector<std::string>{"Amy", "Zed", "Acme firms", "Odd"}));  // people, organizations, other
    EXPECT_EQ(listed(http().Get("/views?entity_type=person")->body), (std::vector<std::string>{"Amy", "Zed"}));

    // Without a type, or with an empty one, the sidebar is a single list by name across all types:
    // Acme firms, Amy, Odd, Zed. With a type it matches the stored text exactly, so "organisation"
    // finds only Odd and "organization" does not.
    struct Case {
        const char* query;
        std::vector<std::string> names;
    } cases[] = {
        {"?entity_type=person", {"Amy", "Zed"}},   {"?entity_type=organization", {"Acme firms"}},
        {"?entity_type=organisation", {"Odd"}},    {"?entity_type=", {"Acme firms", "Amy", "Odd", "Zed"}},
        {"", {"Acme firms", "Amy", "Odd", "Zed"}},
    };
    for (const auto& c : cases) {
        auto res = http().Get(std::string("/views/sidebar") + c.query);
        EXPECT_EQ(res->status, 200);
        EXPECT_FALSE(contains(res->body, "<html")) << "a fragment";
        EXPECT_EQ(listed(res->body), c.names) << c.query;
    }
}

TEST_P(ViewRoutes, NewViewFormCarriesTheListState) {
    // The form cannot be built without an entity type, so leaving it out is a validation error.
    EXPECT_EQ(http().Get("/views/new")->status, 422);
    auto res =
        http().Get("/views/new?entity_type=person&tag_id=9&q=Ann%20%26%20Bo&status=&sort_by=full_name&sort_order=");
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "<title>Save Current View</title>"));
    const std::string& b = res->body;
    // Hidden fields in the fixed order, empty ones left out, values escaped.
    const auto q = b.find(R"(name="filters_q" value="Ann &amp; Bo")");
    const auto tag = b.find(R"(name="filters_tag_id" value="9")");
    // Both positions are checked before they are compared: a missing tag field would give npos,
    // the largest value, and the order test would then pass. The query sends tag_id before q, so
    // the page cannot simply be copying the order of the request.
    EXPECT_NE(q, std::string::npos);
    EXPECT_NE(tag, std::string::npos);
    EXPECT_LT(q, tag);
    EXPECT_FALSE(contains(b, "filters_status"));
    EXPECT_TRUE(contains(b, R"(name="entity_type" value="person")"));
    // The sort column is chosen from the list's own columns, the current one selected.
    EXPECT_TRUE(contains(b, R"(<option value="full_name" selected>Full name</option>)"));
    EXPECT_TRUE(contains(b, R"(<option value="updated_at">Last updated</option>)"));
    // The empty sort_order in the query counts as ascending.
    EXPECT_TRUE(contains(b, R"(<option value="asc" selected>)"));
    // Another entity type brings its own sort columns, and with no sort_by the default order is
    // the one selected.
    const auto orgs = http().Get("/views/new?entity_type=organization")->body;
    EXPECT_TRUE(contains(orgs, R"(<option value="" selected>Default order</option>)"));
    EXPECT_TRUE(contains(orgs, R"(<option value="priority_rank">Priority</option>)"));
    EXPECT_TRUE(all().empty());  // the form reads and writes nothing
}

TEST_P(ViewRoutes, EditFormShowsTheView) {
    // Each value differs from what an empty form would show, so every selected or checked mark
    // below must come from the stored view. The ampersand in the name must be escaped in the
    // title.
    const auto v = add("Firms & funds", "organization", {{"org_type", "investment_firm"}}, "name", "desc", true);
    auto res = http().Get("/views/" + v.id.str() + "/edit");
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "<title>Edit View: Firms &amp; funds</title>"));
    EXPECT_TRUE(contains(res->body, R"(name="filters_org_type" value="investment_firm")"));
    EXPECT_TRUE(contains(res->body, R"(<option value="desc" selected>)"));
    EXPECT_TRUE(contains(res->body, R"(value="true" checked>)"));
    EXPECT_TRUE(contains(res->body, R"(<option value="name" selected>Name</option>)"));
}

TEST_P(ViewRoutes, EditFormPicksTheTagAndKeepsWhatItDoesNotKnow) {
    // Declared outside the block because the id is needed after the session has closed.
    db::Uuid vip;
    {
        auto s = db::get_db();
        vip = qv::testing::make_tag(s, "VIP");
        // Never chosen by a view; it exists to show that the page does not list every tag.
        qv::testing::make_tag(s, "Alumni");
        // Without the commit, the edit page could not look up the name of the VIP tag.
        s.commit();
    }
    // The chooser searches the tags as you type: the page holds only the stored choice, by name.
    const auto known = add("VIPs", "person", {{"tag_id", vip.str()}}, "title", "asc", false);
    auto b = http().Get("/views/" + known.id.str() + "/edit")->body;
    EXPECT_TRUE(contains(b, R"(<option value=")" + vip.str() + R"(" selected>VIP</option>)"));
    EXPECT_FALSE(contains(b, ">Alumni</option>"));
    EXPECT_TRUE(contains(b, R"(data-picker="tags" data-picker-kind="people")"));
    EXPECT_TRUE(contains(b, R"(<option value="title" selected>Title</option>)"));
    // A tag id that names no tag and a column the list does not know stay as they are.
    const auto odd = add("Odd", "organization", {{"tag_id", "no-such-tag"}}, "nickname", "asc", false);
    // Both unknown values are offered as selected options under their own text, so sending the
    // form again returns them instead of losing them.
    b = http().Get("/views/" + odd.id.str() + "/edit")->body;
    EXPECT_TRUE(contains(b, R"(<option value="no-such-tag" selected>no-such-tag</option>)"));
    EXPECT_TRUE(contains(b, R"(<option value="nickname" selected>nickname</option>)"));
    // The choice of no tag is offered but not selected, since a tag id is stored even though it
    // names no tag.
    EXPECT_TRUE(contains(b, R"(<option value="">Any tag</option>)"));
    EXPECT_TRUE(contains(b, R"(data-picker-kind="organizations")"));
}

}  // namespace
