#pragma once
// The SQL functions and the collation that the schema's text indexes use,
// registered on a SQLite connection: `qv_fold(text)` (core::to_lower_unicode),
// `qv_search_fold(text)` (core::search_fold, what the person and
// organization search indexes hold) and the collation `qv_unicode`
// (core::collate_compare, the name sort indexes). Shared by the program's own
// connections and by the loadable extension that lets the sqlite3 shell (and
// other tools) read and write the database.
//
// Include <sqlite3.h>, or <sqlite3ext.h> with SQLITE_EXTENSION_INIT1 in an
// extension, before this header.
#include <string>
#include <string_view>

#include "core/unicode.hpp"

namespace qv::db::sqlite_unicode {

// The one text argument through `fold`; NULL stays NULL.
template <std::string (*fold)(std::string_view)>
void text_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* text = sqlite3_value_text(argv[0]);
    const auto n = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    if (!text) {
        sqlite3_result_null(ctx);
        return;
    }
    auto folded = fold(std::string_view(reinterpret_cast<const char*>(text), n));
    sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

inline int unicode_collation(void*, int a_size, const void* a, int b_size, const void* b) {
    return core::collate_compare(std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(a_size)),
                                 std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(b_size)));
}

// SQLITE_OK, or the first failure's code.
inline int register_all(sqlite3* db) {
    constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    int rc = sqlite3_create_function_v2(db, "qv_fold", 1, flags, nullptr, text_function<core::to_lower_unicode>,
                                        nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function_v2(db, "qv_search_fold", 1, flags, nullptr, text_function<core::search_fold>,
                                        nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_collation_v2(db, "qv_unicode", SQLITE_UTF8, nullptr, unicode_collation, nullptr);
    return rc;
}

}  // namespace qv::db::sqlite_unicode
