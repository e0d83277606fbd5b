#pragma once
// The /people list area: the searchable, filterable, sortable and paged list
// and its table fragment, the new-person form and its creation, and the batch
// actions on selected persons (add tags, delete with a scope, merge). Its
// fixed paths are registered before the person-id routes of the detail area.
#include "web/router.hpp"

namespace qv::routers {

web::Router persons_router();

}  // namespace qv::routers
