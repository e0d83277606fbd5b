/*
 * Checks core::parse_iso_date against two tables, one of texts that must yield a given day and one
 * of texts that must yield nothing, comparing days as text so that a failure prints readable
 * dates.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/iso_date.hpp"

using namespace qv;

namespace {

std::string text_of(std::chrono::sys_days d) {
    const std::chrono::year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

TEST(IsoDate, ReadsExtendedBasicAndWeekDates) {
    // The week rows follow from week 1: for "2020-W53-7" it begins on 2019-12-30, 52 weeks later
    // is 2020-12-28, and six more days give 2021-01-03.
    struct Case {
        const char* text;
        const char* day;
    } cases[] = {
        {"2024-03-15", "2024-03-15"}, {"20240315", "2024-03-15"},
        {"2024-02-29", "2024-02-29"},  // leap day
        {"0001-01-01", "0001-01-01"}, {"9999-12-31", "9999-12-31"},
        {"2021-W01-1", "2021-01-04"},                                // week 1 holds 4 January
        {"2021W011", "2021-01-04"},   {"2021-W01", "2021-01-04"},    // no day: the Monday
        {"2021W01", "2021-01-04"},    {"2020-W01-1", "2019-12-30"},  // week 1 may begin in the year before
        {"2020-W53-7", "2021-01-03"},  // 2020 starts on a Wednesday and is a leap year: 53 weeks
        {"2015-W53-5", "2016-01-01"},  // 2015 starts on a Thursday: 53 weeks
        {"2024-W09-4", "2024-02-29"},
    };
    for (const auto& c : cases) {
        auto d = core::parse_iso_date(c.text);
        // An assertion, since the next line dereferences `d`; it also ends the test at the first
        // text refused.
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(text_of(*d), c.day) << c.text;
    }
}

TEST(IsoDate, RejectsWhatIsNoDate) {
    // Near misses count most: 2021 starts on a Friday and has no week 53, and 9999-W52-7 would
    // fall on 2 January 10000.
    for (const char* text :
         {"",           "2024-13-01", "2024-00-10",  "2023-02-29", "2024-04-31",  "0000-01-01",  "2024-3-15",
          "2024/03/15", "2024-0315",  "202403-15",   "15-03-2024", " 2024-03-15", "2024-03-15 ", "2024-03-15T10:00",
          "2024-W00-1", "2021-W53-1", "2024-W54",    "2024-W10-0", "2024-W10-8",  "2024-W101",   "2024W10-1",
          "2024-w10-1", "2024-03-1a", "+2024-03-15", "2024-365",   "9999-W52-7",  "yesterday"}) {
        EXPECT_FALSE(core::parse_iso_date(text)) << '"' << text << '"';
    }
}

}  // namespace
