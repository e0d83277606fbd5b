// Raw SQLite C calls live here: SOCI's SQLite header wraps <sqlite3.h> in a
// namespace of its own, so the two cannot share a file.
#include <sqlite3.h>

#include "db/session.hpp"
#include "db/sqlite_unicode.hpp"

#include <mutex>
#include <string>

namespace qv::db::detail {

void configure_sqlite_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Debian's build counts every allocation under a global mutex otherwise,
        // which serialises concurrent readers.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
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

}  // namespace qv::db::detail
