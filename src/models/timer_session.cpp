/*
 * Maps timer sessions and task time entries to their tables and loads them back as objects ready
 * for computing. Each finder converts a row with the table's from_row() and then sets `now`, which
 * is no column but is what the elapsed and duration methods measure running time against. Callers
 * therefore pass one time in, and values read from the same object agree with each other. insert()
 * and update() hand the object to its table record and do not commit here.
 */
#include "models/timer_session.hpp"

#include <fmt/format.h>

namespace qv::models {

using db::field;
using db::OnDelete;

// The column defaults match the member initialisers in the struct, including the 25 and 5 minute
// constants, so they need to be changed together. `now` is left out because it is a reading time,
// not stored state.
const db::Record<TimerSession> timer_sessions_table{
    "timer_sessions",
    {
        field("id", &TimerSession::id, db::GUID).primary_key().default_new_uuid(),
        field("task_id", &TimerSession::task_id, db::GUID).references("tasks", "id", OnDelete::Cascade),
        field("started_at", &TimerSession::started_at, db::TimestampTz).not_null(),
        field("paused_at", &TimerSession::paused_at, db::TimestampTz),
        field("accumulated_seconds", &TimerSession::accumulated_seconds, db::Integer).not_null().default_value(0),
        field("status", &TimerSession::status, db::EnumString()).not_null().default_value("stopped"),
        field("mode", &TimerSession::mode, db::EnumString()).not_null().default_value("standard"),
        field("pomodoro_count", &TimerSession::pomodoro_count, db::Integer).not_null().default_value(0),
        field("pomodoro_work_minutes", &TimerSession::pomodoro_work_minutes, db::Integer).not_null().default_value(25),
        field("pomodoro_break_minutes", &TimerSession::pomodoro_break_minutes, db::Integer).not_null().default_value(5),
        field("updated_at", &TimerSession::updated_at, db::TimestampTz).updated_stamp(),
        field("completed_cycle_seconds", &TimerSession::completed_cycle_seconds, db::Integer)
            .not_null()
            .default_value(0),
    },
    {
        // One active session in the whole database: the expression is the same
        // (true) for every running or paused row, so a second one is refused.
        db::unique_index("uq_timer_sessions_one_active", {"(status IN ('running', 'paused'))"},
                         "status IN ('running', 'paused')"),
    }};

// A null ended_at is what marks an entry as open; is_active() looks at nothing else, not even
// duration_seconds.
const db::Record<TaskTimeEntry> task_time_entries_table{
    "task_time_entries",
    {
        field("id", &TaskTimeEntry::id, db::GUID).primary_key().default_new_uuid(),
        field("task_id", &TaskTimeEntry::task_id, db::GUID).not_null().references("tasks", "id", OnDelete::Cascade),
        field("started_at", &TaskTimeEntry::started_at, db::TimestampTz).not_null(),
        field("ended_at", &TaskTimeEntry::ended_at, db::TimestampTz),
        field("duration_seconds", &TaskTimeEntry::duration_seconds, db::Integer),
        field("notes", &TaskTimeEntry::notes, db::Text),
        field("created_at", &TaskTimeEntry::created_at, db::TimestampTz).created_stamp(),
    }};

// ---------------------------------------------------------------- sessions

std::string TimerSession::describe() const {
    return fmt::format("<TimerSession {} {}>", status.str(), elapsed_formatted());
}

void TimerSession::insert(db::Session& db) { timer_sessions_table.insert(db, *this); }
bool TimerSession::update(db::Session& db) { return timer_sessions_table.update(db, *this); }

namespace {

// `where` is joined into the SQL text as it stands, so it must be a fixed clause from this code,
// with values passed through `params`.
std::optional<TimerSession> one_session(db::Session& db, std::string_view where, const db::Params& params,
                                        db::Timestamp now) {
    auto row = db.query_one("SELECT t.* FROM timer_sessions t " + std::string(where), params);
    if (!row) return std::nullopt;
    auto s = timer_sessions_table.from_row(*row);
    // Without this, `now` would stay at its default, the epoch, and a running session would report
    // only its accumulated seconds, since whole_seconds_between() gives 0 when the end is not
    // after the start.
    s.now = now;
    return s;
}

}  // namespace

std::optional<TimerSession> find_active_timer(db::Session& db, db::Timestamp now) {
    // No ordering is needed, as the unique index lets at most one row match. The status list must
    // stay the same as in that index and in is_active().
    return one_session(db, "WHERE t.status IN ('running', 'paused')", {}, now);
}

std::optional<TimerSession> find_timer(db::Session& db, const db::Uuid& id, db::Timestamp now) {
    return one_session(db, "WHERE t.id = ?", {id}, now);
}

// ---------------------------------------------------------------- time entries

long long TaskTimeEntry::duration_minutes() const {
    // A stored non-zero duration wins even while the entry is open. Otherwise an open entry is
    // measured up to `now`, and a closed one with a null or zero duration gives 0. Whole minutes
    // only: 119 seconds give 1.
    if (duration_seconds && *duration_seconds != 0) return *duration_seconds / 60;
    if (is_active()) return whole_seconds_between(started_at, now) / 60;
    return 0;
}

std::string TaskTimeEntry::duration_formatted() const {
    // Here the open state is tested first, unlike in duration_minutes(): an open entry shows its
    // live time even if a duration is stored. A closed entry without a duration shows "00:00".
    if (is_active()) return format_duration(whole_seconds_between(started_at, now));
    return format_duration(duration_seconds.value_or(0));
}

std::string TaskTimeEntry::describe() const {
    // The minutes are those of duration_minutes(), so a closed entry of 59 seconds reads "0min".
    return fmt::format("<TaskTimeEntry {} {}>", task_id.str(),
                       is_active() ? std::string("active") : fmt::format("{}min", duration_minutes()));
}

void TaskTimeEntry::insert(db::Session& db) { task_time_entries_table.insert(db, *this); }
bool TaskTimeEntry::update(db::Session& db) { return task_time_entries_table.update(db, *this); }

std::optional<TaskTimeEntry> find_time_entry(db::Session& db, const db::Uuid& id, db::Timestamp now) {
    auto row = db.query_one("SELECT t.* FROM task_time_entries t WHERE t.id = ?", {id});
    if (!row) return std::nullopt;
    auto e = task_time_entries_table.from_row(*row);
    e.now = now;
    return e;
}

std::vector<TaskTimeEntry> time_entries_of(db::Session& db, const db::Uuid& task_id, db::Timestamp now) {
    std::vector<TaskTimeEntry> out;
    // The id settles entries with the same start, so the order does not change between calls.
    for (const auto& r : db.query("SELECT t.* FROM task_time_entries t WHERE t.task_id = ? "
                                  "ORDER BY t.started_at DESC, t.id",
                                  {task_id})) {
        auto e = task_time_entries_table.from_row(r);
        // Every entry gets the same reading time, so the durations in one list can be compared and
        // added up.
        e.now = now;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace qv::models
