#pragma once
// A JSON image of a whole person or organization, taken just before something
// (an accepted AI suggestion, an import) changes it, so that the earlier state
// is on record. Snapshots are only written; they point at their entity
// without a foreign key.
#include <optional>
#include <string>
#include <string_view>

#include "core/enums.hpp"
#include "db/record.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"

namespace qv::models {

// change_description keeps at most this many characters; a longer text (a
// description quoting long notes) is cut to it.
inline constexpr std::size_t SNAPSHOT_DESCRIPTION_MAX = 255;

struct RecordSnapshot {
    db::Uuid id{};
    std::string entity_type{};  // "person" or "organization"
    db::Uuid entity_id{};
    db::Json snapshot_json = db::Json::object();
    core::EnumOrText<core::ChangeSource> change_source{core::ChangeSource::manual};
    std::optional<std::string> change_description{};
    db::Timestamp created_at{};

    // New, unsaved snapshots (insert them with the change they precede). The
    // person's e-mail and phone rows are read when the person was loaded
    // without them, and its tags always; an empty list is left out of the image.
    static RecordSnapshot create_for_person(db::Session& db, const Person& person, core::ChangeSource change_source,
                                            std::optional<std::string> description = std::nullopt);
    static RecordSnapshot create_for_organization(db::Session& db, const Organization& organization,
                                                  core::ChangeSource change_source,
                                                  std::optional<std::string> description = std::nullopt);

    // For logs and debugging only.
    std::string to_string() const;

    static constexpr std::string_view select_sql = "SELECT t.* FROM record_snapshots t";
    static RecordSnapshot from_row(const db::Row& r);
    // Gives the row an id and a creation time when it has none. Does not commit.
    void insert(db::Session& db);
    bool update(db::Session& db);
};
extern const db::Record<RecordSnapshot> record_snapshots_table;

}  // namespace qv::models
