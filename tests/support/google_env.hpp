#pragma once
// Where a test of a Google feature starts: a database on the given backend
// with the program's schema, an application context on it with an encryption
// key, and the fake Google that context talks to.
//
//   GoogleEnv env(db::Backend::sqlite);
//   auto account = env.connect("ann@example.com");        // tokens at the fake, the row stored
//   env.google.add_messages("ann@example.com", 3);
//   auto person = env.add_person("Sender One", {"sender1@example.com"});
//   auto db = env.session();
//   auto sync = services::google::get_gmail_sync_service(env.ctx(), db);
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_google.hpp"
#include "models/google_account.hpp"
#include "support/test_env.hpp"
#include "web/router.hpp"

namespace qv::testing {

class GoogleEnv {
public:
    // `clock`: the context's clock (default: the real one).
    explicit GoogleEnv(db::Backend backend, std::shared_ptr<core::Clock> clock = nullptr);

    services::AppContext& ctx() { return context->ctx(); }
    db::Session session() { return database.session(); }
    // An application over this context, whose requests take their sessions
    // from it; the caller adds the routers under test.
    std::unique_ptr<web::Application> application();

    // An account whose credential holds fresh tokens of the fake for `email`.
    models::GoogleAccount connect(const std::string& email, const std::optional<std::string>& name = std::nullopt);
    // The tokens stored for an account.
    FakeGoogle::Tokens tokens_of(const models::GoogleAccount& account);
    // A person with these addresses (the first one primary).
    db::Uuid add_person(const std::string& full_name, const std::vector<std::string>& emails);
    long long count(const std::string& table);

    FakeGoogle google;
    TestDatabase database;
    std::unique_ptr<TestContext> context;
};

}  // namespace qv::testing
