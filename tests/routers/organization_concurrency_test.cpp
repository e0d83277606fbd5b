// Requests that change the same organizations at the same moment, over real
// HTTP on both databases: each answer is one of the routes' own (never a
// 500), and no office, employee or affiliation is lost.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "routers/organization_site.hpp"

using namespace qv;
using qv::testing::Json;

namespace {

// One run of a race shows only one interleaving, so each test repeats it with fresh organizations,
// their names carrying the round number.
constexpr int ROUNDS = 6;

struct Request {
    std::string method;  // "POST" or "DELETE"
    std::string path;
    httplib::Params form;
};

// stocked() gives an organization rows that can be counted, race() sends the competing requests,
// and the tests then check that the statuses and the rows left in the database tell the same
// story.
class OrganizationRaces : public qv::testing::OrganizationSite {
protected:
    // Every request on its own connection from its own thread, all released
    // together; the statuses in the order of the requests.
    std::vector<int> race(const std::vector<Request>& requests) {
        // A request that gets no response leaves its 0, which no test accepts. Each thread writes
        // only its own element and the vector never grows, so no lock is needed.
        std::vector<int> statuses(requests.size(), 0);
        // The count has to equal the number of threads: with one more, every thread would wait
        // here for good and the joins would never return.
        std::barrier start(static_cast<std::ptrdiff_t>(requests.size()));
        std::vector<std::thread> threads;
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because all threads are joined before the function
        // returns.
        for (std::size_t i = 0; i < requests.size(); ++i)
            threads.emplace_back([&, i] {
                httplib::Client client("127.0.0.1", server->port());
                // A request may be held up by the one it races with; the long timeout lets it
                // still bring back its status.
                client.set_read_timeout(60);
                const auto& r = requests[i];
                // The client is set up before the barrier, so that only the sending itself follows
                // the common release.
                start.arrive_and_wait();
                auto res = r.method == "DELETE" ? client.Delete(r.path) : client.Post(r.path, r.form);
                if (res) statuses[i] = res->status;
            });
        for (auto& t : threads) t.join();
        return statuses;
    }

    // An organization with an office, an employee and an affiliation of its own.
    models::Organization stocked(const std::string& name) {
        // One row in each of three tables, with a person of its own, so rows of different
        // organizations can't coincide when they are merged. The office is the headquarters.
        const auto o = org(name);
        office(o.id, name + " city", true);
        const auto p = person(name + " person");
        employ(p, o.id);
        affiliate(o.id, p, "founder");
        return o;
    }
};
QV_BOTH_DATABASES(OrganizationRaces);

TEST_P(OrganizationRaces, ChainedMergesLoseNothing) {
    for (int round = 0; round < ROUNDS; ++round) {
        const auto a = stocked("A" + std::to_string(round)), b = stocked("B" + std::to_string(round)),
                   c = stocked("C" + std::to_string(round));
        const auto statuses =
            race({{"POST", "/organizations/merge/execute", {{"keep_id", a.id.str()}, {"merge_ids", b.id.str()}}},
                  {"POST", "/organizations/merge/execute", {{"keep_id", b.id.str()}, {"merge_ids", c.id.str()}}}});
        // The other request removes neither A nor B, so this merge has to succeed in either order.
        EXPECT_EQ(statuses[0], 200) << round;
        // Merging into B first, or finding B merged away already.
        EXPECT_TRUE(statuses[1] == 200 || statuses[1] == 404) << round << ": " << statuses[1];
        const db::Params ids{a.id, b.id, c.id};
        // If C went into B first, A ends up with all three offices; if B was gone already, A has
        // two and C keeps one. The join drops rows whose organization no longer exists, so a
        // stranded office would make the sum fall short.
        EXPECT_EQ(count("SELECT COUNT(*) FROM organization_offices o JOIN organizations g ON g.id = o.organization_id "
                        "WHERE g.id IN (?, ?, ?)",
                        ids),
                  3)
            << round;
        EXPECT_EQ(count("SELECT COUNT(*) FROM person_employment e JOIN organizations g ON g.id = e.organization_id "
                        "WHERE g.id IN (?, ?, ?)",
                        ids),
                  3)
            << round;
        EXPECT_EQ(count("SELECT COUNT(*) FROM person_organizations a JOIN organizations g ON g.id = a.organization_id "
                        "WHERE g.id IN (?, ?, ?)",
                        ids),
                  3)
            << round;
        // Each organization brought a headquarters, so a merge has to take the flag from one of
        // them: one organization left means one flag, two left mean two.
        EXPECT_EQ(
            count("SELECT COUNT(*) FROM organization_offices WHERE is_headquarters AND organization_id IN (?, ?, ?)",
                  ids),
            count("SELECT COUNT(*) FROM organizations WHERE id IN (?, ?, ?)", ids))
            << round;
    }
}

TEST_P(OrganizationRaces, TwoNewHeadquartersLeaveOne) {
    for (int round = 0; round < ROUNDS; ++round) {
        const auto o = org("HQ race " + std::to_string(round));
        const auto statuses = race({{"POST",
                                     "/api/organizations/" + o.id.str() + "/offices",
                                     {{"city", "North"}, {"is_headquarters", "true"}}},
                                    {"POST",
                                     "/api/organizations/" + o.id.str() + "/offices",
                                     {{"city", "South"}, {"is_headquarters", "true"}}}});
        // Both requests must succeed, so the single headquarters below comes from the flag moving
        // on, not from a refusal. Which city ends up with it is left open.
        EXPECT_EQ(statuses, (std::vector<int>{200, 200})) << round;
        EXPECT_EQ(
            count("SELECT COUNT(*) FROM organization_offices WHERE organization_id = ? AND is_headquarters", {o.id}), 1)
            << round;
    }
}

TEST_P(OrganizationRaces, AMergeIntoAnOrganizationBeingDeleted) {
    for (int round = 0; round < ROUNDS; ++round) {
        const auto a = stocked("Kept " + std::to_string(round)), b = stocked("Merged " + std::to_string(round));
        const auto statuses =
            race({{"POST", "/organizations/merge/execute", {{"keep_id", a.id.str()}, {"merge_ids", b.id.str()}}},
                  {"DELETE", "/organizations/" + a.id.str(), {}}});
        EXPECT_TRUE(statuses[0] == 200 || statuses[0] == 404) << round << ": " << statuses[0];
        // The merge keeps A, so the deletion finds it in either order. The client doesn't follow
        // redirects by default, which is why the 303 itself is seen.
        EXPECT_EQ(statuses[1], 303) << round;
        // Merged first and then deleted together, or refused and B intact.
        const bool b_left = count("SELECT COUNT(*) FROM organizations WHERE id = ?", {b.id}) == 1;
        // Ties the answer to the database: a 404 must mean that B is still there, and a 200 that
        // it is gone.
        EXPECT_EQ(b_left, statuses[0] == 404) << round;
        if (b_left) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM organization_offices WHERE organization_id = ?", {b.id}), 1);
        }
    }
}

}  // namespace
