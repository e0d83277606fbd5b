// The Google account routes over HTTP, against the fake Google, on both databases.
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "models/email_message.hpp"
#include "routers/auth.hpp"
#include "routers/settings.hpp"
#include "services/app_context.hpp"
#include "services/encryption.hpp"
#include "services/google/accounts.hpp"
#include "services/google/gmail_sync.hpp"
#include "support/google_env.hpp"
#include "web/templates.hpp"

using namespace qv;
using models::GoogleAccount;
using nlohmann::json;

namespace {

// One HTTP reply flattened to plain values. The default status 0 is no HTTP code, so a request
// that got no response fails the status checks instead of dereferencing an empty result.
struct Answer {
    int status = 0;
    std::string location;
    std::string body;
    // Parses without exceptions and reads "detail" only when it is a string. A 422 with a
    // structured detail or an HTML page gives the whole body back, so a failed comparison shows
    // what really came.
    std::string detail() const {
        auto j = json::parse(body, nullptr, false);
        return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : body;
    }
};

// Plays both ends of the sign-in: server->client() is the browser on the application,
// google_browser the same browser on the fake Google. Hops between the two are made by hand, which
// lets a test check or alter each address.
class AuthRoutes : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so env and server stay null; the test body does not run
        // after a skip.
        if (GetParam() == db::Backend::postgresql && qv::testing::pg_conninfo().empty())
            GTEST_SKIP() << "no PostgreSQL test server";
        web::set_templates(std::make_unique<web::Templates>(core::templates_dir()));
        env = std::make_unique<qv::testing::GoogleEnv>(GetParam());
        auto app = env->application();
        app->include(routers::auth_router());
        app->include(routers::settings_router());
        // The application is moved into the server, so both routers have to be included before
        // this point.
        server = std::make_unique<qv::testing::TestServer>(std::move(app));
        google_browser = std::make_unique<httplib::Client>(env->google.base_url());
    }

    // A missing Location header becomes an empty string, so callers can compare location without
    // checking for the header first.
    Answer answer(const httplib::Result& r) {
        if (!r) return {};
        return {r->status, r->get_header_value("Location"), r->body};
    }
    // (The test client hands the Location back URL-decoded.)
    Answer get(const std::string& path) { return answer(server->client().Get(path)); }
    Answer post(const std::string& path) { return answer(server->client().Post(path)); }

    // The consent round trip as the browser makes it: connect, Google's page
    // (which sends the browser straight back), the callback.
    Answer connect(const std::string& start = "/auth/google/connect") {
        // Each redirect is followed by hand, so its status and address can be checked before the
        // next hop.
        auto first = get(start);
        EXPECT_EQ(first.status, 302) << first.body;
        const auto base = env->google.base_url();
        // rfind with position 0 can match only at the very start, so this is a "starts with" test.
        EXPECT_EQ(first.location.rfind(base + "/o/oauth2/auth?", 0), 0u) << first.location;
        // The client takes a path, so scheme, host and port are cut off. If connect was refused
        // and sent no Location, substr throws std::out_of_range and the test ends here as failed.
        auto consent = answer(google_browser->Get(first.location.substr(base.size())));
        EXPECT_EQ(consent.status, 302);
        const auto local = "http://localhost:" + std::to_string(server->port());
        EXPECT_EQ(consent.location.rfind(local + "/auth/google/callback?", 0), 0u) << consent.location;
        // Back on the application's own client. Only this last answer is returned, since the
        // earlier hops have been checked already; callers judge the callback's status and
        // Location.
        return get(consent.location.substr(local.size()));
    }
    // The state of a consent address (to build callbacks by hand).
    std::string new_state(const std::string& redirect_to = "") {
        // redirect_to is the query as sent, including its "?", for example
        // "?redirect_to=%2Fpeople". The request goes through the real connect route, so the state
        // returned is one the application has issued and not yet used.
        auto first = get("/auth/google/connect" + redirect_to);
        const auto at = first.location.find("state=");
        // The 6 is the length of "state=". The value runs to the next "&"; when there is none, the
        // count is huge and substr stops at the end of the string.
        return first.location.substr(at + 6, first.location.find('&', at) - at - 6);
    }
    // Opens a new session on each call, so a test reads what the route has committed, not
    // something held over from before the request.
    std::optional<GoogleAccount> account(const std::string& email) {
        auto db = env->session();
        return GoogleAccount::find_by_email(db, email);
    }

    // Members are destroyed in reverse order, so the server goes before the environment its
    // application was made from. Keep env declared first.
    std::unique_ptr<qv::testing::GoogleEnv> env;
    std::unique_ptr<qv::testing::TestServer> server;
    std::unique_ptr<httplib::Client> google_browser;
};
QV_BOTH_DATABASES(AuthRoutes);

TEST_P(AuthRoutes, ConnectingStoresTheAccountEncrypted) {
    env->google.sign_in_as("ann@example.com", "Ann Example");
    auto done = connect();
    EXPECT_EQ(done.status, 302) << done.body;
    EXPECT_EQ(done.location, "/settings?connected=ann@example.com");
    auto a = account("ann@example.com");
    // ASSERT, not EXPECT: the optional is dereferenced on the following lines.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->display_name, "Ann Example");
    EXPECT_TRUE(a->is_active);
    EXPECT_EQ(a->scopes, services::google::ALL_SCOPES);
    // The credential object: the seven keys in order, none of its secrets in clear in the row.
    const auto text = env->ctx().encryption().decrypt(a->credentials_encrypted);
    auto object = json::parse(text);
    std::vector<std::string> keys;
    // Parsed a second time because nlohmann::json sorts its keys: there client_id would come first
    // and token_uri last. ordered_json keeps the order of the text, which is what is compared.
    const auto ordered = nlohmann::ordered_json::parse(text);
    for (const auto& [k, _] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "refresh_token", "token_uri", "client_id", "client_secret",
                                              "scopes", "expiry"}));
    EXPECT_EQ(object["token_uri"], env->google.base_url() + "/token");
    EXPECT_TRUE(object["expiry"].is_string());
    // Searches the stored column itself, not the decrypted text, for each secret value.
    for (const auto& secret : {object["token"].get<std::string>(), object["refresh_token"].get<std::string>(),
                               std::string(qv::testing::FakeGoogle::kClientSecret)})
        EXPECT_EQ(a->credentials_encrypted.find(secret), std::string::npos) << secret;

    // Connecting the address again replaces the credential and switches the account on again.
    {
        // The change must be committed, and its session closed with this block, before the route
        // works on the same row in a session of its own.
        auto db = env->session();
        db.exec("UPDATE google_accounts SET is_active = ? WHERE id = ?", {false, a->id});
        db.commit();
    }
    EXPECT_EQ(connect().status, 302);
    EXPECT_EQ(env->count("google_accounts"), 1);
    auto again = account("ann@example.com");
    EXPECT_TRUE(again->is_active);
    // A different stored value shows that the row was rewritten, not merely switched on.
    EXPECT_NE(again->credentials_encrypted, a->credentials_encrypted);
}

TEST_P(AuthRoutes, RedirectTargets) {
    struct Case {
        std::string redirect_to;  // as sent in the query (URL-encoded)
        std::string location;
    };
    // A path on this site is kept, and connected is joined with "&" when the target already has a
    // query, else with "?". The others fall back to /settings: a full address, "//host", "/\host"
    // and "/<tab>/host", which browsers can read as another host, and a CR LF, which would end the
    // header line.
    const Case cases[] = {
        {"", "/settings?connected=ann@example.com"},
        {"?redirect_to=%2Fpeople", "/people?connected=ann@example.com"},
        {"?redirect_to=%2Fsettings%3Ftab%3Dsyncing", "/settings?tab=syncing&connected=ann@example.com"},
        {"?redirect_to=https%3A%2F%2Fevil.example%2F", "/settings?connected=ann@example.com"},
        {"?redirect_to=%2F%2Fevil.example", "/settings?connected=ann@example.com"},
        {"?redirect_to=%2F%5Cevil.example", "/settings?connected=ann@example.com"},
        {"?redirect_to=%2F%09%2Fevil.example", "/settings?connected=ann@example.com"},
        {"?redirect_to=%2Fa%0D%0ASet-Cookie%3Ax", "/settings?connected=ann@example.com"},
    };
    env->google.sign_in_as("ann@example.com");
    // Each case makes the whole round trip with a new state. From the second on, the account
    // already exists, so the targets hold for reconnecting too.
    for (const auto& c : cases)
        EXPECT_EQ(connect("/auth/google/connect" + c.redirect_to).location, c.location) << c.redirect_to;
}

TEST_P(AuthRoutes, CallbackChecksInOrder) {
    struct Case {
        const char* name;
        // A function, not a string, so that new_state() runs when its case is reached and the
        // callback gets a freshly issued state.
        std::function<std::string()> query;
        int status;
        // Empty means that only the status is compared, as for the 422 answers.
        std::string detail;
    };
    // The cases pair faults to show which check comes first. A missing state gives 422 even with
    // an error present, and a declined consent is reported even when the state is unknown, so the
    // error is looked at before the state is.
    const Case cases[] = {
        {"no state", [] { return "?code=x&error=access_denied"; }, 422, ""},
        {"consent declined", [&] { return "?state=" + new_state() + "&error=access_denied"; }, 400,
         "Google OAuth error: access_denied"},
        {"declined with an unknown state", [] { return "?state=nope&error=access_denied"; }, 400,
         "Google OAuth error: access_denied"},
        {"no code", [&] { return "?state=" + new_state(); }, 422, ""},
        {"state never issued", [] { return "?state=nope&code=x"; }, 400,
         "Invalid or expired state parameter. Please try again."},
        {"code Google refuses", [&] { return "?state=" + new_state() + "&code=bad"; }, 400,
         "Failed to authenticate with Google: Failed to exchange authorization code: invalid_grant: Malformed auth "
         "code."},
    };
    for (const auto& c : cases) {
        auto a = get("/auth/google/callback" + c.query());
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        if (!c.detail.empty()) EXPECT_EQ(a.detail(), c.detail) << c.name;
    }

    // A state is accepted once: the replayed callback is refused.
    auto first = get("/auth/google/connect");
    // Done without connect(), which uses up the callback address; here the same address is needed
    // twice.
    auto consent = answer(google_browser->Get(first.location.substr(env->google.base_url().size())));
    const auto callback = consent.location.substr(consent.location.find("/auth/google/callback"));
    EXPECT_EQ(get(callback).status, 302);
    auto replay = get(callback);
    EXPECT_EQ(replay.status, 400);
    EXPECT_EQ(replay.detail(), "Invalid or expired state parameter. Please try again.");

    // A profile without an address stores nothing.
    env->google.hide_email();
    auto no_email = connect();
    EXPECT_EQ(no_email.status, 400);
    EXPECT_EQ(no_email.detail(), "Could not retrieve email from Google account");
    // The one account is from the accepted callback above; the profile without an address added
    // none.
    EXPECT_EQ(env->count("google_accounts"), 1);

    // The OAuth client went away between connect and callback.
    const auto state = new_state();
    // The state is taken before the client id is cleared, because connect answers 503 afterwards
    // and would issue none.
    env->context->set([](core::QuorvellaConfig& c) { c.google_client_id = ""; });
    auto unconfigured = get("/auth/google/callback?state=" + state + "&code=x");
    EXPECT_EQ(unconfigured.status, 503);
    EXPECT_EQ(unconfigured.detail(),
              "Google OAuth not configured: Google OAuth not configured. Set GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET "
              "in .env");
    auto connect_now = get("/auth/google/connect");
    EXPECT_EQ(connect_now.status, 503);
}

TEST_P(AuthRoutes, ReauthorisingUpdatesTheAccountGoogleNames) {
    auto a = env->connect("a@example.com");
    env->google.sign_in_as("b@example.com", "Bee");
    auto done = connect("/auth/google/reauthorize/" + a.id.str() + "?redirect_to=%2Fsettings%2Faccounts");
    EXPECT_EQ(done.location, "/settings/accounts?connected=b@example.com");
    EXPECT_EQ(account("a@example.com")->credentials_encrypted, a.credentials_encrypted);
    EXPECT_TRUE(account("b@example.com"));

    // A well-formed id that matches no account gives 404; text that is no UUID gives 422.
    EXPECT_EQ(get("/auth/google/reauthorize/" + db::Uuid::new_v4().str()).status, 404);
    EXPECT_EQ(get("/auth/google/reauthorize/not-a-uuid").status, 422);
    env->context->set([](core::QuorvellaConfig& c) { c.google_client_secret = ""; });
    auto missing = get("/auth/google/reauthorize/" + db::Uuid::new_v4().str());
    EXPECT_EQ(missing.status, 404);  // the account is looked up first
    EXPECT_EQ(missing.detail(), "Google account not found");
}

TEST_P(AuthRoutes, DisconnectingRevokesAndDeletesWhatTheAccountOwns) {
    auto a = env->connect("a@example.com");
    auto keep = env->connect("keep@example.com");
    // Matches the sender of one of the two messages each account syncs below, hence two links in
    // all, one per account.
    env->add_person("Sender One", {"sender1@example.com"});
    for (const auto& acc : {a, keep}) {
        env->google.add_messages(acc.email, 2);
        auto db = env->session();
        ASSERT_TRUE(services::google::get_gmail_sync_service(env->ctx(), db).full_sync(acc).success);
    }
    ASSERT_EQ(env->count("email_person_links"), 2);
    // Read now, because the credentials go with the row and the token is needed to ask the fake
    // about its revocation.
    const auto tokens = env->tokens_of(a);

    auto r = post("/auth/google/disconnect/" + a.id.str());
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("keep@example.com"), std::string::npos);
    EXPECT_EQ(r.body.find("a@example.com"), std::string::npos);
    EXPECT_TRUE(env->google.revoked(tokens.access_token));
    EXPECT_EQ(env->count("google_accounts"), 1);
    // Two of the four synced messages stay, with one sync state and one link: those of the kept
    // account.
    EXPECT_EQ(env->count("email_messages"), 2);
    EXPECT_EQ(env->count("email_sync_state"), 1);
    EXPECT_EQ(env->count("email_person_links"), 1);

    // Google unreachable: the account goes all the same.
    env->google.service().fail_next(1, {.close_connection = true});
    EXPECT_EQ(post("/auth/google/disconnect/" + keep.id.str()).status, 200);
    EXPECT_EQ(env->count("google_accounts"), 0);
    EXPECT_EQ(env->count("email_messages"), 0);
    EXPECT_EQ(env->count("email_sync_state"), 0);
    EXPECT_EQ(env->count("email_person_links"), 0);
    // Only the links to the person go; the person belongs to no account and stays.
    EXPECT_EQ(env->count("persons"), 1);

    auto gone = post("/auth/google/disconnect/" + a.id.str());
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.detail(), "Google account not found");
}

TEST_P(AuthRoutes, AccountListRenewalAndStatus) {
    auto b = env->connect("b@example.com", "Bee");
    auto a = env->connect("a@example.com");
    {
        auto db = env->session();
        db.exec("UPDATE google_accounts SET is_active = ? WHERE id = ?", {false, b.id});
        db.commit();
    }
    // Without active_only the list leaves out the account just switched off.
    auto list = json::parse(get("/auth/google/accounts").body);
    ASSERT_EQ(list.size(), 1u);
    std::vector<std::string> keys;
    const auto ordered = nlohmann::ordered_json::parse(get("/auth/google/accounts").body);
    for (const auto& [k, _] : ordered[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "display_name", "is_active", "scopes", "last_sync_at",
                                              "created_at"}));
    auto all = json::parse(get("/auth/google/accounts?active_only=false").body);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["email"], "a@example.com");  // by address
    EXPECT_EQ(all[1]["display_name"], "Bee");
    EXPECT_EQ(all[1]["scopes"].size(), 23u);

    // Renewal writes the new token; a refused one answers 400 and keeps the old.
    const auto before = account("a@example.com")->credentials_encrypted;
    auto renewed = post("/auth/google/refresh/" + a.id.str());
    EXPECT_EQ(renewed.status, 200);
    EXPECT_EQ(json::parse(renewed.body),
              json({{"success", true}, {"message", "Refreshed credentials for a@example.com"}}));
    const auto after = account("a@example.com")->credentials_encrypted;
    EXPECT_NE(after, before);
    // Refuses the refresh token now stored, read after the renewal. This lasts for the rest of the
    // test, and the status check on this account further down depends on it.
    env->google.refuse_refresh(env->tokens_of(*account("a@example.com")).refresh_token);
    auto refused = post("/auth/google/refresh/" + a.id.str());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.detail(),
              "Failed to refresh credentials: Failed to refresh credentials: invalid_grant: Token has been expired or "
              "revoked.");
    // Compared with the value after the successful renewal, so a refused attempt leaves the row as
    // it was.
    EXPECT_EQ(account("a@example.com")->credentials_encrypted, after);
    EXPECT_EQ(post("/auth/google/refresh/" + db::Uuid::new_v4().str()).status, 404);

    // Status asks Google.
    auto ok = json::parse(get("/auth/google/status/" + b.id.str()).body);
    // is_valid and is_active are independent: this account is switched off, yet its credential
    // still works.
    EXPECT_EQ(ok, json({{"id", b.id.str()}, {"email", "b@example.com"}, {"is_valid", true}, {"is_active", false}}));
    env->google.expire_access_token(env->tokens_of(*account("a@example.com")).access_token);
    auto invalid = json::parse(get("/auth/google/status/" + a.id.str()).body);
    EXPECT_EQ(invalid["is_valid"], false);  // the token is refused and cannot be renewed
    EXPECT_TRUE(invalid.contains("is_active"));

    // A credential encrypted under another key.
    services::EncryptionService other(services::EncryptionService::generate_key());
    {
        // The value is well-formed ciphertext, but made with a key the application does not have,
        // so decryption fails rather than the JSON inside.
        auto db = env->session();
        db.exec("UPDATE google_accounts SET credentials_encrypted = ? WHERE id = ?",
                {other.encrypt_json(json{{"token", "t"}}), b.id});
        db.commit();
    }
    auto broken = get("/auth/google/status/" + b.id.str());
    EXPECT_EQ(broken.status, 200);
    // Comparing the whole object also shows that is_active is absent here, unlike in the answers
    // above.
    EXPECT_EQ(json::parse(broken.body), json({{"id", b.id.str()},
                                              {"email", "b@example.com"},
                                              {"is_valid", false},
                                              {"error", "Invalid or corrupted encrypted data"}}));
    EXPECT_EQ(get("/auth/google/status/" + db::Uuid::new_v4().str()).status, 404);
}

TEST_P(AuthRoutes, SettingsListAndToggle) {
    // The order of these two calls sets the creation order that the list is checked against.
    auto older = env->connect("older@example.com");
    auto newer = env->connect("newer@example.com");
    auto fragment = [&](const Answer& r) {
        EXPECT_EQ(r.status, 200);
        return r.body;
    };
    httplib::Headers hx{{"HX-Request", "true"}};
    auto page = fragment(answer(server->client().Get("/settings/accounts", hx)));
    EXPECT_LT(page.find("newer@example.com"), page.find("older@example.com"));        // newest first
    EXPECT_EQ(page.find("<html"), std::string::npos);                                 // a fragment for HTMX
    EXPECT_NE(fragment(get("/settings/accounts")).find("<html"), std::string::npos);  // a page for a plain visit

    // The overload that takes headers also wants a body and content type; the route needs only the
    // id in the path.
    auto toggled =
        answer(server->client().Post("/settings/accounts/" + older.id.str() + "/toggle", hx, "", "text/plain"));
    EXPECT_EQ(toggled.status, 200);
    EXPECT_FALSE(account("older@example.com")->is_active);
    // Sent without the HTMX header, and the switch flips back all the same.
    post("/settings/accounts/" + older.id.str() + "/toggle");
    EXPECT_TRUE(account("older@example.com")->is_active);

    // Unlike disconnect, an unknown id is not a 404 here.
    auto unknown = post("/settings/accounts/" + db::Uuid::new_v4().str() + "/toggle");
    EXPECT_EQ(unknown.status, 200);  // the list, unchanged
    EXPECT_NE(unknown.body.find("newer@example.com"), std::string::npos);
    EXPECT_EQ(post("/settings/accounts/not-a-uuid/toggle").status, 422);
    (void)newer;
}

}  // namespace
