/*
 * Sends one request to a vendor and gives back the answer, either whole as a JSON object or piece
 * by piece to a callback. Both ways build the request with make_request, send it through the
 * endpoint's client, and turn client errors and error statuses into VendorCallError. The failure
 * record inside that exception tells at which stage the call broke. Nothing is kept between calls.
 */
#include "services/ai/vendor_http.hpp"

#include "core/text.hpp"

#include <exception>

namespace qv::services::ai {

namespace {

using Kind = VendorFailure::Kind;

core::http::Request make_request(const VendorEndpoint& endpoint, const VendorCall& call, const char* accept) {
    // These checks run before anything is sent, so a missing client or an unusable address is
    // reported as a setup failure and not as a connection problem.
    if (!endpoint.http) throw VendorCallError({Kind::setup, 0, "No HTTP client configured"});
    const auto base = core::trim(endpoint.base_url);
    if (!core::istarts_with_ascii(base, "http://") && !core::istarts_with_ascii(base, "https://")) {
        throw VendorCallError({Kind::setup, 0, "The vendor's base address is not an http(s) address"});
    }
    core::http::Request r;
    r.method = call.method;
    r.url = core::http::join_url(base, call.path);
    r.headers = call.headers;
    if (call.body) {
        // The replace handler swaps invalid UTF-8 in the body's strings for the replacement
        // character; the default handler would throw here instead.
        r.body = call.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        r.headers.emplace_back("Content-Type", "application/json");
    }
    r.headers.emplace_back("Accept", accept);
    r.connect_timeout = endpoint.connect_timeout;
    r.timeout = call.timeout;
    // Both callers test for status 400 and above themselves, because they need the body of a
    // refusal to build the error text.
    r.accept_error_status = true;
    return r;
}

// Transport failures in the words the vendors' own clients use; never the
// address (it may carry a key) nor a header.
[[noreturn]] void rethrow_transport(const core::http::Error& e) {
    switch (e.kind()) {
    case core::http::Error::Kind::timeout: throw VendorCallError({Kind::transport, 0, "Request timed out."});
    case core::http::Error::Kind::unreachable: throw VendorCallError({Kind::transport, 0, "Connection error."});
    default: throw VendorCallError({Kind::answer, 0, "The answer could not be read."});
    }
}

}  // namespace

nlohmann::json call_vendor(const VendorEndpoint& endpoint, const VendorCall& call) {
    auto request = make_request(endpoint, call, "application/json");
    core::http::Response response;
    try {
        response = endpoint.http->send(request);
    } catch (const core::http::Error& e) {
        rethrow_transport(e);
    }
    if (response.status >= 400) {
        throw VendorCallError(status_failure(static_cast<int>(response.status), response.body), response.body);
    }
    auto answer = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
    // Valid JSON that is not an object, such as a list or a bare number, is refused too, so
    // callers can look up keys without checking the type first.
    if (answer.is_discarded() || !answer.is_object()) {
        throw VendorCallError({Kind::answer, 0, "The answer is not a JSON object."});
    }
    return answer;
}

void stream_vendor(const VendorEndpoint& endpoint, const VendorCall& call,
                   const std::function<void(std::string_view)>& on_bytes) {
    auto request = make_request(endpoint, call, "text/event-stream");
    // (The client keeps the body of a refused call whole instead of streaming it.)
    // A failure of the reader stops the transfer; it is raised once the
    // client has returned (never through the transfer's own callbacks).
    std::exception_ptr failed;
    // Returning false asks the client to stop the transfer; the exception waits in `failed`
    // meanwhile.
    request.on_body = [&](std::string_view chunk) {
        try {
            on_bytes(chunk);
        } catch (...) {
            failed = std::current_exception();
            return false;
        }
        return true;
    };
    core::http::Response response;
    try {
        response = endpoint.http->send(request);
    } catch (const core::http::Error& e) {
        // A transfer stopped by the reader can come back as invalid_response, and then the
        // reader's own exception is the real cause. A time-out or lost connection is still
        // reported as such.
        if (failed && e.kind() == core::http::Error::Kind::invalid_response) std::rethrow_exception(failed);
        rethrow_transport(e);
    }
    if (response.status >= 400) {
        throw VendorCallError(status_failure(static_cast<int>(response.status), response.body), response.body);
    }
    // Covers a client that returns normally after the reader stopped it; without this the reader's
    // failure would be lost.
    if (failed) std::rethrow_exception(failed);
}

}  // namespace qv::services::ai
