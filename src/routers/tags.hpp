#pragma once
// The /tags area: the tag overview, the new-tag, edit-tag and detail pages
// with their posts and deletion, the subcategory list fragment and JSON, the
// subcategory, bulk-assignment and category actions (answered in JSON), and
// filing all tags by the built-in taxonomy. Form posts return to the tags tab
// of the settings page.
#include "web/router.hpp"

namespace qv::routers {

web::Router tags_router();

}  // namespace qv::routers
