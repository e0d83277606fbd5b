#pragma once
// Google Tasks over HTTP: the /tasks actions (sync into the local copies,
// edits of one task in Google, the saved order of the lists), the Google
// Tasks panel of the task page, and the flat list of all open Google tasks
// that the /api/v2 router carries.
#include <chrono>

#include "web/router.hpp"

namespace qv::routers {

// Prefix /tasks; registered after the dashboard and before the local task API.
web::Router google_tasks_router();
// GET /google-tasks/all, on the /api/v2 router.
void add_google_tasks_api_routes(web::Router& api);
// How long POST /tasks/sync (and the dashboard's POST /dashboard/sync-tasks)
// waits for its pull before answering that it is still running (default 10
// seconds).
void set_tasks_sync_wait(std::chrono::milliseconds wait);
std::chrono::milliseconds tasks_sync_wait();

}  // namespace qv::routers
