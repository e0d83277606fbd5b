// The Google Tasks routes over HTTP against the fake Google, on both
// databases: the sync fragment, the edits (what each sends to Google and
// answers), the saved list order, the task page's panel and the flat list.
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "models/setting.hpp"
#include "routers/google_tasks.hpp"
#include "routers/local_tasks.hpp"
#include "services/app_context.hpp"
#include "services/tasks_service.hpp"
#include "support/google_env.hpp"
#include "web/templates.hpp"

using namespace qv;
using nlohmann::json;

namespace {

// One HTTP reply reduced to what the checks need. Status 0 with an empty body stands for a request
// that got no reply at all, so a dead connection shows up as a failed status check.
struct Answer {
    int status = 0;
    std::string body;
    // Parses without exceptions: a body that is not JSON, such as an HTML fragment, gives a
    // discarded value that equals nothing it is compared with. Looking up a key in that value does
    // throw.
    json j() const { return json::parse(body, nullptr, false); }
};

// Runs the real routers on a test server, with Google played by a fake inside the same process.
// Each test arranges the fake's state through `env`, calls a route, then checks three places: the
// reply, the fake's log of requests and the rows in the database.
class GoogleTasksRoutes : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override {
        // A skip here returns before `env` and `server` exist, yet gtest still calls TearDown,
        // which therefore must not touch either of them.
        if (GetParam() == db::Backend::postgresql && qv::testing::pg_conninfo().empty())
            GTEST_SKIP() << "no PostgreSQL test server";
        qv::testing::install_strict_templates();
        // The fixed time falls after the clocks changed in the United States on 9 March 2025. The
        // due times expected below follow from an offset of four hours from UTC in March and July
        // and five in January.
        clock = std::make_shared<core::FakeClock>(*core::parse_utc("2025-03-12T15:00:00Z"));
        env = std::make_unique<qv::testing::GoogleEnv>(GetParam(), clock);
        auto app = env->application();
        app->include(routers::google_tasks_router());
        app->include(routers::local_tasks_router());
        server = std::make_unique<qv::testing::TestServer>(std::move(app));
    }
    // The wait is a setting of the router module, not of one server, so a test that shortens it
    // would otherwise change how the following tests in this process behave.
    void TearDown() override { routers::set_tasks_sync_wait(std::chrono::seconds(10)); }

    // An httplib result without a response must not be dereferenced; it becomes the default Answer
    // instead.
    Answer answer(const httplib::Result& r) { return r ? Answer{r->status, r->body} : Answer{}; }
    Answer get(const std::string& path) { return answer(server->client().Get(path)); }
    Answer post(const std::string& path) { return answer(server->client().Post(path)); }
    // Takes the method as text so that the table of edits can run PATCH and POST cases through one
    // call.
    Answer send_json(const std::string& method, const std::string& path, const json& body) {
        return answer(qv::testing::send_request(server->client(), method, path, body.dump(), "application/json"));
    }
    // The bodies the program sent to Google by method and path pattern.
    std::vector<qv::testing::RecordedRequest> sent(const std::string& method, const std::string& pattern) {
        // The log grows over the whole test, so callers take `back()` for the latest request or
        // clear the log first.
        return env->google.service().requests(method, pattern);
    }
    // A connected account with one list "L-work" holding T1 (due) and T2.
    void seed() {
        env->connect(kMe);
        auto& g = env->google;
        g.add_task_list(kMe, "Work", "L-work");
        // This list starts without tasks, which lets the move test count exactly what arrives in
        // it.
        g.add_task_list(kMe, "Home", "L-home");
        // 15:30 UTC is 11:30 local time on this date, the value the flat list test expects.
        g.add_task(kMe, "L-work", {{"id", "T1"}, {"title", "Call Ada"}, {"due", "2025-03-10T15:30:00.000Z"}});
        g.add_task(kMe, "L-work", {{"id", "T2"}, {"title", "Send deck"}, {"notes", "v2"}});
    }

    static constexpr const char* kMe = "me@example.com";
    std::shared_ptr<core::FakeClock> clock;
    std::unique_ptr<qv::testing::GoogleEnv> env;
    // Members are destroyed in reverse order, so the server goes first, while the environment and
    // clock its routes work with still exist. Keep it declared last.
    std::unique_ptr<qv::testing::TestServer> server;
};
QV_BOTH_DATABASES(GoogleTasksRoutes);

// The three syncs build on each other: no account, then a seeded one, then the same account
// failing.
TEST_P(GoogleTasksRoutes, SyncAnswersItsFragment) {
    // No account: a success with 0 tasks, and the reload script.
    auto a = post("/tasks/sync");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<span class=\"text-green-500 text-xs\">Synced 0 tasks</span>"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("/dashboard/tasks-panel?view="), std::string::npos);
    EXPECT_NE(a.body.find("window.dashboardCurrentView || 'today'"), std::string::npos);
    EXPECT_NE(a.body.find("tasks-kanban-content"), std::string::npos);

    seed();
    a = post("/tasks/sync");
    EXPECT_NE(a.body.find("Synced 2 tasks"), std::string::npos) << a.body;
    EXPECT_EQ(env->count("tasks"), 2);

    // A failing account is named, in red, instead of a green "Synced 0 tasks".
    env->google.fail_tasks(kMe, 500);
    a = post("/tasks/sync");
    // Failure is still a 200 because the reply is a fragment for the page, and htmx by default
    // swaps in only successful responses.
    EXPECT_EQ(a.status, 200);
    // The search is case-sensitive, so the "sync" in "Could not sync" does not match.
    EXPECT_EQ(a.body.find("Synced"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("<span class=\"text-red-600 text-xs\">Could not sync me@example.com: Google API error 500"),
              std::string::npos)
        << a.body;
}

// Covers a pull that outlasts the wait: the first reply carries an address to ask again, and
// asking there in the end gives the usual result fragment.
TEST_P(GoogleTasksRoutes, SlowSyncAnswersAtOnceAndIsAskedForLater) {
    seed();
    // With no wait allowed, the POST has to answer while the pull is still running.
    routers::set_tasks_sync_wait(std::chrono::milliseconds(0));
    // Despite its name, the call here queues a successful reply: the next Google request gets an
    // empty list of lists after 300 ms. That delay keeps the pull unfinished when the POST
    // answers.
    env->google.service().fail_next(
        1, {.status = 200, .body = R"({"items": []})", .delay = std::chrono::milliseconds(300)});
    auto a = post("/tasks/sync");
    EXPECT_EQ(a.status, 200);
    const auto at = a.body.find("hx-get=\"/tasks/sync/");
    // Must stop the test here, as the address below is cut out relative to this position.
    ASSERT_NE(at, std::string::npos) << a.body;
    EXPECT_NE(a.body.find("Syncing Google Tasks"), std::string::npos);
    // Skips the 8 characters of the attribute's opening, so the address runs from there up to the
    // next quote, in the form /tasks/sync/ plus an id.
    const auto start = at + std::string("hx-get=\"").size();
    const auto path = a.body.substr(start, a.body.find('"', start) - start);
    a = get(path);  // waits a little for the pull to end
    // "Syncing" marks the fragment of a running pull and does not occur in "Synced 0 tasks", so
    // the loop ends with the pull. After 20 more requests it gives up and the next check reports
    // the last body.
    for (int i = 0; i < 20 && a.body.find("Syncing") != std::string::npos; ++i) a = get(path);
    EXPECT_NE(a.body.find("Synced 0 tasks"), std::string::npos) << a.body;  // the delayed answer listed no lists
    EXPECT_NE(get("/tasks/sync/unknown").body.find("Error: "), std::string::npos);
}

// The cases run in order against one fake account, so later ones see the effects of earlier ones.
// A due date without a time means local noon: 2025-07-04 becomes 16:00 UTC and 2025-01-10 becomes
// 17:00 UTC, while 09:00 on 2025-03-10 becomes 13:00 UTC. On PATCH an empty due date clears the
// field with null; on POST empty fields are left out.
TEST_P(GoogleTasksRoutes, EditsSendTheirBodiesAndAnswerTheirRecords) {
    seed();
    struct Case {
        std::string method, path;
        json body;
        int status;
        json sent;    // the PATCH or POST body Google got (null: not checked)
        json answer;  // keys the answer must hold
    } cases[] = {
        {"PATCH",
         "/tasks/L-work/T2",
         {{"title", "Send the deck"}, {"due_date", "2025-03-10"}, {"due_time", "09:00"}},
         200,
         {{"title", "Send the deck"}, {"due", "2025-03-10T13:00:00.000Z"}},
         {{"success", true},
          {"task", {{"id", "T2"}, {"title", "Send the deck"}, {"notes", "v2"}, {"due", "2025-03-10T13:00:00.000Z"}}}}},
        {"PATCH",
         "/tasks/L-work/T2",
         {{"due_date", "2025-07-04"}, {"due_time", "   "}},
         200,
         {{"due", "2025-07-04T16:00:00.000Z"}},
         {{"success", true}}},
        {"PATCH", "/tasks/L-work/T1", {{"due_date", ""}}, 200, {{"due", nullptr}}, {{"success", true}}},
        {"PATCH", "/tasks/L-work/T1", {{"notes", ""}}, 200, {{"notes", ""}}, {{"success", true}}},
        {"PATCH",
         "/tasks/L-work/T1",
         json::object(),
         400,
         nullptr,
         {{"success", false}, {"error", "No updates provided"}}},
        {"PATCH",
         "/tasks/L-work/T1",
         {{"due_date", "2025-02-30"}},
         400,
         nullptr,
         {{"success", false}, {"error", "Invalid due date or time: use YYYY-MM-DD and HH:MM"}}},
        {"PATCH",
         "/tasks/L-work/nope",
         {{"title", "x"}},
         400,
         nullptr,
         {{"success", false}, {"error", "Task not found"}}},
        {"POST",
         "/tasks/L-work",
         {{"title", "New one"}, {"due_date", ""}, {"notes", ""}},
         201,
         {{"title", "New one"}},
         {{"success", true}}},
        {"POST",
         "/tasks/L-work",
         {{"title", "Sub"}, {"parent_task_id", "T2"}, {"due_date", "2025-01-10"}},
         201,
         {{"title", "Sub"}, {"due", "2025-01-10T17:00:00.000Z"}},
         {{"success", true}}},
        {"POST",
         "/tasks/L-nobody",
         {{"title", "Lost"}},
         400,
         nullptr,
         {{"success", false}, {"error", "Could not create task - no valid account found"}}},
        {"POST",
         "/tasks/L-work",
         {{"title", "Bad"}, {"due_date", "tomorrow"}},
         400,
         nullptr,
         {{"success", false}, {"error", "Invalid due date or time: use YYYY-MM-DD and HH:MM"}}},
    };
    for (const auto& c : cases) {
        // Each case must see only its own requests, both for `back()` and for the check that
        // nothing was sent.
        env->google.service().clear_log();
        const auto a = send_json(c.method, c.path, c.body);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << " → " << a.body;
        const auto j = a.j();
        // Only the listed keys are compared, so a reply may hold more. A listed value must match
        // as a whole, including every field of the nested task in the first case.
        for (const auto& [k, v] : c.answer.items()) EXPECT_EQ(j[k], v) << c.path << " " << c.body << " key " << k;
        if (!c.sent.is_null()) {
            const auto bodies = sent(c.method, "/tasks/v1/lists/.*");
            ASSERT_FALSE(bodies.empty()) << c.body;
            const auto got = bodies.back().json();
            // Whole-body equality also catches extra fields: "New one" was posted with an empty
            // due date and empty notes, and Google may receive nothing but the title.
            EXPECT_EQ(got, c.sent) << c.body;
        }
        // A body refused for its content must be refused before Google is called. The unknown task
        // id is excepted, since that refusal may depend on Google's reply.
        if (c.status == 400 && c.method == "PATCH" && c.path != "/tasks/L-work/nope")
            EXPECT_TRUE(sent("PATCH", ".*").empty()) << "no Google call for " << c.body;
    }
    // Create without notes sends no notes and no due; a subtask names its parent.
    EXPECT_FALSE(env->google.task(kMe, "L-work", "T1")->contains("due"));
    // Without this flag the loop would pass even if the subtask had never been created.
    bool found_sub = false;
    for (const auto& t : env->google.tasks_of(kMe, "L-work"))
        if (t.value("title", "") == "Sub") {
            found_sub = true;
            // The body checked for this case holds no parent, so the link has to reach Google
            // outside the body; the stored task shows that it did.
            EXPECT_EQ(t.value("parent", ""), "T2");
        } else if (t.value("title", "") == "New one") {
            EXPECT_FALSE(t.contains("notes"));
            EXPECT_FALSE(t.contains("due"));
        }
    EXPECT_TRUE(found_sub);

    // Bodies of the wrong shape answer 422 before anything runs.
    EXPECT_EQ(send_json("POST", "/tasks/L-work", {{"notes", "no title"}}).status, 422);
    // A title of the wrong type is refused by shape, unlike the badly formed dates above, which
    // get a 400 with a message.
    EXPECT_EQ(send_json("PATCH", "/tasks/L-work/T1", {{"title", 5}}).status, 422);
    // A move needs at least its target list.
    EXPECT_EQ(send_json("POST", "/tasks/L-work/T1/move", json::object()).status, 422);
}

TEST_P(GoogleTasksRoutes, ToggleFlipsTheStatusAndASecondAccountAnswersAfterA404) {
    // Connecting this account before `seed()` puts it ahead of the account that owns the list.
    env->connect("other@example.com");  // the first account tried: knows no such list
    seed();
    auto a = post("/tasks/L-work/T1/toggle");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.j(), (json{{"success", true}, {"completed", true}}));
    EXPECT_EQ(env->google.task(kMe, "L-work", "T1")->value("status", ""), "completed");
    a = post("/tasks/L-work/T1/toggle");
    EXPECT_EQ(a.j()["completed"], false);
    // The second toggle is the last PATCH, and it sends the status alone, so no other field can be
    // overwritten.
    EXPECT_EQ(sent("PATCH", "/tasks/v1/lists/L-work/tasks/T1").back().json(), (json{{"status", "needsAction"}}));
    EXPECT_EQ(post("/tasks/L-work/nope/toggle").j()["error"], "Task not found");

    // Another refusal than 404 ends the edit with Google's text.
    env->google.fail_tasks(kMe, 500);
    a = post("/tasks/L-work/T1/toggle");
    EXPECT_EQ(a.status, 400);
    // The account without the list is still connected, but the 500 is what gets reported, not
    // "Task not found".
    EXPECT_NE(a.j()["error"].get<std::string>().find("Google API error 500"), std::string::npos);
}

// A move inside one list keeps the task's id, while a move to another list creates a new task and
// deletes the old one. The test follows a task, its subtask and the local copy through both, then
// through a move that fails halfway.
TEST_P(GoogleTasksRoutes, MovesWithinAndAcrossListsCarryTheTaskAndItsCopy) {
    seed();
    auto& g = env->google;
    g.add_task(kMe, "L-work", {{"id", "T2a"}, {"title", "Slides"}, {"parent", "T2"}, {"notes", "ten of them"}});
    // The local copies must exist before the move, or there would be no row to link to a person
    // and to carry over.
    ASSERT_NE(post("/tasks/sync").body.find("Synced 3 tasks"), std::string::npos);
    const auto person = env->add_person("Ada Lovelace", {"ada@example.org"});
    {
        auto db = env->session();
        // The link to a person is set only in the local row, so a pull that merely inserted the
        // new task could not bring it back.
        db.exec("UPDATE tasks SET person_id = ? WHERE google_task_id = 'T2'", {person});
        db.commit();
    }

    // Within the list: Google's move, without "previous" unless given.
    auto a = send_json("POST", "/tasks/L-work/T1/move", {{"target_list_id", "L-work"}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.j(), (json{{"success", true}, {"task_id", "T1"}}));
    // Searches the raw query string, so even an empty "previous" parameter would fail.
    EXPECT_EQ(sent("POST", "/tasks/v1/lists/L-work/tasks/T1/move").back().query.find("previous"), std::string::npos);
    a = send_json("POST", "/tasks/L-work/T1/move", {{"target_list_id", "L-work"}, {"previous_task_id", "T2"}});
    EXPECT_EQ(sent("POST", "/tasks/v1/lists/L-work/tasks/T1/move").back().param("previous"), "T2");

    // Across lists: a new task with notes, due and status, its subtask under it, the source gone.
    a = send_json("POST", "/tasks/L-work/T2/move", {{"target_list_id", "L-home"}});
    ASSERT_EQ(a.status, 200) << a.body;
    const auto moved = a.j();
    EXPECT_EQ(moved["moved_to"], "L-home");
    const auto new_id = moved["task_id"].get<std::string>();
    EXPECT_NE(new_id, "T2");
    auto home = g.tasks_of(kMe, "L-home");
    // The list was empty before, so these two are the moved task and its subtask.
    ASSERT_EQ(home.size(), 2u);
    const auto parent = g.task(kMe, "L-home", new_id);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->value("notes", ""), "v2");
    bool sub_moved = false;
    for (const auto& t : home)
        if (t.value("title", "") == "Slides") {
            sub_moved = true;
            // The subtask must point to the new parent; the old id T2 no longer exists in any
            // list.
            EXPECT_EQ(t.value("parent", ""), new_id);
            EXPECT_EQ(t.value("notes", ""), "ten of them");
        }
    EXPECT_TRUE(sub_moved);
    EXPECT_FALSE(g.task(kMe, "L-work", "T2"));
    EXPECT_FALSE(g.task(kMe, "L-work", "T2a"));

    // The copy follows the new id and keeps its person; the next pull finds it.
    post("/tasks/sync");
    {
        auto db = env->session();
        auto row =
            db.query_one("SELECT person_id, google_list_id, status FROM tasks WHERE google_task_id = ?", {new_id});
        ASSERT_TRUE(row);
        EXPECT_EQ(row->get<db::Uuid>(0), person);
        EXPECT_EQ(row->get<std::string>(1), "L-home");
        EXPECT_EQ(row->get<std::string>(2), "pending");
        // A row left under the old id would show the same task twice.
        EXPECT_EQ(db.scalar<long long>("SELECT COUNT(*) FROM tasks WHERE google_task_id = 'T2'"), 0);
    }

    // When the source cannot be deleted the new task is removed again: never twice.
    g.fail_task_deletes(kMe, "L-work", 500);
    // Deletes fail only in L-work, so the new task in L-home can still be taken back when removing
    // the source fails.
    a = send_json("POST", "/tasks/L-work/T1/move", {{"target_list_id", "L-home"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.j()["error"].get<std::string>().find("Could not move the task"), std::string::npos);
    g.fail_task_deletes(kMe, "L-work", 0);
    EXPECT_TRUE(g.task(kMe, "L-work", "T1"));
    // Still the two tasks from the earlier move; a third would be a leftover copy of T1.
    EXPECT_EQ(g.tasks_of(kMe, "L-home").size(), 2u);
    EXPECT_EQ(send_json("POST", "/tasks/L-work/nope/move", {{"target_list_id", "L-home"}}).j()["error"],
              "Task not found");
}

TEST_P(GoogleTasksRoutes, ListOrderIsSavedAndShapesThePanel) {
    // Neither id belongs to a list, and no account is connected: the order is saved as given.
    auto a = send_json("POST", "/tasks/reorder-lists", {{"order", {"b", "a"}}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.j(), (json{{"success", true}, {"order", {"b", "a"}}}));
    {
        auto db = env->session();
        EXPECT_EQ(models::Setting::get(db, "task_list_order"), std::optional<std::string>(R"(["b","a"])"));
    }
    // Replaces the first order and puts L-home first, the reverse of the order in which `seed()`
    // adds the lists. The position check below therefore proves that the saved order is used.
    send_json("POST", "/tasks/reorder-lists", {{"order", {"L-home", "L-work"}}});
    {
        auto db = env->session();
        EXPECT_EQ(models::Setting::get(db, "task_list_order"), std::optional<std::string>(R"(["L-home","L-work"])"));
    }
    EXPECT_EQ(send_json("POST", "/tasks/reorder-lists", json::object()).status, 422);

    // The panel: not connected, then the copies in the saved order.
    EXPECT_NE(get("/tasks/google/html").body.find("Connect a Google account"), std::string::npos);
    seed();
    env->google.add_task(kMe, "L-home", {{"id", "H1"}, {"title", "Water plants"}});
    post("/tasks/sync");
    const auto panel = get("/tasks/google/html");
    EXPECT_EQ(panel.status, 200) << panel.body;
    const auto home = panel.body.find("data-list-id=\"L-home\"");
    const auto work = panel.body.find("data-list-id=\"L-work\"");
    ASSERT_NE(home, std::string::npos);
    // Both lists must be found before comparing: npos is the largest value, so a missing L-work
    // would otherwise pass as coming later.
    ASSERT_NE(work, std::string::npos);
    EXPECT_LT(home, work);
    EXPECT_NE(panel.body.find("Call Ada"), std::string::npos);
    EXPECT_NE(panel.body.find("<option value=\"L-home\">Home</option>"), std::string::npos);
}

TEST_P(GoogleTasksRoutes, FlatListHasEveryOpenTaskOnceWithItsList) {
    EXPECT_EQ(get("/api/v2/google-tasks/all").j(), (json{{"tasks", json::array()}}));
    seed();
    env->google.add_task(kMe, "L-work", {{"id", "T2a"}, {"title", "Slides"}, {"parent", "T2"}});
    env->google.add_task(kMe, "L-home", {{"id", "H1"}, {"title", "Water plants"}, {"due", "2025-03-14T00:00:00.000Z"}});
    // No sync has run in this test, so the tasks do not depend on local copies made by one.
    const auto all = get("/api/v2/google-tasks/all").j()["tasks"];
    // Counted before the map is filled, since the map would hide a task listed twice. The four are
    // T1, T2, T2a and H1.
    ASSERT_EQ(all.size(), 4u) << all;
    std::map<std::string, json> by_id;
    for (const auto& t : all) by_id[t["id"]] = t;
    EXPECT_EQ(by_id["T2a"]["list_name"], "Work");
    EXPECT_EQ(by_id["T2a"]["list_id"], "L-work");
    // A due at exactly midnight UTC counts as a date without a time. Converted to local time it
    // would wrongly fall on the evening of 13 March.
    EXPECT_EQ(by_id["H1"]["due"], "2025-03-14");
    // Any other time is converted: 15:30 UTC less four hours.
    EXPECT_EQ(by_id["T1"]["due"], "2025-03-10T11:30");
    EXPECT_TRUE(by_id["T2"]["due"].is_null());
    EXPECT_EQ(by_id["T2"]["notes"], "v2");

    // Google failing: an empty list, still 200.
    env->google.fail_tasks(kMe, 500);
    const auto none = get("/api/v2/google-tasks/all");
    EXPECT_EQ(none.status, 200);
    EXPECT_TRUE(none.j()["tasks"].empty());
}

}  // namespace
