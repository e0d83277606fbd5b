#pragma once
// The request and response shapes of the contact detail JSON APIs, one set per
// record kind, declared on the record descriptions (db/shape.hpp). Routes only
// wire a path to them:
//
//   auto in = schemas::PersonWebsiteCreate().read(req.json());   // 422 before anything is stored
//   models::PersonWebsite w = in.values;
//   w.person_id = person_id;                                      // the parent always comes from the path
//   w.insert(db);
//   return web::json(schemas::PersonWebsiteResponse().to_json(w), 201);
//
// An update reads with the Update shape and applies what was given:
//   schemas::PersonWebsiteUpdate().read(body).apply_to(row, db::Input<PersonWebsite>::Nulls::skip);
// (the person child-record routes treat null as absent, the organization
// office and relationship-status routes store it: Nulls::store).
//
// Create shapes take their defaults from the row structs' initial values.
// Responses serialise what is stored; they are never validated, so a row
// written by another path with a value outside a request bound (a degree
// outside the list, say) still answers as stored.
#include <string>
#include <vector>

#include "db/shape.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"

namespace qv::models::schemas {

// The degree kinds the education shapes accept.
const std::vector<std::string>& DegreeType();

const db::RequestShape<AffiliationType>& AffiliationTypeCreate();
const db::ResponseShape<AffiliationType>& AffiliationTypeResponse();

const db::RequestShape<OrganizationOffice>& OrganizationOfficeCreate();
const db::RequestShape<OrganizationOffice>& OrganizationOfficeUpdate();
const db::ResponseShape<OrganizationOffice>& OrganizationOfficeResponse();

const db::RequestShape<OrganizationRelationshipStatus>& OrganizationRelationshipStatusCreate();
const db::RequestShape<OrganizationRelationshipStatus>& OrganizationRelationshipStatusUpdate();
const db::ResponseShape<OrganizationRelationshipStatus>& OrganizationRelationshipStatusResponse();

const db::RequestShape<PersonAddress>& PersonAddressCreate();
const db::RequestShape<PersonAddress>& PersonAddressUpdate();
const db::ResponseShape<PersonAddress>& PersonAddressResponse();

const db::RequestShape<PersonEducation>& PersonEducationCreate();
const db::RequestShape<PersonEducation>& PersonEducationUpdate();
const db::ResponseShape<PersonEducation>& PersonEducationResponse();

const db::RequestShape<PersonEmployment>& PersonEmploymentCreate();
const db::RequestShape<PersonEmployment>& PersonEmploymentUpdate();
const db::ResponseShape<PersonEmployment>& PersonEmploymentResponse();

const db::RequestShape<PersonOrganization>& PersonOrganizationCreate();
const db::RequestShape<PersonOrganization>& PersonOrganizationUpdate();
const db::ResponseShape<PersonOrganization>& PersonOrganizationResponse();

const db::RequestShape<PersonRelationship>& PersonRelationshipCreate();
const db::RequestShape<PersonRelationship>& PersonRelationshipUpdate();
const db::ResponseShape<PersonRelationship>& PersonRelationshipResponse();

const db::RequestShape<PersonWebsite>& PersonWebsiteCreate();
const db::RequestShape<PersonWebsite>& PersonWebsiteUpdate();
const db::ResponseShape<PersonWebsite>& PersonWebsiteResponse();

const db::ResponseShape<PersonRelationshipType>& RelationshipTypeResponse();

// Nested summaries: {id, full_name} of a person, {id, name} of an
// organization or affiliation type; JSON null without an id.
db::Json PersonSummary(const std::optional<db::Uuid>& id, const std::optional<std::string>& full_name);
db::Json IdName(const std::optional<db::Uuid>& id, const std::optional<std::string>& name);

}  // namespace qv::models::schemas
