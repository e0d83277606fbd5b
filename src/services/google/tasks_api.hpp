#pragma once
// The Google Tasks API, version 1, for one account: task lists and their
// tasks, read in full (every page, at the largest page size) and changed one
// task at a time. Failures are the GoogleErrors of client.hpp.
//
//   google::TasksApi api(*google::authorized_client(ctx, account), google::google_endpoints(ctx).tasks);
//   for (const auto& list : api.list_task_lists())
//       for (const auto& task : api.list_tasks(list.value("id", ""))) …
//
// Ids go into the paths percent-encoded, so an id a caller passes on from a
// request can only ever name a list or task.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/google/client.hpp"

namespace qv::services::google {

// The largest page Google serves of task lists and of tasks.
inline constexpr int kTasksPageSize = 100;

class TasksApi {
public:
    TasksApi(GoogleApiClient& client, std::string base) : client_(client), base_(std::move(base)) {}

    // Every task list of the account, in Google's order.
    std::vector<nlohmann::json> list_task_lists();
    // Every task of a list; by default only the open, visible ones.
    std::vector<nlohmann::json> list_tasks(const std::string& list_id, bool show_completed = false,
                                           bool show_hidden = false);
    nlohmann::json get_list(const std::string& list_id);
    nlohmann::json get_task(const std::string& list_id, const std::string& task_id);
    nlohmann::json patch_task(const std::string& list_id, const std::string& task_id, const nlohmann::json& change);
    // `parent`: the new task becomes its subtask; `previous`: placed after it.
    nlohmann::json insert_task(const std::string& list_id, const nlohmann::json& task,
                               const std::optional<std::string>& parent = std::nullopt,
                               const std::optional<std::string>& previous = std::nullopt);
    nlohmann::json move_task(const std::string& list_id, const std::string& task_id,
                             const std::optional<std::string>& previous = std::nullopt);
    void delete_task(const std::string& list_id, const std::string& task_id);

private:
    std::vector<nlohmann::json> all_pages(const std::string& url, Query query);
    std::string list_url(const std::string& list_id) const;
    std::string task_url(const std::string& list_id, const std::string& task_id) const;

    GoogleApiClient& client_;
    std::string base_;
};

}  // namespace qv::services::google
