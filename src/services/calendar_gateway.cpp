/*
 * Writes a local date and time as text in two forms and supplies the calendar that answers while
 * no account is connected.
 */
#include "services/calendar_gateway.hpp"

#include <fmt/format.h>

namespace qv::services {

namespace {
std::string local_text(const LocalDateTime& t, char sep) {
    // Hour and minute are padded: 9:05 becomes "09:05:00".
    return db::format_date(t.date) + sep + fmt::format("{:02}:{:02}:00", t.hour, t.minute);
}
}  // namespace

std::string iso_local(const LocalDateTime& t) { return local_text(t, 'T'); }
std::string log_local(const LocalDateTime& t) { return local_text(t, ' '); }

std::string UnconnectedCalendar::get_timezone(db::Session&) { return std::string(kDefaultCalendarZone); }

// Fails just as the Google service does without an active account.
std::optional<std::string> UnconnectedCalendar::create_event(db::Session&, const CalendarEventRequest&) {
    throw CalendarServiceError("No active Google account found");
}

}  // namespace qv::services
