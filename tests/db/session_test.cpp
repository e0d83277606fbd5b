/*
 * Checks the database layer that the records are built on: sessions, transactions, bound values,
 * schema creation, row locks and the classification of errors. Most tests use the Persistence
 * fixture, which creates a parent and a child table and runs on both PostgreSQL and SQLite, so an
 * expectation has to hold for the two of them unless a test branches on the backend. Work starts a
 * transaction on its own and counts only after commit(). The Uuid, Timestamps and Pg tests need no
 * database.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "db/schema.hpp"
#include "db/statement_count.hpp"
#include "support/test_env.hpp"

using namespace qv;
using qv::testing::BothDatabases;

namespace {

// One column for each kind of value the tests bind and read. name is the only one that must be
// given: the other not-null columns have defaults, which is why an INSERT with nothing but a name
// works. The width test of repeated reads counts on exactly 11 columns.
const db::Table parents{"t_parents",
                        {
                            db::col("id", db::GUID).primary_key().default_new_uuid(),
                            db::col("name", db::String(100)).not_null(),
                            db::col("big", db::BigInteger),
                            db::col("count", db::Integer).not_null().default_value(0),
                            db::col("flag", db::Boolean).not_null().default_value(false),
                            db::col("ratio", db::Float),
                            db::col("doc", db::JSONType),
                            db::col("items", db::ArrayType),
                            db::col("kind", db::EnumString()).default_value("work"),
                            db::col("born", db::DateOnly),
                            db::col("created_at", db::TimestampTz).not_null().default_now(),
                        },
                        {db::unique("uq_t_parents_name", {"name"})}};

// Two references to the same table with different delete rules, so that deleting one parent can
// remove one child and merely clear the reference in another.
const db::Table children{
    "t_children",
    {
        db::col("id", db::GUID).primary_key().default_new_uuid(),
        db::col("parent_id", db::GUID).not_null().references("t_parents", "id", db::OnDelete::Cascade),
        db::col("other_id", db::GUID).references("t_parents", "id", db::OnDelete::SetNull),
        db::col("label", db::Text),
    }};

const std::vector<const db::Table*> tables{&children, &parents};  // creation sorts them by dependency

class Persistence : public BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        // The skip may have happened in the base class, which does not end this method.
        if (IsSkipped()) return;
        auto s = database->session();
        db::create_all(s, &tables);
    }
    // Does not commit, so the row belongs to the caller's open transaction. Names are unique, and
    // a second call with the same name throws.
    db::Uuid add_parent(db::Session& s, const std::string& name) {
        auto id = db::Uuid::new_v4();
        s.exec("INSERT INTO t_parents (id, name) VALUES (?, ?)", {id, name});
        return id;
    }
};

TEST_P(Persistence, ValuesRoundTripExactly) {
    auto s = database->session();
    auto id = db::Uuid::new_v4();
    auto when = *db::parse_timestamp("2026-03-04 05:06:07");
    // The keys are out of alphabetical order, and the array mixes a number, a text and a null.
    db::Json doc = {{"z", 1}, {"a", db::Json::array({1, "two", nullptr})}};
    // The values hold characters with a meaning of their own in SQL or in PostgreSQL's array text:
    // an apostrophe, a comma, a double quote and braces. The number in big does not fit in 32
    // bits.
    s.exec(
        "INSERT INTO t_parents (id, name, big, ratio, doc, items, kind, born, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, "Ann O'Neil", 5'000'000'000'123LL, 0.1, db::json_value(doc), db::StringList{"a", "b,c", "d\"e", "{x}"},
         "mystery_value", *db::parse_date("2024-02-29"), when});
    s.commit();
    auto r = s.query_one("SELECT id, name, big, ratio, doc, items, kind, born, created_at, flag, count FROM t_parents");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<db::Uuid>(0), id);
    // An identifier can also be read as text and then has the form that str() gives.
    EXPECT_EQ(r->get<std::string>(0), id.str());
    EXPECT_EQ(r->get<std::string>(1), "Ann O'Neil");
    EXPECT_EQ(r->get<long long>(2), 5'000'000'000'123LL);
    EXPECT_DOUBLE_EQ(r->get<double>(3), 0.1);
    // JSONB keeps its own key order, so compare the documents, not their text.
    EXPECT_EQ(nlohmann::json::parse(r->get<db::Json>(4).dump()), nlohmann::json::parse(doc.dump()));
    EXPECT_EQ(r->get<db::StringList>(5), (db::StringList{"a", "b,c", "d\"e", "{x}"}));
    EXPECT_EQ(r->get<std::string>(6), "mystery_value");  // unknown enumeration text survives
    EXPECT_EQ(db::format_date(r->get<db::Date>(7)), "2024-02-29");
    EXPECT_EQ(r->get<db::Timestamp>(8), when);
    EXPECT_FALSE(r->get<bool>(9));
    EXPECT_EQ(r->get<long long>("count"), 0);
}

TEST_P(Persistence, EveryStatementIsCounted) {
    // The counter is shared by the sessions and is not reset, so only differences from this value
    // mean something.
    const auto before = db::statements_run();
    auto s = database->session();
    add_parent(s, "a");                                           // BEGIN and the INSERT
    s.query("SELECT name FROM t_parents WHERE name = ?", {"a"});  // one statement, however many rows
    s.query_one("SELECT COUNT(*) FROM t_parents");
    s.commit();
    // BEGIN, the INSERT, the two reads and COMMIT. Only the first statement of the session added a
    // BEGIN.
    EXPECT_EQ(db::statements_run() - before, 5u);
    // Exactly one more: a plain read opens no counted transaction, and neither does closing the
    // temporary session add anything.
    database->session().query("SELECT 1");  // another session's count the same
    EXPECT_EQ(db::statements_run() - before, 6u);
}

// Reads run again and again are kept prepared on PostgreSQL; a `t.*` read
// must still give the table's columns as they are after each change.
TEST_P(Persistence, RepeatedReadsFollowSchemaChanges) {
    auto r = database->session();
    add_parent(r, "a");
    r.commit();
    const std::string read = "SELECT t.* FROM t_parents t WHERE t.name = ?";
    auto columns = [&] {
        std::size_t n = 0;
        for (int i = 0; i < 3; ++i) n = r.query_one(read, {"a"}).value().size();  // prepared from the second run on
        return n;
    };
    // The 11 declared columns. Reading three times here also makes sure that the statement is
    // already prepared when the table changes.
    ASSERT_EQ(columns(), 11u);

    // Changed through another session of the engine.
    {
        // The block ends the writing session before the reader goes on.
        auto w = database->session();
        w.exec("ALTER TABLE t_parents ADD COLUMN extra_one TEXT");
        w.commit();
    }
    EXPECT_EQ(columns(), 12u);

    // Changed in the reading transaction, then rolled back.
    r.begin();
    EXPECT_EQ(columns(), 12u);
    r.exec("ALTER TABLE t_parents ADD COLUMN extra_two TEXT");
    // The transaction sees its own new column at once. After the rollback the count has to fall
    // back to 12, so nothing remembered from the 13-column form may be used again.
    EXPECT_EQ(columns(), 13u);
    r.rollback();
    EXPECT_EQ(columns(), 12u);

    // Changed by another program on the same database.
    std::unique_ptr<db::Engine> other;
    if (GetParam() == db::Backend::sqlite) {
        other = db::Engine::sqlite(database->engine().sqlite_file());
    } else {
        db::EngineOptions opts;
        // A new PostgreSQL connection starts with the default search path and would not find
        // t_parents. Pointing it to the reader's current schema makes both engines work on the
        // same table.
        opts.on_connect_sql = "SET search_path TO " + r.scalar<std::string>("SELECT current_schema()");
        other = db::Engine::postgresql(qv::testing::pg_conninfo(), opts);
    }
    {
        db::Session w(*other);
        w.exec("ALTER TABLE t_parents ADD COLUMN extra_three TEXT");
        w.commit();
    }
    // This is the first read after a change that the reader's engine had no part in, so it is
    // tested by itself and not through columns(), which keeps only the last of three results.
    const auto row = r.query_one(read, {"a"}).value();
    // 12 plus extra_three; extra_two was rolled back and does not count.
    EXPECT_EQ(row.size(), 13u);
    EXPECT_TRUE(row.is_null(row.index_of("extra_three")));
    EXPECT_EQ(columns(), 13u);
}

TEST_P(Persistence, NullsAndEmptyArrays) {
    auto s = database->session();
    // Null can be bound either as nullptr or as an empty optional.
    s.exec("INSERT INTO t_parents (id, name, items, doc) VALUES (?, ?, ?, ?)",
           {db::Uuid::new_v4(), "x", nullptr, std::optional<std::string>{}});
    auto r = s.query_one("SELECT items, doc, big FROM t_parents");
    EXPECT_TRUE(r->is_null(0));
    // opt() keeps null apart from an empty list; a caller that wants them to be the same has to
    // say so with value_or.
    EXPECT_EQ(r->opt<db::StringList>(0).value_or(db::StringList{}), db::StringList{});
    EXPECT_FALSE(r->opt<long long>(2).has_value());
}

TEST_P(Persistence, DefaultsComeFromTheDatabase) {
    auto s = database->session();
    s.exec("INSERT INTO t_parents (name) VALUES (?)", {"defaults"});
    auto r = s.query_one("SELECT id, kind, flag, created_at FROM t_parents");
    auto id = r->get<db::Uuid>(0);
    // In the 8-4-4-4-12 form the third group starts at index 8 + 1 + 4 + 1 = 14, and its first
    // digit is the version.
    EXPECT_EQ(id.str()[14], '4');  // version 4
    EXPECT_EQ(r->get<std::string>(1), "work");
    EXPECT_FALSE(r->get<bool>(2));
    auto age = db::utc_now() - r->get<db::Timestamp>(3);
    // Five minutes allow for a server clock that differs a little, but a time zone mistake of an
    // hour or more would show.
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
}

TEST_P(Persistence, CascadeAndSetNullFollowTheDeclaration) {
    auto s = database->session();
    auto a = add_parent(s, "a"), b = add_parent(s, "b");
    // The two children refer to the parents crosswise. Deleting a removes the child it owns and
    // leaves the child of b, whose other_id becomes null.
    s.exec("INSERT INTO t_children (parent_id, other_id, label) VALUES (?, ?, 'owned by a')", {a, b});
    s.exec("INSERT INTO t_children (parent_id, other_id, label) VALUES (?, ?, 'owned by b')", {b, a});
    s.commit();
    s.exec("DELETE FROM t_parents WHERE id = ?", {a});
    s.commit();
    auto rows = s.query("SELECT label, other_id FROM t_children");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get<std::string>(0), "owned by b");
    EXPECT_TRUE(rows[0].is_null(1));
}

TEST_P(Persistence, ConstraintViolationsAreClassified) {
    auto s = database->session();
    add_parent(s, "same");
    s.commit();
    try {
        add_parent(s, "same");
        FAIL() << "duplicate accepted";
    } catch (const db::DatabaseError& e) {
        EXPECT_EQ(e.kind(), db::DatabaseError::Kind::unique_violation) << e.what();
    }
    // PostgreSQL refuses further statements in a transaction after an error until it is rolled
    // back.
    s.rollback();
    try {
        s.exec("INSERT INTO t_children (parent_id) VALUES (?)", {db::Uuid::new_v4()});
        // Within the try block, so that a reference checked only at commit would be caught as
        // well.
        s.commit();
        FAIL() << "dangling reference accepted";
    } catch (const db::DatabaseError& e) {
        EXPECT_EQ(e.kind(), db::DatabaseError::Kind::foreign_key_violation) << e.what();
    }
}

TEST_P(Persistence, UncommittedWorkIsRolledBackWhenTheSessionCloses) {
    {
        // The scope matters: s is destroyed at its end with "dropped" still uncommitted, and the
        // session opened afterwards must not see it.
        auto s = database->session();
        add_parent(s, "kept");
        s.commit();
        add_parent(s, "dropped");
        // the handler fails here and never commits
    }
    auto s = database->session();
    auto rows = s.query("SELECT name FROM t_parents ORDER BY name");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get<std::string>(0), "kept");
}

TEST_P(Persistence, SessionSeesItsOwnUncommittedWrites) {
    auto s = database->session();
    add_parent(s, "mine");
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM t_parents"), 1);
    auto other = database->session();
    // The second session reads while the first holds its uncommitted insert. It must neither see
    // the row nor fail because of it.
    EXPECT_EQ(other.scalar<long long>("SELECT COUNT(*) FROM t_parents"), 0);
}

TEST_P(Persistence, CreatingTablesTwiceChangesNothing) {
    auto s = database->session();
    add_parent(s, "survivor");
    s.commit();
    // The tables are there already from SetUp, so this call meets existing ones, and the surviving
    // row shows that they were not dropped and made anew.
    db::create_all(s, &tables);
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM t_parents"), 1);
    EXPECT_TRUE(db::table_exists(s, "t_children"));
    EXPECT_FALSE(db::table_exists(s, "t_missing"));
}

TEST_P(Persistence, CaseInsensitiveSubstringMatchEscapesWildcards) {
    auto s = database->session();
    // Each wildcard has a partner that betrays a missing escape. With "%" left as a wildcard, "0%"
    // would also find "5000 off"; with "_" left as one, "r_s" would also find "underXscore".
    for (auto n : {"Anna Quist", "JOANNA", "50% off", "5000 off", "under_score", "underXscore"}) add_parent(s, n);
    auto names = [&](const std::string& text) {
        std::vector<std::string> out;
        for (auto& r : s.query("SELECT name FROM t_parents WHERE " + s.dialect().ci_like("name") + " ORDER BY name",
                               {db::Dialect::like_contains(text)}))
            out.push_back(r.get<std::string>(0));
        return out;
    };
    EXPECT_EQ(names("anna"), (std::vector<std::string>{"Anna Quist", "JOANNA"}));
    EXPECT_EQ(names("0%"), (std::vector<std::string>{"50% off"}));
    EXPECT_EQ(names("r_s"), (std::vector<std::string>{"under_score"}));
}

TEST_P(Persistence, UpsertAndReturning) {
    auto s = database->session();
    // The unique constraint on name decides between the two paths: the first call inserts with
    // count 1, the second meets the same name and changes that row to 2. RETURNING answers in both
    // cases.
    const char* upsert =
        "INSERT INTO t_parents (name, count) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET count = excluded.count "
        "RETURNING count";
    EXPECT_EQ(s.query_one(upsert, {"k", 1})->get<long long>(0), 1);
    EXPECT_EQ(s.query_one(upsert, {"k", 2})->get<long long>(0), 2);
    s.commit();
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM t_parents"), 1);
}

// Rows handed over one at a time carry what query() gives for the same
// statement, cell for cell: a null after a value and a short text after a
// long one in the same column included (the row's storage is reused).
TEST_P(Persistence, EachHandsOverTheRowsQueryGives) {
    auto s = database->session();
    struct Case {
        std::string name;
        std::optional<long long> big;
        std::optional<double> ratio;
    };
    // Listed in the order of their names, so the same index fits both this list and the rows
    // sorted by ORDER BY.
    const std::vector<Case> cases = {
        {"a long name that does not fit in place", 9'000'000'000'123LL, 2.5},
        {"b", std::nullopt, std::nullopt},
        {"c with \xC5\x82 and 'quotes'", -7, 0.1},
        {"d", 0, 3.0},
    };
    for (const auto& c : cases)
        s.exec("INSERT INTO t_parents (name, big, ratio) VALUES (?, ?, ?)", {c.name, c.big, c.ratio});
    // No name equals "z", so the condition removes nothing; it is there to have a bound parameter.
    const char* sql = "SELECT name, big, ratio, id FROM t_parents WHERE name <> ? ORDER BY name";
    const auto rows = s.query(sql, {"z"});
    ASSERT_EQ(rows.size(), cases.size());
    std::size_t seen = 0;
    s.each(sql, {"z"}, [&](const db::Row& r) {
        // An ASSERT inside the lambda leaves only the lambda. Together with the count after the
        // loop it catches both too many and too few rows.
        ASSERT_LT(seen, rows.size());
        const auto& want = rows[seen];
        SCOPED_TRACE(want.get<std::string>(0));
        // Compared with the inserted values too, since a mistake shared by query() and each()
        // would pass a comparison of the two alone.
        EXPECT_EQ(r.get<std::string>(0), cases[seen].name);
        EXPECT_EQ(r.opt<long long>(1), cases[seen].big);
        EXPECT_EQ(r.opt<double>(2), cases[seen].ratio);
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.cell(i), want.cell(i)) << "column " << i;
        EXPECT_EQ(r.name(3), "id");
        ++seen;
    });
    EXPECT_EQ(seen, cases.size());
    // A failing statement that returns rows is classified like one that does not.
    try {
        s.query("INSERT INTO t_parents (name) VALUES (?) RETURNING id", {cases[0].name});
        ADD_FAILURE() << "accepted";
    } catch (const db::DatabaseError& e) {
        EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(db::DatabaseError::Kind::unique_violation)) << e.what();
    }
}

TEST_P(Persistence, PlaceholderCountMustMatch) {
    auto s = database->session();
    // The question mark inside the quotes is text and not a placeholder, so this statement takes
    // one value: none is an error, one is right.
    EXPECT_THROW(s.query("SELECT name FROM t_parents WHERE name = ? AND name <> '?'", {}), db::DatabaseError);
    EXPECT_NO_THROW(s.query("SELECT name FROM t_parents WHERE name = ? AND name <> '?'", {"a"}));
}

// Instantiates the whole suite, so the Persistence tests defined further down run on both
// databases as well.
QV_BOTH_DATABASES(Persistence);

// The lock a read-modify-write unit takes before it reads: a second unit
// meets it (here with a short wait, so that it gives up) until the first
// ends. PostgreSQL locks the rows, SQLite the whole database.
TEST_P(Persistence, LockedRowsHoldOffASecondUnitUntilTheFirstEnds) {
    auto s1 = database->session();
    const auto a = add_parent(s1, "a"), b = add_parent(s1, "b"), c = add_parent(s1, "c");
    s1.commit();
    const bool pg = s1.dialect().is_postgresql();

    // The list has a repeated id and one that is not in the table. The result holds each row found
    // once, which leaves a and b; c stays unlocked for the check further down.
    auto got = s1.lock_rows("t_parents", {b, db::Uuid::new_v4(), a, a});
    EXPECT_TRUE(s1.in_transaction());
    EXPECT_EQ(std::set<db::Uuid>(got.begin(), got.end()), (std::set<db::Uuid>{a, b}));
    EXPECT_EQ(got.size(), 2u);

    auto s2 = database->session();
    if (pg) {
        s2.exec("SET lock_timeout = '50ms'");
        // PostgreSQL takes back a SET when its transaction is rolled back. Without this commit the
        // first rollback in refused would restore the old timeout.
        s2.commit();
    } else {
        s2.query("PRAGMA busy_timeout = 50");
    }
    // Rolls back in either case: after a failure so that the next statement is accepted, after a
    // success so that the lock just taken does not stay and disturb the next attempt.
    auto refused = [&](const std::function<void()>& unit) {
        bool failed = false;
        try {
            unit();
        } catch (const db::DatabaseError&) {
            failed = true;
        }
        s2.rollback();
        return failed;
    };
    EXPECT_TRUE(refused([&] { s2.lock_rows("t_parents", {a}); }));
    EXPECT_TRUE(refused([&] { s2.exec("UPDATE t_parents SET name = ? WHERE id = ?", {"changed", b}); }));
    // A row outside the set: free on PostgreSQL, behind the one write lock on SQLite.
    EXPECT_EQ(refused([&] { s2.lock_rows("t_parents", {c}); }), !pg);
    s1.commit();
    // The same request that was refused before succeeds once the first unit has committed.
    EXPECT_EQ(s2.lock_rows("t_parents", {a}), std::vector<db::Uuid>{a});
    s2.rollback();

    // Rows only referred to: others may refer to them too, but not delete them.
    s1.lock_rows("t_parents", {a}, db::RowLock::key_share);
    if (pg) {
        EXPECT_FALSE(refused([&] { s2.lock_rows("t_parents", {a}, db::RowLock::key_share); }));
        EXPECT_FALSE(refused([&] {
            s2.exec("INSERT INTO t_children (id, parent_id) VALUES (?, ?)", {db::Uuid::new_v4(), a});
        }));
    }
    EXPECT_TRUE(refused([&] { s2.exec("DELETE FROM t_parents WHERE id = ?", {a}); }));
    s1.rollback();

    EXPECT_TRUE(s1.lock_rows("t_parents", {}).empty());
    EXPECT_TRUE(s1.in_transaction());  // the unit has begun even with nothing to lock
    s1.rollback();
    EXPECT_THROW(s1.lock_rows("t_parents WHERE 1 = 1; --", {a}), db::DatabaseError);
}

TEST(Uuid, ParsesOnlyWellFormedIdentifiersAndCanonicalises) {
    // A null canonical form marks a text that must be refused. Hyphens may be missing altogether,
    // as in the second case. The refused ones include a text one digit short, an underscore in the
    // place of a hyphen and a last digit beyond f.
    struct Case {
        const char* text;
        const char* canonical;
    } cases[] = {
        {"9F8B1C2E-1D2A-4B3C-8D4E-5F6A7B8C9D0E", "9f8b1c2e-1d2a-4b3c-8d4e-5f6a7b8c9d0e"},
        {"9f8b1c2e1d2a4b3c8d4e5f6a7b8c9d0e", "9f8b1c2e-1d2a-4b3c-8d4e-5f6a7b8c9d0e"},
        {"not-a-uuid", nullptr},
        {"9f8b1c2e-1d2a-4b3c-8d4e-5f6a7b8c9d0", nullptr},
        {"9f8b1c2e-1d2a-4b3c-8d4e_5f6a7b8c9d0e", nullptr},
        {"9f8b1c2e-1d2a-4b3c-8d4e-5f6a7b8c9d0g", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto u = db::Uuid::parse(c.text);
        if (c.canonical) {
            ASSERT_TRUE(u) << c.text;
            EXPECT_EQ(u->str(), c.canonical);
        } else {
            EXPECT_FALSE(u) << c.text;
        }
    }
    EXPECT_NE(db::Uuid::new_v4(), db::Uuid::new_v4());
}

// Identifiers order as their text does, so an index order and a sort in
// memory agree.
TEST(Uuid, OrdersAsItsText) {
    // Sorted by text, so comparing two indexes gives the expected answer for two identifiers. The
    // step from 7f to 80 would come out reversed if bytes or words were compared as signed
    // numbers. The step from 0000-ffff to 0001-0000 checks that the first eight bytes decide
    // before the last eight.
    const std::vector<std::string> texts = {
        "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000001",
        "00000000-0000-0000-ffff-ffffffffffff", "00000000-0000-0001-0000-000000000000",
        "0fffffff-ffff-ffff-ffff-ffffffffffff", "7f000000-0000-0000-0000-000000000000",
        "80000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-fffffffffffe",
        "ffffffff-ffff-ffff-ffff-ffffffffffff",
    };
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = 0; j < texts.size(); ++j) {
            const auto a = db::Uuid::from_string(texts[i]), b = db::Uuid::from_string(texts[j]);
            EXPECT_EQ(a < b, i < j) << texts[i] << " " << texts[j];
            EXPECT_EQ(a == b, i == j) << texts[i] << " " << texts[j];
        }
}

TEST(Timestamps, ReadBothDatabasesForms) {
    auto base = *db::parse_timestamp("2026-01-02 03:04:05");
    EXPECT_EQ(db::parse_timestamp("2026-01-02T03:04:05Z"), base);
    // An offset may consist of the hour alone. 04:04:05 at +01 is 03:04:05 in UTC, the same moment
    // as base.
    EXPECT_EQ(db::parse_timestamp("2026-01-02 04:04:05+01"), base);
    EXPECT_EQ(db::parse_timestamp("2026-01-02 03:04:05.250000+00:00"), base + std::chrono::milliseconds(250));
    // Writing uses six digits for the fraction and no offset, so 7 microseconds become .000007.
    EXPECT_EQ(db::format_timestamp(base + std::chrono::microseconds(7)), "2026-01-02 03:04:05.000007");
    EXPECT_FALSE(db::parse_timestamp("2026-13-02 03:04:05"));
    EXPECT_FALSE(db::parse_date("2023-02-29"));
}

TEST(Pg, ConninfoQuotesEveryValue) {
    // Inside the single quotes a quote becomes \' and a backslash becomes \\, while the other
    // signs in the password stay as they are. The port is a number and goes without quotes; the
    // last argument shows up as sslmode=require.
    auto s = db::pg_conninfo("db.local", 5433, "crm", "me", "p@ss:w/o?r#d 'x'\\", true);
    EXPECT_EQ(s,
              "host='db.local' port=5433 dbname='crm' user='me' password='p@ss:w/o?r#d \\'x\\'\\\\' sslmode=require "
              "connect_timeout=10");
}

}  // namespace

namespace {
TEST_P(Persistence, EnumerationColumnsKeepUnknownValues) {
    auto s = database->session();
    // A member of the enumeration can be bound directly, and so can a plain text that is not a
    // member, as the next statement does.
    s.exec("INSERT INTO t_parents (name, kind) VALUES (?, ?)", {"known", core::EmailLabel::personal});
    s.exec("INSERT INTO t_parents (name, kind) VALUES (?, ?)", {"unknown", "legacy_label"});
    auto known =
        s.query_one("SELECT kind FROM t_parents WHERE name = 'known'")->get<core::EnumOrText<core::EmailLabel>>(0);
    EXPECT_EQ(known, core::EmailLabel::personal);
    auto unknown =
        s.query_one("SELECT kind FROM t_parents WHERE name = 'unknown'")->get<core::EnumOrText<core::EmailLabel>>(0);
    // No member matches "legacy_label", so only the text is kept. That is what lets the UPDATE
    // below write it back unchanged.
    EXPECT_FALSE(unknown.member());
    EXPECT_EQ(unknown.str(), "legacy_label");
    // Writing the read value back stores the same text.
    s.exec("UPDATE t_parents SET kind = ? WHERE name = 'unknown'", {unknown});
    EXPECT_EQ(s.scalar<std::string>("SELECT kind FROM t_parents WHERE name = 'unknown'"), "legacy_label");
}
}  // namespace

namespace {
TEST_P(Persistence, TimestampsKeepMicroseconds) {
    auto s = database->session();
    auto when = *db::parse_timestamp("2026-05-06 07:08:09.123456");
    s.exec("INSERT INTO t_parents (name, created_at) VALUES (?, ?)", {"t", when});
    EXPECT_EQ(s.scalar<db::Timestamp>("SELECT created_at FROM t_parents"), when);
    // Compares inside the database. If a bound timestamp were written with another precision or in
    // another form than the stored one, the count would be 0 even though reading the value back
    // works.
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM t_parents WHERE created_at = ?", {when}), 1);
}
}  // namespace

namespace {

// Reading an integer column takes a whole integer only.
TEST_P(Persistence, IntegerCellsMustBeWhole) {
    auto s = database->session();
    struct Case {
        const char* text;
        std::optional<long long> value;
    };
    // A fraction of zeros is accepted here, so "3.0" reads as 3, while db::coerce::integer refuses
    // the same text in a request. A real fraction, an exponent, trailing letters and an empty text
    // throw, and nothing is rounded or cut off.
    const Case cases[] = {{"12", 12},
                          {"-5", -5},
                          {"3.0", 3},
                          {"15.000", 15},
                          {"12abc", std::nullopt},
                          {"3.7", std::nullopt},
                          {"1e3", std::nullopt},
                          {"", std::nullopt},
                          {"abc", std::nullopt}};
    for (const auto& c : cases) {
        // Sends the text as a parameter and gets it back as the only cell, so no column type has a
        // part in the reading.
        auto r = s.query_one("SELECT ?", {std::string(c.text)});
        ASSERT_TRUE(r);
        if (c.value) {
            EXPECT_EQ(r->get<long long>(0), *c.value) << c.text;
        } else {
            EXPECT_THROW(r->get<long long>(0), db::DatabaseError) << c.text;
        }
    }
    // What the databases give for numbers themselves.
    EXPECT_EQ(s.scalar<long long>("SELECT 3.0"), 3);
    EXPECT_THROW(s.scalar<long long>("SELECT 3.5"), db::DatabaseError);
    EXPECT_EQ(s.scalar<long long>("SELECT 9000000000123"), 9'000'000'000'123LL);
}

// Carries one constraint of each kind that the test below breaks. Restrict makes the parent row
// undeletable as long as a row here refers to it.
const db::Table checked{"t_checked",
                        {
                            db::col("id", db::Integer).primary_key(),
                            db::col("code", db::String(10)).not_null(),
                            db::col("amount", db::Integer).not_null().default_value(0),
                            db::col("parent_id", db::GUID).references("t_parents", "id", db::OnDelete::Restrict),
                        },
                        {db::unique("uq_t_checked_code", {"code"}), db::check("ck_t_checked_amount", "amount >= 0")}};

// Constraint failures are told apart by the database's codes, not by message texts.
TEST_P(Persistence, EveryConstraintFailureHasItsKind) {
    auto s = database->session();
    const std::vector<const db::Table*> more{&checked};
    // The table refers to t_parents, which SetUp has created by then.
    db::create_all(s, &more);
    auto parent = add_parent(s, "p");
    // This committed row is what the cases collide with: its id 1, its code 'a' and its reference
    // to the parent.
    s.exec("INSERT INTO t_checked (id, code, parent_id) VALUES (1, 'a', ?)", {parent});
    s.commit();
    using K = db::DatabaseError::Kind;
    struct Case {
        const char* what;
        std::string sql;
        db::Params params;
        K kind;
    };
    // Each statement breaks a single rule. The unique case repeats the code with a new id, and the
    // primary key case repeats the id with a new code; both count as unique_violation. A
    // restricted delete has the same kind as a dangling reference.
    const std::vector<Case> cases = {
        {"unique", "INSERT INTO t_checked (id, code) VALUES (2, 'a')", {}, K::unique_violation},
        {"primary key", "INSERT INTO t_checked (id, code) VALUES (1, 'b')", {}, K::unique_violation},
        {"not null", "INSERT INTO t_checked (id, code) VALUES (3, NULL)", {}, K::not_null_violation},
        {"check", "INSERT INTO t_checked (id, code, amount) VALUES (4, 'c', -1)", {}, K::check_violation},
        {"foreign key",
         "INSERT INTO t_checked (id, code, parent_id) VALUES (5, 'd', ?)",
         {db::Uuid::new_v4()},
         K::foreign_key_violation},
        {"restricted delete", "DELETE FROM t_parents WHERE id = ?", {parent}, K::foreign_key_violation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            s.exec(c.sql, c.params);
            s.commit();
            ADD_FAILURE() << "accepted";
        } catch (const db::DatabaseError& e) {
            EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(c.kind)) << e.what();
            // Returns to the one committed row, so a case does not depend on those before it.
            s.rollback();
        }
    }
}

}  // namespace
