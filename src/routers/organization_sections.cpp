/*
 * Answers the HTML fragments of the organization page's sections. A handler takes the
 * organization's id from the path, loads or saves through OrganizationDetailService, has
 * organization_views turn the models into Json, and renders a template with it. Handlers keep
 * nothing between requests; what they share is the request's database session. The section saves
 * write first and then run the code of the view fragment, so the answer is read back through the
 * service instead of being echoed from the form. Sections that need more than people and tags do a
 * second, narrower load and put its organization into the first entry.
 */
#include "routers/organization_sections.hpp"

#include "core/text.hpp"
#include "db/coerce.hpp"
#include "models/organization_lookups.hpp"
#include "routers/organization_views.hpp"
#include "routers/view_helpers.hpp"
#include "services/organization_detail.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using web::Json;
namespace views = organization_views;

// Makes a service on the session for each call. Calls within one handler work on the same session,
// which is how a view rendered after a save reads what that save wrote.
services::OrganizationDetailService service(db::Session& db) { return services::get_organization_detail_service(db); }

// The organization with its affiliations (and their persons) and its tags.
Json organization_or_404(db::Session& db, const db::Uuid& id) {
    // Has no check of its own for a missing organization: what get_with_people throws passes
    // straight through, so callers can use the result without testing it.
    return views::organization(service(db).get_with_people(id));
}

// The name is the template's file name without folder and ending: "_notes_edit" becomes
// organizations/sections/_notes_edit.html. The people and related-organization editors live one
// folder up and therefore call web::page directly. The context is taken by value and moved on, so
// callers with a large one should move it in.
web::Response fragment(web::Request& req, std::string_view name, Json ctx) {
    return web::page(req, "organizations/sections/" + std::string(name) + ".html", std::move(ctx));
}

// ------------------------------------------------------------------ description, notes, links

template <bool Edit>
web::Response text_section(web::Request& req, db::Session& db, std::string_view section) {
    const auto id = req.path_uuid("org_id");
    // The section is part of the template's name: "notes" with Edit gives "_notes_edit", without
    // it "_notes_view". A new text section therefore needs both templates under exactly these
    // names.
    return fragment(req, "_" + std::string(section) + (Edit ? "_edit" : "_view"),
                    {{"organization", organization_or_404(db, id)}});
}

// One word serves as the column to write, the form field to read and the template to answer with,
// so the three must stay equal. The column comes from the literals in the route table
// ("description" and "notes"), not from the request; keep it that way when adding a route.
web::Response save_text(web::Request& req, db::Session& db, std::string_view column) {
    const auto id = req.path_uuid("org_id");
    service(db).save_text(id, column, req.form(column));
    return text_section<false>(req, db, column);
}

// PUT …/sections/links
web::Response update_links(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    // Links do not fit save_text because one section covers two form fields. Both go to the
    // service in one call, and the section name then only picks the template.
    service(db).save_links(id, req.form("website"), req.form("crunchbase"));
    return text_section<false>(req, db, "links");
}

// ------------------------------------------------------------------ people and related organizations

// GET …/sections/people/edit: the affiliation widget of the organization pages.
web::Response get_people_edit(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    // The general choice list is built without a current kind, so nothing in it is selected; it
    // suits a row not yet saved. Existing rows bring their own list with their kind marked, from
    // organization_for_people_editor.
    return web::page(req, "organizations/_people_section.html",
                     {{"organization", views::organization_for_people_editor(service(db).get_with_people(id))},
                      {"all_persons", Json::array()},
                      {"relationship_types", views::person_relationship_types()}});
}

// GET …/sections/people/view
web::Response get_people_view(web::Request& req, db::Session& db) {
    // One load feeds both keys, so the organization's affiliations and the groups made from them
    // describe the same rows.
    const auto entry = service(db).get_with_people(req.path_uuid("org_id"));
    return fragment(
        req, "_people_view",
        {{"organization", views::organization(entry)}, {"people_by_type", views::people_by_type(entry.affiliations)}});
}

// Both the view and the edit form need the links in each direction, flat and grouped, so the
// shared part comes first and only the editor adds its choice lists.
template <bool Edit>
web::Response related_orgs(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    auto entry = service(db).get_with_people(id);
    // The four flags choose what load brings along. By their use in this file they stand, in
    // order, for offices, relationship status, links to other organizations, and classification.
    // Replacing entry.organization leaves the entry's tags and affiliations from the first load in
    // place.
    entry.organization = service(db).load(id, false, false, true, false);
    // Must come after the replacement above: links_context reads the link lists of the
    // organization it is given and would give empty groups for one without them.
    Json ctx = views::links_context(entry.organization);
    ctx["organization"] = views::organization(entry);
    if (!Edit) return fragment(req, "_related_orgs_view", std::move(ctx));
    // The target is chosen in a type-ahead over the organization search.
    ctx["all_organizations"] = Json::array();
    // Nothing is selected here, as for a new link. An outgoing link carries its own list with its
    // kind marked, made by link_view.
    ctx["relationship_types"] = views::org_relationship_types();
    return web::page(req, "organizations/_org_relationships_section.html", std::move(ctx));
}

// ------------------------------------------------------------------ investment profile

template <bool Edit>
web::Response investment_profile(web::Request& req, db::Session& db) {
    // The profile's fields belong to the organization itself, so no second load with flags is
    // needed here.
    const auto entry = service(db).get_with_people(req.path_uuid("org_id"));
    Json ctx = {{"organization", views::organization(entry)}};
    if (Edit) {
        // Each editor list holds all the choices, with the stored codes marked: a stored
        // "seed,series_a" marks those two and leaves the rest unselected. The view needs no such
        // list, since organization() already gives the stored codes with their names.
        ctx["stage_choices"] =
            views::investment_choices(services::investment_stages(), entry.organization.investment_stages);
        ctx["sector_choices"] =
            views::investment_choices(services::investment_sectors(), entry.organization.investment_sectors);
    }
    return fragment(req, Edit ? "_investment_profile_edit" : "_investment_profile_view", std::move(ctx));
}

// PUT …/sections/investment-profile
web::Response update_investment_profile(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    services::InvestmentProfileForm f;
    // Stages and sectors may be sent several times under one name, hence form_all; the other
    // fields take a single value.
    f.investment_stages = req.form_all("investment_stages");
    f.investment_sectors = req.form_all("investment_sectors");
    f.check_size_min = req.form_int("check_size_min");
    f.check_size_max = req.form_int("check_size_max");
    f.fund_size = req.form_int("fund_size");
    f.current_fund_year = req.form_int("current_fund_year");
    f.geographic_focus = req.form("geographic_focus");
    f.current_fund_name = req.form("current_fund_name");
    service(db).save_investment_profile(id, f);
    // Reads the id from the path again and loads afresh, so it has to follow the save.
    return investment_profile<false>(req, db);
}

// ------------------------------------------------------------------ relationship status

Json organization_with_status(db::Session& db, const db::Uuid& id) {
    // The first load gives people and tags, the second the relationship status. Without the second
    // flag the view's relationship_status would be null, which looks the same as an organization
    // that has none.
    auto entry = service(db).get_with_people(id);
    entry.organization = service(db).load(id, false, true, false, false);
    return views::organization(entry);
}

// GET …/sections/relationship-status/edit
web::Response get_relationship_status_edit(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    Json org = organization_with_status(db, id);
    // The person choosers are type-aheads over the person search; the list
    // holds the persons the status names now, for the controls to show them.
    Json persons = Json::array();
    const Json& status = org["relationship_status"];
    // Two cases without a warmth differ. With no status at all the form is given "unknown" as the
    // current level; with a status that holds no warmth this stays empty and no level is marked.
    std::optional<std::string> warmth;
    if (status.is_object()) {
        // Read through a const reference, which cannot add a missing key, so both names must be
        // keys that relationship_status() always writes. It writes null for a role without a
        // person, and the is_object test skips that.
        for (const char* key : {"primary_contact", "intro_available_via"})
            if (status[key].is_object()) persons.push_back(status[key]);
        if (status["relationship_warmth"].is_string()) warmth = status["relationship_warmth"].get<std::string>();
    }
    return fragment(req, "_relationship_status_edit",
                    {{"organization", std::move(org)},
                     {"all_persons", std::move(persons)},
                     {"warmth_levels", views::warmth_choices(status.is_object() ? warmth : std::string("unknown"))}});
}

// Takes the id as an argument so that the GET route and the save can share it. The last contact is
// not part of the organization's view; it is asked of the service separately.
web::Response relationship_status_view(web::Request& req, db::Session& db, const db::Uuid& id) {
    Json org = organization_with_status(db, id);
    return fragment(req, "_relationship_status_view",
                    {{"organization", std::move(org)}, {"last_contacted", date_text(service(db).last_contacted(id))}});
}

// A person identifier of the form, or 422 naming the field.
std::optional<db::Uuid> person_field(const web::Request& req, const char* name) {
    // An absent field means no person and is no error. Text that is present must parse once
    // trimmed; the error carries the text as it was sent.
    const auto text = req.form(name);
    if (!text) return std::nullopt;
    const auto id = db::coerce::uuid(core::trim_view(*text));
    if (!id) throw web::validation_error("body", name, "uuid_parsing", "Input should be a valid UUID", *text);
    return id;
}

// PUT …/sections/relationship-status
web::Response update_relationship_status(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    services::RelationshipStatusForm f;
    // Both persons and the date are checked before the service is called, so a 422 from any of
    // them leaves the stored status untouched.
    f.primary_contact_id = person_field(req, "primary_contact_id");
    f.intro_available_via_id = person_field(req, "intro_available_via_id");
    f.relationship_warmth = req.form("relationship_warmth");
    if (const auto date = req.form("next_followup_date")) {
        f.next_followup_date = db::coerce::date(core::trim_view(*date));
        // An empty result here can only mean text that did not parse, because an absent field
        // never enters this block and simply leaves the date unset.
        if (!f.next_followup_date)
            throw web::validation_error("body", "next_followup_date", "date_from_datetime_parsing",
                                        "Input should be a valid date in the format YYYY-MM-DD", *date);
    }
    f.notes = req.form("notes");
    service(db).save_relationship_status(id, f);
    return relationship_status_view(req, db, id);
}

// ------------------------------------------------------------------ offices

template <bool Edit>
web::Response offices(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    auto entry = service(db).get_with_people(id);
    // Only the first flag is set, which brings the offices. Without this load the section would
    // show an empty list.
    entry.organization = service(db).load(id, true, false, false, false);
    return fragment(req, Edit ? "_offices_edit" : "_offices_view", {{"organization", views::organization(entry)}});
}

// POST /api/organizations/{org_id}/offices: the new office's card.
web::Response add_office(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    services::OfficeForm f;
    f.city = req.form_required("city");
    // form_required deals with an absent field; this catches a city of blanks only, such as "   ",
    // and answers as if it were missing. The trimming is for the test alone: f.city goes to the
    // service as it was sent.
    if (core::trim_view(f.city).empty()) throw web::validation_error("body", "city", "missing", "Field required");
    f.state = req.form("state");
    f.country = req.form("country");
    f.address = req.form("address");
    f.office_type = req.form("office_type");
    f.is_headquarters = req.form_flag("is_headquarters");
    const auto office = service(db).add_office(id, f);
    // Uses the same office view as the lists inside organization(), so a card reads the same keys
    // whether it is added alone or drawn with the section.
    return fragment(req, "_office_card", views::office(office));
}

// DELETE /api/organizations/{org_id}/offices/{office_id}: an empty answer (the card swaps itself out).
web::Response delete_office(web::Request& req, db::Session& db) {
    // The service gets both ids, the organization's as well as the office's. If it throws, the
    // empty answer that removes the card is not sent.
    service(db).delete_office(req.path_uuid("org_id"), req.path_uuid("office_id"));
    return web::html("");
}

// ------------------------------------------------------------------ classification

Json organization_with_classification(db::Session& db, const db::Uuid& id) {
    // The fourth flag brings the category and type rows behind category_ref and type_ref.
    auto entry = service(db).get_with_people(id);
    entry.organization = service(db).load(id, false, false, false, true);
    return views::organization(entry);
}

// GET …/sections/classification/edit
web::Response get_classification_edit(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    Json org = organization_with_classification(db, id);
    const auto categories = models::OrganizationCategory::all(db, true);
    const auto types = models::OrganizationType::all(db, true);
    // These stay empty when the organization's column is null; then no category or type is marked
    // and type_options stays empty.
    std::optional<long long> category, type;
    if (org["category_id"].is_number_integer()) category = org["category_id"].get<long long>();
    if (org["type_id"].is_number_integer()) type = org["type_id"].get<long long>();
    Json type_list = Json::array(), type_options = Json::array();
    // One pass fills two lists. With category 2 and type 5 stored, and types 4 (category 1), 5 and
    // 6 (both category 2), type_list gets all three, while type_options gets 5 and 6 with 5
    // selected.
    for (const auto& t : types) {
        type_list.push_back({{"id", t.id}, {"name", t.name}, {"category_id", t.category_id}});
        if (category && t.category_id == *category)
            type_options.push_back({{"id", t.id}, {"name", t.name}, {"selected", type == t.id}});
    }
    // Kept in a variable because it is used twice: as a structure for the template and dumped as
    // JSON text. Both come from one value and so cannot differ.
    const Json by_category = views::types_by_category(types);
    return fragment(req, "_classification_edit",
                    {{"organization", std::move(org)},
                     {"categories", views::categories(categories, category)},
                     {"types", std::move(type_list)},
                     {"types_by_category", by_category},
                     {"types_by_category_json", by_category.dump()},
                     {"type_options", std::move(type_options)}});
}

// Shared by the GET route and the save, like relationship_status_view.
web::Response classification_view(web::Request& req, db::Session& db, const db::Uuid& id) {
    return fragment(req, "_classification_view", {{"organization", organization_with_classification(db, id)}});
}

// PUT …/sections/classification
web::Response update_classification(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    const auto category = req.form_int("category_id");
    const auto type = req.form_int("type_id");
    // Category and type are handed over together in one call, so the service sees the pair and not
    // one after the other.
    service(db).save_classification(id, category, type);
    return classification_view(req, db, id);
}

}  // namespace

// The parameter names in the patterns, org_id and office_id, are the ones the handlers pass to
// path_uuid and must change together with them. Handlers that need an extra argument are wrapped
// in lambdas. These capture nothing, so the local prefix string may end with this function.
web::Router organization_sections_router() {
    web::Router r("/api/organizations");
    const std::string s = "/{org_id:uuid}/sections";
    r.get(s + "/description/edit",
          [](web::Request& q, db::Session& d) { return text_section<true>(q, d, "description"); });
    r.get(s + "/description/view",
          [](web::Request& q, db::Session& d) { return text_section<false>(q, d, "description"); });
    r.put(s + "/description", [](web::Request& q, db::Session& d) { return save_text(q, d, "description"); });
    r.get(s + "/notes/edit", [](web::Request& q, db::Session& d) { return text_section<true>(q, d, "notes"); });
    r.get(s + "/notes/view", [](web::Request& q, db::Session& d) { return text_section<false>(q, d, "notes"); });
    r.put(s + "/notes", [](web::Request& q, db::Session& d) { return save_text(q, d, "notes"); });
    r.get(s + "/links/edit", [](web::Request& q, db::Session& d) { return text_section<true>(q, d, "links"); });
    r.get(s + "/links/view", [](web::Request& q, db::Session& d) { return text_section<false>(q, d, "links"); });
    r.put(s + "/links", update_links);
    r.get(s + "/people/edit", get_people_edit);
    r.get(s + "/people/view", get_people_view);
    r.get(s + "/related-orgs/edit", related_orgs<true>);
    r.get(s + "/related-orgs/view", related_orgs<false>);
    r.get(s + "/investment-profile/edit", investment_profile<true>);
    r.get(s + "/investment-profile/view", investment_profile<false>);
    r.put(s + "/investment-profile", update_investment_profile);
    r.get(s + "/relationship-status/edit", get_relationship_status_edit);
    r.get(s + "/relationship-status/view",
          [](web::Request& q, db::Session& d) { return relationship_status_view(q, d, q.path_uuid("org_id")); });
    r.put(s + "/relationship-status", update_relationship_status);
    r.get(s + "/offices/edit", offices<true>);
    r.get(s + "/offices/view", offices<false>);
    // The two office routes leave out "/sections", so they sit on paths shared with the
    // organization JSON API, and the order in which the routers are registered matters for them.
    r.post("/{org_id:uuid}/offices", add_office);
    r.del("/{org_id:uuid}/offices/{office_id:uuid}", delete_office);
    r.get(s + "/classification/edit", get_classification_edit);
    r.get(s + "/classification/view",
          [](web::Request& q, db::Session& d) { return classification_view(q, d, q.path_uuid("org_id")); });
    r.put(s + "/classification", update_classification);
    return r;
}

}  // namespace qv::routers
