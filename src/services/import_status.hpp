#pragma once
// What the import page shows about the sources it can import from: the
// active Google accounts (with whether each may read contacts) beside the
// LinkedIn upload.
#include <optional>
#include <string>
#include <vector>

#include "db/session.hpp"

namespace qv::services {

// The full identifier of the Google Contacts read-only scope.
inline constexpr std::string_view CONTACTS_READONLY_SCOPE = "https://www.googleapis.com/auth/contacts.readonly";

struct GoogleAccountStatus {
    db::Uuid id;
    std::string email;
    std::optional<std::string> display_name;
    std::optional<db::Timestamp> last_sync_at;
    bool has_contacts_scope = false;
};

// The active Google accounts, ordered by address.
std::vector<GoogleAccountStatus> active_google_accounts(db::Session& db);

}  // namespace qv::services
