// AI research on both databases against the search and vendor fakes: queries
// per depth, merged sources, the reading of the model's reply, summaries,
// the time limit and the result store.
#include <gtest/gtest.h>

#include "models/person.hpp"
#include "services/ai/research.hpp"
#include "support/ai_fixture.hpp"
#include "support/builders.hpp"

using namespace qv;
using namespace qv::services::ai;
using qv::testing::FakeSearchServices;

namespace {

class ResearchTest : public qv::testing::AIServicesTest {
protected:
    template <class R>
    R make() {
        R r(**ctx, *s);
        r.pause = [](std::chrono::milliseconds) {};
        return r;
    }
};
QV_BOTH_DATABASES(ResearchTest);

TEST_P(ResearchTest, QueriesPerDepth) {
    const auto plain = qv::testing::make_person(*s, "Ada Lovelace");
    const auto full = qv::testing::make_person(*s, "Grace Hopper", [](models::Person& p) {
        p.title = "Admiral";
        p.linkedin = "https://www.linkedin.com/in/abc/";
    });
    const auto org = qv::testing::make_organization(*s, "Navy");
    models::PersonOrganization link;
    link.person_id = full;
    link.organization_id = org;
    link.insert(*s);
    auto person = make<PersonResearcher>();
    EXPECT_EQ(person.get_search_queries(plain, {.depth = ResearchDepth::quick}),
              std::vector<std::string>{"\"Ada Lovelace\""});
    auto deep = person.get_search_queries(full, {.depth = ResearchDepth::deep});
    EXPECT_EQ(deep, (std::vector<std::string>{"\"Grace Hopper\"", "\"Grace Hopper\" Navy", "\"Grace Hopper\" Admiral",
                                              "\"Grace Hopper\" announcement OR news",
                                              "\"Grace Hopper\" talk OR presentation OR keynote OR conference",
                                              "\"Grace Hopper\" interview", "\"Grace Hopper\" abc"}));
    auto company = make<CompanyResearcher>();
    EXPECT_EQ(company.get_search_queries(org, {}),
              (std::vector<std::string>{"\"Navy\"", "\"Navy\" news OR announcement",
                                        "\"Navy\" funding OR investment OR valuation"}));
    EXPECT_EQ(company.get_search_queries(org, {.depth = ResearchDepth::deep}).size(), 7u);
}

TEST_P(ResearchTest, RunsWithoutKeysOrProviderAndMergesSources) {
    const auto p = qv::testing::make_person(*s, "Ada Lovelace");
    auto r = make<PersonResearcher>().research(p, {.depth = ResearchDepth::quick});
    EXPECT_EQ(r.status, ResearchStatus::completed);
    EXPECT_TRUE(r.sources.empty());
    EXPECT_FALSE(r.summary);

    configure_search("brave_search");
    search.brave_web({FakeSearchServices::brave_item("A", "https://same", "a"),
                      FakeSearchServices::brave_item("B", "https://same", "b")});
    r = make<PersonResearcher>().research(p, {.depth = ResearchDepth::standard, .include_news = false});
    ASSERT_EQ(r.sources.size(), 1u);  // one address, the first hit
    EXPECT_EQ(r.sources[0].title, "A");
    EXPECT_EQ(r.summary, "No significant updates found for Ada Lovelace.");
    EXPECT_EQ(r.to_dict()["status"], "completed");

    auto missing = make<PersonResearcher>().research(db::Uuid::new_v4());
    EXPECT_EQ(missing.status, ResearchStatus::failed);
    EXPECT_EQ(missing.entity_name, "Unknown");
}

TEST_P(ResearchTest, ModelReplyBecomesFindings) {
    key(provider("anthropic"), "k");
    configure_search("brave_search");
    search.brave_web({FakeSearchServices::brave_item("News", "https://n", "n")});
    vendors.anthropic.reply({.text = "Intro ignored\nCareer update\nShe was confirmed as new CTO role.\n"
                                     "News: \nShe may speak at a summit.\n"});
    const auto p = qv::testing::make_person(*s, "Ada Lovelace");
    auto r = make<PersonResearcher>().research(p, {.depth = ResearchDepth::quick, .include_news = false});
    ASSERT_EQ(r.findings.size(), 2u);
    EXPECT_EQ(r.findings[0].category, "career");
    EXPECT_DOUBLE_EQ(r.findings[0].confidence, 0.8);
    EXPECT_EQ(r.findings[0].suggested_field, "title");
    EXPECT_DOUBLE_EQ(r.findings[1].confidence, 0.3);
    EXPECT_TRUE(r.summary->starts_with("Research summary for Ada Lovelace:\n- [career] "));
    const auto user = vendors.anthropic.chat_bodies().back()["messages"].back()["content"].dump();
    EXPECT_NE(user.find("- Title: Unknown"), std::string::npos);

    auto company = make<CompanyResearcher>();
    auto findings = company.parse_ai_findings("Funding news: raised money\nThe firm may announce a merger", {});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].category, "news");
    EXPECT_DOUBLE_EQ(findings[0].confidence, 0.8);
}

TEST_P(ResearchTest, TimeLimitEndsTheRunFailed) {
    configure_search("brave_search");
    const auto p = qv::testing::make_person(*s, "Ada Lovelace");
    auto researcher = make<PersonResearcher>();
    researcher.time_limit = std::chrono::seconds(0);
    auto r = researcher.research(p);
    EXPECT_EQ(r.status, ResearchStatus::failed);
    EXPECT_EQ(r.error, "Research timed out after 0 seconds");
    EXPECT_EQ(search.brave.requests().size(), 0u);
}

TEST(ResearchStore, KeepsTheNewestAndListsNewestFirst) {
    ResearchStore store(3);
    for (int i = 0; i < 5; ++i) {
        ResearchResult r;
        r.entity_type = i % 2 ? "person" : "organization";
        r.started_at = db::Timestamp(std::chrono::seconds(i));
        store.put("r" + std::to_string(i), r);
    }
    EXPECT_EQ(store.size(), 3u);
    EXPECT_FALSE(store.get("r0"));
    auto newest = store.list(std::nullopt, std::nullopt, 1);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].started_at, db::Timestamp(std::chrono::seconds(4)));
    EXPECT_EQ(store.list(std::string("person"), std::nullopt, 10).size(), 1u);
}

}  // namespace
