/*
 * Serves an organization's details under /api/organizations: its offices, relationship status,
 * interactions and logo, and also the fixed choice lists that forms need. The organization
 * handlers take the ids from the path, call an OrganizationDetailService built on the request's
 * session, and shape what it returns with a response schema or by picking fields. The two PUT
 * handlers read the body through an update schema before they call the service, so a rejected body
 * changes nothing. The look-up handlers use neither the request nor the session.
 */
#include "routers/organization_details.hpp"

#include "models/schemas.hpp"
#include "routers/context.hpp"
#include "routers/organization_views.hpp"
#include "routers/view_helpers.hpp"
#include "services/organization_detail.hpp"

namespace qv::routers {

namespace {

using web::Json;
namespace schemas = models::schemas;

// Made anew for each call on the request's session, so handlers share state through the session
// and not through the service object.
services::OrganizationDetailService service(db::Session& db) { return services::get_organization_detail_service(db); }

// GET /api/organizations/{org_id}/offices
web::Response list_offices(web::Request& req, db::Session& db) {
    return web::json(schemas::OrganizationOfficeResponse().to_json(service(db).offices(req.path_uuid("org_id"))));
}

// PUT /api/organizations/{org_id}/offices/{office_id}
web::Response update_office(web::Request& req, db::Session& db) {
    const auto body = schemas::OrganizationOfficeUpdate().read(req.json());
    // Both are NOT NULL columns: a null would be refused at the commit, after
    // the other offices lost their headquarters flag.
    if (body.is_null("office_type"))
        throw web::validation_error("body", "office_type", "string_type", "Input should be a valid string");
    // With both fields null only office_type is reported, because its check throws first.
    if (body.is_null("is_headquarters"))
        throw web::validation_error("body", "is_headquarters", "bool_type", "Input should be a valid boolean");
    const auto office = service(db).update_office(req.path_uuid("org_id"), req.path_uuid("office_id"), body);
    // The answer is built from the office the service returns, not from the request body.
    return web::json(schemas::OrganizationOfficeResponse().to_json(office));
}

// GET /api/organizations/{org_id}/relationship-status
web::Response get_relationship_status(web::Request& req, db::Session& db) {
    const auto status = service(db).relationship_status(req.path_uuid("org_id"));
    // An organization without a status answers JSON null, not an error, so a client can tell "none
    // recorded" from a failed request.
    if (!status) return web::json(nullptr);
    return web::json(schemas::OrganizationRelationshipStatusResponse().to_json(*status));
}

// PUT /api/organizations/{org_id}/relationship-status
web::Response put_relationship_status(web::Request& req, db::Session& db) {
    const auto body = schemas::OrganizationRelationshipStatusUpdate().read(req.json());
    // Returns a status rather than an optional, so the null case of the GET does not arise here.
    const auto status = service(db).put_relationship_status(req.path_uuid("org_id"), body);
    return web::json(schemas::OrganizationRelationshipStatusResponse().to_json(status));
}

// GET /api/organizations/{org_id}/interactions?limit=&offset=
web::Response get_interactions(web::Request& req, db::Session& db) {
    // Without parameters a request covers the first 20 interactions. limit is bounded to 0 through
    // 100, while offset has a lower bound of 0 and no upper one. For example, limit=20 and
    // offset=40 ask for the third page, items 41 to 60.
    const auto limit = req.query_int("limit", 20, 0, 100);
    const auto offset = req.query_int("offset", 0, 0);
    const auto result = service(db).interactions(req.path_uuid("org_id"), limit, offset);
    Json items = Json::array();
    // Copies six named fields instead of passing the view through, so a field added to the shared
    // view does not appear in this API until it is listed here.
    for (const auto& v : organization_views::interactions(result.interactions))
        items.push_back({{"id", v["id"]},
                         {"interaction_date", v["interaction_date"]},
                         {"medium", v["medium"]},
                         {"notes", v["notes"]},
                         {"person_id", v["person_id"]},
                         {"person_name", v["person_name"]}});
    // `total` is the service's figure, not the length of `items`, which holds just the requested
    // page.
    return web::json({{"interactions", std::move(items)},
                      {"total", result.total},
                      {"last_contacted", date_text(result.last_contacted)},
                      {"most_frequent_contact", organization_views::most_frequent_contact(result)}});
}

// POST /api/organizations/{org_id}/logo
web::Response upload_logo(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    const auto* file = req.file("file");
    // file is a null pointer when the request has no such part, so this check must precede the
    // reads of its name and content.
    if (!file) throw web::validation_error("body", "file", "missing", "Field required");
    // Checks on the file are left to store_logo, which receives the rules for uploads made through
    // this API. The application's upload storage comes from the request's context.
    const auto url = service(db).store_logo(id, services::api_logo_rules(), file->filename, file->content,
                                            app_context(req).uploads(), true);
    return web::json({{"logo_url", url}});
}

// DELETE /api/organizations/{org_id}/logo
web::Response delete_logo(web::Request& req, db::Session& db) {
    // Nothing the service returns is looked at, so only an exception keeps the success message
    // from being sent.
    service(db).delete_logo(req.path_uuid("org_id"), services::API_LOGO_FOLDER, app_context(req).uploads());
    return web::json({{"message", "Logo deleted successfully"}});
}

// ------------------------------------------------------------------ fixed look-ups

web::Response relationship_types(web::Request&, db::Session&) {
    Json out = Json::array();
    // Walks the enumeration's own values, so the list needs no separate upkeep here.
    for (auto kind : core::values<core::OrgRelationshipType>()) {
        const auto inverse = models::OrganizationRelationship::get_inverse_type(kind);
        // A kind without an inverse gets null. Both branches of the conditional must have the type
        // Json, hence the explicit to_string for the inverse.
        out.push_back({{"value", kind},
                       {"display", models::relationship_label(kind)},
                       {"inverse", inverse ? Json(core::to_string(*inverse)) : Json(nullptr)}});
    }
    return web::json(out);
}

// Shared by the stage and sector look-ups, and keeps the order of the list it is given.
Json choices(const std::vector<services::LookupChoice>& list) {
    Json out = Json::array();
    for (const auto& c : list) out.push_back({{"value", c.value}, {"display", c.display}});
    return out;
}

web::Response investment_stages(web::Request&, db::Session&) {
    return web::json(choices(services::investment_stages()));
}
web::Response investment_sectors(web::Request&, db::Session&) {
    return web::json(choices(services::investment_sectors()));
}

// Does not go through choices, because a warmth level also carries an emoji and a description.
web::Response warmth_levels(web::Request&, db::Session&) {
    Json out = Json::array();
    for (const auto& w : services::warmth_levels())
        out.push_back({{"value", w.value}, {"display", w.display}, {"emoji", w.emoji}, {"description", w.description}});
    return web::json(out);
}

}  // namespace

web::Router organization_details_router() {
    web::Router r("/api/organizations");
    // "lookup" is not a UUID, so the constraint on {org_id:uuid} keeps these paths apart from the
    // organization routes below.
    r.get("/lookup/relationship-types", relationship_types);
    r.get("/lookup/investment-stages", investment_stages);
    r.get("/lookup/investment-sectors", investment_sectors);
    r.get("/lookup/warmth-levels", warmth_levels);
    r.get("/{org_id:uuid}/offices", list_offices);
    r.put("/{org_id:uuid}/offices/{office_id:uuid}", update_office);
    r.get("/{org_id:uuid}/relationship-status", get_relationship_status);
    r.put("/{org_id:uuid}/relationship-status", put_relationship_status);
    r.get("/{org_id:uuid}/interactions", get_interactions);
    // The one route here registered with web::uploads, to go with the file that upload_logo reads
    // from the request.
    r.post("/{org_id:uuid}/logo", upload_logo, web::uploads);
    r.del("/{org_id:uuid}/logo", delete_logo);
    return r;
}

}  // namespace qv::routers
