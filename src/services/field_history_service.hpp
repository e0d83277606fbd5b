#pragma once
// The field change history: recording changes of person and organization
// fields (with their cause and attribution) and reading them back for
// display. Built directly over the caller's session; records are written at
// once and committed (or rolled back) with the caller's change.
#include <optional>
#include <string>
#include <vector>

#include "core/enums.hpp"
#include "db/session.hpp"
#include "models/field_change_history.hpp"

namespace qv::services {

// One entry of a bulk record: a field and its old and new value.
struct FieldChange {
    std::string field_name;
    db::Json old_value;  // null, or any JSON value
    db::Json new_value;
};

class FieldHistoryService {
public:
    explicit FieldHistoryService(db::Session& db) : db_(db) {}

    // Writes one row (values stored as ASCII JSON text, null as null) and
    // returns it; does not commit. Throws std::invalid_argument, writing
    // nothing, for a value JSON cannot hold (a number that is not finite).
    models::FieldChangeHistory record_change(const std::string& entity_type, const db::Uuid& entity_id,
                                             const std::string& field_name, const db::Json& old_value,
                                             const db::Json& new_value, core::DataSourceType source_type,
                                             std::optional<std::string> source_reference = std::nullopt,
                                             std::optional<db::Json> source_details = std::nullopt,
                                             const std::string& changed_by = "owner");
    // One record_change per entry, in order, all with the same cause and attribution.
    std::vector<models::FieldChangeHistory> record_changes_bulk(
        const std::string& entity_type, const db::Uuid& entity_id, const std::vector<FieldChange>& changes,
        core::DataSourceType source_type, const std::optional<std::string>& source_reference = std::nullopt,
        const std::optional<db::Json>& source_details = std::nullopt, const std::string& changed_by = "owner");

    // Rows of the entity, newest first (equal times: the later id first).
    std::vector<models::FieldChangeHistory> get_history(const std::string& entity_type, const db::Uuid& entity_id,
                                                        long long limit = 50, long long offset = 0);
    long long get_history_count(const std::string& entity_type, const db::Uuid& entity_id);

    // A stored value: null gives null, JSON text its value, any other text
    // that text. Never throws.
    static db::Json decode_value(const std::optional<std::string>& stored);

    // Display records, newest first: id, field_name, old_value and new_value
    // (decoded), source_type, source_label, source_icon, source_reference,
    // changed_by, changed_by_label, created_at (ISO 8601).
    std::vector<db::Json> get_history_with_decoded_values(const std::string& entity_type, const db::Uuid& entity_id,
                                                          long long limit = 50);

private:
    db::Session& db_;
};

}  // namespace qv::services
