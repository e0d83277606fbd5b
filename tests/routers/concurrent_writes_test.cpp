// Requests that change the same persons at the same moment, over real HTTP on
// both databases: each answer is one of the routes' own (never a 500), and
// every row is still where one order of the requests would have put it.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "models/interaction.hpp"
#include "models/person.hpp"
#include "models/tag.hpp"
#include "routers/person_detail.hpp"
#include "routers/persons.hpp"
#include "support/test_env.hpp"

using namespace qv;
using nlohmann::json;

namespace {

// Rounds of each race on each database: enough to meet both orders (and the
// interleavings between them) many times over.
constexpr int ROUNDS = 8;

struct Request {
    std::string method;  // "POST" or "DELETE"
    std::string path;
    httplib::Params form;
};

struct Answer {
    int status = 0;
    std::string detail;  // of a JSON error answer
    json body;
};

// Three persons of one round, each with e-mail rows (the first primary), a
// phone, a tag of its own and an interaction, all unique to the round.
struct Trio {
    db::Uuid a, b, c;
    std::map<db::Uuid, std::string> primary;  // each person's own primary address
    std::string marker;                       // in the interactions' notes
};

class ConcurrentWrites : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        if (!IsSkipped())
            server =
                qv::testing::serve_program(*database, {routers::persons_router(), routers::person_detail_router()});
    }
    void TearDown() override { server.reset(); }

    // Sends every request on its own connection from its own thread, all
    // released together; the answers in the order of the requests.
    std::vector<Answer> race(const std::vector<Request>& requests) {
        std::vector<Answer> answers(requests.size());
        std::barrier start(static_cast<std::ptrdiff_t>(requests.size()));
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < requests.size(); ++i)
            threads.emplace_back([&, i] {
                httplib::Client client("127.0.0.1", server->port());
                client.set_read_timeout(60);
                const auto& r = requests[i];
                start.arrive_and_wait();
                auto res = r.method == "DELETE" ? client.Delete(r.path) : client.Post(r.path, r.form);
                if (!res) return;
                answers[i].status = res->status;
                answers[i].body = json::parse(res->body, nullptr, false);
                if (answers[i].body.is_object() && answers[i].body["detail"].is_string())
                    answers[i].detail = answers[i].body["detail"].get<std::string>();
            });
        for (auto& t : threads) t.join();
        return answers;
    }

    Trio trio(int round) {
        auto s = db::get_db();
        Trio t;
        t.marker = "round " + std::to_string(round) + " " + db::Uuid::new_v4().str();
        const std::string tag_of_round = t.marker.substr(t.marker.size() - 8);
        for (auto* id : {&t.a, &t.b, &t.c}) {
            models::Person p;
            p.full_name = std::string("Person ") + static_cast<char>('A' + (id - &t.a)) + " " + tag_of_round;
            p.insert(s);
            *id = p.id;
            const std::string stem = p.id.str().substr(0, 8);
            for (int i = 0; i < 3; ++i) {
                models::PersonEmail e;
                e.person_id = p.id;
                e.email = stem + "." + std::to_string(i) + "@example.com";
                e.is_primary = i == 0;
                e.insert(s);
                if (i == 0) t.primary[p.id] = e.email;
            }
            models::PersonPhone ph;
            ph.person_id = p.id;
            ph.phone = "+47 " + std::to_string(std::hash<std::string>{}(stem) % 100000000);
            ph.insert(s);
            models::Tag tag;
            tag.name = "tag " + stem;
            models::PersonTag::attach(s, p.id, models::Tag::create(s, tag).id);
            models::Interaction in;
            in.person_id = p.id;
            in.person_name = p.full_name;
            in.notes = t.marker;
            in.insert(s);
        }
        s.commit();
        return t;
    }

    long long count(const std::string& sql, const db::Params& params) {
        auto s = db::get_db();
        return s.scalar<long long>(sql, params);
    }
    std::set<db::Uuid> persons_left(const Trio& t) {
        auto s = db::get_db();
        std::set<db::Uuid> out;
        for (const auto& r : s.query("SELECT id FROM persons WHERE id IN (?, ?, ?)", {t.a, t.b, t.c}))
            out.insert(r.get<db::Uuid>(0));
        return out;
    }
    // Rows of one child table per owner among the round's persons.
    std::map<db::Uuid, long long> rows_by_person(const std::string& table, const Trio& t) {
        auto s = db::get_db();
        std::map<db::Uuid, long long> out;
        for (const auto& r :
             s.query("SELECT person_id, COUNT(*) FROM " + table + " WHERE person_id IN (?, ?, ?) GROUP BY person_id",
                     {t.a, t.b, t.c}))
            out[r.get<db::Uuid>(0)] = r.get<long long>(1);
        return out;
    }
    std::optional<std::string> primary_email(const db::Uuid& id) {
        auto s = db::get_db();
        auto p = models::Person::find(s, id, {.emails = true});
        return p ? p->primary_email() : std::nullopt;
    }
    long long primaries(const db::Uuid& id) {
        return count("SELECT COUNT(*) FROM person_emails WHERE person_id = ? AND is_primary", {id});
    }

    // Where the rows of each person of the round must be once the requests are done.
    void expect_rows(const Trio& t, const std::map<db::Uuid, std::vector<db::Uuid>>& owners) {
        std::map<db::Uuid, long long> emails, singles;
        for (const auto& [owner, of] : owners) {
            emails[owner] = 3 * static_cast<long long>(of.size());
            singles[owner] = static_cast<long long>(of.size());
        }
        EXPECT_EQ(rows_by_person("person_emails", t), emails);
        EXPECT_EQ(rows_by_person("person_phones", t), singles);
        EXPECT_EQ(rows_by_person("person_tags", t), singles);
        EXPECT_EQ(rows_by_person("interactions", t), singles);
        // Each kept person's own address still stands for it, flagged once.
        for (const auto& [owner, _] : owners) {
            EXPECT_EQ(primary_email(owner), t.primary.at(owner));
            EXPECT_EQ(primaries(owner), 1);
        }
    }

    std::unique_ptr<qv::testing::TestServer> server;
};

std::string merge_path(const db::Uuid& source, const db::Uuid& target) {
    return "/people/" + source.str() + "/merge/" + target.str();
}

// C into A while A goes into B: either C reaches B through A, or A is gone
// first and C's merge finds no target and changes nothing.
TEST_P(ConcurrentWrites, TwoMergesThroughOnePersonLoseNoRow) {
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        auto t = trio(round);
        auto answers = race({{"POST", merge_path(t.c, t.a), {}}, {"POST", merge_path(t.a, t.b), {}}});
        ASSERT_EQ(answers[1].status, 200) << answers[1].detail;
        if (answers[0].status == 200) {
            EXPECT_EQ(persons_left(t), (std::set<db::Uuid>{t.b}));
            expect_rows(t, {{t.b, {t.a, t.b, t.c}}});
        } else {
            EXPECT_EQ(answers[0].status, 404);
            EXPECT_EQ(answers[0].detail, "Target person not found: " + t.a.str());
            EXPECT_EQ(persons_left(t), (std::set<db::Uuid>{t.b, t.c}));
            expect_rows(t, {{t.b, {t.a, t.b}}, {t.c, {t.c}}});
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM interactions WHERE notes = ?", {t.marker}), 3);
    }
}

// The same with the batch merge keeping A.
TEST_P(ConcurrentWrites, BatchMergeIntoAPersonThatIsMergedAwayLosesNoRow) {
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        auto t = trio(round);
        auto answers = race({{"POST", "/people/merge/execute", {{"keep_id", t.a.str()}, {"merge_ids", t.c.str()}}},
                             {"POST", merge_path(t.a, t.b), {}}});
        ASSERT_EQ(answers[1].status, 200) << answers[1].detail;
        if (answers[0].status == 200) {
            EXPECT_EQ(answers[0].body["merged_count"], 1);
            expect_rows(t, {{t.b, {t.a, t.b, t.c}}});
        } else {
            EXPECT_EQ(answers[0].status, 404);
            EXPECT_EQ(answers[0].detail, "Target person not found: " + t.a.str());
            expect_rows(t, {{t.b, {t.a, t.b}}, {t.c, {t.c}}});
        }
    }
}

// A merge racing the deletion of its target or of its source: one of them
// wins, the other answers its not-found text; the deletion takes exactly what
// the person owned at that moment.
TEST_P(ConcurrentWrites, MergeAndDeleteOfOneOfItsPersonsAnswerInEitherOrder) {
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        auto t = trio(round);
        // The target goes.
        auto answers = race({{"POST", merge_path(t.c, t.a), {}}, {"DELETE", "/people/" + t.a.str(), {}}});
        if (answers[1].status == 200 && answers[0].status == 200) {
            // Merged, then deleted: C's rows went with A.
            expect_rows(t, {{t.b, {t.b}}});
        } else {
            EXPECT_EQ(answers[1].status, 200) << answers[1].detail;
            EXPECT_EQ(answers[0].status, 404);
            EXPECT_EQ(answers[0].detail, "Target person not found: " + t.a.str());
            expect_rows(t, {{t.b, {t.b}}, {t.c, {t.c}}});
        }
        EXPECT_EQ(persons_left(t).count(t.a), 0u);

        // The source goes (when C is still there: merged into A first, it went with A).
        if (!persons_left(t).count(t.c)) continue;
        answers = race({{"POST", merge_path(t.b, t.c), {}}, {"DELETE", "/people/" + t.b.str(), {}}});
        if (answers[0].status == 200) {
            EXPECT_EQ(answers[1].status, 404);
            EXPECT_EQ(answers[1].detail, "Person not found");
            expect_rows(t, {{t.c, {t.b, t.c}}});
        } else {
            EXPECT_EQ(answers[1].status, 200) << answers[1].detail;
            EXPECT_EQ(answers[0].status, 404);
            EXPECT_EQ(answers[0].detail, "Source person not found: " + t.b.str());
            expect_rows(t, {{t.c, {t.c}}});
        }
    }
}

// The e-mail dialog and the tag widget on one person at the same moment.
TEST_P(ConcurrentWrites, EmailDialogAndTagWidgetKeepTheirRulesUnderConcurrentRequests) {
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        auto t = trio(round);
        const std::string people = "/people/" + t.a.str();

        // Six new primary addresses at once: one primary, every address stored.
        std::vector<Request> adds;
        for (int i = 0; i < 6; ++i)
            adds.push_back({"POST",
                            people + "/emails",
                            {{"email", "new" + std::to_string(i) + "@example.com"}, {"is_primary", "true"}}});
        for (const auto& a : race(adds)) EXPECT_EQ(a.status, 200) << a.detail;
        EXPECT_EQ(primaries(t.a), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM person_emails WHERE person_id = ?", {t.a}), 3 + 6);

        // One address written four ways at once: stored once.
        std::vector<Request> same;
        for (const char* form :
             {"Shared@Example.com", "shared@example.com", " SHARED@EXAMPLE.COM ", "sHaReD@example.COM"})
            same.push_back({"POST", people + "/emails", {{"email", form}}});
        for (const auto& a : race(same)) EXPECT_EQ(a.status, 200) << a.detail;
        EXPECT_EQ(count("SELECT COUNT(*) FROM person_emails WHERE person_id = ? AND lower(email) = ?",
                        {t.a, "shared@example.com"}),
                  1);

        // Six addresses made primary at once: one flag in the end.
        std::vector<Request> flags;
        {
            auto s = db::get_db();
            for (const auto& r :
                 s.query("SELECT id FROM person_emails WHERE person_id = ? ORDER BY created_at LIMIT 6", {t.a}))
                flags.push_back({"POST", people + "/emails/" + r.get<std::string>(0) + "/primary", {}});
        }
        for (const auto& a : race(flags)) EXPECT_EQ(a.status, 200) << a.detail;
        EXPECT_EQ(primaries(t.a), 1);

        // Deleting the primary address and making another one primary at once.
        std::string primary_id, other_id;
        {
            auto s = db::get_db();
            primary_id =
                s.scalar<std::string>("SELECT id FROM person_emails WHERE person_id = ? AND is_primary", {t.a});
            other_id = s.scalar<std::string>(
                "SELECT id FROM person_emails WHERE person_id = ? AND NOT is_primary ORDER BY created_at LIMIT 1",
                {t.a});
        }
        for (const auto& a : race({{"DELETE", people + "/emails/" + primary_id, {}},
                                   {"POST", people + "/emails/" + other_id + "/primary", {}}}))
            EXPECT_EQ(a.status, 200) << a.detail;
        EXPECT_EQ(primaries(t.a), 1);

        // Tags added and the person deleted at once: the tag answer is its
        // widget or "Person not found", never a failure of the database.
        std::string tag_id;
        {
            auto s = db::get_db();
            models::Tag tag;
            tag.name = "late " + t.marker;
            tag_id = models::Tag::create(s, tag).id.str();
            s.commit();
        }
        auto answers = race({{"POST", "/people/" + t.b.str() + "/tags/" + tag_id, {}},
                             {"POST", "/people/" + t.b.str() + "/emails", {{"email", "late@example.com"}}},
                             {"DELETE", "/people/" + t.b.str(), {}}});
        EXPECT_EQ(answers[2].status, 200) << answers[2].detail;
        for (int i : {0, 1}) {
            EXPECT_TRUE(answers[i].status == 200 || answers[i].status == 404) << answers[i].status;
            if (answers[i].status == 404) {
                EXPECT_EQ(answers[i].detail, "Person not found");
            }
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM person_tags WHERE person_id = ?", {t.b}), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM person_emails WHERE person_id = ?", {t.b}), 0);
    }
}

QV_BOTH_DATABASES(ConcurrentWrites);

}  // namespace
