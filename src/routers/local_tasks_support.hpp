#pragma once
// Pieces the task API's route files share: the request's clock, JSON
// answers of task and timer records, the optional bodies of the timer starts.
#include <optional>
#include <span>
#include <string>

#include "core/clock.hpp"
#include "models/task.hpp"
#include "models/timer_session.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

namespace qv::routers::tasks_api {

// The application's clock (the system clock for an application without a context).
const core::Clock& clock_of(const web::Request& req);

// JSON answers: one task, a list of tasks (written straight to text), a list,
// a timer record, a time-entry record.
web::Json task_json(const models::Task& t);
web::Response tasks_response(std::span<const models::Task> tasks, int status = 200);
web::Response task_response(const models::Task& t, int status = 200);
web::Json timer_json(const models::TimerSession& s);
web::Json entry_json(const models::TaskTimeEntry& e);

// The JSON body, or null when the request has none (an optional body).
web::Json optional_body(const web::Request& req);

// The timer and time-entry routes (on the /api/v2 router).
void add_timer_routes(web::Router& r);

}  // namespace qv::routers::tasks_api
