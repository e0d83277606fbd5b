#pragma once
// The /interactions area: the searchable, sortable, paged list and its table
// fragment, the log-interaction form, the detail page, the edit form, and the
// update and delete actions.
#include "web/router.hpp"

namespace qv::routers {

web::Router interactions_router();

}  // namespace qv::routers
