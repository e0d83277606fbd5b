/*
 * Runs queued tasks on a fixed set of threads and starts periodic jobs on them. The scheduler's
 * own thread only decides what is due: it walks the job map under the lock, hands each due body to
 * the executor and sleeps until the next due time or a wake. The run then executes on an executor
 * thread and reports back through finish(), which updates the entry and wakes the loop again. Job
 * state is guarded by the scheduler's mutex and queue state by the executor's, and bodies run with
 * neither held. The executor is held by reference and must outlive the schedulers and task groups
 * that use it.
 */
#include "core/scheduler.hpp"

#include <deque>

#include "core/logging.hpp"

namespace qv::core {

namespace chr = std::chrono;

namespace {
const std::shared_ptr<spdlog::logger>& log() {
    // Made on first call, so it does not depend on the order in which static objects are
    // initialised.
    static const auto l = logger("core.scheduler");
    return l;
}
}  // namespace

// ---------------------------------------------------------------- Executor

struct Executor::State {
    std::mutex mu;
    // work wakes threads waiting for a task; idle wakes drain() and shutdown() when a task or a
    // thread ends.
    std::condition_variable work, idle;
    std::deque<std::pair<std::function<void()>, std::string>> queue;
    // Tasks taken off the queue and not yet finished.
    std::size_t busy = 0;
    bool closing = false;
    std::size_t alive = 0;  // threads that have not returned yet
};

Executor::Executor(std::size_t threads) : state_(std::make_shared<State>()) {
    // With no threads, queued tasks would never run.
    if (threads == 0) threads = 1;
    // Set before any thread starts, since each one counts itself down on exit.
    state_->alive = threads;
    for (std::size_t i = 0; i < threads; ++i) {
        // Each thread holds the state, so one left behind by shutdown stays safe.
        threads_.emplace_back([s = state_] {
            for (;;) {
                std::pair<std::function<void()>, std::string> task;
                {
                    std::unique_lock lock(s->mu);
                    s->work.wait(lock, [&] { return s->closing || !s->queue.empty(); });
                    // Reached with an empty queue only when closing, so tasks queued before
                    // shutdown still run.
                    if (s->queue.empty()) break;
                    task = std::move(s->queue.front());
                    s->queue.pop_front();
                    // Counted under the same lock as the pop; otherwise drain() could see an empty
                    // queue and nobody busy while a task is in hand.
                    ++s->busy;
                }
                // An exception leaving a thread function would end the whole process, so each one
                // stops here and the thread goes on to its next task.
                try {
                    task.first();
                } catch (const std::exception& e) {
                    log()->error("{} failed: {}", task.second, e.what());
                } catch (...) {
                    log()->error("{} failed", task.second);
                }
                std::lock_guard lock(s->mu);
                --s->busy;
                s->idle.notify_all();
            }
            std::lock_guard lock(s->mu);
            --s->alive;
            s->idle.notify_all();
        });
    }
}

Executor::~Executor() { shutdown(); }

bool Executor::submit(std::function<void()> task, std::string label) {
    {
        std::lock_guard lock(state_->mu);
        if (state_->closing) {
            log()->warn("{} not started: shutting down", label);
            return false;
        }
        state_->queue.emplace_back(std::move(task), std::move(label));
    }
    state_->work.notify_one();
    return true;
}

bool Executor::drain(chr::milliseconds bound) {
    std::unique_lock lock(state_->mu);
    // Submission stays open meanwhile, so tasks added during the wait are waited for too. A task
    // that calls this counts as busy itself and would wait out the whole bound.
    return state_->idle.wait_for(lock, bound, [&] { return state_->queue.empty() && state_->busy == 0; });
}

bool Executor::shutdown(chr::milliseconds bound) {
    // The threads are already joined or detached, as when the destructor follows an explicit
    // shutdown().
    if (threads_.empty()) return true;
    bool in_time;
    {
        std::unique_lock lock(state_->mu);
        state_->closing = true;
        state_->work.notify_all();
        // Waits on the count because std::thread::join has no timeout. Once alive is zero the
        // joins below return almost at once.
        in_time = state_->idle.wait_for(lock, bound, [&] { return state_->alive == 0; });
    }
    for (auto& t : threads_) {
        if (in_time)
            t.join();
        else
            t.detach();
    }
    threads_.clear();
    if (!in_time)
        log()->error("Background work still running after {} ms; left to end with the process", bound.count());
    return in_time;
}

// ---------------------------------------------------------------- TaskGroup

bool TaskGroup::submit(std::function<void()> task, std::string label) {
    {
        std::lock_guard lock(mu_);
        // Counted before the task is handed over, because it may finish on another thread before
        // submit returns.
        ++pending_;
    }
    auto done = [this] {
        std::lock_guard lock(mu_);
        --pending_;
        // Notified while the lock is held: wait() cannot return, and the group cannot be
        // destroyed, until this call has released the mutex.
        done_.notify_all();
    };
    const bool queued = executor_.submit(
        [task = std::move(task), done] {
            try {
                task();
            } catch (...) {
                // Must come before the rethrow, or a failing task would leave wait() blocked for
                // good.
                done();
                throw;  // the executor logs it
            }
            done();
        },
        std::move(label));
    // A refused task never runs, so its count is taken back here.
    if (!queued) done();
    return queued;
}

void TaskGroup::wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return pending_ == 0; });
}

// ---------------------------------------------------------------- Scheduler

Scheduler::Scheduler(std::shared_ptr<const Clock> clock, Executor& executor)
    : clock_(std::move(clock)), executor_(executor), sleeper_(clock_->make_sleeper()) {}

Scheduler::~Scheduler() { stop(); }

bool Scheduler::add_job(const std::string& name, chr::milliseconds interval, Job body, chr::milliseconds first_delay) {
    {
        std::lock_guard lock(mu_);
        // A zero or negative interval would make the job due again the moment its run started.
        if (interval <= chr::milliseconds(0)) interval = chr::milliseconds(1);
        const TimePoint due = clock_->now() + first_delay;
        auto it = jobs_.find(name);
        if (it != jobs_.end()) {
            auto& e = *it->second;
            // An entry marked removed stays in the map only while its last run goes on. It is
            // revived here with its run count and running flag intact.
            if (!e.removed) return false;
            // Removed while its run goes on: the job comes back as one entry,
            // so the new schedule still never runs it twice at once.
            e.removed = false;
            e.body = std::move(body);
            e.status.interval = interval;
            e.due = due;
            e.status.next_run = due;
            dirty_ = true;
        } else {
            auto e = std::make_shared<Entry>();
            e->status.name = name;
            e->status.interval = interval;
            e->status.next_run = due;
            e->body = std::move(body);
            e->due = due;
            jobs_.emplace(name, std::move(e));
        }
        dirty_ = true;
    }
    sleeper_->wake();
    return true;
}

bool Scheduler::remove_job(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(name);
    if (it == jobs_.end() || it->second->removed) return false;
    if (it->second->status.running) {
        // The entry stays in the map until finish() erases it, so a job added again under this
        // name meets the run still going on. A pending run_now is dropped.
        it->second->removed = true;
        it->second->again = false;
    } else {
        jobs_.erase(it);
    }
    return true;
}

bool Scheduler::has_job(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(name);
    return it != jobs_.end() && !it->second->removed;
}

bool Scheduler::run_now(const std::string& name) {
    {
        std::lock_guard lock(mu_);
        auto it = jobs_.find(name);
        if (it == jobs_.end() || it->second->removed) return false;
        auto& e = *it->second;
        if (e.status.running)
            e.again = true;
        else
            e.due = clock_->now();
        // During a run only the reported time changes; finish() sets the real due time when it
        // sees the again flag.
        e.status.next_run = clock_->now();
        dirty_ = true;
    }
    sleeper_->wake();
    return true;
}

void Scheduler::start() {
    std::lock_guard lock(mu_);
    // A stopped scheduler cannot be started again.
    if (started_ || stopping_) return;
    started_ = true;
    thread_ = std::thread([this] { loop(); });
}

bool Scheduler::running() const {
    std::lock_guard lock(mu_);
    // Turns false as soon as stop() begins, even while runs are still finishing.
    return started_ && !stopping_;
}

bool Scheduler::stop(chr::milliseconds bound) {
    std::thread loop_thread;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Moved out under the lock so that only one caller can join it. The join happens unlocked
        // because the loop needs the mutex to see stopping_ and leave.
        loop_thread = std::move(thread_);
    }
    sleeper_->wake();
    if (loop_thread.joinable()) loop_thread.join();
    std::unique_lock lock(mu_);
    // Only the loop thread raises in_flight_, so after the join it can only fall. A job body that
    // calls stop() counts as in flight itself and would use up the whole bound.
    const bool done = changed_.wait_for(lock, bound, [&] { return in_flight_ == 0; });
    if (!done) log()->error("{} scheduled run(s) still going after {} ms", in_flight_, bound.count());
    return done;
}

// The caller must hold mu_, which stays locked throughout. A fast run therefore waits in finish()
// until this pass is over.
TimePoint Scheduler::start_due_runs(std::unique_lock<std::mutex>&) {
    const TimePoint now = clock_->now();
    dirty_ = false;
    TimePoint next = TimePoint::max();
    for (auto& [name, entry] : jobs_) {
        Entry& e = *entry;
        // A running job adds nothing to the next wake time, because finish() wakes the loop when
        // it ends.
        if (e.removed || e.status.running) continue;
        if (e.due > now) {
            next = std::min(next, e.due);
            continue;
        }
        e.status.running = true;
        e.status.last_run = now;
        // Counted from the real start, so missed periods are not made up. With a 10 s interval, a
        // run from 0 s to 25 s has its next one due at 10 s; that starts at 25 s and the one after
        // is due at 35 s.
        e.due = now + e.status.interval;
        e.status.next_run = e.due;
        ++in_flight_;
        const std::string job_name = name;
        const auto keep = entry;
        // The run calls its own copy of the body, taken under the lock: a job
        // removed and added again while this run goes on gets its new body
        // in the same entry, and the run must not read it unlocked.
        const bool queued = executor_.submit(
            [this, job_name, keep, body = e.body, started = now] {
                std::optional<std::string> error;
                try {
                    body();
                } catch (const std::exception& ex) {
                    error = ex.what();
                } catch (...) {
                    error = "unknown error";
                }
                finish(job_name, keep, started, std::move(error));
            },
            "scheduled job " + name);
        if (!queued) {
            // The executor is shutting down and no finish() will come, so the run is uncounted
            // here; otherwise stop() would wait for it.
            e.status.running = false;
            --in_flight_;
        }
    }
    return next;
}

void Scheduler::finish(const std::string& name, const std::shared_ptr<Entry>& entry, TimePoint,
                       std::optional<std::string> error) {
    {
        std::lock_guard lock(mu_);
        Entry& e = *entry;
        e.status.running = false;
        ++e.status.runs;
        e.status.last_finished = clock_->now();
        if (error) log()->error("Scheduled job {} failed: {}", name, *error);
        e.status.last_error = std::move(error);
        // A run_now that arrived during this run makes the job due at once, in place of its
        // regular time.
        if (e.again) {
            e.again = false;
            e.due = clock_->now();
            e.status.next_run = e.due;
        }
        if (e.removed) {
            auto it = jobs_.find(name);
            // Erases only this run's own entry, never another one stored under the same name.
            if (it != jobs_.end() && it->second == entry) jobs_.erase(it);
        }
        dirty_ = true;
        // Everything that touches the scheduler happens before the run
        // counts as finished: stop() may return (and the scheduler go away)
        // the moment in_flight_ reaches zero.
        sleeper_->wake();
        --in_flight_;
        changed_.notify_all();
    }
}

void Scheduler::loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        const TimePoint next = start_due_runs(lock);
        // Published together with a cleared dirty_, which is what wait_until_idle() checks. With
        // nothing due it is TimePoint::max, and the loop sleeps until woken.
        next_due_ = next;
        changed_.notify_all();
        // Released while sleeping so that jobs can be added, asked for and finished.
        lock.unlock();
        sleeper_->sleep_until(next);
        lock.lock();
    }
    changed_.notify_all();
}

std::optional<JobStatus> Scheduler::status(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(name);
    if (it == jobs_.end()) return std::nullopt;
    // A job removed during its run is still reported here until that run ends, unlike in has_job()
    // and jobs().
    return it->second->status;
}

std::vector<JobStatus> Scheduler::jobs() const {
    std::lock_guard lock(mu_);
    std::vector<JobStatus> out;
    for (const auto& [name, e] : jobs_)
        if (!e->removed) out.push_back(e->status);
    return out;
}

bool Scheduler::wait_until_idle(chr::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // All three are needed: no run is going on, the loop has looked since the last change, and a
    // fake clock has not passed the next due time since that look.
    return changed_.wait_for(lock, timeout, [&] { return in_flight_ == 0 && !dirty_ && next_due_ > clock_->now(); });
}

bool Scheduler::wait_for_runs(const std::string& name, long long runs, chr::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
        auto it = jobs_.find(name);
        // An unknown job counts as not there yet, so the wait goes on until it appears or the
        // timeout ends.
        return it != jobs_.end() && it->second->status.runs >= runs;
    });
}

}  // namespace qv::core
