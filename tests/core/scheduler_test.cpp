#include "core/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "core/logging.hpp"

namespace qv::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

// A job body that blocks until released, to hold a run open.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> entered{0};
    std::mutex mu;
    std::condition_variable cv;
    void pass() {
        {
            std::lock_guard lock(mu);
            ++entered;
        }
        cv.notify_all();
        opened.wait();
    }
    // Waits (real time) until `n` runs have come in.
    bool wait_entered(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
    }
};

struct SchedulerFixture : ::testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    Executor executor{4};
    Scheduler scheduler{clock, executor};
    std::atomic<int> runs{0};

    long long finished(const std::string& name) { return scheduler.status(name).value().runs; }
    void settle() { ASSERT_TRUE(scheduler.wait_until_idle()); }
};

// The clock moves by `advance`, then the job has run `runs` times in all.
struct Step {
    std::chrono::system_clock::duration advance;
    long long runs;
};

TEST_F(SchedulerFixture, PeriodicRunsFollowTheClock) {
    struct Case {
        const char* name;
        milliseconds interval, first_delay;
        std::vector<Step> steps;
    } cases[] = {
        {"first run at once, then one an interval",
         hours(1),
         milliseconds(0),
         {{minutes(0), 1}, {minutes(59), 1}, {minutes(1), 2}, {hours(1), 3}}},
        {"a first delay",
         hours(1),
         minutes(30),
         {{minutes(0), 0}, {minutes(29), 0}, {minutes(1), 1}, {minutes(59), 1}, {minutes(1), 2}}},
        {"a long jump runs once, the missed times are skipped",
         hours(1),
         milliseconds(0),
         {{minutes(0), 1}, {hours(5), 2}, {minutes(30), 2}, {minutes(30), 3}}},
        {"a clock that stands still runs nothing more",
         minutes(15),
         milliseconds(0),
         {{minutes(0), 1}, {minutes(0), 1}}},
    };
    scheduler.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> count{0};
        ASSERT_TRUE(scheduler.add_job(
            c.name, c.interval, [&count] { ++count; }, c.first_delay));
        for (const auto& step : c.steps) {
            clock->advance(step.advance);
            settle();
            EXPECT_EQ(finished(c.name), step.runs);
            EXPECT_EQ(count.load(), step.runs);
        }
        ASSERT_TRUE(scheduler.remove_job(c.name));
    }
}

TEST_F(SchedulerFixture, OneRunAtATimeAndRunNowDuringARunComesOnceAfterIt) {
    Gate gate;
    scheduler.add_job("slow", hours(1), [&] { gate.pass(); });
    scheduler.start();
    ASSERT_TRUE(gate.wait_entered(1));

    // Due again while it runs: not started twice. Asked for twice: one more run.
    clock->advance(hours(3));
    EXPECT_TRUE(scheduler.run_now("slow"));
    EXPECT_TRUE(scheduler.run_now("slow"));
    EXPECT_TRUE(scheduler.status("slow")->running);
    EXPECT_EQ(gate.entered.load(), 1);
    gate.open.set_value();
    ASSERT_TRUE(scheduler.wait_for_runs("slow", 2));
    settle();
    EXPECT_EQ(finished("slow"), 2);
    EXPECT_EQ(gate.entered.load(), 2);

    // Idle: run_now starts one at once; an unknown job is refused.
    EXPECT_TRUE(scheduler.run_now("slow"));
    ASSERT_TRUE(scheduler.wait_for_runs("slow", 3));
    EXPECT_FALSE(scheduler.run_now("nobody"));
    EXPECT_FALSE(scheduler.add_job("slow", hours(1), [] {}));  // the name is taken
}

TEST_F(SchedulerFixture, ErrorsAreKeptAndLoggedAndTheJobGoesOn) {
    LogCapture log;
    std::atomic<int> calls{0};
    scheduler.add_job("flaky", minutes(10), [&] {
        if (++calls == 1) throw std::runtime_error("disk full");
    });
    scheduler.start();
    ASSERT_TRUE(scheduler.wait_for_runs("flaky", 1));
    auto s = scheduler.status("flaky").value();
    EXPECT_EQ(s.last_error, "disk full");
    EXPECT_EQ(s.last_run, clock->now());
    EXPECT_EQ(s.next_run, clock->now() + minutes(10));
    EXPECT_TRUE(log.contains("Scheduled job flaky failed: disk full")) << log.text();

    clock->advance(minutes(10));
    ASSERT_TRUE(scheduler.wait_for_runs("flaky", 2));
    settle();
    s = scheduler.status("flaky").value();
    EXPECT_EQ(s.last_error, std::nullopt);  // the next run went well
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.runs, 2);
}

TEST_F(SchedulerFixture, ARemovedJobRunsNoMoreAndComesBackAsOneJob) {
    Gate gate;
    // The first body still uses what it holds after the job came back with a
    // new body (the run keeps its own body; the sanitizers see a reuse).
    auto held = std::make_shared<std::string>("first body");
    std::string seen;
    scheduler.add_job("job", hours(1), [&gate, &seen, held] {
        gate.pass();
        seen = *held;
    });
    scheduler.start();
    ASSERT_TRUE(gate.wait_entered(1));
    EXPECT_TRUE(scheduler.remove_job("job"));
    EXPECT_FALSE(scheduler.has_job("job"));
    // Added again while the old run goes on: still never two at once.
    EXPECT_TRUE(scheduler.add_job("job", hours(1), [&] { gate.pass(); }));
    clock->advance(hours(1));
    EXPECT_EQ(gate.entered.load(), 1);
    gate.open.set_value();
    ASSERT_TRUE(scheduler.wait_for_runs("job", 2));
    EXPECT_EQ(seen, "first body");
    EXPECT_TRUE(scheduler.remove_job("job"));
    clock->advance(hours(5));
    settle();
    EXPECT_EQ(gate.entered.load(), 2);
    EXPECT_TRUE(scheduler.jobs().empty());
}

TEST_F(SchedulerFixture, StopEndsTheLoopAndWaitsForRunsWithinItsBound) {
    Gate gate;
    scheduler.add_job("long", hours(1), [&] { gate.pass(); });
    scheduler.add_job("quick", hours(1), [&] { ++runs; });
    scheduler.start();
    ASSERT_TRUE(scheduler.wait_for_runs("quick", 1));
    ASSERT_TRUE(gate.wait_entered(1));
    EXPECT_TRUE(scheduler.running());

    EXPECT_FALSE(scheduler.stop(milliseconds(20)));  // the long run is still going
    EXPECT_FALSE(scheduler.running());
    clock->advance(hours(2));
    gate.open.set_value();
    EXPECT_TRUE(scheduler.stop(std::chrono::seconds(10)));
    EXPECT_EQ(runs.load(), 1);  // nothing new after the stop
    EXPECT_EQ(gate.entered.load(), 1);
    scheduler.start();  // a stopped scheduler stays stopped
    EXPECT_FALSE(scheduler.running());
}

TEST(ExecutorTest, RunsTasksLogsFailuresAndDrainsBeforeShutdown) {
    LogCapture log;
    Executor executor(3);
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) executor.submit([&done] { ++done; });
    executor.submit([] { throw std::runtime_error("boom"); }, "retention");
    ASSERT_TRUE(executor.drain(std::chrono::seconds(10)));
    EXPECT_EQ(done.load(), 20);
    EXPECT_TRUE(log.contains("retention failed: boom")) << log.text();

    // Queued work still runs at shutdown; afterwards nothing is taken.
    for (int i = 0; i < 5; ++i) executor.submit([&done] { ++done; });
    EXPECT_TRUE(executor.shutdown(std::chrono::seconds(10)));
    EXPECT_EQ(done.load(), 25);
    EXPECT_FALSE(executor.submit([&done] { ++done; }));
}

TEST(ExecutorTest, ATaskGroupWaitsForItsOwnTasks) {
    Executor executor(2);
    std::atomic<int> done{0};
    {
        TaskGroup group(executor);
        for (int i = 0; i < 10; ++i) group.submit([&done] { ++done; });
    }  // the group's end waits
    EXPECT_EQ(done.load(), 10);
}

}  // namespace
}  // namespace qv::core
