#pragma once
// The settings router, prefix /settings: the tabbed settings page (GET
// /settings and /settings/), its small fragments, and every other area's
// /settings routes, all on this one router.
//
// Adding routes of an area. Write them in the area's own file as one function
// and call it from settings_router() (settings.cpp), one line:
//
//   // src/routers/duplicates.cpp
//   void add_duplicate_settings_routes(web::Router& settings) {
//       settings.get("/duplicates", duplicates_page);
//       settings.post("/duplicates/merge", merge_duplicates);
//   }
//
// The order of those lines does not matter: within this router a fixed
// segment beats a parameter segment of the same method whatever the order
// routes were added in (DELETE /settings/sync/archive/delete-all is never
// taken by DELETE /settings/sync/archive/{contact_id:uuid}).
//
// Showing an area's data on the page. The tabs that show data of other
// areas (Google accounts, the e-mail ignore list, calendar time zones, the
// contacts and label sync logs, AI services) read it through
// SettingsPageSources. The area's registration function fills the members it
// owns; settings_router() passes the sources to the functions that take them:
//
//   void add_google_account_settings_routes(web::Router& settings, routers::SettingsPageSources& page) {
//       settings.get("/accounts", accounts_list_fragment);
//       page.google_accounts = [](services::AppContext&, db::Session& db) { return google_accounts_view(db); };
//   }
//
// A member left empty shows its part of the page in its empty state (and
// hides the controls that would call the area's routes).
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/session.hpp"
#include "web/router.hpp"

namespace qv::services {
class AppContext;
}

namespace qv::routers {

// What the page shows of the areas that own the data. Each function gets the
// application context and the request's session and answers the view the
// tab's template renders; every
// one must only read: the page commits nothing but the built-in tag
// subcategories, so a row made with its defaults (calendar settings, AI data
// access) is shown, never stored. API keys are shown masked only.
struct SettingsPageSources {
    using Rows = std::function<web::Json(services::AppContext&, db::Session&)>;

    // Every tab.
    Rows google_accounts;  // list: every Google account, newest created_at first
    Rows ignore_patterns;  // list: the e-mail ignore list, by pattern type, then pattern
    Rows timezones;        // list of {"id", "label"}: the zones the calendar offers, in their order

    // Syncing tab.
    Rows calendar_settings;   // object: the calendar settings row (its defaults when there is none); null otherwise
    Rows recent_syncs;        // list: the 10 newest Google contacts sync runs, newest first
    Rows last_sync;           // object or null: the newest successful one
    Rows tag_label_links;     // list: every tag to contact-group link with its tag and account, newest first
    Rows tag_label_sync_log;  // list: the 10 newest label sync log rows, newest first

    // Tags tab: the Google label links of the listed tags (with their
    // accounts), by tag id text; tags without links may be absent.
    std::function<std::map<std::string, web::Json>(services::AppContext&, db::Session&, const std::vector<db::Uuid>&)>
        tag_google_links;

    // AI tab: an object of `ai_providers` (the chat services with their keys,
    // by name), `search_providers` (the search services, by name),
    // `data_access_settings` (the switches; their defaults when there is no
    // row) and `quick_prompts` (every prompt, by display_order), and whatever
    // else its templates need (settings/_ai_tab.html renders them).
    Rows ai_settings;
};

web::Router settings_router();

// GET /settings/tags/subcategories: the subcategory list fragment
// "tags/_subcategories_list.html" with `subcategories` (every row, ordered)
// and `subcat_counts` (name → number of tags filed under exactly that name).
// The /tags router answers its own list path with the same handler.
web::Response get_subcategories_list(web::Request& req, db::Session& db);

}  // namespace qv::routers
