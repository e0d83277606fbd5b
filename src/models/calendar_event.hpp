#pragma once
// The calendar's local store: a copy of the events of each connected Google
// account's primary calendar (one row per account and Google event id), and
// the one row of calendar settings with the zone the calendar pages show
// times in.
//
// Times: `start_time` and `end_time` are UTC instants (they compare and sort
// as instants on both databases); the offset the event was written in is kept
// beside each, in minutes east of UTC, so the stored event reads back as
// Google sent it. An all-day event is stored from midnight UTC of its first
// date to midnight UTC of the day after its last one (offset 0).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "db/record.hpp"

namespace qv::models {

struct CalendarEvent {
    db::Uuid id{};
    db::Uuid google_account_id{};
    std::string google_event_id{};
    std::optional<std::string> summary{};
    std::optional<std::string> description{};
    db::Timestamp start_time{};
    long long start_offset_minutes = 0;
    db::Timestamp end_time{};
    long long end_offset_minutes = 0;
    std::optional<std::string> location{};
    // Attendee objects {"email", "name", "response_status", "self", "organizer"}; null when none.
    std::optional<db::Json> attendees{};
    bool is_recurring = false;
    std::optional<std::string> recurring_event_id{};
    std::optional<std::string> organizer_email{};
    std::optional<std::string> html_link{};
    std::optional<std::string> calendar_color{};  // a colour name of the colour table
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM calendar_events t";
    static CalendarEvent from_row(const db::Row& r);

    // End minus start in whole minutes (toward zero).
    long long duration_minutes() const;
    // 24 hours or more: a one-day all-day event, or a timed one that long.
    bool is_all_day() const { return duration_minutes() >= 1440; }
    bool is_past(db::Timestamp now) const { return now > end_time; }
    bool is_upcoming(db::Timestamp now) const { return now < start_time; }
    bool is_happening_now(db::Timestamp now) const { return !is_past(now) && !is_upcoming(now); }
    // Lower-cased non-empty attendee addresses, in stored order.
    std::vector<std::string> attendee_emails() const;
    std::size_t attendee_count() const { return attendee_emails().size(); }
    // The location names a video meeting service's host.
    bool is_video_call() const;
    // Google's own link when stored, else one built from the event id and
    // the account's address (`account_email`, empty when unknown).
    std::string google_calendar_url(std::string_view account_email) const;
    // The first attendee object with this address, ignoring case.
    std::optional<db::Json> get_attendee_by_email(std::string_view email) const;
    // The stored objects in order (empty when none or not a list).
    std::vector<db::Json> attendee_list() const;

    // The start and end as their wall clock in the offset they were written in.
    core::LocalTime start_in_own_offset() const;
    core::LocalTime end_in_own_offset() const;
    // ISO 8601 with the kept offset ("2025-03-05T09:00:00-05:00").
    std::string start_iso() const;
    std::string end_iso() const;

    static std::optional<CalendarEvent> find(db::Session& db, const db::Uuid& id);
    static std::optional<CalendarEvent> find_by_google_id(db::Session& db, const db::Uuid& account_id,
                                                          std::string_view google_event_id);
    // Rows starting in [start, end), by start. With an account: its rows; without:
    // the rows of the active accounts, or of every account when none is active.
    static std::vector<CalendarEvent> starting_in(db::Session& db, db::Timestamp start, db::Timestamp end,
                                                  const std::optional<db::Uuid>& account_id);
    // Rows of any account with attendees starting at or after `from` (and,
    // when given, ending before `ended_before`), by start.
    static std::vector<CalendarEvent> with_attendees_since(db::Session& db, db::Timestamp from,
                                                           std::optional<db::Timestamp> ended_before = std::nullopt);
    static bool remove(db::Session& db, const db::Uuid& id);
    void insert(db::Session& db);
    bool update(db::Session& db);
};
extern const db::Record<CalendarEvent> calendar_events_table;

// An ISO instant with its offset: the instant in UTC and the offset in minutes.
struct OffsetInstant {
    db::Timestamp utc{};
    long long offset_minutes = 0;
};
// "YYYY-MM-DDTHH:MM[:SS[.f]]" followed by "Z" or "+HH:MM"/"-HH:MM" (also
// "+HHMM", "+HH"); without an offset the text counts as UTC.
std::optional<OffsetInstant> parse_offset_instant(std::string_view text);
// The instant in that offset, ISO 8601 with seconds and the offset ("+00:00" for UTC).
std::string format_offset_instant(db::Timestamp utc, long long offset_minutes);

// The display zones the settings offer, in order: (IANA id, label).
extern const std::vector<std::pair<std::string, std::string>> COMMON_TIMEZONES;
bool is_common_timezone(std::string_view zone);

struct CalendarSettings {
    db::Uuid id{};
    std::string settings_key = "default";  // the one row's fixed key
    std::string timezone = "America/New_York";
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    // The row; an empty table gets it with the defaults (not committed, so a
    // request that never commits leaves the table empty). Two first requests
    // at once make one row: the key is unique and the second insert yields.
    static CalendarSettings get_settings(db::Session& db);
    // The stored row, or none; writes nothing.
    static std::optional<CalendarSettings> find_settings(db::Session& db);
    static std::string get_timezone(db::Session& db) { return get_settings(db).timezone; }
    // The label COMMON_TIMEZONES gives the zone, else the zone id.
    std::string get_timezone_display_name() const;
    bool update(db::Session& db);
};
extern const db::Record<CalendarSettings> calendar_settings_table;

// SQLite: a pending contact's source event is cleared with the event. Files
// made by this version have the foreign key; older ones kept their
// pending_contacts table without it, and this trigger stands in for it.
void finish_calendar_schema(db::Session& db);

}  // namespace qv::models
