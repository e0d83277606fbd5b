// Writing long JSON answers, without a database: 10,000 tasks as the task
// list answers them.
//
//   quorvella-bench --benchmark_filter=JsonWriter
//
// TaskListDirect is the answer's own path (each column written straight into
// the buffer); TaskListTree builds the JSON tree of the same list and dumps
// it (what an answer built as a tree costs); TextEscaping and TreeDump compare
// the writer with the library's dump on texts and on one tree.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "db/json_text.hpp"
#include "models/task.hpp"
#include "models/task_schemas.hpp"

using namespace qv;

namespace {

std::vector<models::Task> sample_tasks(std::size_t n) {
    std::mt19937_64 gen(20261227);
    const auto today = *db::parse_date("2026-12-27");
    std::vector<models::Task> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto& t = out[i];
        t.id = db::Uuid::new_v4();
        t.task_list_id = db::Uuid::new_v4();
        t.title = "Review the quarterly numbers #" + std::to_string(i);
        if (i % 2) t.notes = "Ask for the latest figures first.\nSee the thread from last week.";
        if (i % 3) t.due_date = today + std::chrono::days(static_cast<int>(gen() % 700) - 350);
        if (i % 5 == 0) t.due_time = db::Time{std::chrono::seconds(9 * 3600 + 30 * 60)};
        if (i % 4 == 0) t.estimated_minutes = 90;
        if (i % 7 == 0) {
            t.person_id = db::Uuid::new_v4();
            t.person_name = "Zoë Müller";
        }
        t.task_list_name = "Work";
        t.sort_order = static_cast<long long>(i);
        t.created_at = db::utc_now();
        t.updated_at = t.created_at;
        if (i % 4 == 0) t.completed_at = t.created_at;
        t.today = today;
    }
    return out;
}

const std::vector<models::Task>& tasks() {
    static const auto t = sample_tasks(10000);
    return t;
}

// A text of mostly plain letters with a few escapes and non-ASCII letters.
const std::string& mixed_text() {
    static const std::string t = [] {
        std::string s;
        for (int i = 0; i < 2000; ++i) s += i % 10 == 0 ? "Zoë said \"yes\"\n" : "plain words of a note ";
        return s;
    }();
    return t;
}

void JsonWriter_TaskListDirect(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = models::schemas::TaskResponse().dump(tasks());
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(JsonWriter_TaskListDirect)->Unit(benchmark::kMillisecond);

void JsonWriter_TaskListTree(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text =
            models::schemas::TaskResponse().to_json(tasks()).dump(-1, ' ', false, db::Json::error_handler_t::replace);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(JsonWriter_TaskListTree)->Unit(benchmark::kMillisecond);

void JsonWriter_TreeDump(benchmark::State& state) {
    const auto tree = models::schemas::TaskResponse().to_json(tasks());
    const bool library = state.range(0) == 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        if (library)
            text = tree.dump(-1, ' ', false, db::Json::error_handler_t::replace);
        else
            db::append_json(text, tree);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel(library ? "library dump" : "append_json");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(JsonWriter_TreeDump)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void JsonWriter_TextEscaping(benchmark::State& state) {
    const bool library = state.range(0) == 0;
    const db::Json value(mixed_text());
    for (auto _ : state) {
        std::string text;
        if (library)
            text = value.dump(-1, ' ', false, db::Json::error_handler_t::replace);
        else
            db::append_json_text(text, mixed_text());
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel(library ? "library dump" : "append_json_text");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mixed_text().size()));
}
BENCHMARK(JsonWriter_TextEscaping)->Arg(0)->Arg(1);

}  // namespace
