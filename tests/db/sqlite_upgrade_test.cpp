/*
 * Takes an SQLite database built from an older set of tables through an upgrade to a newer set,
 * then checks rows, schema and recorded steps. The two table sets and the step list feed the same
 * upgrade call, once on an old file, again on the upgraded one, and once on an empty file. The
 * old-file result must match the fresh one table by table. A second test gives the upgrade a
 * change that existing rows cannot satisfy and expects an exception with the data intact.
 */
#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "support/test_env.hpp"

using namespace qv;

namespace {

// The tables as an older release declared them ...
const db::Table parents_v1{"t_up_parents",
                           {
                               db::col("id", db::GUID).primary_key().default_new_uuid(),
                               db::col("name", db::String(100)).not_null(),
                           }};
// The cascade makes a parent rebuild delicate: in SQLite, dropping the parent table while foreign
// keys are enforced deletes its rows first, which would take these children along.
const db::Table children_v1{
    "t_up_children",
    {
        db::col("id", db::GUID).primary_key().default_new_uuid(),
        db::col("parent_id", db::GUID).not_null().references("t_up_parents", "id", db::OnDelete::Cascade),
    }};

// ... and as this one does: a nullable column and a NOT NULL one with a
// literal default (ALTER TABLE adds both), a creation time whose default is
// no literal (the table is rebuilt), and an index on the new column.
const db::Table parents_v2{"t_up_parents",
                           {
                               db::col("id", db::GUID).primary_key().default_new_uuid(),
                               db::col("name", db::String(100)).not_null(),
                               db::col("note", db::Text),
                               db::col("created_at", db::TimestampTz).not_null().default_now(),
                           },
                           {db::index("ix_t_up_parents_note", {"note"})}};
const db::Table children_v2{
    "t_up_children",
    {
        db::col("id", db::GUID).primary_key().default_new_uuid(),
        db::col("parent_id", db::GUID).not_null().references("t_up_parents", "id", db::OnDelete::Cascade),
        db::col("rank", db::Integer).not_null().default_value(5),
        db::col("label", db::String(20)).default_value("none"),
    }};

// The lists hold addresses, so the tables above must outlive every use of them.
const std::vector<const db::Table*> v1{&parents_v1, &children_v1};
const std::vector<const db::Table*> v2{&parents_v2, &children_v2};

class SqliteUpgrade : public ::testing::Test {
protected:
    qv::testing::TempDir dir;
    // Shared by every database a test opens; gtest builds a new fixture for each test, so it
    // starts at 0.
    int data_step_runs = 0;
    // The first step captures this fixture, so the returned list must not outlive it. Step 102 has
    // an empty function, yet it must still be reported and recorded.
    std::vector<db::SchemaStep> steps() {
        return {{101, "fill_notes",
                 [this](db::Session& s) {
                     ++data_step_runs;
                     // Needs the note column, so it can only work after the schema change. The
                     // WHERE clause makes a repeat leave the rows alike, which is why the counter
                     // is needed to notice one.
                     s.exec("UPDATE t_up_parents SET note = 'from ' || name WHERE note IS NULL");
                 }},
                {102, "marker", {}}};
    }
    std::unique_ptr<db::Engine> open(const std::string& name) { return db::Engine::sqlite(dir / name); }
};

TEST_F(SqliteUpgrade, AddsMissingColumnsRebuildsWhereNeededAndKeepsRows) {
    auto engine = open("old.db");
    auto s = db::Session(*engine);
    db::create_all(s, &v1);
    const auto ann = db::Uuid::new_v4(), bo = db::Uuid::new_v4();
    s.exec("INSERT INTO t_up_parents (id, name) VALUES (?, 'Ann'), (?, 'Bo')", {ann, bo});
    s.exec("INSERT INTO t_up_children (id, parent_id) VALUES (?, ?)", {db::Uuid::new_v4(), ann});
    s.commit();
    // A rebuild that copied rows without their rowid could renumber them, so the value is kept for
    // comparison.
    const auto rowid_before = s.scalar<long long>("SELECT rowid FROM t_up_parents WHERE id = ?", {bo});

    int finished = 0;
    auto steps_v2 = steps();
    auto report = db::upgrade_sqlite(
        s, [&](db::Session&) { ++finished; }, &v2, &steps_v2);
    EXPECT_FALSE(report.created);
    EXPECT_EQ(report.rebuilt_tables, (std::vector<std::string>{"t_up_parents"}));
    // note and created_at on the parents, rank and label on the children: a column gained through
    // a rebuild counts too.
    EXPECT_EQ(report.added_columns.size(), 4u);
    // Steps are reported as the number padded to four digits, an underscore and the name, so 101
    // becomes 0101_fill_notes.
    EXPECT_EQ(report.steps_run, (std::vector<std::string>{"0101_fill_notes", "0102_marker"}));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(data_step_runs, 1);

    // The rows are all there, with their rowids, defaults and the data step's work.
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM t_up_parents"), 2);
    EXPECT_EQ(s.scalar<long long>("SELECT rowid FROM t_up_parents WHERE id = ?", {bo}), rowid_before);
    EXPECT_EQ(s.scalar<std::string>("SELECT note FROM t_up_parents WHERE id = ?", {ann}), "from Ann");
    EXPECT_FALSE(s.query_one("SELECT 1 FROM t_up_parents WHERE created_at IS NULL"));
    EXPECT_EQ(s.scalar<long long>("SELECT rank FROM t_up_children"), 5);
    EXPECT_EQ(s.scalar<std::string>("SELECT label FROM t_up_children"), "none");
    EXPECT_TRUE(s.query("PRAGMA foreign_key_check").empty());
    // The child still cascades from its rebuilt parent table.
    EXPECT_EQ(s.scalar<long long>("PRAGMA foreign_keys"), 1);
    // Ann is the parent of the only child, so the count must fall from 1 to 0.
    s.exec("DELETE FROM t_up_parents WHERE id = ?", {ann});
    s.commit();
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM t_up_children"), 0);
    // The revision is the number of the last step, even though that step has no work to do.
    EXPECT_EQ(db::current_revision(s), 102);

    // A second start changes nothing and runs no step again.
    auto again = db::upgrade_sqlite(s, {}, &v2, &steps_v2);
    EXPECT_TRUE(again.added_columns.empty());
    EXPECT_TRUE(again.steps_run.empty());
    EXPECT_EQ(data_step_runs, 1);

    // The same schema as a database made new by this release.
    auto fresh_engine = open("fresh.db");
    auto f = db::Session(*fresh_engine);
    auto fresh = db::upgrade_sqlite(f, {}, &v2, &steps_v2);
    EXPECT_TRUE(fresh.created);
    EXPECT_TRUE(fresh.steps_run.empty());  // recorded, not run: a new database has no old rows
    EXPECT_EQ(data_step_runs, 1);
    EXPECT_EQ(db::current_revision(f), 102);
    auto upgraded = db::describe_sqlite(s), made = db::describe_sqlite(f);
    ASSERT_EQ(upgraded.size(), made.size());
    for (const auto& [table, info] : made) {
        SCOPED_TRACE(table);
        // Must come before the lookups below, because operator[] would insert an empty entry for a
        // missing table.
        ASSERT_TRUE(upgraded.count(table));
        EXPECT_EQ(upgraded[table].columns, info.columns);
        EXPECT_EQ(upgraded[table].indexes, info.indexes);
    }
}

TEST_F(SqliteUpgrade, AColumnThatCannotBeFilledStopsTheUpgradeAndLosesNothing) {
    auto engine = open("old.db");
    auto s = db::Session(*engine);
    db::create_all(s, &v1);
    s.exec("INSERT INTO t_up_parents (id, name) VALUES (?, 'Ann')", {db::Uuid::new_v4()});
    s.commit();
    const db::Table impossible{
        "t_up_parents",
        {
            db::col("id", db::GUID).primary_key().default_new_uuid(), db::col("name", db::String(100)).not_null(),
            db::col("code", db::String(10)).not_null(),  // no default: old rows have no value to take
        }};
    const std::vector<const db::Table*> tables{&impossible, &children_v1};
    // With no steps to run, the exception can only come from the schema change.
    const std::vector<db::SchemaStep> none;
    EXPECT_THROW(db::upgrade_sqlite(s, {}, &tables, &none), db::DatabaseError);
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM t_up_parents"), 1);
    // This setting belongs to the connection and is not restored by a rollback, so it has to be on
    // again after a failure as well.
    EXPECT_EQ(s.scalar<long long>("PRAGMA foreign_keys"), 1);
}

}  // namespace
