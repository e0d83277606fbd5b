// quorvella-calendar-bench: the calendar at scale against the fake Google. On
// an empty or used database it adds persons with one address each, fills the
// fake's calendar with meetings of the last 30 days (two known attendees, one
// stranger and the owner each), serves the application in-process and measures:
//   - the 30-day sync (fetch of every meeting, pending contacts),
//   - the same sync again (every row known and unchanged),
//   - the automatic interactions of those meetings,
//   - GET /calendar/month-view and /calendar/week-view (median of 20).
//
//   quorvella-calendar-bench [--events N] [--persons N] <sqlite-file | postgresql conninfo>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <span>
#include <thread>

#include <httplib.h>

#include "app/application.hpp"
#include "core/config.hpp"
#include "core/paths.hpp"
#include "db/statements.hpp"
#include "fakes/fake_google.hpp"
#include "models/calendar_event.hpp"
#include "services/app_context.hpp"
#include "services/calendar_service.hpp"
#include "services/google/accounts.hpp"
#include "web/server.hpp"
#include "web/templates.hpp"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sends the requests one after another over the caller's client and picks the middle of the sorted
// times. For an even count that is the upper of the two middle values: with n = 20 it is index 10,
// the 11th smallest. n must be at least 1.
double median_ms(httplib::Client& http, const std::string& path, int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        const auto t = Clock::now();
        auto r = http.Get(path);
        // A failed request ends the benchmark instead of adding a misleadingly short time to the
        // samples.
        if (!r || r->status != 200) throw std::runtime_error(path + " failed");
        ms.push_back(seconds_since(t) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Calendar synchronisation at scale against the fake Google"};
    std::string target;
    int events = 10000, persons = 5000;
    cli.add_option("database", target, "SQLite file, or a PostgreSQL conninfo")->required();
    cli.add_option("--events", events, "meetings in the calendar over the last 30 days");
    cli.add_option("--persons", persons, "persons to add (one address each)");
    CLI11_PARSE(cli, argc, argv);

    try {
        // An equals sign marks a conninfo of key=value pairs, anything else is opened as a SQLite
        // file.
        const bool postgresql = target.find('=') != std::string::npos;
        auto engine =
            std::shared_ptr<db::Engine>(postgresql ? db::Engine::postgresql(target) : db::Engine::sqlite(target));
        // Declared before the context, so it is destroyed after it and outlives whatever in the
        // context still talks to it.
        qv::testing::FakeGoogle google;
        core::QuorvellaConfig config;
        // The fake fills in its own settings, which has to happen before the store is built from
        // this config.
        google.configure(config);
        // Each run makes a new key, and the account further down is created with the context's
        // encryption. An account row left by an earlier run was made under another key, which is
        // one reason it is replaced.
        config.encryption_key = core::generate_encryption_key();
        config.check_for_updates = false;
        config.backup_enabled = false;
        auto store = std::make_shared<core::ConfigStore>(config);
        services::AppContextOptions options;
        options.engine = engine;
        services::AppContext ctx(store, options);

        // Kept outside the block below, because the meetings draw their known attendees from it
        // after the session has closed.
        std::vector<std::string> addresses;
        {
            auto db = ctx.session();
            app::prepare_schema(db);
            db.commit();
            // The chunk helper works on a span, so the person numbers are laid out in a vector
            // first.
            std::vector<int> numbers(persons);
            for (int i = 0; i < persons; ++i) numbers[i] = i;
            const auto now = db::utc_now();
            // Each call handles up to 100 persons and builds two statements side by side, with 4
            // values a person in the first and 6 in the second.
            db::for_each_chunk(
                std::span<const int>(numbers),
                [&](std::span<const int> chunk) {
                    std::string people = "INSERT INTO persons (id, full_name, first_name, last_name) VALUES ";
                    std::string mails =
                        "INSERT INTO person_emails (id, person_id, email, label, is_primary, created_at) VALUES ";
                    db::Params p1, p2;
                    for (std::size_t i = 0; i < chunk.size(); ++i) {
                        const auto id = db::Uuid::new_v4();
                        const auto n = std::to_string(chunk[i]);
                        // `i` starts again at zero in every chunk, so the first tuple of each
                        // statement goes without a comma.
                        people += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
                        p1.insert(p1.end(), {id, "Person " + n, std::string("Person"), n});
                        mails += i ? ", (?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?)";
                        // Part of the person's id goes into the address, so that a second run on
                        // the same database makes different addresses although the numbers start
                        // at 0 again.
                        const auto address = "person" + n + "." + id.str().substr(0, 8) + "@bench.example";
                        p2.insert(p2.end(), {db::Uuid::new_v4(), id, address, std::string("work"), true, now});
                        addresses.push_back(address);
                    }
                    // Persons go in before the addresses that refer to them.
                    db.exec(people, p1);
                    db.exec(mails, p2);
                },
                100);
            // Committed here so that the sessions opened later for the sync and the pages can see
            // these persons.
            db.commit();
            std::printf("%d persons added\n", persons);
        }

        // The meetings: one every few minutes over the last 30 days, in New York time.
        const std::string me = "bench@example.com";
        // The fixed seed gives the same sequence of picks in every run, which keeps runs
        // comparable.
        std::mt19937_64 rng(11);
        // Both bounds are inclusive, hence the last index and not the size.
        std::uniform_int_distribution<std::size_t> pick(0, addresses.size() - 1);
        const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
        // With 10000 events the step is 259.2 seconds, a little over four minutes. It is computed
        // in whole microseconds.
        const auto step = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::days(30)) / events;
        for (int i = 0; i < events; ++i) {
            // The first meeting starts 30 days ago and the last one step before now. As each lasts
            // 30 minutes, neighbours overlap at the default count, and the last six are still
            // going on at `now`.
            const auto start = now - std::chrono::days(30) + step * i;
            // The two known attendees are drawn independently and may be the same person.
            // Strangers repeat after 2000 meetings, so 10000 meetings bring 2000 unknown addresses
            // with five meetings each, not 10000.
            nlohmann::json attendees =
                nlohmann::json::array({{{"email", me}, {"self", true}},
                                       {{"email", addresses[pick(rng)]}},
                                       {{"email", addresses[pick(rng)]}, {"responseStatus", "accepted"}},
                                       {{"email", "stranger" + std::to_string(i % 2000) + "@elsewhere.example"},
                                        {"displayName", "Stranger"}}});
            // Meetings are filed under the same address the account is stored with later, which is
            // how the sync comes to find them. Every third one, starting with the first, has a
            // link as its location and the others a room.
            google.add_calendar_event(
                me, {{"id", "bench-" + std::to_string(i)},
                     {"summary", "Meeting " + std::to_string(i)},
                     {"location", i % 3 ? "Room 4" : "https://meet.google.com/abc"},
                     {"start", {{"dateTime", models::format_offset_instant(start, -300)}}},
                     {"end", {{"dateTime", models::format_offset_instant(start + std::chrono::minutes(30), -300)}}},
                     {"attendees", attendees}});
        }

        web::set_templates(std::make_unique<web::Templates>(core::templates_dir()));
        auto application = app::create_app(ctx);
        web::ServerOptions server_options;
        server_options.port = 0;
        server_options.static_dir = core::static_dir();
        web::Server server(*application, server_options);
        // Binding comes before the thread starts, so a failure can throw while there is nothing to
        // join.
        if (!server.bind()) throw std::runtime_error("cannot bind a port");
        std::thread serving([&] { server.run(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The start-up run of the e-mail job is waited for first and the job removed afterwards,
        // so that it neither overlaps the timings nor comes round again. The account is stored
        // only after that.
        ctx.scheduler().wait_for_runs("email_sync", 1);
        ctx.scheduler().remove_job("email_sync");

        {
            const auto tokens = google.issue_tokens(me);
            services::google::GoogleCredentials c;
            c.token = tokens.access_token;
            c.refresh_token = tokens.refresh_token;
            c.token_uri = google.base_url() + "/token";
            c.client_id = qv::testing::FakeGoogle::kClientId;
            c.client_secret = qv::testing::FakeGoogle::kClientSecret;
            c.scopes = services::google::ALL_SCOPES;
            auto db = ctx.session();
            // A used database may still hold this address from an earlier run. The old row goes
            // and the new one comes in under a single commit.
            db.exec("DELETE FROM google_accounts WHERE email = ?", {me});
            auto account = services::google::create_with_credentials(ctx.encryption(), me, c);
            account.insert(db);
            db.commit();
        }

        // Both passes make the same call in a session of their own. The difference between the two
        // times is what storing new rows costs over recognising known ones.
        for (const char* pass : {"first", "again"}) {
            auto db = ctx.session();
            // The clock starts after the session is opened, so only the service's work is counted.
            const auto t = Clock::now();
            const auto r = services::get_calendar_service(ctx, db).sync_past_events(30);
            std::printf("30-day sync (%s): %s in %.2f s\n", pass, r.dump().c_str(), seconds_since(t));
        }
        {
            // This has to follow the sync, since it works on the meetings that the sync has
            // stored.
            auto db = ctx.session();
            const auto t = Clock::now();
            const auto r = services::get_calendar_service(ctx, db).auto_create_interactions(30);
            std::printf("automatic interactions: %s in %.2f s\n", r.dump().c_str(), seconds_since(t));
        }

        httplib::Client http("127.0.0.1", server.port());
        http.set_keep_alive(true);
        // Allows a slow page on a large calendar up to a minute, so that it is measured and not
        // reported as failed.
        http.set_read_timeout(std::chrono::seconds(60));
        // The pages are timed last, with the meetings and their interactions already in the
        // database.
        std::printf("GET /calendar/month-view: median %.1f ms\n", median_ms(http, "/calendar/month-view", 20));
        std::printf("GET /calendar/week-view: median %.1f ms\n", median_ms(http, "/calendar/week-view", 20));
        std::printf("GET /calendar/today: median %.1f ms\n", median_ms(http, "/calendar/today", 20));

        // Serving ends first and its thread is joined, and only then is the context stopped that
        // the requests were using.
        server.stop();
        serving.join();
        ctx.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvella-calendar-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
