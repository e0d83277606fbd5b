#pragma once
// The tabbed settings page, GET /settings and GET /settings/ (handler
// settings_page): one page per tab, "settings/index.html". A request names
// the active tab and only that tab's data is loaded, beside the few lists
// every tab gets; switching tabs is a new page request.
//
// Query: `tab` ("syncing" by default; "tags", "pending", "ai", "org-types",
// "ai-chat"; any other text shows the page with the every-tab data only),
// `pending_status` (the pending tab's status filter, "pending" by default),
// `sort` and `order` (the tags tab's sort key "name", "color" or "count" and
// direction "asc" or "desc"; invalid values fall back to "name" and "asc"
// there and are passed on unchanged elsewhere) and `page` (the pending tab's
// page, from 1; 50 entries a page).
#include <memory>
#include <string>

#include "db/session.hpp"
#include "routers/settings.hpp"
#include "web/router.hpp"

namespace qv::routers {

inline constexpr std::string_view SETTINGS_DEFAULT_TAB = "syncing";

struct SettingsQuery {
    std::string tab{SETTINGS_DEFAULT_TAB};
    std::string pending_status = "pending";
    std::string sort = "name";
    std::string order = "asc";
    long long page = 1;

    // Reads the query; `page` only on the pending tab (an invalid one answers 422 there).
    static SettingsQuery read(const web::Request& req);
};

// The page's context (without `request`): every key of every tab, filled
// for the active tab and empty (empty lists and maps, null, 0) otherwise.
// Opening the tags tab stores the built-in tag subcategories that are missing
// and commits; nothing else is written.
web::Json settings_page_context(services::AppContext& app, db::Session& db, const SettingsQuery& query,
                                const SettingsPageSources& sources);

// Adds GET "" and "/" (the page) to the settings router.
void add_settings_page_routes(web::Router& settings, const std::shared_ptr<const SettingsPageSources>& sources);

}  // namespace qv::routers
