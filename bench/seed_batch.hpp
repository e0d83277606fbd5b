#pragma once
// What the seeding tools of the benchmarks share: the target database,
// multi-row INSERT statements and a random pick from a fixed list.
#include <cstddef>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "db/session.hpp"

namespace qv::bench {

// The database a seeding tool fills: an argument holding '=' is a libpq
// conninfo, anything else a SQLite file (created when missing).
struct SeedTarget {
    bool postgresql = false;
    std::unique_ptr<db::Engine> engine;
};
inline SeedTarget open_seed_target(const std::string& target) {
    SeedTarget t;
    t.postgresql = target.find('=') != std::string::npos;
    db::EngineOptions opts;
    opts.may_create_file = [] { return true; };
    t.engine = t.postgresql ? db::Engine::postgresql(target, opts) : db::Engine::sqlite(target, opts);
    return t;
}
// A session on it with the schema brought up to date, as the server does at
// start, and (SQLite) a page cache large enough that a transaction of tens of
// thousands of rows does not spill mid-way.
inline db::Session prepared_session(SeedTarget& t) {
    db::Session db(*t.engine);
    if (!t.postgresql) db.exec_script("PRAGMA cache_size = -524288");
    app::prepare_schema(db);
    db.commit();
    return db;
}

// Rows of one table written as multi-row INSERT statements.
class Batch {
public:
    Batch(db::Session& db, std::string table, std::vector<std::string_view> columns, std::size_t rows_per_statement)
        : db_(db), columns_(columns.size()), rows_per_statement_(rows_per_statement) {
        head_ = "INSERT INTO " + table + " (";
        row_ = "(";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            head_ += (i ? ", " : "") + std::string(columns[i]);
            row_ += i ? ", ?" : "?";
        }
        head_ += ") VALUES ";
        row_ += ")";
    }
    void add(db::Params row) {
        if (row.size() != columns_) throw std::logic_error("column count");
        for (auto& v : row) params_.push_back(std::move(v));
        if (++rows_ == rows_per_statement_) flush();
        ++total_;
    }
    void flush() {
        if (rows_ == 0) return;
        std::string sql = head_;
        for (std::size_t i = 0; i < rows_; ++i) sql += (i ? ", " : "") + row_;
        db_.exec(sql, params_);
        params_.clear();
        rows_ = 0;
    }
    long long total() const { return total_; }

private:
    db::Session& db_;
    std::size_t columns_, rows_per_statement_;
    std::string head_, row_;
    db::Params params_;
    std::size_t rows_ = 0;
    long long total_ = 0;
};

template <class T, std::size_t N>
const T& pick(std::mt19937_64& rng, const T (&items)[N]) {
    return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

}  // namespace qv::bench
