// Duplicate detection speed.
//
//   QV_DUPLICATES_DB=<sqlite file | postgresql conninfo> quorvella-bench --benchmark_filter=Duplicate
//
// DuplicateDetectors runs both detectors over the given database (seeded by
// quorvella-seed and quorvella-seed-duplicates; bench/duplicates_load.sh does
// all of it); it is skipped without QV_DUPLICATES_DB. SimilarNameBucket groups
// one last-name bucket of nickname-table first names in memory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "db/session.hpp"
#include "services/duplicate_detection.hpp"
#include "services/duplicate_service.hpp"
#include "services/nicknames.hpp"

using namespace qv;

namespace {

// Returns null after marking the benchmark as skipped, so callers must test the result and return
// before their loop.
std::unique_ptr<db::Engine> seeded_engine(benchmark::State& state) {
    const char* target = std::getenv("QV_DUPLICATES_DB");
    // A variable that is set but empty counts as not set.
    if (!target || !*target) {
        state.SkipWithError("set QV_DUPLICATES_DB to a seeded database (bench/duplicates_load.sh)");
        return nullptr;
    }
    const std::string where(target);
    return where.find('=') != std::string::npos ? db::Engine::postgresql(where) : db::Engine::sqlite(where);
}

// Both detectors: the persons' keys loaded, every group found.
void DuplicateDetectors(benchmark::State& state) {
    auto engine = seeded_engine(state);
    if (!engine) return;
    std::size_t exact = 0, similar = 0;
    // The engine is opened once outside the loop, while every pass opens its own session within
    // the measured time. The counts are overwritten, so the counters show the last pass.
    for (auto _ : state) {
        db::Session db(*engine);
        const auto ids = services::get_duplicate_service(db).detect_group_ids();
        exact = ids.exact.size();
        similar = ids.similar.size();
    }
    state.counters["exact_groups"] = static_cast<double>(exact);
    state.counters["similar_groups"] = static_cast<double>(similar);
}
// The fixed count replaces the library's own choice of how often to repeat, which keeps a run over
// a large database short.
BENCHMARK(DuplicateDetectors)->Unit(benchmark::kMillisecond)->Iterations(5);

// Both detectors with what the duplicates page shows of every member.
void DuplicateGroupsForPage(benchmark::State& state) {
    auto engine = seeded_engine(state);
    if (!engine) return;
    std::size_t persons = 0;
    for (auto _ : state) {
        db::Session db(*engine);
        const auto all = services::get_duplicate_service(db).find_all_duplicates();
        // Reset in every pass, or five passes would report five times the members. Persons are
        // summed over groups, so one who is in two groups counts twice.
        persons = 0;
        for (const auto& g : all.exact) persons += g.persons.size();
        for (const auto& g : all.similar) persons += g.persons.size();
    }
    state.counters["members_shown"] = static_cast<double>(persons);
}
BENCHMARK(DuplicateGroupsForPage)->Unit(benchmark::kMillisecond)->Iterations(5);

// Merge-all on a copy of the seeded SQLite file (each group its own transaction).
void DuplicateMergeAll(benchmark::State& state) {
    // A conninfo is turned down here as well, because the benchmark has to copy the database as a
    // file.
    const char* target = std::getenv("QV_DUPLICATES_DB");
    if (!target || !*target || std::string(target).find('=') != std::string::npos) {
        state.SkipWithError("set QV_DUPLICATES_DB to a seeded SQLite file (bench/duplicates_load.sh)");
        return;
    }
    // The process id keeps the copies of benchmarks running at the same time apart.
    const auto copy = std::filesystem::temp_directory_path() / ("qv-merge-all-" + std::to_string(::getpid()) + ".db");
    long long groups = 0, persons = 0;
    for (auto _ : state) {
        // Merging changes the data, so each pass needs a new copy. Copying and opening are kept
        // out of the measured time.
        state.PauseTiming();
        std::filesystem::copy_file(target, copy, std::filesystem::copy_options::overwrite_existing);
        auto engine = db::Engine::sqlite(copy);
        db::Session db(*engine);
        state.ResumeTiming();
        const auto r = services::get_duplicate_service(db).merge_all();
        groups = r.groups_merged;
        persons = r.total_persons_merged;
    }
    // Session and engine belong to the loop body and are closed by now. The two side files of
    // SQLite's write-ahead log may not exist, and removing a missing file is not an error.
    std::filesystem::remove(copy);
    std::filesystem::remove(copy.string() + "-wal");
    std::filesystem::remove(copy.string() + "-shm");
    state.counters["groups"] = static_cast<double>(groups);
    state.counters["persons_merged"] = static_cast<double>(persons);
}
// A single pass, so the figure is one complete merge and not an average.
BENCHMARK(DuplicateMergeAll)->Unit(benchmark::kMillisecond)->Iterations(1);

// Builds its input before the loop and times the grouping alone, without a database. A name listed
// in several rows of the table is in the pool several times and is drawn more often.
void SimilarNameBucket(benchmark::State& state) {
    std::vector<std::string> names;
    for (const auto& row : services::NICKNAME_MAP) {
        names.emplace_back(row.canonical);
        for (auto n : row.nicknames()) names.emplace_back(n);
    }
    // The fixed seed builds the same bucket each time for a given size.
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::size_t> any(0, names.size() - 1);
    std::vector<services::SimilarNameInput> bucket;
    for (long long i = 0; i < state.range(0); ++i) {
        const auto& first = names[any(rng)];
        // Every entry has the same last-name key, which puts them all in one bucket. The full
        // names end in 0, 1 or 2, so number 4 ends in "Nickleby 1".
        bucket.push_back({"nickleby", first, first + " Nickleby " + std::to_string(i % 3)});
    }
    // Excludes no pair, so the grouping has to consider them all.
    const services::ExcludedPair none = [](std::size_t, std::size_t) { return false; };
    std::size_t groups = 0;
    for (auto _ : state) groups = services::group_similar_names(bucket, none).size();
    state.counters["groups"] = static_cast<double>(groups);
}
// The second size is four times the first: a time about four times as long means linear growth,
// about sixteen times means quadratic.
BENCHMARK(SimilarNameBucket)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
