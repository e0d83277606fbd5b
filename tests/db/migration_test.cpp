/*
 * Runs migration scripts on a PostgreSQL test database and checks what they leave behind. Each
 * test opens a session on the fixture's database, lets db::upgrade apply a directory of numbered
 * scripts, and then reads back the revision, the tables or the list of schema differences. The two
 * tables declared first describe what the fixture scripts build, so a script and its declaration
 * have to change together. An empty difference list means that the database and the declaration
 * agree.
 */
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "db/schema.hpp"
#include "models/registry.hpp"
#include "support/schema_check.hpp"
#include "support/test_env.hpp"

using namespace qv;

namespace {

const db::Table parents{"t_parents",
                        {
                            db::col("id", db::GUID).primary_key().default_new_uuid(),
                            db::col("name", db::String(100)).not_null(),
                            db::col("note", db::Text),
                            db::col("created_at", db::TimestampTz).not_null().default_now(),
                        },
                        {db::unique("uq_t_parents_name", {"name"})}};

const db::Table children{
    "t_children",
    {
        db::col("id", db::GUID).primary_key().default_new_uuid(),
        db::col("parent_id", db::GUID).not_null().references("t_parents", "id", db::OnDelete::Cascade),
        db::col("tags", db::ArrayType),
        db::col("doc", db::JSONType),
    }};

std::filesystem::path fixtures() { return std::filesystem::path(QV_SOURCE_DIR) / "tests/db/fixtures/migrations"; }

class Migrations : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so the tests can use
        // database without asking whether it was created.
        if (qv::testing::pg_conninfo().empty()) GTEST_SKIP() << "no PostgreSQL test server (QV_TEST_PG)";
        database = std::make_unique<qv::testing::TestDatabase>(db::Backend::postgresql);
    }
    std::unique_ptr<qv::testing::TestDatabase> database;
};

TEST_F(Migrations, ApplyInOrderOnceAndRecordTheRevision) {
    auto s = database->session();
    EXPECT_FALSE(db::current_revision(s));
    EXPECT_EQ(db::pending_migrations(s, fixtures()).size(), 2u);
    // upgrade answers how many scripts it applied, current_revision which one came last. Both are
    // 2 here, but the repeated call gives 0 while the revision stays.
    EXPECT_EQ(db::upgrade(s, fixtures()), 2);
    EXPECT_EQ(db::current_revision(s), 2);
    EXPECT_EQ(db::upgrade(s, fixtures()), 0);
    EXPECT_EQ(s.scalar<std::string>("SELECT note FROM t_parents WHERE name = 'seed'"), "one; two");
}

TEST_F(Migrations, MatchTheirDeclarations) {
    auto s = database->session();
    db::upgrade(s, fixtures());
    EXPECT_TRUE(qv::testing::schema_differences(s, {&parents, &children}).empty());
}

TEST_F(Migrations, ComparisonSeesDrift) {
    auto s = database->session();
    db::upgrade(s, fixtures());
    const db::Table drifted{"t_parents",
                            {
                                db::col("id", db::GUID).primary_key(),
                                db::col("name", db::String(200)).not_null(),
                                db::col("note", db::Text).not_null(),
                                db::col("created_at", db::TimestampTz).not_null(),
                                db::col("extra", db::Integer),
                            }};
    auto diffs = qv::testing::schema_differences(s, {&drifted});
    // The departures are the width of name (200 against 100), the not-null on note and the column
    // extra. The declaration also drops two defaults and the unique constraint, which add nothing
    // to the count.
    EXPECT_EQ(diffs.size(), 3u);
}

// A column PostgreSQL computes itself is the database's own; any other
// undeclared column is drift.
TEST_F(Migrations, ComparisonLeavesGeneratedColumnsToTheDatabase) {
    auto s = database->session();
    db::upgrade(s, fixtures());
    s.exec("ALTER TABLE t_parents ADD COLUMN name_folded text GENERATED ALWAYS AS (lower(name)) STORED");
    s.commit();
    EXPECT_TRUE(qv::testing::schema_differences(s, {&parents}).empty());
    s.exec("ALTER TABLE t_parents ADD COLUMN stray text");
    s.commit();
    EXPECT_EQ(qv::testing::schema_differences(s, {&parents}),
              std::vector<std::string>{"t_parents.stray is not declared"});
}

TEST_F(Migrations, FailedScriptLeavesNoTraceAndStopsTheUpgrade) {
    qv::testing::TempDir dir;
    qv::testing::write_file(dir / "0001_good.sql", "CREATE TABLE t_good (id INTEGER);");
    // The table is created before the failing SELECT, so t_half shows whether the whole script is
    // undone. Script 1 was recorded before script 2 began, which is why the revision stays at 1.
    qv::testing::write_file(dir / "0002_bad.sql", "CREATE TABLE t_half (id INTEGER); SELECT no_such_function();");
    auto s = database->session();
    EXPECT_THROW(db::upgrade(s, dir.path()), db::DatabaseError);
    EXPECT_EQ(db::current_revision(s), 1);
    EXPECT_TRUE(db::table_exists(s, "t_good"));
    EXPECT_FALSE(db::table_exists(s, "t_half"));
}

// The program's own migrations build exactly the tables its models declare.
TEST_F(Migrations, ProgramMigrationsMatchTheModelRegistry) {
    // Has to run before the registry is read for the comparison.
    models::register_models();
    auto s = database->session();
    db::upgrade(s, core::migrations_dir());
    auto diffs = qv::testing::schema_differences(s, db::registry().tables());
    std::string all;
    for (auto& d : diffs) all += d + "\n";
    EXPECT_TRUE(diffs.empty()) << all;
}

}  // namespace
