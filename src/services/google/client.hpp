#pragma once
// Calls to Google over the program's HTTP client (connect and total time-outs
// on every call). Every failure is a GoogleError (errors.hpp): an answer with
// an error status a GoogleApiError with that status and Google's message, no
// answer a GoogleUnreachableError, a refused renewal a GoogleTokenRefreshError.
//
// A service that calls a Google API holds one GoogleApiClient, made from the
// account's rebuilt credential (build_account_credentials):
//
//   GoogleApiClient google(ctx.http(), build_account_credentials(account, endpoints), ctx.clock());
//   auto page = google.get(endpoints.gmail + "/users/me/messages", {{"maxResults", "100"}});
//
// A 401 renews the access token at the credential's token endpoint and
// repeats the call once; the renewed token lives in this object only.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "services/google/credentials.hpp"

namespace qv::services::google {

using Query = std::vector<std::pair<std::string, std::string>>;

// `url` with the query (each value URL-encoded; a name may repeat).
std::string with_params(const std::string& url, const Query& query);

// Runs one call, turning the HTTP client's failures into GoogleErrors.
core::http::Response google_call(const std::function<core::http::Response()>& call);

// The answers of Google's token endpoint.
struct TokenAnswer {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<db::Timestamp> expiry;             // now + expires_in
    std::optional<std::vector<std::string>> scopes;  // the "scope" text split at blanks
};
// POSTs the form to `token_uri`; an error answer throws GoogleTokenRefreshError
// with Google's "error: error_description" text.
TokenAnswer post_token(const core::http::Client& http, const core::Clock& clock, const std::string& token_uri,
                       const Query& form);

// Renews the access token of `credentials` in place (token and expiry; a
// refresh token Google hands back replaces the old one). Throws
// GoogleTokenRefreshError, also when the credential has no refresh token.
void refresh_access_token(const core::http::Client& http, const core::Clock& clock, GoogleCredentials& credentials);

class GoogleApiClient {
public:
    GoogleApiClient(const core::http::Client& http, GoogleCredentials credentials, const core::Clock& clock);
    GoogleApiClient(const GoogleApiClient&) = delete;
    GoogleApiClient& operator=(const GoogleApiClient&) = delete;

    // GET with a query; the answer's JSON.
    nlohmann::json get(const std::string& url, const Query& query = {});
    // Any method with an optional JSON body; the answer's JSON, null for an empty answer.
    nlohmann::json send(const std::string& method, const std::string& url, const nlohmann::json* body = nullptr,
                        const Query& query = {});

    // The credential as it stands, with a token renewed during calls.
    GoogleCredentials credentials() const;
    int refreshes() const { return bearer_.refreshes(); }

private:
    const core::http::Client& http_;
    const core::Clock& clock_;
    mutable std::mutex mu_;
    GoogleCredentials credentials_;
    core::http::BearerClient bearer_;
};

}  // namespace qv::services::google
