#pragma once
// Tags: the user's free labels for persons and organizations, one table for
// both, attached through the junction tables person_tags and
// organization_tags. Deleting a tag, a person or an organization removes the
// junction rows with it (foreign keys on delete cascade).
//
// Categories: a tag whose category is null is a people tag; exactly
// "Firm Category" or "Company Category" makes it an organization tag;
// "People" marks the Christmas-list tags, which, like any other text, belong
// to neither group.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema.hpp"
#include "db/session.hpp"

namespace qv::models {

inline constexpr std::string_view FIRM_CATEGORY = "Firm Category";
inline constexpr std::string_view COMPANY_CATEGORY = "Company Category";
inline constexpr std::string_view PEOPLE_CATEGORY = "People";
inline constexpr std::string_view DEFAULT_TAG_COLOR = "#6B7280";
// Colour of a tag made from a Google label that files under no subcategory.
inline constexpr std::string_view GOOGLE_LABEL_TAG_COLOR = "#4285F4";

extern const db::Table tags_table;
extern const db::Table person_tags_table;
extern const db::Table organization_tags_table;

struct Tag {
    db::Uuid id;
    std::string name;
    std::optional<std::string> color{std::string(DEFAULT_TAG_COLOR)};
    std::optional<std::string> category;
    std::optional<std::string> subcategory;
    db::Timestamp created_at{};

    bool is_people_tag() const { return !category; }
    bool is_organization_tag() const { return category == FIRM_CATEGORY || category == COMPANY_CATEGORY; }

    // The columns from_row reads, qualified with the table name (for joins).
    static constexpr std::string_view columns =
        "tags.id, tags.name, tags.color, tags.category, tags.subcategory, tags.created_at";
    static Tag from_row(const db::Row& r);
    // {"id", "name", "color", "category", "subcategory", "created_at"} for pages and JSON.
    db::Json to_json() const;

    static std::optional<Tag> find(db::Session& db, const db::Uuid& id);
    // Exact, case-sensitive name.
    static std::optional<Tag> find_by_name(db::Session& db, std::string_view name);
    // Inserts name, color, category and subcategory of `t`; id and created_at
    // come from the column defaults. A duplicate name raises the unique violation.
    static Tag create(db::Session& db, const Tag& t);
    // The tag named exactly `t.name`, inserted with the colour, category and
    // subcategory of `t` when there is none (a concurrent insert of the same
    // name is no error: its row is returned). Not committed.
    static Tag find_or_create(db::Session& db, const Tag& t);
    // Deletes the tag; its person, organization and Google label links go with it.
    static bool remove(db::Session& db, const db::Uuid& id);

    // The tags of each listed person (or organization), one query for all,
    // each list by name, then id. Persons without tags are absent from the map.
    static std::map<db::Uuid, std::vector<Tag>> for_persons(db::Session& db, const std::vector<db::Uuid>& person_ids);
    static std::map<db::Uuid, std::vector<Tag>> for_organizations(db::Session& db,
                                                                  const std::vector<db::Uuid>& organization_ids);

    // subcategory text → number of tags carrying exactly that text.
    static std::map<std::string, long long> count_by_subcategory(db::Session& db);

    // The tag the Google contacts sync files a contact label under: the trimmed
    // name ("Google Contact" when empty); an existing tag with that name in any
    // letter case is reused (an exact match first); otherwise a new tag without
    // category is added with the label's subcategory and its built-in colour
    // ("#4285F4" without subcategory). Not committed.
    static Tag for_google_label(db::Session& db, std::string_view label);
};

// Junction rows. attach adds the pair unless it is stored already and says
// whether it added it; detach says whether there was one.
struct PersonTag {
    static bool attach(db::Session& db, const db::Uuid& person_id, const db::Uuid& tag_id);
    static bool detach(db::Session& db, const db::Uuid& person_id, const db::Uuid& tag_id);
};

struct OrganizationTag {
    static bool attach(db::Session& db, const db::Uuid& organization_id, const db::Uuid& tag_id);
    static bool detach(db::Session& db, const db::Uuid& organization_id, const db::Uuid& tag_id);
};

}  // namespace qv::models
