// The settings page's tags tab taken apart: the tag lists with their usage
// counts (the SQL aggregates), the whole page context, and rendering it.
// Runs on a SQLite file that quorvella-seed and quorvella-seed-settings
// filled, named by QV_SETTINGS_BENCH_DB (skipped without it):
//
//   QV_SETTINGS_BENCH_DB=/tmp/seeded.db build/quorvella-bench --benchmark_filter=SettingsPage
//
// bench/settings_load.sh measures the page over HTTP.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "core/paths.hpp"
#include "db/session.hpp"
#include "routers/settings_page.hpp"
#include "services/app_context.hpp"
#include "services/settings_hub.hpp"
#include "web/templates.hpp"

using namespace qv;

namespace {

db::Engine* engine() {
    static std::unique_ptr<db::Engine> e = [] {
        const char* file = std::getenv("QV_SETTINGS_BENCH_DB");
        return file ? db::Engine::sqlite(file) : nullptr;
    }();
    return e.get();
}

// The page's sources are left empty here, so the context is only passed on.
services::AppContext& app() {
    static services::AppContext ctx(std::make_shared<core::ConfigStore>(core::QuorvellaConfig{}));
    return ctx;
}

bool ready(benchmark::State& state) {
    if (engine()) return true;
    state.SkipWithError("set QV_SETTINGS_BENCH_DB to a seeded SQLite file");
    return false;
}

void SettingsPage_TagUsage(benchmark::State& state) {
    if (!ready(state)) return;
    db::Session db(*engine());
    for (auto _ : state) {
        auto tags = services::get_settings_hub_service(db).tags(services::TagSort::name, false);
        benchmark::DoNotOptimize(tags);
    }
}
BENCHMARK(SettingsPage_TagUsage)->Unit(benchmark::kMillisecond);

void SettingsPage_TagsTabContext(benchmark::State& state) {
    if (!ready(state)) return;
    db::Session db(*engine());
    routers::SettingsQuery q;
    q.tab = "tags";
    const routers::SettingsPageSources sources;
    for (auto _ : state) {
        auto ctx = routers::settings_page_context(app(), db, q, sources);
        benchmark::DoNotOptimize(ctx);
    }
}
BENCHMARK(SettingsPage_TagsTabContext)->Unit(benchmark::kMillisecond);

void SettingsPage_TagsTabRender(benchmark::State& state) {
    if (!ready(state)) return;
    db::Session db(*engine());
    routers::SettingsQuery q;
    q.tab = "tags";
    auto ctx = routers::settings_page_context(app(), db, q, {});
    ctx["request"] = {{"path", "/settings"}, {"query", web::Json::object()}};
    const web::Templates templates(core::templates_dir());
    for (auto _ : state) {
        auto html = templates.render("settings/index.html", ctx);
        benchmark::DoNotOptimize(html);
    }
}
BENCHMARK(SettingsPage_TagsTabRender)->Unit(benchmark::kMillisecond);

}  // namespace
