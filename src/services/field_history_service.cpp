/*
 * Records field changes as database rows and reads them back, either as model rows or as JSON
 * records for display. Values pass through a shared encoder on the way in and its matching decoder
 * on the way out. Writes funnel through record_change and row reads through get_history, so the
 * stored format and the ordering are each decided in one place. The service holds only a reference
 * to the caller's session, which must outlive it.
 */
#include "services/field_history_service.hpp"

#include "core/logging.hpp"
#include "services/history_values.hpp"

namespace qv::services {

namespace {

const auto& log() {
    static const auto logger = core::logger("services.field_history_service");
    return logger;
}

// ISO 8601 with "T" and the offset; the fraction only when there is one.
std::string display_time(const db::Timestamp& t) {
    auto text = db::iso_timestamp(t);
    if (auto dot = text.find('.'); dot != std::string::npos) {
        auto plus = text.find('+', dot);
        if (text.substr(dot + 1, plus - dot - 1).find_first_not_of('0') == std::string::npos)
            text.erase(dot, plus - dot);
    }
    return text;
}

}  // namespace

models::FieldChangeHistory FieldHistoryService::record_change(
    const std::string& entity_type, const db::Uuid& entity_id, const std::string& field_name, const db::Json& old_value,
    const db::Json& new_value, core::DataSourceType source_type, std::optional<std::string> source_reference,
    std::optional<db::Json> source_details, const std::string& changed_by) {
    models::FieldChangeHistory row;
    row.entity_type = entity_type;
    row.entity_id = entity_id;
    row.field_name = field_name;
    // Both values are encoded before the insert, so one that cannot be encoded throws while
    // nothing has been written.
    row.old_value = encode_history_value(old_value);
    row.new_value = encode_history_value(new_value);
    row.source_type = source_type;
    row.source_reference = std::move(source_reference);
    row.source_details = std::move(source_details);
    row.changed_by = changed_by;
    row.insert(db_);
    // Names the entity, the field and the cause, but leaves the old and new values out of the log.
    log()->info("Recorded field change: {}:{} {} changed via {}", entity_type, entity_id.str(), field_name,
                core::to_string(source_type));
    return row;
}

std::vector<models::FieldChangeHistory> FieldHistoryService::record_changes_bulk(
    const std::string& entity_type, const db::Uuid& entity_id, const std::vector<FieldChange>& changes,
    core::DataSourceType source_type, const std::optional<std::string>& source_reference,
    const std::optional<db::Json>& source_details, const std::string& changed_by) {
    std::vector<models::FieldChangeHistory> rows;
    rows.reserve(changes.size());
    // Rows are inserted one at a time. If the third of five entries throws, the first two are
    // already in the session and it is the caller's rollback that removes them. An empty list
    // writes nothing.
    for (const auto& c : changes)
        rows.push_back(record_change(entity_type, entity_id, c.field_name, c.old_value, c.new_value, source_type,
                                     source_reference, source_details, changed_by));
    return rows;
}

std::vector<models::FieldChangeHistory> FieldHistoryService::get_history(const std::string& entity_type,
                                                                         const db::Uuid& entity_id, long long limit,
                                                                         long long offset) {
    std::vector<models::FieldChangeHistory> out;
    // The id breaks ties between equal times, which keeps the order fixed so that pages neither
    // repeat nor skip rows among them. The t prefix relies on select_sql giving the table that
    // alias. A negative limit counts as 0 and returns no rows; a negative offset starts at the
    // newest row.
    for (const auto& r : db_.query(std::string(models::FieldChangeHistory::select_sql) +
                                       " WHERE t.entity_type = ? AND t.entity_id = ?"
                                       " ORDER BY t.created_at DESC, t.id DESC LIMIT ? OFFSET ?",
                                   {entity_type, entity_id, std::max(limit, 0LL), std::max(offset, 0LL)}))
        out.push_back(models::FieldChangeHistory::from_row(r));
    return out;
}

// Uses the same entity filter as get_history but no limit, so it gives the total to page through.
long long FieldHistoryService::get_history_count(const std::string& entity_type, const db::Uuid& entity_id) {
    return db_.scalar<long long>("SELECT COUNT(*) FROM field_change_history WHERE entity_type = ? AND entity_id = ?",
                                 {entity_type, entity_id});
}

// Must stay the counterpart of encode_history_value, which record_change uses for writing.
db::Json FieldHistoryService::decode_value(const std::optional<std::string>& stored) {
    return decode_history_value(stored);
}

std::vector<db::Json> FieldHistoryService::get_history_with_decoded_values(const std::string& entity_type,
                                                                           const db::Uuid& entity_id, long long limit) {
    std::vector<db::Json> out;
    // No offset is passed, so the records start at the newest change. The limit is clamped inside
    // get_history.
    for (const auto& h : get_history(entity_type, entity_id, limit)) {
        // Every record has the same keys: a missing source_reference is written as JSON null
        // rather than left out.
        out.push_back(db::Json{
            {"id", h.id.str()},
            {"field_name", h.field_name},
            {"old_value", decode_value(h.old_value)},
            {"new_value", decode_value(h.new_value)},
            {"source_type", h.source_type.str()},
            {"source_label", h.source_label()},
            {"source_icon", h.source_icon()},
            {"source_reference", h.source_reference ? db::Json(*h.source_reference) : db::Json(nullptr)},
            {"changed_by", h.changed_by},
            {"changed_by_label", h.changed_by_label()},
            {"created_at", display_time(h.created_at)},
        });
    }
    return out;
}

}  // namespace qv::services
