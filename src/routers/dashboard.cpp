/*
 * Answers the dashboard page and the requests under /dashboard, turning stored birthdays, events
 * and tasks into JSON contexts for templates, or into plain JSON for the actions. Handlers that
 * depend on the date first build a Board, which fixes the display zone and today's date for the
 * request; the calendar views wrap it in a ViewRequest that adds the shown day and the account
 * filter. Events pass from a time window through the calendar service and place_events into
 * event_json, while dated tasks pass through for_each_due_task into overdue lists or day buckets.
 * Reading handlers largely catch service failures and still render their fragment, and handlers
 * that change rows commit before reporting the change.
 */
#include "routers/dashboard.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "db/coerce.hpp"
#include "models/calendar_event.hpp"
#include "models/google_account.hpp"
#include "models/person.hpp"
#include "models/person_records.hpp"
#include "models/setting.hpp"
#include "routers/context.hpp"
#include "routers/google_tasks.hpp"
#include "services/calendar_service.hpp"
#include "services/dashboard.hpp"
#include "services/tasks_service.hpp"
#include "services/tasks_views.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

namespace chr = std::chrono;
using models::CalendarEvent;
using services::PlacedEvent;
using web::Json;

// Written by save_dashboard_layout and read by dashboard_page; changing it leaves layouts saved
// under the old key unread.
constexpr const char* kLayoutKey = "dashboard_section_order";
// How far ahead get_schedule_widget asks for events when the shown day is not today; the rows are
// then narrowed to that one day.
constexpr long long kScheduleWindowDays = 60;
// Vertical scale of the hour grid: 15 minutes take 12 pixels and a whole day 1152. Event positions
// and the current-time line both use it, so the templates' hour rows have to match.
constexpr int kPixelsPerHour = 48;

// Indexed by weekday_of, which counts from Sunday as 0, so Sunday has to stay first here and in
// kDayFull.
const char* const kDayAbbrev[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
const char* const kDayFull[] = {"SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY"};
// Indexed by the month number minus one: March, month 3, is entry 2.
const char* const kMonthAbbrev[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

chr::year_month_day ymd(db::Date d) { return chr::year_month_day(d); }
int year_of(db::Date d) { return static_cast<int>(ymd(d).year()); }
// The step through unsigned is needed because chrono's month and day convert explicitly to
// unsigned and not to int.
int month_of(db::Date d) { return static_cast<int>(unsigned(ymd(d).month())); }
int day_of(db::Date d) { return static_cast<int>(unsigned(ymd(d).day())); }
// Sunday is 0 and Saturday 6. Code that wants Monday first shifts the value, as event_json does
// for day_index.
unsigned weekday_of(db::Date d) { return chr::weekday(d).c_encoding(); }

// Blank or not a UUID: none, meaning every active account.
std::optional<db::Uuid> account_param(const web::Request& req) {
    const auto text = req.query("account_id");
    if (!text) return std::nullopt;
    // An unreadable id widens the answer to all active accounts instead of failing the request.
    // That suits reading; delete_event parses the parameter itself so that it can refuse a bad
    // one.
    return db::coerce::uuid(core::trim(*text));
}

// The date the request names, or none when missing or unreadable.
std::optional<db::Date> date_param(const web::Request& req, std::string_view name) {
    const auto text = req.query(name);
    if (!text) return std::nullopt;
    // Callers choose the fallback with value_or, so a mistyped date shows the default day rather
    // than an error.
    return db::parse_date(core::trim(*text));
}

// Null keeps a missing text apart from one that is present but empty.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Reduces each active account to its id and address, so no other field of the account record
// reaches the templates or the JSON answer.
Json accounts_json(db::Session& db) {
    Json out = Json::array();
    for (const auto& a : models::GoogleAccount::active(db)) out.push_back({{"id", a.id.str()}, {"email", a.email}});
    return out;
}

// What one dashboard request shares: the display zone, the clock, the
// accounts' addresses.
struct Board {
    // The order matters: the zone is read from the settings first, then the clock, and zone_today
    // is derived from both. Building a Board therefore costs a settings read, and a failure there
    // ends the handler before its own try block.
    Board(web::Request& req, db::Session& db) : req(req), db(db), zone(models::CalendarSettings::get_timezone(db)) {
        // Flooring drops anything finer than a microsecond and so cannot move the time forward.
        now = chr::floor<chr::microseconds>(app_context(req).clock().now());
        // The day is cut from the zone's local time, not from UTC: 02:00 UTC on 10 March is 21:00
        // on 9 March in a zone five hours behind, so today is the 9th. The day count is carried
        // over by hand because local and system time are different chrono types.
        zone_today = db::Date(chr::floor<chr::days>(core::to_zone_time(now, zone)).time_since_epoch());
        const auto local = core::local_today(app_context(req).clock());
        server_today = db::Date(local);
    }
    // Board keeps references to the request and the session, so it must not outlive the handler
    // that built it.
    web::Request& req;
    db::Session& db;
    std::string zone;
    db::Timestamp now{};
    // Today in the display zone; it decides what the event, task and calendar views treat as
    // today.
    db::Date zone_today{};
    // Today as core::local_today gives it; the birthday widgets count from it. Around midnight it
    // can differ from zone_today, so the two must not be swapped.
    db::Date server_today{};
    // Account id to address, filled by the first call of email_of.
    std::map<db::Uuid, std::string> emails;

    // Callers make the service inside their try blocks, so a failure to build it is handled like a
    // failed fetch.
    services::CalendarService calendar() { return services::get_calendar_service(app_context(req), db); }

    // Gives the address event_json needs for the event's Google Calendar link. The reference
    // points into the map or to a static string, so it stays valid while the Board lives.
    const std::string& email_of(const db::Uuid& account) {
        // An empty map means not loaded yet. One query then brings the addresses of all accounts,
        // inactive ones included, so a long event list does not cost a query per event.
        if (emails.empty())
            for (const auto& r : db.query("SELECT id, email FROM google_accounts"))
                emails[r.get<db::Uuid>(0)] = r.get<std::string>(1);
        // An account without a row yields this empty string; being static, it can be returned by
        // reference.
        static const std::string none;
        auto it = emails.find(account);
        return it == emails.end() ? none : it->second;
    }

    // The one JSON form of an event for the widgets, the views and the detail modal. It carries
    // the position on the hour grid too: 09:30 to 10:15 starts at minute 570, so top_px is 456 and
    // height_px 36.
    Json event_json(const PlacedEvent& p) {
        const auto& e = p.event;
        // Minutes since local midnight, so 14:20 gives 860.
        const auto start_minute = (p.start_local - chr::floor<chr::days>(p.start_local)) / chr::minutes(1);
        // Very short events are drawn as a quarter of an hour: 5 minutes count as 15, which is 12
        // pixels.
        long long minutes = std::max<long long>(e.duration_minutes(), 15);
        // The block is cut at midnight so that it stays within its day column: two hours from
        // 23:30 leave 30 minutes, or 24 pixels. This comes after the minimum, so an event at 23:55
        // is left with 5 minutes, and the 12-pixel floor below keeps it visible.
        minutes = std::min<long long>(minutes, 24 * 60 - start_minute);
        // day_index counts from Monday as 0: adding 6 modulo 7 turns Monday's 1 into 0 and
        // Sunday's 0 into 6. Times appear both as the event's own ISO values and as local ones in
        // the display zone; the grid positions follow the local ones.
        return Json{{"id", e.id.str()},
                    {"google_event_id", e.google_event_id},
                    {"google_account_id", e.google_account_id.str()},
                    {"summary", e.summary ? *e.summary : std::string("(No title)")},
                    {"description", opt_text(e.description)},
                    {"location", opt_text(e.location)},
                    {"start_time", e.start_iso()},
                    {"end_time", e.end_iso()},
                    {"start_time_local", core::format_local(p.start_local, "%Y-%m-%dT%H:%M:%S")},
                    {"end_time_local", core::format_local(p.end_local, "%Y-%m-%dT%H:%M:%S")},
                    {"start_clock", core::format_local(p.start_local, "%H:%M")},
                    {"end_clock", core::format_local(p.end_local, "%H:%M")},
                    {"local_date", db::format_date(p.local_date)},
                    {"date_display", core::format_local(p.start_local, "%a, %b %d")},
                    {"is_all_day", p.all_day},
                    {"is_video_call", e.is_video_call()},
                    {"is_past", e.is_past(now)},
                    {"attendee_count", e.attendee_count()},
                    {"has_attendees", e.attendee_count() > 0},
                    {"day_index", (weekday_of(p.local_date) + 6) % 7},
                    {"top_px", start_minute * kPixelsPerHour / 60},
                    {"height_px", std::max<long long>(minutes * kPixelsPerHour / 60, 12)},
                    {"google_calendar_url", e.google_calendar_url(email_of(e.google_account_id))}};
    }

    // Events of the days [first, last] from the store, placed in the zone.
    std::vector<PlacedEvent> stored_events(db::Date first, db::Date last, const std::optional<db::Uuid>& account) {
        try {
            // The window and place_events have to get the same days and the same zone; otherwise
            // events near midnight would be fetched but not placed, or not fetched at all.
            const auto [from, to] = services::event_window(first, last, zone);
            auto service = calendar();
            // The final false keeps this to stored rows, so paging through the calendar views does
            // not wait for Google.
            return services::place_events(service.get_events_for_range(from, to, account, false), first, last, zone);
        } catch (const std::exception&) {
            // With an empty list the calendar views still draw their grid and their tasks.
            return {};
        }
    }
    // Today's events, fetched from Google first (the stored ones when it fails).
    Json todays_events(const std::optional<db::Uuid>& account) {
        // Filled one event at a time outside the try block's scope, so events converted before a
        // failure are still shown.
        Json out = Json::array();
        try {
            const auto [from, to] = services::event_window(zone_today, zone_today, zone);
            auto service = calendar();
            // The final true is what asks for the fetch from Google; stored_events makes the same
            // call with false.
            for (const auto& p : services::place_events(service.get_events_for_range(from, to, account, true),
                                                        zone_today, zone_today, zone))
                out.push_back(event_json(p));
        } catch (const std::exception&) {}
        // A failure is not reported: the widget gets whatever was collected, possibly nothing.
        return out;
    }
    Json placed_list(const std::vector<PlacedEvent>& events) {
        Json out = Json::array();
        for (const auto& p : events) out.push_back(event_json(p));
        return out;
    }
};

// ---------------------------------------------------------------- birthdays

Json entries_json(const std::vector<services::BirthdayEntry>& entries) {
    Json out = Json::array();
    for (const auto& e : entries) out.push_back(e.to_json());
    return out;
}

// The month as rows of plain day numbers, with 0 for the padding before the first and after the
// last day. month_cells builds the richer form from the same rows.
Json weeks_json(int year, int month) {
    Json out = Json::array();
    for (const auto& w : services::month_weeks(year, month)) out.push_back(w);
    return out;
}

// The year has to move along with the month: January 2024 goes back to December 2023.
std::pair<int, int> previous_month(int year, int month) {
    return month == 1 ? std::pair{year - 1, 12} : std::pair{year, month - 1};
}
std::pair<int, int> following_month(int year, int month) {
    return month == 12 ? std::pair{year + 1, 1} : std::pair{year, month + 1};
}

// The displayed month: the parameters, the given date's where missing or 0.
std::pair<int, int> shown_month(const web::Request& req, db::Date today) {
    // 0 serves as both the default and the mark for not given, which is why the lower bound is 0
    // and not 1.
    auto month = req.query_int("month", 0, 0, 12);
    auto year = req.query_int("year", 0, 0, 9999);
    // Month and year fall back separately, so month=5 without a year shows May of the current
    // year.
    if (month == 0) month = month_of(today);
    if (year == 0) year = year_of(today);
    return {static_cast<int>(year), static_cast<int>(month)};
}

// The grid with each day's entry for the templates: {"day", "in_month", "is_today", ...extra}.
Json month_cells(int year, int month, db::Date today, const std::function<void(int, Json&)>& fill) {
    // The callback runs for real days only, after the three base keys are set. Padding cells keep
    // just those three keys, so a template has to check in_month before reading any extra.
    Json weeks = Json::array();
    for (const auto& w : services::month_weeks(year, month)) {
        Json row = Json::array();
        for (int day : w) {
            Json cell{{"day", day}, {"in_month", day != 0}, {"is_today", false}};
            if (day != 0) {
                // All three parts are compared because the same day number occurs in other months
                // and years.
                cell["is_today"] = year == year_of(today) && month == month_of(today) && day == day_of(today);
                fill(day, cell);
            }
            row.push_back(std::move(cell));
        }
        weeks.push_back(std::move(row));
    }
    return weeks;
}

// The book has to be loaded for the same year and month as passed here, as get_birthdays_widget
// does; the grid and the birthdays would otherwise describe different months.
Json birthdays_calendar_context(const services::BirthdayBook& book, int year, int month, db::Date today) {
    const auto by_day = book.for_month(year, month);
    Json map = Json::object();
    // JSON object keys are text, so the day number is converted here and again on lookup. Days
    // without birthdays get no key.
    for (const auto& [day, list] : by_day) {
        Json items = Json::array();
        for (const auto& b : list) items.push_back(b.to_json());
        map[std::to_string(day)] = std::move(items);
    }
    const auto [py, pm] = previous_month(year, month);
    const auto [ny, nm] = following_month(year, month);
    return Json{{"month_days", weeks_json(year, month)},
                {"birthdays_by_day", map},
                {"cells", month_cells(year, month, today,
                                      [&](int day, Json& cell) {
                                          // The callback still reads the map while the context is
                                          // being built, so the map is copied into
                                          // birthdays_by_day and must not be moved there.
                                          auto it = map.find(std::to_string(day));
                                          cell["birthdays"] = it == map.end() ? Json::array() : *it;
                                      })},
                {"month_name", services::month_name(month)},
                {"year", year},
                {"month", month},
                {"today", db::format_date(today)},
                {"prev_month", pm},
                {"prev_year", py},
                {"next_month", nm},
                {"next_year", ny}};
}

// Splits the entries into today's birthdays and at most three later ones. The three are the first
// in the given order, so entries should arrive soonest first; today's do not count towards the
// limit.
Json headline_context(const std::vector<services::BirthdayEntry>& week) {
    Json todays = Json::array(), upcoming = Json::array();
    for (const auto& e : week) {
        if (e.is_today())
            todays.push_back(e.to_json());
        else if (upcoming.size() < 3)
            upcoming.push_back(e.to_json());
    }
    const bool has_upcoming = !upcoming.empty();
    return Json{{"todays_birthdays", todays}, {"upcoming_birthdays", upcoming}, {"has_upcoming", has_upcoming}};
}

// The number of days is passed on for display; the caller has already limited the entries to that
// range.
Json list_context(const std::vector<services::BirthdayEntry>& entries, long long days) {
    return Json{{"birthdays", entries_json(entries)}, {"days_range", days}};
}

// GET /dashboard/birthdays-widget
web::Response get_birthdays_widget(web::Request& req, db::Session& db) {
    Board board(req, db);
    const auto view = req.query("view").value_or("list");
    if (view == "calendar") {
        const auto [year, month] = shown_month(req, board.server_today);
        // Only the displayed month is wanted here, so -1 stands where dashboard_page passes its 30
        // days of look-ahead.
        const auto book = services::BirthdayBook::load(db, board.server_today, -1, std::pair{year, month});
        return web::page(req, "dashboard/_birthdays_calendar.html",
                         birthdays_calendar_context(book, year, month, board.server_today));
    }
    // The upper bound of 366 covers a full leap year. The same value limits the search and is
    // handed to the template, so the heading and the list agree.
    const auto days = req.query_int("days", 30, 0, 366);
    return web::page(req, "dashboard/_birthdays_widget.html",
                     list_context(services::get_upcoming_birthdays(db, board.server_today, days), days));
}

// GET /dashboard/birthdays-compact
web::Response get_birthdays_compact(web::Request& req, db::Session& db) {
    Board board(req, db);
    return web::page(req, "dashboard/_birthdays_compact.html",
                     {{"birthdays", entries_json(services::get_upcoming_birthdays(db, board.server_today, 30))}});
}

// GET /dashboard/birthdays-headline
web::Response get_birthdays_headline(web::Request& req, db::Session& db) {
    Board board(req, db);
    // Seven days match the cut dashboard_page makes for its first rendering, so reloading this
    // fragment does not change which birthdays qualify.
    return web::page(req, "dashboard/_birthdays_headline.html",
                     headline_context(services::get_upcoming_birthdays(db, board.server_today, 7)));
}

// GET /dashboard/mini-calendar
web::Response get_mini_calendar(web::Request& req, db::Session& db) {
    Board board(req, db);
    // This grid marks the display zone's today, whereas the birthday calendar above uses
    // server_today.
    const auto [year, month] = shown_month(req, board.zone_today);
    // Despite its name this holds birthday counts per day, not calendar events; days without a
    // birthday have no key.
    Json event_days = Json::object();
    for (const auto& [day, count] : services::count_birthdays_for_month(db, year, month))
        event_days[std::to_string(day)] = count;
    const auto [py, pm] = previous_month(year, month);
    const auto [ny, nm] = following_month(year, month);
    return web::page(req, "dashboard/_mini_calendar.html",
                     {{"month_days", weeks_json(year, month)},
                      {"cells", month_cells(year, month, board.zone_today,
                                            [&, y = year, m = month](int day, Json& cell) {
                                                auto it = event_days.find(std::to_string(day));
                                                cell["count"] = it == event_days.end() ? Json(0) : *it;
                                                // Tells the template whether the day has an entry
                                                // without comparing numbers.
                                                cell["has_count"] = it != event_days.end();
                                                // The date is valid because month_cells skips
                                                // padding, so day is a real day of the shown month.
                                                cell["date"] = db::format_date(db::Date(
                                                    chr::year{y} / chr::month(unsigned(m)) / chr::day(unsigned(day))));
                                            })},
                      {"month", month},
                      {"year", year},
                      {"month_name", services::month_name(month)},
                      {"today", db::format_date(board.zone_today)},
                      {"event_days", event_days},
                      {"prev_month", pm},
                      {"prev_year", py},
                      {"next_month", nm},
                      {"next_year", ny}});
}

// ---------------------------------------------------------------- events

// GET /dashboard/today-widget
web::Response get_today_widget(web::Request& req, db::Session& db) {
    Board board(req, db);
    const auto account = account_param(req);
    // A range of 0 days leaves just the birthdays that fall on server_today. The events in the
    // same widget follow zone_today.
    Json birthdays = entries_json(services::get_upcoming_birthdays(db, board.server_today, 0));
    Json accounts = accounts_json(db);
    // Both flags are taken before the account list is moved into the context below; read
    // afterwards, the list would be empty.
    const bool has_accounts = !accounts.empty(), multiple_accounts = accounts.size() > 1;
    return web::page(
        req, "dashboard/_today_widget.html",
        {{"events", board.todays_events(account)},
         {"has_accounts", has_accounts},
         {"multiple_accounts", multiple_accounts},
         {"birthdays", std::move(birthdays)},
         {"today", db::format_date(board.server_today)},
         {"today_display", core::format_local(core::LocalTime(board.server_today.time_since_epoch()), "%A, %B %d")},
         {"google_accounts", std::move(accounts)},
         {"selected_account_id", account ? Json(account->str()) : Json(nullptr)}});
}

// GET /dashboard/schedule-widget
web::Response get_schedule_widget(web::Request& req, db::Session& db) {
    Board board(req, db);
    const auto account = account_param(req);
    // A missing or unreadable date shows the current day, which also selects the branch that
    // fetches from Google.
    const auto shown = date_param(req, "selected_date").value_or(board.zone_today);
    const bool is_today = shown == board.zone_today;
    Json events = Json::array();
    // Today's events are fetched fresh, falling back to the stored ones; any other day is picked
    // out of the upcoming window instead.
    if (is_today) {
        events = board.todays_events(account);
    } else {
        try {
            auto service = board.calendar();
            const auto rows = service.get_upcoming_events(kScheduleWindowDays, 0, account);
            // Placing with the shown day as both first and last day reduces the whole window to
            // that single day.
            events = board.placed_list(services::place_events(rows, shown, shown, board.zone));
        } catch (const std::exception&) {}
    }
    return web::page(req, "dashboard/_schedule_widget.html",
                     {{"events", std::move(events)},
                      {"selected_date", db::format_date(shown)},
                      {"selected_display", core::format_local(core::LocalTime(shown.time_since_epoch()), "%a, %b %d")},
                      {"prev_date", db::format_date(shown - chr::days(1))},
                      {"next_date", db::format_date(shown + chr::days(1))},
                      {"is_today", is_today}});
}

// The same Google event id may be stored under several accounts. With an account the match is
// exact; without one the oldest row is taken, and the id settles equal creation times so that
// repeated requests show the same row.
std::optional<CalendarEvent> cached_event(db::Session& db, const std::string& google_event_id,
                                          const std::optional<db::Uuid>& account) {
    if (account) return CalendarEvent::find_by_google_id(db, *account, google_event_id);
    auto rows = db.query(
        std::string(CalendarEvent::select_sql) + " WHERE t.google_event_id = ? ORDER BY t.created_at, t.id LIMIT 1",
        {google_event_id});
    if (rows.empty()) return std::nullopt;
    return CalendarEvent::from_row(rows.front());
}

// The text is escaped because get_task_detail puts exception messages into it, and those may
// contain characters that HTML would interpret.
web::Response red_snippet(const std::string& text, int status) {
    return web::html("<div class=\"text-red-400 p-4\">" + web::html_escape(text) + "</div>", status);
}

// GET /dashboard/event-detail/{google_event_id}
web::Response get_event_detail(web::Request& req, db::Session& db) {
    Board board(req, db);
    // Only the stored copy is looked up, so an event that has not been synced yet answers 404.
    const auto event = cached_event(db, req.path_param("google_event_id"), account_param(req));
    if (!event) return red_snippet("Event not found", 404);
    Json attendees = Json::array();
    long long known = 0;
    try {
        auto service = board.calendar();
        for (const auto& a : service.match_attendees_to_persons(*event)) {
            // An attendee counts as known once matched to a person; the others can be added
            // through the quick-add query below.
            if (a.person_id) ++known;
            auto j = a.to_json();
            // Both values are encoded so that a plus sign in an address or an ampersand in a name
            // survives as query text for the quick-add form.
            j["quick_add_query"] = "email=" + web::url_encode(a.email) + "&name=" + web::url_encode(a.name);
            attendees.push_back(std::move(j));
        }
    } catch (const std::exception&) {
        // List and count are reset together: a failure halfway through would otherwise leave a
        // count that does not fit the attendees shown. The event itself is still displayed.
        attendees = Json::array();
        known = 0;
    }
    return web::page(req, "dashboard/_event_detail_modal.html",
                     {{"event", board.event_json(services::place_event(*event, board.zone))},
                      {"account_email", board.email_of(event->google_account_id)},
                      {"attendees", std::move(attendees)},
                      {"known_attendee_count", known}});
}

// The failure shape shared by event deletion, quick add and layout saving; clients read the
// success flag and the error text.
web::Response json_failure(const std::string& error, int status) {
    return web::json({{"success", false}, {"error", error}}, status);
}

// DELETE /dashboard/event/{google_event_id}
web::Response delete_event(web::Request& req, db::Session& db) {
    const auto text = req.query("account_id");
    // Deletion needs an explicit account, since the same event id may exist under several. Missing
    // or blank and malformed ids answer 400 with different texts, while an unknown account answers
    // 404.
    if (!text || core::trim(*text).empty()) return json_failure("Account ID required", 400);
    const auto account_id = db::coerce::uuid(core::trim(*text));
    if (!account_id) return json_failure("Invalid account ID", 400);
    const auto account = models::GoogleAccount::find(db, *account_id);
    // An inactive account is answered like an unknown one, so nothing is deleted through it.
    if (!account || !account->is_active) return json_failure("Account not found", 404);
    const auto& google_event_id = req.path_param("google_event_id");
    try {
        auto service = services::get_calendar_service(app_context(req), db);
        // Google comes first: if this call throws, the stored row stays, and the event does not
        // vanish here while it still exists there.
        service.delete_event(google_event_id, *account_id);
        if (auto row = CalendarEvent::find_by_google_id(db, *account_id, google_event_id))
            CalendarEvent::remove(db, row->id);
        db.commit();
    } catch (const std::exception& e) {
        // Any pending removal is undone before answering, so the session is not left with half a
        // change.
        db.rollback();
        return json_failure(e.what(), 500);
    }
    return web::json({{"success", true}});
}

// The form values of a Google event, times in `zone`.
Json event_form_values(const Json& g, const std::string& zone) {
    // A field that is absent or not text becomes an empty string, so the form needs no null checks
    // for these.
    const auto text = [&](const char* key) {
        return g.contains(key) && g[key].is_string() ? g[key].get<std::string>() : std::string();
    };
    // Date and times start out empty, so the form finds each key even when the event's times are
    // absent or unreadable.
    Json v{{"google_event_id", text("id")},
           {"summary", text("summary")},
           {"description", text("description")},
           {"location", text("location")},
           {"date", ""},
           {"start_time", ""},
           {"end_time", ""}};
    // Empty objects stand in for an absent start or end, which keeps the lookups below valid.
    const Json start = g.value("start", Json::object()), end = g.value("end", Json::object());
    // Google gives timed events a dateTime and all-day events a plain date, so the two cases are
    // told apart by the key.
    if (start.contains("dateTime") && start["dateTime"].is_string()) {
        if (auto t = models::parse_offset_instant(start["dateTime"].get<std::string>())) {
            // The instant is converted to the display zone before it is split: 18:00 at offset
            // +02:00 is 16:00 UTC and shows as 12:00 in a zone four hours behind UTC. The date
            // comes from the converted value too and may differ from the one in the text.
            const auto local = core::to_zone_time(t->utc, zone);
            v["date"] = core::format_local(local, "%Y-%m-%d");
            v["start_time"] = core::format_local(local, "%H:%M");
        }
    } else if (start.contains("date") && start["date"].is_string()) {
        if (auto d = db::parse_date(start["date"].get<std::string>())) {
            // An all-day date has no zone, so it is taken as it stands; converting it could shift
            // it to the neighbouring day.
            v["date"] = db::format_date(*d);
            v["start_time"] = "00:00";
        }
    }
    // For an all-day event this does not apply, since its end has no dateTime, and end_time stays
    // empty.
    if (end.contains("dateTime") && end["dateTime"].is_string())
        if (auto t = models::parse_offset_instant(end["dateTime"].get<std::string>()))
            v["end_time"] = core::format_local(core::to_zone_time(t->utc, zone), "%H:%M");
    v["timezone"] =
        start.contains("timeZone") && start["timeZone"].is_string() ? start["timeZone"].get<std::string>() : zone;
    Json attendees = Json::array();
    if (g.contains("attendees") && g["attendees"].is_array())
        for (const auto& a : g["attendees"]) {
            // Google marks the calendar owner's own entry with self; it is skipped so that the
            // owner is not listed as a guest.
            if (!a.is_object() || a.value("self", false)) continue;
            attendees.push_back({{"email", a.value("email", "")}, {"name", a.value("displayName", "")}});
        }
    v["attendees"] = std::move(attendees);
    // Any non-empty conference data counts as video; which conferencing service it names is not
    // looked at.
    v["has_video"] = g.contains("conferenceData") && !g["conferenceData"].is_null() && !g["conferenceData"].empty();
    // The form holds a single rule, so the first recurrence line is used and the rest are ignored;
    // null means the event does not repeat.
    v["recurrence"] = g.contains("recurrence") && g["recurrence"].is_array() && !g["recurrence"].empty() &&
                              g["recurrence"][0].is_string()
                          ? g["recurrence"][0]
                          : Json(nullptr);
    return v;
}

// GET /dashboard/add-event-form
web::Response get_add_event_form(web::Request& req, db::Session& db) {
    Board board(req, db);
    // The context starts as an empty add form; the edit branch overwrites parts of it, so every
    // key is present either way.
    Json ctx{{"google_accounts", accounts_json(db)},
             {"edit_mode", false},
             {"event", nullptr},
             {"selected_account_id", nullptr},
             {"today", db::format_date(board.zone_today)},
             {"timezone", board.zone}};
    const auto event_id = req.query("event_id");
    const auto account_text = req.query("account_id");
    // Editing needs both the event and its account; with one of them missing or empty the blank
    // add form is shown.
    if (event_id && !event_id->empty() && account_text && !account_text->empty()) {
        ctx["edit_mode"] = true;
        try {
            const auto account = db::coerce::uuid(core::trim(*account_text));
            if (!account) {
                // A malformed account id turns the request back into a plain add form instead of
                // an error.
                ctx["edit_mode"] = false;
            } else {
                // Set before Google is asked, so the account stays preselected even when loading
                // the event fails.
                ctx["selected_account_id"] = account->str();
                auto service = board.calendar();
                if (auto g = service.get_event(*event_id, *account)) ctx["event"] = event_form_values(*g, board.zone);
            }
        } catch (const std::exception& e) {
            // The failure goes to the log, and mode and event are reset together so the modal
            // opens as an add form.
            std::cout << "Error loading event for edit: " << e.what() << std::endl;
            ctx["edit_mode"] = false;
            ctx["event"] = nullptr;
        }
    }
    return web::page(req, "dashboard/_add_event_modal.html", std::move(ctx));
}

// GET /dashboard/api/google-accounts
web::Response get_google_accounts(web::Request&, db::Session& db) {
    return web::json({{"accounts", accounts_json(db)}});
}

// ---------------------------------------------------------------- persons

// GET /dashboard/quick-add-person
web::Response get_quick_add_person_form(web::Request& req, db::Session&) {
    const auto name = core::trim(req.query("name").value_or(""));
    // The name is split at its first space, so "Ana Maria Lopez" gives "Ana" and "Maria Lopez". It
    // has been trimmed before, so a leading space cannot produce an empty first name.
    const auto blank = name.find(' ');
    const std::string first = blank == std::string::npos ? name : name.substr(0, blank);
    // Trimming again removes the extra spaces when the parts were separated by more than one.
    const std::string last = blank == std::string::npos ? std::string() : core::trim(name.substr(blank + 1));
    return web::page(
        req, "dashboard/_quick_add_person.html",
        {{"email", core::trim(req.query("email").value_or(""))}, {"first_name", first}, {"last_name", last}});
}

// The person already holding this address, in the e-mail rows or the legacy column.
std::optional<std::pair<db::Uuid, std::string>> person_with_address(db::Session& db, const std::string& address) {
    // The e-mail rows are asked first and win over the legacy column. In both places the oldest
    // match is taken, with the id as tie-breaker, so the same address leads to the same person
    // each time.
    const auto& d = db.dialect();
    auto rows = db.query("SELECT p.id, p.full_name FROM person_emails pe JOIN persons p ON p.id = pe.person_id WHERE " +
                             d.ci_equals("pe.email") + " ORDER BY pe.created_at, pe.id LIMIT 1",
                         {address});
    if (!rows.empty()) return std::pair{rows[0].get<db::Uuid>(0), rows[0].get<std::string>(1)};
    // The legacy column may hold several addresses separated by commas.
    const auto folded = core::to_lower_unicode(address);
    // The LIKE search only narrows the candidates, because it also matches when the address is
    // merely part of a longer one. Each comma-separated piece is then trimmed and compared as a
    // whole, ignoring case. Rows with a null address do not match LIKE, so reading column 2 as
    // text is fine.
    for (const auto& r :
         db.query("SELECT id, full_name, email FROM persons WHERE " + d.ci_like("email") + " ORDER BY created_at, id",
                  {db::Dialect::like_contains(address)}))
        for (const auto& part : core::split(r.get<std::string>(2), ','))
            if (core::to_lower_unicode(core::trim(part)) == folded)
                return std::pair{r.get<db::Uuid>(0), r.get<std::string>(1)};
    return std::nullopt;
}

// POST /dashboard/quick-add-person
web::Response create_quick_person(web::Request& req, db::Session& db) {
    // A missing field and one of blanks both become an empty string, so the checks below need to
    // test for empty only.
    const auto field = [&](const char* name) { return core::trim(req.form(name).value_or("")); };
    const auto first = field("first_name"), last = field("last_name"), email = field("email");
    if (first.empty()) return json_failure("First name is required", 400);
    // Without a last name the full name is the first name alone, with no trailing space.
    const std::string full_name = last.empty() ? first : first + " " + last;
    // A known address returns the stored person and writes nothing; the name in the answer is the
    // stored one, not the one typed. Without an address no duplicate check takes place.
    if (!email.empty())
        if (const auto found = person_with_address(db, email))
            return web::json({{"success", true},
                              {"person_id", found->first.str()},
                              {"name", found->second},
                              {"existing", true},
                              {"message", "Found existing contact: " + found->second}});
    // The legacy address column is left unset here; the address goes into person_emails.
    models::Person person;
    person.first_name = first;
    if (!last.empty()) person.last_name = last;
    person.full_name = full_name;
    // The person has to be inserted before the address row that refers to its id.
    person.insert(db);
    if (!email.empty()) {
        models::PersonEmail row;
        row.person_id = person.id;
        row.email = email;
        // It is the person's first address, so it becomes the primary one.
        row.is_primary = true;
        row.insert(db);
    }
    // One commit covers both rows, so a new person is not saved without the address that was
    // given.
    db.commit();
    return web::json({{"success", true},
                      {"person_id", person.id.str()},
                      {"name", person.full_name},
                      {"existing", false},
                      {"message", "Added " + person.full_name + " to Quorvella"}});
}

// GET /dashboard/people-search
web::Response search_people_for_guests(web::Request& req, db::Session& db) {
    const auto q = req.query("q").value_or("");
    // The length is counted in characters, not bytes: a single "é" takes two bytes in UTF-8 but is
    // still too short to search for.
    if (core::utf8_length(q) < 2) return web::json({{"results", Json::array()}});
    const auto& d = db.dialect();
    const auto pattern = db::Dialect::like_contains(q);
    // ids keeps the order in which people were found, seen drops repeats, and names holds what the
    // result needs until the addresses are loaded.
    std::vector<db::Uuid> ids;
    std::set<db::Uuid> seen;
    std::map<db::Uuid, std::pair<std::string, std::optional<std::string>>> names;  // full name, legacy address
    const auto add = [&](const db::Row& r) {
        const auto id = r.get<db::Uuid>(0);
        // Someone found by name and again by address is kept once, at the place of the first hit.
        if (!seen.insert(id).second) return;
        ids.push_back(id);
        auto full = r.opt<std::string>(1).value_or("");
        // An empty full name is rebuilt from first and last name; trimming removes the space left
        // when one of them is missing.
        if (full.empty())
            full = core::trim(r.opt<std::string>(2).value_or("") + " " + r.opt<std::string>(3).value_or(""));
        names[id] = {full, r.opt<std::string>(4)};
    };
    // Name matches are added before address matches and therefore rank first. Each query stops at
    // 10 rows, so up to 20 people can be gathered.
    for (const auto& r : db.query("SELECT id, full_name, first_name, last_name, email FROM persons WHERE " +
                                      d.ci_like("first_name") + " OR " + d.ci_like("last_name") + " OR " +
                                      d.ci_like("full_name") + " ORDER BY full_name, id LIMIT 10",
                                  {pattern, pattern, pattern}))
        add(r);
    // Rows here are addresses, so one person may fill several of the ten; the add step folds them
    // together.
    for (const auto& r : db.query("SELECT p.id, p.full_name, p.first_name, p.last_name, p.email FROM person_emails pe "
                                  "JOIN persons p ON p.id = pe.person_id WHERE " +
                                      d.ci_like("pe.email") + " ORDER BY pe.email, pe.id LIMIT 10",
                                  {pattern}))
        add(r);
    // The cut falls on address matches only, since at most 10 name matches stand before them. It
    // also bounds the address query that follows.
    if (ids.size() > 15) ids.resize(15);
    std::map<db::Uuid, Json> addresses;
    // One query loads the addresses of all the people found, with the primary address first and
    // the others by age; the loop keeps that order within each person's list.
    for (const auto& r : db::select_in(db, models::PersonEmail::select_sql, "t.person_id", ids,
                                       "ORDER BY t.is_primary DESC, t.created_at, t.id")) {
        const auto e = models::PersonEmail::from_row(r);
        auto& list = addresses[e.person_id];
        if (list.is_null()) list = Json::array();
        list.push_back({{"email", e.email},
                        {"label", e.label ? Json(e.label->str()) : Json("other")},
                        {"is_primary", e.is_primary}});
    }
    Json results = Json::array();
    for (const auto& id : ids) {
        const auto& [name, legacy] = names[id];
        Json emails = addresses.count(id) ? addresses[id] : Json::array();
        // The legacy column is used only for people without e-mail rows, and its text is then
        // presented as their primary address.
        if (emails.empty() && legacy && !core::trim(*legacy).empty())
            emails.push_back({{"email", *legacy}, {"label", "primary"}, {"is_primary", true}});
        // A guest needs an address, so people without one are left out; the answer may hold fewer
        // entries than were found.
        if (emails.empty()) continue;
        results.push_back({{"id", id.str()}, {"name", name}, {"emails", std::move(emails)}});
    }
    return web::json({{"results", std::move(results)}});
}

// POST /dashboard/save-layout
web::Response save_dashboard_layout(web::Request& req, db::Session& db) {
    // The body is read before the try block, so a failure to read it is not turned into the 500
    // answer below.
    const auto order = web::json_text_list(req.json(), "section_order", true);
    try {
        models::Setting::set_json(db, kLayoutKey, Json(order));
        db.commit();
    } catch (const std::exception& e) {
        db.rollback();
        return json_failure(e.what(), 500);
    }
    // The stored order is sent back so the client can see what was accepted.
    return web::json({{"success", true}, {"order", order}});
}

// ---------------------------------------------------------------- calendar views

// The open, dated top-level tasks of the cached Google task lists, each with
// its list's id and name, in list order (the copies; Google is not called).
template <class F>
void for_each_due_task(web::Request& req, db::Session& db, const std::optional<db::Uuid>& account, F&& f) {
    // Failures are not caught here. Each caller has its own try block and decides whether to show
    // the tasks seen so far or an error.
    auto service = services::get_tasks_service(app_context(req), db);
    for (const auto& list : service.get_tasks_by_list(account, false)) {
        // Each task is taken by value, because the list id and name are added to it and it is then
        // moved to the callback.
        for (auto task : list.value("priority_tasks", Json::array())) {
            // The task is a modifiable copy, so looking up an absent due_date gives null instead
            // of failing, and the task is skipped like any undated one.
            if (task.value("completed", false) || !task["due_date"].is_string()) continue;
            const auto due = db::parse_date(task["due_date"].get<std::string>());
            if (!due) continue;
            // Once handed over, a task is no longer under its list, so it has to carry the list's
            // id itself; the task detail address needs both ids.
            task["list_id"] = list["list_id"];
            task["list_name"] = list["list_name"];
            f(*due, std::move(task));
        }
    }
}

// Due tasks per day of [first, last].
std::map<db::Date, Json> get_tasks_for_date_range(web::Request& req, db::Session& db, db::Date first, db::Date last,
                                                  const std::optional<db::Uuid>& account) {
    std::map<db::Date, Json> buckets;
    // Each day of the range gets an array up front, so callers can index any day in it and find an
    // empty list rather than null.
    for (auto d = first; d <= last; d += chr::days(1)) buckets[d] = Json::array();
    try {
        for_each_due_task(req, db, account, [&](db::Date due, Json task) {
            // The range check also keeps the map from gaining days outside the range, which the
            // schedule view would otherwise show.
            if (due >= first && due <= last) buckets[due].push_back(std::move(task));
        });
    } catch (const std::exception& e) {
        // The failure is logged and the buckets are returned with whatever was collected, so the
        // calendar still shows its events.
        std::cout << "Error fetching tasks for calendar: " << e.what() << std::endl;
    }
    return buckets;
}

// Both outputs are overwritten, so callers may pass fresh or used values. A task counts as timed
// when its due_time is text; null and absent both mean untimed.
void split_tasks(const Json& tasks, Json& timed, Json& untimed) {
    timed = Json::array();
    untimed = Json::array();
    for (const auto& t : tasks) (t.contains("due_time") && t["due_time"].is_string() ? timed : untimed).push_back(t);
    // Times are compared as text, which follows the clock as long as they are zero-padded: "09:30"
    // sorts before "10:00". The stable sort keeps the list order for equal times.
    std::stable_sort(timed.begin(), timed.end(), [](const Json& a, const Json& b) {
        return a["due_time"].get<std::string>() < b["due_time"].get<std::string>();
    });
}

// Labels run from 00:00 to 23:00, one for each row of the hour grid.
Json hours_json() {
    Json hours = Json::array();
    for (int h = 0; h < 24; ++h) hours.push_back({{"hour", h}, {"label", fmt::format("{:02}:00", h)}});
    return hours;
}

// What the four calendar views share. The board is declared first because the day's fallback and
// the local time are both taken from it.
struct ViewRequest {
    Board board;
    std::optional<db::Uuid> account;
    db::Date day;
    core::LocalTime now_local;
    ViewRequest(web::Request& req, db::Session& db) : board(req, db), account(account_param(req)) {
        day = date_param(req, "date").value_or(board.zone_today);
        // Derived from the board's single clock reading, so the current-time line and the marking
        // of today belong to the same moment.
        now_local = core::to_zone_time(board.now, board.zone);
    }
    // Whole hours since local midnight; at 14:35 this is 14 and current_minute is 35.
    long long current_hour() const { return (now_local - chr::floor<chr::days>(now_local)) / chr::hours(1); }
    long long current_minute() const { return (now_local - chr::floor<chr::hours>(now_local)) / chr::minutes(1); }
    // The keys for a view's heading and paging; each view adds its own afterwards. At 14:35
    // now_top_px is 875 minutes times 48 divided by 60, or 700, the same scale event_json uses.
    // Without an account the id is empty text, which account_param reads back as no filter.
    Json nav(const char* view, long long step_days, const std::string& title) const {
        return Json{{"date", db::format_date(day)},
                    {"view_path", std::string("/dashboard/calendar-view/") + view},
                    {"view_title", title},
                    {"prev_date", db::format_date(day - chr::days(step_days))},
                    {"next_date", db::format_date(day + chr::days(step_days))},
                    {"today_date", db::format_date(board.zone_today)},
                    {"account_id", account ? Json(account->str()) : Json("")},
                    {"now_top_px", (current_hour() * 60 + current_minute()) * kPixelsPerHour / 60}};
    }
};

// GET /dashboard/calendar-view/day
web::Response get_calendar_day_view(web::Request& req, db::Session& db) {
    ViewRequest v(req, db);
    const auto events = v.board.stored_events(v.day, v.day, v.account);
    Json all_day = Json::array(), timed = Json::array();
    // Each event goes into exactly one of the two lists, because all-day events have no place on
    // the hour grid; the events key below holds them all.
    for (const auto& p : events) (p.all_day ? all_day : timed).push_back(v.board.event_json(p));
    Json timed_tasks, untimed_tasks;
    // The range is a single day, and its bucket exists even without tasks, so the lookup yields an
    // array.
    split_tasks(get_tasks_for_date_range(req, db, v.day, v.day, v.account)[v.day], timed_tasks, untimed_tasks);
    Json ctx = v.nav("day", 1, core::format_local(core::LocalTime(v.day.time_since_epoch()), "%A, %B %d, %Y"));
    ctx.update({{"view_date", db::format_date(v.day)},
                {"view_display", core::format_local(core::LocalTime(v.day.time_since_epoch()), "%A, %B %d, %Y")},
                {"is_today", v.day == v.board.zone_today},
                {"hours", hours_json()},
                {"events", v.board.placed_list(events)},
                {"all_day_events", all_day},
                {"timed_events", timed},
                {"pending_tasks_count", timed_tasks.size() + untimed_tasks.size()},
                {"timed_tasks", timed_tasks},
                {"untimed_tasks", untimed_tasks},
                {"current_hour", v.current_hour()},
                {"current_minute", v.current_minute()}});
    return web::page(req, "dashboard/calendar/_day_view.html", std::move(ctx));
}

// GET /dashboard/calendar-view/week
web::Response get_calendar_week_view(web::Request& req, db::Session& db) {
    ViewRequest v(req, db);
    // Any day of the week leads to the same Monday to Sunday range.
    const auto monday = services::monday_of(v.day), sunday = monday + chr::days(6);
    const auto events = v.board.stored_events(monday, sunday, v.account);
    auto buckets = get_tasks_for_date_range(req, db, monday, sunday, v.account);
    Json days = Json::array(), all_day = Json::array(), timed = Json::array();
    long long pending = 0;
    // The current-time line makes sense only in the week that contains today.
    const bool show_now = v.board.zone_today >= monday && v.board.zone_today <= sunday;
    for (int i = 0; i < 7; ++i) {
        const auto d = monday + chr::days(i);
        Json timed_tasks, untimed_tasks;
        split_tasks(buckets[d], timed_tasks, untimed_tasks);
        // Only today's tasks are counted as pending, so a week without today reports 0.
        if (d == v.board.zone_today)
            pending = static_cast<long long>(timed_tasks.size()) + static_cast<long long>(untimed_tasks.size());
        Json day_events = Json::array(), day_all_day = Json::array();
        // Events are assigned by their local date in the display zone, so one late in the evening
        // stays in the column its clock time suggests.
        for (const auto& p : events)
            if (p.local_date == d) (p.all_day ? day_all_day : day_events).push_back(v.board.event_json(p));
        days.push_back({{"date", db::format_date(d)},
                        {"day_name", kDayAbbrev[weekday_of(d)]},
                        {"day_num", day_of(d)},
                        {"is_today", d == v.board.zone_today},
                        {"timed_tasks", timed_tasks},
                        {"untimed_tasks", untimed_tasks},
                        {"events", day_events},
                        {"all_day_events", day_all_day}});
    }
    // The same events once more as flat lists for the whole week; the day_index of each tells its
    // column.
    for (const auto& p : events) (p.all_day ? all_day : timed).push_back(v.board.event_json(p));
    // Steps of 7 days keep the weekday, so paging lands in the adjacent week.
    Json ctx = v.nav("week", 7,
                     core::format_local(core::LocalTime(monday.time_since_epoch()), "%b %d") + " – " +
                         core::format_local(core::LocalTime(sunday.time_since_epoch()), "%b %d, %Y"));
    ctx.update({{"days", days},
                {"hours", hours_json()},
                {"all_day_events", all_day},
                {"timed_events", timed},
                {"pending_tasks_count", pending},
                {"current_hour", v.current_hour()},
                {"current_minute", v.current_minute()},
                {"show_current_time", show_now}});
    return web::page(req, "dashboard/calendar/_week_view.html", std::move(ctx));
}

// GET /dashboard/calendar-view/month
web::Response get_calendar_month_view(web::Request& req, db::Session& db) {
    ViewRequest v(req, db);
    const db::Date first_of_month(ymd(v.day).year() / ymd(v.day).month() / 1);
    // Six full weeks from the Monday on or before the 1st make 42 cells. That fits the longest
    // case, a 31-day month starting on a Sunday, which needs 6 cells of padding plus 31.
    const auto start = services::monday_of(first_of_month), last = start + chr::days(41);
    const auto events = v.board.stored_events(start, last, v.account);
    auto buckets = get_tasks_for_date_range(req, db, start, last, v.account);
    Json weeks = Json::array();
    for (int w = 0; w < 6; ++w) {
        Json week = Json::array();
        for (int i = 0; i < 7; ++i) {
            // Row and column give the offset from the first Monday: row 2, column 3 is 17 days
            // after it.
            const auto d = start + chr::days(w * 7 + i);
            Json cell_events = Json::array();
            for (const auto& p : events)
                if (p.local_date == d) cell_events.push_back(v.board.event_json(p));
            // Comparing the month number alone is enough for is_current_month, because 42 days
            // cannot reach the same month of another year.
            week.push_back({{"date", db::format_date(d)},
                            {"day_num", day_of(d)},
                            {"is_today", d == v.board.zone_today},
                            {"is_current_month", month_of(d) == month_of(v.day)},
                            {"events", std::move(cell_events)},
                            {"tasks", buckets[d]}});
        }
        weeks.push_back(std::move(week));
    }
    // The step is made on year and month and then set to the 1st. Going back from 31 March by
    // month would otherwise name a 31 February, and January rolls over to December of the year
    // before.
    const db::Date prev_month =
        db::Date((chr::year_month(ymd(first_of_month).year() / ymd(first_of_month).month()) - chr::months(1)) / 1);
    const db::Date next_month =
        db::Date((chr::year_month(ymd(first_of_month).year() / ymd(first_of_month).month()) + chr::months(1)) / 1);
    // Months differ in length, so no fixed step fits. The 0 fills in placeholder dates, which the
    // update below replaces with the first of the neighbouring months; it therefore has to come
    // after nav.
    Json ctx = v.nav("month", 0, services::month_name(month_of(v.day)) + " " + std::to_string(year_of(v.day)));
    ctx.update({{"weeks", weeks},
                {"month_name", services::month_name(month_of(v.day))},
                {"year", year_of(v.day)},
                {"today", db::format_date(v.board.zone_today)},
                {"prev_date", db::format_date(prev_month)},
                {"next_date", db::format_date(next_month)},
                {"day_headers", Json::array({"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"})}});
    return web::page(req, "dashboard/calendar/_month_view.html", std::move(ctx));
}

// GET /dashboard/calendar-view/schedule
web::Response get_calendar_schedule_view(web::Request& req, db::Session& db) {
    ViewRequest v(req, db);
    // Fourteen days, counting the first; the step of 14 given to nav makes successive pages meet
    // without overlap.
    const auto first = v.day, last = v.day + chr::days(13);
    const auto events = v.board.stored_events(first, last, v.account);
    auto buckets = get_tasks_for_date_range(req, db, first, last, v.account);
    // Ordered by date, so the days come out in sequence although events and tasks are added in
    // separate passes.
    std::map<db::Date, Json> entries;
    // Creates a day on its first event or task, so days with neither are absent from the list. The
    // returned reference stays valid while further days are added, because map entries do not
    // move.
    const auto entry = [&](db::Date d) -> Json& {
        auto it = entries.find(d);
        if (it != entries.end()) return it->second;
        return entries[d] = Json{{"date", db::format_date(d)},
                                 {"day_name", kDayAbbrev[weekday_of(d)]},
                                 {"month", kMonthAbbrev[month_of(d) - 1]},
                                 {"day_num", day_of(d)},
                                 {"is_today", d == v.board.zone_today},
                                 {"events", Json::array()},
                                 {"tasks", Json::array()}};
    };
    for (const auto& p : events) entry(p.local_date)["events"].push_back(v.board.event_json(p));
    // Empty buckets are skipped; calling entry for them would put blank days into the list.
    for (auto& [d, tasks] : buckets)
        if (!tasks.empty()) entry(d)["tasks"] = tasks;
    Json days = Json::array();
    for (auto& [d, e] : entries) days.push_back(std::move(e));
    Json ctx = v.nav("schedule", 14,
                     core::format_local(core::LocalTime(first.time_since_epoch()), "%b %d") + " – " +
                         core::format_local(core::LocalTime(last.time_since_epoch()), "%b %d, %Y"));
    ctx["days"] = std::move(days);
    return web::page(req, "dashboard/calendar/_schedule_view.html", std::move(ctx));
}

// ---------------------------------------------------------------- task widgets
//
// Overdue and the day buckets are both judged by the display zone's today,
// so a task due today is never listed as overdue.

bool has_active_account(db::Session& db) { return !models::GoogleAccount::active(db).empty(); }

// Dates are compared as text, which is date order for the year-first form. The tasks come from
// for_each_due_task, which lets through only those whose due_date is text, so reading it does not
// fail.
void sort_by_due(Json& tasks) {
    std::stable_sort(tasks.begin(), tasks.end(), [](const Json& a, const Json& b) {
        return a["due_date"].get<std::string>() < b["due_date"].get<std::string>();
    });
}

// GET /dashboard/tasks-widget
web::Response get_tasks_widget(web::Request& req, db::Session& db) {
    Json ctx{{"todays_tasks", Json::array()},
             {"overdue_tasks", Json::array()},
             {"due_today_tasks", Json::array()},
             {"no_accounts", false},
             {"error", nullptr}};
    // Checked first so the template can tell that no account is connected from there being nothing
    // due.
    if (!has_active_account(db)) {
        ctx["no_accounts"] = true;
        return web::page(req, "dashboard/_tasks_widget.html", std::move(ctx));
    }
    Board board(req, db);
    try {
        Json overdue = Json::array(), due_today = Json::array();
        // No account filter applies here: the widget covers all active accounts. Tasks due after
        // today match neither branch and are dropped.
        for_each_due_task(req, db, std::nullopt, [&](db::Date due, Json task) {
            task["is_overdue"] = due < board.zone_today;
            if (due < board.zone_today)
                overdue.push_back(std::move(task));
            else if (due == board.zone_today)
                due_today.push_back(std::move(task));
        });
        // Only the overdue tasks need sorting; those due today share one date.
        sort_by_due(overdue);
        // A copy, since the overdue tasks are also passed on separately. Today's tasks are
        // appended, so the combined list runs from the longest overdue to today.
        Json todays = overdue;
        for (const auto& t : due_today) todays.push_back(t);
        ctx["todays_tasks"] = std::move(todays);
        ctx["overdue_tasks"] = std::move(overdue);
        ctx["due_today_tasks"] = std::move(due_today);
    } catch (const std::exception& e) {
        // All three lists are cleared so that no partial result appears beside the error text.
        ctx["todays_tasks"] = ctx["overdue_tasks"] = ctx["due_today_tasks"] = Json::array();
        ctx["error"] = e.what();
    }
    return web::page(req, "dashboard/_tasks_widget.html", std::move(ctx));
}

// The saved order of the task lists: a JSON list of list ids, else none.
std::vector<std::string> task_list_order(db::Session& db) {
    std::vector<std::string> order;
    // A saved value that is not a list gives an empty order, and entries that are not text are
    // skipped, so a damaged setting does not break the widget.
    const auto saved = models::Setting::get_json(db, services::TASK_LIST_ORDER_KEY);
    if (saved && saved->is_array())
        for (const auto& id : *saved)
            if (id.is_string()) order.push_back(id.get<std::string>());
    return order;
}

// GET /dashboard/tasks-widget-expanded
web::Response get_tasks_widget_expanded(web::Request& req, db::Session& db) {
    Json ctx{{"task_lists", Json::array()}, {"no_accounts", false}, {"error", nullptr}};
    if (!has_active_account(db)) {
        ctx["no_accounts"] = true;
        return web::page(req, "dashboard/_tasks_widget_expanded.html", std::move(ctx));
    }
    try {
        auto service = services::get_tasks_service(app_context(req), db);
        // Lists follow the saved order, and the final false reads the cached copies instead of
        // calling Google.
        Json lists = service.get_tasks_by_list_ordered(task_list_order(db), account_param(req), false);
        // Looking up an absent key adds null, and looping over null runs zero times, so a list
        // without one of the three groups is no problem.
        for (auto& list : lists)
            for (const char* key : {"tasks", "priority_tasks", "other_tasks"})
                for (auto& t : list[key]) {
                    t["list_id"] = list["list_id"];
                    t["list_name"] = list["list_name"];
                }
        ctx["task_lists"] = std::move(lists);
    } catch (const std::exception& e) {
        ctx["task_lists"] = Json::array();
        ctx["error"] = e.what();
    }
    return web::page(req, "dashboard/_tasks_widget_expanded.html", std::move(ctx));
}

// GET /dashboard/tasks-panel
web::Response get_tasks_panel(web::Request& req, db::Session& db) {
    const auto view = req.query("view").value_or("today");
    // The answer for both the no-account and the failure case; it is built first so the template
    // finds the same keys whichever way the request ends.
    Json empty{{"tasks", Json::array()},
               {"overdue_tasks", Json::array()},
               {"days", Json::array()},
               {"total_tasks", 0},
               {"no_accounts", false},
               {"error", nullptr},
               {"view", view}};
    if (!has_active_account(db)) {
        empty["no_accounts"] = true;
        return web::page(req, "dashboard/_tasks_panel.html", std::move(empty));
    }
    Board board(req, db);
    // Today and the six days after it, seven buckets in all.
    const auto first = board.zone_today, last = first + chr::days(6);
    try {
        Json overdue = Json::array();
        std::map<db::Date, Json> buckets;
        for (auto d = first; d <= last; d += chr::days(1)) buckets[d] = Json::array();
        for_each_due_task(req, db, account_param(req), [&](db::Date due, Json task) {
            // Set before the task is moved into its list. Tasks due after the last day are
            // dropped.
            task["is_overdue"] = due < first;
            if (due < first)
                overdue.push_back(std::move(task));
            else if (due <= last)
                buckets[due].push_back(std::move(task));
        });
        sort_by_due(overdue);
        // The total covers overdue tasks as well as the seven days, so 2 overdue and 3 this week
        // give 5.
        long long total = static_cast<long long>(overdue.size());
        Json days = Json::array();
        for (auto& [d, tasks] : buckets) {
            const auto local = core::LocalTime(d.time_since_epoch());
            total += static_cast<long long>(tasks.size());
            // Count and flag stand before the tasks entry on purpose: a braced list is evaluated
            // left to right, and the move in the last entry empties the bucket.
            days.push_back({{"date", db::format_date(d)},
                            {"date_str", db::format_date(d)},
                            {"display_date", core::format_local(local, "%b %d, %Y")},
                            {"day_name", kDayFull[weekday_of(d)]},
                            {"day_short", kDayAbbrev[weekday_of(d)]},
                            {"is_today", d == first},
                            {"task_count", tasks.size()},
                            {"has_tasks", !tasks.empty()},
                            {"tasks", std::move(tasks)}});
        }
        Json ctx{{"tasks", Json::array()},
                 {"overdue_tasks", std::move(overdue)},
                 {"days", std::move(days)},
                 {"total_tasks", total},
                 {"no_accounts", false},
                 {"error", nullptr},
                 {"view", view}};
        return web::page(req, "dashboard/_tasks_panel.html", std::move(ctx));
    } catch (const std::exception& e) {
        // The context for failures was never filled with tasks, so the panel shows the error
        // without partial counts.
        empty["error"] = e.what();
        return web::page(req, "dashboard/_tasks_panel.html", std::move(empty));
    }
}

// POST /dashboard/sync-tasks: the pull of every active account runs on the
// background pull runner (one pull at a time, on its own session); the answer
// waits for it as long as the task page's sync does.
web::Response sync_google_tasks(web::Request& req, db::Session&) {
    // Both a pull that ended with an error and an exception thrown here answer in this shape with
    // status 500.
    const auto failed = [](const std::string& text) {
        return web::json({{"success", false}, {"error", text}, {"message", "Sync failed: " + text}}, 500);
    };
    try {
        auto& pulls = services::tasks_pulls();
        const auto id = pulls.start(app_context(req));
        // The wait is limited. No result means the time ran out while the pull continues, and the
        // client gets 202 with the pull id rather than a failure.
        const auto result = pulls.wait(id, tasks_sync_wait());
        if (!result)
            return web::json({{"success", false},
                              {"pending", true},
                              {"pull_id", id},
                              {"lists_synced", 0},
                              {"tasks_synced", 0},
                              {"message", "Sync still running; the task widgets show its result once it ends"}},
                             202);
        // A pull that threw ends unsuccessful with its text.
        if (!result->success && result->error) return failed(*result->error);
        const auto j = result->to_json();
        const auto lists = j.value("lists_synced", 0LL), tasks = j.value("tasks_synced", 0LL);
        // A pull that ended unsuccessful without an error text also arrives here: the status is
        // then 200, success is false and failed_accounts is passed on.
        return web::json({{"success", j.value("success", false)},
                          {"lists_synced", lists},
                          {"tasks_synced", tasks},
                          {"failed_accounts", j.at("failed_accounts")},
                          {"message", fmt::format("Synced {} tasks from {} lists", tasks, lists)}});
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

// GET /dashboard/add-task-modal: the form of a new Google task (or of a
// subtask of `parent_task_id`), over the live task lists.
web::Response get_add_task_modal(web::Request& req, db::Session& db) {
    // A blank parameter is none.
    const auto given = [&](std::string_view name) {
        auto v = req.query(name);
        // Blanks are trimmed for this test only; a value that passes is returned as it was sent.
        return v && !core::trim_view(*v).empty() ? v : std::nullopt;
    };
    const auto selected = given("list_id"), parent = given("parent_task_id");
    Json lists = Json::array();
    try {
        lists = services::get_tasks_service(app_context(req), db).get_all_task_lists();
    } catch (const std::exception& e) {
        // The modal still opens when Google cannot be reached; has_lists then tells the template
        // that there is nothing to choose from.
        std::cout << "Error fetching task lists: " << e.what() << std::endl;
        lists = Json::array();
    }
    Json selected_name = nullptr;
    for (auto& l : lists) {
        // A list id that matches none of the lists leaves them all unselected and the name null,
        // though selected_list_id still carries the requested id.
        l["selected"] = selected && l["list_id"] == *selected;
        if (l["selected"].get<bool>()) selected_name = l["list_name"];
    }
    // Read before the lists are moved into the context below.
    const bool has_lists = !lists.empty();
    return web::page(req, "dashboard/_add_task_modal.html",
                     {{"task_lists", std::move(lists)},
                      {"has_lists", has_lists},
                      {"parent_task_id", parent ? Json(*parent) : Json(nullptr)},
                      {"selected_list_id", selected ? Json(*selected) : Json(nullptr)},
                      {"selected_list_name", selected_name}});
}

// GET /dashboard/task-detail/{list_id}/{task_id}: the task read live from Google.
web::Response get_task_detail(web::Request& req, db::Session& db) {
    try {
        auto task = services::get_tasks_service(app_context(req), db)
                        .get_task(req.path_param("list_id"), req.path_param("task_id"));
        if (!task) return red_snippet("Task not found", 404);
        auto& t = *task;
        // Both display texts start as null, so the template finds them even when a date or time is
        // absent or unreadable.
        t["due_date_display"] = t["due_time_display"] = nullptr;
        // Empty notes become null, leaving the template a single case for no notes.
        if (t["notes"] == "") t["notes"] = nullptr;
        // The raw due_date stays in the task; the readable form is added beside it, and only if
        // the text parses.
        if (t["due_date"].is_string())
            if (const auto due = db::parse_date(t["due_date"].get<std::string>()))
                t["due_date_display"] = services::long_date(*due);
        if (t["due_time"].is_string())
            if (const auto time = db::parse_time(t["due_time"].get<std::string>()))
                t["due_time_display"] = services::due_time_display(*time);
        return web::page(req, "dashboard/_task_detail_modal.html", {{"task", std::move(t)}});
    } catch (const std::exception& e) {
        // red_snippet escapes the exception text before it reaches the page.
        return red_snippet(std::string("Error loading task: ") + e.what(), 500);
    }
}

}  // namespace

// Renders the full page with its birthday parts already filled in. It is not among the routes of
// dashboard_router.
web::Response dashboard_page(web::Request& req, db::Session& db) {
    Board board(req, db);
    const auto year = year_of(board.server_today), month = month_of(board.server_today);
    // One query answers every birthday widget of the page.
    const auto book = services::BirthdayBook::load(db, board.server_today, 30, std::pair{year, month});
    // Must not ask for more days than the book was loaded with, which is 30 here as well.
    const auto month_list = book.upcoming(30);
    std::vector<services::BirthdayEntry> week;
    // Taken from the 30-day list instead of a second search; days 0 to 7 are kept, the range
    // get_birthdays_headline asks for.
    for (const auto& e : month_list)
        if (e.days_until <= 7) week.push_back(e);
    Json order = Json::array();
    // Without a saved layout, or with one that is not a list, the order is an empty array. It
    // reaches the template as JSON text.
    if (auto saved = models::Setting::get_json(db, kLayoutKey); saved && saved->is_array()) order = *saved;
    return web::page(req, "dashboard.html",
                     {{"title", "Dashboard - Quorvella"},
                      {"headline", headline_context(week)},
                      {"birthdays_list", list_context(month_list, 30)},
                      {"section_order", order.dump()},
                      {"today", db::format_date(board.zone_today)},
                      {"google_accounts", accounts_json(db)}});
}

// Paths are relative to the /dashboard prefix. The names in braces have to match the ones the
// handlers pass to path_param. Since the handlers are local to this namespace, a new one can be
// reached only after it is registered here.
web::Router dashboard_router() {
    web::Router r("/dashboard");
    r.get("/today-widget", get_today_widget);
    r.get("/birthdays-widget", get_birthdays_widget);
    r.get("/birthdays-compact", get_birthdays_compact);
    r.get("/birthdays-headline", get_birthdays_headline);
    r.get("/mini-calendar", get_mini_calendar);
    r.get("/schedule-widget", get_schedule_widget);
    r.get("/event-detail/{google_event_id}", get_event_detail);
    r.del("/event/{google_event_id}", delete_event);
    r.get("/add-event-form", get_add_event_form);
    r.get("/api/google-accounts", get_google_accounts);
    r.get("/quick-add-person", get_quick_add_person_form);
    r.post("/quick-add-person", create_quick_person);
    r.get("/people-search", search_people_for_guests);
    r.post("/save-layout", save_dashboard_layout);
    r.get("/calendar-view/day", get_calendar_day_view);
    r.get("/calendar-view/week", get_calendar_week_view);
    r.get("/calendar-view/month", get_calendar_month_view);
    r.get("/calendar-view/schedule", get_calendar_schedule_view);
    r.get("/tasks-widget", get_tasks_widget);
    r.get("/tasks-widget-expanded", get_tasks_widget_expanded);
    r.get("/tasks-panel", get_tasks_panel);
    r.post("/sync-tasks", sync_google_tasks);
    r.get("/add-task-modal", get_add_task_modal);
    r.get("/task-detail/{list_id}/{task_id}", get_task_detail);
    return r;
}

}  // namespace qv::routers
