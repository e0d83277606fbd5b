// The statements an organization page takes, counted over HTTP on both
// databases: the same number whatever the size of the page and however many
// organizations, tags, affiliations, employed persons, interactions, offices
// and links lie behind it (no statement per row).
#include <gtest/gtest.h>

#include <map>

#include "db/statement_count.hpp"
#include "routers/organization_site.hpp"

using namespace qv;

namespace {

class OrganizationStatements : public qv::testing::OrganizationSite {
protected:
    // The statements one answered request ran.
    std::uint64_t statements_of(const std::string& path) {
        const auto before = db::statements_run();
        auto res = get(path);
        EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->status : 0);
        return db::statements_run() - before;
    }

    // `n` organizations named "Acme …", each with both tags, an office, and
    // two affiliations; the first of them (`main`) also gets `n` employed
    // persons with two interactions each, `n` affiliations, offices and links.
    void grow(int n, int round) {
        for (int i = 0; i < n; ++i) {
            const auto o = org("Acme " + std::to_string(round) + "-" + std::to_string(i));
            tag_org(o.id, t1);
            tag_org(o.id, t2);
            office(o.id, "Oslo", true);
            affiliate(o.id, person("Ann " + std::to_string(round) + "-" + std::to_string(i)), "advisor");
            affiliate(o.id, std::nullopt, "founder", "Someone " + std::to_string(i));
            link(main, o.id, "partner");
        }
        for (int i = 0; i < n; ++i) {
            const auto p = person("Staff " + std::to_string(round) + "-" + std::to_string(i));
            employ(p, main);
            affiliate(main, p, "current_employee");
            interaction(p, "2024-05-0" + std::to_string(1 + i % 9));
            interaction(p, std::nullopt);
            office(main, "Bergen " + std::to_string(i));
        }
    }

    std::map<std::string, std::uint64_t> counts() {
        const std::string tags = "tag_ids=" + t1 + "," + t2;
        const std::string detail = "/organizations/" + main.str();
        std::map<std::string, std::uint64_t> out;
        for (const auto& path : std::vector<std::string>{
                 "/organizations", "/organizations?q=acme", "/organizations?letter=a",
                 "/organizations/table?" + tags + "&tag_logic=and", "/organizations/table?" + tags, detail,
                 "/api/organizations/" + main.str() + "/interactions", "/organizations/" + main.str() + "/edit"})
            out[path] = statements_of(path);
        return out;
    }

    void SetUp() override {
        OrganizationSite::SetUp();
        if (IsSkipped()) return;
        t1 = tag("Fintech", "Firm Category");
        t2 = tag("Nordics", "Company Category");
        main = org("Acme Main").id;
        tag_org(main, t1);
        tag_org(main, t2);
    }

    std::string t1, t2;
    db::Uuid main;
};
QV_BOTH_DATABASES(OrganizationStatements);

TEST_P(OrganizationStatements, DoNotGrowWithTheRowsBehindAPage) {
    grow(1, 0);
    const auto small = counts();
    grow(12, 1);
    const auto large = counts();
    for (const auto& [path, n] : small) {
        EXPECT_EQ(large.at(path), n) << path;
        EXPECT_LE(n, 16u) << path;
    }
}

TEST_P(OrganizationStatements, DoNotGrowWithThePageSize) {
    grow(12, 0);
    for (const char* base : {"/organizations?", "/organizations/table?", "/organizations?q=acme&"}) {
        const std::string path(base);
        EXPECT_EQ(statements_of(path + "per_page=2"), statements_of(path + "per_page=50")) << path;
    }
}

}  // namespace
