#pragma once
// The organization JSON API under /api/organizations: the offices (list and
// update), the relationship status (read and upsert), the interactions held
// with the organization's people, the logo, and the four fixed look-up lists
// of the organization editors.
#include "web/router.hpp"

namespace qv::routers {

web::Router organization_details_router();

}  // namespace qv::routers
