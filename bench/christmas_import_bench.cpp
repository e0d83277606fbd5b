// Christmas-list service benchmarks over a large contact base.
//
//   QV_BENCH_DB=<file seeded by quorvella-seed> build/quorvella-bench --benchmark_filter=Christmas
//
// The seeded file is copied to a temporary folder first and never changed.
// Without QV_BENCH_DB the benchmarks are skipped. bench/import_christmas_load.sh
// measures the pages and the LinkedIn import through the running server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/application.hpp"
#include "db/session.hpp"
#include "services/christmas_service.hpp"

using namespace qv;
namespace fs = std::filesystem;

namespace {

// A private copy of the seeded database, made once per process.
db::Engine* engine(benchmark::State& state) {
    static std::unique_ptr<db::Engine> e;
    static fs::path copy;
    if (!e) {
        const char* seeded = std::getenv("QV_BENCH_DB");
        if (!seeded || !fs::exists(seeded)) return nullptr;
        copy = fs::temp_directory_path() / ("qv-bench-" + std::to_string(::getpid()) + ".db");
        fs::copy_file(seeded, copy, fs::copy_options::overwrite_existing);
        e = db::Engine::sqlite(copy);
        db::Session s(*e);
        app::prepare_schema(s);
        services::get_christmas_service(s).get_or_create_christmas_tags();
        s.commit();
        std::atexit([] {
            e.reset();
            std::error_code ec;
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix, ec);
        });
    }
    (void)state;
    return e.get();
}

void ChristmasIndexCounts(benchmark::State& state) {
    auto* e = engine(state);
    if (!e) return state.SkipWithError("QV_BENCH_DB is not set");
    for (auto _ : state) {
        db::Session s(*e);
        auto svc = services::get_christmas_service(s);
        benchmark::DoNotOptimize(svc.get_list_counts());
        benchmark::DoNotOptimize(svc.count_unassigned_with_email());
    }
}
BENCHMARK(ChristmasIndexCounts)->Unit(benchmark::kMillisecond);

void ChristmasSuggestionPage(benchmark::State& state) {
    auto* e = engine(state);
    if (!e) return state.SkipWithError("QV_BENCH_DB is not set");
    for (auto _ : state) {
        db::Session s(*e);
        benchmark::DoNotOptimize(services::get_christmas_service(s).suggestions_page(state.range(0), 50));
    }
}
BENCHMARK(ChristmasSuggestionPage)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
