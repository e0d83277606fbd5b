#pragma once
// The dashboard, prefix /dashboard: the fragments the home page swaps in
// (birthdays as a list, a month calendar, a compact list and a headline;
// today's meetings, the schedule of a day, the mini calendar, an event's
// detail, the add-event form), deleting an event, quick-adding an attendee
// as a person, the guest typeahead, saving the order of the sections, and
// the day, week, month and schedule calendar views.
//
// Two "todays": birthdays follow the server's local date; events, the mini
// calendar and the views follow the calendar's display zone, all-day events
// sitting on their own date.
#include "db/session.hpp"
#include "web/router.hpp"

namespace qv::routers {

web::Router dashboard_router();

// GET /: the dashboard page, with the birthday widgets filled from one query.
web::Response dashboard_page(web::Request& req, db::Session& db);

}  // namespace qv::routers
