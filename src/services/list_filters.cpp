/*
 * Turns filter values from a query string into SQL fragments, and estimates which way of reading a
 * page is cheaper. The text helpers decode UTF-8 one code point at a time, so lengths and letters
 * are judged by characters and not by bytes. The tag builders drop repeated ids first, then append
 * one parameter per placeholder in the order the placeholders appear, so a caller must place the
 * fragment where those parameters fall in its own list. Table and column names are spliced in as
 * text, while tag ids are bound. The locale handle is the one thing kept between calls.
 */
#include "services/list_filters.hpp"

#include "core/unicode.hpp"

#include <locale.h>
#include <algorithm>
#include <cwctype>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "db/statements.hpp"

namespace qv::services::list_filters {

namespace {

// One UTF-8 code point from the front of `s`, or nullopt when `s` does not start with a well-formed one.
std::optional<char32_t> decode_one(std::string_view s, std::size_t& used) {
    if (s.empty()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[0]);
    // The leading bits give the length: 0xC3 shifted right by 5 is 6, so two bytes. A continuation
    // byte such as 0xA9 fits no pattern and gives 0, which is refused.
    std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || s.size() < n) return std::nullopt;
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b >> 6) != 0x2) return std::nullopt;
        // Each continuation byte adds six bits: C3 A9 starts as 0x03, and (0x03 << 6) | 0x29 gives
        // 0xE9, "é".
        cp = (cp << 6) | (b & 0x3F);
    }
    used = n;
    return cp;
}

// The character classes of Unicode, whatever the process locale is.
locale_t utf8_locale() {
    // Created on the first call and kept for the life of the process. In the "C" fallback only
    // ASCII letters count as letters.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

// Keeps the first occurrence of each id in its place, so SQL and parameters follow the caller's
// order.
std::vector<db::Uuid> distinct_tags(const std::vector<db::Uuid>& tags) {
    std::vector<db::Uuid> out;
    for (const auto& id : tags)
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    return out;
}

}  // namespace

bool descending(std::string_view sort_order) { return core::iequals_ascii(sort_order, "desc"); }

std::vector<db::Uuid> parse_tag_filter(std::string_view tag_ids, std::string_view tag_id) {
    std::vector<db::Uuid> out;
    // A nonblank `tag_ids` wins even when none of its pieces parse: "x,y" beside a valid `tag_id`
    // gives an empty filter.
    if (!core::trim_view(tag_ids).empty()) {
        for (const auto& piece : core::split(tag_ids, ','))
            if (auto id = db::Uuid::parse(core::trim_view(piece))) out.push_back(*id);
    } else if (!core::trim_view(tag_id).empty()) {
        if (auto id = db::Uuid::parse(core::trim_view(tag_id))) out.push_back(*id);
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> letter_forms(std::string_view letter) {
    std::size_t used = 0;
    auto cp = decode_one(letter, used);
    // "ab" decodes one byte of two and is refused here, and an empty text has already failed to
    // decode.
    if (!cp || used != letter.size()) return std::nullopt;
    const auto wc = static_cast<wint_t>(*cp);
    if (!iswalpha_l(wc, utf8_locale())) return std::nullopt;
    return std::pair{core::encode_utf8(static_cast<char32_t>(towupper_l(wc, utf8_locale()))),
                     core::encode_utf8(static_cast<char32_t>(towlower_l(wc, utf8_locale())))};
}

std::string next_character(std::string_view letter) {
    std::size_t used = 0;
    auto cp = decode_one(letter, used);
    // UTF-8 bytes sort in code point order, so the next code point closes the range: "Z" (0x5A)
    // gives "[" (0x5B).
    return core::encode_utf8(static_cast<char32_t>(cp.value_or(0) + 1));
}

bool trigram_searchable(std::string_view text) {
    std::size_t chars = 0;
    while (!text.empty()) {
        std::size_t used = 0;
        // Counting bytes would mislead: "né" is three bytes but two characters, so it is not
        // searchable.
        if (!decode_one(text, used)) return false;
        text.remove_prefix(used);
        ++chars;
    }
    return chars >= 3;
}

std::string folded_fts_phrase(std::string_view text) { return fts_phrase(core::search_fold(text)); }

std::string unicode_order(std::string_view column) { return std::string(column) + " COLLATE qv_unicode"; }

std::string fts_phrase(std::string_view text) {
    std::string phrase = "\"";
    for (char c : text) {
        // A doubled quote stays inside the phrase; a single one would end it and let the rest be
        // read as FTS5 syntax.
        if (c == '"') phrase.push_back('"');
        phrase.push_back(c);
    }
    phrase.push_back('"');
    return phrase;
}

std::string tagged_owners_sql(const db::Dialect& d, std::string_view junction, std::string_view owner_column,
                              const std::vector<db::Uuid>& tags, bool all, db::Params& params) {
    const auto distinct = distinct_tags(tags);
    const std::string owner(owner_column);
    const std::string select = "SELECT j." + owner + " FROM " + std::string(junction) + " j WHERE j.tag_id = ?";
    if (all && distinct.size() > 1 && !d.is_sqlite()) {
        // PostgreSQL hashes both sides of an INTERSECT and sorts the result;
        // the owners of the first tag probed for the others (a tag is on an
        // owner at most once) let it walk a sort index and stop at the page.
        std::string sql = select;
        params.emplace_back(distinct.front());
        for (std::size_t i = 1; i < distinct.size(); ++i) {
            sql += " AND EXISTS (SELECT 1 FROM " + std::string(junction) + " k WHERE k." + owner + " = j." + owner +
                   " AND k.tag_id = ?)";
            params.emplace_back(distinct[i]);
        }
        return sql;
    }
    std::string sql;
    for (const auto& id : distinct) {
        // Needs at least one tag, since an empty list leaves the SQL empty. Two tags give two
        // SELECTs joined by the set operator, with one parameter each.
        if (!sql.empty()) sql += all ? " INTERSECT " : " UNION ";
        sql += select;
        params.emplace_back(id);
    }
    return distinct.size() > 1 ? sql + " ORDER BY 1" : sql;
}

std::string owner_has_tags_sql(std::string_view junction, std::string_view owner_column, std::string_view owner_ref,
                               const std::vector<db::Uuid>& tags, bool all, db::Params& params) {
    const auto distinct = distinct_tags(tags);
    const std::string probe = "EXISTS (SELECT 1 FROM " + std::string(junction) + " j WHERE j." +
                              std::string(owner_column) + " = " + std::string(owner_ref) + " AND j.tag_id ";
    // For "any", one probe with an IN list is enough. For "all", each tag needs its own probe,
    // because one junction row carries a single tag.
    if (!all) return probe + "IN " + db::in_list(distinct, params) + ")";
    std::string sql;
    for (const auto& id : distinct) {
        sql += (sql.empty() ? "" : " AND ") + probe + "= ?)";
        params.emplace_back(id);
    }
    return "(" + sql + ")";
}

bool walk_sort_index(long long matches, long long row_span, long long offset, long long per_page) {
    // Also keeps the division below from having a zero divisor.
    if (matches == 0) return false;
    const double walked =
        static_cast<double>(offset + per_page) * static_cast<double>(row_span) / static_cast<double>(matches);
    // A walked entry costs about what reading and sorting one match does.
    return walked <= static_cast<double>(matches);
}

}  // namespace qv::services::list_filters
