/*
 * Prepares the schema, a session and an application context for tests of the AI services, with the
 * search and vendor settings supplied by the fixture's own helpers. Tests then add providers and
 * keys through the session, and keys are encrypted by the context, so SetUp must have run first.
 */
#include "support/ai_fixture.hpp"

#include "app/application.hpp"
#include "services/ai/api_keys.hpp"
#include "services/encryption.hpp"

namespace qv::testing {

AIServicesTest::AIServicesTest() : encryption_key(services::EncryptionService::generate_key()) {}

void AIServicesTest::SetUp() {
    BothDatabases::SetUp();
    // A skipped base set-up ends here, leaving s and ctx null.
    if (IsSkipped()) return;
    s = std::make_unique<db::Session>(database->session());
    app::prepare_schema(*s);
    // Committed before the context is built on the same engine, so other sessions can see the
    // schema.
    s->commit();
    ctx = std::make_unique<TestContext>(TestContext::Options{.engine = database->shared_engine()});
    ctx->set([this](core::QuorvellaConfig& c) {
        c.encryption_key = encryption_key;
        search.configure(c);
        vendors.configure(c);
    });
}

void AIServicesTest::TearDown() {
    ctx.reset();
    s.reset();
}

models::AIProvider AIServicesTest::provider(const std::string& kind, bool active,
                                            std::optional<nlohmann::json> config) {
    models::AIProvider p;
    p.name = kind;
    p.api_type = kind;
    p.is_active = active;
    if (config) p.config = *config;
    p.insert(*s);
    return p;
}

models::AIAPIKey AIServicesTest::key(const models::AIProvider& p, const std::string& plain, std::optional<bool> valid) {
    // Encrypted with the key that SetUp put into the configuration.
    auto k = services::ai::create_with_key(p.id, plain, std::nullopt, (*ctx)->encryption());
    k.is_valid = valid;
    k.insert(*s);
    return k;
}

void AIServicesTest::configure_search(const std::string& kind, const std::string& plain) {
    // Only this kind is given a search engine id besides its key.
    auto p = kind == "google_custom_search" ? provider(kind, true, nlohmann::json{{"search_engine_id", "cx-1"}})
                                            : provider(kind);
    key(p, plain);
}

}  // namespace qv::testing
