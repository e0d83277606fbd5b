/*
 * Derives the addresses of the Google services from one configured base text.
 */
#include "services/google/endpoints.hpp"

#include "core/config.hpp"
#include "core/text.hpp"

namespace qv::services::google {

GoogleEndpoints GoogleEndpoints::from_base(std::string_view base) {
    // Blanks and slashes go first, so the comparison below also recognises the default base
    // written with a trailing slash, and a base of just "/" counts as empty.
    auto b = core::trim(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    if (b.empty() || b == "https://www.googleapis.com") {
        return {
            "https://accounts.google.com/o/oauth2/auth", "https://oauth2.googleapis.com/token",
            "https://oauth2.googleapis.com/revoke",      "https://www.googleapis.com/oauth2/v2/userinfo",
            "https://gmail.googleapis.com/gmail/v1",     "https://www.googleapis.com/calendar/v3",
            "https://people.googleapis.com/v1",          "https://tasks.googleapis.com/tasks/v1",
        };
    }
    // The values follow the field order of GoogleEndpoints; all are strings, so a swapped pair
    // would still compile.
    return {b + "/o/oauth2/auth", b + "/token",       b + "/revoke", b + "/oauth2/v2/userinfo",
            b + "/gmail/v1",      b + "/calendar/v3", b + "/v1",     b + "/tasks/v1"};
}

GoogleEndpoints GoogleEndpoints::from_config(const core::QuorvellaConfig& config) {
    return from_base(config.google_api_base_url);
}

}  // namespace qv::services::google
