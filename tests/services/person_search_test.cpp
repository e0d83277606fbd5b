/*
 * Seeds a fixed group of persons and runs a table of search texts over them by two routes: the
 * list service, and a LIKE query built by hand against the persons table. Both routes must return
 * the set of names written in the table, on either database. On SQLite the SQL that the service
 * ran is recorded too, which shows whether the trigram index took part. Further tests check that
 * the index follows row changes and takes in rows stored before it existed. Every test depends on
 * SetUp for the session and schema, and on add_people before its first search.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/application.hpp"
#include "models/person.hpp"
#include "services/person_list.hpp"
#include "support/test_env.hpp"

using namespace qv;
using services::PersonListQuery;
using Names = std::set<std::string>;

namespace {

// Rows are filled by position, so the order of these fields is part of the table below: `{}` skips
// a column, and a row that stops early leaves the rest empty.
struct Spec {
    std::string full_name;
    std::optional<std::string> first_name{}, last_name{}, nickname{}, title{}, email{}, notes{};
};

// Full names must stay unique: add_people keys its ids by them and results are compared as sets.
// Texts overlap across rows, so a new person can change several expected sets; "ann", for one,
// also sits inside Joanna, Hannah and Mustermann.
const std::vector<Spec> kPeople = {
    {"Łukasz Nowak", "Łukasz", "Nowak", {}, {}, "lukasz@example.com"},
    {"Émile Zola", "Émile", "Zola", {}, {}, {}, "Met at the Café Flore"},
    {"Zoë Saldana", "Zoë", "Saldana"},
    {"Anna Quist", "Anna", "Quist", {}, "Engineer"},
    {"Joanna Quistorp", "Joanna", "Quistorp", {}, "CTO"},
    {"Hannah Anders", {}, {}, {}, {}, {}, "Anna Quist introduced us"},
    {"Kate O'Brien", {}, {}, "\"Kit\"", {}, "kate_ob@example.com"},
    {"Max Mustermann", {}, {}, {}, {}, {}, "owns 100% of ACME"},
    {"Lukas Podolski"},
};

// Called while kSearches is being initialised, so kPeople has to be defined above that table;
// within one source file such objects are built in order of definition.
Names everyone() {
    Names all;
    for (const auto& p : kPeople) all.insert(p.full_name);
    return all;
}

// The length that counts for `trigram` is not only that of single terms: "an qu" expects true
// although both terms have two characters, as the whole text has five. "100%" and "kate_ob" are
// long enough but hold a wildcard, so they expect false.
struct SearchCase {
    std::string q;
    Names expected;
    bool trigram;  // SQLite answers (part of) it from the trigram index
};

// Each search written so that the trigram path (three characters or more, no
// wildcard) has a plain-path twin (short terms, wildcards) beside it.
const std::vector<SearchCase> kSearches = {
    {"łukasz", {"Łukasz Nowak"}, true},
    {"ŁUKASZ", {"Łukasz Nowak"}, true},
    {"ŁU", {"Łukasz Nowak", "Lukas Podolski"}, false},  // ł and l are one letter to the search
    {"łu", {"Łukasz Nowak", "Lukas Podolski"}, false},
    {"lukas", {"Łukasz Nowak", "Lukas Podolski"}, true},
    {"ŁUKAS", {"Łukasz Nowak", "Lukas Podolski"}, true},
    {"ÉMILE", {"Émile Zola"}, true},
    {"émi", {"Émile Zola"}, true},
    {"éM", {"Émile Zola"}, false},
    {"CAFÉ", {"Émile Zola"}, true},
    {"zoë", {"Zoë Saldana"}, true},
    {"ZOË", {"Zoë Saldana"}, true},
    {"OË", {"Zoë Saldana"}, false},
    {"zo", {"Zoë Saldana", "Émile Zola"}, false},
    {"ann", {"Anna Quist", "Joanna Quistorp", "Hannah Anders", "Max Mustermann"}, true},
    {"ANNA QUIST", {"Anna Quist", "Joanna Quistorp", "Hannah Anders"}, true},
    {"quist anna", {"Anna Quist", "Joanna Quistorp"}, true},
    {"an qu", {"Anna Quist", "Joanna Quistorp"}, true},
    {"anna qu", {"Anna Quist", "Joanna Quistorp", "Hannah Anders"}, true},
    {"nowak łukasz", {"Łukasz Nowak"}, true},
    {"NOWAK ŁU", {"Łukasz Nowak"}, true},
    {"a", everyone(), false},
    {"%", everyone(), false},
    {"_", everyone(), false},
    {"100%", {"Max Mustermann"}, false},
    {"kate_ob", {"Kate O'Brien"}, false},
    {"k_t", {"Kate O'Brien"}, false},
    {"o'brien", {"Kate O'Brien"}, true},
    {"\"kit\"", {"Kate O'Brien"}, true},
    {"\"ki", {"Kate O'Brien"}, true},
    {"t\"", {"Kate O'Brien"}, false},
    {"nobody", {}, true},
    {"   ", everyone(), false},
};

class PersonSearchTest : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        // A skip in the base SetUp only returns from that function, so this one has to stop by
        // itself before it uses the database.
        if (IsSkipped()) return;
        s = std::make_unique<db::Session>(database->session());
        app::prepare_schema(*s);
    }
    // Also runs after a skipped SetUp, when the pointer is still null and the reset does nothing.
    void TearDown() override { s.reset(); }

    std::map<std::string, db::Uuid> add_people() {
        std::map<std::string, db::Uuid> ids;
        for (const auto& spec : kPeople) {
            models::Person p;
            p.full_name = spec.full_name;
            p.first_name = spec.first_name;
            p.last_name = spec.last_name;
            p.nickname = spec.nickname;
            p.title = spec.title;
            p.email = spec.email;
            p.notes = spec.notes;
            p.insert(*s);
            ids[p.full_name] = p.id;
        }
        s->commit();
        return ids;
    }

    // The names the list finds for `q`; `statements` gets the SQL it ran.
    Names search(const std::string& q, std::vector<std::string>* statements = nullptr) {
        // Handed to the service as its way to read: each query runs on the test's own session, and
        // its text is copied first because a string_view does not own what it points to.
        auto reads = [&](std::string_view sql, const db::Params& params) {
            if (statements) statements->emplace_back(sql);
            return s->query(sql, params);
        };
        services::PersonListService service(*s, reads);
        PersonListQuery query;
        query.q = q;
        // Only one page is read, so all the test people have to fit on it for searches that expect
        // everyone.
        query.per_page = services::PERSON_LIST_MAX_PAGE_SIZE;
        Names out;
        for (const auto& p : service.list(query).persons) out.insert(p.full_name);
        return out;
    }

    // The plain LIKE match of every search, whatever its terms: the reference
    // the trigram path must agree with.
    Names plain(const std::string& q) {
        const auto& d = s->dialect();
        std::vector<std::string> terms;
        // Splits at spaces. "quist anna" gives "quist" (0 to 5), then starts again at 6 and gives
        // "anna". Where two spaces meet, `end` equals `i` and no empty term is added, so a text of
        // spaces alone ends with no terms and matches every person.
        for (std::size_t i = 0; i < q.size();) {
            const auto j = q.find(' ', i);
            const auto end = j == std::string::npos ? q.size() : j;
            if (end > i) terms.push_back(q.substr(i, end - i));
            i = end + 1;
        }
        auto pattern = [](const std::string& t) { return "%" + t + "%"; };  // % and _ stay wildcards
        std::string where;
        db::Params params;
        if (terms.size() == 1) {
            // A single term may stand in any of the seven columns. Each condition gets its own
            // parameter, pushed in the order the conditions are written.
            for (auto c : {"full_name", "first_name", "last_name", "nickname", "title", "email", "notes"}) {
                where += (where.empty() ? "" : " OR ") + d.folded_like(std::string("t.") + c);
                params.emplace_back(pattern(terms[0]));
            }
        } else if (terms.empty()) {
            where = "1 = 1";
        } else {
            // With several terms each must occur in the full name, in any order. That is why
            // "quist anna" still finds Joanna Quistorp.
            for (const auto& t : terms) {
                where += (where.empty() ? "(" : " AND ") + d.folded_like("t.full_name");
                params.emplace_back(pattern(t));
            }
            where += ") OR " + d.folded_like("t.notes");
            // The notes are matched against the whole text, not term by term: "anna quist" finds
            // Hannah Anders through her note, "quist anna" does not.
            params.emplace_back(pattern(q));
        }
        Names out;
        for (const auto& r : s->query("SELECT t.full_name FROM persons t WHERE " + where, params))
            out.insert(r.get<std::string>(0));
        return out;
    }

    std::unique_ptr<db::Session> s;
};

// One matching statement is enough, since a search may be answered only in part from the index.
// The test looks for this exact spelling in the SQL, so a change in how the service writes the
// MATCH changes the result.
bool uses_trigram_index(const std::vector<std::string>& statements) {
    for (const auto& sql : statements)
        if (sql.find("person_search MATCH") != std::string::npos) return true;
    return false;
}

TEST_P(PersonSearchTest, TrigramAndPlainPathsFindTheSamePersons) {
    add_people();
    for (const auto& c : kSearches) {
        std::vector<std::string> statements;
        EXPECT_EQ(search(c.q, &statements), c.expected) << "q=" << c.q;
        EXPECT_EQ(plain(c.q), c.expected) << "plain q=" << c.q;
        if (GetParam() == db::Backend::sqlite) {
            EXPECT_EQ(uses_trigram_index(statements), c.trigram) << "q=" << c.q;
        }
    }
}

TEST_P(PersonSearchTest, IndexFollowsInsertsUpdatesAndDeletes) {
    auto ids = add_people();
    auto anna = models::Person::find(*s, ids.at("Anna Quist"));
    ASSERT_TRUE(anna);
    anna->full_name = "Annika Quist";
    anna->notes = "Zażółć gęślą jaźń";
    ASSERT_TRUE(anna->update(*s));
    s->commit();
    // Anna has left the result under her old name; Joanna matches by full name and Hannah by her
    // note.
    EXPECT_EQ(search("anna quist"), (Names{"Joanna Quistorp", "Hannah Anders"}));
    EXPECT_EQ(search("ANNIKA"), (Names{"Annika Quist"}));
    EXPECT_EQ(search("GĘŚLĄ"), (Names{"Annika Quist"}));
    // A change of a column that is not searched leaves the index as it was.
    s->exec("UPDATE persons SET phone = '123' WHERE id = ?", {anna->id});
    s->commit();
    EXPECT_EQ(search("annika"), (Names{"Annika Quist"}));
    ASSERT_TRUE(models::Person::remove(*s, anna->id));
    s->commit();
    EXPECT_EQ(search("annika"), Names{});
    EXPECT_EQ(search("quist"), (Names{"Joanna Quistorp", "Hannah Anders"}));
}

TEST_P(PersonSearchTest, PersonsStoredBeforeTheIndexAreFoundAndSchemaStepRepeats) {
    if (GetParam() == db::Backend::sqlite) {
        // The triggers go together with the table, so the inserts below run with no search index
        // in place. On the other backend nothing is dropped and the schema stays as SetUp left it.
        s->exec("DROP TABLE person_search");
        for (auto t : {"insert", "update", "delete"}) s->exec(std::string("DROP TRIGGER trg_persons_search_") + t);
        s->commit();
    }
    add_people();
    models::finish_person_schema(*s);
    // The repeated call must neither fail nor change what the searches find.
    models::finish_person_schema(*s);
    EXPECT_EQ(search("łukasz"), (Names{"Łukasz Nowak"}));
    EXPECT_EQ(search("quist anna"), (Names{"Anna Quist", "Joanna Quistorp"}));
}

}  // namespace

// TEST_P only defines the tests; they run once the suite is instantiated with its backends here.
QV_BOTH_DATABASES(PersonSearchTest);
