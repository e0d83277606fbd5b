#pragma once
// The calendar routes, prefix /calendar: the page with today's and upcoming
// meetings, the week and month views, an event's detail, logging a meeting
// as interactions, the syncs (pending contacts, automatic interactions, one
// person's meetings), and creating, updating, moving and deleting events in
// Google. Times show in the display zone of the calendar settings. The zone
// setting itself hangs on the /settings router (add_calendar_settings_routes).
#include "web/router.hpp"

namespace qv::routers {

web::Router calendar_router();

// POST /settings/calendar/timezone: the display zone.
void add_calendar_settings_routes(web::Router& settings);

}  // namespace qv::routers
