#include "app/application.hpp"
#include "routers/ai_chat.hpp"
#include "routers/ai_research.hpp"
#include "routers/auth.hpp"
#include "routers/backup.hpp"
#include "routers/calendar.hpp"
#include "routers/christmas_lists.hpp"
#include "routers/dashboard.hpp"
#include "routers/emails.hpp"
#include "routers/emails_inbox.hpp"
#include "routers/google_contacts.hpp"
#include "routers/google_tasks.hpp"
#include "routers/graph.hpp"
#include "routers/help.hpp"
#include "routers/import_contacts.hpp"
#include "routers/interactions.hpp"
#include "routers/local_tasks.hpp"
#include "routers/lookups.hpp"
#include "routers/organization_details.hpp"
#include "routers/organization_sections.hpp"
#include "routers/organizations.hpp"
#include "routers/pending_contacts.hpp"
#include "routers/person_detail.hpp"
#include "routers/person_details.hpp"
#include "routers/person_sections.hpp"
#include "routers/persons.hpp"
#include "routers/settings.hpp"
#include "routers/setup_wizard.hpp"
#include "routers/tag_labels.hpp"
#include "routers/tags.hpp"
#include "routers/update_forms.hpp"
#include "routers/updates.hpp"
#include "routers/views.hpp"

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
    app.include(routers::persons_router());
    app.include(routers::person_detail_router());
    app.include(routers::organizations_router());
    app.include(routers::interactions_router());
    app.include(routers::views_router());
    app.include(routers::tags_router());
    app.include(routers::graph_router());
    app.include(routers::auth_router());
    app.include(routers::emails_router());
    app.include(routers::emails_inbox_router());
    app.include(routers::settings_router());
    app.include(routers::calendar_router());
    app.include(routers::google_contacts_import_router());
    app.include(routers::ai_chat_router());
    app.include(routers::ai_research_router());
    app.include(routers::pending_contacts_router());
    app.include(routers::import_contacts_router());
    app.include(routers::person_details_router());
    app.include(routers::person_sections_router());
    app.include(routers::organization_sections_router());
    app.include(routers::organization_details_router());
    app.include(routers::lookups_router());
    app.include(routers::lookups_admin_router());
    app.include(routers::dashboard_router());
    app.include(routers::tag_labels_router());
    app.include(routers::christmas_lists_router());
    app.include(routers::update_forms_router());
    app.include(routers::update_forms_public_router());
    app.include(routers::google_tasks_router());
    app.include(routers::local_tasks_router());
    app.include(routers::local_tasks_pages_router());
    app.include(routers::setup_wizard_router());
    app.include(routers::backup_router());
    app.include(routers::updates_router());
    app.include(routers::help_router());
}

}  // namespace qv::app
