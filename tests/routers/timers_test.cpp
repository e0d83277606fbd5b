// The timer and time entries through the task API on both databases, with
// the application's clock moved by hand: the state machine, pomodoro phases
// and cycles, quick and Google-task focus sessions, time entries and what
// they do to a task's minutes, and concurrent starts.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "routers/task_routes.hpp"

using namespace qv;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The fixture starts at noon on 2025-01-15 and the tests move its clock by hand with advance(), so
// the durations they expect are exact sums, not tolerances. State is checked from two sides:
// through the API's answers and by counting rows in the tables behind it.
class TimerApi : public qv::testing::TaskRoutes {
protected:
    // Goes through the API, so the request must answer 200. A null in the field would throw on
    // conversion to a number instead of passing as 0.
    long long actual_minutes(const std::string& task) { return ok(get("/api/v2/tasks/" + task))["actual_minutes"]; }
    // Paused sessions count along with running ones, because a paused timer still holds the single
    // slot and blocks the next start with 409.
    long long active_sessions() {
        return count("SELECT COUNT(*) FROM timer_sessions WHERE status IN ('running', 'paused')");
    }
};
QV_BOTH_DATABASES(TimerApi);

// Follows one session through its whole life: 10 minutes running, 20 paused, 10 running again. The
// duration must come out as 20 minutes, while the span from start to end is 40.
TEST_P(TimerApi, StartPauseResumeStopCountsOnlyTheRunningTime) {
    const auto task = task_id({{"title", "Write"}});
    auto t = ok(post("/api/v2/tasks/" + task + "/timer/start"));
    EXPECT_EQ(t["status"], "running");
    EXPECT_EQ(t["mode"], "standard");
    EXPECT_EQ(t["task_id"], task);
    EXPECT_EQ(t["pomodoro_phase"], "work");
    EXPECT_EQ(t["pomodoro_remaining_seconds"], 0);
    // keys_of parses with ordered JSON, so this fixes the order of the fields as well as their
    // names. Adding, dropping or moving a field in the answer fails here.
    EXPECT_EQ(
        keys_of(get("/api/v2/timer/active")),
        (std::vector<std::string>{"id", "task_id", "started_at", "paused_at", "accumulated_seconds", "status", "mode",
                                  "pomodoro_count", "pomodoro_work_minutes", "pomodoro_break_minutes",
                                  "elapsed_seconds", "elapsed_minutes", "elapsed_formatted", "is_running", "is_paused",
                                  "is_active", "pomodoro_phase", "pomodoro_remaining_seconds", "updated_at"}));
    // Kept because the answer in t is overwritten below, while the closed entry must still carry
    // this first start and not the time of the resume.
    const auto started = t["started_at"].get<std::string>();

    advance(10min + 999ms);  // the fraction of a second is cut off
    t = ok(post("/api/v2/tasks/" + task + "/timer/pause"));
    EXPECT_EQ(t["status"], "paused");
    // The stretch lasted 600.999 s and is stored as 600. The second stretch adds exactly 600 more,
    // which gives the 1200 seconds at the stop.
    EXPECT_EQ(t["accumulated_seconds"], 600);
    EXPECT_FALSE(t["paused_at"].is_null());
    // A second pause is an error, not a silent success. The route without a task and the one with
    // a task share these rules, so the test alternates between them.
    EXPECT_EQ(expect(post("/api/v2/timer/pause"), 400)["detail"], "Timer is not running");
    advance(20min);
    EXPECT_EQ(ok(get("/api/v2/timer/active"))["elapsed_seconds"], 600);  // a pause freezes the clock
    t = ok(post("/api/v2/timer/resume"));
    EXPECT_EQ(t["status"], "running");
    EXPECT_TRUE(t["paused_at"].is_null());
    EXPECT_EQ(expect(post("/api/v2/tasks/" + task + "/timer/resume"), 400)["detail"], "Timer is not paused");
    advance(10min);
    // Read while running: the 600 stored seconds plus the 600 since the resume. Nothing has been
    // written for the second stretch yet.
    EXPECT_EQ(ok(get("/api/v2/timer/active"))["elapsed_formatted"], "20:00");

    auto stop = ok(post("/api/v2/tasks/" + task + "/timer/stop"));
    EXPECT_EQ(stop["total_minutes"], 20);
    EXPECT_EQ(stop["session"]["status"], "stopped");
    EXPECT_EQ(stop["session"]["accumulated_seconds"], 1200);
    ASSERT_TRUE(stop["time_entry"].is_object());
    EXPECT_EQ(stop["time_entry"]["duration_seconds"], 1200);
    EXPECT_EQ(stop["time_entry"]["started_at"], started);
    EXPECT_EQ(stop["time_entry"]["duration_formatted"], "20:00");
    EXPECT_FALSE(stop["time_entry"]["is_active"]);
    EXPECT_EQ(actual_minutes(task), 20);
    EXPECT_EQ(ok(get("/api/v2/tasks/" + task))["total_time_spent"], 20);
    // The entry's end is the stop, 40 minutes after the start: the pause is in the span, not the duration.
    auto entries = ok(get("/api/v2/tasks/" + task + "/time-entries"));
    // This has to be an ASSERT, since the next check indexes the first entry.
    ASSERT_EQ(entries.size(), 1u);
    // The span keeps the fraction that the duration drops: 10 min 0.999 s + 20 min + 10 min =
    // 2400.999 s, against a duration_seconds of 1200.
    EXPECT_EQ(
        db::parse_timestamp(entries[0]["ended_at"].get<std::string>()).value() - db::parse_timestamp(started).value(),
        std::chrono::microseconds(std::chrono::seconds(40 * 60 + 0) + 999ms));
    // With no timer the answer is still 200 with a JSON null, not a 404.
    EXPECT_TRUE(ok(get("/api/v2/timer/active")).is_null());
}

// The table is one continuous story: a row relies on the session left by the rows above it, so
// rows can't be reordered or removed on their own. It begins with no timer, starts A, pauses it,
// stops it and ends with B running.
TEST_P(TimerApi, TheStateMachineRefusesWhatItCannotDo) {
    const auto a = task_id({{"title", "A"}}), b = task_id({{"title", "B"}});
    // A well-formed id that belongs to no task, so the refusal comes from the lookup and not from
    // parsing the id.
    const auto ghost = db::Uuid::new_v4().str();
    // An empty detail means the text isn't compared, which the successful steps use.
    struct Step {
        const char* method;
        std::string path;
        int status;
        std::string detail;
    } steps[] = {
        {"POST", "/api/v2/timer/pause", 404, "No active timer to pause"},
        {"POST", "/api/v2/timer/resume", 404, "No active timer to resume"},
        {"POST", "/api/v2/timer/stop", 404, "No active timer to stop"},
        {"POST", "/api/v2/tasks/" + a + "/timer/stop", 404, "No active timer to stop"},
        {"POST", "/api/v2/timer/complete-pomodoro", 404, "No active timer"},
        {"PATCH", "/api/v2/timer/settings?pomodoro_work_minutes=30", 404, "No active timer"},
        {"POST", "/api/v2/tasks/" + ghost + "/timer/start", 400, "Task " + ghost + " not found"},
        {"POST", "/api/v2/tasks/" + a + "/timer/start", 200, ""},
        {"POST", "/api/v2/tasks/" + b + "/timer/start", 409, "Timer already running for task " + a},
        {"POST", "/api/v2/timer/start-quick", 409, "Timer already running for task " + a},
        {"POST", "/api/v2/tasks/" + b + "/timer/pause", 400, "Active timer is for a different task"},
        {"POST", "/api/v2/tasks/" + b + "/timer/stop", 400, "Active timer is for a different task"},
        {"POST", "/api/v2/timer/complete-pomodoro", 400, "Timer is not in pomodoro mode"},
        {"PATCH", "/api/v2/timer/settings", 400, "Settings only apply to Pomodoro mode"},
        {"POST", "/api/v2/timer/resume", 400, "Timer is not paused"},
        {"POST", "/api/v2/tasks/" + a + "/timer/pause", 200, ""},
        {"POST", "/api/v2/tasks/" + b + "/timer/start", 409, "Timer already running for task " + a},  // paused counts
        {"POST", "/api/v2/tasks/" + b + "/timer/resume", 400, "Active timer is for a different task"},
        {"POST", "/api/v2/timer/stop", 200, ""},
        {"POST", "/api/v2/tasks/" + b + "/timer/start", 200, ""},
    };
    // The session count is checked after refused steps too, so a refusal that still left a second
    // session behind would be caught at the step that caused it.
    for (const auto& s : steps) {
        auto res = send(s.method, s.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, s.status) << s.method << " " << s.path << ": " << res->body;
        if (!s.detail.empty()) EXPECT_EQ(detail_of(res), s.detail) << s.path;
        EXPECT_LE(active_sessions(), 1);
    }
    // Deleting the task of the running session ends that timer; the next start works.
    ok(del("/api/v2/tasks/" + b));
    // B's session must no longer count as active, otherwise the start for A below would answer 409
    // as it did in the table.
    EXPECT_EQ(active_sessions(), 0);
    ok(post("/api/v2/tasks/" + a + "/timer/start"));
}

// Three cycles are completed, the last one while paused, and the seconds of all of them must reach
// the stop although elapsed_seconds returns to 0 each time.
TEST_P(TimerApi, PomodoroPhasesCyclesAndSettings) {
    const auto task = task_id({{"title", "Focus"}});
    auto t = ok(post("/api/v2/tasks/" + task + "/timer/start", {{"mode", "pomodoro"}}));
    EXPECT_EQ(t["pomodoro_work_minutes"], 25);  // the shape's defaults for what the body leaves out
    EXPECT_EQ(t["pomodoro_break_minutes"], 5);
    // Times count from the start of the session. Work lasts 25 min = 1500 s, so at 1499 s one
    // second is left, and at 1500 s the break begins with its full 300 s. At 1900 s the break is
    // 100 s overdue: the phase stays "break" and the remainder stops at 0 instead of going
    // negative.
    struct Read {
        std::chrono::seconds at;
        const char* phase;
        long long remaining;
    } reads[] = {{0s, "work", 1500}, {1499s, "work", 1}, {1500s, "break", 300}, {1900s, "break", 0}};
    std::chrono::seconds now{0};
    for (const auto& r : reads) {
        // The clock moves by differences, so the steps are 0, 1499, 1 and 400 seconds.
        advance(r.at - now);
        now = r.at;
        auto a = ok(get("/api/v2/timer/active"));
        EXPECT_EQ(a["pomodoro_phase"], r.phase) << r.at.count();
        EXPECT_EQ(a["pomodoro_remaining_seconds"], r.remaining) << r.at.count();
    }
    // A completed cycle restarts the phase clock and keeps its seconds for the stop.
    t = ok(post("/api/v2/timer/complete-pomodoro"));
    // Completed at 1900 s, well past the work length. The whole 1900 s are kept for the final
    // total, overdue break included.
    EXPECT_EQ(t["pomodoro_count"], 1);
    EXPECT_EQ(t["elapsed_seconds"], 0);
    EXPECT_EQ(t["pomodoro_phase"], "work");
    advance(25min);
    ok(post("/api/v2/timer/complete-pomodoro"));
    advance(3min);
    // A paused session stays paused with the phase clock at 0 and the whole work length left.
    ok(post("/api/v2/timer/pause"));
    t = ok(post("/api/v2/timer/complete-pomodoro"));
    EXPECT_EQ(t["status"], "paused");
    // The third cycle is completed after 3 minutes and while paused, so neither a full work phase
    // nor a running timer is required.
    EXPECT_EQ(t["pomodoro_count"], 3);
    EXPECT_EQ(t["elapsed_seconds"], 0);
    EXPECT_EQ(t["pomodoro_remaining_seconds"], 1500);
    ok(post("/api/v2/timer/resume"));
    advance(7min);
    // Lengths change while active; a refused value stores nothing of the request.
    EXPECT_EQ(expect(send("PATCH", "/api/v2/timer/settings?pomodoro_work_minutes=30&pomodoro_break_minutes=61"),
                     400)["detail"],
              "Break minutes must be between 1 and 60");
    // The work length of 30 in the refused request was valid by itself. That it still reads 25
    // shows that both values are checked before either is stored.
    EXPECT_EQ(ok(get("/api/v2/timer/active"))["pomodoro_work_minutes"], 25);
    EXPECT_EQ(expect(send("PATCH", "/api/v2/timer/settings?pomodoro_work_minutes=121"), 400)["detail"],
              "Work minutes must be between 1 and 120");
    // A value that isn't a number fails as malformed input with 422, while a number out of range
    // is a 400 with a message.
    EXPECT_EQ(send("PATCH", "/api/v2/timer/settings?pomodoro_work_minutes=ten")->status, 422);
    t = ok(send("PATCH", "/api/v2/timer/settings?pomodoro_work_minutes=5"));
    EXPECT_EQ(t["pomodoro_work_minutes"], 5);
    EXPECT_EQ(t["pomodoro_phase"], "break");  // 7 minutes into a 5-minute work phase
    // The 420 elapsed seconds are measured against the new length: 300 s of work are over, 120 s
    // of the break have passed, and 300 - 120 = 180 remain.
    EXPECT_EQ(t["pomodoro_remaining_seconds"], 180);
    // A change with no parameters is accepted in pomodoro mode. In standard mode the same request
    // is refused with 400.
    ok(send("PATCH", "/api/v2/timer/settings"));

    // Every cycle's work is in the stop: 1900 s + 25 min + 3 min + 7 min.
    auto stop = ok(post("/api/v2/timer/stop"));
    // 1900 + 1500 + 180 + 420 = 4000 seconds. Whole minutes are 4000 / 60 = 66, so the remaining
    // 40 s show up in duration_seconds but not in the minutes.
    const long long total = 1900 + 25 * 60 + 3 * 60 + 7 * 60;
    EXPECT_EQ(stop["time_entry"]["duration_seconds"], total);
    EXPECT_EQ(stop["session"]["accumulated_seconds"], total);
    EXPECT_EQ(stop["total_minutes"], total / 60);
    EXPECT_EQ(actual_minutes(task), total / 60);
}

// Covers sessions that may have no task behind them: quick ones, and Google tasks with and without
// a local copy. Each is stopped before the next start, since an active one would refuse it.
TEST_P(TimerApi, QuickAndGoogleTaskFocusSessions) {
    // Without a body a quick timer is a pomodoro; with {} the shape's default, standard.
    auto t = ok(post("/api/v2/timer/start-quick"));
    EXPECT_EQ(t["mode"], "pomodoro");
    EXPECT_TRUE(t["task_id"].is_null());
    auto w = ok(get("/api/v2/timer/status"));
    // The status fills in a placeholder title when the session has no task, while task_id stays
    // null. The HTML fragment shows the same placeholder.
    EXPECT_EQ(w["task_title"], "Unknown Task");
    EXPECT_TRUE(w["task_id"].is_null());
    EXPECT_TRUE(w["has_active_timer"]);
    auto fragment = get("/api/v2/tasks/timer/active/html");
    ASSERT_EQ(fragment->status, 200) << fragment->body;
    EXPECT_NE(fragment->body.find("Unknown Task"), std::string::npos);
    const auto task = task_id({{"title", "Other"}});
    // Pausing through a task's path is refused for a session without a task, although stopping
    // through that same path is accepted below.
    EXPECT_EQ(expect(post("/api/v2/tasks/" + task + "/timer/pause"), 400)["detail"],
              "Active timer is for a different task");
    advance(90s);
    // Any task's stop ends a quick session; it closes no entry and changes no task.
    auto stop = ok(post("/api/v2/tasks/" + task + "/timer/stop"));
    EXPECT_TRUE(stop["time_entry"].is_null());
    // 90 seconds are one whole minute; the half is dropped.
    EXPECT_EQ(stop["total_minutes"], 1);
    EXPECT_EQ(actual_minutes(task), 0);
    EXPECT_EQ(ok(post("/api/v2/timer/start-quick", json::object()))["mode"], "standard");
    ok(post("/api/v2/timer/stop"));

    // A Google task without a local copy: a plain focus session with the body's minutes.
    t = ok(post("/api/v2/timer/start-google-task", {{"google_task_id", "g-1"}, {"google_task_title", "Prepare deck"}}));
    EXPECT_EQ(t["mode"], "pomodoro");
    EXPECT_TRUE(t["task_id"].is_null());
    ok(post("/api/v2/timer/stop"));
    // With its pulled copy the time lands on the copy, the entry keeping the Google task's title.
    const auto copy = db::Uuid::new_v4();
    // The row is written directly to stand for a task already pulled from Google. Its title
    // differs from the one in the request, so the checks below can tell which of the two is used
    // where.
    sql("INSERT INTO tasks (id, title, google_task_id, is_synced_to_google) VALUES (?, 'Deck (Google)', 'g-2', ?)",
        {copy, true});
    t = ok(post("/api/v2/timer/start-google-task", {{"google_task_id", "g-2"},
                                                    {"google_task_title", "Prepare deck"},
                                                    {"mode", "standard"},
                                                    {"pomodoro_work_minutes", 50}}));
    EXPECT_EQ(t["task_id"], copy.str());
    EXPECT_EQ(t["pomodoro_work_minutes"], 50);
    // The status shows the local copy's title, whereas the entry's notes further down hold the
    // title sent in the request.
    EXPECT_EQ(ok(get("/api/v2/timer/status"))["task_title"], "Deck (Google)");
    advance(12min);
    stop = ok(post("/api/v2/timer/stop"));
    EXPECT_EQ(stop["time_entry"]["notes"], "Prepare deck");
    EXPECT_EQ(actual_minutes(copy.str()), 12);
}

// The clock isn't moved in this test, so the start times and ends can be compared as exact
// strings.
TEST_P(TimerApi, TimeEntriesAndTheTasksMinutes) {
    const auto task = task_id({{"title", "Log"}, {"estimated_minutes", 60}});
    // 30 minutes without a start time begin now.
    auto e =
        expect(post("/api/v2/tasks/" + task + "/time-entries", {{"duration_minutes", 30}, {"notes", "call"}}), 201);
    EXPECT_EQ(e["started_at"], "2025-01-15T12:00:00.000000+00:00");
    EXPECT_EQ(e["ended_at"], "2025-01-15T12:30:00.000000+00:00");
    EXPECT_EQ(e["duration_seconds"], 1800);
    EXPECT_EQ(e["duration_minutes"], 30);
    EXPECT_EQ(e["notes"], "call");
    // Zero minutes are accepted. keys_of doesn't look at the status, but this entry is one of the
    // three counted in the list below.
    EXPECT_EQ(keys_of(post("/api/v2/tasks/" + task + "/time-entries", {{"duration_minutes", 0}})),
              (std::vector<std::string>{"id", "task_id", "started_at", "ended_at", "duration_seconds",
                                        "duration_minutes", "duration_formatted", "notes", "is_active", "created_at"}));
    // Without minutes: an entry of 0 seconds, no minutes; ended_at sent is not used.
    e = expect(post("/api/v2/tasks/" + task + "/time-entries",
                    {{"started_at", "2025-01-10T08:00:00Z"}, {"ended_at", "2025-01-10T09:00:00Z"}}),
               201);
    EXPECT_EQ(e["duration_seconds"], 0);
    EXPECT_EQ(e["ended_at"], "2025-01-10T08:00:00.000000+00:00");
    auto t = ok(get("/api/v2/tasks/" + task));
    // The three entries add 30 + 0 + 0 minutes. Against the estimate of 60 that leaves 30 and
    // makes 50 percent.
    EXPECT_EQ(t["actual_minutes"], 30);
    EXPECT_EQ(t["total_time_spent"], 30);
    EXPECT_EQ(t["time_remaining"], 30);
    EXPECT_EQ(t["progress_percent"], 50);
    auto list = ok(get("/api/v2/tasks/" + task + "/time-entries"));
    ASSERT_EQ(list.size(), 3u);
    // Two entries start at the same instant, noon on the 15th, so the one position that the start
    // times decide is the last.
    EXPECT_EQ(list[2]["started_at"], "2025-01-10T08:00:00.000000+00:00");  // latest start first

    // Deleting takes the whole minutes back, never below 0.
    sql("INSERT INTO task_time_entries (id, task_id, started_at, duration_seconds) VALUES (?, ?, ?, 59)",
        {db::Uuid::new_v4(), *db::Uuid::parse(task), db::utc_now()});
    // The loop runs over an answer already fetched, so deleting an entry inside it doesn't disturb
    // the iteration.
    for (const auto& row : ok(get("/api/v2/tasks/" + task + "/time-entries"))) {
        if (row["duration_seconds"] == 59)
            EXPECT_EQ(ok(del("/api/v2/time-entries/" + row["id"].get<std::string>())), json({{"success", true}}));
    }
    EXPECT_EQ(actual_minutes(task), 30);
    // Makes the stored minutes smaller than the entry about to be deleted: 5 - 30 would be -25,
    // and the result must stop at 0.
    sql("UPDATE tasks SET actual_minutes = 5 WHERE id = ?", {*db::Uuid::parse(task)});
    for (const auto& row : ok(get("/api/v2/tasks/" + task + "/time-entries"))) {
        if (row["duration_seconds"] == 1800) ok(del("/api/v2/time-entries/" + row["id"].get<std::string>()));
    }
    EXPECT_EQ(actual_minutes(task), 0);
    const auto ghost = db::Uuid::new_v4().str();
    EXPECT_EQ(expect(del("/api/v2/time-entries/" + ghost), 404)["detail"], "Time entry " + ghost + " not found");
    EXPECT_EQ(expect(post("/api/v2/tasks/" + ghost + "/time-entries", {{"duration_minutes", 5}}), 400)["detail"],
              "Task " + ghost + " not found");
    // Listing the entries of an unknown task gives an empty array with 200, while adding one to it
    // is a 400.
    EXPECT_EQ(ok(get("/api/v2/tasks/" + ghost + "/time-entries")), json::array());
}

// Separates three sources of time that usually agree: the task's stored minutes, its entries and
// the session. Stored minutes without entries, and a session whose entry is gone, pull them apart.
TEST_P(TimerApi, RunningEntriesAndStopsWithoutAnEntry) {
    const auto task = task_id({{"title", "Run"}});
    sql("UPDATE tasks SET actual_minutes = 45 WHERE id = ?", {*db::Uuid::parse(task)});
    ok(post("/api/v2/tasks/" + task + "/timer/start"));
    // Its only entry is still running: the time spent is 0, not the stored minutes.
    auto t = ok(get("/api/v2/tasks/" + task));
    EXPECT_EQ(t["total_time_spent"], 0);
    advance(5min);
    auto entries = ok(get("/api/v2/tasks/" + task + "/time-entries"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0]["is_active"]);
    // The open entry has no final duration yet, so its minutes follow the clock.
    EXPECT_EQ(entries[0]["duration_minutes"], 5);
    EXPECT_EQ(entries[0]["duration_formatted"], "05:00");

    auto st = ok(get("/api/v2/tasks/" + task + "/timer/status"));
    EXPECT_TRUE(st["is_timer_for_this_task"]);
    EXPECT_EQ(st["timer_status"], "running");
    EXPECT_EQ(st["elapsed_formatted"], "05:00");
    EXPECT_TRUE(st["has_active_entry"]);
    const auto other = task_id({{"title", "Other"}});
    st = ok(get("/api/v2/tasks/" + other + "/timer/status"));
    EXPECT_TRUE(st["has_active_timer"]);
    // False means that a timer runs for some other task. With no timer at all the field is null,
    // as checked after the stop, so the two cases must stay distinct.
    EXPECT_EQ(st["is_timer_for_this_task"], false);
    // The other task sees that a timer exists but not its elapsed time.
    EXPECT_EQ(st["elapsed_formatted"], "00:00");
    EXPECT_TRUE(st["timer_status"].is_null());
    EXPECT_FALSE(st["has_active_entry"]);

    // The open entry deleted: the stop closes nothing and still adds the minutes.
    ok(del("/api/v2/time-entries/" + entries[0]["id"].get<std::string>()));
    advance(14min + 59s);  // 1199 counted seconds
    auto stop = ok(post("/api/v2/timer/stop"));
    EXPECT_TRUE(stop["time_entry"].is_null());
    // The session counts on its own, not through the entry: 5:00 + 14:59 = 1199 s, or 19 whole
    // minutes, which are added to the stored 45.
    EXPECT_EQ(stop["total_minutes"], 19);
    EXPECT_EQ(actual_minutes(task), 45 + 19);

    st = ok(get("/api/v2/tasks/" + task + "/timer/status"));
    EXPECT_FALSE(st["has_active_timer"]);
    EXPECT_TRUE(st["is_timer_for_this_task"].is_null());
    EXPECT_EQ(st["elapsed_formatted"], "00:00");
    auto w = ok(get("/api/v2/timer/status"));
    // Compares the whole object, so an additional field fails too. With nothing running the
    // pomodoro lengths still show their defaults of 25 and 5, and the elapsed values are 0 instead
    // of null.
    EXPECT_EQ(w, json({{"has_active_timer", false},
                       {"status", nullptr},
                       {"mode", nullptr},
                       {"task_id", nullptr},
                       {"task_title", nullptr},
                       {"elapsed_seconds", 0},
                       {"elapsed_formatted", "00:00"},
                       {"pomodoro_count", 0},
                       {"pomodoro_work_minutes", 25},
                       {"pomodoro_break_minutes", 5},
                       {"pomodoro_phase", nullptr},
                       {"pomodoro_remaining_seconds", 0}}));
    auto fragment = get("/api/v2/tasks/timer/active/html");
    ASSERT_EQ(fragment->status, 200) << fragment->body;
    EXPECT_NE(fragment->body.find("No timer running."), std::string::npos);
}

// Two timers' worth of starts at once, several rounds: the database keeps one active session.
TEST_P(TimerApi, ConcurrentStartsLeaveExactlyOneActiveSession) {
    // Two tasks, so that starts compete both for the same task and across tasks. The quick starts
    // add sessions without any task.
    const std::string tasks[2] = {task_id({{"title", "A"}}), task_id({{"title", "B"}})};
    constexpr int kRequests = 8;
    for (int round = 0; round < 4; ++round) {
        // Holds the requests back until all eight threads have a client ready. Its count must
        // equal the number of threads, or they would wait forever.
        std::latch ready(kRequests);
        std::atomic<int> started{0}, refused{0}, other{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kRequests; ++i) {
            // The index is captured by value because the loop changes it. The rest is captured by
            // reference, which works because the threads are joined before the round's variables
            // go out of scope.
            threads.emplace_back([&, i] {
                httplib::Client c("127.0.0.1", port());
                c.set_read_timeout(30);
                // Of the indexes 0 to 7, 3 and 7 start a quick session, 0, 2, 4 and 6 start A, and
                // 1 and 5 start B.
                const std::string path =
                    i % 4 == 3 ? "/api/v2/timer/start-quick" : "/api/v2/tasks/" + tasks[i % 2] + "/timer/start";
                ready.arrive_and_wait();
                auto res = c.Post(path);
                // The threads only tally. A lost connection, a timeout or a 500 all land in other,
                // which must stay 0, so a database conflict may not surface as a server error.
                if (res && res->status == 200)
                    ++started;
                else if (res && res->status == 409)
                    ++refused;
                else
                    ++other;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(started.load(), 1) << "round " << round;
        EXPECT_EQ(refused.load(), kRequests - 1) << "round " << round;
        EXPECT_EQ(other.load(), 0) << "round " << round;
        EXPECT_EQ(active_sessions(), 1);
        // The winner differs from round to round. A task start leaves one open entry and a quick
        // start none, so the two counts are compared with each other and not with a fixed number.
        EXPECT_EQ(count("SELECT COUNT(*) FROM task_time_entries WHERE ended_at IS NULL"),
                  count("SELECT COUNT(*) FROM timer_sessions WHERE status = 'running' AND task_id IS NOT NULL"));
        // Frees the slot. Without it all eight starts of the next round would be refused.
        ok(post("/api/v2/timer/stop"));
    }
}

}  // namespace
