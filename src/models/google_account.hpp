#pragma once
// Connected Google accounts: one row per address, holding the account's OAuth
// credential object encrypted (the encryption lives with the Google services;
// this layer only stores the text). Deleting an account deletes what it owns
// through the owned tables' foreign keys (ON DELETE CASCADE on
// google_account_id): its messages and their person links, its Gmail sync
// state, and the rows of the other Google tables that refer to it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/record.hpp"

namespace qv::models {

struct GoogleAccount {
    db::Uuid id{};
    std::string email{};  // as Google's user-info service reports it; unique
    std::optional<std::string> display_name{};
    std::string credentials_encrypted{};
    db::StringList scopes{};  // as stored at the last connection
    bool is_active = true;
    std::optional<db::Timestamp> last_sync_at{};  // the last Google Contacts sync
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM google_accounts t";
    static GoogleAccount from_row(const db::Row& r);

    // "<GoogleAccount(email=…, active=true)>"
    std::string describe() const;
    // {"id", "email", "display_name", "is_active", "scopes", "last_sync_at", "created_at"}
    db::Json to_list_row() const;

    static std::optional<GoogleAccount> find(db::Session& db, const db::Uuid& id);
    static std::optional<GoogleAccount> find_by_email(db::Session& db, std::string_view email);
    // Every account, newest created_at first (the settings list).
    static std::vector<GoogleAccount> all_newest_first(db::Session& db);
    // The accounts (only the active ones unless told), ordered by e-mail.
    static std::vector<GoogleAccount> by_email(db::Session& db, bool active_only);
    // The active accounts, oldest first (the order syncs go through them).
    static std::vector<GoogleAccount> active(db::Session& db);

    // None of these commits.
    void insert(db::Session& db);
    bool update(db::Session& db);
    // Deletes the account and, through the foreign keys, everything it owns.
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<GoogleAccount> google_accounts_table;

}  // namespace qv::models
