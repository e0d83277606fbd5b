#include "app/application.hpp"

namespace qv::app {

// The one ordered list of routers. When two routes match the same method and
// path, the one registered first answers, so each area's router goes in at
// its place:
//   /people, /organizations, /interactions, /views, /tags, /graph, /auth,
//   /emails (per person), /emails (inbox), /settings, /calendar,
//   /pending-contacts, /import, /ai-chat, /ai/research, /api (person details),
//   /api/people (sections), /api/organizations (sections),
//   /api/organizations (details), /api/lookups, /api/lookups/admin,
//   /dashboard, /tasks (Google Tasks), /api/v2, /tasks (page),
//   /christmas-lists, /api/tag-labels, /update-forms, /update (public form),
//   /setup, /settings/backup, /settings/updates, /help
// and after them the application's own /, /health and /api/stats.
void register_routers(web::Application& app) {
    (void)app;
}

}  // namespace qv::app
