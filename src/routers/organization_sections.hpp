#pragma once
// The in-place sections of the organization page under
// /api/organizations/{org_id}/sections: a view and an edit fragment per
// section (description, notes, links, people, related organizations,
// investment profile, relationship status, offices, classification) and the
// saves that answer the view again; and the office add (answering the new
// office's card) and delete. Registered before the organization JSON API,
// which shares the prefix: the office POST and DELETE are answered here.
#include "web/router.hpp"

namespace qv::routers {

web::Router organization_sections_router();

}  // namespace qv::routers
