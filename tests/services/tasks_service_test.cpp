// The Google Tasks pull and views against the fake Google, on both databases,
// and the due rules they rest on.
#include "services/tasks_service.hpp"

#include <gtest/gtest.h>

#include "db/timestamp.hpp"
#include "services/app_context.hpp"
#include "services/tasks_views.hpp"
#include "support/google_env.hpp"

namespace qv::services {
namespace {

using nlohmann::json;

// The text must be a valid date, since the optional is dereferenced without a check.
db::Date day(const char* text) { return *db::parse_date(text); }

// ---------------------------------------------------------------- due rules

TEST(GoogleTaskDue, FromGoogle) {
    // A time other than midnight is converted to New York time, and the date moves with it: 03:30
    // UTC on 10 January is 22:30 on the 9th, five hours back, while 15:30 UTC on 10 March is
    // 11:30, four hours back. An impossible date such as 30 February yields neither date nor time,
    // even though its time part is well formed.
    struct Case {
        const char* due;
        const char* date;  // "" for none
        const char* time;  // "" for none
    } cases[] = {
        {"2025-03-10T00:00:00.000Z", "2025-03-10", ""},  // midnight as written: a date only
        {"2025-03-10T00:00:00.250Z", "2025-03-10", ""},
        {"2025-03-10T00:00:00-08:00", "2025-03-10", ""},         // no conversion for a date only
        {"2025-03-10T15:30:00.000Z", "2025-03-10", "11:30:00"},  // New York summer time
        {"2025-01-10T03:30:00.000Z", "2025-01-09", "22:30:00"},  // winter, the day before
        {"2025-07-04T16:00:00+00:00", "2025-07-04", "12:00:00"},
        {"not a date", "", ""},
        {"", "", ""},
        {"2025-02-30T10:00:00Z", "", ""},
    };
    for (const auto& c : cases) {
        const auto due = read_google_due(c.due);
        EXPECT_EQ(due.date ? db::format_date(*due.date) : "", c.date) << c.due;
        EXPECT_EQ(due.time ? db::format_time(*due.time) : "", c.time) << c.due;
    }
}

TEST(GoogleTaskDue, ToGoogle) {
    // The opposite direction: the input is New York time and the text sent is UTC. 23:30 on 10
    // January becomes 04:30 on the 11th, and noon is 17:00 in winter but 16:00 in July. A time of
    // blanks counts as no time, whereas a malformed one such as 9am refuses the whole due value
    // instead of falling back to noon.
    struct Case {
        const char* date;
        const char* time;
        const char* sent;  // "" when refused
    } cases[] = {
        {"2025-03-10", "09:00", "2025-03-10T13:00:00.000Z"},
        {"2025-01-10", "", "2025-01-10T17:00:00.000Z"},  // noon without a time
        {"2025-07-04", "   ", "2025-07-04T16:00:00.000Z"},
        {"2025-01-10", "23:30", "2025-01-11T04:30:00.000Z"},
        {"2025-02-30", "", ""},
        {"10/03/2025", "", ""},
        {"2025-03-10", "9am", ""},
        {"2025-03-10", "25:00", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(google_due_text(c.date, c.time).value_or(""), c.sent) << c.date << " " << c.time;
}

TEST(GoogleTaskDue, Displays) {
    // Both ends of the twelve-hour clock need care: hour 0 shows as 12 AM and hour 12 as 12 PM.
    // The hour has no leading zero, the minutes do.
    EXPECT_EQ(due_time_display(db::Time{std::chrono::minutes(15)}), "12:15 AM");
    EXPECT_EQ(due_time_display(db::Time{std::chrono::minutes(9 * 60 + 5)}), "9:05 AM");
    EXPECT_EQ(due_time_display(db::Time{std::chrono::minutes(12 * 60)}), "12:00 PM");
    EXPECT_EQ(due_time_display(db::Time{std::chrono::minutes(22 * 60 + 30)}), "10:30 PM");
    // Tomorrow is the next calendar day, also across the end of a month or a year. Yesterday has
    // no word of its own and shows as a date.
    struct Case {
        const char* today;
        const char* due;
        const char* shown;
    } cases[] = {
        {"2025-01-31", "2025-02-01", "Tomorrow"},     {"2025-01-31", "2025-02-02", "Feb 02, 2025"},
        {"2025-12-31", "2026-01-01", "Tomorrow"},     {"2025-03-05", "2025-03-05", "Today"},
        {"2025-03-05", "2025-03-04", "Mar 04, 2025"},
    };
    for (const auto& c : cases) EXPECT_EQ(due_date_display(day(c.due), day(c.today)), c.shown) << c.due;
}

TEST(GoogleTaskViews, OrderedByNamedIdsThenName) {
    // The views arrive as c, a, b, an order that is neither sorted nor the one asked for, so that
    // each rule below shows in the result.
    json views = json::array();
    for (const char* n : {"c", "a", "b"}) views.push_back({{"list_id", n}, {"list_name", n}});
    std::vector<std::string> names;
    // The unknown id x is passed over and the second b adds nothing, so b and a come first as
    // named and c, which is not named, follows.
    for (const auto& v : order_list_views(db::Json(views), {"b", "x", "a", "b"})) names.push_back(v["list_id"]);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(order_list_views(db::Json(views), {}).size(), 3u);
    EXPECT_EQ(order_list_views(db::Json(views), {})[0]["list_id"], "c");  // as they came
}

// ---------------------------------------------------------------- pull and views

class TasksServiceTest : public ::testing::TestWithParam<db::Backend> {
protected:
    // Runs before each test and once per backend, so each test starts with an environment and a
    // connected account of its own.
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, which matters because env would
        // still be null there.
        if (GetParam() == db::Backend::postgresql && qv::testing::pg_conninfo().empty())
            GTEST_SKIP() << "no PostgreSQL test server";
        // This is 11:00 in New York on the same day, so today is 12 March by UTC and by local
        // time. The environment shares this clock, which therefore has to exist first.
        clock = std::make_shared<core::FakeClock>(*core::parse_utc("2025-03-12T15:00:00Z"));
        env = std::make_unique<qv::testing::GoogleEnv>(GetParam(), clock);
        account = env->connect(kMe);
    }
    // Each helper opens a session of its own, so what one call leaves for the next has to come
    // through the database and not through a session still open.
    TasksSyncResult pull() {
        auto db = env->session();
        return get_tasks_service(env->ctx(), db).sync_google_tasks_to_db();
    }
    // Reads the copies in the database, so a test must call pull() first to see what the fake
    // Google holds.
    db::Json cached() {
        auto db = env->session();
        return get_tasks_service(env->ctx(), db).get_cached_tasks_by_list();
    }
    // Asks the fake Google directly and needs no pull() before it.
    db::Json live() {
        auto db = env->session();
        return get_tasks_service(env->ctx(), db).get_tasks_by_list();
    }
    // The copy of a Google task: its columns.
    std::optional<db::Row> copy(const std::string& gid) {
        auto db = env->session();
        // The left join keeps a task that has no list. The subquery turns the local parent id back
        // into the parent's Google id, so tests can compare it with the ids they made up.
        return db.query_one(
            "SELECT t.title, t.notes, t.status, t.due_date, t.due_time, t.completed_at, t.google_list_id,"
            " l.name AS list_name, (SELECT p.google_task_id FROM tasks p WHERE p.id = t.parent_task_id) AS parent"
            " FROM tasks t LEFT JOIN task_lists l ON l.id = t.task_list_id WHERE t.google_task_id = ?",
            {gid});
    }
    // The copy must exist, as the optional is dereferenced unchecked; tests for a missing task use
    // copy() itself.
    std::string status(const std::string& gid) { return copy(gid)->get<std::string>("status"); }
    // The commit is needed because the next pull reads through another session.
    void exec(const std::string& sql, const db::Params& params) {
        auto db = env->session();
        db.exec(sql, params);
        db.commit();
    }

    static constexpr const char* kMe = "me@example.com";
    std::shared_ptr<core::FakeClock> clock;
    std::unique_ptr<qv::testing::GoogleEnv> env;
    models::GoogleAccount account;
};

TEST_P(TasksServiceTest, PullWritesCopiesOfListsAndOpenTasks) {
    auto& g = env->google;
    const auto work = g.add_task_list(kMe, "Work", "L-work");
    g.add_task_list(kMe, "", "L-untitled");
    // The blanks around the title are there to be trimmed, and the due time of 15:30 UTC should be
    // stored as 11:30.
    g.add_task(
        kMe, work,
        {{"id", "T1"}, {"title", "  Call Ada  "}, {"notes", "about the deal"}, {"due", "2025-03-10T15:30:00.000Z"}});
    g.add_task(kMe, work, {{"id", "T2"}, {"title", "Send deck"}, {"due", "2025-03-14T00:00:00.000Z"}});
    g.add_task(kMe, work, {{"id", "T2a"}, {"title", "Slides"}, {"parent", "T2"}});
    g.add_task(kMe, work, {{"id", "T3"}, {"title", "   "}});                            // blank: not copied
    g.add_task(kMe, work, {{"id", "T4"}, {"title", "Done"}, {"status", "completed"}});  // not listed
    // An unreadable due value must not cost the task: it is copied with no due date.
    g.add_task(kMe, "L-untitled", {{"id", "U1"}, {"title", "Loose end"}, {"due", "bogus"}});

    const auto r = pull();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.lists_synced, 2);
    // T1, T2, T2a and U1 make four: subtasks count, while the blank T3 and the completed T4 do
    // not.
    EXPECT_EQ(r.tasks_synced, 4);
    EXPECT_TRUE(r.failed_accounts.empty());

    auto t1 = copy("T1");
    ASSERT_TRUE(t1);
    EXPECT_EQ(t1->get<std::string>("title"), "Call Ada");
    EXPECT_EQ(t1->get<std::string>("notes"), "about the deal");
    EXPECT_EQ(t1->get<std::string>("status"), "pending");
    EXPECT_EQ(db::format_date(t1->get<db::Date>("due_date")), "2025-03-10");
    // Just hours and minutes are compared, so the check does not depend on how a database writes
    // the rest of the time.
    EXPECT_EQ(t1->get<std::string>("due_time").substr(0, 5), "11:30");
    EXPECT_EQ(t1->get<std::string>("list_name"), "Work");
    EXPECT_EQ(t1->get<std::string>("google_list_id"), "L-work");
    EXPECT_TRUE(copy("T2")->is_null(copy("T2")->index_of("due_time")));
    // The parent is stored as a link between the two copies, so this fails if T2a was written
    // without finding the row of T2.
    EXPECT_EQ(copy("T2a")->get<std::string>("parent"), "T2");
    EXPECT_FALSE(copy("T3"));
    EXPECT_FALSE(copy("T4"));
    EXPECT_EQ(copy("U1")->get<std::string>("list_name"), "Untitled");
    EXPECT_TRUE(copy("U1")->is_null(copy("U1")->index_of("due_date")));
    EXPECT_EQ(copy("U1")->get<std::string>("notes"), "");

    // A second pull with nothing changed rewrites the same and completes nothing.
    const auto again = pull();
    // The number counts tasks written and not tasks changed, so it is four again, while the row
    // counts below show that the rows were reused.
    EXPECT_EQ(again.tasks_synced, 4);
    EXPECT_EQ(env->count("tasks"), 4);
    EXPECT_EQ(env->count("task_lists"), 2);
    EXPECT_EQ(status("T1"), "pending");
    EXPECT_EQ(status("T2a"), "pending");
}

TEST_P(TasksServiceTest, VanishedTasksAreCompletedAcrossPagesAndReopenedWhenBack) {
    auto& g = env->google;
    const auto list = g.add_task_list(kMe, "Big", "L-big");
    // With 230 tasks the listing spans several pages. A pull that read just the first would take
    // the rest for vanished and complete them.
    for (int i = 0; i < 230; ++i)
        g.add_task(kMe, list, {{"id", "B" + std::to_string(i)}, {"title", "Task " + std::to_string(i)}});
    const auto first = pull();
    EXPECT_EQ(first.tasks_synced, 230);  // every page read
    EXPECT_EQ(env->count("tasks"), 230);

    // Nothing beyond the first page counts as vanished.
    EXPECT_EQ(pull().tasks_synced, 230);
    {
        auto db = env->session();
        EXPECT_EQ(db.scalar<long long>("SELECT COUNT(*) FROM tasks WHERE status = 'completed'"), 0);
    }

    // Gone in Google (one past the first page), blanked, cancelled locally but still open in Google.
    g.drop_task(kMe, list, "B150");
    // B7 is dropped and added again under the same id with a blank title. Google still lists it,
    // but a blank task counts as gone, so its copy must end up completed.
    g.drop_task(kMe, list, "B7");
    g.add_task(kMe, list, {{"id", "B7"}, {"title", "  "}});
    // A local cancellation does not outlast the pull: B9 is still open in Google, so it goes back
    // to pending.
    exec("UPDATE tasks SET status = 'cancelled' WHERE google_task_id = ?", {std::string("B9")});
    pull();
    EXPECT_EQ(status("B150"), "completed");
    EXPECT_EQ(status("B7"), "completed");
    EXPECT_FALSE(copy("B150")->is_null(copy("B150")->index_of("completed_at")));
    EXPECT_EQ(status("B9"), "pending");
    // B149, the neighbour of the dropped B150, was left alone and shows that only the missing task
    // was closed.
    EXPECT_EQ(status("B149"), "pending");

    // Back open in Google: pending again, no completion time.
    g.add_task(kMe, list, {{"id", "B150"}, {"title", "Task 150"}});
    pull();
    EXPECT_EQ(status("B150"), "pending");
    // Reopening has to clear the completion time too, or the row would be pending and completed at
    // once.
    EXPECT_TRUE(copy("B150")->is_null(copy("B150")->index_of("completed_at")));

    // A copy cancelled locally that Google no longer lists is completed.
    exec("UPDATE tasks SET status = 'cancelled' WHERE google_task_id = ?", {std::string("B3")});
    // The status before the pull makes no difference: cancelled and then missing from Google ends
    // as completed, just like pending and then missing.
    g.drop_task(kMe, list, "B3");
    pull();
    EXPECT_EQ(status("B3"), "completed");
}

TEST_P(TasksServiceTest, FailingAccountsAreReportedAndTheOthersSynced) {
    auto& g = env->google;
    g.add_task(kMe, g.add_task_list(kMe, "Mine", "L-me"), {{"id", "M1"}, {"title", "Mine"}});
    // Two accounts fail when the Tasks call is made and one earlier, when its token is refreshed,
    // so both stages must be caught per account.
    struct Case {
        const char* email;
        int status;  // of every Tasks call; 0 for a refused refresh
    } cases[] = {{"denied@example.com", 403}, {"broken@example.com", 500}, {"revoked@example.com", 0}};
    for (const auto& c : cases) {
        auto a = env->connect(c.email);
        g.add_task(c.email, g.add_task_list(c.email, "Theirs", std::string("L-") + c.email),
                   {{"id", std::string("X-") + c.email}, {"title", "Theirs"}});
        if (c.status) {
            g.fail_tasks(c.email, c.status);
        } else {
            const auto tokens = env->tokens_of(a);
            // Both steps are needed: while the access token is valid no refresh has to take place,
            // so the refusal alone might never be met.
            g.expire_access_token(tokens.access_token);
            g.refuse_refresh(tokens.refresh_token);
        }
    }
    // An account without the Tasks scope is skipped, not failed.
    {
        auto a = env->connect("noscope@example.com");
        auto db = env->session();
        // The stored scopes are replaced by a Gmail one, which leaves the account connected but
        // without access to Tasks.
        db.exec("UPDATE google_accounts SET scopes = ? WHERE id = ?",
                {db::StringList{"https://www.googleapis.com/auth/gmail.readonly"}, a.id});
        db.commit();
        g.add_task("noscope@example.com", g.add_task_list("noscope@example.com", "Hidden", "L-hidden"),
                   {{"id", "H1"}, {"title", "Hidden"}});
    }

    const auto r = pull();
    // Success means that the pull ran to its end, not that each account worked: it stays true with
    // three failures, and M1 is the one task synced.
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.tasks_synced, 1);
    ASSERT_EQ(r.failed_accounts.size(), 3u);
    // Keyed by address, so the checks do not depend on the order in which the accounts were tried.
    std::map<std::string, std::string> errors;
    for (const auto& f : r.failed_accounts) errors[f.email] = f.error;
    EXPECT_NE(errors["denied@example.com"].find("403"), std::string::npos);
    EXPECT_NE(errors["broken@example.com"].find("500"), std::string::npos);
    // invalid_grant is the OAuth error for a refresh token that is refused, so the cause reaches
    // the report and not just the fact of a failure.
    EXPECT_NE(errors["revoked@example.com"].find("invalid_grant"), std::string::npos);
    EXPECT_TRUE(copy("M1"));
    EXPECT_FALSE(copy("H1"));
    EXPECT_EQ(env->count("tasks"), 1);
    EXPECT_EQ(r.to_json()["failed_accounts"].size(), 3u);
}

TEST_P(TasksServiceTest, CachedViewShowsOpenTopLevelTasksWithOneLevelOfSubtasks) {
    auto& g = env->google;
    // The lists are added in another order than the view should have, so Alpha coming first below
    // shows sorting by name.
    const auto b = g.add_task_list(kMe, "beta", "L-b");
    const auto a = g.add_task_list(kMe, "Alpha", "L-a");
    g.add_task_list(kMe, "Empty", "L-e");
    // Today is 2025-03-12 (the server's local date).
    g.add_task(kMe, a, {{"id", "A1"}, {"title", "No due"}});
    g.add_task(kMe, a, {{"id", "A2"}, {"title", "Due later"}, {"due", "2025-03-20T00:00:00.000Z"}});
    g.add_task(kMe, a, {{"id", "A3"}, {"title", "Overdue"}, {"due", "2025-03-01T00:00:00.000Z"}});
    // 13:05 UTC is 09:05 in New York, two hours before the fixed clock's 11:00.
    g.add_task(kMe, a, {{"id", "A4"}, {"title", "Today timed"}, {"due", "2025-03-12T13:05:00.000Z"}});
    g.add_task(kMe, a, {{"id", "A4s"}, {"title", "Sub"}, {"parent", "A4"}, {"due", "2025-03-13T00:00:00.000Z"}});
    g.add_task(kMe, b, {{"id", "B1"}, {"title", "Tomorrow"}, {"due", "2025-03-13T00:00:00.000Z"}});
    pull();

    const auto views = cached();
    ASSERT_EQ(views.size(), 2u);  // the empty list is left out
    const auto& alpha = views[0];
    EXPECT_EQ(alpha["list_id"], "L-a");
    EXPECT_EQ(alpha["list_name"], "Alpha");
    EXPECT_EQ(views[1]["list_name"], "beta");
    ASSERT_EQ(alpha["tasks"].size(), 4u);  // top-level only
    std::vector<std::string> priority;
    for (const auto& t : alpha["priority_tasks"]) priority.push_back(t["id"]);
    // Tasks with a due date, ordered by it: 1, 12 and 20 March. A1 has none and goes to
    // other_tasks, so the two groups together hold the four top-level tasks.
    EXPECT_EQ(priority, (std::vector<std::string>{"A3", "A4", "A2"}));
    ASSERT_EQ(alpha["other_tasks"].size(), 1u);
    EXPECT_EQ(alpha["other_tasks"][0]["id"], "A1");

    const auto& overdue = alpha["priority_tasks"][0];
    EXPECT_TRUE(overdue["is_overdue"]);
    EXPECT_TRUE(overdue["is_priority"]);
    EXPECT_EQ(overdue["due_date_display"], "Mar 01, 2025");
    const auto& today = alpha["priority_tasks"][1];
    EXPECT_EQ(today["due_date_display"], "Today");
    EXPECT_EQ(today["due_time"], "09:05");
    EXPECT_EQ(today["due_time_display"], "9:05 AM");
    // Overdue goes by the date alone: the task was due at 09:05 and it is 11:00, yet it is not
    // overdue until the day has passed.
    EXPECT_FALSE(today["is_overdue"]);
    ASSERT_EQ(today["subtasks"].size(), 1u);
    const auto& sub = today["subtasks"][0];
    EXPECT_EQ(sub["id"], "A4s");
    EXPECT_EQ(sub["parent_id"], "A4");
    EXPECT_TRUE(sub["is_subtask"]);
    EXPECT_EQ(sub["due_date_display"], "Mar 13, 2025");  // never "Tomorrow" for a subtask
    // A due date makes a top-level task a priority, but not a subtask.
    EXPECT_FALSE(sub["is_priority"]);
    EXPECT_TRUE(sub["due_time"].is_null());
    EXPECT_EQ(views[1]["tasks"][0]["due_date_display"], "Tomorrow");
    EXPECT_TRUE(views[1]["tasks"][0]["due_time"].is_null());

    // The cached view makes no Google call.
    env->google.service().clear_log();
    cached();
    EXPECT_TRUE(env->google.service().requests().empty());
}

TEST_P(TasksServiceTest, LiveViewListsSubtasksAndOrphansAndKeepsEmptyListsInTheListOfLists) {
    auto& g = env->google;
    const auto a = g.add_task_list(kMe, "Alpha", "L-a");
    g.add_task_list(kMe, "all done", "L-done");
    // Its only task is completed, so this list has nothing open to show, but it must still appear
    // among all lists.
    g.add_task(kMe, "L-done", {{"id", "D1"}, {"title", "Finished"}, {"status", "completed"}});
    g.add_task(kMe, a, {{"id", "P"}, {"title", "Parent"}});
    g.add_task(kMe, a, {{"id", "S"}, {"title", "Child"}, {"parent", "P"}});
    // The parent id matches no task in the list, which makes this an orphan.
    g.add_task(kMe, a, {{"id", "O"}, {"title", "Orphan"}, {"parent", "gone"}});
    g.add_task(kMe, a, {{"id", "W"}, {"title", "Timed"}, {"due", "2025-01-10T03:30:00.000Z"}});

    const auto views = live();
    ASSERT_EQ(views.size(), 1u);
    const auto& v = views[0];
    // Unlike the cached view, the flat list holds P, S, O and W, and S also appears among the
    // subtasks of P.
    ASSERT_EQ(v["tasks"].size(), 4u);  // subtasks too
    EXPECT_EQ(v["tasks"][0]["subtasks"].size(), 1u);
    EXPECT_EQ(v["tasks"][2]["id"], "O");
    EXPECT_TRUE(v["tasks"][2]["is_subtask"]);
    EXPECT_EQ(v["tasks"][2]["parent_id"], "gone");
    std::vector<std::string> other;
    for (const auto& t : v["other_tasks"]) other.push_back(t["id"]);
    // S is left out because its parent is listed, and W because its due date makes it a priority.
    // The orphan stays, or it would be shown nowhere but in the flat list, although it is still
    // marked as a subtask.
    EXPECT_EQ(other, (std::vector<std::string>{"P", "O"}));  // the orphan is top-level
    const auto& timed = v["priority_tasks"][0];
    EXPECT_EQ(timed["due_date"], "2025-01-09");
    EXPECT_EQ(timed["due_time_display"], "10:30 PM");
    EXPECT_TRUE(timed["is_overdue"]);

    auto db = env->session();
    auto svc = get_tasks_service(env->ctx(), db);
    const auto lists = svc.get_all_task_lists();
    ASSERT_EQ(lists.size(), 2u);
    // The order ignores case: by plain byte values the capital A of Alpha would come first.
    EXPECT_EQ(lists[0]["list_name"], "all done");
    EXPECT_EQ(lists[1]["list_name"], "Alpha");
    const auto flat = svc.get_todays_tasks();
    ASSERT_EQ(flat.size(), 4u);
    // W leads although it was added last, as it is the one task with a due date.
    EXPECT_EQ(flat[0]["id"], "W");
    const auto counts = svc.sync_tasks();
    EXPECT_EQ(counts["tasks_count"], 4);
    // One list and not two: the count covers lists with open tasks, unlike get_all_task_lists().
    EXPECT_EQ(counts["lists_count"], 1);
    EXPECT_EQ(counts["accounts_missing_scope"], 0);

    // The live view of an account that fails is empty and names it.
    g.fail_tasks(kMe, 500);
    // A failing account does not throw here. The caller gets an empty view and has to ask
    // failed_accounts() to tell a failure from having no tasks.
    EXPECT_TRUE(svc.get_tasks_by_list().empty());
    ASSERT_EQ(svc.failed_accounts().size(), 1u);
    EXPECT_EQ(svc.failed_accounts()[0].email, kMe);
}

TEST_P(TasksServiceTest, BackgroundPullReportsItsResult) {
    env->google.add_task(kMe, env->google.add_task_list(kMe, "Work", "L-w"), {{"id", "T"}, {"title", "One"}});
    // The runner is held by reference, so start, known and wait all act on the same one, and the
    // id from start() is the key to its result.
    auto& runner = tasks_pulls();
    const auto id = runner.start(env->ctx());
    EXPECT_TRUE(runner.known(id));
    // The wait is bounded so that a stuck pull fails the test instead of hanging it; the result is
    // checked before it is dereferenced.
    const auto r = runner.wait(id, std::chrono::seconds(20));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->tasks_synced, 1);
    // The copy is read through a new session, so the background pull must have committed by the
    // time its result is given out.
    EXPECT_TRUE(copy("T"));
    EXPECT_FALSE(runner.known("no-such-pull"));
}

// A TEST_P suite runs none of its tests until it is instantiated with parameter values, here the
// database backends.
QV_BOTH_DATABASES(TasksServiceTest);

}  // namespace
}  // namespace qv::services
