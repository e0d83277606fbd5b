// quorvella-seed-dashboard: adds what the dashboard reads to a database that
// quorvella-seed filled: birthdays for some of the persons (a few with the
// unknown-year marker 1900, a few on 29 February), one Google account and a
// week of its calendar events around now (all-day ones among them), stored as
// the calendar sync stores them.
//
//   quorvella-seed-dashboard [--birthdays N] [--events-per-day N] [--seed S]
//                            <sqlite-file | postgresql conninfo>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "models/calendar_event.hpp"
#include "models/google_account.hpp"
#include "seed_batch.hpp"

using namespace qv;

// Gives distinct persons, picked at random, a birthday, then stores one Google account and seven
// days of events that refer to it, starting three days before today. The persons must exist first:
// with fewer of them than --birthdays it stops with exit code 1. One generator seeded from --seed
// drives the shuffle, the dates and the event times in turn, so an added or removed draw changes
// what comes after it. Birthdays are committed in portions, the account together with its events.
int main(int argc, char** argv) {
    CLI::App cli{"Adds birthdays, a Google account and a week of calendar events to a seeded database"};
    std::string target;
    long long birthdays = 30000, per_day = 30;
    unsigned long long seed = 20241226;
    cli.add_option("database", target, "SQLite file, or a PostgreSQL conninfo (host=… dbname=…)")->required();
    cli.add_option("--birthdays", birthdays, "persons given a birthday")->check(CLI::NonNegativeNumber);
    cli.add_option("--events-per-day", per_day, "cached events per day of the week")->check(CLI::NonNegativeNumber);
    cli.add_option("--seed", seed, "random seed");
    CLI11_PARSE(cli, argc, argv);
    namespace chr = std::chrono;
    try {
        auto opened = bench::open_seed_target(target);
        auto db = bench::prepared_session(opened);
        std::vector<db::Uuid> persons;
        // The fixed order makes the shuffle below repeatable: the same identifiers and the same
        // seed select the same persons.
        for (const auto& r : db.query("SELECT id FROM persons ORDER BY id")) persons.push_back(r.get<db::Uuid>(0));
        if (static_cast<long long>(persons.size()) < birthdays) {
            std::cerr << "quorvella-seed-dashboard: run quorvella-seed on the database first\n";
            return 1;
        }
        const auto started = chr::steady_clock::now();
        std::mt19937_64 rng(seed);
        // Taking the first entries of a shuffled list draws without repeats, so no person is
        // updated twice.
        std::shuffle(persons.begin(), persons.end(), rng);
        std::uniform_int_distribution<int> year(1940, 2005), day_of_year(0, 364), kind(0, 99);
        for (long long n = 0; n < birthdays; ++n) {
            const int k = kind(rng);
            db::Date date;
            // Of the values 0 to 99, 0 gives the leap day, 1 to 5 the year 1900 and the rest a
            // year from 1940 to 2005: with 30,000 birthdays about 300, 1,500 and 28,200.
            if (k < 1) {
                date = db::Date(chr::year{1988} / chr::February / 29);
            } else {
                const int y = k < 6 ? 1900 : year(rng);
                date = db::Date(chr::year{y} / chr::January / 1) + chr::days(day_of_year(rng));
            }
            db.exec("UPDATE persons SET birthday = ? WHERE id = ?", {date, persons[static_cast<std::size_t>(n)]});
            // Commits after n = 4999, 9999 and so on; the commit after the loop takes the
            // remainder. Portions already committed stay if a later one fails.
            if (n % 5000 == 4999) db.commit();
        }
        db.commit();

        models::GoogleAccount account;
        account.email = "bench-dashboard@example.com";
        account.credentials_encrypted = "none: the benchmark reads only stored events";
        account.insert(db);
        const auto now = chr::floor<chr::microseconds>(chr::system_clock::now());
        // Midnight UTC three days before today, whatever the weekday, so d = 0 to 6 runs from
        // three days ago to three days ahead.
        const auto monday = chr::floor<chr::days>(now) - chr::days(3);
        // Starts fall between 06:00 and 21:00 UTC and lengths are 1 to 8 quarter hours, so the
        // latest end is 23:00 and a timed event stays within its UTC day.
        std::uniform_int_distribution<int> minute(6 * 60, 21 * 60), length(1, 8);
        long long events = 0;
        for (int d = 0; d < 7; ++d) {
            for (long long i = 0; i < per_day; ++i) {
                models::CalendarEvent e;
                e.google_account_id = account.id;
                e.google_event_id = "bench-" + std::to_string(d) + "-" + std::to_string(i);
                e.summary = "Meeting " + std::to_string(events);
                if (i == 0) {  // one all-day event a day, from midnight UTC of its date
                    e.start_time = db::Timestamp(monday + chr::days(d));
                    e.end_time = e.start_time + chr::days(1);
                } else {
                    e.start_time = db::Timestamp(monday + chr::days(d)) + chr::minutes(minute(rng));
                    e.end_time = e.start_time + chr::minutes(15 * length(rng));
                    e.start_offset_minutes = e.end_offset_minutes = -300;
                }
                // The innermost braces are name and value pairs, giving an array of one object.
                // Guest addresses repeat after 500 events.
                e.attendees = db::Json::array({{{"email", "guest" + std::to_string(events % 500) + "@example.com"},
                                                {"name", "Guest"},
                                                {"response_status", "accepted"}}});
                e.insert(db);
                ++events;
            }
        }
        db.commit();
        std::cout << "quorvella-seed-dashboard: " << birthdays << " birthdays, " << events << " events in "
                  << chr::duration_cast<chr::milliseconds>(chr::steady_clock::now() - started).count() << " ms\n";
    } catch (const std::exception& e) {
        std::cerr << "quorvella-seed-dashboard: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
