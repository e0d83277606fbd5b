/*
 * Supplies the current time and interruptible sleeping through one clock interface, with a real
 * clock and one whose time moves only through set and advance. Further down it parses UTC text and
 * converts instants to and from local wall-clock times, in the process's zone or a named one.
 * Wall-clock values carry no zone, so the caller must remember which zone they belong to.
 */
#include "core/clock.hpp"

#include <date/tz.h>

#include <cstdio>
#include <ctime>

#include "core/errors.hpp"

namespace qv::core {

namespace chr = std::chrono;

namespace {

// Longest single wait of the system sleeper: far deadlines are slept in steps.
constexpr auto kMaxWaitStep = chr::hours(1);

// A wake is remembered in woken_, so one that arrives before sleep_until makes the next sleep
// return true at once. Several wakes before a sleep count as one.
class SystemSleeper : public Sleeper {
public:
    bool sleep_until(TimePoint deadline) override {
        std::unique_lock lock(mu_);
        while (!woken_) {
            // The time left is measured afresh on each turn, so a changed system clock is noticed
            // after one step at the latest. With 2.5 hours left the waits are 1 hour, 1 hour and
            // 30 minutes.
            const auto left = deadline - chr::system_clock::now();
            if (left <= chr::system_clock::duration::zero()) break;
            cv_.wait_for(lock, std::min<chr::system_clock::duration>(left, kMaxWaitStep));
        }
        const bool woken = woken_;
        // Uses up the wake; left set, it would end the next sleep too.
        woken_ = false;
        return woken;
    }
    void wake() override {
        {
            std::lock_guard lock(mu_);
            woken_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;
};

class SystemClock : public Clock {
public:
    TimePoint now() const override { return chr::system_clock::now(); }
    std::unique_ptr<Sleeper> make_sleeper() const override { return std::make_unique<SystemSleeper>(); }
};

const date::time_zone* find_zone(std::string_view zone) {
    try {
        return date::locate_zone(std::string(zone));
    } catch (const std::exception&) {
        throw Invalid("Unknown time zone: " + std::string(zone));
    }
}

// The date library's local time is a different type from LocalTime, so only the count since the
// epoch is carried across.
LocalTime from_date_local(date::local_time<chr::microseconds> t) { return LocalTime(t.time_since_epoch()); }

}  // namespace

std::shared_ptr<Clock> Clock::system() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

// ---- FakeClock ----

struct FakeClock::State {
    // Sleepers and wait_for_sleepers share this one condition variable. Every change must
    // therefore notify all waiters, since waking just one could pick a thread whose condition
    // still fails.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    TimePoint now;
    std::size_t sleeping = 0;
};

namespace {
class FakeSleeper : public Sleeper {
public:
    // The references point into the clock's State, and keep_ holds a share of it, so they stay
    // valid even if the FakeClock is destroyed first.
    explicit FakeSleeper(std::shared_ptr<void> keep, std::mutex& mu, std::condition_variable& cv, const TimePoint& now,
                         std::size_t& sleeping)
        : keep_(std::move(keep)), mu_(mu), cv_(cv), now_(now), sleeping_(sleeping) {}
    bool sleep_until(TimePoint deadline) override {
        std::unique_lock lock(mu_);
        ++sleeping_;
        // Tells wait_for_sleepers that the count has grown. The lock is still held, so the waiter
        // goes on only once this thread waits or leaves.
        cv_.notify_all();
        cv_.wait(lock, [&] { return woken_ || now_ >= deadline; });
        --sleeping_;
        const bool woken = woken_;
        woken_ = false;
        return woken;
    }
    void wake() override {
        {
            std::lock_guard lock(mu_);
            woken_ = true;
        }
        cv_.notify_all();
    }

private:
    std::shared_ptr<void> keep_;  // the clock's state outlives its sleepers
    std::mutex& mu_;
    std::condition_variable& cv_;
    const TimePoint& now_;
    std::size_t& sleeping_;
    bool woken_ = false;  // guarded by mu_
};
}  // namespace

FakeClock::FakeClock(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }

TimePoint FakeClock::now() const {
    std::lock_guard lock(state_->mu);
    return state_->now;
}

std::unique_ptr<Sleeper> FakeClock::make_sleeper() const {
    return std::make_unique<FakeSleeper>(state_, state_->mu, state_->cv, state_->now, state_->sleeping);
}

void FakeClock::set(TimePoint t) {
    {
        std::lock_guard lock(state_->mu);
        state_->now = t;
    }
    state_->cv.notify_all();
}

void FakeClock::advance(chr::system_clock::duration d) {
    {
        std::lock_guard lock(state_->mu);
        state_->now += d;
    }
    state_->cv.notify_all();
}

// Lets a caller advance the clock only once the expected threads are asleep. Returns false if
// fewer than count are sleeping when the timeout ends.
bool FakeClock::wait_for_sleepers(std::size_t count, chr::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->sleeping >= count; });
}

// ---- parsing and local time ----

std::optional<TimePoint> parse_utc(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.f…]Z
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > text.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    // The shortest accepted form, such as 2024-01-02T03:04:05Z, has 20 characters, so this length
    // check must come first to make the fixed positions readable.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':' || (text.back() != 'Z' && text.back() != 'z'))
        return std::nullopt;
    const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
               sec = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !sec || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
    const chr::year_month_day ymd{chr::year{*y}, chr::month(unsigned(*mo)), chr::day(unsigned(*d))};
    // Catches dates whose parts look fine but do not exist, such as 30 February.
    if (!ymd.ok()) return std::nullopt;
    chr::microseconds frac{0};
    std::size_t i = 19;
    if (i < text.size() - 1) {
        if (text[i] != '.') return std::nullopt;
        // The first decimal is worth 100000 microseconds and each next one a tenth of that: ".25"
        // gives 200000 + 50000 = 250000. From the seventh digit on the scale is 0, so further
        // digits are checked but add nothing.
        long long scale = 100000;
        for (++i; i < text.size() - 1; ++i, scale /= 10) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            frac += chr::microseconds((text[i] - '0') * scale);
        }
    }
    return chr::time_point_cast<TimePoint::duration>(chr::sys_days{ymd} + chr::hours(*h) + chr::minutes(*mi) +
                                                     chr::seconds(*sec) + frac);
}

LocalTime to_local(TimePoint t) {
    const auto us = chr::floor<chr::microseconds>(t);
    // Flooring keeps the fraction positive before 1970 as well: -0.25 s becomes second -1 plus
    // 750000 microseconds. localtime_r handles whole seconds only, so the fraction is added back
    // at the end.
    const auto secs = chr::floor<chr::seconds>(us);
    const std::time_t tt = chr::system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const chr::local_days day{chr::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
    return day + chr::hours(tm.tm_hour) + chr::minutes(tm.tm_min) + chr::seconds(tm.tm_sec) + (us - secs);
}

LocalTime local_now(const Clock& clock) { return to_local(clock.now()); }

chr::year_month_day local_today(const Clock& clock) {
    return chr::year_month_day{chr::floor<chr::days>(local_now(clock))};
}

LocalTime to_zone_time(TimePoint t, std::string_view zone) {
    const date::time_zone* tz = find_zone(zone);
    return from_date_local(tz->to_local(chr::floor<chr::microseconds>(t)));
}

TimePoint from_zone_time(LocalTime t, std::string_view zone) {
    const date::time_zone* tz = find_zone(zone);
    const date::local_time<chr::microseconds> local(t.time_since_epoch());
    const auto info = tz->get_info(local);
    // A time skipped when clocks go forward maps to the moment of the change. If 02:00 jumps to
    // 03:00, then 02:30 yields the instant that reads 03:00.
    if (info.result == date::local_info::nonexistent) return info.first.end;  // the change's own instant
    // When clocks go back a time occurs twice; the first occurrence is taken. Without a choice the
    // library throws for such a time.
    return tz->to_sys(local, date::choose::earliest);
}

chr::year_month_day today_in_zone(const Clock& clock, std::string_view zone) {
    return chr::year_month_day{chr::floor<chr::days>(to_zone_time(clock.now(), zone))};
}

namespace {
std::tm to_tm(LocalTime t) {
    const auto day = chr::floor<chr::days>(t);
    const chr::year_month_day ymd{day};
    const long long secs = chr::floor<chr::seconds>(t - day).count();
    std::tm tm{};
    tm.tm_year = int(ymd.year()) - 1900;
    tm.tm_mon = int(unsigned(ymd.month())) - 1;
    tm.tm_mday = int(unsigned(ymd.day()));
    tm.tm_hour = int(secs / 3600);
    tm.tm_min = int(secs / 60 % 60);
    tm.tm_sec = int(secs % 60);
    tm.tm_wday = int(chr::weekday{day}.c_encoding());
    // Days since 1 January, counted from 0, so 1 February gives 31.
    tm.tm_yday = int((day - chr::local_days{ymd.year() / chr::January / 1}).count());
    // A negative value means it is unknown whether daylight saving applies, as a LocalTime does
    // not say.
    tm.tm_isdst = -1;
    return tm;
}
}  // namespace

std::string format_local(LocalTime t, const char* fmt) {
    const std::tm tm = to_tm(t);
    char buf[128];
    // strftime returns 0 when the result does not fit in the buffer, so text that is too long
    // comes back as an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

std::string iso_format(LocalTime t) {
    std::string out = format_local(t, "%Y-%m-%dT%H:%M:%S");
    const long long us = (t - chr::floor<chr::seconds>(t)).count();
    if (us != 0) {
        // Holds exactly the dot, six digits and the terminator; 5 microseconds print as ".000005".
        // Whole seconds get no fraction at all.
        char frac[8];
        std::snprintf(frac, sizeof frac, ".%06lld", us);
        out += frac;
    }
    return out;
}

}  // namespace qv::core
