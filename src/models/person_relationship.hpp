#pragma once
// Person-to-person relationships and the two lookups that type person records:
// relationship kinds (PersonRelationshipType, table relationship_types) and
// affiliation kinds of employment (AffiliationType).
//
// A relationship between A and B is stored as two directed rows, A→B with
// kind K and B→A with the kind K names as its inverse (by name, not by key).
// add_relationship and delete_relationship keep the pair together; the table
// only stores rows.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/person_records.hpp"

namespace qv::models {

struct AffiliationType {
    db::Uuid id{};
    std::string name{};
    bool is_system = false;
    db::Timestamp created_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM affiliation_types t";
    static AffiliationType from_row(const db::Row& r);

    static std::optional<AffiliationType> find(db::Session& db, const db::Uuid& id);
    // The row with exactly this name (letter case counts).
    static std::optional<AffiliationType> find_by_name(db::Session& db, std::string_view name);
    enum class Order { by_name, system_first };
    // by_name: every row by name; system_first: system rows first, then by name.
    static std::vector<AffiliationType> list(db::Session& db, Order order = Order::by_name);
    void insert(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<AffiliationType> affiliation_types_table;

// The built-in affiliation kind that a company name given at person creation is filed under.
inline constexpr std::string_view EMPLOYEE_AFFILIATION = "Employee";

struct PersonRelationshipType {
    db::Uuid id{};
    std::string name{};
    std::optional<std::string> inverse_name{};  // the name of the kind the reverse row carries
    std::string category = "other";
    long long display_order = 100;
    bool requires_organization = false;
    bool is_system = true;
    db::Timestamp created_at{};

    // A kind whose inverse is itself.
    bool is_symmetric() const { return inverse_name && *inverse_name == name; }

    static constexpr std::string_view select_sql = "SELECT t.* FROM relationship_types t";
    static PersonRelationshipType from_row(const db::Row& r);

    static std::optional<PersonRelationshipType> find(db::Session& db, const db::Uuid& id);
    static std::optional<PersonRelationshipType> find_by_name(db::Session& db, std::string_view name);
    // The kind whose name equals this kind's inverse_name exactly; none without one.
    std::optional<PersonRelationshipType> inverse(db::Session& db) const;
    enum class Order { by_display_order, by_name };
    // by_display_order: display_order, then name (the pickers); by_name: by name.
    static std::vector<PersonRelationshipType> list(db::Session& db, Order order = Order::by_display_order);
    void insert(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<PersonRelationshipType> relationship_types_table;

// The kind of a relationship row as read with it.
struct RelationshipTypeInfo {
    db::Uuid id{};
    std::string name{};
    std::optional<std::string> inverse_name{};
    bool requires_organization = false;
};

struct PersonRelationship {
    db::Uuid id{};
    db::Uuid person_id{};          // A: the person who stands ...
    db::Uuid related_person_id{};  // B: ... in this kind of relationship to this person
    std::optional<db::Uuid> relationship_type_id{};
    std::optional<db::Uuid> context_organization_id{};
    std::optional<std::string> context_text{};
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    // Read with the row.
    std::optional<RelationshipTypeInfo> relationship_type{};
    std::string person_name{};          // full_name of person_id
    std::string related_person_name{};  // full_name of related_person_id
    std::optional<std::string> related_person_title{};
    std::optional<std::string> related_person_picture{};
    std::optional<std::string> context_organization_name{};

    // The kind's name, or "" for an untyped row.
    std::string label() const { return relationship_type ? relationship_type->name : std::string(); }

    static constexpr std::string_view select_sql =
        "SELECT t.*, rt.name AS type_name, rt.inverse_name AS type_inverse_name, "
        "rt.requires_organization AS type_requires_organization, p.full_name AS person_name, "
        "rp.full_name AS related_person_name, rp.title AS related_person_title, "
        "rp.profile_picture AS related_person_picture, o.name AS context_organization_name "
        "FROM person_relationships t JOIN persons p ON p.id = t.person_id "
        "JOIN persons rp ON rp.id = t.related_person_id "
        "LEFT JOIN relationship_types rt ON rt.id = t.relationship_type_id "
        "LEFT JOIN organizations o ON o.id = t.context_organization_id";
    static PersonRelationship from_row(const db::Row& r);

    static std::optional<PersonRelationship> find(db::Session& db, const db::Uuid& id);
    // The first row from `person_id` to `related_person_id` of this kind (none = untyped).
    static std::optional<PersonRelationship> find_between(db::Session& db, const db::Uuid& person_id,
                                                          const db::Uuid& related_person_id,
                                                          const std::optional<db::Uuid>& relationship_type_id);
    // One row only, no reverse row (the pair rules are in add_/delete_relationship). Does not commit.
    void insert(db::Session& db);
    // Writes the type, context organization and context text of this one row; the reverse row keeps its own.
    bool update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<PersonRelationship> person_relationships_table;

// Writes `row` (A→B) and, when its kind names an inverse kind that exists and
// there is no B→A row of that inverse kind yet, the reverse row B→A with the
// inverse kind and the same context organization and text. Returns the reverse
// row when one was written. A row that breaks the unique rule throws
// db::DatabaseError (unique_violation). Does not commit.
std::optional<PersonRelationship> add_relationship(db::Session& db, PersonRelationship& row);

struct DeletedRelationship {
    bool deleted = false;          // the row itself existed and is gone
    bool inverse_deleted = false;  // a distinct reverse row went with it
};
// Deletes the row and, with `delete_inverse`, the B→A row of the inverse kind
// when the row's kind names an existing inverse kind. Does not commit.
DeletedRelationship delete_relationship(db::Session& db, const db::Uuid& relationship_id, bool delete_inverse = true);

}  // namespace qv::models
