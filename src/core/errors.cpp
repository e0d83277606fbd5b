/*
 * Maps error kinds to HTTP statuses and names, and builds the validation error with its JSON
 * detail list. Both constructors end in the same path: the field errors are joined into one
 * message, then inputs unfit for echoing are dropped before the list is stored. detail_json can
 * therefore copy the remaining inputs without checking them again.
 */
#include "core/errors.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace qv::core {

int http_status(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::invalid: return 400;
    case ErrorKind::unauthorized: return 401;
    case ErrorKind::forbidden: return 403;
    case ErrorKind::not_found: return 404;
    case ErrorKind::conflict: return 409;
    case ErrorKind::gone: return 410;
    case ErrorKind::too_large: return 413;
    case ErrorKind::unsupported_media: return 415;
    case ErrorKind::validation: return 422;
    case ErrorKind::upstream: return 502;
    case ErrorKind::unavailable: return 503;
    case ErrorKind::internal: return 500;
    }
    // Reached only by a value outside the enumeration; with no default label, compilers can warn
    // when a new kind has no case.
    return 500;
}

// Reverses http_status for the listed codes. Others lose their number: 504 becomes internal, which
// http_status answers with 500.
ErrorKind kind_for_status(int status) {
    switch (status) {
    case 400: return ErrorKind::invalid;
    case 401: return ErrorKind::unauthorized;
    case 403: return ErrorKind::forbidden;
    case 404: return ErrorKind::not_found;
    case 409: return ErrorKind::conflict;
    case 410: return ErrorKind::gone;
    case 413: return ErrorKind::too_large;
    case 415: return ErrorKind::unsupported_media;
    case 422: return ErrorKind::validation;
    case 502: return ErrorKind::upstream;
    case 503: return ErrorKind::unavailable;
    default: return ErrorKind::internal;
    }
}

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::invalid: return "invalid";
    case ErrorKind::unauthorized: return "unauthorized";
    case ErrorKind::forbidden: return "forbidden";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::conflict: return "conflict";
    case ErrorKind::gone: return "gone";
    case ErrorKind::too_large: return "too_large";
    case ErrorKind::unsupported_media: return "unsupported_media";
    case ErrorKind::validation: return "validation";
    case ErrorKind::upstream: return "upstream";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::internal: return "internal";
    }
    return "internal";
}

namespace {
using OJson = nlohmann::ordered_json;

// Measured in bytes, so text outside ASCII reaches the limit with fewer characters.
constexpr std::size_t kMaxEchoedText = 200;
constexpr std::size_t kMaxEchoedItems = 20;

bool small_scalar(const OJson& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // Invalid UTF-8 is refused because nlohmann's dump throws on it by default.
        return s.size() <= kMaxEchoedText && is_valid_utf8(s);
    }
    return v.is_primitive();
}

// Whether a value may be echoed in an answer (see FieldError).
bool echoable(const OJson& v) {
    if (v.is_array() || v.is_object()) {
        if (v.size() > kMaxEchoedItems) return false;
        for (auto it = v.begin(); it != v.end(); ++it) {
            // The is_object test must come first, since key() throws on an array's iterator.
            if (v.is_object() && (it.key().size() > kMaxEchoedText || !is_valid_utf8(it.key()))) return false;
            // Only one level of nesting passes: [1, 2] is echoable, [[1], 2] is not, as
            // small_scalar refuses containers.
            if (!small_scalar(*it)) return false;
        }
        return true;
    }
    return small_scalar(v);
}

bool all_digits(const std::string& s) {
    // One to nine digits, so std::stoll in detail_json can neither fail nor overflow.
    return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string summary(const std::vector<FieldError>& errors) {
    std::string s = "Validation failed";
    for (const auto& e : errors) {
        s += "; ";
        // The parts "body" and "email" with the message "Field required" give "; body.email: Field
        // required".
        for (std::size_t i = 0; i < e.loc.size(); ++i) s += (i ? "." : "") + e.loc[i];
        s += ": " + e.msg;
    }
    // loc and msg are joined unchecked, so the whole text is repaired once here.
    return replace_invalid_utf8(s);
}

std::vector<FieldError> without_large_inputs(std::vector<FieldError> errors) {
    for (auto& e : errors)
        if (e.input && !echoable(*e.input)) e.input.reset();
    return errors;
}
}  // namespace

// The base is initialised before the member, so summary reads the errors before they are moved
// away.
ValidationError::ValidationError(std::vector<FieldError> errors)
    : Error(ErrorKind::validation, summary(errors)), errors_(without_large_inputs(std::move(errors))) {}

// The parameters run type, msg but FieldError is filled msg, type; both are strings, so a swap
// would still compile.
ValidationError::ValidationError(std::vector<std::string> loc, std::string type, std::string msg,
                                 std::optional<nlohmann::ordered_json> input)
    : ValidationError(
          std::vector<FieldError>{FieldError{std::move(loc), std::move(msg), std::move(type), std::move(input)}}) {}

nlohmann::ordered_json ValidationError::detail_json() const {
    // Starting from array() makes an empty error list come out as [] and not null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : errors_) {
        nlohmann::ordered_json item;
        item["type"] = e.type;
        auto loc = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < e.loc.size(); ++i) {
            // Positions in a list become numbers: "body", "items", "3" gives ["body", "items", 3].
            // The first part stays text even when it is all digits.
            if (i > 0 && all_digits(e.loc[i]))
                loc.push_back(std::stoll(e.loc[i]));
            else
                loc.push_back(e.loc[i]);
        }
        item["loc"] = std::move(loc);
        item["msg"] = e.msg;
        // A dropped or absent input leaves the key out, while an input that is JSON null is still
        // written as null.
        if (e.input) item["input"] = *e.input;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace qv::core
