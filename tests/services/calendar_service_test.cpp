// The calendar service against the fake Google, on both databases.
#include "services/calendar_service.hpp"

#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "models/google_account.hpp"
#include "models/interaction.hpp"
#include "models/pending_contact.hpp"
#include "services/app_context.hpp"
#include "services/interaction_logging.hpp"
#include "support/google_env.hpp"

namespace qv::services {
namespace {

// These tests run the calendar service against a fake Google server and a real database, once per
// database backend, with a clock that moves only when a test sets it. A test usually puts events
// into the fake calendar, lets the service fetch them into calendar_events, and then checks the
// stored rows, the interactions or contacts made from them, or the requests that Google received.
// The fixture's clock, environment and connected account are shared by its helpers and the test
// body. Changes made directly through SQL are committed before the service is called again. The
// helper ts turns ISO text into the microsecond precision that is compared with stored times.
db::Timestamp ts(const char* iso) { return std::chrono::floor<std::chrono::microseconds>(*core::parse_utc(iso)); }

using models::CalendarEvent;
using nlohmann::json;

// Builds a minimal timed event and lays extra over it as a JSON merge patch: members are added or
// replaced, arrays are replaced whole, and null would remove a member. The default has to be an
// empty object, because merging a patch that is not an object would replace the whole event.
json timed(const std::string& id, const std::string& start, const std::string& end, json extra = json::object()) {
    json e{{"id", id}, {"summary", "Meeting " + id}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
    e.merge_patch(extra);
    return e;
}
json attendee(const std::string& email, json extra = json::object()) {
    json a{{"email", email}};
    a.merge_patch(extra);
    return a;
}

// The backend is the test parameter, so every TEST_P body here has to hold on both databases and
// keep its SQL portable.
class CalendarServiceTest : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override {
        // A skip in SetUp returns at once and the test body does not run, so env and account may
        // stay unset here.
        if (GetParam() == db::Backend::postgresql && qv::testing::pg_conninfo().empty())
            GTEST_SKIP() << "no PostgreSQL test server";
        // The fixed time, 12 March 2025 at 15:00 UTC, is what "today", "ended" and "the past 30
        // days" are measured from in the tests. The clock has to exist before the environment,
        // which takes it as an argument.
        clock = std::make_shared<core::FakeClock>(*core::parse_utc("2025-03-12T15:00:00Z"));
        env = std::make_unique<qv::testing::GoogleEnv>(GetParam(), clock);
        account = env->connect(kMe);
    }
    // Moves the clock that the environment already holds, so services created earlier in the test
    // are affected as well.
    void at(const char* iso) { clock->set(*core::parse_utc(iso)); }
    // Keeps the order of the rows, so comparing the result also checks the order in which the
    // service lists them.
    std::vector<std::string> ids(const std::vector<CalendarEvent>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.google_event_id);
        return out;
    }
    // Returns the parsed bodies of the matching requests; the tests use back() for the newest one.
    // The path is a pattern, so "/calendar/.*" matches any calendar request.
    std::vector<json> requests(const std::string& method, const std::string& path_pattern) {
        std::vector<json> out;
        for (const auto& r : env->google.service().requests(method, path_pattern)) out.push_back(r.json());
        return out;
    }
    // COUNT(*) yields a row even when nothing matches, so the result can be dereferenced without a
    // check.
    long long interactions(const db::Uuid& person) {
        auto db = env->session();
        return db.query_one("SELECT COUNT(*) FROM interactions WHERE person_id = ?", {person})->get<long long>(0);
    }

    static constexpr const char* kMe = "me@example.com";
    // Shared with env, so that setting the time here changes what the code under test sees.
    std::shared_ptr<core::FakeClock> clock;
    std::unique_ptr<qv::testing::GoogleEnv> env;
    models::GoogleAccount account;
};
QV_BOTH_DATABASES(CalendarServiceTest);

TEST_P(CalendarServiceTest, CachesGoogleEventsWithTheirOffsetsAttendeesAndColours) {
    // The first event fills nearly every optional field and uses mixed case in its location and
    // addresses. Its last attendee is an empty object, to show that missing members become
    // defaults and do not break the fetch.
    env->google.add_calendar_event(
        kMe, timed("t1", "2025-03-12T09:00:00-05:00", "2025-03-12T10:30:00-05:00",
                   {{"location", "https://Meet.Google.com/abc"},
                    {"colorId", "5"},
                    {"recurringEventId", "series-1"},
                    {"organizer", {{"email", "Boss@Example.com"}}},
                    {"attendees",
                     json::array({attendee("Ann@Example.com", {{"displayName", "Ann"}, {"responseStatus", "accepted"}}),
                                  attendee(kMe, {{"self", true}}), json::object()})}}));
    // An all-day event has dates in place of times, and its end date is exclusive. Colour 99 has
    // no name in the service's table.
    env->google.add_calendar_event(
        kMe,
        {{"id", "allday"}, {"start", {{"date", "2025-03-13"}}}, {"end", {{"date", "2025-03-14"}}}, {"colorId", "99"}});
    // An event with neither a time nor a date cannot be placed, so the fetch leaves it out of its
    // result and of the table.
    env->google.add_calendar_event(kMe, {{"id", "no-times"}, {"start", json::object()}, {"end", json::object()}});
    env->google.add_calendar_event(kMe, timed("utc", "2025-03-14T08:00:00Z", "2025-03-14T08:15:00Z"));

    auto db = env->session();
    auto calendar = get_calendar_service(env->ctx(), db);
    const auto rows = calendar.fetch_events(account.id, ts("2025-03-12T00:00:00Z"), ts("2025-03-20T00:00:00Z"));
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"t1", "allday", "utc"}));

    auto t1 = *CalendarEvent::find_by_google_id(db, account.id, "t1");
    // The instant is stored in UTC, 09:00 at -05:00 being 14:00Z, while start_iso() still gives
    // back the offset that Google sent.
    EXPECT_EQ(t1.start_time, ts("2025-03-12T14:00:00Z"));
    EXPECT_EQ(t1.start_iso(), "2025-03-12T09:00:00-05:00");
    EXPECT_EQ(t1.duration_minutes(), 90);
    EXPECT_FALSE(t1.is_all_day());
    // The location reads "Meet.Google.com", so the search for video hosts has to ignore case.
    EXPECT_TRUE(t1.is_video_call());
    EXPECT_EQ(t1.calendar_color, "banana");
    EXPECT_TRUE(t1.is_recurring);
    EXPECT_EQ(t1.recurring_event_id, "series-1");
    EXPECT_EQ(t1.organizer_email, "Boss@Example.com");
    ASSERT_TRUE(t1.attendees);
    // The dump is compared as text, which fixes the order of the members as well as the defaults:
    // empty strings for missing names and responses, false for missing flags. The stored address
    // keeps its case.
    EXPECT_EQ(
        t1.attendees->dump(),
        R"([{"email":"Ann@Example.com","name":"Ann","response_status":"accepted","self":false,"organizer":false},)"
        R"({"email":"me@example.com","name":"","response_status":"","self":true,"organizer":false},)"
        R"({"email":"","name":"","response_status":"","self":false,"organizer":false}])");
    // Unlike the stored attendees, this list is lower-cased and drops the entry without an
    // address, which makes it fit for matching.
    EXPECT_EQ(t1.attendee_emails(), (std::vector<std::string>{"ann@example.com", "me@example.com"}));

    auto allday = *CalendarEvent::find_by_google_id(db, account.id, "allday");
    // An all-day event is stored from midnight UTC, and from the 13th to the exclusive 14th is one
    // day, or 1440 minutes.
    EXPECT_EQ(allday.start_time, ts("2025-03-13T00:00:00Z"));
    EXPECT_EQ(allday.duration_minutes(), 1440);
    EXPECT_TRUE(allday.is_all_day());
    // An unknown colour id gives no colour, and an event without attendees gives null, not an
    // empty list.
    EXPECT_FALSE(allday.calendar_color);
    EXPECT_FALSE(allday.attendees);

    // A later fetch overwrites field by field; what Google no longer sends becomes null.
    env->google.drop_calendar_event(kMe, "t1");
    // The event returns under the same id but without location, colour or attendees, so values
    // left over from the first fetch would show up below.
    env->google.add_calendar_event(kMe, timed("t1", "2025-03-12T11:00:00+01:00", "2025-03-12T12:00:00+01:00"));
    calendar.fetch_events(account.id, ts("2025-03-12T00:00:00Z"), ts("2025-03-20T00:00:00Z"));
    t1 = *CalendarEvent::find_by_google_id(db, account.id, "t1");
    EXPECT_EQ(t1.start_iso(), "2025-03-12T11:00:00+01:00");
    EXPECT_FALSE(t1.location);
    EXPECT_FALSE(t1.attendees);
    EXPECT_FALSE(t1.calendar_color);
    // There are still three rows: the second fetch updated t1 in place, and the event without
    // times was never stored.
    EXPECT_EQ(env->count("calendar_events"), 3);
}

TEST_P(CalendarServiceTest, FetchStopsAtTenThousandEventsPerAccount) {
    const auto start = ts("2025-03-13T00:00:00Z");
    const auto end = start + std::chrono::days(30);
    // One calendar is over the limit and one exactly at it. Both store 10000 rows, but the warning
    // may appear only for 12000, where events were really left out.
    for (int n : {12000, 10000}) {
        SCOPED_TRACE(n);
        auto db = env->session();
        // The row count below covers the whole table, so the rows of the previous round have to go
        // first.
        db.exec("DELETE FROM calendar_events");
        db.commit();
        auto other = env->connect("bulk" + std::to_string(n) + "@example.com");
        env->google.add_calendar_events(other.email, n, "2025-03-13T00:00:00Z");
        // The capture has to exist before the fetch, or the warning would be logged unseen.
        core::LogCapture capture;
        auto calendar = get_calendar_service(env->ctx(), db);
        // With 2500 events per page, four pages reach the limit of 10000, and the page size has to
        // arrive at Google as maxResults.
        const auto rows = calendar.fetch_events(other.id, start, end, 2500);
        EXPECT_EQ(rows.size(), 10000u);
        EXPECT_EQ(env->count("calendar_events"), 10000);
        EXPECT_EQ(capture.contains("Calendar sync hit 10k event limit for account " + other.email), n > 10000);
        EXPECT_EQ(
            env->google.service().requests("GET", "/calendar/v3/calendars/primary/events").back().param("maxResults"),
            "2500");
    }
}

TEST_P(CalendarServiceTest, TodayIsTheLocalDayAcrossClockChanges) {
    // For each zone, the four starts lie one minute before the local day, on its first instant, in
    // its last minute and on the first instant of the next day. This checks that the day includes
    // its start and excludes its end.
    struct Case {
        const char* zone;
        const char* now;
        std::vector<std::pair<const char*, bool>> starts;  // UTC start, listed today
    };
    const std::vector<Case> cases = {
        // New York springs forward on 9 March 2025: a 23-hour day from 05:00Z to 04:00Z.
        {"America/New_York",
         "2025-03-09T16:00:00Z",
         {{"2025-03-09T04:59:00Z", false},
          {"2025-03-09T05:00:00Z", true},
          {"2025-03-10T03:59:00Z", true},
          {"2025-03-10T04:00:00Z", false}}},
        // Berlin falls back on 26 October 2025: a 25-hour day from 22:00Z to 23:00Z.
        {"Europe/Berlin",
         "2025-10-26T12:00:00Z",
         {{"2025-10-25T21:59:00Z", false},
          {"2025-10-25T22:00:00Z", true},
          {"2025-10-26T22:59:00Z", true},
          {"2025-10-26T23:00:00Z", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        at(c.now);
        auto db = env->session();
        // Removes the rows of the previous zone. Its events stay in the fake calendar, but they
        // lie months away from the day queried next.
        db.exec("DELETE FROM calendar_events");
        db.commit();
        std::vector<std::string> expected;
        int k = 0;
        for (const auto& [start, listed] : c.starts) {
            const auto s = ts(start);
            // The prefix from the zone keeps ids unique between rounds, for example "Americ0" and
            // "Europe0".
            const std::string id = std::string(c.zone).substr(0, 6) + std::to_string(k++);
            // Each event lasts 30 minutes, so the one starting at 04:59Z runs until 05:29Z and
            // overlaps the New York day. It still must not be listed, because the start decides.
            env->google.add_calendar_event(kMe, timed(id, models::format_offset_instant(s, 0),
                                                      models::format_offset_instant(s + std::chrono::minutes(30), 0)));
            if (listed) expected.push_back(id);
        }
        auto calendar = get_calendar_service(env->ctx(), db);
        EXPECT_EQ(ids(calendar.get_todays_events(std::string(c.zone))), expected);
    }
}

TEST_P(CalendarServiceTest, AllDayEventFallsOnThePreviousEveningInNewYork) {
    // At this time New York is four hours behind UTC, so its 13 March runs from 04:00Z to 04:00Z.
    // The all-day event starts at 00:00Z, which is 20:00 on the 12th there, before the local day
    // begins.
    at("2025-03-13T15:00:00Z");
    env->google.add_calendar_event(
        kMe, {{"id", "d"}, {"start", {{"date", "2025-03-13"}}}, {"end", {{"date", "2025-03-14"}}}});
    auto db = env->session();
    auto calendar = get_calendar_service(env->ctx(), db);
    EXPECT_TRUE(calendar.get_todays_events(std::string("America/New_York")).empty());
    EXPECT_EQ(env->count("calendar_events"), 1);  // fetched (it overlaps the day), not listed
    // Without a zone the day is taken in UTC, and the same stored event then falls inside it.
    EXPECT_EQ(ids(calendar.get_todays_events()), (std::vector<std::string>{"d"}));  // the UTC day
}

TEST_P(CalendarServiceTest, QueriesListStoredRowsOfActiveAccountsOrOfAllWhenNoneIsActive) {
    auto other = env->connect("other@example.com");
    env->google.add_calendar_event(kMe, timed("mine", "2025-03-12T16:00:00Z", "2025-03-12T17:00:00Z"));
    env->google.add_calendar_event(other.email, timed("theirs", "2025-03-12T18:00:00Z", "2025-03-12T19:00:00Z"));
    auto db = env->session();
    auto calendar = get_calendar_service(env->ctx(), db);
    // Both accounts are active, so one call fetches and lists the events of both, here in order of
    // start.
    EXPECT_EQ(ids(calendar.get_todays_events()), (std::vector<std::string>{"mine", "theirs"}));

    db.exec("UPDATE google_accounts SET is_active = ? WHERE id = ?", {false, other.id});
    db.commit();
    // The row of the deactivated account is still stored; it is just no longer listed.
    EXPECT_EQ(ids(calendar.get_todays_events()), (std::vector<std::string>{"mine"}));
    // An inactive account named: nothing fetched, its stored rows listed.
    const auto before = env->google.service().requests("GET", "/calendar/.*").size();
    EXPECT_EQ(ids(calendar.get_todays_events(std::nullopt, other.id)), (std::vector<std::string>{"theirs"}));
    // The request count has not changed, which proves that the answer came from the table alone.
    EXPECT_EQ(env->google.service().requests("GET", "/calendar/.*").size(), before);

    db.exec("UPDATE google_accounts SET is_active = ?", {false});
    db.commit();
    // With no active account left, the filter falls away and the stored rows of both accounts are
    // listed, instead of an empty day.
    EXPECT_EQ(ids(calendar.get_todays_events()), (std::vector<std::string>{"mine", "theirs"}));
}

// A query that lists events has to survive a failing Google by answering from the table, whereas a
// direct fetch reports the failure to its caller.
TEST_P(CalendarServiceTest, GoogleFailuresLeaveTheStoredRowsAnswering) {
    env->google.add_calendar_event(kMe, timed("kept", "2025-03-12T16:00:00Z", "2025-03-12T17:00:00Z"));
    auto db = env->session();
    auto calendar = get_calendar_service(env->ctx(), db);
    // This first query fills the table; without it the later queries would have nothing to fall
    // back on.
    calendar.get_todays_events();
    for (int status : {403, 500}) {
        // Just the next request fails, so each round has one refusal and then returns to normal.
        env->google.service().fail_next(1, {.status = status});
        EXPECT_EQ(ids(calendar.get_todays_events()), (std::vector<std::string>{"kept"}));
    }
    // Refusals with an HTTP status are not recorded in fetch_failures(); the broken connection
    // below is. The service object keeps the list between calls, so the same object has to be
    // asked.
    EXPECT_TRUE(calendar.fetch_failures().empty());
    env->google.service().fail_next(1, {.status = 200, .close_connection = true});
    EXPECT_EQ(ids(calendar.get_todays_events()), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(calendar.fetch_failures().size(), 1u);
    // Outside a query the refusal is the caller's.
    env->google.service().fail_next(1, {.status = 403});
    EXPECT_THROW(calendar.fetch_events(account.id), CalendarAPIError);
    // An account id that does not exist raises CalendarServiceError, while a refusal by Google
    // raises CalendarAPIError.
    EXPECT_THROW(calendar.fetch_events(db::Uuid::new_v4()), CalendarServiceError);
}

TEST_P(CalendarServiceTest, UnknownAttendeesBecomePendingContactsCountedPerSighting) {
    const auto known = env->add_person("Known Person", {"known@example.com"});
    (void)known;
    // Three events on 1, 2 and 3 March lie inside the 30 days before the clock. Of the four
    // attendees, three must not become contacts: the calendar's owner, the known person, whose
    // address differs only in case, and the empty address.
    for (int i = 0; i < 3; ++i)
        env->google.add_calendar_event(
            kMe, timed("p" + std::to_string(i), "2025-03-0" + std::to_string(i + 1) + "T10:00:00Z",
                       "2025-03-0" + std::to_string(i + 1) + "T11:00:00Z",
                       {{"attendees", json::array({attendee("Stranger@Example.com", {{"displayName", "Stranger"}}),
                                                   attendee(kMe, {{"self", true}}), attendee("KNOWN@example.com"),
                                                   attendee("")})}}));
    auto db = env->session();
    auto calendar = get_calendar_service(env->ctx(), db);
    auto r = calendar.sync_past_events(30);
    // Three events hold the same stranger, so one contact is created and its count goes to 3. The
    // address is stored in lower case, which is why the lookup below uses it.
    EXPECT_EQ(r, (decltype(r){{"events_synced", 3}, {"pending_contacts_created", 1}}));
    auto p = *models::PendingContact::find_by_email(db, "stranger@example.com");
    EXPECT_EQ(p.occurrence_count, 3);
    EXPECT_EQ(p.name, "Stranger");
    EXPECT_TRUE(p.source_event_id);
    EXPECT_FALSE(models::PendingContact::find_by_email(db, kMe));
    EXPECT_EQ(models::PendingContact::count(db), 1);

    // The count grows per sighting in a sync, not per distinct event: a second run over the same
    // three events adds 3 and gives 6. Nothing new is created, since the address is already there.
    r = get_calendar_service(env->ctx(), db).sync_past_events(30);
    EXPECT_EQ(r["pending_contacts_created"], 0);
    EXPECT_EQ(models::PendingContact::find_by_email(db, "stranger@example.com")->occurrence_count, 6);

    // Once a person carries the address, the contact is left alone.
    env->add_person("Stranger Now Known", {"stranger@example.com"});
    // The pending contact itself stays in place, but its count remains at 6 because the address
    // now belongs to a person.
    get_calendar_service(env->ctx(), db).sync_past_events(30);
    EXPECT_EQ(models::PendingContact::find_by_email(db, "stranger@example.com")->occurrence_count, 6);

    // Deleting the event the contact was first seen in keeps the contact.
    db.exec("DELETE FROM calendar_events");
    db.commit();
    p = *models::PendingContact::find_by_email(db, "stranger@example.com");
    // The link to the source event becomes null instead of taking the contact with it or blocking
    // the delete.
    EXPECT_FALSE(p.source_event_id);
}

TEST_P(CalendarServiceTest, EndedMeetingsBecomeOneInteractionPerPersonAndEvent) {
    // Ann is invited under both of her addresses, in different case, and this must still count as
    // one meeting with one person.
    const auto ann = env->add_person("Ann Able", {"ann@example.com", "ann@work.example.com"});
    const auto bob = env->add_person("Bob Busy", {"bob@example.com"});
    auto other = env->connect("other@example.com");
    // 10:00 to 11:00 at -04:00 is 14:00Z to 15:00Z on 10 March, well before the clock. Bob is
    // marked as self here, so this meeting creates nothing for him.
    const auto shared = timed("shared", "2025-03-10T10:00:00-04:00", "2025-03-10T11:00:00-04:00",
                              {{"location", "https://zoom.us/j/1"},
                               {"attendees", json::array({attendee("ann@example.com"), attendee("ANN@work.example.com"),
                                                          attendee("bob@example.com", {{"self", true}})})}});
    env->google.add_calendar_event(kMe, shared);
    env->google.add_calendar_event(other.email, shared);  // the same event in a second calendar
    // This meeting runs from 14:30Z to 15:30Z and the clock stands at 15:00Z, so it has begun but
    // not ended.
    env->google.add_calendar_event(kMe, timed("running", "2025-03-12T14:30:00Z", "2025-03-12T15:30:00Z",
                                              {{"attendees", json::array({attendee("bob@example.com")})}}));
    auto db = env->session();
    auto calendar = get_calendar_service(env->ctx(), db);
    // Interactions are created from stored rows, so both calendars are fetched first. After that
    // the shared event has one row per account.
    for (const auto& a : {account.id, other.id})
        calendar.fetch_events(a, ts("2025-03-01T00:00:00Z"), ts("2025-03-13T00:00:00Z"));

    // Both copies of the shared event are processed, but they lead to one interaction for Ann: her
    // second address and the second copy are recognised as the same meeting.
    EXPECT_EQ(calendar.auto_create_interactions(30).dump(),
              json({{"events_processed", 2}, {"interactions_created", 1}}).dump());
    EXPECT_EQ(interactions(ann), 1);
    EXPECT_EQ(interactions(bob), 0);  // "self" in the only ended meeting; the other still runs
    auto row = db.query_one(
        "SELECT medium, interaction_date, notes, source, calendar_event_id, person_name "
        "FROM interactions WHERE person_id = ?",
        {ann});
    // The medium follows from the Zoom link in the location.
    EXPECT_EQ(row->get<std::string>(0), "video_call");
    EXPECT_EQ(db::format_date(row->get<db::Date>(1)), "2025-03-10");
    EXPECT_EQ(row->get<std::string>(2), "Calendar: Meeting shared");
    EXPECT_EQ(row->get<std::string>(3), "calendar");
    // The interaction keeps Google's event id and not the id of the stored row. Google's id is the
    // same in both calendars, which lets a second copy be recognised.
    EXPECT_EQ(row->get<std::string>(4), "shared");
    EXPECT_EQ(row->get<std::string>(5), "Ann Able");

    // An hour later the running meeting has ended, so the next run creates Bob's interaction, and
    // the run after that creates none. Repeating the job is therefore harmless.
    at("2025-03-12T16:00:00Z");
    EXPECT_EQ(get_calendar_service(env->ctx(), db).auto_create_interactions(30)["interactions_created"], 1);
    EXPECT_EQ(interactions(bob), 1);
    EXPECT_EQ(get_calendar_service(env->ctx(), db).auto_create_interactions(30)["interactions_created"], 0);
}

TEST_P(CalendarServiceTest, OnePersonsMeetingsOverYears) {
    const auto ann = env->add_person("Ann Able", {"ann@example.com"});
    // Here Ann is marked as self and the meeting still counts, unlike in auto_create_interactions.
    // The event is almost three years old, inside the default span but outside the 365 days used
    // further down.
    env->google.add_calendar_event(
        kMe, timed("old", "2022-05-01T10:00:00Z", "2022-05-01T11:00:00Z",
                   {{"attendees", json::array({attendee("Ann@Example.com", {{"self", true}})})}}));
    env->google.add_calendar_event(kMe, timed("new", "2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z",
                                              {{"attendees", json::array({attendee("ann@example.com")})}}));
    auto db = env->session();
    auto r = get_calendar_service(env->ctx(), db).sync_meetings_for_person(ann);
    EXPECT_EQ(r["events_found"], 2);
    EXPECT_EQ(r["interactions_created"], 2);
    EXPECT_EQ(r["message"], "Found 2 calendar meetings, created 2 new interactions");
    EXPECT_FALSE(r.contains("error"));
    // A second run finds the same two meetings, skips both because their interactions exist, and
    // changes its message accordingly.
    r = get_calendar_service(env->ctx(), db).sync_meetings_for_person(ann);
    EXPECT_EQ(r["interactions_skipped"], 2);
    EXPECT_EQ(r["message"], "Found 2 calendar meetings, but all were already logged");
    // A span of 365 days reaches back to March 2024, so the 2022 meeting drops out and one is
    // found.
    r = get_calendar_service(env->ctx(), db).sync_meetings_for_person(ann, 365);
    EXPECT_EQ(r["events_found"], 1);

    // The person is given as a function so that it is created inside the loop, just before its own
    // case runs.
    struct Case {
        std::function<db::Uuid()> person;
        long long days;
        std::string message;
    };
    // These cases end in a message for the user and not in an exception. The span is worded by its
    // length: 1825 days reads "past 5 years", while 365 stays "past 365 days".
    const std::vector<Case> cases = {
        {[] { return db::Uuid::new_v4(); }, 1825, "Person not found"},
        {[&] { return env->add_person("No Mail", {}); }, 1825,
         "No email addresses found for this person. Add an email to match calendar events."},
        {[&] {
             // The two addresses are written as one text into the person's email column. The text
             // is not split, so no meeting matches, although Ann's address is part of it and her
             // meetings are stored.
             auto id = env->add_person("Two In One", {});
             auto s = env->session();
             s.exec("UPDATE persons SET email = ? WHERE id = ?", {"ann@example.com, x@example.com", id});
             s.commit();
             return id;
         },
         1825, "No calendar meetings found with Two In One in the past 5 years"},
        {[&] { return env->add_person("Cy Nobody", {"cy@example.com"}); }, 365,
         "No calendar meetings found with Cy Nobody in the past 365 days"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto result = get_calendar_service(env->ctx(), db).sync_meetings_for_person(c.person(), c.days);
        EXPECT_EQ(result["message"], c.message);
    }
    // Without an active account the sync also answers with a message, so a caller can show it
    // directly.
    db.exec("UPDATE google_accounts SET is_active = ?", {false});
    db.commit();
    EXPECT_EQ(get_calendar_service(env->ctx(), db).sync_meetings_for_person(ann)["message"],
              "No Google accounts connected. Connect Google in Settings to sync calendar.");
}

TEST_P(CalendarServiceTest, MatchingReportsPersonsAndResponseStatus) {
    const auto ann = env->add_person("Ann Able", {"ann@example.com"});
    {
        // Ann gets a second address in the persons.email column, in mixed case, beside the one
        // given to add_person. Matching has to look in both places and ignore case.
        auto s = env->session();
        s.exec("UPDATE persons SET email = ? WHERE id = ?", {"Legacy@Example.com", ann});
        s.commit();
    }
    env->google.add_calendar_event(
        kMe, timed("m", "2025-03-12T16:00:00Z", "2025-03-12T17:00:00Z",
                   {{"attendees", json::array({attendee("ANN@example.com", {{"responseStatus", "tentative"}}),
                                               attendee("legacy@example.com", {{"displayName", "Old"}}),
                                               attendee("x@example.com")})}}));
    auto db = env->session();
    auto calendar = get_calendar_service(env->ctx(), db);
    auto rows = calendar.get_todays_events();
    ASSERT_EQ(rows.size(), 1u);
    db::Json out = db::Json::array();
    // The result keeps every attendee in order, with the address in lower case. Both of Ann's
    // addresses lead to the same person, and the stranger remains with null for person_id and
    // person_name.
    for (const auto& a : calendar.match_attendees_to_persons(rows[0])) out.push_back(a.to_json());
    EXPECT_EQ(out, db::Json::parse(R"([
        {"email":"ann@example.com","name":"","response_status":"tentative","person_id":")" +
                                   ann.str() + R"(","person_name":"Ann Able"},
        {"email":"legacy@example.com","name":"Old","response_status":"","person_id":")" +
                                   ann.str() + R"(","person_name":"Ann Able"},
        {"email":"x@example.com","name":"","response_status":"","person_id":null,"person_name":null}])"));
}

// ---------------------------------------------------------------- editing

TEST_P(CalendarServiceTest, CreateSendsWallClockReminderAttendeesColourAndRecurrence) {
    auto db = env->session();
    auto calendar = get_calendar_service(env->ctx(), db);
    // A wall time has no zone; the zone is chosen per event and sent beside the time, so Google
    // does the conversion.
    const auto start = wall_time(*db::parse_date("2025-03-20"), 9, 30);
    // The expected object is a partial check: members it does not name are not compared, so a row
    // lists just what it is about.
    struct Case {
        std::string name;
        NewEvent event;
        json expected;  // members the body must hold (null: must lack)
    };
    // The cases copy this event and change their own fields, so nothing leaks from one case to the
    // next.
    NewEvent base;
    base.summary = "Plan";
    base.start = start;
    std::vector<Case> cases;
    {
        Case c{"defaults", base, {}};
        // An event with just a summary and a start lasts one hour, 09:30 to 10:30, in
        // America/New_York, and carries no optional member at all.
        c.expected = {{"start", {{"dateTime", "2025-03-20T09:30:00"}, {"timeZone", "America/New_York"}}},
                      {"end", {{"dateTime", "2025-03-20T10:30:00"}, {"timeZone", "America/New_York"}}},
                      {"reminders", nullptr},
                      {"attendees", nullptr},
                      {"colorId", nullptr},
                      {"description", nullptr}};
        cases.push_back(c);
    }
    {
        Case c{"start zone", base, {}};
        // The zone attached to the start replaces the default.
        c.event.start_zone = "Europe/Paris";
        c.expected = {{"start", {{"dateTime", "2025-03-20T09:30:00"}, {"timeZone", "Europe/Paris"}}}};
        cases.push_back(c);
    }
    {
        Case c{"everything", base, {}};
        // When both zones are given, timezone_str wins over start_zone: the body says Asia/Tokyo,
        // not Europe/Paris.
        c.event.timezone_str = "Asia/Tokyo";
        c.event.start_zone = "Europe/Paris";
        c.event.end = start + std::chrono::hours(3);
        // Zero minutes is a real reminder at the start of the event and has to be sent; it must
        // not be mistaken for "unset". A negative value, tested below, sends none.
        c.event.notification_minutes = 0;
        c.event.attendee_email = "first@example.com";
        // The single address comes first, the blank one is dropped and the padded one is trimmed,
        // which leaves two attendees.
        c.event.attendee_emails = {"", "  padded@example.com  "};
        c.event.color = "banana";
        c.event.recurrence = "RRULE:FREQ=WEEKLY;COUNT=3";
        c.event.description = "Agenda";
        c.expected = {{"start", {{"dateTime", "2025-03-20T09:30:00"}, {"timeZone", "Asia/Tokyo"}}},
                      {"end", {{"dateTime", "2025-03-20T12:30:00"}, {"timeZone", "Asia/Tokyo"}}},
                      {"reminders", {{"useDefault", false}, {"overrides", {{{"method", "popup"}, {"minutes", 0}}}}}},
                      {"attendees", {{{"email", "first@example.com"}}, {{"email", "padded@example.com"}}}},
                      {"colorId", "5"},
                      {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=3"}},
                      {"description", "Agenda"}};
        cases.push_back(c);
    }
    {
        Case c{"negative reminder, unknown colour", base, {}};
        c.event.notification_minutes = -5;
        // A colour name that the service does not know is left out of the request, and the event
        // is still created.
        c.event.color = "chartreuse";
        c.expected = {{"reminders", nullptr}, {"colorId", nullptr}};
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = calendar.create_event(c.event);
        // The assertion protects the dereference of id in the last check of the loop.
        ASSERT_TRUE(id);
        const auto body = requests("POST", "/calendar/v3/calendars/primary/events").back();
        for (const auto& [k, v] : c.expected.items()) {
            // The outer braces of the loop keep this if and else together, as the gtest macros
            // expand to statements with branches of their own.
            if (v.is_null())
                EXPECT_FALSE(body.contains(k)) << k;
            else
                EXPECT_EQ(body.value(k, json()), v) << k;
        }
        EXPECT_TRUE(CalendarEvent::find_by_google_id(db, account.id, *id));  // cached at once
    }
    const auto sent = env->google.service().requests("POST", "/calendar/v3/calendars/primary/events");
    // Attendees get no mail from Google for events created this way, and without a video
    // conference the conference version stays at 0.
    EXPECT_EQ(sent.back().param("sendUpdates"), "none");
    EXPECT_EQ(sent.back().param("conferenceDataVersion"), "0");
}

TEST_P(CalendarServiceTest, TwoMeetEventsAtTheSameStartBothGetTheirConference) {
    auto db = env->session();
    auto calendar = get_calendar_service(env->ctx(), db);
    // The same event is created twice on purpose. Google uses requestId to spot a repeated
    // conference request, so an id derived from the summary and start alone would give both events
    // the same one, and the second could go without its meeting.
    NewEvent e;
    e.summary = "Standup";
    e.start = wall_time(*db::parse_date("2025-03-20"), 9, 0);
    e.add_video_conferencing = true;
    const auto a = calendar.create_event(e), b = calendar.create_event(e);
    const auto bodies = requests("POST", "/calendar/v3/calendars/primary/events");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0]["conferenceData"]["createRequest"]["requestId"],
              bodies[1]["conferenceData"]["createRequest"]["requestId"]);
    EXPECT_EQ(bodies[0]["conferenceData"]["createRequest"]["conferenceSolutionKey"]["type"], "hangoutsMeet");
    for (const auto& ev : env->google.calendar_events(kMe)) EXPECT_TRUE(ev.contains("conferenceData")) << ev.dump();
    // Google ignores conferenceData unless the request says conferenceDataVersion=1, so the flag
    // has to go along with the body.
    EXPECT_EQ(env->google.service().requests("POST", "/calendar/.*").back().param("conferenceDataVersion"), "1");
    (void)a;
    (void)b;
}

TEST_P(CalendarServiceTest, CreateNeedsAnActiveAccount) {
    auto db = env->session();
    NewEvent e;
    e.summary = "x";
    db.exec("UPDATE google_accounts SET is_active = ?", {false});
    db.commit();
    // Both ways of choosing an account are tried: none named, so that an active one is searched
    // for, and an inactive one named directly. They end in the same error.
    for (std::optional<db::Uuid> id : {std::optional<db::Uuid>{}, std::optional<db::Uuid>(account.id)}) {
        e.account_id = id;
        try {
            get_calendar_service(env->ctx(), db).create_event(e);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure without
            // leaving the loop, so the second case still runs.
            ADD_FAILURE() << "created";
        } catch (const CalendarServiceError& err) {
            EXPECT_STREQ(err.what(), "No active Google account found");
        }
    }
}

TEST_P(CalendarServiceTest, UpdateChangesOnlyWhatIsGiven) {
    // The event is given a zone, recurrence, colour, attendee and conference of its own, so that a
    // member lost in the update would be noticed.
    const auto id = env->google.add_calendar_event(
        kMe, {{"id", "u1"},
              {"summary", "Old"},
              {"start", {{"dateTime", "2025-03-20T09:00:00+01:00"}, {"timeZone", "Europe/Paris"}}},
              {"end", {{"dateTime", "2025-03-20T10:00:00+01:00"}, {"timeZone", "Europe/Paris"}}},
              {"attendees", json::array({attendee("a@example.com")})},
              {"recurrence", {"RRULE:FREQ=DAILY"}},
              {"colorId", "3"},
              {"conferenceData", {{"conferenceId", "keep-me"}}}});
    auto db = env->session();
    auto calendar = get_calendar_service(env->ctx(), db);
    EventChanges c;
    c.summary = "New";
    // Asking for a conference on an event that already has one must keep it; a new one would
    // change the link that people already hold.
    c.add_video_conferencing = true;
    auto out = calendar.update_event(id, account.id, c);
    EXPECT_EQ(out["summary"], "New");
    EXPECT_EQ(out["start"]["dateTime"], "2025-03-20T09:00:00+01:00");
    EXPECT_EQ(out["attendees"].size(), 1u);
    // Expected values use decltype(out) so that both sides have the same JSON type, whichever one
    // update_event returns.
    EXPECT_EQ(out["recurrence"], decltype(out)::array({"RRULE:FREQ=DAILY"}));
    EXPECT_EQ(out["colorId"], "3");
    EXPECT_EQ(out["conferenceData"], (decltype(out){{"conferenceId", "keep-me"}}));
    // The stored row is refreshed along with Google's copy, so a listing shows the new title
    // without another fetch.
    EXPECT_EQ(CalendarEvent::find_by_google_id(db, account.id, "u1")->summary, "New");

    // New times keep the event's own zone; empty recurrence and an unknown colour remove both.
    EventChanges t;
    // The new times carry no zone, so the event's own Europe/Paris has to be reused. With the
    // default zone of a new event, the meeting would move by hours.
    t.start = wall_time(*db::parse_date("2025-03-21"), 14, 0);
    t.end = wall_time(*db::parse_date("2025-03-21"), 15, 0);
    // Unset and empty differ in EventChanges: an unset field leaves the event alone, as the first
    // update shows, while an empty recurrence removes it and an empty attendee list clears the
    // attendees.
    t.recurrence = "";
    t.color = "not-a-colour";
    t.attendee_emails = std::vector<std::string>{};
    out = calendar.update_event(id, account.id, t);
    EXPECT_EQ(requests("PUT", "/calendar/.*").back()["start"],
              (json{{"dateTime", "2025-03-21T14:00:00"}, {"timeZone", "Europe/Paris"}}));
    // Paris is still on winter time on 21 March, hence +01:00, and 14:00 there is 13:00Z in the
    // stored row.
    EXPECT_EQ(out["start"]["dateTime"], "2025-03-21T14:00:00+01:00");
    EXPECT_FALSE(out.contains("recurrence"));
    EXPECT_FALSE(out.contains("colorId"));
    EXPECT_EQ(out["attendees"], decltype(out)::array());
    EXPECT_EQ(CalendarEvent::find_by_google_id(db, account.id, "u1")->start_time, ts("2025-03-21T13:00:00Z"))
        << "Google reads the wall clock in Paris";

    // An event that Google does not have is an API error, while an unknown account is reported as
    // a service error.
    EXPECT_THROW(calendar.update_event("missing", account.id, c), CalendarAPIError);
    EXPECT_THROW(calendar.update_event(id, db::Uuid::new_v4(), c), CalendarServiceError);
}

TEST_P(CalendarServiceTest, DeleteAndRead) {
    const auto id = env->google.add_calendar_event(kMe, timed("d1", "2025-03-20T09:00:00Z", "2025-03-20T10:00:00Z"));
    auto db = env->session();
    auto calendar = get_calendar_service(env->ctx(), db);
    EXPECT_TRUE(calendar.get_event(id, account.id));
    EXPECT_TRUE(calendar.delete_event(id, account.id));
    // As with creating an event, the attendees are not mailed about the deletion.
    EXPECT_EQ(env->google.service().requests("DELETE", "/calendar/.*").back().param("sendUpdates"), "none");
    EXPECT_TRUE(calendar.delete_event(id, account.id));  // Google no longer has it: 404 counts as done
    // A missing event reads as an empty result and not as an exception.
    EXPECT_FALSE(calendar.get_event(id, account.id));
    db.exec("UPDATE google_accounts SET is_active = ?", {false});
    db.commit();
    // For an account that is no longer active, reading gives an empty result, but deleting throws,
    // so that a caller cannot take an event for deleted when nothing was done.
    EXPECT_FALSE(calendar.get_event(id, account.id));
    try {
        calendar.delete_event(id, account.id);
        ADD_FAILURE();
    } catch (const CalendarServiceError& e) {
        EXPECT_EQ(std::string(e.what()), "Account not found: " + account.id.str());
    }
}

TEST_P(CalendarServiceTest, DamagedCredentialIsAnAuthError) {
    auto db = env->session();
    // Replaces the stored credential with text that cannot be decrypted, to make the service fail
    // before it has anything to send to Google.
    db.exec("UPDATE google_accounts SET credentials_encrypted = ?", {std::string("damaged")});
    db.commit();
    try {
        get_calendar_service(env->ctx(), db).fetch_events(account.id);
        ADD_FAILURE();
    } catch (const CalendarAuthError& e) {
        // A result of 0 from rfind with position 0 means that the text starts with this prefix.
        // The rest, which names the cause, is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to get credentials: ", 0), 0u) << e.what();
    }
}

TEST_P(CalendarServiceTest, LoggedInteractionPutsItsEventOnTheCalendar) {
    const auto ann = env->add_person("Ann Able", {"ann@example.com"});
    // Installs the Google-backed calendar in the context, so that logging an interaction goes
    // through the real calendar code to the fake server.
    env->ctx().use_calendar(std::make_shared<GoogleCalendar>(env->ctx()));
    auto db = env->session();
    {
        auto settings = models::CalendarSettings::get_settings(db);
        // The form holds a date and a time but no zone. This setting supplies it, and Berlin
        // differs from the New York default, so the test shows which of the two was used.
        settings.timezone = "Europe/Berlin";
        settings.update(db);
        db.commit();
    }
    InteractionLogForm form;
    form.medium = "call";
    form.interaction_date = "2025-03-20";
    form.interaction_time = "14:30";
    form.notes = "Follow up";
    // The calendar event depends on this flag; the rest of the form describes the interaction
    // itself.
    form.add_to_calendar = true;
    auto logged = log_interaction(db, *env->ctx().calendar(), ann, form);
    db.commit();
    const auto events = env->google.calendar_events(kMe);
    ASSERT_EQ(events.size(), 1u);
    // 14:30 in Berlin on 20 March is still winter time, hence +01:00. The decay_t strips the
    // reference and const from the type of events[0], so that a value of the same JSON type can be
    // built.
    EXPECT_EQ(events[0]["start"], (std::decay_t<decltype(events[0])>{{"dateTime", "2025-03-20T14:30:00+01:00"},
                                                                     {"timeZone", "Europe/Berlin"}}));
    // Ann's address was taken from her person record, as the form does not contain it.
    EXPECT_EQ(events[0]["attendees"], (std::decay_t<decltype(events[0])>::array({{{"email", "ann@example.com"}}})));
    auto row = db.query_one("SELECT calendar_event_id FROM interactions WHERE person_id = ?", {ann});
    // The interaction keeps the id that Google gave the event, the same column that marks a
    // meeting as logged for the sync, so the two stay linked.
    EXPECT_EQ(row->get<std::string>(0), events[0]["id"].get<std::string>());
    (void)logged;
}

}  // namespace
}  // namespace qv::services
