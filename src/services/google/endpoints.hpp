#pragma once
// Where every Google call goes. By default Google's own hosts; with a base
// address set (GOOGLE_API_BASE_URL), every endpoint — the consent page
// included — is that one address followed by Google's own path, which is
// what a local fake or a proxy needs.
#include <string>
#include <string_view>

namespace qv::core {
struct QuorvellaConfig;
}

namespace qv::services::google {

struct GoogleEndpoints {
    std::string authorization;  // …/o/oauth2/auth (opened in the user's browser)
    std::string token;          // …/token
    std::string revoke;         // …/revoke
    std::string userinfo;       // …/oauth2/v2/userinfo
    std::string gmail;          // …/gmail/v1 (followed by /users/me/…)
    std::string calendar;       // …/calendar/v3
    std::string people;         // …/v1 (followed by /people/…, /contactGroups/…, /otherContacts)
    std::string tasks;          // …/tasks/v1

    // Google's hosts for an empty base or the default one
    // (https://www.googleapis.com); otherwise the base (trailing slashes
    // dropped) with each path.
    static GoogleEndpoints from_base(std::string_view base);
    // From the configuration's google_api_base_url.
    static GoogleEndpoints from_config(const core::QuorvellaConfig& config);
};

}  // namespace qv::services::google
