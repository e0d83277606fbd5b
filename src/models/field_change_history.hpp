#pragma once
// One recorded change of one field of a person or an organization: the old
// and the new value as JSON text, what caused the change and who made it
// ("self" — the contact, "owner" — the user, "system"). Rows are append-only
// and point at their entity without a foreign key, so the history outlives it.
#include <optional>
#include <string>
#include <string_view>

#include "core/enums.hpp"
#include "db/record.hpp"

namespace qv::models {

struct FieldChangeHistory {
    db::Uuid id{};
    std::string entity_type{};  // "person" or "organization"
    db::Uuid entity_id{};
    std::string field_name{};
    std::optional<std::string> old_value{};  // JSON text; null when the value was null
    std::optional<std::string> new_value{};
    core::EnumOrText<core::DataSourceType> source_type{core::DataSourceType::manual};
    std::optional<std::string> source_reference{};
    std::optional<db::Json> source_details{};
    std::string changed_by = "owner";
    db::Timestamp created_at{};

    // "✏️ Manual Edit", "🔄 Google Sync", … ; "❓ Unknown" for another stored text.
    std::string_view source_icon() const;
    std::string_view source_label() const;
    // "Contact (self-reported)", "You", "System", or the stored text.
    std::string changed_by_label() const;
    // For logs and debugging only.
    std::string to_string() const;

    static constexpr std::string_view select_sql = "SELECT t.* FROM field_change_history t";
    static FieldChangeHistory from_row(const db::Row& r);
    // Gives the row an id and a creation time when it has none. Does not commit.
    void insert(db::Session& db);
    bool update(db::Session& db);
};
extern const db::Record<FieldChangeHistory> field_change_history_table;

}  // namespace qv::models
