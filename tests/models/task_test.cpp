// The task tables' own rules on both databases: one active timer session,
// the due time of day as stored and read back.
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "models/task.hpp"
#include "models/timer_session.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::models;

namespace {

class TaskTables : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        if (IsSkipped()) return;
        s.emplace(database->session());
        app::prepare_schema(*s);
    }
    void TearDown() override { s.reset(); }
    std::optional<db::Session> s;
};
QV_BOTH_DATABASES(TaskTables);

TEST_P(TaskTables, TheDatabaseHoldsOneActiveTimerSession) {
    auto session = [&](core::TimerStatus status) {
        TimerSession t;
        t.started_at = db::utc_now();
        t.status = status;
        t.insert(*s);
        return t;
    };
    session(core::TimerStatus::stopped);
    session(core::TimerStatus::stopped);
    auto running = session(core::TimerStatus::running);
    s->commit();
    for (auto status : {core::TimerStatus::running, core::TimerStatus::paused}) {
        try {
            session(status);
            ADD_FAILURE() << "a second active session was stored";
        } catch (const db::DatabaseError& e) {
            EXPECT_EQ(e.kind(), db::DatabaseError::Kind::unique_violation) << e.what();
        }
        s->rollback();
    }
    // Once the active one stops, another may start.
    s->exec("UPDATE timer_sessions SET status = 'stopped' WHERE id = ?", {running.id});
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
    for (const char* bad : {"24:00", "9:30", "09:60", "09:30:5", "09:30:00.", "09:30Z", ""}) {
        EXPECT_FALSE(db::parse_time(bad)) << bad;
    }
    EXPECT_EQ(db::format_time(*db::parse_time("07:05")), "07:05:00");
    EXPECT_EQ(db::format_time(*db::parse_time("07:05:09.123456")), "07:05:09");
}

}  // namespace
