#pragma once
// The one error family. Services (and models) raise these; the dispatcher
// turns them into the status and {"detail": …} answer in one place, so a
// handler only catches where a page must answer differently (a form shown
// again with its error, a fragment with an inline message).
//
//   throw core::NotFound("Person not found");          // 404
//   throw core::Invalid("Cannot merge a person into themselves");  // 400
//
// Feature error names stay as subclasses that carry their kind:
//   class PersonNotFoundError : public PersonMergeError { … kind not_found … };
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::core {

enum class ErrorKind {
    invalid,            // 400: bad input or a broken rule
    unauthorized,       // 401: an outside service refused our credentials
    forbidden,          // 403
    not_found,          // 404
    conflict,           // 409: the state forbids it (a timer already running, a name taken)
    gone,               // 410
    too_large,          // 413
    unsupported_media,  // 415
    validation,         // 422: field errors, see ValidationError
    upstream,           // 502: an outside service failed or answered nonsense
    unavailable,        // 503: an outside service is unreachable or not configured
    internal,           // 500
};

// The HTTP status a kind is answered with, and the kind of a status (any
// status without a kind of its own is `internal`).
int http_status(ErrorKind kind);
ErrorKind kind_for_status(int status);
std::string_view kind_name(ErrorKind kind);

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& detail)
        : std::runtime_error(detail), kind_(kind), status_(http_status(kind)) {}
    ErrorKind kind() const { return kind_; }
    // The status the error is answered with; the kind's, unless a handler
    // chose another one (web::HttpError).
    int status() const { return status_; }
    std::string detail() const { return what(); }

protected:
    Error(int status, const std::string& detail)
        : std::runtime_error(detail), kind_(kind_for_status(status)), status_(status) {}

private:
    ErrorKind kind_;
    int status_;
};

struct Invalid : Error {
    explicit Invalid(const std::string& d) : Error(ErrorKind::invalid, d) {}
};
struct Unauthorized : Error {
    explicit Unauthorized(const std::string& d) : Error(ErrorKind::unauthorized, d) {}
};
struct Forbidden : Error {
    explicit Forbidden(const std::string& d) : Error(ErrorKind::forbidden, d) {}
};
struct NotFound : Error {
    explicit NotFound(const std::string& d) : Error(ErrorKind::not_found, d) {}
};
struct Conflict : Error {
    explicit Conflict(const std::string& d) : Error(ErrorKind::conflict, d) {}
};
struct Gone : Error {
    explicit Gone(const std::string& d) : Error(ErrorKind::gone, d) {}
};
struct Upstream : Error {
    explicit Upstream(const std::string& d) : Error(ErrorKind::upstream, d) {}
};
struct Unavailable : Error {
    explicit Unavailable(const std::string& d) : Error(ErrorKind::unavailable, d) {}
};
struct TooLarge : Error {
    explicit TooLarge(const std::string& d) : Error(ErrorKind::too_large, d) {}
};
struct UnsupportedMedia : Error {
    explicit UnsupportedMedia(const std::string& d) : Error(ErrorKind::unsupported_media, d) {}
};

// One failed field of an input: where it was (["body", "name"], ["query",
// "per_page"], ["path", "id"]; a list index is written as its digits,
// ["body", "ids", "2"], and answered as a number), what is wrong, a
// machine-readable type ("missing", "string_too_long", "int_parsing", …) and
// the input. The input is echoed only when it is small: a text of at most 200
// bytes of valid UTF-8, a number, a boolean, or a flat list or object of at
// most 20 such values; anything larger, deeper or not valid text is left out
// of the answer.
struct FieldError {
    std::vector<std::string> loc;
    std::string msg;
    std::string type;
    std::optional<nlohmann::ordered_json> input;
};

// 422 with the list of field errors as the detail.
class ValidationError : public Error {
public:
    explicit ValidationError(std::vector<FieldError> errors);
    ValidationError(std::vector<std::string> loc, std::string type, std::string msg,
                    std::optional<nlohmann::ordered_json> input = std::nullopt);
    const std::vector<FieldError>& errors() const { return errors_; }
    // [{"type", "loc", "msg", "input"?}, …]
    nlohmann::ordered_json detail_json() const;

private:
    std::vector<FieldError> errors_;
};

}  // namespace qv::core
