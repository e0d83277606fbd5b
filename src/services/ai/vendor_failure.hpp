#pragma once
// What went wrong on the way to a vendor, before it is turned into the
// vendor's ProviderError, and the texts that describe it. Texts never carry
// the request's address or key.
#include <string>
#include <string_view>

namespace qv::services::ai {

struct VendorFailure {
    enum class Kind {
        status,     // the vendor answered with an error status
        transport,  // no answer: connection refused, time-out, TLS failure
        answer,     // an answer that is no JSON, or not of the expected shape
        setup,      // the request could not be made at all (a bad base address)
    };
    Kind kind = Kind::setup;
    int status = 0;    // for Kind::status
    std::string text;  // the error text ({error} in the provider messages)
};

// The vendor's own message in an error body ({"error": {"message": …}},
// {"error": "…"} or {"message": …}); else the start of the body (at most 200
// characters, invalid UTF-8 replaced); empty for an empty body.
std::string vendor_error_message(std::string_view body);

// "Error code: {status} - {vendor message}" (without " - …" for an empty body).
VendorFailure status_failure(int status, std::string_view body);

// Anthropic and OpenAI: 401 → ProviderAuthError "Invalid API key: {text}",
// 429 → ProviderRateLimitError "Rate limit exceeded: {text}", any other
// status, transport or answer failure → ProviderError "API error: {text}",
// a request that could not be made → ProviderError "Unexpected error: {text}".
[[noreturn]] void throw_api_failure(const VendorFailure& failure, const std::string& provider);

}  // namespace qv::services::ai

namespace qv::services::ai {

// The name of the error throw_api_failure raises for `failure`
// ("ProviderAuthError", "ProviderRateLimitError" or "ProviderError"), for log lines.
std::string api_failure_kind(const VendorFailure& failure);

}  // namespace qv::services::ai
