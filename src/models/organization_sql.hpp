#pragma once
// Small statement builders shared by the organization models. Table and
// column names always come from the models' own code, never from input.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/session.hpp"
#include "models/person_records.hpp"

namespace qv::models::org_sql {

using Fields = std::vector<std::pair<std::string_view, db::Value>>;

inline std::string placeholders(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s;
}

// INSERT of the given columns; with `returning` the named column of the new row comes back.
inline std::optional<db::Row> insert_row(db::Session& db, std::string_view table, const Fields& f,
                                         std::string_view returning = {}) {
    std::string cols;
    db::Params params;
    for (const auto& [name, value] : f) {
        cols += (cols.empty() ? "" : ", ") + std::string(name);
        params.push_back(value);
    }
    std::string sql = "INSERT INTO " + std::string(table) + " (" + cols + ") VALUES (" + placeholders(f.size()) + ")";
    if (returning.empty()) {
        db.exec(sql, params);
        return std::nullopt;
    }
    return db.query_one(sql + " RETURNING " + std::string(returning), params);
}

inline long long update_row(db::Session& db, std::string_view table, const db::Value& id, const Fields& f) {
    std::string sets;
    db::Params params;
    for (const auto& [name, value] : f) {
        sets += (sets.empty() ? "" : ", ") + std::string(name) + " = ?";
        params.push_back(value);
    }
    params.push_back(id);
    return db.exec("UPDATE " + std::string(table) + " SET " + sets + " WHERE id = ?", params);
}

inline bool delete_row(db::Session& db, std::string_view table, const db::Value& id) {
    return db.exec("DELETE FROM " + std::string(table) + " WHERE id = ?", {id}) > 0;
}

// Runs `select` (ending in "WHERE <column> IN") over the keys in chunks that
// stay below both databases' parameter limits, appending `order_by` to each;
// rows of one key always arrive in the same chunk.
template <class Key>
std::vector<db::Row> select_in(db::Session& db, const std::string& select, std::span<const Key> keys,
                               std::string_view order_by = {}) {
    constexpr std::size_t chunk = 500;
    std::vector<db::Row> out;
    for (std::size_t at = 0; at < keys.size(); at += chunk) {
        const std::size_t n = std::min(chunk, keys.size() - at);
        db::Params params(keys.begin() + at, keys.begin() + at + n);
        auto rows = db.query(select + " (" + placeholders(n) + ")" + (order_by.empty() ? "" : " ") +
                                 std::string(order_by),
                             params);
        for (auto& r : rows) out.push_back(std::move(r));
    }
    return out;
}

// The keys without repeats, in first-seen order.
template <class Key>
std::vector<Key> distinct(std::vector<Key> keys) {
    std::vector<Key> out;
    std::unordered_set<Key> seen;
    for (auto& k : keys)
        if (seen.insert(k).second) out.push_back(std::move(k));
    return out;
}

// Unset times take a stamp that is later than any taken before in this
// process, so rows written one after another load in that order.
inline db::Timestamp now_if_unset(db::Timestamp t) { return t == db::Timestamp{} ? next_timestamp() : t; }
inline void stamp_new(db::Timestamp& created_at, db::Timestamp& updated_at) {
    created_at = now_if_unset(created_at);
    if (updated_at == db::Timestamp{}) updated_at = created_at;
}

}  // namespace qv::models::org_sql
