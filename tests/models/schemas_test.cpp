/*
 * Checks the request and response shapes of the contact models without a database. Request bodies
 * go through a shape's read, which either gives typed values along with a record of which keys
 * were sent, or throws a ValidationError that the outcome helper turns into short text for a table
 * of cases. Update shapes are then applied to a stored model, and response shapes turn models into
 * JSON whose key order is fixed here.
 */
#include "models/schemas.hpp"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::models;
using db::Json;

namespace {

// "ok", or the refused fields as "field:type".
template <class Shape>
std::string outcome(const Shape& shape, const Json& body) {
    // Only a ValidationError becomes text. Another exception passes through and fails the calling
    // test.
    try {
        shape.read(body);
        return "ok";
    } catch (const core::ValidationError& e) {
        std::string out;
        // Refusals are joined by one blank in the order the shape reports them, so two bad fields
        // would read "a:missing b:missing". The last part of the location names the field, and for
        // a body that is not an object it is "body". The location must not be empty, since back()
        // needs an element.
        for (const auto& f : e.errors()) out += (out.empty() ? "" : " ") + f.loc.back() + ":" + f.type;
        return out;
    }
}

// One-byte characters, so the length is n whether counted in bytes or in characters.
std::string text(std::size_t n) { return std::string(n, 'u'); }

TEST(ContactShapes, RequestBodiesTable) {
    // The shape text is just the label printed on failure, result is what is expected, and got is
    // computed while the table is being built.
    struct Case {
        const char* shape;
        std::string result;
        std::string got;
    };
    // A well-formed id for bodies whose required id field must pass, so that the refusal comes
    // from the field under test.
    const auto uuid = db::Uuid::new_v4().str();
    // A body that tests a bound also carries the shape's required fields. Without address_type,
    // for example, the zip case would report two refusals and no longer match. Limits are
    // inclusive: 1900 and 2100 pass while 1899 and 2101 are refused, and a url of 500 characters
    // passes while 501 is too long. The date 2026-02-30 is well formed but not in the calendar. A
    // null office type is refused on create, where the field is a plain string with a default, yet
    // accepted on update.
    const std::vector<Case> cases = {
        // Required fields of the create shapes; the updates may leave everything out.
        {"education create, no school", "school_name:missing",
         outcome(schemas::PersonEducationCreate(), Json::object())},
        {"address create, no type", "address_type:missing", outcome(schemas::PersonAddressCreate(), Json::object())},
        {"website create, no url", "url:missing", outcome(schemas::PersonWebsiteCreate(), Json::object())},
        {"relationship create, no person", "related_person_id:missing",
         outcome(schemas::PersonRelationshipCreate(), Json::object())},
        {"link create, no organization", "organization_id:missing",
         outcome(schemas::PersonOrganizationCreate(), Json::object())},
        {"affiliation type create, no name", "name:missing", outcome(schemas::AffiliationTypeCreate(), Json::object())},
        {"education update, nothing", "ok", outcome(schemas::PersonEducationUpdate(), Json::object())},
        {"address update, nothing", "ok", outcome(schemas::PersonAddressUpdate(), Json::object())},
        {"website update, nothing", "ok", outcome(schemas::PersonWebsiteUpdate(), Json::object())},
        {"relationship update, nothing", "ok", outcome(schemas::PersonRelationshipUpdate(), Json::object())},
        {"link update, nothing", "ok", outcome(schemas::PersonOrganizationUpdate(), Json::object())},
        {"office update, nothing", "ok", outcome(schemas::OrganizationOfficeUpdate(), Json::object())},
        // Bounds: years, choices (case-sensitive), widths in characters.
        {"year 1900", "ok",
         outcome(schemas::PersonEducationCreate(), Json{{"school_name", "S"}, {"graduation_year", 1900}})},
        {"year 2100", "ok",
         outcome(schemas::PersonEducationCreate(), Json{{"school_name", "S"}, {"graduation_year", 2100}})},
        {"year 1899", "graduation_year:greater_than_equal",
         outcome(schemas::PersonEducationCreate(), Json{{"school_name", "S"}, {"graduation_year", 1899}})},
        {"year 2101", "graduation_year:less_than_equal",
         outcome(schemas::PersonEducationUpdate(), Json{{"graduation_year", 2101}})},
        {"degree in another case", "degree_type:literal_error",
         outcome(schemas::PersonEducationCreate(), Json{{"school_name", "S"}, {"degree_type", "mba"}})},
        {"degree outside the list", "degree_type:literal_error",
         outcome(schemas::PersonEducationUpdate(), Json{{"degree_type", "BSc"}})},
        {"degree null", "ok",
         outcome(schemas::PersonEducationCreate(), Json{{"school_name", "S"}, {"degree_type", nullptr}})},
        {"address type outside", "address_type:literal_error",
         outcome(schemas::PersonAddressCreate(), Json{{"address_type", "Home"}})},
        {"office type outside", "office_type:literal_error",
         outcome(schemas::OrganizationOfficeCreate(), Json{{"office_type", "hq"}})},
        {"office type null on create", "office_type:string_type",
         outcome(schemas::OrganizationOfficeCreate(), Json{{"office_type", nullptr}})},
        {"office type null on update", "ok",
         outcome(schemas::OrganizationOfficeUpdate(), Json{{"office_type", nullptr}})},
        {"warmth outside", "relationship_warmth:literal_error",
         outcome(schemas::OrganizationRelationshipStatusUpdate(), Json{{"relationship_warmth", "Hot"}})},
        {"url of 500", "ok", outcome(schemas::PersonWebsiteCreate(), Json{{"url", text(500)}})},
        {"url of 501", "url:string_too_long", outcome(schemas::PersonWebsiteCreate(), Json{{"url", text(501)}})},
        {"label of 51", "label:string_too_long", outcome(schemas::PersonWebsiteUpdate(), Json{{"label", text(51)}})},
        {"context text of 256", "context_text:string_too_long",
         outcome(schemas::PersonRelationshipCreate(), Json{{"related_person_id", uuid}, {"context_text", text(256)}})},
        {"role of 301", "role:string_too_long",
         outcome(schemas::PersonOrganizationCreate(), Json{{"organization_id", uuid}, {"role", text(301)}})},
        {"zip of 21", "zip:string_too_long",
         outcome(schemas::PersonAddressCreate(), Json{{"address_type", "home"}, {"zip", text(21)}})},
        // Types.
        {"no UUID", "organization_id:uuid_parsing",
         outcome(schemas::PersonOrganizationCreate(), Json{{"organization_id", "x"}})},
        {"no boolean", "is_current:bool_parsing",
         outcome(schemas::PersonEmploymentCreate(), Json{{"is_current", "sometimes"}})},
        {"no date", "next_followup_date:date_from_datetime_parsing",
         outcome(schemas::OrganizationRelationshipStatusCreate(), Json{{"next_followup_date", "2026-02-30"}})},
        {"not an object", "body:model_attributes_type", outcome(schemas::PersonWebsiteCreate(), Json::array())},
        // Anything goes where the shape has no bound: a link kind is the route's business.
        {"unknown link kind", "ok",
         outcome(schemas::PersonOrganizationCreate(), Json{{"organization_id", uuid}, {"relationship", "nope"}})},
    };
    // The shapes have already run by now, so one mismatch does not keep the remaining cases from
    // being compared.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.result) << c.shape;
}

TEST(ContactShapes, DefaultsAbsentAndNull) {
    const auto uuid = db::Uuid::new_v4();
    // Left out: the create shapes' defaults.
    auto office = schemas::OrganizationOfficeCreate().read(Json::object());
    // An empty body is enough here, as this shape has no required field and fills in the office
    // type itself.
    EXPECT_EQ(office.values.office_type, "regional");
    EXPECT_FALSE(office.values.is_headquarters);
    auto status = schemas::OrganizationRelationshipStatusCreate().read(Json::object());
    // The field is optional, so it is compared with a filled optional. The default is the text
    // "unknown", not an empty value.
    EXPECT_EQ(status.values.relationship_warmth, std::optional<std::string>("unknown"));
    auto link = schemas::PersonOrganizationCreate().read(Json{{"organization_id", uuid.str()}});
    EXPECT_EQ(link.values.relationship, core::RelationshipType::affiliated_with);
    // The two is_current defaults differ: a link to an organization starts as current, an
    // employment does not.
    EXPECT_TRUE(link.values.is_current);
    auto job = schemas::PersonEmploymentCreate().read(Json::object());
    EXPECT_FALSE(job.values.is_current);

    // A null sent is kept, apart from a field left out.
    auto kept = schemas::OrganizationRelationshipStatusCreate().read(Json{{"relationship_warmth", nullptr}});
    // The values alone cannot tell a null from a missing key, since both could leave the optional
    // empty. The shape's record of sent keys makes the difference, and here the null also
    // overrides the default "unknown".
    EXPECT_TRUE(kept.is_null("relationship_warmth"));
    EXPECT_FALSE(kept.values.relationship_warmth);
    auto update = schemas::OrganizationRelationshipStatusUpdate().read(Json{{"notes", "n"}});
    // An update shape fills in no default for a key left out. If it did, apply_to would overwrite
    // stored data the client never mentioned.
    EXPECT_FALSE(update.has("relationship_warmth"));
    models::OrganizationRelationshipStatus stored;
    stored.relationship_warmth = "hot";
    // The body held just the notes, so apply_to writes "n" there and leaves the stored warmth at
    // "hot".
    update.apply_to(stored);
    EXPECT_EQ(stored.relationship_warmth, std::optional<std::string>("hot"));
    EXPECT_EQ(stored.notes, std::optional<std::string>("n"));

    // Keys a shape does not list are ignored: the parent comes from the path.
    auto site = schemas::PersonWebsiteCreate().read(Json{{"url", "example.com"}, {"person_id", uuid.str()}});
    // The body did carry a person_id, and it was dropped without an error, so the field still has
    // its nil value. The caller has to set the parent.
    EXPECT_TRUE(site.values.person_id.is_nil());
    EXPECT_EQ(site.values.url, "example.com");  // no scheme added
    // The organization of an existing link is not among the update's fields, so sending one
    // changes nothing.
    EXPECT_FALSE(
        schemas::PersonOrganizationUpdate().read(Json{{"organization_id", uuid.str()}}).has("organization_id"));
}

TEST(ContactShapes, ResponsesInTheirKeyOrderAsStored) {
    using V = std::vector<std::string>;
    // The lists are compared as sequences, so moving a key fails the test even when the same keys
    // are present. Computed keys such as display_text and warmth_display are part of the order
    // too.
    EXPECT_EQ(schemas::PersonWebsiteResponse().keys(),
              (V{"url", "label", "id", "person_id", "created_at", "updated_at"}));
    EXPECT_EQ(schemas::PersonEducationResponse().keys(),
              (V{"school_name", "degree_type", "field_of_study", "graduation_year", "id", "person_id", "created_at",
                 "updated_at", "display_text"}));
    EXPECT_EQ(schemas::PersonOrganizationResponse().keys(),
              (V{"id", "person_id", "organization_id", "relationship", "role", "is_current", "notes", "created_at",
                 "organization"}));
    EXPECT_EQ(schemas::OrganizationRelationshipStatusResponse().keys(),
              (V{"primary_contact_id", "relationship_warmth", "intro_available_via_id", "next_followup_date", "notes",
                 "id", "organization_id", "created_at", "updated_at", "warmth_display", "warmth_emoji",
                 "primary_contact", "intro_available_via"}));
    EXPECT_EQ(schemas::AffiliationTypeResponse().keys(), (V{"name", "id", "is_system", "created_at"}));
    EXPECT_EQ(schemas::RelationshipTypeResponse().keys(),
              (V{"id", "name", "inverse_name", "requires_organization", "is_system", "created_at"}));

    // A row another writer stored outside the request bounds answers as stored.
    models::PersonEducation e;
    e.id = db::Uuid::new_v4();
    e.person_id = db::Uuid::new_v4();
    e.school_name = "School";
    e.degree_type = "Diploma";
    // Below the 1900 that a request must reach. Writing a response must not apply the request
    // bounds, or such a row could not be shown.
    e.graduation_year = 1850;
    // The parser returns an optional, dereferenced here because the text is known to be valid. It
    // names no zone and is read as UTC, which is why the output below ends in +00:00, with the
    // fraction written out to six digits.
    e.created_at = e.updated_at = *db::parse_timestamp("2026-01-02 03:04:05");
    auto out = schemas::PersonEducationResponse().to_json(e);
    EXPECT_EQ(out["degree_type"], "Diploma");
    EXPECT_EQ(out["graduation_year"], 1850);
    EXPECT_EQ(out["created_at"], "2026-01-02T03:04:05.000000+00:00");
    // Built from three stored fields: degree, school, and the year in brackets.
    EXPECT_EQ(out["display_text"], "Diploma from School (1850)");
    EXPECT_EQ(out["id"], e.id.str());

    models::OrganizationRelationshipStatus s;
    // A contact needs both its id and its name on the model. The response gets no session, so it
    // cannot look the name up.
    s.primary_contact_id = db::Uuid::new_v4();
    s.primary_contact_name = "Ann";
    auto status = schemas::OrganizationRelationshipStatusResponse().to_json(s);
    EXPECT_EQ(status["primary_contact"]["full_name"], "Ann");
    // No introducer was set, so the key stays in the response with a null instead of being left
    // out.
    EXPECT_TRUE(status["intro_available_via"].is_null());
    // The warmth was never assigned on this model, and the response still has an emoji for that
    // state.
    EXPECT_EQ(status["warmth_emoji"], "⚪");
}

}  // namespace
