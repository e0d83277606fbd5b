/*
 * Stores calendar events and the calendar's time zone setting, and converts between time text with
 * an offset and UTC instants. Each end of an event is kept as a UTC instant plus an offset in
 * minutes: queries and durations use the instant, while the offset serves to show the event's own
 * clock time. Event queries build their results through CalendarEvent::from_row, which brings
 * attendees into a fixed shape, and the attendee lookups all start from attendee_list. The
 * settings are read as one row, created on first request. On SQLite a trigger is added that clears
 * references to deleted events.
 */
#include "models/calendar_event.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "db/statements.hpp"
#include "models/person_records.hpp"

namespace qv::models {

using db::field;
using db::OnDelete;

// The unique pair allows the same Google event id under two accounts but only once within each, so
// find_by_google_id can match at most one row.
const db::Record<CalendarEvent> calendar_events_table{
    "calendar_events",
    {
        field("id", &CalendarEvent::id, db::GUID).primary_key().default_new_uuid(),
        field("google_account_id", &CalendarEvent::google_account_id, db::GUID)
            .not_null()
            .references("google_accounts", "id", OnDelete::Cascade),
        field("google_event_id", &CalendarEvent::google_event_id, db::String(255)).not_null(),
        field("summary", &CalendarEvent::summary, db::String(500)),
        field("description", &CalendarEvent::description, db::Text),
        field("start_time", &CalendarEvent::start_time, db::TimestampTz).not_null(),
        field("start_offset_minutes", &CalendarEvent::start_offset_minutes, db::Integer).not_null().default_value(0),
        field("end_time", &CalendarEvent::end_time, db::TimestampTz).not_null(),
        field("end_offset_minutes", &CalendarEvent::end_offset_minutes, db::Integer).not_null().default_value(0),
        field("location", &CalendarEvent::location, db::String(500)),
        field("attendees", &CalendarEvent::attendees, db::JSONType),
        field("is_recurring", &CalendarEvent::is_recurring, db::Boolean).not_null().default_value(false),
        field("recurring_event_id", &CalendarEvent::recurring_event_id, db::String(255)),
        field("organizer_email", &CalendarEvent::organizer_email, db::String(255)),
        field("html_link", &CalendarEvent::html_link, db::String(500)),
        field("calendar_color", &CalendarEvent::calendar_color, db::String(32)),
        field("created_at", &CalendarEvent::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &CalendarEvent::updated_at, db::TimestampTz).updated_stamp(),
    },
    {
        db::unique("uq_calendar_events_account_event", {"google_account_id", "google_event_id"}),
        db::index("idx_calendar_events_start", {"start_time"}),
        db::index("idx_calendar_events_account", {"google_account_id"}),
        db::index("idx_calendar_events_end", {"end_time"}),
    }};

// The unique settings_key is what the ON CONFLICT clause in get_settings relies on to keep a
// second insert from adding another row under the same key.
const db::Record<CalendarSettings> calendar_settings_table{
    "calendar_settings",
    {
        field("id", &CalendarSettings::id, db::GUID).primary_key().default_new_uuid(),
        field("settings_key", &CalendarSettings::settings_key, db::String(32)).not_null().default_value("default"),
        field("timezone", &CalendarSettings::timezone, db::String(64)).not_null().default_value("America/New_York"),
        field("created_at", &CalendarSettings::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &CalendarSettings::updated_at, db::TimestampTz).updated_stamp(),
    },
    {db::unique("uq_calendar_settings_key", {"settings_key"})}};

// ---------------------------------------------------------------- instants

std::optional<OffsetInstant> parse_offset_instant(std::string_view text) {
    text = core::trim_view(text);
    // The offset: a trailing "Z", or a sign after the time part.
    long long offset = 0;
    // Holds the clock time without its offset. Text with neither "Z" nor a signed offset stays
    // whole with offset 0, and so is read as UTC.
    std::string_view local = text;
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
        local = text.substr(0, text.size() - 1);
    } else if (const auto t = text.find('T'); t != std::string_view::npos) {
        // The search starts at the "T" because the hyphens of the date would otherwise be taken
        // for a minus sign.
        const auto sign = text.find_first_of("+-", t);
        if (sign != std::string_view::npos) {
            local = text.substr(0, sign);
            // Dropping the colons lets one check cover three spellings: "+05:30" and "+0530" both
            // become "0530", and "+05" becomes "05" with no minutes.
            std::string digits;
            for (char c : text.substr(sign + 1))
                if (c != ':') digits += c;
            // The length and digit checks must come before std::stoll, which throws on text
            // without a leading number.
            if ((digits.size() != 2 && digits.size() != 4) ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            const long long h = std::stoll(digits.substr(0, 2));
            const long long m = digits.size() == 4 ? std::stoll(digits.substr(2)) : 0;
            if (h > 23 || m > 59) return std::nullopt;
            // The sign applies to hours and minutes together: "-03:30" is -(3 * 60 + 30) = -210,
            // not -150.
            offset = (text[sign] == '-' ? -1 : 1) * (h * 60 + m);
        }
    }
    // Refuses a date without a time, including one that ends in "Z", since it names a day and not
    // an instant.
    if (local.find('T') == std::string_view::npos) return std::nullopt;
    const auto wall = db::parse_timestamp(local);  // read as if UTC
    if (!wall) return std::nullopt;
    // UTC is the clock time minus the offset: 09:00 at "-05:00" has offset -300, so 300 minutes
    // are added and the instant is 14:00 UTC.
    return OffsetInstant{*wall - std::chrono::minutes(offset), offset};
}

// The reverse of parse_offset_instant, down to whole seconds: 14:00 UTC with -300 is written as
// 09:00:00-05:00. A zero offset is written "+00:00", never "Z".
std::string format_offset_instant(db::Timestamp utc, long long offset_minutes) {
    // The offset is added before the split into day and time, as it can move the date. Flooring
    // rather than truncating keeps times before 1970 on the right day and the time of day
    // non-negative.
    const auto wall = std::chrono::floor<std::chrono::seconds>(utc + std::chrono::minutes(offset_minutes));
    const auto day = std::chrono::floor<std::chrono::days>(wall);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{wall - day};
    // Division and remainder of a negative number would put minus signs into both parts. With 210
    // for -210 the parts are 3 and 30, and the sign is written once.
    const long long a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
}

// ---------------------------------------------------------------- events

namespace {

// The stored object with its keys in the fixed order (a JSONB column keeps
// members, not their order).
db::Json ordered_attendee(const db::Json& a) {
    // Anything but an object is passed through unchanged; attendee_list leaves such entries out
    // later.
    if (!a.is_object()) return a;
    // A missing member or one of another type becomes an empty string, so the result has all its
    // text members.
    auto text = [&](const char* k) {
        auto it = a.find(k);
        return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Likewise for flags: only a real JSON true counts, not 1 or "true".
    auto flag = [&](const char* k) {
        auto it = a.find(k);
        return it != a.end() && it->is_boolean() && it->get<bool>();
    };
    // Members other than these five are dropped from the loaded event, so a new one has to be
    // listed here to be seen by readers.
    return db::Json{{"email", text("email")},
                    {"name", text("name")},
                    {"response_status", text("response_status")},
                    {"self", flag("self")},
                    {"organizer", flag("organizer")}};
}

// One host per video meeting service: Zoom, Google Meet, Microsoft Teams,
// Webex, GoToMeeting, Google Hangouts.
constexpr std::array<std::string_view, 6> kVideoHosts = {"zoom.us",   "meet.google.com", "teams.microsoft.com",
                                                         "webex.com", "gotomeeting.com", "hangouts.google.com"};

// The result is a clock reading that has lost its offset. It is fit for display and for calendar
// days, but must not be compared with UTC instants.
core::LocalTime wall_clock(db::Timestamp utc, long long offset) {
    return core::LocalTime((utc + std::chrono::minutes(offset)).time_since_epoch());
}

}  // namespace

// Use this rather than the table's own from_row, which would leave the attendees as stored.
CalendarEvent CalendarEvent::from_row(const db::Row& r) {
    auto e = calendar_events_table.from_row(r);
    if (e.attendees && e.attendees->is_array())
        for (auto& a : *e.attendees) a = ordered_attendee(a);
    return e;
}

// Both ends are UTC, so differing offsets do not matter: 09:00-05:00 to 12:00-03:00 is 14:00 to
// 15:00 UTC, or 60. Part minutes are cut off, so 90 seconds count as 1.
long long CalendarEvent::duration_minutes() const {
    return std::chrono::duration_cast<std::chrono::minutes>(end_time - start_time).count();
}

// Returns copies, so the entries stay valid after the event is gone. Missing attendees, or a value
// that is not a list, give an empty result.
std::vector<db::Json> CalendarEvent::attendee_list() const {
    std::vector<db::Json> out;
    if (!attendees || !attendees->is_array()) return out;
    // Dropping entries that are not objects lets callers look up members without checking each
    // entry's type.
    for (const auto& a : *attendees)
        if (a.is_object()) out.push_back(a);
    return out;
}

// Keeps the order and any duplicates. Attendees without an address are left out, so positions here
// need not match those in attendee_list.
std::vector<std::string> CalendarEvent::attendee_emails() const {
    std::vector<std::string> out;
    for (const auto& a : attendee_list()) {
        auto it = a.find("email");
        if (it != a.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            out.push_back(core::to_lower_unicode(it->get<std::string>()));
    }
    return out;
}

bool CalendarEvent::is_video_call() const {
    if (!location || location->empty()) return false;
    // The host names are in lower case, so the location is lowered to match: "Join on Zoom.us"
    // counts. A host may stand anywhere in the text, and only the location is searched, not the
    // description.
    const auto lower = core::to_lower_unicode(*location);
    return std::any_of(kVideoHosts.begin(), kVideoHosts.end(),
                       [&](std::string_view host) { return lower.find(host) != std::string::npos; });
}

std::string CalendarEvent::google_calendar_url(std::string_view account_email) const {
    // The link stored with the event wins; the one built below is for events that have none.
    if (html_link && !html_link->empty()) return *html_link;
    // The eid value is the event id and the account's address joined by one space, then
    // base64-encoded.
    const std::string plain = google_event_id + " " + std::string(account_email);
    const auto eid = core::base64_encode(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    // "+", "/" and "=" are query syntax: the value goes in percent-encoded.
    return "https://calendar.google.com/calendar/event?eid=" + core::url_encode(eid);
}

std::optional<db::Json> CalendarEvent::get_attendee_by_email(std::string_view email) const {
    // Both sides are lowered, so the case of an address does not matter. The first match in list
    // order is returned.
    const auto wanted = core::to_lower_unicode(std::string(email));
    for (const auto& a : attendee_list()) {
        auto it = a.find("email");
        if (it != a.end() && it->is_string() && core::to_lower_unicode(it->get<std::string>()) == wanted) return a;
    }
    return std::nullopt;
}

// Start and end each use their own offset, because they can differ, as for an event that spans a
// clock change.
core::LocalTime CalendarEvent::start_in_own_offset() const { return wall_clock(start_time, start_offset_minutes); }
core::LocalTime CalendarEvent::end_in_own_offset() const { return wall_clock(end_time, end_offset_minutes); }
std::string CalendarEvent::start_iso() const { return format_offset_instant(start_time, start_offset_minutes); }
std::string CalendarEvent::end_iso() const { return format_offset_instant(end_time, end_offset_minutes); }

std::optional<CalendarEvent> CalendarEvent::find(db::Session& db, const db::Uuid& id) {
    auto r = db.query_one(std::string(select_sql) + " WHERE t.id = ?", {id});
    if (!r) return std::nullopt;
    return from_row(*r);
}

std::optional<CalendarEvent> CalendarEvent::find_by_google_id(db::Session& db, const db::Uuid& account_id,
                                                              std::string_view google_event_id) {
    auto r = db.query_one(std::string(select_sql) + " WHERE t.google_account_id = ? AND t.google_event_id = ?",
                          {account_id, std::string(google_event_id)});
    if (!r) return std::nullopt;
    return from_row(*r);
}

std::vector<CalendarEvent> CalendarEvent::starting_in(db::Session& db, db::Timestamp start, db::Timestamp end,
                                                      const std::optional<db::Uuid>& account_id) {
    // The range includes start but not end, so an event on the border of two adjoining ranges is
    // found in just one. Only the start time counts: an event already running when the range
    // begins is not returned.
    std::string sql = std::string(select_sql) + " WHERE t.start_time >= ? AND t.start_time < ?";
    db::Params params{start, end};
    if (account_id) {
        // An account asked for by id is used whether or not it is active.
        sql += " AND t.google_account_id = ?";
        params.push_back(*account_id);
    } else {
        // The active accounts' rows; every account's when none is active.
        sql +=
            " AND (t.google_account_id IN (SELECT a.id FROM google_accounts a WHERE a.is_active = ?)"
            " OR NOT EXISTS (SELECT 1 FROM google_accounts a WHERE a.is_active = ?))";
        // Pushed twice because the condition above has two placeholders, one in each subquery.
        params.push_back(true);
        params.push_back(true);
    }
    // The id settles equal start times, so repeated calls list the events in the same order.
    sql += " ORDER BY t.start_time, t.id";
    std::vector<CalendarEvent> out;
    for (const auto& r : db.query(sql, params)) out.push_back(from_row(r));
    return out;
}

std::vector<CalendarEvent> CalendarEvent::with_attendees_since(db::Session& db, db::Timestamp from,
                                                               std::optional<db::Timestamp> ended_before) {
    // The test leaves out SQL NULL only; an event stored with an empty attendee list still comes
    // back.
    std::string sql = std::string(select_sql) + " WHERE t.start_time >= ? AND t.attendees IS NOT NULL";
    db::Params params{from};
    if (ended_before) {
        // Strictly before: an event ending exactly at ended_before is left out, as is one still
        // running then.
        sql += " AND t.end_time < ?";
        params.push_back(*ended_before);
    }
    sql += " ORDER BY t.start_time, t.id";
    std::vector<CalendarEvent> out;
    for (const auto& r : db.query(sql, params)) out.push_back(from_row(r));
    return out;
}

bool CalendarEvent::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, calendar_events_table, id);
}
void CalendarEvent::insert(db::Session& db) { calendar_events_table.insert(db, *this); }
bool CalendarEvent::update(db::Session& db) { return calendar_events_table.update(db, *this); }

// ---------------------------------------------------------------- settings

const std::vector<std::pair<std::string, std::string>> COMMON_TIMEZONES = {
    {"America/New_York", "Eastern Time (US & Canada)"},
    {"America/Chicago", "Central Time (US & Canada)"},
    {"America/Denver", "Mountain Time (US & Canada)"},
    {"America/Los_Angeles", "Pacific Time (US & Canada)"},
    {"America/Anchorage", "Alaska"},
    {"Pacific/Honolulu", "Hawaii"},
    {"America/Toronto", "Toronto"},
    {"America/Vancouver", "Vancouver"},
    {"America/Mexico_City", "Mexico City"},
    {"America/Sao_Paulo", "Sao Paulo"},
    {"America/Buenos_Aires", "Buenos Aires"},
    {"Europe/London", "London"},
    {"Europe/Paris", "Paris"},
    {"Europe/Berlin", "Berlin"},
    {"Europe/Amsterdam", "Amsterdam"},
    {"Europe/Warsaw", "Warsaw"},
    {"Europe/Moscow", "Moscow"},
    {"Europe/Istanbul", "Istanbul"},
    {"Asia/Dubai", "Dubai"},
    {"Asia/Kolkata", "India (Kolkata)"},
    {"Asia/Singapore", "Singapore"},
    {"Asia/Hong_Kong", "Hong Kong"},
    {"Asia/Shanghai", "Shanghai"},
    {"Asia/Tokyo", "Tokyo"},
    {"Asia/Seoul", "Seoul"},
    {"Australia/Sydney", "Sydney"},
    {"Australia/Melbourne", "Melbourne"},
    {"Pacific/Auckland", "Auckland"},
    {"UTC", "UTC"},
};

// Compares the zone identifier, not the label, and exactly: "Asia/Tokyo" is found, "Tokyo" is not.
bool is_common_timezone(std::string_view zone) {
    return std::any_of(COMMON_TIMEZONES.begin(), COMMON_TIMEZONES.end(),
                       [&](const auto& z) { return z.first == zone; });
}

std::optional<CalendarSettings> CalendarSettings::find_settings(db::Session& db) {
    if (auto r = db.query_one("SELECT t.* FROM calendar_settings t ORDER BY t.created_at, t.id LIMIT 1"))
        return calendar_settings_table.from_row(*r);
    return std::nullopt;
}

// Returns the stored row, inserting one first when the table is empty. Unlike find_settings it may
// therefore write to the caller's session.
CalendarSettings CalendarSettings::get_settings(db::Session& db) {
    if (auto found = find_settings(db)) return *found;
    CalendarSettings s;
    // The id and both timestamps are filled in by hand because the statement below does not go
    // through the Record, which otherwise supplies them.
    s.id = db::Uuid::new_v4();
    s.created_at = s.updated_at = db::next_timestamp();
    // Written as plain SQL for the ON CONFLICT clause: if another session has stored the same
    // settings_key meanwhile, the insert does nothing instead of failing.
    db.exec(
        "INSERT INTO calendar_settings (id, settings_key, timezone, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (settings_key) DO NOTHING",
        {s.id, s.settings_key, s.timezone, s.created_at, s.updated_at});
    // Read again because the insert may have been skipped. The row that won has a different id
    // from s, and a later update needs that id.
    if (auto found = find_settings(db)) return *found;
    return s;
}

// A zone outside the common list is shown by its identifier: "Asia/Kolkata" gives "India
// (Kolkata)", while "Europe/Madrid" comes back unchanged.
std::string CalendarSettings::get_timezone_display_name() const {
    for (const auto& [id, label] : COMMON_TIMEZONES)
        if (id == timezone) return label;
    return timezone;
}

bool CalendarSettings::update(db::Session& db) { return calendar_settings_table.update(db, *this); }

// Adds a SQLite trigger that sets source_event_id to null in pending_contacts when the event it
// names is deleted, so no contact points to a missing event. Other databases are left untouched.
// It can be run repeatedly thanks to IF NOT EXISTS, but calendar_events must exist first.
void finish_calendar_schema(db::Session& db) {
    if (!db.dialect().is_sqlite()) return;
    db.exec(
        "CREATE TRIGGER IF NOT EXISTS trg_calendar_events_clear_pending_source AFTER DELETE ON calendar_events BEGIN "
        "UPDATE pending_contacts SET source_event_id = NULL WHERE source_event_id = OLD.id; END");
}

}  // namespace qv::models
