#pragma once
// The /views area: the saved-view list page and sidebar fragment, the
// save-current-view and edit forms, create, update and delete, and applying a
// view (a redirect to the person or organization list with its parameters).
#include "web/router.hpp"

namespace qv::routers {

web::Router views_router();

}  // namespace qv::routers
