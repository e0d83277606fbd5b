// quorvella-tasks-bench: Google Tasks at scale against the fake Google. Fills
// the fake with task lists of open tasks (every tenth a subtask, every third
// with a due date), serves the application in-process and measures:
//   - the first pull (every list and task new),
//   - the same pull again (every copy known and unchanged),
//   - a pull after a tenth of the tasks were completed in Google,
//   - the cached view the dashboard reads, and GET /tasks/google/html, the
//     task page's panel of it (medians of 20).
//
//   quorvella-tasks-bench [--lists N] [--tasks N] <sqlite-file | postgresql conninfo>
#include <CLI/CLI.hpp>

#include <cstdio>

#include "bench_google.hpp"
#include "services/tasks_service.hpp"

using namespace qv;

int main(int argc, char** argv) {
    CLI::App cli{"Google Tasks pull at scale against the fake Google"};
    std::string target;
    int lists = 20, tasks = 500;
    cli.add_option("database", target, "SQLite file, or a PostgreSQL conninfo")->required();
    cli.add_option("--lists", lists, "task lists");
    cli.add_option("--tasks", tasks, "open tasks per list");
    CLI11_PARSE(cli, argc, argv);

    try {
        qv::testing::FakeGoogle google;
        auto ctx = bench::bench_context(target, google);
        {
            auto db = ctx->session();
            app::prepare_schema(db);
            db.commit();
        }
        const std::string me = "bench@example.com";
        const auto account = bench::store_fake_account(*ctx, google, me);
        {
            // The pull reads only accounts that granted the Tasks scope.
            auto db = ctx->session();
            db.exec("UPDATE google_accounts SET scopes = ? WHERE id = ?",
                    {db::StringList(services::google::ALL_SCOPES), account.id});
            db.commit();
        }
        for (int l = 0; l < lists; ++l) {
            const auto list = google.add_task_list(me, "List " + std::to_string(l), "bench-list-" + std::to_string(l));
            std::string parent;
            for (int t = 0; t < tasks; ++t) {
                nlohmann::json task{{"id", list + "-t" + std::to_string(t)}, {"title", "Task " + std::to_string(t)}};
                if (t % 3 == 0) task["due"] = "2025-03-" + std::to_string(10 + t % 18) + "T00:00:00.000Z";
                if (t % 10 == 9 && !parent.empty()) task["parent"] = parent;
                if (t % 10 == 0) parent = task["id"];
                google.add_task(me, list, task);
            }
        }
        std::printf("%d lists of %d tasks in the fake\n", lists, tasks);

        auto pull = [&](const char* what) {
            const auto t = bench::Clock::now();
            auto db = ctx->session();
            const auto r = services::get_tasks_service(*ctx, db).sync_google_tasks_to_db();
            std::printf("%-34s %8.2f s  (%lld lists, %lld tasks)\n", what, bench::seconds_since(t), r.lists_synced,
                        r.tasks_synced);
        };
        pull("first pull");
        pull("second pull, nothing changed");
        for (int l = 0; l < lists; ++l)
            for (int t = 0; t < tasks; t += 10)
                google.drop_task(me, "bench-list-" + std::to_string(l),
                                 "bench-list-" + std::to_string(l) + "-t" + std::to_string(t + 5));
        pull("pull after a tenth were completed");

        {
            std::vector<double> view_ms;
            for (int i = 0; i < 20; ++i) {
                const auto t = bench::Clock::now();
                auto db = ctx->session();
                services::get_tasks_service(*ctx, db).get_cached_tasks_by_list();
                view_ms.push_back(bench::seconds_since(t) * 1000);
            }
            std::sort(view_ms.begin(), view_ms.end());
            std::printf("%-34s %8.1f ms (median of 20)\n", "cached view (the dashboard's)",
                        view_ms[view_ms.size() / 2]);
        }
        bench::BenchServer server(*ctx);
        httplib::Client http("127.0.0.1", server.port());
        http.set_keep_alive(true);
        std::vector<double> ms;
        for (int i = 0; i < 20; ++i) {
            const auto t = bench::Clock::now();
            auto r = http.Get("/tasks/google/html");
            if (!r || r->status != 200) throw std::runtime_error("/tasks/google/html failed");
            ms.push_back(bench::seconds_since(t) * 1000);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-34s %8.1f ms (median of 20)\n", "GET /tasks/google/html", ms[ms.size() / 2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
