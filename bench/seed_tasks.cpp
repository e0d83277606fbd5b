// quorvella-seed-tasks: fills an empty database with a task base of realistic
// size for the task benchmark: 10 lists and 100,000 tasks (a quarter of them
// completed, three in ten subtasks, due dates over two years around today,
// some linked to one of 1,000 persons, some with time entries).
//
//   quorvella-seed-tasks [--tasks N] [--seed S] <sqlite-file | postgresql conninfo>
//
// An argument holding '=' is a libpq conninfo, anything else a SQLite file
// (created when missing). The schema is brought up to date first, as the
// server does at start.
#include <CLI/CLI.hpp>

#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "core/clock.hpp"
#include "db/session.hpp"
#include "seed_batch.hpp"

using namespace qv;
using qv::bench::Batch;
using qv::bench::pick;

namespace {

// 15 verbs and 17 things make 255 titles, so with 100,000 tasks a title occurs about 392 times on
// average and a search by title finds many rows.
constexpr std::string_view kVerbs[] = {"Prepare",  "Review", "Send", "Call",   "Draft",
                                       "Update",   "Check",  "Plan", "Book",   "Follow up on",
                                       "Schedule", "Write",  "Sign", "Finish", "Discuss"};
constexpr std::string_view kThings[] = {
    "board deck",      "term sheet",        "budget",       "contract",      "hiring plan",        "quarterly numbers",
    "investor update", "roadmap",           "offer letter", "press release", "due diligence list", "travel",
    "partner meeting", "customer feedback", "pricing page", "annual report", "status report"};
constexpr std::string_view kNotes[] = {"Ask for the latest figures first.",
                                       "Waiting on legal.",
                                       "See the thread from last week.",
                                       "Two versions: short and long.",
                                       "Needs the numbers from finance.",
                                       "Keep it under ten slides.",
                                       "Include the report from the last quarter.",
                                       "Bring printed copies."};
// main() picks entries by position, with 2 for completed and 3 for cancelled, so reordering this
// list would change how often each status occurs.
constexpr std::string_view kStatuses[] = {"pending", "in_progress", "completed", "cancelled"};
constexpr std::string_view kListNames[] = {"Work",   "Home",   "Fund",    "Portfolio", "Hiring",
                                           "Travel", "Events", "Reading", "Admin",     "Ideas"};

}  // namespace

// Persons and lists are committed first, since tasks refer to both. One loop then builds the tasks
// and remembers per list which of them can be parents; the time entries are held back until their
// tasks are written.
int main(int argc, char** argv) {
    CLI::App cli{"Fills an empty Quorvella database with a large task base"};
    std::string target;
    long long tasks = 100000;
    unsigned long long seed = 20250115;
    cli.add_option("database", target, "SQLite file, or a PostgreSQL conninfo (host=… dbname=…)")->required();
    cli.add_option("--tasks", tasks, "number of tasks")->check(CLI::PositiveNumber);
    cli.add_option("--seed", seed, "random seed");
    CLI11_PARSE(cli, argc, argv);

    try {
        auto seeded = bench::open_seed_target(target);
        auto db = bench::prepared_session(seeded);
        if (db.scalar<long long>("SELECT COUNT(*) FROM tasks") > 0) {
            std::cerr << "quorvella-seed-tasks: the database already holds tasks; give an empty one\n";
            return 1;
        }
        const auto started = std::chrono::steady_clock::now();
        std::mt19937_64 rng(seed);
        // True with probability p. Each call takes from the shared generator, so a new call shifts
        // all later values for the same seed.
        auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
        const auto now = db::utc_now();
        // A calendar day and not a moment, as due dates are stored without a time of day.
        const db::Date today{core::local_today(*core::Clock::system())};

        std::vector<db::Uuid> persons;
        {
            // These persons serve as link targets, so they get a name and the two times and
            // nothing else.
            Batch batch(db, "persons", {"id", "full_name", "created_at", "updated_at"}, 500);
            for (int i = 0; i < 1000; ++i) {
                persons.push_back(db::Uuid::new_v4());
                batch.add({persons.back(), "Contact " + std::to_string(i), now, now});
            }
            batch.flush();
        }
        std::vector<db::Uuid> lists;
        {
            Batch batch(db, "task_lists", {"id", "name", "sort_order", "created_at", "updated_at"}, 10);
            for (std::size_t i = 0; i < std::size(kListNames); ++i) {
                lists.push_back(db::Uuid::new_v4());
                batch.add({lists.back(), kListNames[i], static_cast<long long>(i), now, now});
            }
            batch.flush();
        }
        db.commit();

        Batch rows(
            db, "tasks",
            {"id", "task_list_id", "title", "notes", "status", "priority", "due_date", "estimated_minutes",
             "actual_minutes", "person_id", "parent_task_id", "sort_order", "created_at", "updated_at", "completed_at"},
            500);
        // Written after the tasks they belong to (at each commit): one statement holds them all.
        Batch entries(db, "task_time_entries",
                      {"id", "task_id", "started_at", "ended_at", "duration_seconds", "created_at"}, 5000);
        // Holds the tasks without a parent, per list. Choosing parents from here keeps a subtask
        // in its parent's list and the nesting one level deep.
        std::vector<std::vector<db::Uuid>> top_level(lists.size());
        std::vector<long long> positions(lists.size(), 0);
        // Starts two years back and moves on by 1 second to 20 minutes per task, about 600 s on
        // average, so the default 100,000 tasks cover some 695 of the 730 days.
        auto stamp = now - std::chrono::hours(24 * 730);
        for (long long n = 0; n < tasks; ++n) {
            const auto list = std::uniform_int_distribution<std::size_t>(0, lists.size() - 1)(rng);
            // The first task of a list can never be a subtask. The check also protects the draw of
            // a parent below, whose upper bound size() - 1 would wrap around for an empty list.
            const bool subtask = !top_level[list].empty() && chance(0.3);
            const auto id = db::Uuid::new_v4();
            db::Value parent;
            if (subtask) {
                parent =
                    top_level[list][std::uniform_int_distribution<std::size_t>(0, top_level[list].size() - 1)(rng)];
            } else {
                // The task joins the possible parents before its own row is added, but no later
                // task can name it earlier than that row, so a parent always precedes its
                // subtasks.
                top_level[list].push_back(id);
            }
            // A single draw against rising limits: 25 percent completed, 5 in progress, 2
            // cancelled and the remaining 68 pending. A value of 0.31 gives cancelled.
            const double s = std::uniform_real_distribution<double>(0, 1)(rng);
            const std::string_view status = s < 0.25   ? kStatuses[2]
                                            : s < 0.30 ? kStatuses[1]
                                            : s < 0.32 ? kStatuses[3]
                                                       : kStatuses[0];
            const double p = std::uniform_real_distribution<double>(0, 1)(rng);
            // The limits are cumulative too: 5 percent urgent, 15 high, 60 normal and 20 low.
            const char* priority = p < 0.05 ? "urgent" : p < 0.20 ? "high" : p < 0.80 ? "normal" : "low";
            db::Value due;
            if (chance(0.8)) due = today + std::chrono::days{std::uniform_int_distribution<int>(-365, 365)(rng)};
            db::Value estimate, person, notes, completed;
            // Whole quarters of an hour, from 15 to 240 minutes.
            if (chance(0.4)) estimate = std::uniform_int_distribution<long long>(1, 16)(rng) * 15;
            if (chance(0.1)) person = persons[std::uniform_int_distribution<std::size_t>(0, persons.size() - 1)(rng)];
            if (chance(0.3)) notes = std::string(pick(rng, kNotes));
            stamp += std::chrono::microseconds(std::uniform_int_distribution<long long>(1'000'000, 1'200'000'000)(rng));
            // Set for completed tasks alone, so status and completion time agree; it equals the
            // creation time.
            if (status == "completed") completed = stamp;
            long long actual = 0;
            if (chance(0.05)) {
                const long long seconds = std::uniform_int_distribution<long long>(60, 7200)(rng);
                entries.add({db::Uuid::new_v4(), id, stamp, stamp + std::chrono::seconds(seconds), seconds, stamp});
                // Whole minutes, rounded down: 7,199 seconds count as 119. As a task has one entry
                // at most, the stored minutes match that entry, and they stay 0 without one.
                actual = seconds / 60;
            }
            // The counter of the list rises with every task, subtasks included, so sort_order is
            // unique within a list and starts at 0.
            rows.add({id, lists[list], std::string(pick(rng, kVerbs)) + " " + std::string(pick(rng, kThings)), notes,
                      std::string(status), priority, due, estimate, actual, person, parent, positions[list]++, stamp,
                      stamp, completed});
            if (n % 20000 == 19999) {
                // Tasks go out before the time entries that refer to them, and both before the
                // commit.
                rows.flush();
                entries.flush();
                db.commit();
            }
        }
        // The same order for what is left after the last full 20,000: with 50,000 tasks these
        // calls finish the final 10,000.
        rows.flush();
        entries.flush();
        db.commit();
        db.exec_script("ANALYZE");
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Both totals are read after the last flush and come from the batches, so the tables need
        // not be counted.
        std::cout << "seeded " << rows.total() << " tasks in " << lists.size() << " lists (" << entries.total()
                  << " time entries) in " << seconds << " s\n";
    } catch (const std::exception& e) {
        std::cerr << "quorvella-seed-tasks: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
