// The Calendar API v3 of the fake Google: the primary calendar of each user.
#include <algorithm>

#include <fmt/format.h>

#include "fakes/fake_google.hpp"
#include "models/calendar_event.hpp"

namespace qv::testing {

namespace {

using nlohmann::json;

// Keeps each user's events as plain JSON in calendars_ and answers the calendar calls from there,
// so what a test adds through the public methods and what the program sends over HTTP meet in the
// same list. The list stays in insertion order; reads that need time order turn start and end into
// UTC instants and sort a copy or a set of pointers. Handlers read the request first and then hold
// lock() until the answer is built. That mutex is not recursive, so a handler must not call the
// public methods, which take it themselves.
constexpr const char* kEvents = "/calendar/v3/calendars/primary/events";

// An event time as an instant: dateTime with its offset, or a date at midnight UTC.
std::optional<db::Timestamp> instant_of(const json& t) {
    // dateTime wins over date, and a dateTime that cannot be read still falls through to date.
    // Nothing readable gives nullopt.
    if (!t.is_object()) return std::nullopt;
    if (t.contains("dateTime") && t["dateTime"].is_string()) {
        auto i = models::parse_offset_instant(t["dateTime"].get<std::string>());
        if (i) return i->utc;
    }
    if (t.contains("date") && t["date"].is_string()) {
        auto d = db::parse_date(t["date"].get<std::string>());
        if (d) return db::Timestamp(*d);
    }
    return std::nullopt;
}

// An event without a readable start or end counts as the epoch here, so it sorts before
// present-day events, and a missing end drops it from lists whose timeMin is later than 1970.
db::Timestamp start_of(const json& e) { return instant_of(e.value("start", json())).value_or(db::Timestamp{}); }
db::Timestamp end_of(const json& e) { return instant_of(e.value("end", json())).value_or(db::Timestamp{}); }

// Google answers a wall-clock dateTime sent with a timeZone as the instant
// in that zone, with its offset.
void with_offset(json& t) {
    if (!t.is_object() || !t.contains("dateTime") || !t["dateTime"].is_string()) return;
    const auto text = t["dateTime"].get<std::string>();
    const auto time_part = text.find('T');
    // The sign is looked for only after the T, because the date itself has hyphens:
    // "2025-03-10T09:00:00" goes on to be converted, "2025-03-10T09:00:00+01:00" is left alone.
    // Testing for the T first also keeps back() off an empty string.
    if (time_part == std::string::npos || text.back() == 'Z' ||
        text.find_first_of("+-", time_part) != std::string::npos)
        return;
    const auto zone = t.value("timeZone", std::string("UTC"));
    const auto wall = db::parse_timestamp(text);
    if (!wall) return;
    const core::LocalTime local(wall->time_since_epoch());
    const auto utc = std::chrono::floor<std::chrono::microseconds>(core::from_zone_time(local, zone));
    // wall holds the clock reading as if it were UTC, so its distance from the real instant is the
    // zone's offset. For 09:00 in a zone one hour ahead, utc is 08:00 and the offset 60 minutes.
    const auto offset = std::chrono::duration_cast<std::chrono::minutes>(*wall - utc).count();
    t["dateTime"] = models::format_offset_instant(utc, offset);
}
void times_with_offsets(json& event) {
    // The contains() tests matter because operator[] on an absent key would add a null "start" or
    // "end" to the event.
    if (event.contains("start")) with_offset(event["start"]);
    if (event.contains("end")) with_offset(event["end"]);
}

FakeAnswer not_found() { return FakeGoogle::google_error(404, "Not Found", "notFound"); }

}  // namespace

std::string FakeGoogle::add_calendar_event(const std::string& email, json event) {
    auto l = lock();
    if (!event.contains("id")) event["id"] = fmt::format("evt-{}", next_event_++);
    // Copied out before the event is moved into the calendar, as it is returned afterwards.
    const auto id = event["id"].get<std::string>();
    calendars_[email].push_back(std::move(event));
    return id;
}

void FakeGoogle::add_calendar_events(const std::string& email, int n, const std::string& first_start) {
    const auto first = models::parse_offset_instant(first_start)->utc;
    auto l = lock();
    auto& cal = calendars_[email];
    cal.reserve(cal.size() + n);
    for (int k = 0; k < n; ++k) {
        // With n = 3 and a start of 09:00 the events run 09:00-10:00, 09:01-10:01 and 09:02-10:02.
        // Numbering begins at bulk-0 on each call, so a second call for the same user repeats ids.
        const auto s = first + std::chrono::minutes(k);
        cal.push_back({{"id", fmt::format("bulk-{}", k)},
                       {"summary", fmt::format("Bulk {}", k)},
                       {"start", {{"dateTime", models::format_offset_instant(s, 0)}}},
                       {"end", {{"dateTime", models::format_offset_instant(s + std::chrono::hours(1), 0)}}}});
    }
}

std::vector<json> FakeGoogle::calendar_events(const std::string& email) const {
    auto l = lock();
    auto it = calendars_.find(email);
    if (it == calendars_.end()) return {};
    // Sorting works on a copy, which leaves the stored order untouched; events with equal starts
    // keep the order they were added in.
    auto out = it->second;
    std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) { return start_of(a) < start_of(b); });
    return out;
}

void FakeGoogle::drop_calendar_event(const std::string& email, const std::string& id) {
    auto l = lock();
    auto& cal = calendars_[email];
    // Every event with this id goes; an unknown id changes nothing.
    cal.erase(std::remove_if(cal.begin(), cal.end(), [&](const json& e) { return e.value("id", "") == id; }),
              cal.end());
}

void FakeGoogle::add_calendar_routes() {
    // events.list: the events overlapping [timeMin, timeMax), by start, in pages.
    api_route("GET", kEvents, [this](const GoogleCall& call) {
        // A bound that does not parse is simply not applied below.
        const auto min = models::parse_offset_instant(call.param("timeMin"));
        const auto max = models::parse_offset_instant(call.param("timeMax"));
        const int page = std::clamp(call.int_param("maxResults", 250), 1, 2500);
        // The page token is the index of the first hit to return, written as a decimal number.
        const int from = call.int_param("pageToken", 0);
        // These pointers reach into the stored vector, so they hold only while the lock taken
        // below does.
        std::vector<std::pair<db::Timestamp, const json*>> hits;
        auto l = lock();
        auto& cal = calendars_[call.user];
        for (const auto& e : cal) {
            const auto start = start_of(e);
            // Both edges are exclusive: for a window of 10:00 to 11:00, an event from 09:00 to
            // 10:00 is out, one from 10:59 to 12:00 is in, and one starting at 11:00 is out.
            if (min && end_of(e) <= min->utc) continue;
            if (max && start >= max->utc) continue;
            hits.emplace_back(start, &e);
        }
        // The hits are rebuilt for each page, so ties must fall the same way each time or an event
        // could be repeated or skipped between pages.
        std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        json items = json::array();
        for (int i = from; i < int(hits.size()) && i < from + page; ++i) items.push_back(*hits[i].second);
        json body{{"kind", "calendar#events"}, {"items", std::move(items)}};
        // Five hits with maxResults 2 give tokens "2" and "4"; the third page holds one event and
        // no token, which ends the paging.
        if (from + page < int(hits.size())) body["nextPageToken"] = std::to_string(from + page);
        return FakeService::json(body);
    });

    // events.insert: the body with an id, a link, and a Meet link for a new conference request.
    api_route("POST", kEvents, [this](const GoogleCall& call) {
        // With exceptions off, malformed JSON yields a discarded value, which fails is_object()
        // and becomes a 400.
        auto event = json::parse(call.request.body, nullptr, false);
        if (!event.is_object() || !event.contains("start") || !event.contains("end"))
            return google_error(400, "Missing time", "required");
        times_with_offsets(event);
        auto l = lock();
        // Replaces an id the caller sent. The counter is shared with add_calendar_event().
        event["id"] = fmt::format("evt-{}", next_event_++);
        event["htmlLink"] = "https://www.google.com/calendar/event?eid=" + event["id"].get<std::string>();
        if (event.contains("conferenceData") && call.param("conferenceDataVersion") == "1") {
            const auto request_id = event["conferenceData"]["createRequest"].value("requestId", "");
            // insert() reports whether the request id is new. The set is shared by all users, and
            // a repeated id costs the event its conference data but not its place in the calendar.
            if (conference_requests_.insert(request_id).second)
                event["conferenceData"]["entryPoints"] =
                    json::array({{{"entryPointType", "video"},
                                  {"uri", "https://meet.google.com/" + event["id"].get<std::string>()}}});
            else
                event.erase("conferenceData");  // Google ignores a repeated request id
        }
        calendars_[call.user].push_back(event);
        return FakeService::json(event);
    });

    // Call this with the lock held, and drop the pointer before the calendar grows or shrinks,
    // since either can move the events. Handlers capture it by value because they outlive this
    // function.
    auto find = [this](const std::string& user, const std::string& id) -> json* {
        auto& cal = calendars_[user];
        for (auto& e : cal)
            if (e.value("id", "") == id) return &e;
        return nullptr;
    };

    api_route("GET", std::string(kEvents) + "/([^/]+)", [this, find](const GoogleCall& call) {
        auto l = lock();
        if (auto* e = find(call.user, call.path.at(0))) return FakeService::json(*e);
        return not_found();
    });

    // events.update: the whole body replaces the event (its id kept).
    api_route("PUT", std::string(kEvents) + "/([^/]+)", [this, find](const GoogleCall& call) {
        auto body = json::parse(call.request.body, nullptr, false);
        if (!body.is_object()) return google_error(400, "Bad body", "invalid");
        auto l = lock();
        auto* e = find(call.user, call.path.at(0));
        if (!e) return not_found();
        body["id"] = call.path.at(0);
        times_with_offsets(body);
        // Compares with the stored event, so it has to run before the replacement. A link is made
        // only when the event had no conference data; otherwise the body's data is stored as sent.
        if (body.contains("conferenceData") && !e->contains("conferenceData") &&
            call.param("conferenceDataVersion") == "1")
            body["conferenceData"]["entryPoints"] =
                json::array({{{"entryPointType", "video"}, {"uri", "https://meet.google.com/" + call.path.at(0)}}});
        *e = body;
        return FakeService::json(*e);
    });

    api_route("PATCH", std::string(kEvents) + "/([^/]+)", [this, find](const GoogleCall& call) {
        auto body = json::parse(call.request.body, nullptr, false);
        if (!body.is_object()) return google_error(400, "Bad body", "invalid");
        auto l = lock();
        auto* e = find(call.user, call.path.at(0));
        if (!e) return not_found();
        // JSON merge patch: a null removes the field, nested objects are merged, and arrays are
        // replaced whole, so a patch of attendees must carry the full list.
        e->merge_patch(body);
        return FakeService::json(*e);
    });

    api_route("DELETE", std::string(kEvents) + "/([^/]+)", [this](const GoogleCall& call) {
        auto l = lock();
        auto& cal = calendars_[call.user];
        const auto before = cal.size();
        cal.erase(
            std::remove_if(cal.begin(), cal.end(), [&](const json& e) { return e.value("id", "") == call.path.at(0); }),
            cal.end());
        // An unchanged size means that nothing matched.
        if (cal.size() == before) return not_found();
        FakeAnswer a;
        a.status = 204;
        a.content_type = "";
        return a;
    });

    // events.move to another calendar: it leaves the primary one.
    api_route("POST", std::string(kEvents) + "/([^/]+)/move", [this, find](const GoogleCall& call) {
        auto l = lock();
        auto* e = find(call.user, call.path.at(0));
        if (!e) return not_found();
        // Copied before the erase, which invalidates e. The destination calendar is not kept, so a
        // later get of this id answers 404.
        json moved = *e;
        auto& cal = calendars_[call.user];
        cal.erase(
            std::remove_if(cal.begin(), cal.end(), [&](const json& x) { return x.value("id", "") == call.path.at(0); }),
            cal.end());
        moved["organizer"] = {{"email", call.param("destination")}};
        return FakeService::json(moved);
    });

    api_route("GET", "/calendar/v3/colors", [](const GoogleCall&) {
        json event = json::object();
        const char* backgrounds[] = {"#a4bdfc", "#7ae7bf", "#dbadff", "#ff887c", "#fbd75b", "#ffb878",
                                     "#46d6db", "#e1e1e1", "#5484ed", "#51b749", "#dc2127"};
        // Color ids are the strings "1" to "11", one above the array index.
        for (int i = 1; i <= 11; ++i)
            event[std::to_string(i)] = {{"background", backgrounds[i - 1]}, {"foreground", "#1d1d1d"}};
        return FakeService::json({{"kind", "calendar#colors"}, {"event", event}});
    });
}

}  // namespace qv::testing
