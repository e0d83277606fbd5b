#pragma once
// Background work, in one place: an Executor runs tasks on a few threads
// (work after a response, a backup started from a page), and a Scheduler
// runs named periodic jobs on that executor.
//
//   core::Executor executor(4);
//   executor.submit([] { apply_retention(); }, "backup retention");
//
//   core::Scheduler scheduler(clock, executor);
//   scheduler.add_job("backup", std::chrono::hours(1), [&] { backups.run_scheduled_check(); });
//   scheduler.start();
//   scheduler.run_now("backup");       // once more, now
//   scheduler.status("backup")->last_error;
//   scheduler.stop();                  // no new runs; waits for the running ones
//
// Rules of a job:
// - One run at a time. A run is due `interval` after the start of the last
//   one (the first one `first_delay` after it was added). A job that is due
//   while its run goes on is not started twice: the due time is skipped, and
//   the next run comes `interval` after the start of the running one, or at
//   once when that moment has passed by the end of the run.
// - run_now during a run waits: one more run starts when the current one
//   ends (several run_now calls meanwhile make one run).
// - An error thrown by a run is logged and kept as last_error; the job goes on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"

namespace qv::core {

class Executor {
public:
    explicit Executor(std::size_t threads = 4);
    // shutdown() with its default bound.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Queues `task`; an exception it throws is logged with `label`. False
    // (and the task dropped) once shutdown has begun.
    bool submit(std::function<void()> task, std::string label = "background task");
    // Waits (at most `bound`) until nothing is queued or running; true when so.
    bool drain(std::chrono::milliseconds bound = std::chrono::minutes(10));
    // Takes no more tasks, lets the queued ones run and joins the threads.
    // Threads still busy after `bound` are left to end with the process
    // (logged); false then.
    bool shutdown(std::chrono::milliseconds bound = std::chrono::seconds(10));

private:
    struct State;
    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};

// The tasks one owner gave an executor, so that it can wait for them before
// it goes away. Declare it as the owner's last member: it is destroyed
// first and waits for the tasks that still use the owner.
class TaskGroup {
public:
    explicit TaskGroup(Executor& executor) : executor_(executor) {}
    ~TaskGroup() { wait(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    bool submit(std::function<void()> task, std::string label = "background task");
    // Waits until every task submitted here has ended.
    void wait();

private:
    Executor& executor_;
    std::mutex mu_;
    std::condition_variable done_;
    int pending_ = 0;
};

struct JobStatus {
    std::string name;
    std::chrono::milliseconds interval{0};
    bool running = false;
    long long runs = 0;                      // runs finished, with or without error
    std::optional<TimePoint> last_run;       // start of the last run
    std::optional<TimePoint> last_finished;  // end of the last run
    std::optional<std::string> last_error;   // of the last run; cleared by a run that succeeds
    std::optional<TimePoint> next_run;
};

class Scheduler {
public:
    using Job = std::function<void()>;

    Scheduler(std::shared_ptr<const Clock> clock, Executor& executor);
    // stop() with its default bound.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Adds a job; false when one of that name exists (it stays as it is).
    bool add_job(const std::string& name, std::chrono::milliseconds interval, Job body,
                 std::chrono::milliseconds first_delay = std::chrono::milliseconds(0));
    // No further runs of the job; a run in progress finishes. False when unknown.
    bool remove_job(const std::string& name);
    bool has_job(const std::string& name) const;
    // Asks for a run at once (see the rules above); false when unknown.
    bool run_now(const std::string& name);

    // Starts the thread that starts due runs; a second call does nothing.
    void start();
    // No new runs from now on; waits at most `bound` for the runs in
    // progress. True when none is left running.
    bool stop(std::chrono::milliseconds bound = std::chrono::seconds(10));
    bool running() const;

    std::optional<JobStatus> status(const std::string& name) const;
    std::vector<JobStatus> jobs() const;
    // Waits (real time, at most `timeout`) until the job has finished at
    // least `runs` runs; for tests under a fake clock.
    bool wait_for_runs(const std::string& name, long long runs,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits (real time) until the scheduler is at rest: no run in progress
    // and every run due at the clock's present time started and finished.
    // For tests under a fake clock; needs start().
    bool wait_until_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    const Clock& clock() const { return *clock_; }

private:
    struct Entry {
        JobStatus status;
        Job body;
        TimePoint due;
        bool again = false;    // run_now arrived during a run
        bool removed = false;  // remove_job during a run
    };
    void loop();
    // Starts every due run; returns the earliest time anything is due next.
    TimePoint start_due_runs(std::unique_lock<std::mutex>& lock);
    void finish(const std::string& name, const std::shared_ptr<Entry>& entry, TimePoint started,
                std::optional<std::string> error);

    std::shared_ptr<const Clock> clock_;
    Executor& executor_;
    std::unique_ptr<Sleeper> sleeper_;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;  // a run finished, the loop ended
    std::map<std::string, std::shared_ptr<Entry>> jobs_;
    bool started_ = false;
    bool stopping_ = false;
    int in_flight_ = 0;
    // Something changed since the loop last looked (a run ended, a job was
    // added or asked for), and when something is due next as of that look.
    bool dirty_ = true;
    TimePoint next_due_ = TimePoint::min();
    std::thread thread_;
};

}  // namespace qv::core
