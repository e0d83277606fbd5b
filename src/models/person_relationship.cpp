#include "models/person_relationship.hpp"

namespace qv::models {

using db::col;
using db::OnDelete;

const db::Table person_relationships_table{"person_relationships", {
    col("id", db::GUID).primary_key().default_new_uuid(),
    col("person_id", db::GUID).not_null().references("persons", "id", OnDelete::Cascade),
    col("related_person_id", db::GUID).not_null().references("persons", "id", OnDelete::Cascade),
    col("relationship_type_id", db::GUID).references("relationship_types", "id", OnDelete::SetNull),
    col("context_organization_id", db::GUID).references("organizations", "id", OnDelete::SetNull),
    col("context_text", db::String(255)),
    col("created_at", db::TimestampTz).not_null().default_now(),
    col("updated_at", db::TimestampTz).not_null().default_now(),
}, {
    db::unique("uq_person_relationships_unique", {"person_id", "related_person_id", "relationship_type_id"}),
    db::index("idx_person_relationships_person_id", {"person_id"}),
    db::index("idx_person_relationships_related_id", {"related_person_id"}),
}};

const db::Table affiliation_types_table{"affiliation_types", {
    col("id", db::GUID).primary_key().default_new_uuid(),
    col("name", db::String(100)).not_null(),
    col("is_system", db::Boolean).not_null().default_value(false),
    col("created_at", db::TimestampTz).not_null().default_now(),
}, {db::unique("uq_affiliation_types_name", {"name"})}};

const db::Table relationship_types_table{"relationship_types", {
    col("id", db::GUID).primary_key().default_new_uuid(),
    col("name", db::String(100)).not_null(),
    col("inverse_name", db::String(100)),
    col("category", db::String(50)).not_null().default_value("other"),
    col("display_order", db::Integer).not_null().default_value(100),
    col("requires_organization", db::Boolean).not_null().default_value(false),
    col("is_system", db::Boolean).not_null().default_value(true),
    col("created_at", db::TimestampTz).not_null().default_now(),
}, {db::unique("uq_relationship_types_name", {"name"})}};

namespace {

template <class T>
std::optional<T> find_row(db::Session& db, const db::Uuid& id) {
    if (auto r = detail::row_by_id(db, T::select_sql, id)) return T::from_row(*r);
    return std::nullopt;
}

template <class T>
std::optional<T> find_named(db::Session& db, std::string_view name) {
    if (auto r = db.query_one(std::string(T::select_sql) + " WHERE t.name = ? ORDER BY t.created_at, t.id", {name}))
        return T::from_row(*r);
    return std::nullopt;
}

template <class T>
std::vector<T> list_rows(db::Session& db, std::string_view order_by) {
    std::vector<T> out;
    for (const auto& r : db.query(std::string(T::select_sql) + " ORDER BY " + std::string(order_by)))
        out.push_back(T::from_row(r));
    return out;
}

void stamp_new(db::Uuid& id, db::Timestamp& created_at) {
    if (id.is_nil()) id = db::Uuid::new_v4();
    if (created_at == db::Timestamp{}) created_at = next_timestamp();
}

}  // namespace

// ---------------------------------------------------------------- affiliation_types

AffiliationType AffiliationType::from_row(const db::Row& r) {
    AffiliationType a;
    a.id = r.get<db::Uuid>("id");
    a.name = r.get<std::string>("name");
    a.is_system = r.get<bool>("is_system");
    a.created_at = r.get<db::Timestamp>("created_at");
    return a;
}

std::optional<AffiliationType> AffiliationType::find(db::Session& db, const db::Uuid& id) {
    return find_row<AffiliationType>(db, id);
}

std::optional<AffiliationType> AffiliationType::find_by_name(db::Session& db, std::string_view name) {
    return find_named<AffiliationType>(db, name);
}

std::vector<AffiliationType> AffiliationType::list(db::Session& db, Order order) {
    return list_rows<AffiliationType>(db, order == Order::by_name ? "t.name, t.id" : "t.is_system DESC, t.name, t.id");
}

void AffiliationType::insert(db::Session& db) {
    stamp_new(id, created_at);
    db.exec("INSERT INTO affiliation_types (id, name, is_system, created_at) VALUES (?, ?, ?, ?)",
            {id, name, is_system, created_at});
}

bool AffiliationType::remove(db::Session& db, const db::Uuid& id) { return detail::delete_by_id(db, table(), id); }

// ---------------------------------------------------------------- relationship_types

PersonRelationshipType PersonRelationshipType::from_row(const db::Row& r) {
    PersonRelationshipType t;
    t.id = r.get<db::Uuid>("id");
    t.name = r.get<std::string>("name");
    t.inverse_name = r.opt<std::string>("inverse_name");
    t.category = r.get<std::string>("category");
    t.display_order = r.get<long long>("display_order");
    t.requires_organization = r.get<bool>("requires_organization");
    t.is_system = r.get<bool>("is_system");
    t.created_at = r.get<db::Timestamp>("created_at");
    return t;
}

std::optional<PersonRelationshipType> PersonRelationshipType::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonRelationshipType>(db, id);
}

std::optional<PersonRelationshipType> PersonRelationshipType::find_by_name(db::Session& db, std::string_view name) {
    return find_named<PersonRelationshipType>(db, name);
}

std::optional<PersonRelationshipType> PersonRelationshipType::inverse(db::Session& db) const {
    if (!inverse_name) return std::nullopt;
    if (*inverse_name == name) return *this;
    return find_by_name(db, *inverse_name);
}

std::vector<PersonRelationshipType> PersonRelationshipType::list(db::Session& db, Order order) {
    return list_rows<PersonRelationshipType>(
        db, order == Order::by_display_order ? "t.display_order, t.name, t.id" : "t.name, t.id");
}

void PersonRelationshipType::insert(db::Session& db) {
    stamp_new(id, created_at);
    db.exec("INSERT INTO relationship_types (id, name, inverse_name, category, display_order, requires_organization, "
            "is_system, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {id, name, inverse_name, category, display_order, requires_organization, is_system, created_at});
}

bool PersonRelationshipType::remove(db::Session& db, const db::Uuid& id) {
    return detail::delete_by_id(db, table(), id);
}

// ---------------------------------------------------------------- person_relationships

PersonRelationship PersonRelationship::from_row(const db::Row& r) {
    PersonRelationship p;
    p.id = r.get<db::Uuid>("id");
    p.person_id = r.get<db::Uuid>("person_id");
    p.related_person_id = r.get<db::Uuid>("related_person_id");
    p.relationship_type_id = r.opt<db::Uuid>("relationship_type_id");
    p.context_organization_id = r.opt<db::Uuid>("context_organization_id");
    p.context_text = r.opt<std::string>("context_text");
    p.created_at = r.get<db::Timestamp>("created_at");
    p.updated_at = r.get<db::Timestamp>("updated_at");
    if (p.relationship_type_id && !r.is_null(r.index_of("type_name")))
        p.relationship_type = RelationshipTypeInfo{*p.relationship_type_id, r.get<std::string>("type_name"),
                                                   r.opt<std::string>("type_inverse_name"),
                                                   r.get<bool>("type_requires_organization")};
    p.person_name = r.get<std::string>("person_name");
    p.related_person_name = r.get<std::string>("related_person_name");
    p.context_organization_name = r.opt<std::string>("context_organization_name");
    return p;
}

std::optional<PersonRelationship> PersonRelationship::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonRelationship>(db, id);
}

std::optional<PersonRelationship> PersonRelationship::find_between(db::Session& db, const db::Uuid& person_id,
                                                                   const db::Uuid& related_person_id,
                                                                   const std::optional<db::Uuid>& relationship_type_id) {
    // IS NOT DISTINCT FROM: an untyped row matches an absent kind (both databases know it).
    auto r = db.query_one(std::string(select_sql) +
                              " WHERE t.person_id = ? AND t.related_person_id = ? AND "
                              "t.relationship_type_id IS NOT DISTINCT FROM ? ORDER BY t.created_at, t.id",
                          {person_id, related_person_id, relationship_type_id});
    if (r) return from_row(*r);
    return std::nullopt;
}

void PersonRelationship::insert(db::Session& db) {
    if (id.is_nil()) id = db::Uuid::new_v4();
    if (created_at == db::Timestamp{}) created_at = next_timestamp();
    if (updated_at == db::Timestamp{}) updated_at = created_at;
    db.exec("INSERT INTO person_relationships (id, person_id, related_person_id, relationship_type_id, "
            "context_organization_id, context_text, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {id, person_id, related_person_id, relationship_type_id, context_organization_id, context_text, created_at,
             updated_at});
}

bool PersonRelationship::update(db::Session& db) {
    updated_at = next_timestamp();
    return db.exec("UPDATE person_relationships SET relationship_type_id = ?, context_organization_id = ?, "
                   "context_text = ?, updated_at = ? WHERE id = ?",
                   {relationship_type_id, context_organization_id, context_text, updated_at, id}) > 0;
}

bool PersonRelationship::remove(db::Session& db, const db::Uuid& id) { return detail::delete_by_id(db, table(), id); }

namespace {
// The kind a reverse row of a row of kind `type_id` carries, when there is one.
std::optional<PersonRelationshipType> inverse_kind(db::Session& db, const std::optional<db::Uuid>& type_id) {
    if (!type_id) return std::nullopt;
    auto kind = PersonRelationshipType::find(db, *type_id);
    if (!kind) return std::nullopt;
    return kind->inverse(db);
}
}  // namespace

std::optional<PersonRelationship> add_relationship(db::Session& db, PersonRelationship& row) {
    row.insert(db);
    auto inverse = inverse_kind(db, row.relationship_type_id);
    if (!inverse || PersonRelationship::find_between(db, row.related_person_id, row.person_id, inverse->id))
        return std::nullopt;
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
    auto row = PersonRelationship::find(db, relationship_id);
    if (!row) return out;
    if (delete_inverse)
        if (auto inverse = inverse_kind(db, row->relationship_type_id))
            if (auto reverse = PersonRelationship::find_between(db, row->related_person_id, row->person_id, inverse->id);
                reverse && reverse->id != row->id)
                out.inverse_deleted = PersonRelationship::remove(db, reverse->id);
    out.deleted = PersonRelationship::remove(db, row->id);
    return out;
}

}  // namespace qv::models
