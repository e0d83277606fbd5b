// The calendar routes and the display zone setting over HTTP, against the fake Google, on both databases.
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "models/calendar_event.hpp"
#include "routers/calendar.hpp"
#include "routers/person_sections.hpp"
#include "routers/settings.hpp"
#include "services/app_context.hpp"
#include "services/calendar_service.hpp"
#include "support/google_env.hpp"
#include "web/templates.hpp"

using namespace qv;
using nlohmann::json;

namespace {

// Builds an event in the shape of Google's API. The summary is derived from the id, so
// timed("today", ...) shows up as "Meeting today" in the pages. extra is merged last: its keys are
// added or replace the ones above, and an array is replaced as a whole.
json timed(const std::string& id, const std::string& start, const std::string& end, json extra = json::object()) {
    json e{{"id", id}, {"summary", "Meeting " + id}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
    e.merge_patch(extra);
    return e;
}

// A status of 0 means that no response arrived at all, so it fails every comparison with a real
// status.
struct Answer {
    int status = 0;
    std::string body;
    // Exceptions are switched off, so an HTML body gives a discarded value instead of throwing.
    json j() const { return json::parse(body, nullptr, false); }
    // Returns the detail when it is a string and the whole body otherwise, so a failed check
    // prints what the server really said. The is_object test comes first because the body may not
    // be JSON.
    std::string detail() const {
        auto x = j();
        return x.is_object() && x.contains("detail") && x["detail"].is_string() ? x["detail"].get<std::string>() : body;
    }
};

// Runs the calendar, settings and person section routes against one connected account. A request
// passes through the server to the calendar service, which talks to the fake Google and the
// database; tests check the answer, the events Google holds and the stored rows.
class CalendarRoutes : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, which would otherwise use the members that are
        // still null.
        if (GetParam() == db::Backend::postgresql && qv::testing::pg_conninfo().empty())
            GTEST_SKIP() << "no PostgreSQL test server";
        qv::testing::install_strict_templates();
        // 11:00 in New York, the default display zone.
        clock = std::make_shared<core::FakeClock>(*core::parse_utc("2025-03-12T15:00:00Z"));
        // The clock is shared with the environment, so "now" stands still. Daylight saving began
        // on 9 March 2025, which puts New York four hours behind UTC on this date.
        env = std::make_unique<qv::testing::GoogleEnv>(GetParam(), clock);
        account = env->connect(kMe);
        auto app = env->application();
        app->include(routers::settings_router());
        app->include(routers::calendar_router());
        app->include(routers::person_sections_router());
        // The calendar service is the real one, built on the test context and set before the
        // server starts, so no request can arrive without it.
        env->ctx().use_calendar(std::make_shared<services::GoogleCalendar>(env->ctx()));
        server = std::make_unique<qv::testing::TestServer>(std::move(app));
    }
    Answer answer(const httplib::Result& r) { return r ? Answer{r->status, r->body} : Answer{}; }
    Answer get(const std::string& path) { return answer(server->client().Get(path)); }
    Answer post(const std::string& path) { return answer(server->client().Post(path)); }
    Answer post_json(const std::string& path, const json& body) {
        return answer(server->client().Post(path, body.dump(), "application/json"));
    }
    Answer put_json(const std::string& path, const json& body) {
        return answer(server->client().Put(path, body.dump(), "application/json"));
    }
    Answer post_form(const std::string& path, const std::string& form) {
        return answer(server->client().Post(path, form, "application/x-www-form-urlencoded"));
    }
    // The last event creation that reached the fake Google. back() needs at least one such
    // request, so call this only after a creation went through.
    json last_insert() {
        return env->google.service().requests("POST", "/calendar/v3/calendars/primary/events").back().json();
    }
    // Translates Google's event id to the id of the stored row, which the detail and log routes
    // expect. The result is dereferenced unchecked, so the event must have been stored by an
    // earlier request.
    std::string row_id(const std::string& google_id) {
        auto db = env->session();
        return models::CalendarEvent::find_by_google_id(db, account.id, google_id)->id.str();
    }

    static constexpr const char* kMe = "me@example.com";
    std::shared_ptr<core::FakeClock> clock;
    std::unique_ptr<qv::testing::GoogleEnv> env;
    models::GoogleAccount account;
    // Declared after env so that it is destroyed before it: the server runs the application that
    // env made.
    std::unique_ptr<qv::testing::TestServer> server;
};
QV_BOTH_DATABASES(CalendarRoutes);

TEST_P(CalendarRoutes, TimezoneSettingAcceptsOnlyTheListedZones) {
    struct Case {
        std::string form;
        int status;
        std::string detail;
    };
    // Europe/Madrid is a real zone but not an offered one, and "utc" shows that the spelling must
    // match exactly. A missing field is a 422, not an invalid zone. The accepted cases come last,
    // because the check after the loop expects the final one to be stored.
    for (const auto& c : std::vector<Case>{{"timezone=Europe%2FMadrid", 400, "Invalid timezone"},
                                           {"timezone=utc", 400, "Invalid timezone"},
                                           {"other=1", 422, ""},
                                           {"timezone=UTC", 200, ""},
                                           {"timezone=Asia%2FTokyo", 200, ""}}) {
        SCOPED_TRACE(c.form);
        auto a = post_form("/settings/calendar/timezone", c.form);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 400) {
            EXPECT_EQ(a.detail(), c.detail);
        }
        if (c.status == 200) {
            EXPECT_NE(a.body.find("<span class=\"text-green-600 text-sm flex items-center\">"), std::string::npos);
            EXPECT_NE(a.body.find("Timezone saved</span>"), std::string::npos);
        }
    }
    auto db = env->session();
    EXPECT_EQ(models::CalendarSettings::get_timezone(db), "Asia/Tokyo");
    // Two zones were saved one after the other, yet there is one row: the setting is overwritten,
    // not appended.
    EXPECT_EQ(env->count("calendar_settings"), 1);
}

TEST_P(CalendarRoutes, TodayAndUpcomingListMatchedAttendees) {
    env->add_person("Ann Able", {"ann@example.com"});
    env->google.add_calendar_event(
        kMe, timed("today", "2025-03-12T16:00:00Z", "2025-03-12T17:00:00Z",
                   {{"attendees", json::array({{{"email", "ann@example.com"}}, {{"email", "zed@example.com"}}})}}));
    env->google.add_calendar_event(kMe, timed("later", "2025-03-14T16:00:00Z", "2025-03-14T17:00:00Z"));
    auto a = get("/calendar/today");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("Today&apos;s Meetings"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("Meeting today"), std::string::npos);
    // Ann's address belongs to a person, zed's to nobody.
    EXPECT_NE(a.body.find("1 known, 1 unknown"), std::string::npos);
    EXPECT_NE(a.body.find("12:00"), std::string::npos) << "16:00Z in New York";
    EXPECT_EQ(a.body.find("Meeting later"), std::string::npos);

    a = get("/calendar/upcoming?days=3");
    // Three days from 12 March reach the event on the 14th, which today's page left out.
    EXPECT_NE(a.body.find("Upcoming Meetings (3 days)"), std::string::npos);
    EXPECT_NE(a.body.find("Meeting later"), std::string::npos);
    a = get("/calendar/upcoming?days=3&offset=5");
    EXPECT_NE(a.body.find("No upcoming meetings scheduled."), std::string::npos);

    auto j = get("/calendar/api/today").j();
    ASSERT_EQ(j["events"].size(), 1u);
    // The JSON gives the time in UTC with its offset, while the page shows the same moment as
    // 12:00 in the display zone.
    EXPECT_EQ(j["events"][0]["start_time"], "2025-03-12T16:00:00+00:00");
    EXPECT_EQ(j["events"][0]["attendees"][0]["person_name"], "Ann Able");
    EXPECT_EQ(get("/calendar/api/upcoming?days=7").j()["events"].size(), 2u);
}

TEST_P(CalendarRoutes, BoundsOfNumbersAnswer422) {
    // Zero, negative and too large numbers, text in place of a number and a malformed id are all
    // turned down with the same status.
    for (const char* path :
         {"/calendar/upcoming?days=0", "/calendar/upcoming?days=367", "/calendar/upcoming?offset=-1",
          "/calendar/upcoming?days=x", "/calendar/week-view?days=0", "/calendar/month-view?month=13",
          "/calendar/month-view?month=-1", "/calendar/api/upcoming?days=400", "/calendar/event/not-a-uuid"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path).status, 422);
    }
    // The limits differ by route: the upcoming list refuses 367 days, while for the sync it is
    // 3651 that is tried as too many.
    for (const char* path : {"/calendar/sync?days=0", "/calendar/sync?days=3651", "/calendar/full-sync?days=-3",
                             "/calendar/auto-interactions?days=99999"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(post(path).status, 422);
    }
    // A well-formed id gets past the validation, so here the lookup itself comes up empty.
    EXPECT_EQ(get("/calendar/event/" + db::Uuid::new_v4().str()).detail(), "Event not found");
    EXPECT_EQ(post("/calendar/event/" + db::Uuid::new_v4().str() + "/log").status, 404);
}

TEST_P(CalendarRoutes, CreateTurnsTheFormIntoWallClockTimes) {
    struct Case {
        json body;
        int status;
        std::string start, end;  // sent to Google
    };
    // An end that is not later than the start moves to the next day: 22:00 to 01:00 ends on the
    // 21st, and 09:00 to 09:00 lasts 24 hours. Without an end the event lasts one hour, so "9:5"
    // becomes 09:05 to 10:05. Seconds or an impossible date give a 500, while a missing title or
    // guests given as a string instead of a list give a 422.
    const std::vector<Case> cases = {
        {{{"title", "Late"}, {"date", "2025-03-20"}, {"start_time", "22:00"}, {"end_time", "01:00"}},
         201,
         "2025-03-20T22:00:00",
         "2025-03-21T01:00:00"},
        {{{"title", "Same"}, {"date", "2025-03-20"}, {"start_time", "09:00"}, {"end_time", "09:00"}},
         201,
         "2025-03-20T09:00:00",
         "2025-03-21T09:00:00"},
        {{{"title", "Short"}, {"date", "2025-03-20"}, {"start_time", "9:5"}},
         201,
         "2025-03-20T09:05:00",
         "2025-03-20T10:05:00"},
        {{{"title", "Seconds"}, {"date", "2025-03-20"}, {"start_time", "09:00:00"}}, 500, "", ""},
        {{{"title", "Bad day"}, {"date", "2025-02-30"}, {"start_time", "09:00"}}, 500, "", ""},
        {{{"date", "2025-03-20"}, {"start_time", "09:00"}}, 422, "", ""},
        {{{"title", "Typed"}, {"date", "2025-03-20"}, {"start_time", "09:00"}, {"guests", "a@example.com"}},
         422,
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        // Counted before each post, so that the refused cases can show that nothing was sent to
        // Google.
        const auto before = env->google.service().count("POST", "/calendar/v3/calendars/primary/events");
        auto a = post_json("/calendar/create", c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 201) {
            EXPECT_EQ(a.j()["message"], "Event created successfully");
            const auto sent = last_insert();
            // The time goes out as wall clock without an offset, and the zone's name travels
            // beside it.
            EXPECT_EQ(sent["start"], (json{{"dateTime", c.start}, {"timeZone", "America/New_York"}}));
            EXPECT_EQ(sent["end"]["dateTime"], c.end);
            const auto held = env->google.calendar_events(kMe);
            EXPECT_TRUE(
                std::any_of(held.begin(), held.end(), [&](const json& e) { return e["id"] == a.j()["event_id"]; }));
        } else {
            EXPECT_EQ(env->google.service().count("POST", "/calendar/v3/calendars/primary/events"), before);
            // The 500 answers carry a success flag; for the 422 ones only the status is checked.
            if (c.status == 500) {
                EXPECT_EQ(a.j()["success"], false);
            }
        }
    }
    // An account id that is no UUID means the first active account; a body zone wins over the display zone.
    auto a = post_json("/calendar/create", {{"title", "Zoned"},
                                            {"date", "2025-03-20"},
                                            {"start_time", "08:00"},
                                            {"account_id", "nope"},
                                            {"timezone", "Asia/Tokyo"},
                                            {"color", "grape"},
                                            {"guests", {"g@example.com"}},
                                            {"notification_minutes", 10}});
    EXPECT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(last_insert()["start"]["timeZone"], "Asia/Tokyo");
    // The colour name is translated to Google's number: "grape" becomes "3".
    EXPECT_EQ(last_insert()["colorId"], "3");
    EXPECT_EQ(last_insert()["reminders"]["overrides"][0]["minutes"], 10);

    auto db = env->session();
    // Without a WHERE this switches off every account. The commit is needed for the server, which
    // works in a session of its own, to see it.
    db.exec("UPDATE google_accounts SET is_active = ?", {false});
    db.commit();
    a = post_json("/calendar/create", {{"title", "x"}, {"date", "2025-03-20"}, {"start_time", "08:00"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.j(), (json{{"success", false}, {"error", "No active Google account found"}}));
}

TEST_P(CalendarRoutes, UpdateAndMove) {
    const auto id = env->google.add_calendar_event(
        kMe, {{"id", "u1"},
              {"summary", "Old"},
              {"start", {{"dateTime", "2025-03-20T09:00:00-04:00"}, {"timeZone", "America/New_York"}}},
              {"end", {{"dateTime", "2025-03-20T10:00:00-04:00"}, {"timeZone", "America/New_York"}}}});
    const std::string path = "/calendar/update/" + id;
    // The account id is required, so leaving it out is a 422, while one that is present but
    // malformed is a 400 with an error text.
    EXPECT_EQ(put_json(path, {{"title", "x"}}).status, 422);
    auto a = put_json(path, {{"account_id", "not-a-uuid"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.j()["error"], "Invalid account ID");

    a = put_json(path, {{"account_id", account.id.str()}, {"end_time", "18:00"}, {"title", "Renamed"}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.j()["message"], "Event updated successfully");
    auto held = env->google.calendar_events(kMe)[0];
    EXPECT_EQ(held["summary"], "Renamed");
    EXPECT_EQ(held["end"]["dateTime"], "2025-03-20T10:00:00-04:00");  // a lone end time changes nothing

    // A new date and start without an end: the event lasted an hour, and the end again falls an
    // hour after the new start. The offset of -04:00 is New York's on the new date.
    a = put_json(path, {{"account_id", account.id.str()}, {"date", "2025-03-22"}, {"start_time", "13:00"}});
    EXPECT_EQ(a.status, 200);
    held = env->google.calendar_events(kMe)[0];
    EXPECT_EQ(held["start"]["dateTime"], "2025-03-22T13:00:00-04:00");
    EXPECT_EQ(held["end"]["dateTime"], "2025-03-22T14:00:00-04:00");

    // The move route takes the end from the request, so the event shrinks to half an hour, and the
    // title from the earlier update stays.
    a = post_json(
        "/calendar/event/" + id + "/move",
        {{"account_id", account.id.str()}, {"date", "2025-03-23"}, {"start_time", "08:00"}, {"end_time", "08:30"}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.j()["message"], "Event moved successfully");
    held = env->google.calendar_events(kMe)[0];
    EXPECT_EQ(held["start"], (json{{"dateTime", "2025-03-23T08:00:00-04:00"}, {"timeZone", "America/New_York"}}));
    EXPECT_EQ(held["summary"], "Renamed");

    // Google does not know this event; its failure comes back as a 400 with a fixed prefix before
    // the reason.
    a = post_json(
        "/calendar/event/missing/move",
        {{"account_id", account.id.str()}, {"date", "2025-03-23"}, {"start_time", "08:00"}, {"end_time", "09:00"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.j()["error"].get<std::string>().rfind("Failed to update calendar event: ", 0), 0u) << a.body;
    // Date and times are mandatory for a move, whereas an update may leave them out.
    EXPECT_EQ(post_json("/calendar/event/" + id + "/move", {{"account_id", account.id.str()}}).status, 422);
}

TEST_P(CalendarRoutes, WeekViewShowsWholeDaysFromTomorrow) {
    // Tomorrow 09:00 New York is earlier in the day than now (11:00): still shown.
    env->google.add_calendar_event(kMe,
                                   timed("tomorrow-early", "2025-03-13T09:00:00-04:00", "2025-03-13T09:30:00-04:00"));
    env->google.add_calendar_event(kMe, timed("today", "2025-03-12T14:00:00-04:00", "2025-03-12T15:00:00-04:00"));
    // The view covers five days, 13 to 17 March, cut at New York's midnight. 23:30 on the 17th is
    // already 03:30 UTC on the 18th, so day limits taken in UTC would lose this event. The next
    // one begins an hour later, just past the last day.
    env->google.add_calendar_event(kMe, timed("day-five", "2025-03-17T23:30:00-04:00", "2025-03-17T23:45:00-04:00"));
    env->google.add_calendar_event(kMe, timed("day-six", "2025-03-18T00:30:00-04:00", "2025-03-18T01:00:00-04:00"));
    auto a = get("/calendar/week-view");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("Thu 13 Mar"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("Mon 17 Mar"), std::string::npos);
    EXPECT_EQ(a.body.find("Tue 18 Mar"), std::string::npos);
    EXPECT_NE(a.body.find("Meeting tomorrow-early"), std::string::npos);
    EXPECT_NE(a.body.find("Meeting day-five"), std::string::npos);
    EXPECT_EQ(a.body.find("Meeting today"), std::string::npos);
    EXPECT_EQ(a.body.find("Meeting day-six"), std::string::npos);
    // The order in the page shows the event under the right day: after the 13th's marker and
    // before the 14th's. find returns the largest possible value when nothing is found, so a
    // missing first marker fails the comparison.
    const auto tomorrow = a.body.find("data-date=\"2025-03-13\"");
    EXPECT_LT(tomorrow, a.body.find("Meeting tomorrow-early"));
    EXPECT_LT(a.body.find("Meeting tomorrow-early"), a.body.find("data-date=\"2025-03-14\""));
}

TEST_P(CalendarRoutes, MonthViewShowsTheWholeMonthInTheDisplayZone) {
    // This event lies before the change to daylight saving, hence -05:00, and the next one after
    // it, hence -04:00. Both are over by 11:00 on the 12th and must still be shown.
    env->google.add_calendar_event(kMe, timed("past", "2025-03-03T10:00:00-05:00", "2025-03-03T11:00:00-05:00"));
    env->google.add_calendar_event(kMe,
                                   timed("earlier-today", "2025-03-12T08:00:00-04:00", "2025-03-12T09:00:00-04:00"));
    // 1 April 01:00 UTC is still 31 March in New York.
    env->google.add_calendar_event(kMe, timed("edge", "2025-04-01T01:00:00Z", "2025-04-01T01:30:00Z"));
    env->google.add_calendar_event(kMe, {{"id", "allday"},
                                         {"summary", "Holiday"},
                                         {"start", {{"date", "2025-03-21"}}},
                                         {"end", {{"date", "2025-03-22"}}}});
    auto a = get("/calendar/month-view");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("March 2025"), std::string::npos);
    for (const char* s : {"Meeting past", "Meeting earlier-today", "Meeting edge", "Holiday"})
        EXPECT_NE(a.body.find(s), std::string::npos) << s;
    // The all-day event of the 21st starts on the evening of the 20th in New York.
    const auto d20 = a.body.find("data-date=\"2025-03-20\""), d21 = a.body.find("data-date=\"2025-03-21\"");
    // The day is taken as starting at midnight UTC on the 21st, which is 20:00 on the 20th in New
    // York. The title must therefore lie between the two markers.
    EXPECT_LT(d20, a.body.find("Holiday"));
    EXPECT_GT(d21, a.body.find("Holiday"));
    EXPECT_NE(a.body.find("class=\" past\" data-date=\"2025-03-03\""), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("class=\"today\" data-date=\"2025-03-12\""), std::string::npos);
    // March 2025 starts on a Saturday: six blank cells before the 1st, no number in them.
    EXPECT_EQ(a.body.find("data-date=\"2025-02-28\""), std::string::npos);
    // Cuts out the markup between the start of the table body and the cell of the 1st, which
    // leaves just the blank cells.
    const auto grid =
        a.body.substr(a.body.find("<tbody>"), a.body.find("data-date=\"2025-03-01\"") - a.body.find("<tbody>"));
    EXPECT_EQ(grid.find("day-num"), std::string::npos) << grid;

    // The links to the neighbouring months must cross the year: January 2025 leads back to
    // December 2024, and December 2025 on to January 2026. The ampersand is escaped in the page,
    // so the search text has it escaped too.
    a = get("/calendar/month-view?month=1&year=2025");
    EXPECT_NE(a.body.find("month=12&amp;year=2024"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("month=2&amp;year=2025"), std::string::npos);
    a = get("/calendar/month-view?month=12&year=2025");
    EXPECT_NE(a.body.find("month=1&amp;year=2026"), std::string::npos);
}

TEST_P(CalendarRoutes, DetailLogAndDelete) {
    // Both of Ann's addresses are on the guest list below, so one person attends twice.
    const auto ann = env->add_person("Ann Able", {"ann@example.com", "ann@home.example.com"});
    env->google.add_calendar_event(
        kMe, timed("m1", "2025-03-12T13:00:00Z", "2025-03-12T14:00:00Z",
                   {{"location", "https://teams.microsoft.com/l/1"},
                    {"attendees", json::array({{{"email", "ann@example.com"}, {"self", true}},
                                               {{"email", "ann@home.example.com"}},
                                               {{"email", "stranger@example.com"}, {"displayName", "Stranger"}}})}}));
    // Loading today's page is what stores the event; without it row_id() would find no row.
    ASSERT_EQ(get("/calendar/today").status, 200);
    const auto id = row_id("m1");
    auto a = get("/calendar/event/" + id);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("Ann Able"), std::string::npos);
    // The angle brackets around the address must arrive escaped.
    EXPECT_NE(a.body.find("Stranger &lt;stranger@example.com&gt;"), std::string::npos);

    a = post("/calendar/event/" + id + "/log");
    // One interaction, not two, although both of Ann's addresses attend; the stranger gets none.
    // Logging the same event again creates nothing.
    EXPECT_EQ(a.j(), (json{{"success", true}, {"interactions_created", 1}, {"event_summary", "Meeting m1"}}));
    EXPECT_EQ(post("/calendar/event/" + id + "/log").j()["interactions_created"], 0);
    auto db = env->session();
    // The Teams link in the location is what makes this a video call.
    auto row = db.query_one("SELECT medium, notes, person_name, source FROM interactions WHERE person_id = ?", {ann});
    EXPECT_EQ(row->get<std::string>(0), "video_call");
    EXPECT_EQ(row->get<std::string>(1), "Meeting m1");
    EXPECT_EQ(row->get<std::string>(2), "Ann Able");
    EXPECT_EQ(row->get<std::string>(3), "calendar");

    // This route takes Google's id and not the row's id used above. The event must vanish from
    // Google and from the store alike.
    auto del = answer(server->client().Delete("/calendar/event/m1?account_id=" + account.id.str()));
    EXPECT_EQ(del.status, 200) << del.body;
    EXPECT_TRUE(env->google.calendar_events(kMe).empty());
    EXPECT_EQ(env->count("calendar_events"), 0);
    EXPECT_EQ(answer(server->client().Delete("/calendar/event/m1?account_id=x")).status, 400);
}

TEST_P(CalendarRoutes, SyncRoutesAnswerTheirCounts) {
    env->add_person("Ann Able", {"ann@example.com"});
    env->google.add_calendar_event(
        kMe, timed("s1", "2025-03-10T13:00:00Z", "2025-03-10T14:00:00Z",
                   {{"attendees", json::array({{{"email", "ann@example.com"}}, {{"email", "new@example.com"}}})}}));
    auto a = post("/calendar/sync");
    EXPECT_EQ(a.status, 200);
    // Ann is already a person, so only the second address becomes a pending contact.
    EXPECT_NE(a.body.find("Synced 1 events; 1 new pending contacts."), std::string::npos) << a.body;

    auto j = post("/calendar/full-sync?auto_create_interactions=false").j();
    // The same event is counted as synced again, but its unknown guest is already pending, so no
    // new contact appears. With interactions switched off none are processed.
    EXPECT_EQ(j, (json{{"success", true},
                       {"events_synced", 1},
                       {"pending_contacts_created", 0},
                       {"events_processed", 0},
                       {"interactions_created", 0}}));
    auto full = post("/calendar/full-sync");
    ASSERT_EQ(full.status, 200) << full.body;
    j = full.j();
    // By default the full sync also logs interactions, and Ann's is created now.
    EXPECT_EQ(j["interactions_created"], 1);
    // The event is processed once more, but its interaction exists already, so repeated runs add
    // no duplicates.
    EXPECT_EQ(post("/calendar/auto-interactions").j(),
              (json{{"success", true}, {"events_processed", 1}, {"interactions_created", 0}}));

    // An unknown person is reported inside the JSON answer, with a message in place of counts.
    j = post("/calendar/sync-person-meetings/" + db::Uuid::new_v4().str()).j();
    EXPECT_EQ(j["success"], false);
    EXPECT_EQ(j["message"], "Person not found");

    // Google refusing the list: the sync fragment still answers.
    env->google.service().fail_next(1, {.status = 403});
    EXPECT_NE(post("/calendar/sync").body.find("Synced 0 events"), std::string::npos);
}

TEST_P(CalendarRoutes, UnreachableGoogleAnswersFromTheStore) {
    env->google.add_calendar_event(kMe, timed("kept", "2025-03-12T16:00:00Z", "2025-03-12T17:00:00Z"));
    // The first load puts the event into the store, from which the second one has to answer.
    ASSERT_EQ(get("/calendar/today").status, 200);
    // The connection is dropped, so the status given here plays no part. Three requests in a row
    // fail, so up to two further tries would not get through either.
    env->google.service().fail_next(3, {.status = 200, .close_connection = true});
    auto a = get("/calendar/today");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("Meeting kept"), std::string::npos);
    // The page has to tell the user that it may be out of date.
    EXPECT_NE(a.body.find("showing saved events"), std::string::npos);
}

TEST_P(CalendarRoutes, LoggingOnThePersonPagePutsTheEventOnTheCalendar) {
    const auto ada = env->add_person("Ada Lovelace", {"ada@example.com"});
    // A zone other than the default, so the offset checked below shows that the saved setting is
    // used.
    ASSERT_EQ(post_form("/settings/calendar/timezone", "timezone=Europe%2FLondon").status, 200);
    auto a = post_form("/api/people/" + ada.str() + "/interactions/form",
                       "medium=call&interaction_date=2025-06-02&interaction_time=8:05&add_to_calendar=true&notes=Ask");
    ASSERT_EQ(a.status, 200) << a.body;
    const auto held = env->google.calendar_events(kMe);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["summary"], "Call with Ada Lovelace");
    // London is an hour ahead of UTC in June, and "8:05" is padded to 08:05.
    EXPECT_EQ(held[0]["start"], (json{{"dateTime", "2025-06-02T08:05:00+01:00"}, {"timeZone", "Europe/London"}}));
    // The person's own address is invited without being named in the form.
    EXPECT_EQ(held[0]["attendees"], (json::array({{{"email", "ada@example.com"}}})));
    auto db = env->session();
    auto row = db.query_one("SELECT calendar_event_id FROM interactions WHERE person_id = ?", {ada});
    // The interaction keeps Google's event id, and the event is stored locally at once, without a
    // sync in between.
    EXPECT_EQ(row->get<std::string>(0), held[0]["id"].get<std::string>());
    EXPECT_TRUE(models::CalendarEvent::find_by_google_id(db, account.id, held[0]["id"].get<std::string>()));
}

TEST_P(CalendarRoutes, CalendarPageOffersTheZones) {
    auto a = get("/calendar");
    ASSERT_EQ(a.status, 200) << a.body;
    // No zone has been saved in this test, so the default one is preselected.
    EXPECT_NE(a.body.find("<option value=\"America/New_York\" selected>Eastern Time (US &amp; Canada)</option>"),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find(kMe), std::string::npos);
}

}  // namespace
