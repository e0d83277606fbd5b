/*
 * Drives the tag routes over HTTP and checks two things after a request: the answer (status, JSON
 * body, HTML fragment or redirect) and the rows left in the database. A typical test seeds rows
 * through the model layer with the fixture's helpers, sends a request, then reads the rows back
 * through a new session, so it sees what was committed and not what the handler claims.
 * Table-driven tests run their cases in order against the same database, so an earlier case's rows
 * are still there for a later one unless the loop clears them. Refused requests are followed by a
 * check that the seeded rows kept their values.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/paths.hpp"
#include "db/schema.hpp"
#include "models/registry.hpp"
#include "models/tag.hpp"
#include "models/tag_subcategory.hpp"
#include "routers/tags.hpp"
#include "services/tags.hpp"
#include "support/router_test.hpp"
#include "web/templates.hpp"

using namespace qv;
using Json = nlohmann::ordered_json;

namespace {

// A plain, case-sensitive substring test on the raw response text. Expected strings must therefore
// be written as the page escapes them, for example &apos; for an apostrophe.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The tag ids of the rows of one side of the overview, in order.
std::vector<std::string> row_ids(const std::string& html) {
    // Attribute order and spacing must match the template exactly. A row written in any other way
    // is skipped silently, so a template change shows up as missing ids and not as an error here.
    // The custom raw-string delimiter is needed because the pattern itself contains a closing
    // parenthesis followed by a quote.
    static const std::regex row(R"re(<tr class="tag-row" data-id="([0-9a-f-]{36})")re");
    std::vector<std::string> out;
    // The default-constructed iterator marks the end of the matches. Group 1 is the bare id,
    // copied into the vector, so the result does not depend on html staying alive.
    for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// The people side and the organization side of the overview page.
std::pair<std::string, std::string> sides(const std::string& html) {
    // The page is cut at the first element with this id, so whatever stands before it, page header
    // included, counts as the people side.
    const auto org = html.find("id=\"org-tags\"");
    // Without the marker the whole page becomes the people side and the organization side is
    // empty, so row_ids on the second half gives no ids.
    if (org == std::string::npos) return {html, ""};
    return {html.substr(0, org), html.substr(org)};
}

// Fixture for the tests below. The helpers write through the models and not through the routes, so
// a test can set up states that a form would alter, such as a subcategory with a trailing space.
// Tag and subcategory ids are handed out as strings because they go into paths and JSON bodies;
// person and organization ids stay Uuid values for the attach helpers.
class TagRoutes : public qv::testing::RouterTest {
protected:
    // This override adds just the tags router. The redirects to /settings are therefore judged by
    // their Location header and not by loading the target page.
    void include_routers(web::Application& app) override { app.include(routers::tags_router()); }

    // Returns the id as text for use in paths and bodies. Values are stored as given, with no
    // trimming or category filtering in this helper. The default colour is the upper-case form
    // that the create form also falls back to; the neutral subcategory colour checked elsewhere is
    // the lower-case #6b7280, and the comparisons tell the two apart.
    std::string add_tag(const std::string& name, std::optional<std::string> color = std::string("#6B7280"),
                        std::optional<std::string> category = std::nullopt,
                        std::optional<std::string> subcategory = std::nullopt) {
        auto s = session();
        // An absent colour is stored as null, unlike make_tag's default.
        models::Tag t;
        t.name = name;
        t.color = std::move(color);
        t.category = std::move(category);
        t.subcategory = std::move(subcategory);
        auto id = models::Tag::create(s, t).id;
        // Committed before returning because the reading helpers, such as tag(), open another
        // session and have to find the row there.
        s.commit();
        return id.str();
    }
    // The position is passed in, not computed, so tests can leave gaps such as 10, 20, 30 and tell
    // a moved row from an untouched one.
    std::string add_subcategory(const std::string& name, const std::string& color, int order) {
        auto s = db::get_db();
        auto id = models::TagSubcategory::create(s, name, color, order).id;
        s.commit();
        return id.str();
    }
    db::Uuid add_person(const std::string& name) {
        auto s = session();
        return qv::testing::make_person(s, name);
    }
    db::Uuid add_org(const std::string& name) {
        auto s = session();
        return qv::testing::make_organization(s, name);
    }
    // The tag text is parsed and dereferenced without a check, so it has to be a well-formed id
    // such as add_tag returns.
    void give_person(const db::Uuid& person, const std::string& tag) {
        auto s = session();
        qv::testing::tag_person(s, person, *db::Uuid::parse(tag));
    }
    void give_org(const db::Uuid& org, const std::string& tag) {
        auto s = db::get_db();
        models::OrganizationTag::attach(s, org, *db::Uuid::parse(tag));
        s.commit();
    }
    // Reads through a new session on each call, so a second call after a request shows the new
    // state. The result of find is dereferenced directly: the tag must exist. Use tag_named where
    // its absence is a possible outcome.
    models::Tag tag(const std::string& id) {
        auto s = db::get_db();
        return *models::Tag::find(s, *db::Uuid::parse(id));
    }
    // Empty when no tag has this name. The lookup is expected to respect letter case: the taxonomy
    // test finds nothing under "Berlin" while a tag named "BERLIN" exists.
    std::optional<models::Tag> tag_named(const std::string& name) {
        auto s = db::get_db();
        return models::Tag::find_by_name(s, name);
    }
    models::TagSubcategory subcategory(const std::string& id) {
        auto s = db::get_db();
        return *models::TagSubcategory::find(s, *db::Uuid::parse(id));
    }
    // The body is sent as it stands and not built from a Json value, which lets tests send
    // malformed text and wrong shapes too.
    httplib::Result post_json(const std::string& path, const std::string& body) {
        return http().Post(path, body, "application/json");
    }
    // Needs a response that arrived, as res is dereferenced, and a body that is JSON, as parse
    // throws otherwise. Json is the ordered variant, so comparing a whole object with == also
    // checks the order of its keys, not just their values.
    static Json body_of(const httplib::Result& res) { return Json::parse(res->body); }
};
// A TEST_P body runs only for parameters instantiated for its fixture. This macro is the one place
// here that can supply them, so the fixture needs it for its tests to run.
QV_BOTH_DATABASES(TagRoutes);

void expect_redirect_to_tags_tab(const httplib::Result& res) {
    // A failed ASSERT in a helper leaves just the helper, and the calling test goes on. Here it
    // protects the dereferences below from a request that got no response.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303) << res->body;
    // Back on the tags tab, with the notice of what was done ("Tag created", "Tag updated", "Tag deleted").
    EXPECT_TRUE(std::regex_match(res->get_header_value("Location"),
                                 std::regex(R"(/settings\?tab=tags&message=Tag (created|updated|deleted))")))
        << res->get_header_value("Location");
}

// ---- routing ------------------------------------------------------------------

TEST_P(TagRoutes, SpelledOutPathsAreNeverReadAsIdentifiers) {
    // A freshly generated id that no row carries. It is well formed, so it passes the identifier
    // pattern and reaches the lookup, which answers 404 instead of 422.
    const std::string unknown = db::Uuid::new_v4().str();
    // One request and its expected answer. An empty detail means that the body is not examined,
    // which the HTML answers need because they cannot be parsed as JSON.
    struct Case {
        std::string method, path, body, content_type;
        int status;
        std::string detail;  // the detail text, when the answer is a refusal
    };
    // A fixed path such as /tags/categories has the same shape as /tags/ followed by an id. If the
    // identifier route took it, the answer would be 422, so the 200, 400 and 404 answers with
    // their own detail texts show that the intended handler ran. The cases share one database: the
    // 404 for category 'A' relies on no earlier request, the taxonomy mapping included, having
    // filed a tag under it.
    const std::vector<Case> cases{
        {"POST", "/tags/subcategories", "name=Climbing", "application/x-www-form-urlencoded", 200, ""},
        {"POST", "/tags/bulk-assign-subcategory", "{}", "application/json", 400, "No tags selected"},
        {"POST", "/tags/subcategories/reorder", "{}", "application/json", 400, "Order list is required"},
        {"POST", "/tags/apply-taxonomy-mapping", "", "", 200, ""},
        {"GET", "/tags/subcategories/json", "", "", 200, ""},
        {"GET", "/tags/subcategories/list", "", "", 200, ""},
        {"PUT", "/tags/categories", "old_name=A&new_name=B", "application/x-www-form-urlencoded", 404,
         "No tags found with category 'A'"},
        {"POST", "/tags/categories/apply-color", "{}", "application/json", 400, "Category name is required"},
        {"POST", "/tags/categories/delete", "category=A", "application/x-www-form-urlencoded", 404,
         "No tags found with category 'A'"},
        // No such routes: the identifier patterns refuse the text.
        {"GET", "/tags/subcategories", "", "", 422, ""},
        {"GET", "/tags/bulk-assign-subcategory", "", "", 422, ""},
        {"DELETE", "/tags/categories", "", "", 422, ""},
        {"GET", "/tags/not-a-uuid/edit", "", "", 422, ""},
        {"PUT", "/tags/subcategories/reorder", "name=x", "application/x-www-form-urlencoded", 422, ""},
        // Unknown identifiers.
        {"GET", "/tags/" + unknown, "", "", 404, "Tag not found"},
        {"GET", "/tags/" + unknown + "/edit", "", "", 404, "Tag not found"},
        {"POST", "/tags/" + unknown, "", "application/x-www-form-urlencoded", 404, "Tag not found"},
        {"DELETE", "/tags/" + unknown, "", "", 404, "Tag not found"},
        {"PUT", "/tags/subcategories/" + unknown, "", "application/x-www-form-urlencoded", 404,
         "Subcategory not found"},
        {"DELETE", "/tags/subcategories/" + unknown, "", "", 404, "Subcategory not found"},
        {"POST", "/tags/subcategories/" + unknown + "/apply-color", "", "", 404, "Subcategory not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto res = send(c.method, c.path, c.body, c.content_type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (!c.detail.empty()) {
            EXPECT_EQ(body_of(res)["detail"], c.detail);
        }
    }
    // Status 200 alone would not show which handler answered the first case. The stored row does.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag_subcategories WHERE name = 'Climbing'"), 1);
}

TEST_P(TagRoutes, EmptyRequiredFormFieldsAnswer422) {
    // The tag gives the update and rename cases a real target. Were a missing field let through,
    // its colour or category would change and the checks after the loop would notice.
    const std::string id = add_tag("Kept", "#111111", "Firm Category");
    // The table mixes fields sent empty with fields left out: the second and third cases carry no
    // name at all. Both count as missing and give 422. Text made of blanks is another matter: the
    // category tests below expect 400 for it. %23 is the form encoding of #.
    struct Case {
        std::string method, path, body;
    } cases[] = {
        {"POST", "/tags", "name="},
        {"POST", "/tags/" + id, "color=%23222222"},
        {"POST", "/tags/subcategories", "default_color=%23000000"},
        {"PUT", "/tags/categories", "old_name=Firm+Category&new_name="},
        {"PUT", "/tags/categories", "old_name=&new_name=People"},
        {"POST", "/tags/categories/delete", "category="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        auto res = send(c.method, c.path, c.body, "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 422) << res->body;
    }
    // A count of 1 shows that the POST with an empty name created nothing; the next two lines do
    // the same for the update, rename and delete cases.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 1);
    EXPECT_EQ(tag(id).color, "#111111");
    EXPECT_EQ(tag(id).category, "Firm Category");
}

// ---- tags ------------------------------------------------------------------------

TEST_P(TagRoutes, CreateStoresOnlyTheOrganizationCategories) {
    // Pairs the submitted category with the one expected in the row. "People" is stored as null,
    // just like no category at all, and the match is exact: "firm category" in lower case is
    // dropped without an error.
    struct Case {
        const char* name;
        std::optional<std::string> category;
        std::optional<std::string> stored;
    } cases[] = {{"a", "People", std::nullopt},
                 {"b", "Firm Category", "Firm Category"},
                 {"c", "Company Category", "Company Category"},
                 {"d", "firm category", std::nullopt},
                 {"e", std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Params form{{"name", c.name}};
        // The field is left out of the form when the case has no category, so that case tests
        // absence and not an empty value.
        if (c.category) form.emplace("category", *c.category);
        expect_redirect_to_tags_tab(http().Post("/tags", form));
        auto t = tag_named(c.name);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->category, c.stored);
        // No colour was sent, so this is the route's own default.
        EXPECT_EQ(t->color, "#6B7280");
        EXPECT_EQ(t->subcategory, std::nullopt);
    }
}

TEST_P(TagRoutes, CreateRefusesAnExactDuplicateButNotOneInAnotherCase) {
    // The stored colour differs from the one posted below. This makes it possible to tell the
    // redisplayed form, which shows #abcdef, from the untouched row, which keeps #123456.
    add_tag("Berlin", "#123456");
    auto res = http().Post(
        "/tags",
        httplib::Params{
            {"name", "Berlin"}, {"category", "Firm Category"}, {"color", "#abcdef"}, {"subcategory", "Location"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    // The refusal is a page and not JSON: the form comes back with the message, the heading for
    // the submitted category and the submitted colour, so the user's input is not lost.
    EXPECT_TRUE(contains(res->body, "A tag with the name &apos;Berlin&apos; already exists.")) << res->body;
    EXPECT_TRUE(contains(res->body, "<title>New Firm Category Tag</title>"));
    EXPECT_TRUE(contains(res->body, "value=\"#abcdef\""));
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 1);
    EXPECT_EQ(tag_named("Berlin")->color, "#123456");

    // "berlin" differs from "Berlin" in one letter's case and is accepted as a second tag, so
    // names are compared byte for byte here.
    expect_redirect_to_tags_tab(http().Post("/tags", httplib::Params{{"name", "berlin"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 2);
}

TEST_P(TagRoutes, TheSubcategoryIsTrimmedAndItsColourTakenOnlyWhenAskedExactly) {
    // with_row says whether a "Holidays" row must exist before the request. The colour is looked
    // up in this order: the row, then the built-in table, then the neutral #6b7280. In t5 neither
    // source knows "Made Up", so the neutral colour replaces the submitted #abcdef. In t4 trimming
    // leaves nothing, so the submitted colour stays although the flag is "true".
    struct Case {
        const char* name;
        const char* subcategory;
        const char* apply;
        bool with_row;
        std::optional<std::string> stored_subcategory;
        std::string color;
    } cases[] = {
        {"t1", "  Holidays  ", "true", false, "Holidays", "#f97316"},  // built-in colour without a row
        {"t2", "Holidays", "true", true, "Holidays", "#101010"},       // the row's colour first
        {"t3", "Holidays", "yes", true, "Holidays", "#abcdef"},        // only "true" asks
        {"t4", "   ", "true", true, std::nullopt, "#abcdef"},          // nothing left: no subcategory
        {"t5", "Made Up", "true", false, "Made Up", "#6b7280"},
    };
    // The order of the cases matters. The row made for t2 stays for the cases after it, so t1,
    // which needs the built-in colour, has to run first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.with_row) {
            auto s = db::get_db();
            // The row from t2 is still there in t3 and t4, so it is created only when absent.
            if (!models::TagSubcategory::find_by_name(s, "Holidays"))
                models::TagSubcategory::create(s, "Holidays", "#101010", 3);
            s.commit();
        }
        expect_redirect_to_tags_tab(http().Post("/tags", httplib::Params{{"name", c.name},
                                                                         {"color", "#abcdef"},
                                                                         {"subcategory", c.subcategory},
                                                                         {"apply_subcategory_color", c.apply}}));
        auto t = tag_named(c.name);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->subcategory, c.stored_subcategory);
        EXPECT_EQ(t->color, c.color);
    }
}

TEST_P(TagRoutes, UpdateOverwritesColourAndSubcategoryAndKeepsTheCategory) {
    const std::string id = add_tag("Old", "#111111", "Firm Category", "Location");
    // Only the name is sent. A field left out of this form is reset and not kept: the colour goes
    // from #111111 to the default and the subcategory becomes null. The category is the exception
    // and survives.
    expect_redirect_to_tags_tab(http().Post("/tags/" + id, httplib::Params{{"name", "New"}}));
    auto t = tag(id);
    EXPECT_EQ(t.name, "New");
    EXPECT_EQ(t.color, "#6B7280");
    EXPECT_EQ(t.subcategory, std::nullopt);
    EXPECT_EQ(t.category, "Firm Category");

    // With a row in place, the same update trims " Social " before the lookup and takes the row's
    // colour, again without touching the category.
    add_subcategory("Social", "#0f0f0f", 1);
    expect_redirect_to_tags_tab(http().Post(
        "/tags/" + id,
        httplib::Params{{"name", "New"}, {"subcategory", " Social "}, {"apply_subcategory_color", "true"}}));
    t = tag(id);
    EXPECT_EQ(t.subcategory, "Social");
    EXPECT_EQ(t.color, "#0f0f0f");
    EXPECT_EQ(t.category, "Firm Category");
}

TEST_P(TagRoutes, UpdateRefusesTheNameOfAnotherTag) {
    const std::string id = add_tag("Mine", "#111111");
    add_tag("Taken");
    // The request changes name and colour together, so the checks below can show that a refused
    // update writes neither of them.
    auto res = http().Post("/tags/" + id, httplib::Params{{"name", "Taken"}, {"color", "#222222"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(contains(res->body, "Another tag with the name &apos;Taken&apos; already exists.")) << res->body;
    // The heading carries the stored name, not the refused one.
    EXPECT_TRUE(contains(res->body, "<title>Edit Tag: Mine</title>"));
    EXPECT_EQ(tag(id).name, "Mine");
    EXPECT_EQ(tag(id).color, "#111111");
    // Its own name is no conflict.
    expect_redirect_to_tags_tab(http().Post("/tags/" + id, httplib::Params{{"name", "Mine"}, {"color", "#333333"}}));
    EXPECT_EQ(tag(id).color, "#333333");
}

TEST_P(TagRoutes, DeleteTakesTheTagOffItsPersonsAndOrganizations) {
    // Ann carries both tags and Acme only the deleted one. The expected counts follow from that:
    // one link left in person_tags, none in organization_tags, and the person and the organization
    // themselves still present.
    const std::string id = add_tag("Gone");
    const std::string kept = add_tag("Kept");
    const auto ann = add_person("Ann");
    const auto acme = add_org("Acme");
    give_person(ann, id);
    give_person(ann, kept);
    give_org(acme, id);
    auto res = http().Delete("/tags/" + id);
    expect_redirect_to_tags_tab(res);
    EXPECT_FALSE(tag_named("Gone"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_tags"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_tags"), 0);
    // Deleting again finds no row, so a repeat answers 404 and not another redirect.
    EXPECT_EQ(http().Delete("/tags/" + id)->status, 404);
}

TEST_P(TagRoutes, DetailCountsTheTagsAttachments) {
    // The name looks like markup so that escaping can be checked: the title must hold the entity
    // form, and the raw text must appear nowhere in the page.
    const std::string id = add_tag("<VIP>", "#ff0000");
    // Two persons against one organization: with unequal numbers, swapped counts would fail.
    give_person(add_person("Ann"), id);
    give_person(add_person("Bo"), id);
    give_org(add_org("Acme"), id);
    auto res = http().Get("/tags/" + id);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "<title>Tag: &lt;VIP&gt;</title>"));
    EXPECT_TRUE(contains(res->body, "<dd class=\"person-count\">2</dd>"));
    EXPECT_TRUE(contains(res->body, "<dd class=\"org-count\">1</dd>"));
    EXPECT_FALSE(contains(res->body, "<VIP>"));
}

TEST_P(TagRoutes, NewTagFormHeadingFollowsTheCategory) {
    // The category is matched against known values. An unknown one such as "Other" gets the same
    // general heading as no category at all, and its text is not copied into the title.
    struct Case {
        std::string query, title, description;
    } cases[] = {
        {"?category=People", "New People Tag", "Create a new tag for organizing people"},
        {"?category=Firm%20Category", "New Firm Category Tag",
         "Create a new tag for Investment Firms (VC, PE, Angels, etc.)"},
        {"?category=Company%20Category", "New Company Category Tag",
         "Create a new tag for Companies (Banking, Payments, Insurance, etc.)"},
        {"?category=Other", "New Tag", "Create a new tag to organize people and organizations"},
        {"", "New Tag", "Create a new tag to organize people and organizations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto res = http().Get("/tags/new" + c.query);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        EXPECT_TRUE(contains(res->body, "<title>" + c.title + "</title>"));
        EXPECT_TRUE(contains(res->body, c.description));
    }
}

// ---- overview ----------------------------------------------------------------------

TEST_P(TagRoutes, OverviewListsTagsByUseOnEachSide) {
    // "Both" has one person and one organization, "People only" has two persons, "Unused" has
    // nothing. An unattached tag must appear on neither side, which the search over the whole page
    // confirms.
    const std::string both = add_tag("Both", "#222222", "Firm Category");
    const std::string people = add_tag("People only", "#333333");
    add_tag("Unused");
    const auto ann = add_person("Ann"), bo = add_person("Bo");
    const auto acme = add_org("Acme");
    give_person(ann, both);
    give_person(ann, people);
    give_person(bo, people);
    give_org(acme, both);

    auto res = http().Get("/tags");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "<title>Tag Management</title>"));
    EXPECT_FALSE(contains(res->body, "Unused"));
    auto [p, o] = sides(res->body);
    // Without a sort parameter the rows come by name, so "Both" precedes "People only" although it
    // has fewer persons.
    EXPECT_EQ(row_ids(p), (std::vector<std::string>{both, people}));
    EXPECT_EQ(row_ids(o), (std::vector<std::string>{both}));
    EXPECT_TRUE(contains(p, "People tags <span class=\"muted\">(2)</span>"));
    EXPECT_TRUE(contains(o, "Organization tags <span class=\"muted\">(1)</span>"));

    // By number of people, most first.
    std::tie(p, o) = sides(http().Get("/tags?sort=count&order=desc")->body);
    EXPECT_EQ(row_ids(p), (std::vector<std::string>{people, both}));
}

TEST_P(TagRoutes, OverviewSearchSortAndOrder) {
    // The attachments made below give gamma three persons, alpha two and Beta one. The colours run
    // in yet another order (Beta, gamma, alpha), so sorting by colour cannot be mistaken for
    // sorting by name.
    const auto ann = add_person("Ann"), bo = add_person("Bo"), cy = add_person("Cy");
    const std::string a = add_tag("alpha", "#cccccc");
    const std::string b = add_tag("Beta 100%", "#aaaaaa");
    const std::string c = add_tag("gamma", "#bbbbbb");
    for (const auto& p : {ann, bo, cy}) give_person(p, c);
    give_person(ann, a);
    give_person(bo, a);
    give_person(ann, b);
    // The expected ids are those of the people side. In the search cases, "a" occurs in all three
    // names, so that query tests sorting of a filtered list. The "_" query must find nothing:
    // treated as a pattern wildcard it would match any character and return all three rows.
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    } cases[] = {
        {"", {b, a, c}},  // by name, bytes: upper case first
        {"?sort=name&order=desc", {c, a, b}},
        {"?sort=color", {b, c, a}},
        {"?sort=color&order=desc", {a, c, b}},
        {"?sort=count", {b, a, c}},
        {"?sort=count&order=desc", {c, a, b}},
        {"?sort=bogus&order=sideways", {b, a, c}},  // unknown texts: name, ascending
        {"?q=AMM", {c}},                            // any letter case
        {"?q=a&sort=count&order=desc", {c, a, b}},
        {"?q=100%25", {b}},  // % is a plain character
        {"?q=_", {}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.query);
        auto res = http().Get("/tags" + cs.query);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        EXPECT_EQ(row_ids(sides(res->body).first), cs.ids);
    }
    // The page shows the choices after substitution.
    auto res = http().Get("/tags?sort=bogus&order=sideways&q=a");
    // The unknown sort and order must come back as "name" and "asc", the values actually used, so
    // that submitting the form again does not repeat the unknown texts.
    EXPECT_TRUE(contains(res->body, "name=\"sort\" value=\"name\""));
    EXPECT_TRUE(contains(res->body, "name=\"order\" value=\"asc\""));
    EXPECT_TRUE(contains(res->body, "name=\"q\" value=\"a\""));
}

// ---- subcategories -------------------------------------------------------------------

TEST_P(TagRoutes, CreateSubcategoryTakesTheNextPosition) {
    auto res = http().Post("/tags/subcategories", httplib::Params{{"name", "First"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    Json j = body_of(res);
    EXPECT_EQ(j["success"], true);
    EXPECT_EQ(j["name"], "First");
    EXPECT_EQ(j["default_color"], "#6b7280");
    EXPECT_EQ(subcategory(j["id"].get<std::string>()).display_order, 1);  // none before: 0 + 1

    {
        auto s = db::get_db();
        models::TagSubcategory::ensure_subcategories_exist(s);  // positions 0 to 9
    }
    j = body_of(http().Post("/tags/subcategories", httplib::Params{{"name", "Second"}, {"default_color", "#123123"}}));
    EXPECT_EQ(j["default_color"], "#123123");
    // The new position is the highest one plus one, here 9 + 1. Eleven rows exist at this point
    // ("First" and ten built-in ones), so a position taken from the row count would not be 10.
    EXPECT_EQ(subcategory(j["id"].get<std::string>()).display_order, 10);

    res = http().Post("/tags/subcategories", httplib::Params{{"name", "Second"}});
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res)["detail"], "Subcategory 'Second' already exists");
    // "First", ten built-in rows and "Second" make 12; the refused duplicate added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag_subcategories"), 12);

    // The JSON list follows the display order.
    Json list = body_of(http().Get("/tags/subcategories/json"));
    ASSERT_EQ(list.size(), 12u);
    // "First" was created at position 1, inside the range of the built-in rows, so positions need
    // not be unique. The expected list puts "Classmates" ahead of it although "First" was stored
    // earlier.
    EXPECT_EQ(list[0]["name"], "Location");
    EXPECT_EQ(list[1]["name"], "Classmates");
    EXPECT_EQ(list[2]["name"], "First");
    EXPECT_EQ(list[11]["name"], "Second");
    EXPECT_EQ(list[11]["display_order"], 10);
    // Fixes the number of keys per entry, so adding a field to the list's answer fails here.
    EXPECT_EQ(list[11].size(), 4u);
}

TEST_P(TagRoutes, RenamingASubcategoryRewritesItsTagsTexts) {
    // The two tags below differ in the case of their subcategory text. Tags refer to a subcategory
    // by text and not by id, so a rename has to rewrite them, and it does so for exact matches:
    // "Sport" becomes "Sports" while "sport" stays.
    const std::string sub = add_subcategory("Sport", "#00aa00", 4);
    add_subcategory("Music", "#0000aa", 5);
    const std::string t1 = add_tag("Tennis", "#111111", std::nullopt, "Sport");
    const std::string t2 = add_tag("Golf", "#111111", std::nullopt, "sport");

    // "Music" belongs to the other row. The refusal has to come before any tag is rewritten, as
    // the check of t1 shows.
    auto res = http().Put("/tags/subcategories/" + sub, httplib::Params{{"name", "Music"}});
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res)["detail"], "Subcategory 'Music' already exists");
    EXPECT_EQ(tag(t1).subcategory, "Sport");

    res = http().Put("/tags/subcategories/" + sub, httplib::Params{{"name", "Sports"}, {"default_color", "#ffffff"}});
    ASSERT_EQ(res->status, 200) << res->body;
    Json j = body_of(res);
    // display_order was not sent and comes back as 4: this route keeps what is left out, unlike
    // the tag update, which resets missing fields. Comparing the whole object also rules out extra
    // keys.
    EXPECT_EQ(
        j,
        (Json{{"success", true}, {"id", sub}, {"name", "Sports"}, {"default_color", "#ffffff"}, {"display_order", 4}}));
    EXPECT_EQ(tag(t1).subcategory, "Sports");
    EXPECT_EQ(tag(t1).color, "#111111");  // tag colours stay
    EXPECT_EQ(tag(t2).subcategory, "sport");

    // The reverse case: only the position is sent, and the name stays "Sports". Text that is not a
    // number is refused with 422 and leaves the 7 in place.
    res = http().Put("/tags/subcategories/" + sub, httplib::Params{{"display_order", "7"}});
    EXPECT_EQ(body_of(res)["display_order"], 7);
    EXPECT_EQ(subcategory(sub).name, "Sports");
    EXPECT_EQ(http().Put("/tags/subcategories/" + sub, httplib::Params{{"display_order", "seven"}})->status, 422);
    EXPECT_EQ(subcategory(sub).display_order, 7);
}

TEST_P(TagRoutes, DeletedSubcategoriesLiveOnAsOrphanTexts) {
    const std::string sub = add_subcategory("Sport", "#00aa00", 4);
    const std::string t = add_tag("Tennis", "#111111", std::nullopt, "Sport");
    auto res = http().Delete("/tags/subcategories/" + sub);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(body_of(res), (Json{{"success", true}, {"deleted", "Sport"}}));
    // The tag keeps its text when the row goes, because the text is its own column value and not a
    // reference to the row.
    EXPECT_EQ(tag(t).subcategory, "Sport");
    // The new-tag form has no tag of its own, yet it must offer "Sport" too, so the leftover texts
    // have to be gathered from the stored tags and not just from the tag being edited.
    for (const std::string& path : std::vector<std::string>{"/tags/new", "/tags/" + t + "/edit"}) {
        SCOPED_TRACE(path);
        auto page = http().Get(path);
        ASSERT_EQ(page->status, 200);
        // The expected text stops after the value, so further attributes on the option, such as a
        // selected mark, do not break the check.
        EXPECT_TRUE(contains(page->body, "<option value=\"Sport\"")) << page->body;
        EXPECT_TRUE(contains(page->body, "Sport (no longer a subcategory)"));
    }
    // Saving the edit form with the orphan text keeps it.
    expect_redirect_to_tags_tab(
        http().Post("/tags/" + t, httplib::Params{{"name", "Tennis"}, {"subcategory", "Sport"}}));
    EXPECT_EQ(tag(t).subcategory, "Sport");
}

TEST_P(TagRoutes, ApplyingASubcategoryColourRecoloursItsTags) {
    const std::string sub = add_subcategory("Sport", "#00aa00", 4);
    const std::string t1 = add_tag("Tennis", "#111111", std::nullopt, "Sport");
    const std::string t2 = add_tag("Golf", "#111111", "Firm Category", "Sport");
    // The trailing space is deliberate and can be stored because add_tag does not trim. Only the
    // exact text "Sport" is recoloured, so this tag is left out and the count is 2. The category
    // plays no part: Golf has one and is still recoloured.
    const std::string t3 = add_tag("Chess", "#111111", std::nullopt, "Sport ");
    auto res = http().Post("/tags/subcategories/" + sub + "/apply-color", "", "");
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(body_of(res),
              (Json{{"success", true}, {"subcategory", "Sport"}, {"color", "#00aa00"}, {"updated_count", 2}}));
    EXPECT_EQ(tag(t1).color, "#00aa00");
    EXPECT_EQ(tag(t2).color, "#00aa00");
    EXPECT_EQ(tag(t3).color, "#111111");
}

TEST_P(TagRoutes, ReorderNumbersListedRowsFromOneAndSkipsInvalidEntries) {
    // A row's new position is its index in the submitted list plus one, and entries that name no
    // row still use up their index. With "junk", A, B the rows A and B get 2 and 3, and C, not
    // listed, keeps 30. With A, B, A the row A first gets 1 and then 3, so the last mention wins.
    struct Case {
        const char* name;
        std::string body;         // with A, B, C for the ids
        std::vector<int> orders;  // of A, B, C afterwards
    } cases[] = {
        {"invalid first", R"({"order": ["junk", "A", "B"]})", {2, 3, 30}},
        {"reversed", R"({"order": ["C", "B", "A"]})", {3, 2, 1}},
        {"a number takes its place", R"({"order": ["A", 5, "C"]})", {1, 20, 3}},
        {"unknown id", R"({"order": ["00000000-0000-4000-8000-000000000000", "B"]})", {10, 2, 30}},
        {"a repeat moves the row on", R"({"order": ["A", "B", "A"]})", {3, 2, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto s = db::get_db();
            // Every case starts from an empty table, as the rows A, B and C are created anew with
            // their starting positions 10, 20 and 30.
            s.exec("DELETE FROM tag_subcategories");
            s.commit();
        }
        const std::string a = add_subcategory("A", "#000000", 10);
        const std::string b = add_subcategory("B", "#000000", 20);
        const std::string cc = add_subcategory("C", "#000000", 30);
        // The quotes are part of each pattern, so only a complete "A", "B" or "C" string is
        // replaced. An id put in by an earlier step is a longer string and cannot match a later
        // one.
        const std::string body =
            std::regex_replace(std::regex_replace(std::regex_replace(c.body, std::regex("\"A\""), "\"" + a + "\""),
                                                  std::regex("\"B\""), "\"" + b + "\""),
                               std::regex("\"C\""), "\"" + cc + "\"");
        auto res = post_json("/tags/subcategories/reorder", body);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(body_of(res), (Json{{"success", true}, {"message", "Subcategories reordered"}}));
        EXPECT_EQ((std::vector<int>{subcategory(a).display_order, subcategory(b).display_order,
                                    subcategory(cc).display_order}),
                  c.orders);
    }
}

TEST_P(TagRoutes, ReorderRefusesAMissingListAndOtherShapes) {
    const std::string a = add_subcategory("A", "#000000", 10);
    // Two kinds of refusal. A list that is missing, empty or null gives 400 with a message of its
    // own; a value of the wrong type, an array at the top level or text that is not JSON gives
    // 422, and the body of that answer is not examined.
    struct Case {
        std::string body;
        int status;
    } cases[] = {{"{}", 400},       {R"({"order": []})", 400}, {R"({"order": null})", 400}, {R"({"order": "x"})", 422},
                 {R"(["x"])", 422}, {"not json", 422}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto res = post_json("/tags/subcategories/reorder", c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (c.status == 400) {
            EXPECT_EQ(body_of(res)["detail"], "Order list is required");
        }
    }
    EXPECT_EQ(subcategory(a).display_order, 10);
}

// ---- bulk assign --------------------------------------------------------------------------

TEST_P(TagRoutes, BulkAssignChecksItsInputInOrder) {
    const std::string t = add_tag("Kept", "#111111");
    // The id with its quotes, ready to be spliced into the raw JSON bodies below.
    const std::string id = "\"" + t + "\"";
    // Several cases are wrong in more than one way, and the message shows which check comes first:
    // tags selected, then subcategory name, then usable ids. For example, ["junk"] with no
    // subcategory complains about the name and not about the id. The number 7 among the ids counts
    // as an invalid id and does not turn the answer into a 422.
    struct Case {
        std::string body;
        std::string detail;
    } cases[] = {
        {"{}", "No tags selected"},
        {R"({"tag_ids": [], "subcategory": "X"})", "No tags selected"},
        {R"({"tag_ids": null, "subcategory": ""})", "No tags selected"},
        {R"({"tag_ids": ["junk"]})", "Subcategory name is required"},
        {R"({"tag_ids": [)" + id + R"(], "subcategory": "   "})", "Subcategory name is required"},
        {R"({"tag_ids": ["junk"], "subcategory": null, "apply_color": true})", "Subcategory name is required"},
        {R"({"tag_ids": ["junk"], "subcategory": "X"})", "No valid tag IDs provided"},
        {R"({"tag_ids": ["junk", 7], "subcategory": "X", "apply_color": true})", "No valid tag IDs provided"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto res = post_json("/tags/bulk-assign-subcategory", c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << res->body;
        EXPECT_EQ(body_of(res)["detail"], c.detail);
    }
    EXPECT_EQ(tag(t).subcategory, std::nullopt);
}

TEST_P(TagRoutes, BulkAssignFilesTheListedTagsAndTakesTheRowColourWhenAsked) {
    add_subcategory("Sport", "#00aa00", 1);
    const std::string t1 = add_tag("Tennis", "#111111");
    const std::string t2 = add_tag("Golf", "#222222");
    const std::string t3 = add_tag("Chess", "#333333");
    const std::string unknown = db::Uuid::new_v4().str();

    // No row of that name: only the texts change, and no colour is reported.
    auto res =
        post_json("/tags/bulk-assign-subcategory",
                  R"({"tag_ids": [")" + t1 + R"(", "junk"], "subcategory": " Board Games ", "apply_color": true})");
    ASSERT_EQ(res->status, 200) << res->body;
    // One valid id and one invalid one: the invalid entry is skipped and the rest goes ahead, with
    // a count of 1. The name is reported trimmed, as it was stored. Comparing the whole body means
    // that the color key has to be present, holding null.
    EXPECT_EQ(body_of(res),
              (Json{{"success", true}, {"updated_count", 1}, {"subcategory", "Board Games"}, {"color", nullptr}}));
    EXPECT_EQ(tag(t1).subcategory, "Board Games");
    EXPECT_EQ(tag(t1).color, "#111111");

    // With a row: its colour; a repeated id counts once, an unknown one not at all.
    res = post_json("/tags/bulk-assign-subcategory", R"({"tag_ids": [")" + t1 + R"(", ")" + t2 + R"(", ")" + t1 +
                                                         R"(", ")" + unknown +
                                                         R"("], "subcategory": "Sport", "apply_color": true})");
    // Four ids were sent, but the count is of tags changed: t1 is listed twice and the unknown id
    // has no row, which leaves t1 and t2.
    EXPECT_EQ(body_of(res),
              (Json{{"success", true}, {"updated_count", 2}, {"subcategory", "Sport"}, {"color", "#00aa00"}}));
    EXPECT_EQ(tag(t1).color, "#00aa00");
    EXPECT_EQ(tag(t2).color, "#00aa00");
    EXPECT_EQ(tag(t2).subcategory, "Sport");
    // A tag that was not listed must stay as it was.
    EXPECT_EQ(tag(t3).subcategory, std::nullopt);

    // Without apply_color the colours stay.
    res = post_json("/tags/bulk-assign-subcategory", R"({"tag_ids": [")" + t3 + R"("], "subcategory": "Sport"})");
    EXPECT_EQ(body_of(res)["color"], nullptr);
    EXPECT_EQ(tag(t3).subcategory, "Sport");
    EXPECT_EQ(tag(t3).color, "#333333");
}

TEST_P(TagRoutes, BulkAssignReachesManyTags) {
    std::string ids;
    {
        auto s = db::get_db();
        // All the tags are created in one session with a single commit after the loop. The ids are
        // joined as quoted strings, with a comma before each one but the first, to form the inside
        // of a JSON array.
        for (int i = 0; i < 1200; ++i) {
            models::Tag t;
            t.name = "tag " + std::to_string(i);
            ids += (i ? ", \"" : "\"") + models::Tag::create(s, t).id.str() + "\"";
        }
        s.commit();
    }
    auto res = post_json("/tags/bulk-assign-subcategory", R"({"tag_ids": [)" + ids + R"(], "subcategory": "Many"})");
    ASSERT_EQ(res->status, 200) << res->body;
    // The count has to cover the entire request. A handler that works through the ids in portions
    // must add the portions up and must not report just the last one. The query below confirms it
    // from the rows.
    EXPECT_EQ(body_of(res)["updated_count"], 1200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE subcategory = 'Many'"), 1200);
}

// ---- categories ---------------------------------------------------------------------------

TEST_P(TagRoutes, CategoryRenameChecksItsInputInOrder) {
    add_tag("Fund", "#111111", "Firm Category");
    add_tag("Bank", "#111111", "Company Category");
    // The expected answers fix the order of the checks: blank names, then equal names after
    // trimming, then an unknown old name, then a new name already in use. "Nope" to "Nope" is 400
    // because the comparison precedes the lookup, and "Nope" to "Company Category" is 404 because
    // the lookup precedes the conflict check.
    struct Case {
        std::string old_name, new_name;
        int status;
        std::string detail;
    } cases[] = {
        {"  ", "Investors", 400, "Category names cannot be empty"},
        {"Firm Category", "   ", 400, "Category names cannot be empty"},
        {"Firm Category", " Firm Category ", 400, "New name must be different from old name"},
        {"Nope", "Nope", 400, "New name must be different from old name"},
        {"Nope", "Other", 404, "No tags found with category 'Nope'"},
        {"Nope", "Company Category", 404, "No tags found with category 'Nope'"},
        {"Firm Category", "Company Category", 400, "Category 'Company Category' already exists"},
        {"firm category", "Investors", 404, "No tags found with category 'firm category'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.old_name + " -> " + c.new_name);
        auto res = http().Put("/tags/categories", httplib::Params{{"old_name", c.old_name}, {"new_name", c.new_name}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        EXPECT_EQ(body_of(res)["detail"], c.detail);
    }
    // None of the refused renames may have touched the seeded tag. The successful rename below
    // also depends on it still carrying this category.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE category = 'Firm Category'"), 1);

    auto res =
        http().Put("/tags/categories", httplib::Params{{"old_name", " Firm Category "}, {"new_name", " Investors "}});
    ASSERT_EQ(res->status, 200) << res->body;
    // Both names were sent with spaces around them. The answer gives the trimmed forms, and the
    // query below finds the trimmed text in the row.
    EXPECT_EQ(
        body_of(res),
        (Json{{"success", true}, {"updated_count", 1}, {"old_name", "Firm Category"}, {"new_name", "Investors"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE category = 'Investors'"), 1);
}

TEST_P(TagRoutes, CategoryColourNeedsACategoryThatSomeTagCarries) {
    const std::string f1 = add_tag("Fund", "#111111", "Firm Category");
    const std::string f2 = add_tag("Angel", "#222222", "Firm Category");
    const std::string other = add_tag("Bank", "#333333", "Company Category");
    // The category is checked before the colour, and the lookup comes last. Blank text counts as
    // missing and gives 400, while a number in place of the category is a wrong type and gives
    // 422, where detail is left empty so that the body is not compared.
    struct Case {
        std::string body;
        int status;
        std::string detail;
    } cases[] = {
        {"{}", 400, "Category name is required"},
        {R"({"category": "  ", "color": "#000000"})", 400, "Category name is required"},
        {R"({"category": "Firm Category"})", 400, "Color is required"},
        {R"({"category": "Firm Category", "color": " "})", 400, "Color is required"},
        {R"({"category": "Nope", "color": "#000000"})", 404, "No tags found in category 'Nope'"},
        {R"({"category": 5, "color": "#000000"})", 422, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto res = post_json("/tags/categories/apply-color", c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (!c.detail.empty()) {
            EXPECT_EQ(body_of(res)["detail"], c.detail);
        }
    }
    EXPECT_EQ(tag(f1).color, "#111111");

    auto res = post_json("/tags/categories/apply-color", R"({"category": " Firm Category ", "color": " #abcdef "})");
    ASSERT_EQ(res->status, 200) << res->body;
    // Category and colour are both trimmed before use. Two tags carry the category and are
    // counted; the Company Category tag keeps its colour.
    EXPECT_EQ(body_of(res),
              (Json{{"success", true}, {"updated_count", 2}, {"category", "Firm Category"}, {"color", "#abcdef"}}));
    EXPECT_EQ(tag(f1).color, "#abcdef");
    EXPECT_EQ(tag(f2).color, "#abcdef");
    EXPECT_EQ(tag(other).color, "#333333");
}

TEST_P(TagRoutes, RemovingACategoryMakesItsTagsPeopleTags) {
    const std::string f = add_tag("Fund", "#111111", "Firm Category");
    const std::string c = add_tag("Bank", "#111111", "Company Category");
    auto res = http().Post("/tags/categories/delete", httplib::Params{{"category", "  "}});
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res)["detail"], "Category name is required");
    // "People" is not a stored category: people tags have null there. So there is nothing to find
    // under that name, and the answer is 404.
    res = http().Post("/tags/categories/delete", httplib::Params{{"category", "People"}});
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(body_of(res)["detail"], "No tags found with category 'People'");

    res = http().Post("/tags/categories/delete", httplib::Params{{"category", " Firm Category "}});
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(body_of(res), (Json{{"success", true}, {"deleted", "Firm Category"}, {"updated_count", 1}}));
    // The tag itself survives. Its category is cleared, and that is what makes it a people tag;
    // the tag of the other category is not affected.
    EXPECT_TRUE(tag(f).is_people_tag());
    EXPECT_EQ(tag(c).category, "Company Category");
}

// ---- taxonomy -----------------------------------------------------------------------------

TEST_P(TagRoutes, TaxonomyFilesMatchingTagsAndAddsTheMissingOnes) {
    // Differs from the mapping's key in letter case. It must be recognised all the same, so it is
    // filed under Location and no second tag is created.
    const std::string berlin = add_tag("BERLIN", "#000000", "Firm Category");
    // Not in the mapping, so it is skipped and keeps the subcategory it already has.
    const std::string mine = add_tag("Mine", "#000000", std::nullopt, "Personal");
    auto res = http().Post("/tags/apply-taxonomy-mapping", "", "");
    ASSERT_EQ(res->status, 200) << res->body;
    Json j = body_of(res);
    EXPECT_EQ(j["success"], true);
    // The expected counts are derived from the size of the mapping, so adding an entry to it does
    // not break them. The cast to a signed type keeps keys - 1 and keys + 1 in signed arithmetic
    // for the comparisons below.
    const long long keys = static_cast<long long>(services::TAG_TO_SUBCATEGORY.size());
    EXPECT_EQ(j["updated_count"], 1);
    // One key is covered by BERLIN, which leaves keys - 1 tags to create.
    EXPECT_EQ(j["created_count"], keys - 1);
    EXPECT_EQ(j["skipped_count"], 1);
    // No subcategory rows yet: every colour is the neutral one.
    EXPECT_EQ(j["updated_tags"],
              (Json::array({{{"name", "BERLIN"}, {"subcategory", "Location"}, {"color", "#6b7280"}}})));
    EXPECT_EQ(j["skipped_tags"], Json::array({"Mine"}));
    EXPECT_EQ(j["created_tags"][0],
              (Json{{"name", "Founders"}, {"subcategory", "Professional"}, {"color", "#6b7280"}}));
    EXPECT_EQ(j["created_tags"].size(), static_cast<std::size_t>(keys - 1));
    // The lookup by exact name finds nothing: the existing tag kept its upper-case spelling and no
    // "Berlin" was added beside it.
    EXPECT_FALSE(tag_named("Berlin"));
    EXPECT_EQ(tag(berlin).subcategory, "Location");
    EXPECT_EQ(tag(berlin).category, "Firm Category");
    EXPECT_EQ(tag(mine).subcategory, "Personal");
    // One tag per key, BERLIN standing for its own, plus "Mine", which is outside the mapping.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), keys + 1);
    EXPECT_FALSE(tag_named("Founders")->category);

    // Again, with the built-in rows in place and a colour changed by the user.
    {
        // The built-in rows must exist before the UPDATE, which would otherwise change nothing.
        auto s = db::get_db();
        models::TagSubcategory::ensure_subcategories_exist(s);
        s.exec("UPDATE tag_subcategories SET default_color = '#010101' WHERE name = 'Location'");
        s.commit();
    }
    j = body_of(http().Post("/tags/apply-taxonomy-mapping", "", ""));
    // The second run finds a tag for each key, so it creates none and updates them all. Their
    // colours now come from the subcategory rows: BERLIN takes the changed #010101, and Founders
    // the colour of its own subcategory's row. The total stays at keys + 1, so repeating the
    // mapping adds no duplicates.
    EXPECT_EQ(j["created_count"], 0);
    EXPECT_EQ(j["updated_count"], keys);
    EXPECT_EQ(j["skipped_count"], 1);
    EXPECT_EQ(tag(berlin).color, "#010101");
    EXPECT_EQ(tag_named("Founders")->color, "#a855f7");
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), keys + 1);
}

// ---- fragment --------------------------------------------------------------------------------

TEST_P(TagRoutes, SubcategoryFragmentShowsEachRowWithItsCount) {
    // "Sport" is created first but has the higher position, so a list in creation order would
    // fail. "Music" has no tags and must still be shown, with a count of 0.
    add_subcategory("Sport", "#00aa00", 2);
    add_subcategory("Music", "#0000aa", 1);
    add_tag("Tennis", "#111111", std::nullopt, "Sport");
    add_tag("Golf", "#111111", std::nullopt, "Sport");
    auto res = http().Get("/tags/subcategories/list");
    ASSERT_EQ(res->status, 200);
    // Pairs a row's name with the first count that follows it. [\s\S] is used because a dot does
    // not match line breaks in this regex grammar, and the lazy *? stops at the nearest count, so
    // one match does not run on to a later row's number. The name attribute has to come before the
    // count in the markup.
    static const std::regex row(R"re(data-name="([^"]*)"[\s\S]*?class="subcategory-count"[^>]*>(\d+)<)re");
    std::vector<std::pair<std::string, std::string>> rows;
    for (std::sregex_iterator it(res->body.begin(), res->body.end(), row), end; it != end; ++it)
        rows.emplace_back((*it)[1], (*it)[2]);
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"Music", "0"}, {"Sport", "2"}}));
}

}  // namespace
