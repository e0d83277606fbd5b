#pragma once
// The calendar routes, prefix /calendar: the page with today's and upcoming
// meetings, the week and month views, an event's detail, logging a meeting
// as interactions, the syncs (pending contacts, automatic interactions, one
// person's meetings), and creating, updating, moving and deleting events in
// Google. Times show in the display zone of the calendar settings. The zone
// setting itself hangs on the /settings router (add_calendar_settings_routes).
#include "routers/settings.hpp"
#include "web/router.hpp"

namespace qv::routers {

web::Router calendar_router();

// POST /settings/calendar/timezone: the display zone; the settings page's
// zone list and the stored settings (their defaults when none is stored).
void add_calendar_settings_routes(web::Router& settings, SettingsPageSources& page);

}  // namespace qv::routers
