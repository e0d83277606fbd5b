// Recurrence rules as typed into a task form: any text. Reading either gives
// a rule within its bounds or the invalid-rule error, never another failure;
// the next date of a readable rule lies after its base (or the rule has
// ended), and stepping stops at the year 9999 with the tasks error.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/recurrence.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view rule(reinterpret_cast<const char*>(data), size);
    namespace s = qv::services;
    using namespace std::chrono;
    s::RecurrenceInfo info;
    try {
        info = s::parse_recurrence_rule(rule);
    } catch (const s::InvalidRecurrenceRuleError&) {
        return 0;
    }
    if (info.interval < 1) __builtin_trap();
    if (info.by_month_day && (*info.by_month_day < 1 || *info.by_month_day > 31)) __builtin_trap();
    for (const s::Day base : {s::Day{year{2024} / February / 29}, s::Day{year{9999} / December / 25}}) {
        try {
            if (s::step_recurrence(info, base) <= base) __builtin_trap();
        } catch (const s::RecurringTasksError&) {}
        try {
            if (s::calculate_next_date(rule, base) <= base) __builtin_trap();
        } catch (const s::RecurringTasksError&) {}
    }
    return 0;
}
