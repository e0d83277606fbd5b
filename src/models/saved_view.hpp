#pragma once
// Saved views: named presets of the person list or the organization list (a
// few filter values, a sort column and a direction). Applying one sends the
// browser to the list with those values in its address. Also the import log
// table, which stays in the schema but nothing reads or writes.
#include <optional>
#include <string>
#include <vector>

#include "db/record.hpp"

namespace qv::models {

extern const db::Table import_logs_table;

struct SavedView {
    db::Uuid id;
    std::string name;
    // "person"; any other text stands for the organization list.
    std::string entity_type;
    // Filter values by query parameter name, in the order they were written.
    // Stored as JSON text, so that the order survives on PostgreSQL too
    // (JSONB would sort the keys).
    db::Json filters = db::Json::object();
    std::optional<std::string> sort_by;
    std::string sort_order = "asc";
    db::Json columns = db::Json::array();
    bool is_default = false;
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    bool is_person_view() const { return entity_type == "person"; }
    // How the view shows in log output: its name and entity type.
    std::string describe() const;

    static std::optional<SavedView> find(db::Session& db, const db::Uuid& id);
    // Every view, or those whose entity_type is exactly `entity_type`, by name (then id).
    static std::vector<SavedView> all(db::Session& db, const std::optional<std::string>& entity_type = {});
    static bool name_exists(db::Session& db, const std::string& name);
    // Clears is_default on every view of the entity type; returns how many had it.
    static long long clear_default(db::Session& db, const std::string& entity_type);

    // Writes a new row; a nil id gets a fresh one, unset times become now.
    void insert(db::Session& db);
    // Writes every column but id and created_at back; updated_at becomes now.
    void update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<SavedView> saved_views_table;

// A record of one import run.
struct ImportLog {
    db::Uuid id;
    db::Timestamp import_date{};
    std::optional<std::string> source_file;
    long long records_processed = 0;
    long long records_imported = 0;
    long long records_skipped = 0;
    db::Json errors = db::Json::array();
    db::Json warnings = db::Json::array();
    std::optional<db::Timestamp> completed_at;

    // How the log shows in log output: its date and source file.
    std::string describe() const;
};

}  // namespace qv::models
