/*
 * Describes as data what task, timer and time-entry requests may carry and what the responses
 * contain. Request shapes pick columns of a table record and attach checks, extras describe
 * request fields kept apart from those shapes, and response shapes mix column names with small
 * functions that compute a value from the loaded object. Both update shapes are derived from their
 * create shapes instead of being written out again. The computed values rely on what the object
 * already holds, so tasks and lists should come from the loading queries, which fill in names,
 * counts and the reference date.
 */
#include "models/task_schemas.hpp"

#include <array>
#include <limits>

namespace qv::models::schemas {

using db::in;
using db::Json;

namespace {

// Copies the enum's texts into strings of their own, in the order core::values gives them.
template <class E>
std::vector<std::string> values_of() {
    std::vector<std::string> out;
    for (auto v : core::values<E>()) out.emplace_back(v);
    return out;
}

// Integer columns hold 32 bits: minutes at least 0 and at most that.
constexpr long long kMaxInt = std::numeric_limits<int>::max();

// An empty optional becomes JSON null, not 0 or an empty text, which are values in their own
// right: no estimate differs from an estimate of 0 minutes.
Json opt_json(const std::optional<long long>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Built at the first call, and only once even if several threads arrive together. Being local to
// the function, the list is also ready for a caller that runs while other source files still
// initialise their globals.
const std::vector<std::string>& TaskStatusValues() {
    static const auto v = values_of<core::TaskStatus>();
    return v;
}
// TaskCreate and RecurringTaskCreate both check against this list, so a priority added to
// core::values is accepted by the two alike.
const std::vector<std::string>& TaskPriorityValues() {
    static const auto v = values_of<core::TaskPriority>();
    return v;
}
// The mode check of both timer requests uses this list.
const std::vector<std::string>& TimerModeValues() {
    static const auto v = values_of<core::TimerMode>();
    return v;
}

// ---------------------------------------------------------------- lists

const db::RequestShape<TaskList>& TaskListCreate() {
    // Takes the name and the looks of a list only. sort_order, is_default and the Google columns
    // are not part of it, so they have to be set by code and not by the request body.
    static const db::RequestShape<TaskList> s{task_lists_table,
                                              "TaskListCreate",
                                              {
                                                  in("name").required().not_null().min_chars(1),
                                                  in("color"),
                                                  in("icon"),
                                              }};
    return s;
}

const db::RequestShape<TaskList>& TaskListUpdate() {
    // Starts from the create shape without a selection of fields, unlike TaskUpdate, so a field
    // added to TaskListCreate has to make sense for edits too.
    static const auto s = TaskListCreate().update("TaskListUpdate");
    return s;
}

// list_ids is no column of task_lists, so it cannot be part of a shape, which is tied to the
// table's record.
std::span<const db::Extra> TaskListReorderRequest() {
    // The array has to be static: the returned span only points at the elements, and a plain local
    // would be gone on return. The braces stand for the std::array, the array inside it and the
    // one Extra.
    static const std::array<db::Extra, 1> e{{{"list_ids", db::Extra::Type::uuid_list, true}}};
    return e;
}

const db::ResponseShape<TaskList>& TaskListResponse() {
    // The counts are computed entries because they have no column. A TaskList that did not come
    // from find or all reports whatever it was built with, normally 0.
    static const db::ResponseShape<TaskList> s{
        task_lists_table,
        {
            "id",
            "name",
            "color",
            "icon",
            "sort_order",
            "google_list_id",
            "is_synced_to_google",
            "is_default",
            {"task_count", [](const TaskList& l) { return Json(l.task_count); }},
            {"pending_count", [](const TaskList& l) { return Json(l.pending_count); }},
            {"completed_count", [](const TaskList& l) { return Json(l.completed_count); }},
            "created_at",
            "updated_at",
        }};
    return s;
}

// ---------------------------------------------------------------- tasks

const db::RequestShape<Task>& TaskCreate() {
    // status, actual_minutes and the recurrence and sync columns are not accepted, so a Task built
    // from this keeps its own defaults for them, such as pending and 0 minutes. An estimate of 0
    // passes; 2147483648 is one more than the upper bound and does not.
    static const db::RequestShape<Task> s{tasks_table,
                                          "TaskCreate",
                                          {
                                              in("title").required().not_null().min_chars(1),
                                              in("task_list_id"),
                                              in("notes"),
                                              in("priority").choices(TaskPriorityValues()),
                                              in("due_date"),
                                              in("due_time"),
                                              in("estimated_minutes").range(0, kMaxInt),
                                              in("person_id"),
                                              in("organization_id"),
                                              in("parent_task_id"),
                                          }};
    return s;
}

const db::RequestShape<Task>& TaskUpdate() {
    // Eight of the ten fields of TaskCreate. task_list_id and parent_task_id are left out, so an
    // ordinary edit cannot move a task to another list or under another parent.
    static const auto s = TaskCreate().update("TaskUpdate", {"title", "notes", "priority", "due_date", "due_time",
                                                             "estimated_minutes", "person_id", "organization_id"});
    return s;
}

std::span<const db::Extra> TaskUpdateExtras() {
    using T = db::Extra::Type;
    // Each flag goes with one nullable column that TaskUpdate also takes: due_date, due_time,
    // person_id and organization_id. notes and estimated_minutes are nullable as well but have no
    // flag here.
    static const std::array<db::Extra, 4> e{{
        {"clear_due_date", T::boolean},
        {"clear_due_time", T::boolean},
        {"clear_person", T::boolean},
        {"clear_organization", T::boolean},
    }};
    return e;
}

// The target has a name of its own, not the column's task_list_id, so it is read as an extra and
// the handler has to carry it over to the task.
std::span<const db::Extra> TaskMoveRequest() {
    static const std::array<db::Extra, 1> e{{{"target_list_id", db::Extra::Type::uuid, true}}};
    return e;
}

const db::ResponseShape<Task>& TaskResponse() {
    // Needs a Task loaded by query_tasks or find_task: is_overdue and is_due_today compare with
    // the date stored in the task, and the names and counts are filled only there. actual_minutes
    // and total_time_spent can differ: with 45 stored minutes and entries of 1500 seconds the
    // response shows 45 and 25. time_remaining and progress_percent follow the second of these.
    static const db::ResponseShape<Task> s{
        tasks_table,
        {
            "id",
            "task_list_id",
            "title",
            "notes",
            "status",
            "priority",
            "due_date",
            "due_time",
            "estimated_minutes",
            "actual_minutes",
            "person_id",
            "organization_id",
            "parent_task_id",
            "google_task_id",
            "google_list_id",
            "is_synced_to_google",
            "last_synced_at",
            "sync_conflict",
            "is_recurring_template",
            "recurrence_rule",
            "recurrence_parent_id",
            "next_occurrence_date",
            "sort_order",
            "created_at",
            "updated_at",
            "completed_at",
            {"is_overdue", [](const Task& t) { return Json(t.is_overdue()); }},
            {"is_due_today", [](const Task& t) { return Json(t.is_due_today()); }},
            {"total_time_spent", [](const Task& t) { return Json(t.total_time_spent()); }},
            {"time_remaining", [](const Task& t) { return opt_json(t.time_remaining()); }},
            {"progress_percent", [](const Task& t) { return opt_json(t.progress_percent()); }},
            {"subtask_count", [](const Task& t) { return Json(t.subtask_count); }},
            {"completed_subtask_count", [](const Task& t) { return Json(t.completed_subtask_count); }},
            {"contact_name", [](const Task& t) { return opt_json(t.contact_name()); }},
            {"task_list_name", [](const Task& t) { return opt_json(t.task_list_name); }},
            {"person_name", [](const Task& t) { return opt_json(t.person_name); }},
            {"organization_name", [](const Task& t) { return opt_json(t.organization_name); }},
        }};
    return s;
}

const db::ResponseShape<Task>& ContactReminderResponse() {
    // A reminder is an ordinary task shown with fewer fields. person_name and is_overdue still
    // depend on the loaded name and date, so the task has to come from the task query here too.
    static const db::ResponseShape<Task> s{tasks_table,
                                           {
                                               "id",
                                               "title",
                                               "notes",
                                               "due_date",
                                               "status",
                                               "is_recurring_template",
                                               "recurrence_rule",
                                               "person_id",
                                               {"person_name", [](const Task& t) { return opt_json(t.person_name); }},
                                               {"is_overdue", [](const Task& t) { return Json(t.is_overdue()); }},
                                               "created_at",
                                           }};
    return s;
}

// ---------------------------------------------------------------- recurrence and reminders

const db::RequestShape<Task>& RecurringTaskCreate() {
    // The column recurrence_rule is nullable because ordinary tasks have no rule, so the demand
    // for one has to be made here. due_date, due_time and parent_task_id are not accepted.
    static const db::RequestShape<Task> s{tasks_table,
                                          "RecurringTaskCreate",
                                          {
                                              in("title").required().not_null().min_chars(1),
                                              in("task_list_id"),
                                              in("notes"),
                                              in("priority").choices(TaskPriorityValues()),
                                              in("estimated_minutes").range(0, kMaxInt),
                                              in("person_id"),
                                              in("organization_id"),
                                              in("recurrence_rule").required().not_null(),
                                          }};
    return s;
}

// tasks has no start_date column, so the date arrives beside RecurringTaskCreate and the handler
// has to turn it into what is stored.
std::span<const db::Extra> RecurringTaskExtras() {
    static const std::array<db::Extra, 1> e{{{"start_date", db::Extra::Type::date, true}}};
    return e;
}

const db::RequestShape<Task>& MakeRecurringRequest() {
    // Accepts the rule alone, so the title, priority and links of the task cannot be changed along
    // with it.
    static const db::RequestShape<Task> s{tasks_table,
                                          "MakeRecurringRequest",
                                          {
                                              in("recurrence_rule").required().not_null(),
                                          }};
    return s;
}

const db::RequestShape<Task>& ReminderCreate() {
    // The title may be null here although its column is not nullable, so one must be filled in
    // before the row is written. person_id is not accepted either; a link to a person has to be
    // set by the caller.
    static const db::RequestShape<Task> s{tasks_table,
                                          "ReminderCreate",
                                          {
                                              in("title").nullable(),
                                              in("due_date"),
                                              in("notes"),
                                              in("recurrence_rule"),
                                          }};
    return s;
}

// ---------------------------------------------------------------- timers

const db::RequestShape<TimerSession>& TimerStartRequest() {
    // No field is required, but one that is sent may not be null. The ranges include their ends:
    // work may last 1 to 120 minutes and a break 1 to 60, so a phase of 0 minutes is refused.
    static const db::RequestShape<TimerSession> s{timer_sessions_table,
                                                  "TimerStartRequest",
                                                  {
                                                      in("mode").not_null().choices(TimerModeValues()),
                                                      in("pomodoro_work_minutes").not_null().range(1, 120),
                                                      in("pomodoro_break_minutes").not_null().range(1, 60),
                                                  }};
    return s;
}

const db::RequestShape<TimerSession>& GoogleTaskTimerRequest() {
    // The same three checks as in TimerStartRequest, written out separately: a changed range has
    // to be changed in both places to stay equal.
    static const db::RequestShape<TimerSession> s{timer_sessions_table,
                                                  "GoogleTaskTimerRequest",
                                                  {
                                                      in("mode").not_null().choices(TimerModeValues()),
                                                      in("pomodoro_work_minutes").not_null().range(1, 120),
                                                      in("pomodoro_break_minutes").not_null().range(1, 60),
                                                  }};
    return s;
}

std::span<const db::Extra> GoogleTaskTimerExtras() {
    using T = db::Extra::Type;
    // The task is named by Google's own id, which is text, and not by a local uuid as in
    // TaskMoveRequest.
    static const std::array<db::Extra, 2> e{{
        {"google_task_id", T::text, true},
        {"google_task_title", T::text, false, true},
    }};
    return e;
}

const db::ResponseShape<TimerSession>& TimerSessionResponse() {
    // The entries with a function ask the session's methods when the response is made instead of
    // naming a column. The phase and the remaining seconds come from two separate calls of
    // pomodoro(); the phase is turned into a std::string for the JSON value.
    static const db::ResponseShape<TimerSession> s{
        timer_sessions_table,
        {
            "id",
            "task_id",
            "started_at",
            "paused_at",
            "accumulated_seconds",
            "status",
            "mode",
            "pomodoro_count",
            "pomodoro_work_minutes",
            "pomodoro_break_minutes",
            {"elapsed_seconds", [](const TimerSession& t) { return Json(t.elapsed_seconds()); }},
            {"elapsed_minutes", [](const TimerSession& t) { return Json(t.elapsed_minutes()); }},
            {"elapsed_formatted", [](const TimerSession& t) { return Json(t.elapsed_formatted()); }},
            {"is_running", [](const TimerSession& t) { return Json(t.is_running()); }},
            {"is_paused", [](const TimerSession& t) { return Json(t.is_paused()); }},
            {"is_active", [](const TimerSession& t) { return Json(t.is_active()); }},
            {"pomodoro_phase", [](const TimerSession& t) { return Json(std::string(t.pomodoro().phase)); }},
            {"pomodoro_remaining_seconds", [](const TimerSession& t) { return Json(t.pomodoro().remaining_seconds); }},
            "updated_at",
        }};
    return s;
}

// ---------------------------------------------------------------- time entries

const db::RequestShape<TaskTimeEntry>& TaskTimeEntryCreate() {
    // No field is required, so an empty body passes this shape. task_id and duration_seconds are
    // not accepted: the task has to come from elsewhere, and a length is given in minutes through
    // TaskTimeEntryExtras.
    static const db::RequestShape<TaskTimeEntry> s{task_time_entries_table,
                                                   "TaskTimeEntryCreate",
                                                   {
                                                       in("started_at").nullable(),
                                                       in("ended_at"),
                                                       in("notes"),
                                                   }};
    return s;
}

std::span<const db::Extra> TaskTimeEntryExtras() {
    // The upper bound keeps the length within 32 bits once it is turned into seconds: 2147483647 /
    // 60 is 35791394, and that times 60 is 2147483640. One minute more would give 2147483700,
    // which no longer fits.
    static const std::array<db::Extra, 1> e{{
        {"duration_minutes", db::Extra::Type::integer, false, true, 0, kMaxInt / 60},
    }};
    return e;
}

const db::ResponseShape<TaskTimeEntry>& TaskTimeEntryResponse() {
    // duration_seconds is the stored column, the same one load_counts sums for a task's total; the
    // minutes and the formatted text come from the entry's methods and are not columns to write
    // back.
    static const db::ResponseShape<TaskTimeEntry> s{
        task_time_entries_table,
        {
            "id",
            "task_id",
            "started_at",
            "ended_at",
            "duration_seconds",
            {"duration_minutes", [](const TaskTimeEntry& e) { return Json(e.duration_minutes()); }},
            {"duration_formatted", [](const TaskTimeEntry& e) { return Json(e.duration_formatted()); }},
            "notes",
            {"is_active", [](const TaskTimeEntry& e) { return Json(e.is_active()); }},
            "created_at",
        }};
    return s;
}

}  // namespace qv::models::schemas
