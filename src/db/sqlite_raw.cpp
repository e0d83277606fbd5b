// Raw SQLite C calls live here: SOCI's SQLite header wraps <sqlite3.h> in a
// namespace of its own, so the two cannot share a file.
#include "db/sqlite_raw.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include "db/session.hpp"
#include "db/sqlite_unicode.hpp"

#include <charconv>
#include <memory>
#include <mutex>
#include <string>

#include "core/unicode.hpp"

namespace qv::db::detail {

void configure_sqlite_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Debian's build counts every allocation under a global mutex otherwise,
        // which serialises concurrent readers.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        // A connection belongs to one session at a time and a session to one
        // thread, so the connection's own mutex (taken on every call, every
        // cell read included) guards nothing.
        sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    });
}

// The schema's text functions and collation (db/sqlite_unicode.hpp): a key
// built in C++ equals one built in SQL. Also switches the connection to
// extended result codes, which tell the kind of a constraint failure.
// `handle` is the sqlite3*.
bool register_sqlite_functions(void* handle) {
    auto* db = static_cast<sqlite3*>(handle);
    if (sqlite3_extended_result_codes(db, 1) != SQLITE_OK) return false;
    return sqlite_unicode::register_all(db) == SQLITE_OK;
}

DatabaseError::Kind sqlite_error_kind(int code) {
    using K = DatabaseError::Kind;
    switch (code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_ROWID: return K::unique_violation;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
    // An ON DELETE RESTRICT rule fails as a trigger would (the program's
    // own triggers never raise).
    case SQLITE_CONSTRAINT_TRIGGER: return K::foreign_key_violation;
    case SQLITE_CONSTRAINT_NOTNULL: return K::not_null_violation;
    case SQLITE_CONSTRAINT_CHECK: return K::check_violation;
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB: return K::connection;
    default: return K::other;
    }
}

namespace {

struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

[[noreturn]] void fail(sqlite3* db, const std::string& sql, bool& broken) {
    const int code = sqlite3_extended_errcode(db);
    const auto kind = sqlite_error_kind(code);
    if (kind == DatabaseError::Kind::connection) broken = true;
    throw DatabaseError(kind, fmt::format("{} while running \"{}\"", sqlite3_errmsg(db), sql));
}

// Cell i of the current row into `row`: integers in decimal, reals in their
// shortest exact form (as the rest of the wrapper writes them), text and
// blobs as stored.
void read_cell(sqlite3_stmt* st, int i, Row& row) {
    const auto at = static_cast<std::size_t>(i);
    switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL: RowBuilder::set_null(row, at); return;
    case SQLITE_INTEGER: {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(sqlite3_column_int64(st, i)));
        RowBuilder::set(row, at, buf, static_cast<std::size_t>(r.ptr - buf));
        return;
    }
    case SQLITE_FLOAT: {
        const auto s = fmt::format("{}", sqlite3_column_double(st, i));
        RowBuilder::set(row, at, s.data(), s.size());
        return;
    }
    case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
        RowBuilder::set(row, at, p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
        return;
    }
    default: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        RowBuilder::set(row, at, p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
        return;
    }
    }
}

}  // namespace

long long sqlite_query(void* handle, const std::string& sql, const Params& params, const RowSink& sink, bool& broken) {
    auto* db = static_cast<sqlite3*>(handle);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &raw, nullptr) != SQLITE_OK)
        fail(db, sql, broken);
    std::unique_ptr<sqlite3_stmt, Finalize> st(raw);
    if (!st) return 0;  // only blanks or a comment
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        auto v = bound_form(params[i], Backend::sqlite);
        int rc = SQLITE_OK;
        if (auto* n = std::get_if<long long>(&v))
            rc = sqlite3_bind_int64(st.get(), at, *n);
        else if (auto* d = std::get_if<double>(&v))
            rc = sqlite3_bind_double(st.get(), at, *d);
        else if (auto* t = std::get_if<std::string>(&v))
            rc = sqlite3_bind_text64(st.get(), at, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else
            rc = sqlite3_bind_null(st.get(), at);
        if (rc != SQLITE_OK) fail(db, sql, broken);
    }
    // Counted at the first row: a schema changed by another connection is
    // seen only when the statement steps, which prepares it again.
    int cols = 0;
    std::shared_ptr<std::vector<std::string>> names;
    Row row;
    for (;;) {
        const int rc = sqlite3_step(st.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) fail(db, sql, broken);
        if (!names) {
            cols = sqlite3_column_count(st.get());
            names = std::make_shared<std::vector<std::string>>();
            names->reserve(static_cast<std::size_t>(cols));
            for (int i = 0; i < cols; ++i) {
                const char* name = sqlite3_column_name(st.get(), i);
                names->emplace_back(name ? name : "");
            }
        }
        RowBuilder::start(row, names, Backend::sqlite, static_cast<std::size_t>(cols));
        for (int i = 0; i < cols; ++i) read_cell(st.get(), i, row);
        sink(row);
    }
    return sqlite3_changes64(db);
}

}  // namespace qv::db::detail
