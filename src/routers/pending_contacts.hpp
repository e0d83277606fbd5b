#pragma once
// The /pending-contacts area: the review queue of addresses met as meeting
// attendees that match no person, as a page, JSON and a small widget; one
// entry with its possible matches; and the decisions on an entry (create a
// person, merge into a person, ignore, delete), answered in JSON.
#include "web/router.hpp"

namespace qv::routers {

web::Router pending_contacts_router();

}  // namespace qv::routers
