#pragma once
// What the contact pages ask of the calendar: the zone the user's calendar
// shows, and a new one-hour event. The Google calendar service implements it;
// until a Google account can be connected, UnconnectedCalendar answers.
#include <memory>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "db/session.hpp"
#include "db/timestamp.hpp"

namespace qv::services {

// A calendar refused or could not be reached: no active account, an account
// that is not active, a refusal by the calendar service.
class CalendarServiceError : public core::Error {
public:
    explicit CalendarServiceError(const std::string& message, core::ErrorKind kind = core::ErrorKind::upstream)
        : core::Error(kind, message) {}
};

// A wall-clock time in the event's zone.
struct LocalDateTime {
    db::Date date{};
    int hour = 0;
    int minute = 0;
};
// "YYYY-MM-DDTHH:MM:SS", how the calendar takes a local start.
std::string iso_local(const LocalDateTime& t);
// "YYYY-MM-DD HH:MM:SS", how log lines show it.
std::string log_local(const LocalDateTime& t);

struct CalendarEventRequest {
    std::string summary;
    LocalDateTime start;  // the event lasts one hour from here
    std::optional<std::string> description;
    std::optional<std::string> attendee_email;  // invited without a notification
    std::optional<db::Uuid> account_id;         // none: the first active account
    std::optional<std::string> timezone;        // IANA name of the start's zone
};

class CalendarGateway {
public:
    virtual ~CalendarGateway() = default;
    // The IANA zone of the calendar settings. May add the settings row with
    // its defaults to `db` (not committed).
    virtual std::string get_timezone(db::Session& db) = 0;
    // Creates the event in the chosen account's primary calendar and answers
    // its id (none when the calendar gave none). Throws CalendarServiceError.
    // Never called with a row lock held.
    virtual std::optional<std::string> create_event(db::Session& db, const CalendarEventRequest& event) = 0;
};

// No Google account can be connected yet: the settings' default zone, and no
// event ("No active Google account found").
class UnconnectedCalendar : public CalendarGateway {
public:
    std::string get_timezone(db::Session& db) override;
    std::optional<std::string> create_event(db::Session& db, const CalendarEventRequest& event) override;
};

inline constexpr std::string_view kDefaultCalendarZone = "America/New_York";

}  // namespace qv::services
