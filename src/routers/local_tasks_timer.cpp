// The timer and time-entry routes of the task API: starting a timer on a
// task, a quick focus timer or one for a Google task, pausing, resuming,
// stopping, completing pomodoro cycles, changing the pomodoro lengths, the
// status records the pages poll, and the time entries of a task.
#include "models/task_schemas.hpp"
#include "routers/local_tasks_support.hpp"
#include "services/time_tracking.hpp"

namespace qv::routers::tasks_api {

namespace {

namespace schemas = models::schemas;
using web::Json;
using web::Request;
using web::Response;

// Uses the same clock lookup as the task routes, so elapsed times and task dates in one
// application follow one clock.
services::TimeTrackingService timers_of(const Request& req, db::Session& db) {
    return services::get_time_tracking_service(db, clock_of(req));
}

// A start request's mode and minutes: the body's (with the shape's defaults
// for what it leaves out), or `mode_without_body` and the default minutes.
services::TimerStart read_start(const Request& req, const char* mode_without_body) {
    services::TimerStart start;
    const auto body = optional_body(req);
    // Without a body only the mode is set here, and the minutes keep what a fresh TimerStart
    // holds. The caller's mode applies in this case alone: a body that leaves out the mode gets
    // the shape's default, not mode_without_body.
    if (body.is_null()) {
        start.mode = mode_without_body;
        return start;
    }
    const auto v = schemas::TimerStartRequest().read(body).values;
    start.mode = v.mode.str();
    start.pomodoro_work_minutes = v.pomodoro_work_minutes;
    start.pomodoro_break_minutes = v.pomodoro_break_minutes;
    return start;
}

// A stop need not produce a time entry; the key is then still present, with null. Shared by both
// stop routes so that their answers have the same form.
Json stop_json(const services::TimerStop& stop) {
    return {{"session", timer_json(stop.session)},
            {"time_entry", stop.time_entry ? entry_json(*stop.time_entry) : Json(nullptr)},
            {"total_minutes", stop.total_minutes}};
}

// Names the empty optional that the /timer/ routes pass where the /tasks/{task_id}/timer/ routes
// pass an id, so one service method serves both kinds of route.
std::optional<db::Uuid> no_task() { return std::nullopt; }

Response active_timer(Request& req, db::Session& db) {
    auto s = timers_of(req, db).get_active_timer();
    // Having no timer is a normal state for a polling page, so it is answered with a JSON null and
    // not an error.
    return web::json(s ? timer_json(*s) : Json(nullptr));
}

Response widget_status(Request& req, db::Session& db) {
    auto timers = timers_of(req, db);
    auto s = timers.get_active_timer();
    // The answer without a timer has the same keys as the one below, with nulls, zeros and the
    // default pomodoro lengths. A client can read any key without first testing for a timer, so a
    // key added to one answer belongs in the other as well.
    if (!s) {
        return web::json({{"has_active_timer", false},
                          {"status", nullptr},
                          {"mode", nullptr},
                          {"task_id", nullptr},
                          {"task_title", nullptr},
                          {"elapsed_seconds", 0},
                          {"elapsed_formatted", "00:00"},
                          {"pomodoro_count", 0},
                          {"pomodoro_work_minutes", models::DEFAULT_POMODORO_WORK_MINUTES},
                          {"pomodoro_break_minutes", models::DEFAULT_POMODORO_BREAK_MINUTES},
                          {"pomodoro_phase", nullptr},
                          {"pomodoro_remaining_seconds", 0}});
    }
    // Computed once so that the phase and the remaining seconds below belong together.
    const auto p = s->pomodoro();
    // An active timer may have no task, as a quick one does; task_id is then null while the rest
    // is filled in as usual.
    return web::json({{"has_active_timer", true},
                      {"status", s->status.str()},
                      {"mode", s->mode.str()},
                      {"task_id", s->task_id ? Json(s->task_id->str()) : Json(nullptr)},
                      {"task_title", timers.task_title(*s)},
                      {"elapsed_seconds", s->elapsed_seconds()},
                      {"elapsed_formatted", s->elapsed_formatted()},
                      {"pomodoro_count", s->pomodoro_count},
                      {"pomodoro_work_minutes", s->pomodoro_work_minutes},
                      {"pomodoro_break_minutes", s->pomodoro_break_minutes},
                      {"pomodoro_phase", std::string(p.phase)},
                      {"pomodoro_remaining_seconds", p.remaining_seconds}});
}

Response start_on_task(Request& req, db::Session& db) {
    // A plain POST starts a standard timer here, while the quick start below falls back to
    // pomodoro. The task id is set after the body is read and comes from the path.
    auto start = read_start(req, "standard");
    start.task_id = req.path_uuid("task_id");
    return web::json(timer_json(timers_of(req, db).start_timer(start)));
}

Response start_quick(Request& req, db::Session& db) {
    // No task id is set, so the service starts a timer that belongs to no task.
    return web::json(timer_json(timers_of(req, db).start_timer(read_start(req, "pomodoro"))));
}

Response start_google_task(Request& req, db::Session& db) {
    auto [in, extra] = schemas::GoogleTaskTimerRequest().read(req.json(), schemas::GoogleTaskTimerExtras());
    services::TimerStart start;
    // Tests whether the mode was sent instead of taking the shape's value, so that leaving it out
    // means pomodoro on this route. The minutes do come from the shape, sent or not.
    start.mode = in.has("mode") ? in.values.mode.str() : std::string("pomodoro");
    start.pomodoro_work_minutes = in.values.pomodoro_work_minutes;
    start.pomodoro_break_minutes = in.values.pomodoro_break_minutes;
    auto timers = timers_of(req, db);
    // On the pulled copy of the Google task, when there is one, so that the
    // time lands in a time entry (noted with the Google task's title).
    start.task_id = timers.find_google_task_copy(*extra.text("google_task_id"));
    // The title is kept as the entry's note only when a local copy was found. Without a copy the
    // timer starts with no task and no note.
    if (start.task_id) start.entry_notes = extra.text("google_task_title");
    return web::json(timer_json(timers.start_timer(start)));
}

// The three routes for a task's timer pass the task id from the path, where the general ones below
// pass none, so the service knows which task the caller means.
Response pause_task_timer(Request& req, db::Session& db) {
    return web::json(timer_json(timers_of(req, db).pause_timer(req.path_uuid("task_id"))));
}
Response resume_task_timer(Request& req, db::Session& db) {
    return web::json(timer_json(timers_of(req, db).resume_timer(req.path_uuid("task_id"))));
}
Response stop_task_timer(Request& req, db::Session& db) {
    return web::json(stop_json(timers_of(req, db).stop_timer(req.path_uuid("task_id"))));
}
Response pause_timer(Request& req, db::Session& db) {
    return web::json(timer_json(timers_of(req, db).pause_timer(no_task())));
}
Response resume_timer(Request& req, db::Session& db) {
    return web::json(timer_json(timers_of(req, db).resume_timer(no_task())));
}
Response stop_timer(Request& req, db::Session& db) {
    return web::json(stop_json(timers_of(req, db).stop_timer(no_task())));
}
// Exists only in the general form, without a task id.
Response complete_pomodoro(Request& req, db::Session& db) {
    return web::json(timer_json(timers_of(req, db).complete_pomodoro(no_task())));
}

Response timer_settings(Request& req, db::Session& db) {
    // The lengths come from the query string, not from a body. Each may be left out and then
    // reaches the service as an empty optional, so one can be sent without the other.
    const auto work = req.query_int_opt("pomodoro_work_minutes");
    const auto rest = req.query_int_opt("pomodoro_break_minutes");
    return web::json(timer_json(timers_of(req, db).update_pomodoro_settings(work, rest)));
}

Response task_timer_status(Request& req, db::Session& db) {
    const auto st = timers_of(req, db).get_timer_status(req.path_uuid("task_id"));
    // A pointer gives one short test for "is there a session" in the fields below. It points into
    // st, which lives until the answer is built.
    const auto* s = st.session ? &*st.session : nullptr;
    // The keys are the same with and without a session; missing values become null, 0 or "00:00".
    // Whether the timer belongs to this task has three states: true, false, or null when the
    // service gives no answer.
    return web::json({
        {"has_active_timer", st.has_active_timer},
        {"is_timer_for_this_task", st.is_timer_for_this_task ? Json(*st.is_timer_for_this_task) : Json(nullptr)},
        {"timer_status", s ? Json(s->status.str()) : Json(nullptr)},
        {"timer_mode", s ? Json(s->mode.str()) : Json(nullptr)},
        {"elapsed_seconds", s ? s->elapsed_seconds() : 0},
        {"elapsed_formatted", s ? s->elapsed_formatted() : std::string("00:00")},
        {"pomodoro_count", s ? s->pomodoro_count : 0},
        {"pomodoro_phase", s ? Json(std::string(s->pomodoro().phase)) : Json(nullptr)},
        {"has_active_entry", st.has_active_entry},
    });
}

Response list_entries(Request& req, db::Session& db) {
    // Starts as an array so that a task without entries answers [] and not null.
    Json out = Json::array();
    for (const auto& e : timers_of(req, db).get_time_entries(req.path_uuid("task_id"))) out.push_back(entry_json(e));
    return web::json(out);
}

// Adds time worked without a timer. The minutes come from the extras and count as 0 when left out;
// the task comes from the path.
Response add_entry(Request& req, db::Session& db) {
    auto [in, extra] = schemas::TaskTimeEntryCreate().read(req.json(), schemas::TaskTimeEntryExtras());
    std::optional<db::Timestamp> started;
    // A start that is left out or sent as null stays empty, which leaves the choice of start to
    // the service. Without this test, the shape's own value would be passed on as if the client
    // had sent it.
    if (in.has("started_at") && !in.is_null("started_at")) started = in.values.started_at;
    // The end follows from the start and the minutes; an ended_at sent is not used.
    auto e = timers_of(req, db).add_manual_entry(
        req.path_uuid("task_id"), extra.integer("duration_minutes").value_or(0), in.values.notes, started);
    return web::json(entry_json(e), 201);
}

// The entry is found by its own id, so the path doesn't name its task.
Response delete_entry(Request& req, db::Session& db) {
    timers_of(req, db).delete_entry(req.path_uuid("entry_id"));
    return web::json({{"success", true}});
}

}  // namespace

// Called by local_tasks_router on its own router, so these paths lie under /api/v2. It stands
// outside the unnamed namespace because that caller is in another source file, while the handlers
// stay private to this one.
void add_timer_routes(web::Router& r) {
    r.get("/timer/active", active_timer);
    r.get("/timer/status", widget_status);
    r.post("/tasks/{task_id:uuid}/timer/start", start_on_task);
    r.post("/tasks/{task_id:uuid}/timer/pause", pause_task_timer);
    r.post("/tasks/{task_id:uuid}/timer/resume", resume_task_timer);
    r.post("/tasks/{task_id:uuid}/timer/stop", stop_task_timer);
    r.get("/tasks/{task_id:uuid}/timer/status", task_timer_status);
    r.get("/tasks/{task_id:uuid}/time-entries", list_entries);
    r.post("/tasks/{task_id:uuid}/time-entries", add_entry);
    r.del("/time-entries/{entry_id:uuid}", delete_entry);
    // From here on the paths name no task: they act on the timer without saying whose it is, or
    // start one that isn't tied to a task in the path.
    r.post("/timer/pause", pause_timer);
    r.post("/timer/resume", resume_timer);
    r.post("/timer/stop", stop_timer);
    r.post("/timer/complete-pomodoro", complete_pomodoro);
    r.patch("/timer/settings", timer_settings);
    r.post("/timer/start-quick", start_quick);
    r.post("/timer/start-google-task", start_google_task);
}

}  // namespace qv::routers::tasks_api
