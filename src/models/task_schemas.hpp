#pragma once
// The request and response shapes of the task API, declared on the task,
// list, timer and time-entry records (db/shape.hpp). A body that breaks its
// shape answers 422 with the list of failed fields and changes nothing.
//
//   auto [in, extra] = schemas::TaskUpdate().read(req.json(), schemas::TaskUpdateExtras());
//   if (extra.flag("clear_due_date")) …
//   return web::json(schemas::TaskResponse().to_json(task));
//
// Fields that are no column of the record (clear flags, a move target, a list
// of identifiers, a start date, minutes of a time entry, the Google task of a
// focus timer) are the shape's extras.
#include <span>
#include <string>
#include <vector>

#include "db/shape.hpp"
#include "models/task.hpp"
#include "models/timer_session.hpp"

namespace qv::models::schemas {

// TaskStatusEnum, TaskPriorityEnum, TimerModeEnum: the value texts.
const std::vector<std::string>& TaskStatusValues();
const std::vector<std::string>& TaskPriorityValues();
const std::vector<std::string>& TimerModeValues();

const db::RequestShape<TaskList>& TaskListCreate();
const db::RequestShape<TaskList>& TaskListUpdate();
// TaskListReorderRequest: list_ids, "List IDs in desired order".
std::span<const db::Extra> TaskListReorderRequest();
const db::ResponseShape<TaskList>& TaskListResponse();

const db::RequestShape<Task>& TaskCreate();
const db::RequestShape<Task>& TaskUpdate();
// clear_due_date, clear_due_time, clear_person, clear_organization.
std::span<const db::Extra> TaskUpdateExtras();
// target_list_id.
std::span<const db::Extra> TaskMoveRequest();
// The 37 keys: the columns, the computed values, the linked names.
const db::ResponseShape<Task>& TaskResponse();
const db::ResponseShape<Task>& ContactReminderResponse();

// recurrence_rule ("RRULE format string") and, as an extra, start_date ("First occurrence date").
const db::RequestShape<Task>& RecurringTaskCreate();
std::span<const db::Extra> RecurringTaskExtras();
const db::RequestShape<Task>& MakeRecurringRequest();
const db::RequestShape<Task>& ReminderCreate();

const db::RequestShape<TimerSession>& TimerStartRequest();
// google_task_id, google_task_title as extras; the minutes bounded like TimerStartRequest.
const db::RequestShape<TimerSession>& GoogleTaskTimerRequest();
std::span<const db::Extra> GoogleTaskTimerExtras();
const db::ResponseShape<TimerSession>& TimerSessionResponse();

// duration_minutes ("Alternative to providing ended_at") as an extra.
const db::RequestShape<TaskTimeEntry>& TaskTimeEntryCreate();
std::span<const db::Extra> TaskTimeEntryExtras();
const db::ResponseShape<TaskTimeEntry>& TaskTimeEntryResponse();

}  // namespace qv::models::schemas
