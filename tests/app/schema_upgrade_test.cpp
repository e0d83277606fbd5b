#include <gtest/gtest.h>

#include <filesystem>

#include "app/application.hpp"
#include "db/schema.hpp"
#include "models/person.hpp"
#include "support/test_env.hpp"

using namespace qv;
namespace fs = std::filesystem;

namespace {

// A database file written by the previous release (its schema, a few rows in
// every contact table). It is copied before each use and never changed.
fs::path previous_release() { return fs::path(QV_SOURCE_DIR) / "tests/db/fixtures/sqlite/release-1.0.db"; }

std::map<std::string, long long> row_counts(db::Session& s) {
    std::map<std::string, long long> out;
    // Search indexes (virtual tables) and their shadow tables hold no rows of their own.
    for (const auto& r : s.query("SELECT name FROM sqlite_master m WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                 "AND name <> 'schema_migrations' AND NOT EXISTS (SELECT 1 FROM sqlite_master v "
                                 "WHERE v.sql LIKE 'CREATE VIRTUAL TABLE%' AND (m.name = v.name "
                                 "OR m.name LIKE v.name || '\\_%' ESCAPE '\\'))")) {
        const auto table = r.get<std::string>(0);
        // Names come from the file's own catalogue of tables. Empty tables are
        // left out: the tables this release adds start empty.
        const auto n = s.scalar<long long>("SELECT COUNT(*) FROM \"" + table + "\"");
        if (n > 0) out[table] = n;
    }
    return out;
}

// Every table of the old file keeps its rows; the tables the upgrade added start empty.
void expect_rows_kept(const std::map<std::string, long long>& before, const std::map<std::string, long long>& after) {
    for (const auto& [table, n] : before) {
        auto it = after.find(table);
        EXPECT_TRUE(it != after.end() && it->second == n) << table;
    }
    for (const auto& [table, n] : after) {
        if (!before.count(table)) {
            EXPECT_EQ(n, 0) << "new table " << table;
        }
    }
}

TEST(SchemaUpgrade, ThePreviousReleasesFileBecomesTheSchemaOfANewOne) {
    qv::testing::TempDir dir;
    const auto old_file = dir / "old.db";
    fs::copy_file(previous_release(), old_file);

    std::map<std::string, long long> before;
    {
        auto engine = db::Engine::sqlite(old_file);
        auto s = db::Session(*engine);
        before = row_counts(s);
        EXPECT_FALSE(db::current_revision(s));  // that release kept no version
    }
    ASSERT_GT(before.at("persons"), 0);

    auto old_engine = db::Engine::sqlite(old_file);
    auto old_db = db::Session(*old_engine);
    app::prepare_schema(old_db);
    auto fresh_engine = db::Engine::sqlite(dir / "fresh.db");
    auto fresh_db = db::Session(*fresh_engine);
    app::prepare_schema(fresh_db);

    // Tables, columns with their types and nullability, and indexes agree.
    auto upgraded = db::describe_sqlite(old_db), fresh = db::describe_sqlite(fresh_db);
    std::vector<std::string> tables_upgraded, tables_fresh;
    for (const auto& [name, _] : upgraded) tables_upgraded.push_back(name);
    for (const auto& [name, _] : fresh) tables_fresh.push_back(name);
    ASSERT_EQ(tables_upgraded, tables_fresh);
    for (const auto& [table, info] : fresh) {
        SCOPED_TRACE(table);
        EXPECT_EQ(upgraded[table].columns, info.columns);
        EXPECT_EQ(upgraded[table].indexes, info.indexes);
    }
    // Triggers too (the search index and the updated_at stamps).
    const char* triggers = "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name";
    std::vector<std::string> t_old, t_fresh;
    for (const auto& r : old_db.query(triggers)) t_old.push_back(r.get<std::string>(0));
    for (const auto& r : fresh_db.query(triggers)) t_fresh.push_back(r.get<std::string>(0));
    EXPECT_EQ(t_old, t_fresh);

    // Every row is kept and readable through the models; both carry the same version.
    expect_rows_kept(before, row_counts(old_db));
    EXPECT_EQ(db::current_revision(old_db), db::current_revision(fresh_db));
    EXPECT_GE(db::current_revision(old_db).value_or(0), 100);
    auto ada = old_db.query_one(std::string(models::Person::select_sql) + " WHERE t.full_name = 'Ada Lovelace'");
    ASSERT_TRUE(ada);
    auto p = models::Person::find(old_db, models::Person::from_row(*ada).id, models::Collections::all());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->crunchbase, std::optional<std::string>("https://crunchbase.com/ada"));
    EXPECT_EQ(p->primary_email(), std::optional<std::string>("ada@example.com"));
    EXPECT_EQ(p->relationships_from.size(), 1u);
    EXPECT_EQ(old_db.scalar<long long>("SELECT COUNT(*) FROM person_search WHERE person_search MATCH '\"Lovelace\"'"),
              1);

    // Starting again changes nothing.
    app::prepare_schema(old_db);
    expect_rows_kept(before, row_counts(old_db));
}

}  // namespace
