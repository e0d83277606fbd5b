/*
 * Stores recorded field changes and turns their cause and author into text for display. Rows pass
 * through the table object in both directions, while the icon and label methods translate the
 * loaded source_type and changed_by. Values outside the known sets still give a result, so old or
 * unfamiliar rows remain displayable.
 */
#include "models/field_change_history.hpp"

namespace qv::models {

using db::field;

// entity_id has meaning only together with entity_type, which says what kind of entity it belongs
// to. The index follows that: both are matched for equality, and created_at comes last so that the
// rows of one entity are already in time order.
const db::Record<FieldChangeHistory> field_change_history_table{
    "field_change_history",
    {
        field("id", &FieldChangeHistory::id, db::GUID).primary_key().default_new_uuid(),
        field("entity_type", &FieldChangeHistory::entity_type, db::String(20)).not_null(),
        field("entity_id", &FieldChangeHistory::entity_id, db::GUID).not_null(),
        field("field_name", &FieldChangeHistory::field_name, db::String(100)).not_null(),
        field("old_value", &FieldChangeHistory::old_value, db::Text),
        field("new_value", &FieldChangeHistory::new_value, db::Text),
        field("source_type", &FieldChangeHistory::source_type, db::EnumString()).not_null(),
        field("source_reference", &FieldChangeHistory::source_reference, db::String(255)),
        field("source_details", &FieldChangeHistory::source_details, db::JSONType),
        field("changed_by", &FieldChangeHistory::changed_by, db::String(50)).not_null().default_value("owner"),
        field("created_at", &FieldChangeHistory::created_at, db::TimestampTz).created_stamp(),
    },
    {
        // The history of one entity is read newest first, a page at a time.
        db::index("ix_field_change_history_entity", {"entity_type", "entity_id", "created_at"}),
    }};

std::string_view FieldChangeHistory::source_icon() const {
    // source_type may hold text that is no enum member, so this test must precede the dereference
    // in the switch. A new DataSourceType member needs a case both here and in source_label, or it
    // shows as unknown. The returned views point to string literals and stay valid after the
    // object is gone.
    if (!source_type.member()) return "\u2753";
    switch (*source_type.member()) {
    case core::DataSourceType::manual: return "\u270F\uFE0F";
    case core::DataSourceType::google_sync: return "\U0001F504";
    case core::DataSourceType::update_form: return "\U0001F4DD";
    case core::DataSourceType::ai_research: return "\U0001F916";
    case core::DataSourceType::import_data: return "\U0001F4E5";
    case core::DataSourceType::api: return "\U0001F50C";
    }
    return "\u2753";
}

std::string_view FieldChangeHistory::source_label() const {
    if (!source_type.member()) return "Unknown";
    switch (*source_type.member()) {
    case core::DataSourceType::manual: return "Manual Edit";
    case core::DataSourceType::google_sync: return "Google Sync";
    case core::DataSourceType::update_form: return "Contact Update Form";
    case core::DataSourceType::ai_research: return "AI Research";
    case core::DataSourceType::import_data: return "Import";
    case core::DataSourceType::api: return "API";
    }
    // Reached when the value matches no case above.
    return "Unknown";
}

// Matching is exact, so "Owner" is returned unchanged rather than as "You". The result is an owned
// string because the last branch copies a member.
std::string FieldChangeHistory::changed_by_label() const {
    if (changed_by == "self") return "Contact (self-reported)";
    if (changed_by == "owner") return "You";
    if (changed_by == "system") return "System";
    return changed_by;
}

// The old and new values are left out of the text.
std::string FieldChangeHistory::to_string() const {
    return "<FieldChangeHistory " + entity_type + ":" + entity_id.str() + " " + field_name + " via " +
           source_type.str() + ">";
}

FieldChangeHistory FieldChangeHistory::from_row(const db::Row& r) { return field_change_history_table.from_row(r); }
void FieldChangeHistory::insert(db::Session& db) { field_change_history_table.insert(db, *this); }
bool FieldChangeHistory::update(db::Session& db) { return field_change_history_table.update(db, *this); }

}  // namespace qv::models
