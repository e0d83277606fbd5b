/*
 * Keeps the records that hang off a person (picture, websites, addresses, education, employment,
 * relationships, organization links) and serves the lookups and quick creations around them. A
 * write to a child record locks the person, checks its rules against rows read under that lock,
 * writes, and reads the row back through its select, so the answer carries joined values too.
 * Kinds without rules of their own share update_child and delete_child. The picture methods call
 * commit themselves because a stored file has to stay in step with the row; the other methods
 * leave the commit to the caller.
 */
#include "services/person_details.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "services/list_filters.hpp"
#include "services/person_sections.hpp"
#include "services/picture_uploads.hpp"

namespace qv::services {

using models::PersonAddress;
using models::PersonEducation;
using models::PersonEmployment;
using models::PersonOrganization;
using models::PersonRelationship;
using models::PersonWebsite;

namespace {

// The update rule of the person child records: a field sent as null is a
// field not sent, so nothing can be cleared through an update.
template <class R>
void apply_given(const db::Input<R>& in, R& row) {
    in.apply_to(row, db::Input<R>::Nulls::skip);
}

// The person's rows of one kind, in `order`.
template <class R>
std::vector<R> rows_of(db::Session& db, const db::Uuid& person_id, std::string_view order) {
    // `order` goes into the SQL text as it is, so callers pass fixed column lists. They name
    // columns through `t`, the alias that select_sql gives the table.
    std::vector<R> out;
    for (const auto& r :
         db.query(std::string(R::select_sql) + " WHERE t.person_id = ? ORDER BY " + std::string(order), {person_id}))
        out.push_back(R::from_row(r));
    return out;
}

// The row with this id that belongs to the person, with what its select joins in.
template <class R>
R row_of(db::Session& db, const db::Uuid& person_id, const db::Uuid& id, const char* missing) {
    // The person is part of the condition, so the id of another person's row gets the same answer
    // as an id that does not exist.
    auto r = db.query_one(std::string(R::select_sql) + " WHERE t.id = ? AND t.person_id = ?", {id, person_id});
    if (!r) throw core::NotFound(missing);
    return R::from_row(*r);
}

// `table` is put into the SQL text, so it must be a fixed name. A caller that compares the count
// with a cap must hold the person's lock, or the number may be outdated by the time it inserts.
long long count_of(db::Session& db, std::string_view table, const db::Uuid& person_id) {
    return db.scalar<long long>("SELECT COUNT(*) FROM " + std::string(table) + " WHERE person_id = ?", {person_id});
}

// A new child row of the person: the parent always from the path.
template <class R>
R new_row(const db::Input<R>& in, const db::Uuid& person_id) {
    // An id or a person_id that came with the input does not count: both are overwritten here.
    R row = in.values;
    row.id = db::Uuid{};
    row.person_id = person_id;
    return row;
}

// Begins the unit with the person locked; a person that is gone answers 404 `missing`.
void lock_person_row(db::Session& db, const db::Uuid& person_id, const std::string& missing) {
    // The text is the caller's because it depends on what was asked for: creating a child says
    // "Person not found", while updating or deleting one names the child, as its row cannot be
    // found either.
    if (db.lock_rows("persons", {person_id}).empty()) throw core::NotFound(missing);
}

// The update of a kind without rules of its own: the given fields copied onto the row.
template <class R>
R update_child(db::Session& db, const db::Uuid& person_id, const db::Uuid& id, const db::Input<R>& in,
               const char* missing) {
    lock_person_row(db, person_id, missing);
    auto row = row_of<R>(db, person_id, id, missing);
    apply_given(in, row);
    row.update(db);
    // Read again instead of returning `row`: the update may have changed a reference, and the
    // values joined in through it would still be the old ones.
    return row_of<R>(db, person_id, id, missing);
}

template <class R>
void delete_child(db::Session& db, const db::Record<R>& table, const db::Uuid& person_id, const db::Uuid& id,
                  const char* missing) {
    lock_person_row(db, person_id, missing);
    // Called for its check alone. delete_by_id goes by the id and knows nothing of the person, so
    // without this line the id of another person's row would be deleted.
    row_of<R>(db, person_id, id, missing);
    db::delete_by_id(db, table, id);
}

// Each kind has one text, used both when the person is gone and when the row is not theirs, so the
// two cases give the same answer.
constexpr const char* kWebsiteMissing = "Website not found";
constexpr const char* kAddressMissing = "Address not found";
constexpr const char* kEducationMissing = "Education entry not found";
constexpr const char* kEmploymentMissing = "Employment entry not found";
constexpr const char* kRelationshipMissing = "Relationship not found";
constexpr const char* kLinkMissing = "Organization link not found";

std::string address_taken(const std::string& type) {
    return "Address of type '" + type + "' already exists for this person";
}

}  // namespace

void PersonDetailsService::lock_person(const db::Uuid& person_id, const std::string& missing) {
    lock_person_row(db_, person_id, missing);
}

// An id that is not set passes, as these references are optional. One without a row throws
// Invalid, not NotFound: the request's content is wrong, not the thing it addresses.
void PersonDetailsService::require_row(std::string_view table, const std::optional<db::Uuid>& id, const char* missing) {
    // Held until the commit: the row cannot go while the new reference to it is written.
    if (id && db_.lock_rows(table, {*id}, db::RowLock::key_share).empty()) throw core::Invalid(missing);
}

models::Person PersonDetailsService::person(const db::Uuid& person_id) {
    auto p = models::Person::find(db_, person_id);
    if (!p) throw core::NotFound("Person not found");
    return std::move(*p);
}

// ---------------------------------------------------------------- profile picture

models::Person PersonDetailsService::set_profile_picture(const db::Uuid& person_id, const core::Uploads& uploads,
                                                         std::string_view filename, std::string_view content) {
    // A first look without a lock: an unknown person is answered before the upload is checked or
    // stored, and `before` tells store which picture the new one replaces.
    const auto before = person(person_id).profile_picture;
    const auto& rules = profile_picture_rules();
    const auto ext = check_image_upload(rules, filename, content.size());
    // Filled inside the callback with the picture found under the lock. Say `before` is a, another
    // request has meanwhile set b, and the new url is c: `current` is b, differs from both, and
    // its file is removed below. If `current` equals the new url, the file is the one just stored
    // and stays.
    std::optional<std::string> current;
    const auto url =
        uploads.store(rules.kind, owned_picture_name(person_id, ext), content, before, [&](const std::string& address) {
            // The callback gets the new file's address and points the row at it. The person is
            // read afresh under the lock, as the first look may be outdated. The commit belongs
            // inside, so that a failure up to and including it reaches store as an exception.
            lock_person(person_id, "Person not found");
            auto p = person(person_id);
            current = p.profile_picture;
            p.profile_picture = address;
            p.update(db_);
            db_.commit();
        });
    // A picture another request set between the first look and the lock goes too.
    if (current && current != before && *current != url) uploads.remove(rules.kind, *current);
    return person(person_id);
}

models::Person PersonDetailsService::delete_profile_picture(const db::Uuid& person_id, const core::Uploads& uploads) {
    lock_person(person_id, "Person not found");
    auto p = person(person_id);
    if (!p.profile_picture || p.profile_picture->empty()) throw core::NotFound("No profile picture to delete");
    // Copied before the field is cleared, as the file is removed by this address afterwards.
    const auto old = *p.profile_picture;
    p.profile_picture = std::nullopt;
    p.update(db_);
    // The commit comes before the file is removed. If it fails, row and file are both still there;
    // the other way round, the row could point at a file that is gone.
    db_.commit();
    uploads.remove(profile_picture_rules().kind, old);
    return p;
}

// ---------------------------------------------------------------- websites

std::vector<PersonWebsite> PersonDetailsService::websites(const db::Uuid& person_id) {
    // Called only for its exception: an unknown person answers 404, where the query alone would
    // return an empty list. The other list methods do the same.
    person(person_id);
    return rows_of<PersonWebsite>(db_, person_id, "t.created_at, t.id");
}

PersonWebsite PersonDetailsService::create_website(const db::Uuid& person_id, const db::Input<PersonWebsite>& in) {
    // The lock makes two creations for one person take turns. Without it both could count one row
    // below the cap and both insert.
    lock_person(person_id, "Person not found");
    if (count_of(db_, "person_websites", person_id) >= PersonCaps::websites)
        throw core::Invalid("Maximum 3 websites allowed per person");
    auto row = new_row(in, person_id);
    row.insert(db_);
    return row_of<PersonWebsite>(db_, person_id, row.id, kWebsiteMissing);
}

PersonWebsite PersonDetailsService::update_website(const db::Uuid& person_id, const db::Uuid& id,
                                                   const db::Input<PersonWebsite>& in) {
    // An update adds no row, so the cap needs no new count.
    return update_child(db_, person_id, id, in, kWebsiteMissing);
}

void PersonDetailsService::delete_website(const db::Uuid& person_id, const db::Uuid& id) {
    delete_child(db_, models::person_websites_table, person_id, id, kWebsiteMissing);
}

// ---------------------------------------------------------------- addresses

std::vector<PersonAddress> PersonDetailsService::addresses(const db::Uuid& person_id) {
    person(person_id);
    return rows_of<PersonAddress>(db_, person_id, "t.address_type, t.created_at, t.id");
}

PersonAddress PersonDetailsService::create_address(const db::Uuid& person_id, const db::Input<PersonAddress>& in) {
    lock_person(person_id, "Person not found");
    const auto& type = in.values.address_type;
    // Asked before the cap, so a person who has the full number of addresses and sends a type they
    // already have is told about the type and not about the maximum.
    if (db_.query_one("SELECT 1 FROM person_addresses WHERE person_id = ? AND address_type = ?", {person_id, type}))
        throw core::Invalid(address_taken(type));
    if (count_of(db_, "person_addresses", person_id) >= PersonCaps::addresses)
        throw core::Invalid("Maximum 2 addresses allowed per person");
    auto row = new_row(in, person_id);
    row.insert(db_);
    return row_of<PersonAddress>(db_, person_id, row.id, kAddressMissing);
}

PersonAddress PersonDetailsService::update_address(const db::Uuid& person_id, const db::Uuid& id,
                                                   const db::Input<PersonAddress>& in) {
    lock_person(person_id, kAddressMissing);
    auto row = row_of<PersonAddress>(db_, person_id, id, kAddressMissing);
    // Must run before apply_given: afterwards the row would hold the new type, the two would be
    // equal and the check would never happen. A type that is absent, null or unchanged needs no
    // query. The `id <> ?` condition leaves this row out of the search.
    if (in.has("address_type") && !in.is_null("address_type") && in.values.address_type != row.address_type &&
        db_.query_one("SELECT 1 FROM person_addresses WHERE person_id = ? AND address_type = ? AND id <> ?",
                      {person_id, in.values.address_type, id}))
        throw core::Invalid(address_taken(in.values.address_type));
    apply_given(in, row);
    row.update(db_);
    return row_of<PersonAddress>(db_, person_id, id, kAddressMissing);
}

void PersonDetailsService::delete_address(const db::Uuid& person_id, const db::Uuid& id) {
    delete_child(db_, models::person_addresses_table, person_id, id, kAddressMissing);
}

// ---------------------------------------------------------------- education

std::vector<PersonEducation> PersonDetailsService::education(const db::Uuid& person_id) {
    person(person_id);
    // `IS NULL` sorts false before true, so entries with years 2001, none and 2010 come as 2010,
    // 2001, none. Written out because PostgreSQL and SQLite place nulls differently in a
    // descending order.
    return rows_of<PersonEducation>(db_, person_id,
                                    "t.graduation_year IS NULL, t.graduation_year DESC, t.created_at, t.id");
}

PersonEducation PersonDetailsService::create_education(const db::Uuid& person_id,
                                                       const db::Input<PersonEducation>& in) {
    lock_person(person_id, "Person not found");
    // The number in the message is plain text, here and in the other creations, so a change in
    // PersonCaps has to be made in the message too.
    if (count_of(db_, "person_education", person_id) >= PersonCaps::education)
        throw core::Invalid("Maximum 6 education entries allowed per person");
    auto row = new_row(in, person_id);
    row.insert(db_);
    return row_of<PersonEducation>(db_, person_id, row.id, kEducationMissing);
}

PersonEducation PersonDetailsService::update_education(const db::Uuid& person_id, const db::Uuid& id,
                                                       const db::Input<PersonEducation>& in) {
    return update_child(db_, person_id, id, in, kEducationMissing);
}

void PersonDetailsService::delete_education(const db::Uuid& person_id, const db::Uuid& id) {
    delete_child(db_, models::person_education_table, person_id, id, kEducationMissing);
}

// ---------------------------------------------------------------- employment

std::vector<PersonEmployment> PersonDetailsService::employment(const db::Uuid& person_id) {
    person(person_id);
    // Current jobs first; within each group the entry added last leads, whatever its start date.
    return rows_of<PersonEmployment>(db_, person_id, "t.is_current DESC, t.created_at DESC, t.id DESC");
}

PersonEmployment PersonDetailsService::create_employment(const db::Uuid& person_id,
                                                         const db::Input<PersonEmployment>& in) {
    lock_person(person_id, "Person not found");
    if (count_of(db_, "person_employment", person_id) >= PersonCaps::employment)
        throw core::Invalid("Maximum 10 employment entries allowed per person");
    auto row = new_row(in, person_id);
    // Checked before the insert and locked until the commit, so neither row can be deleted while
    // the new entry that refers to it is being written.
    require_row("organizations", row.organization_id, "Organization not found");
    require_row("affiliation_types", row.affiliation_type_id, "Affiliation type not found");
    row.insert(db_);
    return row_of<PersonEmployment>(db_, person_id, row.id, kEmploymentMissing);
}

PersonEmployment PersonDetailsService::update_employment(const db::Uuid& person_id, const db::Uuid& id,
                                                         const db::Input<PersonEmployment>& in) {
    lock_person(person_id, kEmploymentMissing);
    auto row = row_of<PersonEmployment>(db_, person_id, id, kEmploymentMissing);
    apply_given(in, row);
    // Looks at the row after apply_given, not at the input. `has` is true for a field sent as null
    // as well, but the row then still holds its former id, and that is the one checked. A
    // reference that was not sent is not checked again.
    if (in.has("organization_id")) require_row("organizations", row.organization_id, "Organization not found");
    if (in.has("affiliation_type_id"))
        require_row("affiliation_types", row.affiliation_type_id, "Affiliation type not found");
    row.update(db_);
    return row_of<PersonEmployment>(db_, person_id, id, kEmploymentMissing);
}

void PersonDetailsService::delete_employment(const db::Uuid& person_id, const db::Uuid& id) {
    delete_child(db_, models::person_employment_table, person_id, id, kEmploymentMissing);
}

// ---------------------------------------------------------------- relationships

std::vector<PersonRelationship> PersonDetailsService::relationships(const db::Uuid& person_id) {
    person(person_id);
    // Just the rows that start from this person; the reverse rows are listed with the persons they
    // belong to.
    return rows_of<PersonRelationship>(db_, person_id, "t.created_at DESC, t.id DESC");
}

PersonRelationship PersonDetailsService::create_relationship(const db::Uuid& person_id,
                                                             const db::Input<PersonRelationship>& in) {
    // Built before the lock, unlike in the other creations, because the lock needs the related
    // person's id from it.
    auto row = new_row(in, person_id);
    // Both persons: the reverse row belongs to the related one.
    const auto present = db_.lock_rows("persons", {person_id, row.related_person_id});
    // lock_rows returns the ids it found, so one call tells which of the two persons exist.
    auto has = [&](const db::Uuid& id) { return std::find(present.begin(), present.end(), id) != present.end(); };
    if (!has(person_id)) throw core::NotFound("Person not found");
    if (!has(row.related_person_id)) throw core::Invalid("Related person not found");
    // Comes after the presence checks, so an unknown person who is also named as the related one
    // answers 404 and not this.
    if (row.related_person_id == person_id) throw core::Invalid("Cannot create relationship with self");
    // The type is part of the question: the same two persons may be linked again with another
    // type.
    if (PersonRelationship::find_between(db_, person_id, row.related_person_id, row.relationship_type_id))
        throw core::Invalid("Relationship already exists");
    require_row("relationship_types", row.relationship_type_id, "Relationship type not found");
    require_row("organizations", row.context_organization_id, "Organization not found");
    // Not a plain insert: the related person's reverse row is written along with this one, which
    // is why both persons are locked above.
    models::add_relationship(db_, row);
    return row_of<PersonRelationship>(db_, person_id, row.id, kRelationshipMissing);
}

PersonRelationship PersonDetailsService::update_relationship(const db::Uuid& person_id, const db::Uuid& id,
                                                             const db::Input<PersonRelationship>& in) {
    lock_person(person_id, kRelationshipMissing);
    auto row = row_of<PersonRelationship>(db_, person_id, id, kRelationshipMissing);
    apply_given(in, row);
    if (in.has("relationship_type_id")) {
        require_row("relationship_types", row.relationship_type_id, "Relationship type not found");
        // The search can find the very row being edited, for instance when the form sends back an
        // unchanged type, so only a match with another id is a clash.
        auto same = PersonRelationship::find_between(db_, person_id, row.related_person_id, row.relationship_type_id);
        if (same && same->id != id) throw core::Invalid("Relationship already exists");
    }
    if (in.has("context_organization_id"))
        require_row("organizations", row.context_organization_id, "Organization not found");
    row.update(db_);
    return row_of<PersonRelationship>(db_, person_id, id, kRelationshipMissing);
}

void PersonDetailsService::delete_relationship(const db::Uuid& person_id, const db::Uuid& id, bool delete_inverse) {
    // The other end is known only from the row: look, lock both, look again.
    auto row = row_of<PersonRelationship>(db_, person_id, id, kRelationshipMissing);
    db_.lock_rows("persons", {person_id, row.related_person_id});
    // The first look was made without a lock, so another request may have deleted the row before
    // the lock was granted; in that case this answers 404. The result is not needed.
    row_of<PersonRelationship>(db_, person_id, id, kRelationshipMissing);
    models::delete_relationship(db_, id, delete_inverse);
}

// ---------------------------------------------------------------- organization links

std::vector<LinkKind> organization_link_kinds() {
    // Taken from the same list of values that check_link_kind accepts, so a kind offered here is
    // also one that can be saved.
    std::vector<LinkKind> out;
    for (auto v : core::values<core::RelationshipType>())
        out.push_back({std::string(v), models::relationship_label(v)});
    return out;
}

namespace {
// EnumOrText can carry a text outside the enum, so such a kind gets as far as this check. The
// message lists every allowed value.
void check_link_kind(const core::EnumOrText<core::RelationshipType>& kind) {
    if (kind.is_member()) return;
    std::vector<std::string> kinds;
    for (auto v : core::values<core::RelationshipType>()) kinds.emplace_back(v);
    throw core::Invalid("Invalid relationship type '" + kind.str() + "'. Allowed: " + core::join(kinds, ", "));
}

constexpr const char* kLinkTaken = "Person is already linked to this organization with this relationship type";

// One person and one organization may have several links as long as the kinds differ. The `id <>
// ?` condition leaves the link itself out, so an update that sends its present kind again does not
// clash with itself.
bool link_exists(db::Session& db, const PersonOrganization& l) {
    return db
        .query_one(
            "SELECT 1 FROM person_organizations WHERE person_id = ? AND organization_id = ? AND "
            "relationship = ? AND id <> ?",
            {l.person_id, l.organization_id, l.relationship.str(), l.id})
        .has_value();
}
}  // namespace

std::vector<PersonOrganization> PersonDetailsService::organization_links(const db::Uuid& person_id) {
    person(person_id);
    return rows_of<PersonOrganization>(db_, person_id, "t.is_current DESC, t.created_at DESC, t.id DESC");
}

PersonOrganization PersonDetailsService::create_organization_link(const db::Uuid& person_id,
                                                                  const db::Input<PersonOrganization>& in) {
    lock_person(person_id, "Person not found");
    PersonOrganization row = in.values;
    row.id = db::Uuid{};
    row.person_id = person_id;
    if (db_.lock_rows("organizations", {row.organization_id}, db::RowLock::key_share).empty())
        throw core::Invalid("Organization not found");
    // Before the search for a duplicate, so an unknown kind is answered with the list of allowed
    // ones.
    check_link_kind(row.relationship);
    if (link_exists(db_, row)) throw core::Invalid(kLinkTaken);
    row.insert(db_);
    return row_of<PersonOrganization>(db_, person_id, row.id, kLinkMissing);
}

PersonOrganization PersonDetailsService::update_organization_link(const db::Uuid& person_id, const db::Uuid& id,
                                                                  const db::Input<PersonOrganization>& in) {
    lock_person(person_id, kLinkMissing);
    auto row = row_of<PersonOrganization>(db_, person_id, id, kLinkMissing);
    apply_given(in, row);
    // Runs only when a kind is sent with a value. A link whose stored kind is not in the enum can
    // therefore still have its other fields changed. The row already holds the new kind here, and
    // link_exists compares that one.
    if (in.has("relationship") && !in.is_null("relationship")) {
        check_link_kind(row.relationship);
        if (link_exists(db_, row)) throw core::Invalid(kLinkTaken);
    }
    row.update(db_);
    return row_of<PersonOrganization>(db_, person_id, id, kLinkMissing);
}

void PersonDetailsService::delete_organization_link(const db::Uuid& person_id, const db::Uuid& id) {
    delete_child(db_, models::person_organizations_table, person_id, id, kLinkMissing);
}

// ---------------------------------------------------------------- lookups

std::vector<models::AffiliationType> PersonDetailsService::affiliation_types() {
    return models::AffiliationType::list(db_, models::AffiliationType::Order::system_first);
}

models::AffiliationType PersonDetailsService::create_affiliation_type(const db::Input<models::AffiliationType>& in) {
    static constexpr const char* taken = "Affiliation type with this name already exists";
    // One writer at a time on SQLite; on PostgreSQL the unique rule settles a race.
    db_.lock_rows("affiliation_types", {});
    if (models::AffiliationType::find_by_name(db_, in.values.name)) throw core::Invalid(taken);
    // Only the name is taken from the input, so a request cannot create a type marked as a system
    // one.
    models::AffiliationType row;
    row.name = in.values.name;
    row.is_system = false;
    // On PostgreSQL two requests may both find the name free. The insert that comes second then
    // breaks the unique rule and gets the same answer as the lookup above; any other database
    // error is passed on unchanged.
    try {
        row.insert(db_);
    } catch (const db::DatabaseError& e) {
        if (e.kind() == db::DatabaseError::Kind::unique_violation) throw core::Invalid(taken);
        throw;
    }
    return row;
}

std::vector<models::PersonRelationshipType> PersonDetailsService::relationship_types() {
    return models::PersonRelationshipType::list(db_, models::PersonRelationshipType::Order::by_name);
}

std::vector<OrganizationHit> PersonDetailsService::search_organizations(const std::string& q, long long limit) {
    // An empty text becomes "%%", which matches any name, so the first organizations in name order
    // are returned, up to the limit.
    std::vector<OrganizationHit> out;
    // The text goes in as a pattern: "%" and "_" typed in it match as wildcards.
    for (const auto& r :
         db_.query("SELECT t.id, t.name FROM organizations t WHERE " + db_.dialect().folded_like("t.name") +
                       " ORDER BY " + list_filters::unicode_order("t.name") + ", t.id LIMIT ?",
                   {"%" + q + "%", limit}))
        out.push_back({r.get<db::Uuid>(0), r.get<std::string>(1)});
    return out;
}

std::vector<PersonHit> PersonDetailsService::search_persons(const std::string& q, long long limit) {
    db::Params params;
    std::string where;
    // Two ways to the same kind of answer: the search index where it can serve the text, otherwise
    // a comparison with the full name of each person. Both leave one condition in `where` and one
    // value in `params`.
    if (db_.dialect().is_sqlite() && list_filters::trigram_searchable(q)) {
        // The person search index holds the full name (a trigram index answers three characters or more).
        where = "t.rowid IN (SELECT rowid FROM person_search WHERE person_search MATCH ?)";
        // The FTS5 column filter limits the match to the full name, whatever other columns the
        // index holds.
        params.emplace_back("{full_name} : " + list_filters::folded_fts_phrase(q));
    } else {
        where = db_.dialect().folded_like("t.full_name");
        params.emplace_back(db::Dialect::like_contains(q));
    }
    // Added last in both cases, as the placeholder of LIMIT closes the statement.
    params.emplace_back(limit);
    std::vector<PersonHit> out;
    // The inner select gives one employer per person: of the current jobs, the one entered first,
    // with the linked organization's name or, without a link, the name typed into the entry. A
    // person without a current job gets null, hence the optional read of that column.
    for (const auto& r : db_.query(
             "SELECT t.id, t.full_name, t.title, t.email, (SELECT COALESCE(o.name, e.organization_name) FROM "
             "person_employment e LEFT JOIN organizations o ON o.id = e.organization_id WHERE e.person_id = t.id AND "
             "e.is_current ORDER BY e.created_at, e.id LIMIT 1) FROM persons t WHERE " +
                 where + " ORDER BY " + list_filters::unicode_order("t.full_name") + ", t.id LIMIT ?",
             params))
        out.push_back({r.get<db::Uuid>(0), r.get<std::string>(1), r.opt<std::string>(2), r.opt<std::string>(3),
                       r.opt<std::string>(4)});
    return out;
}

QuickCreated PersonDetailsService::quick_create_organization(const std::string& name,
                                                             const std::optional<std::string>& org_type) {
    if (core::trim_view(name).empty()) throw core::Invalid("Name is required");
    // On SQLite the one write lock: two quick creations of one name make one organization.
    db_.lock_rows("organizations", {});
    // With several organizations of this name the oldest is returned, so repeated calls give the
    // same one. The last field of the answer is true for a row that was already there and false
    // for a new one.
    if (auto r = db_.query_one("SELECT t.id, t.name FROM organizations t WHERE " + db_.dialect().ci_equals("t.name") +
                                   " ORDER BY t.created_at, t.id LIMIT 1",
                               {name}))
        return {r->get<db::Uuid>(0), r->get<std::string>(1), true};
    models::Organization org;
    org.name = name;
    // A missing type and a text that is no known type both become `company`; neither is refused.
    const auto kind = org_type ? core::from_string<core::OrgType>(*org_type) : std::nullopt;
    org.org_type = core::EnumOrText<core::OrgType>(kind.value_or(core::OrgType::company));
    org.insert(db_);
    return {org.id, org.name, false};
}

QuickCreated PersonDetailsService::quick_create_person(const std::string& name) {
    const auto split = split_quick_name(name);
    if (split.first.empty()) throw core::Invalid("Name is required");
    // Locks the table with no particular row, as quick_create_organization does, since the search
    // and the insert below have to be one step.
    db_.lock_rows("persons", {});
    const auto& d = db_.dialect();
    // The parts are compared one by one: "Ada" alone finds a person without a last name, never one
    // called Ada King.
    std::string sql = "SELECT t.id, t.full_name FROM persons t WHERE " + d.ci_equals("t.first_name") + " AND ";
    db::Params params{split.first};
    if (split.rest) {
        sql += d.ci_equals("t.last_name");
        params.emplace_back(*split.rest);
    } else {
        // Comparing with null by "=" is never true in SQL, so the missing last name needs a
        // condition of its own, which takes no parameter.
        sql += "t.last_name IS NULL";
    }
    if (auto r = db_.query_one(sql + " ORDER BY t.created_at, t.id LIMIT 1", params))
        return {r->get<db::Uuid>(0), r->get<std::string>(1), true};
    models::Person p;
    p.first_name = split.first;
    // Stays null when there is no rest, which is what the `IS NULL` search looks for when the same
    // name is entered again.
    p.last_name = split.rest;
    p.full_name = join_full_name({split.first, split.rest});
    p.insert(db_);
    return {p.id, p.full_name, false};
}

}  // namespace qv::services
