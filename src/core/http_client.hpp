#pragma once
// The one HTTP client for outside services (libcurl). Every request has a
// connect and a total time-out; failures come as one of three errors:
// unreachable (no connection), time-out, or an answer with an error status
// (carrying the status and the body text). Large answers can be streamed.
// Nothing about a request's headers or query (keys, tokens) is ever logged:
// log lines and error texts name the method, the host and the path only.
//
//   core::http::Client http;
//   auto release = http.get_json(core::http::join_url(cfg->release_api_base_url, "/repos/a/b/releases/latest"),
//                                {{"Accept", "application/vnd.github.v3+json"}});
//
//   core::http::BearerClient google(http, token, [&] { return refresh_access_token(); });
//   auto events = google.get_json(url);   // a 401 renews the token and retries once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Defaults from the client's options when not set.
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> timeout;  // the whole exchange
    // Streams the answer's body to `on_body` chunk by chunk instead of
    // keeping it; return false to stop (the request then fails).
    std::function<bool(std::string_view chunk)> on_body;
    // Answers with a status of 400 or more are returned instead of thrown.
    bool accept_error_status = false;
};

struct Response {
    long status = 0;
    Headers headers;  // names in lower case, in the order received
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    // The body as JSON; throws Error (kind upstream_invalid) when it is none.
    nlohmann::json json() const;
};

class Error : public std::runtime_error {
public:
    enum class Kind {
        unreachable,       // no connection (refused, name unknown, TLS failed)
        timeout,           // connect or total time-out
        status,            // an answer with status >= 400
        invalid_response,  // an answer that is not what was asked for (no JSON, too large)
    };
    Error(Kind kind, const std::string& message, long status = 0, std::string body = {})
        : std::runtime_error(message), kind_(kind), status_(status), body_(std::move(body)) {}
    Kind kind() const { return kind_; }
    long status() const { return status_; }            // status errors only
    const std::string& body() const { return body_; }  // status errors: the answer's text

private:
    Kind kind_;
    long status_;
    std::string body_;
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds timeout{30000};
    std::string user_agent = "Quorvella";
    long max_redirects = 5;
    // Bodies kept in memory larger than this fail (streamed ones are not limited).
    std::size_t max_body_bytes = 64 * 1024 * 1024;
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    const ClientOptions& options() const { return options_; }

    Response send(const Request& request) const;
    Response get(const std::string& url, const Headers& headers = {}) const;
    nlohmann::json get_json(const std::string& url, const Headers& headers = {}) const;
    // Sends `body` as application/json and reads the answer as JSON.
    nlohmann::json send_json(const std::string& method, const std::string& url, const nlohmann::json& body,
                             const Headers& headers = {}) const;

private:
    ClientOptions options_;
};

// `base` and `path` joined with exactly one "/" between them.
std::string join_url(std::string_view base, std::string_view path);
// Scheme, host and path of an address, without query or fragment (for logs and errors).
std::string loggable_url(std::string_view url);
// application/x-www-form-urlencoded text of `fields`.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// An OAuth bearer token in front of a Client: adds "Authorization: Bearer …",
// and when an answer is 401 asks `refresh` for a new token and retries once.
// The renewed token lives in this object only; whoever wants to keep it
// reads access_token().
class BearerClient {
public:
    using Refresh = std::function<std::string()>;  // a new access token, or throws

    BearerClient(const Client& http, std::string access_token, Refresh refresh);
    Response send(const Request& request);
    Response get(const std::string& url, const Headers& headers = {});
    nlohmann::json get_json(const std::string& url, const Headers& headers = {});
    nlohmann::json send_json(const std::string& method, const std::string& url, const nlohmann::json& body,
                             const Headers& headers = {});
    std::string access_token() const;
    // Renewals made so far.
    int refreshes() const;

private:
    Response send_once(Request request, const std::string& token);

    const Client& http_;
    Refresh refresh_;
    mutable std::mutex mu_;
    std::string token_;
    int refreshes_ = 0;
};

}  // namespace qv::core::http
