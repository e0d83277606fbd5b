/*
 * Sets up one database, an application context on its engine and a fake Google that the context's
 * configuration points at. connect() obtains tokens from the fake and stores them encrypted in an
 * account row, and tokens_of() decrypts them again, both through the context's encryption. Rows
 * committed here are visible to the context, because both sides share the engine.
 */
#include "support/google_env.hpp"

#include "app/application.hpp"
#include "core/config.hpp"
#include "models/person_records.hpp"
#include "services/app_context.hpp"
#include "services/encryption.hpp"
#include "services/google/accounts.hpp"

namespace qv::testing {

GoogleEnv::GoogleEnv(db::Backend backend, std::shared_ptr<core::Clock> clock) : database(backend) {
    {
        auto s = database.session();
        app::prepare_schema(s);
    }
    context = std::make_unique<TestContext>(
        TestContext::Options{.engine = database.shared_engine(), .clock = std::move(clock)});
    // The key is generated anew for each GoogleEnv, so an account row stored by one cannot be
    // decrypted by another.
    context->set([this](core::QuorvellaConfig& c) {
        google.configure(c);
        c.encryption_key = core::generate_encryption_key();
    });
}

models::GoogleAccount GoogleEnv::connect(const std::string& email, const std::optional<std::string>& name) {
    const auto t = google.issue_tokens(email, name);
    services::google::GoogleCredentials c;
    c.token = t.access_token;
    c.refresh_token = t.refresh_token;
    // Puts the credential's token endpoint at the fake instead of at Google.
    c.token_uri = google.base_url() + "/token";
    c.client_id = FakeGoogle::kClientId;
    c.client_secret = FakeGoogle::kClientSecret;
    c.scopes = services::google::ALL_SCOPES;
    auto account = services::google::create_with_credentials(ctx().encryption(), email, c, name, c.scopes);
    auto s = session();
    account.insert(s);
    s.commit();
    return account;
}

FakeGoogle::Tokens GoogleEnv::tokens_of(const models::GoogleAccount& account) {
    const auto object = services::google::get_credentials(ctx().encryption(), account);
    return {object.value("token", ""), object.value("refresh_token", "")};
}

db::Uuid GoogleEnv::add_person(const std::string& full_name, const std::vector<std::string>& emails) {
    auto s = session();
    const auto id = db::Uuid::new_v4();
    s.exec("INSERT INTO persons (id, full_name) VALUES (?, ?)", {id, full_name});
    bool first = true;
    for (const auto& e : emails) {
        models::PersonEmail row;
        row.person_id = id;
        row.email = e;
        row.is_primary = first;
        first = false;
        row.insert(s);
    }
    s.commit();
    return id;
}

std::unique_ptr<web::Application> GoogleEnv::application() {
    auto app = std::make_unique<web::Application>();
    // The application gets a plain pointer, and the lambda below captures `this`, so the GoogleEnv
    // must outlive the application returned.
    app->set_context(&ctx());
    app->set_session_factory([this] { return ctx().session(); });
    return app;
}

long long GoogleEnv::count(const std::string& table) {
    auto s = session();
    // Table names come from the tests.
    return s.scalar<long long>("SELECT COUNT(*) FROM " + table);
}

}  // namespace qv::testing
