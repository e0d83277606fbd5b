// The /ai/research routes through a real server on both databases: inline
// and background runs, polling, listing and the errors.
#include <gtest/gtest.h>

#include "fakes/fake_ai_vendors.hpp"
#include "routers/ai_research.hpp"
#include "services/ai/research.hpp"
#include "services/encryption.hpp"
#include "support/router_test.hpp"

using namespace qv;
using nlohmann::json;

namespace {

class AIResearchRoutes : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override {
        ctx = std::make_unique<qv::testing::TestContext>(
            qv::testing::TestContext::Options{.engine = database->shared_engine()});
        ctx->set([this](core::QuorvellaConfig& c) {
            c.encryption_key = services::EncryptionService::generate_key();
            search.configure(c);
        });
        app.set_context(&ctx->ctx());
        app.include(routers::ai_research_router());
        services::ai::research_store().clear();
    }
    void TearDown() override {
        RouterTest::TearDown();
        ctx.reset();
    }
    qv::testing::FakeSearchServices search;
    std::unique_ptr<qv::testing::TestContext> ctx;
};
QV_BOTH_DATABASES(AIResearchRoutes);

TEST_P(AIResearchRoutes, InlineBackgroundAndPolling) {
    auto s = session();
    const auto person = qv::testing::make_person(s, "Ada Lovelace");
    const auto org = qv::testing::make_organization(s, "Fabrikam");
    s.commit();
    auto res = send("POST", "/ai/research/person/" + person.str(), R"({"depth": "quick"})", "application/json");
    ASSERT_EQ(res->status, 200) << res->body;
    auto inline_result = json_of(res);
    EXPECT_EQ(inline_result["status"], "completed");
    EXPECT_EQ(inline_result["config"]["depth"], "quick");
    EXPECT_TRUE(inline_result["result_id"].get<std::string>().starts_with("person_" + person.str() + "_"));

    res = http().Post("/ai/research/organization/" + org.str() + "/background");
    ASSERT_EQ(res->status, 200) << res->body;
    auto started = json_of(res);
    EXPECT_EQ(started["status"], "pending");
    EXPECT_EQ(started["message"], "Research started in background");
    server->drain_background();
    auto polled = json_of(http().Get("/ai/research/result/" + started["result_id"].get<std::string>()));
    EXPECT_EQ(polled["status"], "completed");
    EXPECT_EQ(polled["entity_name"], "Fabrikam");

    auto listed = json_of(http().Get("/ai/research/results?limit=1"));
    EXPECT_EQ(listed["total"], 1);
    EXPECT_EQ(json_of(http().Get("/ai/research/results?entity_type=person"))["total"], 1);
    EXPECT_EQ(http().Get("/ai/research/result/nothing")->status, 404);
    EXPECT_EQ(detail_of(http().Get("/ai/research/result/nothing")), "Research result not found");
}

TEST_P(AIResearchRoutes, Refusals) {
    EXPECT_EQ(detail_of(http().Post("/ai/research/person/" + db::Uuid::new_v4().str())), "Person not found");
    EXPECT_EQ(detail_of(http().Post("/ai/research/organization/" + db::Uuid::new_v4().str() + "/background")),
              "Organization not found");
    EXPECT_EQ(http().Post("/ai/research/person/not-a-uuid")->status, 422);
    auto s = session();
    const auto person = qv::testing::make_person(s, "Ada");
    s.commit();
    auto res = send("POST", "/ai/research/person/" + person.str(), R"({"depth": "extreme"})", "application/json");
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(services::ai::research_store().size(), 0u);
}

}  // namespace
