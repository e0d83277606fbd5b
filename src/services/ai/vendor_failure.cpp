/*
 * Turns a failed vendor call into readable text and then into a provider exception. status_failure
 * builds the record for an error response and gets the vendor's words from the body through
 * vendor_error_message. throw_api_failure picks the exception class from the kind and status, and
 * api_failure_kind gives that class as a name without throwing.
 */
#include "services/ai/vendor_failure.hpp"

#include "core/text.hpp"
#include "services/ai/provider.hpp"

#include <nlohmann/json.hpp>

namespace qv::services::ai {

std::string vendor_error_message(std::string_view body) {
    // With exceptions off, text that is no JSON gives a discarded value, which is not an object,
    // so an HTML error page falls through to the plain-text return.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        if (auto e = parsed.find("error"); e != parsed.end()) {
            if (e->is_string()) return e->get<std::string>();
            if (e->is_object()) {
                if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
            }
        }
        // Also reached when "error" is an object without a text message, or is neither text nor
        // object.
        if (auto m = parsed.find("message"); m != parsed.end() && m->is_string()) return m->get<std::string>();
    }
    return core::utf8_truncate(core::replace_invalid_utf8(core::trim_view(body)), 200);
}

VendorFailure status_failure(int status, std::string_view body) {
    VendorFailure f{VendorFailure::Kind::status, status, "Error code: " + std::to_string(status)};
    if (auto message = vendor_error_message(body); !message.empty()) f.text += " - " + message;
    return f;
}

void throw_api_failure(const VendorFailure& failure, const std::string& provider) {
    using Kind = VendorFailure::Kind;
    if (failure.kind == Kind::status && failure.status == 401) {
        throw ProviderAuthError("Invalid API key: " + failure.text, provider);
    }
    if (failure.kind == Kind::status && failure.status == 429) {
        throw ProviderRateLimitError("Rate limit exceeded: " + failure.text, provider);
    }
    if (failure.kind == Kind::setup) throw ProviderError("Unexpected error: " + failure.text, provider);
    throw ProviderError("API error: " + failure.text, provider);
}

}  // namespace qv::services::ai

namespace qv::services::ai {

// These conditions must stay in step with throw_api_failure, or a log line names a different error
// from the one raised.
std::string api_failure_kind(const VendorFailure& failure) {
    if (failure.kind == VendorFailure::Kind::status && failure.status == 401) return "ProviderAuthError";
    if (failure.kind == VendorFailure::Kind::status && failure.status == 429) return "ProviderRateLimitError";
    return "ProviderError";
}

}  // namespace qv::services::ai
