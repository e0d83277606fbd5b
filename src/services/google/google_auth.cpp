/*
 * Builds Google's consent address, trades the returned code for a credential, and reads, renews,
 * checks or revokes such credentials. The constructor takes the endpoints and redirect address
 * from one configuration snapshot, so the consent request and the code exchange of one object name
 * the same callback. Methods that receive a stored credential object rebuild it first and then
 * call Google through the shared HTTP client. Exchange, profile reading and renewal turn a failure
 * into GoogleAuthTokenError, while checking and revoking turn it into false. Nothing is saved
 * here: whoever wants to keep a renewed credential must store what refresh_credentials returns.
 */
#include "services/google/google_auth.hpp"

#include "core/text.hpp"
#include "services/app_context.hpp"
#include "services/google/client.hpp"
#include "services/google/errors.hpp"

namespace qv::services::google {

// A bound port of zero or below counts as unknown. With bound_port 0 and network_port 8000 the
// callback names port 8000; with bound_port 8003 it names 8003.
std::string effective_redirect_uri(const core::QuorvellaConfig& config, std::optional<int> bound_port) {
    if (!config.google_redirect_uri.empty()) return config.google_redirect_uri;
    const int port = bound_port && *bound_port > 0 ? *bound_port : config.network_port;
    return "http://localhost:" + std::to_string(port) + "/auth/google/callback";
}

GoogleAuthService::GoogleAuthService(core::ConfigSnapshot config, const core::http::Client& http,
                                     const core::Clock& clock, std::optional<int> bound_port)
    : config_(std::move(config)), http_(http), clock_(clock) {
    // Checked before anything is derived, so an object that exists has a client id and a secret to
    // send.
    if (!config_->google_oauth_configured()) throw GoogleAuthConfigError(GOOGLE_OAUTH_NOT_CONFIGURED);
    endpoints_ = GoogleEndpoints::from_config(*config_);
    redirect_uri_ = effective_redirect_uri(*config_, bound_port);
}

std::pair<std::string, std::string> GoogleAuthService::get_authorization_url(const std::string& state) const {
    // Offline access makes Google issue a refresh token, and asking for consent again makes it do
    // so for a user who has already agreed once; without these two the credential could end with
    // its first access token.
    const Query q{{"response_type", "code"},
                  {"client_id", config_->google_client_id},
                  {"redirect_uri", redirect_uri_},
                  {"scope", core::join(ALL_SCOPES, " ")},
                  {"state", state},
                  {"access_type", "offline"},
                  {"include_granted_scopes", "true"},
                  {"prompt", "consent"}};
    return {with_params(endpoints_.authorization, q), state};
}

GoogleCredentials GoogleAuthService::exchange_code(const std::string& code) const {
    try {
        // The redirect address must equal the one sent with the consent request, or Google refuses
        // the code.
        auto answer = post_token(http_, clock_, endpoints_.token,
                                 {{"grant_type", "authorization_code"},
                                  {"code", code},
                                  {"client_id", config_->google_client_id},
                                  {"client_secret", config_->google_client_secret},
                                  {"redirect_uri", redirect_uri_}});
        GoogleCredentials c;
        c.token = answer.access_token;
        c.refresh_token = answer.refresh_token;
        c.token_uri = endpoints_.token;
        c.client_id = config_->google_client_id;
        c.client_secret = config_->google_client_secret;
        // Google may grant fewer scopes than asked (or add earlier grants): its list counts.
        c.scopes = answer.scopes.value_or(ALL_SCOPES);
        c.expiry = answer.expiry;
        return c;
    } catch (const std::exception& e) {
        throw GoogleAuthTokenError(std::string("Failed to exchange authorization code: ") + e.what());
    }
}

GoogleCredentials GoogleAuthService::rebuild(const nlohmann::json& object) const {
    return rebuild_credentials(
        object, {endpoints_.token, config_->google_client_id, config_->google_client_secret, &ALL_SCOPES});
}

nlohmann::json GoogleAuthService::get_user_info(const nlohmann::json& object) const {
    try {
        // A token renewed during this call is lost with the local client; the stored object stays
        // as it was.
        GoogleApiClient google(http_, rebuild(object), clock_);
        return google.get(endpoints_.userinfo);
    } catch (const std::exception& e) {
        throw GoogleAuthTokenError(std::string("Failed to get user info: ") + e.what());
    }
}

GoogleCredentials GoogleAuthService::refresh_credentials(const nlohmann::json& object) const {
    try {
        auto c = rebuild(object);
        // Renews even when the stored access token is still valid.
        refresh_access_token(http_, clock_, c);
        return c;
    } catch (const std::exception& e) {
        throw GoogleAuthTokenError(std::string("Failed to refresh credentials: ") + e.what());
    }
}

bool GoogleAuthService::validate_credentials(const nlohmann::json& object) const {
    try {
        auto c = rebuild(object);
        // Without a stored expiry the token does not count as expired and is tried with the
        // user-info call. An expiry equal to the present moment already counts as expired.
        const auto expiry = stored_expiry(object);
        const bool expired =
            !c.token || c.token->empty() ||
            (expiry && *expiry <= std::chrono::time_point_cast<std::chrono::microseconds>(clock_.now()));
        if (expired) {
            // A renewal that does not throw is the proof that the credential works; the new token
            // is dropped.
            refresh_access_token(http_, clock_, c);
            return true;
        }
        GoogleApiClient google(http_, std::move(c), clock_);
        // The answer itself is not needed, because a refused token shows up as an exception.
        google.get(endpoints_.userinfo);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool GoogleAuthService::revoke_credentials(const nlohmann::json& object) const {
    try {
        const auto c = rebuild(object);
        const auto token = c.token && !c.token->empty() ? c.token : c.refresh_token;
        if (!token || token->empty()) return false;
        core::http::Request req;
        req.method = "POST";
        req.url = with_params(endpoints_.revoke, {{"token", *token}});
        req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        // A refusal then arrives as an ordinary response, and the comparison with 200 turns it
        // into false.
        req.accept_error_status = true;
        return google_call([&] { return http_.send(req); }).status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

GoogleAuthService get_google_auth_service(services::AppContext& ctx, std::optional<int> bound_port) {
    return GoogleAuthService(ctx.settings(), ctx.http(), ctx.clock(), bound_port);
}

}  // namespace qv::services::google
