/*
 * Translates operations on task lists and tasks into Google Tasks requests and hands back Google's
 * JSON. The two listing methods share one paging loop, while the others send a single request
 * each. Ids pass through segment before they enter a path. The client is held by reference and
 * must outlive this object.
 */
#include "services/google/tasks_api.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace qv::services::google {

namespace {

using nlohmann::json;

// One path segment: percent-encoded, and never "." or "..".
std::string segment(const std::string& id) {
    // Dots are unreserved in URLs, so ordinary percent-encoding may leave them alone; these two
    // ids, which a path would read as steps, are spelled out here.
    if (id == ".") return "%2E";
    if (id == "..") return "%2E%2E";
    return core::url_encode(id);
}

}  // namespace

std::string TasksApi::list_url(const std::string& list_id) const { return base_ + "/lists/" + segment(list_id); }

std::string TasksApi::task_url(const std::string& list_id, const std::string& task_id) const {
    return list_url(list_id) + "/tasks/" + segment(task_id);
}

std::vector<json> TasksApi::all_pages(const std::string& url, Query query) {
    std::vector<json> items;
    query.emplace_back("maxResults", std::to_string(kTasksPageSize));
    std::string token;
    // Google hands out a token per page; a repeated one would loop for ever.
    std::vector<std::string> seen;
    while (true) {
        // Each request starts from the original query, so only the newest page token is sent and
        // earlier ones do not pile up.
        auto q = query;
        if (!token.empty()) q.emplace_back("pageToken", token);
        const auto page = client_.get(url, q);
        // An answer without an item array adds nothing, and entries that are not objects are
        // passed over.
        if (page.is_object() && page.contains("items") && page["items"].is_array())
            for (const auto& item : page["items"])
                if (item.is_object()) items.push_back(item);
        token = page.is_object() && page.contains("nextPageToken") && page["nextPageToken"].is_string()
                    ? page["nextPageToken"].get<std::string>()
                    : std::string();
        // A repeated token ends the loop with what was gathered and no error. If the answers carry
        // the tokens A, B, A, the loop stops after the third page.
        if (token.empty() || std::find(seen.begin(), seen.end(), token) != seen.end()) break;
        seen.push_back(token);
    }
    return items;
}

std::vector<json> TasksApi::list_task_lists() { return all_pages(base_ + "/users/@me/lists", {}); }

std::vector<json> TasksApi::list_tasks(const std::string& list_id, bool show_completed, bool show_hidden) {
    // Both flags are sent even when false, so the result does not hang on Google's own defaults.
    return all_pages(list_url(list_id) + "/tasks", {{"showCompleted", show_completed ? "true" : "false"},
                                                    {"showHidden", show_hidden ? "true" : "false"}});
}

json TasksApi::get_list(const std::string& list_id) {
    return client_.get(base_ + "/users/@me/lists/" + segment(list_id));
}

json TasksApi::get_task(const std::string& list_id, const std::string& task_id) {
    return client_.get(task_url(list_id, task_id));
}

json TasksApi::patch_task(const std::string& list_id, const std::string& task_id, const json& change) {
    return client_.send("PATCH", task_url(list_id, task_id), &change);
}

json TasksApi::insert_task(const std::string& list_id, const json& task, const std::optional<std::string>& parent,
                           const std::optional<std::string>& previous) {
    // The position travels in the query and not in the task's body; an absent value is left out
    // altogether.
    Query q;
    if (parent) q.emplace_back("parent", *parent);
    if (previous) q.emplace_back("previous", *previous);
    return client_.send("POST", list_url(list_id) + "/tasks", &task, q);
}

json TasksApi::move_task(const std::string& list_id, const std::string& task_id,
                         const std::optional<std::string>& previous) {
    Query q;
    if (previous) q.emplace_back("previous", *previous);
    // A move has no body, so the null pointer is passed where the other calls pass their JSON.
    return client_.send("POST", task_url(list_id, task_id) + "/move", nullptr, q);
}

void TasksApi::delete_task(const std::string& list_id, const std::string& task_id) {
    client_.send("DELETE", task_url(list_id, task_id));
}

}  // namespace qv::services::google
