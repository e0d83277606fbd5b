/*
 * Tests the people list and its batch actions over HTTP: each test seeds rows through short
 * database sessions, sends requests to an application holding two routers, then checks the status,
 * the HTML or JSON body and often the stored rows. HTML is checked by searching for exact
 * fragments, so a change of attribute order or spacing in a template can break a test without any
 * change of behaviour. Ids travel as strings between the helpers and the requests and become uuids
 * only at the database calls.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/application.hpp"
#include "core/paths.hpp"
#include "models/interaction.hpp"
#include "models/person.hpp"
#include "models/tag.hpp"
#include "routers/person_detail.hpp"
#include "routers/persons.hpp"
#include "support/router_test.hpp"
#include "web/templates.hpp"

using namespace qv;
using nlohmann::json;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The person ids of the rows a list page or table fragment shows, in order.
std::vector<std::string> row_ids(const std::string& html) {
    // Compiled once and kept, since building a std::regex is costly. The capture group takes just
    // the 36 characters of the id, so the vectors compare directly with the strings that add()
    // returns.
    static const std::regex row_re(R"re(<tr id="person-([0-9a-f-]{36})")re");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row_re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

// Fixture shared by the tests below. The seeding helpers each open their own session and let it
// end on return, so a test holds none open unless it asks for one itself.
class PersonListRoutes : public qv::testing::RouterTest {
protected:
    // In the application's order: the fixed paths here before the person-id routes.
    void include_routers(web::Application& app) override {
        app.include(routers::persons_router());
        app.include(routers::person_detail_router());
    }

    // Returns the new person's id as text, ready for a path, a query or a JSON body. The callback
    // moves the optional arguments into the person, so it can serve for one call only.
    std::string add(const std::string& name, std::optional<std::string> last_name = {},
                    std::optional<std::string> google = {}) {
        auto s = session();
        return qv::testing::make_person(s, name,
                                        [&](models::Person& p) {
                                            p.last_name = std::move(last_name);
                                            p.google_resource_name = std::move(google);
                                        })
            .str();
    }
    // The category is optional; BatchAddTags sets one to get a tag that the people dialog must
    // leave out.
    std::string tag(const std::string& name, std::optional<std::string> category = {}) {
        auto s = session();
        return qv::testing::make_tag(s, name, std::nullopt, std::move(category)).str();
    }
    void attach(const std::string& person, const std::string& tag_id) {
        auto s = session();
        qv::testing::tag_person(s, db::Uuid::from_string(person), db::Uuid::from_string(tag_id));
    }
    // Looks the id up through a new session, so the answer comes from the database and not from an
    // object a test already holds.
    bool exists(const std::string& id) {
        auto s = session();
        return models::Person::find(s, db::Uuid::from_string(id)).has_value();
    }
    // The result is empty when no response came back, and must not be dereferenced then. That is
    // why several tests assert the result itself before they read its status.
    httplib::Result get(const std::string& path) { return http().Get(path); }
    httplib::Result post_json(const std::string& path, const std::string& body) {
        return http().Post(path, body, "application/json");
    }
    // Params is a multimap, so a key may be given more than once; that is how a form sends several
    // tag_ids or merge_ids.
    httplib::Result post_form(const std::string& path, const httplib::Params& params) {
        return http().Post(path, params);
    }
};

// per_page accepts 1 to 250 and page starts at 1, with both ends of the first range and the values
// just outside them tried. The eighteen nines are too big for 32 bits but fit in 64, so a page far
// past the end answers 200 and is not refused as a bad number.
TEST_P(PersonListRoutes, ListQueryBoundsAnswer422) {
    struct Case {
        const char* query;
        int status;
    } cases[] = {{"per_page=250", 200}, {"per_page=1", 200},
                 {"per_page=251", 422}, {"per_page=0", 422},
                 {"per_page=x", 422},   {"page=0", 422},
                 {"page=-1", 422},      {"page=1.5", 422},
                 {"page=1", 200},       {"page=999999999999999999", 200}};
    // The page and the table fragment must apply the same limits, so each query goes to both. The
    // paths already end in a question mark, so the query is simply appended.
    for (const auto& c : cases)
        for (const char* path : {"/people?", "/people/table?"}) {
            auto res = get(std::string(path) + c.query);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.status) << path << c.query;
        }
    // The error body names the offending parameter: the first entry of detail has a loc made of
    // the place, query, and then the name, page.
    auto detail = json::parse(get("/people?page=0")->body)["detail"];
    EXPECT_EQ(detail[0]["loc"], json::array({"query", "page"}));
}

// If the person-id routes were asked first, a word such as table or new could be taken for an id.
// Reversing the two includes in include_routers is the mistake this test is there to catch.
TEST_P(PersonListRoutes, FixedPathsAnswerBeforeThePersonIdRoutes) {
    for (const char* path :
         {"/people/table", "/people/new", "/people/batch/tags/modal", "/people/batch/delete/modal"}) {
        auto res = get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << path;
    }
    EXPECT_EQ(get("/people/merge")->status, 422);  // its own answer: ids missing
}

// Three persons are enough to tell the filters apart: Zed Brown has both tags, Anna Quist only the
// first, Bob none. Bob also lacks a last name, which matters for the letter filter and for sorting
// by last name.
TEST_P(PersonListRoutes, FiltersReachTheQueryThroughThePageAndTheFragment) {
    const auto brown = add("Zed Brown", "Brown");
    const auto bob = add("Bob");  // no last name: the full name counts for the letter
    const auto anna = add("Anna Quist", "Quist");
    const auto t1 = tag("Investor"), t2 = tag("Friend");
    attach(brown, t1);
    attach(brown, t2);
    attach(anna, t1);

    // With no sort given the order is by full name, ascending: Anna, Bob, Zed. Search ignores case
    // and word order, so "quist anna" finds Anna Quist. A letter of two characters or an
    // unreadable tag_id is dropped and everybody shows, while blank or unreadable parts of tag_ids
    // are skipped and the rest still count. Without tag_logic one matching tag is enough. Sorting
    // by last_name puts Bob last: the fallback to the full name serves the letter filter, not the
    // sort.
    struct Case {
        std::string query;
        std::vector<std::string> expected;  // in page order
    } cases[] = {
        {"", {anna, bob, brown}},
        {"sort_order=DESC", {brown, bob, anna}},
        {"q=QUIST", {anna}},
        {"q=quist%20anna", {anna}},
        {"letter=b", {bob, brown}},
        {"letter=bb", {anna, bob, brown}},
        {"tag_ids=" + t1 + "," + t2 + "&tag_logic=AND", {brown}},
        {"tag_ids=" + t1 + ",%20,junk," + t2, {anna, brown}},
        {"tag_ids=" + t2 + "&tag_id=" + t1, {brown}},  // tag_id ignored beside tag_ids
        {"tag_id=" + t1, {anna, brown}},
        {"tag_id=junk", {anna, bob, brown}},
        {"sort_by=last_name", {brown, anna, bob}},
        {"per_page=2&page=2", {brown}},
        {"per_page=2&page=3", {}},
    };
    for (const auto& c : cases)
        for (const char* path : {"/people?", "/people/table?"}) {
            auto res = get(path + c.query);
            ASSERT_TRUE(res);
            ASSERT_EQ(res->status, 200) << path << c.query;
            // Comparing whole vectors checks the order and the absence of extra rows as well as
            // the matches.
            EXPECT_EQ(row_ids(res->body), c.expected) << path << c.query;
        }
    // A page past the end still tells the true counts.
    auto past = get("/people/table?per_page=2&page=3");
    // Three persons at two a page make two pages, so page 3 has no rows, yet the total must still
    // be 3 and not the number of rows shown.
    EXPECT_TRUE(contains(past->body, "3 person(s)"));
    EXPECT_TRUE(contains(past->body, "Page 3 of 2"));
    // The page keeps the filters: search text, checked tags and letter.
    auto page = get("/people?q=%3Cq%3E&letter=B&tag_ids=" + t2)->body;
    // The query sends the search text percent-encoded; it is decoded to <q> and must then be
    // escaped for HTML before it goes back into the input's value.
    EXPECT_TRUE(contains(page, "value=\"&lt;q&gt;\""));
    EXPECT_TRUE(contains(page, "<option value=\"" + t2 + "\" selected>"));  // the tag chooser holds the chosen tag
    EXPECT_TRUE(contains(page, "value=\"B\" checked"));
    EXPECT_TRUE(contains(page, "<title>People</title>"));
    // "Save as view" carries what a view keeps of the present state, in the
    // table (so that it follows the table's swaps): one tag as tag_id, and
    // no tag when several are chosen.
    struct SaveCase {
        std::string query, link;
    } saves[] = {
        {"q=a%26b&tag_ids=" + t2 + "&sort_by=title&sort_order=desc",
         "/views/new?entity_type=person&amp;q=a%26b&amp;tag_id=" + t2 + "&amp;sort_by=title&amp;sort_order=desc"},
        {"tag_ids=" + t1 + "," + t2, "/views/new?entity_type=person&amp;sort_by=full_name&amp;sort_order=asc"},
    };
    for (const auto& c : saves) {
        EXPECT_TRUE(contains(get("/people/table?" + c.query)->body, "href=\"" + c.link + "\">Save as view</a>"))
            << c.query;
    }
}

// Puts markup into the name, the title and a tag, and script URLs into the profile link and the
// picture, then reads both the page and the fragment. The twitter value is an ordinary https link
// and must still come out as a working href, so dropping all links would fail too.
TEST_P(PersonListRoutes, ValuesAreEscapedAndOnlyWebAddressesBecomeLinks) {
    const auto id = add("<img src=x onerror=alert(1)>");
    {
        auto s = session();
        s.exec(
            "UPDATE persons SET linkedin = 'javascript:alert(1)', twitter = 'https://twitter.com/x', "
            "title = '<script>alert(2)</script>', profile_picture = 'javascript:alert(3)' WHERE id = ?",
            {db::Uuid::from_string(id)});
        // Without the commit the requests below would read the row as it was before the update,
        // and the checks for absent text would pass for the wrong reason.
        s.commit();
    }
    auto t = tag("<b>bold</b>");
    attach(id, t);
    for (const char* path : {"/people", "/people/table"}) {
        auto body = get(path)->body;
        EXPECT_FALSE(contains(body, "<img src=x")) << path;
        EXPECT_TRUE(contains(body, "&lt;img src=x onerror=alert(1)&gt;")) << path;
        // The search text includes the stored alert call, so a script element belonging to the
        // page itself does not count as a failure.
        EXPECT_FALSE(contains(body, "<script>alert(2)")) << path;
        EXPECT_FALSE(contains(body, "<b>bold</b>")) << path;
        EXPECT_FALSE(contains(body, "javascript:")) << path;
        EXPECT_TRUE(contains(body, "href=\"https://twitter.com/x\"")) << path;
    }
}

// Follows one good form into every table it writes, then sends bad forms and checks that the
// number of persons stays at one.
TEST_P(PersonListRoutes, CreatePersonRedirectsAndChecksItsForm) {
    const auto t = tag("Investor");
    auto res = post_form("/people", {{"full_name", "Ann Lee"},
                                     {"title", "Partner"},
                                     {"company_name", "Acme"},
                                     {"email", "ann@example.com"},
                                     {"nickname", ""},
                                     {"contacted", "true"},
                                     {"birthday", "1990-05-17"},
                                     {"tag_ids", t},
                                     {"tag_ids", "junk"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 303);
    const auto location = res->get_header_value("Location");
    // The whole header must match, so the id is known to be well formed before it is cut out.
    // "/people/" is 8 characters long, hence substr(8, 36).
    ASSERT_TRUE(std::regex_match(location, std::regex("/people/[0-9a-f-]{36}\\?message=Person created")));
    const auto id = db::Uuid::from_string(location.substr(8, 36));
    auto s = session();
    auto p = models::Person::find(s, id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->email, "ann@example.com");
    EXPECT_FALSE(p->nickname);  // empty stores null
    EXPECT_TRUE(p->contacted);
    // Two tag_ids were sent, one of them unreadable: the bad one is skipped and does not fail the
    // form.
    EXPECT_EQ(models::Tag::for_persons(s, {id})[id].size(), 1u);
    // Company and title from the form become a current employment row of type Employee. The left
    // join keeps the row in the result even without a type, so a missing type would not be
    // mistaken for a missing job.
    auto job = s.query(
        "SELECT e.organization_name, e.title, e.is_current, a.name FROM person_employment e "
        "LEFT JOIN affiliation_types a ON a.id = e.affiliation_type_id WHERE e.person_id = ?",
        {id});
    ASSERT_EQ(job.size(), 1u);
    EXPECT_EQ(job[0].get<std::string>(0), "Acme");
    EXPECT_EQ(job[0].get<std::string>(1), "Partner");
    EXPECT_TRUE(job[0].get<bool>(2));
    EXPECT_EQ(job[0].get<std::string>(3), "Employee");
    // The address is also the person's one primary e-mail row.
    auto rows = s.query("SELECT email, is_primary FROM person_emails WHERE person_id = ?", {id});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get<std::string>(0), "ann@example.com");
    EXPECT_TRUE(rows[0].get<bool>(1));
    // The list shows the company the form put in her current employment.
    EXPECT_TRUE(contains(get("/people/table")->body, R"(<div class="current-company">Acme</div>)"));

    // A missing name, an empty name and a day that is not in the calendar, 30 February, each give
    // 422. The second part of loc names the field at fault.
    struct Bad {
        httplib::Params form;
        const char* field;
    } bad[] = {{{{"title", "x"}}, "full_name"},
               {{{"full_name", ""}}, "full_name"},
               {{{"full_name", "X"}, {"birthday", "1990-02-30"}}, "birthday"}};
    for (const auto& b : bad) {
        auto r = post_form("/people", b.form);
        ASSERT_EQ(r->status, 422) << b.field;
        EXPECT_EQ(json::parse(r->body)["detail"][0]["loc"][1], b.field);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);

    // A name of only spaces names nobody: 422 for a script, and the browser's
    // own post gets the form again with what it typed and what was wrong.
    auto blank = post_form("/people", {{"full_name", "   "}, {"title", "CTO"}});
    ASSERT_EQ(blank->status, 422);
    EXPECT_EQ(json::parse(blank->body)["detail"][0]["loc"][1], "full_name");
    // The Accept header decides the form of the answer: asking for text/html gets the form page
    // back, still with status 422, where the post above without it gets JSON. Both the name and
    // the birthday are wrong here, and the message about the name must be among those shown.
    auto shown = http().Post("/people", {{"Accept", "text/html,application/xhtml+xml"}},
                             "full_name=%20%20&title=CTO%20%26%20founder&birthday=1990-02-30",
                             "application/x-www-form-urlencoded");
    ASSERT_EQ(shown->status, 422);
    EXPECT_TRUE(contains(shown->body, "<title>New Person</title>"));
    EXPECT_TRUE(contains(shown->body, "Full name must not be blank"));
    EXPECT_TRUE(contains(shown->body, R"(id="title" name="title" value="CTO &amp; founder")"));
    // Here the name is good, so the alert must start with the birthday, and the name typed must be
    // kept in its field.
    shown = http().Post("/people", {{"Accept", "text/html"}}, "full_name=Bo&birthday=1990-02-30",
                        "application/x-www-form-urlencoded");
    ASSERT_EQ(shown->status, 422);
    EXPECT_TRUE(contains(shown->body, R"(role="alert">birthday: )"));
    EXPECT_TRUE(contains(shown->body, R"(name="full_name" value="Bo")"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);

    auto form = get("/people/new");
    EXPECT_EQ(form->status, 200);
    EXPECT_TRUE(contains(form->body, "<title>New Person</title>"));
    // The tag chooser searches as the user types: it lists no tag.
    EXPECT_TRUE(contains(form->body, R"(<select id="new-person-tags" name="tag_ids" multiple data-picker="tags")"));
    // The tag from the start of the test still exists, so its absence here shows that the chooser
    // was left empty, not that there was nothing to list.
    EXPECT_FALSE(contains(form->body, "value=\"" + t + "\""));
}

// Two persons and two tags make four pairs. Ann already has the first tag, so three are added and
// the table ends with four rows; the unreadable ids on either side are skipped.
TEST_P(PersonListRoutes, BatchAddTags) {
    const auto ann = add("Ann"), bo = add("Bo");
    const auto t1 = tag("One"), t2 = tag("Two"), firm = tag("Firm", "Firm Category");
    attach(ann, t1);
    auto res =
        post_json("/people/batch/tags", json{{"person_ids", {ann, bo, "junk"}}, {"tag_ids", {t1, t2, "x"}}}.dump());
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body), (json{{"success", true}, {"added_count", 3}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_tags"), 4);

    // The shape of the body is strict although the ids are lenient: both keys must be present and
    // hold lists of strings, so the number 1 is refused where the string "junk" was skipped. Two
    // empty lists are valid and simply add nothing.
    struct Bad {
        std::string body;
        int status;
    } bad[] = {{R"({"person_ids": []})", 422},
               {R"({"tag_ids": []})", 422},
               {R"({"person_ids": "x", "tag_ids": []})", 422},
               {R"({"person_ids": [1], "tag_ids": []})", 422},
               {"[]", 422},
               {"not json", 422},
               {R"({"person_ids": [], "tag_ids": []})", 200}};
    for (const auto& b : bad) EXPECT_EQ(post_json("/people/batch/tags", b.body)->status, b.status) << b.body;

    // The dialog offers people tags only.
    auto modal = get("/people/batch/tags/modal")->body;
    EXPECT_TRUE(contains(modal, t1));
    EXPECT_FALSE(contains(modal, firm));
}

// The total is the number of ids sent, "junk" included, so three ids give 3; the linked count
// needs a real person with a Google resource name and gives 1. Bodies that cannot be read count as
// an empty selection and still answer 200, unlike the other batch routes.
TEST_P(PersonListRoutes, BatchDeleteDialogCounts) {
    const auto linked = add("Linked", {}, "people/c1"), plain = add("Plain");
    struct Case {
        std::string body;
        const char* total;
        const char* linked;
    } cases[] = {{json{{"ids", {linked, plain, "junk"}}}.dump(), "3", "1"},
                 {"not json", "0", "0"},
                 {"[1, 2]", "0", "0"},
                 {R"({"ids": "abc"})", "0", "0"},
                 {"", "0", "0"}};
    for (const auto& c : cases) {
        auto res = post_json("/people/batch/delete/modal", c.body);
        ASSERT_EQ(res->status, 200) << c.body;
        EXPECT_TRUE(contains(res->body, std::string("batch-delete-count\">") + c.total + "<")) << c.body;
        // The linked count appears only when it is not zero, so for the "0" cases this must be
        // false.
        const bool shows_linked = contains(res->body, std::string("<strong>") + c.linked + "</strong>");
        EXPECT_EQ(shows_linked, std::string(c.linked) != "0") << c.body;
    }
    auto simple = get("/people/batch/delete/modal");
    EXPECT_TRUE(contains(simple->body, "batch-delete-count\">0<"));
}

// Refusals come first and use person a, who must survive them: the later delete expects to find
// and count that person.
TEST_P(PersonListRoutes, BatchDeleteWithScope) {
    const auto linked = add("Linked Lee", {}, "people/c1"), a = add("A"), b = add("B");

    // A scope that is a string but not a known one answers 400, and the match is case-sensitive,
    // so "BOTH" is refused. A missing ids list or a scope of the wrong type fails earlier, with
    // 422.
    EXPECT_EQ(post_json("/people/batch/delete", json{{"ids", {a}}, {"scope", "everything"}}.dump())->status, 400);
    EXPECT_EQ(json::parse(post_json("/people/batch/delete", json{{"ids", {a}}, {"scope", "BOTH"}}.dump())->body),
              (json{{"detail", "Invalid scope"}}));
    EXPECT_EQ(post_json("/people/batch/delete", R"({"scope": "both"})")->status, 422);
    EXPECT_EQ(post_json("/people/batch/delete", json{{"ids", {a}}, {"scope", 3}}.dump())->status, 422);

    auto none = post_json("/people/batch/delete", json{{"ids", {"junk", ""}}}.dump());
    ASSERT_EQ(none->status, 200);
    // The whole object is compared, so a run with nothing to delete must carry no failed or errors
    // key.
    EXPECT_EQ(json::parse(none->body),
              (json{{"success", true}, {"deleted_count", 0}, {"quorvella_deleted", 0}, {"google_deleted", 0}}));

    // Default scope "both": the linked person fails without a Google account and stays.
    auto res = post_json("/people/batch/delete", json{{"ids", {a, linked, "junk"}}}.dump());
    ASSERT_EQ(res->status, 200);
    auto body = json::parse(res->body);
    EXPECT_EQ(body["success"], false);
    // One failure does not undo the others: person a is deleted, the linked person is reported and
    // stays, and the unreadable id counts neither as deleted nor as failed.
    EXPECT_EQ(body["deleted_count"], 1);
    EXPECT_EQ(body["quorvella_deleted"], 1);
    EXPECT_EQ(body["google_deleted"], 0);
    EXPECT_EQ(body["failed"], 1);
    EXPECT_EQ(body["errors"],
              json::array({"Linked Lee: No Google account connected. Please connect a Google account in Settings, or "
                           "choose 'Quorvella Only' to delete locally."}));
    EXPECT_FALSE(exists(a));
    EXPECT_TRUE(exists(linked));

    // The local scope leaves Google out of it, so the linked person who failed a moment ago can
    // now be deleted with no account connected.
    res = post_json("/people/batch/delete", json{{"ids", {linked, b}}, {"scope", "quorvella_only"}}.dump());
    body = json::parse(res->body);
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["deleted_count"], 2);
    EXPECT_EQ(body["errors"], json::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 0);
}

TEST_P(PersonListRoutes, BatchMergePage) {
    const auto ann = add("Ann One"), ann2 = add("Ann Two");
    {
        auto s = session();
        // Notes hold HTML and are shown as HTML, so they are cleaned rather than escaped: the
        // paragraph must come through as markup and the script must be gone.
        s.exec("UPDATE persons SET notes = '<p>Kept</p><script>alert(1)</script>' WHERE id = ?",
               {db::Uuid::from_string(ann2)});
        s.commit();
    }
    EXPECT_EQ(get("/people/merge")->status, 422);
    // Of the three ids one is unreadable and one is a new uuid that belongs to nobody. Only Ann is
    // left, one short of the two a merge needs.
    auto few = get("/people/merge?ids=" + ann + "&ids=junk&ids=" + db::Uuid::new_v4().str());
    EXPECT_EQ(few->status, 400);
    EXPECT_EQ(json::parse(few->body), (json{{"detail", "At least 2 valid persons required for merge"}}));

    auto res = get("/people/merge?ids=" + ann + "&ids=" + ann2 + "&ids=" + ann);
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "<title>Merge People</title>"));
    // Each person on the page has a keep_id choice, so collecting these values gives the persons
    // listed and their order.
    const std::regex keep("name=\"keep_id\" value=\"([0-9a-f-]{36})\"");
    std::vector<std::string> listed;
    for (auto it = std::sregex_iterator(res->body.begin(), res->body.end(), keep); it != std::sregex_iterator(); ++it)
        listed.push_back((*it)[1].str());
    EXPECT_EQ(listed, (std::vector<std::string>{ann, ann2, ann}));  // in the order given, twice when given twice
    EXPECT_TRUE(contains(res->body, "<p>Kept</p>"));
    EXPECT_FALSE(contains(res->body, "<script>alert(1)"));
}

// The two persons to be merged carry different things, a tag on the first and an interaction on
// the second, so each transfer count can be traced to one source.
TEST_P(PersonListRoutes, BatchMergeExecute) {
    const auto keep = add("Keep Me"), m1 = add("Merge One"), m2 = add("Merge Two");
    const auto t = tag("Investor");
    attach(m1, t);
    {
        auto s = session();
        models::Interaction it;
        it.person_id = db::Uuid::from_string(m2);
        it.insert(s);
        s.commit();
    }
    // The kept person is removed from merge_ids, so naming only that person leaves nothing to
    // merge. One unreadable id refuses the whole request, unlike the batch tag and delete routes,
    // which skip it. A null detail means that only the status is checked.
    struct Bad {
        httplib::Params form;
        int status;
        const char* detail;
    } bad[] = {{{{"keep_id", keep}, {"merge_ids", keep}}, 400, "No persons to merge"},
               {{{"keep_id", "junk"}, {"merge_ids", m1}}, 400, "Invalid UUID format"},
               {{{"keep_id", keep}, {"merge_ids", m1}, {"merge_ids", "junk"}}, 400, "Invalid UUID format"},
               {{{"merge_ids", m1}}, 422, nullptr},
               {{{"keep_id", keep}}, 422, nullptr}};
    for (const auto& b : bad) {
        auto r = post_form("/people/merge/execute", b.form);
        ASSERT_EQ(r->status, b.status);
        if (b.detail) {
            EXPECT_EQ(json::parse(r->body)["detail"], b.detail);
        }
    }
    // A kept person that does not exist: refused before anything moves.
    const auto ghost = db::Uuid::new_v4().str();
    auto missing = post_form("/people/merge/execute", {{"keep_id", ghost}, {"merge_ids", m1}, {"merge_ids", m2}});
    ASSERT_EQ(missing->status, 404) << missing->body;
    EXPECT_EQ(json::parse(missing->body)["detail"], "Target person not found: " + ghost);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 3);  // nothing merged by the refusals

    // The kept person and an unknown uuid are mixed in on purpose: of the four merge_ids only m1
    // and m2 are merged. A field_ entry names the person whose value to take, so the name comes
    // from m1, while the unreadable pick for the title is ignored.
    auto res = post_form("/people/merge/execute", {{"keep_id", keep},
                                                   {"merge_ids", keep},
                                                   {"merge_ids", m1},
                                                   {"merge_ids", db::Uuid::new_v4().str()},
                                                   {"merge_ids", m2},
                                                   {"field_full_name", m1},
                                                   {"field_title", "junk"}});
    ASSERT_EQ(res->status, 200) << res->body;
    auto body = json::parse(res->body);
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["redirect_url"], "/people/" + keep);
    EXPECT_EQ(body["merged_count"], 2);  // the unknown id is passed over
    EXPECT_EQ(body["tags_transferred"], 1);
    EXPECT_EQ(body["interactions_transferred"], 1);
    // add() gave these persons no such rows, so the counts must be present and zero.
    for (const char* key : {"emails_transferred", "phones_transferred", "organizations_transferred"})
        EXPECT_EQ(body[key], 0) << key;
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);
    auto s = session();
    EXPECT_EQ(models::Person::find(s, db::Uuid::from_string(keep))->full_name, "Merge One");  // the pick
}

// Two persons made with the form, one merged into the other: the kept
// person's own address is still the one its page, its list row and its
// compose link go to, and the merged address sits beside it.
TEST_P(PersonListRoutes, AMergedPersonKeepsItsOwnAddressOnItsPageListRowAndComposeLink) {
    auto create = [&](const std::string& name, const std::string& email) {
        auto r = post_form("/people", {{"full_name", name}, {"email", email}});
        // An ASSERT would not compile here, because it returns without a value and this lambda
        // returns a string.
        EXPECT_EQ(r->status, 303);
        return r->get_header_value("Location").substr(8, 36);
    };
    const auto kept = create("Kept Person", "kept@example.com");
    const auto merged = create("Merged Person", "merged@example.com");
    // The person named first in the path is merged into the one named last. Both were created with
    // a primary e-mail row, so the merge has to settle which one stays primary.
    auto res = http().Post("/people/" + merged + "/merge/" + kept, "", "application/x-www-form-urlencoded");
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json::parse(res->body)["emails_transferred"], 1);

    const auto page = http().Get("/people/" + kept)->body;
    // The closing quote is part of the search, so the link must end right after the kept address,
    // with no second recipient behind it.
    EXPECT_TRUE(contains(page, "to=kept@example.com\""));
    EXPECT_FALSE(contains(page, "to=merged@example.com"));
    EXPECT_TRUE(contains(page, "merged@example.com"));  // listed among the addresses
    const auto table = http().Get("/people/table?q=Kept")->body;
    EXPECT_TRUE(contains(table, "mailto:kept@example.com"));
    EXPECT_FALSE(contains(table, "mailto:merged@example.com"));
    auto s = session();
    EXPECT_EQ(s.scalar<std::string>("SELECT email FROM person_emails WHERE person_id = ? AND is_primary",
                                    {db::Uuid::from_string(kept)}),
              "kept@example.com");
}

// GoogleTest runs TEST_P bodies only for a suite that has been instantiated with parameters, so
// the tests above depend on this line.
QV_BOTH_DATABASES(PersonListRoutes);

}  // namespace
