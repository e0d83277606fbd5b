#pragma once
// The /organizations area: the searchable, filterable, sortable and paged
// list with its table fragment, the batch delete and merge of selected
// organizations, the new and edit forms with create, update and delete, the
// detail page, and its widgets: affiliated people, tags, logo and links to
// other organizations. The fixed paths (/table, /merge, /new) are registered
// before the organization-id routes.
#include "web/router.hpp"

namespace qv::routers {

web::Router organizations_router();

}  // namespace qv::routers
