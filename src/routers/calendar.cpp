/*
 * Answers the calendar pages, their HTML fragments and a JSON interface on top of the calendar
 * service. Handlers that show events build a Calendar, which fixes the service, time zone and
 * current time for the request, run a query through it and turn the rows into JSON for a template
 * or a direct answer. Handlers that write read a JSON body into EventBody, convert its date and
 * clock texts to wall times and pass those with a zone name to the service. Event rows are found
 * by their own UUID for details and logging, but by Google's event id for update, move and delete.
 */
#include "routers/calendar.hpp"

#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "db/coerce.hpp"
#include "models/calendar_event.hpp"
#include "models/interaction.hpp"
#include "routers/context.hpp"
#include "services/calendar_service.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

namespace chr = std::chrono;
using models::CalendarEvent;
using models::CalendarSettings;
using services::CalendarService;
using web::Json;

// Views and syncs have separate upper limits for the "days" parameter; 3650 is ten times 365.
constexpr long long kMaxViewDays = 366;
constexpr long long kMaxSyncDays = 3650;

// Sunday comes first to match weekday::c_encoding(), where Sunday is 0 and Saturday 6. The month
// tables start at index 0, so a month number needs 1 subtracted.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Cut down to whole microseconds, the precision of the timestamps it is compared with.
db::Timestamp now_of(web::Request& req) { return chr::floor<chr::microseconds>(app_context(req).clock().now()); }

// The calendar work of one request: its service, its zone, its time.
struct Calendar {
    // The account emails are loaded once here, inactive accounts included, so view() can build a
    // Google link for each event without a query of its own.
    Calendar(web::Request& req, db::Session& db)
        : db(db),
          service(services::get_calendar_service(app_context(req), db)),
          zone(CalendarSettings::get_timezone(db)),
          now(now_of(req)) {
        for (const auto& r : db.query("SELECT id, email FROM google_accounts"))
            emails[r.get<db::Uuid>(0)] = r.get<std::string>(1);
    }
    // Only a reference: a Calendar must not outlive the session of its request.
    db::Session& db;
    CalendarService service;
    std::string zone;
    // Taken once, so the past, upcoming and happening-now flags of all events in one answer are
    // judged against the same moment.
    db::Timestamp now;
    std::map<db::Uuid, std::string> emails;

    core::LocalTime local(db::Timestamp t) const { return core::to_zone_time(t, zone); }
    // The current day in the calendar's zone, which may differ from the UTC day: at 23:30 UTC on 1
    // May a zone two hours ahead already has 01:30 on 2 May, so the result is 2 May.
    db::Date today() const { return db::Date(chr::floor<chr::days>(local(now)).time_since_epoch()); }
    // The opposite direction, from a local day to the instant it begins. In a zone two hours ahead
    // of UTC, 2 May starts at 22:00 UTC on 1 May. Range queries need these instants to cover whole
    // local days.
    db::Timestamp midnight(db::Date day) const {
        return chr::floor<chr::microseconds>(core::from_zone_time(core::LocalTime(day.time_since_epoch()), zone));
    }
    // An event belongs to the local day on which it starts, even when it runs past midnight.
    db::Date local_date(const CalendarEvent& e) const {
        return db::Date(chr::floor<chr::days>(local(e.start_time)).time_since_epoch());
    }

    // The row as the templates show it; with local times unless told not to.
    Json view(const CalendarEvent& e, bool local_times = true) const {
        // An event whose account is not in the map still gets a view; its link is then built with
        // an empty email.
        auto it = emails.find(e.google_account_id);
        Json v{{"id", e.id.str()},
               {"google_account_id", e.google_account_id.str()},
               {"google_event_id", e.google_event_id},
               {"summary", e.summary ? Json(*e.summary) : Json(nullptr)},
               {"description", e.description ? Json(*e.description) : Json(nullptr)},
               {"location", e.location ? Json(*e.location) : Json(nullptr)},
               {"start_time", e.start_iso()},
               {"end_time", e.end_iso()},
               {"duration_minutes", e.duration_minutes()},
               {"is_all_day", e.is_all_day()},
               {"is_video_call", e.is_video_call()},
               {"is_past", e.is_past(now)},
               {"is_upcoming", e.is_upcoming(now)},
               {"is_happening_now", e.is_happening_now(now)},
               {"attendee_count", e.attendee_count()},
               {"organizer_email", e.organizer_email ? Json(*e.organizer_email) : Json(nullptr)},
               {"calendar_color", e.calendar_color ? Json(*e.calendar_color) : Json(nullptr)},
               {"google_calendar_url", e.google_calendar_url(it == emails.end() ? "" : it->second)}};
        // These texts are formatted here so that the templates need no zone arithmetic. The detail
        // page leaves them out.
        if (local_times) {
            const auto s = local(e.start_time), en = local(e.end_time);
            v["start_time_local"] = core::format_local(s, "%Y-%m-%dT%H:%M:%S");
            v["end_time_local"] = core::format_local(en, "%Y-%m-%dT%H:%M:%S");
            v["start_local_date"] = core::format_local(s, "%a, %b %d");
            v["start_local_clock"] = core::format_local(s, "%H:%M");
            v["end_local_clock"] = core::format_local(en, "%H:%M");
        }
        return v;
    }
    Json attendees(const CalendarEvent& e) {
        Json out = Json::array();
        for (const auto& a : service.match_attendees_to_persons(e)) out.push_back(a.to_json());
        return out;
    }
    Json entry(const CalendarEvent& e, bool with_unknown = true) {
        auto list = attendees(e);
        // An attendee counts as known when the service matched a person, which shows as a
        // person_id that is not null.
        long long known = 0;
        for (const auto& a : list)
            if (!a["person_id"].is_null()) ++known;
        Json out{{"event", view(e)}, {"attendees", std::move(list)}, {"known_count", known}};
        // Counted from out because list was moved into it above. With five attendees and two
        // matched, known_count is 2 and unknown_count is 3.
        if (with_unknown) out["unknown_count"] = static_cast<long long>(out["attendees"].size()) - known;
        return out;
    }
    // Google could not be reached for some account: the stored rows answer, with a note.
    std::optional<std::string> stale_note() const {
        // Handlers ask for this after their query, since the failures are read from the same
        // service object that ran it. No failures means no note.
        if (service.fetch_failures().empty()) return std::nullopt;
        return "Google Calendar could not be reached; showing saved events. (" +
               core::join(service.fetch_failures(), "; ") + ")";
    }
};

std::string date_text(db::Date d) { return db::format_date(d); }

// The smallest value is 1, so a view never covers an empty span; def applies when the parameter is
// absent.
long long view_days(web::Request& req, long long def) { return req.query_int("days", def, 1, kMaxViewDays); }
long long sync_days(web::Request& req, long long def) { return req.query_int("days", def, 1, kMaxSyncDays); }

// ---------------------------------------------------------------- lists

web::Response event_list(web::Request& req, db::Session& db, const std::string& title, const char* empty_message,
                         const std::function<std::vector<CalendarEvent>(Calendar&)>& query) {
    // The today and upcoming lists share this frame and differ only in title, empty text and
    // query. The query runs inside the try, so its failures become text in the fragment.
    Calendar cal(req, db);
    const auto today = cal.today();
    Json ctx{{"title", title}, {"today", date_text(today)}, {"tomorrow", date_text(today + chr::days(1))}};
    try {
        Json events = Json::array();
        for (const auto& e : query(cal)) events.push_back(cal.entry(e));
        ctx["events"] = std::move(events);
        ctx["empty_message"] = empty_message;
        // Saved events and a note can appear together: a partly failed fetch fills error but keeps
        // the list.
        ctx["error"] = cal.stale_note() ? Json(*cal.stale_note()) : Json(nullptr);
    } catch (const services::CalendarAuthError& e) {
        ctx["events"] = Json::array();
        ctx["error"] = e.what();
        // Cleared so that a failed fetch is not presented as a day without meetings.
        ctx["empty_message"] = nullptr;
    } catch (const services::CalendarAPIError& e) {
        // Only sign-in and API errors are shown in the fragment; other exceptions leave the
        // handler.
        ctx["events"] = Json::array();
        ctx["error"] = e.what();
        ctx["empty_message"] = nullptr;
    }
    return web::page(req, "calendar/_event_list.html", std::move(ctx));
}

// GET /calendar/today
web::Response get_todays_events(web::Request& req, db::Session& db) {
    return event_list(req, db, "Today's Meetings", "No meetings scheduled for today.",
                      [](Calendar& cal) { return cal.service.get_todays_events(cal.zone); });
}

// GET /calendar/upcoming
web::Response get_upcoming_events(web::Request& req, db::Session& db) {
    const auto days = view_days(req, 7);
    const auto offset = req.query_int("offset", 0, 0, kMaxViewDays);
    // The lambda captures days and offset by reference, which works because event_list runs it
    // before it returns.
    return event_list(req, db, fmt::format("Upcoming Meetings ({} days)", days), "No upcoming meetings scheduled.",
                      [&](Calendar& cal) { return cal.service.get_upcoming_events(days, offset); });
}

CalendarEvent event_or_404(db::Session& db, const db::Uuid& id) {
    // Looks up by the row's own UUID, not by Google's event id.
    auto e = CalendarEvent::find(db, id);
    if (!e) throw core::NotFound("Event not found");
    return *e;
}

// GET /calendar/event/{event_id}
web::Response get_event_details(web::Request& req, db::Session& db) {
    // Looked up before the Calendar is built, so an unknown id costs no settings or account
    // queries.
    const auto event = event_or_404(db, req.path_uuid("event_id"));
    Calendar cal(req, db);
    return web::page(req, "calendar/_event_detail.html",
                     {{"event", cal.view(event, false)}, {"attendees", cal.attendees(event)}});
}

// POST /calendar/event/{event_id}/log
web::Response log_meeting_as_interaction(web::Request& req, db::Session& db) {
    const auto event = event_or_404(db, req.path_uuid("event_id"));
    // The service is enough here; a Calendar would also load the zone and the account emails,
    // which this answer does not use.
    auto calendar = services::get_calendar_service(app_context(req), db);
    const long long created = calendar.log_meeting(event);
    return web::json({{"success", true},
                      {"interactions_created", created},
                      {"event_summary", event.summary ? Json(*event.summary) : Json(nullptr)}});
}

// ---------------------------------------------------------------- syncs

// POST /calendar/sync
web::Response sync_calendar_events(web::Request& req, db::Session& db) {
    const auto days = sync_days(req, 30);
    auto calendar = services::get_calendar_service(app_context(req), db);
    // Starts out as the failed result. A successful sync overwrites it and a service error adds
    // only the message, so the template finds the same keys either way.
    Json ctx{{"success", false}, {"events_synced", 0}, {"pending_created", 0}, {"message", nullptr}};
    try {
        const auto r = calendar.sync_past_events(days);
        ctx["success"] = true;
        ctx["events_synced"] = r["events_synced"];
        // The service's pending_contacts_created is called pending_created in the template.
        ctx["pending_created"] = r["pending_contacts_created"];
    } catch (const services::CalendarServiceError& e) {
        ctx["message"] = e.what();
    }
    return web::page(req, "calendar/_sync_result.html", std::move(ctx));
}

Json merged(Json head, const Json& tail) {
    // On a shared key the tail wins: merged({success: true}, r) keeps a "success" that r brings
    // itself.
    for (auto& [k, v] : tail.items()) head[k] = v;
    return head;
}

// POST /calendar/full-sync
web::Response full_sync_calendar(web::Request& req, db::Session& db) {
    const auto days = sync_days(req, 30);
    const bool interactions = req.query_bool("auto_create_interactions").value_or(true);
    auto calendar = services::get_calendar_service(app_context(req), db);
    try {
        // With auto_create_interactions=false only the events are synced. The two interaction
        // counters are then filled in as 0, so clients find them in both cases.
        Json r = interactions
                     ? calendar.full_sync(days)
                     : merged(calendar.sync_past_events(days), {{"events_processed", 0}, {"interactions_created", 0}});
        return web::json(merged({{"success", true}}, r));
    } catch (const services::CalendarServiceError& e) {
        return web::json({{"success", false}, {"error", e.what()}});
    }
}

// POST /calendar/auto-interactions
web::Response create_auto_interactions(web::Request& req, db::Session& db) {
    const auto days = sync_days(req, 30);
    auto calendar = services::get_calendar_service(app_context(req), db);
    try {
        // The service's counters are placed beside "success" at the top level, not nested under a
        // key.
        return web::json(merged({{"success", true}}, calendar.auto_create_interactions(days)));
    } catch (const services::CalendarServiceError& e) {
        return web::json({{"success", false}, {"error", e.what()}});
    }
}

// POST /calendar/sync-person-meetings/{person_id}
web::Response sync_person_meetings(web::Request& req, db::Session& db) {
    const auto person_id = req.path_uuid("person_id");
    // Looks back 1825 days by default, five times 365, where the general syncs take 30.
    const auto days = sync_days(req, 1825);
    auto calendar = services::get_calendar_service(app_context(req), db);
    try {
        const auto r = calendar.sync_meetings_for_person(person_id, days);
        // The service can also report a problem without throwing, through an "error" key in its
        // result; success has to follow that key.
        return web::json(merged({{"success", !r.contains("error")}}, r));
    } catch (const services::CalendarServiceError& e) {
        // The same text goes under both "error" and "message".
        return web::json({{"success", false}, {"error", e.what()}, {"message", e.what()}});
    }
}

// ---------------------------------------------------------------- event bodies

struct EventBody {
    // Holds only the fields that came as strings. Absent and null look the same, and get() gives
    // nullopt for both, while an empty string is kept as a value.
    std::map<std::string, std::string> text;
    // Unset means the body had no guest list, which is not the same as an empty list. Update
    // passes the difference on to the service.
    std::optional<std::vector<std::string>> guests;
    bool add_video_conferencing = false;
    std::optional<long long> notification_minutes;

    std::optional<std::string> get(const std::string& k) const {
        auto it = text.find(k);
        if (it == text.end()) return std::nullopt;
        return it->second;
    }
};

EventBody read_event_body(web::Request& req, std::initializer_list<const char*> required, bool with_reminder) {
    const auto& body = req.json();
    // Nothing can be looked up in a body that is not an object, so this fails at once. The later
    // problems are collected instead.
    if (!body.is_object())
        throw web::validation_error("body", "body", "model_attributes_type", "Input should be a valid dictionary");
    std::vector<core::FieldError> errors;
    // Gathers the problems so that one answer names them all, instead of one per attempt.
    auto problem = [&](const std::string& field, const char* type, const char* msg) {
        errors.push_back({{"body", field}, msg, type, std::nullopt});
    };
    EventBody out;
    for (const char* k : {"title", "date", "start_time", "end_time", "timezone", "description", "location",
                          "account_id", "recurrence", "color"}) {
        auto it = body.find(k);
        // A null is treated as not sent, so it is neither stored nor reported here; the check of
        // required fields below still catches it.
        if (it == body.end() || it->is_null()) continue;
        if (!it->is_string())
            problem(k, "string_type", "Input should be a valid string");
        else
            out.text[k] = it->get<std::string>();
    }
    // A field of the wrong type already has its error and must not be called missing too: "title":
    // 5 gives only string_type, while "title": null gives only missing. An empty string satisfies
    // the requirement.
    for (const char* k : required)
        if (!out.text.count(k) && !(body.contains(k) && !body[k].is_null())) problem(k, "missing", "Field required");
    if (auto it = body.find("guests"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) {
            problem("guests", "list_type", "Input should be a valid list");
        } else {
            // Set before the loop, so an empty array gives an empty list and not an unset one.
            out.guests.emplace();
            for (const auto& g : *it) {
                if (!g.is_string()) {
                    problem("guests", "string_type", "Input should be a valid string");
                    // One report is enough for the list, however many entries are not strings.
                    break;
                }
                out.guests->push_back(g.get<std::string>());
            }
        }
    }
    if (auto it = body.find("add_video_conferencing"); it != body.end() && !it->is_null()) {
        // Goes through the database coercion helper, so what counts as a boolean is decided there
        // and not in this function.
        if (auto b = db::coerce::boolean(*it))
            out.add_video_conferencing = *b;
        else
            problem("add_video_conferencing", "bool_parsing", "Input should be a valid boolean");
    }
    // Only create asks for a reminder. For update and move the field is not looked at, so even a
    // malformed value there raises no error.
    if (with_reminder)
        if (auto it = body.find("notification_minutes"); it != body.end() && !it->is_null()) {
            if (auto n = db::coerce::integer(*it))
                out.notification_minutes = *n;
            else
                problem("notification_minutes", "int_parsing", "Input should be a valid integer");
        }
    // Past this point the required fields are known to be present as strings, which lets the
    // handlers dereference get() for them without a test.
    if (!errors.empty()) throw core::ValidationError(std::move(errors));
    return out;
}

// The form's day and clock times; the end on the next day when not later
// than the start, one hour after the start when not given.
struct FormTimes {
    // Wall-clock times without a zone; the zone name travels separately in timezone_str.
    core::LocalTime start, end;
};

int clock_part(const std::string& s, int max, const std::string& whole) {
    // One or two plain digits, so "9" and "09" pass while "", "-1" and "123" do not. After this
    // check std::stoi can neither throw nor overflow.
    if (s.empty() || s.size() > 2 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::invalid_argument("Invalid time: " + whole);
    const int v = std::stoi(s);
    // Only the upper bound needs a test, because digits alone cannot make a negative number.
    if (v > max) throw std::invalid_argument("Invalid time: " + whole);
    return v;
}

core::LocalTime clock_on(db::Date day, const std::string& hhmm) {
    const auto parts = core::split(hhmm, ':');
    // Exactly hours and minutes: "09:30" is accepted, while "0930" and "09:30:00" are refused.
    if (parts.size() != 2) throw std::invalid_argument("Invalid time: " + hhmm);
    return services::wall_time(day, clock_part(parts[0], 23, hhmm), clock_part(parts[1], 59, hhmm));
}

FormTimes form_times(const std::string& date, const std::string& start_time,
                     const std::optional<std::string>& end_time) {
    // The date is parsed once and serves both ends. The error text repeats the input and names the
    // expected form, since it is shown to the caller.
    const auto day = db::parse_date(date);
    if (!day) throw std::invalid_argument("Invalid date: " + date + " (expected YYYY-MM-DD)");
    FormTimes t;
    t.start = clock_on(*day, start_time);
    if (end_time) {
        t.end = clock_on(*day, *end_time);
        // A start of 22:00 with an end of 01:30 ends at 01:30 the next day. Equal times count as a
        // full day: 10:00 to 10:00 lasts 24 hours.
        if (t.end <= t.start) t.end += chr::days(1);
    } else {
        // Adding to the time point carries into the next day by itself: a start at 23:30 ends at
        // 00:30 on the following date.
        t.end = t.start + chr::hours(1);
    }
    return t;
}

web::Response json_failure(const std::string& error, int status) {
    // The one shape for failed writes, so clients can test "success" before anything else.
    return web::json({{"success", false}, {"error", error}}, status);
}

std::string zone_of(db::Session& db, const EventBody& body) {
    // An empty timezone counts as none given, so the saved calendar zone applies.
    if (auto z = body.get("timezone"); z && !z->empty()) return *z;
    return CalendarSettings::get_timezone(db);
}

// POST /calendar/create
web::Response create_calendar_event(web::Request& req, db::Session& db) {
    // These three names cover the get() calls that are dereferenced without a test below; end_time
    // is not among them, since form_times copes without it.
    const auto body = read_event_body(req, {"title", "date", "start_time"}, true);
    try {
        const auto times = form_times(*body.get("date"), *body.get("start_time"), body.get("end_time"));
        services::NewEvent e;
        e.summary = *body.get("title");
        e.start = times.start;
        e.end = times.end;
        e.description = body.get("description");
        e.location = body.get("location");
        // A new event has no earlier guests to keep, so a missing list simply becomes an empty
        // one.
        e.attendee_emails = body.guests.value_or(std::vector<std::string>{});
        e.add_video_conferencing = body.add_video_conferencing;
        e.notification_minutes = body.notification_minutes;
        // The account is optional when creating, whereas update and move refuse a body without
        // one.
        if (auto a = body.get("account_id")) e.account_id = db::coerce::uuid(core::trim(*a));
        e.timezone_str = zone_of(db, body);
        e.recurrence = body.get("recurrence");
        e.color = body.get("color");
        auto calendar = services::get_calendar_service(app_context(req), db);
        auto id = calendar.create_event(e);
        // The service can decline without throwing by returning no id.
        if (!id) return json_failure("Failed to create event", 400);
        return web::json({{"success", true}, {"event_id", *id}, {"message", "Event created successfully"}}, 201);
    } catch (const services::CalendarServiceError& e) {
        // Errors raised by the calendar service answer 400; the wider catch below turns the
        // remaining exceptions into 500, still in the same JSON shape.
        return json_failure(e.what(), 400);
    } catch (const std::exception& e) {
        return json_failure(e.what(), 500);
    }
}

std::optional<db::Uuid> account_of(const EventBody& body) {
    // A missing id becomes empty text, so missing and malformed ids both end as nullopt and
    // callers need one test.
    return db::coerce::uuid(core::trim(body.get("account_id").value_or("")));
}

// PUT /calendar/update/{google_event_id}
web::Response update_calendar_event(web::Request& req, db::Session& db) {
    const auto body = read_event_body(req, {"account_id"}, false);
    const auto account = account_of(body);
    if (!account) return json_failure("Invalid account ID", 400);
    const auto& google_event_id = req.path_param("google_event_id");
    try {
        services::EventChanges c;
        c.summary = body.get("title");
        // Times change only as a set: date and start_time have to come together. A missing
        // end_time then becomes one hour after the new start, not the event's former end.
        if (body.get("date") && body.get("start_time")) {
            const auto times = form_times(*body.get("date"), *body.get("start_time"), body.get("end_time"));
            c.start = times.start;
            c.end = times.end;
        }
        c.description = body.get("description");
        c.location = body.get("location");
        // Passed on as an optional, unlike in create, so the service can tell "no guest list sent"
        // from "an empty list sent".
        c.attendee_emails = body.guests;
        c.add_video_conferencing = body.add_video_conferencing;
        c.timezone_str = zone_of(db, body);
        c.recurrence = body.get("recurrence");
        c.color = body.get("color");
        auto calendar = services::get_calendar_service(app_context(req), db);
        const auto updated = calendar.update_event(google_event_id, *account, c);
        // A null result is the service's way of saying the update did not happen, without an
        // exception.
        if (updated.is_null()) return json_failure("Failed to update event", 400);
        return web::json({{"success", true}, {"event_id", google_event_id}, {"message", "Event updated successfully"}});
    } catch (const services::CalendarServiceError& e) {
        return json_failure(e.what(), 400);
    } catch (const std::exception& e) {
        return json_failure(e.what(), 500);
    }
}

// POST /calendar/event/{google_event_id}/move
web::Response move_calendar_event(web::Request& req, db::Session& db) {
    // end_time is required here, so the default of one hour in form_times cannot change the length
    // of an event by being moved.
    const auto body = read_event_body(req, {"account_id", "date", "start_time", "end_time"}, false);
    const auto account = account_of(body);
    if (!account) return json_failure("Invalid account ID", 400);
    const auto& google_event_id = req.path_param("google_event_id");
    try {
        const auto times = form_times(*body.get("date"), *body.get("start_time"), body.get("end_time"));
        // Only times and zone are filled in; title, guests and the other fields stay unset.
        services::EventChanges c;
        c.start = times.start;
        c.end = times.end;
        // A move is read in the saved calendar zone; a timezone in the body plays no part.
        c.timezone_str = CalendarSettings::get_timezone(db);
        auto calendar = services::get_calendar_service(app_context(req), db);
        const auto updated = calendar.update_event(google_event_id, *account, c);
        if (updated.is_null()) return json_failure("Failed to move event", 400);
        return web::json({{"success", true}, {"event_id", google_event_id}, {"message", "Event moved successfully"}});
    } catch (const services::CalendarServiceError& e) {
        return json_failure(e.what(), 400);
    } catch (const std::exception& e) {
        return json_failure(e.what(), 500);
    }
}

// DELETE /calendar/event/{google_event_id}?account_id=…: deleted in Google
// (guests not notified), then its stored row.
web::Response delete_calendar_event(web::Request& req, db::Session& db) {
    // The account comes from the query here, as this handler reads no body.
    const auto account = db::coerce::uuid(core::trim(req.query("account_id").value_or("")));
    if (!account) return json_failure("Invalid account ID", 400);
    const auto& google_event_id = req.path_param("google_event_id");
    try {
        auto calendar = services::get_calendar_service(app_context(req), db);
        // Google goes first: if this throws, the stored row stays and the caller gets the error.
        // The other order could lose the row while the event still exists in Google.
        calendar.delete_event(google_event_id, *account);
        // Having no stored row is fine; the event is gone from Google either way and the answer is
        // success.
        if (auto row = CalendarEvent::find_by_google_id(db, *account, google_event_id))
            CalendarEvent::remove(db, row->id);
        return web::json({{"success", true}});
    } catch (const services::CalendarServiceError& e) {
        return json_failure(e.what(), 400);
    }
}

// ---------------------------------------------------------------- views

// GET /calendar/week-view: whole days from tomorrow on.
web::Response get_week_view(web::Request& req, db::Session& db) {
    const auto days = view_days(req, 5);
    std::optional<db::Uuid> account;
    // A blank account_id counts as not given, and the range is then asked for without an account.
    if (auto a = req.query("account_id"); a && !core::trim(*a).empty()) account = db::coerce::uuid(core::trim(*a));
    Calendar cal(req, db);
    const auto today = cal.today();
    Json ctx{{"today", date_text(today)}};
    try {
        // The end is the midnight after the last column. With today 1 May and 5 days, the range
        // runs from 2 May 00:00 to 7 May 00:00 local time, and the columns are 2 to 6 May.
        const auto events = cal.service.get_events_for_range(cal.midnight(today + chr::days(1)),
                                                             cal.midnight(today + chr::days(days + 1)), account);
        std::map<db::Date, Json> by_day;
        for (const auto& e : events) {
            auto entry = cal.entry(e, false);
            // The first event of a day creates a null entry in the map, which push_back turns into
            // an array.
            by_day[cal.local_date(e)].push_back(std::move(entry));
        }
        Json columns = Json::array();
        // Walks the days, not the events, so a day without meetings still gets a column with an
        // empty list.
        for (long long i = 1; i <= days; ++i) {
            const db::Date d = today + chr::days(i);
            const chr::year_month_day ymd{d};
            auto it = by_day.find(d);
            columns.push_back({{"date", date_text(d)},
                               {"day_name", kDayNames[chr::weekday{d}.c_encoding()]},
                               {"day_num", unsigned(ymd.day())},
                               {"month_name", kMonthShort[unsigned(ymd.month()) - 1]},
                               {"is_today", d == today},
                               {"events", it == by_day.end() ? Json::array() : it->second}});
        }
        ctx["day_columns"] = std::move(columns);
        ctx["error"] = cal.stale_note() ? Json(*cal.stale_note()) : Json(nullptr);
    } catch (const services::CalendarServiceError& e) {
        // Sign-in and API errors are shown in the fragment; any other service error is rethrown
        // with its original type by the bare throw.
        if (!dynamic_cast<const services::CalendarAuthError*>(&e) &&
            !dynamic_cast<const services::CalendarAPIError*>(&e))
            throw;
        ctx["day_columns"] = Json::array();
        ctx["error"] = e.what();
    }
    return web::page(req, "calendar/_week_view.html", std::move(ctx));
}

// GET /calendar/month-view: a Sunday-first grid of every stored event of the month.
web::Response get_month_view(web::Request& req, db::Session& db) {
    // Zero stands for "not given". Month and year are filled in separately, so month=3 alone means
    // March of the current year.
    long long month = req.query_int("month", 0, 0, 12);
    long long year = req.query_int("year", 0, 0, 9999);
    Calendar cal(req, db);
    const auto today = cal.today();
    const chr::year_month_day t{today};
    if (month == 0) month = unsigned(t.month());
    if (year == 0) year = int(t.year());
    const chr::year_month_day first{chr::year(int(year)), chr::month(unsigned(month)), chr::day(1)};
    const db::Date first_day{first};
    // Calendar arithmetic takes care of the year: December plus one month is January of the next.
    const db::Date next_first{first + chr::months(1)};
    // The number of days in the month, leap years included: 1 March 2024 minus 1 February 2024 is
    // 29.
    const long long length = (next_first - first_day).count();

    // The links wrap at the ends of the year: January 2025 points back to 12/2024, and December
    // 2025 forward to 1/2026.
    Json ctx{{"month_name", kMonthNames[month - 1]},
             {"year", year},
             {"month", month},
             {"today", date_text(today)},
             {"prev_month", month == 1 ? 12 : month - 1},
             {"prev_year", month == 1 ? year - 1 : year},
             {"next_month", month == 12 ? 1 : month + 1},
             {"next_year", month == 12 ? year + 1 : year}};
    try {
        const auto events = cal.service.get_events_for_range(cal.midnight(first_day), cal.midnight(next_first));
        std::map<db::Date, Json> by_day;
        for (const auto& e : events) {
            const auto d = cal.local_date(e);
            // An event whose local start day lies outside the month has no cell in this grid, so
            // it is passed over.
            if (d < first_day || d >= next_first) continue;
            by_day[d].push_back({{"event", cal.view(e)}, {"is_all_day", e.is_all_day()}});
        }
        Json weeks = Json::array();
        Json week = Json::array();
        // Filler for the cells before the first and after the last day. Day 0 and a null date set
        // them apart from real days, which count from 1.
        auto blank = [] {
            return Json{
                {"day", 0}, {"date", nullptr}, {"events", Json::array()}, {"is_today", false}, {"is_past", false}};
        };
        // The weekday number of the first is also the number of blanks before it: a month that
        // starts on a Wednesday gets 3.
        for (unsigned i = 0; i < chr::weekday{first_day}.c_encoding(); ++i) week.push_back(blank());
        for (long long i = 0; i < length; ++i) {
            const db::Date d = first_day + chr::days(i);
            auto it = by_day.find(d);
            week.push_back({{"day", i + 1},
                            {"date", date_text(d)},
                            {"events", it == by_day.end() ? Json::array() : it->second},
                            {"is_today", d == today},
                            {"is_past", d < today}});
            if (week.size() == 7) {
                weeks.push_back(std::move(week));
                // A moved-from value cannot be relied on to be empty, so the next week starts from
                // a new array.
                week = Json::array();
            }
        }
        // A month of 31 days starting on a Wednesday fills 3 + 31 = 34 cells, so one blank
        // completes the fifth week. When the last day ended a full week, there is nothing left to
        // add.
        if (!week.empty()) {
            while (week.size() < 7) week.push_back(blank());
            weeks.push_back(std::move(week));
        }
        ctx["weeks"] = std::move(weeks);
        ctx["error"] = cal.stale_note() ? Json(*cal.stale_note()) : Json(nullptr);
    } catch (const services::CalendarServiceError& e) {
        // The same split as in the week view: two kinds of error are shown, the others are
        // rethrown.
        if (!dynamic_cast<const services::CalendarAuthError*>(&e) &&
            !dynamic_cast<const services::CalendarAPIError*>(&e))
            throw;
        ctx["weeks"] = Json::array();
        ctx["error"] = e.what();
    }
    return web::page(req, "calendar/_month_view.html", std::move(ctx));
}

// ---------------------------------------------------------------- JSON lists

web::Response json_events(web::Request& req, db::Session& db,
                          const std::function<std::vector<CalendarEvent>(Calendar&)>& query) {
    // Shared by the two JSON lists, which differ only in their query. Each event is cut down to a
    // few fields with ISO times, and its matched attendees are added.
    Calendar cal(req, db);
    try {
        Json events = Json::array();
        for (const auto& e : query(cal))
            events.push_back({{"id", e.id.str()},
                              {"google_event_id", e.google_event_id},
                              {"summary", e.summary ? Json(*e.summary) : Json(nullptr)},
                              {"start_time", e.start_iso()},
                              {"end_time", e.end_iso()},
                              {"location", e.location ? Json(*e.location) : Json(nullptr)},
                              {"is_video_call", e.is_video_call()},
                              {"duration_minutes", e.duration_minutes()},
                              {"attendees", cal.attendees(e)}});
        return web::json({{"events", std::move(events)}});
    } catch (const services::CalendarServiceError& e) {
        // A JSON client has no fragment to show a message in, so service errors become a plain
        // status 500.
        throw web::HttpError(500, e.what());
    }
}

// GET /calendar/api/today
web::Response api_get_todays_events(web::Request& req, db::Session& db) {
    return json_events(req, db, [](Calendar& cal) { return cal.service.get_todays_events(cal.zone); });
}

// GET /calendar/api/upcoming
web::Response api_get_upcoming_events(web::Request& req, db::Session& db) {
    const auto days = view_days(req, 7);
    // The offset is fixed at 0 here; only the HTML list lets the caller skip ahead.
    return json_events(req, db, [&](Calendar& cal) { return cal.service.get_upcoming_events(days, 0); });
}

// GET /calendar: the page that holds the fragments.
web::Response calendar_page(web::Request& req, db::Session& db) {
    const auto settings = CalendarSettings::get_settings(db);
    Json zones = Json::array();
    for (const auto& [id, label] : models::COMMON_TIMEZONES)
        zones.push_back({{"id", id}, {"label", label}, {"selected", id == settings.timezone}});
    Json accounts = Json::array();
    // Only active accounts are offered for choice, while Calendar loads the emails of all of them
    // for the links of stored events.
    for (const auto& r : db.query("SELECT id, email FROM google_accounts WHERE is_active = ? ORDER BY email", {true}))
        accounts.push_back({{"id", r.get<db::Uuid>(0).str()}, {"email", r.get<std::string>(1)}});
    return web::page(req, "calendar/index.html",
                     {{"title", "Calendar"},
                      {"timezones", std::move(zones)},
                      {"accounts", std::move(accounts)},
                      {"colors", [] {
                           // A lambda called on the spot to build the list inside the initializer.
                           // Only the color names go to the page, and the ids stay on the server.
                           Json c = Json::array();
                           for (const auto& [name, id] : services::GOOGLE_CALENDAR_COLORS) c.push_back(name);
                           return c;
                       }()}});
}

// POST /settings/calendar/timezone
web::Response update_calendar_timezone(web::Request& req, db::Session& db) {
    const auto zone = req.form_required("timezone");
    // Only zones from the list offered on the page are accepted, and the check comes before the
    // settings are loaded, so a refused value changes nothing.
    if (!models::is_common_timezone(zone)) throw web::HttpError(400, "Invalid timezone");
    auto settings = CalendarSettings::get_settings(db);
    settings.timezone = zone;
    settings.update(db);
    return web::html(
        "<span class=\"text-green-600 text-sm flex items-center\"><svg class=\"w-4 h-4 mr-1\" fill=\"currentColor\" "
        "viewBox=\"0 0 20 20\"><path fill-rule=\"evenodd\" d=\"M16.707 5.293a1 1 0 010 1.414l-8 8a1 1 0 01-1.414 "
        "0l-4-4a1 1 0 011.414-1.414L8 12.586l7.293-7.293a1 1 0 011.414 0z\" clip-rule=\"evenodd\"/></svg>Timezone "
        "saved</span>");
}

}  // namespace

web::Router calendar_router() {
    // Two kinds of id appear in these patterns: {event_id:uuid} is the key of a stored row,
    // {google_event_id} is Google's own text id. The handlers read them by these names.
    web::Router r("/calendar");
    r.get("", calendar_page);
    r.get("/today", get_todays_events);
    r.get("/upcoming", get_upcoming_events);
    r.get("/event/{event_id:uuid}", get_event_details);
    r.post("/event/{event_id:uuid}/log", log_meeting_as_interaction);
    r.post("/sync", sync_calendar_events);
    r.post("/full-sync", full_sync_calendar);
    r.post("/auto-interactions", create_auto_interactions);
    r.post("/sync-person-meetings/{person_id:uuid}", sync_person_meetings);
    r.post("/create", create_calendar_event);
    r.put("/update/{google_event_id}", update_calendar_event);
    r.post("/event/{google_event_id}/move", move_calendar_event);
    r.del("/event/{google_event_id}", delete_calendar_event);
    r.get("/week-view", get_week_view);
    r.get("/month-view", get_month_view);
    r.get("/api/today", api_get_todays_events);
    r.get("/api/upcoming", api_get_upcoming_events);
    return r;
}

void add_calendar_settings_routes(web::Router& settings, SettingsPageSources& page) {
    // Hangs on the settings router, so the full path starts with /settings and not /calendar.
    settings.post("/calendar/timezone", update_calendar_timezone);
    page.timezones = [](services::AppContext&, db::Session&) {
        web::Json out = web::Json::array();
        for (const auto& [id, label] : models::COMMON_TIMEZONES) out.push_back({{"id", id}, {"label", label}});
        return out;
    };
    // The page only reads: without a stored row it shows the defaults and stores nothing.
    page.calendar_settings = [](services::AppContext&, db::Session& db) {
        // Uses find_settings, which can come back empty, and fills the gap with a default object
        // that lives only for this answer.
        const auto stored = CalendarSettings::find_settings(db).value_or(CalendarSettings{});
        web::Json view = models::calendar_settings_table.to_json(stored);
        // The readable zone name comes from a method, so it is added beside the fields that
        // to_json supplies.
        view["timezone_display"] = stored.get_timezone_display_name();
        return view;
    };
}

}  // namespace qv::routers
