// A loadable SQLite extension with the functions and the collation the
// schema's triggers and indexes use, so that the sqlite3 shell and other
// tools can read and write a Quorvella database:
//   sqlite3 -cmd ".load /path/to/libqv_sqlite_unicode" quorvella.db
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

#include "db/sqlite_unicode.hpp"

extern "C" int sqlite3_extension_init(sqlite3* db, char**, const sqlite3_api_routines* api) {
    SQLITE_EXTENSION_INIT2(api);
    return qv::db::sqlite_unicode::register_all(db);
}
