// Single events in Google: create, update (and move), delete, read.
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/uuid.hpp"
#include "models/google_account.hpp"
#include "services/calendar_service.hpp"
#include "services/google/client.hpp"
#include "services/google/errors.hpp"

namespace qv::services {

namespace {

using models::GoogleAccount;

// The logger is fetched on the first call and kept in the static, so later calls only hand out the
// reference.
const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = core::logger("services.calendar");
    return l;
}

// Wall-clock digits exactly as given, labelled with the zone name.
db::Json wall_clock(core::LocalTime t, const std::string& zone) {
    // No offset is worked in: 2024-03-05 14:30 in "America/New_York" goes out as
    // "2024-03-05T14:30:00" beside the zone name, and Google finds the instant from the two.
    return db::Json{{"dateTime", core::format_local(t, "%Y-%m-%dT%H:%M:%S")}, {"timeZone", zone}};
}

// Blank entries dropped, the others trimmed.
db::Json attendee_list(const std::optional<std::string>& first, const std::vector<std::string>& more) {
    // With nobody to invite this is an empty array, not null: create_event tests for that and
    // leaves the field out, while update_event sends it and so clears the guest list.
    db::Json out = db::Json::array();
    if (first && !first->empty()) out.push_back(db::Json{{"email", *first}});
    for (const auto& a : more)
        if (auto t = core::trim(a); !t.empty()) out.push_back(db::Json{{"email", t}});
    return out;
}

// A conference request with an id of its own, so two events asked for at
// the same moment each get their meeting.
db::Json conference_request(std::string_view prefix) {
    return db::Json{{"createRequest",
                     {{"requestId", std::string(prefix) + db::Uuid::new_v4().str()},
                      {"conferenceSolutionKey", {{"type", "hangoutsMeet"}}}}}};
}

}  // namespace

// Chooses the account, builds the body, posts it, then stores Google's answer in the local table.
// The result is the id from that answer, or none when the answer carries no id.
std::optional<std::string> CalendarService::create_event(const NewEvent& event) {
    std::optional<GoogleAccount> account;
    if (event.account_id) {
        // A requested account that is missing or inactive is not replaced by another one; it leads
        // to the throw below.
        account = GoogleAccount::find(db_, *event.account_id);
        if (account && !account->is_active) account.reset();
    } else {
        auto active = GoogleAccount::active(db_);
        if (!active.empty()) account = active.front();
    }
    if (!account) throw CalendarServiceError("No active Google account found");

    // The default hour is added to wall-clock digits, so 14:30 ends at 15:30 whatever the zone
    // does that day.
    const auto end = event.end.value_or(event.start + std::chrono::hours(1));
    // One zone labels both start and end: the explicit one first, then the one that came with the
    // start, then the default.
    const std::string zone = event.timezone_str ? *event.timezone_str
                             : event.start_zone ? *event.start_zone
                                                : std::string(kDefaultCalendarZone);
    db::Json body{{"summary", event.summary}, {"start", wall_clock(event.start, zone)}, {"end", wall_clock(end, zone)}};
    if (event.description && !event.description->empty()) body["description"] = *event.description;
    if (event.location && !event.location->empty()) body["location"] = *event.location;
    if (auto attendees = attendee_list(event.attendee_email, event.attendee_emails); !attendees.empty())
        body["attendees"] = std::move(attendees);
    // Google acts on conferenceData only when conferenceDataVersion is 1, so this flag also
    // decides the query parameter below.
    if (event.add_video_conferencing) body["conferenceData"] = conference_request("meet-");
    // Zero is a valid value, a popup at the start itself; a negative one leaves reminders out.
    // useDefault has to be false for the override to be accepted.
    if (event.notification_minutes && *event.notification_minutes >= 0)
        body["reminders"] = {
            {"useDefault", false},
            {"overrides", db::Json::array({{{"method", "popup"}, {"minutes", *event.notification_minutes}}})}};
    if (event.recurrence && !event.recurrence->empty()) body["recurrence"] = db::Json::array({*event.recurrence});
    // An unknown colour name is ignored, and the event goes out without a colorId.
    if (event.color)
        if (auto id = color_id_of(*event.color)) body["colorId"] = *id;

    auto google = client_for(*account);
    db::Json created;
    try {
        const nlohmann::json sent = body;
        created = google->send(
            "POST", events_url(), &sent,
            {{"sendUpdates", event.send_updates}, {"conferenceDataVersion", event.add_video_conferencing ? "1" : "0"}});
    } catch (const google::GoogleApiError& e) {
        throw CalendarAPIError(std::string("Failed to create calendar event: ") + e.what());
    }
    // The event exists in Google by now, so a failed local write is logged and rolled back, not
    // thrown; an exception would look like a failed creation and invite a second one.
    try {
        cache_event(account->id, created);
        db_.commit();
    } catch (const std::exception& cache_error) {
        log()->warn("Failed to cache new event: {}", cache_error.what());
        db_.rollback();
    }
    auto id = created.is_object() ? created.value("id", std::string()) : std::string();
    if (id.empty()) return std::nullopt;
    return id;
}

// Reads the current event, changes the requested fields in it and puts the whole back. PUT
// replaces the event, so a body with only the changes would lose the other fields.
db::Json CalendarService::update_event(const std::string& google_event_id, const db::Uuid& account_id,
                                       const EventChanges& changes) {
    auto account = GoogleAccount::find(db_, account_id);
    if (!account || !account->is_active) throw CalendarServiceError("Account not found: " + account_id.str());
    auto google = client_for(*account);
    // The id becomes one path segment; encoding keeps a character such as "/" from changing the
    // path.
    const auto url = events_url() + "/" + core::url_encode(google_event_id);
    db::Json updated;
    try {
        db::Json body = google->get(url);
        if (!body.is_object()) body = db::Json::object();
        // An unset field keeps Google's value, while an empty string is written and so blanks the
        // text.
        if (changes.summary) body["summary"] = *changes.summary;
        if (changes.description) body["description"] = *changes.description;
        if (changes.location) body["location"] = *changes.location;

        // New digits need a zone. start_zone counts only when the start moves too; if just the end
        // moves, the zone already on the event is used before the default.
        std::string zone;
        if (changes.timezone_str)
            zone = *changes.timezone_str;
        else if (changes.start && changes.start_zone)
            zone = *changes.start_zone;
        else if (auto s = body.find("start");
                 s != body.end() && s->is_object() && s->contains("timeZone") && (*s)["timeZone"].is_string())
            zone = (*s)["timeZone"].get<std::string>();
        else
            zone = std::string(kDefaultCalendarZone);
        if (changes.start) body["start"] = wall_clock(*changes.start, zone);
        if (changes.end) body["end"] = wall_clock(*changes.end, zone);

        // The list replaces the present one, so a guest left out of it is removed.
        if (changes.attendee_emails) body["attendees"] = attendee_list(std::nullopt, *changes.attendee_emails);
        // An event that has a conference keeps it; a second request would ask for another meeting.
        if (changes.add_video_conferencing && !body.contains("conferenceData"))
            body["conferenceData"] = conference_request("meet-update-");
        // Unset leaves the repetition alone, an empty string ends it, and a rule replaces it.
        if (changes.recurrence) {
            if (changes.recurrence->empty())
                body.erase("recurrence");
            else
                body["recurrence"] = db::Json::array({*changes.recurrence});
        }
        // Unlike in create_event, a name without an id has an effect here: it removes the event's
        // colour.
        if (changes.color) {
            if (auto id = color_id_of(*changes.color))
                body["colorId"] = *id;
            else
                body.erase("colorId");
        }
        const nlohmann::json sent = body;
        updated = google->send("PUT", url, &sent,
                               {{"sendUpdates", changes.send_updates},
                                {"conferenceDataVersion", changes.add_video_conferencing ? "1" : "0"}});
    } catch (const google::GoogleApiError& e) {
        throw CalendarAPIError(std::string("Failed to update calendar event: ") + e.what());
    }
    // Unlike in create_event, a failure to store reaches the caller, although Google has the
    // change by then.
    cache_event(account->id, updated);
    db_.commit();
    return updated;
}

// Returns true or throws. A 404 counts as success, so deleting twice does no harm, and guests get
// no notice.
bool CalendarService::delete_event(const std::string& google_event_id, const db::Uuid& account_id) {
    auto account = GoogleAccount::find(db_, account_id);
    if (!account || !account->is_active) throw CalendarServiceError("Account not found: " + account_id.str());
    auto google = client_for(*account);
    try {
        google->send("DELETE", events_url() + "/" + core::url_encode(google_event_id), nullptr,
                     {{"sendUpdates", "none"}});
    } catch (const google::GoogleApiError& e) {
        if (e.google_status() == 404) return true;  // already gone
        throw CalendarAPIError(std::string("Failed to delete calendar event: ") + e.what());
    }
    return true;
}

// A missing or inactive account and a refusal by Google both give none. client_for stands outside
// the try, so its CalendarAuthError still reaches the caller.
std::optional<db::Json> CalendarService::get_event(const std::string& google_event_id, const db::Uuid& account_id) {
    auto account = GoogleAccount::find(db_, account_id);
    if (!account || !account->is_active) return std::nullopt;
    auto google = client_for(*account);
    try {
        return google->get(events_url() + "/" + core::url_encode(google_event_id));
    } catch (const google::GoogleApiError&) {
        return std::nullopt;
    }
}

}  // namespace qv::services
