/*
 * Checks how saved views are stored and read back, and what defaults the saved_views and
 * import_logs tables supply. The fixture opens one session on the database under test and prepares
 * the program's schema through it. The tests then write by the model or by plain SQL and read
 * through that same session, so rows not yet committed are visible to them.
 */
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "models/saved_view.hpp"
#include "support/test_env.hpp"

using namespace qv;
using models::SavedView;

namespace {

// The schema as the program builds it: declarations on SQLite, the migration
// scripts on PostgreSQL.
class SavedViewModel : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        // A skip raised in the base SetUp only returns from that function, so it has to be checked
        // here before the database is used.
        if (IsSkipped()) return;
        s = std::make_unique<db::Session>(database->session());
        app::prepare_schema(*s);
    }
    SavedView add(const std::string& name, const std::string& entity_type, bool is_default = false) {
        SavedView v;
        v.name = name;
        v.entity_type = entity_type;
        v.is_default = is_default;
        // The returned copy is taken after the insert, because callers go on to use its id. The
        // helper itself calls no commit.
        v.insert(*s);
        return v;
    }
    std::vector<std::string> names(const std::vector<SavedView>& views) {
        std::vector<std::string> out;
        for (const auto& v : views) out.push_back(v.name);
        return out;
    }
    std::unique_ptr<db::Session> s;
};
QV_BOTH_DATABASES(SavedViewModel);

TEST_P(SavedViewModel, FiltersKeepTheirWrittenKeyOrder) {
    // Orders that a sorted store (JSONB sorts by length, then bytes) would change.
    const std::vector<std::vector<std::string>> orders = {
        {"q", "status", "org_type", "tag_id"},
        {"tag_id", "org_type", "status", "q"},
        {"status", "q", "tag_id"},
    };
    // Three rows end up with the name "ordered", so the schema must accept a repeated name. The
    // row goes in without filters and gets them by update, which puts the update path under test.
    for (const auto& keys : orders) {
        auto v = add("ordered", "person");
        for (const auto& k : keys) v.filters[k] = "value of " + k;
        v.update(*s);
        s->commit();
        auto back = SavedView::find(*s, v.id);
        ASSERT_TRUE(back);
        std::vector<std::string> read;
        for (const auto& [k, value] : back->filters.items()) {
            read.push_back(k);
            EXPECT_EQ(value, "value of " + k);
        }
        // Comparing vectors catches a lost or extra key as well as a changed order.
        EXPECT_EQ(read, keys);
    }
}

TEST_P(SavedViewModel, ColumnDefaultsOfARowWrittenWithoutThem) {
    const auto id = db::Uuid::new_v4();
    // Plain SQL goes around the model, so the values read below come from the column defaults or
    // from how the model reads a null.
    s->exec("INSERT INTO saved_views (id, name, entity_type) VALUES (?, ?, ?)", {id, "Bare", "organization"});
    s->commit();
    auto v = SavedView::find(*s, id);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->filters, db::Json::object());
    EXPECT_EQ(v->columns, db::Json::array());
    EXPECT_EQ(v->sort_order, "asc");
    EXPECT_FALSE(v->sort_by);
    EXPECT_FALSE(v->is_default);
    EXPECT_FALSE(v->is_person_view());
    // A null filter column reads as no filters.
    s->exec("UPDATE saved_views SET filters = NULL WHERE id = ?", {id});
    EXPECT_EQ(SavedView::find(*s, id)->filters, db::Json::object());
}

TEST_P(SavedViewModel, ListsByNameAndClearsTheDefaultOfOneEntityTypeOnly) {
    add("Zeta", "person", true);
    add("Alpha", "person");
    add("Mid", "organization", true);
    // The spelling with "s" is a separate entity type on purpose: types match as exact text, so
    // clearing "organization" changes one row, Mid, and Beta keeps its flag.
    add("Beta", "organisation", true);
    EXPECT_EQ(names(SavedView::all(*s)), (std::vector<std::string>{"Alpha", "Beta", "Mid", "Zeta"}));
    EXPECT_EQ(names(SavedView::all(*s, "person")), (std::vector<std::string>{"Alpha", "Zeta"}));
    EXPECT_EQ(SavedView::clear_default(*s, "organization"), 1);
    for (const auto& v : SavedView::all(*s)) EXPECT_EQ(v.is_default, v.name == "Zeta" || v.name == "Beta") << v.name;
    EXPECT_TRUE(SavedView::name_exists(*s, "Mid"));
    EXPECT_FALSE(SavedView::name_exists(*s, "mid"));
}

TEST_P(SavedViewModel, UpdateKeepsCreationTimeAndMovesUpdatedAt) {
    auto v = add("Mine", "person");
    const auto created = v.created_at;
    v.name = "Renamed";
    v.sort_by = "full_name";
    v.update(*s);
    auto back = SavedView::find(*s, v.id);
    EXPECT_EQ(back->name, "Renamed");
    EXPECT_EQ(back->sort_by, "full_name");
    EXPECT_EQ(back->created_at, created);
    // Strictly greater, so the stored times must be fine enough to tell the insert from the update
    // that follows it.
    EXPECT_GT(back->updated_at, created);
    EXPECT_EQ(back->describe(), "<SavedView Renamed (person)>");
    EXPECT_TRUE(SavedView::remove(*s, v.id));
    EXPECT_FALSE(SavedView::remove(*s, v.id));
    EXPECT_FALSE(SavedView::find(*s, v.id));
}

TEST_P(SavedViewModel, ImportLogTableExistsWithItsDefaults) {
    const auto id = db::Uuid::new_v4();
    s->exec("INSERT INTO import_logs (id, source_file) VALUES (?, ?)", {id, "contacts.csv"});
    // Columns are read by position below: counters at 0 to 2, the two JSON lists at 3 and 4,
    // completed_at at 5. Reordering the SELECT list means renumbering the reads.
    auto r = s->query_one(
        "SELECT records_processed, records_imported, records_skipped, errors, warnings, completed_at FROM import_logs "
        "WHERE id = ?",
        {id});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<long long>(0) + r->get<long long>(1) + r->get<long long>(2), 0);
    EXPECT_EQ(r->get<db::Json>(3), db::Json::array());
    EXPECT_EQ(r->get<db::Json>(4), db::Json::array());
    EXPECT_TRUE(r->is_null(5));
}

}  // namespace
