#pragma once
// The settings router, prefix /settings. The hub page and its small fragments
// come first; the areas that keep their settings here (tags, organization
// types, duplicates, …) register their routes on this same router after them.
#include "db/session.hpp"
#include "web/router.hpp"

namespace qv::routers {

web::Router settings_router();

// GET /settings/tags/subcategories: the subcategory list fragment
// "tags/_subcategories_list.html" with `subcategories` (every row, ordered)
// and `subcat_counts` (name → number of tags filed under exactly that name).
// The /tags router answers its own list path with the same handler.
web::Response get_subcategories_list(web::Request& req, db::Session& db);

}  // namespace qv::routers
