// quorvella-contacts-bench: the Google Contacts sync at scale against the
// fake Google. On a database seeded by quorvella-seed (persons with one
// address each) it fills the fake's contacts (a share matching persons by
// address, a share by name, the rest new, spread over ten labels), serves the
// application in-process, and measures one sync run of the account and
// /people answering before and while it runs (median and 95th percentile).
//
//   quorvella-contacts-bench [--contacts N] [--quiet] <sqlite-file | postgresql conninfo>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <thread>

#include <httplib.h>

#include "app/application.hpp"
#include "bench_google.hpp"
#include "core/config.hpp"
#include "core/paths.hpp"
#include "fakes/fake_google.hpp"
#include "models/google_account.hpp"
#include "services/app_context.hpp"
#include "services/google/accounts.hpp"
#include "services/google_contacts.hpp"
#include "web/server.hpp"
#include "web/templates.hpp"

using namespace qv;
using nlohmann::json;

using qv::bench::Clock;
using qv::bench::hammer_people;
using qv::bench::Latencies;
using qv::bench::seconds_since;

int main(int argc, char** argv) {
    CLI::App cli{"Google Contacts sync at scale against the fake Google"};
    std::string target;
    int contacts = 25000;
    cli.add_option("database", target, "SQLite file, or a PostgreSQL conninfo, seeded by quorvella-seed")->required();
    bool quiet = false;
    cli.add_option("--contacts", contacts, "saved contacts in the account");
    cli.add_flag("--quiet", quiet, "sync without requests to /people meanwhile");
    CLI11_PARSE(cli, argc, argv);

    try {
        // Declared before the context and the server, so it is destroyed last and can answer them
        // until they are gone.
        qv::testing::FakeGoogle google;
        auto context = qv::bench::bench_context(target, google);
        auto& ctx = *context;

        struct Known {
            std::string first, last, email;
        };
        std::vector<Known> known;
        {
            auto db = ctx.session();
            app::prepare_schema(db);
            db.commit();
            // The join gives one row per address: a person with two addresses is listed twice, and
            // one without any is left out. Missing names are replaced by "A" and "B" so that every
            // contact built from a row has both parts.
            for (const auto& r : db.query("SELECT p.first_name, p.last_name, e.email FROM persons p "
                                          "JOIN person_emails e ON e.person_id = p.id"))
                known.push_back(
                    {r.opt<std::string>(0).value_or("A"), r.opt<std::string>(1).value_or("B"), r.get<std::string>(2)});
            // Stops here because the random picks below need at least one entry to choose from.
            if (known.empty()) throw std::runtime_error("the database holds no persons: seed it with quorvella-seed");
            std::printf("%zu persons with addresses\n", known.size());
        }

        const std::string me = "bench@example.com";
        std::vector<std::string> groups;
        // The fake returns a name for each label, and the contacts' memberships refer to the
        // labels by it.
        for (int i = 0; i < 10; ++i) groups.push_back(google.add_contact_group(me, "Label " + std::to_string(i)));
        // A fixed seed repeats the same picks on the same data, so runs can be compared.
        std::mt19937_64 rng(11);
        std::uniform_int_distribution<std::size_t> pick(0, known.size() - 1);
        for (int i = 0; i < contacts; ++i) {
            std::string given, family, email;
            // The last digit of the number decides the kind. Of 25000 contacts, 10000 carry a
            // known address, 2500 a known name with a new address, and 12500 are new. Picks can
            // repeat, so several contacts may share one person's address.
            if (i % 10 < 4) {  // an existing person's address
                const auto& k = known[pick(rng)];
                given = k.first;
                family = k.last;
                email = k.email;
            } else if (i % 10 == 4) {  // an existing person's name, a new address
                const auto& k = known[pick(rng)];
                given = k.first;
                family = k.last;
                email = "new" + std::to_string(i) + "@contacts.example";
            } else {
                // Given names are unique, while family names repeat after 997 numbers, so many new
                // persons share a last name.
                given = "Contact" + std::to_string(i);
                family = "Newperson" + std::to_string(i % 997);
                email = "contact" + std::to_string(i) + "@contacts.example";
            }
            // The label depends on the same last digit as the kind, so labels 0 to 3 hold only
            // address matches, label 4 only name matches, and 5 to 9 only new persons. Phone
            // numbers differ for every contact.
            json p = {
                {"names",
                 json::array({{{"displayName", given + " " + family}, {"givenName", given}, {"familyName", family}}})},
                {"emailAddresses", json::array({{{"value", email}, {"type", "work"}}})},
                {"phoneNumbers", json::array({{{"value", "+1 555 " + std::to_string(1000000 + i)}}})},
                {"memberships",
                 json::array({{{"contactGroupMembership", {{"contactGroupResourceName", groups[i % 10]}}}}})}};
            google.add_contact(me, std::move(p));
        }

        // Constructed once the contacts are in place, and it returns only after the start-up
        // e-mail sync is done and that job removed. Its destructor stops the server and the
        // context, also when an exception leaves this block.
        qv::bench::BenchServer server(ctx);

        auto account = qv::bench::store_fake_account(ctx, google, me);

        {
            // The timer only raises the flag after three seconds, while the requests run on this
            // thread. The last request is finished before the loop sees the flag.
            std::atomic<bool> stop{false};
            std::thread timer([&] {
                std::this_thread::sleep_for(std::chrono::seconds(3));
                stop = true;
            });
            auto idle = hammer_people(server.port(), stop);
            timer.join();
            std::printf("/people, idle: %zu requests, median %.1f ms, 95th percentile %.1f ms\n", idle.ms.size(),
                        idle.at(0.5), idle.at(0.95));
        }

        // These are written by the sync thread and read here only after the join, so they need no
        // lock. The flag is atomic because both threads use it at the same time.
        services::ContactsSyncResult result;
        double secs = 0;
        Latencies during;
        std::string failure;
        {
            std::atomic<bool> stop{false};
            std::thread sync([&] {
                const auto t = Clock::now();
                // An exception leaving a thread function would end the process, so its message is
                // kept and thrown again on the main thread after the join.
                try {
                    auto db = ctx.session();
                    result = services::get_contacts_service(ctx, db).sync_contacts(account.id);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                // Time and flag are set after the catch, on success and failure alike. If a failed
                // sync left the flag down, the request loop would go on for ever.
                secs = seconds_since(t);
                stop = true;
            });
            // With --quiet this stays empty, and the last line then reports 0 requests and 0.0 ms.
            if (!quiet) during = hammer_people(server.port(), stop);
            sync.join();
        }
        if (!failure.empty()) throw std::runtime_error("sync failed: " + failure);
        std::printf("contacts sync: %lld fetched, %lld created, %lld matched, %lld updated, in %.2f s\n",
                    result.contacts_fetched, result.contacts_created, result.contacts_matched, result.contacts_updated,
                    secs);
        std::printf("/people during the sync: %zu requests, median %.1f ms, 95th percentile %.1f ms\n",
                    during.ms.size(), during.at(0.5), during.at(0.95));

        // No explicit stop is needed, as leaving the block destroys the server before the context
        // and the fake.
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "quorvella-contacts-bench: " << e.what() << "\n";
        return 1;
    }
}
