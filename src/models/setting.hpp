#pragma once
// Generic key/value preferences that have no table of their own. Times come
// from the database's clock: created_at at insert, updated_at at every update
// (null until the first one).
#include <optional>
#include <string>
#include <string_view>

#include "db/schema.hpp"
#include "db/session.hpp"

namespace qv::models {

extern const db::Table settings_table;

struct Setting {
    long long id = 0;
    std::string key;
    std::optional<std::string> value;
    std::optional<db::Timestamp> created_at;
    std::optional<db::Timestamp> updated_at;

    // The row whose key equals `key` exactly.
    static std::optional<Setting> find(db::Session& db, std::string_view key);
    // The value, or nothing when the row is missing or its value null or empty.
    static std::optional<std::string> get(db::Session& db, std::string_view key);
    // The value read as JSON, or nothing when it is unset or does not parse.
    static std::optional<db::Json> get_json(db::Session& db, std::string_view key);

    // Inserts the row or replaces the value of the existing one in a single
    // statement, so two writers of the same key never collide. Does not commit.
    static Setting set(db::Session& db, std::string_view key, const std::optional<std::string>& value);
    // Stores the document as its JSON text.
    static Setting set_json(db::Session& db, std::string_view key, const db::Json& value);
    static bool remove(db::Session& db, std::string_view key);
};

}  // namespace qv::models
