/*
 * Turns stored birthdays and calendar events into the values a dashboard page draws.
 * BirthdayBook::load makes one query and keeps the rows with the reference date, and upcoming and
 * for_month then answer from those rows without touching the database, so neither can return a
 * person the load did not select. Both place a birthday through birthday_in_year, which settles 29
 * February, and the SQL count applies the same rule itself. For events, event_window gives a
 * deliberately wide range of instants to read, and place_events then puts each row on a day in the
 * display zone and drops those outside the days wanted.
 */
#include "services/dashboard.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "db/statements.hpp"

namespace qv::services {

namespace chr = std::chrono;
using db::Json;

namespace {

chr::year_month_day ymd(db::Date d) { return chr::year_month_day(d); }

// Zero-padded because it is compared as text with what month_day_sql yields: 5 March must be
// "03-05", not "3-5".
std::string month_day_key(unsigned month, unsigned day) { return fmt::format("{:02}-{:02}", month, day); }

// What the widgets show of a person: a busy month lists thousands.
Json person_json(const BirthdayPerson& p) {
    return Json{{"id", p.id.str()},
                {"full_name", p.full_name},
                {"profile_picture", p.profile_picture ? Json(*p.profile_picture) : Json(nullptr)}};
}

// The birthday's month and day as "MM-DD".
std::string month_day_sql(const db::Session& db) {
    // substr counts from 1, so on "1990-03-05" five characters from position 6 give "03-05".
    return db.dialect().is_postgresql() ? "to_char(birthday, 'MM-DD')" : "substr(birthday, 6, 5)";
}

// The persons with a birthday: "birthday >= the first day" rather than IS NOT
// NULL, so the index on birthday serves it.
std::string with_birthday_sql(db::Params& params) {
    // A NULL birthday fails the comparison and drops out. The bound value is appended here, so
    // call this before adding the values of any condition that stands later in the statement.
    params.emplace_back(db::Date(chr::year{1} / 1 / 1));
    return "birthday >= ?";
}

std::vector<std::string> month_keys(int month) {
    std::vector<std::string> keys;
    // Runs to 31 for every month, since a key such as "02-30" simply matches no row. "02-29" is
    // thus included whatever the year.
    for (unsigned day = 1; day <= 31; ++day) keys.push_back(month_day_key(unsigned(month), day));
    return keys;
}

// "Mar 05", without a strftime per entry of a long list.
std::string short_date(db::Date d) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto x = ymd(d);
    return fmt::format("{} {:02}", months[unsigned(x.month()) - 1], unsigned(x.day()));
}

Json age_json(const std::optional<long long>& age) { return age ? Json(*age) : Json(nullptr); }

}  // namespace

Json BirthdayEntry::to_json() const {
    return Json{{"person", person_json(person)},
                {"birthday_date", db::format_date(birthday_date)},
                {"birthday_display", short_date(birthday_date)},
                {"days_until", days_until},
                {"age", age_json(age)},
                {"is_today", is_today()},
                {"is_tomorrow", is_tomorrow()},
                {"is_this_week", is_this_week()}};
}

Json MonthBirthday::to_json() const { return Json{{"person", person_json(person)}, {"age", age_json(age)}}; }

db::Date birthday_in_year(db::Date birthday, int year) {
    const auto b = ymd(birthday);
    auto day = b.day();
    const chr::year y{year};
    // Without this the result would be an invalid date in common years: 2000-02-29 asked for 2025
    // gives 2025-02-28.
    if (b.month() == chr::February && day == chr::day{29} && !y.is_leap()) day = chr::day{28};
    return db::Date(y / b.month() / day);
}

db::Date next_birthday(db::Date birthday, db::Date today) {
    const int year = static_cast<int>(ymd(today).year());
    const auto occurrence = birthday_in_year(birthday, year);
    // The comparison is strict, so a birthday today stays today. With today 2025-03-06, a birthday
    // on 5 March moves on to 2026-03-05.
    return occurrence < today ? birthday_in_year(birthday, year + 1) : occurrence;
}

std::optional<long long> age_in(db::Date birthday, int year) {
    const int born = static_cast<int>(ymd(birthday).year());
    // Anyone stored with this year gets no age, since the marker cannot be told from a real birth
    // in it.
    if (born == kNoBirthYear) return std::nullopt;
    return static_cast<long long>(year) - born;
}

BirthdayBook BirthdayBook::load(db::Session& db, db::Date today, long long days,
                                std::optional<std::pair<int, int>> month) {
    BirthdayBook book;
    book.today_ = today;
    // The month-day keys of the days asked for; every key when a year or more is asked.
    std::set<std::string> keys;
    // From 365 days on, the window touches every month and day, so the key filter is left out and
    // the requested month is covered too.
    const bool every_day = days >= 365;
    if (!every_day) {
        // Both ends count: 7 days gives eight dates. A negative number gives none, which
        // get_birthdays_for_month relies on.
        for (long long i = 0; i <= days; ++i) {
            const auto d = ymd(today + chr::days(i));
            keys.insert(month_day_key(unsigned(d.month()), unsigned(d.day())));
            // 29 February falls on the 28th in other years.
            if (d.month() == chr::February && d.day() == chr::day{28} && !d.year().is_leap())
                keys.insert(month_day_key(2, 29));
        }
        // Only the month number matters here, as the keys carry no year. The set absorbs days that
        // the window already added.
        if (month)
            for (auto& k : month_keys(month->second)) keys.insert(std::move(k));
    }
    // Reached with negative days and no month: nothing can match, so the query and an empty IN
    // list are avoided.
    if (!every_day && keys.empty()) return book;
    // No ORDER BY, which would walk the name index over the whole table: the entries are ordered here.
    db::Params params;
    std::string sql = "SELECT id, full_name, first_name, last_name, profile_picture, birthday FROM persons WHERE ";
    sql += with_birthday_sql(params);
    if (!every_day) {
        const std::vector<std::string> list(keys.begin(), keys.end());
        sql += " AND " + month_day_sql(db) + " IN " + db::in_list(list, params);
    }
    for (const auto& r : db.query(sql, params)) {
        BirthdayPerson p;
        p.id = r.get<db::Uuid>(0);
        p.full_name = r.opt<std::string>(1).value_or("");
        p.first_name = r.opt<std::string>(2);
        p.last_name = r.opt<std::string>(3);
        p.profile_picture = r.opt<std::string>(4);
        p.birthday = r.get<db::Date>(5);
        book.persons_.push_back(std::move(p));
    }
    return book;
}

// The book may also hold persons loaded for a month or a longer window, so each one is measured
// again against `days`.
std::vector<BirthdayEntry> BirthdayBook::upcoming(long long days) const {
    std::vector<BirthdayEntry> out;
    if (days < 0) return out;
    for (const auto& p : persons_) {
        const auto next = next_birthday(p.birthday, today_);
        const long long until = (next - today_).count();
        if (until > days) continue;
        // The age belongs to the year of the occurrence, not of today: born 1990-01-02 and seen on
        // 2025-12-30, the entry says 3 days and age 36.
        out.push_back({p, next, until, age_in(p.birthday, static_cast<int>(ymd(next).year()))});
    }
    std::sort(out.begin(), out.end(), [](const BirthdayEntry& a, const BirthdayEntry& b) {
        // The id settles equal names, so the order does not depend on how the database returned
        // the rows.
        return std::tie(a.days_until, a.person.full_name, a.person.id) <
               std::tie(b.days_until, b.person.full_name, b.person.id);
    });
    return out;
}

std::map<int, std::vector<MonthBirthday>> BirthdayBook::for_month(int year, int month) const {
    std::map<int, std::vector<MonthBirthday>> out;
    for (const auto& p : persons_) {
        const auto b = ymd(p.birthday);
        // Persons loaded for the day window may belong to other months. The month asked for should
        // be one that was loaded, or the result holds just those the window happened to bring.
        if (unsigned(b.month()) != unsigned(month)) continue;
        // The day comes from the displayed year, so someone born on 29 February is listed under 28
        // in 2025 and under 29 in 2024.
        const auto day = ymd(birthday_in_year(p.birthday, year)).day();
        out[static_cast<int>(unsigned(day))].push_back({p, age_in(p.birthday, year)});
    }
    for (auto& [day, list] : out)
        std::sort(list.begin(), list.end(), [](const MonthBirthday& a, const MonthBirthday& b) {
            return std::tie(a.person.full_name, a.person.id) < std::tie(b.person.full_name, b.person.id);
        });
    return out;
}

std::vector<BirthdayEntry> get_upcoming_birthdays(db::Session& db, db::Date today, long long days) {
    return BirthdayBook::load(db, today, days).upcoming(days);
}

std::map<int, std::vector<MonthBirthday>> get_birthdays_for_month(db::Session& db, int year, int month) {
    // A window of no days still loads the whole month.
    const db::Date first(chr::year{year} / chr::month(unsigned(month)) / 1);
    // The -1 leaves the day window empty, so only the month's keys select persons.
    return BirthdayBook::load(db, first, -1, std::pair{year, month}).for_month(year, month);
}

std::map<int, long long> count_birthdays_for_month(db::Session& db, int year, int month) {
    db::Params params;
    const auto key = month_day_sql(db);
    // The placeholders are numbered in the order the values are added.
    const auto with_birthday = with_birthday_sql(params);
    const auto in_month = db::in_list(month_keys(month), params);
    const auto sql = "SELECT " + key + ", COUNT(*) FROM persons WHERE " + with_birthday + " AND " + key + " IN " +
                     in_month + " GROUP BY " + key;
    std::map<int, long long> out;
    const bool leap = chr::year{year}.is_leap();
    for (const auto& r : db.query(sql, params)) {
        // Skips "MM-" and reads the day: "03-05" gives 5.
        int day = std::stoi(r.get<std::string>(0).substr(3));
        if (month == 2 && day == 29 && !leap) day = 28;
        // Adds rather than assigns, because two groups can land on one day: in 2025, four
        // birthdays on "02-28" and one on "02-29" make 5 for day 28.
        out[day] += r.get<long long>(1);
    }
    return out;
}

std::vector<std::vector<int>> month_weeks(int year, int month) {
    const chr::year_month ym{chr::year{year}, chr::month(unsigned(month))};
    const db::Date first(ym / 1);
    const int last = static_cast<int>(unsigned((ym / chr::last).day()));
    const int lead = static_cast<int>(chr::weekday(first).c_encoding());  // Sunday 0
    std::vector<std::vector<int>> weeks;
    // Blank cells before the first. March 2025 starts on a Saturday, so six zeros precede day 1
    // and the first week is complete at once; the sixth and last week is 30, 31 and five zeros.
    std::vector<int> week(lead, 0);
    for (int day = 1; day <= last; ++day) {
        week.push_back(day);
        if (week.size() == 7) {
            weeks.push_back(std::move(week));
            week.clear();
        }
    }
    // A month ending on a Saturday leaves nothing over and gets no extra row.
    if (!week.empty()) {
        week.resize(7, 0);
        weeks.push_back(std::move(week));
    }
    return weeks;
}

std::string month_name(int month) {
    static const char* const names[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
    return month >= 1 && month <= 12 ? names[month - 1] : "";
}

db::Date monday_of(db::Date day) {
    // Shifts the Sunday-based number so that Monday becomes 0: Wednesday 3 gives 2 days back,
    // Sunday 0 gives 6.
    const unsigned from_monday = (chr::weekday(day).c_encoding() + 6) % 7;
    return day - chr::days(from_monday);
}

bool is_date_only(const models::CalendarEvent& e) {
    if (e.start_offset_minutes != 0 || e.end_offset_minutes != 0) return false;
    const auto minutes = e.duration_minutes();
    // A positive whole number of days, such as 2880 minutes for two, starting exactly at midnight
    // UTC. A timed event of that very shape counts as all-day as well.
    return minutes > 0 && minutes % 1440 == 0 && chr::floor<chr::days>(e.start_time) == e.start_time;
}

PlacedEvent place_event(const models::CalendarEvent& e, const std::string& zone) {
    PlacedEvent p{e};
    p.all_day = is_date_only(e);
    if (p.all_day) {
        // The date Google gave, whatever the zone.
        p.start_local = core::LocalTime(e.start_time.time_since_epoch());
        p.end_local = core::LocalTime(e.end_time.time_since_epoch());
    } else {
        p.start_local = core::to_zone_time(e.start_time, zone);
        p.end_local = core::to_zone_time(e.end_time, zone);
    }
    // Only the start decides the date, so an event spanning several days is placed once, on its
    // first.
    p.local_date = db::Date(chr::floor<chr::days>(p.start_local).time_since_epoch());
    return p;
}

std::pair<db::Timestamp, db::Timestamp> event_window(db::Date first, db::Date last, const std::string& zone) {
    const auto midnight = [&](db::Date d) {
        return chr::floor<chr::microseconds>(core::from_zone_time(core::LocalTime(d.time_since_epoch()), zone));
    };
    const db::Timestamp utc_first(first.time_since_epoch()), utc_end((last + chr::days(1)).time_since_epoch());
    // Takes the wider of the local and UTC bounds. For the 10th alone at UTC+2, local midnight is
    // 22:00 UTC on the 9th, while an all-day event runs to 00:00 UTC on the 11th, so the window
    // spans both. The surplus is removed by place_events.
    return {std::min(midnight(first), utc_first), std::max(midnight(last + chr::days(1)), utc_end)};
}

std::vector<PlacedEvent> place_events(const std::vector<models::CalendarEvent>& rows, db::Date first, db::Date last,
                                      const std::string& zone) {
    std::vector<PlacedEvent> out;
    for (const auto& e : rows) {
        auto p = place_event(e, zone);
        if (p.local_date >= first && p.local_date <= last) out.push_back(std::move(p));
    }
    // Within a day, all-day events come first, then timed ones by start instant. Being stable, the
    // sort keeps events that tie in the order of `rows`.
    std::stable_sort(out.begin(), out.end(), [](const PlacedEvent& a, const PlacedEvent& b) {
        if (a.local_date != b.local_date) return a.local_date < b.local_date;
        if (a.all_day != b.all_day) return a.all_day;
        return a.event.start_time < b.event.start_time;
    });
    return out;
}

}  // namespace qv::services
