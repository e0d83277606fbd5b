#pragma once
// The one timer of the database and the time entries of tasks.
//
// At most one session is active (running or paused); the database refuses a
// second one, so two starts at the same moment end with one session and one
// "Timer already running" answer. A session on a task opens a time entry at
// its start; its stop closes the entry with the counted seconds (pauses left
// out) and adds the whole minutes to the task's actual_minutes. Manual entries
// add their minutes, deleted entries take theirs back.
//
// Pomodoro: the phase is read from the current cycle; completing a cycle
// keeps its seconds for the stop and starts the next cycle from 0.
//
// "Now" comes from the given clock; writes are committed by the request.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "db/session.hpp"
#include "models/timer_session.hpp"

namespace qv::services {

// The base of the timer errors (400 unless a route says otherwise).
class TimeTrackingError : public core::Error {
public:
    explicit TimeTrackingError(const std::string& detail, core::ErrorKind kind = core::ErrorKind::invalid)
        : core::Error(kind, detail) {}
};
// "Timer already running for task <id>" (409).
class TimerAlreadyRunningError : public TimeTrackingError {
public:
    explicit TimerAlreadyRunningError(const std::string& detail)
        : TimeTrackingError(detail, core::ErrorKind::conflict) {}
};
// "No active timer…" (404).
class NoActiveTimerError : public TimeTrackingError {
public:
    explicit NoActiveTimerError(const std::string& detail) : TimeTrackingError(detail, core::ErrorKind::not_found) {}
};

struct TimerStart {
    std::optional<db::Uuid> task_id;
    std::string mode = "standard";
    long long pomodoro_work_minutes = models::DEFAULT_POMODORO_WORK_MINUTES;
    long long pomodoro_break_minutes = models::DEFAULT_POMODORO_BREAK_MINUTES;
    // Notes of the time entry the session opens (the title of a Google task).
    std::optional<std::string> entry_notes;
};

struct TimerStop {
    models::TimerSession session;
    std::optional<models::TaskTimeEntry> time_entry;
    long long total_minutes = 0;
};

// The timer as seen from one task.
struct TaskTimerStatus {
    bool has_active_timer = false;
    std::optional<bool> is_timer_for_this_task;
    std::optional<models::TimerSession> session;  // the active session when it is this task's
    bool has_active_entry = false;
};

class TimeTrackingService {
public:
    TimeTrackingService(db::Session& db, const core::Clock& clock) : db_(db), clock_(clock) {}

    db::Timestamp now() const;

    std::optional<models::TimerSession> get_active_timer();
    models::TimerSession start_timer(const TimerStart& start);
    models::TimerSession pause_timer(const std::optional<db::Uuid>& task_id = std::nullopt);
    models::TimerSession resume_timer(const std::optional<db::Uuid>& task_id = std::nullopt);
    TimerStop stop_timer(const std::optional<db::Uuid>& task_id = std::nullopt);
    // Counts the cycle, keeps its seconds and starts the next one from 0 (the status stays).
    models::TimerSession complete_pomodoro(const std::optional<db::Uuid>& task_id = std::nullopt);
    // Changes the pomodoro lengths of the active session (1–120 and 1–60 minutes).
    models::TimerSession update_pomodoro_settings(std::optional<long long> work_minutes,
                                                  std::optional<long long> break_minutes);

    std::optional<models::TaskTimeEntry> get_active_entry(const db::Uuid& task_id);
    std::vector<models::TaskTimeEntry> get_time_entries(const db::Uuid& task_id);
    models::TaskTimeEntry add_manual_entry(const db::Uuid& task_id, long long minutes,
                                           const std::optional<std::string>& notes = std::nullopt,
                                           const std::optional<db::Timestamp>& started_at = std::nullopt);
    bool delete_entry(const db::Uuid& entry_id);
    models::TaskTimeEntry update_entry(const db::Uuid& entry_id, std::optional<long long> duration_minutes,
                                       const std::optional<std::string>& notes);
    long long calculate_total_time(const db::Uuid& task_id);
    long long update_task_actual_minutes(const db::Uuid& task_id);
    TaskTimerStatus get_timer_status(const db::Uuid& task_id);

    // The title of the session's task; "Unknown Task" without one.
    std::string task_title(const models::TimerSession& session);
    // The local copy of a Google task (the latest pulled one with that id), if any.
    std::optional<db::Uuid> find_google_task_copy(const std::string& google_task_id);

private:
    // The active session, locked for a change (read again after the lock).
    std::optional<models::TimerSession> lock_active();
    models::TimerSession require_active(const char* missing_text);
    void add_task_minutes(const db::Uuid& task_id, long long minutes);

    db::Session& db_;
    const core::Clock& clock_;
};

TimeTrackingService get_time_tracking_service(db::Session& db, const core::Clock& clock);

}  // namespace qv::services
