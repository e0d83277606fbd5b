#pragma once
// The values a task and a timer session compute from their stored columns:
// due-date views, time spent against the estimate, priority rank, the elapsed
// time of a timer and its pomodoro phase, and the duration text the pages show.
//
// Pure functions of the stored values and of "today" / "now", which callers
// take from the application clock.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::models {

using Day = std::chrono::sys_days;
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// Open: pending or in_progress.
bool is_open_status(std::string_view status);

// False without a due date and for completed or cancelled tasks; else the due date is before today.
bool task_is_overdue(std::optional<Day> due_date, std::string_view status, Day today);
// The due date is today (any status).
bool task_is_due_today(std::optional<Day> due_date, Day today);
// The due date lies 0 to 7 days after today, both ends included (any status).
bool task_is_due_this_week(std::optional<Day> due_date, Day today);

// Minutes spent: with no time entries, `actual_minutes`; otherwise the sum of
// the entries' set, non-zero `duration_seconds` in whole minutes (an open entry
// adds nothing).
long long task_total_time_spent(long long actual_minutes, std::span<const std::optional<long long>> entry_durations);
// Null without an estimate (null or 0); else the estimate minus the time spent, never below 0.
std::optional<long long> task_time_remaining(std::optional<long long> estimated_minutes, long long total_time_spent);
// Null without an estimate; else spent / estimate × 100, fraction cut off, at most 100.
std::optional<long long> task_progress_percent(std::optional<long long> estimated_minutes, long long total_time_spent);
// urgent 0, high 1, normal 2, low 3; a stored value that is no priority ranks 2.
int priority_order(std::string_view priority);

// Whole seconds from `from` to `to` (the fraction cut off; never below 0).
long long whole_seconds_between(Instant from, Instant to);

// "MM:SS", or "HH:MM:SS" from one hour on; every number at least two digits
// (3725 → "01:02:05", 59 → "00:59", 360000 → "100:00:00").
std::string format_duration(long long seconds);

// A session's elapsed seconds: the closed stretches, plus the current stretch while it runs.
long long session_elapsed_seconds(long long accumulated_seconds, std::string_view status, Instant started_at,
                                  Instant now);

// Where a pomodoro cycle stands after `elapsed_seconds` of it.
struct PomodoroPhase {
    bool is_break = false;            // the work length has run out
    std::string_view phase = "work";  // "work" or "break"
    long long remaining_seconds = 0;  // left of the current phase, 0 once the break has run out
};
// Standard mode: always work with 0 remaining.
PomodoroPhase pomodoro_phase(std::string_view mode, long long elapsed_seconds, long long work_minutes,
                             long long break_minutes);

// The title of a contact reminder created without one.
std::string default_reminder_title(std::string_view full_name);

}  // namespace qv::models
