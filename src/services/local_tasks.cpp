/*
 * Reads and writes tasks and task lists through one session, with most listings reduced to a
 * TaskQuery that get_tasks turns into SQL. Changes to an existing row follow one path: lock the
 * row, read it, alter the copy, write it back and read it again for the caller. The lock has to
 * come before the read, or a concurrent change could be overwritten with older values. New rows
 * take a position one past the highest in their list, so the list must be settled before the
 * position is computed. Errors leave as exceptions, and nothing here commits.
 */
#include "services/local_tasks.hpp"

#include <algorithm>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/statements.hpp"
#include "models/task_values.hpp"
#include "services/list_filters.hpp"
#include "services/recurrence.hpp"

namespace qv::services {

namespace {

// Created on first use and shared by every method here.
const auto& log() {
    static const auto l = core::logger("services.local_tasks");
    return l;
}

// Without conditions the result is empty, so the query runs unfiltered. A condition that contains
// OR must bring its own parentheses, because the parts are joined by AND.
std::string where_of(const std::vector<std::string>& conditions) {
    if (conditions.empty()) return "";
    return "WHERE " + core::join(conditions, " AND ");
}

// Whether the task search index (SQLite) can answer a search for `text`.
bool indexed_search(const db::Dialect& d, std::string_view text) {
    return d.is_sqlite() && list_filters::trigram_searchable(text);
}

// Fewer matches than this are read from the search index; with more, walking
// the task order and reading the text of the rows passed reaches a page sooner.
constexpr long long kIndexedSearchLimit = 1000;

// Whether the search index holds fewer than `limit` tasks for `text`. The
// matches are counted only up to the limit: a common word has tens of
// thousands, and counting them all cost more than the listing itself.
bool few_indexed_matches(db::Session& db, std::string_view text, long long limit) {
    if (!indexed_search(db.dialect(), text)) return false;
    // The inner LIMIT stops the count, so with a limit of 1000 a result of 1000 means "at least
    // 1000" and gives false, while 999 gives true.
    return db.scalar<long long>("SELECT COUNT(*) FROM (SELECT 1 FROM task_search WHERE task_search MATCH ? LIMIT ?) m",
                                {list_filters::fts_phrase(text), limit}) < limit;
}

// The title or the notes of t contain `text` without regard to case, the text
// matched as written. With `by_index` (and where the index can answer it) the
// matches come from the search index, else each row's text is read.
std::string text_condition(const db::Dialect& d, std::string_view text, db::Params& params, bool by_index) {
    // The index path binds one parameter and the LIKE path two, so the caller must add this
    // condition at the point where its parameters belong.
    if (by_index && indexed_search(d, text)) {
        params.emplace_back(list_filters::fts_phrase(text));
        return "t.rowid IN (SELECT rowid FROM task_search WHERE task_search MATCH ?)";
    }
    const auto pattern = db::Dialect::like_contains(text);
    params.emplace_back(pattern);
    params.emplace_back(pattern);
    // The parentheses keep the OR from swallowing the other conditions once where_of joins them
    // with AND.
    return "(" + d.ci_like("t.title") + " OR " + d.ci_like("t.notes") + ")";
}

}  // namespace

// The service keeps references to both arguments, so the session and the clock must outlive it.
LocalTasksService get_local_tasks_service(db::Session& db, const core::Clock& clock) {
    return LocalTasksService(db, clock);
}

db::Date LocalTasksService::today() const { return db::Date{core::local_today(clock_)}; }

db::Timestamp LocalTasksService::now() const { return std::chrono::floor<std::chrono::microseconds>(clock_.now()); }

// ---------------------------------------------------------------- lists

std::vector<models::TaskList> LocalTasksService::get_task_lists() { return models::TaskList::all(db_); }

// Doubles as the existence check of the methods that change a list: for an unknown id the lock
// finds no row and this call throws.
models::TaskList LocalTasksService::get_task_list(const db::Uuid& list_id) {
    auto l = models::TaskList::find(db_, list_id);
    if (!l) throw TaskListNotFoundError(list_id);
    return *l;
}

// The sort makes the choice stable should several lists carry the flag. Nothing comes back when
// none does, and the callers then leave the task without a list.
std::optional<models::TaskList> LocalTasksService::get_default_task_list() {
    auto row =
        db_.query_one("SELECT id FROM task_lists WHERE is_default = ? ORDER BY sort_order, name, id LIMIT 1", {true});
    if (!row) return std::nullopt;
    return models::TaskList::find(db_, row->get<db::Uuid>(0));
}

models::TaskList LocalTasksService::create_task_list(const std::string& name, const std::optional<std::string>& color,
                                                     const std::optional<std::string>& icon) {
    models::TaskList l;
    l.name = name;
    // An empty color counts as not given here, whereas update_task_list stores it as it is.
    l.color = color && !color->empty() ? *color : std::string(models::DEFAULT_TASK_LIST_COLOR);
    l.icon = icon;
    db_.begin();  // the position is read and written in one unit
    // MAX is NULL on an empty table, so the first list gets 0. Gaps are not reused: positions 0
    // and 2 give 3.
    l.sort_order = db_.scalar<long long>("SELECT COALESCE(MAX(sort_order) + 1, 0) FROM task_lists");
    l.insert(db_);
    log()->info("Created task list: {}", l.name);
    // Read back so that the caller gets the row as the database holds it.
    return get_task_list(l.id);
}

models::TaskList LocalTasksService::update_task_list(const db::Uuid& list_id, const std::optional<std::string>& name,
                                                     const std::optional<std::string>& color,
                                                     const std::optional<std::string>& icon) {
    // Locked before it is read, so the values not being changed are still current when the row is
    // written.
    db_.lock_rows("task_lists", {list_id});
    auto l = get_task_list(list_id);
    if (name) l.name = *name;
    if (color) l.color = *color;
    if (icon) l.icon = *icon;
    l.update(db_);
    log()->info("Updated task list: {}", l.name);
    return get_task_list(list_id);
}

bool LocalTasksService::delete_task_list(const db::Uuid& list_id) {
    db_.lock_rows("task_lists", {list_id});
    auto l = get_task_list(list_id);
    // Tested under the lock, so the flag cannot change between this check and the delete.
    if (l.is_default) throw LocalTasksServiceError("Cannot delete the default task list");
    db_.exec("DELETE FROM task_lists WHERE id = ?", {list_id});
    log()->info("Deleted task list: {}", l.name);
    return true;
}

void LocalTasksService::reorder_task_lists(const std::vector<db::Uuid>& list_ids) {
    db_.begin();
    // One stamp for the whole reorder, so the lists moved together share their updated_at.
    const auto stamp = db::next_timestamp();
    for (std::size_t i = 0; i < list_ids.size(); ++i) {
        // The index is the position, so an id given twice ends at its later place: A, B, A puts B
        // at 1 and A at 2.
        db_.exec("UPDATE task_lists SET sort_order = ?, updated_at = ? WHERE id = ?",
                 {static_cast<long long>(i), stamp, list_ids[i]});
    }
    log()->info("Reordered {} task lists", list_ids.size());
}

// ---------------------------------------------------------------- the task query

std::vector<models::Task> LocalTasksService::get_tasks(const TaskQuery& q) {
    // Placeholders are positional, so conditions and parameters must grow in the same order.
    // Moving a condition means moving its parameter with it; in_list and text_condition append
    // their own.
    std::vector<std::string> where;
    db::Params params;
    if (q.list_id) {
        where.push_back("t.task_list_id = ?");
        params.emplace_back(*q.list_id);
    }
    // A given status list decides alone: {"completed"} returns completed tasks even though
    // include_completed is false.
    const bool open_only = q.status.empty() && !q.include_completed;
    if (!q.status.empty()) {
        where.push_back("t.status IN " + db::in_list(q.status, params));
    } else if (open_only) {
        where.push_back("t.status IN " + std::string(models::OPEN_STATUSES_SQL));
    }
    if (!q.priority.empty()) where.push_back("t.priority IN " + db::in_list(q.priority, params));
    if (q.person_id) {
        where.push_back("t.person_id = ?");
        params.emplace_back(*q.person_id);
    }
    if (q.organization_id) {
        where.push_back("t.organization_id = ?");
        params.emplace_back(*q.organization_id);
    }
    // A task without a due date satisfies neither date comparison, since comparing NULL is never
    // true, so either bound leaves undated tasks out.
    if (q.due_before) {
        where.push_back("t.due_date <= ?");
        params.emplace_back(*q.due_before);
    }
    if (q.due_after) {
        where.push_back("t.due_date >= ?");
        params.emplace_back(*q.due_after);
    }
    // The parent takes precedence over top_level_only, which is true by default. Applying both
    // would ask for tasks that have a parent and have none, and return nothing.
    if (q.parent_id) {
        where.push_back("t.parent_task_id = ?");
        params.emplace_back(*q.parent_id);
    } else if (q.top_level_only) {
        where.push_back("t.parent_task_id IS NULL");
    }
    bool narrow_search = false;
    if (q.search_query && !q.search_query->empty()) {
        // Counted before the condition is built, because the result picks its form here and also
        // the reading strategy below.
        narrow_search = few_indexed_matches(db_, *q.search_query, kIndexedSearchLimit);
        where.push_back(text_condition(db_.dialect(), *q.search_query, params, narrow_search));
    }
    std::string order(models::TASK_ORDER);
    // The paging parameters come last, after those of all filters, because LIMIT and OFFSET end
    // the statement. Zero or a negative limit means no limit.
    if (q.limit && *q.limit > 0) {
        order += " LIMIT ?";
        params.emplace_back(*q.limit);
    } else if (q.offset > 0) {
        // SQLite accepts OFFSET only after a LIMIT, and there -1 stands for no limit.
        order += db_.dialect().is_sqlite() ? " LIMIT -1" : " LIMIT ALL";
    }
    if (q.offset > 0) {
        order += " OFFSET ?";
        params.emplace_back(q.offset);
    }
    // Without a narrow filter the tasks come fastest from the index in task order; a
    // person, an organization, a parent, a day range or a rare text have narrower ways in.
    const bool walk =
        !q.person_id && !q.organization_id && !q.parent_id && !(q.due_after && q.due_before) && !narrow_search;
    // A day range needs both ends to count as narrow: get_overdue_tasks sets only due_before and
    // still walks, while get_tasks_due_today sets both and does not.
    return models::query_tasks(db_, where_of(where), params, order, today(), walk);
}

// Serves the writing methods twice: after the lock as the existence check, and after the write to
// return the stored row.
models::Task LocalTasksService::get_task(const db::Uuid& task_id) {
    auto t = models::find_task(db_, task_id, today());
    if (!t) throw TaskNotFoundError(task_id);
    return *t;
}

// ---------------------------------------------------------------- writing tasks

long long LocalTasksService::next_task_position(const std::optional<db::Uuid>& list_id) {
    // The two cases need separate SQL, because "= NULL" matches no row. Subtasks and finished
    // tasks in the list count too: with a highest position of 4 the new task gets 5.
    if (list_id) {
        return db_.scalar<long long>("SELECT COALESCE(MAX(sort_order) + 1, 0) FROM tasks WHERE task_list_id = ?",
                                     {*list_id});
    }
    return db_.scalar<long long>("SELECT COALESCE(MAX(sort_order) + 1, 0) FROM tasks WHERE task_list_id IS NULL");
}

void LocalTasksService::check_references(const models::Task& t) {
    struct Ref {
        // Refers to the field inside `t` rather than copying it, which holds because `t` outlives
        // the loop.
        const std::optional<db::Uuid>& id;
        const char* table;
        const char* what;
    };
    for (const Ref& r :
         {Ref{t.task_list_id, "task_lists", "Task list"}, Ref{t.person_id, "persons", "Person"},
          Ref{t.organization_id, "organizations", "Organization"}, Ref{t.parent_task_id, "tasks", "Parent task"}}) {
        // Unset references pass without a query. update_task relies on this when it hands over a
        // task that carries just the changed ones.
        if (!r.id) continue;
        // Held until the request ends, so that the row cannot go away before the task is written.
        if (db_.lock_rows(r.table, {*r.id}, db::RowLock::key_share).empty()) {
            // The check stops at the first missing row, in the order list, person, organization,
            // parent.
            throw LocalTasksServiceError(std::string(r.what) + " " + r.id->str() + " not found");
        }
    }
}

// Copies chosen fields into a fresh task, so anything else in `values`, such as a status, a
// position or a recurrence rule, has no effect.
models::Task LocalTasksService::create_task(models::Task values) {
    models::Task t;
    t.title = std::move(values.title);
    t.notes = std::move(values.notes);
    t.priority = values.priority;
    t.due_date = values.due_date;
    t.due_time = values.due_time;
    t.estimated_minutes = values.estimated_minutes;
    t.person_id = values.person_id;
    t.organization_id = values.organization_id;
    t.parent_task_id = values.parent_task_id;
    t.task_list_id = values.task_list_id;
    // Runs before the default list is filled in, so it tests the references the caller gave.
    check_references(t);
    db_.begin();
    if (!t.task_list_id) {
        // Without a default list the task stays unlisted and is positioned among the other
        // unlisted tasks.
        if (auto def = get_default_task_list()) t.task_list_id = def->id;
    }
    // Must follow the choice of the list, since positions are counted per list.
    t.sort_order = next_task_position(t.task_list_id);
    t.status = core::TaskStatus::pending;
    t.actual_minutes = 0;
    t.insert(db_);
    log()->info("Created task: {}", t.title);
    return get_task(t.id);
}

models::Task LocalTasksService::update_task(const db::Uuid& task_id, const TaskChanges& c) {
    // Taken before the read, so two changes to different fields of one task do not undo each
    // other.
    db_.lock_rows("tasks", {task_id});
    auto t = get_task(task_id);
    if (c.title) t.title = *c.title;
    if (c.notes) t.notes = *c.notes;
    if (c.priority) t.priority = *c.priority;
    // The outer optional tells whether to change the field, and the inner one is what gets stored.
    // Left unset, the date stays; set to an empty inner value, it becomes NULL.
    if (c.due_date) t.due_date = *c.due_date;
    if (c.due_time) t.due_time = *c.due_time;
    if (c.estimated_minutes) t.estimated_minutes = *c.estimated_minutes;
    // Collects just the references this change sets, so a new title does not check or lock the
    // task's existing person. A cleared reference is empty here and is skipped.
    models::Task refs;
    if (c.person_id) t.person_id = refs.person_id = *c.person_id;
    if (c.organization_id) t.organization_id = refs.organization_id = *c.organization_id;
    check_references(refs);
    t.update(db_);
    log()->info("Updated task: {}", t.title);
    return get_task(task_id);
}

bool LocalTasksService::delete_task(const db::Uuid& task_id) {
    db_.lock_rows("tasks", {task_id});
    // Gives the not-found error, and keeps the title for the log once the row is gone.
    auto t = get_task(task_id);
    // Subtasks (recursively), time entries and timer sessions go with it; occurrences lose their template link.
    db_.exec("DELETE FROM tasks WHERE id = ?", {task_id});
    log()->info("Deleted task: {}", t.title);
    return true;
}

models::Task LocalTasksService::move_task(const db::Uuid& task_id, const db::Uuid& target_list_id) {
    db_.lock_rows("tasks", {task_id});
    auto t = get_task(task_id);
    // An empty result means the list does not exist. The lock keeps the list in place until the
    // task points to it.
    const bool list_exists = !db_.lock_rows("task_lists", {target_list_id}, db::RowLock::key_share).empty();
    if (!list_exists) throw TaskListNotFoundError(target_list_id);
    const auto target = get_task_list(target_list_id);
    // The list is the one field assigned here; the position is not recomputed for the target list.
    t.task_list_id = target_list_id;
    t.update(db_);
    log()->info("Moved task '{}' to list '{}'", t.title, target.name);
    return get_task(task_id);
}

// The shared path of the four status methods. The two flags decide what happens to completed_at,
// and with neither set it stays as read; `verb` is used just for the log.
models::Task LocalTasksService::set_status(const db::Uuid& task_id, core::TaskStatus status, bool set_completed,
                                           bool clear_completed, const char* verb) {
    db_.lock_rows("tasks", {task_id});
    auto t = get_task(task_id);
    t.status = status;
    // Completing an already completed task stamps it again with the current time.
    if (set_completed) t.completed_at = now();
    if (clear_completed) t.completed_at = std::nullopt;
    t.update(db_);
    log()->info("{} task: {}", verb, t.title);
    return get_task(task_id);
}

models::Task LocalTasksService::complete_task(const db::Uuid& id) {
    return set_status(id, core::TaskStatus::completed, true, false, "Completed");
}
models::Task LocalTasksService::uncomplete_task(const db::Uuid& id) {
    return set_status(id, core::TaskStatus::pending, false, true, "Uncompleted");
}
models::Task LocalTasksService::start_task(const db::Uuid& id) {
    return set_status(id, core::TaskStatus::in_progress, false, false, "Started");
}
models::Task LocalTasksService::cancel_task(const db::Uuid& id) {
    return set_status(id, core::TaskStatus::cancelled, false, false, "Cancelled");
}

// ---------------------------------------------------------------- subtasks

std::vector<models::Task> LocalTasksService::get_subtasks(const db::Uuid& parent_id) {
    // Returns direct children in any status, finished ones included, which a default TaskQuery
    // would leave out. The creation time and the id settle equal positions.
    return models::query_tasks(db_, "WHERE t.parent_task_id = ?", {parent_id},
                               " ORDER BY t.sort_order, t.created_at, t.id", today());
}

models::Task LocalTasksService::create_subtask(const db::Uuid& parent_id, const std::string& title,
                                               const std::optional<std::string>& notes, const std::string& priority,
                                               const std::optional<db::Date>& due_date) {
    // The lock keeps the parent from being deleted before the subtask is written. A missing parent
    // is a 404 here, while check_references reports it as a 400.
    if (db_.lock_rows("tasks", {parent_id}, db::RowLock::key_share).empty()) throw TaskNotFoundError(parent_id);
    const auto parent = get_task(parent_id);
    models::Task t;
    t.title = title;
    t.notes = notes;
    t.priority = priority;
    t.due_date = due_date;
    t.parent_task_id = parent_id;
    // The subtask joins its parent's list and takes the next position there, counted together with
    // the top-level tasks.
    t.task_list_id = parent.task_list_id;
    t.sort_order = next_task_position(t.task_list_id);
    t.insert(db_);
    log()->info("Created task: {}", t.title);
    return get_task(t.id);
}

// ---------------------------------------------------------------- views

std::vector<models::Task> LocalTasksService::get_tasks_by_person(const db::Uuid& person_id) {
    // The defaults of TaskQuery apply, so this returns open tasks without a parent; a subtask
    // linked to the person is left out.
    TaskQuery q;
    q.person_id = person_id;
    return get_tasks(q);
}

std::vector<models::Task> LocalTasksService::get_tasks_by_organization(const db::Uuid& organization_id) {
    // Open, top-level tasks only, by the same defaults.
    TaskQuery q;
    q.organization_id = organization_id;
    return get_tasks(q);
}

std::vector<models::Task> LocalTasksService::get_overdue_tasks(long long offset, std::optional<long long> limit) {
    TaskQuery q;
    // due_before includes its own day, so the bound is yesterday: on the 10th it is the 9th, and a
    // task due on the 10th is not overdue.
    q.due_before = today() - std::chrono::days{1};
    q.offset = offset;
    q.limit = limit;
    return get_tasks(q);
}

std::vector<models::Task> LocalTasksService::get_tasks_due_today(long long offset, std::optional<long long> limit) {
    TaskQuery q;
    // Equal bounds make a range of one day, since both ends are included.
    q.due_after = q.due_before = today();
    q.offset = offset;
    q.limit = limit;
    return get_tasks(q);
}

std::vector<models::Task> LocalTasksService::get_tasks_due_this_week() {
    TaskQuery q;
    q.due_after = today();
    // Both ends count, so the range covers eight dates: from the 1st through the 8th.
    q.due_before = today() + std::chrono::days{7};
    return get_tasks(q);
}

std::vector<models::Task> LocalTasksService::search_tasks(const std::string& query, long long limit) {
    TaskQuery q;
    // An empty text adds no search condition, so the result is then the first `limit` top-level
    // tasks in task order.
    q.search_query = query;
    q.include_completed = true;
    q.limit = limit;
    return get_tasks(q);
}

// ---------------------------------------------------------------- contact reminders

models::Task LocalTasksService::create_contact_reminder(const db::Uuid& person_id,
                                                        const std::optional<std::string>& title,
                                                        const std::optional<db::Date>& due_date,
                                                        const std::optional<std::string>& notes,
                                                        const std::optional<std::string>& recurrence_rule) {
    // Comes first so that the person exists, and stays, while the name is read and the reminder is
    // written.
    if (db_.lock_rows("persons", {person_id}, db::RowLock::key_share).empty()) {
        throw LocalTasksServiceError("Person " + person_id.str() + " not found");
    }
    // A rule is read now, so that a reminder never carries one that generation would refuse.
    if (recurrence_rule) parse_recurrence_rule(*recurrence_rule);
    const auto full_name = db_.scalar<std::string>("SELECT full_name FROM persons WHERE id = ?", {person_id});
    models::Task t;
    // An empty title is treated like a missing one and replaced by the default made from the
    // person's name.
    t.title = title && !title->empty() ? *title : models::default_reminder_title(full_name);
    t.notes = notes;
    t.due_date = due_date;
    t.person_id = person_id;
    if (auto def = get_default_task_list()) t.task_list_id = def->id;
    t.sort_order = next_task_position(t.task_list_id);
    if (recurrence_rule) {
        // The flag and the rule are set together, so a reminder without a rule is an ordinary
        // task.
        t.is_recurring_template = true;
        t.recurrence_rule = *recurrence_rule;
    }
    t.insert(db_);
    log()->info("Created contact reminder for {}: {}", full_name, t.title);
    return get_task(t.id);
}

std::vector<models::Task> LocalTasksService::get_contact_reminders(const db::Uuid& person_id, bool include_completed) {
    // Nothing marks a task as a reminder beyond its person, so every top-level task linked to the
    // person is returned, however it was created.
    TaskQuery q;
    q.person_id = person_id;
    q.include_completed = include_completed;
    return get_tasks(q);
}

std::vector<models::Task> LocalTasksService::get_overdue_contact_reminders() {
    // Queries directly instead of through get_tasks, so subtasks linked to a person are included.
    // The strict comparison leaves out tasks due today.
    return models::query_tasks(db_,
                               "WHERE t.person_id IS NOT NULL AND t.status IN " +
                                   std::string(models::OPEN_STATUSES_SQL) + " AND t.due_date < ?",
                               {today()}, " ORDER BY t.due_date, t.id", today());
}

std::vector<models::Task> LocalTasksService::get_upcoming_contact_reminders(long long days) {
    // Both ends are included: 0 days means today alone, and a negative number matches nothing.
    return models::query_tasks(db_,
                               "WHERE t.person_id IS NOT NULL AND t.status IN " +
                                   std::string(models::OPEN_STATUSES_SQL) + " AND t.due_date >= ? AND t.due_date <= ?",
                               {today(), today() + std::chrono::days{days}}, " ORDER BY t.due_date, t.id", today());
}

// ---------------------------------------------------------------- dashboard

TaskDashboardSummary LocalTasksService::get_dashboard_summary() {
    // Both queries below name their table `t`, so this one condition fits the counts and the tasks
    // alike.
    const std::string open = "t.status IN " + std::string(models::OPEN_STATUSES_SQL);
    // Read once, so that the counts and the task list agree on the day even when midnight passes
    // in between.
    const auto day = today();
    TaskDashboardSummary s;
    // The counts come from the rows per status and due date that the triggers
    // keep (undated tasks sit under a key after every real day).
    const auto counts = db_.query_one(
        "SELECT COALESCE(SUM(CASE WHEN t.due_date < ? THEN t.task_count ELSE 0 END), 0),"
        " COALESCE(SUM(CASE WHEN t.due_date = ? THEN t.task_count ELSE 0 END), 0),"
        " COALESCE(SUM(CASE WHEN t.status = 'in_progress' THEN t.task_count ELSE 0 END), 0),"
        " COALESCE(SUM(t.task_count), 0) FROM task_due_counts t WHERE " +
            open,
        {day, day});
    // An aggregate without GROUP BY yields one row even from an empty table, so the result is read
    // without a test. Two pending tasks due yesterday, one in progress due today and four undated
    // pending ones give 2, 1, 1 and a total of 7.
    s.overdue_count = counts->get<long long>(0);
    s.due_today_count = counts->get<long long>(1);
    s.in_progress_count = counts->get<long long>(2);
    // Covers every open task, so it overlaps the three counts before it and is not a remainder.
    s.total_pending = counts->get<long long>(3);
    // An undated task gets in by its priority alone, because its NULL date fails the first test.
    // Subtasks are not filtered out.
    s.priority_tasks =
        models::query_tasks(db_, "WHERE " + open + " AND (t.due_date <= ? OR t.priority IN ('high', 'urgent'))", {day},
                            std::string(models::TASK_ORDER) + " LIMIT 10", day, true);
    return s;
}

}  // namespace qv::services
