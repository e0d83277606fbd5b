#pragma once
// What the dashboard shows: birthdays (the coming days and a month), the
// month grids its calendars draw, and where a calendar event falls in the
// display zone.
//
//   auto book = services::BirthdayBook::load(db, today, 30, {{2025, 3}});   // one query for the page
//   auto next = book.upcoming(7);
//   auto march = book.for_month(2025, 3);
//
// Birthdays are read with one query that selects only the columns the
// widgets show and keeps, in SQL, the persons whose month and day fall in
// the days asked for; every widget of a page is then answered from it.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/session.hpp"
#include "db/timestamp.hpp"
#include "models/calendar_event.hpp"

namespace qv::services {

// A birth year stored only to hold the day and month ("no year known").
inline constexpr int kNoBirthYear = 1900;

struct BirthdayPerson {
    db::Uuid id{};
    std::string full_name;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> profile_picture;
    db::Date birthday{};
};

struct BirthdayEntry {
    BirthdayPerson person;
    db::Date birthday_date{};  // the next occurrence
    long long days_until = 0;
    std::optional<long long> age;  // none when the birth year is unknown
    bool is_today() const { return days_until == 0; }
    bool is_tomorrow() const { return days_until == 1; }
    bool is_this_week() const { return days_until <= 7; }
    db::Json to_json() const;
};

struct MonthBirthday {
    BirthdayPerson person;
    std::optional<long long> age;
    db::Json to_json() const;
};

// The occurrence of a birthday in `year`: 29 February falls on the 28th in
// a year without that day.
db::Date birthday_in_year(db::Date birthday, int year);
// The next occurrence on or after `today`.
db::Date next_birthday(db::Date birthday, db::Date today);
// The age reached at an occurrence in `year`; none for the unknown-year marker.
std::optional<long long> age_in(db::Date birthday, int year);

class BirthdayBook {
public:
    // The persons whose birthday falls in the `days` days after `today`
    // (today included) or, when given, in a month (year, month).
    static BirthdayBook load(db::Session& db, db::Date today, long long days,
                             std::optional<std::pair<int, int>> month = std::nullopt);

    // The entries of the next `days` days (at most the days loaded), ordered
    // by days until, then by name.
    std::vector<BirthdayEntry> upcoming(long long days) const;
    // Day of the month to the persons born on it, for the displayed year.
    std::map<int, std::vector<MonthBirthday>> for_month(int year, int month) const;
    db::Date today() const { return today_; }

private:
    db::Date today_{};
    std::vector<BirthdayPerson> persons_;
};

std::vector<BirthdayEntry> get_upcoming_birthdays(db::Session& db, db::Date today, long long days = 30);
std::map<int, std::vector<MonthBirthday>> get_birthdays_for_month(db::Session& db, int year, int month);
// Day of the month to the number of birthdays on it in the displayed year (counted in SQL).
std::map<int, long long> count_birthdays_for_month(db::Session& db, int year, int month);

// The weeks of a month, Sunday first, each seven day numbers with 0 for the
// cells outside the month.
std::vector<std::vector<int>> month_weeks(int year, int month);
std::string month_name(int month);  // "January"
// The Monday on or before a date.
db::Date monday_of(db::Date day);

// An event in the zone the dashboard shows: all-day events on their own
// date, timed ones by their local start.
struct PlacedEvent {
    models::CalendarEvent event;
    db::Date local_date{};
    core::LocalTime start_local{};
    core::LocalTime end_local{};
    bool all_day = false;
};

// Stored from midnight UTC of its date for whole days.
bool is_date_only(const models::CalendarEvent& e);
PlacedEvent place_event(const models::CalendarEvent& e, const std::string& zone);
// The instants to ask the store for so that every event falling on the days
// [first, last] is read, all-day ones included.
std::pair<db::Timestamp, db::Timestamp> event_window(db::Date first, db::Date last, const std::string& zone);
// The placed events whose date lies in [first, last], in start order.
std::vector<PlacedEvent> place_events(const std::vector<models::CalendarEvent>& rows, db::Date first, db::Date last,
                                      const std::string& zone);

}  // namespace qv::services
