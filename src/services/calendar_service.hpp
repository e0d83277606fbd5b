#pragma once
// The one component that talks to Google Calendar (the primary calendar of
// each account): it fetches the events of a window and keeps them in
// calendar_events, answers today / range / upcoming queries from that store,
// matches attendees to persons by address, queues unknown attendees as
// pending contacts, logs ended meetings as interactions, and creates,
// changes, moves, reads and deletes single events.
//
//   auto calendar = services::get_calendar_service(ctx, db);   // one per request
//   auto today = calendar.get_todays_events("Europe/Berlin");
//   auto id = calendar.create_event({.summary = "Call", .start = start, .timezone_str = "Europe/Berlin"});
//
// Failures: CalendarServiceError (missing account), CalendarAuthError (the
// stored credential cannot be read), CalendarAPIError (Google refused a
// call). The queries swallow the last two per account and answer from the
// store; so do they with Google unreachable or a refused token renewal,
// noting the failure in fetch_failures() for the pages to show.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "db/session.hpp"
#include "models/calendar_event.hpp"
#include "services/calendar_gateway.hpp"

namespace qv::models {
struct GoogleAccount;
}
namespace qv::services::google {
class GoogleApiClient;
}

namespace qv::services {

class AppContext;

class CalendarAuthError : public CalendarServiceError {
public:
    explicit CalendarAuthError(const std::string& message)
        : CalendarServiceError(message, core::ErrorKind::unauthorized) {}
};

class CalendarAPIError : public CalendarServiceError {
public:
    explicit CalendarAPIError(const std::string& message) : CalendarServiceError(message) {}
};

// Colour name → Google event colour id, in the table's order.
extern const std::vector<std::pair<std::string, std::string>> GOOGLE_CALENDAR_COLORS;
std::optional<std::string> color_id_of(std::string_view name);
std::optional<std::string> color_name_of(std::string_view id);

// One stored attendee matched to a person.
struct AttendeeRecord {
    std::string email;  // lower case
    std::string name;
    std::string response_status;
    std::optional<db::Uuid> person_id;
    std::optional<std::string> person_name;
    db::Json to_json() const;  // {"email", "name", "response_status", "person_id", "person_name"}
};

// A new event. Times are wall clock; `start_zone` is the zone the start
// carries, if any (the zone named last when `timezone_str` is not given).
struct NewEvent {
    std::string summary;
    core::LocalTime start{};
    std::optional<core::LocalTime> end;  // none: start + 1 hour
    std::optional<std::string> start_zone;
    std::optional<std::string> description;
    std::optional<std::string> location;
    std::optional<std::string> attendee_email;
    std::vector<std::string> attendee_emails;
    bool add_video_conferencing = false;
    std::optional<long long> notification_minutes;
    std::optional<db::Uuid> account_id;  // none: the first active account
    std::optional<std::string> timezone_str;
    std::optional<std::string> recurrence;
    std::string send_updates = "none";
    std::optional<std::string> color;
};

// Changes to an event; what is not given stays as Google holds it.
struct EventChanges {
    std::optional<std::string> summary;
    std::optional<core::LocalTime> start;
    std::optional<core::LocalTime> end;
    std::optional<std::string> start_zone;
    std::optional<std::string> description;
    std::optional<std::string> location;
    std::optional<std::vector<std::string>> attendee_emails;
    bool add_video_conferencing = false;
    std::optional<std::string> timezone_str;
    std::optional<std::string> recurrence;  // "" removes the rule
    std::string send_updates = "none";
    std::optional<std::string> color;  // "" or an unknown name removes the colour
};

inline constexpr int kCalendarFetchCap = 10000;

class CalendarService {
public:
    CalendarService(AppContext& ctx, db::Session& db);
    ~CalendarService();
    CalendarService(CalendarService&&) noexcept;

    // Fetches [start, end) of one account (active or not) into the store and
    // commits; the rows returned, in Google's order. Default window: now to now + 7 days.
    std::vector<models::CalendarEvent> fetch_events(const db::Uuid& account_id,
                                                    std::optional<db::Timestamp> start = std::nullopt,
                                                    std::optional<db::Timestamp> end = std::nullopt,
                                                    int max_results = 100);
    // Events starting today in `zone` (UTC without one).
    std::vector<models::CalendarEvent> get_todays_events(const std::optional<std::string>& zone = std::nullopt,
                                                         const std::optional<db::Uuid>& account_id = std::nullopt);
    std::vector<models::CalendarEvent> get_events_for_range(db::Timestamp start, db::Timestamp end,
                                                            const std::optional<db::Uuid>& account_id = std::nullopt,
                                                            bool fetch_fresh = true);
    // Events starting in [now + offset days, now + offset + days days).
    std::vector<models::CalendarEvent> get_upcoming_events(long long days = 7, long long offset = 0,
                                                           const std::optional<db::Uuid>& account_id = std::nullopt);

    std::vector<AttendeeRecord> match_attendees_to_persons(const models::CalendarEvent& event);

    // {"events_synced", "pending_contacts_created"}
    db::Json sync_past_events(long long days = 30);
    // {"events_processed", "interactions_created"}
    db::Json auto_create_interactions(long long days = 30, bool only_past = true);
    db::Json full_sync(long long days = 30);
    // {"person_id", "person_name", "events_found", "interactions_created", "interactions_skipped", "message"[, "error"]}
    db::Json sync_meetings_for_person(const db::Uuid& person_id, long long days = 1825);
    // The meeting logged by hand: one interaction for each attendee who is a
    // person (the owner included) and has none for the event yet; notes: the
    // summary, or "Calendar meeting". Commits; the number added.
    long long log_meeting(const models::CalendarEvent& event);

    // Editing. create_event answers the new Google id; update_event Google's event.
    std::optional<std::string> create_event(const NewEvent& event);
    db::Json update_event(const std::string& google_event_id, const db::Uuid& account_id, const EventChanges& changes);
    bool delete_event(const std::string& google_event_id, const db::Uuid& account_id);
    std::optional<db::Json> get_event(const std::string& google_event_id, const db::Uuid& account_id);

    // Writes a page of Google events into the store (no commit): the rows, in
    // order, of the items that have an id and readable times.
    std::vector<models::CalendarEvent> store_events(const db::Uuid& account_id, const db::Json& items);
    // Writes one Google event into the store (no commit); none when it has no id or times.
    std::optional<models::CalendarEvent> cache_event(const db::Uuid& account_id, const db::Json& item);

    // Accounts whose fetch could not reach Google during this object's queries ("{email}: {reason}").
    const std::vector<std::string>& fetch_failures() const { return fetch_failures_; }
    // The person carrying this (lower-cased) address, if any.
    std::optional<db::Uuid> person_of(const std::string& address);

private:
    struct Lookup;
    std::unique_ptr<google::GoogleApiClient> client_for(const models::GoogleAccount& account);
    std::string events_url() const;
    // Fetches the accounts of a query, swallowing their failures.
    void refresh(db::Timestamp start, db::Timestamp end, const std::optional<db::Uuid>& account_id, int page_size);
    void fetch_swallowing(const models::GoogleAccount& account, db::Timestamp start, db::Timestamp end, int page,
                          std::vector<models::CalendarEvent>* out, bool warn);
    // Looks up every address not looked up yet in one indexed query per table.
    void resolve(const std::vector<std::string>& addresses);
    bool interaction_exists(const db::Uuid& person_id, const std::string& google_event_id);
    void add_interaction(const db::Uuid& person_id, const models::CalendarEvent& event,
                         const std::optional<std::string>& person_name, const std::string& notes);
    db::Timestamp now() const;

    AppContext& ctx_;
    db::Session& db_;
    std::unique_ptr<Lookup> lookup_;
    std::vector<std::string> fetch_failures_;
};

CalendarService get_calendar_service(AppContext& ctx, db::Session& db);

// The calendar the contact pages use: the settings' zone, and one-hour events
// created through the calendar service.
class GoogleCalendar : public CalendarGateway {
public:
    explicit GoogleCalendar(AppContext& ctx) : ctx_(ctx) {}
    std::string get_timezone(db::Session& db) override;
    std::optional<std::string> create_event(db::Session& db, const CalendarEventRequest& event) override;

private:
    AppContext& ctx_;
};

// A wall time from a day and an hour and minute.
core::LocalTime wall_time(db::Date day, int hour, int minute);

}  // namespace qv::services
