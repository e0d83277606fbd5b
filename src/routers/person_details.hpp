#pragma once
// The person JSON detail API under /api: the child records of one person
// (websites, addresses, education, employment, relationships, organization
// links) with list, create, update and delete; the profile picture; the
// lookups their editors need; the organization search and the quick
// creation of an organization or a person. Registered before the person
// sections (/api/people), so its profile-picture routes answer there.
#include "web/router.hpp"

namespace qv::routers {

web::Router person_details_router();

}  // namespace qv::routers
