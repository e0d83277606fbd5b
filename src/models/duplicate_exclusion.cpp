/*
 * Maps person pairs marked as not duplicates to their table and finds, inserts and updates them.
 * The write methods store both ids as given, so a caller passes the pair through make_ordered_pair
 * first: the unique index compares the columns in order and would accept the reversed pair as a
 * second row.
 */
#include "models/duplicate_exclusion.hpp"

#include "db/statements.hpp"

namespace qv::models {

using db::field;

const db::Record<DuplicateExclusion> duplicate_exclusions_table{
    "duplicate_exclusions",
    {
        field("id", &DuplicateExclusion::id, db::GUID).primary_key().default_new_uuid(),
        field("person1_id", &DuplicateExclusion::person1_id, db::GUID)
            .not_null()
            .references("persons", "id", db::OnDelete::Cascade),
        field("person2_id", &DuplicateExclusion::person2_id, db::GUID)
            .not_null()
            .references("persons", "id", db::OnDelete::Cascade),
        field("created_at", &DuplicateExclusion::created_at, db::TimestampTz).created_stamp(),
    },
    {
        // person1_id leads this index; person2_id gets its own (every foreign-key column does).
        db::unique_index("ix_duplicate_exclusions_pair", {"person1_id", "person2_id"}),
    }};

std::pair<db::Uuid, db::Uuid> DuplicateExclusion::make_ordered_pair(const db::Uuid& a, const db::Uuid& b) {
    // Compares the text, not the bytes: an id starting with "1" goes before one starting with "a",
    // whichever was passed first. Equal ids fall through to the second return, which gives the
    // same pair.
    if (a.str() < b.str()) return {a, b};
    return {b, a};
}

DuplicateExclusion DuplicateExclusion::from_row(const db::Row& r) { return duplicate_exclusions_table.from_row(r); }

std::optional<DuplicateExclusion> DuplicateExclusion::find(db::Session& db, const db::Uuid& id) {
    auto r = db::row_by_id(db, duplicate_exclusions_table, select_sql, id);
    if (!r) return std::nullopt;
    return from_row(*r);
}

void DuplicateExclusion::insert(db::Session& db) { duplicate_exclusions_table.insert(db, *this); }
bool DuplicateExclusion::update(db::Session& db) { return duplicate_exclusions_table.update(db, *this); }

}  // namespace qv::models
