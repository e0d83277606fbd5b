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

#include "core/errors.hpp"
#include "db/uuid.hpp"

namespace httplib {
struct Request;
}

namespace qv::web {

using Json = nlohmann::ordered_json;

// A handler-level answer with a status of its own and {"detail": text}. The
// error kinds of core/errors.hpp are the rule (services raise them, the
// dispatcher maps them); this is for the few answers a Part gives in a status
// no kind stands for, or where a handler names the status itself.
class HttpError : public core::Error {
public:
    HttpError(int status, const std::string& detail) : core::Error(status, detail) {}
};

// A validation failure of one input field: 422 with a detail list that names
// where the field was (["query", "per_page"], ["body", "name"], ["path", "id"]).
core::ValidationError validation_error(std::string_view where, std::string_view field, std::string_view type,
                                       std::string msg, const std::optional<Json>& input = std::nullopt);

// The body of a request as the server read it: the raw bytes, or the parts of
// a multipart form.
struct BodyPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};
struct RequestBody {
    std::string data;
    std::vector<BodyPart> parts;
};

// The deepest nesting of lists and objects a JSON body may have.
inline constexpr int kMaxJsonDepth = 256;
// Parses a JSON body: syntax errors, invalid UTF-8, texts holding a NUL and
// nesting deeper than kMaxJsonDepth answer 422 without echoing the input.
Json parse_json_body(std::string_view text);

// The list of texts in `body[field]` (a JSON object), or 422 naming the field;
// an absent or null field is an empty list unless `required`.
std::vector<std::string> json_text_list(const Json& body, const char* field, bool required);

struct UploadedFile {
    std::string filename;
    std::string content_type;
    std::string content;
};

class Request {
public:
    Request(const httplib::Request& raw, std::map<std::string, std::string> path_params, RequestBody body = {});

    // Every text input (path parameters, query names and values, form field
    // names and values, file names) must be valid UTF-8 without NUL bytes;
    // the first one that is not answers 422. File contents are not checked.
    void check_text_inputs() const;

    const std::string& method() const;
    const std::string& path() const;
    // The path with its query string, as the client sent it.
    const std::string& target() const;
    std::optional<std::string> header(std::string_view name) const;
    // The port of this server the request came in on (-1 when unknown).
    int local_port() const;
    // The client's network address as the connection gives it (empty when unknown).
    const std::string& remote_addr() const;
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

    // The JSON body; 415 unless the Content-Type is application/json (a
    // charset parameter is allowed), 422 when it is missing or no JSON.
    const Json& json() const;
    // The same, but a missing or malformed body is no error: nothing.
    std::optional<Json> try_json() const;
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
    void require_json_content_type() const;

    const httplib::Request& raw_;
    const std::any* context_ = nullptr;
    std::map<std::string, std::string> path_params_;
    RequestBody body_;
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
// A 303 to `location` with `message` in its query: the page it leads to shows
// the text once as a notice (static/js/ui.js), also after an HTMX form.
Response redirect_with_message(std::string location, std::string_view message);
Response no_content();
// A file download with Content-Disposition.
Response download(std::string content, const std::string& filename, std::string content_type);

// `url` with the given query parameters appended, each URL-encoded.
std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params);
std::string url_encode(std::string_view s);
std::string url_decode(std::string_view s);
std::string html_escape(std::string_view s);

// Reads a boolean word in any letter case.
std::optional<bool> parse_bool_word(std::string_view s);

}  // namespace qv::web
