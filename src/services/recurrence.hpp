#pragma once
// Recurrence rules of recurring tasks: a short text in the iCalendar RRULE
// syntax (FREQ, INTERVAL, BYDAY, BYMONTHDAY, COUNT, UNTIL), its parser, the
// step from one date of a rule to the next, the rule builders and the ten
// presets the task page offers.
//
// Pure functions over calendar days: the database side (templates and the
// occurrences generated from them) lives in the recurring tasks service.
//
//   auto info = parse_recurrence_rule("FREQ=MONTHLY;BYMONTHDAY=31");
//   calculate_next_date("FREQ=MONTHLY", 2025y/January/31)  // 2025-02-28
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace qv::services {

using Day = std::chrono::sys_days;

// Base of the recurrence errors: an ended rule, a missing task or template, a
// task that is no template. Answered as 400 unless a route says otherwise.
class RecurringTasksError : public core::Error {
public:
    explicit RecurringTasksError(const std::string& detail, core::ErrorKind kind = core::ErrorKind::invalid)
        : core::Error(kind, detail) {}
};

// A rule text that cannot be read; the message names what is wrong.
class InvalidRecurrenceRuleError : public RecurringTasksError {
public:
    explicit InvalidRecurrenceRuleError(const std::string& detail) : RecurringTasksError(detail) {}
};

// The texts of an ended rule. Both begin with "Recurrence has ended".
inline constexpr std::string_view RECURRENCE_ENDED_UNTIL = "Recurrence has ended (past UNTIL date)";
inline constexpr std::string_view RECURRENCE_ENDED_COUNT = "Recurrence has ended (COUNT reached)";

// What a rule text says.
struct RecurrenceInfo {
    std::string frequency;                           // DAILY, WEEKLY, MONTHLY or YEARLY
    long long interval = 1;                          // at least 1
    std::optional<std::vector<std::string>> by_day;  // items as written, upper-cased ("MO", "2MO", "-1FR")
    std::optional<int> by_month_day;                 // 1..31
    std::optional<long long> count;                  // occurrences the rule allows
    std::optional<Day> until;                        // last day an occurrence may fall on
};

// Weekday numbers, Monday first from 0.
struct DayCode {
    std::string_view code;
    int number;
};
inline constexpr std::array<DayCode, 7> DAY_MAP{{
    {"MO", 0},
    {"TU", 1},
    {"WE", 2},
    {"TH", 3},
    {"FR", 4},
    {"SA", 5},
    {"SU", 6},
}};

// Reads a rule text. The text is split at ";"; parts without "=" are passed
// over; key and value are upper-cased; a repeated key keeps its last value;
// unknown keys are accepted and have no effect. Throws
// InvalidRecurrenceRuleError with the first failure, in the order: empty text,
// FREQ missing or unknown, INTERVAL, each BYDAY item, BYMONTHDAY, COUNT, UNTIL.
RecurrenceInfo parse_recurrence_rule(std::string_view rule);

// The rule's next date after `base`, without looking at UNTIL or COUNT.
// WEEKLY with BYDAY finds the first listed weekday in the six days after the
// base (a number in front of a day code, as in 2MO, is not read), else the
// base's weekday INTERVAL weeks on; MONTHLY and YEARLY clamp a day past the end
// of the target month (31 January → 28 or 29 February). Throws
// RecurringTasksError when the date would pass the year 9999.
Day step_recurrence(const RecurrenceInfo& info, Day base);

// The rule's next date after `from_date`. Throws InvalidRecurrenceRuleError for
// an unreadable rule and RecurringTasksError RECURRENCE_ENDED_UNTIL when that
// date lies after UNTIL (so also when `from_date` is on or after it).
Day calculate_next_date(std::string_view rule, Day from_date);

// The next occurrence of a template and where the template's own next date
// moves to after it is generated.
struct OccurrencePlan {
    Day due_date;              // the occurrence's due date
    Day next_occurrence_date;  // the template's next date afterwards (may lie past UNTIL)
};

// Plans the next occurrence of a template. The template's
// `next_occurrence_date` is the date of the occurrence to generate; without one
// the occurrence is the rule's first date after the template's due date, or
// after `today` without a due date. Throws RECURRENCE_ENDED_COUNT when
// `generated_so_far` occurrences already reach COUNT and RECURRENCE_ENDED_UNTIL
// when the occurrence would fall after UNTIL.
OccurrencePlan plan_next_occurrence(const RecurrenceInfo& info, std::optional<Day> next_occurrence_date,
                                    std::optional<Day> due_date, Day today, long long generated_so_far);

// Rule builders.
std::string build_daily_rule(long long interval = 1);
std::string build_weekly_rule(const std::optional<std::vector<std::string>>& days = std::nullopt,
                              long long interval = 1);
std::string build_monthly_rule(int day_of_month, long long interval = 1);
// "FREQ=<freq upper-cased>", then INTERVAL (only above 1), BYDAY, BYMONTHDAY,
// COUNT, UNTIL (as YYYYMMDD), each only when set and numbers only when not 0.
std::string build_custom_rule(std::string_view freq, long long interval = 1,
                              const std::optional<std::vector<std::string>>& by_day = std::nullopt,
                              std::optional<int> by_month_day = std::nullopt,
                              std::optional<long long> count = std::nullopt, std::optional<Day> until = std::nullopt);

// The presets, in the order the task page lists them.
struct RecurrencePreset {
    std::string_view name;
    std::string_view rule;
    std::string_view description;
};
inline constexpr std::array<RecurrencePreset, 10> RECURRENCE_PRESETS{{
    {"Daily", "FREQ=DAILY", "Every day"},
    {"Weekdays", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "Monday to Friday"},
    {"Weekly", "FREQ=WEEKLY", "Every week"},
    {"Biweekly", "FREQ=WEEKLY;INTERVAL=2", "Every 2 weeks"},
    {"Monthly", "FREQ=MONTHLY", "Every month"},
    {"Every 30 days", "FREQ=DAILY;INTERVAL=30", "Every 30 days"},
    {"Every 60 days", "FREQ=DAILY;INTERVAL=60", "Every 60 days"},
    {"Every 90 days", "FREQ=DAILY;INTERVAL=90", "Quarterly (90 days)"},
    {"Quarterly", "FREQ=MONTHLY;INTERVAL=3", "Every 3 months"},
    {"Yearly", "FREQ=YEARLY", "Every year"},
}};

std::string preset_daily();
std::string preset_weekdays();
std::string preset_weekly();
std::string preset_biweekly();
std::string preset_monthly();
std::string preset_every_30_days();
std::string preset_every_60_days();
std::string preset_every_90_days();
std::string preset_quarterly();
std::string preset_yearly();

}  // namespace qv::services
