/*
 * Maps task lists and tasks onto their tables and loads them together with values that are not
 * stored with them. Lists are read through one SELECT constant and tasks through another, so a
 * loaded list carries its counts and a loaded task the names of what it links to. A task's subtask
 * and time-entry totals are added in a second step, once the whole result is in memory. For SQLite
 * the code also sets up triggers that keep a small table of task counts per status and due date in
 * step with writes to tasks; the same table can be refilled from scratch.
 */
#include "models/task.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "db/statements.hpp"
#include "models/search_index.hpp"

namespace qv::models {

using db::field;
using db::OnDelete;

// The three counts of TaskList have no column here; list_from_row fills them from the aliases of
// kListSelect.
const db::Record<TaskList> task_lists_table{
    "task_lists",
    {
        field("id", &TaskList::id, db::GUID).primary_key().default_new_uuid(),
        field("name", &TaskList::name, db::String(100)).not_null(),
        field("color", &TaskList::color, db::String(20)).default_value(std::string(DEFAULT_TASK_LIST_COLOR)),
        field("icon", &TaskList::icon, db::String(50)),
        field("sort_order", &TaskList::sort_order, db::Integer).not_null().default_value(0),
        field("google_list_id", &TaskList::google_list_id, db::String(100)),
        field("is_synced_to_google", &TaskList::is_synced_to_google, db::Boolean).not_null().default_value(false),
        field("is_default", &TaskList::is_default, db::Boolean).not_null().default_value(false),
        field("created_at", &TaskList::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &TaskList::updated_at, db::TimestampTz).updated_stamp(),
    },
    {db::index("ix_task_lists_google_list_id", {"google_list_id"})}};

// The number of fields here is also where query_tasks expects the first joined column. The
// expressions of ix_tasks_order must stay the same, term by term, as those of TASK_ORDER: SQLite
// uses an index on an expression only when the query spells the same expression.
const db::Record<Task> tasks_table{
    "tasks",
    {
        field("id", &Task::id, db::GUID).primary_key().default_new_uuid(),
        field("task_list_id", &Task::task_list_id, db::GUID).references("task_lists", "id", OnDelete::Cascade),
        field("title", &Task::title, db::String(500)).not_null(),
        field("notes", &Task::notes, db::Text),
        field("status", &Task::status, db::EnumString()).not_null().default_value("pending"),
        field("priority", &Task::priority, db::EnumString()).not_null().default_value("normal"),
        field("due_date", &Task::due_date, db::DateOnly),
        field("due_time", &Task::due_time, db::TimeOfDay),
        field("estimated_minutes", &Task::estimated_minutes, db::Integer),
        field("actual_minutes", &Task::actual_minutes, db::Integer).not_null().default_value(0),
        field("person_id", &Task::person_id, db::GUID).references("persons", "id", OnDelete::SetNull),
        field("organization_id", &Task::organization_id, db::GUID).references("organizations", "id", OnDelete::SetNull),
        field("parent_task_id", &Task::parent_task_id, db::GUID).references("tasks", "id", OnDelete::Cascade),
        field("google_task_id", &Task::google_task_id, db::String(100)),
        field("google_list_id", &Task::google_list_id, db::String(100)),
        field("is_synced_to_google", &Task::is_synced_to_google, db::Boolean).not_null().default_value(false),
        field("last_synced_at", &Task::last_synced_at, db::TimestampTz),
        field("sync_conflict", &Task::sync_conflict, db::Boolean).not_null().default_value(false),
        field("is_recurring_template", &Task::is_recurring_template, db::Boolean).not_null().default_value(false),
        field("recurrence_rule", &Task::recurrence_rule, db::String(255)),
        field("recurrence_parent_id", &Task::recurrence_parent_id, db::GUID)
            .references("tasks", "id", OnDelete::SetNull),
        field("next_occurrence_date", &Task::next_occurrence_date, db::DateOnly),
        field("sort_order", &Task::sort_order, db::Integer).not_null().default_value(0),
        field("created_at", &Task::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &Task::updated_at, db::TimestampTz).updated_stamp(),
        field("completed_at", &Task::completed_at, db::TimestampTz),
    },
    {
        db::index("ix_tasks_google_task_id", {"google_task_id"}),
        // The Google pull finds the copies of one Google list.
        db::index("ix_tasks_google_list_id", {"google_list_id"}),
        // Tasks in the order of the task query: listings with a limit walk it and stop early.
        db::index("ix_tasks_order",
                  {std::string(TASK_PRIORITY_RANK_SQL), "(CASE WHEN due_date IS NULL THEN 1 ELSE 0 END)", "due_date",
                   "sort_order", "created_at DESC", "id"}),
        // The dashboard's counts and the day views: open tasks by due date.
        db::index("ix_tasks_status_due_date", {"status", "due_date"}),
    }};

// The insert trigger's ON CONFLICT needs this unique key. due_date may not be NULL because NULLs
// count as different from each other in a unique key: undated tasks would never conflict and would
// pile up rows of 1.
const db::Table task_due_counts_table{"task_due_counts",
                                      {
                                          db::col("status", db::EnumString()).not_null(),
                                          db::col("due_date", db::DateOnly).not_null(),
                                          db::col("task_count", db::BigInteger).not_null().default_value(0),
                                      },
                                      {db::unique("uq_task_due_counts", {"status", "due_date"})}};

// ---------------------------------------------------------------- task lists

namespace {

// Subqueries instead of a join with GROUP BY keep one row per list, give 0 for a list without
// tasks and let callers append WHERE or ORDER BY directly. A list with 3 pending, 1 in_progress
// and 2 completed tasks yields 6, 3 and 2.
constexpr std::string_view kListSelect =
    "SELECT t.*,"
    " (SELECT COUNT(*) FROM tasks k WHERE k.task_list_id = t.id) AS n_tasks,"
    " (SELECT COUNT(*) FROM tasks k WHERE k.task_list_id = t.id AND k.status = 'pending') AS n_pending,"
    " (SELECT COUNT(*) FROM tasks k WHERE k.task_list_id = t.id AND k.status = 'completed') AS n_completed"
    " FROM task_lists t";

// Needs a row of kListSelect, since the counts are read by its aliases.
TaskList list_from_row(const db::Row& r) {
    TaskList l = task_lists_table.from_row(r);
    l.task_count = r.get<long long>("n_tasks");
    l.pending_count = r.get<long long>("n_pending");
    l.completed_count = r.get<long long>("n_completed");
    return l;
}

}  // namespace

std::string TaskList::describe() const { return fmt::format("<TaskList {} ({} tasks)>", name, task_count); }

// The counts belong to the moment of this read; the returned object does not follow later changes
// to the tasks.
std::optional<TaskList> TaskList::find(db::Session& db, const db::Uuid& id) {
    auto row = db.query_one(std::string(kListSelect) + " WHERE t.id = ?", {id});
    if (!row) return std::nullopt;
    return list_from_row(*row);
}

std::vector<TaskList> TaskList::all(db::Session& db) {
    std::vector<TaskList> out;
    // The id as last key settles the order of lists that share both sort_order and name.
    for (const auto& r : db.query(std::string(kListSelect) + " ORDER BY t.sort_order, t.name, t.id")) {
        out.push_back(list_from_row(r));
    }
    return out;
}

void TaskList::insert(db::Session& db) { task_lists_table.insert(db, *this); }
bool TaskList::update(db::Session& db) { return task_lists_table.update(db, *this); }

// ---------------------------------------------------------------- tasks

namespace {

// LEFT JOIN keeps tasks without a list, person or organization; their names are then NULL. The
// text ends in a blank so that a WHERE can follow directly, t.* comes first for the reading by
// position, and query_tasks searches for the piece " FROM tasks t", so a change here has to keep
// all three.
constexpr std::string_view kTaskSelect =
    "SELECT t.*, l.name AS x_list_name, p.full_name AS x_person_name, o.name AS x_organization_name"
    " FROM tasks t"
    " LEFT JOIN task_lists l ON l.id = t.task_list_id"
    " LEFT JOIN persons p ON p.id = t.person_id"
    " LEFT JOIN organizations o ON o.id = t.organization_id ";

// The loaded columns follow the table's own, in this order.
constexpr std::size_t kExtraColumns = 3;

// Up to this many tasks, their subtasks and time entries are counted by key
// (IN lists); beyond it, over the whole tables at once.
constexpr std::size_t kCountByKeyLimit = 1000;

// What the pair means depends on the query: all and completed for subtasks, number and seconds for
// time entries.
struct Counts {
    long long a = 0, b = 0;
};

// key → (a, b) from rows of (key, a, b).
std::unordered_map<db::Uuid, Counts> counts_of(const std::vector<db::Row>& rows) {
    std::unordered_map<db::Uuid, Counts> out;
    out.reserve(rows.size());
    // Assignment, not addition: the queries must group by the key, or a later row would replace an
    // earlier one.
    for (const auto& r : rows) out[r.get<db::Uuid>(0)] = {r.get<long long>(1), r.get<long long>(2)};
    return out;
}

// The direct subtasks (all, completed) and the time entries (count, seconds) of `tasks`.
void load_counts(db::Session& db, std::vector<Task>& tasks) {
    if (tasks.empty()) return;
    // Both texts stop before WHERE so that either branch below can complete them, and both put the
    // key first because counts_of reads by position.
    constexpr std::string_view subtasks =
        "SELECT parent_task_id, COUNT(*), COALESCE(SUM(CASE WHEN status = 'completed' THEN 1 ELSE 0 END), 0)"
        " FROM tasks";
    // SUM skips entries without a duration and is NULL when a task has no others, hence the
    // COALESCE; COUNT(*) includes them. Entries of 600 s, 900 s and one without a duration give 3
    // and 1500.
    constexpr std::string_view entries =
        "SELECT task_id, COUNT(*), COALESCE(SUM(duration_seconds), 0) FROM task_time_entries";
    std::vector<db::Row> sub_rows, entry_rows;
    if (tasks.size() <= kCountByKeyLimit) {
        std::vector<db::Uuid> ids;
        ids.reserve(tasks.size());
        for (const auto& t : tasks) ids.push_back(t.id);
        sub_rows = db::select_in(db, subtasks, "parent_task_id", ids, "GROUP BY parent_task_id");
        entry_rows = db::select_in(db, entries, "task_id", ids, "GROUP BY task_id");
    } else {
        // Without the condition the top-level tasks would form a group with a NULL key, while
        // counts_of reads each key as a Uuid.
        sub_rows = db.query(std::string(subtasks) + " WHERE parent_task_id IS NOT NULL GROUP BY parent_task_id");
        entry_rows = db.query(std::string(entries) + " GROUP BY task_id");
    }
    const auto subs = counts_of(sub_rows), times = counts_of(entry_rows);
    // A task without subtasks or entries has no group, so a miss is normal and leaves the zeros it
    // was created with. Groups of tasks outside the result are never looked up.
    for (auto& t : tasks) {
        if (auto it = subs.find(t.id); it != subs.end()) {
            t.subtask_count = it->second.a;
            t.completed_subtask_count = it->second.b;
        }
        if (auto it = times.find(t.id); it != times.end()) {
            t.time_entry_count = it->second.a;
            t.time_entry_seconds = it->second.b;
        }
    }
}

}  // namespace

// One time entry is enough to make actual_minutes irrelevant, even if the entries sum to 0. With
// actual_minutes 45, no entries give 45, and entries of 1500 seconds in all give 25.
long long Task::total_time_spent() const {
    // Entries without a duration (still running) or of zero seconds add nothing.
    if (time_entry_count == 0) return actual_minutes;
    // The seconds are divided after summing, so two entries of 50 seconds make 1 minute, not 0.
    return time_entry_seconds / 60;
}

std::string Task::describe() const { return fmt::format("<Task {} ({})>", title, status.str()); }

void Task::insert(db::Session& db) { tasks_table.insert(db, *this); }
bool Task::update(db::Session& db) { return tasks_table.update(db, *this); }

// `where` and `order` go into the SQL as they stand, so values belong in `params`, behind ? marks.
// `order` must begin with a blank, as nothing is put between the two clauses.
std::vector<Task> query_tasks(db::Session& db, std::string_view where, const db::Params& params, std::string_view order,
                              db::Date today, bool walk_order_index) {
    std::string sql(kTaskSelect);
    if (walk_order_index && db.dialect().is_sqlite()) {
        // 13 is the length of " FROM tasks t". INDEXED BY exists only in SQLite, which rejects the
        // statement if the named index is missing or cannot be used.
        sql.replace(sql.find(" FROM tasks t"), 13, " FROM tasks t INDEXED BY ix_tasks_order");
    }
    sql += where;
    sql += order;
    std::vector<Task> out;
    const std::size_t base = tasks_table.fields().size();
    // Row by row: one row's cells are reused for the next instead of the
    // whole result being held as text beside the tasks.
    db.each(sql, params, [&](const db::Row& r) {
        Task t = tasks_table.from_row(r);
        // The loaded columns sit right after the table's own (t.* first).
        const bool positional = r.size() == base + kExtraColumns;
        // With 26 mapped fields the names sit at 26, 27 and 28 of a 29-cell row. If the table has
        // a column the record does not know, the sizes differ and the names are looked up instead.
        auto at = [&](std::size_t i, std::string_view name) { return positional ? base + i : r.index_of(name); };
        t.task_list_name = r.opt<std::string>(at(0, "x_list_name"));
        t.person_name = r.opt<std::string>(at(1, "x_person_name"));
        t.organization_name = r.opt<std::string>(at(2, "x_organization_name"));
        // Each task keeps the date, so its due-date answers agree across the result and do not
        // change if midnight passes.
        t.today = today;
        out.push_back(std::move(t));
    });
    // Runs after the walk, when the ids of all tasks are known and can be counted together.
    load_counts(db, out);
    return out;
}

// Goes through query_tasks so that a single task carries the same names and counts as one from a
// listing.
std::optional<Task> find_task(db::Session& db, const db::Uuid& id, db::Date today) {
    auto rows = query_tasks(db, "WHERE t.id = ?", {id}, "", today);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// ---------------------------------------------------------------- search

void rebuild_task_due_counts(db::Session& db) {
    // The old rows must go first, or the INSERT would run into the unique key.
    db.exec("DELETE FROM task_due_counts");
    const auto undated = *db::parse_date(TASK_UNDATED_KEY);
    // The date is bound twice, as the grouping must use the same key as the selected column. Four
    // pending tasks, three of them undated, become a row of 3 under 9999-12-31 and a row of 1
    // under the fourth task's date.
    db.exec(
        "INSERT INTO task_due_counts (status, due_date, task_count) SELECT status, COALESCE(due_date, ?), COUNT(*) "
        "FROM tasks GROUP BY status, COALESCE(due_date, ?)",
        {undated, undated});
}

void finish_task_schema(db::Session& db) {
    if (!db.dialect().is_sqlite()) return;
    db.begin();
    create_trigram_search(db, "task_search", "tasks", {"title", "notes"});
    // Formatted in two steps: the doubled braces come out of this call as {}, which the calls
    // below fill with NEW or OLD, as in COALESCE(NEW.due_date, '9999-12-31'). fmt::runtime is
    // needed there because the pattern is not a compile-time constant.
    const std::string key = fmt::format("COALESCE({{}}.due_date, '{}')", TASK_UNDATED_KEY);
    // The first task of a status and date creates the row with 1; later ones add 1 to it.
    const std::string add = fmt::format(
        "INSERT INTO task_due_counts (status, due_date, task_count) VALUES (NEW.status, {}, 1) "
        "ON CONFLICT (status, due_date) DO UPDATE SET task_count = task_count + 1; ",
        fmt::format(fmt::runtime(key), "NEW"));
    // The row stays when its count falls to 0, so readers can meet rows with a zero count.
    const std::string remove = fmt::format(
        "UPDATE task_due_counts SET task_count = task_count - 1 WHERE status = OLD.status AND due_date = {}; ",
        fmt::format(fmt::runtime(key), "OLD"));
    // IF NOT EXISTS lets this run again, but it also keeps an existing trigger of the same name: a
    // changed body takes effect only after the old trigger is dropped.
    db.exec("CREATE TRIGGER IF NOT EXISTS trg_tasks_due_counts_insert AFTER INSERT ON tasks BEGIN " + add + "END");
    db.exec("CREATE TRIGGER IF NOT EXISTS trg_tasks_due_counts_delete AFTER DELETE ON tasks BEGIN " + remove + "END");
    // IS NOT treats NULL as a value; with <> the trigger would miss a due date being set for the
    // first time or cleared. Completing an undated pending task takes 1 from pending and adds 1 to
    // completed, both under 9999-12-31.
    db.exec(
        "CREATE TRIGGER IF NOT EXISTS trg_tasks_due_counts_update AFTER UPDATE OF status, due_date ON tasks "
        "WHEN OLD.status IS NOT NEW.status OR OLD.due_date IS NOT NEW.due_date BEGIN " +
        remove + add + "END");
    db.commit();
}

}  // namespace qv::models
