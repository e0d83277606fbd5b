// Raw SQLite C calls live here: SOCI's SQLite header wraps <sqlite3.h> in a
// namespace of its own, so the two cannot share a file.
#include <sqlite3.h>

#include <mutex>

namespace qv::db::detail {

void configure_sqlite_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Debian's build counts every allocation under a global mutex otherwise,
        // which serialises concurrent readers.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    });
}

}  // namespace qv::db::detail
