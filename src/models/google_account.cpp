/*
 * Keeps the connected Google accounts: loads, lists, saves and deletes them, and builds the JSON
 * row that represents one in a list. The list queries differ only in filter and order and share
 * one helper that turns rows into structs. Single lookups return nullopt when nothing matches.
 */
#include "models/google_account.hpp"

#include "db/statements.hpp"
#include "models/person_records.hpp"

namespace qv::models {

using db::field;

// The unique address lets find_by_email expect one row at most; inserting a second account with
// the same address is refused.
const db::Record<GoogleAccount> google_accounts_table{
    "google_accounts",
    {
        field("id", &GoogleAccount::id, db::GUID).primary_key().default_new_uuid(),
        field("email", &GoogleAccount::email, db::String(255)).not_null(),
        field("display_name", &GoogleAccount::display_name, db::String(255)),
        field("credentials_encrypted", &GoogleAccount::credentials_encrypted, db::Text).not_null(),
        field("scopes", &GoogleAccount::scopes, db::ArrayType),
        field("is_active", &GoogleAccount::is_active, db::Boolean).not_null().default_value(true),
        field("last_sync_at", &GoogleAccount::last_sync_at, db::TimestampTz),
        field("created_at", &GoogleAccount::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &GoogleAccount::updated_at, db::TimestampTz).updated_stamp(),
    },
    {db::unique("uq_google_accounts_email", {"email"})}};

GoogleAccount GoogleAccount::from_row(const db::Row& r) { return google_accounts_table.from_row(r); }

std::string GoogleAccount::describe() const {
    return "<GoogleAccount(email=" + email + ", active=" + (is_active ? "true" : "false") + ")>";
}

// Fields are copied by hand, so credentials_encrypted stays out of the result and a new member
// appears only when added here.
db::Json GoogleAccount::to_list_row() const {
    db::Json j;
    j["id"] = id.str();
    j["email"] = email;
    // Both branches are wrapped in db::Json to give the conditional one type. The key is present
    // even without a name, with null as its value.
    j["display_name"] = display_name ? db::Json(*display_name) : db::Json(nullptr);
    j["is_active"] = is_active;
    j["scopes"] = scopes;
    j["last_sync_at"] = last_sync_at ? db::Json(db::iso_timestamp(*last_sync_at)) : db::Json(nullptr);
    j["created_at"] = db::iso_timestamp(created_at);
    return j;
}

std::optional<GoogleAccount> GoogleAccount::find(db::Session& db, const db::Uuid& id) {
    return find_row<GoogleAccount>(db, google_accounts_table, id);
}

// The address is compared as given, with no trimming or change of case here.
std::optional<GoogleAccount> GoogleAccount::find_by_email(db::Session& db, std::string_view email) {
    auto r = db.query_one(std::string(select_sql) + " WHERE t.email = ?", {std::string(email)});
    if (!r) return std::nullopt;
    return from_row(*r);
}

namespace {
// Binds no parameters, so `sql` must be built from fixed text; a query with outside values needs
// placeholders, as in find_by_email.
std::vector<GoogleAccount> rows(db::Session& db, const std::string& sql) {
    std::vector<GoogleAccount> out;
    for (const auto& r : db.query(sql)) out.push_back(GoogleAccount::from_row(r));
    return out;
}
}  // namespace

std::vector<GoogleAccount> GoogleAccount::all_newest_first(db::Session& db) {
    return rows(db, std::string(select_sql) + " ORDER BY t.created_at DESC, t.id DESC");
}

std::vector<GoogleAccount> GoogleAccount::by_email(db::Session& db, bool active_only) {
    return rows(db, std::string(select_sql) + (active_only ? " WHERE t.is_active" : "") + " ORDER BY t.email, t.id");
}

// Selects the same accounts as by_email with active_only, but oldest first. The id settles equal
// creation times.
std::vector<GoogleAccount> GoogleAccount::active(db::Session& db) {
    return rows(db, std::string(select_sql) + " WHERE t.is_active ORDER BY t.created_at, t.id");
}

void GoogleAccount::insert(db::Session& db) { google_accounts_table.insert(db, *this); }
bool GoogleAccount::update(db::Session& db) { return google_accounts_table.update(db, *this); }
// Messages and the sync state reference the account with a cascading delete, and person links
// follow their messages, so this removes the account's stored mail too.
bool GoogleAccount::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, google_accounts_table, id);
}

}  // namespace qv::models
