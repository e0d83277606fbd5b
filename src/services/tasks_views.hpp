#pragma once
// The task-list and task views of Google Tasks (see tasks_service.hpp for
// their keys), built from what Google answered (live) or from the local
// copies (cached), and the orders they come in.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/session.hpp"
#include "db/value.hpp"
#include "services/tasks_service.hpp"

namespace spdlog {
class logger;
}

namespace qv::services {

// The log of the Google Tasks service.
const std::shared_ptr<spdlog::logger>& tasks_log();
// A text member of a Google answer; empty when absent or no text.
std::string json_text(const nlohmann::json& o, const char* key);

// One open task as Google listed it.
struct LiveTask {
    std::string id;
    std::string title;
    std::string notes;
    bool completed = false;
    std::string parent;  // Google id of the parent, or empty
    TaskDue due;
};

// "Today", "Tomorrow" or "Jan 05, 2025".
std::string due_date_display(db::Date due, db::Date today);
// "%b %d, %Y": "Jan 05, 2025".
std::string long_date(db::Date d);
// "%I:%M %p" without the hour's leading zero: "9:05 AM", "12:15 AM".
std::string due_time_display(db::Time t);

// A list view of a list's open tasks, in Google's order: every task in
// `tasks` (subtasks nested under a parent of the list as well), the
// top-level ones split into priority_tasks (sorted) and other_tasks.
db::Json live_list_view(const std::string& list_id, const std::string& list_name, const std::vector<LiveTask>& tasks,
                        db::Date today);
// The list views of the copies: synced lists by name, their open top-level
// tasks with one level of subtasks; lists without open tasks left out.
db::Json cached_list_views(db::Session& db, db::Date today);
// `views` with those whose list_id is named in `order` first (in that order,
// each once), then the others by name in lower case; as they are without an order.
db::Json order_list_views(const db::Json& views, const std::vector<std::string>& order);
// Sorts list records by list_name in lower case (stable).
void sort_by_list_name(std::vector<db::Json>& lists);
// Overdue first, then by due date (a missing one last); stable.
void sort_priority_tasks(db::Json& tasks);

}  // namespace qv::services
