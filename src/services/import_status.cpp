#include "services/import_status.hpp"

#include <algorithm>

#include "db/schema.hpp"

namespace qv::services {

std::vector<GoogleAccountStatus> active_google_accounts(db::Session& db) {
    std::vector<GoogleAccountStatus> out;
    if (!db::table_exists(db, "google_accounts")) return out;
    for (const auto& r : db.query("SELECT id, email, display_name, last_sync_at, scopes FROM google_accounts "
                                  "WHERE is_active = ? ORDER BY email, id",
                                  {true})) {
        GoogleAccountStatus a;
        a.id = r.get<db::Uuid>(0);
        a.email = r.get<std::string>(1);
        a.display_name = r.opt<std::string>(2);
        a.last_sync_at = r.opt<db::Timestamp>(3);
        const auto scopes = r.is_null(4) ? db::StringList{} : r.get<db::StringList>(4);
        a.has_contacts_scope = std::find(scopes.begin(), scopes.end(), CONTACTS_READONLY_SCOPE) != scopes.end();
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace qv::services
