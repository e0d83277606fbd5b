/*
 * Answers the /api calls for a person's picture and child records, for lookup lists, for searches
 * and for quick creation. A child record request passes through a request shape into
 * PersonDetailsService, and the returned record goes out through a response shape. ChildRoutes
 * holds these shapes and service members for one kind of record, and its add_to turns them into
 * routes, so the kinds share one set of handlers. Searches share the check of their text in
 * search_text, and both quick-create routes answer through quick_created.
 */
#include "routers/person_details.hpp"

#include "models/schemas.hpp"
#include "routers/context.hpp"
#include "routers/person_views.hpp"
#include "routers/section_fragments.hpp"
#include "routers/view_helpers.hpp"
#include "services/person_details.hpp"
#include "services/tags.hpp"

namespace qv::routers {

namespace schemas = models::schemas;
using services::get_person_details_service;
using web::Json;

namespace {

// ---------------------------------------------------------------- profile picture

// POST /api/people/{person_id}/profile-picture
web::Response upload_profile_picture(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    const auto& file = required_file(req, "file");
    // The service takes the upload store together with the file's name and content and returns the
    // person, from which both forms of the answer are built.
    const auto person =
        get_person_details_service(db).set_profile_picture(id, app_context(req).uploads(), file.filename, file.content);
    // An htmx request gets the section as HTML to swap into the page; any other client gets JSON.
    if (has_hx_request(req)) return section_fragment(req, "profile_picture", {{"person", person_fields(person)}});
    return web::json(
        {{"message", "Profile picture uploaded successfully"}, {"profile_picture", opt(person.profile_picture)}});
}

// DELETE /api/people/{person_id}/profile-picture
web::Response delete_profile_picture(web::Request& req, db::Session& db) {
    const auto person =
        get_person_details_service(db).delete_profile_picture(req.path_uuid("person_id"), app_context(req).uploads());
    // htmx swaps nothing on a 204 answer, so it is sent the section rendered again, while other
    // clients get the bare 204.
    if (has_hx_request(req)) return section_fragment(req, "profile_picture", {{"person", person_fields(person)}});
    return web::no_content();
}

// ---------------------------------------------------------------- child records

// The four routes of one kind of child record: list, create (201), update, delete (204).
template <class R>
struct ChildRoutes {
    // The shapes are held as functions and called inside the handlers, so filling this table at
    // registration does not yet fetch a shape.
    const db::RequestShape<R>& (*create_shape)();
    const db::RequestShape<R>& (*update_shape)();
    const db::ResponseShape<R>& (*response)();
    // Each service member takes the person's id first; update and remove take the record's id
    // after it.
    std::vector<R> (services::PersonDetailsService::*list)(const db::Uuid&);
    R (services::PersonDetailsService::*create)(const db::Uuid&, const db::Input<R>&);
    R (services::PersonDetailsService::*update)(const db::Uuid&, const db::Uuid&, const db::Input<R>&);
    // May be null: add_to then registers no DELETE route, and the caller has to add its own, as is
    // done for relationships.
    void (services::PersonDetailsService::*remove)(const db::Uuid&, const db::Uuid&);

    void add_to(web::Router& r, const std::string& collection, const std::string& item_param) const {
        // The handlers outlive this object, which the router function below creates as a
        // temporary, so they capture a copy. Capturing this would leave them with a dangling
        // pointer.
        const auto self = *this;
        // For example, the collection "/people/{person_id:uuid}/websites" with "website_id" gives
        // "/people/{person_id:uuid}/websites/{website_id:uuid}".
        const std::string item = collection + "/{" + item_param + ":uuid}";
        r.get(collection, [self](web::Request& req, db::Session& db) {
            auto service = get_person_details_service(db);
            return web::json(self.response().to_json((service.*self.list)(req.path_uuid("person_id"))));
        });
        r.post(collection, [self](web::Request& req, db::Session& db) {
            // The body is read before the service is called, so input that the shape refuses does
            // not get that far.
            const auto in = self.create_shape().read(req.json());
            auto service = get_person_details_service(db);
            return web::json(self.response().to_json((service.*self.create)(req.path_uuid("person_id"), in)), 201);
        });
        // item_param is captured by value for the same reason as self: the parameter is a
        // reference to a string that ends with the registering call, yet its name is needed at
        // each request.
        r.put(item, [self, item_param](web::Request& req, db::Session& db) {
            const auto in = self.update_shape().read(req.json());
            auto service = get_person_details_service(db);
            return web::json(self.response().to_json(
                (service.*self.update)(req.path_uuid("person_id"), req.path_uuid(item_param), in)));
        });
        if (remove)
            r.del(item, [self, item_param](web::Request& req, db::Session& db) {
                auto service = get_person_details_service(db);
                (service.*self.remove)(req.path_uuid("person_id"), req.path_uuid(item_param));
                return web::no_content();
            });
    }
};

using Service = services::PersonDetailsService;

// DELETE /api/people/{person_id}/relationships/{relationship_id}?delete_inverse=
web::Response delete_relationship(web::Request& req, db::Session& db) {
    // Without the parameter the inverse relationship is deleted as well; a caller must send false
    // to keep it.
    const bool delete_inverse = req.query_bool("delete_inverse").value_or(true);
    get_person_details_service(db).delete_relationship(req.path_uuid("person_id"), req.path_uuid("relationship_id"),
                                                       delete_inverse);
    return web::no_content();
}

// ---------------------------------------------------------------- lookups

// GET /api/affiliation-types
web::Response list_affiliation_types(web::Request&, db::Session& db) {
    // The same response shape serves a list, as here, and a single record, as in the create route
    // below.
    return web::json(schemas::AffiliationTypeResponse().to_json(get_person_details_service(db).affiliation_types()));
}

// POST /api/affiliation-types
web::Response create_affiliation_type(web::Request& req, db::Session& db) {
    const auto in = schemas::AffiliationTypeCreate().read(req.json());
    return web::json(
        schemas::AffiliationTypeResponse().to_json(get_person_details_service(db).create_affiliation_type(in)), 201);
}

// GET /api/relationship-types
web::Response list_relationship_types(web::Request&, db::Session& db) {
    return web::json(schemas::RelationshipTypeResponse().to_json(get_person_details_service(db).relationship_types()));
}

// GET /api/org-relationship-types
web::Response list_org_relationship_types(web::Request&, db::Session&) {
    // The link kinds come from a function that takes no session, so this lookup does not use the
    // database handed to it.
    Json out = Json::array();
    for (const auto& k : services::organization_link_kinds()) out.push_back({{"value", k.value}, {"label", k.label}});
    return web::json(out);
}

// `q` of the name searches: required, at least one character.
std::string search_text(const web::Request& req) {
    const auto q = req.query("q");
    if (!q) throw web::validation_error("query", "q", "missing", "Field required");
    // Nothing is trimmed, so a single space passes. Missing and empty text are told apart by their
    // error types, and callers can rely on getting at least one byte.
    if (q->empty())
        throw web::validation_error("query", "q", "string_too_short", "String should have at least 1 character", *q);
    return *q;
}

// GET /api/organizations/search?q=&limit=
web::Response search_organizations(web::Request& req, db::Session& db) {
    const auto q = search_text(req);
    // Ten results unless the request asks for another number, with 1 and 50 as the bounds.
    const auto limit = req.query_int("limit", 10, 1, 50);
    Json out = Json::array();
    for (const auto& o : get_person_details_service(db).search_organizations(q, limit))
        out.push_back({{"id", o.id.str()}, {"name", o.name}});
    return web::json(out);
}

// GET /api/persons/search?q=&limit=: the person choosers of the organization pages.
web::Response search_persons(web::Request& req, db::Session& db) {
    const auto q = search_text(req);
    const auto limit = req.query_int("limit", 10, 1, 50);
    Json out = Json::array();
    for (const auto& p : get_person_details_service(db).search_persons(q, limit))
        out.push_back({{"id", p.id.str()},
                       {"full_name", p.full_name},
                       {"title", opt(p.title)},
                       {"email", opt(p.email)},
                       {"company", opt(p.company)}});
    return web::json(out);
}

// GET /api/tags/search?q=&kind=people|organizations&limit=: the tag choosers
// and filters, which never list every tag.
web::Response search_tags(web::Request& req, db::Session& db) {
    const auto q = search_text(req);
    // The default is twice that of the name searches, within the same bounds.
    const auto limit = req.query_int("limit", 20, 1, 50);
    // A missing kind is passed on as empty text, which leaves its meaning to read_tag_kind alone.
    const auto kind = services::read_tag_kind(req.query("kind").value_or(""));
    return web::json(tag_list(services::get_tag_service(db).search(q, kind, limit)));
}

// Carries the existing flag because the service may answer with a record that was already there.
// For the same reason neither quick-create route sets 201, as the other create routes here do.
Json quick_created(const services::QuickCreated& c) {
    return {{"id", c.id.str()}, {"name", c.name}, {"existing", c.existing}};
}

// POST /api/organizations/quick-create
web::Response quick_create_organization(web::Request& req, db::Session& db) {
    // Quick creation reads form fields, unlike the other create routes, which read a JSON body.
    // The org_type is optional and goes to the service as it came, absent or not.
    const auto name = req.form_required("name");
    return web::json(
        quick_created(get_person_details_service(db).quick_create_organization(name, req.form("org_type"))));
}

// POST /api/persons/quick-create
web::Response quick_create_person(web::Request& req, db::Session& db) {
    const auto name = req.form_required("name");
    return web::json(quick_created(get_person_details_service(db).quick_create_person(name)));
}

}  // namespace

web::Router person_details_router() {
    web::Router r("/api");
    // The upload is registered with route settings of its own from picture_upload_route(); the
    // other routes here take none.
    r.post("/people/{person_id:uuid}/profile-picture", upload_profile_picture, picture_upload_route());
    r.del("/people/{person_id:uuid}/profile-picture", delete_profile_picture);

    const std::string person = "/people/{person_id:uuid}";
    // Members are filled by position: the create, update and response shapes, then list, create,
    // update and delete. The create and update shapes have the same type, so swapping them would
    // compile and read new records by the rules for updates.
    ChildRoutes<models::PersonWebsite>{
        schemas::PersonWebsiteCreate, schemas::PersonWebsiteUpdate, schemas::PersonWebsiteResponse, &Service::websites,
        &Service::create_website,     &Service::update_website,     &Service::delete_website}
        .add_to(r, person + "/websites", "website_id");
    ChildRoutes<models::PersonAddress>{
        schemas::PersonAddressCreate, schemas::PersonAddressUpdate, schemas::PersonAddressResponse, &Service::addresses,
        &Service::create_address,     &Service::update_address,     &Service::delete_address}
        .add_to(r, person + "/addresses", "address_id");
    ChildRoutes<models::PersonEducation>{schemas::PersonEducationCreate,   schemas::PersonEducationUpdate,
                                         schemas::PersonEducationResponse, &Service::education,
                                         &Service::create_education,       &Service::update_education,
                                         &Service::delete_education}
        .add_to(r, person + "/education", "education_id");
    ChildRoutes<models::PersonEmployment>{schemas::PersonEmploymentCreate,   schemas::PersonEmploymentUpdate,
                                          schemas::PersonEmploymentResponse, &Service::employment,
                                          &Service::create_employment,       &Service::update_employment,
                                          &Service::delete_employment}
        .add_to(r, person + "/employment", "employment_id");
    // Its delete takes delete_inverse.
    ChildRoutes<models::PersonRelationship>{schemas::PersonRelationshipCreate,
                                            schemas::PersonRelationshipUpdate,
                                            schemas::PersonRelationshipResponse,
                                            &Service::relationships,
                                            &Service::create_relationship,
                                            &Service::update_relationship,
                                            nullptr}
        .add_to(r, person + "/relationships", "relationship_id");
    // Takes the place of the DELETE route that the null pointer above leaves out. The path repeats
    // the one add_to builds for the relationship update, so both methods answer on the same
    // address.
    r.del(person + "/relationships/{relationship_id:uuid}", delete_relationship);
    // The item id here is that of the link between person and organization, not that of the
    // organization.
    ChildRoutes<models::PersonOrganization>{schemas::PersonOrganizationCreate,   schemas::PersonOrganizationUpdate,
                                            schemas::PersonOrganizationResponse, &Service::organization_links,
                                            &Service::create_organization_link,  &Service::update_organization_link,
                                            &Service::delete_organization_link}
        .add_to(r, person + "/organizations", "link_id");

    r.get("/affiliation-types", list_affiliation_types);
    r.post("/affiliation-types", create_affiliation_type);
    r.get("/relationship-types", list_relationship_types);
    r.get("/org-relationship-types", list_org_relationship_types);
    r.get("/organizations/search", search_organizations);
    r.get("/persons/search", search_persons);
    r.get("/tags/search", search_tags);
    r.post("/organizations/quick-create", quick_create_organization);
    r.post("/persons/quick-create", quick_create_person);
    return r;
}

}  // namespace qv::routers
