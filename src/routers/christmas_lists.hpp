#pragma once
// The /christmas-lists area: the overview, the two list pages and their
// table fragment, the suggestions page (paged), the assign, remove and bulk
// actions (JSON) and the CSV export of a list.
#include "web/router.hpp"

namespace qv::routers {

web::Router christmas_lists_router();

}  // namespace qv::routers
