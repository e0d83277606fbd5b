#pragma once
// The duplicate pages under /settings/duplicates: exact and similar-name
// groups, the merge of one group with field picks, merge-all, the
// not-duplicates marking and the list of marked pairs. Registered on the
// settings router.
#include "web/router.hpp"

namespace qv::routers {

void add_duplicate_settings_routes(web::Router& settings);

}  // namespace qv::routers
