#pragma once
// Task lists and tasks: local lists and tasks (subtasks, contact reminders,
// recurring templates and their occurrences) and the copies of Google task
// lists and tasks that the Google pull writes into the same tables.
//
// A list owns its tasks and a task its subtasks and time entries (the
// database deletes them with it); deleting a template clears the template link
// of its occurrences; deleting a person or organization clears the task's link.
//
//   auto rows = models::query_tasks(db, "WHERE t.person_id = ?", {id}, " ORDER BY …", today);
//   rows[0].total_time_spent();
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/record.hpp"
#include "db/session.hpp"
#include "models/task_values.hpp"

namespace qv::models {

inline constexpr std::string_view DEFAULT_TASK_LIST_COLOR = "#3B82F6";

struct TaskList {
    db::Uuid id{};
    std::string name{};
    std::optional<std::string> color{std::string(DEFAULT_TASK_LIST_COLOR)};
    std::optional<std::string> icon{};
    long long sort_order = 0;
    std::optional<std::string> google_list_id{};
    bool is_synced_to_google = false;
    bool is_default = false;
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    // Counted with the row by the list queries: all tasks of the list (any
    // status, subtasks and templates included), the pending ones (in_progress
    // not counted) and the completed ones.
    long long task_count = 0;
    long long pending_count = 0;
    long long completed_count = 0;

    // The list's name and task count, for log lines.
    std::string describe() const;

    static std::optional<TaskList> find(db::Session& db, const db::Uuid& id);
    // Every list, by sort_order, then name.
    static std::vector<TaskList> all(db::Session& db);
    void insert(db::Session& db);
    // Also renews updated_at.
    bool update(db::Session& db);
};
extern const db::Record<TaskList> task_lists_table;

struct Task {
    db::Uuid id{};
    std::optional<db::Uuid> task_list_id{};
    std::string title{};
    std::optional<std::string> notes{};
    core::EnumOrText<core::TaskStatus> status{core::TaskStatus::pending};
    core::EnumOrText<core::TaskPriority> priority{core::TaskPriority::normal};
    std::optional<db::Date> due_date{};
    std::optional<db::Time> due_time{};
    std::optional<long long> estimated_minutes{};
    long long actual_minutes = 0;
    std::optional<db::Uuid> person_id{};
    std::optional<db::Uuid> organization_id{};
    std::optional<db::Uuid> parent_task_id{};
    std::optional<std::string> google_task_id{};
    std::optional<std::string> google_list_id{};
    bool is_synced_to_google = false;
    std::optional<db::Timestamp> last_synced_at{};
    bool sync_conflict = false;
    bool is_recurring_template = false;
    std::optional<std::string> recurrence_rule{};
    std::optional<db::Uuid> recurrence_parent_id{};
    std::optional<db::Date> next_occurrence_date{};
    long long sort_order = 0;
    db::Timestamp created_at{};
    db::Timestamp updated_at{};
    std::optional<db::Timestamp> completed_at{};

    // Loaded with the row by query_tasks: the names of the linked list,
    // person and organization, the direct subtasks, the time entries.
    std::optional<std::string> task_list_name{};
    std::optional<std::string> person_name{};
    std::optional<std::string> organization_name{};
    long long subtask_count = 0;
    long long completed_subtask_count = 0;
    long long time_entry_count = 0;
    long long time_entry_seconds = 0;  // over the entries with a duration
    // The date the due-date values were taken against (the server's local today).
    db::Date today{};

    bool is_open() const { return is_open_status(status.str()); }
    bool is_overdue() const { return task_is_overdue(due_date, status.str(), today); }
    bool is_due_today() const { return task_is_due_today(due_date, today); }
    bool is_due_this_week() const { return task_is_due_this_week(due_date, today); }
    long long total_time_spent() const;
    std::optional<long long> time_remaining() const {
        return task_time_remaining(estimated_minutes, total_time_spent());
    }
    std::optional<long long> progress_percent() const {
        return task_progress_percent(estimated_minutes, total_time_spent());
    }
    // The person's full name, else the organization's name, else nothing.
    std::optional<std::string> contact_name() const { return person_name ? person_name : organization_name; }
    int priority_rank() const { return priority_order(priority.str()); }
    // The title and status, for log lines.
    std::string describe() const;

    void insert(db::Session& db);
    // Also renews updated_at.
    bool update(db::Session& db);
};
extern const db::Record<Task> tasks_table;

// The tasks matching `where` (a clause over the alias t, or empty), each with
// its list, person and organization names and its subtask and time-entry
// counts, in `order` (an ORDER BY … LIMIT … clause, or empty). The due-date
// values are taken against `today`.
//
// `walk_order_index`: the order is TASK_ORDER and no filter narrows the rows
// much; SQLite then walks ix_tasks_order and stops at the limit (its planner
// would take a status or parent index and sort every match instead).
std::vector<Task> query_tasks(db::Session& db, std::string_view where, const db::Params& params, std::string_view order,
                              db::Date today, bool walk_order_index = false);
std::optional<Task> find_task(db::Session& db, const db::Uuid& id, db::Date today);

// The priority rank in SQL (urgent 0, high 1, normal and anything else 2, low 3).
inline constexpr std::string_view TASK_PRIORITY_RANK_SQL =
    "(CASE priority WHEN 'urgent' THEN 0 WHEN 'high' THEN 1 WHEN 'low' THEN 3 ELSE 2 END)";
// ORDER BY of the task query: priority rank (urgent first), due date with
// undated tasks last, sort_order, newest first, then id so that ties never
// move: the order of the index ix_tasks_order, so that a listing with a
// limit walks the index (ix_tasks_order) and stops early.
inline constexpr std::string_view TASK_ORDER =
    " ORDER BY (CASE t.priority WHEN 'urgent' THEN 0 WHEN 'high' THEN 1 WHEN 'low' THEN 3 ELSE 2 END),"
    " (CASE WHEN t.due_date IS NULL THEN 1 ELSE 0 END), t.due_date, t.sort_order, t.created_at DESC, t.id";
// The number of tasks per status and due date (undated tasks under
// TASK_UNDATED_KEY), kept by triggers on tasks, so that the dashboard's counts
// read a few hundred rows instead of scanning every open task.
extern const db::Table task_due_counts_table;
inline constexpr std::string_view TASK_UNDATED_KEY = "9999-12-31";
// Fills task_due_counts from the tasks table (after the triggers first exist).
void rebuild_task_due_counts(db::Session& db);

// The search index of task titles and notes (SQLite: a trigram FTS5 table
// over tasks kept in step by triggers), created once; rows stored before are
// indexed then; and the triggers that keep task_due_counts. Nothing on
// PostgreSQL, whose migrations add trigram indexes and the count triggers.
void finish_task_schema(db::Session& db);

// The open statuses in SQL.
inline constexpr std::string_view OPEN_STATUSES_SQL = "('pending', 'in_progress')";

}  // namespace qv::models
