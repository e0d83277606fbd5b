/*
 * Maps three tables to their structs and runs the queries behind them, from plain lookups by id or
 * name to adding and deleting relationships in pairs. Rows come in through each struct's
 * select_sql and from_row; for a relationship that query also joins in the kind, both persons and
 * the context organization. The two free functions at the end build on the struct methods: they
 * resolve the inverse of a row's kind, look for the opposite row with find_between, then insert or
 * remove it. They issue several statements on the caller's session, so a pair is written as a
 * whole only if the caller runs them in one transaction.
 */
#include "models/person_relationship.hpp"

namespace qv::models {

using db::field;
using db::OnDelete;

// Deleting a person at either end removes the relationship row, while deleting a kind or an
// organization only clears the column, leaving an untyped or context-free row. The unique rule
// includes the kind, so the same two people may be linked by several kinds. Under the usual SQL
// rule that NULLs are distinct, it doesn't stop two untyped rows between the same people.
const db::Record<PersonRelationship> person_relationships_table{
    "person_relationships",
    {
        field("id", &PersonRelationship::id, db::GUID).primary_key().default_new_uuid(),
        field("person_id", &PersonRelationship::person_id, db::GUID)
            .not_null()
            .references("persons", "id", OnDelete::Cascade),
        field("related_person_id", &PersonRelationship::related_person_id, db::GUID)
            .not_null()
            .references("persons", "id", OnDelete::Cascade),
        field("relationship_type_id", &PersonRelationship::relationship_type_id, db::GUID)
            .references("relationship_types", "id", OnDelete::SetNull),
        field("context_organization_id", &PersonRelationship::context_organization_id, db::GUID)
            .references("organizations", "id", OnDelete::SetNull),
        field("context_text", &PersonRelationship::context_text, db::String(255)),
        field("created_at", &PersonRelationship::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &PersonRelationship::updated_at, db::TimestampTz).updated_stamp(),
    },
    {
        db::unique("uq_person_relationships_unique", {"person_id", "related_person_id", "relationship_type_id"}),
        db::index("idx_person_relationships_person_id", {"person_id"}),
        db::index("idx_person_relationships_related_id", {"related_person_id"}),
    }};

const db::Record<AffiliationType> affiliation_types_table{
    "affiliation_types",
    {
        field("id", &AffiliationType::id, db::GUID).primary_key().default_new_uuid(),
        field("name", &AffiliationType::name, db::String(100)).not_null(),
        field("is_system", &AffiliationType::is_system, db::Boolean).not_null().default_value(false),
        field("created_at", &AffiliationType::created_at, db::TimestampTz).created_stamp(),
    },
    {db::unique("uq_affiliation_types_name", {"name"})}};

// The unique name matters beyond tidiness: inverse_name refers to another kind by its name, with
// no foreign key. Renaming or deleting a kind therefore leaves other rows' inverse_name as it was,
// and inverse() then finds no match for it.
const db::Record<PersonRelationshipType> relationship_types_table{
    "relationship_types",
    {
        field("id", &PersonRelationshipType::id, db::GUID).primary_key().default_new_uuid(),
        field("name", &PersonRelationshipType::name, db::String(100)).not_null(),
        field("inverse_name", &PersonRelationshipType::inverse_name, db::String(100)),
        field("category", &PersonRelationshipType::category, db::String(50)).not_null().default_value("other"),
        field("display_order", &PersonRelationshipType::display_order, db::Integer).not_null().default_value(100),
        field("requires_organization", &PersonRelationshipType::requires_organization, db::Boolean)
            .not_null()
            .default_value(false),
        field("is_system", &PersonRelationshipType::is_system, db::Boolean).not_null().default_value(true),
        field("created_at", &PersonRelationshipType::created_at, db::TimestampTz).created_stamp(),
    },
    {db::unique("uq_relationship_types_name", {"name"})}};

namespace {

// T must offer a select_sql that aliases its table as t, and a from_row. The name is a bound
// value. Both tables used here have a unique name, so at most one row fits and the ordering only
// keeps the result fixed.
template <class T>
std::optional<T> find_named(db::Session& db, std::string_view name) {
    if (auto r = db.query_one(std::string(T::select_sql) + " WHERE t.name = ? ORDER BY t.created_at, t.id", {name}))
        return T::from_row(*r);
    return std::nullopt;
}

// order_by becomes part of the SQL text rather than a bound value, so pass only fixed column lists
// written in code, with the t. prefix.
template <class T>
std::vector<T> list_rows(db::Session& db, std::string_view order_by) {
    std::vector<T> out;
    for (const auto& r : db.query(std::string(T::select_sql) + " ORDER BY " + std::string(order_by)))
        out.push_back(T::from_row(r));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- affiliation_types

AffiliationType AffiliationType::from_row(const db::Row& r) { return affiliation_types_table.from_row(r); }

std::optional<AffiliationType> AffiliationType::find(db::Session& db, const db::Uuid& id) {
    return find_row<AffiliationType>(db, affiliation_types_table, id);
}

std::optional<AffiliationType> AffiliationType::find_by_name(db::Session& db, std::string_view name) {
    return find_named<AffiliationType>(db, name);
}

std::vector<AffiliationType> AffiliationType::list(db::Session& db, Order order) {
    // DESC places true before false, which is what brings the system rows to the front.
    return list_rows<AffiliationType>(db, order == Order::by_name ? "t.name, t.id" : "t.is_system DESC, t.name, t.id");
}

void AffiliationType::insert(db::Session& db) { affiliation_types_table.insert(db, *this); }

bool AffiliationType::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, affiliation_types_table, id);
}

// ---------------------------------------------------------------- relationship_types

PersonRelationshipType PersonRelationshipType::from_row(const db::Row& r) {
    return relationship_types_table.from_row(r);
}

std::optional<PersonRelationshipType> PersonRelationshipType::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonRelationshipType>(db, relationship_types_table, id);
}

std::optional<PersonRelationshipType> PersonRelationshipType::find_by_name(db::Session& db, std::string_view name) {
    return find_named<PersonRelationshipType>(db, name);
}

// For example, a kind "Parent" with inverse_name "Child" looks up the row named "Child", while
// "Friend" with inverse_name "Friend" returns a copy of itself without a query. An inverse_name
// that matches no row gives none, just like a missing one.
std::optional<PersonRelationshipType> PersonRelationshipType::inverse(db::Session& db) const {
    if (!inverse_name) return std::nullopt;
    if (*inverse_name == name) return *this;
    return find_by_name(db, *inverse_name);
}

std::vector<PersonRelationshipType> PersonRelationshipType::list(db::Session& db, Order order) {
    // Kinds that share a display_order, such as those left at the default 100, fall back to name
    // order.
    return list_rows<PersonRelationshipType>(
        db, order == Order::by_display_order ? "t.display_order, t.name, t.id" : "t.name, t.id");
}

void PersonRelationshipType::insert(db::Session& db) { relationship_types_table.insert(db, *this); }

// Relationship rows of this kind aren't deleted with it: the foreign key sets their
// relationship_type_id to null, so they stay as untyped rows.
bool PersonRelationshipType::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, relationship_types_table, id);
}

// ---------------------------------------------------------------- person_relationships

PersonRelationship PersonRelationship::from_row(const db::Row& r) {
    // Needs a row read through PersonRelationship::select_sql, because the fields filled below
    // come from its joined columns and not from the table itself.
    auto p = person_relationships_table.from_row(r);
    // The kind is joined with LEFT JOIN, so its columns are NULL for an untyped row. Checking
    // first keeps the non-optional reads of the name and the flag away from NULL.
    if (p.relationship_type_id && !r.is_null(r.index_of("type_name")))
        p.relationship_type =
            RelationshipTypeInfo{*p.relationship_type_id, r.get<std::string>("type_name"),
                                 r.opt<std::string>("type_inverse_name"), r.get<bool>("type_requires_organization")};
    // Both persons come from inner joins, so each row has one at either end and the names are read
    // as plain strings. Title, picture and organization name may be NULL and are read as
    // optionals.
    p.person_name = r.get<std::string>("person_name");
    p.related_person_name = r.get<std::string>("related_person_name");
    p.related_person_title = r.opt<std::string>("related_person_title");
    p.related_person_picture = r.opt<std::string>("related_person_picture");
    p.context_organization_name = r.opt<std::string>("context_organization_name");
    return p;
}

std::optional<PersonRelationship> PersonRelationship::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonRelationship>(db, person_relationships_table, id);
}

// Direction counts: a row from B to A isn't found when asking for A to B. An absent kind matches
// untyped rows only, not rows of any kind. Several untyped rows can exist for one pair, and the
// ordering then picks the oldest.
std::optional<PersonRelationship> PersonRelationship::find_between(
    db::Session& db, const db::Uuid& person_id, const db::Uuid& related_person_id,
    const std::optional<db::Uuid>& relationship_type_id) {
    // IS NOT DISTINCT FROM: an untyped row matches an absent kind (both databases know it).
    auto r = db.query_one(std::string(select_sql) +
                              " WHERE t.person_id = ? AND t.related_person_id = ? AND "
                              "t.relationship_type_id IS NOT DISTINCT FROM ? ORDER BY t.created_at, t.id",
                          {person_id, related_person_id, relationship_type_id});
    if (r) return from_row(*r);
    return std::nullopt;
}

void PersonRelationship::insert(db::Session& db) { person_relationships_table.insert(db, *this); }

// Only the kind and the context change; both ends stay.
bool PersonRelationship::update(db::Session& db) { return person_relationships_table.update(db, *this); }

bool PersonRelationship::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, person_relationships_table, id);
}

namespace {
// The kind a reverse row of a row of kind `type_id` carries, when there is one.
std::optional<PersonRelationshipType> inverse_kind(db::Session& db, const std::optional<db::Uuid>& type_id) {
    // An untyped row, a kind id with no row and a kind without a resolvable inverse all end as
    // none, which both callers take to mean that there is no reverse row to handle.
    if (!type_id) return std::nullopt;
    auto kind = PersonRelationshipType::find(db, *type_id);
    if (!kind) return std::nullopt;
    return kind->inverse(db);
}
}  // namespace

std::optional<PersonRelationship> add_relationship(db::Session& db, PersonRelationship& row) {
    // Inserting first lets a unique violation throw before any reverse row is considered. It also
    // covers a person related to themselves by a symmetric kind: the lookup below then finds this
    // very row, so no second, identical one is attempted.
    row.insert(db);
    auto inverse = inverse_kind(db, row.relationship_type_id);
    // An opposite row that already exists is left as it is, including its own context.
    if (!inverse || PersonRelationship::find_between(db, row.related_person_id, row.person_id, inverse->id))
        return std::nullopt;
    // If A to B is "Parent" with inverse "Child", this becomes B to A as "Child". Only table
    // columns are set here, so the names and relationship_type stay empty and label() gives ""
    // until the row is read again with find.
    PersonRelationship reverse;
    reverse.person_id = row.related_person_id;
    reverse.related_person_id = row.person_id;
    reverse.relationship_type_id = inverse->id;
    reverse.context_organization_id = row.context_organization_id;
    reverse.context_text = row.context_text;
    reverse.insert(db);
    return reverse;
}

DeletedRelationship delete_relationship(db::Session& db, const db::Uuid& relationship_id, bool delete_inverse) {
    DeletedRelationship out;
    // The row is read before anything is deleted, since its two ends and its kind are needed to
    // find the reverse. An unknown id returns with both flags false.
    auto row = PersonRelationship::find(db, relationship_id);
    if (!row) return out;
    // The reverse is looked up by the row's present kind, so an opposite row of some other kind,
    // for instance after an update of one side, stays. The id comparison matters for a person
    // related to themselves by a symmetric kind: the lookup returns the row itself, which must be
    // left for the final remove so that it is counted as deleted and not as its own inverse.
    if (delete_inverse)
        if (auto inverse = inverse_kind(db, row->relationship_type_id))
            if (auto reverse =
                    PersonRelationship::find_between(db, row->related_person_id, row->person_id, inverse->id);
                reverse && reverse->id != row->id)
                out.inverse_deleted = PersonRelationship::remove(db, reverse->id);
    out.deleted = PersonRelationship::remove(db, row->id);
    return out;
}

}  // namespace qv::models
