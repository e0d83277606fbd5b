#pragma once
// Google Tasks: the pull of every active account's task lists and open tasks
// into local copies (task_lists and tasks rows with their Google ids), the
// task-list views the dashboard shows (live from Google, or cached from the
// copies without a Google call) and the edits of one task that go straight
// to Google (the copies follow at the next pull).
//
//   auto tasks = services::get_tasks_service(ctx, db);
//   auto result = tasks.sync_google_tasks_to_db();          // commits once
//   auto lists = tasks.get_cached_tasks_by_list();           // [{list_id, list_name, tasks, …}]
//   auto done = tasks.toggle_task("list-1", "task-9");       // {"success": true, "completed": true}
//
// Views are JSON records: a list view {list_id, list_name, tasks,
// priority_tasks, other_tasks}, a task view {id, title, notes, completed,
// is_priority, is_overdue, due_date, due_date_display, due_time,
// due_time_display, parent_id, is_subtask, subtasks}. "Today" is the server's
// local date; timed dues are New York wall time.
//
// A pull gathers everything from Google first (every page of lists and
// tasks) and writes afterwards in one transaction, so no database lock is
// held while Google answers. It is meant for background work
// (TasksPullRunner below); the views and edits make a handful of calls.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "db/session.hpp"
#include "db/value.hpp"
#include "models/google_account.hpp"

namespace qv::services {

class AppContext;
namespace google {
class TasksApi;
}

// The scope an account must hold for the pull and the views.
inline constexpr std::string_view TASKS_SCOPE = "https://www.googleapis.com/auth/tasks";
// The zone of timed dues, both ways.
inline constexpr std::string_view TASKS_TIME_ZONE = "America/New_York";

// A due as the copies and views hold it.
struct TaskDue {
    std::optional<db::Date> date;
    std::optional<db::Time> time;  // New York wall time; none for a date-only due
};
// Google's due text (RFC 3339): written at exactly 00:00:00 it is a date only
// (the date as written); otherwise the New York date and time of the instant.
// Nothing for a text that cannot be read.
TaskDue read_google_due(std::string_view due);
// A due date ("YYYY-MM-DD") and optional time ("HH:MM", New York; 12:00 when
// blank) as Google takes it: "YYYY-MM-DDTHH:MM:00.000Z". Nothing when either
// cannot be read.
std::optional<std::string> google_due_text(std::string_view date, std::string_view time = {});

class TasksServiceError : public core::Error {
public:
    explicit TasksServiceError(const std::string& text, core::ErrorKind kind = core::ErrorKind::upstream)
        : core::Error(kind, text) {}
};
class TasksAuthError : public TasksServiceError {
public:
    explicit TasksAuthError(const std::string& text) : TasksServiceError(text, core::ErrorKind::unauthorized) {}
};
class TasksPermissionError : public TasksServiceError {
public:
    explicit TasksPermissionError(const std::string& text) : TasksServiceError(text, core::ErrorKind::forbidden) {}
};
class TasksAPIError : public TasksServiceError {
public:
    explicit TasksAPIError(const std::string& text) : TasksServiceError(text) {}
};

// An account Google could not be read for (credential refused, 403, 5xx, unreachable).
struct TasksAccountFailure {
    db::Uuid account_id;
    std::string email;
    std::string error;
    int status = 0;  // Google's status, 0 when it did not answer
};

struct TasksSyncResult {
    bool success = true;
    long long lists_synced = 0;
    long long tasks_synced = 0;
    std::optional<std::string> error;
    std::vector<TasksAccountFailure> failed_accounts;

    // {success, lists_synced, tasks_synced, error, failed_accounts: [{account_id, email, error}]}
    db::Json to_json() const;
};

class TasksService {
public:
    TasksService(AppContext& ctx, db::Session& db);

    // ---- pull and views ----
    // All active accounts holding the Tasks scope, or the one named (when active).
    TasksSyncResult sync_google_tasks_to_db(const std::optional<db::Uuid>& account_id = std::nullopt);
    db::Json get_tasks_by_list(const std::optional<db::Uuid>& account_id = std::nullopt, bool fetch_fresh = true);
    // The copies of all accounts (they do not record their account).
    db::Json get_cached_tasks_by_list(const std::optional<db::Uuid>& account_id = std::nullopt);
    // The views of the lists named in `order` first, in that order, then the rest by name.
    db::Json get_tasks_by_list_ordered(const std::vector<std::string>& order = {},
                                       const std::optional<db::Uuid>& account_id = std::nullopt,
                                       bool fetch_fresh = true);
    // [{list_id, list_name}] of every list, empty ones included, live.
    db::Json get_all_task_lists();
    // The task views of all lists, live, flat: priority ones first, then by due date.
    db::Json get_todays_tasks();
    // {success, tasks_count, lists_count, error, accounts_missing_scope[, warning]} of a live read.
    db::Json sync_tasks();
    // The accounts the last live view or list read could not read.
    const std::vector<TasksAccountFailure>& failed_accounts() const { return failures_; }

    // ---- edits, straight to Google (tasks_edits.cpp) ----
    // {id, list_id, list_name, title, notes, due_date, due_time, status, completed}, or nothing.
    std::optional<db::Json> get_task(const std::string& list_id, const std::string& task_id);
    // {success, task: {id, title, notes, due}} or {success: false, error}.
    db::Json update_task(const std::string& list_id, const std::string& task_id,
                         const std::optional<std::string>& title = std::nullopt,
                         const std::optional<std::string>& notes = std::nullopt,
                         const std::optional<std::string>& due_date = std::nullopt,
                         const std::optional<std::string>& due_time = std::nullopt);
    db::Json toggle_task(const std::string& list_id, const std::string& task_id);
    db::Json create_task(const std::string& list_id, const std::string& title,
                         const std::optional<std::string>& notes = std::nullopt,
                         const std::optional<std::string>& due_date = std::nullopt,
                         const std::optional<std::string>& due_time = std::nullopt,
                         const std::optional<std::string>& parent_task_id = std::nullopt);
    // Within one list: {success, task_id}; across lists {success, task_id, moved_to}, the
    // task's notes, due, status and subtasks carried and its local copy relinked.
    db::Json move_task(const std::string& source_list_id, const std::string& task_id, const std::string& target_list_id,
                       const std::optional<std::string>& previous_task_id = std::nullopt);

private:
    std::vector<models::GoogleAccount> accounts(const std::optional<db::Uuid>& account_id);
    db::Json live_views(const std::optional<db::Uuid>& account_id);
    db::Date today() const;
    db::Json move_across(google::TasksApi& api, const nlohmann::json& source, const std::string& source_list_id,
                         const std::string& task_id, const std::string& target_list_id,
                         const std::optional<std::string>& previous);

    AppContext& ctx_;
    db::Session& db_;
    std::vector<TasksAccountFailure> failures_;
};

TasksService get_tasks_service(AppContext& ctx, db::Session& db);

// The key of the saved order of the Google task lists (a JSON array of list ids).
inline constexpr std::string_view TASK_LIST_ORDER_KEY = "task_list_order";

// Pulls in the background: one pull at a time per process, each on its own
// session; a caller may wait a bounded time for its result.
//
//   auto id = tasks_pulls().start(ctx);
//   if (auto r = tasks_pulls().wait(id, std::chrono::seconds(8))) … // done
//   else … // still running: ask again with result(id)
class TasksPullRunner {
public:
    // Queues a pull over all active accounts; its id.
    std::string start(AppContext& ctx);
    // The result once the pull has ended (a pull that threw: success false and its text).
    std::optional<TasksSyncResult> wait(const std::string& id, std::chrono::milliseconds bound);
    std::optional<TasksSyncResult> result(const std::string& id) { return wait(id, std::chrono::milliseconds(0)); }
    bool known(const std::string& id);

private:
    std::mutex mu_;
    std::condition_variable done_;
    std::mutex pull_mu_;  // one pull at a time
    std::map<std::string, std::optional<TasksSyncResult>> runs_;
    std::vector<std::string> order_;  // oldest first, the last 50 kept
};
TasksPullRunner& tasks_pulls();

}  // namespace qv::services
