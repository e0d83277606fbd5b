#pragma once
// Internal to src/db: what session.cpp and sqlite_raw.cpp share. SOCI's
// SQLite header wraps <sqlite3.h> in a namespace of its own, so raw SQLite
// calls live in sqlite_raw.cpp and reach the connection through its handle.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "db/session.hpp"

namespace qv::db::detail {

void configure_sqlite_once();
// Registers qv_fold and switches on extended result codes; `handle` is the sqlite3*.
bool register_sqlite_functions(void* handle);
DatabaseError::Kind sqlite_error_kind(int extended_code);

// A parameter in the form it is bound in: null, an integer, a double or text.
using Bound = std::variant<std::monostate, long long, double, std::string>;
Bound bound_form(const Value& v, Backend backend);

// Runs `sql` (placeholders numbered in order of appearance) on the SQLite
// connection `handle` with `params` bound, handing every result row to
// `sink` (one Row, refilled for each); returns the number of rows a writing
// statement changed. Throws DatabaseError (`broken` is set when the
// connection is unusable).
long long sqlite_query(void* handle, const std::string& sql, const Params& params, const RowSink& sink, bool& broken);

// Fills rows for the readers: the row keeps its cells' storage from one row
// to the next unless the sink moved it away.
struct RowBuilder {
    static void start(Row& r, const std::shared_ptr<const std::vector<std::string>>& names, Backend backend,
                      std::size_t columns) {
        if (r.names_ != names) r.names_ = names;
        r.backend_ = backend;
        r.cells_.resize(columns);
    }
    static void set(Row& r, std::size_t i, const char* text, std::size_t size) {
        auto& c = r.cells_[i];
        if (c)
            c->assign(text, size);
        else
            c.emplace(text, size);
    }
    static void set_null(Row& r, std::size_t i) { r.cells_[i].reset(); }
};

}  // namespace qv::db::detail
