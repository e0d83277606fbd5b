// quorvella-gmail-bench: Gmail synchronisation at scale against the fake
// Google. On a database seeded by quorvella-seed (persons with one address
// each) it adds a second address to every other person, fills the fake's
// mailbox with messages from and to those addresses, serves the application
// in-process, and measures:
//   - a full synchronisation of every message (stored and linked),
//   - /people answering while it runs (median and 95th percentile),
//   - an incremental synchronisation of newly arrived messages.
//
//   quorvella-gmail-bench [--messages N] [--incremental N] <sqlite-file | postgresql conninfo>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <span>
#include <thread>

#include <httplib.h>

#include "app/application.hpp"
#include "bench_google.hpp"
#include "core/config.hpp"
#include "core/paths.hpp"
#include "db/statements.hpp"
#include "fakes/fake_google.hpp"
#include "models/google_account.hpp"
#include "services/app_context.hpp"
#include "services/google/accounts.hpp"
#include "services/google/gmail_sync.hpp"
#include "web/server.hpp"
#include "web/templates.hpp"

using namespace qv;
using qv::bench::Clock;
using qv::bench::hammer_people;
using qv::bench::Latencies;
using qv::bench::seconds_since;

// Prepares the database and the mailbox, starts the server, then measures three stages in turn:
// /people when idle, /people during the full synchronisation, and the incremental one. The order
// matters, since the incremental stage builds on what the full one stored.
int main(int argc, char** argv) {
    CLI::App cli{"Gmail synchronisation at scale against the fake Google"};
    std::string target;
    int messages = 10000, incremental = 100;
    cli.add_option("database", target, "SQLite file, or a PostgreSQL conninfo, seeded by quorvella-seed")->required();
    cli.add_option("--messages", messages, "messages in the mailbox for the full synchronisation");
    cli.add_option("--incremental", incremental, "new messages for the incremental synchronisation");
    CLI11_PARSE(cli, argc, argv);

    try {
        // An equals sign marks a PostgreSQL conninfo, as in dbname=bench; anything else is opened
        // as an SQLite file, so a file path must not contain one.
        const bool postgresql = target.find('=') != std::string::npos;
        auto engine =
            std::shared_ptr<db::Engine>(postgresql ? db::Engine::postgresql(target) : db::Engine::sqlite(target));
        // Declared before the context, so it is destroyed after it. It has to fill in the
        // configuration before the store below is made from it.
        qv::testing::FakeGoogle google;
        core::QuorvellaConfig config;
        google.configure(config);
        config.encryption_key = core::generate_encryption_key();
        // Update checks and backups would run alongside the measured work and distort the times.
        config.check_for_updates = false;
        config.backup_enabled = false;
        auto store = std::make_shared<core::ConfigStore>(config);
        services::AppContextOptions options;
        options.engine = engine;
        services::AppContext ctx(store, options);

        // A second address for every other person: 150,000 addresses on 100,000 persons.
        std::vector<std::string> addresses;
        {
            auto db = ctx.session();
            app::prepare_schema(db);
            db.commit();
            const auto persons = db.scalar<long long>("SELECT COUNT(*) FROM persons");
            if (persons == 0) throw std::runtime_error("the database holds no persons: seed it with quorvella-seed");
            // Makes the step safe to repeat: 100,000 persons with one address each gain 50,000
            // more, and the next run finds 150,000 and adds nothing. The persons chosen are the
            // first half in order of id.
            if (db.scalar<long long>("SELECT COUNT(*) FROM person_emails") <= persons) {
                const auto t = Clock::now();
                std::vector<db::Uuid> ids;
                for (const auto& r : db.query("SELECT id FROM persons ORDER BY id LIMIT ?", {persons / 2}))
                    ids.push_back(r.get<db::Uuid>(0));
                const auto now = db::utc_now();
                // Inserts many rows per statement, in chunks of 100. Six values a row make 600
                // parameters at most, which keeps each statement within bounds however many
                // persons there are.
                db::for_each_chunk(
                    std::span<const db::Uuid>(ids),
                    [&](std::span<const db::Uuid> chunk) {
                        std::string sql =
                            "INSERT INTO person_emails (id, person_id, email, label, is_primary, created_at) VALUES ";
                        db::Params params;
                        for (std::size_t i = 0; i < chunk.size(); ++i) {
                            // Only the first row goes without a leading comma. The placeholders
                            // must match the six values appended below in number and order.
                            sql += i ? ", (?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?)";
                            params.insert(params.end(), {db::Uuid::new_v4(), chunk[i],
                                                         "alt." + chunk[i].str().substr(0, 13) + "@personal.example",
                                                         "personal", false, now});
                        }
                        db.exec(sql, params);
                    },
                    100);
                db.commit();
                std::printf("added %zu second addresses in %.1f s\n", ids.size(), seconds_since(t));
            }
            // Read back in either case, so that the list also holds second addresses from an
            // earlier run.
            for (const auto& r : db.query("SELECT email FROM person_emails"))
                addresses.push_back(r.get<std::string>(0));
            std::printf("%lld persons, %zu addresses\n", persons, addresses.size());
        }

        // The mailbox: each message from one known address (every tenth from a stranger), to the
        // account's owner and often a known person, sometimes with a known person in Cc.
        const std::string me = "bench@example.com";
        // A fixed seed repeats the same draws in each run, which keeps runs on the same database
        // comparable.
        std::mt19937_64 rng(7);
        // Both ends are included, hence the - 1; the list must hold at least one address.
        std::uniform_int_distribution<std::size_t> pick(0, addresses.size() - 1);
        // Adds n messages numbered from first. The number decides everything but the addresses
        // drawn, so a later call has to continue where the last one ended or ids would repeat.
        auto add = [&](int first, int n) {
            for (int i = first; i < first + n; ++i) {
                qv::testing::FakeGmailMessage m;
                m.id = "msg" + std::to_string(i);
                // Three messages share a thread: 0, 1 and 2 go to thr0, and 3 starts thr1.
                m.thread_id = "thr" + std::to_string(i / 3);
                const auto from =
                    i % 10 == 0 ? "stranger" + std::to_string(i) + "@elsewhere.example" : addresses[pick(rng)];
                m.headers = {{"From", "Someone <" + from + ">"},
                             {"To", i % 2 ? me + ", " + addresses[pick(rng)] : me},
                             {"Subject", "Message " + std::to_string(i)},
                             {"Date", "Tue, 14 Nov 2023 22:13:20 +0000"}};
                // Every fourth message has a Cc whose quoted name contains a comma, so splitting
                // the header at each comma would tear the address apart.
                if (i % 4 == 0) m.headers.emplace_back("Cc", "\"Doe, J.\" <" + addresses[pick(rng)] + ">");
                m.labels = i % 20 ? std::vector<std::string>{"INBOX"} : std::vector<std::string>{"INBOX", "UNREAD"};
                m.snippet = "A short preview of message " + std::to_string(i);
                // Messages lie one minute apart, so message 10 comes 600000 ms after message 0.
                // The LL suffix is needed: as a plain int the product would overflow from message
                // 35792 on.
                m.internal_date_ms = 1700000000000LL + i * 60000LL;
                google.add_message(me, std::move(m));
            }
        };
        add(0, messages);

        // The application on a free port, its own jobs off.
        web::set_templates(std::make_unique<web::Templates>(core::templates_dir()));
        auto application = app::create_app(ctx);
        web::ServerOptions server_options;
        // Port 0 lets the system choose a free one; server.port() supplies the actual number to
        // the measurements.
        server_options.port = 0;
        server_options.static_dir = core::static_dir();
        web::Server server(*application, server_options);
        // Bound on this thread, before the serving thread exists, so a failure can be thrown and
        // reported in the ordinary way.
        if (!server.bind()) throw std::runtime_error("cannot bind a port");
        std::thread serving([&] { server.run(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The start-up sync ran (there was no account yet); no more of them.
        ctx.scheduler().wait_for_runs("email_sync", 1);
        ctx.scheduler().remove_job("email_sync");

        // Stored only after the scheduled job is gone, so the job cannot synchronise this account
        // ahead of the measurement.
        auto account = qv::bench::store_fake_account(ctx, google, me);

        {
            // Three seconds of requests with no synchronisation running give the baseline for the
            // figures taken during the full one.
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

        // The sync thread writes result and full_secs, and this thread reads them only after the
        // join, so they need no lock.
        services::google::SyncResult result;
        double full_secs = 0;
        Latencies during;
        {
            std::atomic<bool> stop{false};
            // The synchronisation runs on its own thread with its own session while this one keeps
            // requesting /people. Setting stop last ends the requests when the work is done, so
            // the latencies cover just that period.
            std::thread sync([&] {
                const auto t = Clock::now();
                auto db = ctx.session();
                result = services::google::get_gmail_sync_service(ctx, db).full_sync(account, messages);
                full_secs = seconds_since(t);
                stop = true;
            });
            during = hammer_people(server.port(), stop);
            sync.join();
        }
        // If errors were empty, at would throw as well, and the handler at the end would still
        // report it and return 1.
        if (!result.success) throw std::runtime_error("full sync failed: " + result.errors.at(0));
        // The table name is pasted into the SQL, so pass only fixed names, as the calls below do.
        auto count = [&](const char* table) {
            auto db = ctx.session();
            return db.scalar<long long>(std::string("SELECT COUNT(*) FROM ") + table);
        };
        std::printf("full sync: %lld messages stored, %lld person links, in %.2f s\n", count("email_messages"),
                    count("email_person_links"), full_secs);
        std::printf("/people during the full sync: %zu requests, median %.1f ms, 95th percentile %.1f ms\n",
                    during.ms.size(), during.at(0.5), during.at(0.95));

        // Continues the numbering: with the defaults these are msg10000 to msg10099, later in time
        // than all earlier messages.
        add(messages, incremental);
        // The clock starts before the session is opened, so that cost is included, as it is in the
        // full synchronisation.
        const auto t = Clock::now();
        {
            auto db = ctx.session();
            result = services::google::get_gmail_sync_service(ctx, db).incremental_sync(account);
        }
        const double incremental_secs = seconds_since(t);
        if (!result.success) throw std::runtime_error("incremental sync failed: " + result.errors.at(0));
        std::printf("incremental sync: %lld new messages in %.3f s\n", result.messages_synced, incremental_secs);

        // The server has to stop first, or the join would wait for run() without end. The context
        // goes last because the application serving those requests uses it.
        server.stop();
        serving.join();
        ctx.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "quorvella-gmail-bench: " << e.what() << "\n";
        return 1;
    }
}
