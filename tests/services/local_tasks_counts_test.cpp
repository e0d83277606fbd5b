// The dashboard's task counts on both databases: they come from the counts
// per status and due date that triggers keep, so after every kind of write
// (the service's own, plain SQL, cascades from a list or a parent, several
// rows at once) they must equal what a scan of the tasks table gives.
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "core/clock.hpp"
#include "models/task.hpp"
#include "services/local_tasks.hpp"
#include "support/test_env.hpp"

using namespace qv;

namespace {

struct Counts {
    long long overdue = 0, due_today = 0, in_progress = 0, open = 0;
    bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{overdue " << c.overdue << ", today " << c.due_today << ", in progress " << c.in_progress << ", open "
              << c.open << "}";
}

class TaskCounts : public qv::testing::BothDatabasesWithSchema {
protected:
    services::LocalTasksService tasks() { return services::LocalTasksService(*s, clock); }
    db::Date day(int offset) { return tasks().today() + std::chrono::days{offset}; }

    models::Task create(std::string title, std::optional<int> due, std::optional<db::Uuid> list = {},
                        std::optional<db::Uuid> parent = {}) {
        models::Task t;
        t.title = std::move(title);
        if (due) t.due_date = day(*due);
        t.task_list_id = list;
        t.parent_task_id = parent;
        auto out = tasks().create_task(t);
        s->commit();
        return out;
    }

    // What the summary answers.
    Counts summary() {
        const auto sum = tasks().get_dashboard_summary();
        return {sum.overdue_count, sum.due_today_count, sum.in_progress_count, sum.total_pending};
    }
    // The same counts read from every task row.
    Counts scanned() {
        const std::string open = "status IN ('pending', 'in_progress')";
        auto count = [&](const std::string& where, const db::Params& p = {}) {
            return s->scalar<long long>("SELECT COUNT(*) FROM tasks WHERE " + where, p);
        };
        return {count(open + " AND due_date < ?", {day(0)}), count(open + " AND due_date = ?", {day(0)}),
                count("status = 'in_progress'"), count(open)};
    }

    core::FakeClock clock;
};
QV_BOTH_DATABASES(TaskCounts);

TEST_P(TaskCounts, FollowEveryKindOfWrite) {
    const auto work = tasks().create_task_list("Work").id;
    const auto home = tasks().create_task_list("Home").id;
    s->commit();
    const auto late = create("late", -3, work);
    const auto today = create("today", 0, work);
    const auto undated = create("undated", std::nullopt, home);
    const auto parent = create("parent", 5, home);
    create("child late", -1, home, parent.id);
    create("child undated", std::nullopt, home, parent.id);
    create("home late", -10, home);

    using Step = std::pair<const char*, std::function<void()>>;
    const std::vector<Step> steps = {
        {"created", [] {}},
        {"started", [&] { tasks().start_task(today.id); }},
        {"completed", [&] { tasks().complete_task(late.id); }},
        {"cancelled and reopened",
         [&] {
             tasks().cancel_task(undated.id);
             tasks().uncomplete_task(undated.id);
         }},
        {"due date set and cleared",
         [&] {
             services::TaskChanges set;
             set.due_date.emplace(day(-2));
             tasks().update_task(undated.id, set);
             services::TaskChanges clear;
             clear.due_date.emplace(std::nullopt);
             tasks().update_task(today.id, clear);
         }},
        {"status and due date in one plain statement",
         [&] {
             s->exec("UPDATE tasks SET status = 'in_progress', due_date = ? WHERE id = ?", {day(0), late.id});
         }},
        {"several rows at once",
         [&] {
             s->exec("UPDATE tasks SET due_date = ? WHERE task_list_id = ?", {day(-1), home});
             s->exec(
                 "INSERT INTO tasks (id, title, status, due_date) VALUES (?, 'a', 'pending', ?), "
                 "(?, 'b', 'in_progress', NULL)",
                 {db::Uuid::new_v4(), day(0), db::Uuid::new_v4()});
         }},
        {"a parent deleted with its subtasks", [&] { tasks().delete_task(parent.id); }},
        {"a list deleted with its tasks", [&] { tasks().delete_task_list(home); }},
        {"an unknown status text",
         [&] { s->exec("UPDATE tasks SET status = 'waiting' WHERE task_list_id = ?", {work}); }},
    };
    for (const auto& [name, step] : steps) {
        step();
        s->commit();
        EXPECT_EQ(summary(), scanned()) << name;
    }
    EXPECT_EQ(summary(), (Counts{0, 1, 1, 2}));  // the two rows inserted without a list remain
}

// Counts of tasks stored before they were kept are filled once when the schema
// is brought up to date.
TEST_P(TaskCounts, TasksStoredBeforeAreCountedByTheUpgrade) {
    if (GetParam() != db::Backend::sqlite) GTEST_SKIP() << "the PostgreSQL script fills them as it adds the table";
    create("late", -3);
    create("today", 0);
    create("undated", std::nullopt);
    const auto expected = scanned();
    ASSERT_EQ(expected, (Counts{1, 1, 0, 3}));
    s->exec("DELETE FROM task_due_counts");
    s->commit();
    ASSERT_EQ(summary(), Counts{});
    // As a file of an earlier release: the step has not run.
    s->exec("DELETE FROM schema_migrations WHERE version = 191");
    s->commit();
    app::prepare_schema(*s);
    EXPECT_EQ(summary(), expected);
}

}  // namespace
