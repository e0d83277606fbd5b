#pragma once
// The OAuth credential of one Google account: the object stored (encrypted)
// in google_accounts.credentials_encrypted, and the credential our Google
// clients call with, rebuilt from that object before each service is made.
//
// Stored object, exactly these keys in this order:
//   {"token", "refresh_token", "token_uri", "client_id", "client_secret", "scopes", "expiry"}
// expiry is ISO 8601 in UTC without an offset ("2024-05-01T12:00:00.250000"), or null.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/timestamp.hpp"

namespace qv::services::google {

// The 23 OAuth scopes the program asks for, in order: Gmail, Calendar,
// Contacts, user info, People fields, Tasks. Scope names are identifiers and
// stay Google's own whatever base address the calls go to.
extern const std::vector<std::string> ALL_SCOPES;
// The features' default scope lists: all the same 23 scopes.
extern const std::vector<std::string>& GMAIL_SCOPES;
extern const std::vector<std::string>& CALENDAR_SCOPES;
extern const std::vector<std::string>& CONTACTS_SCOPES;
extern const std::vector<std::string>& TASKS_SCOPES;

struct GoogleCredentials {
    std::optional<std::string> token;  // access token
    std::optional<std::string> refresh_token;
    std::string token_uri;  // where the access token is renewed
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
    std::vector<std::string> scopes;
    // When the access token runs out; unknown for a rebuilt credential until
    // it has been renewed.
    std::optional<db::Timestamp> expiry;

    // The stored object: the seven keys in their order, an empty scope list
    // when there are none.
    nlohmann::ordered_json to_json() const;
};

// "YYYY-MM-DDTHH:MM:SS" with ".ffffff" when the microseconds are not zero.
std::string expiry_text(db::Timestamp t);
// The stored expiry of an object, or nullopt when absent, null or unreadable.
std::optional<db::Timestamp> stored_expiry(const nlohmann::json& object);

// What a rebuild falls back to when the stored object lacks a key.
struct CredentialDefaults {
    std::string token_uri;                     // Google's token endpoint
    std::optional<std::string> client_id;      // null for the feature services,
    std::optional<std::string> client_secret;  // the configured client for the OAuth service
    const std::vector<std::string>* scopes = &ALL_SCOPES;
};

// Rebuilds a credential from a stored object: token and refresh token as
// stored, token_uri / client_id / client_secret from the defaults when the
// key is absent, `scopes` from the defaults only when the key is absent (a
// stored empty list stays empty), no expiry. Values of the wrong type count
// as absent. Throws std::invalid_argument when `object` is no JSON object.
GoogleCredentials rebuild_credentials(const nlohmann::json& object, const CredentialDefaults& defaults);

}  // namespace qv::services::google
