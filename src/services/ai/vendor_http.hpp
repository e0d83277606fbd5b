#pragma once
// How the providers reach their vendor: the one HTTP client of the
// application, the vendor's base address (configurable, the real host by
// default) and the time-outs. A model answer may take minutes; a key test or
// a token count does not.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "services/ai/vendor_failure.hpp"

namespace qv::services::ai {

struct VendorEndpoint {
    const core::http::Client* http = nullptr;
    std::string base_url;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds chat_timeout{300'000};  // chat and stream
    std::chrono::milliseconds check_timeout{30'000};  // key tests, token counts
};

// A vendor call that did not give a usable answer. `body` is the answer's
// text for a refused call (Kind::status).
class VendorCallError : public std::runtime_error {
public:
    VendorCallError(VendorFailure failure, std::string body = {})
        : std::runtime_error(failure.text), failure_(std::move(failure)), body_(std::move(body)) {}
    const VendorFailure& failure() const { return failure_; }
    const std::string& body() const { return body_; }

private:
    VendorFailure failure_;
    std::string body_;
};

struct VendorCall {
    std::string method = "POST";
    std::string path;  // the vendor's own path (with its query, if any)
    const nlohmann::json* body = nullptr;
    core::http::Headers headers;
    std::chrono::milliseconds timeout{30'000};

    // A POST of `body` (kept by reference: it must outlive the call), or a GET.
    static VendorCall post(std::string path, const nlohmann::json& body, core::http::Headers headers,
                           std::chrono::milliseconds timeout) {
        return {"POST", std::move(path), &body, std::move(headers), timeout};
    }
    static VendorCall get(std::string path, core::http::Headers headers, std::chrono::milliseconds timeout) {
        return {"GET", std::move(path), nullptr, std::move(headers), timeout};
    }
};

// Sends the call and returns the answer as JSON; throws VendorCallError.
nlohmann::json call_vendor(const VendorEndpoint& endpoint, const VendorCall& call);

// Sends the call and hands the answer's body to `on_bytes` as it arrives;
// throws VendorCallError (for a refused call, after the body was read).
void stream_vendor(const VendorEndpoint& endpoint, const VendorCall& call,
                   const std::function<void(std::string_view)>& on_bytes);

}  // namespace qv::services::ai
