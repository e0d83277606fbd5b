/*
 * Sends requests to Google and turns their failures into GoogleErrors. An API call runs from
 * GoogleApiClient::get or send through google_call to the bearer client; when that asks for a new
 * token, its callback runs refresh_access_token, which posts the renewal form with post_token and
 * writes the result into the credential. The credential is shared between that callback and
 * credentials(), so both take mu_. Renewals change only the copy held by the client object, so a
 * caller that wants to keep a new token must read it back with credentials().
 */
#include "services/google/client.hpp"

#include "core/text.hpp"
#include "services/google/errors.hpp"

namespace qv::services::google {

namespace http = core::http;

// The URL may already carry a query: "/messages?a=1" with b=2 becomes "/messages?a=1&b=2", while
// "/messages" gets "?b=2".
std::string with_params(const std::string& url, const Query& query) {
    if (query.empty()) return url;
    return url + (url.find('?') == std::string::npos ? "?" : "&") + http::form_body(query);
}

http::Response google_call(const std::function<http::Response()>& call) {
    try {
        return call();
    } catch (const http::Error& e) {
        switch (e.kind()) {
        case http::Error::Kind::status: {
            const auto body = parse_google_error(e.body());
            throw GoogleApiError(static_cast<int>(e.status()), body.message, body.reason);
        }
        case http::Error::Kind::unreachable:
        case http::Error::Kind::timeout: throw GoogleUnreachableError(std::string("Google unreachable: ") + e.what());
        case http::Error::Kind::invalid_response:
            throw GoogleError(core::ErrorKind::upstream, std::string("Unreadable answer from Google: ") + e.what());
        }
        // Reached only for a kind without a case above; the error then passes on unchanged.
        throw;
    }
}

namespace {
nlohmann::json answer_json(const http::Response& r) {
    // A call may succeed with no body at all; that becomes JSON null here, since parsing an empty
    // text would count as a failure.
    if (core::trim_view(r.body).empty()) return nullptr;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded()) throw GoogleError(core::ErrorKind::upstream, "Unreadable answer from Google: not JSON");
    return j;
}
}  // namespace

TokenAnswer post_token(const http::Client& http, const core::Clock& clock, const std::string& token_uri,
                       const Query& form) {
    http::Request req;
    req.method = "POST";
    req.url = token_uri;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.body = http::form_body(form);
    // An error status must come back as a response: otherwise google_call would report it as a
    // GoogleApiError, and the refusal below could not become a GoogleTokenRefreshError.
    req.accept_error_status = true;
    const auto r = google_call([&] { return http.send(req); });
    // Parsing without exceptions yields a discarded value for text that is not JSON; it fails the
    // is_object test below, after the error status has been dealt with.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status >= 400) {
        const auto err = parse_google_error(r.body);
        throw GoogleTokenRefreshError(static_cast<int>(r.status),
                                      err.message.empty() ? "HTTP " + std::to_string(r.status) : err.message);
    }
    // The order of the tests matters: operator[] on this non-const value would throw for a
    // non-object and insert a null for a missing key.
    if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string())
        throw GoogleTokenRefreshError(static_cast<int>(r.status), "No access token in the token answer");
    TokenAnswer out;
    out.access_token = j["access_token"].get<std::string>();
    if (auto it = j.find("refresh_token"); it != j.end() && it->is_string()) out.refresh_token = it->get<std::string>();
    // Without a numeric "expires_in" the expiry stays empty. With 3600 and a clock at 12:00:00 it
    // becomes 13:00:00.
    if (auto it = j.find("expires_in"); it != j.end() && it->is_number())
        out.expiry = std::chrono::time_point_cast<std::chrono::microseconds>(clock.now()) +
                     std::chrono::seconds(it->get<long long>());
    if (auto it = j.find("scope"); it != j.end() && it->is_string())
        out.scopes = core::split_trimmed(it->get<std::string>(), " ");
    return out;
}

void refresh_access_token(const http::Client& http, const core::Clock& clock, GoogleCredentials& c) {
    // Status 0 marks a failure found before any request was sent.
    if (!c.refresh_token || c.refresh_token->empty()) throw GoogleTokenRefreshError(0, "No refresh token available");
    auto answer = post_token(http, clock, c.token_uri,
                             {{"grant_type", "refresh_token"},
                              {"refresh_token", *c.refresh_token},
                              {"client_id", c.client_id.value_or("")},
                              {"client_secret", c.client_secret.value_or("")}});
    // The credential is touched only after post_token has succeeded, so a failed renewal leaves it
    // as it was. The expiry is replaced even by an empty one, since the old one belonged to the
    // old token.
    c.token = answer.access_token;
    c.expiry = answer.expiry;
    if (answer.refresh_token) c.refresh_token = answer.refresh_token;
}

// Members are initialised in the order of their declaration, so credentials_ must stay declared
// before bearer_, which reads its token here. The callback captures this, which is why the class
// cannot be copied; the HTTP client and clock are held by reference and must outlive the object.
GoogleApiClient::GoogleApiClient(const http::Client& http, GoogleCredentials credentials, const core::Clock& clock)
    : http_(http),
      clock_(clock),
      credentials_(std::move(credentials)),
      bearer_(http, credentials_.token.value_or(""), [this] {
          // Held for the whole token request, so credentials() waits for a running renewal and
          // never sees a half-changed credential.
          std::lock_guard lock(mu_);
          refresh_access_token(http_, clock_, credentials_);
          return *credentials_.token;
      }) {}

nlohmann::json GoogleApiClient::get(const std::string& url, const Query& query) {
    return send("GET", url, nullptr, query);
}

nlohmann::json GoogleApiClient::send(const std::string& method, const std::string& url, const nlohmann::json* body,
                                     const Query& query) {
    http::Request req;
    req.method = method;
    req.url = with_params(url, query);
    req.headers = {{"Accept", "application/json"}};
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        // Text that is not valid UTF-8 gets replacement characters; the default handler would
        // throw instead of sending the body.
        req.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return answer_json(google_call([&] { return bearer_.send(req); }));
}

GoogleCredentials GoogleApiClient::credentials() const {
    std::lock_guard lock(mu_);
    return credentials_;
}

}  // namespace qv::services::google
