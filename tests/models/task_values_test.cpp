/*
 * Checks the pure rules behind task, timer and reminder views by calling the functions in models
 * directly, with no database or session. Most tests walk a table of cases, each row holding the
 * inputs and the expected results, so a new edge case is one more row. Dates and times are fixed
 * values passed in as arguments, which keeps the results independent of when the tests run. The
 * tests share just the constant day below and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "db/timestamp.hpp"
#include "models/task_values.hpp"

using namespace qv;
using models::Day;
using std::chrono::days;

namespace {

// The day that due_in_days counts from; an offset of 7 is 2025-01-22.
const Day today = *db::parse_date("2025-01-15");

TEST(TaskValues, DueDateViews) {
    // Being overdue depends on the status, and completed or cancelled tasks are exempt. The other
    // two views look at the date alone. This week means today through today + 7, both included, so
    // 8 days ahead and yesterday are out.
    struct Case {
        std::optional<int> due_in_days;  // relative to today; nullopt: no due date
        const char* status;
        bool overdue, due_today, this_week;
    } cases[] = {
        {std::nullopt, "pending", false, false, false},
        {-1, "pending", true, false, false},
        {-1, "in_progress", true, false, false},
        {-1, "completed", false, false, false},
        {-1, "cancelled", false, false, false},
        {-400, "pending", true, false, false},
        {0, "pending", false, true, true},
        {0, "completed", false, true, true},  // due today and this week whatever the status
        {7, "pending", false, false, true},
        {8, "pending", false, false, false},
        {3, "cancelled", false, false, true},
    };
    for (const auto& c : cases) {
        std::optional<Day> due;
        if (c.due_in_days) due = today + days{*c.due_in_days};
        // 999 is just the label for "no due date" in a failure message; no case uses it as an
        // offset.
        const auto where = testing::Message() << (c.due_in_days ? *c.due_in_days : 999) << ' ' << c.status;
        EXPECT_EQ(models::task_is_overdue(due, c.status, today), c.overdue) << where;
        EXPECT_EQ(models::task_is_due_today(due, today), c.due_today) << where;
        EXPECT_EQ(models::task_is_due_this_week(due, today), c.this_week) << where;
    }
}

TEST(TaskValues, TimeSpentAgainstTheEstimate) {
    // Actual minutes count only when there are no entries at all: 45 with a single running entry
    // (nullopt) gives 0, not 45. Past the estimate the figures are held at their ends: 30 minutes
    // spent of 20 leaves 0 and shows 100 percent, not -10 and 150.
    struct Case {
        long long actual_minutes;
        std::vector<std::optional<long long>> entries;
        std::optional<long long> estimate;
        long long spent;
        std::optional<long long> remaining, progress;
    } cases[] = {
        {45, {}, std::nullopt, 45, std::nullopt, std::nullopt},  // no entries: actual minutes
        {45, {std::nullopt}, 60, 0, 60, 0},                      // only a running entry: 0
        {45, {0, std::nullopt}, 60, 0, 60, 0},
        {0, {600, 1199}, 60, 29, 31, 48},                // 1799 s → 29 whole minutes
        {0, {1800}, 20, 30, 0, 100},                     // over the estimate
        {0, {1800}, 0, 30, std::nullopt, std::nullopt},  // estimate 0: no figures
        {10, {}, 30, 10, 20, 33},
    };
    for (const auto& c : cases) {
        const long long spent = models::task_total_time_spent(c.actual_minutes, c.entries);
        EXPECT_EQ(spent, c.spent);
        // Both figures take the spent time just computed, so a wrong total can fail all three
        // checks of a case.
        EXPECT_EQ(models::task_time_remaining(c.estimate, spent), c.remaining);
        EXPECT_EQ(models::task_progress_percent(c.estimate, spent), c.progress);
    }
}

TEST(TaskValues, PriorityRank) {
    EXPECT_EQ(models::priority_order("urgent"), 0);
    EXPECT_EQ(models::priority_order("high"), 1);
    EXPECT_EQ(models::priority_order("normal"), 2);
    EXPECT_EQ(models::priority_order("low"), 3);
    // An unknown word ranks as normal, and matching is case-sensitive, so "URGENT" falls back to 2
    // as well.
    EXPECT_EQ(models::priority_order("whenever"), 2);
    EXPECT_EQ(models::priority_order("URGENT"), 2);
}

TEST(TaskValues, DurationText) {
    // The hours part appears from 3600 s on and is not rolled into days: 360000 s is 100 hours. A
    // negative duration shows as zero.
    struct Case {
        long long seconds;
        const char* text;
    } cases[] = {
        {0, "00:00"},       {59, "00:59"},      {60, "01:00"},         {3599, "59:59"},
        {3600, "01:00:00"}, {3725, "01:02:05"}, {360000, "100:00:00"}, {-5, "00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(models::format_duration(c.seconds), c.text) << c.seconds;
}

TEST(TaskValues, ElapsedSecondsCutTheFraction) {
    const auto start = *db::parse_timestamp("2025-01-15 10:00:00.000000");
    const auto paused = *db::parse_timestamp("2025-01-15 10:00:59.900000");
    // 59.9 s counts as 59: the fraction is cut, not rounded up to 60.
    EXPECT_EQ(models::whole_seconds_between(start, paused), 59);
    EXPECT_EQ(models::whole_seconds_between(paused, start), 0);  // a clock that went back counts nothing
    // Time since the start is added to the stored 100 s only while running (100 + 59 = 159);
    // paused and stopped sessions return the stored seconds alone.
    EXPECT_EQ(models::session_elapsed_seconds(100, "running", start, paused), 159);
    EXPECT_EQ(models::session_elapsed_seconds(100, "paused", start, paused), 100);
    EXPECT_EQ(models::session_elapsed_seconds(100, "stopped", start, paused), 100);
}

TEST(TaskValues, PomodoroPhases) {
    // Elapsed and remaining are in seconds, work and rest in minutes. With 25 and 5, work ends at
    // 1500 s and the break at 1800 s, so 1499 leaves 1 s of work and 1500 already starts the break
    // with 300 s. Standard mode has no phases and reports work with 0 remaining.
    struct Case {
        const char* mode;
        long long elapsed, work, rest;
        bool is_break;
        const char* phase;
        long long remaining;
    } cases[] = {
        {"pomodoro", 0, 25, 5, false, "work", 1500},   {"pomodoro", 1499, 25, 5, false, "work", 1},
        {"pomodoro", 1500, 25, 5, true, "break", 300}, {"pomodoro", 1799, 25, 5, true, "break", 1},
        {"pomodoro", 1900, 25, 5, true, "break", 0},  // the break has run out: stays break at 0
        {"pomodoro", 0, 0, 5, true, "break", 300},    // no work length: break from the first second
        {"pomodoro", 10, 50, 10, false, "work", 2990}, {"standard", 0, 25, 5, false, "work", 0},
        {"standard", 99999, 25, 5, false, "work", 0},
    };
    for (const auto& c : cases) {
        const auto p = models::pomodoro_phase(c.mode, c.elapsed, c.work, c.rest);
        EXPECT_EQ(p.is_break, c.is_break) << c.mode << ' ' << c.elapsed;
        EXPECT_EQ(p.phase, c.phase) << c.mode << ' ' << c.elapsed;
        EXPECT_EQ(p.remaining_seconds, c.remaining) << c.mode << ' ' << c.elapsed;
    }
}

TEST(TaskValues, DefaultReminderTitle) {
    EXPECT_EQ(models::default_reminder_title("Ann Lee"), "Check in with Ann Lee");
}

}  // namespace
