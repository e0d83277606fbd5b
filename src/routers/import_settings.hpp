#pragma once
// The import and pending-contact pages on the /settings router: the LinkedIn
// upload with the import history (GET /settings/import), and the review list
// of pending contacts with its status filter `pending_status` (GET
// /settings/pending). Their actions are the routes of /import and
// /pending-contacts.
#include "web/router.hpp"

namespace qv::routers {

// Adds /settings/import and /settings/pending to the settings router.
void add_import_settings_routes(web::Router& settings);

}  // namespace qv::routers
