#pragma once
// Small statement builders over Session: IN lists, long key lists read in
// chunks, and the one-row statements by key. Table and column names always
// come from the program (a declaration or a literal), never from input.
//
//   db::Params params{person_id};
//   auto sql = "SELECT … WHERE person_id <> ? AND lower(email) IN " + db::in_list(addresses, params);
//   auto rows = db::select_in(db::session_query(db), "SELECT t.* FROM person_emails t", "t.person_id", ids,
//                             "ORDER BY t.created_at, t.id");
//   db::delete_by_id(db, person_emails_table, id);
#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/schema.hpp"
#include "db/session.hpp"

namespace qv::db {

// Runs one query: the seam through which loaders read, so that a caller (or a
// test) can see how many statements a load takes.
using QueryFn = std::function<std::vector<Row>(std::string_view sql, const Params& params)>;
QueryFn session_query(Session& db);

// Keys bound per statement when a list is read in chunks: far below either
// database's limit on bound parameters.
inline constexpr std::size_t kChunkSize = 500;

// "?, ?, ?" for n values.
std::string placeholders(std::size_t n);

// "(?, ?, …)" for the values, which are appended to `params`. An empty list
// gives "(NULL)", which matches nothing.
template <class T>
std::string in_list(std::span<const T> values, Params& params) {
    if (values.empty()) return "(NULL)";
    for (const auto& v : values) params.emplace_back(v);
    return "(" + placeholders(values.size()) + ")";
}
template <class T>
std::string in_list(const std::vector<T>& values, Params& params) {
    return in_list(std::span<const T>(values), params);
}

// Calls `fn` with consecutive slices of at most `size` items.
template <class T, class Fn>
void for_each_chunk(std::span<const T> items, Fn&& fn, std::size_t size = kChunkSize) {
    for (std::size_t at = 0; at < items.size(); at += size) fn(items.subspan(at, std::min(size, items.size() - at)));
}

// `select` + " WHERE <column> IN (…)" (or " AND …" when `select` has a WHERE
// already, told by `and_where`) + " " + `suffix`, one statement per chunk of keys,
// rows appended in chunk order. `column` is a (qualified) column name written
// in the program.
template <class T>
std::vector<Row> select_in(const QueryFn& query, std::string_view select, std::string_view column,
                           std::span<const T> keys, std::string_view suffix = {}, bool and_where = false) {
    std::vector<Row> out;
    for_each_chunk(keys, [&](std::span<const T> chunk) {
        Params params;
        std::string sql(select);
        sql += and_where ? " AND " : " WHERE ";
        sql += column;
        sql += " IN " + in_list(chunk, params);
        if (!suffix.empty()) sql += " " + std::string(suffix);
        auto rows = query(sql, params);
        out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    });
    return out;
}
template <class T>
std::vector<Row> select_in(const QueryFn& query, std::string_view select, std::string_view column,
                           const std::vector<T>& keys, std::string_view suffix = {}, bool and_where = false) {
    return select_in(query, select, column, std::span<const T>(keys), suffix, and_where);
}
template <class T>
std::vector<Row> select_in(Session& db, std::string_view select, std::string_view column, std::span<const T> keys,
                           std::string_view suffix = {}, bool and_where = false) {
    return select_in(session_query(db), select, column, keys, suffix, and_where);
}
template <class T>
std::vector<Row> select_in(Session& db, std::string_view select, std::string_view column, const std::vector<T>& keys,
                           std::string_view suffix = {}, bool and_where = false) {
    return select_in(session_query(db), select, column, std::span<const T>(keys), suffix, and_where);
}

// `sql` + "(…)" + `suffix` for each chunk of keys, `leading` bound before them;
// `sql` ends in "IN ". Returns the rows changed in all.
template <class T>
long long exec_in(Session& db, std::string_view sql, const Params& leading, std::span<const T> keys,
                  std::string_view suffix = {}) {
    long long changed = 0;
    for_each_chunk(keys, [&](std::span<const T> chunk) {
        Params params = leading;
        changed += db.exec(std::string(sql) + in_list(chunk, params) + std::string(suffix), params);
    });
    return changed;
}
template <class T>
long long exec_in(Session& db, std::string_view sql, const Params& leading, const std::vector<T>& keys,
                  std::string_view suffix = {}) {
    return exec_in(db, sql, leading, std::span<const T>(keys), suffix);
}

// The keys without repeats, in first-seen order.
template <class T>
std::vector<T> distinct(std::vector<T> keys) {
    std::vector<T> out;
    std::unordered_set<T> seen;
    for (auto& k : keys)
        if (seen.insert(k).second) out.push_back(std::move(k));
    return out;
}

// Whether a key can name a row of `table` at all: an integer outside the key
// column's type names none (and PostgreSQL would refuse to compare it).
bool key_fits(const Table& table, const Value& key);

// `select` (its table aliased `t`) + " WHERE t.<key> = ?".
std::optional<Row> row_by_id(Session& db, const Table& table, std::string_view select, const Value& key);
bool exists_by_id(Session& db, const Table& table, const Value& key);
bool delete_by_id(Session& db, const Table& table, const Value& key);

}  // namespace qv::db
