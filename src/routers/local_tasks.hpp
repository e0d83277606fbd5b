#pragma once
// The local task system over HTTP: the JSON API under /api/v2 (task lists,
// tasks, status changes, subtasks, person and organization tasks, contact
// reminders, the dashboard summary, the named views, search, recurrence,
// timers and time entries), the HTML fragments of the task page and of the
// person pages, and the task page GET /tasks.
#include "web/router.hpp"

namespace qv::routers {

// Prefix /api/v2.
web::Router local_tasks_router();
// GET /tasks, the task page.
web::Router local_tasks_pages_router();

}  // namespace qv::routers
