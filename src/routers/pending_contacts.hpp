#pragma once
// The /pending-contacts area: the review queue of addresses met as meeting
// attendees that match no person, as a page, JSON and a small widget; one
// entry with its possible matches; and the decisions on an entry (create a
// person, merge into a person, ignore, delete), answered in JSON.
#include <optional>
#include <string>

#include "db/session.hpp"
#include "web/router.hpp"

namespace qv::routers {

// What a review list shows: "contacts" (the entries of the status filter in
// review order), "current_status" (the filter as sent, "pending" when absent
// or empty) and "statuses" (the choices of the filter). An absent or empty
// status shows the pending entries, a status value its own entries, any other
// text every entry.
web::Json pending_list_context(db::Session& db, const std::optional<std::string>& status);

web::Router pending_contacts_router();

}  // namespace qv::routers
