/*
 * Shows the stored copies of Google task lists and passes edits on to the tasks service. A sync
 * starts a background pull and waits for it briefly; if it has not ended, the browser gets a
 * fragment that asks again by id until the result is there. Edits arrive as JSON, are read by the
 * field tables below and leave through answer, which picks the HTTP status from the service's
 * record. reorder_lists saves the order of the lists under a settings key, and panel reads it back
 * through saved_order.
 */
#include "routers/google_tasks.hpp"

#include <spdlog/spdlog.h>

#include <atomic>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/shape.hpp"
#include "models/google_account.hpp"
#include "models/setting.hpp"
#include "routers/context.hpp"
#include "services/tasks_service.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using web::Json;
using Type = db::Extra::Type;

// How many milliseconds a sync request waits for its pull, ten seconds unless set otherwise. It is
// atomic so that it can be changed while handlers on other threads read it.
std::atomic<long long> sync_wait_ms{10'000};

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = core::logger("routers.google_tasks");
    return l;
}

services::TasksService service(web::Request& req, db::Session& db) {
    return services::get_tasks_service(app_context(req), db);
}

// The request shapes of this router.
const db::Extra kTaskUpdate[] = {{"title", Type::text, false, true},
                                 {"notes", Type::text, false, true},
                                 {"due_date", Type::text, false, true},
                                 {"due_time", Type::text, false, true}};
// The handlers fetch these fields again by name through in.text, so a renamed field has to change
// in both places.
const db::Extra kTaskCreate[] = {{"title", Type::text, true, false},
                                 {"notes", Type::text, false, true},
                                 {"due_date", Type::text, false, true},
                                 {"due_time", Type::text, false, true},
                                 {"parent_task_id", Type::text, false, true}};
const db::Extra kTaskMove[] = {{"target_list_id", Type::text, true, false},
                               {"previous_task_id", Type::text, false, true}};

// The operation's record: 200 (or `created`) when it succeeded, 400 when not;
// a failure escaping it 500 with its text.
template <class F>
web::Response answer(F&& run, int ok_status = 200) {
    // ValidationError is let through ahead of the general handler, which would otherwise turn bad
    // input into a 500.
    try {
        Json record = run();
        // A record without a success field counts as failed and is answered with 400.
        const bool ok = record.value("success", false);
        return web::json(record, ok ? ok_status : 400);
    } catch (const core::ValidationError&) {
        throw;
    } catch (const std::exception& e) {
        return web::json({{"success", false}, {"error", e.what()}}, 500);
    }
}

// Only the text is escaped; classes goes in as it is and has to be a fixed literal.
std::string span(const char* classes, const std::string& text) {
    return "<span class=\"" + std::string(classes) + "\">" + core::html_escape(text) + "</span>";
}

// Reloads the dashboard's task panel and board where the page has them, and
// tells any other panel (the task page's) that the copies changed.
constexpr const char* kReloadScript =
    "<script>setTimeout(function () {"
    " var view = window.dashboardCurrentView || 'today';"
    " if (document.querySelector('#tasks-panel-content'))"
    " htmx.ajax('GET', '/dashboard/tasks-panel?view=' + view, '#tasks-panel-content');"
    " if (document.getElementById('tasks-kanban-content'))"
    " htmx.ajax('GET', '/dashboard/tasks-widget-expanded', '#tasks-kanban-content');"
    " document.body.dispatchEvent(new CustomEvent('google-tasks:synced'));"
    " }, 500);</script>";

// An overall failure gives its error alone. With two accounts, one unreadable and the other giving
// 3 lists and 12 tasks, the answer is "Synced 12 tasks", then the error, then the reload script.
// If accounts failed and no list was synced, only the errors appear and nothing reloads.
std::string result_fragment(const services::TasksSyncResult& r) {
    if (!r.success) return span("text-red-600 text-xs", "Sync failed: " + r.error.value_or(""));
    std::string out;
    // Accounts that could not be read are named; "Synced" only when some did.
    const bool some_synced = r.failed_accounts.empty() || r.lists_synced > 0;
    if (some_synced) out += span("text-green-500 text-xs", "Synced " + std::to_string(r.tasks_synced) + " tasks");
    for (const auto& f : r.failed_accounts)
        out += span("text-red-600 text-xs", "Could not sync " + f.email + ": " + f.error);
    if (some_synced) out += kReloadScript;
    return out;
}

// The span replaces itself with the answer to its own request. While the pull runs, that answer is
// another such span, which asks again after a second; a result carries no hx-get, so the polling
// ends with it.
std::string pending_fragment(const std::string& pull_id) {
    return "<span class=\"text-xs muted\" hx-get=\"/tasks/sync/" + core::url_encode(pull_id) +
           "\" hx-trigger=\"load delay:1s\" hx-swap=\"outerHTML\">Syncing Google Tasks…</span>";
}

// POST /sync: the pull runs in the background; the answer waits a little for it.
web::Response sync(web::Request& req, db::Session&) {
    try {
        auto& pulls = services::tasks_pulls();
        const auto id = pulls.start(app_context(req));
        // wait gives nothing when the time is up and the pull still runs; the browser then follows
        // the pull by its id.
        if (auto r = pulls.wait(id, tasks_sync_wait())) return web::html(result_fragment(*r));
        return web::html(pending_fragment(id));
    } catch (const std::exception& e) {
        return web::html(span("text-red-600 text-xs", std::string("Error: ") + e.what()));
    }
}

// GET /sync/{pull_id}: the pull's result once it has ended.
web::Response sync_status(web::Request& req, db::Session&) {
    const auto& id = req.path_param("pull_id");
    auto& pulls = services::tasks_pulls();
    // Tested before waiting, so that an id no longer held gets an error, which ends the polling,
    // instead of yet another pending span.
    if (!pulls.known(id)) return web::html(span("text-red-600 text-xs", "Error: this sync is no longer known"));
    // A running pull holds the request for up to two seconds. With the span's delay of one second,
    // the browser asks about every three seconds.
    if (auto r = pulls.wait(id, std::chrono::milliseconds(2000))) return web::html(result_fragment(*r));
    return web::html(pending_fragment(id));
}

// PATCH /{list_id}/{task_id}
web::Response update_task(web::Request& req, db::Session& db) {
    // The body is read outside answer, so a failure while reading it is not reported as a 500 of
    // the operation.
    const auto in = db::read_extras(req.json(), kTaskUpdate);
    return answer([&] {
        return Json(service(req, db).update_task(req.path_param("list_id"), req.path_param("task_id"), in.text("title"),
                                                 in.text("notes"), in.text("due_date"), in.text("due_time")));
    });
}

// POST /{list_id}/{task_id}/toggle
web::Response toggle_task(web::Request& req, db::Session& db) {
    return answer(
        [&] { return Json(service(req, db).toggle_task(req.path_param("list_id"), req.path_param("task_id"))); });
}

// POST /{list_id}
web::Response create_task(web::Request& req, db::Session& db) {
    const auto in = db::read_extras(req.json(), kTaskCreate);
    return answer(
        [&] {
            return Json(service(req, db).create_task(req.path_param("list_id"), in.text("title").value_or(""),
                                                     in.text("notes"), in.text("due_date"), in.text("due_time"),
                                                     in.text("parent_task_id")));
        },
        201);
}

// POST /{list_id}/{task_id}/move
web::Response move_task(web::Request& req, db::Session& db) {
    const auto in = db::read_extras(req.json(), kTaskMove);
    return answer([&] {
        return Json(service(req, db).move_task(req.path_param("list_id"), req.path_param("task_id"),
                                               in.text("target_list_id").value_or(""), in.text("previous_task_id")));
    });
}

// POST /reorder-lists
web::Response reorder_lists(web::Request& req, db::Session& db) {
    const auto order = web::json_text_list(req.json(), "order", true);
    try {
        Json ids = Json::array();
        for (const auto& id : order) ids.push_back(id);
        // The ids sent replace the saved order as a whole, and the commit comes before success is
        // reported.
        models::Setting::set_json(db, services::TASK_LIST_ORDER_KEY, ids);
        db.commit();
        return web::json({{"success", true}, {"order", ids}});
    } catch (const std::exception& e) {
        // The failure may come when no transaction is open, so the rollback depends on there being
        // one.
        if (db.in_transaction()) db.rollback();
        return web::json({{"success", false}, {"error", e.what()}}, 500);
    }
}

// The saved order of the lists (ids), empty when none or unreadable.
std::vector<std::string> saved_order(db::Session& db) {
    std::vector<std::string> out;
    // A stored value that is no array is read as no order, and entries that are not text are
    // skipped, so a damaged setting costs the order and not the page.
    const auto stored = models::Setting::get_json(db, services::TASK_LIST_ORDER_KEY);
    if (stored && stored->is_array())
        for (const auto& id : *stored)
            if (id.is_string()) out.push_back(id.get<std::string>());
    return out;
}

// GET /google/html: the task page's panel of the copies, in the saved order.
web::Response panel(web::Request& req, db::Session& db) {
    const auto views = service(req, db).get_tasks_by_list_ordered(saved_order(db), std::nullopt, false);
    Json lists = Json::array();
    // Each list gets the others as targets for moving a task: of A, B and C, A is offered B and C.
    // A single list has no targets, and has_targets is false. v is copied because views is const.
    for (const auto& v : views) {
        Json targets = Json::array();
        for (const auto& other : views)
            if (other["list_id"] != v["list_id"])
                targets.push_back({{"list_id", other["list_id"]}, {"list_name", other["list_name"]}});
        Json list = v;
        list["targets"] = targets;
        list["has_targets"] = !targets.empty();
        lists.push_back(std::move(list));
    }
    const bool connected = !models::GoogleAccount::active(db).empty();
    return web::page(req, "tasks/_google_tasks.html",
                     {{"lists", lists}, {"has_lists", !lists.empty()}, {"connected", connected}});
}

// GET /google-tasks/all (on /api/v2): every open Google task of every list, subtasks as their own entries.
web::Response all_google_tasks(web::Request& req, db::Session& db) {
    Json tasks = Json::array();
    // tasks is declared outside the try, so after a failure the answer still holds what was
    // gathered until then, perhaps nothing, and the error goes only to the log.
    try {
        for (const auto& list : service(req, db).get_tasks_by_list()) {
            const auto name = list["list_name"].is_string() && !list["list_name"].get<std::string>().empty()
                                  ? list["list_name"].get<std::string>()
                                  : std::string("Tasks");
            for (const auto& t : list["tasks"]) {
                const auto title = t["title"].is_string() && !t["title"].get<std::string>().empty()
                                       ? t["title"].get<std::string>()
                                       : std::string("Untitled");
                // The due as the views hold it: the date, with the New York time when timed.
                Json due = nullptr;
                // The date 2025-03-04 with the time 09:30 becomes 2025-03-04T09:30. Without a time
                // the date stands alone, and without a date due stays null.
                if (t["due_date"].is_string())
                    due = t["due_time"].is_string()
                              ? t["due_date"].get<std::string>() + "T" + t["due_time"].get<std::string>()
                              : t["due_date"].get<std::string>();
                tasks.push_back({{"id", t["id"]},
                                 {"title", title},
                                 {"list_id", list["list_id"]},
                                 {"list_name", name},
                                 {"due", due},
                                 {"notes", t["notes"]}});
            }
        }
    } catch (const std::exception& e) {
        log()->error("Failed to fetch Google Tasks: {}", e.what());
    }
    return web::json({{"tasks", tasks}});
}

}  // namespace

void set_tasks_sync_wait(std::chrono::milliseconds wait) { sync_wait_ms = wait.count(); }
std::chrono::milliseconds tasks_sync_wait() { return std::chrono::milliseconds(sync_wait_ms.load()); }

web::Router google_tasks_router() {
    web::Router r("/tasks");
    // The fixed paths answer before /tasks/{list_id}.
    r.post("/sync", sync);
    r.get("/sync/{pull_id}", sync_status);
    r.post("/reorder-lists", reorder_lists);
    r.get("/google/html", panel);
    // list_id has no type, so this pattern would fit sync and reorder-lists too; a new fixed POST
    // path belongs above it.
    r.post("/{list_id}", create_task);
    r.patch("/{list_id}/{task_id}", update_task);
    r.post("/{list_id}/{task_id}/toggle", toggle_task);
    r.post("/{list_id}/{task_id}/move", move_task);
    return r;
}

void add_google_tasks_api_routes(web::Router& api) { api.get("/google-tasks/all", all_google_tasks); }

}  // namespace qv::routers
