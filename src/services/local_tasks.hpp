#pragma once
// The local task system: task lists (ordering, the default list), the one
// filtered task query behind every task listing, task creation, changes,
// status changes, moves and deletion, subtasks, contact reminders (tasks
// linked to a person), search and the dashboard summary. Google copies in the
// same tables are treated like local rows.
//
// Bound to the request's session; writes are committed by the request (the
// transaction rule). "Today" is the server's local date by the given clock.
//
//   auto svc = services::get_local_tasks_service(db, ctx.clock());
//   services::TaskQuery q;
//   q.status = {"completed"};
//   auto done = svc.get_tasks(q);
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "db/session.hpp"
#include "models/task.hpp"

namespace qv::services {

// "Cannot delete the default task list", "Person {id} not found", and the
// references a new task names that do not exist (400).
class LocalTasksServiceError : public core::Error {
public:
    explicit LocalTasksServiceError(const std::string& detail, core::ErrorKind kind = core::ErrorKind::invalid)
        : core::Error(kind, detail) {}
};
// "Task {task_id} not found" (404).
class TaskNotFoundError : public LocalTasksServiceError {
public:
    explicit TaskNotFoundError(const db::Uuid& id)
        : LocalTasksServiceError("Task " + id.str() + " not found", core::ErrorKind::not_found) {}
};
// "Task list {list_id} not found" (404).
class TaskListNotFoundError : public LocalTasksServiceError {
public:
    explicit TaskListNotFoundError(const db::Uuid& id)
        : LocalTasksServiceError("Task list " + id.str() + " not found", core::ErrorKind::not_found) {}
};

// The filters of the task query; an empty or unset filter is not applied.
struct TaskQuery {
    std::optional<db::Uuid> list_id;
    std::vector<std::string> status;    // any of these; none: open tasks unless include_completed
    std::vector<std::string> priority;  // any of these
    std::optional<db::Uuid> person_id;
    std::optional<db::Uuid> organization_id;
    std::optional<db::Date> due_before;  // due on or before
    std::optional<db::Date> due_after;   // due on or after
    bool include_completed = false;
    std::optional<db::Uuid> parent_id;        // only the direct subtasks of this task
    bool top_level_only = true;               // without parent_id: only tasks without a parent
    std::optional<std::string> search_query;  // title or notes contain it, any case
    std::optional<long long> limit;           // 0 or unset: all
    long long offset = 0;                     // tasks passed over first
};

// A change of a task: a field left unset is unchanged; for the five that can
// be cleared, a set field holding nothing clears the column.
template <class T>
using Change = std::optional<std::optional<T>>;
struct TaskChanges {
    std::optional<std::string> title;
    std::optional<std::string> notes;
    std::optional<std::string> priority;
    Change<db::Date> due_date;
    Change<db::Time> due_time;
    Change<long long> estimated_minutes;
    Change<db::Uuid> person_id;
    Change<db::Uuid> organization_id;
};

struct TaskDashboardSummary {
    long long overdue_count = 0;
    long long due_today_count = 0;
    long long in_progress_count = 0;
    long long total_pending = 0;
    std::vector<models::Task> priority_tasks;  // at most 10
};

class LocalTasksService {
public:
    LocalTasksService(db::Session& db, const core::Clock& clock) : db_(db), clock_(clock) {}

    // The server's local date, and the current UTC time.
    db::Date today() const;
    db::Timestamp now() const;

    // ---- lists
    std::vector<models::TaskList> get_task_lists();
    models::TaskList get_task_list(const db::Uuid& list_id);
    std::optional<models::TaskList> get_default_task_list();
    models::TaskList create_task_list(const std::string& name, const std::optional<std::string>& color = std::nullopt,
                                      const std::optional<std::string>& icon = std::nullopt);
    // Each value that is set replaces the stored one (an empty text too).
    models::TaskList update_task_list(const db::Uuid& list_id, const std::optional<std::string>& name,
                                      const std::optional<std::string>& color, const std::optional<std::string>& icon);
    bool delete_task_list(const db::Uuid& list_id);
    // Positions from 0 in the given order; lists not named keep theirs, unknown ids are passed over.
    void reorder_task_lists(const std::vector<db::Uuid>& list_ids);

    // ---- tasks
    std::vector<models::Task> get_tasks(const TaskQuery& query);
    models::Task get_task(const db::Uuid& task_id);
    // Creates a pending task from the given values (title, list, notes,
    // priority, due date and time, estimate, person, organization, parent):
    // without a list in the default list when there is one; positioned last in its list.
    models::Task create_task(models::Task values);
    models::Task update_task(const db::Uuid& task_id, const TaskChanges& changes);
    bool delete_task(const db::Uuid& task_id);
    models::Task move_task(const db::Uuid& task_id, const db::Uuid& target_list_id);
    models::Task complete_task(const db::Uuid& task_id);
    models::Task uncomplete_task(const db::Uuid& task_id);
    models::Task start_task(const db::Uuid& task_id);
    models::Task cancel_task(const db::Uuid& task_id);

    // ---- subtasks
    std::vector<models::Task> get_subtasks(const db::Uuid& parent_id);
    models::Task create_subtask(const db::Uuid& parent_id, const std::string& title,
                                const std::optional<std::string>& notes, const std::string& priority,
                                const std::optional<db::Date>& due_date);

    // ---- views
    std::vector<models::Task> get_tasks_by_person(const db::Uuid& person_id);
    std::vector<models::Task> get_tasks_by_organization(const db::Uuid& organization_id);
    std::vector<models::Task> get_overdue_tasks(long long offset = 0, std::optional<long long> limit = std::nullopt);
    std::vector<models::Task> get_tasks_due_today(long long offset = 0, std::optional<long long> limit = std::nullopt);
    std::vector<models::Task> get_tasks_due_this_week();
    std::vector<models::Task> search_tasks(const std::string& query, long long limit = 50);

    // ---- contact reminders
    // A task linked to the person, titled "Check in with <full name>" without
    // a title; with a rule (checked first) it is a recurring template.
    models::Task create_contact_reminder(const db::Uuid& person_id, const std::optional<std::string>& title,
                                         const std::optional<db::Date>& due_date,
                                         const std::optional<std::string>& notes,
                                         const std::optional<std::string>& recurrence_rule);
    std::vector<models::Task> get_contact_reminders(const db::Uuid& person_id, bool include_completed = false);
    std::vector<models::Task> get_overdue_contact_reminders();
    std::vector<models::Task> get_upcoming_contact_reminders(long long days = 7);

    TaskDashboardSummary get_dashboard_summary();

    // The position a new task takes in `list_id` (or among the tasks without a list).
    long long next_task_position(const std::optional<db::Uuid>& list_id);
    // Refuses the list, person, organization or parent a task names when the
    // row does not exist (400), and holds the rows until the request ends.
    void check_references(const models::Task& t);

private:
    models::Task set_status(const db::Uuid& task_id, core::TaskStatus status, bool set_completed, bool clear_completed,
                            const char* verb);

    db::Session& db_;
    const core::Clock& clock_;
};

LocalTasksService get_local_tasks_service(db::Session& db, const core::Clock& clock);

}  // namespace qv::services
