#pragma once
// Failures of Google calls. Every Google call of the program fails with one
// of these, so callers can tell a refusal by its HTTP status and text (the
// contacts and label services classify "401"/"invalid_grant", "403", "404",
// "409"), and the dispatcher answers an escaped one with 401 (credentials
// refused), 503 (Google unreachable) or 502 (any other refusal).
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace qv::services::google {

class GoogleError : public core::Error {
public:
    GoogleError(core::ErrorKind kind, const std::string& text) : core::Error(kind, text) {}
};

// Google answered with an error status. what(): "Google API error <status>:
// <Google's message>" (the answer's error.message, else the start of its body).
class GoogleApiError : public GoogleError {
public:
    GoogleApiError(int status, std::string message, std::string reason = {});
    int google_status() const { return status_; }
    // Google's own error message and reason ("notFound", "invalid_grant", …).
    const std::string& message() const { return message_; }
    const std::string& reason() const { return reason_; }

private:
    int status_;
    std::string message_;
    std::string reason_;
};

// Google could not be reached or did not answer in time.
class GoogleUnreachableError : public GoogleError {
public:
    explicit GoogleUnreachableError(const std::string& text) : GoogleError(core::ErrorKind::unavailable, text) {}
};

// Google refused to renew an access token (revoked or expired refresh token,
// unknown client). what() begins with Google's error code, e.g.
// "invalid_grant: Token has been expired or revoked."
class GoogleTokenRefreshError : public GoogleError {
public:
    GoogleTokenRefreshError(int status, const std::string& text)
        : GoogleError(core::ErrorKind::unauthorized, text), status_(status) {}
    int google_status() const { return status_; }

private:
    int status_;
};

// Google's message and reason in an error answer: {"error": {"message", "errors": [{"reason"}], "status"}}
// of the APIs, {"error": "<code>", "error_description"} of the OAuth endpoints;
// any other body gives its first 200 characters as the message.
struct GoogleErrorBody {
    std::string message;
    std::string reason;
};
GoogleErrorBody parse_google_error(const std::string& body);

}  // namespace qv::services::google
