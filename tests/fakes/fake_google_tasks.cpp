// The Tasks API v1 of the fake Google: task lists and their tasks per user.
#include <algorithm>

#include <fmt/format.h>

#include "fakes/fake_google.hpp"

namespace qv::testing {

namespace {

using nlohmann::json;

// The path says "@me" for everybody; the user whose lists are meant comes from call.user. The
// route for a single list appends its pattern to this.
constexpr const char* kLists = "/tasks/v1/users/@me/lists";

FakeAnswer not_found() { return FakeGoogle::google_error(404, "Not Found", "notFound"); }

// The answer to a successful delete: 204 carries no body, hence no content type either.
FakeAnswer no_content() {
    FakeAnswer a;
    a.status = 204;
    a.content_type = "";
    return a;
}

// One page of `items`: "maxResults" long (at most 100), from the offset in "pageToken".
json page_of(const std::vector<json>& items, const GoogleCall& call, const char* kind) {
    // 20 items by default, and a request for 0 still gives one. With 45 tasks the pages start at
    // 0, 20 and 40; the last has 5 items and no token, because 60 is not below 45.
    const int size = std::clamp(call.int_param("maxResults", 20), 1, 100);
    const int offset = std::max(0, call.int_param("pageToken", 0));
    const int total = static_cast<int>(items.size());
    json list = json::array();
    for (int i = offset; i < std::min(offset + size, total); ++i) list.push_back(items[static_cast<std::size_t>(i)]);
    // "items" is sent even when the page is empty.
    json body{{"kind", kind}, {"items", std::move(list)}};
    if (offset + size < total) body["nextPageToken"] = std::to_string(offset + size);
    return body;
}

json body_of(const GoogleCall& call) {
    // The false turns exceptions off, so bad JSON comes back as a discarded value. That is turned
    // into null here, and the callers' is_object() test rejects it.
    auto b = json::parse(call.request.body, nullptr, false);
    return b.is_discarded() ? json() : b;
}

// Returns the first task with that id, or end(). Inserting into or erasing from the list
// invalidates the iterator.
std::vector<json>::iterator find_task(std::vector<json>& tasks, const std::string& id) {
    return std::find_if(tasks.begin(), tasks.end(), [&](const json& t) { return t.value("id", "") == id; });
}

// Places `task` right after `previous` (at the top without one, as Google does).
void place(std::vector<json>& tasks, json task, const std::string& previous) {
    // The order of the vector is the order the user sees. With a, b, c and previous a, the new
    // task x gives a, x, b, c; a previous that is not in the list puts x at the top, as if none
    // had been named.
    auto at = tasks.begin();
    if (!previous.empty()) {
        auto p = find_task(tasks, previous);
        if (p != tasks.end()) at = p + 1;
    }
    tasks.insert(at, std::move(task));
}

}  // namespace

// An id given by the caller is kept unchecked. Otherwise the number comes from the counter that
// tasks use as well, so "list-3" may be followed by "task-4".
std::string FakeGoogle::add_task_list(const std::string& email, const std::string& title, std::string id) {
    auto l = lock();
    if (id.empty()) id = fmt::format("list-{}", next_task_++);
    task_lists_[email].push_back({id, title, {}});
    return id;
}

// Seeds a task at the end of the list, whereas the POST route inserts at the top or after another
// task. An unknown list stores nothing and returns an empty id.
std::string FakeGoogle::add_task(const std::string& email, const std::string& list_id, json task) {
    auto l = lock();
    for (auto& list : task_lists_[email]) {
        if (list.id != list_id) continue;
        if (!task.contains("id")) task["id"] = fmt::format("task-{}", next_task_++);
        if (!task.contains("status")) task["status"] = "needsAction";
        // The id is copied out first, because the task is moved into the list on the next line.
        const auto id = task["id"].get<std::string>();
        list.tasks.push_back(std::move(task));
        return id;
    }
    return {};
}

// A copy of everything in the list, including completed and hidden tasks that the GET route may
// filter out. An unknown user or list gives an empty vector.
std::vector<json> FakeGoogle::tasks_of(const std::string& email, const std::string& list_id) const {
    auto l = lock();
    auto it = task_lists_.find(email);
    if (it == task_lists_.end()) return {};
    for (const auto& list : it->second)
        if (list.id == list_id) return list.tasks;
    return {};
}

// Takes no lock of its own: tasks_of does, and the search then runs on the copy it returned.
std::optional<json> FakeGoogle::task(const std::string& email, const std::string& list_id,
                                     const std::string& task_id) const {
    for (const auto& t : tasks_of(email, list_id))
        if (t.value("id", "") == task_id) return t;
    return std::nullopt;
}

// Removes just this task, as if it had vanished on the server. Its subtasks stay, unlike with the
// DELETE route, and injected failures do not apply.
void FakeGoogle::drop_task(const std::string& email, const std::string& list_id, const std::string& task_id) {
    auto l = lock();
    for (auto& list : task_lists_[email])
        if (list.id == list_id)
            list.tasks.erase(std::remove_if(list.tasks.begin(), list.tasks.end(),
                                            [&](const json& t) { return t.value("id", "") == task_id; }),
                             list.tasks.end());
}

// From now on every Tasks route that gets as far as its failure check answers with this status for
// the user; 0 switches that off again.
void FakeGoogle::fail_tasks(const std::string& email, int status) {
    auto l = lock();
    failing_tasks_[email] = status;
}

// Affects only deletes in this one list, so a test can let reads and updates succeed while the
// delete fails. 0 switches it off.
void FakeGoogle::fail_task_deletes(const std::string& email, const std::string& list_id, int status) {
    auto l = lock();
    failing_task_deletes_[{email, list_id}] = status;
}

// The helpers below are locals, so the routes capture them by value; a reference would dangle as
// soon as this method returns.
void FakeGoogle::add_tasks_routes() {
    // The user's list, or null; under lock().
    auto list_of = [this](const std::string& user, const std::string& id) -> FakeTaskList* {
        // The pointer goes into the user's vector of lists and holds only until a list is added,
        // so it must not outlive the lock.
        for (auto& list : task_lists_[user])
            if (list.id == id) return &list;
        return nullptr;
    };
    // An injected failure of the user's Tasks calls; under lock().
    auto failing = [this](const std::string& user) -> std::optional<FakeAnswer> {
        auto it = failing_tasks_.find(user);
        if (it == failing_tasks_.end() || it->second == 0) return std::nullopt;
        // 403 is worded as a missing permission, any other status as a backend error, so that
        // clients looking at the reason see a fitting one.
        return google_error(it->second, it->second == 403 ? "Insufficient Permission" : "Backend Error",
                            it->second == 403 ? "insufficientPermissions" : "backendError");
    };

    // Runs `body` on the call's list (path group 0) under lock(), after the injected failures and the 404.
    auto in_list = [this, failing, list_of](const GoogleCall& call, auto body) -> FakeAnswer {
        auto l = lock();
        // An injected failure wins over the 404, so a test can use it even for a list that does
        // not exist.
        if (auto f = failing(call.user)) return *f;
        auto* list = list_of(call.user, call.path.at(0));
        if (!list) return not_found();
        return body(*list);
    };
    // The same on the call's task (path group 1) of that list.
    auto in_task = [in_list](const GoogleCall& call, auto body) -> FakeAnswer {
        // Capturing by reference is fine here, because in_list calls this before it returns.
        return in_list(call, [&](FakeTaskList& list) -> FakeAnswer {
            auto it = find_task(list.tasks, call.path.at(1));
            if (it == list.tasks.end()) return not_found();
            return body(list, it);
        });
    };

    // There is no list id in this path, so in_list cannot be used and the lock and the failure
    // check are repeated here.
    api_route("GET", kLists, [this, failing](const GoogleCall& call) {
        auto l = lock();
        if (auto f = failing(call.user)) return *f;
        std::vector<json> items;
        for (const auto& list : task_lists_[call.user]) {
            json item{{"kind", "tasks#taskList"}, {"id", list.id}};
            if (!list.title.empty()) item["title"] = list.title;
            items.push_back(std::move(item));
        }
        return FakeService::json(page_of(items, call, "tasks#taskLists"));
    });

    api_route("GET", std::string(kLists) + "/([^/]+)", [in_list](const GoogleCall& call) {
        return in_list(call, [](FakeTaskList& list) {
            json item{{"kind", "tasks#taskList"}, {"id", list.id}};
            if (!list.title.empty()) item["title"] = list.title;
            return FakeService::json(item);
        });
    });

    api_route("GET", "/tasks/v1/lists/([^/]+)/tasks", [in_list](const GoogleCall& call) {
        return in_list(call, [&](FakeTaskList& list) {
            // The defaults differ: completed tasks are shown unless the parameter is "false",
            // hidden ones only when it is "true". A task that is both must pass both tests.
            const bool completed = call.param("showCompleted") != "false";
            const bool hidden = call.param("showHidden") == "true";
            std::vector<json> items;
            for (const auto& t : list.tasks) {
                if (!completed && t.value("status", "") == "completed") continue;
                if (!hidden && t.value("hidden", false)) continue;
                items.push_back(t);
            }
            // Paging comes after filtering, so a page token counts the filtered tasks and fits
            // only requests with the same filters.
            return FakeService::json(page_of(items, call, "tasks#tasks"));
        });
    });

    api_route("GET", "/tasks/v1/lists/([^/]+)/tasks/([^/]+)", [in_task](const GoogleCall& call) {
        return in_task(call, [](FakeTaskList&, std::vector<json>::iterator it) { return FakeService::json(*it); });
    });

    api_route("POST", "/tasks/v1/lists/([^/]+)/tasks", [this, in_list](const GoogleCall& call) {
        // The body is checked before in_list runs, so an invalid one gives 400 even while a
        // failure is injected.
        auto task = body_of(call);
        if (!task.is_object()) return google_error(400, "Invalid body", "invalid");
        return in_list(call, [&](FakeTaskList& list) {
            const auto parent = call.param("parent");
            // A parent has to be in the same list already; nothing is stored when it is not.
            if (!parent.empty() && find_task(list.tasks, parent) == list.tasks.end())
                return google_error(400, "Invalid parent", "invalid");
            task["kind"] = "tasks#task";
            // Replaces an id the client may have sent, so ids from this route come from the
            // counter.
            task["id"] = fmt::format("task-{}", next_task_++);
            if (!task.contains("status") || task["status"].is_null()) task["status"] = "needsAction";
            if (!parent.empty()) task["parent"] = parent;
            auto previous = call.param("previous");
            // Without a previous task a new subtask goes first under its parent.
            if (previous.empty() && !parent.empty()) previous = parent;
            // place takes its own copy, so `task` is still whole for the answer.
            place(list.tasks, task, previous);
            return FakeService::json(task);
        });
    });

    api_route("PATCH", "/tasks/v1/lists/([^/]+)/tasks/([^/]+)", [in_task](const GoogleCall& call) {
        auto change = body_of(call);
        if (!change.is_object()) return google_error(400, "Invalid body", "invalid");
        return in_task(call, [&](FakeTaskList&, std::vector<json>::iterator it) {
            it->merge_patch(change);  // a null removes the key, as a cleared due
            return FakeService::json(*it);
        });
    });

    // Does not go through in_task, because the failure for this list's deletes has to come after
    // the user-wide one but before the 404s.
    api_route("DELETE", "/tasks/v1/lists/([^/]+)/tasks/([^/]+)", [this, failing, list_of](const GoogleCall& call) {
        auto l = lock();
        if (auto f = failing(call.user)) return *f;
        if (auto it = failing_task_deletes_.find({call.user, call.path.at(0)});
            it != failing_task_deletes_.end() && it->second != 0)
            return google_error(it->second, "Backend Error", "backendError");
        auto* list = list_of(call.user, call.path.at(0));
        if (!list) return not_found();
        const auto id = call.path.at(1);
        if (find_task(list->tasks, id) == list->tasks.end()) return not_found();
        // Subtasks go with their parent: deleting p also removes each task whose "parent" is p.
        // The check above is needed because this call alone would not show that the id was
        // missing.
        list->tasks.erase(
            std::remove_if(list->tasks.begin(), list->tasks.end(),
                           [&](const json& t) { return t.value("id", "") == id || t.value("parent", "") == id; }),
            list->tasks.end());
        return no_content();
    });

    api_route("POST", "/tasks/v1/lists/([^/]+)/tasks/([^/]+)/move", [in_task](const GoogleCall& call) {
        return in_task(call, [&](FakeTaskList& list, std::vector<json>::iterator it) {
            // The copy must come before the erase, which invalidates `it`. Erasing before placing
            // means `previous` is looked up without the task itself: moving a after c in a, b, c
            // gives b, c, a.
            json task = *it;
            list.tasks.erase(it);
            place(list.tasks, task, call.param("previous"));
            return FakeService::json(task);
        });
    });
}

}  // namespace qv::testing
