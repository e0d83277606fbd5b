/*
 * Converts dates, times of day and UTC timestamps to and from text, and issues current and
 * strictly increasing timestamps. Dates and timestamps are written into a stack buffer by put_date
 * and put_timestamp, with the date library taking over for years those refuse. Reading goes by
 * fixed positions: digits converts the fixed-width numbers, and a parser returns nullopt at the
 * first mismatch. parse_timestamp relies on parse_date for its first ten characters and applies
 * the offset last to reach UTC.
 */
#include "db/timestamp.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <atomic>
#include <charconv>

namespace qv::db {

Timestamp utc_now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

Timestamp next_timestamp() {
    static std::atomic<long long> last{0};
    const long long now = utc_now().time_since_epoch().count();
    long long prev = last.load();
    long long next = 0;
    // A failed exchange reloads prev, so next is worked out again against the newest value issued
    // by any thread. With last at 105 and a clock reading of 100, prev + 1 gives 106, which keeps
    // the order even when the clock stalls or steps back.
    do {
        next = now > prev ? now : prev + 1;
    } while (!last.compare_exchange_weak(prev, next));
    return Timestamp{std::chrono::microseconds{next}};
}

namespace {

// Writes `v` as `width` decimal digits, zero-padded.
void put_digits(char*& p, long long v, int width) {
    // Fills from the last digit backwards, so 7 in width 2 becomes 07. The value must be
    // non-negative and fit the width, since higher digits are dropped.
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += width;
}

// "YYYY-MM-DD" at p; false (nothing written) for a year outside 0…9999,
// whose form the date library decides.
bool put_date(char*& p, Date d) {
    const date::year_month_day ymd{d};
    const int y = static_cast<int>(ymd.year());
    if (y < 0 || y > 9999) return false;
    put_digits(p, y, 4);
    *p++ = '-';
    put_digits(p, static_cast<unsigned>(ymd.month()), 2);
    *p++ = '-';
    put_digits(p, static_cast<unsigned>(ymd.day()), 2);
    return true;
}

// The date, `separator` and "HH:MM:SS.ffffff"; false as put_date.
bool put_timestamp(char*& p, Timestamp t, char separator) {
    // Rounds towards the past, so times before 1970 keep a non-negative remainder: one microsecond
    // before the epoch becomes 1969-12-31 23:59:59.999999.
    const auto day = std::chrono::floor<std::chrono::days>(t);
    // The date comes first because it alone can fail, and p has not moved then, so the caller can
    // format the whole value another way.
    if (!put_date(p, day)) return false;
    *p++ = separator;
    const long long micros = (t - day).count();  // 0 … 86,399,999,999
    const long long secs = micros / 1'000'000;
    put_digits(p, secs / 3600, 2);
    *p++ = ':';
    put_digits(p, secs / 60 % 60, 2);
    *p++ = ':';
    put_digits(p, secs % 60, 2);
    *p++ = '.';
    put_digits(p, micros % 1'000'000, 6);
    return true;
}

}  // namespace

void append_timestamp(std::string& out, Timestamp t) {
    char buf[32];
    char* p = buf;
    if (put_timestamp(p, t, ' '))
        out.append(buf, static_cast<std::size_t>(p - buf));
    else
        out += date::format("%F %T", t);
}

void append_iso_timestamp(std::string& out, Timestamp t) {
    char buf[40];
    char* p = buf;
    if (!put_timestamp(p, t, 'T')) {
        out += date::format("%FT%T", t) + "+00:00";
        return;
    }
    for (char c : {'+', '0', '0', ':', '0', '0'}) *p++ = c;
    out.append(buf, static_cast<std::size_t>(p - buf));
}

void append_date(std::string& out, Date d) {
    char buf[16];
    char* p = buf;
    if (put_date(p, d))
        out.append(buf, static_cast<std::size_t>(p - buf));
    else
        out += date::format("%F", d);
}

std::string format_timestamp(Timestamp t) {
    std::string out;
    append_timestamp(out, t);
    return out;
}

std::string iso_timestamp(Timestamp t) {
    std::string out;
    append_iso_timestamp(out, t);
    return out;
}

namespace {
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    // Checking the length first lets callers pass positions past the end of the text.
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}
}  // namespace

std::optional<Date> parse_date(std::string_view s) {
    int y, m, d;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(s, 0, 4, y) || !digits(s, 5, 2, m) ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)}, date::day{static_cast<unsigned>(d)}};
    // Digits alone would let 2023-02-29 through; ok() rejects days the calendar lacks.
    if (!ymd.ok()) return std::nullopt;
    return Date{date::sys_days{ymd}.time_since_epoch()};
}

std::string format_date(Date d) {
    std::string out;
    append_date(out, d);
    return out;
}

std::string format_time(Time t) {
    const long long s = t.since_midnight.count();
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::optional<Time> parse_time(std::string_view s) {
    int hh, mm, ss = 0;
    if (s.size() < 5 || !digits(s, 0, 2, hh) || s[2] != ':' || !digits(s, 3, 2, mm)) return std::nullopt;
    std::size_t pos = 5;
    if (pos < s.size()) {
        if (s[pos] != ':' || !digits(s, pos + 1, 2, ss)) return std::nullopt;
        pos += 3;
        if (pos < s.size()) {
            // A point needs at least one digit after it, so "12:30:15." is refused.
            if (s[pos] != '.' || pos + 1 == s.size()) return std::nullopt;
            for (++pos; pos < s.size(); ++pos)
                if (s[pos] < '0' || s[pos] > '9') return std::nullopt;
        }
    }
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    return Time{std::chrono::seconds{hh * 3600 + mm * 60 + ss}};
}

std::optional<Timestamp> parse_timestamp(std::string_view s) {
    if (s.size() < 16) return std::nullopt;
    auto day = parse_date(s.substr(0, 10));
    if (!day || (s[10] != ' ' && s[10] != 'T')) return std::nullopt;
    int hh, mm, ss = 0;
    if (!digits(s, 11, 2, hh) || s[13] != ':' || !digits(s, 14, 2, mm)) return std::nullopt;
    std::size_t pos = 16;
    long long micros = 0;
    if (pos < s.size() && s[pos] == ':') {
        if (!digits(s, pos + 1, 2, ss)) return std::nullopt;
        pos += 3;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            int scale = 100000;
            std::size_t start = pos;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                // The first digit counts 100000 microseconds, so .5 gives 500000. After six digits
                // scale reaches 0 and further ones are read but dropped: .1234567 gives 123456.
                if (scale > 0) micros += (s[pos] - '0') * scale, scale /= 10;
                ++pos;
            }
            if (pos == start) return std::nullopt;
        }
    }
    // Second 60 is accepted here, unlike in parse_time, and carries in the sum below: 23:59:60
    // becomes 00:00:00 of the next day.
    if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    long long offset_minutes = 0;
    if (pos < s.size()) {
        if (s[pos] == 'Z' && pos + 1 == s.size()) {
            pos++;
        } else if (s[pos] == '+' || s[pos] == '-') {
            int sign = s[pos] == '-' ? -1 : 1, oh, om = 0;
            if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
            pos += 3;
            if (pos < s.size() && s[pos] == ':') ++pos;
            if (pos < s.size()) {
                if (!digits(s, pos, 2, om)) return std::nullopt;
                pos += 2;
            }
            if (pos != s.size()) return std::nullopt;
            // The sign covers hours and minutes alike, so -03:30 gives -210. The sum below
            // subtracts the offset: 12:00+05:30 has 330 minutes and becomes 06:30 UTC.
            offset_minutes = sign * (oh * 60 + om);
        } else {
            return std::nullopt;
        }
    }
    using namespace std::chrono;
    Timestamp t = time_point_cast<microseconds>(*day) + hours(hh) + minutes(mm) + seconds(ss) + microseconds(micros) -
                  minutes(offset_minutes);
    return t;
}

}  // namespace qv::db
