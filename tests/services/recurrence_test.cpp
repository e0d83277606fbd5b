/*
 * Checks recurrence rules in RRULE text form: reading them, stepping from one date to the next,
 * planning the occurrences of a template and building the text. Most tests loop over a table of
 * rules with the expected date or message, and dates pass in and out as text through two small
 * helpers. Failures come in two kinds that the tests keep apart: InvalidRecurrenceRuleError for a
 * rule that does not read, and RecurringTasksError for one that reads but has no further date to
 * give.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "db/timestamp.hpp"
#include "services/recurrence.hpp"

using namespace qv;
using services::Day;

namespace {

// Throws on text that is not a date, so a typing error in a table stops the test instead of
// dereferencing an empty optional.
Day day(const char* text) {
    auto d = db::parse_date(text);
    if (!d) throw std::runtime_error(std::string("bad test date ") + text);
    return *d;
}

std::string text(Day d) { return db::format_date(d); }

// The message a rule fails with, or "" when it reads.
std::string parse_error(const std::string& rule) {
    // Only the error for unreadable rules is turned into a message. Any other exception leaves
    // this helper and fails the calling test.
    try {
        services::parse_recurrence_rule(rule);
        return "";
    } catch (const services::InvalidRecurrenceRuleError& e) {
        // Checked here so that every refused rule passed through this helper is also tested for
        // its error kind.
        EXPECT_EQ(e.kind(), core::ErrorKind::invalid);
        return e.what();
    }
}

// Weekly rules with BYDAY first look for a listed weekday in the six days after the base, and
// INTERVAL counts only when there is none. From Wednesday 2025-01-15 with INTERVAL=2, "MO,WE"
// gives Monday the 20th, while "WE" alone finds nothing in those days and moves two weeks, to the
// 29th.
TEST(Recurrence, NextDateOfEveryFrequency) {
    // Monthly rules move the month first and then choose the day, cut to the length of the new
    // month. With BYMONTHDAY=31 the step from 2025-02-28 returns to March 31, but without it the
    // base's own day is used and gives March 28. BYMONTHDAY=15 from January 20 gives February 15.
    struct Case {
        const char* rule;
        const char* from;
        const char* next;
    } cases[] = {
        {"FREQ=DAILY", "2025-01-15", "2025-01-16"},
        {"FREQ=DAILY;INTERVAL=30", "2025-01-15", "2025-02-14"},
        {"FREQ=DAILY;INTERVAL=1", "2024-02-28", "2024-02-29"},  // leap day
        {"FREQ=DAILY;INTERVAL=2", "2024-12-31", "2025-01-02"},  // over the year end
        {"FREQ=DAILY;COUNT=3", "2025-01-15", "2025-01-16"},     // COUNT does not change the step
        {"freq=weekly", "2025-01-15", "2025-01-22"},            // keys and values in any case
        {"FREQ=WEEKLY;INTERVAL=2", "2025-01-15", "2025-01-29"},
        {"FREQ=WEEKLY;BYDAY=MO,WE,FR", "2025-01-15", "2025-01-17"},  // Wednesday → Friday
        {"FREQ=WEEKLY;BYDAY=MO,WE,FR", "2025-01-17", "2025-01-20"},  // Friday → Monday
        {"FREQ=WEEKLY;BYDAY=WE", "2025-01-15", "2025-01-22"},        // only the base's weekday: a week on
        {"FREQ=WEEKLY;BYDAY=SU", "2025-01-15", "2025-01-19"},
        {"FREQ=WEEKLY;BYDAY=mo, fr", "2025-01-14", "2025-01-17"},  // items trimmed, any case
        {"FREQ=WEEKLY;BYDAY=2MO", "2025-01-15", "2025-01-20"},     // a number in front is not read
        {"FREQ=WEEKLY;BYDAY=-1FR", "2025-01-15", "2025-01-17"},
        {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE", "2025-01-15", "2025-01-20"},  // within the six days
        {"FREQ=WEEKLY;INTERVAL=2;BYDAY=WE", "2025-01-15", "2025-01-29"},
        {"FREQ=WEEKLY;INTERVAL=3;BYDAY=WE", "2025-01-15", "2025-02-05"},
        {"FREQ=MONTHLY", "2025-01-15", "2025-02-15"},
        {"FREQ=MONTHLY", "2025-01-31", "2025-02-28"},  // month end clamped
        {"FREQ=MONTHLY", "2025-02-28", "2025-03-28"},  // the clamped day carries on
        {"FREQ=MONTHLY", "2024-01-31", "2024-02-29"},  // leap year
        {"FREQ=MONTHLY", "2025-03-31", "2025-04-30"},
        {"FREQ=MONTHLY;BYMONTHDAY=31", "2025-01-31", "2025-02-28"},
        {"FREQ=MONTHLY;BYMONTHDAY=31", "2025-02-28", "2025-03-31"},
        {"FREQ=MONTHLY;BYMONTHDAY=15", "2025-01-20", "2025-02-15"},
        {"FREQ=MONTHLY;INTERVAL=3", "2025-11-30", "2026-02-28"},  // over the year end, clamped
        {"FREQ=MONTHLY;INTERVAL=14", "2025-11-15", "2027-01-15"},
        {"FREQ=YEARLY", "2025-06-01", "2026-06-01"},
        {"FREQ=YEARLY", "2024-02-29", "2025-02-28"},
        {"FREQ=YEARLY", "2025-02-28", "2026-02-28"},
        {"FREQ=YEARLY;INTERVAL=4", "2024-02-29", "2028-02-29"},
        {"FREQ=DAILY;BYDAY=MO;BYMONTHDAY=3", "2025-01-15", "2025-01-16"},  // read only by their own frequency
        {"FREQ=YEARLY;BYMONTHDAY=3", "2025-01-15", "2026-01-15"},
        {"FREQ=MONTHLY;BYDAY=MO", "2025-01-15", "2025-02-15"},
        {"FREQ=DAILY;FREQ=WEEKLY", "2025-01-15", "2025-01-22"},                // a repeated key keeps its last value
        {"FREQ=DAILY;;junk;X-NAME=1;INTERVAL=2", "2025-01-15", "2025-01-17"},  // odd parts passed over
        {"FREQ=DAILY;UNTIL=20250131", "2025-01-30", "2025-01-31"},  // UNTIL itself is still a date of the rule
        {"FREQ=DAILY;UNTIL=20250131T235959Z", "2025-01-30", "2025-01-31"},
    };
    for (const auto& c : cases) {
        // Each row tests reading and stepping together, since the rule goes in as text. Comparing
        // the dates as text keeps a failure readable.
        EXPECT_EQ(text(services::calculate_next_date(c.rule, day(c.from))), c.next) << c.rule << " from " << c.from;
    }
}

// Nothing but the date is carried from step to step, so a clamped day is lost unless the rule
// names it: yearly from 2024-02-29 stays on the 28th, while BYMONTHDAY=30 is back on the 30th in
// March. In the last row INTERVAL=2 has no effect, because Monday and Friday always lie within six
// days of each other.
TEST(Recurrence, RepeatedStepsWalkThroughTheRule) {
    struct Case {
        const char* rule;
        const char* from;
        std::vector<const char*> dates;
    } cases[] = {
        {"FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "2025-01-16", {"2025-01-17", "2025-01-20", "2025-01-21"}},
        {"FREQ=YEARLY", "2024-02-29", {"2025-02-28", "2026-02-28", "2027-02-28"}},
        {"FREQ=MONTHLY;BYMONTHDAY=30", "2025-01-30", {"2025-02-28", "2025-03-30", "2025-04-30"}},
        {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,FR", "2025-01-13", {"2025-01-17", "2025-01-20", "2025-01-24"}},
    };
    for (const auto& c : cases) {
        Day d = day(c.from);
        for (const char* expected : c.dates) {
            // The result becomes the next base, so one wrong step also shifts the dates after it.
            d = services::calculate_next_date(c.rule, d);
            EXPECT_EQ(text(d), expected) << c.rule;
        }
    }
}

// Values are quoted in upper case in the messages, whatever the rule's own case: "monday" is
// reported as MONDAY. A number too large for 64 bits gets the same message as one that is no
// number, and a comma at the end of BYDAY leaves an empty item, which is refused as a day.
TEST(Recurrence, RulesThatDoNotRead) {
    struct Case {
        const char* rule;
        // Compared in full, including the space that ends "Invalid FREQ: " when the value is
        // empty. No entry is empty itself, so a rule that reads by mistake fails its row.
        const char* message;
    } cases[] = {
        {"", "Empty recurrence rule"},
        {"INTERVAL=2", "FREQ is required in RRULE"},
        {"DAILY", "FREQ is required in RRULE"},
        {"FREQ=HOURLY", "Invalid FREQ: HOURLY"},
        {"FREQ=hourly", "Invalid FREQ: HOURLY"},
        {"FREQ=", "Invalid FREQ: "},
        {"FREQ=DAILY;INTERVAL=0", "INTERVAL must be >= 1"},
        {"FREQ=DAILY;INTERVAL=-3", "INTERVAL must be >= 1"},
        {"FREQ=DAILY;INTERVAL=two", "INTERVAL must be a whole number"},
        {"FREQ=DAILY;INTERVAL=1.5", "INTERVAL must be a whole number"},
        {"FREQ=DAILY;INTERVAL=99999999999999999999", "INTERVAL must be a whole number"},
        {"FREQ=WEEKLY;BYDAY=MO,", "Invalid day: "},
        {"FREQ=WEEKLY;BYDAY=MO,XX", "Invalid day: XX"},
        {"FREQ=WEEKLY;BYDAY=+1MO", "Invalid day: +1MO"},
        {"FREQ=WEEKLY;BYDAY=monday", "Invalid day: MONDAY"},
        {"FREQ=MONTHLY;BYMONTHDAY=32", "BYMONTHDAY must be 1-31"},
        {"FREQ=MONTHLY;BYMONTHDAY=0", "BYMONTHDAY must be 1-31"},
        {"FREQ=MONTHLY;BYMONTHDAY=last", "BYMONTHDAY must be a whole number"},
        {"FREQ=DAILY;COUNT=many", "COUNT must be a whole number"},
        {"FREQ=DAILY;UNTIL=2025-01-31", "Invalid UNTIL date: 2025-01-31"},
        {"FREQ=DAILY;UNTIL=20250230", "Invalid UNTIL date: 20250230"},
        {"FREQ=DAILY;UNTIL=2025013", "Invalid UNTIL date: 2025013"},
        {"FREQ=DAILY;UNTIL=00000101", "Invalid UNTIL date: 00000101"},
        {"FREQ=DAILY;until=20251301t000000z", "Invalid UNTIL date: 20251301T000000Z"},
        // The checks run in a fixed order: the first failure is the one reported.
        {"FREQ=YEARLY;INTERVAL=0;BYDAY=XX", "INTERVAL must be >= 1"},
        {"FREQ=WEEKLY;BYMONTHDAY=40;BYDAY=XX", "Invalid day: XX"},
        {"FREQ=MONTHLY;UNTIL=bad;BYMONTHDAY=99", "BYMONTHDAY must be 1-31"},
    };
    // The quotes keep the empty rule visible in a failure.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.rule), c.message) << '"' << c.rule << '"';
}

TEST(Recurrence, ParsedRecordKeepsWhatTheRuleSays) {
    const auto info =
        services::parse_recurrence_rule("freq=weekly;interval=2;byday=2mo, -1fr;count=5;until=20251231T120000Z");
    EXPECT_EQ(info.frequency, "WEEKLY");
    EXPECT_EQ(info.interval, 2);
    ASSERT_TRUE(info.by_day);
    // The items are trimmed and put in upper case, but the number in front is kept in the record,
    // even though stepping does not use it.
    EXPECT_EQ(*info.by_day, (std::vector<std::string>{"2MO", "-1FR"}));
    EXPECT_FALSE(info.by_month_day);
    EXPECT_EQ(info.count, 5);
    ASSERT_TRUE(info.until);
    // The time of day in UNTIL is dropped; only the date remains.
    EXPECT_EQ(text(*info.until), "2025-12-31");

    const auto plain = services::parse_recurrence_rule("FREQ=MONTHLY;BYMONTHDAY=7");
    // A missing INTERVAL reads as 1, while the other parts stay empty. For COUNT the difference
    // matters, as an absent count sets no limit and COUNT=0 allows nothing.
    EXPECT_EQ(plain.interval, 1);
    EXPECT_FALSE(plain.by_day);
    EXPECT_EQ(plain.by_month_day, 7);
    EXPECT_FALSE(plain.count);
    EXPECT_FALSE(plain.until);
}

// A rule with an end generates nothing after it: a next date past UNTIL is refused.
TEST(Recurrence, UntilEndsTheRule) {
    // The base need not be past UNTIL for the rule to end. Weekly from 2025-01-30 would land on
    // February 6, and monthly from January 20 on February 20; both lie after their UNTIL.
    struct Case {
        const char* rule;
        const char* from;
    } cases[] = {
        {"FREQ=DAILY;UNTIL=20250131", "2025-01-31"},   // base on UNTIL
        {"FREQ=DAILY;UNTIL=20250131", "2025-02-10"},   // base after it
        {"FREQ=WEEKLY;UNTIL=20250131", "2025-01-30"},  // the step would land after it
        {"FREQ=MONTHLY;UNTIL=20250215T000000Z", "2025-01-20"},
    };
    for (const auto& c : cases) {
        // The unreadable case is caught first, so the later handler cannot take it for an ended
        // rule. Coming back with a date at all is a failure too.
        try {
            services::calculate_next_date(c.rule, day(c.from));
            ADD_FAILURE() << c.rule << " from " << c.from << " did not end";
        } catch (const services::InvalidRecurrenceRuleError&) {
            ADD_FAILURE() << c.rule << " failed as unreadable";
        } catch (const services::RecurringTasksError& e) {
            EXPECT_STREQ(e.what(), "Recurrence has ended (past UNTIL date)") << c.rule;
        }
    }
}

TEST(Recurrence, PlansOccurrencesUntilCountOrUntilIsReached) {
    // A template made with a start date carries it as its next date: the first
    // occurrence falls on it and the template moves on along the rule.
    auto info = services::parse_recurrence_rule("FREQ=WEEKLY;COUNT=3");
    std::optional<Day> next = day("2025-03-01");
    std::vector<std::string> dues;
    // The planner is told how many occurrences already exist; the caller does the counting.
    long long generated = 0;
    // Only the exception ends this loop. Counts 0, 1 and 2 each give a plan, and with 3 the rule's
    // COUNT=3 is reached. The increment is skipped on that last pass.
    for (;; ++generated) {
        try {
            auto plan = services::plan_next_occurrence(info, next, day("2025-03-01"), day("2025-01-01"), generated);
            dues.push_back(text(plan.due_date));
            // The planner returns the date to continue from, and the caller has to hand it back;
            // otherwise the same due date would be planned again.
            next = plan.next_occurrence_date;
        } catch (const services::RecurringTasksError& e) {
            EXPECT_STREQ(e.what(), "Recurrence has ended (COUNT reached)");
            break;
        }
    }
    EXPECT_EQ(dues, (std::vector<std::string>{"2025-03-01", "2025-03-08", "2025-03-15"}));

    // Without a next date the occurrence is the rule's first date after the due date, or after today.
    info = services::parse_recurrence_rule("FREQ=MONTHLY;UNTIL=20250301");
    // The due date is preferred to today as the base: January 31 gives February 28, although today
    // is given as June 1.
    auto plan = services::plan_next_occurrence(info, std::nullopt, day("2025-01-31"), day("2025-06-01"), 0);
    EXPECT_EQ(text(plan.due_date), "2025-02-28");
    EXPECT_EQ(text(plan.next_occurrence_date), "2025-03-28");  // past UNTIL: the next plan refuses
    // The March 28 returned above lies after UNTIL, March 1. UNTIL is tested against the
    // occurrence being planned, so the refusal comes one call later.
    EXPECT_THROW(
        services::plan_next_occurrence(info, plan.next_occurrence_date, day("2025-01-31"), day("2025-06-01"), 1),
        services::RecurringTasksError);
    // With neither a next date nor a due date, today is the base, and the first occurrence falls
    // on the day after it.
    plan = services::plan_next_occurrence(services::parse_recurrence_rule("FREQ=DAILY"), std::nullopt, std::nullopt,
                                          day("2025-06-01"), 0);
    EXPECT_EQ(text(plan.due_date), "2025-06-02");
    EXPECT_EQ(text(plan.next_occurrence_date), "2025-06-03");

    // UNTIL is inclusive; COUNT=0 allows nothing.
    info = services::parse_recurrence_rule("FREQ=DAILY;UNTIL=20250310");
    // The due date equals UNTIL and is still allowed. The 9 occurrences already made do not
    // matter, as this rule has no COUNT.
    EXPECT_EQ(
        text(services::plan_next_occurrence(info, day("2025-03-10"), std::nullopt, day("2025-01-01"), 9).due_date),
        "2025-03-10");
    EXPECT_THROW(services::plan_next_occurrence(services::parse_recurrence_rule("FREQ=DAILY;COUNT=0"), std::nullopt,
                                                std::nullopt, day("2025-01-01"), 0),
                 services::RecurringTasksError);
}

// December 31, 9999 can still be reached, but not passed. Intervals up to the largest signed
// 64-bit number must give the same error as a step of one day.
TEST(Recurrence, DatesStopAtTheYear9999) {
    EXPECT_EQ(text(services::calculate_next_date("FREQ=DAILY", day("9999-12-30"))), "9999-12-31");
    // Turning the weekly interval here into days, times seven, would overflow 64 bits, so the
    // limit has to take effect before such a product is used.
    for (const char* rule : {"FREQ=DAILY", "FREQ=WEEKLY;INTERVAL=9223372036854775807", "FREQ=MONTHLY",
                             "FREQ=YEARLY;INTERVAL=100000", "FREQ=DAILY;INTERVAL=9223372036854775807"}) {
        try {
            services::calculate_next_date(rule, day("9999-12-31"));
            ADD_FAILURE() << rule;
        } catch (const services::RecurringTasksError& e) {
            EXPECT_STREQ(e.what(), "Next occurrence would fall after the year 9999") << rule;
        }
    }
}

// The texts are compared exactly, so the order of the parts counts: weekly rules put INTERVAL
// before BYDAY, monthly ones put it after BYMONTHDAY. An interval of 1 is not written at all.
TEST(Recurrence, BuildersAndPresets) {
    struct Case {
        // Holds its own string, since the builders' results are temporaries that end once the
        // table is filled.
        std::string built;
        const char* expected;
    } cases[] = {
        {services::build_daily_rule(), "FREQ=DAILY"},
        {services::build_daily_rule(3), "FREQ=DAILY;INTERVAL=3"},
        {services::build_weekly_rule(), "FREQ=WEEKLY"},
        {services::build_weekly_rule(std::vector<std::string>{"MO", "FR"}), "FREQ=WEEKLY;BYDAY=MO,FR"},
        {services::build_weekly_rule(std::vector<std::string>{"TU"}, 2), "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU"},
        {services::build_monthly_rule(15), "FREQ=MONTHLY;BYMONTHDAY=15"},
        {services::build_monthly_rule(31, 3), "FREQ=MONTHLY;BYMONTHDAY=31;INTERVAL=3"},
        {services::build_custom_rule("yearly"), "FREQ=YEARLY"},
        {services::build_custom_rule("weekly", 2, std::vector<std::string>{"MO", "WE"}, 0, 0, std::nullopt),
         "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE"},
        {services::build_custom_rule("monthly", 1, std::nullopt, 10, 6, day("2026-03-05")),
         "FREQ=MONTHLY;BYMONTHDAY=10;COUNT=6;UNTIL=20260305"},
        {services::preset_daily(), "FREQ=DAILY"},
        {services::preset_weekdays(), "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"},
        {services::preset_weekly(), "FREQ=WEEKLY"},
        {services::preset_biweekly(), "FREQ=WEEKLY;INTERVAL=2"},
        {services::preset_monthly(), "FREQ=MONTHLY"},
        {services::preset_every_30_days(), "FREQ=DAILY;INTERVAL=30"},
        {services::preset_every_60_days(), "FREQ=DAILY;INTERVAL=60"},
        {services::preset_every_90_days(), "FREQ=DAILY;INTERVAL=90"},
        {services::preset_quarterly(), "FREQ=MONTHLY;INTERVAL=3"},
        {services::preset_yearly(), "FREQ=YEARLY"},
    };
    // In build_custom_rule a zero for the month day or the count leaves that part out, as the
    // "weekly" row shows. A rule with COUNT=0 therefore reads but is not written by this builder.
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
    // What the builders write reads back.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.built), "") << c.built;
    // The preset list is only checked for rules that read; its texts are not compared with those
    // of the preset functions above.
    for (const auto& p : services::RECURRENCE_PRESETS) EXPECT_EQ(parse_error(std::string(p.rule)), "") << p.name;
}

}  // namespace
