// The AI settings routes through a real server on both databases, with the
// vendor fakes behind the key tests: saving, testing and deleting keys,
// provider switches, the data-access switches and the quick prompts.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "core/clock.hpp"
#include "core/logging.hpp"
#include "fakes/fake_ai_vendors.hpp"
#include "models/ai_provider.hpp"
#include "routers/settings.hpp"
#include "services/ai/api_keys.hpp"
#include "services/encryption.hpp"
#include "support/router_test.hpp"

using namespace qv;
using nlohmann::json;

namespace {

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

const char* kAnthropicKey = "sk-ant-api03-secret-WXYZ";

class AISettingsRoutes : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override {
        ctx = std::make_unique<qv::testing::TestContext>(
            qv::testing::TestContext::Options{.engine = database->shared_engine(), .clock = clock});
        ctx->set([this](core::QuorvellaConfig& c) {
            c.encryption_key = encryption_key;
            vendors.configure(c);
        });
        app.set_context(&ctx->ctx());
        app.include(routers::settings_router());
    }
    void SetUp() override {
        RouterTest::SetUp();
        if (IsSkipped()) return;
        auto s = session();
        models::ensure_provider_rows(s);
        s.commit();
    }
    void TearDown() override {
        RouterTest::TearDown();
        ctx.reset();
    }

    models::AIProvider row(const std::string& kind) {
        auto s = session();
        return *models::AIProvider::first_of_type(s, kind, false);
    }
    httplib::Result post(const std::string& path, const httplib::Params& form = {}) { return http().Post(path, form); }
    httplib::Result put(const std::string& path, const std::string& form) {
        return send("PUT", path, form, "application/x-www-form-urlencoded");
    }
    httplib::Result save_key(const models::AIProvider& p, const std::string& key, httplib::Params extra = {}) {
        extra.emplace("provider_id", p.id.str());
        extra.emplace("api_key", key);
        return post("/settings/ai/keys", extra);
    }
    std::string plain_key_of(const models::AIAPIKey& k) { return services::ai::get_api_key(k, (*ctx)->encryption()); }
    models::AIQuickPrompt add_prompt(const std::string& label, long long order) {
        auto s = session();
        models::AIQuickPrompt p;
        p.label = label;
        p.prompt_text = "Prompt " + label;
        p.display_order = order;
        p.insert(s);
        s.commit();
        return p;
    }
    long long order_of(const models::AIQuickPrompt& p) {
        auto s = session();
        return models::AIQuickPrompt::find(s, p.id)->display_order;
    }
    // Labels of the rendered quick-prompt list, in order.
    static std::vector<std::string> listed(const std::string& html) {
        static const std::regex label(R"re(class="prompt-label">([^<]*)<)re");
        std::vector<std::string> out;
        for (std::sregex_iterator it(html.begin(), html.end(), label), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    }

    const std::string encryption_key = services::EncryptionService::generate_key();
    std::shared_ptr<core::FakeClock> clock =
        std::make_shared<core::FakeClock>(*core::parse_utc("2025-03-05T10:15:00Z"));
    qv::testing::FakeAIVendors vendors;
    std::unique_ptr<qv::testing::TestContext> ctx;
};
QV_BOTH_DATABASES(AISettingsRoutes);

TEST_P(AISettingsRoutes, SaveTestAndReplaceAKeyThatIsOnlyEverShownMasked) {
    vendors.anthropic.accept_keys({kAnthropicKey});
    const auto claude = row("anthropic");
    core::LogCapture log;

    auto res = save_key(claude, std::string("  ") + kAnthropicKey + " \n");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(has(res->body, "sk-ant-...WXYZ"));
    EXPECT_TRUE(has(res->body, "Not tested"));
    EXPECT_FALSE(has(res->body, kAnthropicKey));
    auto stored = row("anthropic").api_keys;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].encrypted_key, kAnthropicKey);
    EXPECT_EQ(plain_key_of(stored[0]), kAnthropicKey);  // trimmed
    EXPECT_FALSE(stored[0].is_valid);

    res = post("/settings/ai/test/anthropic");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(std::regex_match(
        res->body,
        std::regex(
            R"re(<span class="text-green-600 text-xs flex items-center"><svg class="w-3 h-3 mr-1" fill="currentColor" viewBox="0 0 20 20"[^>]*><path [^>]*/></svg>Connection successful</span>)re")))
        << res->body;
    EXPECT_EQ(vendors.anthropic.last_key(), kAnthropicKey);
    auto tested = row("anthropic").api_keys.at(0);
    EXPECT_EQ(tested.is_valid, true);
    EXPECT_EQ(tested.last_tested, *db::parse_timestamp("2025-03-05T10:15:00Z"));

    // The card shows the result and its time.
    res = http().Get("/settings/ai");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(has(res->body, "sk-ant-...WXYZ"));
    EXPECT_TRUE(has(res->body, "last tested 2025-03-05 10:15 UTC"));
    EXPECT_FALSE(has(res->body, kAnthropicKey));

    // A new key replaces the tested one in place and is untested again.
    res = save_key(claude, "sk-ant-api03-second-ABCD");
    ASSERT_EQ(res->status, 200);
    auto replaced = row("anthropic").api_keys;
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].id, tested.id);
    EXPECT_FALSE(replaced[0].is_valid);
    EXPECT_FALSE(replaced[0].last_tested);
    EXPECT_EQ(plain_key_of(replaced[0]), "sk-ant-api03-second-ABCD");

    // A refused key: the failure is stored and answered.
    res = post("/settings/ai/test/anthropic");
    EXPECT_TRUE(has(res->body, "<span class=\"text-red-600 text-xs flex items-center\"><svg class=\"w-3 h-3 mr-1\""));
    EXPECT_TRUE(has(res->body, "Connection failed</span>"));
    EXPECT_EQ(row("anthropic").api_keys.at(0).is_valid, false);

    // A blank key leaves the stored one alone.
    save_key(claude, "   ");
    EXPECT_EQ(plain_key_of(row("anthropic").api_keys.at(0)), "sk-ant-api03-second-ABCD");
    EXPECT_FALSE(log.contains(kAnthropicKey)) << log.text();
    EXPECT_FALSE(log.contains("sk-ant-api03-second-ABCD"));
}

TEST_P(AISettingsRoutes, KeyTestAnswers) {
    {
        auto s = session();
        // ollama has a stored key but no implementation.
        auto ollama = models::AIProvider::first_of_type(s, "ollama", false);
        auto k = services::ai::create_with_key(ollama->id, "ollama-key-12345", std::nullopt, (*ctx)->encryption());
        k.insert(s);
        // a key stored under another encryption key
        auto brave = models::AIProvider::first_of_type(s, "brave_search", false);
        models::AIAPIKey stale;
        stale.provider_id = brave->id;
        stale.encrypted_key = services::EncryptionService(services::EncryptionService::generate_key()).encrypt("brave");
        stale.insert(s);
        s.exec("DELETE FROM ai_providers WHERE api_type = ?", {std::string("youtube")});
        s.commit();
    }
    struct Case {
        std::string kind;
        int status;
        std::string answer;  // a part of it
        std::optional<bool> stored;
    };
    const Case cases[] = {
        {"youtube", 200, "<span class=\"text-red-600 text-xs\">No API key configured</span>", std::nullopt},  // no row
        {"openai", 200, "<span class=\"text-red-600 text-xs\">No API key configured</span>", std::nullopt},   // no key
        {"brave_search", 200, "<span class=\"text-red-600 text-xs\">Failed to decrypt API key</span>", std::nullopt},
        {"ollama", 200, "Connection failed</span>", false},
        {"linkedin", 422, "provider_type", std::nullopt},
    };
    for (const auto& c : cases) {
        auto res = post("/settings/ai/test/" + c.kind);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.kind;
        EXPECT_TRUE(has(res->body, c.answer)) << c.kind << ": " << res->body;
        if (c.status == 200 && c.kind != "youtube") {
            auto keys = row(c.kind).api_keys;
            if (!keys.empty()) {
                EXPECT_EQ(keys[0].is_valid, c.stored) << c.kind;
            }
        }
    }
}

TEST_P(AISettingsRoutes, SearchCardsAndTheSearchEngineId) {
    auto google = row("google_custom_search");
    {
        auto s = session();
        google.config = db::Json{{"other", "kept"}};
        google.update(s);
        s.commit();
    }
    auto res = save_key(google, "", {{"search_engine_id", "  cx-0123  "}});
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(has(res->body, "search-provider-card"));
    EXPECT_TRUE(has(res->body, "value=\"cx-0123\""));
    const auto after = row("google_custom_search");
    EXPECT_EQ(*after.config, db::Json({{"other", "kept"}, {"search_engine_id", "cx-0123"}}));
    EXPECT_TRUE(after.api_keys.empty());

    // The engine id belongs to the Google search row only.
    const auto openai = row("openai");
    res = save_key(openai, "sk-openai-1234567890", {{"provider_type", "search"}, {"search_engine_id", "cx-9"}});
    EXPECT_TRUE(has(res->body, "search-provider-card"));  // the form asked for the search card
    EXPECT_FALSE(row("openai").config);
    res = save_key(openai, "");
    EXPECT_FALSE(has(res->body, "search-provider-card"));
    EXPECT_TRUE(has(res->body, "sk-...7890"));

    res = post("/settings/ai/keys", {{"provider_id", db::Uuid::new_v4().str()}, {"api_key", "x"}});
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(detail_of(res), "Provider not found");
    EXPECT_EQ(post("/settings/ai/keys", {{"api_key", "x"}})->status, 422);
    EXPECT_EQ(post("/settings/ai/keys", {{"provider_id", "not-a-uuid"}})->status, 422);
}

TEST_P(AISettingsRoutes, ProviderSwitchAndKeyDeletion) {
    const auto claude = row("anthropic");
    auto res = post("/settings/ai/provider/" + claude.id.str() + "/toggle");
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(has(res->body, "ai-provider-card inactive"));
    EXPECT_FALSE(row("anthropic").is_active);
    post("/settings/ai/provider/" + claude.id.str() + "/toggle");
    EXPECT_TRUE(row("anthropic").is_active);
    res = post("/settings/ai/provider/" + db::Uuid::new_v4().str() + "/toggle");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(post("/settings/ai/provider/nope/toggle")->status, 422);

    save_key(claude, kAnthropicKey);
    const auto key = row("anthropic").api_keys.at(0);
    res = send("DELETE", "/settings/ai/keys/" + key.id.str());
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(has(res->body, "No API key stored."));
    EXPECT_TRUE(row("anthropic").api_keys.empty());
    res = send("DELETE", "/settings/ai/keys/" + key.id.str());
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(detail_of(res), "API key not found");
}

TEST_P(AISettingsRoutes, DataAccessSwitchesAreThoseSent) {
    auto res = put("/settings/ai/access", "allow_tags=true");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    auto s = session();
    EXPECT_EQ(models::AIDataAccessSettings::current(s).to_dict(), db::Json({{"allow_notes", false},
                                                                            {"allow_tags", true},
                                                                            {"allow_interactions", false},
                                                                            {"allow_linkedin", false},
                                                                            {"auto_apply_suggestions", false}}));
    // Present is on, whatever the value; the one row is updated, never a second made.
    put("/settings/ai/access", "allow_notes=&auto_apply_suggestions=no");
    auto now = models::AIDataAccessSettings::current(s);
    EXPECT_TRUE(now.allow_notes);
    EXPECT_TRUE(now.auto_apply_suggestions);
    EXPECT_FALSE(now.allow_tags);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_data_access_settings"), 1);
}

TEST_P(AISettingsRoutes, QuickPromptsAddEditToggleDelete) {
    auto res = http().Get("/settings/ai/prompts");
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(has(res->body, "No quick prompts yet."));

    res = post("/settings/ai/prompts", {{"label", "  News  "}, {"prompt_text", " Find news "}});
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(listed(res->body), std::vector<std::string>{"News"});
    auto s = session();
    auto first = models::AIQuickPrompt::get_all_prompts(s).at(0);
    EXPECT_EQ(first.display_order, 1);  // into an empty table
    EXPECT_EQ(first.prompt_text, "Find news");
    EXPECT_EQ(first.entity_type, core::PromptEntityType::both);

    s.exec("UPDATE ai_quick_prompts SET display_order = 0");
    s.commit();
    post("/settings/ai/prompts", {{"label", "Second"}, {"prompt_text", "x"}, {"entity_type", "person"}});
    EXPECT_EQ(count("SELECT display_order FROM ai_quick_prompts WHERE label = 'Second'"), 1);  // highest 0 gives 1 too
    add_prompt("Seven", 7);
    post("/settings/ai/prompts", {{"label", "Next"}, {"prompt_text", "x"}});
    EXPECT_EQ(count("SELECT display_order FROM ai_quick_prompts WHERE label = 'Next'"), 8);

    struct Bad {
        httplib::Params form;
        int status;
    };
    const Bad bad[] = {
        {{{"prompt_text", "x"}}, 422},                                              // no label
        {{{"label", ""}, {"prompt_text", "x"}}, 422},                               // empty label
        {{{"label", "L"}, {"prompt_text", "x"}, {"entity_type", "company"}}, 422},  // no such kind
        {{{"label", std::string(51, 'a')}, {"prompt_text", "x"}}, 422},             // longer than its column
    };
    for (const auto& b : bad) EXPECT_EQ(post("/settings/ai/prompts", b.form)->status, b.status);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_quick_prompts"), 4);  // nothing stored

    // Only the fields sent change; a sent empty text is stored.
    res = put("/settings/ai/prompts/" + first.id.str(), "label=%20Renamed%20&entity_type=organization");
    ASSERT_EQ(res->status, 200) << res->body;
    auto edited = models::AIQuickPrompt::find(s, first.id);
    EXPECT_EQ(edited->label, "Renamed");
    EXPECT_EQ(edited->prompt_text, "Find news");
    EXPECT_EQ(edited->entity_type, core::PromptEntityType::organization);
    put("/settings/ai/prompts/" + first.id.str(), "prompt_text=");
    EXPECT_EQ(models::AIQuickPrompt::find(s, first.id)->prompt_text, "");
    EXPECT_EQ(put("/settings/ai/prompts/" + first.id.str(), "entity_type=company")->status, 422);
    res = put("/settings/ai/prompts/" + db::Uuid::new_v4().str(), "label=x");
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(detail_of(res), "Prompt not found");

    res = post("/settings/ai/prompts/" + first.id.str() + "/toggle");
    EXPECT_TRUE(has(res->body, "quick-prompt inactive"));
    EXPECT_FALSE(models::AIQuickPrompt::find(s, first.id)->is_active);
    const auto unchanged = listed(res->body);
    res = post("/settings/ai/prompts/" + db::Uuid::new_v4().str() + "/toggle");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(listed(res->body), unchanged);
    res = send("DELETE", "/settings/ai/prompts/" + db::Uuid::new_v4().str());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(listed(res->body), unchanged);
    res = send("DELETE", "/settings/ai/prompts/" + first.id.str());
    EXPECT_EQ(listed(res->body).size(), unchanged.size() - 1);
}

TEST_P(AISettingsRoutes, ReorderNumbersByPositionSkippingUnknownIds) {
    auto a = add_prompt("A", 1), b = add_prompt("B", 2), c = add_prompt("C", 5);
    auto res = post("/settings/ai/prompts/reorder",
                    {{"order", b.id.str() + "," + db::Uuid::new_v4().str() + "," + a.id.str()}});
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(order_of(b), 1);
    EXPECT_EQ(order_of(a), 3);
    EXPECT_EQ(order_of(c), 5);  // not named: kept
    EXPECT_EQ(listed(res->body), (std::vector<std::string>{"B", "A", "C"}));
    // Pieces are not trimmed; an empty order changes nothing.
    post("/settings/ai/prompts/reorder", {{"order", " " + c.id.str() + "," + a.id.str()}});
    EXPECT_EQ(order_of(c), 5);
    EXPECT_EQ(order_of(a), 2);
    post("/settings/ai/prompts/reorder", {{"order", ""}});
    post("/settings/ai/prompts/reorder");
    EXPECT_EQ(order_of(a), 2);
}

TEST_P(AISettingsRoutes, WithoutAnEncryptionKeyNothingIsStored) {
    // An application whose configuration names no encryption key.
    qv::testing::TestContext keyless(qv::testing::TestContext::Options{.engine = database->shared_engine()});
    auto app = std::make_unique<web::Application>();
    app->set_context(&keyless.ctx());
    app->include(routers::settings_router());
    qv::testing::TestServer other(std::move(app));
    auto res = other.client().Post("/settings/ai/keys", httplib::Params{{"provider_id", row("openai").id.str()},
                                                                        {"api_key", "sk-openai-1234567890"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_TRUE(row("openai").api_keys.empty());
}

TEST_P(AISettingsRoutes, ASlowVendorHoldsUpNoOtherRequest) {
    {
        auto s = session();
        auto openai = models::AIProvider::first_of_type(s, "openai", false);
        services::ai::create_with_key(openai->id, "sk-openai-1234567890", std::nullopt, (*ctx)->encryption()).insert(s);
        s.commit();
    }
    vendors.openai.delay(std::chrono::milliseconds(2000));
    std::atomic<bool> answered{false};
    std::thread slow([&] {
        httplib::Client client("127.0.0.1", port());
        client.set_read_timeout(10, 0);
        auto res = client.Post("/settings/ai/test/openai");
        answered = true;
        EXPECT_TRUE(res && has(res->body, "Connection successful"));
    });
    // Once the vendor has the request, the rest of the program still answers.
    while (vendors.openai.requests().empty()) std::this_thread::yield();
    auto res = http().Get("/settings/ai/prompts");
    EXPECT_TRUE(res && res->status == 200);
    EXPECT_FALSE(answered.load());
    slow.join();
    EXPECT_TRUE(answered.load());
}

}  // namespace
