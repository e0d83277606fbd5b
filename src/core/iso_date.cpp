/*
 * Reads ISO 8601 day texts by fixed positions. parse_iso_date tells the forms apart by length,
 * hyphen and W, takes the numbers with read_digits and hands week dates to week_date; both paths
 * end in the year_in_range check.
 */
#include "core/iso_date.hpp"

namespace qv::core {

namespace {

namespace ch = std::chrono;

// Takes exactly n digits, no sign or blank. After a failure `out` may hold a partial number, so it
// counts only when the result is true.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

bool year_in_range(const ch::year_month_day& ymd) {
    return ymd.ok() && ymd.year() >= ch::year{1} && ymd.year() <= ch::year{9999};
}

// Monday of ISO week 1: the week that holds 4 January.
ch::sys_days first_monday(int year) {
    const ch::sys_days jan4{ch::year{year} / ch::January / 4};
    // Weekday differences run from 0 to 6: in 2009, 4 January was a Sunday, so 6 days back gives
    // 29 December 2008.
    return jan4 - (ch::weekday{jan4} - ch::Monday);
}

std::optional<ch::sys_days> week_date(int year, int week, int day) {
    if (day < 1 || day > 7 || week < 1 || week > 53) return std::nullopt;
    if (week == 53) {
        // A year has 53 weeks when it starts on a Thursday, or on a Wednesday in a leap year.
        const ch::weekday jan1{ch::sys_days{ch::year{year} / ch::January / 1}};
        if (!(jan1 == ch::Thursday || (jan1 == ch::Wednesday && ch::year{year}.is_leap()))) return std::nullopt;
    }
    // 2020-W53-5 is 52 * 7 + 4 = 368 days after 30 December 2019, which is 1 January 2021.
    const ch::sys_days d = first_monday(year) + ch::days{(week - 1) * 7 + (day - 1)};
    // The day may lie in a neighbouring year: 9999-W52-7 would be 2 January 10000 and is refused.
    if (!year_in_range(ch::year_month_day{d})) return std::nullopt;
    return d;
}

}  // namespace

std::optional<std::chrono::sys_days> parse_iso_date(std::string_view s) {
    // Length 8 covers "20240105", "2024-W05" and "2024W051". Every accepted length makes s[4]
    // readable.
    if (s.size() != 7 && s.size() != 8 && s.size() != 10) return std::nullopt;
    int year = 0;
    if (!read_digits(s, 0, 4, year) || year < 1) return std::nullopt;
    const bool dashed = s[4] == '-';
    std::size_t pos = dashed ? 5 : 4;

    if (pos < s.size() && s[pos] == 'W') {
        int week = 0, day = 1;
        if (!read_digits(s, pos + 1, 2, week)) return std::nullopt;
        pos += 3;
        if (pos < s.size()) {
            if (dashed) {
                if (s[pos] != '-') return std::nullopt;
                ++pos;
            }
            if (pos + 1 != s.size() || !read_digits(s, pos, 1, day)) return std::nullopt;
        }
        return week_date(year, week, day);
    }

    int month = 0, day = 0;
    if (s.size() != (dashed ? 10u : 8u) || !read_digits(s, pos, 2, month)) return std::nullopt;
    pos += 2;
    if (dashed) {
        if (s[pos] != '-') return std::nullopt;
        ++pos;
    }
    if (!read_digits(s, pos, 2, day)) return std::nullopt;
    const ch::year_month_day ymd{ch::year{year}, ch::month{static_cast<unsigned>(month)},
                                 ch::day{static_cast<unsigned>(day)}};
    if (!year_in_range(ymd)) return std::nullopt;
    return ch::sys_days{ymd};
}

}  // namespace qv::core
