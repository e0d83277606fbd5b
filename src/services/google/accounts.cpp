#include "services/google/accounts.hpp"

#include "services/encryption.hpp"

namespace qv::services::google {

models::GoogleAccount create_with_credentials(std::string email, const GoogleCredentials& credentials,
                                              std::optional<std::string> display_name,
                                              std::optional<db::StringList> scopes) {
    models::GoogleAccount a;
    a.email = std::move(email);
    a.display_name = std::move(display_name);
    a.scopes = scopes.value_or(db::StringList{});
    set_credentials(a, credentials);
    return a;
}

void set_credentials(models::GoogleAccount& account, const GoogleCredentials& credentials) {
    account.credentials_encrypted = get_encryption_service().encrypt_json(credentials.to_json());
}

nlohmann::json get_credentials(const models::GoogleAccount& account) {
    return get_encryption_service().decrypt_json(account.credentials_encrypted);
}

GoogleCredentials build_account_credentials(const models::GoogleAccount& account, const GoogleEndpoints& endpoints) {
    return rebuild_credentials(get_credentials(account), {endpoints.token, std::nullopt, std::nullopt, &ALL_SCOPES});
}

}  // namespace qv::services::google
