/*
 * Stores and looks up the rows that tie a person to a contact in a Google account. One table
 * definition drives both directions: from_row reads through it, and insert and update write
 * through it, so a new stored field has to be added there as well as to the struct. The lookups
 * append their conditions to select_sql and depend on its alias t.
 */
#include "models/person_google_link.hpp"

#include "models/person_records.hpp"

namespace qv::models {

using db::field;
using db::OnDelete;

// The unique pair of account and resource name means a contact in one account links to at most one
// person, and that find can match at most one row. The person is not part of the pair, so one
// person may hold several links even within the same account.
const db::Record<PersonGoogleLink> person_google_links_table{
    "person_google_links",
    {
        field("id", &PersonGoogleLink::id, db::GUID).primary_key().default_new_uuid(),
        field("person_id", &PersonGoogleLink::person_id, db::GUID)
            .not_null()
            .references("persons", "id", OnDelete::Cascade),
        field("google_account_id", &PersonGoogleLink::google_account_id, db::GUID)
            .not_null()
            .references("google_accounts", "id", OnDelete::Cascade),
        field("google_resource_name", &PersonGoogleLink::google_resource_name, db::String(255)).not_null(),
        field("google_etag", &PersonGoogleLink::google_etag, db::String(100)),
        field("synced_at", &PersonGoogleLink::synced_at, db::TimestampTz),
        field("created_at", &PersonGoogleLink::created_at, db::TimestampTz).created_stamp(),
    },
    {
        db::unique("uq_google_account_resource", {"google_account_id", "google_resource_name"}),
        db::index("ix_person_google_links_google_account", {"google_account_id"}),
        db::index("ix_person_google_links_person", {"person_id"}),
    }};

PersonGoogleLink PersonGoogleLink::from_row(const db::Row& r) { return person_google_links_table.from_row(r); }

std::string PersonGoogleLink::describe() const {
    return "<PersonGoogleLink(person=" + person_id.str() + ", account=" + google_account_id.str() +
           ", resource=" + google_resource_name + ")>";
}

std::optional<PersonGoogleLink> PersonGoogleLink::find(db::Session& db, const db::Uuid& account_id,
                                                       std::string_view resource_name) {
    auto r = db.query_one(std::string(select_sql) + " WHERE t.google_account_id = ? AND t.google_resource_name = ?",
                          {account_id, std::string(resource_name)});
    if (!r) return std::nullopt;
    return from_row(*r);
}

namespace {
// The column name becomes part of the SQL text because a placeholder can only stand for a value,
// so pass only column names fixed in the code. The id is bound. Ordering by id after created_at
// keeps rows with equal times in a stable order.
std::vector<PersonGoogleLink> links_where(db::Session& db, std::string_view column, const db::Uuid& id) {
    std::vector<PersonGoogleLink> out;
    for (const auto& r : db.query(std::string(PersonGoogleLink::select_sql) + " WHERE t." + std::string(column) +
                                      " = ? ORDER BY t.created_at, t.id",
                                  {id}))
        out.push_back(PersonGoogleLink::from_row(r));
    return out;
}
}  // namespace

std::vector<PersonGoogleLink> PersonGoogleLink::of_person(db::Session& db, const db::Uuid& person_id) {
    return links_where(db, "person_id", person_id);
}

std::vector<PersonGoogleLink> PersonGoogleLink::of_account(db::Session& db, const db::Uuid& account_id) {
    return links_where(db, "google_account_id", account_id);
}

void PersonGoogleLink::insert(db::Session& db) { person_google_links_table.insert(db, *this); }
bool PersonGoogleLink::update(db::Session& db) { return person_google_links_table.update(db, *this); }

}  // namespace qv::models
