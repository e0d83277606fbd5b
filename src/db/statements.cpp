/*
 * Runs the one-row statements by key over a Session and writes placeholder lists. The three by-key
 * functions share one path: key_fits screens the key first, so a key that cannot match is answered
 * without touching the database.
 */
#include "db/statements.hpp"

#include <limits>

namespace qv::db {

QueryFn session_query(Session& db) {
    // Holds the session by reference, so the session must outlive the returned function.
    return [&db](std::string_view sql, const Params& params) { return db.query(sql, params); };
}

std::string placeholders(std::size_t n) {
    std::string s;
    s.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s;
}

namespace {
const Column& key_column(const Table& table) {
    for (const auto& c : table.columns)
        if (c.is_primary_key()) return c;
    throw std::logic_error("table " + table.name + " has no key");
}
}  // namespace

// Only an integer key against an Integer key column is range-checked; other keys pass. For example
// 3000000000 exceeds the int maximum of 2147483647, so delete_by_id returns false without running
// a statement.
bool key_fits(const Table& table, const Value& key) {
    const auto* n = std::get_if<long long>(&key.storage());
    if (!n) return true;
    if (key_column(table).type().kind != ColumnType::Kind::Integer) return true;
    return *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max();
}

std::optional<Row> row_by_id(Session& db, const Table& table, std::string_view select, const Value& key) {
    if (!key_fits(table, key)) return std::nullopt;
    return db.query_one(std::string(select) + " WHERE t." + key_column(table).name() + " = ?", {key});
}

bool exists_by_id(Session& db, const Table& table, const Value& key) {
    if (!key_fits(table, key)) return false;
    return db.query_one("SELECT 1 FROM " + table.name + " WHERE " + key_column(table).name() + " = ?", {key})
        .has_value();
}

bool delete_by_id(Session& db, const Table& table, const Value& key) {
    if (!key_fits(table, key)) return false;
    return db.exec("DELETE FROM " + table.name + " WHERE " + key_column(table).name() + " = ?", {key}) > 0;
}

}  // namespace qv::db
