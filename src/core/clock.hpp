#pragma once
// Time, injectable. Code that needs "now" takes a Clock; the program passes
// the system clock, tests a FakeClock they move by hand. Waiting goes through
// a Sleeper made by the clock, so a scheduler under a fake clock wakes when
// the test advances it, not after real time.
//
//   core::FakeClock clock(core::parse_utc("2025-03-05T10:15:00Z"));
//   scheduler.start();
//   clock.advance(std::chrono::hours(1));   // due jobs run now
//
// Local-time helpers: the server's local date and wall time (the TZ of the
// process) and today's date in an IANA zone ("America/New_York").
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::core {

using TimePoint = std::chrono::system_clock::time_point;
// Wall-clock time without a zone, to the microsecond.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// A place one thread sleeps at until a time of its clock, or until woken.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Returns when `deadline` has come by the clock or wake() was called
    // (also before the call: a wake-up is kept until a sleep takes it).
    // True when woken.
    virtual bool sleep_until(TimePoint deadline) = 0;
    virtual void wake() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Now, as a UTC instant.
    virtual TimePoint now() const = 0;
    virtual std::unique_ptr<Sleeper> make_sleeper() const = 0;

    // The real clock, shared.
    static std::shared_ptr<Clock> system();
};

// A clock that moves only when told to.
class FakeClock : public Clock {
public:
    explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(24 * 20089)));  // 2025-01-01T00:00Z
    TimePoint now() const override;
    std::unique_ptr<Sleeper> make_sleeper() const override;

    void set(TimePoint t);
    void advance(std::chrono::system_clock::duration d);
    // Waits (real time, at most `timeout`) until `count` sleepers sleep on
    // this clock: the threads under test have got to their next wait.
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// "2025-03-05T10:15:00Z" (also with fractions of a second); nullopt when
// the text is no such time.
std::optional<TimePoint> parse_utc(std::string_view text);

// The local wall time of an instant in the server's zone.
LocalTime to_local(TimePoint t);
LocalTime local_now(const Clock& clock);
// The server's local calendar date.
std::chrono::year_month_day local_today(const Clock& clock);
// Today in an IANA zone; throws core::Invalid for a zone the database lacks.
std::chrono::year_month_day today_in_zone(const Clock& clock, std::string_view zone);
// The wall time of an instant in an IANA zone; throws core::Invalid likewise.
LocalTime to_zone_time(TimePoint t, std::string_view zone);
// The instant of a wall time in an IANA zone: a time that a change of the
// clocks skips counts as the instant the change happens, a time it repeats as
// the earlier of the two. Throws core::Invalid for an unknown zone.
TimePoint from_zone_time(LocalTime t, std::string_view zone);

// "YYYY-MM-DDTHH:MM:SS", with ".ffffff" when the microseconds are not zero.
std::string iso_format(LocalTime t);
// strftime over the fields of `t` (e.g. "%Y-%m-%d_%H%M%S", "%Y-%W").
std::string format_local(LocalTime t, const char* fmt);

}  // namespace qv::core
