#include "routers/settings.hpp"

#include <memory>

#include "models/tag.hpp"
#include "models/tag_subcategory.hpp"
#include "routers/ai_settings.hpp"
#include "routers/auth.hpp"
#include "routers/calendar.hpp"
#include "routers/duplicate_settings.hpp"
#include "routers/emails.hpp"
#include "routers/google_contacts.hpp"
#include "routers/import_settings.hpp"
#include "routers/lookups.hpp"
#include "routers/settings_page.hpp"
#include "routers/tag_labels.hpp"
#include "routers/view_helpers.hpp"
#include "web/templates.hpp"

namespace qv::routers {

web::Response get_subcategories_list(web::Request& req, db::Session& db) {
    const auto rows = models::TagSubcategory::get_all_ordered(db);
    const auto tagged = models::Tag::count_by_subcategory(db);
    web::Json subcategories = web::Json::array();
    web::Json counts = web::Json::object();
    for (const auto& s : rows) {
        auto it = tagged.find(s.name);
        const long long n = it == tagged.end() ? 0 : it->second;
        counts[s.name] = n;
        auto view = subcategory_view(s);
        view["tag_count"] = n;  // the same count, where the row's template can reach it
        subcategories.push_back(std::move(view));
    }
    return web::page(req, "tags/_subcategories_list.html",
                     {{"subcategories", std::move(subcategories)}, {"subcat_counts", std::move(counts)}});
}

web::Router settings_router() {
    web::Router r("/settings");
    // Filled below by the areas that show data on the page; the page reads
    // them at every request.
    auto sources = std::make_shared<SettingsPageSources>();

    // The page: GET /settings and /settings/.
    add_settings_page_routes(r, sources);

    // Tags tab: the subcategory list
    r.get("/tags/subcategories", get_subcategories_list);

    // Organization types tab: its three lists
    r.get("/organization-types/categories-list", get_categories_list);
    r.get("/organization-types/types-list", get_types_list);
    r.get("/organization-types/options-list", get_options_list);

    // AI providers, keys, data access and quick prompts
    add_ai_settings_routes(r, *sources);
    // Google accounts
    add_google_account_settings_routes(r, *sources);
    // The e-mail ignore list
    add_email_ignore_settings_routes(r, *sources);
    // Google Contacts sync (/settings/sync…) and its runs on the page
    add_contacts_sync_settings_routes(r, *sources);
    // Tag ↔ contact-group label links and their log on the page (the routes are /api/tag-labels)
    add_label_sync_settings_sources(*sources);
    // LinkedIn import and the pending-contact review
    add_import_settings_routes(r);
    // Duplicate pages and "not duplicates" exclusions
    add_duplicate_settings_routes(r);
    // Calendar display zone
    add_calendar_settings_routes(r, *sources);

    return r;
}

}  // namespace qv::routers
