// quorvella-ai-chat-bench: the AI chat page and its aggregates at scale. It
// fills a database with conversations (every third about a person, every
// third about an organization) and their messages with token counts, serves
// the application in-process and measures GET /ai-chat, /ai-chat/usage and
// /ai-chat/suggestions/pending-count (median and 95th percentile).
//
//   quorvella-ai-chat-bench [--conversations N] [--messages N] [--requests N] <sqlite-file | postgresql conninfo>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <httplib.h>

#include "app/application.hpp"
#include "core/config.hpp"
#include "core/paths.hpp"
#include "services/app_context.hpp"
#include "web/server.hpp"
#include "web/templates.hpp"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

// Rows in statements of `per` rows each.
void insert_rows(db::Session& db, const std::string& head, const std::string& one, std::size_t count, std::size_t per,
                 const std::function<void(std::size_t, db::Params&)>& row) {
    // The step is the batch size, so 450 rows at 200 per statement go out as 200, 200 and 50, and
    // a count of zero runs no statement at all.
    for (std::size_t first = 0; first < count; first += per) {
        std::string sql = head;
        db::Params params;
        // The callback gets the index over all rows, not the position within the batch, so callers
        // can use it directly on their own vectors. It must append exactly as many values as `one`
        // has placeholders, in the order of the column list in `head`.
        for (std::size_t i = first; i < std::min(count, first + per); ++i) {
            // The comparison is with `first`, not with zero, because each batch starts a new
            // statement whose first tuple must not follow a comma.
            sql += i == first ? one : ", " + one;
            row(i, params);
        }
        db.exec(sql, params);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"The AI chat page and its aggregates at scale"};
    std::string target;
    int conversations = 1000, messages = 100000, requests = 50;
    cli.add_option("database", target, "SQLite file, or a PostgreSQL conninfo")->required();
    cli.add_option("--conversations", conversations, "conversations to store");
    cli.add_option("--messages", messages, "messages to store, spread over the conversations");
    cli.add_option("--requests", requests, "requests per route");
    // On bad arguments or --help this macro returns from main with CLI11's exit code, so nothing
    // below runs, and no database is opened.
    CLI11_PARSE(cli, argc, argv);
    try {
        // An equals sign marks a conninfo of key=value pairs. A SQLite path that contains one
        // would be taken for PostgreSQL too.
        const bool postgresql = target.find('=') != std::string::npos;
        auto engine =
            std::shared_ptr<db::Engine>(postgresql ? db::Engine::postgresql(target) : db::Engine::sqlite(target));
        core::QuorvellaConfig config;
        // Release checks and backups are off so that neither runs beside the timed requests.
        config.check_for_updates = false;
        config.backup_enabled = false;
        auto store = std::make_shared<core::ConfigStore>(config);
        services::AppContextOptions options;
        options.engine = engine;
        services::AppContext ctx(store, options);
        {
            auto db = ctx.session();
            app::prepare_schema(db);
            db.commit();
            // A rerun with the same number finds enough messages and goes straight to measuring.
            // Otherwise a whole new set is added, not just the difference: with 40000 stored and
            // 100000 asked for, the table ends up with 140000.
            if (db.scalar<long long>("SELECT COUNT(*) FROM ai_messages") < messages) {
                const auto t = Clock::now();
                std::vector<db::Uuid> persons, orgs, ids;
                // The extra one covers the remainder, since conversations look up index i / 3. For
                // 1000 conversations this makes 334 persons, and conversation 999 uses the last of
                // them, number 333.
                for (int i = 0; i < conversations / 3 + 1; ++i) {
                    persons.push_back(db::Uuid::new_v4());
                    orgs.push_back(db::Uuid::new_v4());
                }
                const auto now = db::utc_now();
                insert_rows(db, "INSERT INTO persons (id, full_name, created_at, updated_at) VALUES ", "(?, ?, ?, ?)",
                            persons.size(), 200, [&](std::size_t i, db::Params& p) {
                                p.insert(p.end(), {persons[i], "Person " + std::to_string(i), now, now});
                            });
                insert_rows(db, "INSERT INTO organizations (id, name, org_type, created_at, updated_at) VALUES ",
                            "(?, ?, ?, ?, ?)", orgs.size(), 200, [&](std::size_t i, db::Params& p) {
                                p.insert(p.end(), {orgs[i], "Organization " + std::to_string(i), std::string("other"),
                                                   now, now});
                            });
                // The ids are made before any insert because the messages further down pick their
                // conversation from this same vector.
                for (int i = 0; i < conversations; ++i) ids.push_back(db::Uuid::new_v4());
                const char* providers[] = {"anthropic", "openai", "google"};
                // Conversations come after the persons and organizations whose ids they hold, and
                // before the messages that hold theirs.
                insert_rows(db,
                            "INSERT INTO ai_conversations (id, person_id, organization_id, title, provider_name, "
                            "created_at, updated_at) VALUES ",
                            "(?, ?, ?, ?, ?, ?, ?)", ids.size(), 100, [&](std::size_t i, db::Params& p) {
                                // Each conversation is one second older than the one before, so
                                // number 0 is the newest and no two share a time.
                                const auto at = now - std::chrono::seconds(i);
                                // Conversation 3 gets person 1, conversation 4 gets organization 1
                                // and conversation 5 gets neither. The provider follows the same
                                // remainder, so those about a person all name the first provider
                                // and those about an organization the second.
                                p.insert(p.end(),
                                         {ids[i], i % 3 == 0 ? db::Value(persons[i / 3]) : db::Value(),
                                          i % 3 == 1 ? db::Value(orgs[i / 3]) : db::Value(),
                                          "Research " + std::to_string(i), std::string(providers[i % 3]), at, at});
                            });
                insert_rows(db,
                            "INSERT INTO ai_messages (id, conversation_id, role, content, tokens_in, tokens_out, "
                            "created_at) VALUES ",
                            "(?, ?, ?, ?, ?, ?, ?)", static_cast<std::size_t>(messages), 100,
                            [&](std::size_t i, db::Params& p) {
                                // Even rows are questions without token counts, odd rows are
                                // answers with both. Row 101 gets 901 tokens in and 131 out.
                                // Messages go round the conversations in turn, and their times
                                // rise by one microsecond a row, which gives them a definite
                                // order.
                                const bool user = i % 2 == 0;
                                p.insert(p.end(), {db::Uuid::new_v4(), ids[i % ids.size()],
                                                   std::string(user ? "user" : "assistant"),
                                                   std::string(user ? "What is new?" : "Here is what I found."),
                                                   user ? db::Value() : db::Value(static_cast<long long>(900 + i % 50)),
                                                   user ? db::Value() : db::Value(static_cast<long long>(120 + i % 30)),
                                                   now + std::chrono::microseconds(i)});
                            });
                // One commit covers all four tables, and it comes before the server starts reading
                // them.
                db.commit();
                std::printf("stored %d conversations and %d messages in %.1f s\n", conversations, messages,
                            std::chrono::duration<double>(Clock::now() - t).count());
            }
        }
        web::set_templates(std::make_unique<web::Templates>(core::templates_dir()));
        auto application = app::create_app(ctx);
        web::ServerOptions server_options;
        // Port 0 lets the system choose a free port, so the real number has to be read from the
        // server once it is bound.
        server_options.port = 0;
        server_options.static_dir = core::static_dir();
        web::Server server(*application, server_options);
        // Binding happens before the thread exists, so a failure here can throw with no running
        // thread left to join.
        if (!server.bind()) throw std::runtime_error("cannot bind a port");
        // The serving thread takes up run() until stop() is called, and it uses `server` by
        // reference, so it has to be joined before `server` goes out of scope.
        std::thread serving([&] { server.run(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        httplib::Client http("127.0.0.1", server.port());
        // One connection is reused for the requests, which keeps the cost of connecting out of
        // most samples.
        http.set_keep_alive(true);
        for (const char* path : {"/ai-chat", "/ai-chat/usage", "/ai-chat/suggestions/pending-count"}) {
            std::vector<double> ms;
            for (int i = 0; i < requests; ++i) {
                const auto t = Clock::now();
                auto r = http.Get(path);
                // The sample is taken before the status check and covers the whole exchange, body
                // included. The first request counts like the others, as there is no warm-up.
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                // The result is empty when no answer came, so it must be tested before its status
                // is read.
                if (!r || r->status != 200) throw std::runtime_error(std::string(path) + " failed");
            }
            std::sort(ms.begin(), ms.end());
            // Both figures are picked from the sorted samples without interpolation. With 50
            // requests they are indexes 25 and 47, the 26th and 48th smallest times.
            std::printf("%-36s median %.1f ms, 95th percentile %.1f ms\n", path, ms[ms.size() / 2],
                        ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
        }
        // The order matters: stop() lets run() return, the join waits for that, and the context
        // stops only when the serving thread no longer uses it.
        server.stop();
        serving.join();
        ctx.stop();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvella-ai-chat-bench: %s\n", e.what());
        return 1;
    }
}
