// The task tables' own rules on both databases: one active timer session,
// the due time of day as stored and read back, the counts loaded with the
// tasks.
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "models/task.hpp"
#include "models/task_sync_settings.hpp"
#include "models/timer_session.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::models;

namespace {

// Fixture of the parameterized tests below: each body runs once per database and works through the
// inherited session s.
class TaskTables : public qv::testing::BothDatabasesWithSchema {};
QV_BOTH_DATABASES(TaskTables);

TEST_P(TaskTables, TheDatabaseHoldsOneActiveTimerSession) {
    // Inserts without committing, so the caller decides whether the row stays or is rolled back. A
    // refused row throws out of insert and reaches the caller's catch.
    auto session = [&](core::TimerStatus status) {
        TimerSession t;
        t.started_at = db::utc_now();
        t.status = status;
        t.insert(*s);
        return t;
    };
    // Two stopped rows must go in side by side: the uniqueness covers active sessions, not the
    // status column as a whole.
    session(core::TimerStatus::stopped);
    session(core::TimerStatus::stopped);
    auto running = session(core::TimerStatus::running);
    // Commit before the loop, or its first rollback would also remove the running row and the
    // paused attempt would meet no conflict.
    s->commit();
    for (auto status : {core::TimerStatus::running, core::TimerStatus::paused}) {
        try {
            session(status);
            ADD_FAILURE() << "a second active session was stored";
        } catch (const db::DatabaseError& e) {
            EXPECT_EQ(e.kind(), db::DatabaseError::Kind::unique_violation) << e.what();
        }
        // Discards the refused insert, so the next pass and the UPDATE below start in a fresh
        // transaction with the committed rows.
        s->rollback();
    }
    // Once the active one stops, another may start.
    s->exec("UPDATE timer_sessions SET status = 'stopped' WHERE id = ?", {running.id});
    // Paused counts as active too. The table now holds three stopped rows and this one, hence the
    // count of 1.
    session(core::TimerStatus::paused);
    s->commit();
    EXPECT_EQ(s->scalar<long long>("SELECT COUNT(*) FROM timer_sessions WHERE status IN ('running', 'paused')"), 1);
}

TEST_P(TaskTables, DueTimesReadBackAsWritten) {
    for (const char* text : {"00:00:00", "09:30:00", "23:59:59"}) {
        Task t;
        t.title = text;
        t.due_time = db::parse_time(text);
        t.insert(*s);
        auto read = find_task(*s, t.id, db::Date{});
        ASSERT_TRUE(read);
        ASSERT_TRUE(read->due_time);
        EXPECT_EQ(db::format_time(*read->due_time), text);
    }
    // In order: hour past 23, one-digit hour, minute 60, one-digit second, a dot without digits, a
    // zone suffix, and empty text.
    for (const char* bad : {"24:00", "9:30", "09:60", "09:30:5", "09:30:00.", "09:30Z", ""}) {
        EXPECT_FALSE(db::parse_time(bad)) << bad;
    }
    // Missing seconds are written as 00 and a fraction is dropped on output.
    EXPECT_EQ(db::format_time(*db::parse_time("07:05")), "07:05:00");
    EXPECT_EQ(db::format_time(*db::parse_time("07:05:09.123456")), "07:05:09");
}

namespace {

// Stores a task without committing. The returned object's id is what subtasks and time entries
// refer to.
Task stored_task(db::Session& s, std::string title, std::optional<std::string> notes = {},
                 std::optional<db::Uuid> parent = {}) {
    Task t;
    t.title = std::move(title);
    t.notes = std::move(notes);
    t.parent_task_id = parent;
    t.insert(s);
    return t;
}

}  // namespace

// Subtask and time-entry counts are loaded by key for a few tasks and over
// the whole tables for many: both ways give every task its own counts.
TEST_P(TaskTables, CountsOfFewAndOfManyTasksAgree) {
    const auto parent = stored_task(*s, "parent");
    stored_task(*s, "open sub", {}, parent.id);
    auto done = stored_task(*s, "done sub", {}, parent.id);
    // Changed by SQL, so the done object in memory keeps its old status; the counts must come from
    // the stored rows.
    s->exec("UPDATE tasks SET status = 'completed' WHERE id = ?", {done.id});
    for (long long seconds : {60, 90}) {
        TaskTimeEntry e;
        e.task_id = parent.id;
        e.started_at = db::utc_now();
        e.duration_seconds = seconds;
        e.insert(*s);
    }
    // Bulk that makes the unfiltered query below the "many" case: 1000 fillers, the parent and two
    // subtasks give 1003.
    for (int i = 0; i < 1000; ++i) stored_task(*s, "filler " + std::to_string(i));
    s->commit();

    // The parent has two subtasks and two entries (60 + 90 = 150 s). Joining both tables in one
    // query would pair them into 4 rows and 300 s, which these figures would catch.
    auto check = [&](const std::vector<Task>& tasks) {
        for (const auto& t : tasks) {
            SCOPED_TRACE(t.title);
            const bool is_parent = t.id == parent.id;
            EXPECT_EQ(t.subtask_count, is_parent ? 2 : 0);
            EXPECT_EQ(t.completed_subtask_count, is_parent ? 1 : 0);
            EXPECT_EQ(t.time_entry_count, is_parent ? 2 : 0);
            EXPECT_EQ(t.time_entry_seconds, is_parent ? 150 : 0);
        }
    };
    const auto many = query_tasks(*s, "", {}, TASK_ORDER, db::Date{});
    // Stops here on a wrong size, since check would pass silently over an empty list.
    ASSERT_EQ(many.size(), 1003u);
    check(many);
    const auto few = query_tasks(*s, "WHERE t.title IN ('parent', 'done sub', 'filler 7')", {}, TASK_ORDER, db::Date{});
    ASSERT_EQ(few.size(), 3u);
    check(few);
}

TEST_P(TaskTables, TaskSyncSettingsRowWithItsDefaultsAndTheSyncDueRule) {
    core::FakeClock clock(*core::parse_utc("2025-03-12T15:00:00Z"));
    auto row = TaskSyncSettings::get_or_create(*s);
    EXPECT_EQ(TaskSyncSettings::get_or_create(*s).id, row.id);  // one row
    EXPECT_EQ(s->scalar<long long>("SELECT COUNT(*) FROM task_sync_settings"), 1);
    EXPECT_EQ(row.default_resolution.str(), "ask_user");
    EXPECT_EQ(row.auto_sync_interval_minutes, 15);
    EXPECT_TRUE(row.sound_on_complete);
    // The switch wins over the missing last sync, which alone would make a sync due, as the next
    // check shows.
    EXPECT_FALSE(row.needs_sync(clock));  // switched off
    row.sync_enabled = true;
    EXPECT_TRUE(row.needs_sync(clock));  // never synced
    row.mark_synced(*s, clock);
    // 899 of the 900 seconds in 15 minutes, so not yet due. One more second reaches the interval
    // exactly, and that already counts as due.
    clock.advance(std::chrono::seconds(14 * 60 + 59));
    EXPECT_FALSE(row.needs_sync(clock));
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(row.needs_sync(clock));
    const auto dict = row.to_dict(clock);
    std::vector<std::string> keys;
    for (const auto& [k, v] : dict.items()) keys.push_back(k);
    // Compared as a vector, so the order of the keys is fixed along with their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "sync_enabled", "default_resolution", "auto_sync_interval_minutes",
                                              "last_full_sync_at", "sound_on_complete", "sound_on_pomodoro",
                                              "needs_sync", "created_at", "updated_at"}));
    // The time given to mark_synced, not the clock's present 15:15:00.
    EXPECT_EQ(dict["last_full_sync_at"], "2025-03-12T15:00:00.000000+00:00");
}

}  // namespace
