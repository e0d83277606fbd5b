#pragma once
// The Google Contacts routes: the sync of all accounts or one, the push and
// pull of one person (HTML fragments under /import/google), and the contacts
// sync log with its review and archive pages under /settings.
#include "db/session.hpp"
#include "routers/settings.hpp"
#include "services/google_contacts.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

namespace qv::routers {

// POST /import/google, /import/google/sync/{account_id}, /import/google/push/{person_id},
// /import/google/pull/{person_id} on the contact import router (prefix /import).
void add_google_contacts_import_routes(web::Router& import);
// The contact import router's Google routes on a router of their own.
web::Router google_contacts_import_router();
// /settings/sync/… and /settings/contacts-sync/settings on the settings router;
// the settings page's contacts sync runs (recent_syncs, last_sync).
void add_contacts_sync_settings_routes(web::Router& settings, SettingsPageSources& page);

// What the person page shows of a person's Google contacts: {"linked",
// "resource_name", "links": [{"account_email", "resource_name", "synced_at"}],
// "accounts": [{"id", "email"}] (the active ones, to push to)}.
web::Json google_contact_view(db::Session& db, const db::Uuid& person_id,
                              const std::optional<std::string>& resource_name);

// The contacts service of a request: with the application's Google access
// when the application has a context, else one that can reach no account.
services::ContactsService contacts_service(const web::Request& req, db::Session& db);

}  // namespace qv::routers
