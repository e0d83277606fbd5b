// The /ai-chat routes through a real server on both databases, with the
// vendor fakes behind the chat: check order and error mapping of the message
// routes, conversations, suggestion review, usage costs and the pages.
#include <gtest/gtest.h>

#include "fakes/fake_ai_vendors.hpp"
#include "models/ai_conversation.hpp"
#include "models/ai_provider.hpp"
#include "routers/ai_chat.hpp"
#include "services/ai/api_keys.hpp"
#include "services/encryption.hpp"
#include "support/router_test.hpp"

using namespace qv;
using nlohmann::json;

namespace {

class AIChatRoutes : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override {
        ctx = std::make_unique<qv::testing::TestContext>(
            qv::testing::TestContext::Options{.engine = database->shared_engine()});
        ctx->set([this](core::QuorvellaConfig& c) {
            c.encryption_key = encryption_key;
            vendors.configure(c);
        });
        app.set_context(&ctx->ctx());
        app.include(routers::ai_chat_router());
    }
    void TearDown() override {
        RouterTest::TearDown();
        ctx.reset();
    }
    void anthropic_key() {
        auto s = session();
        models::AIProvider p;
        p.name = "Anthropic";
        p.api_type = "anthropic";
        p.insert(s);
        services::ai::create_with_key(p.id, "sk-ant-key", std::nullopt, (*ctx)->encryption()).insert(s);
        s.commit();
    }
    httplib::Result post_json(const std::string& path, const json& body) {
        return send("POST", path, body.dump(), "application/json");
    }
    const std::string encryption_key = services::EncryptionService::generate_key();
    qv::testing::FakeAIVendors vendors;
    std::unique_ptr<qv::testing::TestContext> ctx;
};
QV_BOTH_DATABASES(AIChatRoutes);

TEST_P(AIChatRoutes, MessageChecksInOrder) {
    auto s = session();
    const auto person = qv::testing::make_person(s, "Ada Lovelace");
    const auto org = qv::testing::make_organization(s, "Fabrikam");
    struct Case {
        json body;
        int status;
        std::string detail;
    } cases[] = {
        {{{"message", "hi"}, {"entity_type", "person"}, {"entity_id", "not-a-uuid"}}, 422, ""},
        {{{"message", "hi"}, {"entity_type", "person"}}, 422, ""},
        {{{"message", "hi"}, {"entity_type", "person"}, {"entity_id", db::Uuid::new_v4().str()}},
         404,
         "Person not found"},
        {{{"message", "hi"}, {"entity_type", "deal"}, {"entity_id", person.str()}}, 400, "Invalid entity type"},
        {{{"message", "hi"}, {"entity_type", "person"}, {"entity_id", person.str()}},
         503,
         "No AI provider configured. Please add an API key in Settings > AI Providers."},
    };
    for (const auto& c : cases) {
        auto res = post_json("/ai-chat/message", c.body);
        EXPECT_EQ(res->status, c.status) << c.body.dump();
        if (!c.detail.empty()) {
            EXPECT_EQ(detail_of(res), c.detail);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_conversations"), 0);

    anthropic_key();
    vendors.anthropic.reply({.text = "Hello **there** <script>alert(1)</script>", .tokens_in = 10, .tokens_out = 2});
    auto res = post_json("/ai-chat/message", {{"message", "hi"},
                                              {"entity_type", "organization"},
                                              {"entity_id", org.str()},
                                              {"conversation_id", db::Uuid::new_v4().str()}});
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(detail_of(res), "Conversation not found");
    res = post_json("/ai-chat/message", {{"message", "hi"}, {"entity_type", "organization"}, {"entity_id", org.str()}});
    ASSERT_EQ(res->status, 200) << res->body;
    const json answer = json_of(res);
    EXPECT_EQ(answer["response"], "Hello **there** <script>alert(1)</script>");
    // The Markdown comes rendered for the page, raw HTML dropped.
    const std::string html = answer["response_html"];
    EXPECT_NE(html.find("<strong>there</strong>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    EXPECT_EQ(answer["tokens_used"], 12);
    EXPECT_EQ(answer["modified_sections"], json::array());
    auto c = models::AIConversation::find(s, db::Uuid::from_string(answer["conversation_id"].get<std::string>()));
    EXPECT_EQ(c->title, "Research: Fabrikam");

    auto messages = json_of(http().Get("/ai-chat/conversation/" + c->id.str() + "/messages"));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["role"], "assistant");
    auto list = json_of(http().Get("/ai-chat/conversations/organization/" + org.str()));
    EXPECT_EQ(list[0]["message_count"], 2);
    EXPECT_EQ(http().Get("/ai-chat/conversations/deal/" + org.str())->status, 400);

    // A vendor failure: 503 with the provider's text, and the new conversation is not kept.
    vendors.anthropic.fail(500, "overloaded");
    res = post_json("/ai-chat/message", {{"message", "again"}, {"entity_type", "person"}, {"entity_id", person.str()}});
    EXPECT_EQ(res->status, 503);
    EXPECT_TRUE(detail_of(res).starts_with("AI provider error: [anthropic]")) << detail_of(res);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_conversations"), 1);

    EXPECT_EQ(send("DELETE", "/ai-chat/conversation/" + c->id.str())->status, 200);
    EXPECT_EQ(send("DELETE", "/ai-chat/conversation/" + c->id.str())->status, 404);
}

TEST_P(AIChatRoutes, ResearchNewPrefixesTheFirstMessageOnly) {
    anthropic_key();
    vendors.anthropic.reply({.text = "Researching."});
    auto res = post_json("/ai-chat/research-new/message",
                         {{"message", "Who is this?"}, {"entity_type", "company"}, {"entity_name", "Contoso"}});
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string id = json_of(res)["conversation_id"];
    auto first = vendors.anthropic.chat_bodies().back()["messages"].back()["content"].get<std::string>();
    EXPECT_TRUE(first.starts_with("[Research Context: The user wants to research a company named 'Contoso'. "));
    EXPECT_TRUE(first.ends_with("]\n\nWho is this?"));
    post_json("/ai-chat/research-new/message",
              {{"message", "More?"}, {"entity_type", "company"}, {"entity_name", "Contoso"}, {"conversation_id", id}});
    EXPECT_EQ(vendors.anthropic.chat_bodies().back()["messages"].back()["content"], "More?");
    auto s = session();
    EXPECT_EQ(models::AIConversation::find(s, db::Uuid::from_string(id))->title, "Research: Contoso (Company)");
    auto page = http().Get("/ai-chat/research-new?type=other&name=Zed");
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("data-entity-type=\"person\""), std::string::npos);
    EXPECT_EQ(http().Get("/ai-chat/research-new?type=person")->status, 422);
}

TEST_P(AIChatRoutes, SuggestionReviewAndCounts) {
    auto s = session();
    const auto person = qv::testing::make_person(s, "Ada");
    auto a = models::AISuggestion::create_for_person(std::nullopt, person, "title", "CEO", std::nullopt, 0.456);
    a.insert(s);
    auto b = models::AISuggestion::create_for_person(std::nullopt, person, "location", "London");
    b.insert(s);
    s.commit();
    auto list = json_of(http().Get("/ai-chat/suggestions/person/" + person.str()));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["confidence_percent"], 45);
    EXPECT_EQ(json_of(http().Get("/ai-chat/suggestions/pending-count"))["pending"], 2);
    auto res = http().Post("/ai-chat/suggestions/" + a.id.str() + "/accept");
    EXPECT_EQ(json_of(res), (json{{"status", "accepted"}, {"id", a.id.str()}}));
    res = http().Post("/ai-chat/suggestions/" + a.id.str() + "/accept");
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(detail_of(res), "Suggestion not found or already processed");
    EXPECT_EQ(json_of(http().Post("/ai-chat/suggestions/person/" + person.str() + "/reject-all"))["rejected_count"], 1);
    EXPECT_EQ(json_of(http().Get("/ai-chat/suggestions/person/" + person.str() + "/stats")),
              (json{{"pending", 0}, {"accepted", 1}, {"rejected", 1}, {"total", 2}}));
    EXPECT_EQ(http().Get("/ai-chat/suggestions/deal/" + person.str() + "/stats")->status, 400);
    auto widget = http().Get("/ai-chat/suggestions-widget");
    EXPECT_EQ(widget->status, 200);
}

TEST_P(AIChatRoutes, UsageCostsAndPages) {
    auto s = session();
    auto add = [&](std::optional<std::string> provider, long long in, long long out) {
        models::AIConversation c;
        c.provider_name = std::move(provider);
        c.insert(s);
        models::AIMessage::create_assistant_message(c.id, "x", in, out).insert(s);
    };
    add(std::string("google"), 2'000'000, 400'000);
    add(std::string("Claude (display name)"), 1'000'000, 1'000'000);
    add(std::nullopt, 5, 5);
    s.commit();
    auto usage = json_of(http().Get("/ai-chat/usage"));
    EXPECT_EQ(usage["total_conversations"], 3);
    EXPECT_EQ(usage["total_tokens_in"], 3'000'005);
    EXPECT_DOUBLE_EQ(usage["estimated_total_cost"].get<double>(), 4.5);
    ASSERT_EQ(usage["by_provider"].size(), 2u);
    EXPECT_EQ(routers::estimated_cost("openai", 1'000'000, 0), 3.0);
    EXPECT_EQ(routers::estimated_cost("mystery", 1'000'000, 0), 0.0);

    for (const char* path : {"/ai-chat", "/ai-chat/widget", "/ai-chat/usage-widget"}) {
        auto page = http().Get(path);
        EXPECT_EQ(page->status, 200) << path << page->body;
    }
    auto recent = json_of(http().Get("/ai-chat/recent?limit=2"));
    EXPECT_EQ(recent.size(), 2u);
    EXPECT_EQ(json_of(http().Get("/ai-chat/status"))["available"], false);
}

TEST_P(AIChatRoutes, PickersAndPrompts) {
    auto s = session();
    qv::testing::make_person(s, "Bea 100%");
    qv::testing::make_person(s, "Bea Smith");
    qv::testing::make_organization(s, "Beacon");
    models::AIQuickPrompt p;
    p.label = "Org only";
    p.prompt_text = "x";
    p.entity_type = core::PromptEntityType::organization;
    p.insert(s);
    s.commit();
    EXPECT_EQ(json_of(http().Get("/ai-chat/search/people?q=bea")).size(), 2u);
    EXPECT_EQ(json_of(http().Get("/ai-chat/search/people?q=100%25")).size(), 1u);
    EXPECT_EQ(json_of(http().Get("/ai-chat/search/people?q=")).size(), 0u);
    EXPECT_EQ(json_of(http().Get("/ai-chat/search/organizations?q=BEAC"))[0]["name"], "Beacon");
    EXPECT_EQ(json_of(http().Get("/ai-chat/prompts?entity_type=person")).size(), 0u);
    EXPECT_EQ(json_of(http().Get("/ai-chat/prompts?entity_type=anything")).size(), 1u);
}

}  // namespace
