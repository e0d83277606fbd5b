#pragma once
// Points in time as the database layer stores them: UTC, microsecond precision.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv::db {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
using Date = std::chrono::sys_days;

Timestamp utc_now();
// The current UTC time, strictly later than any value it returned before in
// this process: creation stamps that keep the order rows were written in.
Timestamp next_timestamp();
// "YYYY-MM-DD HH:MM:SS.ffffff" (UTC), the stored text form.
std::string format_timestamp(Timestamp t);
// ISO-8601 with "T" and "+00:00", for JSON answers.
std::string iso_timestamp(Timestamp t);
// Reads what either database hands back: "YYYY-MM-DD[ T]HH:MM[:SS[.f…]]" with an
// optional "Z" or "+HH[:MM]"/"-HH[:MM]" offset (converted to UTC).
std::optional<Timestamp> parse_timestamp(std::string_view text);
// The same forms appended to `out` (long answers write thousands of them).
void append_timestamp(std::string& out, Timestamp t);
void append_iso_timestamp(std::string& out, Timestamp t);

std::string format_date(Date d);
void append_date(std::string& out, Date d);
// Strict "YYYY-MM-DD" with a real calendar day.
std::optional<Date> parse_date(std::string_view text);

// A time of day to the second (a TimeOfDay column).
struct Time {
    std::chrono::seconds since_midnight{0};
    friend auto operator<=>(const Time&, const Time&) = default;
};
// "HH:MM:SS".
std::string format_time(Time t);
// "HH:MM" or "HH:MM:SS", optionally with a fraction of a second (dropped):
// what browsers send and what either database hands back.
std::optional<Time> parse_time(std::string_view text);

}  // namespace qv::db
