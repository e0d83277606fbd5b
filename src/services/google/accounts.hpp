#pragma once
// The credential of a Google account as stored: the seven-key object (see
// credentials.hpp) encrypted with the process's encryption service into
// google_accounts.credentials_encrypted, so neither token nor the client
// secret stands in the database in clear.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/value.hpp"
#include "models/google_account.hpp"
#include "services/google/credentials.hpp"
#include "services/google/endpoints.hpp"

namespace qv::services {
class EncryptionService;
}

namespace qv::services::google {

// The encryption service is the application's (AppContext::encryption(),
// which throws EncryptionKeyError while no key is configured).
//
// A new account row (not yet written) with the credential object encrypted.
models::GoogleAccount create_with_credentials(EncryptionService& encryption, std::string email,
                                              const GoogleCredentials& credentials,
                                              std::optional<std::string> display_name = std::nullopt,
                                              std::optional<db::StringList> scopes = std::nullopt);
// Replaces the stored object; the caller writes and commits.
void set_credentials(EncryptionService& encryption, models::GoogleAccount& account,
                     const GoogleCredentials& credentials);
// The decrypted object. Throws EncryptionKeyError (no key) or DecryptionError
// (another key, damaged text, no JSON).
nlohmann::json get_credentials(EncryptionService& encryption, const models::GoogleAccount& account);

// The credential every Google feature calls with: the stored object rebuilt
// with Google's token endpoint when it names none, the client id and secret
// as stored (null when absent), the full scope list when it has no "scopes",
// and no expiry. A token renewed during calls lives only in the returned
// object. Failures of get_credentials pass through.
GoogleCredentials build_account_credentials(EncryptionService& encryption, const models::GoogleAccount& account,
                                            const GoogleEndpoints& endpoints);

}  // namespace qv::services::google
