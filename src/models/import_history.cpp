/*
 * Maps the import_history table to its struct and runs the queries over it. One field list serves
 * reads and writes alike: the finders select whole rows with the struct's select_sql and turn them
 * into objects through the record's from_row, while insert and update hand the object to the same
 * record. Queries that look for recent runs sort by imported_at and then id, so runs stamped at
 * the same instant still come back in a fixed order.
 */
#include "models/import_history.hpp"

namespace qv::models {

using db::field;

// The counters may not be null and default to 0, so the struct holds them as plain integers;
// columns that may be null are optionals there.
const db::Record<ImportHistory> import_history_table{
    "import_history",
    {
        field("id", &ImportHistory::id, db::GUID).primary_key().default_new_uuid(),
        field("source", &ImportHistory::source, db::EnumString()).not_null(),
        field("status", &ImportHistory::status, db::EnumString()).not_null().default_value("success"),
        field("original_filename", &ImportHistory::original_filename, db::String(255)).not_null(),
        field("stored_filename", &ImportHistory::stored_filename, db::String(255)),
        field("file_size_bytes", &ImportHistory::file_size_bytes, db::BigInteger),
        field("records_parsed", &ImportHistory::records_parsed, db::Integer).not_null().default_value(0),
        field("records_created", &ImportHistory::records_created, db::Integer).not_null().default_value(0),
        field("records_updated", &ImportHistory::records_updated, db::Integer).not_null().default_value(0),
        field("records_skipped", &ImportHistory::records_skipped, db::Integer).not_null().default_value(0),
        field("organizations_created", &ImportHistory::organizations_created, db::Integer).not_null().default_value(0),
        field("error_message", &ImportHistory::error_message, db::Text),
        field("imported_at", &ImportHistory::imported_at, db::TimestampTz).created_stamp(),
    },
    {db::index("idx_import_history_imported_at", {"imported_at"})}};

std::string ImportHistory::describe() const {
    return "<ImportHistory " + source.str() + ": " + original_filename + " (" + status.str() + ")>";
}

std::optional<ImportHistory> ImportHistory::find(db::Session& db, const db::Uuid& id) {
    auto r = db.query_one(std::string(select_sql) + " WHERE t.id = ?", {id});
    if (!r) return std::nullopt;
    return import_history_table.from_row(*r);
}

// Nullopt means that this source has no run with that outcome, even if it has runs that ended
// otherwise.
std::optional<ImportHistory> ImportHistory::newest_with_status(db::Session& db, core::ImportSource source,
                                                               core::ImportStatus status) {
    auto r = db.query_one(
        std::string(select_sql) + " WHERE t.source = ? AND t.status = ? ORDER BY t.imported_at DESC, t.id DESC LIMIT 1",
        {core::EnumOrText<core::ImportSource>(source), core::EnumOrText<core::ImportStatus>(status)});
    if (!r) return std::nullopt;
    return import_history_table.from_row(*r);
}

std::vector<ImportHistory> ImportHistory::newest_first(db::Session& db, std::optional<core::ImportSource> source,
                                                       std::optional<long long> limit) {
    std::string sql(select_sql);
    db::Params params;
    // The SQL text and the parameter list grow together: a placeholder and its value are added in
    // the same branch, the source before the limit.
    if (source) {
        sql += " WHERE t.source = ?";
        params.emplace_back(core::EnumOrText<core::ImportSource>(*source));
    }
    sql += " ORDER BY t.imported_at DESC, t.id DESC";
    // Only nullopt leaves the list unbounded; a limit of 0 is still a limit and yields no rows.
    if (limit) {
        sql += " LIMIT ?";
        params.emplace_back(*limit);
    }
    std::vector<ImportHistory> out;
    for (const auto& r : db.query(sql, params)) out.push_back(import_history_table.from_row(r));
    return out;
}

void ImportHistory::insert(db::Session& db) { import_history_table.insert(db, *this); }
void ImportHistory::update(db::Session& db) { import_history_table.update(db, *this); }

}  // namespace qv::models
