// The provider factory on both databases against the vendor fakes: which
// providers are usable, which key a provider gets, the error texts, the
// instance cache and the key tests of AI and search services.
#include <gtest/gtest.h>

#include <functional>

#include "app/application.hpp"
#include "core/logging.hpp"
#include "fakes/fake_ai_vendors.hpp"
#include "models/ai_provider.hpp"
#include "services/ai/anthropic.hpp"
#include "services/ai/api_keys.hpp"
#include "services/ai/factory.hpp"
#include "services/encryption.hpp"
#include "support/provider_errors.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::services::ai;
using nlohmann::json;
using qv::testing::provider_error_of;

namespace {

class ProviderFactoryTest : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        if (IsSkipped()) return;
        s = std::make_unique<db::Session>(database->session());
        app::prepare_schema(*s);
        s->commit();
        ctx = std::make_unique<qv::testing::TestContext>(
            qv::testing::TestContext::Options{.engine = database->shared_engine()});
        ctx->set([this](core::QuorvellaConfig& c) {
            c.encryption_key = encryption_key;
            vendors.configure(c);
        });
    }
    void TearDown() override {
        ctx.reset();
        s.reset();
    }

    models::AIProvider provider(const char* kind, bool active = true, const char* name = nullptr) {
        models::AIProvider p;
        p.name = name ? name : kind;
        p.api_type = kind;
        p.is_active = active;
        p.insert(*s);
        return p;
    }
    models::AIAPIKey key(const models::AIProvider& p, const std::string& plain,
                         std::optional<bool> valid = std::nullopt) {
        auto k = create_with_key(p.id, plain, std::nullopt, (*ctx)->encryption());
        k.is_valid = valid;
        k.insert(*s);
        return k;
    }
    ProviderFactory factory() { return ProviderFactory(**ctx, *s); }
    std::vector<std::string> available() {
        std::vector<std::string> out;
        for (const auto& p : factory().get_available_providers()) out.push_back(p.api_type);
        return out;
    }

    const std::string encryption_key = services::EncryptionService::generate_key();
    qv::testing::FakeAIVendors vendors;
    std::unique_ptr<db::Session> s;
    std::unique_ptr<qv::testing::TestContext> ctx;
};
QV_BOTH_DATABASES(ProviderFactoryTest);

TEST(ProviderRegistry, KindsModelsAndErrorTexts) {
    EXPECT_EQ(ProviderFactory::get_supported_providers(), (std::vector<std::string>{"openai", "anthropic", "google"}));
    EXPECT_EQ(ProviderFactory::get_provider_models("anthropic"), anthropic::MODELS);
    EXPECT_TRUE(ProviderFactory::get_provider_models("ollama").empty());
    EXPECT_EQ(unknown_provider_message("ollama"),
              "Unknown provider: ollama. Available: ['openai', 'anthropic', 'google']");
    EXPECT_EQ(provider_cache_key("openai", "sk-1234567890"), "openai:sk-12345");
    EXPECT_EQ(provider_cache_key("openai", "short"), "openai:short");
    EXPECT_EQ(provider_cache_key("openai",
                                 "\xC5\x81\xC3\xB3"
                                 "d\xC5\xBA-key-long"),
              "openai:\xC5\x81\xC3\xB3"
              "d\xC5\xBA-key");

    // Neither error needs the database: a session on a database without any table will do.
    qv::testing::TestDatabase bare(db::Backend::sqlite);
    auto session = bare.session();
    qv::testing::TestContext ctx;
    ProviderFactory factory(*ctx, session);
    EXPECT_EQ(provider_error_of([&] { factory.get_provider("ollama"); }),
              "error [ollama] Unknown provider: ollama. Available: ['openai', 'anthropic', 'google']");
    EXPECT_EQ(provider_error_of([&] { factory.get_provider("openai", std::string()); }),
              "error [openai] No API key configured for openai");
    EXPECT_FALSE(factory.validate_api_key("ollama", "any-key-12345"));
}

TEST_P(ProviderFactoryTest, UsableProvidersAndTheKeyTheyGet) {
    auto openai = provider("openai", true, "OpenAI");
    key(openai, "sk-openai-untested-1");  // never tested: usable
    auto claude = provider("anthropic", true, "Claude");
    key(claude, "sk-ant-failed-000001", false);  // failed its last test: passed over ...
    key(claude, "sk-ant-second-000002");         // ... for the next one
    auto gemini = provider("google", false, "Gemini");
    key(gemini, "gemini-good-key-0003", true);  // inactive row: not usable
    auto ollama = provider("ollama", true, "Ollama");
    key(ollama, "ollama-key-000000004", true);  // no implementation
    auto brave = provider("brave_search", true, "Brave");
    key(brave, "brave-key-0000000005", true);  // a search service, no chat provider
    s->commit();

    EXPECT_EQ(
        factory().available_providers_json(),
        json::parse(R"([{"name": "OpenAI", "api_type": "openai", "models": ["gpt-4o", "gpt-4o-mini", "gpt-4-turbo",
                              "gpt-4", "gpt-3.5-turbo"], "is_local": false},
                              {"name": "Claude", "api_type": "anthropic", "models": ["claude-sonnet-4-20250514",
                              "claude-3-5-sonnet-latest", "claude-3-5-haiku-latest", "claude-3-opus-latest",
                              "claude-3-sonnet-20240229", "claude-3-haiku-20240307"], "is_local": false}])"));

    auto f = factory();
    f.get_provider("anthropic").chat({ChatMessage{"user", "Hi"}});
    EXPECT_EQ(vendors.anthropic.last_key(), "sk-ant-second-000002");
    f.get_provider_by_type("openai").chat({ChatMessage{"user", "Hi"}});
    EXPECT_EQ(vendors.openai.last_key(), "sk-openai-untested-1");
    EXPECT_EQ(provider_error_of([&] { f.get_provider("google"); }), "error [google] No API key configured for google");
    EXPECT_EQ(provider_error_of([&] { f.get_provider("ollama"); }),
              "error [ollama] Unknown provider: ollama. Available: ['openai', 'anthropic', 'google']");
    EXPECT_EQ(f.get_default_provider()->name(), "anthropic");

    // After a failed test the provider drops out, and asking for it is the missing-key error.
    s->exec("UPDATE ai_api_keys SET is_valid = ? WHERE provider_id = ?", {false, openai.id});
    s->commit();
    EXPECT_EQ(available(), (std::vector<std::string>{"anthropic"}));
    EXPECT_EQ(provider_error_of([&] { factory().get_provider("openai"); }),
              "error [openai] No API key configured for openai");
    s->exec("UPDATE ai_api_keys SET is_valid = ?", {false});
    s->commit();
    EXPECT_EQ(factory().get_default_provider(), nullptr);
}

TEST_P(ProviderFactoryTest, AKeyThatCannotBeReadMakesItsProviderUnusableWithAClearMessage) {
    auto claude = provider("anthropic");
    auto stale = key(claude, "sk-ant-placeholder-01");
    // The key as an installation with another encryption key stored it.
    services::EncryptionService other(services::EncryptionService::generate_key());
    s->exec("UPDATE ai_api_keys SET encrypted_key = ? WHERE id = ?", {other.encrypt("sk-ant-real-key-0001"), stale.id});
    auto openai = provider("openai");
    auto readable = key(openai, "sk-openai-readable-1");
    s->commit();

    EXPECT_EQ(available(), (std::vector<std::string>{"openai"}));
    EXPECT_EQ(provider_error_of([&] { factory().get_provider("anthropic"); }),
              "error [anthropic] The stored API key cannot be decrypted (the encryption key has changed); save the key "
              "again");
    auto row = models::AIAPIKey::find(*s, stale.id);
    EXPECT_EQ(get_masked_key(*row, **ctx), "***");
    EXPECT_EQ(key_readability(*row, **ctx), KeyReadability::undecryptable);
    EXPECT_EQ(get_masked_key(readable, **ctx), "sk-...le-1");

    // Without any encryption key no stored key can be read either.
    qv::testing::TestContext keyless(qv::testing::TestContext::Options{.engine = database->shared_engine()});
    ProviderFactory f(*keyless, *s);
    EXPECT_TRUE(f.get_available_providers().empty());
    EXPECT_EQ(provider_error_of([&] { f.get_provider("openai"); }),
              "error [openai] Encryption key not configured, so the stored API key cannot be read");
    EXPECT_EQ(get_masked_key(readable, *keyless), "***");
}

TEST_P(ProviderFactoryTest, InstancesAreReusedWithinOneFactoryForTheSameKey) {
    auto claude = provider("anthropic");
    key(claude, "sk-ant-api03-first-key");
    s->commit();
    auto f = factory();
    BaseProvider& a = f.get_provider("anthropic");
    EXPECT_EQ(&a, &f.get_provider("anthropic"));
    EXPECT_EQ(&a, &f.get_provider("anthropic", std::string("sk-ant-api03-first-key")));
    // Another key of the same vendor shares the first characters, never the instance.
    BaseProvider& b = f.get_provider("anthropic", std::string("sk-ant-api03-other-key"));
    EXPECT_NE(&a, &b);
    b.chat({ChatMessage{"user", "Hi"}});
    EXPECT_EQ(vendors.anthropic.last_key(), "sk-ant-api03-other-key");
    auto g = factory();
    EXPECT_NE(&a, &g.get_provider("anthropic"));
}

TEST_P(ProviderFactoryTest, KeyTestsOfChatAndSearchServices) {
    vendors.anthropic.accept_keys({"sk-ant-good-key-0001"});
    EXPECT_TRUE(factory().validate_api_key("anthropic", "sk-ant-good-key-0001"));
    EXPECT_FALSE(factory().validate_api_key("anthropic", "sk-ant-bad-key-00001"));
    EXPECT_FALSE(factory().validate_api_key("ollama", "sk-anything-00001"));
    EXPECT_FALSE(factory().validate_api_key("linkedin", "sk-anything-00001"));

    int google_checks = 0;
    json seen_config;
    register_search_key_check("google_custom_search",
                              [&](services::AppContext&, const std::string& key, const json& config) {
                                  ++google_checks;
                                  seen_config = config;
                                  return key == "google-search-key";
                              });
    {
        core::LogCapture log;
        EXPECT_FALSE(factory().validate_api_key("google_custom_search", "google-search-key"));
        EXPECT_TRUE(log.contains("Google Custom Search provider not found"));
        auto row = provider("google_custom_search", /*active=*/false);
        s->commit();
        EXPECT_FALSE(factory().validate_api_key("google_custom_search", "google-search-key"));
        EXPECT_TRUE(log.contains("Google Custom Search provider has no config"));
        row.config = json{{"other", 1}};
        row.update(*s);
        s->commit();
        EXPECT_FALSE(factory().validate_api_key("google_custom_search", "google-search-key"));
        EXPECT_TRUE(log.contains("Google Custom Search provider has no search_engine_id in config"));
        EXPECT_EQ(google_checks, 0);  // the service was never asked

        row.config = json{{"other", 1}, {"search_engine_id", "0123456789abcdef"}};
        row.update(*s);
        s->commit();
        EXPECT_TRUE(factory().validate_api_key("google_custom_search", "google-search-key"));
        EXPECT_TRUE(log.contains("Testing Google Search with search_engine_id: 01234567..."));
        EXPECT_EQ(seen_config["search_engine_id"], "0123456789abcdef");
        EXPECT_FALSE(factory().validate_api_key("google_custom_search", "wrong-key"));
    }

    EXPECT_FALSE(factory().validate_api_key("brave_search", "brave-key"));  // no search client to ask
    register_search_key_check("brave_search", [](services::AppContext&, const std::string&, const json&) -> bool {
        throw std::runtime_error("search failed");
    });
    EXPECT_FALSE(factory().validate_api_key("brave_search", "brave-key"));  // a failing search is false
    register_search_key_check(
        "brave_search", [](services::AppContext&, const std::string& key, const json&) { return key == "brave-key"; });
    EXPECT_TRUE(factory().validate_api_key("brave_search", "brave-key"));
    register_search_key_check("brave_search", nullptr);
    register_search_key_check("google_custom_search", nullptr);
}

}  // namespace
