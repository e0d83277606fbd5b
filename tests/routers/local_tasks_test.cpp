// The task API through a real server on both databases: lists, the task
// query and its order, shapes and their bounds, status changes, moves,
// subtasks, deletion rules, contact reminders, the dashboard summary, the
// named views, search, and the answers' keys.
#include <gtest/gtest.h>

#include <regex>

#include "routers/task_routes.hpp"
#include "support/builders.hpp"

using namespace qv;
using json = nlohmann::json;

namespace {

// Adds nothing to its base; it gives these tests a suite name of their own, which the line below
// needs to run them once per database.
class TaskApi : public qv::testing::TaskRoutes {};
QV_BOTH_DATABASES(TaskApi);

// Follows two lists through their whole life in one database, so later steps lean on earlier ones:
// the reorder fixes the positions, list a is then filled and deleted, and list b is made the
// default at the end.
TEST_P(TaskApi, ListsAreOrderedReorderedChangedAndDeletedWithTheirTasks) {
    auto first = expect(post("/api/v2/task-lists", {{"name", "First"}}), 201);
    EXPECT_EQ(first["sort_order"], 0);
    EXPECT_EQ(first["color"], "#3B82F6");  // no colour given
    auto second = expect(post("/api/v2/task-lists", {{"name", "Second"}, {"color", nullptr}, {"icon", "star"}}), 201);
    EXPECT_EQ(second["sort_order"], 1);
    EXPECT_EQ(second["color"], "#3B82F6");  // null: the default too
    EXPECT_EQ(second["icon"], "star");
    const auto a = first["id"].get<std::string>(), b = second["id"].get<std::string>();

    // The id in the middle is well formed but belongs to no list. It does not fail the request,
    // yet it uses up position 1, so b gets 0 and a gets 2.
    ok(post("/api/v2/task-lists/reorder", {{"list_ids", {b, "7b0c8f5e-0000-4000-8000-000000000000", a}}}));
    auto lists = ok(get("/api/v2/task-lists"));
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0]["name"], "Second");
    EXPECT_EQ(lists[0]["sort_order"], 0);
    EXPECT_EQ(lists[1]["sort_order"], 2);  // position in the sequence sent, the unknown id counted
    // A new list goes after the highest position and not after the number of lists: two lists
    // exist, but the highest position is 2, so this one gets 3.
    EXPECT_EQ(expect(post("/api/v2/task-lists", {{"name", "Third"}}), 201)["sort_order"], 3);

    // Changes: only what is not null; an empty text is stored.
    auto changed = ok(patch("/api/v2/task-lists/" + a, {{"name", "Renamed"}, {"color", nullptr}, {"icon", ""}}));
    EXPECT_EQ(changed["name"], "Renamed");
    EXPECT_EQ(changed["color"], "#3B82F6");
    EXPECT_EQ(changed["icon"], "");

    // Counts: a pending and an in_progress task count 2 tasks, 1 pending.
    task_id({{"task_list_id", a}});
    // The second task is created inside the path expression and started at once, which takes it
    // out of pending_count but leaves it in task_count.
    ok(post("/api/v2/tasks/" + task_id({{"task_list_id", a}}) + "/start"));
    auto counted = ok(get("/api/v2/task-lists/" + a));
    EXPECT_EQ(counted["task_count"], 2);
    EXPECT_EQ(counted["pending_count"], 1);
    EXPECT_EQ(counted["completed_count"], 0);
    // The order of the names is part of the check. keys_of gets the response and not a parsed tree
    // because nlohmann::json sorts object keys by name, which would hide the order sent.
    const std::vector<std::string> keys = {"id",
                                           "name",
                                           "color",
                                           "icon",
                                           "sort_order",
                                           "google_list_id",
                                           "is_synced_to_google",
                                           "is_default",
                                           "task_count",
                                           "pending_count",
                                           "completed_count",
                                           "created_at",
                                           "updated_at"};
    EXPECT_EQ(keys_of(get("/api/v2/task-lists/" + a)), keys);
    EXPECT_EQ(keys_of(get("/api/v2/task-lists")), keys);

    // Deleting takes the tasks along; the default list is refused and keeps its tasks.
    EXPECT_EQ(ok(del("/api/v2/task-lists/" + a)), json({{"success", true}}));
    // Both tasks made so far sat in list a, so the table must be empty now.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
    EXPECT_EQ(detail_of(get("/api/v2/task-lists/" + a)), "Task list not found");
    EXPECT_EQ(expect(get("/api/v2/task-lists/" + a), 404)["detail"], "Task list not found");
    EXPECT_EQ(expect(del("/api/v2/task-lists/" + a), 404)["detail"], "Task list not found");
    EXPECT_EQ(expect(patch("/api/v2/task-lists/" + a, {{"name", "x"}}), 404)["detail"], "Task list not found");
    // The flag is set by SQL directly in the row. Parsing gives an optional, which can be
    // dereferenced here because the id came from the server.
    sql("UPDATE task_lists SET is_default = ? WHERE id = ?", {true, *db::Uuid::parse(b)});
    task_id({{"task_list_id", b}});
    EXPECT_EQ(expect(del("/api/v2/task-lists/" + b), 400)["detail"], "Cannot delete the default task list");
    // The refusal must come before anything is removed: the task put into b just above is still
    // there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
    // A task created without a list lands in the default list.
    EXPECT_EQ(create_task()["task_list_id"], b);
}

// Runs one table of requests in order against the same database. Accepted cases add rows that
// stay, so the row count is taken anew before each request and not once at the start.
TEST_P(TaskApi, BodiesOutsideTheirShapesAnswer422AndChangeNothing) {
    // A real list and a real task stand behind the paths below, so a 422 there comes from the body
    // and not from an unknown id.
    const auto list = create_list("L");
    const auto task = task_id();
    sql("INSERT INTO persons (id, full_name) VALUES (?, 'P')", {db::Uuid::new_v4()});
    // A null field marks a request that must be accepted. The limits are tried on both sides: a
    // title of 500 characters passes and one of 501 does not, an estimate of 0 passes and -1 does
    // not. Unknown keys are ignored and not refused.
    struct Case {
        const char* method;
        std::string path;
        json body;
        int status;
        const char* field;  // the field the 422 names
    } cases[] = {
        {"POST", "/api/v2/tasks", {{"title", ""}}, 422, "title"},
        {"POST", "/api/v2/tasks", {{"title", std::string(501, 'x')}}, 422, "title"},
        {"POST", "/api/v2/tasks", {{"title", std::string(500, 'x')}}, 201, nullptr},
        {"POST", "/api/v2/tasks", {{"title", "é"}, {"notes", std::string(20000, 'n')}}, 201, nullptr},
        {"POST", "/api/v2/tasks", json::object(), 422, "title"},
        {"POST", "/api/v2/tasks", {{"title", 12}}, 422, "title"},
        {"POST", "/api/v2/tasks", {{"title", "t"}, {"priority", "URGENT"}}, 422, "priority"},
        {"POST", "/api/v2/tasks", {{"title", "t"}, {"priority", nullptr}}, 422, "priority"},
        {"POST", "/api/v2/tasks", {{"title", "t"}, {"estimated_minutes", -1}}, 422, "estimated_minutes"},
        {"POST", "/api/v2/tasks", {{"title", "t"}, {"estimated_minutes", 0}}, 201, nullptr},
        {"POST", "/api/v2/tasks", {{"title", "t"}, {"due_date", "2025-02-30"}}, 422, "due_date"},
        {"POST", "/api/v2/tasks", {{"title", "t"}, {"due_time", "25:00"}}, 422, "due_time"},
        {"POST", "/api/v2/tasks", {{"title", "t"}, {"task_list_id", "not-a-uuid"}}, 422, "task_list_id"},
        {"POST", "/api/v2/tasks", {{"title", "t"}, {"unknown_key", 1}}, 201, nullptr},
        {"PATCH", "/api/v2/tasks/" + task, {{"estimated_minutes", -1}}, 422, "estimated_minutes"},
        {"PATCH", "/api/v2/tasks/" + task, {{"title", ""}}, 422, "title"},
        {"PATCH", "/api/v2/tasks/" + task, {{"clear_due_date", "maybe"}}, 422, "clear_due_date"},
        {"POST", "/api/v2/task-lists", json::object(), 422, "name"},
        {"POST", "/api/v2/task-lists", {{"name", std::string(101, 'n')}}, 422, "name"},
        {"POST", "/api/v2/task-lists", {{"name", "n"}, {"color", std::string(21, '#')}}, 422, "color"},
        {"PATCH", "/api/v2/task-lists/" + list, {{"name", ""}}, 422, "name"},
        {"POST", "/api/v2/task-lists/reorder", {{"list_ids", {"x"}}}, 422, "list_ids"},
        {"POST", "/api/v2/task-lists/reorder", json::object(), 422, "list_ids"},
        {"POST", "/api/v2/tasks/" + task + "/move", json::object(), 422, "target_list_id"},
        {"POST",
         "/api/v2/recurring-templates",
         {{"title", "r"}, {"recurrence_rule", "FREQ=DAILY"}, {"start_date", "2025-03-01"}, {"estimated_minutes", -1}},
         422,
         "estimated_minutes"},
        {"POST", "/api/v2/recurring-templates", {{"title", "r"}, {"recurrence_rule", "FREQ=DAILY"}}, 422, "start_date"},
        {"POST", "/api/v2/tasks/" + task + "/make-recurring", json::object(), 422, "recurrence_rule"},
        {"POST",
         "/api/v2/tasks/" + task + "/timer/start",
         {{"pomodoro_work_minutes", 121}},
         422,
         "pomodoro_work_minutes"},
        {"POST",
         "/api/v2/tasks/" + task + "/timer/start",
         {{"pomodoro_break_minutes", 0}},
         422,
         "pomodoro_break_minutes"},
        {"POST", "/api/v2/tasks/" + task + "/timer/start", {{"mode", "turbo"}}, 422, "mode"},
        {"POST", "/api/v2/tasks/" + task + "/time-entries", {{"duration_minutes", -1}}, 422, "duration_minutes"},
        {"POST", "/api/v2/tasks/" + task + "/time-entries", {{"started_at", "yesterday"}}, 422, "started_at"},
        {"POST", "/api/v2/timer/start-google-task", {{"mode", "standard"}}, 422, "google_task_id"},
        {"POST",
         "/api/v2/timer/start-google-task",
         {{"google_task_id", "g"}, {"pomodoro_work_minutes", 0}},
         422,
         "pomodoro_work_minutes"},
    };
    for (const auto& c : cases) {
        // One sum over the four tables that these requests could fill. A refused request that
        // still left a list, a timer or a time entry behind would raise it just as a stray task
        // would.
        const auto before = count("SELECT COUNT(*) FROM tasks") + count("SELECT COUNT(*) FROM task_lists") +
                            count("SELECT COUNT(*) FROM timer_sessions") +
                            count("SELECT COUNT(*) FROM task_time_entries");
        auto res = send(c.method, c.path, c.body.dump(), "application/json");
        ASSERT_TRUE(res);
        // The body and the answer are cut in the message, since some cases carry thousands of
        // characters.
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " " << c.body.dump().substr(0, 80) << ": "
                                         << res->body.substr(0, 300);
        if (c.field) {
            auto detail = json_of(res)["detail"];
            // An ASSERT, because the next line indexes into the array and a plain text detail
            // would make that fail without a useful message.
            ASSERT_TRUE(detail.is_array()) << res->body;
            // loc names first the place and then the field, as in ["path", "task_id"] for a bad id
            // in the URL, so index 1 is the field. For list_ids with a bad element it is still the
            // name of the whole list.
            EXPECT_EQ(detail[0]["loc"][1], c.field) << res->body;
            const auto after = count("SELECT COUNT(*) FROM tasks") + count("SELECT COUNT(*) FROM task_lists") +
                               count("SELECT COUNT(*) FROM timer_sessions") +
                               count("SELECT COUNT(*) FROM task_time_entries");
            EXPECT_EQ(after, before) << c.path;
        }
    }
    // Not JSON at all.
    EXPECT_EQ(send("POST", "/api/v2/tasks", "title=x", "application/x-www-form-urlencoded")->status, 415);
    // An array is valid JSON with the right content type, so it gets past the 415 check and fails
    // on its shape.
    EXPECT_EQ(send("POST", "/api/v2/tasks", "[1, 2]", "application/json")->status, 422);
    // Names a row that does not exist: 400 with its text, nothing stored.
    const auto ghost = db::Uuid::new_v4().str();
    // The random id is well formed, so it passes the shape check that turns "not-a-uuid" into a
    // 422 and fails at the lookup, hence the 400. The detail is then a text holding the id and not
    // an array of fields.
    for (const char* field : {"task_list_id", "person_id", "organization_id", "parent_task_id"}) {
        auto res = post("/api/v2/tasks", {{"title", "t"}, {field, ghost}});
        EXPECT_EQ(res->status, 400) << field;
        EXPECT_NE(detail_of(res).find(ghost + " not found"), std::string::npos) << detail_of(res);
    }
}

// Pins the key sequence for three ways of getting a task: one by id, the list, and the answer to a
// creation. Adding or moving a key means changing the expected list here as well.
TEST_P(TaskApi, TheTaskAnswerHasItsKeysInOrder) {
    auto t =
        create_task({{"title", "Call"}, {"due_date", "2025-03-04"}, {"due_time", "09:30"}, {"estimated_minutes", 20}});
    const std::vector<std::string> keys = {"id",
                                           "task_list_id",
                                           "title",
                                           "notes",
                                           "status",
                                           "priority",
                                           "due_date",
                                           "due_time",
                                           "estimated_minutes",
                                           "actual_minutes",
                                           "person_id",
                                           "organization_id",
                                           "parent_task_id",
                                           "google_task_id",
                                           "google_list_id",
                                           "is_synced_to_google",
                                           "last_synced_at",
                                           "sync_conflict",
                                           "is_recurring_template",
                                           "recurrence_rule",
                                           "recurrence_parent_id",
                                           "next_occurrence_date",
                                           "sort_order",
                                           "created_at",
                                           "updated_at",
                                           "completed_at",
                                           "is_overdue",
                                           "is_due_today",
                                           "total_time_spent",
                                           "time_remaining",
                                           "progress_percent",
                                           "subtask_count",
                                           "completed_subtask_count",
                                           "contact_name",
                                           "task_list_name",
                                           "person_name",
                                           "organization_name"};
    // Guards the expected list and not the server: a name dropped or doubled while editing it
    // shows up here first.
    ASSERT_EQ(keys.size(), 37u);
    EXPECT_EQ(keys_of(get("/api/v2/tasks/" + t["id"].get<std::string>())), keys);
    EXPECT_EQ(keys_of(get("/api/v2/tasks")), keys);  // the list answer, written without a tree
    EXPECT_EQ(keys_of(post("/api/v2/tasks", {{"title", "again"}})), keys);
    EXPECT_EQ(t["due_time"], "09:30:00");
    EXPECT_EQ(t["due_date"], "2025-03-04");
    EXPECT_EQ(t["status"], "pending");
    EXPECT_EQ(t["priority"], "normal");
    // Nothing has been spent yet, so the whole estimate is left, 20 - 0 = 20, and progress is 0.
    EXPECT_EQ(t["time_remaining"], 20);
    EXPECT_EQ(t["progress_percent"], 0);
    EXPECT_TRUE(t["contact_name"].is_null());
    // regex_match must cover the whole string, so the trailing .* is what admits a fraction or a
    // zone after the seconds.
    EXPECT_TRUE(
        std::regex_match(t["created_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d.*)")));
    // An id that is no UUID is a 422 naming the path parameter; a well-formed id without a row is
    // a 404.
    EXPECT_EQ(expect(get("/api/v2/tasks/not-a-uuid"), 422)["detail"][0]["loc"], json({"path", "task_id"}));
    EXPECT_EQ(expect(get("/api/v2/tasks/" + db::Uuid::new_v4().str()), 404)["detail"], "Task not found");
}

TEST_P(TaskApi, TheTaskQueryOrdersByPriorityDueDatePositionAndAge) {
    // Created in an order that matches neither the expected result nor the alphabet, where high
    // would come first, so the priorities have to be ranked by meaning.
    for (const char* p : {"low", "urgent", "high", "normal"}) task_id({{"title", p}, {"priority", p}});
    EXPECT_EQ(titles(ok(get("/api/v2/tasks"))), (std::vector<std::string>{"urgent", "high", "normal", "low"}));

    sql("DELETE FROM tasks");
    const auto list = create_list("L");
    // Created first and therefore at the lowest position, yet expected last: the due date is
    // compared before the position, and tasks without one follow the dated ones. Databases differ
    // on where NULL sorts by default, so the query has to settle it.
    task_id({{"title", "undated"}, {"task_list_id", list}});
    task_id({{"title", "march"}, {"due_date", "2025-03-01"}, {"task_list_id", list}});
    task_id({{"title", "february"}, {"due_date", "2025-02-01"}, {"task_list_id", list}});
    EXPECT_EQ(titles(ok(get("/api/v2/tasks?list_id=" + list))),
              (std::vector<std::string>{"february", "march", "undated"}));
    // Same priority and date: the lower position, then the newer task.
    const auto low_pos = task_id({{"title", "second-pos"}, {"due_date", "2025-01-20"}, {"task_list_id", list}});
    task_id({{"title", "third-pos"}, {"due_date", "2025-01-20"}, {"task_list_id", list}});
    // Leaves second-pos at 0 and third-pos behind it. Going by age alone the newer third-pos would
    // lead, so the result shows that position is compared before age.
    sql("UPDATE tasks SET sort_order = 0 WHERE id = ?", {*db::Uuid::parse(low_pos)});
    // Both bounds name the same day and still return its tasks, so each bound includes its own
    // date.
    auto dated = titles(ok(get("/api/v2/tasks?list_id=" + list + "&due_before=2025-01-20&due_after=2025-01-20")));
    EXPECT_EQ(dated, (std::vector<std::string>{"second-pos", "third-pos"}));
    // Puts both tasks at position 0, leaving age as the only difference, and the pair swaps.
    sql("UPDATE tasks SET sort_order = 0 WHERE due_date = ?", {*db::parse_date("2025-01-20")});
    dated = titles(ok(get("/api/v2/tasks?list_id=" + list + "&due_before=2025-01-20&due_after=2025-01-20")));
    EXPECT_EQ(dated, (std::vector<std::string>{"third-pos", "second-pos"}));
    // Positions: a new task goes last in its list; without a list, last among those without one.
    sql("DELETE FROM tasks");
    EXPECT_EQ(create_task()["sort_order"], 0);
    EXPECT_EQ(create_task()["sort_order"], 1);
    // Positions are counted per list: two tasks without a list already hold 0 and 1, but the first
    // one in this list starts at 0 again.
    EXPECT_EQ(create_task({{"task_list_id", list}})["sort_order"], 0);
    // A list does exist, but it is not marked as default, so the task stays without one.
    EXPECT_TRUE(create_task()["task_list_id"].is_null());  // no default list
}

// Four tasks, one per status, spread over two lists, a person and an organization, so that each
// filter picks a different subset. The expected titles are compared in order, which checks the
// sorting along with the filter.
TEST_P(TaskApi, FiltersOfTheTaskQuery) {
    const auto list = create_list("L"), other = create_list("O");
    const auto person = db::Uuid::new_v4(), org = db::Uuid::new_v4();
    sql("INSERT INTO persons (id, full_name) VALUES (?, 'Ann Lee')", {person});
    sql("INSERT INTO organizations (id, name) VALUES (?, 'Acme')", {org});
    // The extra fields arrive by value, so setting the title changes a copy. The status is reached
    // through the same actions a client uses; pending needs no call because new tasks start there.
    auto make = [&](const char* title, const char* status, json more = json::object()) {
        more["title"] = title;
        const auto id = task_id(more);
        if (std::string(status) == "completed") ok(post("/api/v2/tasks/" + id + "/complete"));
        if (std::string(status) == "cancelled") ok(post("/api/v2/tasks/" + id + "/cancel"));
        if (std::string(status) == "in_progress") ok(post("/api/v2/tasks/" + id + "/start"));
        return id;
    };
    const auto open =
        make("open", "pending", {{"task_list_id", list}, {"priority", "high"}, {"due_date", "2025-01-10"}});
    make("doing", "in_progress", {{"task_list_id", list}, {"person_id", person.str()}});
    make("done", "completed", {{"task_list_id", other}, {"organization_id", org.str()}, {"due_date", "2025-01-20"}});
    make("dropped", "cancelled", {{"task_list_id", other}, {"priority", "low"}});
    // The child is open and sits under an open task. None of the queries below may show it, since
    // they return top-level tasks.
    expect(post("/api/v2/tasks/" + open + "/subtasks", {{"title", "child"}}), 201);

    // With completed tasks included, the order is open (high), done (normal, dated), doing
    // (normal, undated), dropped (low). A limit of 2 therefore keeps open and done. A named status
    // wins over include_completed=false, and repeated parameters are alternatives. A due date
    // bound leaves out tasks without a date.
    struct Case {
        std::string query;
        std::vector<std::string> titles;
    } cases[] = {
        {"", {"open", "doing"}},  // open top-level tasks only
        {"?include_completed=true", {"open", "done", "doing", "dropped"}},
        {"?status=completed", {"done"}},
        {"?status=completed&include_completed=false", {"done"}},
        {"?status=completed&status=cancelled", {"done", "dropped"}},
        {"?priority=high&priority=low&include_completed=true", {"open", "dropped"}},
        {"?list_id=" + other + "&include_completed=true", {"done", "dropped"}},
        {"?person_id=" + person.str(), {"doing"}},
        {"?organization_id=" + org.str() + "&include_completed=true", {"done"}},
        {"?due_before=2025-01-15&include_completed=true", {"open"}},
        {"?due_after=2025-01-15&include_completed=true", {"done"}},
        {"?search=OPE", {"open"}},
        {"?include_completed=true&limit=2", {"open", "done"}},
        {"?limit=0", {"open", "doing"}},  // zero: no limit
    };
    for (const auto& c : cases) EXPECT_EQ(titles(ok(get("/api/v2/tasks" + c.query))), c.titles) << c.query;
    EXPECT_EQ(titles(ok(get("/api/v2/tasks/" + open + "/subtasks"))), std::vector<std::string>{"child"});
    EXPECT_EQ(titles(ok(get("/api/v2/persons/" + person.str() + "/tasks"))), std::vector<std::string>{"doing"});
    EXPECT_EQ(titles(ok(get("/api/v2/persons/" + person.str() + "/reminders"))), std::vector<std::string>{"doing"});
    EXPECT_EQ(titles(ok(get("/api/v2/organizations/" + org.str() + "/tasks?include_completed=true"))),
              std::vector<std::string>{"done"});
    // An unknown person gives an empty array and not a 404, unlike the HTML fragments of the
    // person page.
    EXPECT_EQ(ok(get("/api/v2/persons/" + db::Uuid::new_v4().str() + "/tasks")), json::array());
    // Each of these breaks one parameter. Values are matched exactly: the status is called
    // completed and not done, and priorities are lower case.
    for (const char* bad : {"?limit=-1", "?status=done", "?priority=URGENT", "?due_before=tomorrow",
                            "?person_id=nobody", "?include_completed=perhaps", "?limit=many"}) {
        EXPECT_EQ(get(std::string("/api/v2/tasks") + bad)->status, 422) << bad;
    }
}

// Dates are taken relative to the current day because the views compare with it; fixed dates would
// stop matching as time passes.
TEST_P(TaskApi, NamedViewsSearchAndFixedPaths) {
    const auto list = create_list("L");
    task_id({{"title", "yesterday"}, {"due_date", day(-1)}, {"task_list_id", list}});
    task_id({{"title", "today"}, {"due_date", day(0)}});
    task_id({{"title", "in seven"}, {"due_date", day(7)}});
    task_id({{"title", "in eight"}, {"due_date", day(8)}});
    // Past its date but completed, so overdue must leave it out, while the search must find it by
    // its notes.
    const auto done = task_id({{"title", "done late"}, {"due_date", day(-3)}, {"notes", "The Quarterly REPORT"}});
    ok(post("/api/v2/tasks/" + done + "/complete"));
    const auto parent = task_id({{"title", "parent"}});
    // Holds the searched words too, so the single hit expected below shows that the search passes
    // over subtasks.
    expect(post("/api/v2/tasks/" + parent + "/subtasks", {{"title", "sub"}, {"notes", "Quarterly REPORT"}}), 201);

    EXPECT_EQ(titles(ok(get("/api/v2/tasks/overdue"))), std::vector<std::string>{"yesterday"});
    EXPECT_EQ(titles(ok(get("/api/v2/tasks/due-today"))), std::vector<std::string>{"today"});
    // The window runs from today to the seventh day, both included: yesterday and the eighth day
    // fall outside.
    EXPECT_EQ(titles(ok(get("/api/v2/tasks/due-this-week"))), (std::vector<std::string>{"today", "in seven"}));
    EXPECT_EQ(titles(ok(get("/api/v2/tasks/search?q=report"))), std::vector<std::string>{"done late"});
    // Several titles contain an e, so a single result is the work of the limit.
    EXPECT_EQ(titles(ok(get("/api/v2/tasks/search?q=e&limit=1"))).size(), 1u);
    // The text is matched as written: % and _ are no wildcards.
    task_id({{"title", "50% off"}});
    // The decoy: were % a wildcard, "50%" would find this title as well.
    task_id({{"title", "500 boxes"}});
    EXPECT_EQ(titles(ok(get("/api/v2/tasks/search?q=50%25"))), std::vector<std::string>{"50% off"});
    // Letters of other alphabets are folded too.
    task_id({{"title", "Ärger mit Öl"}});
    // The query is a lower-case ä and the title has a capital one. Case folding limited to ASCII
    // would leave the two apart.
    EXPECT_EQ(titles(ok(get("/api/v2/tasks/search?q=%C3%A4rger"))), std::vector<std::string>{"Ärger mit Öl"});
    // The limit must lie between 1 and 200, checked at 0, 200 and 201. An empty q is refused just
    // like an absent one.
    for (const char* bad : {"/api/v2/tasks/search?q=", "/api/v2/tasks/search", "/api/v2/tasks/search?q=x&limit=201",
                            "/api/v2/tasks/search?q=x&limit=0"}) {
        EXPECT_EQ(get(bad)->status, 422) << bad;
    }
    EXPECT_EQ(get("/api/v2/tasks/search?q=x&limit=200")->status, 200);
    EXPECT_EQ(get("/api/v2/tasks/overdu")->status, 422);  // no fixed path: read as a task id
}

// In a change a null means the same as an absent key, so emptying a field needs its own clear
// flag. The three requests work on one task in turn, each starting from what the one before left.
TEST_P(TaskApi, ChangesFollowTheClearFlags) {
    const auto person = db::Uuid::new_v4();
    sql("INSERT INTO persons (id, full_name) VALUES (?, 'Ann Lee')", {person});
    const auto id = task_id({{"title", "t"},
                             {"notes", "n"},
                             {"due_date", "2025-02-01"},
                             {"due_time", "08:00"},
                             {"estimated_minutes", 30},
                             {"person_id", person.str()},
                             {"priority", "high"}});
    // The flag and a new date are sent together and the flag wins, so the date ends up null. The
    // nulls beside them leave estimate, notes and priority as they were.
    auto t = ok(patch("/api/v2/tasks/" + id, {{"clear_due_date", true},
                                              {"due_date", "2025-03-01"},
                                              {"estimated_minutes", nullptr},
                                              {"notes", nullptr},
                                              {"priority", nullptr},
                                              {"title", "renamed"}}));
    EXPECT_TRUE(t["due_date"].is_null());
    EXPECT_EQ(t["estimated_minutes"], 30);
    EXPECT_EQ(t["notes"], "n");
    EXPECT_EQ(t["priority"], "high");
    EXPECT_EQ(t["title"], "renamed");
    EXPECT_EQ(t["contact_name"], "Ann Lee");
    EXPECT_EQ(t["person_name"], "Ann Lee");
    t = ok(patch("/api/v2/tasks/" + id, {{"due_date", "2025-03-01"}, {"due_time", nullptr}, {"person_id", nullptr}}));
    EXPECT_EQ(t["due_date"], "2025-03-01");
    EXPECT_EQ(t["due_time"], "08:00:00");  // null without its clear flag: unchanged
    EXPECT_EQ(t["person_id"], person.str());
    t = ok(patch("/api/v2/tasks/" + id, {{"clear_due_time", true}, {"clear_person", true}, {"estimated_minutes", 0}}));
    EXPECT_TRUE(t["due_time"].is_null());
    EXPECT_TRUE(t["person_id"].is_null());
    // Zero is a value and not an absent one, so it replaces the 30. With an estimate of 0 there is
    // no remaining time to report, and the answer gives null instead of 0.
    EXPECT_EQ(t["estimated_minutes"], 0);
    EXPECT_TRUE(t["time_remaining"].is_null());
    EXPECT_EQ(expect(patch("/api/v2/tasks/" + db::Uuid::new_v4().str(), {{"title", "x"}}), 404)["detail"],
              "Task not found");
}

// One task goes through all the steps, so each action starts from the status the previous one
// left, and none of them is refused.
TEST_P(TaskApi, StatusChangesFromAnyStatus) {
    const auto id = task_id();
    // completed_at follows its own rule: completing sets it, cancelling leaves it as it is, and
    // uncomplete or reopen clears it. So the first cancel, after a completion, still shows a time,
    // while the second, from pending, shows none. Completing twice is accepted.
    struct Step {
        const char* action;
        const char* status;
        bool completed_at;
    } steps[] = {
        {"start", "in_progress", false},  {"complete", "completed", true}, {"cancel", "cancelled", true},
        {"uncomplete", "pending", false}, {"cancel", "cancelled", false},  {"reopen", "pending", false},
        {"complete", "completed", true},  {"complete", "completed", true},
    };
    for (const auto& s : steps) {
        auto t = ok(post("/api/v2/tasks/" + id + "/" + s.action));
        EXPECT_EQ(t["status"], s.status) << s.action;
        // Only the presence of the time is compared, so a repeated completion may keep or renew
        // it.
        EXPECT_EQ(!t["completed_at"].is_null(), s.completed_at) << s.action;
    }
    for (const char* action : {"complete", "uncomplete", "reopen", "start", "cancel"}) {
        EXPECT_EQ(expect(post("/api/v2/tasks/" + db::Uuid::new_v4().str() + "/" + action), 404)["detail"],
                  "Task not found");
    }
}

TEST_P(TaskApi, MovesSubtasksAndWhatDeletingTakesAlong) {
    const auto a = create_list("A"), b = create_list("B");
    const auto parent = task_id({{"title", "parent"}, {"task_list_id", a}});
    // The person id belongs to nobody. An ordinary task would be refused with 400 for it, but here
    // the field is ignored and the subtask is created.
    auto sub = expect(post("/api/v2/tasks/" + parent + "/subtasks", {{"title", "sub"},
                                                                     {"due_date", "2025-02-02"},
                                                                     {"due_time", "10:00"},
                                                                     {"priority", "urgent"},
                                                                     {"person_id", db::Uuid::new_v4().str()}}),
                      201);
    // The request names no list; the subtask takes that of its parent.
    EXPECT_EQ(sub["task_list_id"], a);
    EXPECT_EQ(sub["parent_task_id"], parent);
    EXPECT_TRUE(sub["due_time"].is_null());  // not applied to a subtask
    EXPECT_TRUE(sub["person_id"].is_null());
    EXPECT_EQ(sub["priority"], "urgent");
    const auto sub_id = sub["id"].get<std::string>();
    expect(post("/api/v2/tasks/" + sub_id + "/subtasks", {{"title", "grandchild"}}), 201);
    expect(post("/api/v2/tasks/" + parent + "/subtasks", {{"title", "sub2"}}), 201);
    EXPECT_EQ(titles(ok(get("/api/v2/tasks/" + parent + "/subtasks"))), (std::vector<std::string>{"sub", "sub2"}));
    auto p = ok(get("/api/v2/tasks/" + parent));
    // Direct children only: sub and sub2 make 2, and the grandchild below sub is not counted.
    EXPECT_EQ(p["subtask_count"], 2);
    ok(post("/api/v2/tasks/" + sub_id + "/complete"));
    EXPECT_EQ(ok(get("/api/v2/tasks/" + parent))["completed_subtask_count"], 1);

    // Moving the parent leaves its subtasks where they are.
    auto moved = ok(post("/api/v2/tasks/" + parent + "/move", {{"target_list_id", b}}));
    EXPECT_EQ(moved["task_list_id"], b);
    EXPECT_EQ(moved["task_list_name"], "B");
    EXPECT_EQ(ok(get("/api/v2/tasks/" + sub_id))["task_list_id"], a);
    const auto ghost = db::Uuid::new_v4().str();
    // Task and target are both unknown, and the answer names the task, so the task is looked up
    // before the list.
    EXPECT_EQ(expect(post("/api/v2/tasks/" + ghost + "/move", {{"target_list_id", ghost}}), 404)["detail"],
              "Task not found");
    EXPECT_EQ(expect(post("/api/v2/tasks/" + parent + "/move", {{"target_list_id", ghost}}), 404)["detail"],
              "Target list not found");
    EXPECT_EQ(expect(post("/api/v2/tasks/" + ghost + "/subtasks", {{"title", "x"}}), 404)["detail"],
              "Parent task not found");
    // Reading the subtasks of an unknown task gives an empty array, though adding one to it is a
    // 404.
    EXPECT_EQ(ok(get("/api/v2/tasks/" + ghost + "/subtasks")), json::array());

    // Deleting list A takes the subtask sitting in it (and its own child), though its parent is in B.
    ok(del("/api/v2/task-lists/" + a));
    EXPECT_EQ(titles(ok(get("/api/v2/tasks/" + parent + "/subtasks"))), std::vector<std::string>{});
    // What remains is the parent, which was moved to B. Both subtasks had stayed in A, and the
    // grandchild went with its own parent.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
    // Deleting a task takes its subtasks recursively, its entries and timers.
    const auto top = task_id({{"title", "top"}});
    // The entry and the timer hang on the middle task and not on the one deleted, so they
    // disappear only if the deletion works its way down level by level.
    const auto mid =
        expect(post("/api/v2/tasks/" + top + "/subtasks", {{"title", "mid"}}), 201)["id"].get<std::string>();
    expect(post("/api/v2/tasks/" + mid + "/subtasks", {{"title", "leaf"}}), 201);
    expect(post("/api/v2/tasks/" + mid + "/time-entries", {{"duration_minutes", 5}}), 201);
    ok(post("/api/v2/tasks/" + mid + "/timer/start"));
    EXPECT_EQ(ok(del("/api/v2/tasks/" + top)), json({{"success", true}}));
    // The one task left is the parent in list B from the steps above.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_time_entries"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM timer_sessions"), 0);
    EXPECT_EQ(expect(del("/api/v2/tasks/" + top), 404)["detail"], "Task not found");
}

// The contacts are removed by plain SQL and not through a route, so clearing the links has to
// happen in the database itself. The tasks must survive.
TEST_P(TaskApi, DeletingAPersonOrOrganizationClearsTheLink) {
    auto s = session();
    const auto person = qv::testing::make_person(s, "Ann Lee");
    const auto org = qv::testing::make_organization(s, "Acme");
    const auto with_person = task_id({{"person_id", person.str()}});
    const auto with_both = task_id({{"person_id", person.str()}, {"organization_id", org.str()}});
    // With both links set, the person's name is the one shown.
    EXPECT_EQ(ok(get("/api/v2/tasks/" + with_both))["contact_name"], "Ann Lee");
    sql("DELETE FROM persons WHERE id = ?", {person});
    auto t = ok(get("/api/v2/tasks/" + with_person));
    EXPECT_TRUE(t["person_id"].is_null());
    EXPECT_TRUE(t["contact_name"].is_null());
    // Once the person is gone, the contact name falls back to the organization's.
    EXPECT_EQ(ok(get("/api/v2/tasks/" + with_both))["contact_name"], "Acme");
    sql("DELETE FROM organizations WHERE id = ?", {org});
    EXPECT_TRUE(ok(get("/api/v2/tasks/" + with_both))["organization_id"].is_null());
}

// A reminder is a task tied to a person. An absent, empty or null title is replaced by a default
// built from the person's name, whereas an ordinary task with an empty title gets a 422.
TEST_P(TaskApi, ContactReminders) {
    auto s = session();
    const auto person = qv::testing::make_person(s, "Ann Lee").str();
    auto r = expect(post("/api/v2/persons/" + person + "/reminders", json::object()), 201);
    EXPECT_EQ(r["title"], "Check in with Ann Lee");
    EXPECT_EQ(r["person_id"], person);
    EXPECT_EQ(r["priority"], "normal");
    EXPECT_EQ(expect(post("/api/v2/persons/" + person + "/reminders", {{"title", ""}}), 201)["title"],
              "Check in with Ann Lee");
    EXPECT_EQ(expect(post("/api/v2/persons/" + person + "/reminders", {{"title", nullptr}}), 201)["title"],
              "Check in with Ann Lee");
    // The rule is what makes this reminder a template, and lower-case keywords are accepted. The
    // occurrence generated below counts from the due date: 2025-02-01 plus an interval of 3 months
    // is 2025-05-01.
    auto rec = expect(
        post("/api/v2/persons/" + person + "/reminders",
             {{"title", "Quarterly call"}, {"due_date", "2025-02-01"}, {"recurrence_rule", "freq=monthly;interval=3"}}),
        201);
    EXPECT_TRUE(rec["is_recurring_template"]);
    EXPECT_EQ(rec["recurrence_rule"], "freq=monthly;interval=3");  // stored as written
    // Creating the template does not work out a next date yet.
    EXPECT_TRUE(rec["next_occurrence_date"].is_null());
    // Its first occurrence follows the reminder's own due date.
    EXPECT_EQ(expect(post("/api/v2/tasks/" + rec["id"].get<std::string>() + "/generate-next"), 201)["due_date"],
              "2025-05-01");

    const auto ghost = db::Uuid::new_v4().str();
    EXPECT_EQ(expect(post("/api/v2/persons/" + ghost + "/reminders", json::object()), 400)["detail"],
              "Person " + ghost + " not found");
    // The rule is a well-formed text, so it passes the shape check; its content is examined later
    // and answered with 400 and a plain message.
    EXPECT_EQ(
        expect(post("/api/v2/persons/" + person + "/reminders", {{"recurrence_rule", "FREQ=HOURLY"}}), 400)["detail"],
        "Invalid FREQ: HOURLY");
    // Four reminders and the occurrence, which keeps the person.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE person_id IS NOT NULL"), 5);
}

TEST_P(TaskApi, ReminderFragmentsOfThePersonPage) {
    auto s = session();
    const auto person = qv::testing::make_person(s, "Ann Lee").str();
    // R0 and R1 stay open, while R2, R3 and R4 are completed: 2 open and 3 completed, the numbers
    // expected below.
    for (int i = 0; i < 5; ++i) {
        const auto id =
            expect(post("/api/v2/persons/" + person + "/reminders", {{"title", "R" + std::to_string(i)}}), 201)["id"];
        if (i >= 2) ok(post("/api/v2/tasks/" + id.get<std::string>() + "/complete"));
    }
    auto res = get("/api/v2/persons/" + person + "/reminders/html");
    ASSERT_EQ(res->status, 200) << res->body;
    // The pattern stops before the closing quote of the attribute, so items that carry further
    // classes are counted too.
    static const std::regex item(R"(class="reminder-item)");
    auto items = [&](const std::string& html) {
        // A default-built iterator marks the end, so the distance is the number of matches.
        return std::distance(std::sregex_iterator(html.begin(), html.end(), item), std::sregex_iterator());
    };
    EXPECT_EQ(items(res->body), 2);
    EXPECT_NE(res->body.find("Show completed (3)"), std::string::npos);
    res = get("/api/v2/persons/" + person + "/reminders/html?include_completed=true");
    EXPECT_EQ(items(res->body), 5);
    // With the completed ones already shown, the link offering them must be gone.
    EXPECT_EQ(res->body.find("Show completed"), std::string::npos);
    res = get("/api/v2/persons/" + person + "/reminders/add-modal");
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_NE(res->body.find("Reminder for Ann Lee"), std::string::npos);
    EXPECT_NE(res->body.find("FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"), std::string::npos);
    // The person page loads the list into its own section.
    res = get("/people/" + person);
    ASSERT_EQ(res->status, 200) << res->body;
    // The id is spliced between two raw strings to form the exact hx-get attribute, which makes
    // htmx fetch the list after the page has loaded.
    EXPECT_NE(res->body.find(R"(hx-get="/api/v2/persons/)" + person + R"(/reminders/html")"), std::string::npos);
    const auto ghost = db::Uuid::new_v4().str();
    // The fragments answer 404 for an unknown person, where creating a reminder for one answers
    // 400.
    EXPECT_EQ(expect(get("/api/v2/persons/" + ghost + "/reminders/html"), 404)["detail"], "Person not found");
    EXPECT_EQ(expect(get("/api/v2/persons/" + ghost + "/reminders/add-modal"), 404)["detail"], "Person not found");
}

// Six tasks, each testing the edge of a count: late, due today, due tomorrow, undated, started and
// completed.
TEST_P(TaskApi, DashboardSummary) {
    task_id({{"title", "low late"}, {"priority", "low"}, {"due_date", day(-1)}});
    task_id({{"title", "high undated"}, {"priority", "high"}});
    task_id({{"title", "normal tomorrow"}, {"due_date", day(1)}});
    task_id({{"title", "normal today"}, {"due_date", day(0)}});
    const auto doing = task_id({{"title", "doing"}});
    ok(post("/api/v2/tasks/" + doing + "/start"));
    // Urgent and past its date, but completed: it must appear in none of the figures nor in the
    // priority list.
    const auto done = task_id({{"title", "done late"}, {"due_date", day(-5)}, {"priority", "urgent"}});
    ok(post("/api/v2/tasks/" + done + "/complete"));
    auto s = ok(get("/api/v2/tasks/dashboard/summary"));
    EXPECT_EQ(keys_of(get("/api/v2/tasks/dashboard/summary")),
              (std::vector<std::string>{"overdue_count", "due_today_count", "in_progress_count", "total_pending",
                                        "priority_tasks"}));
    EXPECT_EQ(s["overdue_count"], 1);
    EXPECT_EQ(s["due_today_count"], 1);
    EXPECT_EQ(s["in_progress_count"], 1);
    // The started task counts as pending here: the four untouched tasks and doing make 5.
    EXPECT_EQ(s["total_pending"], 5);
    // The high task is listed without a date, and the normal and low ones because they are due
    // today or late. The normal task due tomorrow and the undated one in progress are left out.
    // Priority still decides the order, so the late task comes last for being low.
    EXPECT_EQ(titles(s["priority_tasks"]), (std::vector<std::string>{"high undated", "normal today", "low late"}));
    // At most ten.
    for (int i = 0; i < 10; ++i) task_id({{"title", "u" + std::to_string(i)}, {"priority", "urgent"}});
    // Ten urgent tasks join the three listed above, which makes 13 candidates cut to 10.
    EXPECT_EQ(ok(get("/api/v2/tasks/dashboard/summary"))["priority_tasks"].size(), 10u);
}

// The ids of the tasks a task-list fragment shows, in order.
std::vector<std::string> task_ids(const std::string& html) {
    // The raw string needs its own delimiter because the pattern contains a closing parenthesis
    // followed by a quote, which would end a plain one. The part after task-item admits further
    // classes on the element.
    static const std::regex re(R"re(<li class="task-item[^"]*" id="task-([0-9a-f-]{36})")re");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1].str());
    }
    return out;
}

// Checks the paging of the HTML list against 120 known rows, then the overdue filter, the sidebar
// of lists, the form for a new task and the page around them.
TEST_P(TaskApi, TaskListFragmentWindowsAndFilters) {
    const auto list = create_list("L");
    {
        auto s = session();
        for (int i = 0; i < 120; ++i) {
            // The rows go in by SQL within one transaction and name no status or priority, so they
            // rely on the column defaults to count as open tasks. The commit must come before the
            // first request, or the server would not see them.
            s.exec("INSERT INTO tasks (id, title, sort_order, task_list_id) VALUES (?, ?, ?, ?)",
                   {db::Uuid::new_v4(), "T" + std::to_string(i), i, *db::Uuid::parse(list)});
        }
        s.commit();
    }
    // A next page exists while offset plus limit stays below 120: 70 + 50 reaches it, 69 + 50
    // leaves one row. A limit of 0 shows nothing here, whereas the JSON list takes it as no limit.
    // A list_id that is no UUID is ignored. The search finds T11 and T110 to T119, which makes 11.
    struct Case {
        std::string query;
        std::size_t shown;
        bool has_more;
    } cases[] = {
        {"", 50, true},
        {"?offset=100", 20, false},
        {"?offset=70&limit=50", 50, false},
        {"?offset=69&limit=50", 50, true},
        {"?list_id=undefined", 50, true},
        {"?list_id=null&limit=200", 120, false},
        {"?list_id=garbage", 50, true},
        {"?limit=0", 0, true},
        {"?search=T11", 11, false},
    };
    for (const auto& c : cases) {
        auto res = get("/api/v2/tasks/html" + c.query);
        ASSERT_EQ(res->status, 200) << c.query << ": " << res->body;
        EXPECT_EQ(task_ids(res->body).size(), c.shown) << c.query;
        // The Next button is the fragment's sign that more rows follow, so its presence is
        // compared with the expected flag.
        EXPECT_EQ(res->body.find(">Next</button>") != std::string::npos, c.has_more) << c.query;
    }
    // The overdue filter looks at every list, whatever list is named.
    const auto other = create_list("O");
    const auto late = task_id({{"title", "late"}, {"due_date", day(-2)}, {"task_list_id", other}});
    auto res = get("/api/v2/tasks/html?filter=overdue&list_id=" + list);
    EXPECT_EQ(task_ids(res->body), std::vector<std::string>{late});
    // Without the filter the named list counts again: the 120 tasks of the first list stay out.
    res = get("/api/v2/tasks/html?list_id=" + other);
    EXPECT_EQ(task_ids(res->body), std::vector<std::string>{late});
    EXPECT_EQ(get("/api/v2/tasks/html?offset=-1")->status, 422);
    EXPECT_EQ(get("/api/v2/tasks/html?limit=-5")->status, 422);

    res = get("/api/v2/tasks/lists/html");
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_NE(res->body.find(">L</a>"), std::string::npos);
    res = get("/api/v2/tasks/add-modal?list_id=" + other);
    ASSERT_EQ(res->status, 200) << res->body;
    // The form opens with the list from the query already chosen.
    EXPECT_NE(res->body.find("value=\"" + other + "\" selected"), std::string::npos);
    res = get("/tasks");
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_NE(res->body.find("<title>Tasks</title>"), std::string::npos);
}

}  // namespace
