// Raw SQLite C calls live here: SOCI's SQLite header wraps <sqlite3.h> in a
// namespace of its own, so the two cannot share a file.
#include <sqlite3.h>

#include "core/utf8.hpp"
#include "db/session.hpp"

#include <locale.h>

#include <cwctype>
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

namespace {

// Unicode letter case, whatever the process locale is.
locale_t unicode_ctype() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

using core::append_utf8;

// The text in lower case, every alphabet; bytes that are not well-formed
// UTF-8 are kept as they are.
std::string fold(const unsigned char* s, std::size_t n) {
    std::string out;
    out.reserve(n);
    const locale_t loc = unicode_ctype();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b0 = s[i];
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0 >= 'A' && b0 <= 'Z' ? b0 + ('a' - 'A') : b0));
            ++i;
            continue;
        }
        const std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] >> 6) != 0x2) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (!ok) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        const auto lower = loc ? towlower_l(static_cast<wint_t>(cp), loc) : static_cast<wint_t>(cp);
        append_utf8(out, static_cast<char32_t>(lower));
        i += len;
    }
    return out;
}

void qv_fold(sqlite3_context* ctx, int, sqlite3_value** argv) {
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
    auto folded = fold(text, n);
    sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

// `qv_fold(text)`: the text in lower case for every alphabet, so that
// comparisons ignore letter case beyond ASCII. Also switches the connection
// to extended result codes, which tell the kind of a constraint failure.
// `handle` is the sqlite3*.
bool register_sqlite_functions(void* handle) {
    auto* db = static_cast<sqlite3*>(handle);
    if (sqlite3_extended_result_codes(db, 1) != SQLITE_OK) return false;
    return SQLITE_OK == sqlite3_create_function_v2(db, "qv_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                               qv_fold, nullptr, nullptr, nullptr);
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
