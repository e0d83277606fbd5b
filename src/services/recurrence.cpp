/*
 * Turns a rule text into a RecurrenceInfo, steps from one day to the next by it, and writes rule
 * texts. Parsing does the validation, so the stepping code relies on a known frequency and an
 * interval of at least 1. calculate_next_date and plan_next_occurrence both get their dates from
 * step_recurrence, which ignores UNTIL and COUNT, and apply those limits themselves. No state is
 * kept between calls: the number of occurrences generated so far comes in from the caller.
 */
#include "services/recurrence.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include "core/text.hpp"

namespace qv::services {

namespace {

namespace ch = std::chrono;

constexpr std::string_view FREQUENCIES[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};

// The last day a date may fall on: stored dates are written "YYYY-MM-DD".
constexpr Day LAST_DAY = ch::sys_days{ch::year{9999} / ch::December / 31};

[[noreturn]] void too_far() { throw RecurringTasksError("Next occurrence would fall after the year 9999"); }

// A whole number with an optional sign; nothing else around it.
std::optional<long long> read_whole_number(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Reached with an empty text or with a sign alone; neither is a number.
    if (i == s.size()) return std::nullopt;
    long long value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        const int digit = s[i] - '0';
        // Tested before multiplying, because signed overflow is undefined. With 922337203685477580
        // read so far, a next digit 7 gives exactly the largest long long and passes, while 8 is
        // refused.
        if (value > (std::numeric_limits<long long>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// A sign gets through here, so range checks are left to the caller: "-3" is a whole number, and
// the INTERVAL check refuses it afterwards.
long long whole_number(std::string_view key, std::string_view value) {
    auto n = read_whole_number(value);
    if (!n) throw InvalidRecurrenceRuleError(std::string(key) + " must be a whole number");
    return *n;
}

// The comparison is case-sensitive; it works for rule texts because the parser has upper-cased the
// values by then.
std::optional<int> day_number(std::string_view code) {
    for (const auto& d : DAY_MAP) {
        if (d.code == code) return d.number;
    }
    return std::nullopt;
}

// Monday-first weekday number of a day.
int weekday_number(Day d) { return static_cast<int>((ch::weekday{d}.c_encoding() + 6) % 7); }

// The distance left to the last day is compared before anything is added, so a huge interval
// throws instead of overflowing. From 9999-12-30 the limit is 1: one day more is accepted, two are
// not.
Day add_days(Day base, long long n) {
    const long long limit = (LAST_DAY - base).count();
    if (n > limit) too_far();
    return base + ch::days{n};
}

// Expects a day of at least 1; day 31 in April becomes 30.
Day clamp_day(ch::year y, ch::month m, unsigned day) {
    const unsigned last = static_cast<unsigned>(ch::year_month_day_last{y / m / ch::last}.day());
    return ch::sys_days{y / m / ch::day{std::min(day, last)}};
}

// Months are counted from year 0 so that the division carries over years. 2024-11-30 plus 3
// months: 2024 * 12 + 10 = 24298, the target 24301 is year 2025 with remainder 1, so February, and
// day 30 is clamped to 28. The day comes from the caller, not from the base.
Day add_months(Day base, long long months, unsigned day) {
    const ch::year_month_day ymd{base};
    const long long index =
        static_cast<long long>(static_cast<int>(ymd.year())) * 12 + (static_cast<unsigned>(ymd.month()) - 1);
    constexpr long long last_index = 9999LL * 12 + 11;
    // The subtraction keeps the test itself from overflowing when the interval is near the largest
    // long long.
    if (months > last_index - index) too_far();
    const long long target = index + months;
    return clamp_day(ch::year{static_cast<int>(target / 12)}, ch::month{static_cast<unsigned>(target % 12 + 1)}, day);
}

}  // namespace

RecurrenceInfo parse_recurrence_rule(std::string_view rule) {
    if (rule.empty()) throw InvalidRecurrenceRuleError("Empty recurrence rule");

    std::map<std::string, std::string, std::less<>> parts;
    for (const auto& part : core::split(rule, ';')) {
        // The split is at the first "="; a later one stays in the value.
        const auto eq = part.find('=');
        if (eq == std::string::npos) continue;
        parts[core::to_upper_ascii(std::string_view(part).substr(0, eq))] =
            core::to_upper_ascii(std::string_view(part).substr(eq + 1));
    }
    // Null means the key is absent. A key with an empty value is present and gets checked, so
    // "INTERVAL=" is an error and does not fall back to 1. The pointers lead into the map and hold
    // while it lives unchanged.
    auto get = [&](std::string_view key) -> const std::string* {
        auto it = parts.find(key);
        return it == parts.end() ? nullptr : &it->second;
    };

    RecurrenceInfo info;
    const auto* freq = get("FREQ");
    if (!freq) throw InvalidRecurrenceRuleError("FREQ is required in RRULE");
    if (std::find(std::begin(FREQUENCIES), std::end(FREQUENCIES), *freq) == std::end(FREQUENCIES)) {
        throw InvalidRecurrenceRuleError("Invalid FREQ: " + *freq);
    }
    info.frequency = *freq;

    if (const auto* interval = get("INTERVAL")) {
        info.interval = whole_number("INTERVAL", *interval);
        if (info.interval < 1) throw InvalidRecurrenceRuleError("INTERVAL must be >= 1");
    }

    if (const auto* by_day = get("BYDAY")) {
        std::vector<std::string> items;
        for (const auto& raw : core::split(*by_day, ',')) {
            std::string item = core::trim(raw);
            // The view is stripped for the check while the item stays whole: "-1FR" is checked as
            // "FR" and stored as "-1FR". It points into the item, so the item may be moved only
            // after the check.
            std::string_view code = item;
            if (!code.empty() && code.front() == '-') code.remove_prefix(1);
            while (!code.empty() && code.front() >= '0' && code.front() <= '9') code.remove_prefix(1);
            if (!day_number(code)) throw InvalidRecurrenceRuleError("Invalid day: " + item);
            items.push_back(std::move(item));
        }
        info.by_day = std::move(items);
    }

    if (const auto* month_day = get("BYMONTHDAY")) {
        const long long d = whole_number("BYMONTHDAY", *month_day);
        if (d < 1 || d > 31) throw InvalidRecurrenceRuleError("BYMONTHDAY must be 1-31");
        info.by_month_day = static_cast<int>(d);
    }

    if (const auto* count = get("COUNT")) info.count = whole_number("COUNT", *count);

    if (const auto* until = get("UNTIL")) {
        int y = 0, m = 0, d = 0;
        bool digits = until->size() >= 8;
        // Stops at the first character that is no digit, so std::stoi below sees digits only. Text
        // after the eighth character is ignored: "20250131T120000Z" reads as 31 January 2025.
        for (std::size_t i = 0; digits && i < 8; ++i) digits = (*until)[i] >= '0' && (*until)[i] <= '9';
        if (digits) {
            y = std::stoi(until->substr(0, 4));
            m = std::stoi(until->substr(4, 2));
            d = std::stoi(until->substr(6, 2));
        }
        const ch::year_month_day ymd{ch::year{y}, ch::month{static_cast<unsigned>(m)},
                                     ch::day{static_cast<unsigned>(d)}};
        // ok() refuses days that do not exist, such as 20250230. Year 0 needs its own test because
        // the calendar types accept it.
        if (!digits || y < 1 || !ymd.ok()) throw InvalidRecurrenceRuleError("Invalid UNTIL date: " + *until);
        info.until = ch::sys_days{ymd};
    }
    return info;
}

// Expects an info that satisfies the parser's rules: a frequency that matches none of the three
// names tested here is treated as yearly.
Day step_recurrence(const RecurrenceInfo& info, Day base) {
    const ch::year_month_day ymd{base};
    if (info.frequency == "DAILY") return add_days(base, info.interval);
    if (info.frequency == "WEEKLY") {
        // Keeps 7 * interval below from overflowing before add_days can check the result.
        if (info.interval > std::numeric_limits<long long>::max() / 7) too_far();
        if (!info.by_day || info.by_day->empty()) return add_days(base, 7 * info.interval);
        // Flags by weekday make the order of the items and repeated items irrelevant.
        bool listed[7] = {};
        for (const auto& item : *info.by_day) {
            std::string_view code = item;
            // An item made only of digits and signs gives npos, which std::min turns into its full
            // length; the code is then empty and matches no day.
            code.remove_prefix(std::min(code.size(), code.find_first_not_of("-0123456789")));
            if (auto n = day_number(code)) listed[*n] = true;
        }
        // The six days after the base lie within one week: INTERVAL does not
        // hold them back. Past them only the base's own weekday is left.
        const int from = weekday_number(base);
        // From a Friday (4) with MO,TU,WE,TH,FR listed, 5 and 6 are not listed and 7 % 7 = 0 is,
        // so the result is the Monday three days on.
        for (int ahead = 1; ahead <= 6; ++ahead) {
            if (listed[(from + ahead) % 7]) return add_days(base, ahead);
        }
        return add_days(base, 7 * info.interval);
    }
    if (info.frequency == "MONTHLY") {
        // Without BYMONTHDAY the day is the base's own, so a clamped day carries on: 31 January,
        // 28 February, 28 March. With BYMONTHDAY=31 the third date is 31 March.
        const unsigned day =
            info.by_month_day ? static_cast<unsigned>(*info.by_month_day) : static_cast<unsigned>(ymd.day());
        return add_months(base, info.interval, day);
    }
    // YEARLY: the same month and day; 29 February becomes 28 February outside leap years.
    if (info.interval > 9999) too_far();
    // The interval is at most 9999 here, so neither the sum nor the cast to int below can
    // overflow.
    const long long year = static_cast<int>(ymd.year()) + info.interval;
    if (year > 9999) too_far();
    return clamp_day(ch::year{static_cast<int>(year)}, ymd.month(), static_cast<unsigned>(ymd.day()));
}

Day calculate_next_date(std::string_view rule, Day from_date) {
    const auto info = parse_recurrence_rule(rule);
    // Asked before stepping, so a base on the last day of year 9999 with UNTIL on that day reports
    // an ended rule, not a date out of range.
    if (info.until && from_date >= *info.until) throw RecurringTasksError(std::string(RECURRENCE_ENDED_UNTIL));
    const Day next = step_recurrence(info, from_date);
    if (info.until && next > *info.until) throw RecurringTasksError(std::string(RECURRENCE_ENDED_UNTIL));
    return next;
}

OccurrencePlan plan_next_occurrence(const RecurrenceInfo& info, std::optional<Day> next_occurrence_date,
                                    std::optional<Day> due_date, Day today, long long generated_so_far) {
    // With COUNT=3, two generated occurrences let a third through; three end the rule.
    if (info.count && generated_so_far >= *info.count) {
        throw RecurringTasksError(std::string(RECURRENCE_ENDED_COUNT));
    }
    // A stored next date is taken as it is, without checking that it fits the rule; only a missing
    // one is worked out.
    const Day due = next_occurrence_date ? *next_occurrence_date : step_recurrence(info, due_date.value_or(today));
    if (info.until && due > *info.until) throw RecurringTasksError(std::string(RECURRENCE_ENDED_UNTIL));
    // The second date is not held against UNTIL, so the last occurrence can still be generated.
    // Weekly until 10 January with next date 8 January gives 8 and 15 January; the following call
    // finds the 15th past UNTIL and throws.
    return {due, step_recurrence(info, due)};
}

// Leaving INTERVAL out relies on the parser's default of 1.
std::string build_daily_rule(long long interval) {
    return interval == 1 ? std::string("FREQ=DAILY") : "FREQ=DAILY;INTERVAL=" + std::to_string(interval);
}

// Days are joined as given; checking them is left to parse_recurrence_rule. MO and WE with
// interval 2 give "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE".
std::string build_weekly_rule(const std::optional<std::vector<std::string>>& days, long long interval) {
    std::vector<std::string> parts{"FREQ=WEEKLY"};
    if (interval > 1) parts.push_back("INTERVAL=" + std::to_string(interval));
    if (days && !days->empty()) parts.push_back("BYDAY=" + core::join(*days, ","));
    return core::join(parts, ";");
}

std::string build_monthly_rule(int day_of_month, long long interval) {
    std::vector<std::string> parts{"FREQ=MONTHLY", "BYMONTHDAY=" + std::to_string(day_of_month)};
    if (interval > 1) parts.push_back("INTERVAL=" + std::to_string(interval));
    return core::join(parts, ";");
}

std::string build_custom_rule(std::string_view freq, long long interval,
                              const std::optional<std::vector<std::string>>& by_day, std::optional<int> by_month_day,
                              std::optional<long long> count, std::optional<Day> until) {
    std::vector<std::string> parts{"FREQ=" + core::to_upper_ascii(freq)};
    if (interval > 1) parts.push_back("INTERVAL=" + std::to_string(interval));
    if (by_day && !by_day->empty()) parts.push_back("BYDAY=" + core::join(*by_day, ","));
    if (by_month_day && *by_month_day != 0) parts.push_back("BYMONTHDAY=" + std::to_string(*by_month_day));
    if (count && *count != 0) parts.push_back("COUNT=" + std::to_string(*count));
    if (until) {
        const ch::year_month_day ymd{*until};
        char buf[16];
        // The zero padding produces the eight digits the parser requires: 5 March 2025 becomes
        // 20250305.
        std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()));
        parts.push_back(std::string("UNTIL=") + buf);
    }
    return core::join(parts, ";");
}

// These functions pick presets by position, so reordering RECURRENCE_PRESETS or inserting into it
// changes what they return unless the indexes follow.
std::string preset_daily() { return std::string(RECURRENCE_PRESETS[0].rule); }
std::string preset_weekdays() { return std::string(RECURRENCE_PRESETS[1].rule); }
std::string preset_weekly() { return std::string(RECURRENCE_PRESETS[2].rule); }
std::string preset_biweekly() { return std::string(RECURRENCE_PRESETS[3].rule); }
std::string preset_monthly() { return std::string(RECURRENCE_PRESETS[4].rule); }
std::string preset_every_30_days() { return std::string(RECURRENCE_PRESETS[5].rule); }
std::string preset_every_60_days() { return std::string(RECURRENCE_PRESETS[6].rule); }
std::string preset_every_90_days() { return std::string(RECURRENCE_PRESETS[7].rule); }
std::string preset_quarterly() { return std::string(RECURRENCE_PRESETS[8].rule); }
std::string preset_yearly() { return std::string(RECURRENCE_PRESETS[9].rule); }

}  // namespace qv::services
