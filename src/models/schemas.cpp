/*
 * Declares, for each kind of contact detail record, which fields a request may carry and which a
 * response sends. Each shape is a function-local static, built on the first call and shared by
 * reference afterwards. An Update shape is derived from its Create shape, so limits such as a
 * choice list are written once. A Response shape starts either from the Create shape, whose fields
 * it takes over, or from the table with its fields listed in full. Nested objects are built from
 * names carried on the row struct, so the row has to be loaded with those names before it is
 * serialised.
 */
#include "models/schemas.hpp"

namespace qv::models::schemas {

using db::in;
using db::Json;

namespace {
// An absent value becomes JSON null, while an empty string stays "", so a client can tell the two
// apart.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
}  // namespace

// The id alone decides between null and an object: an id without a name gives full_name as "", and
// a name without an id still gives null.
Json PersonSummary(const std::optional<db::Uuid>& id, const std::optional<std::string>& full_name) {
    if (!id) return nullptr;
    return Json{{"id", id->str()}, {"full_name", full_name.value_or("")}};
}

// Follows the same rule as PersonSummary, with the text under the key "name".
Json IdName(const std::optional<db::Uuid>& id, const std::optional<std::string>& name) {
    if (!id) return nullptr;
    return Json{{"id", id->str()}, {"name", name.value_or("")}};
}

// PersonEducationCreate takes its choices from this list and the Update shape is derived from it,
// so a kind added here is accepted by both.
const std::vector<std::string>& DegreeType() {
    static const std::vector<std::string> kinds{"BA", "BS", "MA", "MS", "MBA", "PhD", "JD", "MD", "Other"};
    return kinds;
}

// ---------------------------------------------------------------- affiliation types

const db::RequestShape<AffiliationType>& AffiliationTypeCreate() {
    // is_system is not among the inputs; it appears in the response alone, so a request read
    // through this shape does not choose it.
    static const db::RequestShape<AffiliationType> s{
        affiliation_types_table, "AffiliationTypeCreate", {in("name").required()}};
    return s;
}

const db::ResponseShape<AffiliationType>& AffiliationTypeResponse() {
    // The name comes in through the Create shape; the list adds the columns that are stored but
    // not taken from a request.
    static const db::ResponseShape<AffiliationType> s{AffiliationTypeCreate(), {"id", "is_system", "created_at"}};
    return s;
}

// ---------------------------------------------------------------- organization offices

const db::RequestShape<OrganizationOffice>& OrganizationOfficeCreate() {
    // No field is required here, but an office_type has to be one of the four choices.
    // organization_id is left out of the inputs because the route sets it from the path.
    static const db::RequestShape<OrganizationOffice> s{
        organization_offices_table,
        "OrganizationOfficeCreate",
        {in("office_type").choices({"headquarters", "regional", "satellite", "branch"}), in("city"), in("state"),
         in("country"), in("address"), in("is_headquarters")}};
    return s;
}

const db::RequestShape<OrganizationOffice>& OrganizationOfficeUpdate() {
    // Without a list of fields, update() covers everything the Create shape accepts. An input
    // added to OrganizationOfficeCreate can then be changed through an update as well, unless a
    // list is given here as PersonOrganizationUpdate does.
    static const auto s = OrganizationOfficeCreate().update("OrganizationOfficeUpdate");
    return s;
}

const db::ResponseShape<OrganizationOffice>& OrganizationOfficeResponse() {
    // display_location is worked out from the row for each response and is not an input. Because
    // the shape builds on the Create shape, a new input there also shows up in this response.
    static const db::ResponseShape<OrganizationOffice> s{
        OrganizationOfficeCreate(),
        {"id", "organization_id", "created_at", "updated_at", {"display_location", [](const OrganizationOffice& o) {
                                                                   return Json(o.display_location());
                                                               }}}};
    return s;
}

// ---------------------------------------------------------------- organization relationship status

const db::RequestShape<OrganizationRelationshipStatus>& OrganizationRelationshipStatusCreate() {
    // The two person ids and the follow-up date are plain optional inputs; relationship_warmth is
    // the one field held to a fixed set of words.
    static const db::RequestShape<OrganizationRelationshipStatus> s{
        organization_relationship_status_table,
        "OrganizationRelationshipStatusCreate",
        {in("primary_contact_id"), in("relationship_warmth").choices({"hot", "warm", "met_once", "cold", "unknown"}),
         in("intro_available_via_id"), in("next_followup_date"), in("notes")}};
    return s;
}

const db::RequestShape<OrganizationRelationshipStatus>& OrganizationRelationshipStatusUpdate() {
    static const auto s = OrganizationRelationshipStatusCreate().update("OrganizationRelationshipStatusUpdate");
    return s;
}

const db::ResponseShape<OrganizationRelationshipStatus>& OrganizationRelationshipStatusResponse() {
    using S = OrganizationRelationshipStatus;
    // Both people go out twice: as the flat ids taken over from the Create shape, and as nested
    // summaries. If primary_contact_id is set but primary_contact_name was not loaded,
    // primary_contact still appears, with full_name "".
    static const db::ResponseShape<S> s{
        OrganizationRelationshipStatusCreate(),
        {"id",
         "organization_id",
         "created_at",
         "updated_at",
         {"warmth_display", [](const S& r) { return Json(r.warmth_display()); }},
         {"warmth_emoji", [](const S& r) { return Json(r.warmth_emoji()); }},
         {"primary_contact", [](const S& r) { return PersonSummary(r.primary_contact_id, r.primary_contact_name); }},
         {"intro_available_via",
          [](const S& r) { return PersonSummary(r.intro_available_via_id, r.intro_available_via_name); }}}};
    return s;
}

// ---------------------------------------------------------------- person addresses

const db::RequestShape<PersonAddress>& PersonAddressCreate() {
    // address_type must be given and be home or work; the parts of the address itself may all be
    // missing.
    static const db::RequestShape<PersonAddress> s{person_addresses_table,
                                                   "PersonAddressCreate",
                                                   {in("address_type").required().choices({"home", "work"}),
                                                    in("street"), in("city"), in("state"), in("zip"), in("country")}};
    return s;
}

const db::RequestShape<PersonAddress>& PersonAddressUpdate() {
    static const auto s = PersonAddressCreate().update("PersonAddressUpdate");
    return s;
}

const db::ResponseShape<PersonAddress>& PersonAddressResponse() {
    // full_address is put together from the stored parts by the row struct, so it follows an
    // update without being stored itself.
    static const db::ResponseShape<PersonAddress> s{
        PersonAddressCreate(),
        {"id", "person_id", "created_at", "updated_at", {"full_address", [](const PersonAddress& a) {
                                                             return Json(a.full_address());
                                                         }}}};
    return s;
}

// ---------------------------------------------------------------- person education

const db::RequestShape<PersonEducation>& PersonEducationCreate() {
    // Only school_name is required. The bounds on graduation_year and the degree list apply when a
    // request is read, not when a stored row is sent back.
    static const db::RequestShape<PersonEducation> s{
        person_education_table,
        "PersonEducationCreate",
        {in("school_name").required(), in("degree_type").choices(DegreeType()), in("field_of_study"),
         in("graduation_year").range(1900, 2100)}};
    return s;
}

const db::RequestShape<PersonEducation>& PersonEducationUpdate() {
    static const auto s = PersonEducationCreate().update("PersonEducationUpdate");
    return s;
}

const db::ResponseShape<PersonEducation>& PersonEducationResponse() {
    static const db::ResponseShape<PersonEducation> s{
        PersonEducationCreate(),
        {"id", "person_id", "created_at", "updated_at", {"display_text", [](const PersonEducation& e) {
                                                             return Json(e.display_text());
                                                         }}}};
    return s;
}

// ---------------------------------------------------------------- person employment

const db::RequestShape<PersonEmployment>& PersonEmploymentCreate() {
    // An employer can be given as a linked organization by id, as free text in organization_name,
    // or both. No field is required, so this shape does not insist on either.
    static const db::RequestShape<PersonEmployment> s{
        person_employment_table,
        "PersonEmploymentCreate",
        {in("organization_id"), in("organization_name"), in("title"), in("affiliation_type_id"), in("is_current")}};
    return s;
}

const db::RequestShape<PersonEmployment>& PersonEmploymentUpdate() {
    static const auto s = PersonEmploymentCreate().update("PersonEmploymentUpdate");
    return s;
}

const db::ResponseShape<PersonEmployment>& PersonEmploymentResponse() {
    using E = PersonEmployment;
    // organization_name, the text from the request, and linked_organization_name, used for the
    // nested object, are separate members; display_organization() supplies the text to show.
    static const db::ResponseShape<E> s{
        PersonEmploymentCreate(),
        {"id",
         "person_id",
         "created_at",
         "updated_at",
         {"display_organization", [](const E& e) { return Json(e.display_organization()); }},
         {"affiliation_type", [](const E& e) { return IdName(e.affiliation_type_id, e.affiliation_type_name); }},
         {"organization", [](const E& e) {
              // The nested organization needs both the id and the linked name. With an id but no
              // linked name this gives null, where IdName alone would give an object with name "".
              return e.linked_organization_name ? IdName(e.organization_id, e.linked_organization_name) : Json(nullptr);
          }}}};
    return s;
}

// ---------------------------------------------------------------- person-organization links

const db::RequestShape<PersonOrganization>& PersonOrganizationCreate() {
    // organization_id is the one field a new link must have; the person comes from the path.
    static const db::RequestShape<PersonOrganization> s{
        person_organizations_table,
        "PersonOrganizationCreate",
        {in("organization_id").required(), in("relationship"), in("role"), in("is_current"), in("notes")}};
    return s;
}

const db::RequestShape<PersonOrganization>& PersonOrganizationUpdate() {
    // The list leaves out organization_id, so an update changes the details of a link but does not
    // point it at another organization.
    static const auto s =
        PersonOrganizationCreate().update("PersonOrganizationUpdate", {"relationship", "role", "is_current", "notes"});
    return s;
}

const db::ResponseShape<PersonOrganization>& PersonOrganizationResponse() {
    using L = PersonOrganization;
    // This shape starts from the table, so nothing is taken over from the Create shape: a new
    // input is missing from the response until it is listed here.
    static const db::ResponseShape<L> s{
        person_organizations_table,
        {"id",
         "person_id",
         "organization_id",
         "relationship",
         "role",
         "is_current",
         "notes",
         "created_at",
         {"organization", [](const L& l) { return IdName(l.organization_id, l.organization_name); }}}};
    return s;
}

// ---------------------------------------------------------------- person relationships

const db::RequestShape<PersonRelationship>& PersonRelationshipCreate() {
    // Only the other person is required; a relationship can be stored without a type or a context
    // organization.
    static const db::RequestShape<PersonRelationship> s{person_relationships_table,
                                                        "PersonRelationshipCreate",
                                                        {in("related_person_id").required(), in("relationship_type_id"),
                                                         in("context_organization_id"), in("context_text")}};
    return s;
}

const db::RequestShape<PersonRelationship>& PersonRelationshipUpdate() {
    // related_person_id is left out, so an update keeps the pair of people and changes just the
    // type and the context.
    static const auto s = PersonRelationshipCreate().update(
        "PersonRelationshipUpdate", {"relationship_type_id", "context_organization_id", "context_text"});
    return s;
}

const db::ResponseShape<PersonRelationship>& PersonRelationshipResponse() {
    using P = PersonRelationship;
    // The ids of the type and the context organization are not sent as flat fields; a client finds
    // them inside the nested objects, which are null when there is nothing to show.
    static const db::ResponseShape<P> s{person_relationships_table,
                                        {"id",
                                         "person_id",
                                         "related_person_id",
                                         "context_text",
                                         "created_at",
                                         "updated_at",
                                         {"relationship_type",
                                          [](const P& r) -> Json {
                                              // Tested before the dereference below. The lambda
                                              // spells out its Json return type because nullptr
                                              // and a Json object would not deduce to one type.
                                              if (!r.relationship_type) return nullptr;
                                              const auto& t = *r.relationship_type;
                                              return Json{{"id", t.id.str()},
                                                          {"name", t.name},
                                                          {"inverse_name", opt_text(t.inverse_name)},
                                                          {"requires_organization", t.requires_organization}};
                                          }},
                                         {"related_person",
                                          [](const P& r) {
                                              // related_person_id is not optional, so this object
                                              // is always present. It is built here rather than by
                                              // PersonSummary because it also carries the title
                                              // and picture, each null when absent.
                                              return Json{{"id", r.related_person_id.str()},
                                                          {"full_name", r.related_person_name},
                                                          {"title", opt_text(r.related_person_title)},
                                                          {"profile_picture", opt_text(r.related_person_picture)}};
                                          }},
                                         {"context_organization", [](const P& r) {
                                              // A relationship without a context organization
                                              // gives null here.
                                              return IdName(r.context_organization_id, r.context_organization_name);
                                          }}}};
    return s;
}

// ---------------------------------------------------------------- person websites

const db::RequestShape<PersonWebsite>& PersonWebsiteCreate() {
    // The shape asks for a url to be present and sets no choices or range on either field.
    static const db::RequestShape<PersonWebsite> s{
        person_websites_table, "PersonWebsiteCreate", {in("url").required(), in("label")}};
    return s;
}

const db::RequestShape<PersonWebsite>& PersonWebsiteUpdate() {
    static const auto s = PersonWebsiteCreate().update("PersonWebsiteUpdate");
    return s;
}

const db::ResponseShape<PersonWebsite>& PersonWebsiteResponse() {
    // Nothing is computed for a website: the response is the two inputs plus the stored ids and
    // times.
    static const db::ResponseShape<PersonWebsite> s{PersonWebsiteCreate(),
                                                    {"id", "person_id", "created_at", "updated_at"}};
    return s;
}

// ---------------------------------------------------------------- person relationship types

const db::ResponseShape<PersonRelationshipType>& RelationshipTypeResponse() {
    // These types have a response shape but no request shapes beside it, so the fields are listed
    // from the table.
    static const db::ResponseShape<PersonRelationshipType> s{
        relationship_types_table, {"id", "name", "inverse_name", "requires_organization", "is_system", "created_at"}};
    return s;
}

}  // namespace qv::models::schemas
