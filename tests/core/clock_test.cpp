/*
 * Checks conversions between UTC instants and local dates, the strict parser for UTC texts, and
 * sleeping on a clock. Most cases use FakeClock, whose time moves only when a test sets or
 * advances it, so results do not depend on the day of the run. Local results also depend on the
 * process's TZ variable, which LocalZone replaces for one scope.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "core/errors.hpp"

namespace qv::core {
namespace {

using namespace std::chrono;

// Runs with the process's local zone set to `zone` for one scope.
struct LocalZone {
    // A copy, because the pointer from getenv may become invalid once setenv changes the variable.
    std::string old;
    // Keeps an unset TZ apart from an empty one, so that the destructor can restore either.
    bool had;
    explicit LocalZone(const char* zone) {
        const char* v = std::getenv("TZ");
        had = v != nullptr;
        if (had) old = v;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (had)
            ::setenv("TZ", old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
};

TEST(ClockTest, LocalDatesAndZonesAroundMidnightUtc) {
    LocalZone zone("Europe/Berlin");
    // Half an hour before midnight UTC, so the date depends on the zone: New York (-5) still has
    // the 5th, Tokyo (+9) already the 6th.
    FakeClock clock(parse_utc("2025-03-05T23:30:00Z").value());
    struct Case {
        const char* zone;
        year_month_day today;
        const char* wall;
    } cases[] = {
        {"America/New_York", 2025y / March / 5, "2025-03-05T18:30:00"},
        {"Asia/Tokyo", 2025y / March / 6, "2025-03-06T08:30:00"},
        {"UTC", 2025y / March / 5, "2025-03-05T23:30:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(today_in_zone(clock, c.zone), c.today) << c.zone;
        EXPECT_EQ(iso_format(to_zone_time(clock.now(), c.zone)), c.wall) << c.zone;
    }
    EXPECT_EQ(local_today(clock), 2025y / March / 6);  // Berlin is an hour ahead
    EXPECT_EQ(iso_format(local_now(clock)), "2025-03-06T00:30:00");
    EXPECT_THROW(today_in_zone(clock, "Mars/Olympus_Mons"), Invalid);

    // 365 days on. No 29 February lies in between, so the same calendar day comes back.
    clock.advance(hours(24 * 365));
    EXPECT_EQ(local_today(clock), 2026y / March / 6);
    clock.set(parse_utc("2024-02-29T12:00:00.250000Z").value());
    EXPECT_EQ(iso_format(local_now(clock)), "2024-02-29T13:00:00.250000");
}

TEST(ClockTest, ParsingUtcTexts) {
    EXPECT_EQ(parse_utc("1970-01-01T00:00:00Z"), TimePoint{});
    // Pins the default start of FakeClock, which is the beginning of 2025.
    EXPECT_EQ(parse_utc("2025-01-01T00:00:00Z"), FakeClock().now());
    // Covers impossible dates, hour 24, a missing Z, an offset in its place, missing zero padding
    // and a misplaced fraction.
    for (const char* bad : {"", "2025-02-30T00:00:00Z", "2025-01-01T24:00:00Z", "2025-01-01T00:00:00",
                            "2025-01-01T00:00:00+01:00", "2025-1-1T00:00:00Z", "2025-01-01T00:00:00.Z1"})
        EXPECT_EQ(parse_utc(bad), std::nullopt) << bad;
}

TEST(ClockTest, FakeSleepersWakeWhenTheClockPassesTheirTimeOrWhenWoken) {
    FakeClock clock;
    auto sleeper = clock.make_sleeper();
    const TimePoint deadline = clock.now() + hours(1);
    // Starts as true, so the false seen after the join must have come from sleep_until.
    bool woken = true;
    std::thread t([&] { woken = sleeper->sleep_until(deadline); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(minutes(59));
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // still asleep
    clock.advance(minutes(1));
    t.join();
    EXPECT_FALSE(woken);

    // A wake-up before the sleep is kept for it.
    sleeper->wake();
    // With a deadline that never arrives, only the stored wake-up can end this call.
    EXPECT_TRUE(sleeper->sleep_until(TimePoint::max()));

    auto real = Clock::system()->make_sleeper();
    real->wake();
    EXPECT_TRUE(real->sleep_until(TimePoint::max()));
    // False means the deadline passed; it also shows that the wake-up above was used up by one
    // sleep.
    EXPECT_FALSE(real->sleep_until(system_clock::now() - seconds(1)));
}

}  // namespace
}  // namespace qv::core
