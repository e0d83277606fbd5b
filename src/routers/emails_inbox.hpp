#pragma once
// The inbox routes, prefix /emails: the synchronised messages filtered,
// searched, paged and grouped by day, the table fragment of the list's
// controls, a message with the other stored messages of its thread, manual
// and folder synchronisations (run after the response) and the manual link
// of a message to a person.
#include "web/router.hpp"

namespace qv::routers {

web::Router emails_inbox_router();

}  // namespace qv::routers
