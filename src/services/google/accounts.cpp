/*
 * Moves Google credentials in and out of an account model, where they are held only as one
 * encrypted token. Writing goes from credentials to JSON to token, and reading goes back the same
 * way before usable credentials are rebuilt. The functions work on the objects passed in and do
 * not save anything to the database.
 */
#include "services/google/accounts.hpp"

#include "services/encryption.hpp"

namespace qv::services::google {

models::GoogleAccount create_with_credentials(EncryptionService& encryption, std::string email,
                                              const GoogleCredentials& credentials,
                                              std::optional<std::string> display_name,
                                              std::optional<db::StringList> scopes) {
    models::GoogleAccount a;
    a.email = std::move(email);
    a.display_name = std::move(display_name);
    // Scopes that were not given are stored as an empty list.
    a.scopes = std::move(scopes).value_or(db::StringList{});
    set_credentials(encryption, a, credentials);
    return a;
}

void set_credentials(EncryptionService& encryption, models::GoogleAccount& account,
                     const GoogleCredentials& credentials) {
    // Replaces the whole stored token. If encryption throws, the assignment is never reached and
    // the account keeps its former credentials.
    account.credentials_encrypted = encryption.encrypt_json(credentials.to_json());
}

// A token made with another key, or altered since, ends in DecryptionError, which also reaches
// callers of build_account_credentials.
nlohmann::json get_credentials(EncryptionService& encryption, const models::GoogleAccount& account) {
    return encryption.decrypt_json(account.credentials_encrypted);
}

GoogleCredentials build_account_credentials(EncryptionService& encryption, const models::GoogleAccount& account,
                                            const GoogleEndpoints& endpoints) {
    // Passes the token endpoint from endpoints and the full ALL_SCOPES set; the account's own
    // scopes field is not consulted here.
    return rebuild_credentials(get_credentials(encryption, account),
                               {endpoints.token, std::nullopt, std::nullopt, &ALL_SCOPES});
}

}  // namespace qv::services::google
