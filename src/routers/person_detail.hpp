#pragma once
// One person under /people/{person_id}: the person page, the full edit form
// and its save, deletion with a scope (local record, Google contact or both),
// the e-mail dialog, merging into another person, and the widgets the page
// loads in place (potential duplicates, tags, the interaction dialog and card).
// Registered right after persons_router(), whose fixed paths come first.
#include "web/router.hpp"

namespace qv::routers {

web::Router person_detail_router();

}  // namespace qv::routers
