#pragma once
// Google's OAuth 2.0 authorization-code flow for a web client with offline
// access: the consent address, the code exchange, the user's profile, and
// renewing, checking and revoking a credential. The service keeps nothing
// between calls; each request makes its own (get_google_auth_service).
//
// The redirect address is google_redirect_uri when set, else the local
// callback on the port the server answers on (the desktop program moves to
// the next free port when its own is taken, and Google must send the browser
// back there).
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "services/google/credentials.hpp"
#include "services/google/endpoints.hpp"

namespace qv::services {
class AppContext;
}

namespace qv::services::google {

class GoogleAuthError : public core::Error {
public:
    GoogleAuthError(core::ErrorKind kind, const std::string& text) : core::Error(kind, text) {}
};
// The OAuth client is not configured (503).
class GoogleAuthConfigError : public GoogleAuthError {
public:
    explicit GoogleAuthConfigError(const std::string& text) : GoogleAuthError(core::ErrorKind::unavailable, text) {}
};
// A code exchange, profile read or renewal failed (400).
class GoogleAuthTokenError : public GoogleAuthError {
public:
    explicit GoogleAuthTokenError(const std::string& text) : GoogleAuthError(core::ErrorKind::invalid, text) {}
};

inline constexpr const char* GOOGLE_OAUTH_NOT_CONFIGURED =
    "Google OAuth not configured. Set GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET in .env";

// google_redirect_uri when set, else "http://localhost:<port>/auth/google/callback"
// with the port the server answers on (the configured network_port when unknown).
std::string effective_redirect_uri(const core::QuorvellaConfig& config, std::optional<int> bound_port = std::nullopt);

class GoogleAuthService {
public:
    // Throws GoogleAuthConfigError unless client id and secret are both set.
    GoogleAuthService(core::ConfigSnapshot config, const core::http::Client& http, const core::Clock& clock,
                      std::optional<int> bound_port = std::nullopt);

    const std::string& redirect_uri() const { return redirect_uri_; }
    const GoogleEndpoints& endpoints() const { return endpoints_; }

    // (consent address, state): every scope, offline access, consent asked again.
    std::pair<std::string, std::string> get_authorization_url(const std::string& state) const;
    // A new credential object; GoogleAuthTokenError "Failed to exchange authorization code: {e}".
    GoogleCredentials exchange_code(const std::string& code) const;
    // Google's user-info answer; GoogleAuthTokenError "Failed to get user info: {e}".
    nlohmann::json get_user_info(const nlohmann::json& credential_object) const;
    // The renewed credential; GoogleAuthTokenError "Failed to refresh credentials: {e}".
    GoogleCredentials refresh_credentials(const nlohmann::json& credential_object) const;
    // Whether the credential works, asked of Google: a renewal when the
    // stored access token is past its expiry (or there is none), else a
    // user-info call. Never fails.
    bool validate_credentials(const nlohmann::json& credential_object) const;
    // True when Google confirmed the revocation of the access token (or, with
    // none, the refresh token); false without a token and for any failure.
    bool revoke_credentials(const nlohmann::json& credential_object) const;

private:
    // The service's own rebuild: a missing client id or secret falls back to the configured one.
    GoogleCredentials rebuild(const nlohmann::json& credential_object) const;

    core::ConfigSnapshot config_;
    const core::http::Client& http_;
    const core::Clock& clock_;
    GoogleEndpoints endpoints_;
    std::string redirect_uri_;
};

// The service of the application, for a request answered on `bound_port`.
GoogleAuthService get_google_auth_service(services::AppContext& ctx, std::optional<int> bound_port = std::nullopt);

}  // namespace qv::services::google
