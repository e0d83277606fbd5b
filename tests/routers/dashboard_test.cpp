// The dashboard over HTTP, against the fake Google, on both databases: the
// birthday widgets, today's meetings and the schedule, event detail, delete
// and edit form, quick-add, the guest search, the saved layout, the four
// calendar views, the task widgets, the task pull and the two task dialogs.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "models/calendar_event.hpp"
#include "models/person.hpp"
#include "models/setting.hpp"
#include "routers/dashboard.hpp"
#include "routers/google_tasks.hpp"
#include "services/app_context.hpp"
#include "services/calendar_service.hpp"
#include "services/dashboard.hpp"
#include "services/tasks_service.hpp"
#include "support/google_env.hpp"
#include "web/templates.hpp"

using namespace qv;
using nlohmann::json;

namespace {

namespace chr = std::chrono;

// parse_date's result is dereferenced unchecked, so the text has to be a valid date such as
// "2025-03-12". person() passes its birthday argument through here as well, which puts the same
// demand on it.
db::Date day(const char* text) { return *db::parse_date(text); }

// Builds an event in the shape of the calendar API's JSON, titled "Meeting " plus the id so that a
// test can find it in the HTML. extra is applied as a JSON merge patch: its keys are added or
// replace those above, an array is replaced whole, and a null value would remove the key.
json timed(const std::string& id, const std::string& start, const std::string& end, json extra = json::object()) {
    json e{{"id", id}, {"summary", "Meeting " + id}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
    e.merge_patch(extra);
    return e;
}

// An all-day event carries plain dates instead of instants, and its end date is exclusive. A
// holiday on 12 March alone is therefore written as "2025-03-12" to "2025-03-13".
json all_day(const std::string& id, const std::string& date, const std::string& next) {
    return {{"id", id}, {"summary", "Meeting " + id}, {"start", {{"date", date}}}, {"end", {{"date", next}}}};
}

// The data-date attributes of the elements with this class, in page order.
std::vector<std::string> dates_of(const std::string& html, const std::string& element) {
    std::vector<std::string> out;
    // The raw string needs the delimiter "re" because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain raw string early. A match requires class to be
    // followed directly by data-date, so an element with another attribute in between, or with no
    // class at all, is not collected.
    const std::regex re("<" + element + R"re( class="[^"]*" data-date="(\d{4}-\d\d-\d\d)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

// The text between the element carrying data-date="date" and the next one.
std::string cell_of(const std::string& html, const std::string& date) {
    // Takes the first place the date occurs. The search for the following data-date starts one
    // character later, or it would find this one again and return an empty cell. The last cell on
    // a page runs to the end of the document, and a date that is not on the page gives an empty
    // string.
    const auto at = html.find("data-date=\"" + date + "\"");
    if (at == std::string::npos) return "";
    const auto next = html.find("data-date=\"", at + 1);
    return html.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// What a test keeps of an HTTP response. Status 0 means that no response arrived at all. j()
// parses without exceptions, so a body that is not JSON becomes a discarded value and shows up as
// a failed comparison rather than as a throw.
struct Answer {
    int status = 0;
    std::string body;
    json j() const { return json::parse(body, nullptr, false); }
};

// Every test gets its own environment, connected account and HTTP server, once for each backend in
// the parameter. Tests write to the fake Google or straight to the database, then look at the
// dashboard through HTTP requests, so data written through a session has to be committed before
// the request that should see it.
class DashboardRoutes : public ::testing::TestWithParam<db::Backend> {
protected:
    // The order matters: the environment is built on the clock, the account is connected in that
    // environment, and the application gets its routers before it is moved into the server.
    // Skipping at the top leaves all the pointers null. The test body does not run then, but
    // TearDown does, so TearDown may not touch them.
    void SetUp() override {
        if (GetParam() == db::Backend::postgresql && qv::testing::pg_conninfo().empty())
            GTEST_SKIP() << "no PostgreSQL test server";
        qv::testing::install_strict_templates();
        // Wednesday 12 March 2025, 11:00 in New York (the default display zone).
        clock = std::make_shared<core::FakeClock>(*core::parse_utc("2025-03-12T15:00:00Z"));
        env = std::make_unique<qv::testing::GoogleEnv>(GetParam(), clock);
        account = env->connect(kMe);
        auto app = env->application();
        app->include(routers::dashboard_router());
        web::Router home;
        home.get("/", routers::dashboard_page);
        app->include(home);
        server = std::make_unique<qv::testing::TestServer>(std::move(app));
    }
    // The wait is set through a free function and not held by the fixture, so a value set by one
    // test would carry over into the next. Resetting it here also covers a test that stopped at a
    // failed assertion.
    void TearDown() override { routers::set_tasks_sync_wait(std::chrono::seconds(10)); }
    // A request that got no response converts to false. Returning a default Answer then makes the
    // status check fail with 0 instead of dereferencing an absent response.
    Answer answer(const httplib::Result& r) { return r ? Answer{r->status, r->body} : Answer{}; }
    Answer get(const std::string& path) { return answer(server->client().Get(path)); }
    Answer del(const std::string& path) { return answer(server->client().Delete(path)); }
    Answer post_form(const std::string& path, const std::string& form) {
        return answer(server->client().Post(path, form, "application/x-www-form-urlencoded"));
    }
    Answer post_json(const std::string& path, const json& body) {
        return answer(server->client().Post(path, body.dump(), "application/json"));
    }
    // Inserts a person directly, with the optional address text going into the person's own email
    // field. That is one of the two places where addresses are kept; the other is the
    // person_emails table. The commit comes before the return so that the server's own sessions
    // can see the row.
    db::Uuid person(const std::string& full_name, const std::optional<std::string>& birthday,
                    const std::optional<std::string>& legacy_email = std::nullopt) {
        auto db = env->session();
        models::Person p;
        p.full_name = full_name;
        // Everything up to the first space. Without a space, find gives npos and substr returns
        // the whole name, so a single-word name becomes the first name.
        p.first_name = full_name.substr(0, full_name.find(' '));
        if (birthday) p.birthday = day(birthday->c_str());
        p.email = legacy_email;
        p.insert(db);
        db.commit();
        return p.id;
    }
    // Reads a window of the fake's calendar into the store, as the live widgets do.
    void cache(const std::string& from, const std::string& to) {
        auto db = env->session();
        // The returned events are ignored, since what counts is the rows left in the store. The
        // call does send a GET to the fake, which a test that counts requests has to include.
        services::get_calendar_service(env->ctx(), db)
            .fetch_events(account.id, chr::floor<chr::microseconds>(*core::parse_utc(from)),
                          chr::floor<chr::microseconds>(*core::parse_utc(to)), 250);
    }
    // Counts what the fake has received since the environment was built, so a test can prove that
    // a route did not contact Google and not merely that it answered correctly.
    std::size_t google_calls(const std::string& method) {
        return env->google.service().requests(method, "/calendar/v3/calendars/primary/events").size();
    }

    static constexpr const char* kMe = "me@example.com";
    // Shared with the environment, so calling set() on it in the middle of a test moves the
    // application's idea of now as well.
    std::shared_ptr<core::FakeClock> clock;
    std::unique_ptr<qv::testing::GoogleEnv> env;
    // The record that connect() returned. Its id is what the routes expect as account_id.
    models::GoogleAccount account;
    // Declared last and therefore destroyed first: the server stops before the environment its
    // application was made from goes away.
    std::unique_ptr<qv::testing::TestServer> server;
};
// Runs each test of the suite against both backends. On PostgreSQL, SetUp skips the test when no
// server is configured.
QV_BOTH_DATABASES(DashboardRoutes);

// Calls the services directly with a chosen "today", so the fixture's clock plays no part in the
// table below.
TEST_P(DashboardRoutes, UpcomingBirthdaysAcrossYearEndsMonthEndsAndLeapDays) {
    person("Leap Ling", "1988-02-29");
    person("Jan Five", "1980-01-05");
    person("Dec Twenty", "1990-12-20");
    person("Dec Twentyseven", "1985-12-27");
    person("Jan Twenty", "1970-01-20");
    person("Feb First", "1999-02-01");
    person("No Year", "1900-03-01");
    person("No Birthday", std::nullopt);
    struct Case {
        const char* today;
        long long days;
        // name → days until, age (-1: none); names absent are not listed
        std::map<std::string, std::pair<long long, long long>> expected;
    };
    // The window includes both ends. From 20 December, 30 days reach 19 January, so Jan Twenty at
    // 31 days is left out; from the 21st it is exactly 30 days away and is listed. The age is the
    // one reached on that birthday: Jan Five, born in 1980, turns 46 in January 2026. Leap Ling
    // falls on 28 February in 2025, 8 days after the 20th, but on the 29th in 2024, 1 day after
    // the 28th.
    const std::vector<Case> cases{
        {"2025-12-20", 30, {{"Dec Twenty", {0, 35}}, {"Dec Twentyseven", {7, 40}}, {"Jan Five", {16, 46}}}},
        {"2025-02-20", 10, {{"Leap Ling", {8, 37}}, {"No Year", {9, -1}}}},
        {"2025-02-28", 0, {{"Leap Ling", {0, 37}}}},
        {"2024-02-28", 1, {{"Leap Ling", {1, 36}}}},
        {"2025-01-31", 1, {{"Feb First", {1, 26}}}},
        {"2025-12-21", 30, {{"Dec Twentyseven", {6, 40}}, {"Jan Five", {15, 46}}, {"Jan Twenty", {30, 56}}}},
    };
    auto db = env->session();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.today);
        const auto entries = services::get_upcoming_birthdays(db, day(c.today), c.days);
        std::map<std::string, std::pair<long long, long long>> got;
        // The map below sorts by name and loses the order of the list, so the order is checked
        // here while walking it. Starting at -1 lets a birthday today, with 0 days, pass as the
        // first entry.
        long long previous = -1;
        for (const auto& e : entries) {
            // An entry without an age is recorded as -1, the mark used for it in the table.
            got[e.person.full_name] = {e.days_until, e.age.value_or(-1)};
            EXPECT_GE(e.days_until, previous) << "ordered by days until";
            previous = e.days_until;
            EXPECT_EQ(e.is_today(), e.days_until == 0);
            // The seventh day still counts as this week, which Dec Twentyseven reaches exactly in
            // the first case.
            EXPECT_EQ(e.is_this_week(), e.days_until <= 7);
        }
        EXPECT_EQ(got, c.expected);
    }
    // The month map puts 29 February on the 28th in a common year, on the 29th in a leap one.
    auto feb = services::get_birthdays_for_month(db, 2025, 2);
    // Has to stop the test if the day is absent: operator[] on the map would insert an empty list,
    // and reading its first element would be undefined.
    ASSERT_EQ(feb.count(28), 1u);
    EXPECT_EQ(feb[28][0].person.full_name, "Leap Ling");
    EXPECT_EQ(feb[28][0].age, 37);
    EXPECT_EQ(feb[1][0].person.full_name, "Feb First");
    EXPECT_EQ(services::get_birthdays_for_month(db, 2028, 2).count(29), 1u);
    EXPECT_FALSE(services::get_birthdays_for_month(db, 2025, 3)[1][0].age) << "a 1900 birthday shows no age";
}

// Several birthday widgets read the same people but cut the list differently. The headline takes
// today's birthdays plus a few coming ones, while the list and the compact form go further.
TEST_P(DashboardRoutes, BirthdayWidgetsShareOneListAndMarkTheMiniCalendar) {
    // Server date: 12 March 2025.
    person("Today One", "1980-03-12");
    person("Today Two", "1981-03-12");
    // Gives the 13th to the 16th of March, 1 to 4 days ahead. All four lie within the headline's
    // seven days, so it is the limit of three that drops Soon 4, not the date.
    for (int i = 1; i <= 4; ++i) person("Soon " + std::to_string(i), "1990-03-1" + std::to_string(2 + i));
    person("Far Away", "1990-04-12");  // 31 days

    auto headline = get("/dashboard/birthdays-headline");
    ASSERT_EQ(headline.status, 200) << headline.body;
    EXPECT_TRUE(has(headline.body, "Today One") && has(headline.body, "Today Two"));
    EXPECT_TRUE(has(headline.body, "Soon 1") && has(headline.body, "Soon 3"));
    EXPECT_FALSE(has(headline.body, "Soon 4")) << "at most three of the next seven days";

    auto list = get("/dashboard/birthdays-widget");
    EXPECT_TRUE(has(list.body, "Soon 4"));
    EXPECT_FALSE(has(list.body, "Far Away")) << "31 days is outside the 30-day list";
    // One day more than the default window is just enough for 12 April: 19 days to the end of
    // March plus 12.
    EXPECT_TRUE(has(get("/dashboard/birthdays-widget?days=31").body, "Far Away"));
    EXPECT_TRUE(has(get("/dashboard/birthdays-compact").body, "Soon 4"));

    auto cal = get("/dashboard/birthdays-widget?view=calendar&month=4&year=2025");
    ASSERT_EQ(cal.status, 200) << cal.body;
    EXPECT_TRUE(has(cal.body, "April 2025") && has(cal.body, "Far Away"));
    // The links to the neighbouring months are looked for with &amp;amp; because the query string
    // stands inside an HTML attribute, where the ampersand is escaped.
    EXPECT_TRUE(has(cal.body, "month=3&amp;year=2025") && has(cal.body, "month=5&amp;year=2025"));
    auto jan = get("/dashboard/birthdays-widget?view=calendar&month=1&year=2025").body;
    EXPECT_TRUE(has(jan, "month=12&amp;year=2024")) << "January's previous month";

    // A meeting on the 20th marks nothing; two birthdays on the 12th show 2.
    env->google.add_calendar_event(kMe, timed("m", "2025-03-20T15:00:00Z", "2025-03-20T16:00:00Z"));
    // The meeting has to be in the store before the mini calendar is asked for. Otherwise the 20th
    // could be unmarked simply because there was no meeting to leave out.
    cache("2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z");
    auto mini = get("/dashboard/mini-calendar").body;
    EXPECT_TRUE(has(cell_of(mini, "2025-03-12"), "title=\"2 birthday(s)\">2</span>")) << mini;
    EXPECT_FALSE(has(cell_of(mini, "2025-03-20"), "marker"));

    auto page = get("/");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_TRUE(has(page.body, "Today One") && has(page.body, "Soon 4"));
}

// There is no cache() call here: these widgets read the fake's calendar themselves. New York is
// four hours behind UTC on these dates, since summer time began on 9 March.
TEST_P(DashboardRoutes, TodayAndScheduleShowLocalDaysWithAllDayEventsOnTheirDate) {
    // The address matches the attendee of the first event, and this match is what the event detail
    // below counts as one known guest.
    env->add_person("Ann Able", {"ann@example.com"});
    env->google.add_calendar_event(kMe, timed("now", "2025-03-12T16:00:00Z", "2025-03-12T17:00:00Z",
                                              {{"attendees", json::array({{{"email", "ann@example.com"}}})}}));
    // 23:30 on the 12th in New York is the 13th in UTC.
    env->google.add_calendar_event(kMe, timed("late", "2025-03-13T03:30:00Z", "2025-03-13T04:00:00Z"));
    env->google.add_calendar_event(kMe, all_day("holiday", "2025-03-12", "2025-03-13"));
    env->google.add_calendar_event(kMe, all_day("tomorrow", "2025-03-13", "2025-03-14"));
    env->google.add_calendar_event(kMe, timed("later", "2025-03-14T15:00:00Z", "2025-03-14T16:00:00Z"));
    env->google.add_calendar_event(kMe, timed("before", "2025-03-11T15:00:00Z", "2025-03-11T16:00:00Z"));

    auto today = get("/dashboard/today-widget");
    ASSERT_EQ(today.status, 200) << today.body;
    for (const char* id : {"Meeting now", "Meeting late", "Meeting holiday"}) EXPECT_TRUE(has(today.body, id)) << id;
    EXPECT_FALSE(has(today.body, "Meeting tomorrow")) << "an all-day event of the 13th is not today's";
    // 03:30 UTC on the 13th less four hours is 23:30 on the 12th, so the event belongs to today
    // and is shown with its local time.
    EXPECT_TRUE(has(today.body, "23:30"));

    // The 11th is asked for by name and does have an event, but it lies before the current day and
    // the widget's window does not reach back to it.
    EXPECT_FALSE(has(get("/dashboard/schedule-widget?selected_date=2025-03-11").body, "Meeting before"))
        << "the past is outside the 60-day window";
    auto later = get("/dashboard/schedule-widget?selected_date=2025-03-14").body;
    EXPECT_TRUE(has(later, "Meeting later"));
    EXPECT_FALSE(has(later, "Meeting now"));
    auto bad = get("/dashboard/schedule-widget?selected_date=soon").body;
    EXPECT_TRUE(has(bad, "data-date=\"2025-03-12\"") && has(bad, "Meeting now")) << "unreadable: today";

    auto detail = get("/dashboard/event-detail/now");
    ASSERT_EQ(detail.status, 200) << detail.body;
    EXPECT_TRUE(has(detail.body, "Guests (1 known)") && has(detail.body, "Ann Able"));
    // The error is a fragment of HTML with a 404 status, compared whole.
    auto missing = get("/dashboard/event-detail/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "<div class=\"text-red-400 p-4\">Event not found</div>");
}

// Sends refused requests first and the valid one last, all for the same event, so that the event
// still being there after the refusals is part of the proof.
TEST_P(DashboardRoutes, DeletingAnEventChecksTheAccountBeforeGoogle) {
    env->google.add_calendar_event(kMe, timed("gone", "2025-03-12T16:00:00Z", "2025-03-12T17:00:00Z"));
    // Puts the local copy in place. Without it the counts of 1 and then 0 in calendar_events could
    // not show the store being left alone and then cleaned up.
    cache("2025-03-12T00:00:00Z", "2025-03-13T00:00:00Z");
    struct Case {
        std::string query;
        int status;
        std::string error;
    };
    // An account that exists but is switched off. It has to be connected first and then
    // deactivated in the database, and the route answers for it with "Account not found".
    const auto other = env->connect("other@example.com");
    {
        auto db = env->session();
        db.exec("UPDATE google_accounts SET is_active = ? WHERE id = ?", {false, other.id});
        db.commit();
    }
    // From no id at all to a well-formed one. %20 decodes to a single space, which counts as no id
    // and not as an invalid one; "nope" is text that is no id, which gives 400; an id that can be
    // read but has no active account gives 404.
    for (const auto& c : std::vector<Case>{{"", 400, "Account ID required"},
                                           {"?account_id=%20", 400, "Account ID required"},
                                           {"?account_id=nope", 400, "Invalid account ID"},
                                           {"?account_id=" + other.id.str(), 404, "Account not found"}}) {
        SCOPED_TRACE(c.query);
        auto a = del("/dashboard/event/gone" + c.query);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.j(), (json{{"success", false}, {"error", c.error}}));
    }
    // After four refusals Google has received no DELETE and the stored row is untouched.
    EXPECT_EQ(google_calls("DELETE"), 0u);
    EXPECT_EQ(env->count("calendar_events"), 1);
    auto ok = del("/dashboard/event/gone?account_id=" + account.id.str());
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.j(), (json{{"success", true}}));
    // A successful delete removes the event in both places, the store and Google's calendar.
    EXPECT_EQ(env->count("calendar_events"), 0);
    EXPECT_TRUE(env->google.calendar_events(kMe).empty());
}

// One form serves for editing and adding. An event id together with a usable account fills it from
// the event.
TEST_P(DashboardRoutes, AddEventFormReadsTheEventInTheDisplayZone) {
    env->google.add_calendar_event(kMe, all_day("day", "2025-03-20", "2025-03-21"));
    env->google.add_calendar_event(
        kMe, timed("call", "2025-03-20T14:30:00Z", "2025-03-20T15:15:00Z",
                   {{"location", "Room 1"},
                    {"recurrence", json::array({"RRULE:FREQ=WEEKLY"})},
                    {"attendees", json::array({{{"email", kMe}, {"self", true}},
                                               {{"email", "bo@example.com"}, {"displayName", "Bo"}}})}}));
    const auto q = "&account_id=" + account.id.str();
    auto a = get("/dashboard/add-event-form?event_id=day" + q).body;
    EXPECT_TRUE(has(a, "name=\"date\" type=\"date\" value=\"2025-03-20\""));
    // An all-day event has no times of its own: the form shows midnight as the start and leaves
    // the end empty.
    EXPECT_TRUE(has(a, "name=\"start_time\" type=\"time\" value=\"00:00\""));
    EXPECT_TRUE(has(a, "name=\"end_time\" type=\"time\" value=\"\""));
    auto c = get("/dashboard/add-event-form?event_id=call" + q).body;
    // 14:30 and 15:15 UTC become 10:30 and 11:15, four hours earlier.
    EXPECT_TRUE(has(c, "value=\"10:30\"") && has(c, "value=\"11:15\"")) << "EDT, the display zone";
    // Each address is followed by a comma and a space, and the display name is not used. The entry
    // with self set is the account itself; if it were kept, its address would stand in the value
    // and this exact match would fail.
    EXPECT_TRUE(has(c, "value=\"bo@example.com, \"")) << "the account's own entry is left out";
    EXPECT_TRUE(has(c, "RRULE:FREQ=WEEKLY") && has(c, "data-edit=\"call\""));
    // An unknown event still gives a form page, with a message in it.
    EXPECT_TRUE(has(get("/dashboard/add-event-form?event_id=missing" + q).body, "could not be loaded"));
    auto fresh = get("/dashboard/add-event-form?event_id=call&account_id=bad").body;
    // data-edit holds the id of the event being edited. Empty, it marks a new event, even though
    // an event id was given in the request.
    EXPECT_TRUE(has(fresh, "Add event") && has(fresh, "data-edit=\"\"")) << "no account: an empty form";
    EXPECT_EQ(get("/dashboard/api/google-accounts").j(),
              (json{{"accounts", json::array({{{"id", account.id.str()}, {"email", kMe}}})}}));
}

// An address already known has to lead back to its person, wherever it is kept and in whatever
// case it is typed; otherwise a second person is created.
TEST_P(DashboardRoutes, QuickAddFindsExistingAddressesInBothPlaces) {
    env->add_person("Known Person", {"Known@Example.com"});
    // The address looked up later is the second in this comma-separated text, so comparing the
    // whole field with it would not find a match.
    person("Legacy Person", std::nullopt, "old@example.com, legacy@example.com");
    // The name is trimmed and split at the first space: " Mary Ann Lee " gives Mary as the first
    // name and "Ann Lee" as the last.
    EXPECT_TRUE(has(get("/dashboard/quick-add-person?name=%20Mary%20Ann%20Lee%20&email=m@x.org").body,
                    "name=\"last_name\" value=\"Ann Lee\""));
    struct Case {
        std::string form;
        int status;
        json expected;  // the keys to compare
    };
    // A first name of only a space is refused. The next two find existing people despite the
    // different case. The last two create someone, with the names trimmed and, for Solo, without
    // any address.
    const std::vector<Case> cases{
        {"first_name=%20&email=x@example.com", 400, {{"success", false}, {"error", "First name is required"}}},
        {"first_name=K&email=KNOWN@example.com",
         200,
         {{"existing", true}, {"name", "Known Person"}, {"message", "Found existing contact: Known Person"}}},
        {"first_name=L&email=Legacy@Example.com", 200, {{"existing", true}, {"name", "Legacy Person"}}},
        {"first_name=%20Zoe%20&last_name=Zed&email=zoe@example.com",
         200,
         {{"existing", false}, {"name", "Zoe Zed"}, {"message", "Added Zoe Zed to Quorvella"}}},
        {"first_name=Solo", 200, {{"existing", false}, {"name", "Solo"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        auto a = post_form("/dashboard/quick-add-person", c.form);
        EXPECT_EQ(a.status, c.status) << a.body;
        const auto j = a.j();
        // Compares just the keys listed in the case, so the answer may carry others, such as an id
        // that cannot be known beforehand.
        for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(j[k], v) << k;
    }
    // Two people set up above plus Zoe and Solo. The refused request and the two matches add
    // nobody.
    EXPECT_EQ(env->count("persons"), 4);
    auto db = env->session();
    // The left join keeps Zoe's row even if no address was stored, so that case would show as a
    // null address and not as an absent person. Exactly one row also means that she has one
    // address at most.
    auto rows = db.query(
        "SELECT p.last_name, e.email, e.is_primary FROM persons p LEFT JOIN person_emails e ON "
        "e.person_id = p.id WHERE p.first_name = ?",
        {std::string("Zoe")});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get<std::string>(1), "zoe@example.com");
    EXPECT_TRUE(rows[0].get<bool>(2));
    // A last name that was not given is stored as null, not as an empty string.
    EXPECT_TRUE(db.query("SELECT last_name FROM persons WHERE full_name = ?", {std::string("Solo")})[0].is_null(0));
}

// The search ignores case and looks at names and addresses. A person without any address is of no
// use as a guest and is dropped.
TEST_P(DashboardRoutes, PeopleSearchForGuests) {
    env->add_person("Ann Able", {"ann@work.example", "ann@home.example"});
    person("Anna Legacy", std::nullopt, "anna@old.example");
    person("Annie Nomail", std::nullopt);
    // The name does not contain "ann" but the domain "annex" does, so this person can be found by
    // address alone.
    env->add_person("Zed Other", {"zed@annex.example"});
    // A single letter gives an empty list although it occurs in names here: the query is too short
    // to be searched.
    EXPECT_EQ(get("/dashboard/people-search?q=a").j(), (json{{"results", json::array()}}));
    const auto results = get("/dashboard/people-search?q=ANN").j()["results"];
    std::vector<std::string> names;
    for (const auto& r : results) names.push_back(r["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Ann Able", "Anna Legacy", "Zed Other"}))
        << "no address: left out; found by address: appended";
    EXPECT_EQ(results[0]["emails"].size(), 2u);
    // An address from the person's own email field is given the same shape as those from
    // person_emails, labelled primary, so the caller need not tell them apart.
    EXPECT_EQ(results[1]["emails"],
              json::array({{{"email", "anna@old.example"}, {"label", "primary"}, {"is_primary", true}}}));
}

// Saves two orders, then sends two malformed requests, and reads back what remains.
TEST_P(DashboardRoutes, LayoutIsSavedAndGivenBackToThePage) {
    auto a = post_json("/dashboard/save-layout", {{"section_order", {"calendar", "today", "birthdays"}}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.j(), (json{{"success", true}, {"order", {"calendar", "today", "birthdays"}}}));
    EXPECT_EQ(post_json("/dashboard/save-layout", {{"section_order", {"people"}}}).status, 200);
    // A body without section_order, and one whose entries are numbers, are both refused with 422.
    EXPECT_EQ(post_json("/dashboard/save-layout", json::object()).status, 422);
    EXPECT_EQ(post_json("/dashboard/save-layout", {{"section_order", {1, 2}}}).status, 422);
    auto db = env->session();
    // The second valid save has replaced the first, and the refused ones changed nothing. The
    // count of one shows that saving overwrites the row instead of adding another.
    EXPECT_EQ(models::Setting::get(db, "dashboard_section_order"), "[\"people\"]");
    EXPECT_EQ(env->count("settings"), 1);
    // The saved text is put into an HTML attribute, so its quotes have to appear as &amp;quot; or
    // they would end the attribute.
    EXPECT_TRUE(has(get("/").body, "data-section-order=\"[&quot;people&quot;]\""));
}

// The month of the date decides the grid, not the day in it, so the cases use days from the start,
// middle and end of a month.
TEST_P(DashboardRoutes, MonthGridStartsOnTheMondayOnOrBeforeTheFirst) {
    struct Case {
        const char* date;
        const char* first_cell;
        const char* month_name;
    };
    // September 2025 starts on a Monday, June 2025 on a Sunday, March 2025 on a Saturday.
    for (const auto& c : std::vector<Case>{{"2025-09-17", "2025-09-01", "September 2025"},
                                           {"2025-06-30", "2025-05-26", "June 2025"},
                                           {"2025-03-01", "2025-02-24", "March 2025"},
                                           {"2024-02-29", "2024-01-29", "February 2024"}}) {
        SCOPED_TRACE(c.date);
        auto a = get(std::string("/dashboard/calendar-view/month?date=") + c.date);
        ASSERT_EQ(a.status, 200) << a.body;
        const auto cells = dates_of(a.body, "td");
        // Six rows of seven days. The number stays the same for a leap February and for a month
        // starting on a Sunday.
        ASSERT_EQ(cells.size(), 42u);
        EXPECT_EQ(cells.front(), c.first_cell);
        EXPECT_TRUE(has(a.body, c.month_name));
        // Both sides are booleans. Characters from position 8 are the day of the date: "01" means
        // the grid opens with the month's own first day, as in September 2025, and that cell must
        // not be marked outside. The other three open with a day such as 26 May, which must be.
        // The space in front of "outside" is part of the markup being matched.
        EXPECT_EQ(has(a.body, "<td class=\" outside\" data-date=\"" + cells.front() + "\""),
                  std::string(c.first_cell).substr(8) != "01")
            << "cells of the month before are outside it";
    }
}

// The events are fetched once into the store and then each view is asked for them. The
// late-evening ones carry a UTC date one day after their local date, so a view that went by the
// UTC date would place them wrongly.
TEST_P(DashboardRoutes, ViewsPlaceEventsOnTheirLocalDay) {
    env->google.add_calendar_event(kMe, all_day("holiday", "2025-03-14", "2025-03-15"));
    env->google.add_calendar_event(kMe,
                                   timed("late", "2025-03-15T03:30:00Z", "2025-03-15T04:00:00Z"));  // 23:30 on the 14th
    env->google.add_calendar_event(kMe, timed("early", "2025-03-10T12:00:00Z", "2025-03-10T13:00:00Z"));
    env->google.add_calendar_event(
        kMe, timed("dst-eve", "2025-03-10T03:30:00Z", "2025-03-10T04:00:00Z"));  // 23:30 EDT on the 9th
    env->google.add_calendar_event(
        kMe, timed("dst-next", "2025-03-10T04:30:00Z", "2025-03-10T05:00:00Z"));  // 00:30 on the 10th
    env->google.add_calendar_event(kMe, timed("unfetched", "2025-05-01T15:00:00Z", "2025-05-01T16:00:00Z"));
    // The only fetch of this test, and the one GET that the count at the end expects.
    cache("2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z");

    // A Sunday shows the week that began on the Monday before it.
    auto week = get("/dashboard/calendar-view/week?date=2025-03-16");
    ASSERT_EQ(week.status, 200) << week.body;
    const auto heads = dates_of(week.body, "div");
    // front() needs a non-empty list, so the test stops here if the headings are absent.
    ASSERT_GE(heads.size(), 7u);
    EXPECT_EQ(heads.front(), "2025-03-10");
    EXPECT_TRUE(has(week.body, "<span>MON</span> <strong>10</strong>"));
    const std::string friday = cell_of(week.body, "2025-03-14");
    EXPECT_TRUE(has(friday, "Meeting holiday")) << "all-day: its own date, not the 13th";
    EXPECT_FALSE(has(cell_of(week.body, "2025-03-13"), "Meeting holiday"));

    auto month = get("/dashboard/calendar-view/month?date=2025-03-01").body;
    EXPECT_TRUE(has(cell_of(month, "2025-03-14"), "Meeting late"));
    EXPECT_TRUE(has(cell_of(month, "2025-03-14"), "Meeting holiday"));
    EXPECT_FALSE(has(month, "Meeting unfetched")) << "never fetched from Google";

    // The day clocks go forward has 23 hours: 23:30 EDT is still the 9th.
    auto dst = get("/dashboard/calendar-view/day?date=2025-03-09").body;
    // The local day of 9 March runs from 05:00 UTC to 04:00 UTC on the 10th. The event at 03:30
    // falls inside and the one at 04:30 outside. A day taken as 24 hours would end at 05:00 and
    // wrongly include the second.
    EXPECT_TRUE(has(dst, "Meeting dst-eve"));
    EXPECT_FALSE(has(dst, "Meeting dst-next"));
    EXPECT_TRUE(has(get("/dashboard/calendar-view/day?date=2025-03-10").body, "Meeting dst-next"));
    // A date that cannot be read falls back to the clock's current day.
    EXPECT_TRUE(has(get("/dashboard/calendar-view/day?date=junk").body, "Wednesday, March 12, 2025"));

    // Schedule: only the days with something, in date order.
    auto schedule = get("/dashboard/calendar-view/schedule?date=2025-03-09");
    ASSERT_EQ(schedule.status, 200) << schedule.body;
    // Days with two events appear once: the 10th has the 00:30 meeting and the early one, the 14th
    // the holiday and the late one.
    EXPECT_EQ(dates_of(schedule.body, "section"), (std::vector<std::string>{"2025-03-09", "2025-03-10", "2025-03-14"}));
    EXPECT_TRUE(has(schedule.body, "<strong>14</strong> <span>MAR, FRI</span>"));
    EXPECT_EQ(google_calls("GET"), 1u) << "the views read the store only";
}

// Follows one set of tasks from the pull into each place that shows them. Every place picks by due
// date in its own way, so a task absent from one may be required in another.
TEST_P(DashboardRoutes, TaskWidgetsBucketDueTasksByTheDisplayZone) {
    // 22:00 on 12 March in New York, already the 13th in UTC.
    clock->set(*core::parse_utc("2025-03-13T02:00:00Z"));
    const auto work = env->google.add_task_list(kMe, "Work");
    const auto home = env->google.add_task_list(kMe, "Home");
    env->google.add_task(kMe, work, {{"title", "Two weeks late"}, {"due", "2025-02-26T00:00:00.000Z"}});
    // A due value at midnight UTC stands for a date without a time. Converted to New York as an
    // instant it would become 20:00 on the 11th and count as overdue.
    env->google.add_task(kMe, work, {{"title", "Due today"}, {"due", "2025-03-12T00:00:00.000Z"}});
    env->google.add_task(kMe, work, {{"title", "Next Monday"}, {"due", "2025-03-17T00:00:00.000Z"}});
    env->google.add_task(kMe, work, {{"title", "Far off"}, {"due", "2025-03-25T00:00:00.000Z"}});
    env->google.add_task(kMe, work, {{"title", "Someday"}});
    // A due value with a time other than midnight is treated as an instant, so it moves to 14:30
    // on the 14th in New York.
    env->google.add_task(kMe, home, {{"title", "Timed errand"}, {"due", "2025-03-14T18:30:00.000Z"}});

    // The widgets show what is in the store, so the tasks have to be pulled before any of them is
    // asked for.
    auto sync = post_json("/dashboard/sync-tasks", json::object());
    ASSERT_EQ(sync.status, 200) << sync.body;
    EXPECT_EQ(sync.j()["message"], fmt::format("Synced {} tasks from 2 lists", sync.j()["tasks_synced"].get<int>()));
    EXPECT_EQ(sync.j()["lists_synced"], 2);
    EXPECT_TRUE(sync.j()["success"].get<bool>());

    auto widget = get("/dashboard/tasks-widget").body;
    EXPECT_TRUE(has(widget, "Two weeks late") && has(widget, "Due today"));
    for (const char* absent : {"Next Monday", "Someday", "Timed errand"}) EXPECT_FALSE(has(widget, absent)) << absent;
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    // The closing quote after the class keeps the two patterns apart: "dash-task" followed by a
    // quote does not match the overdue item, so every task is counted under one pattern.
    EXPECT_EQ(count(widget, "<li class=\"dash-task overdue\""), 1u) << "only the late one is overdue";
    EXPECT_EQ(count(widget, "<li class=\"dash-task\""), 1u) << "due today in New York is not overdue";

    auto panel = get("/dashboard/tasks-panel?view=week").body;
    EXPECT_TRUE(has(panel, "data-view=\"week\""));
    // The late task, the one due today, the errand on the 14th and Monday the 17th. The 25th is
    // beyond the week and the undated task has no place in it.
    EXPECT_TRUE(has(panel, "4 task(s) overdue or due this week")) << panel;
    EXPECT_TRUE(has(cell_of(panel, "2025-03-17"), "Next Monday"));
    EXPECT_TRUE(has(cell_of(panel, "2025-03-12"), "Due today"));
    EXPECT_TRUE(has(cell_of(panel, "2025-03-14"), "Timed errand"));
    EXPECT_FALSE(has(panel, "Far off") || has(panel, "Someday"));
    EXPECT_EQ(dates_of(panel, "section").front(), "2025-03-12") << "the week starts today";

    // The board: the saved order first, the rest by name; text that is no JSON: name order.
    const auto board_order = [&] {
        const auto b = get("/dashboard/tasks-widget-expanded").body;
        return std::make_pair(b.find("<h3>Home</h3>"), b.find("<h3>Work</h3>"));
    };
    {
        auto [h, w] = board_order();
        EXPECT_LT(h, w);
        auto db = env->session();
        // Work is put first against the order by name. The second id belongs to no list and must
        // not disturb the rest; Home is not named and follows after.
        models::Setting::set_json(db, "task_list_order", json::array({work, "gone-list"}));
        db.commit();
    }
    {
        auto [h, w] = board_order();
        EXPECT_LT(w, h) << "the saved order";
        auto db = env->session();
        // A stored value that is no JSON must not break the board: it returns to the order by
        // name.
        models::Setting::set(db, "task_list_order", std::string("not json"));
        db.commit();
    }
    auto [h, w] = board_order();
    EXPECT_LT(h, w);
    EXPECT_TRUE(has(get("/dashboard/tasks-widget-expanded").body, "Someday")) << "undated tasks only on the board";

    // The calendar views: the week of the 12th lists the due tasks, the timed one by its time.
    auto week = get("/dashboard/calendar-view/week?date=2025-03-16").body;
    EXPECT_TRUE(has(cell_of(week, "2025-03-12"), "Due today"));
    EXPECT_TRUE(has(week, "14:30 Timed errand")) << "18:30Z is 14:30 in New York";
    auto schedule = get("/dashboard/calendar-view/schedule?date=2025-03-12");
    // The schedule begins at the date asked for, so the task from February has no section, nor has
    // the undated one. The 25th does appear: this view reaches further than the week panel.
    EXPECT_EQ(dates_of(schedule.body, "section"),
              (std::vector<std::string>{"2025-03-12", "2025-03-14", "2025-03-17", "2025-03-25"}));

    // Without an active account the widgets offer connecting one, whatever was pulled.
    {
        auto db = env->session();
        // There is no WHERE, so every account is switched off. The pulled tasks stay in the store,
        // which is what makes their absence from the widgets below meaningful.
        db.exec("UPDATE google_accounts SET is_active = ?", {false});
        db.commit();
    }
    for (const char* path : {"/dashboard/tasks-widget", "/dashboard/tasks-widget-expanded", "/dashboard/tasks-panel"}) {
        auto a = get(path);
        EXPECT_EQ(a.status, 200) << path;
        EXPECT_TRUE(has(a.body, "Connect a Google account")) << path;
        EXPECT_FALSE(has(a.body, "Due today")) << path;
    }
}

// Nothing is pulled in this test: the dialog gets the task from Google at the time of the request.
TEST_P(DashboardRoutes, TaskDetailIsReadLiveFromGoogle) {
    // The markup characters in the list name and the task title show that both are escaped before
    // they reach the page.
    const auto work = env->google.add_task_list(kMe, "Work <& Co>");
    const auto task = env->google.add_task(
        kMe, work, {{"title", "Call <Ada>"}, {"notes", "Bring the Q1 figures"}, {"due", "2025-03-14T18:30:00.000Z"}});
    const auto plain = env->google.add_task(kMe, work, {{"title", "Undated"}});

    auto a = get("/dashboard/task-detail/" + work + "/" + task);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(has(a.body, "role=\"dialog\" aria-modal=\"true\""));
    EXPECT_TRUE(has(a.body, "<h3 id=\"dash-task-heading\">Call &lt;Ada&gt;</h3>")) << a.body;
    EXPECT_TRUE(has(a.body, "Work &lt;&amp; Co&gt; &middot; Open"));
    EXPECT_TRUE(has(a.body, "Due Mar 14, 2025 at 2:30 PM")) << "18:30Z is 14:30 in New York";
    EXPECT_TRUE(has(a.body, "Bring the Q1 figures"));
    // The ids of the list and the task travel with the dialog, since a task is addressed by the
    // two together.
    EXPECT_TRUE(has(a.body, "data-list-id=\"" + work + "\" data-task-id=\"" + task + "\""));
    EXPECT_TRUE(has(a.body, "Mark complete"));
    EXPECT_TRUE(has(get("/dashboard/task-detail/" + work + "/" + plain).body, "No due date"));

    // Unknown list or task, and Google failing for every account: not found.
    const std::string not_found = "<div class=\"text-red-400 p-4\">Task not found</div>";
    // The second path names a real task under a list that does not exist, so a correct task id
    // alone is not enough.
    for (const auto& path :
         {"/dashboard/task-detail/" + work + "/no-such-task", "/dashboard/task-detail/no-such-list/" + task}) {
        a = get(path);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body, not_found) << path;
    }
    // The same path answered with 200 a moment ago. That it now gives 404 shows that no earlier
    // copy is used in place of the live read.
    env->google.fail_tasks(kMe, 500);
    a = get("/dashboard/task-detail/" + work + "/" + task);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, not_found);
}

TEST_P(DashboardRoutes, AddTaskDialogOffersTheLiveLists) {
    const auto work = env->google.add_task_list(kMe, "Work");
    // Written in lower case on purpose for the sorting check: by character codes "Work" would come
    // before "home", while ignoring case gives Empty, home, Work.
    const auto home = env->google.add_task_list(kMe, "home & garden");
    env->google.add_task_list(kMe, "Empty");

    // Every list, empty ones too, by name ignoring case; the named one preselected.
    auto a = get("/dashboard/add-task-modal?list_id=" + home);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(has(a.body, "role=\"dialog\" aria-modal=\"true\""));
    EXPECT_TRUE(has(a.body, ">Add task</h3>"));
    EXPECT_TRUE(has(a.body, "<option value=\"" + home + "\" selected>home &amp; garden</option>")) << a.body;
    EXPECT_TRUE(has(a.body, "<option value=\"" + work + "\">Work</option>"));
    const auto e = a.body.find(">Empty<"), h = a.body.find(">home &amp; garden<"), w = a.body.find(">Work<");
    EXPECT_TRUE(e < h && h < w) << a.body;
    EXPECT_FALSE(has(a.body, "name=\"parent_task_id\""));
    EXPECT_FALSE(has(get("/dashboard/add-task-modal").body, " selected>")) << "nothing preselected";

    // A subtask: its parent and list go along unchanged.
    a = get("/dashboard/add-task-modal?list_id=" + work + "&parent_task_id=task-7");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(has(a.body, ">Add subtask</h3>"));
    EXPECT_TRUE(has(a.body, "<input type=\"hidden\" name=\"parent_task_id\" value=\"task-7\">")) << a.body;
    // For a subtask the list is a hidden field, not a choice, because it has to be the parent's
    // list.
    EXPECT_TRUE(has(a.body, "<input type=\"hidden\" name=\"list_id\" value=\"" + work + "\">"));
    EXPECT_TRUE(has(a.body, "In Work"));

    // Google failing: the dialog opens without lists and says why.
    env->google.fail_tasks(kMe, 503);
    a = get("/dashboard/add-task-modal?list_id=" + work);
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(has(a.body, "<option"));
    EXPECT_FALSE(has(a.body, "<form"));
    EXPECT_TRUE(has(a.body, "No Google task lists could be read.")) << a.body;
}

// First a pull that fails inside Google, then one that outlasts the time the request is willing to
// wait.
TEST_P(DashboardRoutes, TaskSyncRunsOnThePullRunner) {
    const auto work = env->google.add_task_list(kMe, "Work");
    env->google.add_task(kMe, work, {{"title", "Due today"}, {"due", "2025-03-12T00:00:00.000Z"}});

    // Google failing: the pull succeeds for nobody and names the account.
    env->google.fail_tasks(kMe, 500);
    auto a = post_json("/dashboard/sync-tasks", json::object());
    // A failing account does not make the request fail: the status stays 200 and the account is
    // named in failed_accounts.
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.j()["message"], "Synced 0 tasks from 0 lists");
    ASSERT_EQ(a.j()["failed_accounts"].size(), 1u) << a.body;
    EXPECT_EQ(a.j()["failed_accounts"][0]["email"], kMe);
    EXPECT_EQ(env->count("tasks"), 0);

    // A pull slower than the wait: answered at once, and it still lands.
    env->google.fail_tasks(kMe, 0);
    // With no waiting time the request cannot see the pull finish, as the reply below is held back
    // for 300 milliseconds. TearDown restores the usual wait.
    routers::set_tasks_sync_wait(chr::milliseconds(0));
    // Despite its name, the call is used here to give the next request a successful but slow
    // answer. The body has to name the real list's id, because the pull goes on to ask the fake
    // for the tasks of that list.
    env->google.service().fail_next(1, {.status = 200,
                                        .body = R"({"items": [{"id": ")" + work + R"(", "title": "Work"}]})",
                                        .delay = chr::milliseconds(300)});
    a = post_json("/dashboard/sync-tasks", json::object());
    // 202 says that the pull has been started but not finished, so success is still false. pull_id
    // is the handle for waiting on it.
    ASSERT_EQ(a.status, 202) << a.body;
    EXPECT_TRUE(a.j()["pending"].get<bool>());
    EXPECT_FALSE(a.j()["success"].get<bool>());
    // Waits on the pull itself instead of sleeping for a guessed time. It also has to be over
    // before the widget is read, and before the fixture takes the environment down.
    const auto done = services::tasks_pulls().wait(a.j()["pull_id"].get<std::string>(), chr::seconds(10));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->tasks_synced, 1);
    EXPECT_TRUE(has(get("/dashboard/tasks-widget").body, "Due today")) << "the widgets show what the pull wrote";
}

// Here the failure lies in the application's own database and not in Google, and the three routes
// react differently: an HTML error, a dialog without lists, and a JSON error.
TEST_P(DashboardRoutes, TaskRoutesReportAFailureOfTheirOwn) {
    const auto work = env->google.add_task_list(kMe, "Work");
    const auto task = env->google.add_task(kMe, work, {{"title", "Call Ada"}});
    // The table names are formatted into the statement because SQL parameters can carry values but
    // not identifiers. The session ends with the lambda, so the change is committed and released
    // before the next request.
    const auto accounts_table = [&](const char* from, const char* to) {
        auto db = env->session();
        db.exec(fmt::format("ALTER TABLE {} RENAME TO {}", from, to));
        db.commit();
    };
    // The accounts cannot be read: every route says so in its own way.
    accounts_table("google_accounts", "google_accounts_away");
    auto detail = get("/dashboard/task-detail/" + work + "/" + task);
    auto modal = get("/dashboard/add-task-modal?list_id=" + work);
    auto sync = post_json("/dashboard/sync-tasks", json::object());
    // The table is put back before the first check, so that whatever fails below, it fails with
    // the database whole again.
    accounts_table("google_accounts_away", "google_accounts");

    EXPECT_EQ(detail.status, 500);
    EXPECT_TRUE(has(detail.body, "<div class=\"text-red-400 p-4\">Error loading task: ")) << detail.body;
    EXPECT_EQ(modal.status, 200) << "the dialog opens without lists";
    EXPECT_TRUE(has(modal.body, "No Google task lists could be read.")) << modal.body;
    EXPECT_EQ(sync.status, 500) << sync.body;
    EXPECT_FALSE(sync.j()["success"].get<bool>());
    // Has to stop the test when the error is no string, since reading it as one in the next check
    // would throw.
    ASSERT_TRUE(sync.j()["error"].is_string()) << sync.body;
    EXPECT_EQ(sync.j()["message"], "Sync failed: " + sync.j()["error"].get<std::string>());

    // The same request that gave 500 now succeeds, so the failure left nothing behind in the
    // running server.
    EXPECT_EQ(get("/dashboard/task-detail/" + work + "/" + task).status, 200) << "readable again";
}

}  // namespace
