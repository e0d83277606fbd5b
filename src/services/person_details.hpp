#pragma once
// The child records of one person as the JSON detail API reads and edits
// them (websites, postal addresses, education, employment, relationships to
// other persons, links to organizations), the lookups their editors need,
// the organization search and the quick creation of an organization or a
// person from a bare name.
//
// Writers lock the person first (db::Session::lock_rows) and decide on what
// they read afterwards; rows they refer to (an organization, a kind) are held
// with a key-share lock until the commit, so a reference never dangles.
// Failures are core errors: 404 for a missing person or row, 400 for a broken
// rule or a key that names no row. Nothing here commits.
#include <optional>
#include <string>
#include <vector>

#include "core/uploads.hpp"
#include "db/record.hpp"
#include "db/session.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "models/person_relationship.hpp"

namespace qv::services {

// {"id", "name", "existing"} of a quick creation.
struct QuickCreated {
    db::Uuid id;
    std::string name;
    bool existing = false;
};

struct OrganizationHit {
    db::Uuid id;
    std::string name;
};

struct PersonHit {
    db::Uuid id;
    std::string full_name;
    // What tells two persons of one name apart in a chooser.
    std::optional<std::string> title, email, company;
};

class PersonDetailsService {
public:
    explicit PersonDetailsService(db::Session& db) : db_(db) {}

    // The person (no collections); core::NotFound "Person not found".
    models::Person person(const db::Uuid& person_id);

    // The uploaded picture becomes the person's: checked (type, then size:
    // 400), written as "<person id><extension>", its address committed, and
    // only then the file of the old picture removed (a file of the pictures
    // folder only). Commits itself: the file and the record change together.
    // Returns the person as stored now.
    models::Person set_profile_picture(const db::Uuid& person_id, const core::Uploads& uploads,
                                       std::string_view filename, std::string_view content);
    // 404 "No profile picture to delete" when there is none; the address is
    // cleared and committed, then the file removed (when it is one of ours).
    models::Person delete_profile_picture(const db::Uuid& person_id, const core::Uploads& uploads);

    // Oldest first.
    std::vector<models::PersonWebsite> websites(const db::Uuid& person_id);
    models::PersonWebsite create_website(const db::Uuid& person_id, const db::Input<models::PersonWebsite>& in);
    models::PersonWebsite update_website(const db::Uuid& person_id, const db::Uuid& id,
                                         const db::Input<models::PersonWebsite>& in);
    void delete_website(const db::Uuid& person_id, const db::Uuid& id);

    // By type ("home" before "work").
    std::vector<models::PersonAddress> addresses(const db::Uuid& person_id);
    models::PersonAddress create_address(const db::Uuid& person_id, const db::Input<models::PersonAddress>& in);
    models::PersonAddress update_address(const db::Uuid& person_id, const db::Uuid& id,
                                         const db::Input<models::PersonAddress>& in);
    void delete_address(const db::Uuid& person_id, const db::Uuid& id);

    // Newest graduation year first, undated entries last.
    std::vector<models::PersonEducation> education(const db::Uuid& person_id);
    models::PersonEducation create_education(const db::Uuid& person_id, const db::Input<models::PersonEducation>& in);
    models::PersonEducation update_education(const db::Uuid& person_id, const db::Uuid& id,
                                             const db::Input<models::PersonEducation>& in);
    void delete_education(const db::Uuid& person_id, const db::Uuid& id);

    // Current entries first, then newest first.
    std::vector<models::PersonEmployment> employment(const db::Uuid& person_id);
    models::PersonEmployment create_employment(const db::Uuid& person_id,
                                               const db::Input<models::PersonEmployment>& in);
    models::PersonEmployment update_employment(const db::Uuid& person_id, const db::Uuid& id,
                                               const db::Input<models::PersonEmployment>& in);
    void delete_employment(const db::Uuid& person_id, const db::Uuid& id);

    // The rows in which the person is the first party, newest first.
    std::vector<models::PersonRelationship> relationships(const db::Uuid& person_id);
    // With the reverse row of the inverse kind, unless one exists.
    models::PersonRelationship create_relationship(const db::Uuid& person_id,
                                                   const db::Input<models::PersonRelationship>& in);
    // This one row only; the reverse row keeps its kind and context.
    models::PersonRelationship update_relationship(const db::Uuid& person_id, const db::Uuid& id,
                                                   const db::Input<models::PersonRelationship>& in);
    void delete_relationship(const db::Uuid& person_id, const db::Uuid& id, bool delete_inverse);

    // Current links first, then newest first.
    std::vector<models::PersonOrganization> organization_links(const db::Uuid& person_id);
    models::PersonOrganization create_organization_link(const db::Uuid& person_id,
                                                        const db::Input<models::PersonOrganization>& in);
    models::PersonOrganization update_organization_link(const db::Uuid& person_id, const db::Uuid& id,
                                                        const db::Input<models::PersonOrganization>& in);
    void delete_organization_link(const db::Uuid& person_id, const db::Uuid& id);

    // System types first, then by name.
    std::vector<models::AffiliationType> affiliation_types();
    // A name taken already (letter case counts): 400.
    models::AffiliationType create_affiliation_type(const db::Input<models::AffiliationType>& in);
    // By name.
    std::vector<models::PersonRelationshipType> relationship_types();

    // Organizations whose name contains `q` without regard to case ("%" and
    // "_" in `q` are wildcards), by name, at most `limit`.
    std::vector<OrganizationHit> search_organizations(const std::string& q, long long limit);
    // Persons whose full name contains `q` (as text) without regard to case,
    // by full name, at most `limit`: the person choosers of the organization pages.
    std::vector<PersonHit> search_persons(const std::string& q, long long limit);
    // The first organization named exactly `name` in any letter case, else a
    // new one of that name and kind (an unknown kind: "company"). A name of
    // blanks only: 400 "Name is required".
    QuickCreated quick_create_organization(const std::string& name, const std::optional<std::string>& org_type);
    // The name trimmed and split at its first blanks into first and last
    // name; the first person with exactly those names in any letter case
    // (no last name: a person without one), else a new one.
    QuickCreated quick_create_person(const std::string& name);

private:
    void lock_person(const db::Uuid& person_id, const std::string& missing);
    void require_row(std::string_view table, const std::optional<db::Uuid>& id, const char* missing);
    db::Session& db_;
};

inline PersonDetailsService get_person_details_service(db::Session& db) { return PersonDetailsService(db); }

// The person-to-organization link kinds with their labels, in declared order.
struct LinkKind {
    std::string value;
    std::string label;
};
std::vector<LinkKind> organization_link_kinds();

}  // namespace qv::services
