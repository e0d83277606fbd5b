#pragma once
// Timer sessions and time entries of tasks.
//
// At most one session is active (running or paused) at any time: the
// database holds that rule itself with a unique index over the active rows,
// so two starts at the same moment cannot both succeed. A session attached to
// a task opens a time entry when it starts and closes it when it stops; a
// session without a task is a quick focus session. Stopped sessions stay as
// history. Deleting a task deletes its sessions and entries.
//
// Pomodoro cycles: the phase is read from the seconds of the current cycle
// (accumulated_seconds plus the running stretch); completing a cycle moves its
// seconds into completed_cycle_seconds and starts the next cycle from 0, so a
// stop still counts every cycle's work.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/record.hpp"
#include "db/session.hpp"
#include "models/task_values.hpp"

namespace qv::models {

inline constexpr long long DEFAULT_POMODORO_WORK_MINUTES = 25;
inline constexpr long long DEFAULT_POMODORO_BREAK_MINUTES = 5;

struct TimerSession {
    db::Uuid id{};
    std::optional<db::Uuid> task_id{};
    db::Timestamp started_at{};  // start of the current running stretch
    std::optional<db::Timestamp> paused_at{};
    long long accumulated_seconds = 0;  // closed stretches of the current cycle; after a stop, the total
    core::EnumOrText<core::TimerStatus> status{core::TimerStatus::stopped};
    core::EnumOrText<core::TimerMode> mode{core::TimerMode::standard};
    long long pomodoro_count = 0;
    long long pomodoro_work_minutes = DEFAULT_POMODORO_WORK_MINUTES;
    long long pomodoro_break_minutes = DEFAULT_POMODORO_BREAK_MINUTES;
    db::Timestamp updated_at{};
    long long completed_cycle_seconds = 0;  // the seconds of the pomodoro cycles completed before this one

    // The time the computed values are read at.
    db::Timestamp now{};

    bool is_running() const { return status == core::TimerStatus::running; }
    bool is_paused() const { return status == core::TimerStatus::paused; }
    bool is_active() const { return is_running() || is_paused(); }
    // The seconds of the current cycle (the whole session in standard mode).
    long long elapsed_seconds() const {
        return session_elapsed_seconds(accumulated_seconds, status.str(), started_at, now);
    }
    long long elapsed_minutes() const { return elapsed_seconds() / 60; }
    std::string elapsed_formatted() const { return format_duration(elapsed_seconds()); }
    PomodoroPhase pomodoro() const {
        return pomodoro_phase(mode.str(), elapsed_seconds(), pomodoro_work_minutes, pomodoro_break_minutes);
    }
    // Every counted second: the completed cycles and the current one.
    long long total_seconds() const { return completed_cycle_seconds + elapsed_seconds(); }
    // The status and elapsed text, for log lines.
    std::string describe() const;

    void insert(db::Session& db);
    bool update(db::Session& db);
};
extern const db::Record<TimerSession> timer_sessions_table;

// The active session, read at `now`, or nothing.
std::optional<TimerSession> find_active_timer(db::Session& db, db::Timestamp now);
std::optional<TimerSession> find_timer(db::Session& db, const db::Uuid& id, db::Timestamp now);

struct TaskTimeEntry {
    db::Uuid id{};
    db::Uuid task_id{};
    db::Timestamp started_at{};
    std::optional<db::Timestamp> ended_at{};
    std::optional<long long> duration_seconds{};
    std::optional<std::string> notes{};
    db::Timestamp created_at{};

    db::Timestamp now{};

    bool is_active() const { return !ended_at.has_value(); }
    long long duration_minutes() const;
    std::string duration_formatted() const;
    // The task id and "active" or the whole minutes, for log lines.
    std::string describe() const;

    void insert(db::Session& db);
    bool update(db::Session& db);
};
extern const db::Record<TaskTimeEntry> task_time_entries_table;

std::optional<TaskTimeEntry> find_time_entry(db::Session& db, const db::Uuid& id, db::Timestamp now);
// The task's entries, latest start first.
std::vector<TaskTimeEntry> time_entries_of(db::Session& db, const db::Uuid& task_id, db::Timestamp now);

}  // namespace qv::models
