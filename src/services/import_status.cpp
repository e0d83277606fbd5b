/*
 * Reduces each active Google account to what the import page shows.
 */
#include "services/import_status.hpp"

#include <algorithm>

#include "models/google_account.hpp"

namespace qv::services {

std::vector<GoogleAccountStatus> active_google_accounts(db::Session& db) {
    std::vector<GoogleAccountStatus> out;
    for (auto& a : models::GoogleAccount::by_email(db, true)) {
        // The whole scope string must match; a different contacts scope does not set the flag.
        const bool contacts = std::find(a.scopes.begin(), a.scopes.end(), CONTACTS_READONLY_SCOPE) != a.scopes.end();
        out.push_back({a.id, std::move(a.email), std::move(a.display_name), a.last_sync_at, contacts});
    }
    return out;
}

}  // namespace qv::services
