// The OAuth service and the authorised client against the fake Google.
#include "services/google/google_auth.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "fakes/fake_google.hpp"
#include "services/google/client.hpp"
#include "services/google/errors.hpp"
#include "support/test_env.hpp"

namespace qv::services::google {
namespace {

using nlohmann::json;
using qv::testing::FakeGoogle;

// Tests the OAuth service and the API client against one fake Google. SetUp() writes the fake's
// address and client data into the test configuration, so services built from `ctx` talk to the
// fake.
class GoogleAuth : public ::testing::Test {
protected:
    void SetUp() override {
        ctx.set([&](core::QuorvellaConfig& c) { google.configure(c); });
    }
    // Builds a new service from the current settings at each call, so a change made through
    // ctx.set() counts from the next call on. `port` stands for the port the application is bound
    // to, when that is known.
    GoogleAuthService service(std::optional<int> port = std::nullopt) {
        return get_google_auth_service(ctx.ctx(), port);
    }
    // A stored credential object of a user the fake knows.
    json object_for(const std::string& email, const FakeGoogle::Tokens& t) {
        GoogleCredentials c;
        c.token = t.access_token;
        c.refresh_token = t.refresh_token;
        c.token_uri = google.base_url() + "/token";
        c.client_id = FakeGoogle::kClientId;
        c.client_secret = FakeGoogle::kClientSecret;
        c.scopes = ALL_SCOPES;
        (void)email;
        return json::parse(c.to_json().dump());
    }
    // The value of a query parameter of an address.
    static std::string param_of(const std::string& url, const std::string& key) {
        const auto q = url.find('?');
        for (const auto& part : core::split(url.substr(q + 1), '&')) {
            const auto eq = part.find('=');
            if (part.substr(0, eq) == key) return core::url_decode(part.substr(eq + 1));
        }
        return "<absent>";
    }

    // Declared before `ctx`, so it is built first and destroyed last, and the address held in the
    // settings stays good for as long as the context lives.
    FakeGoogle google;
    qv::testing::TestContext ctx;
};

TEST_F(GoogleAuth, ConsentAddressAndRedirectAddress) {
    auto [url, state] = service(51823).get_authorization_url("st4te");
    EXPECT_EQ(state, "st4te");
    // rfind() with position 0 can match at the start alone, which makes this a test of the prefix.
    EXPECT_EQ(url.rfind(google.base_url() + "/o/oauth2/auth?", 0), 0u) << url;
    const std::pair<const char*, std::string> expected[] = {
        {"response_type", "code"},
        {"client_id", FakeGoogle::kClientId},
        {"redirect_uri", "http://localhost:51823/auth/google/callback"},  // the port the request came in on
        {"scope", core::join(ALL_SCOPES, " ")},
        {"state", "st4te"},
        {"access_type", "offline"},
        {"include_granted_scopes", "true"},
        {"prompt", "consent"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(param_of(url, key), value) << key;

    // The redirect address is chosen in three steps: a configured address wins, then the bound
    // port, then network_port. The second case shows 51821 winning over 51820, and the third shows
    // the setting winning over both ports.
    struct Case {
        std::string setting;
        int network_port;
        std::optional<int> bound;
        std::string redirect;
    };
    const Case cases[] = {
        {"", 51820, std::nullopt, "http://localhost:51820/auth/google/callback"},
        {"", 51820, 51821, "http://localhost:51821/auth/google/callback"},
        {"https://crm.example/auth/google/callback", 51820, 51821, "https://crm.example/auth/google/callback"},
    };
    for (const auto& c : cases) {
        ctx.set([&](core::QuorvellaConfig& cfg) {
            cfg.google_redirect_uri = c.setting;
            cfg.network_port = c.network_port;
        });
        EXPECT_EQ(service(c.bound).redirect_uri(), c.redirect);
    }
}

TEST_F(GoogleAuth, ClientIdAndSecretBothNeeded) {
    // Empties the secret alone; the client id from SetUp() stays, so one of the two isn't enough.
    ctx.set([](core::QuorvellaConfig& c) { c.google_client_secret = ""; });
    try {
        // The error comes from making the service, before any request is attempted.
        service();
        FAIL() << "no error";
    } catch (const GoogleAuthConfigError& e) {
        EXPECT_STREQ(e.what(), GOOGLE_OAUTH_NOT_CONFIGURED);
        EXPECT_EQ(e.status(), 503);
    }
}

// Walks through the whole consent: build the address, let the fake answer as the signed-in user,
// take the code from its redirect and exchange it. The redirect address has to be the same in both
// requests.
TEST_F(GoogleAuth, CodeExchangeNamesTheSameRedirectAddress) {
    auto svc = service(51824);
    // The consent page hands out a code for the redirect address it was given.
    auto [url, state] = svc.get_authorization_url("s");
    google.sign_in_as("ann@example.com", "Ann Example");
    // httplib doesn't follow redirects by default, so the 302 can be read here and nothing has to
    // listen on port 51824.
    httplib::Client browser(google.base_url());
    // The client already holds scheme and host, so the base address is cut off and just path and
    // query are sent.
    auto consent = browser.Get(url.substr(google.base_url().size()));
    ASSERT_TRUE(consent);
    ASSERT_EQ(consent->status, 302);
    const auto back = consent->get_header_value("Location");
    EXPECT_EQ(back.rfind("http://localhost:51824/auth/google/callback?", 0), 0u) << back;

    auto creds = svc.exchange_code(param_of(back, "code"));
    EXPECT_TRUE(creds.token);
    EXPECT_TRUE(creds.refresh_token);
    EXPECT_EQ(creds.token_uri, google.base_url() + "/token");
    EXPECT_EQ(creds.client_id, FakeGoogle::kClientId);
    EXPECT_EQ(creds.scopes, ALL_SCOPES);
    ASSERT_TRUE(creds.expiry);
    EXPECT_EQ(google.service().requests("POST", "/token").back().param("redirect_uri"), "");  // a form, not a query
    // In the form body ':' and '/' are percent-encoded, so the search uses the encoded spelling.
    EXPECT_NE(google.service()
                  .requests("POST", "/token")
                  .back()
                  .body.find("redirect_uri=http%3A%2F%2Flocalhost%3A51824%2Fauth%2Fgoogle%2Fcallback"),
              std::string::npos);

    auto info = svc.get_user_info(json::parse(creds.to_json().dump()));
    EXPECT_EQ(info["email"], "ann@example.com");
    EXPECT_EQ(info["name"], "Ann Example");

    // Google may grant fewer scopes: its list counts.
    google.grant_scopes(std::vector<std::string>{"https://www.googleapis.com/auth/gmail.readonly"});
    // Goes through consent again to get a new code for the reduced grant, and exchanges that one.
    auto [url2, s2] = svc.get_authorization_url("s2");
    auto again = browser.Get(url2.substr(google.base_url().size()));
    auto fewer = svc.exchange_code(param_of(again->get_header_value("Location"), "code"));
    EXPECT_EQ(fewer.scopes, (std::vector<std::string>{"https://www.googleapis.com/auth/gmail.readonly"}));

    try {
        svc.exchange_code("not-a-code");
        FAIL() << "no error";
    } catch (const GoogleAuthTokenError& e) {
        // The service puts its own prefix before Google's error code and description.
        EXPECT_EQ(std::string(e.what()), "Failed to exchange authorization code: invalid_grant: Malformed auth code.");
    }
}

TEST_F(GoogleAuth, RenewalCheckAndRevocation) {
    auto svc = service();
    auto t = google.issue_tokens("bob@example.com");
    auto object = object_for("bob@example.com", t);

    auto renewed = svc.refresh_credentials(object);
    EXPECT_NE(renewed.token, t.access_token);
    // The refresh token is carried over, so the renewed credential can be renewed again.
    EXPECT_EQ(renewed.refresh_token, t.refresh_token);

    auto no_refresh = object;
    // A null value has to be treated like no token at all and end in the service's own error type.
    no_refresh["refresh_token"] = nullptr;
    try {
        svc.refresh_credentials(no_refresh);
        FAIL() << "no error";
    } catch (const GoogleAuthTokenError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to refresh credentials: No refresh token available");
    }

    // The check asks Google: a usable token, an expired one that renews, one that cannot be renewed.
    struct Case {
        const char* name;
        std::function<json()> object;
        bool valid;
    };
    auto expired_token = [&] {
        auto o = object;
        // The object has no expiry, so nothing but Google's answer can show that this token isn't
        // accepted.
        o["token"] = "ya29.unknown";
        return o;
    };
    auto past_expiry = [&] {
        auto o = object;
        // Here the stored expiry alone already marks the token as out of date; the refresh token
        // still makes the credential valid.
        o["expiry"] = "2000-01-01T00:00:00";
        o["token"] = "ya29.stale";
        return o;
    };
    auto refused = [&] {
        // Uses a token pair of its own. Refusing the refresh token in `object` would break the
        // renewable cases as well.
        auto tt = google.issue_tokens("bob@example.com");
        google.expire_access_token(tt.access_token);
        google.refuse_refresh(tt.refresh_token);
        return object_for("bob@example.com", tt);
    };
    const Case cases[] = {
        {"usable token", [&] { return object; }, true},
        {"refused token, renewable", expired_token, true},
        {"past its expiry, renewable", past_expiry, true},
        {"no token but a refresh token",
         [&] {
             auto o = object;
             o["token"] = nullptr;
             return o;
         },
         true},
        {"refused and not renewable", refused, false},
        {"neither token",
         [&] {
             auto o = object;
             o["token"] = nullptr;
             o["refresh_token"] = nullptr;
             return o;
         },
         false},
        {"not an object", [] { return json::array(); }, false},
    };
    for (const auto& c : cases) EXPECT_EQ(svc.validate_credentials(c.object()), c.valid) << c.name;

    // Revocation: neither token → false without a call; a known token → true; Google failing → false.
    google.service().clear_log();
    auto none = object;
    none["token"] = nullptr;
    none["refresh_token"] = nullptr;
    EXPECT_FALSE(svc.revoke_credentials(none));
    EXPECT_EQ(google.service().count("POST", "/revoke"), 0u);
    EXPECT_TRUE(svc.revoke_credentials(object));
    EXPECT_TRUE(google.revoked(t.access_token));
    const auto call = google.service().requests("POST", "/revoke").back();
    // `object` still holds the first access token, since refresh_credentials() returned the new
    // one without changing its input. Of the two tokens it is the access token that is sent, as a
    // query parameter.
    EXPECT_EQ(call.param("token"), t.access_token);
    EXPECT_EQ(call.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(svc.revoke_credentials(object));  // already revoked: 400
    google.service().fail_next(1, {.close_connection = true});
    // A newly issued pair rules out "already revoked" as the cause. The broken connection comes
    // back as false, not as an exception.
    EXPECT_FALSE(svc.revoke_credentials(object_for("x", google.issue_tokens("x@example.com"))));
}

TEST_F(GoogleAuth, RevocationGivesUpAtTheTimeOut) {
    qv::testing::FakeService slow;
    // Answers after five seconds, far beyond the 300 ms the client below allows.
    slow.on("POST", "/revoke", {.body = "{}", .delay = std::chrono::seconds(5)});
    core::http::Client quick(
        {.connect_timeout = std::chrono::milliseconds(500), .timeout = std::chrono::milliseconds(300)});
    ctx.set([&](core::QuorvellaConfig& c) { c.google_api_base_url = slow.base_url(); });
    // Built by hand, not through service(), so that it uses the impatient client instead of the
    // context's own.
    GoogleAuthService svc(ctx->settings(), quick, ctx->clock());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(svc.revoke_credentials(json{{"token", "t"}}));
    // Three seconds leaves a slow machine room beyond the 300 ms and is still less than the
    // five-second delay, so waiting for the answer would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(GoogleAuth, AuthorisedClientRenewsOnceAndKeepsTheTokenInMemory) {
    auto t = google.issue_tokens("cat@example.com");
    google.expire_access_token(t.access_token);
    GoogleCredentials c = rebuild_credentials(object_for("cat@example.com", t), {google.base_url() + "/token"});
    GoogleApiClient client(ctx->http(), c, ctx->clock());
    // The expired token is refused first; the client renews it and repeats the request, so the
    // caller sees nothing but the profile.
    auto profile = client.get(google.base_url() + "/gmail/v1/users/me/profile");
    EXPECT_EQ(profile["emailAddress"], "cat@example.com");
    EXPECT_EQ(client.refreshes(), 1);
    EXPECT_NE(client.credentials().token, t.access_token);
    client.get(google.base_url() + "/gmail/v1/users/me/profile");
    EXPECT_EQ(client.refreshes(), 1);  // the renewed token is used from then on
    // Checks the client's own counter against the requests the fake received.
    EXPECT_EQ(google.service().count("POST", "/token"), 1u);

    // Errors carry Google's status and message.
    google.fail_message("gone", 404);
    try {
        client.get(google.base_url() + "/gmail/v1/users/me/messages/gone");
        FAIL() << "no error";
    } catch (const GoogleApiError& e) {
        EXPECT_EQ(e.google_status(), 404);
        EXPECT_EQ(e.reason(), "notFound");
        EXPECT_EQ(std::string(e.what()), "Google API error 404: Requested entity was not found.");
    }

    // A refused renewal is an authentication failure naming invalid_grant.
    auto t2 = google.issue_tokens("cat@example.com");
    google.expire_access_token(t2.access_token);
    google.refuse_refresh(t2.refresh_token);
    GoogleApiClient refused(ctx->http(),
                            rebuild_credentials(object_for("cat@example.com", t2), {google.base_url() + "/token"}),
                            ctx->clock());
    try {
        refused.get(google.base_url() + "/gmail/v1/users/me/profile");
        FAIL() << "no error";
    } catch (const GoogleTokenRefreshError& e) {
        // Google's text comes without the "Failed to refresh credentials" prefix that
        // GoogleAuthService adds.
        EXPECT_EQ(std::string(e.what()), "invalid_grant: Token has been expired or revoked.");
        EXPECT_EQ(e.status(), 401);
    }

    // Google unreachable.
    google.service().fail_next(1, {.close_connection = true});
    // Uses the client whose token still works, so the dropped connection is the one cause of the
    // error.
    EXPECT_THROW(client.get(google.base_url() + "/gmail/v1/users/me/profile"), GoogleUnreachableError);
}

}  // namespace
}  // namespace qv::services::google
