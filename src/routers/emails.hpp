#pragma once
// The per-person e-mail routes, prefix /emails: a person's Gmail threads
// (cached an hour), one thread's details, logging a thread as an interaction,
// the active accounts and the cache-clearing routes. Registered before the
// inbox router, so these fixed paths win over /emails/{email_id}. The ignore
// list fragments hang on the /settings router
// (add_email_ignore_settings_routes).
#include "db/session.hpp"
#include "routers/settings.hpp"
#include "web/router.hpp"

namespace qv::routers {

web::Router emails_router();

// GET /settings/patterns, POST /settings/patterns, DELETE /settings/patterns/{pattern_id};
// the ignore list of the settings page.
void add_email_ignore_settings_routes(web::Router& settings, SettingsPageSources& page);

// Every ignore-list row as the list shows it.
web::Json ignore_patterns_view(db::Session& db);

}  // namespace qv::routers
