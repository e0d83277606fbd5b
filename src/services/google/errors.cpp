/*
 * Builds the error for a refused Google call and reads the explanation out of the answer's body.
 * The parser accepts both JSON shapes Google uses and falls back to the raw text, so it does not
 * throw on a body that is not JSON.
 */
#include "services/google/errors.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace qv::services::google {

namespace {
core::ErrorKind kind_of(int status) {
    return status == 401 ? core::ErrorKind::unauthorized : core::ErrorKind::upstream;
}
}  // namespace

// The base class is initialised before the members, so the message is read for the what() text
// before it is moved into message_.
GoogleApiError::GoogleApiError(int status, std::string message, std::string reason)
    : GoogleError(kind_of(status), "Google API error " + std::to_string(status) + ": " + message),
      status_(status),
      message_(std::move(message)),
      reason_(std::move(reason)) {}

GoogleErrorBody parse_google_error(const std::string& body) {
    GoogleErrorBody out;
    // With exceptions off, bad JSON gives a discarded value, which is no object and so drops
    // through to the fallback at the end.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object()) {
        auto e = j.find("error");
        if (e != j.end() && e->is_object()) {
            if (auto m = e->find("message"); m != e->end() && m->is_string()) out.message = m->get<std::string>();
            if (auto errs = e->find("errors"); errs != e->end() && errs->is_array() && !errs->empty()) {
                const auto& first = (*errs)[0];
                if (first.is_object())
                    if (auto r = first.find("reason"); r != first.end() && r->is_string())
                        out.reason = r->get<std::string>();
            }
            // The status stands in only when the first entry of "errors" gave no reason.
            if (out.reason.empty())
                if (auto st = e->find("status"); st != e->end() && st->is_string()) out.reason = st->get<std::string>();
        } else if (e != j.end() && e->is_string()) {
            out.reason = e->get<std::string>();
            out.message = out.reason;
            if (auto d = j.find("error_description"); d != j.end() && d->is_string())
                out.message += ": " + d->get<std::string>();
        }
    }
    // This also serves a JSON answer without a message; an empty body leaves the message empty.
    if (out.message.empty()) out.message = core::utf8_truncate(core::replace_invalid_utf8(core::trim(body)), 200);
    return out;
}

}  // namespace qv::services::google
