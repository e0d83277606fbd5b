/*
 * Checks the seeding of default saved views, the start-up hook that triggers it, and the two pure
 * steps that turn posted filter fields into stored filters and a stored view into a web address.
 * The parameterised tests get a prepared schema from the fixture and then mix one long-lived
 * session with helpers that open a new session per call, so counts and names are read apart from
 * the session that wrote them. The filter and address tests need no database and walk tables of
 * cases.
 */
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "core/config.hpp"
#include "core/first_run.hpp"
#include "models/saved_view.hpp"
#include "services/saved_views.hpp"
#include "support/test_env.hpp"

using namespace qv;
using models::SavedView;

namespace {

// The helpers open a fresh session on each call and drop it on return. The names come in the order
// SavedView::all gives them, and the tests compare that order too.
class SavedViewService : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        // A skip in the base SetUp leaves only that function, so without this check the lines
        // below would run on a fixture that was not set up.
        if (IsSkipped()) return;
        auto s = database->session();
        app::prepare_schema(s);
    }
    db::Session session() { return database->session(); }
    std::vector<std::string> names() {
        auto s = session();
        std::vector<std::string> out;
        for (const auto& v : SavedView::all(s)) out.push_back(v.name);
        return out;
    }
    // The temporary session lives until the end of the full expression, long enough for the value
    // to be read from it.
    long long count() { return session().scalar<long long>("SELECT COUNT(*) FROM saved_views"); }
};
QV_BOTH_DATABASES(SavedViewService);

TEST_P(SavedViewService, DefaultViewsAreTheSixWithTheirSettingsAndAddresses) {
    auto s = session();
    // The return value is the number of views added, not the number present; on an empty table
    // both are six.
    EXPECT_EQ(services::create_default_views(s), 6);
    // Rows stand in name order because they are matched by position with SavedView::all. The flag
    // and the name do not enter the address: "All People" and "VIP People" have the same one, as
    // neither has filters.
    struct Expected {
        const char* name;
        const char* entity_type;
        db::Json filters;
        const char* sort_by;
        bool is_default;
        const char* url;
    } expected[] = {
        {"Active People",
         "person",
         {{"status", "active"}},
         "full_name",
         false,
         "/people?status=active&sort_by=full_name&sort_order=asc"},
        {"All Organizations", "organization", db::Json::object(), "name", true,
         "/organizations?sort_by=name&sort_order=asc"},
        {"All People", "person", db::Json::object(), "full_name", true, "/people?sort_by=full_name&sort_order=asc"},
        {"Companies",
         "organization",
         {{"org_type", "company"}},
         "name",
         false,
         "/organizations?org_type=company&sort_by=name&sort_order=asc"},
        {"Investment Firms",
         "organization",
         {{"org_type", "investment_firm"}},
         "name",
         false,
         "/organizations?org_type=investment_firm&sort_by=name&sort_order=asc"},
        {"VIP People", "person", db::Json::object(), "full_name", false, "/people?sort_by=full_name&sort_order=asc"},
    };
    const auto views = SavedView::all(s);
    // This must stop the test on a mismatch, because the loop indexes expected with positions
    // taken from views and would run past its end.
    ASSERT_EQ(views.size(), std::size(expected));
    for (std::size_t i = 0; i < views.size(); ++i) {
        const auto& v = views[i];
        const auto& e = expected[i];
        EXPECT_EQ(v.name, e.name);
        EXPECT_EQ(v.entity_type, e.entity_type) << e.name;
        EXPECT_EQ(v.filters, e.filters) << e.name;
        EXPECT_EQ(v.sort_by, e.sort_by) << e.name;
        EXPECT_EQ(v.sort_order, "asc") << e.name;
        EXPECT_EQ(v.is_default, e.is_default) << e.name;
        EXPECT_EQ(services::apply_url(v), e.url) << e.name;
    }
}

TEST_P(SavedViewService, SeedingAddsOnlyMissingNamesWhateverTheirEntityType) {
    {
        auto s = session();
        services::create_default_views(s);
        // All six names are present now, so the second call in the same session finds nothing to
        // add.
        EXPECT_EQ(services::create_default_views(s), 0);
    }
    EXPECT_EQ(count(), 6);
    {
        auto s = session();
        // The user deletes one, renames another and gives a person view the name of an organization default.
        s.exec("DELETE FROM saved_views WHERE name = ?", {"All People"});
        // The renamed row keeps its place as "My firms", while the name "Investment Firms" becomes
        // free and is seeded again.
        s.exec("UPDATE saved_views SET name = ? WHERE name = ?", {"My firms", "Investment Firms"});
        s.exec("DELETE FROM saved_views WHERE name = ?", {"Companies"});
        services::ViewForm f;
        f.name = "Companies";
        f.entity_type = "person";
        services::create_view(s, f);
        s.commit();
        // Two names are missing, "All People" and "Investment Firms". "Companies" is taken by the
        // person view, so the organization default is not added. Six rows, less two deleted, plus
        // one created and two seeded, make seven.
        EXPECT_EQ(services::create_default_views(s), 2);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"Active People", "All Organizations", "All People", "Companies",
                                                 "Investment Firms", "My firms", "VIP People"}));
    auto s = session();
    for (const auto& v : SavedView::all(s)) {
        // "Companies" counts as a person view here because the user's row must have survived the
        // seeding; its type would be organization had the default replaced it.
        const bool person = v.name == "Companies" || v.name.find("People") != std::string::npos;
        EXPECT_EQ(v.entity_type, person ? "person" : "organization") << v.name;
    }
}

TEST_P(SavedViewService, SeedingCommitsWhatItAdded) {
    {
        auto s = session();
        services::create_default_views(s);
        s.rollback();  // nothing left to undo
    }
    // The count comes from a new session after the rollback, so six rows mean the seeding had
    // already committed them.
    EXPECT_EQ(count(), 6);
}

// The start-up hook seeds at a normal start, never twice, and not on a first run.
TEST_P(SavedViewService, StartupEnsuresTheDefaultViews) {
    qv::testing::IsolatedHome home;
    database->install();
    core::QuorvellaConfig config;
    config.backup_enabled = false;
    config.check_for_updates = false;
    qv::testing::TestContext ctx({.engine = database->shared_engine(), .config = config});
    ASSERT_TRUE(core::is_first_run());
    app::startup_event(*ctx);
    EXPECT_EQ(count(), 0);

    // Writing this file is what ends the first run. The context stays the same object throughout,
    // so the hook's different behaviour below comes from the file, not from the configuration
    // passed in.
    qv::testing::write_file(home.home() / ".quorvella" / "config.yaml", "database:\n  type: sqlite\n");
    ASSERT_FALSE(core::is_first_run());
    app::startup_event(*ctx);
    EXPECT_EQ(count(), 6);
    app::startup_event(*ctx);
    EXPECT_EQ(count(), 6);
    session().exec("DELETE FROM saved_views WHERE name = ?", {"All Organizations"});
    app::startup_event(*ctx);
    EXPECT_EQ(count(), 6);
    auto s = session();
    EXPECT_TRUE(SavedView::name_exists(s, "All Organizations"));
}

// Fields are positional: q, status, org_type, tag_id. A missing and an empty value are both left
// out, but a single space is kept, since nothing is trimmed.
TEST(SavedViewFilters, BuiltInFixedOrderFromNonEmptyValuesAsPosted) {
    struct Case {
        services::ViewFilterFields fields;
        std::vector<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {{}, {}},
        {{"", "", "", ""}, {}},
        {{std::nullopt, "active", std::nullopt, "7"}, {{"status", "active"}, {"tag_id", "7"}}},
        {{" a b ", "x", "company", "t"}, {{"q", " a b "}, {"status", "x"}, {"org_type", "company"}, {"tag_id", "t"}}},
        {{" ", std::nullopt, "", std::nullopt}, {{"q", " "}}},
    };
    for (const auto& c : cases) {
        const auto j = services::build_filters(c.fields);
        std::vector<std::pair<std::string, std::string>> got;
        // Copying into a vector of pairs makes the order part of the comparison. Reading each
        // value as a string throws for a JSON number, so "7" has to stay text.
        for (const auto& [k, v] : j.items()) got.emplace_back(k, v.get<std::string>());
        EXPECT_EQ(got, c.expected);
    }
}

// Only the exact type "person" leads to /people; "people" and "Organisation" both fall to
// /organizations. Null or empty filters and empty sort settings are left out, and the number 12 is
// written as plain 12. A space becomes %20, not a plus, and é becomes its two UTF-8 bytes, %C3%A9.
TEST(SavedViewAddress, ParametersInStoredOrderEncoded) {
    auto view = [](const std::string& entity_type, db::Json filters, std::optional<std::string> sort_by,
                   std::string sort_order) {
        SavedView v;
        v.entity_type = entity_type;
        v.filters = std::move(filters);
        v.sort_by = std::move(sort_by);
        v.sort_order = std::move(sort_order);
        return v;
    };
    struct Case {
        SavedView v;
        std::string url;
    } cases[] = {
        {view("person", {{"q", "Smith & Sons"}}, "full_name", "asc"),
         "/people?q=Smith%20%26%20Sons&sort_by=full_name&sort_order=asc"},
        {view("person", {{"q", "a=b+c%d/é?#"}}, std::nullopt, "desc"),
         "/people?q=a%3Db%2Bc%25d%2F%C3%A9%3F%23&sort_order=desc"},
        {view("organization", {{"tag_id", "5"}, {"q", "x"}, {"org_type", ""}}, "name", "asc"),
         "/organizations?tag_id=5&q=x&sort_by=name&sort_order=asc"},
        {view("Organisation", db::Json::object(), std::nullopt, ""), "/organizations"},
        {view("person", {{"status", nullptr}, {"tag_id", 12}}, "", "asc"), "/people?tag_id=12&sort_order=asc"},
        {view("people", db::Json::object(), "full_name", "asc"), "/organizations?sort_by=full_name&sort_order=asc"},
    };
    for (const auto& c : cases) EXPECT_EQ(services::apply_url(c.v), c.url);
}

}  // namespace
