// The calendar event store and the calendar settings row, on both databases.
#include "models/calendar_event.hpp"

#include <gtest/gtest.h>

#include "app/application.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "support/test_env.hpp"

namespace qv::models {
namespace {

// Brings the parsed instant to microseconds for db::Timestamp. The result of parse_utc is
// dereferenced unchecked, so pass only text that can be read.
db::Timestamp ts(const char* iso) { return std::chrono::floor<std::chrono::microseconds>(*core::parse_utc(iso)); }

using qv::testing::BothDatabases;

// Reads a text into a UTC instant plus an offset in minutes, then writes it back from these two.
// Both parts are needed, since the instant alone no longer tells which local time was written.
TEST(OffsetInstant, ReadsTheOffsetAndKeepsIt) {
    struct Case {
        const char* text;
        const char* utc;  // nullptr: unreadable
        long long offset;
        const char* back;
    };
    // 09:00 at -05:00 is 14:00 UTC with offset -300. An offset may lack its colon, and a time
    // without any offset is taken as UTC. The fraction .250 stays in the instant but is not
    // written back. A date alone, a one-digit offset and hour 25 are unreadable.
    const std::vector<Case> cases = {
        {"2025-03-12T09:00:00-05:00", "2025-03-12T14:00:00Z", -300, "2025-03-12T09:00:00-05:00"},
        {"2025-03-12T09:00:00Z", "2025-03-12T09:00:00Z", 0, "2025-03-12T09:00:00+00:00"},
        {"2025-03-12T23:30:00+05:30", "2025-03-12T18:00:00Z", 330, "2025-03-12T23:30:00+05:30"},
        {"2025-03-12T09:00:00.250+0100", "2025-03-12T08:00:00.25Z", 60, "2025-03-12T09:00:00+01:00"},
        {"2025-03-12T09:00", "2025-03-12T09:00:00Z", 0, "2025-03-12T09:00:00+00:00"},
        {"2025-03-12", nullptr, 0, ""},
        {"2025-03-12T09:00:00+5", nullptr, 0, ""},
        {"2025-03-12T25:00:00Z", nullptr, 0, ""},
        {"soon", nullptr, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse_offset_instant(c.text);
        // Unreadable cases have to leave the loop here, because ts() cannot take their null utc
        // text.
        if (!c.utc) {
            EXPECT_FALSE(got);
            continue;
        }
        // Stops the whole test if nothing was read, since the lines below dereference got.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->utc, ts(c.utc));
        EXPECT_EQ(got->offset_minutes, c.offset);
        EXPECT_EQ(format_offset_instant(got->utc, got->offset_minutes), c.back);
    }
}

// Builds an event in memory only. It keeps the two instants and drops their offsets, so it suits
// checks that depend on instants. Both texts must be readable, as the results are not checked.
CalendarEvent event_between(const char* start, const char* end) {
    CalendarEvent e;
    e.google_event_id = "e1";
    e.start_time = parse_offset_instant(start)->utc;
    e.end_time = parse_offset_instant(end)->utc;
    return e;
}

// In these cases all-day follows from the length, not from midnight: 09:00 to 09:00 the next day
// is 1440 minutes and counts, while 00:00 to 23:59 is 1439 and does not.
TEST(CalendarEventDerived, DurationAndAllDay) {
    struct Case {
        const char* start;
        const char* end;
        long long minutes;
        bool all_day;
    };
    for (const auto& c : std::vector<Case>{{"2025-03-12T09:00:00Z", "2025-03-13T09:00:00Z", 1440, true},
                                           {"2025-03-12T00:00:00Z", "2025-03-13T00:00:00Z", 1440, true},
                                           {"2025-03-12T09:00:00Z", "2025-03-12T09:59:59Z", 59, false},
                                           {"2025-03-12T09:00:00+01:00", "2025-03-12T09:30:00Z", 90, false},
                                           {"2025-03-12T00:00:00Z", "2025-03-12T23:59:00Z", 1439, false}}) {
        SCOPED_TRACE(c.start);
        const auto e = event_between(c.start, c.end);
        // Whole minutes, rounded down: 59 minutes and 59 seconds give 59. Offsets are resolved
        // first, so 09:00+01:00 to 09:30Z runs from 08:00Z and gives 90.
        EXPECT_EQ(e.duration_minutes(), c.minutes);
        EXPECT_EQ(e.is_all_day(), c.all_day);
    }
    const auto e = event_between("2025-03-12T09:00:00Z", "2025-03-12T10:00:00Z");
    const auto at = [](const char* t) { return ts(t); };
    EXPECT_TRUE(e.is_upcoming(at("2025-03-12T08:59:00Z")));
    // The end itself still belongs to the event: at 10:00:00 it is happening, and one second later
    // it is past.
    EXPECT_TRUE(e.is_happening_now(at("2025-03-12T10:00:00Z")));
    EXPECT_TRUE(e.is_past(at("2025-03-12T10:00:01Z")));
}

TEST(CalendarEventDerived, AttendeesVideoAndLinks) {
    auto e = event_between("2025-03-12T09:00:00Z", "2025-03-12T10:00:00Z");
    // attendees has not been set yet, and the getters treat that like an empty list.
    EXPECT_TRUE(e.attendee_emails().empty());
    EXPECT_EQ(e.attendee_count(), 0u);
    EXPECT_FALSE(e.get_attendee_by_email("a@example.com"));
    // Three entries but two addresses: the room has an empty one and is not counted. The third
    // entry has no name, which does not matter for the list.
    e.attendees = db::Json::array({db::Json{{"email", "Ann@Example.COM"}, {"name", "Ann"}},
                                   db::Json{{"email", ""}, {"name", "Room"}}, db::Json{{"email", "bob@example.com"}}});
    EXPECT_EQ(e.attendee_emails(), (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
    EXPECT_EQ(e.attendee_count(), 2u);
    // Case is ignored on both sides of the lookup, and the entry found is the stored one with its
    // name.
    EXPECT_EQ(e.get_attendee_by_email("ANN@example.com")->at("name"), "Ann");
    // JSON of the wrong kind yields an empty list instead of an error.
    e.attendees = db::Json("not a list");
    EXPECT_TRUE(e.attendee_emails().empty());

    // The service is recognised anywhere in the text, in any case and with or without a scheme, so
    // a link inside a sentence counts while a street address does not.
    for (const auto& [location, video] :
         std::vector<std::pair<std::string, bool>>{{"https://MEET.google.com/abc-defg", true},
                                                   {"Join at https://us02web.zoom.us/j/123", true},
                                                   {"https://teams.microsoft.com/l/meetup", true},
                                                   {"acme.webex.com/meet/x", true},
                                                   {"https://global.gotomeeting.com/join/1", true},
                                                   {"hangouts.google.com/call/1", true},
                                                   {"12 Main Street, Springfield", false},
                                                   {"", false}}) {
        e.location = location;
        EXPECT_EQ(e.is_video_call(), video) << location;
    }

    // Without Google's own link: the event id, a blank and the account's address, Base64 and percent-encoded.
    e.google_event_id = "ab>?";
    // Chosen for its encoding: these five bytes become YWI+PyA= in Base64, with a plus sign and a
    // padding sign that both need percent-encoding.
    const std::string raw = "ab>? ";
    const auto b64 = core::base64_encode(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    // Makes sure the sample really holds a character to be escaped; otherwise the checks on the
    // link would prove nothing.
    ASSERT_NE(b64.find_first_of("+/="), std::string::npos) << b64;
    const auto url = e.google_calendar_url("");
    EXPECT_EQ(url.rfind("https://calendar.google.com/calendar/event?eid=", 0), 0u);
    // The search starts four characters after the start of "eid=", because the equals sign of the
    // parameter itself would be found otherwise.
    EXPECT_EQ(url.find_first_of("+/=", url.find("eid=") + 4), std::string::npos) << url;
    EXPECT_EQ(url.substr(url.find("eid=") + 4), core::url_encode(b64));
    e.html_link = "https://www.google.com/calendar/event?eid=xyz";
    // A stored html_link wins over the built one, whatever address is passed.
    EXPECT_EQ(e.google_calendar_url("me@example.com"), *e.html_link);
}

TEST(CommonTimezones, TheTwentyNineZones) {
    ASSERT_EQ(COMMON_TIMEZONES.size(), 29u);
    EXPECT_EQ(COMMON_TIMEZONES.front(),
              (std::pair<std::string, std::string>{"America/New_York", "Eastern Time (US & Canada)"}));
    EXPECT_EQ(COMMON_TIMEZONES.back().first, "UTC");
    EXPECT_TRUE(is_common_timezone("Asia/Kolkata"));
    // Madrid is a real zone but not on the list, a difference the settings test further down
    // relies on.
    EXPECT_FALSE(is_common_timezone("Europe/Madrid"));
    // The comparison is exact, so "utc" is not found although "UTC" is the last entry.
    EXPECT_FALSE(is_common_timezone("utc"));
    // Each name must be known to the time zone data in use; a mistyped one would throw here. Any
    // instant will do for that, so the default one is passed.
    for (const auto& [zone, label] : COMMON_TIMEZONES) EXPECT_NO_THROW(core::to_zone_time({}, zone)) << zone;
}

// Unlike a fixture with one shared session, this one lets each test open its own, so the tables
// prepared in SetUp must be visible beyond the session that made them.
class CalendarStore : public BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        if (IsSkipped()) return;
        auto s = session();
        app::prepare_schema(s);
    }
    db::Session session() { return database->session(); }
};
QV_BOTH_DATABASES(CalendarStore);

TEST_P(CalendarStore, SettingsRowComesWithDefaultsAndIsOne) {
    auto db = session();
    // Asking for the time zone is enough to get the default, even though no settings row has been
    // written by the test.
    EXPECT_EQ(CalendarSettings::get_timezone(db), "America/New_York");
    db.rollback();  // never committed: nothing stays
    EXPECT_EQ(db.query_one("SELECT COUNT(*) FROM calendar_settings")->get<long long>(0), 0);
    auto s = CalendarSettings::get_settings(db);
    s.timezone = "Europe/Madrid";
    s.update(db);
    db.commit();
    // A zone that is not on the common list has no label and is shown by its own name.
    // Asia/Kolkata below is listed and shows its label.
    EXPECT_EQ(CalendarSettings::get_settings(db).get_timezone_display_name(), "Europe/Madrid");
    s.timezone = "Asia/Kolkata";
    s.update(db);
    EXPECT_EQ(CalendarSettings::get_settings(db).get_timezone_display_name(), "India (Kolkata)");
    // A second row cannot come about: the key is fixed and unique.
    EXPECT_ANY_THROW(
        db.exec("INSERT INTO calendar_settings (id, settings_key, timezone, created_at, updated_at) "
                "VALUES (?, 'default', 'UTC', ?, ?)",
                {db::Uuid::new_v4(), db::utc_now(), db::utc_now()}));
}

TEST_P(CalendarStore, InstantsSortAsInstantsAndKeepTheirOffsets) {
    auto db = session();
    // The events below belong to this account, and its deletion at the end is what removes them.
    const auto account = db::Uuid::new_v4();
    db.exec(
        "INSERT INTO google_accounts (id, email, credentials_encrypted, is_active, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {account, std::string("me@example.com"), std::string("x"), true, db::utc_now(), db::utc_now()});
    // Written in three offsets; by instant the order is b, c, a.
    for (const auto& [id, start] : std::vector<std::pair<std::string, std::string>>{
             {"a", "2025-03-12T09:00:00-05:00"}, {"b", "2025-03-12T14:30:00+02:00"}, {"c", "2025-03-12T13:00:00Z"}}) {
        CalendarEvent e;
        e.google_account_id = account;
        e.google_event_id = id;
        // Instant and offset are stored side by side. The three starts are 14:00Z for a, 12:30Z
        // for b and 13:00Z for c.
        const auto s = *parse_offset_instant(start);
        e.start_time = s.utc;
        e.start_offset_minutes = s.offset_minutes;
        e.end_time = s.utc + std::chrono::hours(1);
        e.end_offset_minutes = s.offset_minutes;
        e.attendees = db::Json::array({db::Json{{"email", "x@example.com"},
                                                {"name", "X"},
                                                {"response_status", "accepted"},
                                                {"self", false},
                                                {"organizer", true}}});
        e.insert(db);
    }
    db.commit();
    std::vector<std::string> order;
    // b starts exactly at the lower bound and is included. The upper bound lies one minute after
    // a, the last of the three.
    for (const auto& e :
         CalendarEvent::starting_in(db, ts("2025-03-12T12:30:00Z"), ts("2025-03-12T14:01:00Z"), std::nullopt))
        order.push_back(e.google_event_id + " " + e.start_iso());
    // Sorting by the written local times would give a, c, b instead. Each text still shows the
    // offset it was saved with, although the order follows the instants.
    EXPECT_EQ(order, (std::vector<std::string>{"b 2025-03-12T14:30:00+02:00", "c 2025-03-12T13:00:00+00:00",
                                               "a 2025-03-12T09:00:00-05:00"}));
    const auto a = *CalendarEvent::find_by_google_id(db, account, "a");
    // dump() compares text, so the keys have to come back from the database in the order they were
    // written, which is not alphabetical.
    EXPECT_EQ(a.attendees->dump(),
              R"([{"email":"x@example.com","name":"X","response_status":"accepted","self":false,"organizer":true}])");
    // The account takes its events with it.
    db.exec("DELETE FROM google_accounts WHERE id = ?", {account});
    db.commit();
    EXPECT_EQ(db.query_one("SELECT COUNT(*) FROM calendar_events")->get<long long>(0), 0);
}

}  // namespace
}  // namespace qv::models
