#pragma once
// Requests and responses as handlers see them. Handlers never touch httplib.
#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/uuid.hpp"

namespace httplib {
struct Request;
}

namespace qv::web {

using Json = nlohmann::ordered_json;

// An error answered as {"detail": …} with its status.
class HttpError : public std::exception {
public:
    HttpError(int status, std::string detail) : status_(status), detail_(std::move(detail)), text_(detail_.get<std::string>()) {}
    HttpError(int status, Json detail) : status_(status), detail_(std::move(detail)), text_(detail_.dump()) {}
    int status() const { return status_; }
    const Json& detail() const { return detail_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    int status_;
    Json detail_;
    std::string text_;
};

// A validation failure of one input field: 422 with a detail list that names
// where the field was (["query", "per_page"], ["body", "name"], ["path", "id"]).
HttpError validation_error(std::string_view where, std::string_view field, std::string_view type, std::string msg,
                           const Json& input = nullptr);

struct UploadedFile {
    std::string filename;
    std::string content_type;
    std::string content;
};

class Request {
public:
    Request(const httplib::Request& raw, std::map<std::string, std::string> path_params);

    const std::string& method() const;
    const std::string& path() const;
    // The path with its query string, as the client sent it.
    const std::string& target() const;
    std::optional<std::string> header(std::string_view name) const;
    // The request came from an HTMX swap ("HX-Request: true").
    bool is_htmx() const;

    // Path parameters, already checked for their declared type by the router.
    const std::string& path_param(std::string_view name) const;
    db::Uuid path_uuid(std::string_view name) const;
    long long path_int(std::string_view name) const;

    // Query parameters (an empty value is returned as it was sent).
    std::optional<std::string> query(std::string_view name) const;
    std::vector<std::string> query_all(std::string_view name) const;
    // Integer with bounds; absent or empty → default; out of bounds or no integer → 422.
    long long query_int(std::string_view name, long long def, std::optional<long long> min = std::nullopt,
                        std::optional<long long> max = std::nullopt) const;
    std::optional<long long> query_int_opt(std::string_view name, std::optional<long long> min = std::nullopt,
                                           std::optional<long long> max = std::nullopt) const;
    // Boolean words (true/false, t/f, yes/no, y/n, on/off, 1/0); anything else → 422.
    std::optional<bool> query_bool(std::string_view name) const;
    std::optional<db::Uuid> query_uuid(std::string_view name) const;

    // Form fields (url-encoded or multipart). An empty value counts as absent.
    std::optional<std::string> form(std::string_view name) const;
    std::vector<std::string> form_all(std::string_view name) const;
    // A required field: absent or empty → 422 "Field required".
    std::string form_required(std::string_view name) const;
    std::optional<long long> form_int(std::string_view name) const;
    std::optional<bool> form_bool(std::string_view name) const;
    // Text flags: true only for the exact text "true".
    bool form_flag(std::string_view name) const { return form(name) == std::optional<std::string>("true"); }
    std::optional<db::Uuid> form_uuid(std::string_view name) const;
    bool has_form_field(std::string_view name) const;
    // Every form field as sent (repeats kept), for record descriptions to read.
    const std::multimap<std::string, std::string>& form_fields() const { return form_; }
    const UploadedFile* file(std::string_view name) const;

    // The JSON body; 422 when it is missing or no JSON.
    const Json& json() const;
    const std::string& body() const;

    // The view of the request that every template receives as `request`.
    Json template_view() const;

    // The application context the program hangs on every request (its
    // configuration, database, clock, HTTP client, services, scheduler):
    //   auto& ctx = req.context<services::AppContext>();
    // Throws std::logic_error when the application has none (or another type).
    template <class T>
    T& context() const {
        if (!context_ || !context_->has_value()) throw std::logic_error("this application has no context");
        return *std::any_cast<T*>(*context_);
    }
    bool has_context() const { return context_ && context_->has_value(); }
    void set_context(const std::any* context) { context_ = context; }

private:
    const httplib::Request& raw_;
    const std::any* context_ = nullptr;
    std::map<std::string, std::string> path_params_;
    std::multimap<std::string, std::string> query_;
    std::multimap<std::string, std::string> form_;
    std::map<std::string, UploadedFile> files_;
    mutable std::optional<Json> json_;
};

struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    // Work run on the background pool once the handler has answered.
    std::vector<std::function<void()>> background;

    Response& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Response& after(std::function<void()> task) {
        background.push_back(std::move(task));
        return *this;
    }
};

Response json(const Json& body, int status = 200);
Response html(std::string body, int status = 200);
Response text(std::string body, int status = 200);
Response redirect(std::string location, int status = 303);
Response no_content();
// A file download with Content-Disposition.
Response download(std::string content, std::string filename, std::string content_type);

// `url` with the given query parameters appended, each URL-encoded.
std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params);
std::string url_encode(std::string_view s);
std::string url_decode(std::string_view s);
std::string html_escape(std::string_view s);

// Reads a boolean word in any letter case.
std::optional<bool> parse_bool_word(std::string_view s);

}  // namespace qv::web
