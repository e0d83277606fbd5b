/*
 * Builds JSON list views from tasks just read from Google or from the local copies. Both paths
 * start from an empty list view, fill it with task views, hang subtasks under their parents, and
 * let split_top_level divide the top-level ones into dated and undated. In the live path "tasks"
 * holds subtasks beside their parents; in the cached path it holds top-level tasks only. The
 * caller passes "today" in, so the code here reads no clock.
 */
#include "services/tasks_views.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "db/timestamp.hpp"
#include "models/task.hpp"

namespace qv::services {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

db::Json opt(const std::optional<std::string>& s) { return s ? db::Json(*s) : db::Json(nullptr); }

std::string hh_mm(db::Time t) {
    // Seconds are cut off, not rounded: 09:05:59 gives "09:05".
    const auto m = std::chrono::floor<std::chrono::minutes>(t.since_midnight).count();
    return fmt::format("{:02}:{:02}", m / 60, m % 60);
}

// A task view with the due keys set from a date and an optional time.
db::Json task_view(const std::string& id, const std::string& title, const std::string& notes, bool completed,
                   const std::optional<db::Date>& due, const std::optional<db::Time>& time, db::Date today,
                   const std::optional<std::string>& parent_id) {
    // A task due today is priority but not overdue, a past due is both, and without a due date
    // both flags are false. Whether the task is completed plays no part.
    const bool overdue = due && *due < today;
    return {{"id", id},
            {"title", title},
            {"notes", notes},
            {"completed", completed},
            {"is_priority", due && *due <= today},
            {"is_overdue", overdue},
            {"due_date", due ? db::Json(db::format_date(*due)) : db::Json(nullptr)},
            {"due_date_display", due ? db::Json(due_date_display(*due, today)) : db::Json(nullptr)},
            {"due_time", time ? db::Json(hh_mm(*time)) : db::Json(nullptr)},
            {"due_time_display", time ? db::Json(due_time_display(*time)) : db::Json(nullptr)},
            {"parent_id", opt(parent_id)},
            {"is_subtask", parent_id.has_value()},
            {"subtasks", db::Json::array()}};
}

// Fills priority_tasks and other_tasks of a list view from its top-level views.
void split_top_level(db::Json& view, const std::vector<db::Json>& top) {
    db::Json priority = db::Json::array(), other = db::Json::array();
    // Any due date sends a task to priority_tasks, a future one included, so this group is wider
    // than the is_priority flag.
    for (const auto& t : top) (t["due_date"].is_null() ? other : priority).push_back(t);
    sort_priority_tasks(priority);
    view["priority_tasks"] = std::move(priority);
    view["other_tasks"] = std::move(other);
}

db::Json list_view(const std::string& id, const std::string& name) {
    return {{"list_id", id},
            {"list_name", name},
            {"tasks", db::Json::array()},
            {"priority_tasks", db::Json::array()},
            {"other_tasks", db::Json::array()}};
}

}  // namespace

const std::shared_ptr<spdlog::logger>& tasks_log() {
    static const auto l = core::logger("services.tasks");
    return l;
}

std::string json_text(const nlohmann::json& o, const char* key) {
    // A missing key, a null or a value of another type gives "", so callers need to test for empty
    // only.
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string long_date(db::Date d) {
    const std::chrono::year_month_day ymd{d};
    return fmt::format("{} {:02}, {:04}", kMonths[unsigned(ymd.month()) - 1], unsigned(ymd.day()), int(ymd.year()));
}

std::string due_date_display(db::Date due, db::Date today) {
    if (due == today) return "Today";
    if (due == today + std::chrono::days(1)) return "Tomorrow";
    return long_date(due);
}

std::string due_time_display(db::Time t) {
    const auto m = std::chrono::floor<std::chrono::minutes>(t.since_midnight).count();
    const long long h = m / 60 % 24;
    // Hour 0 of either half of the day is written as 12: 00:05 gives "12:05 AM", 12:00 gives
    // "12:00 PM" and 13:30 gives "1:30 PM".
    const long long h12 = h % 12 == 0 ? 12 : h % 12;
    return fmt::format("{}:{:02} {}", h12, m % 60, h < 12 ? "AM" : "PM");
}

void sort_priority_tasks(db::Json& tasks) {
    std::vector<db::Json> v(tasks.begin(), tasks.end());
    std::stable_sort(v.begin(), v.end(), [](const db::Json& a, const db::Json& b) {
        auto key = [](const db::Json& t) {
            // Overdue tasks come first, as false sorts before true, then earlier dates. The sort
            // is stable, so tasks with equal keys keep the order they had.
            return std::make_pair(!t["is_overdue"].get<bool>(),
                                  t["due_date"].is_string() ? t["due_date"].get<std::string>() : "9999-99-99");
        };
        return key(a) < key(b);
    });
    tasks = db::Json::array();
    for (auto& t : v) tasks.push_back(std::move(t));
}

void sort_by_list_name(std::vector<db::Json>& lists) {
    // Lowercased names are worked out once per list and sorted with the original index, then each
    // list is moved to its place. Names that differ only in case keep their incoming order:
    // "beta", "Alpha", "alpha" becomes "Alpha", "alpha", "beta".
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i)
        keys.emplace_back(core::to_lower_unicode(lists[i].value("list_name", std::string())), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<db::Json> out;
    out.reserve(lists.size());
    for (const auto& k : keys) out.push_back(std::move(lists[k.second]));
    lists = std::move(out);
}

db::Json live_list_view(const std::string& list_id, const std::string& list_name, const std::vector<LiveTask>& tasks,
                        db::Date today) {
    auto view = list_view(list_id, list_name);
    // Maps a task id to its position in `views`. Each task adds exactly one view, so positions in
    // `tasks` and `views` match, which the loops below rely on.
    std::unordered_map<std::string, std::size_t> index;
    std::vector<db::Json> views;
    for (const auto& t : tasks) {
        const std::optional<std::string> parent = t.parent.empty() ? std::nullopt : std::optional(t.parent);
        views.push_back(task_view(t.id, t.title, t.notes, t.completed, t.due.date, t.due.time, today, parent));
        index.emplace(t.id, views.size() - 1);
    }
    // Subtasks under a parent of this list, in list order; the others are top-level.
    std::vector<bool> nested(views.size(), false);
    // Runs after all views are indexed, so a subtask listed before its parent is found. For c
    // (parent p), p, and q (parent z, not in the list), only c is nested: "tasks" gets all three,
    // p carries c, and the top level is p and q.
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (tasks[i].parent.empty()) continue;
        auto it = index.find(tasks[i].parent);
        // A task whose parent is absent, or that names itself, stays top-level; otherwise it would
        // be missing from both priority_tasks and other_tasks.
        if (it == index.end() || it->second == i) continue;
        nested[i] = true;
    }
    for (std::size_t i = 0; i < views.size(); ++i)
        if (nested[i]) views[index[tasks[i].parent]]["subtasks"].push_back(views[i]);
    std::vector<db::Json> top;
    for (std::size_t i = 0; i < views.size(); ++i) {
        view["tasks"].push_back(views[i]);
        if (!nested[i]) top.push_back(views[i]);
    }
    split_top_level(view, top);
    return view;
}

db::Json cached_list_views(db::Session& db, db::Date today) {
    const auto lists = db.query(
        "SELECT id, google_list_id, name FROM task_lists WHERE is_synced_to_google = ? ORDER BY name, id", {true});
    // The open top-level tasks of synced lists, and the subtasks (not completed) of those.
    std::map<db::Uuid, std::vector<models::Task>> by_list;
    std::unordered_map<db::Uuid, std::vector<models::Task>> subtasks;
    for (const auto& r : db.query("SELECT t.* FROM tasks t JOIN task_lists l ON l.id = t.task_list_id"
                                  " WHERE l.is_synced_to_google = ? AND t.parent_task_id IS NULL"
                                  " AND t.status NOT IN ('completed', 'cancelled')"
                                  " ORDER BY t.sort_order, t.created_at, t.id",
                                  {true})) {
        auto t = models::tasks_table.from_row(r);
        // The join matched on task_list_id, so it cannot be null here; the same holds for
        // parent_task_id in the next loop.
        by_list[*t.task_list_id].push_back(std::move(t));
    }
    for (const auto& r : db.query("SELECT s.* FROM tasks s JOIN tasks p ON p.id = s.parent_task_id"
                                  " JOIN task_lists l ON l.id = p.task_list_id"
                                  " WHERE l.is_synced_to_google = ? AND p.parent_task_id IS NULL"
                                  " AND p.status NOT IN ('completed', 'cancelled') AND s.status <> 'completed'"
                                  " ORDER BY s.sort_order, s.created_at, s.id",
                                  {true})) {
        auto t = models::tasks_table.from_row(r);
        subtasks[*t.parent_task_id].push_back(std::move(t));
    }
    // A copy without a Google id goes by its local id. Subtasks are grouped by the parent's row
    // id, but their parent_id is the parent's view id, so it matches the "id" shown for the
    // parent.
    auto view_id = [](const models::Task& t) { return t.google_task_id ? *t.google_task_id : t.id.str(); };

    db::Json out = db::Json::array();
    for (const auto& l : lists) {
        const auto list_id = l.get<db::Uuid>(0);
        auto it = by_list.find(list_id);
        // A list without an open top-level task gets no view.
        if (it == by_list.end()) continue;
        auto view = list_view(l.opt<std::string>(1).value_or(""), l.get<std::string>(2));
        std::vector<db::Json> top;
        for (const auto& t : it->second) {
            const auto id = view_id(t);
            auto v = task_view(id, t.title, t.notes.value_or(""), t.status == "completed", t.due_date, t.due_time,
                               today, std::nullopt);
            if (auto s = subtasks.find(t.id); s != subtasks.end()) {
                for (const auto& sub : s->second) {
                    // One level, no "Today"/"Tomorrow" and no times.
                    auto sv = task_view(view_id(sub), sub.title, sub.notes.value_or(""), sub.status == "completed",
                                        std::nullopt, std::nullopt, today, id);
                    // The view was built without a due, so is_priority and is_overdue stay false
                    // even for a past date; just the two date keys are filled in.
                    if (sub.due_date) {
                        sv["due_date"] = db::format_date(*sub.due_date);
                        sv["due_date_display"] = long_date(*sub.due_date);
                    }
                    v["subtasks"].push_back(std::move(sv));
                }
            }
            // Copied once its subtasks are in and before the move below empties v, so both places
            // carry the full view.
            view["tasks"].push_back(v);
            top.push_back(std::move(v));
        }
        split_top_level(view, top);
        out.push_back(std::move(view));
    }
    return out;
}

db::Json order_list_views(const db::Json& views, const std::vector<std::string>& order) {
    // Without a given order the views come back as they are, not sorted by name.
    if (order.empty()) return views;
    db::Json out = db::Json::array();
    std::vector<bool> taken(views.size(), false);
    for (const auto& id : order) {
        for (std::size_t i = 0; i < views.size(); ++i) {
            // With order b, x, b and lists a, b, c, the result is b, then a and c by name: x
            // matches nothing, and the second b finds its list already taken, so no view appears
            // twice.
            if (taken[i] || views[i].value("list_id", std::string()) != id) continue;
            taken[i] = true;
            out.push_back(views[i]);
            break;
        }
    }
    std::vector<db::Json> rest;
    for (std::size_t i = 0; i < views.size(); ++i)
        if (!taken[i]) rest.push_back(views[i]);
    sort_by_list_name(rest);
    for (auto& v : rest) out.push_back(std::move(v));
    return out;
}

}  // namespace qv::services
