// The type-ahead choosers: the tag search they ask as the user types, and
// pages that hand a chooser only its current choice, never every person or
// tag. Through a real server, on both databases.
#include <gtest/gtest.h>

#include "routers/interactions.hpp"
#include "routers/organization_sections.hpp"
#include "routers/organizations.hpp"
#include "routers/person_detail.hpp"
#include "routers/person_details.hpp"
#include "routers/persons.hpp"
#include "support/router_test.hpp"

using namespace qv;

namespace {

// The select `id` of `html`, up to its end ("" when the page has none).
std::string select_of(const std::string& html, const std::string& id) {
    // The closing quote is part of the needle, so an id that merely begins with the asked one does
    // not match. It also needs id to be the first attribute of the select.
    const auto start = html.find("<select id=\"" + id + "\"");
    // A missing select is recorded as a failure here, because the "" returned below yields no
    // options and would equal an expected empty list.
    EXPECT_NE(start, std::string::npos) << id;
    if (start == std::string::npos) return "";
    // The closing tag is left out. Were it missing, npos minus start would still be a huge count,
    // which substr cuts at the end of the page.
    return html.substr(start, html.find("</select>", start) - start);
}

class Choosers : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override {
        app.include(routers::persons_router());
        app.include(routers::person_detail_router());
        app.include(routers::organizations_router());
        app.include(routers::interactions_router());
        app.include(routers::person_details_router());
        app.include(routers::organization_sections_router());
    }
    // Gives the id as text, ready to be put into a query string or an element id. Without a
    // category the tag is one that kind=people finds.
    std::string tag(const std::string& name, std::optional<std::string> category = {}) {
        auto s = session();
        return qv::testing::make_tag(s, name, std::nullopt, std::move(category)).str();
    }
    // The names a tag search answers, in order; the status when it is not 200.
    std::vector<std::string> tag_search(const std::string& query) {
        // The query is appended as it stands, so the caller has to URL-encode it.
        auto res = http().Get("/api/tags/search?" + query);
        // A refusal becomes a one-element list, so one case table can hold both names and errors:
        // a 422 answers {"status 422"}.
        if (res->status != 200) return {"status " + std::to_string(res->status)};
        std::vector<std::string> out;
        for (const auto& t : web::Json::parse(res->body)) out.push_back(t.at("name").get<std::string>());
        return out;
    }
};

// The tags are stored out of alphabetical order, so the expected lists show the order of the
// search and not that of insertion.
TEST_P(Choosers, TagSearchMatchesFoldedNamesOfTheAskedKind) {
    tag("Café Owners");
    tag("Angels");
    tag("Ärzte");
    tag("Bankers");
    tag("Zebra 100%");
    tag("Cafeteria Funds", "Firm Category");
    // Firm Category and Company Category both count as organization tags: cafe finds the tag of
    // the first, angel that of the second.
    tag("Angel Fund", "Company Category");
    tag("Christmas Cards", "People");  // a group of its own: neither people nor organization tags

    using Names = std::vector<std::string>;
    // The text may match anywhere in a name, as q=a does in Bankers and Zebra 100%. The limit
    // applies after sorting, so limit=2 leaves Angels and Ärzte. An empty q is refused just like a
    // missing one.
    struct Case {
        const char* query;  // URL-encoded
        Names expected;
    } cases[] = {
        {"q=cafe&kind=people", {"Café Owners"}},
        {"q=CAF%C3%89&kind=people", {"Café Owners"}},  // CAFÉ
        {"q=cafe&kind=organizations", {"Cafeteria Funds"}},
        {"q=cafe", {"Café Owners", "Cafeteria Funds"}},
        {"q=angel&kind=organizations", {"Angel Fund"}},
        {"q=a&kind=people", {"Angels", "Ärzte", "Bankers", "Café Owners", "Zebra 100%"}},  // Ä beside A
        {"q=a&kind=people&limit=2", {"Angels", "Ärzte"}},
        {"q=christmas&kind=people", {}},
        {"q=christmas", {"Christmas Cards"}},
        {"q=%25", {"Zebra 100%"}},  // a literal percent sign, no wildcard
        {"q=", {"status 422"}},
        {"kind=people", {"status 422"}},
        {"q=a&limit=51", {"status 422"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tag_search(c.query), c.expected) << c.query;

    auto res = http().Get("/api/tags/search?q=cafe&kind=people");
    const auto hit = web::Json::parse(res->body).at(0);
    // Only the presence of the keys is checked, so a key whose value is null passes too.
    for (const char* key : {"id", "name", "color", "css_color", "subcategory"}) EXPECT_TRUE(hit.contains(key)) << key;
}

// Thirty persons and some unchosen tags are stored first. A page that listed them all would add
// options, and the exact comparison of option values would fail.
TEST_P(Choosers, PagesHandAChooserOnlyItsCurrentChoice) {
    std::vector<db::Uuid> people;
    {
        auto s = session();
        for (int i = 0; i < 30; ++i) people.push_back(qv::testing::make_person(s, "Person " + std::to_string(i)));
    }
    const auto ann = people[7];
    const auto org = [&] {
        auto s = session();
        return qv::testing::make_organization(s, "Acme");
    }();
    // The interaction belongs to ann, so its edit page has to offer her as the current choice.
    const auto logged = [&] {
        auto s = session();
        return qv::testing::make_interaction(s, ann);
    }();
    const auto investor = tag("Investor");
    // Friend, like Bank below, is never chosen or attached; it could only appear in a chooser that
    // lists every tag.
    tag("Friend");
    const auto fund = tag("Fund", "Firm Category");
    tag("Bank", "Company Category");
    {
        auto s = session();
        // The organization already carries Fund, yet its add choosers below are expected to hold
        // just the blank option.
        s.exec("INSERT INTO organization_tags (organization_id, tag_id) VALUES (?, ?)",
               {org, db::Uuid::from_string(fund)});
        s.commit();
    }

    using Values = std::vector<std::string>;
    // The expected values stand in page order. {""} means a lone blank option, while {} means no
    // option at all, as in a filter with nothing chosen.
    struct Case {
        std::string path;
        std::string select;
        Values expected;
        bool page = true;  // a page (loads the chooser script) or a fragment
    } cases[] = {
        {"/interactions/new", "person_id", {""}},
        {"/interactions/new?person_id=" + ann.str(), "person_id", {"", ann.str()}},
        {"/interactions/" + logged.str() + "/edit", "person_id", {"", ann.str()}},
        {"/people", "people-tag-filter", {}},
        {"/people?tag_ids=" + investor, "people-tag-filter", {investor}},
        {"/people/" + ann.str() + "/tags/manage", "tag-add-" + ann.str(), {""}, false},
        {"/organizations", "org-tag-filter", {}},
        {"/organizations?tag_ids=" + fund, "org-tag-filter", {fund}},
        {"/organizations/" + org.str(), "org-tag-add-" + org.str(), {""}},
        {"/organizations/" + org.str() + "/edit", "org-tag-add-" + org.str(), {""}},
        {"/api/organizations/" + org.str() + "/sections/people/edit", "aff-person", {""}, false},
    };
    for (const auto& c : cases) {
        auto res = http().Get(c.path);
        // Stops at the first page that fails, since an error body has no select worth comparing.
        ASSERT_EQ(res->status, 200) << c.path;
        // The pattern also accepts an empty value, so the blank option is counted as "".
        EXPECT_EQ(matches(select_of(res->body, c.select), R"re(<option value="([^"]*)")re"), c.expected) << c.path;
        if (c.page) EXPECT_NE(res->body.find("/static/js/picker.js"), std::string::npos) << c.path;
    }
}

QV_BOTH_DATABASES(Choosers);

}  // namespace
