/*
 * Computes the derived values of tasks and timers from plain arguments, without touching the
 * database. The time figures build on each other: task_total_time_spent() yields the minutes that
 * task_time_remaining() and task_progress_percent() take, and whole_seconds_between() feeds
 * session_elapsed_seconds(), whose result pomodoro_phase() splits into work and break. Statuses,
 * modes and priorities arrive as text and are compared exactly.
 */
#include "models/task_values.hpp"

#include <algorithm>
#include <cstdio>

namespace qv::models {

bool is_open_status(std::string_view status) { return status == "pending" || status == "in_progress"; }

bool task_is_overdue(std::optional<Day> due_date, std::string_view status, Day today) {
    if (!due_date || status == "completed" || status == "cancelled") return false;
    return *due_date < today;
}

bool task_is_due_today(std::optional<Day> due_date, Day today) { return due_date && *due_date == today; }

bool task_is_due_this_week(std::optional<Day> due_date, Day today) {
    return due_date && *due_date >= today && *due_date <= today + std::chrono::days{7};
}

long long task_total_time_spent(long long actual_minutes, std::span<const std::optional<long long>> entry_durations) {
    // Only a task without entries falls back to actual_minutes; one whose entries are all still
    // open gives 0.
    if (entry_durations.empty()) return actual_minutes;
    long long seconds = 0;
    for (const auto& d : entry_durations) {
        if (d && *d != 0) seconds += *d;
    }
    // Seconds are summed before the one division, so short entries are not lost: two of 90 seconds
    // make 3 minutes, where dividing each first would give 2.
    return seconds / 60;
}

std::optional<long long> task_time_remaining(std::optional<long long> estimated_minutes, long long total_time_spent) {
    if (!estimated_minutes || *estimated_minutes == 0) return std::nullopt;
    return std::max(0LL, *estimated_minutes - total_time_spent);
}

std::optional<long long> task_progress_percent(std::optional<long long> estimated_minutes, long long total_time_spent) {
    // The zero test also guards the division below. Multiplying first keeps the fraction until the
    // end: 20 of 60 minutes gives 2000 / 60 = 33.
    if (!estimated_minutes || *estimated_minutes == 0) return std::nullopt;
    return std::min(100LL, total_time_spent * 100 / *estimated_minutes);
}

int priority_order(std::string_view priority) {
    if (priority == "urgent") return 0;
    if (priority == "high") return 1;
    if (priority == "low") return 3;
    return 2;
}

long long whole_seconds_between(Instant from, Instant to) {
    if (to <= from) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

std::string format_duration(long long seconds) {
    if (seconds < 0) seconds = 0;
    const long long hours = seconds / 3600, minutes = (seconds % 3600) / 60, secs = seconds % 60;
    char buf[48];
    if (hours > 0) {
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", hours, minutes, secs);
    } else {
        std::snprintf(buf, sizeof buf, "%02lld:%02lld", minutes, secs);
    }
    return buf;
}

long long session_elapsed_seconds(long long accumulated_seconds, std::string_view status, Instant started_at,
                                  Instant now) {
    // started_at counts only while running; a paused or stopped session stands still at its
    // accumulated seconds.
    return accumulated_seconds + (status == "running" ? whole_seconds_between(started_at, now) : 0);
}

PomodoroPhase pomodoro_phase(std::string_view mode, long long elapsed_seconds, long long work_minutes,
                             long long break_minutes) {
    if (mode != "pomodoro") return {};
    const long long work = work_minutes * 60, rest = break_minutes * 60;
    // The break begins exactly when the work length is reached. With 25 and 5 minutes, 1500
    // elapsed seconds leave 300 of the break, 1600 leave 200, and 1800 or more leave 0.
    if (elapsed_seconds < work) return {false, "work", work - elapsed_seconds};
    return {true, "break", std::max(0LL, rest - (elapsed_seconds - work))};
}

std::string default_reminder_title(std::string_view full_name) { return "Check in with " + std::string(full_name); }

}  // namespace qv::models
