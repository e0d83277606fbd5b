/*
 * Runs the single timer and keeps the actual_minutes of tasks in step with their time entries.
 * Changes to an active session go through require_active, which locks the session and reads it
 * again before the state checks; the changed session is then saved and returned with its now field
 * set. Minutes reach a task as signed differences through add_task_minutes, except in
 * update_task_actual_minutes, which replaces the number with the sum of the entries. Durations are
 * kept in seconds and cut to whole minutes by integer division. Nothing is committed here, and
 * only start_timer rolls back, after losing a race.
 */
#include "services/time_tracking.hpp"

#include "core/logging.hpp"
#include "models/task.hpp"

namespace qv::services {

namespace {

const auto& log() {
    static const auto l = core::logger("services.time_tracking");
    return l;
}

std::string session_subject(const models::TimerSession& s) {
    return s.task_id ? "task " + s.task_id->str() : std::string("quick focus session");
}

// The task guard of pause, resume and pomodoro completion: a given task id
// must be the session's (a quick focus session has none, so any id differs).
void guard(const models::TimerSession& s, const std::optional<db::Uuid>& task_id) {
    // Without an id there is no check: the caller then acts on whichever session is active.
    if (task_id && s.task_id != task_id) throw TimeTrackingError("Active timer is for a different task");
}

}  // namespace

TimeTrackingService get_time_tracking_service(db::Session& db, const core::Clock& clock) {
    return TimeTrackingService(db, clock);
}

// Rounded down to microseconds, the precision of a PostgreSQL timestamp, so a time held in memory
// equals the one read back from its row.
db::Timestamp TimeTrackingService::now() const { return std::chrono::floor<std::chrono::microseconds>(clock_.now()); }

// Reads without a lock, which is enough for display. A change must start from lock_active, as the
// session may be altered right after this read.
std::optional<models::TimerSession> TimeTrackingService::get_active_timer() {
    return models::find_active_timer(db_, now());
}

std::optional<models::TimerSession> TimeTrackingService::lock_active() {
    // On SQLite the transaction's write lock serialises every change of the
    // timer; on PostgreSQL the active row is locked and read again.
    db_.begin();
    // This first read only finds the id to lock. Its other values may be out of date by the time
    // the lock is granted.
    auto s = models::find_active_timer(db_, now());
    if (!s) return std::nullopt;
    db_.lock_rows("timer_sessions", {s->id});
    // Comes back empty when the session was stopped while this call waited for the lock;
    // require_active then reports that there is no timer.
    return models::find_active_timer(db_, now());
}

// Turns a missing session into the error with the caller's own wording. Callers check status, mode
// and task on the result, so those checks see the locked state.
models::TimerSession TimeTrackingService::require_active(const char* missing_text) {
    auto s = lock_active();
    if (!s) throw NoActiveTimerError(missing_text);
    return *s;
}

// Adds a signed difference. A null counts as 0 and the result stops at 0: null with 25 gives 25, 5
// with -8 gives 0. The minutes are bound twice because both the test and the result need them.
void TimeTrackingService::add_task_minutes(const db::Uuid& task_id, long long minutes) {
    // One statement: concurrent additions to one task never lose each other.
    db_.exec(
        "UPDATE tasks SET actual_minutes = CASE WHEN COALESCE(actual_minutes, 0) + ? < 0 THEN 0"
        " ELSE COALESCE(actual_minutes, 0) + ? END, updated_at = ? WHERE id = ?",
        {minutes, minutes, db::next_timestamp(), task_id});
}

// ---------------------------------------------------------------- the timer

models::TimerSession TimeTrackingService::start_timer(const TimerStart& start) {
    // Accepts an empty session as well, because the winner of a race may already have stopped when
    // it is looked up.
    auto already = [&](const std::optional<models::TimerSession>& active) {
        return TimerAlreadyRunningError(
            "Timer already running for task " +
            (active && active->task_id ? active->task_id->str() : std::string("(quick focus session)")));
    };
    // Begun before the check, so that the check, the task lock and both inserts belong to one
    // transaction.
    db_.begin();
    if (auto active = models::find_active_timer(db_, now())) throw already(active);
    // On PostgreSQL a key-share lock keeps the task from being deleted until the transaction ends,
    // yet lets others change its ordinary columns. An empty result means there is no such task.
    if (start.task_id && db_.lock_rows("tasks", {*start.task_id}, db::RowLock::key_share).empty()) {
        throw TimeTrackingError("Task " + start.task_id->str() + " not found");
    }
    // One instant serves both the session and its time entry, so the two start at exactly the same
    // time.
    const auto at = now();
    models::TimerSession s;
    s.task_id = start.task_id;
    s.started_at = at;
    s.status = core::TimerStatus::running;
    s.mode = start.mode;
    s.pomodoro_work_minutes = start.pomodoro_work_minutes;
    s.pomodoro_break_minutes = start.pomodoro_break_minutes;
    try {
        s.insert(db_);
    } catch (const db::DatabaseError& e) {
        if (e.kind() != db::DatabaseError::Kind::unique_violation) throw;
        // Another start got in first: the database's one-active rule refused this one.
        db_.rollback();
        // The rollback has to come first: PostgreSQL refuses further statements in a transaction
        // once one has failed, and this query is needed to name the winning session.
        throw already(models::find_active_timer(db_, now()));
    }
    if (start.task_id) {
        models::TaskTimeEntry e;
        e.task_id = *start.task_id;
        e.started_at = at;
        e.notes = start.entry_notes;
        e.insert(db_);
    }
    log()->info("Started {} timer for {}", s.mode.str(), session_subject(s));
    s.now = at;
    return s;
}

models::TimerSession TimeTrackingService::pause_timer(const std::optional<db::Uuid>& task_id) {
    auto s = require_active("No active timer to pause");
    if (!s.is_running()) throw TimeTrackingError("Timer is not running");
    guard(s, task_id);
    const auto at = now();
    // Banks the stretch that ends here. Started at 10:00:00 and paused at 10:25:30, it adds 1530
    // seconds.
    s.accumulated_seconds += models::whole_seconds_between(s.started_at, at);
    s.paused_at = at;
    s.status = core::TimerStatus::paused;
    s.update(db_);
    s.now = at;
    log()->info("Paused timer: {}", s.describe());
    return s;
}

models::TimerSession TimeTrackingService::resume_timer(const std::optional<db::Uuid>& task_id) {
    auto s = require_active("No active timer to resume");
    // Resuming a running session would move started_at without banking the seconds since then, and
    // they would be lost.
    if (!s.is_paused()) throw TimeTrackingError("Timer is not paused");
    guard(s, task_id);
    const auto at = now();
    // Counting starts afresh from here, so the pause itself is not counted; the earlier stretches
    // are already in accumulated_seconds.
    s.started_at = at;
    s.paused_at = std::nullopt;
    s.status = core::TimerStatus::running;
    s.update(db_);
    s.now = at;
    log()->info("Resumed timer: {}", s.describe());
    return s;
}

TimerStop TimeTrackingService::stop_timer(const std::optional<db::Uuid>& task_id) {
    auto s = require_active("No active timer to stop");
    // Looser than guard: a quick focus session is stopped whatever task id is given.
    if (task_id && s.task_id && *s.task_id != *task_id) throw TimeTrackingError("Active timer is for a different task");
    const auto at = now();
    s.now = at;
    // Taken before the fields below are overwritten, and after now is set, so that the count runs
    // up to the moment of the stop.
    const long long total = s.total_seconds();

    TimerStop out;
    if (s.task_id) {
        // An entry without an end is an open one. Should the task have several, only the one
        // started last is closed.
        auto row = db_.query_one(
            "SELECT t.* FROM task_time_entries t WHERE t.task_id = ? AND t.ended_at IS NULL"
            " ORDER BY t.started_at DESC, t.id LIMIT 1",
            {*s.task_id});
        if (row) {
            auto e = models::task_time_entries_table.from_row(*row);
            e.ended_at = at;
            // The timer's own count, which is shorter than ended_at minus started_at if there was
            // a pause.
            e.duration_seconds = total;
            e.update(db_);
            e.now = at;
            out.time_entry = e;
        }
        // Runs even when no open entry was found. 1530 seconds add 25 minutes; the remaining 30
        // seconds stay only in the stored durations.
        add_task_minutes(*s.task_id, total / 60);
    }
    s.status = core::TimerStatus::stopped;
    s.accumulated_seconds = total;
    s.completed_cycle_seconds = 0;  // now inside the total
    s.update(db_);
    out.session = s;
    out.total_minutes = total / 60;
    log()->info("Stopped timer for {}: {} minutes", session_subject(s), total / 60);
    return out;
}

models::TimerSession TimeTrackingService::complete_pomodoro(const std::optional<db::Uuid>& task_id) {
    auto s = require_active("No active timer");
    if (s.mode != core::TimerMode::pomodoro) throw TimeTrackingError("Timer is not in pomodoro mode");
    guard(s, task_id);
    const auto at = now();
    s.now = at;
    s.pomodoro_count += 1;
    // The finished cycle's seconds stay counted; the phase clock starts again.
    s.completed_cycle_seconds += s.elapsed_seconds();
    // Cleared only after the addition above has used it. Two full cycles of 1500 seconds leave
    // 3000 in completed_cycle_seconds and 0 here.
    s.accumulated_seconds = 0;
    s.started_at = at;
    s.update(db_);
    log()->info("Completed pomodoro {} for {}", s.pomodoro_count, session_subject(s));
    return s;
}

models::TimerSession TimeTrackingService::update_pomodoro_settings(std::optional<long long> work_minutes,
                                                                   std::optional<long long> break_minutes) {
    auto s = require_active("No active timer");
    if (s.mode != core::TimerMode::pomodoro) throw TimeTrackingError("Settings only apply to Pomodoro mode");
    // A length that is not given keeps its value. Both checks throw before the update, so a bad
    // break length leaves a good work length unsaved too.
    if (work_minutes) {
        if (*work_minutes < 1 || *work_minutes > 120) throw TimeTrackingError("Work minutes must be between 1 and 120");
        s.pomodoro_work_minutes = *work_minutes;
    }
    if (break_minutes) {
        if (*break_minutes < 1 || *break_minutes > 60)
            throw TimeTrackingError("Break minutes must be between 1 and 60");
        s.pomodoro_break_minutes = *break_minutes;
    }
    s.update(db_);
    s.now = now();
    return s;
}

// ---------------------------------------------------------------- time entries

std::optional<models::TaskTimeEntry> TimeTrackingService::get_active_entry(const db::Uuid& task_id) {
    auto row = db_.query_one("SELECT t.* FROM task_time_entries t WHERE t.task_id = ? AND t.ended_at IS NULL LIMIT 1",
                             {task_id});
    if (!row) return std::nullopt;
    auto e = models::task_time_entries_table.from_row(*row);
    e.now = now();
    return e;
}

std::vector<models::TaskTimeEntry> TimeTrackingService::get_time_entries(const db::Uuid& task_id) {
    return models::time_entries_of(db_, task_id, now());
}

models::TaskTimeEntry TimeTrackingService::add_manual_entry(const db::Uuid& task_id, long long minutes,
                                                            const std::optional<std::string>& notes,
                                                            const std::optional<db::Timestamp>& started_at) {
    // Locks the task as start_timer does, so that it cannot be deleted on PostgreSQL between this
    // check and the insert.
    if (db_.lock_rows("tasks", {task_id}, db::RowLock::key_share).empty()) {
        throw TimeTrackingError("Task " + task_id.str() + " not found");
    }
    const long long seconds = minutes * 60;
    models::TaskTimeEntry e;
    e.task_id = task_id;
    e.started_at = started_at.value_or(now());
    // Having an end from the beginning, a manual entry does not show up as active. 25 minutes
    // become 1500 seconds after the start.
    e.ended_at = e.started_at + std::chrono::seconds{seconds};
    e.duration_seconds = seconds;
    e.notes = notes;
    e.insert(db_);
    add_task_minutes(task_id, minutes);
    e.now = now();
    log()->info("Added {} minutes to task {}", minutes, task_id.str());
    return e;
}

bool TimeTrackingService::delete_entry(const db::Uuid& entry_id) {
    // Locked before it is read, so the duration taken back from the task is the one the row has
    // when it is deleted.
    if (db_.lock_rows("task_time_entries", {entry_id}).empty()) {
        throw TimeTrackingError("Time entry " + entry_id.str() + " not found", core::ErrorKind::not_found);
    }
    auto e = models::find_time_entry(db_, entry_id, now());
    // Rounds as stop_timer does when adding: an entry of 1530 seconds takes back 25 minutes. An
    // open entry has no duration and takes back nothing.
    if (e->duration_seconds && *e->duration_seconds != 0) add_task_minutes(e->task_id, -(*e->duration_seconds / 60));
    db_.exec("DELETE FROM task_time_entries WHERE id = ?", {entry_id});
    log()->info("Deleted time entry {}", entry_id.str());
    return true;
}

models::TaskTimeEntry TimeTrackingService::update_entry(const db::Uuid& entry_id,
                                                        std::optional<long long> duration_minutes,
                                                        const std::optional<std::string>& notes) {
    if (db_.lock_rows("task_time_entries", {entry_id}).empty()) {
        throw TimeTrackingError("Time entry " + entry_id.str() + " not found", core::ErrorKind::not_found);
    }
    auto e = *models::find_time_entry(db_, entry_id, now());
    if (duration_minutes) {
        // Only the difference goes to the task: from 1500 seconds to 40 minutes adds 15. An entry
        // without a duration counts as 0 and is closed by the new one.
        const long long old = e.duration_seconds.value_or(0) / 60;
        e.duration_seconds = *duration_minutes * 60;
        e.ended_at = e.started_at + std::chrono::seconds{*e.duration_seconds};
        add_task_minutes(e.task_id, *duration_minutes - old);
    }
    if (notes) e.notes = *notes;
    e.update(db_);
    return e;
}

long long TimeTrackingService::calculate_total_time(const db::Uuid& task_id) {
    // Adds up the seconds before dividing: two entries of 90 seconds give 3 minutes, while
    // rounding each one first would give 2.
    return db_.scalar<long long>("SELECT COALESCE(SUM(duration_seconds), 0) FROM task_time_entries WHERE task_id = ?",
                                 {task_id}) /
           60;
}

// Overwrites the task's number, so minutes that came from elsewhere than its entries are dropped.
long long TimeTrackingService::update_task_actual_minutes(const db::Uuid& task_id) {
    const long long total = calculate_total_time(task_id);
    db_.exec("UPDATE tasks SET actual_minutes = ?, updated_at = ? WHERE id = ?",
             {total, db::next_timestamp(), task_id});
    return total;
}

TaskTimerStatus TimeTrackingService::get_timer_status(const db::Uuid& task_id) {
    TaskTimerStatus st;
    // is_timer_for_this_task stays empty without a timer and is false for another task's timer or
    // a quick focus session.
    if (auto s = get_active_timer()) {
        st.has_active_timer = true;
        st.is_timer_for_this_task = s->task_id == task_id;
        if (*st.is_timer_for_this_task) st.session = *s;
    }
    st.has_active_entry = get_active_entry(task_id).has_value();
    return st;
}

std::string TimeTrackingService::task_title(const models::TimerSession& session) {
    if (session.task_id) {
        // A task id whose row no longer exists falls through to the same text as a session without
        // a task.
        if (auto row = db_.query_one("SELECT title FROM tasks WHERE id = ?", {*session.task_id})) {
            return row->get<std::string>(0);
        }
    }
    return "Unknown Task";
}

std::optional<db::Uuid> TimeTrackingService::find_google_task_copy(const std::string& google_task_id) {
    // The CASE puts copies that were not synced last on both databases; by itself, DESC lists
    // nulls first on PostgreSQL and last on SQLite. The id settles ties.
    auto row = db_.query_one(
        "SELECT id FROM tasks WHERE google_task_id = ?"
        " ORDER BY CASE WHEN last_synced_at IS NULL THEN 1 ELSE 0 END, last_synced_at DESC,"
        " updated_at DESC, id LIMIT 1",
        {google_task_id});
    if (!row) return std::nullopt;
    return row->get<db::Uuid>(0);
}

}  // namespace qv::services
