#pragma once
// The person record and its typed links to organizations.
//
// Deleting a person is one DELETE; the database does the rest: its
// organization links, e-mail addresses, phones, web and postal addresses,
// education and employment rows and every relationship row in which it is
// either side go with it (as do the rows of later areas that cascade, such as
// its tag links), while interactions and the other records that only point at
// it keep their row and lose the pointer.
//
// updated_at: the writers here set it; on both databases a trigger also sets
// it on any UPDATE that leaves the column as it was, so SQL written elsewhere
// keeps it right too. A change to a child row leaves the person's untouched.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/record.hpp"
#include "models/person_records.hpp"
#include "models/person_relationship.hpp"

namespace qv::models {

// The person forms, each reading the fields that name it.
enum PersonForm : db::Groups {
    person_create_form = 1,  // POST /people
    person_edit_form = 2,    // PUT /people/{id}
};

// The label of a person-to-organization link kind: words split at
// underscores, each capitalised ("current_employee" gives "Current Employee").
std::string relationship_label(std::string_view kind);

// A typed link between a person (or a bare name) and an organization.
struct PersonOrganization {
    db::Uuid id{};
    std::optional<db::Uuid> person_id{};  // none for a person known only by name
    db::Uuid organization_id{};
    core::EnumOrText<core::RelationshipType> relationship{core::RelationshipType::affiliated_with};
    std::optional<std::string> person_name{};
    std::optional<std::string> role{};
    bool is_current = true;
    std::optional<std::string> notes{};
    db::Timestamp created_at{};

    // Read with the row.
    std::optional<std::string> linked_person_name{};  // full_name of the linked person
    std::string organization_name{};                  // name of the organization

    // The linked person's full name, else person_name, else "Unknown".
    std::string display_name() const;
    std::string relationship_display() const { return relationship_label(relationship.str()); }

    static constexpr std::string_view select_sql =
        "SELECT t.*, p.full_name AS linked_person_name, o.name AS organization_name "
        "FROM person_organizations t JOIN organizations o ON o.id = t.organization_id "
        "LEFT JOIN persons p ON p.id = t.person_id";
    static PersonOrganization from_row(const db::Row& r);

    static std::optional<PersonOrganization> find(db::Session& db, const db::Uuid& id);
    // The links of any of these organizations (their affiliated persons), in creation order.
    static std::vector<PersonOrganization> for_organizations(db::Session& db,
                                                             std::span<const db::Uuid> organization_ids);
    // Gives the row an id and a creation time when it has none. Does not commit.
    void insert(db::Session& db);
    bool update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<PersonOrganization> person_organizations_table;

// What an interaction contributes to a person's last contact.
struct ContactDate {
    std::optional<db::Date> interaction_date{};
    std::optional<db::Timestamp> created_at{};
};
// The latest of the interactions' dates, each taking its interaction_date or
// else the (UTC) day of its created_at; those with neither are passed over.
std::optional<db::Date> last_contact(std::span<const ContactDate> interactions);

// Which collections a load fills in.
struct Collections {
    bool organizations = false;
    bool emails = false;
    bool phones = false;
    bool websites = false;
    bool addresses = false;
    bool education = false;
    bool employment = false;
    bool relationships_from = false;  // rows with this person as person_id
    bool relationships_to = false;    // rows with this person as related_person_id
    bool interactions = false;        // the dates behind last_contact()
    static Collections all();
    bool any() const;
};

struct Person {
    db::Uuid id{};
    std::optional<std::string> first_name{};
    std::optional<std::string> middle_name{};
    std::optional<std::string> last_name{};
    std::string full_name{};  // stored, never derived
    std::optional<std::string> nickname{};
    std::optional<std::string> title{};
    bool contacted = false;
    std::optional<std::string> notes{};
    std::optional<std::string> phone{};  // legacy single number
    std::optional<std::string> email{};  // legacy text, possibly several addresses separated by commas
    std::optional<std::string> linkedin{};
    std::optional<std::string> linkedin_id{};
    std::optional<std::string> crunchbase{};
    std::optional<std::string> angellist{};
    std::optional<std::string> twitter{};
    std::optional<std::string> website{};  // legacy single address
    std::optional<std::string> profile_picture{};
    std::optional<db::Date> birthday{};
    std::optional<std::string> location{};
    std::optional<std::string> investment_type{};
    std::optional<std::string> amount_funded{};
    std::optional<std::string> potential_intro_vc{};
    std::optional<db::Json> custom_fields = db::Json::object();
    std::optional<db::Uuid> my_relationship_type_id{};
    std::optional<std::string> my_relationship_notes{};
    std::optional<std::string> google_resource_name{};
    std::optional<std::string> google_etag{};
    std::optional<db::Timestamp> google_synced_at{};
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    // Collections, filled by load() for what `loaded` says; each by created_at, then id.
    Collections loaded{};
    std::vector<PersonOrganization> organizations{};
    std::vector<PersonEmail> emails{};
    std::vector<PersonPhone> phones{};
    std::vector<PersonWebsite> websites{};
    std::vector<PersonAddress> addresses{};
    std::vector<PersonEducation> education{};
    std::vector<PersonEmployment> employment{};
    std::vector<PersonRelationship> relationships_from{};
    std::vector<PersonRelationship> relationships_to{};
    std::vector<ContactDate> interaction_dates{};

    // The first e-mail row flagged primary, else the first e-mail row, else
    // (only without any e-mail row) the legacy `email` text as stored.
    // Needs the emails loaded (throws std::logic_error otherwise).
    std::optional<std::string> primary_email() const;
    // Needs the interactions loaded (throws std::logic_error otherwise).
    std::optional<db::Date> last_contact() const;

    // Every column of persons, from `persons t`; callers may add their own WHERE and ORDER BY.
    static constexpr std::string_view select_sql = "SELECT t.* FROM persons t";
    static Person from_row(const db::Row& r);

    static std::optional<Person> find(db::Session& db, const db::Uuid& id, const Collections& with = {});
    // The persons with these ids in the order of `ids` (unknown ids left out), with the collections asked for.
    static std::vector<Person> find_many(db::Session& db, std::span<const db::Uuid> ids, const Collections& with = {});
    // Fills the asked-for collections of every person: one statement per
    // collection, whatever the number of persons (per 500 persons).
    static void load(db::Session& db, std::span<Person> persons, const Collections& with);
    static void load(const QueryFn& query, std::span<Person> persons, const Collections& with);

    // Gives the row an id and both times when it has none. Collections are not written. Does not commit.
    void insert(db::Session& db);
    // Writes every column but id and created_at back and sets updated_at to now. Does not commit.
    bool update(db::Session& db);
    // One DELETE; what refers to the person goes or loses its pointer by the database's rules.
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<Person> persons_table;

// primary_email() as an SQL expression over the persons row `alias` (its
// e-mail rows in the order they load), for queries that filter or count by it.
std::string primary_email_sql(std::string_view alias);

// Completes tables made by db::create_all on SQLite: the updated_at triggers
// of the person tables and the built-in lookup rows (the affiliation type
// "Employee"). Idempotent; commits. On PostgreSQL the migration brings both,
// and this only adds the built-in row if it is missing.
void finish_person_schema(db::Session& db);
// The person search index over the searched columns, folded (SQLite only;
// inside the caller's transaction).
void create_person_search(db::Session& db);

}  // namespace qv::models
