/*
 * Serves the HTTP side of the local task system: JSON answers under /api/v2, HTML fragments and
 * the task page. A handler reads path, query and body values, builds a service on the request's
 * database session and clock, calls it, and turns the records into JSON or into a template's view.
 * Service errors for missing records or bad recurrence rules become the core errors that carry the
 * answer's text. The helpers in tasks_api are shared with the timer routes, which the API router
 * adds to itself at the end. Handlers keep no state between requests.
 */
#include "routers/local_tasks.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "db/coerce.hpp"
#include "db/shape.hpp"
#include "models/task_schemas.hpp"
#include "routers/context.hpp"
#include "routers/google_tasks.hpp"
#include "routers/local_tasks_support.hpp"
#include "routers/view_helpers.hpp"
#include "services/local_tasks.hpp"
#include "services/recurring_tasks.hpp"
#include "services/time_tracking.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace schemas = models::schemas;
using web::Json;
using web::Request;
using web::Response;

namespace tasks_api {

// Services take their time from here, so an application context with its own clock controls what
// they see as now. The fallback is a function-local static, created once on first use, so the
// reference returned for a request without a context stays valid after the call.
const core::Clock& clock_of(const Request& req) {
    static const auto system = core::Clock::system();
    return req.has_context() ? app_context(req).clock() : *system;
}

Json task_json(const models::Task& t) { return schemas::TaskResponse().to_json(t); }

// Takes a span so that callers can pass the vector a service has just returned. The rows are
// written to text before this function returns, so nothing refers to that temporary vector
// afterwards.
Response tasks_response(std::span<const models::Task> tasks, int status) {
    Response r;
    r.status = status;
    r.body = schemas::TaskResponse().dump(tasks);
    r.content_type = "application/json";
    return r;
}

Response task_response(const models::Task& t, int status) { return web::json(task_json(t), status); }

Json timer_json(const models::TimerSession& s) { return schemas::TimerSessionResponse().to_json(s); }
Json entry_json(const models::TaskTimeEntry& e) { return schemas::TaskTimeEntryResponse().to_json(e); }

// A body of nothing but whitespace counts as absent and gives null. Testing this first keeps an
// empty body away from the JSON parser, so a timer can be started by a plain POST.
Json optional_body(const Request& req) {
    if (core::trim_view(req.body()).empty()) return nullptr;
    return req.json();
}

}  // namespace tasks_api

namespace {

using namespace tasks_api;

// The service is built anew for a request and works on that request's session. Handlers that call
// it inside a lambda hold it in a local variable first, so that the lambda can capture it.
services::LocalTasksService tasks_of(const Request& req, db::Session& db) {
    return services::get_local_tasks_service(db, clock_of(req));
}
services::RecurringTasksService recurring_of(const Request& req, db::Session& db) {
    return services::get_recurring_tasks_service(db, clock_of(req));
}

// Runs `f`; a missing task or list answers 404 with the route's own text.
template <class F>
auto with_not_found(const char* text, F&& f) {
    // Both errors are caught here because a task operation can also fail on a list. The caller's
    // text replaces the service's own message; other exceptions pass through unchanged. A route
    // that needs different texts for the two errors, as move_task does, has to catch them itself.
    try {
        return f();
    } catch (const services::TaskNotFoundError&) {
        throw core::NotFound(text);
    } catch (const services::TaskListNotFoundError&) {
        throw core::NotFound(text);
    }
}

// ---------------------------------------------------------------- query values

std::vector<std::string> enum_values(const Request& req, std::string_view name,
                                     const std::vector<std::string>& allowed) {
    // Collects the values of a parameter that may be repeated, such as status given twice. Order
    // and duplicates are kept, and an absent parameter gives an empty vector. The first value
    // outside the allowed set ends the request with a validation error, so the service receives
    // known values alone.
    std::vector<std::string> out;
    for (const auto& v : req.query_all(name)) {
        if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
            std::string choices;
            for (std::size_t i = 0; i < allowed.size(); ++i) {
                // Puts " or " before the last choice and ", " before the ones between. Three
                // allowed values a, b and c give 'a', 'b' or 'c'; a single one gets no separator.
                if (i) choices += i + 1 == allowed.size() ? " or " : ", ";
                choices += "'" + allowed[i] + "'";
            }
            throw web::validation_error("query", name, "enum", "Input should be " + choices, v);
        }
        out.push_back(v);
    }
    return out;
}

std::optional<db::Date> query_date(const Request& req, std::string_view name) {
    // An empty value, as a blank form field sends it, means no date and is not an error. Text that
    // is present but can't be read as a date is refused instead of ignored, so a mistyped bound
    // can't silently widen the result.
    auto s = req.query(name);
    if (!s || s->empty()) return std::nullopt;
    auto d = db::coerce::date(*s);
    if (!d) {
        throw web::validation_error("query", name, "date_from_datetime_parsing",
                                    "Input should be a valid date in the format YYYY-MM-DD", *s);
    }
    return d;
}

// Completed tasks stay out unless the request asks for them. Lists, person and organization tasks
// and the fragments read the flag through this one function, so they share the same default.
bool include_completed(const Request& req) { return req.query_bool("include_completed").value_or(false); }

// A list id as the task page sends it: absent, empty, "null", "undefined" or
// no UUID at all mean no list.
std::optional<db::Uuid> lenient_list_id(const std::optional<std::string>& text) {
    if (!text || text->empty() || *text == "null" || *text == "undefined") return std::nullopt;
    // A parse failure comes back as an empty optional, the same result as the placeholder texts
    // above, so a stale or malformed id in the page's address shows tasks without a list filter.
    return db::Uuid::parse(*text);
}

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// ---------------------------------------------------------------- views of the fragments

const char* priority_label(std::string_view p) {
    // Labels the priorities that differ from the ordinary one. Any other value gives a null
    // pointer, which task_view turns into a JSON null, so callers must test the result before
    // using it as text.
    if (p == "urgent") return "Urgent";
    if (p == "high") return "High";
    if (p == "low") return "Low";
    return nullptr;
}

// The keys of the task answer that the task-list and reminder fragments show;
// the other keys would be converted for the template on every row and never read.
constexpr std::string_view kShownTaskKeys[] = {"id",
                                               "title",
                                               "status",
                                               "priority",
                                               "is_overdue",
                                               "is_due_today",
                                               "is_recurring_template",
                                               "recurrence_rule",
                                               "subtask_count",
                                               "completed_subtask_count",
                                               "contact_name",
                                               "task_list_name"};

// Builds what the templates show of a task: a cut-down copy of the API answer plus ready-made
// texts, so the templates need no date or time arithmetic. The added keys are set in every case,
// with null where there is nothing to show.
Json task_view(const models::Task& t) {
    Json answer = task_json(t);
    Json v = Json::object();
    for (const auto key : kShownTaskKeys) {
        const std::string k(key);
        // The value can be moved out because answer is a local copy that is not read again; the
        // steps below take what they need from t. A field a template starts to use must first be
        // added to kShownTaskKeys, or it won't arrive there.
        v[k] = std::move(answer[k]);
    }
    v["is_completed"] = t.status == core::TaskStatus::completed;
    const char* label = priority_label(t.priority.str());
    v["priority_label"] = label ? Json(label) : Json(nullptr);
    if (t.due_date) {
        std::string due = "Due " + db::format_date(*t.due_date);
        // The time is added only beside a date, so a due time without a due date shows nothing.
        // The first five characters keep hours and minutes: 14:30:00 becomes 14:30.
        if (t.due_time) due += " " + db::format_time(*t.due_time).substr(0, 5);
        v["due_text"] = due;
    } else {
        v["due_text"] = nullptr;
    }
    const auto spent = t.total_time_spent();
    // With 30 minutes spent, an estimate of 60 gives "30/60 min" and no estimate gives "30 min".
    // An estimate of zero is treated as none. With an estimate the text appears even at "0/60
    // min"; without one, nothing spent gives null.
    if (t.estimated_minutes && *t.estimated_minutes > 0) {
        v["time_text"] = std::to_string(spent) + "/" + std::to_string(*t.estimated_minutes) + " min";
    } else if (spent > 0) {
        v["time_text"] = std::to_string(spent) + " min";
    } else {
        v["time_text"] = nullptr;
    }
    v["has_subtasks"] = t.subtask_count > 0;
    // Only these two states get a label. A completed task is marked by is_completed above, and the
    // remaining states show no status text.
    if (t.status == core::TaskStatus::in_progress)
        v["status_label"] = "In progress";
    else if (t.status == core::TaskStatus::cancelled)
        v["status_label"] = "Cancelled";
    else
        v["status_label"] = nullptr;
    return v;
}

Json task_views(const std::vector<models::Task>& tasks) {
    Json out = Json::array();
    for (const auto& t : tasks) out.push_back(task_view(t));
    return out;
}

// Extends the API's list answer with what the HTML needs: the colour as a CSS value and whether
// this list is the chosen one. Without a selection no list is marked, since the empty optional is
// tested before it is compared.
Json list_view(const models::TaskList& l, const std::optional<db::Uuid>& selected = std::nullopt) {
    Json v = schemas::TaskListResponse().to_json(l);
    v["css_color"] = css_color(l.color);
    v["selected"] = selected && *selected == l.id;
    return v;
}

Json list_views(const std::vector<models::TaskList>& lists, const std::optional<db::Uuid>& selected = std::nullopt) {
    Json out = Json::array();
    for (const auto& l : lists) out.push_back(list_view(l, selected));
    return out;
}

// The plain API form of the lists. It leaves out css_color and selected, which list_views adds for
// the templates, so changes to the fragments don't alter the JSON answer.
Json lists_json(const std::vector<models::TaskList>& lists) {
    Json out = Json::array();
    for (const auto& l : lists) out.push_back(schemas::TaskListResponse().to_json(l));
    return out;
}

// ---------------------------------------------------------------- task lists

Response list_task_lists(Request& req, db::Session& db) {
    return web::json(lists_json(tasks_of(req, db).get_task_lists()));
}

Response get_task_list(Request& req, db::Session& db) {
    auto svc = tasks_of(req, db);
    // The path id is read inside the lambda together with the lookup, and a missing list leaves as
    // a 404 with this route's text instead of the service's message.
    auto l = with_not_found("Task list not found", [&] { return svc.get_task_list(req.path_uuid("list_id")); });
    return web::json(schemas::TaskListResponse().to_json(l));
}

Response create_task_list(Request& req, db::Session& db) {
    auto in = schemas::TaskListCreate().read(req.json());
    const auto& v = in.values;
    auto l = tasks_of(req, db).create_task_list(v.name, v.color, v.icon);
    return web::json(schemas::TaskListResponse().to_json(l), 201);
}

Response update_task_list(Request& req, db::Session& db) {
    auto in = schemas::TaskListUpdate().read(req.json());
    // Yields a value only when the body names the field and it is not null; otherwise the service
    // gets an empty optional for it. A body of {"color": "red"} thus passes a colour and leaves
    // name and icon empty. Reading the values directly would lose the difference between a field
    // left out and one that was sent.
    auto given = [&](std::string_view f, const auto& value) {
        return in.has(f) && !in.is_null(f) ? value : std::nullopt;
    };
    const auto& v = in.values;
    auto svc = tasks_of(req, db);
    auto l = with_not_found("Task list not found", [&] {
        // The name is wrapped in an optional because given returns either its argument or nullopt,
        // and both must fit one optional type. The colour and icon are passed as they are.
        return svc.update_task_list(req.path_uuid("list_id"), given("name", std::optional<std::string>(v.name)),
                                    given("color", v.color), given("icon", v.icon));
    });
    return web::json(schemas::TaskListResponse().to_json(l));
}

Response delete_task_list(Request& req, db::Session& db) {
    auto svc = tasks_of(req, db);
    with_not_found("Task list not found", [&] { return svc.delete_task_list(req.path_uuid("list_id")); });
    return web::json({{"success", true}});
}

Response reorder_task_lists(Request& req, db::Session& db) {
    auto extra = db::read_extras(req.json(), schemas::TaskListReorderRequest());
    tasks_of(req, db).reorder_task_lists(extra.uuids("list_ids"));
    return web::json({{"success", true}});
}

// ---------------------------------------------------------------- tasks

Response list_tasks(Request& req, db::Session& db) {
    // Fills the query from the request's filters, all of them optional. Status and priority may be
    // repeated; the date bounds and completed flag follow the shared helpers. The limit stays
    // unset when the request names none, unlike the HTML fragment, which has a default page size.
    services::TaskQuery q;
    q.list_id = req.query_uuid("list_id");
    q.status = enum_values(req, "status", schemas::TaskStatusValues());
    q.priority = enum_values(req, "priority", schemas::TaskPriorityValues());
    q.person_id = req.query_uuid("person_id");
    q.organization_id = req.query_uuid("organization_id");
    q.due_before = query_date(req, "due_before");
    q.due_after = query_date(req, "due_after");
    q.include_completed = include_completed(req);
    q.search_query = req.query("search");
    q.limit = req.query_int_opt("limit", 0);
    return tasks_response(tasks_of(req, db).get_tasks(q));
}

Response get_task(Request& req, db::Session& db) {
    auto svc = tasks_of(req, db);
    return task_response(with_not_found("Task not found", [&] { return svc.get_task(req.path_uuid("task_id")); }));
}

Response create_task(Request& req, db::Session& db) {
    auto in = schemas::TaskCreate().read(req.json());
    // The values are moved into the service, so in must not be read after this call.
    return task_response(tasks_of(req, db).create_task(std::move(in.values)), 201);
}

Response update_task(Request& req, db::Session& db) {
    // Named references, not a structured binding: the lambdas below capture them.
    auto read = schemas::TaskUpdate().read(req.json(), schemas::TaskUpdateExtras());
    auto& in = read.first;
    const auto& extra = read.second;
    const auto& v = in.values;
    // True only for a field sent with a real value. A null sent for a field therefore changes
    // nothing; emptying a due date, due time, person or organization takes the matching clear
    // flag.
    auto set = [&](std::string_view f) { return in.has(f) && !in.is_null(f); };
    // Starts with no changes, and the lines below fill in just the fields the body sets. What
    // stays unset here is how the service can tell "leave as it is" from a new value.
    services::TaskChanges c;
    if (set("title")) c.title = v.title;
    if (set("notes")) c.notes = v.notes;
    if (set("priority")) c.priority = v.priority.str();
    if (set("estimated_minutes")) c.estimated_minutes = v.estimated_minutes;
    // A clear flag wins over a value given beside it.
    auto clearable = [&](auto& change, std::string_view f, std::string_view flag, const auto& value) {
        // The change is an optional around an optional. An unset outer one means leave the field
        // alone, a set outer one with an empty inner one means clear it. emplace(nullopt) builds
        // that second case, whereas assigning nullopt would reset the outer one and lose the
        // clear. With clear_due_date and a due_date both sent, the date is cleared.
        if (extra.flag(flag))
            change.emplace(std::nullopt);
        else if (set(f))
            change.emplace(value);
    };
    clearable(c.due_date, "due_date", "clear_due_date", v.due_date);
    clearable(c.due_time, "due_time", "clear_due_time", v.due_time);
    clearable(c.person_id, "person_id", "clear_person", v.person_id);
    clearable(c.organization_id, "organization_id", "clear_organization", v.organization_id);
    auto svc = tasks_of(req, db);
    return task_response(
        with_not_found("Task not found", [&] { return svc.update_task(req.path_uuid("task_id"), c); }));
}

Response delete_task(Request& req, db::Session& db) {
    auto svc = tasks_of(req, db);
    with_not_found("Task not found", [&] { return svc.delete_task(req.path_uuid("task_id")); });
    return web::json({{"success", true}});
}

using StatusChange = models::Task (services::LocalTasksService::*)(const db::Uuid&);
// Makes one handler per status change from a pointer to the service method, so these routes share
// their error handling and answer. The pointer is captured by value because the handler outlives
// this call. A method can be used here if it takes the task id and returns the changed task.
web::Handler status_route(StatusChange change) {
    return [change](Request& req, db::Session& db) {
        auto svc = tasks_of(req, db);
        return task_response(with_not_found("Task not found", [&] { return (svc.*change)(req.path_uuid("task_id")); }));
    };
}

Response move_task(Request& req, db::Session& db) {
    auto extra = db::read_extras(req.json(), schemas::TaskMoveRequest());
    auto svc = tasks_of(req, db);
    // Written out instead of using with_not_found because two different things can be missing, and
    // the client must learn whether it was the task or the target list.
    try {
        return task_response(svc.move_task(req.path_uuid("task_id"), *extra.uuid("target_list_id")));
    } catch (const services::TaskNotFoundError&) {
        throw core::NotFound("Task not found");
    } catch (const services::TaskListNotFoundError&) {
        throw core::NotFound("Target list not found");
    }
}

Response list_subtasks(Request& req, db::Session& db) {
    return tasks_response(tasks_of(req, db).get_subtasks(req.path_uuid("task_id")));
}

Response create_subtask(Request& req, db::Session& db) {
    // Uses the same body shape as creating a task, but hands on just the title, notes, priority
    // and due date. The parent comes from the path, so a missing one is a 404 that speaks of the
    // parent task.
    const auto v = schemas::TaskCreate().read(req.json()).values;
    auto svc = tasks_of(req, db);
    auto t = with_not_found("Parent task not found", [&] {
        return svc.create_subtask(req.path_uuid("task_id"), v.title, v.notes, v.priority.str(), v.due_date);
    });
    return task_response(t, 201);
}

// ---------------------------------------------------------------- views and search

Response dashboard_summary(Request& req, db::Session& db) {
    const auto s = tasks_of(req, db).get_dashboard_summary();
    Response r;
    r.content_type = "application/json";
    // The answer is put together as text so that the tasks can be written straight by the schema,
    // as in tasks_response, without first building a Json value for each one.
    r.body = Json({{"overdue_count", s.overdue_count},
                   {"due_today_count", s.due_today_count},
                   {"in_progress_count", s.in_progress_count},
                   {"total_pending", s.total_pending}})
                 .dump();
    // Removes the closing brace so that one more key can follow: {"total_pending":4} loses its
    // last character, then gains ,"priority_tasks":[...] and a new brace. The leading comma is
    // right only because the object above already has members.
    r.body.pop_back();
    r.body += ",\"priority_tasks\":" + schemas::TaskResponse().dump(s.priority_tasks) + "}";
    return r;
}

Response overdue_tasks(Request& req, db::Session& db) { return tasks_response(tasks_of(req, db).get_overdue_tasks()); }
Response due_today_tasks(Request& req, db::Session& db) {
    return tasks_response(tasks_of(req, db).get_tasks_due_today());
}
Response due_this_week_tasks(Request& req, db::Session& db) {
    return tasks_response(tasks_of(req, db).get_tasks_due_this_week());
}

Response search_tasks(Request& req, db::Session& db) {
    auto q = req.query("q");
    // A missing q and an empty q are told apart, since each has its own error type and text. The
    // limit is read after both checks, defaults to 50 and has the bounds 1 and 200.
    if (!q) throw web::validation_error("query", "q", "missing", "Field required");
    if (core::utf8_length(*q) < 1) {
        throw web::validation_error("query", "q", "string_too_short", "String should have at least 1 character", *q);
    }
    const auto limit = req.query_int("limit", 50, 1, 200);
    return tasks_response(tasks_of(req, db).search_tasks(*q, limit));
}

// ---------------------------------------------------------------- persons and organizations

Response person_tasks(Request& req, db::Session& db) {
    // Answers both /tasks and /reminders below a person, so the two paths give the same list.
    // Organizations go through the general task query instead.
    return tasks_response(tasks_of(req, db).get_contact_reminders(req.path_uuid("person_id"), include_completed(req)));
}

Response organization_tasks(Request& req, db::Session& db) {
    services::TaskQuery q;
    q.organization_id = req.path_uuid("org_id");
    q.include_completed = include_completed(req);
    return tasks_response(tasks_of(req, db).get_tasks(q));
}

Response create_reminder(Request& req, db::Session& db) {
    const auto v = schemas::ReminderCreate().read(req.json()).values;
    // The title is wrapped because the service takes an optional one. The person comes from the
    // path, not from the body.
    auto t = tasks_of(req, db).create_contact_reminder(req.path_uuid("person_id"), std::optional<std::string>(v.title),
                                                       v.due_date, v.notes, v.recurrence_rule);
    return task_response(t, 201);
}

// ---------------------------------------------------------------- recurrence

Response list_templates(Request& req, db::Session& db) {
    return tasks_response(recurring_of(req, db).get_recurring_templates());
}

Response create_template(Request& req, db::Session& db) {
    auto [in, extra] = schemas::RecurringTaskCreate().read(req.json(), schemas::RecurringTaskExtras());
    // The rule is copied out before the values are moved into the call below. Reading it from
    // in.values among the arguments would depend on whether the move had already happened, as C++
    // leaves the order of arguments open.
    const auto rule = *in.values.recurrence_rule;
    try {
        return task_response(
            recurring_of(req, db).create_recurring_template(std::move(in.values), rule, *extra.date("start_date")),
            201);
    } catch (const services::RecurringTasksError& e) {
        // Recurrence failures are reported as invalid input with the service's own message,
        // because the request has no existing record that could be missing.
        throw core::Invalid(e.what());
    }
}

Response make_recurring(Request& req, db::Session& db) {
    const auto rule = *schemas::MakeRecurringRequest().read(req.json()).values.recurrence_rule;
    try {
        return task_response(recurring_of(req, db).update_recurrence_rule(req.path_uuid("task_id"), rule));
    } catch (const services::InvalidRecurrenceRuleError&) {
        // A bad rule must be caught ahead of the general error, or it would be answered as a 404.
        // It is passed on unchanged; the other recurrence errors on this route are answered as not
        // found.
        throw;
    } catch (const services::RecurringTasksError& e) {
        throw core::NotFound(e.what());
    }
}

Response generate_next(Request& req, db::Session& db) {
    try {
        return task_response(recurring_of(req, db).generate_next_occurrence(req.path_uuid("task_id")), 201);
    } catch (const services::RecurringTasksError& e) {
        // Unlike the two neighbouring routes, which answer not found, a recurrence error here is
        // reported as invalid input, with the service's message telling the cause.
        throw core::Invalid(e.what());
    }
}

Response disable_recurrence(Request& req, db::Session& db) {
    try {
        return task_response(recurring_of(req, db).disable_recurrence(req.path_uuid("task_id")));
    } catch (const services::RecurringTasksError& e) {
        throw core::NotFound(e.what());
    }
}

Response recurring_instances(Request& req, db::Session& db) {
    return tasks_response(recurring_of(req, db).get_generated_instances(req.path_uuid("task_id")));
}

// Shared by the JSON route and the add-reminder dialog, so both offer the same presets in the
// order of the service's table.
Json presets_json() {
    Json presets = Json::array();
    for (const auto& p : services::RECURRENCE_PRESETS) {
        presets.push_back({{"name", p.name}, {"rule", p.rule}, {"description", p.description}});
    }
    return presets;
}

Response recurrence_presets(Request&, db::Session&) { return web::json({{"presets", presets_json()}}); }

// ---------------------------------------------------------------- fragments

Response lists_fragment(Request& req, db::Session& db) {
    return web::page(req, "tasks/_task_lists.html", {{"task_lists", list_views(tasks_of(req, db).get_task_lists())}});
}

Response tasks_fragment(Request& req, db::Session& db) {
    const auto list_text = req.query("list_id");
    const bool completed = include_completed(req);
    const auto search = req.query("search");
    const auto filter = req.query("filter");
    // The offset defaults to 0 and the limit to 50, with 0 as the lower bound of both. The paging
    // below relies on neither being negative.
    const auto offset = req.query_int("offset", 0, 0);
    const auto limit = req.query_int("limit", 50, 0);

    auto svc = tasks_of(req, db);
    // One more than the window tells whether another task follows it.
    std::vector<models::Task> rows;
    // An absent filter equals neither text and falls to the general query, as does an unknown one.
    // The overdue and today views take just the window: list, search text and the completed flag
    // don't affect them, though they are still handed back to the template.
    if (filter == "overdue") {
        rows = svc.get_overdue_tasks(offset, limit + 1);
    } else if (filter == "today") {
        rows = svc.get_tasks_due_today(offset, limit + 1);
    } else {
        services::TaskQuery q;
        q.list_id = lenient_list_id(list_text);
        q.include_completed = completed;
        // An empty search box sends an empty text. It is left out here so that the query has no
        // search condition at all.
        if (search && !search->empty()) q.search_query = search;
        q.offset = offset;
        q.limit = limit + 1;
        rows = svc.get_tasks(q);
    }
    // With a limit of 50 the query asks for 51 rows: 51 back means another page exists and the
    // extra row is cut off, while 50 or fewer means this is the last page. The size is cast
    // because the limit is signed. The cut must come before the rows are turned into views.
    const bool has_more = static_cast<long long>(rows.size()) > limit;
    if (has_more) rows.resize(static_cast<std::size_t>(limit));
    // Hands the filters back as they were sent, so the paging links can repeat them. The previous
    // offset stops at zero: from offset 20 with a limit of 50 it is 0, not -30.
    return web::page(req, "tasks/_tasks_list.html",
                     {
                         {"tasks", task_views(rows)},
                         {"has_more", has_more},
                         {"offset", offset},
                         {"limit", limit},
                         {"list_id", opt_text(list_text)},
                         {"include_completed", completed},
                         {"search", opt_text(search)},
                         {"filter", opt_text(filter)},
                         {"next_offset", offset + limit},
                         {"has_previous", offset > 0},
                         {"previous_offset", std::max(0LL, offset - limit)},
                     });
}

Response add_task_modal(Request& req, db::Session& db) {
    // The list open on the page is preselected in the dialog. An id that can't be read leaves
    // nothing selected instead of failing.
    const auto selected = lenient_list_id(req.query("list_id"));
    return web::page(req, "tasks/_add_task_modal.html",
                     {
                         {"task_lists", list_views(tasks_of(req, db).get_task_lists(), selected)},
                         {"selected_list_id", opt(selected)},
                     });
}

Response active_timer_fragment(Request& req, db::Session& db) {
    auto timers = services::get_time_tracking_service(db, clock_of(req));
    auto active = timers.get_active_timer();
    // Both stay null when no timer is active, and the template is rendered all the same, so a
    // polling page gets a fragment in either case.
    Json timer = nullptr, title = nullptr;
    if (active) {
        timer = timer_json(*active);
        // Taken once, so the phase label and the remaining time describe the same moment. They are
        // filled in for the standard mode too; is_pomodoro tells the template which kind of timer
        // it has.
        const auto p = active->pomodoro();
        timer["is_pomodoro"] = active->mode == core::TimerMode::pomodoro;
        timer["phase_label"] = p.is_break ? "Break" : "Work";
        timer["remaining_formatted"] = models::format_duration(p.remaining_seconds);
        timer["status_label"] = active->is_running() ? "Running" : "Paused";
        title = timers.task_title(*active);
    }
    return web::page(req, "tasks/_active_timer.html", {{"timer", timer}, {"task_title", title}});
}

bool person_exists(db::Session& db, const db::Uuid& id) {
    // Selects a constant because only the presence of a row matters.
    return db.query_one("SELECT 1 FROM persons WHERE id = ?", {id}).has_value();
}

Response reminders_fragment(Request& req, db::Session& db) {
    const auto person_id = req.path_uuid("person_id");
    // Checked first so that an unknown person is a 404 and not an empty list of reminders.
    if (!person_exists(db, person_id)) throw core::NotFound("Person not found");
    const bool completed = include_completed(req);
    auto svc = tasks_of(req, db);
    auto reminders = svc.get_contact_reminders(person_id, completed);
    long long completed_count = 0;
    // When completed reminders are hidden, a second query counts them for the link that would show
    // them. When they are already in the list, the link is off and the count stays 0.
    if (!completed) {
        services::TaskQuery q;
        q.person_id = person_id;
        q.status = {"completed"};
        completed_count = static_cast<long long>(svc.get_tasks(q).size());
    }
    return web::page(req, "persons/_reminders_list.html",
                     {
                         {"reminders", task_views(reminders)},
                         {"person_id", person_id.str()},
                         {"show_completed_link", !completed},
                         {"completed_count", completed_count},
                     });
}

Response add_reminder_modal(Request& req, db::Session& db) {
    const auto person_id = req.path_uuid("person_id");
    // One query both proves that the person exists and fetches the name the dialog shows. The
    // columns are read by position, so their order here must match the reads below.
    auto row = db.query_one("SELECT id, full_name FROM persons WHERE id = ?", {person_id});
    if (!row) throw core::NotFound("Person not found");
    return web::page(
        req, "persons/_add_reminder_modal.html",
        {{"person", person_ref(row->get<db::Uuid>(0), row->get<std::string>(1))}, {"presets", presets_json()}});
}

Response task_page(Request& req, db::Session&) { return web::page(req, "tasks/index.html", {{"title", "Tasks"}}); }

}  // namespace

// Builds the whole /api/v2 router. Paths below are relative to that prefix, and a typed segment
// such as {task_id:uuid} uses the same name its handler passes to path_uuid, so the two must be
// changed together.
web::Router local_tasks_router() {
    web::Router r("/api/v2");
    // Lists.
    r.get("/task-lists", list_task_lists);
    r.post("/task-lists/reorder", reorder_task_lists);
    r.post("/task-lists", create_task_list);
    r.get("/task-lists/{list_id:uuid}", get_task_list);
    r.patch("/task-lists/{list_id:uuid}", update_task_list);
    r.del("/task-lists/{list_id:uuid}", delete_task_list);
    // The fixed task paths answer before /tasks/{task_id}.
    r.get("/tasks", list_tasks);
    r.get("/tasks/html", tasks_fragment);
    r.get("/tasks/lists/html", lists_fragment);
    r.get("/tasks/add-modal", add_task_modal);
    r.get("/tasks/overdue", overdue_tasks);
    r.get("/tasks/due-today", due_today_tasks);
    r.get("/tasks/due-this-week", due_this_week_tasks);
    r.get("/tasks/search", search_tasks);
    r.get("/tasks/dashboard/summary", dashboard_summary);
    r.get("/tasks/timer/active/html", active_timer_fragment);
    r.post("/tasks", create_task);
    // One task.
    r.get("/tasks/{task_id:uuid}", get_task);
    r.patch("/tasks/{task_id:uuid}", update_task);
    r.del("/tasks/{task_id:uuid}", delete_task);
    r.post("/tasks/{task_id:uuid}/complete", status_route(&services::LocalTasksService::complete_task));
    r.post("/tasks/{task_id:uuid}/uncomplete", status_route(&services::LocalTasksService::uncomplete_task));
    // The same operation as uncomplete under a second path.
    r.post("/tasks/{task_id:uuid}/reopen", status_route(&services::LocalTasksService::uncomplete_task));
    r.post("/tasks/{task_id:uuid}/start", status_route(&services::LocalTasksService::start_task));
    r.post("/tasks/{task_id:uuid}/cancel", status_route(&services::LocalTasksService::cancel_task));
    r.post("/tasks/{task_id:uuid}/move", move_task);
    r.get("/tasks/{task_id:uuid}/subtasks", list_subtasks);
    r.post("/tasks/{task_id:uuid}/subtasks", create_subtask);
    r.post("/tasks/{task_id:uuid}/make-recurring", make_recurring);
    r.post("/tasks/{task_id:uuid}/generate-next", generate_next);
    r.del("/tasks/{task_id:uuid}/recurrence", disable_recurrence);
    r.get("/tasks/{task_id:uuid}/recurring-instances", recurring_instances);
    // Persons and organizations.
    r.get("/persons/{person_id:uuid}/tasks", person_tasks);
    r.get("/persons/{person_id:uuid}/reminders/html", reminders_fragment);
    r.get("/persons/{person_id:uuid}/reminders/add-modal", add_reminder_modal);
    r.get("/persons/{person_id:uuid}/reminders", person_tasks);
    r.post("/persons/{person_id:uuid}/reminders", create_reminder);
    r.get("/organizations/{org_id:uuid}/tasks", organization_tasks);
    // Recurrence.
    r.get("/recurring-templates", list_templates);
    r.post("/recurring-templates", create_template);
    r.get("/recurrence-presets", recurrence_presets);
    // The Google tasks and timer routes are defined elsewhere and join this same router, so they
    // get its prefix too.
    add_google_tasks_api_routes(r);
    // Timers and time entries.
    add_timer_routes(r);
    return r;
}

web::Router local_tasks_pages_router() {
    // Has no prefix, so the page answers at /tasks, apart from the JSON list at /api/v2/tasks.
    web::Router r;
    r.get("/tasks", task_page);
    return r;
}

}  // namespace qv::routers
