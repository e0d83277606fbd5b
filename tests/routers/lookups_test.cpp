/*
 * Sends real HTTP requests to the lookup and settings routers and compares the answers with what
 * the database then holds. Tests seed rows directly through the models, commit them, call a route,
 * and read the rows back through a session of their own. The fixture supplies those seeding and
 * reading helpers, plus a text snapshot of the three lookup tables and a buffer of log output, so
 * a test can show that a refused or malformed request left no trace in the data. Seeding has to be
 * committed before the request, because the routes don't share the test's session.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "app/application.hpp"
#include "core/paths.hpp"
#include "models/organization_lookups.hpp"
#include "routers/lookups.hpp"
#include "routers/settings.hpp"
#include "support/router_test.hpp"
#include "web/templates.hpp"

using namespace qv;
using models::InvestmentProfileOption;
using models::OrganizationCategory;
using models::OrganizationType;
using Json = nlohmann::ordered_json;

namespace {

// Create and update routes read form fields, so this is the default body type of send(). The
// reorder routes take a JSON body instead and are posted with kJson.
constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kJson = "application/json";

// The rows a test needs are built by category(), type(), option() and organization(). These go
// round the admin routes, so a test can pick sort numbers and inactive states that the routes
// would otherwise decide themselves.
class LookupRoutes : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override {
        // The settings router is needed next to the two lookup routers because the refusal and
        // fragment tests fetch their lists under /settings/organization-types/.
        app.include(routers::settings_router());
        app.include(routers::lookups_router());
        app.include(routers::lookups_admin_router());
    }
    void SetUp() override {
        RouterTest::SetUp();
        // A skip raised inside the base SetUp() only leaves that function, so control comes back
        // here. Without this check the rest of the setup would still run for a test that is not
        // going to execute.
        if (IsSkipped()) return;
        // Keeps what the program logs, to check that refusals are traceable.
        log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
        // The default logger is shared by the whole process. Replacing it in each setup gives a
        // test its own empty buffer, so logged() can't find lines left by an earlier test. The
        // buffer holds 200 messages, after which the oldest are dropped.
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", log));
    }

    // Returns the body parsed with its key order kept, since Json is ordered_json; tests that
    // compare dump() strings therefore check the order of the fields too. A request that gets no
    // response yields a null value and a recorded failure instead of a crash.
    Json get_json(const std::string& path, int status = 200) {
        auto res = http().Get(path);
        EXPECT_TRUE(res) << path;
        if (!res) return nullptr;
        // A wrong status is recorded but does not stop the parse, and a caller that expects an
        // error passes its status, for example 404, to get the error body back.
        EXPECT_EQ(res->status, status) << path << " " << res->body;
        return Json::parse(res->body);
    }
    // Lets table-driven cases name their method as text. A method other than the three tested here
    // falls through to GET, and body and type are ignored for DELETE and GET.
    httplib::Result send(const std::string& method, const std::string& path, const std::string& body = "",
                         const char* type = kForm) {
        if (method == "POST") return http().Post(path, body, type);
        if (method == "PUT") return http().Put(path, body, type);
        if (method == "DELETE") return http().Delete(path);
        return http().Get(path);
    }

    // Inserts one category and returns its id. The name is derived from the code, so category("a",
    // 2) is called "a name", which is the text that later assertions expect.
    long long category(const std::string& code, long long sort_order, bool active = true) {
        auto s = db::get_db();
        OrganizationCategory c;
        c.code = code;
        c.name = code + " name";
        c.sort_order = sort_order;
        c.is_active = active;
        c.insert(s);
        // The routes work through other sessions and would not see the row without this commit.
        s.commit();
        return c.id;
    }
    // Type codes are unique across categories, not within one: the refusal test is turned down
    // when it adds "seed" to a second category. Give each type in a test its own code.
    long long type(long long category_id, const std::string& code, long long sort_order, bool active = true) {
        auto s = db::get_db();
        OrganizationType t;
        t.category_id = category_id;
        t.code = code;
        t.name = code + " name";
        t.sort_order = sort_order;
        t.is_active = active;
        t.insert(s);
        s.commit();
        return t.id;
    }
    // Here the unique key is the pair of option_type and code, so the same code may appear once
    // under each option type.
    long long option(const std::string& option_type, const std::string& code, long long sort_order,
                     bool active = true) {
        auto s = db::get_db();
        InvestmentProfileOption o;
        o.option_type = option_type;
        o.code = code;
        o.name = code + " name";
        o.sort_order = sort_order;
        o.is_active = active;
        o.insert(s);
        s.commit();
        return o.id;
    }
    // Makes an organization that refers to a category, a type, both or neither. The two references
    // are set independently, which lets a test put a category in use without any type, or a type
    // in use without naming its category.
    void organization(std::optional<long long> category_id, std::optional<long long> type_id) {
        auto s = session();
        qv::testing::make_organization(s, "Org", [&](models::Organization& o) {
            o.category_id = category_id;
            o.type_id = type_id;
        });
    }
    // Reads through a session requested for this call, after the request under test has finished.
    // An empty result means the row is gone, which is how the delete tests tell removal from
    // deactivation.
    std::optional<OrganizationCategory> find_category(long long id) {
        auto s = db::get_db();
        return OrganizationCategory::find(s, id);
    }
    std::optional<OrganizationType> find_type(long long id) {
        auto s = db::get_db();
        return OrganizationType::find(s, id);
    }
    std::optional<InvestmentProfileOption> find_option(long long id) {
        auto s = db::get_db();
        return InvestmentProfileOption::find(s, id);
    }
    // These three dereference the lookup without a check, so the id must belong to a row that
    // still exists.
    long long sort_of_category(long long id) { return find_category(id)->sort_order; }
    long long sort_of_type(long long id) { return find_type(id)->sort_order; }
    long long sort_of_option(long long id) { return find_option(id)->sort_order; }
    // Every stored value of the three tables, to see that nothing changed.
    std::string snapshot() {
        // Two snapshots are compared as plain strings, so a difference in any field listed below,
        // or an added or missing row, makes them unequal.
        auto s = db::get_db();
        std::string out;
        // A null description is written as "-", which keeps it distinct from an empty one.
        // Including updated_at means that a write which stores equal values but moves the
        // timestamp shows up as well.
        for (const auto& c : OrganizationCategory::all(s))
            out += "c" + std::to_string(c.id) + c.code + c.name + c.description.value_or("-") +
                   std::to_string(c.has_investment_profile) + std::to_string(c.sort_order) +
                   std::to_string(c.is_active) + db::iso_timestamp(c.updated_at) + ";";
        for (const auto& t : OrganizationType::all(s))
            out += "t" + std::to_string(t.id) + std::to_string(t.category_id) + t.code + t.name +
                   t.description.value_or("-") + t.profile_style.value_or("-") + std::to_string(t.sort_order) +
                   std::to_string(t.is_active) + db::iso_timestamp(t.updated_at) + ";";
        // Options contribute no description and no timestamp, so for them only a change in the
        // values listed here is noticed.
        for (const auto& o : InvestmentProfileOption::all(s))
            out += "o" + std::to_string(o.id) + o.option_type + o.code + o.name + std::to_string(o.sort_order) +
                   std::to_string(o.is_active) + ";";
        return out;
    }
    // Joins what the buffer still holds, oldest first. Reading does not empty it, so the text
    // grows over the course of a test.
    std::string logged() {
        std::string out;
        for (const auto& line : log->last_formatted()) out += line;
        return out;
    }

    // Shared with the default logger, which writes into it while the tests read from it. It stays
    // null when setup ends early because of a skip.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log;
};
// TEST_P bodies run only when their suite is instantiated with parameters, which this line does
// for the fixture.
QV_BOTH_DATABASES(LookupRoutes);

// A refusal is not an HTTP error here: the route answers 200 with the current list fragment, and
// the reason goes to the log only. The fragment must equal what the matching settings route
// returned just before.
TEST_P(LookupRoutes, RefusedAdministrationLeavesEverythingAndAnswersTheUnchangedList) {
    const auto vc = category("vc", 1);
    const auto corp = category("corp", 2);
    const auto used = category("used", 3);
    const auto seed = type(vc, "seed", 1);
    const auto growth = type(vc, "growth", 2);
    // These references produce the counts in the expected reasons. Category vc has two types and
    // one organization, while "used" has one organization and no type, which shows that an
    // organization alone is enough to block a delete. Category corp stays free, as a target for
    // code conflicts.
    organization(vc, seed);
    organization(used, std::nullopt);
    option("vc_stage", "seed", 1);
    const auto series_a = option("vc_stage", "series_a", 2);
    const std::string v = std::to_string(vc), c = std::to_string(corp), u = std::to_string(used);
    const std::string g = std::to_string(growth), sd = std::to_string(seed), sa = std::to_string(series_a);
    const std::string cats = "/settings/organization-types/categories-list";
    const std::string types = "/settings/organization-types/types-list";
    const std::string opts = "/settings/organization-types/options-list";
    // list is the settings path whose fragment the refusal must return, and reason is the text
    // that follows "refused: " in the log. Cases aimed at id 999 use otherwise unused codes, so
    // the missing row is the only ground for refusal. The delete of type 999 carries force=true to
    // show that forcing does not skip the check for existence.
    struct Case {
        std::string method, path, body, list, reason;
    } cases[] = {
        {"POST", "/api/lookups/admin/categories", "code=vc&name=Again", cats, "a category with code 'vc' exists"},
        {"PUT", "/api/lookups/admin/categories/999", "code=z&name=z&is_active=true", cats, "category 999 not found"},
        {"PUT", "/api/lookups/admin/categories/" + c, "code=vc&name=x&is_active=true", cats,
         "another category has the code 'vc'"},
        {"DELETE", "/api/lookups/admin/categories/" + v, "", cats, "category 'vc' has 2 type(s) and 1 organization(s)"},
        {"DELETE", "/api/lookups/admin/categories/" + u, "", cats,
         "category 'used' has 0 type(s) and 1 organization(s)"},
        {"DELETE", "/api/lookups/admin/categories/999", "", cats, "category 999 not found"},
        {"POST", "/api/lookups/admin/types", "category_id=999&code=new&name=n", types, "category 999 not found"},
        {"POST", "/api/lookups/admin/types", "category_id=" + c + "&code=seed&name=n", types,
         "a type with code 'seed' exists"},
        {"PUT", "/api/lookups/admin/types/" + g, "category_id=999&code=growth&name=g", types, "category 999 not found"},
        {"PUT", "/api/lookups/admin/types/" + g, "category_id=" + v + "&code=seed&name=g", types,
         "another type has the code 'seed'"},
        {"PUT", "/api/lookups/admin/types/999", "category_id=" + v + "&code=q&name=q", types, "type 999 not found"},
        {"DELETE", "/api/lookups/admin/types/" + sd, "", types, "type 'seed' is used by 1 organization(s)"},
        {"DELETE", "/api/lookups/admin/types/999?force=true", "", types, "type 999 not found"},
        {"POST", "/api/lookups/admin/options", "option_type=vc_stage&code=seed&name=x", opts,
         "an option 'vc_stage'/'seed' exists"},
        {"PUT", "/api/lookups/admin/options/" + sa, "option_type=vc_stage&code=seed&name=x", opts,
         "another option is 'vc_stage'/'seed'"},
        {"PUT", "/api/lookups/admin/options/999", "option_type=a&code=b&name=c", opts, "option 999 not found"},
        {"DELETE", "/api/lookups/admin/options/999", "", opts, "option 999 not found"},
    };
    for (const auto& k : cases) {
        const std::string label = k.method + " " + k.path + " " + k.body;
        // Taken anew for each case, so that a case which does change something fails by itself and
        // does not make the following ones fail with it.
        const auto before = snapshot();
        // Fetched before the request. Fetched afterwards, a list that had wrongly changed would
        // still match the answer.
        auto list = http().Get(k.list);
        ASSERT_TRUE(list);
        auto res = send(k.method, k.path, k.body);
        ASSERT_TRUE(res) << label;
        EXPECT_EQ(res->status, 200) << label;
        EXPECT_EQ(res->body, list->body) << label;
        EXPECT_EQ(snapshot(), before) << label;
        EXPECT_NE(logged().find("refused: " + k.reason), std::string::npos) << label << "\n" << logged();
    }
}

// A new row gets the number of rows already in its group plus one, not the highest number plus
// one. After a delete, two rows can therefore share a number.
TEST_P(LookupRoutes, NumberingCountsTheRowsOfTheList) {
    for (const char* code : {"a", "b", "c"})
        EXPECT_EQ(http().Post("/api/lookups/admin/categories", std::string("code=") + code + "&name=N", kForm)->status,
                  200);
    // The three posts above sent no sort_order, so a, b and c were numbered 1, 2 and 3, and the
    // list comes back in that order.
    auto listed = get_json("/api/lookups/categories?active_only=false");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[2]["sort_order"], 3);
    const long long first = listed[0]["id"], third = listed[2]["id"];
    // Removes a and leaves b with 2 and c with 3; the remaining numbers are not closed up. Two
    // rows are left, so d is given 2 + 1 = 3.
    http().Delete("/api/lookups/admin/categories/" + std::to_string(first));
    http().Post("/api/lookups/admin/categories", "code=d&name=D&description=&has_investment_profile=true", kForm);
    auto s = db::get_db();
    auto d = OrganizationCategory::find_by_code(s, "d");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sort_order, 3);  // two left: shares the number of the third
    EXPECT_EQ(d->sort_order, sort_of_category(third));
    // An empty description in the form is stored as null.
    EXPECT_FALSE(d->description);
    EXPECT_TRUE(d->has_investment_profile);
    // The form left out is_active, and a created category is active by default. An update treats
    // the missing field the other way round and deactivates.
    EXPECT_TRUE(d->is_active);
    http().Post("/api/lookups/admin/categories", "code=e&name=E", kForm);
    // Three rows exist by now (b, c and d), so e gets 4.
    EXPECT_EQ(OrganizationCategory::find_by_code(s, "e")->sort_order, 4);

    // Types number within their category, options within their option type.
    const auto x = category("x", 9);
    // Category x already holds one type, so x2 becomes number 2, while d1 is the first type of
    // category d and gets 1. A count over the whole table would have given d1 the number 3.
    type(x, "x1", 1);
    http().Post("/api/lookups/admin/types",
                "category_id=" + std::to_string(x) + "&code=x2&name=X2&profile_style=vc_style", kForm);
    http().Post("/api/lookups/admin/types", "category_id=" + std::to_string(d->id) + "&code=d1&name=D1", kForm);
    EXPECT_EQ(OrganizationType::find_by_code(s, "x2")->sort_order, 2);
    EXPECT_EQ(OrganizationType::find_by_code(s, "x2")->profile_style, "vc_style");
    EXPECT_EQ(OrganizationType::find_by_code(s, "d1")->sort_order, 1);
    EXPECT_FALSE(OrganizationType::find_by_code(s, "d1")->profile_style);
    // One vc_stage option exists, so "late" becomes number 2 there and number 1 in the empty
    // vc_sector group. Both posts use the same code, which is allowed because the option types
    // differ.
    option("vc_stage", "seed", 1);
    http().Post("/api/lookups/admin/options", "option_type=vc_stage&code=late&name=Late", kForm);
    http().Post("/api/lookups/admin/options", "option_type=vc_sector&code=late&name=Late", kForm);
    auto grouped = get_json("/api/lookups/options/grouped");
    // The ids are not known in advance, so they are copied from the answer into the expected text.
    // Everything else is fixed by the comparison: the order of the groups, of the rows and of the
    // fields.
    EXPECT_EQ(grouped.dump(),
              Json::parse(R"({"vc_sector":[{"id":)" + std::to_string(grouped["vc_sector"][0]["id"].get<long long>()) +
                          R"(,"code":"late","name":"Late","sort_order":1}],"vc_stage":[{"id":)" +
                          std::to_string(grouped["vc_stage"][0]["id"].get<long long>()) +
                          R"(,"code":"seed","name":"seed name","sort_order":1},{"id":)" +
                          std::to_string(grouped["vc_stage"][1]["id"].get<long long>()) +
                          R"(,"code":"late","name":"Late","sort_order":2}]})")
                  .dump());
}

// A listed row gets its position in the posted ids, counted from 1. Ids that are unknown or belong
// to another group are skipped but still use up a position. Rows left out of the list keep their
// old number.
TEST_P(LookupRoutes, ReorderNumbersTheListedRowsOfTheGroupOnly) {
    const auto c1 = category("c1", 1), c2 = category("c2", 2), c3 = category("c3", 3);
    const auto t1 = type(c1, "t1", 1), t2 = type(c1, "t2", 2), t3 = type(c2, "t3", 1);
    const auto o1 = option("vc_stage", "o1", 1), o2 = option("vc_stage", "o2", 2), o3 = option("vc_sector", "o3", 1);
    const long long unknown = 99999;
    // In the first case c3 gets 1 and c1 gets 2, and c2, which is not listed, stays at 2. In the
    // second, t3 belongs to another category and keeps 1, yet it occupies position 2, so t1 gets
    // 3. The last case posts no ids and expects the numbers left by the first, so the order of the
    // cases matters.
    struct Case {
        std::string path;
        std::vector<long long> ids;
        // The answer echoes the ids as they were posted, including those that were skipped.
        Json answer;
        std::vector<std::pair<long long, long long>> expected;  // (id, sort_order)
        // Selects the table in which the expected ids are looked up: 'c' for categories, 't' for
        // types and otherwise options.
        char table;
    } cases[] = {
        {"/api/lookups/admin/categories/reorder",
         {c3, c1, unknown},
         {{"message", "Categories reordered"}, {"order", {c3, c1, unknown}}},
         {{c3, 1}, {c1, 2}, {c2, 2}},
         'c'},
        {"/api/lookups/admin/types/reorder?category_id=" + std::to_string(c1),
         {t2, t3, t1, unknown},
         {{"message", "Types reordered"}, {"category_id", c1}, {"order", {t2, t3, t1, unknown}}},
         {{t2, 1}, {t3, 1}, {t1, 3}},
         't'},
        {"/api/lookups/admin/options/reorder?option_type=vc_stage",
         {o2, o3, o1},
         {{"message", "Options reordered"}, {"option_type", "vc_stage"}, {"order", {o2, o3, o1}}},
         {{o2, 1}, {o3, 1}, {o1, 3}},
         'o'},
        {"/api/lookups/admin/categories/reorder",
         {},
         {{"message", "Categories reordered"}, {"order", Json::array()}},
         {{c3, 1}, {c1, 2}, {c2, 2}},
         'c'},
    };
    for (const auto& k : cases) {
        auto res = http().Post(k.path, Json{{"ids", k.ids}}.dump(), kJson);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << k.path << res->body;
        EXPECT_EQ(Json::parse(res->body), k.answer) << k.path;
        for (const auto& [id, order] : k.expected) {
            const long long got = k.table == 'c'   ? sort_of_category(id)
                                  : k.table == 't' ? sort_of_type(id)
                                                   : sort_of_option(id);
            EXPECT_EQ(got, order) << k.path << " id " << id;
        }
    }

    // Bodies of the wrong shape, and missing group parameters, change nothing.
    const auto before = snapshot();
    // Two bodies start with the valid id c2 and then hold a bad element. If ids were applied as
    // they were read, c2 would move from 2 to 1 before the error, so the whole list has to be
    // checked first. The large number is the highest unsigned 64-bit value and does not fit the
    // signed ids. The last three bodies are well formed and fail on the group parameter alone.
    struct Bad {
        std::string path, body;
    } bad[] = {
        {"/api/lookups/admin/categories/reorder", ""},
        {"/api/lookups/admin/categories/reorder", "not json"},
        {"/api/lookups/admin/categories/reorder", "[1, 2]"},
        {"/api/lookups/admin/categories/reorder", "{}"},
        {"/api/lookups/admin/categories/reorder", R"({"ids": 5})"},
        {"/api/lookups/admin/categories/reorder", R"({"ids": null})"},
        {"/api/lookups/admin/categories/reorder", R"({"ids": [)" + std::to_string(c2) + R"(, "x"]})"},
        {"/api/lookups/admin/categories/reorder", R"({"ids": [)" + std::to_string(c2) + R"(, 1.5]})"},
        {"/api/lookups/admin/categories/reorder", R"({"ids": [true]})"},
        {"/api/lookups/admin/categories/reorder", R"({"ids": [18446744073709551615]})"},
        {"/api/lookups/admin/types/reorder", R"({"ids": []})"},
        {"/api/lookups/admin/types/reorder?category_id=abc", R"({"ids": []})"},
        {"/api/lookups/admin/options/reorder", R"({"ids": []})"},
    };
    for (const auto& b : bad) {
        auto res = http().Post(b.path, b.body, kJson);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 422) << b.path << " " << b.body;
    }
    // One comparison after the loop is enough, as none of the requests may write.
    EXPECT_EQ(snapshot(), before);
}

// An update replaces each editable field with what the form says, so a field left out is cleared,
// not kept. Only the sort number survives, because the form has no say in it.
TEST_P(LookupRoutes, UpdatesOverwriteFromTheFormAndKeepTheNumber) {
    // The numbers 5, 6 and 4 are higher than counting these few rows would give, so an update that
    // renumbered a row would be noticed.
    const auto a = category("a", 5);
    const auto b = category("b", 6);
    const auto t = type(a, "t", 4);
    {
        // Gives the category values that the next request has to clear. The block ends the session
        // before that request is sent.
        auto s = db::get_db();
        auto c = *OrganizationCategory::find(s, a);
        c.description = "old";
        c.has_investment_profile = true;
        c.update(s);
        s.commit();
    }
    // No is_active "true": the category is deactivated; an empty description is null.
    auto res = http().Put("/api/lookups/admin/categories/" + std::to_string(a),
                          "code=a2&name=A2&description=&is_active=yes", kForm);
    EXPECT_EQ(res->status, 200);
    // The answer to an update is the refreshed category list, recognised by its element id.
    EXPECT_NE(res->body.find(R"(id="organization-categories-list")"), std::string::npos);
    auto c = find_category(a);
    EXPECT_EQ(c->code, "a2");
    EXPECT_EQ(c->name, "A2");
    EXPECT_FALSE(c->description);
    // The stored value was true and the form did not mention it, so it must have been reset.
    EXPECT_FALSE(c->has_investment_profile);
    EXPECT_FALSE(c->is_active);
    // The number set at creation is still there, although the code, name and flags were
    // overwritten.
    EXPECT_EQ(c->sort_order, 5);
    // Keeping its own code is no conflict.
    http().Put("/api/lookups/admin/categories/" + std::to_string(a), "code=a2&name=A3&is_active=true", kForm);
    EXPECT_EQ(find_category(a)->name, "A3");
    EXPECT_TRUE(find_category(a)->is_active);

    // A type moves to another category and keeps its number.
    http().Put("/api/lookups/admin/types/" + std::to_string(t),
               "category_id=" + std::to_string(b) + "&code=t&name=T&profile_style=pe_style&is_active=true", kForm);
    auto moved = find_type(t);
    // Category b had no types, so numbering the type afresh in its new group would have given 1.
    // It keeps 4.
    EXPECT_EQ(moved->category_id, b);
    EXPECT_EQ(moved->sort_order, 4);
    EXPECT_EQ(moved->profile_style, "pe_style");
    EXPECT_TRUE(moved->is_active);
    http().Put("/api/lookups/admin/types/" + std::to_string(t), "category_id=" + std::to_string(b) + "&code=t&name=T",
               kForm);
    // The second form omits both is_active and profile_style, so the type becomes inactive and its
    // style null, though the request before had set them.
    EXPECT_FALSE(find_type(t)->is_active);
    EXPECT_FALSE(find_type(t)->profile_style);

    // Options follow the same rules: moving to another option type keeps number 3, and the missing
    // is_active deactivates the row.
    const auto o = option("vc_stage", "seed", 3);
    http().Put("/api/lookups/admin/options/" + std::to_string(o), "option_type=vc_sector&code=seed&name=Seed", kForm);
    auto opt = find_option(o);
    EXPECT_EQ(opt->option_type, "vc_sector");
    EXPECT_EQ(opt->name, "Seed");
    EXPECT_EQ(opt->sort_order, 3);
    EXPECT_FALSE(opt->is_active);
}

// A row that nothing refers to is removed. With force=true, a row that is still referred to stays
// in the table and is marked inactive, so the references to it remain valid.
TEST_P(LookupRoutes, DeleteRemovesUnusedRowsAndForceDeactivatesUsedOnes) {
    const auto empty = category("empty", 1);
    const auto with_types = category("typed", 2);
    const auto unused = type(with_types, "unused", 1);
    const auto used = type(with_types, "used", 2);
    // The organization names only the type, which is enough to count as use of that type.
    organization(std::nullopt, used);
    const auto o = option("vc_stage", "seed", 1);

    EXPECT_EQ(http().Delete("/api/lookups/admin/categories/" + std::to_string(empty))->status, 200);
    EXPECT_FALSE(find_category(empty));
    // The database would refuse this delete (its types hold it): it is deactivated.
    auto res = http().Delete("/api/lookups/admin/categories/" + std::to_string(with_types) + "?force=true");
    EXPECT_EQ(res->status, 200);
    // Fatal on purpose, since the next line dereferences the result.
    ASSERT_TRUE(find_category(with_types));
    EXPECT_FALSE(find_category(with_types)->is_active);
    // The deactivated category is still part of the returned list and is labelled there as
    // inactive.
    EXPECT_NE(res->body.find(R"(data-code="typed")"), std::string::npos);
    EXPECT_NE(res->body.find("Inactive"), std::string::npos);

    // No force is needed, since no organization has this type. That its category was deactivated
    // above makes no difference.
    http().Delete("/api/lookups/admin/types/" + std::to_string(unused));
    EXPECT_FALSE(find_type(unused));
    http().Delete("/api/lookups/admin/types/" + std::to_string(used) + "?force=true");
    ASSERT_TRUE(find_type(used));
    EXPECT_FALSE(find_type(used)->is_active);
    // The value of force must read as a boolean. Anything else is rejected with 422, and not taken
    // as false.
    EXPECT_EQ(http().Delete("/api/lookups/admin/types/" + std::to_string(used) + "?force=maybe")->status, 422);

    http().Delete("/api/lookups/admin/options/" + std::to_string(o));
    EXPECT_FALSE(find_option(o));
}

// Read routes show active rows by default and order them by sort number. The numbers run against
// the order of insertion (b has 1 and a has 2), so a list ordered by id would fail.
TEST_P(LookupRoutes, ReadOnlyRoutesFilterAndCount) {
    const auto a = category("a", 2);
    const auto b = category("b", 1);
    const auto off = category("off", 3, false);
    const auto a1 = type(a, "a1", 2);
    const auto a2 = type(a, "a2", 1, false);
    const auto b1 = type(b, "b1", 3);
    option("vc_stage", "s2", 2);
    option("vc_stage", "s1", 1);
    option("asset_class", "x", 1, false);

    // Reduces a list to its ids, so one comparison checks both which rows are present and their
    // order.
    auto ids = [](const Json& list) {
        std::vector<long long> out;
        for (const auto& j : list) out.push_back(j["id"]);
        return out;
    };
    auto cats = get_json("/api/lookups/categories");
    EXPECT_EQ(ids(cats), (std::vector<long long>{b, a}));
    EXPECT_EQ(cats[1]["types_count"], 1);  // active types only
    // Comparing the dumped text also fixes the order of the fields and shows that a missing
    // description is sent as null, not left out.
    EXPECT_EQ(cats[1].dump(), Json({{"id", a},
                                    {"code", "a"},
                                    {"name", "a name"},
                                    {"description", nullptr},
                                    {"has_investment_profile", false},
                                    {"sort_order", 2},
                                    {"is_active", true},
                                    {"types_count", 1}})
                                  .dump());
    auto all_cats = get_json("/api/lookups/categories?active_only=false");
    EXPECT_EQ(ids(all_cats), (std::vector<long long>{b, a, off}));
    // active_only=false applies to the count as well as to the list: category a has one active and
    // one inactive type, so the count rises from 1 to 2.
    EXPECT_EQ(all_cats[1]["types_count"], 2);
    EXPECT_EQ(all_cats[2]["types_count"], 0);

    auto one = get_json("/api/lookups/categories/" + std::to_string(a));
    EXPECT_EQ(ids(one["types"]), (std::vector<long long>{a2, a1}));  // inactive ones too, by number
    EXPECT_EQ(one["types"][0].dump(), Json({{"id", a2},
                                            {"code", "a2"},
                                            {"name", "a2 name"},
                                            {"profile_style", nullptr},
                                            {"sort_order", 1},
                                            {"is_active", false}})
                                          .dump());
    EXPECT_EQ(get_json("/api/lookups/categories/9999", 404), Json({{"detail", "Category not found"}}));
    EXPECT_EQ(get_json("/api/lookups/types/9999", 404), Json({{"detail", "Type not found"}}));
    // A single type also carries the code and name of its category, which spares the caller a
    // second request.
    EXPECT_EQ(get_json("/api/lookups/types/" + std::to_string(b1)).dump(), Json({{"id", b1},
                                                                                 {"category_id", b},
                                                                                 {"category_code", "b"},
                                                                                 {"category_name", "b name"},
                                                                                 {"code", "b1"},
                                                                                 {"name", "b1 name"},
                                                                                 {"description", nullptr},
                                                                                 {"profile_style", nullptr},
                                                                                 {"sort_order", 3},
                                                                                 {"is_active", true}})
                                                                               .dump());

    // A category_id of 0 means no filter. A non-zero id takes precedence over category_code, so id
    // b with code a returns b1; with id 0 the code applies and returns a1. An unknown code gives
    // an empty list, not an error. Across categories the order follows the number of the type: a2,
    // a1, b1 have 1, 2, 3, although category b comes before a.
    struct Case {
        std::string query;
        std::vector<long long> ids;
    } cases[] = {
        {"", {a1, b1}},
        {"?active_only=false", {a2, a1, b1}},
        {"?category_id=0", {a1, b1}},
        {"?category_id=" + std::to_string(a), {a1}},
        {"?category_id=" + std::to_string(a) + "&active_only=false", {a2, a1}},
        {"?category_code=b", {b1}},
        {"?category_code=nope", {}},
        {"?category_id=" + std::to_string(b) + "&category_code=a", {b1}},
        {"?category_id=0&category_code=a", {a1}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(get_json("/api/lookups/types" + c.query)), c.ids) << c.query;

    auto options = get_json("/api/lookups/options?active_only=false");
    std::vector<std::string> codes;
    for (const auto& o : options) codes.push_back(o["code"]);
    // Options are ordered by option type first and by number within it, so x of asset_class comes
    // before s1 and s2 of vc_stage.
    EXPECT_EQ(codes, (std::vector<std::string>{"x", "s1", "s2"}));
    // The only asset_class option is inactive, so the default filter leaves an empty array.
    EXPECT_EQ(get_json("/api/lookups/options?option_type=asset_class"), Json::array());
    EXPECT_EQ(get_json("/api/lookups/options?option_type=vc_stage").size(), 2u);

    // Returns the active rows in one answer, with types keyed by the code of their category and
    // options keyed by option type. The inactive category "off" and type a2 are absent, and so is
    // asset_class, since a group without active options gets no key.
    auto form = get_json("/api/lookups/organization-form-data");
    EXPECT_EQ(
        form.dump(),
        Json::parse(
            R"({"categories":[{"id":)" + std::to_string(b) +
            R"(,"code":"b","name":"b name","has_investment_profile":false},{"id":)" + std::to_string(a) +
            R"(,"code":"a","name":"a name","has_investment_profile":false}],"types_by_category":{"b":[{"id":)" +
            std::to_string(b1) + R"(,"code":"b1","name":"b1 name","profile_style":null}],"a":[{"id":)" +
            std::to_string(a1) +
            R"(,"code":"a1","name":"a1 name","profile_style":null}]},"profile_options":{"vc_stage":[{"code":"s1","name":"s1 name"},{"code":"s2","name":"s2 name"}]}})")
            .dump());
}

// A type that belongs to another category is a normal answer with status 200 and valid set to
// false. Only an unknown type gives 404, and its body has the same valid and error fields.
TEST_P(LookupRoutes, ValidateTypeCategory) {
    const auto a = category("a", 1);
    const auto b = category("b", 2);
    const auto t = type(a, "t", 1);
    const std::string path = "/api/lookups/admin/validate-type-category";
    EXPECT_EQ(get_json(path + "?type_id=999&category_id=1", 404),
              Json({{"valid", false}, {"error", "Type not found"}}));
    // On a mismatch the answer names the category the type really belongs to and gives its id in
    // type_category_id.
    EXPECT_EQ(get_json(path + "?type_id=" + std::to_string(t) + "&category_id=" + std::to_string(b)),
              Json({{"valid", false},
                    {"error", "Type 't name' belongs to category 'a name', not the selected category"},
                    {"type_category_id", a}}));
    EXPECT_EQ(get_json(path + "?type_id=" + std::to_string(t) + "&category_id=" + std::to_string(a)),
              Json({{"valid", true}, {"type_id", t}, {"category_id", a}, {"type_name", "t name"}}));
    // Both parameters are required and must be integers; this is checked before any type is looked
    // up, as 422 and not 404 shows.
    EXPECT_EQ(http().Get(path + "?type_id=1")->status, 422);
    EXPECT_EQ(http().Get(path + "?type_id=x&category_id=1")->status, 422);
}

// Unlike the read routes, the settings lists include inactive rows: category b is inactive, yet
// both it and its type appear.
TEST_P(LookupRoutes, SettingsFragmentsListAllOrOneGroup) {
    const auto a = category("a", 1);
    const auto b = category("b", 2, false);
    type(a, "ta", 1);
    type(b, "tb", 1);
    option("vc_stage", "s", 1);
    option("asset_class", "x", 1);
    // Collects the data-code value of each table row in page order. The marker has no closing
    // quote, so rows with further class names match too.
    auto codes = [&](const std::string& path) {
        auto res = http().Get(path);
        EXPECT_EQ(res->status, 200) << path;
        std::vector<std::string> out;
        const std::string marker = "<tr class=\"lookup-row";
        for (auto at = res->body.find(marker); at != std::string::npos; at = res->body.find(marker, at + 1)) {
            // The 11 is the length of the searched text data-code=" and moves the position to the
            // first character of the code.
            auto code = res->body.find("data-code=\"", at) + 11;
            out.push_back(res->body.substr(code, res->body.find('"', code) - code));
        }
        return out;
    };
    const std::string base = "/settings/organization-types/";
    EXPECT_EQ(codes(base + "categories-list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(codes(base + "types-list"), (std::vector<std::string>{"ta", "tb"}));
    EXPECT_EQ(codes(base + "types-list?category_id=0"), (std::vector<std::string>{"ta", "tb"}));
    EXPECT_EQ(codes(base + "types-list?category_id=" + std::to_string(b)), (std::vector<std::string>{"tb"}));
    // Grouping by option type puts x first, although it was inserted after s.
    EXPECT_EQ(codes(base + "options-list"), (std::vector<std::string>{"x", "s"}));
    EXPECT_EQ(codes(base + "options-list?option_type=vc_stage"), (std::vector<std::string>{"s"}));
    // An option_type without a value lists the options of all types, as category_id=0 does for
    // types.
    EXPECT_EQ(codes(base + "options-list?option_type="), (std::vector<std::string>{"x", "s"}));
    EXPECT_EQ(http().Get(base + "types-list?category_id=x")->status, 422);

    // The settings tab renders the same lists from one context.
    auto s = db::get_db();
    const auto ctx = routers::organization_types_tab_context(s);
    EXPECT_EQ(ctx["option_types"], Json::parse(R"(["asset_class", "vc_stage"])"));
    EXPECT_EQ(ctx["categories"].size(), 2u);
    EXPECT_EQ(ctx["types"].size(), 2u);
    const auto html = web::templates().render("settings/_organization_types_list.html", ctx);
    // The inactive category b must still be offered and selected; otherwise saving the form of its
    // type could move that type elsewhere.
    EXPECT_NE(html.find(R"(<option value=")" + std::to_string(b) + R"(" selected>b name</option>)"), std::string::npos);
    // Rendering the template with the context of the tab must give the same text, character for
    // character, as the route that serves the fragment. A key added to only one of the two can
    // break this.
    EXPECT_EQ(html, http().Get(base + "types-list")->body);
}

// Input that can't be read as the expected type, or that lacks a required field, is rejected with
// 422. This differs from the well-formed requests that are refused with 200 and a log line.
TEST_P(LookupRoutes, MalformedIdentifiersAndMissingFieldsAnswer422) {
    const auto a = category("a", 1);
    const std::string id = std::to_string(a);
    // Reordering is done with POST, so the PUT to .../reorder is taken as an update whose
    // identifier is the word "reorder". An empty name counts as missing. The PUT to options/1 has
    // no such row to update but still answers 422, so the fields are checked before the row is
    // looked up.
    struct Case {
        std::string method, path, body;
    } cases[] = {
        {"GET", "/api/lookups/categories/abc", ""},
        {"GET", "/api/lookups/types/1.5", ""},
        {"GET", "/api/lookups/categories?active_only=perhaps", ""},
        {"PUT", "/api/lookups/admin/categories/abc", "code=a&name=b"},
        {"DELETE", "/api/lookups/admin/types/x", ""},
        {"PUT", "/api/lookups/admin/categories/reorder", "code=a&name=b"},
        {"POST", "/api/lookups/admin/categories", "name=No%20code"},
        {"POST", "/api/lookups/admin/categories", "code=c&name="},
        {"PUT", "/api/lookups/admin/categories/" + id, "code=a"},
        {"POST", "/api/lookups/admin/types", "code=c&name=n"},
        {"POST", "/api/lookups/admin/types", "category_id=one&code=c&name=n"},
        {"POST", "/api/lookups/admin/options", "option_type=vc_stage&code=c"},
        {"PUT", "/api/lookups/admin/options/1", "code=c&name=n"},
    };
    const auto before = snapshot();
    for (const auto& c : cases) {
        auto res = send(c.method, c.path, c.body);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, 422) << c.method << " " << c.path << " " << c.body;
    }
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
