/*
 * Turns a raw httplib request into typed inputs and builds the responses that handlers return. The
 * Request constructor sorts the query and any form body into multimaps, and the typed getters look
 * values up there, throwing a ValidationError that names the place and field when one does not
 * parse. A JSON body is parsed only when json() or try_json() asks for it. The constructor does
 * not check text for bad UTF-8 or NUL; that takes a separate call to check_text_inputs.
 */
#include "web/http.hpp"

#include "web/content_disposition.hpp"

#include "core/text.hpp"
#include "db/coerce.hpp"
#include "db/json_text.hpp"

#include <httplib.h>

#include <charconv>

namespace qv::web {

// The location is the place followed by the field; with an empty field it names the place alone,
// as for a body that is wrong as a whole.
core::ValidationError validation_error(std::string_view where, std::string_view field, std::string_view type,
                                       std::string msg, const std::optional<Json>& input) {
    std::vector<std::string> loc{std::string(where)};
    if (!field.empty()) loc.emplace_back(field);
    return core::ValidationError(std::move(loc), std::string(type), std::move(msg), input);
}

Json parse_json_body(std::string_view text) {
    auto invalid = [](const char* type, const char* msg) { return core::ValidationError({"body"}, type, msg); };
    // The parser itself is iterative; the depth is capped so that nothing
    // that walks the document later (dump, templates, destruction) recurses
    // without bound.
    struct Refused {
        // Carries a refusal out of the parser callback. It is not a Json::exception, so it keeps
        // its own type and message instead of turning into "json_invalid".
        const char* type;
        const char* msg;
    };
    auto check = [](int depth, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        // The outermost container starts at depth 0, so kMaxJsonDepth nested levels pass and the
        // next one is refused before it is built.
        if ((event == E::object_start || event == E::array_start) && depth >= kMaxJsonDepth)
            throw Refused{"json_too_deep", "JSON nesting is too deep"};
        if ((event == E::value || event == E::key) && parsed.is_string() &&
            parsed.get_ref<const std::string&>().find('\0') != std::string::npos)
            throw Refused{"string_nul", "Text must not contain NUL characters"};
        // Returning false would silently drop the value from the document.
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), check);
    } catch (const Refused& r) {
        throw invalid(r.type, r.msg);
    } catch (const Json::exception&) {
        throw invalid("json_invalid", "JSON decode error");
    }
}

std::vector<std::string> json_text_list(const Json& body, const char* field, bool required) {
    std::vector<std::string> out;
    if (!body.is_object())
        throw validation_error("body", "", "model_attributes_type", "Input should be a valid dictionary", body);
    auto it = body.find(field);
    // Null counts as missing. An empty array does not: it passes even when the field is required.
    if (it == body.end() || it->is_null()) {
        if (required) throw validation_error("body", field, "missing", "Field required");
        return out;
    }
    if (!it->is_array()) throw validation_error("body", field, "list_type", "Input should be a valid list", *it);
    for (const auto& v : *it) {
        // A single element that is not text refuses the whole list, and the error carries that
        // element.
        if (!v.is_string()) throw validation_error("body", field, "string_type", "Input should be a valid string", v);
        out.push_back(v.get<std::string>());
    }
    return out;
}

namespace {
// name=value pairs joined by '&', every pair kept (httplib's own parser drops
// repeated identical pairs, which repeated ids rely on).
void parse_pairs(const std::string& s, std::multimap<std::string, std::string>& out) {
    std::size_t i = 0;
    // After the last pair i becomes size + 1, which ends the loop. A trailing '&' leaves i equal
    // to size and yields an empty pair, which is skipped.
    while (i <= s.size()) {
        std::size_t j = s.find('&', i);
        if (j == std::string::npos) j = s.size();
        std::string pair = s.substr(i, j - i);
        if (!pair.empty()) {
            // Split at the first '=' and before decoding, so "a=b=c" gives "b=c" and an encoded
            // %26 or %3D stays part of the value. A name without '=' gets an empty value.
            auto eq = pair.find('=');
            std::string key = pair.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            out.emplace(httplib::detail::decode_url(key, true), httplib::detail::decode_url(value, true));
        }
        i = j + 1;
    }
}

// Integers and booleans follow the one coercion table (db/coerce.hpp).
std::optional<long long> to_int(std::string_view s) { return db::coerce::integer(s); }
}  // namespace

std::optional<bool> parse_bool_word(std::string_view s) { return db::coerce::boolean(s); }

Request::Request(const httplib::Request& raw, std::map<std::string, std::string> path_params, RequestBody body)
    : raw_(raw), path_params_(std::move(path_params)), body_(std::move(body)) {
    // Parsed from the raw target so that repeated identical pairs survive, as parse_pairs keeps
    // them.
    auto q = raw.target.find('?');
    if (q != std::string::npos) parse_pairs(raw.target.substr(q + 1), query_);
    const std::string ct = core::to_lower_ascii(raw.get_header_value("Content-Type"));
    // Only the start is compared, since parameters such as a charset or the multipart boundary may
    // follow.
    if (ct.rfind("application/x-www-form-urlencoded", 0) == 0) {
        parse_pairs(body_.data, form_);
    } else if (ct.rfind("multipart/form-data", 0) == 0) {
        for (auto& part : body_.parts) {
            // A part counts as a text field only when it has neither a file name nor a content
            // type; either one makes it a file.
            if (part.filename.empty() && part.content_type.empty())
                form_.emplace(part.name, part.content);
            else
                files_.emplace(part.name, UploadedFile{part.filename, part.content_type, part.content});
        }
    }
}

namespace {
void check_text(std::string_view where, const std::string& name, const std::string& value, bool check_name) {
    // The offending text is never echoed; the field is named when its name is itself clean.
    auto refuse = [&](bool name_clean) {
        std::vector<std::string> loc{std::string(where)};
        if (name_clean) loc.push_back(name);
        throw core::ValidationError(std::move(loc), "string_unicode",
                                    "Input should be valid UTF-8 text without NUL characters");
    };
    const bool name_clean = core::is_clean_text(name);
    // Path parameters are passed with check_name false, so only their value can be refused.
    if (check_name && !name_clean) refuse(false);
    if (!core::is_clean_text(value)) refuse(name_clean);
}
}  // namespace

// Of a file only its field name and file name are checked, since the content may be binary. JSON
// bodies are not covered here; parse_json_body refuses NUL itself.
void Request::check_text_inputs() const {
    for (const auto& [name, value] : path_params_) check_text("path", name, value, false);
    for (const auto& [name, value] : query_) check_text("query", name, value, true);
    for (const auto& [name, value] : form_) check_text("body", name, value, true);
    for (const auto& [name, file] : files_) check_text("body", name, file.filename, true);
}

const std::string& Request::method() const { return raw_.method; }
const std::string& Request::path() const { return raw_.path; }
const std::string& Request::target() const { return raw_.target; }
const std::string& Request::body() const { return body_.data; }

// A header that is present but empty gives an empty string, not nullopt.
std::optional<std::string> Request::header(std::string_view name) const {
    std::string n(name);
    if (!raw_.has_header(n.c_str())) return std::nullopt;
    return raw_.get_header_value(n.c_str());
}

bool Request::is_htmx() const { return header("HX-Request") == std::optional<std::string>("true"); }

const std::string& Request::path_param(std::string_view name) const {
    auto it = path_params_.find(std::string(name));
    // A logic_error rather than a ValidationError: asking for a name the route does not have is a
    // mistake in the handler, not in the client's input.
    if (it == path_params_.end()) throw std::logic_error("no path parameter " + std::string(name));
    return it->second;
}

db::Uuid Request::path_uuid(std::string_view name) const {
    auto u = db::Uuid::parse(path_param(name));
    if (!u) throw validation_error("path", name, "uuid_parsing", "Input should be a valid UUID", path_param(name));
    return *u;
}

long long Request::path_int(std::string_view name) const {
    auto v = to_int(path_param(name));
    if (!v) throw validation_error("path", name, "int_parsing", "Input should be a valid integer", path_param(name));
    return *v;
}

std::optional<std::string> Request::query(std::string_view name) const {
    auto it = query_.find(std::string(name));
    if (it == query_.end()) return std::nullopt;
    return it->second;
}

// Equal keys keep their insertion order in a multimap, so the values come back in the order of the
// query string.
std::vector<std::string> Request::query_all(std::string_view name) const {
    std::vector<std::string> out;
    auto [a, b] = query_.equal_range(std::string(name));
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
}

std::optional<long long> Request::query_int_opt(std::string_view name, std::optional<long long> min,
                                                std::optional<long long> max) const {
    auto s = query(name);
    // An empty value counts as absent, so "?page=" behaves like no page at all.
    if (!s || s->empty()) return std::nullopt;
    auto v = to_int(*s);
    if (!v)
        throw validation_error("query", name, "int_parsing",
                               "Input should be a valid integer, unable to parse string as an integer", *s);
    // Both bounds are inclusive, and an absent value is not tested against them.
    if (min && *v < *min)
        throw validation_error("query", name, "greater_than_equal",
                               "Input should be greater than or equal to " + std::to_string(*min), *s);
    if (max && *v > *max)
        throw validation_error("query", name, "less_than_equal",
                               "Input should be less than or equal to " + std::to_string(*max), *s);
    return v;
}

// The default is returned as given: with min 1, a sent "0" is refused but a default of 0 passes.
long long Request::query_int(std::string_view name, long long def, std::optional<long long> min,
                             std::optional<long long> max) const {
    auto v = query_int_opt(name, min, max);
    return v ? *v : def;
}

std::optional<bool> Request::query_bool(std::string_view name) const {
    auto s = query(name);
    if (!s || s->empty()) return std::nullopt;
    auto b = parse_bool_word(*s);
    if (!b) throw validation_error("query", name, "bool_parsing", "Input should be a valid boolean", *s);
    return b;
}

std::optional<db::Uuid> Request::query_uuid(std::string_view name) const {
    auto s = query(name);
    if (!s || s->empty()) return std::nullopt;
    auto u = db::Uuid::parse(*s);
    if (!u) throw validation_error("query", name, "uuid_parsing", "Input should be a valid UUID", *s);
    return u;
}

// An empty field reads as absent, as browsers send untouched inputs as empty text. Use
// has_form_field to tell a cleared field from one that was not sent.
std::optional<std::string> Request::form(std::string_view name) const {
    auto it = form_.find(std::string(name));
    if (it == form_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

bool Request::has_form_field(std::string_view name) const { return form_.count(std::string(name)) > 0; }

std::vector<std::string> Request::form_all(std::string_view name) const {
    std::vector<std::string> out;
    auto [a, b] = form_.equal_range(std::string(name));
    // Empty values are left out, so the result may be shorter than the number of fields sent.
    for (auto it = a; it != b; ++it)
        if (!it->second.empty()) out.push_back(it->second);
    return out;
}

// Built on form(), so a field sent empty is reported as missing too.
std::string Request::form_required(std::string_view name) const {
    auto v = form(name);
    if (!v) throw validation_error("body", name, "missing", "Field required");
    return *v;
}

std::optional<long long> Request::form_int(std::string_view name) const {
    auto s = form(name);
    if (!s) return std::nullopt;
    auto v = to_int(*s);
    if (!v)
        throw validation_error("body", name, "int_parsing",
                               "Input should be a valid integer, unable to parse string as an integer", *s);
    return v;
}

std::optional<bool> Request::form_bool(std::string_view name) const {
    auto s = form(name);
    if (!s) return std::nullopt;
    auto b = parse_bool_word(*s);
    if (!b) throw validation_error("body", name, "bool_parsing", "Input should be a valid boolean", *s);
    return b;
}

std::optional<db::Uuid> Request::form_uuid(std::string_view name) const {
    auto s = form(name);
    if (!s) return std::nullopt;
    auto u = db::Uuid::parse(*s);
    if (!u) throw validation_error("body", name, "uuid_parsing", "Input should be a valid UUID", *s);
    return u;
}

// The pointer refers into this Request and must not be used after it is gone; null means no such
// file part.
const UploadedFile* Request::file(std::string_view name) const {
    auto it = files_.find(std::string(name));
    return it == files_.end() ? nullptr : &it->second;
}

void Request::require_json_content_type() const {
    const std::string ct = raw_.get_header_value("Content-Type");
    // Compares only what precedes the first ';', trimmed and in lower case, so "Application/JSON;
    // charset=utf-8" passes.
    const std::string media = core::to_lower_ascii(core::trim_view(std::string_view(ct).substr(0, ct.find(';'))));
    if (media != "application/json") throw core::UnsupportedMedia("Content-Type must be application/json");
}

// Parses on the first call and keeps the document for later ones. The content type is tested
// first, so a wrong one is reported even when the body is empty. A failed parse stores nothing,
// and the next call throws again.
const Json& Request::json() const {
    if (!json_) {
        require_json_content_type();
        if (body_.data.empty()) throw validation_error("body", "", "missing", "Field required");
        json_ = parse_json_body(body_.data);
    }
    return *json_;
}

std::optional<Json> Request::try_json() const {
    // Outside the try on purpose of the result: a wrong content type still throws, while an empty,
    // malformed or too deeply nested body gives nullopt.
    require_json_content_type();
    if (body_.data.empty()) return std::nullopt;
    try {
        return json();
    } catch (const core::ValidationError&) {
        return std::nullopt;
    }
}

int Request::local_port() const { return raw_.local_port; }
const std::string& Request::remote_addr() const { return raw_.remote_addr; }

Json Request::template_view() const {
    Json q = Json::object();
    // An object holds one value per name, so the last of several repeated ones wins: "?id=1&id=2"
    // shows 2.
    for (const auto& [k, v] : query_) q[k] = v;
    return Json{{"method", raw_.method},
                {"path", raw_.path},
                {"url", raw_.target},
                {"query", std::move(q)},
                {"is_htmx", is_htmx()}};
}

Response json(const Json& body, int status) {
    Response r;
    r.status = status;
    db::append_json(r.body, body);  // the library's dump, written without its stream layer
    r.content_type = "application/json";
    return r;
}

// Leaves content_type at the default a Response starts with, unlike text().
Response html(std::string body, int status) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Response text(std::string body, int status) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "text/plain; charset=utf-8";
    return r;
}

Response redirect(std::string location, int status) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

Response redirect_with_message(std::string location, std::string_view message) {
    return redirect(with_query(std::move(location), {{"message", std::string(message)}}));
}

Response no_content() {
    Response r;
    r.status = 204;
    // A 204 answer has no body, so the default content type is removed.
    r.content_type.clear();
    return r;
}

Response download(std::string content, const std::string& filename, std::string content_type) {
    Response r;
    r.body = std::move(content);
    r.content_type = std::move(content_type);
    // The file name may hold quotes, line breaks or non-ASCII text; attachment_disposition drops
    // or encodes what a header cannot carry.
    r.headers.emplace_back("Content-Disposition", attachment_disposition(filename));
    return r;
}

std::string url_encode(std::string_view s) { return core::url_encode(s); }
std::string url_decode(std::string_view s) { return core::url_decode(s, true); }
std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params) {
    return core::with_query(std::move(url), params);
}
std::string html_escape(std::string_view s) { return core::html_escape(s); }

}  // namespace qv::web
