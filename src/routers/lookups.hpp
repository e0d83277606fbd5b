#pragma once
// The organization lookups over HTTP: the read-only JSON routes under
// /api/lookups (categories, types, investment profile options and everything
// the organization forms offer), the administration routes under
// /api/lookups/admin (create, update and delete answer the refreshed list
// fragment of the settings page's organization-types tab; reorder and
// validation answer JSON), and the three list fragments the settings router
// serves under /settings/organization-types/.
#include "db/session.hpp"
#include "web/router.hpp"

namespace qv::routers {

web::Router lookups_router();
web::Router lookups_admin_router();

// Everything the settings page's organization-types tab and its three list
// fragments render: `categories` (each with its types), `types` (each with
// the choices of its edit form), `options`, `option_types` (the distinct
// option types in use, sorted), and the add forms' choices `profile_styles`
// and `option_type_values`. The tab can include the fragments as partials
// with this context.
web::Json organization_types_tab_context(db::Session& db);

// GET /settings/organization-types/categories-list: "settings/_organization_categories_list.html"
// with `categories` (every category with its types, by sort_order).
web::Response get_categories_list(web::Request& req, db::Session& db);
// GET /settings/organization-types/types-list: "settings/_organization_types_list.html" with
// `types` (by category, then sort_order; only one category's with a non-zero `category_id`).
web::Response get_types_list(web::Request& req, db::Session& db);
// GET /settings/organization-types/options-list: "settings/_organization_options_list.html" with
// `options` (by option type, then sort_order; only one type's with a non-empty `option_type`).
web::Response get_options_list(web::Request& req, db::Session& db);

}  // namespace qv::routers
