/*
 * Reads and writes single rows of the settings table by their key. Reads build on each other: the
 * JSON form starts from get, get starts from find, and each step turns one more kind of unusable
 * value into an empty result. Both writers end in the same upsert. No function here commits the
 * session, so that is left to the caller.
 */
#include "models/setting.hpp"

namespace qv::models {

// ON CONFLICT (key) in set needs a unique index on exactly this column; without ix_settings_key
// the statement would fail.
const db::Table settings_table{"settings",
                               {
                                   db::col("id", db::Integer).primary_key().autoincrement(),
                                   db::col("key", db::String(255)).not_null(),
                                   db::col("value", db::Text),
                                   db::col("created_at", db::TimestampTz).default_now(),
                                   db::col("updated_at", db::TimestampTz),
                               },
                               {db::unique_index("ix_settings_key", {"key"})}};

namespace {

Setting from_row(const db::Row& r) {
    return Setting{r.get<long long>("id"), r.get<std::string>("key"), r.opt<std::string>("value"),
                   r.opt<db::Timestamp>("created_at"), r.opt<db::Timestamp>("updated_at")};
}

}  // namespace

std::optional<Setting> Setting::find(db::Session& db, std::string_view key) {
    auto r = db.query_one("SELECT id, key, value, created_at, updated_at FROM settings WHERE key = ?", {key});
    if (!r) return std::nullopt;
    return from_row(*r);
}

std::optional<std::string> Setting::get(db::Session& db, std::string_view key) {
    auto s = find(db, key);
    // A caller that must tell a stored null or empty value from a missing row has to use find
    // instead.
    if (!s || !s->value || s->value->empty()) return std::nullopt;
    return s->value;
}

std::optional<db::Json> Setting::get_json(db::Session& db, std::string_view key) {
    auto text = get(db, key);
    if (!text) return std::nullopt;
    auto doc = db::Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // Malformed text arrives here as a discarded value, not as an exception. The stored text null
    // does parse, so it gives a JSON null rather than an empty result.
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

Setting Setting::set(db::Session& db, std::string_view key, const std::optional<std::string>& value) {
    // created_at keeps its default on insert; the database clock stamps the update.
    const std::string sql =
        "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value, "
        "updated_at = " +
        std::string(db.dialect().now()) + " RETURNING id, key, value, created_at, updated_at";
    // The insert and the update branch both return a row, so the result is dereferenced without a
    // check.
    return from_row(*db.query_one(sql, {key, value}));
}

Setting Setting::set_json(db::Session& db, std::string_view key, const db::Json& value) {
    return set(db, key, value.dump());
}

bool Setting::remove(db::Session& db, std::string_view key) {
    return db.exec("DELETE FROM settings WHERE key = ?", {key}) > 0;
}

}  // namespace qv::models
