#pragma once
// Multi-row INSERT statements for the seeding tools of the benchmarks.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/session.hpp"

namespace qv::bench {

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

}  // namespace qv::bench
