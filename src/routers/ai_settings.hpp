#pragma once
// The AI settings routes, on the /settings router: save, test and delete the
// API key of each AI or search service, switch services on and off, store
// the data-access switches and keep the quick prompts of the chat sidebar.
// They answer fragments for in-place swapping (a provider card, the
// quick-prompt list), short status snippets or an empty body.
#include "db/session.hpp"
#include "routers/settings.hpp"
#include "web/router.hpp"

namespace qv::services {
class AppContext;
}

namespace qv::routers {

// Adds the /settings/ai… routes to the settings router, and the AI tab of the
// settings page (ai_settings_tab_context) to its sources.
void add_ai_settings_routes(web::Router& settings, SettingsPageSources& page);

// The AI tab's part of the settings page: `ai_providers` (rows of the chat
// kinds with their keys, by name), `search_providers` (the search kinds, by
// name), `data_access_settings` (the switches; the defaults when no row is
// stored, nothing written) and `quick_prompts` (every prompt by position),
// plus `entity_types`. Keys appear only masked.
web::Json ai_settings_tab_context(services::AppContext& ctx, db::Session& db);

}  // namespace qv::routers
