/*
 * Keeps the queue of unmatched addresses in one table and turns its rows into objects and back.
 * Reads share a single mapping by column name, while the writes change the object's fields first
 * and then send those same values. Transactions stay with the caller. The column names are spelled
 * out in the table definition, the row mapping, the INSERT and the full UPDATE, so a new column
 * has to be added to each of them.
 */
#include "models/pending_contact.hpp"

#include "models/person_records.hpp"

namespace qv::models {

// The unique rule on email allows one row per address whatever its status, so the database refuses
// a second insert of a known address; a repeated sighting goes through increment_occurrence
// instead.
const db::Table pending_contacts_table{
    "pending_contacts",
    {
        db::col("id", db::GUID).primary_key().default_new_uuid(),
        db::col("email", db::String(255)).not_null(),
        db::col("name", db::String(255)),
        // The event in which the address was first seen. Its foreign key to
        // calendar_events (ON DELETE SET NULL) is declared together with that table.
        db::col("source_event_id", db::GUID).references("calendar_events", "id", db::OnDelete::SetNull),
        db::col("first_seen_at", db::TimestampTz).not_null().default_now(),
        db::col("occurrence_count", db::Integer).not_null().default_value(1),
        db::col("status", db::EnumString()).not_null().default_value("pending"),
        db::col("created_person_id", db::GUID).references("persons", "id", db::OnDelete::SetNull),
        db::col("created_at", db::TimestampTz).not_null().default_now(),
        db::col("updated_at", db::TimestampTz).not_null().default_now(),
    },
    {db::unique("uq_pending_contacts_email", {"email"}), db::index("idx_pending_contacts_status", {"status"}),
     // The review order (most seen first, then most recently first seen), of
     // one status and of all: a page of a long queue without sorting it all.
     db::index("idx_pending_contacts_review", {"status", "occurrence_count", "first_seen_at"}),
     db::index("idx_pending_contacts_seen", {"occurrence_count", "first_seen_at"})}};

namespace {

PendingContact from_row(const db::Row& r) {
    PendingContact p;
    p.id = r.get<db::Uuid>("id");
    p.email = r.get<std::string>("email");
    p.name = r.opt<std::string>("name");
    p.source_event_id = r.opt<db::Uuid>("source_event_id");
    p.first_seen_at = r.get<db::Timestamp>("first_seen_at");
    p.occurrence_count = r.get<long long>("occurrence_count");
    p.status = r.get<core::EnumOrText<core::PendingContactStatus>>("status");
    p.created_person_id = r.opt<db::Uuid>("created_person_id");
    p.created_at = r.get<db::Timestamp>("created_at");
    p.updated_at = r.get<db::Timestamp>("updated_at");
    return p;
}

// A default-constructed time counts as unset. The caller passes the moment in, so several fields
// filled by one call get the same time.
db::Timestamp now_if_unset(db::Timestamp t, db::Timestamp now) { return t == db::Timestamp{} ? now : t; }

}  // namespace

void PendingContact::mark_created(db::Session& db, const db::Uuid& person_id) {
    status = core::PendingContactStatus::created;
    created_person_id = person_id;
    updated_at = next_timestamp();
    db.exec("UPDATE pending_contacts SET status = ?, created_person_id = ?, updated_at = ? WHERE id = ?",
            {status, created_person_id, updated_at, id});
}

void PendingContact::mark_ignored(db::Session& db) {
    // created_person_id is left as it is, so an entry linked to a person earlier keeps that link
    // when it is ignored.
    status = core::PendingContactStatus::ignored;
    updated_at = next_timestamp();
    db.exec("UPDATE pending_contacts SET status = ?, updated_at = ? WHERE id = ?", {status, updated_at, id});
}

void PendingContact::increment_occurrence(db::Session& db) {
    updated_at = next_timestamp();
    auto r = db.query_one(
        "UPDATE pending_contacts SET occurrence_count = occurrence_count + 1, updated_at = ? WHERE id = ? "
        "RETURNING occurrence_count",
        {updated_at, id});
    // RETURNING gives the count after the addition, other sessions' sightings included: with 3 in
    // memory and 5 in the row, the object ends at 6. If no row has the id, only the count in
    // memory goes up.
    occurrence_count = r ? r->get<long long>(0) : occurrence_count + 1;
}

std::optional<PendingContact> PendingContact::find(db::Session& db, const db::Uuid& id) {
    auto r = db.query_one("SELECT * FROM pending_contacts WHERE id = ?", {id});
    if (!r) return std::nullopt;
    return from_row(*r);
}

std::optional<PendingContact> PendingContact::find_by_email(db::Session& db, const std::string& email) {
    auto r = db.query_one("SELECT * FROM pending_contacts WHERE email = ?", {email});
    if (!r) return std::nullopt;
    return from_row(*r);
}

std::vector<PendingContact> PendingContact::list(db::Session& db, std::optional<core::PendingContactStatus> status,
                                                 std::optional<long long> limit, long long offset) {
    std::string sql = "SELECT * FROM pending_contacts";
    db::Params params;
    if (status) {
        sql += " WHERE status = ?";
        params.emplace_back(*status);
    }
    // The id settles ties of count and time; without it, tied rows could change places between two
    // queries and show up on two pages or on none.
    sql += " ORDER BY occurrence_count DESC, first_seen_at DESC, id";
    // The offset takes effect only together with a limit. Parameters are added in the order of
    // their question marks: status, limit, offset.
    if (limit) {
        sql += " LIMIT ? OFFSET ?";
        params.emplace_back(*limit);
        params.emplace_back(offset);
    }
    std::vector<PendingContact> out;
    for (const auto& r : db.query(sql, params)) out.push_back(from_row(r));
    return out;
}

std::optional<core::PendingContactStatus> PendingContact::status_filter(std::string_view text) {
    if (text.empty()) return core::PendingContactStatus::pending;
    return core::from_string<core::PendingContactStatus>(text);
}

long long PendingContact::count(db::Session& db, std::optional<core::PendingContactStatus> status) {
    if (status) return db.scalar<long long>("SELECT COUNT(*) FROM pending_contacts WHERE status = ?", {*status});
    return db.scalar<long long>("SELECT COUNT(*) FROM pending_contacts");
}

void PendingContact::insert(db::Session& db) {
    if (id.is_nil()) id = db::Uuid::new_v4();
    // One reading of the clock serves all three times, so they are equal in a new entry that has
    // none set; times set beforehand are kept.
    const auto now = next_timestamp();
    first_seen_at = now_if_unset(first_seen_at, now);
    created_at = now_if_unset(created_at, now);
    updated_at = now_if_unset(updated_at, now);
    db.exec(
        "INSERT INTO pending_contacts (id, email, name, source_event_id, first_seen_at, occurrence_count, status, "
        "created_person_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, email, name, source_event_id, first_seen_at, occurrence_count, status, created_person_id, created_at,
         updated_at});
}

void PendingContact::update(db::Session& db) {
    // Writes occurrence_count as the absolute number held in memory, where increment_occurrence
    // adds to the row: an object read at 4 sets the row to 4 even if it has reached 6 since.
    updated_at = next_timestamp();
    db.exec(
        "UPDATE pending_contacts SET email = ?, name = ?, source_event_id = ?, first_seen_at = ?, occurrence_count = "
        "?, "
        "status = ?, created_person_id = ?, created_at = ?, updated_at = ? WHERE id = ?",
        {email, name, source_event_id, first_seen_at, occurrence_count, status, created_person_id, created_at,
         updated_at, id});
}

bool PendingContact::remove(db::Session& db, const db::Uuid& id) {
    return db.exec("DELETE FROM pending_contacts WHERE id = ?", {id}) > 0;
}

}  // namespace qv::models
