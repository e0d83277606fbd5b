#pragma once
// Reading dates written the ISO 8601 ways people and browsers send them.
#include <chrono>
#include <optional>
#include <string_view>

namespace qv::core {

// A calendar day from an ISO 8601 date text:
//   extended "YYYY-MM-DD", basic "YYYYMMDD",
//   week dates "YYYY-Www", "YYYY-Www-D", "YYYYWww", "YYYYWwwD" (ISO weeks start
//   on Monday; without a day number the week's Monday).
// The hyphens are used throughout or not at all. Years run from 1 to 9999 and
// the day must exist (a week 53 only in years that have one). Anything else,
// including surrounding blanks, gives nullopt.
std::optional<std::chrono::sys_days> parse_iso_date(std::string_view text);

}  // namespace qv::core
