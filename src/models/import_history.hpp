#pragma once
// The import history: one row per import run (a LinkedIn upload, a Google
// contacts sync, …) with its source, outcome, file names, size and counters.
// A LinkedIn upload keeps a copy of its file in the data directory's imports
// folder under `stored_filename`, from which it can be downloaded again.
#include <optional>
#include <string>
#include <vector>

#include "core/enums.hpp"
#include "db/record.hpp"

namespace qv::models {

struct ImportHistory {
    db::Uuid id{};
    core::EnumOrText<core::ImportSource> source{core::ImportSource::linkedin};
    core::EnumOrText<core::ImportStatus> status{core::ImportStatus::success};
    std::string original_filename{};
    std::optional<std::string> stored_filename{};
    std::optional<long long> file_size_bytes{};
    long long records_parsed = 0;
    long long records_created = 0;
    long long records_updated = 0;
    long long records_skipped = 0;  // rows that named nobody (no first or last name)
    long long organizations_created = 0;
    std::optional<std::string> error_message{};
    db::Timestamp imported_at{};

    // Contacts that met an existing person, filled or not.
    long long records_matched() const { return records_updated + records_skipped; }
    long long total_processed() const { return records_created + records_updated + records_skipped; }
    // How the row shows in logs: source, file name and status.
    std::string describe() const;

    static constexpr std::string_view select_sql = "SELECT t.* FROM import_history t";
    static std::optional<ImportHistory> find(db::Session& db, const db::Uuid& id);
    // Every row (of one source, when given), newest first.
    static std::vector<ImportHistory> newest_first(db::Session& db,
                                                   std::optional<core::ImportSource> source = std::nullopt,
                                                   std::optional<long long> limit = std::nullopt);
    // The newest row of the source with that outcome.
    static std::optional<ImportHistory> newest_with_status(db::Session& db, core::ImportSource source,
                                                           core::ImportStatus status);
    // A nil id gets a fresh one; imported_at becomes now. Does not commit.
    void insert(db::Session& db);
    void update(db::Session& db);
};
extern const db::Record<ImportHistory> import_history_table;

}  // namespace qv::models
