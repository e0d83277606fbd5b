/*
 * Turns the forms of the person page's sections into calls on the person sections service and
 * answers nearly all of them with an HTML fragment. A handler reads the path id and the form
 * fields, lets the service make the change, and then loads the person again on the same session,
 * so the fragment shows what was stored and not what was posted. Plain sections go through render,
 * the contact lists share contact_change, and employment and relationships have their own editor
 * builders because their fragments also need lists of types. Logging an interaction answers its
 * own card, and the picture upload answers JSON. The router at the end binds these handlers to
 * their paths.
 */
#include "routers/person_sections.hpp"

#include "core/text.hpp"
#include "db/coerce.hpp"
#include "routers/context.hpp"
#include "routers/person_views.hpp"
#include "routers/section_fragments.hpp"
#include "routers/view_helpers.hpp"
#include "services/interaction_logging.hpp"
#include "services/person_sections.hpp"
#include "services/picture_uploads.hpp"
#include "web/htmx.hpp"

namespace qv::routers {

namespace {

using services::get_person_sections_service;
using web::Json;

// An identifier typed into a form field: none when absent or blank, 422 when
// it is no identifier.
std::optional<db::Uuid> form_id(const web::Request& req, std::string_view field) {
    // The text is trimmed for the blank check and for the parse, but the error carries it as
    // posted: "   " gives none, " <uuid> " gives the id, and "abc" is refused with "abc" in the
    // answer.
    const auto text = req.form(field);
    if (!text || core::trim_view(*text).empty()) return std::nullopt;
    if (auto id = db::coerce::uuid(core::trim_view(*text))) return id;
    throw web::validation_error("body", field, "uuid_parsing", "Input should be a valid UUID", *text);
}

// The section's fragment with the person as the sections show it, reloaded.
web::Response render(web::Request& req, db::Session& db, const db::Uuid& id, std::string_view fragment,
                     Json context = Json::object()) {
    // The load has to come after the caller's change. A person loaded before it would put the old
    // values into the fragment.
    auto loaded = get_person_sections_service(db).load(id);
    // The null tag list makes person_view leave the `tags` key out altogether, which differs from
    // an empty list. The person is written last, so a `person` key in the caller's context would
    // be replaced.
    context["person"] = person_view(loaded.person, nullptr, loaded.my_relationship_type);
    return section_fragment(req, fragment, std::move(context));
}

// Marks the type equal to `selected`. An empty optional never equals an id, so without a selection
// every entry has `selected` false.
Json affiliation_types_view(db::Session& db, const std::optional<db::Uuid>& selected = std::nullopt) {
    Json out = Json::array();
    for (const auto& a : get_person_sections_service(db).affiliation_types())
        out.push_back({{"id", a.id.str()}, {"name", a.name}, {"selected", selected == a.id}});
    return out;
}

// Adds the affiliation types, which a plain render of this fragment would lack. No type is marked
// here, unlike in the editor of a single entry, which passes the type of that entry.
web::Response employment_edit(web::Request& req, db::Session& db, const db::Uuid& id) {
    return render(req, db, id, "employment_edit", {{"affiliation_types", affiliation_types_view(db)}});
}

// Builds its context itself instead of calling render: the loaded person is needed already while
// the types are listed, to set `mine`, and going through render would load the person a second
// time.
web::Response relationships_edit(web::Request& req, db::Session& db, const db::Uuid& id) {
    auto service = get_person_sections_service(db);
    auto loaded = service.load(id);
    Json types = Json::array();
    for (const auto& t : service.relationship_types())
        types.push_back({{"id", t.id.str()},
                         {"name", t.name},
                         {"inverse_name", opt(t.inverse_name)},
                         {"mine", loaded.person.my_relationship_type_id == t.id}});
    // The person chooser searches as the user types (picker.js): no list of everybody.
    return section_fragment(req, "relationships_edit",
                            {{"person", person_view(loaded.person, nullptr, loaded.my_relationship_type)},
                             {"relationship_types", std::move(types)},
                             {"all_persons", Json::array()}});
}

// The plain sections: GET view and edit answer their fragments.
void add_view_and_edit(web::Router& r, const std::string& section) {
    // The handler keeps its own copy of `section`. The router's loop passes a string literal, so
    // the parameter refers to a temporary that is gone by the time a request arrives; a capture by
    // reference would dangle.
    r.get("/{person_id:uuid}/sections/" + section + "/edit", [section](web::Request& req, db::Session& db) {
        const auto id = req.path_uuid("person_id");
        // These two editors need type lists beside the person. For the other sections the fragment
        // name is made from the section, so "notes" gives "notes_edit" here and "notes_view"
        // below.
        if (section == "employment") return employment_edit(req, db, id);
        if (section == "relationships") return relationships_edit(req, db, id);
        return render(req, db, id, section + "_edit");
    });
    r.get("/{person_id:uuid}/sections/" + section + "/view", [section](web::Request& req, db::Session& db) {
        return render(req, db, req.path_uuid("person_id"), section + "_view");
    });
}

// ---------------------------------------------------------------- sections of the record

// PUT /api/people/{person_id}/sections/notes
web::Response update_notes(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    // The field is passed on as an optional, so a form without `notes` reaches the service as no
    // value and not as empty text.
    get_person_sections_service(db).update_notes(id, req.form("notes"));
    return render(req, db, id, "notes_view");
}

// POST /api/people/{person_id}/sections/header/form
web::Response update_header_form(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    // Both required names are read before the service is called, so a form lacking one of them is
    // refused with nothing changed.
    const auto first = req.form_required("first_name");
    const auto last = req.form_required("last_name");
    // header_names takes the parts by position: first, middle, last, nickname, title. They are all
    // text, so two swapped arguments could compile and still store a name in the wrong place.
    get_person_sections_service(db).update_header(
        id, services::header_names(first, req.form("middle_name"), last, req.form("nickname"), req.form("title")));
    return render(req, db, id, "header_view");
}

// PUT /api/people/{person_id}/sections/social
web::Response update_social(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    // The braces fill the profile fields by position, so their order must stay that of the
    // service's type. Each is optional, and a form without one of them passes no value for it.
    get_person_sections_service(db).update_social(
        id, {req.form("linkedin"), req.form("twitter"), req.form("crunchbase"), req.form("angellist")});
    return render(req, db, id, "social_view");
}

// PUT /api/people/{person_id}/sections/contact
web::Response update_contact(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    // The birthday goes on as the text that was posted; no date check is made in this handler.
    get_person_sections_service(db).update_contact(id, req.form("birthday"), req.form("location"));
    return render(req, db, id, "contact_view");
}

// PUT /api/people/{person_id}/sections/investment
web::Response update_investment(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    // Filled by position like the social profiles. The amount is also handed over as text, without
    // a number check here.
    get_person_sections_service(db).update_investment(
        id, {req.form("investment_type"), req.form("amount_funded"), req.form("potential_intro_vc")});
    return render(req, db, id, "investment_view");
}

// ---------------------------------------------------------------- contact lists

// A change of one of the contact lists answers the contact editor.
template <class Change>
web::Handler contact_change(Change change) {
    // `change` is copied into the handler and called with the request, the service and the
    // person's id. If it throws, for example because a required field is missing, the fragment is
    // never built and the error answers the request.
    return [change](web::Request& req, db::Session& db) {
        const auto id = req.path_uuid("person_id");
        auto service = get_person_sections_service(db);
        change(req, service, id);
        return render(req, db, id, "contact_edit");
    };
}

// ---------------------------------------------------------------- employment, education

services::EmploymentFields employment_form(const web::Request& req) {
    // Shared by the adding of an entry and its inline update, so both read the same fields and
    // both insist on an organization name. The affiliation type goes on as posted text; it does
    // not pass through form_id.
    return {req.form_required("organization_name"), req.form("title"), req.form("affiliation_type_id"),
            req.form_flag("is_current")};
}

// GET /api/people/{person_id}/employment/{employment_id}/edit
web::Response get_employment_entry_edit(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    const auto entry = get_person_sections_service(db).employment_entry(id, req.path_uuid("employment_id"));
    // to_json gives the row's own columns. The employer as displayed is added under the key that
    // person_view uses too, so the entry editor and the list show the same name.
    Json emp = models::person_employment_table.to_json(entry);
    emp["organization"] = entry.display_organization();
    // Passing the entry's own type makes the chooser open on the stored choice.
    return render(
        req, db, id, "employment_entry_edit",
        {{"emp", std::move(emp)}, {"affiliation_types", affiliation_types_view(db, entry.affiliation_type_id)}});
}

// ---------------------------------------------------------------- relationships

// POST /api/people/{person_id}/relationships/form
web::Response add_relationship_form(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    req.form_required("related_person_id");
    const auto related = form_id(req, "related_person_id");
    // The type may be left blank, which gives none. A malformed one ends the request with 422
    // before the service is called.
    const auto type = form_id(req, "relationship_type_id");
    get_person_sections_service(db).add_relationship(id, *related, type, req.form("context_text"));
    return relationships_edit(req, db, id);
}

// POST /api/people/{person_id}/my-relationship
web::Response update_my_relationship(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    // A blank type arrives as none and the notes are passed independently of it. This fits
    // person_view, which shows "my relationship" as soon as either of the two is set.
    get_person_sections_service(db).update_my_relationship(id, form_id(req, "my_relationship_type_id"),
                                                           req.form("my_relationship_notes"));
    return relationships_edit(req, db, id);
}

// ---------------------------------------------------------------- interactions

// POST /api/people/{person_id}/interactions/form
web::Response add_interaction_form(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    services::InteractionLogForm form;
    // The medium is the only field the form must have. The date and the time stay text in `form`,
    // while a malformed calendar account is refused by form_id before anything is logged.
    form.medium = req.form_required("medium");
    form.interaction_date = req.form("interaction_date");
    form.interaction_time = req.form("interaction_time");
    form.notes = req.form("notes");
    form.add_to_calendar = req.form_flag("add_to_calendar");
    form.calendar_account_id = form_id(req, "calendar_account_id");
    form.append_to_notes = req.form_flag("append_to_notes");
    // The calendar is held in a local because log_interaction receives what it points to, which
    // has to live until that call returns.
    const auto calendar = app_context(req).calendar();
    const auto logged = services::log_interaction(db, *calendar, id, form);

    // Read after the logging, not before: logging may append to the person's notes, and the card
    // is to carry the person as it is now.
    auto person = models::Person::find(db, id);
    if (!person) throw core::NotFound("Person not found");
    auto interactions = models::interactions_of_person(db, id);
    // interactions_view keeps the order it is given, so the list must be ordered before it is
    // turned into JSON.
    services::order_logged_card(interactions);
    // The card gets person_fields, that is the record and its derived values, without the
    // collections that person_view adds.
    auto answer = section_fragment(req, "interactions_card",
                                   {{"person", person_fields(*person)},
                                    {"interactions", interactions_view(interactions)},
                                    {"google_accounts", google_accounts_view()}});
    // The notes section of the page shows the new entry.
    if (logged.notes_appended) web::hx_trigger(answer, "notes-changed");
    return answer;
}

// ---------------------------------------------------------------- new-person picture

// POST /api/people/upload/temp-profile-picture
web::Response upload_temp_profile_picture(web::Request& req, db::Session&) {
    // No person exists yet at this point, so nothing is written to the database and the session is
    // unused. The answer hands the stored picture's URL and file name back to the caller.
    const auto& file = required_file(req, "file");
    const auto stored = services::store_temp_picture(app_context(req).uploads(), file.filename, file.content);
    return web::json({{"url", stored.url}, {"filename", stored.filename}});
}

}  // namespace

web::Router person_sections_router() {
    web::Router r("/api/people");
    // The name in the braces must stay `person_id`, since the handlers ask path_uuid for exactly
    // that name. The same holds for the ids of the single entries further down.
    const std::string person = "/{person_id:uuid}";
    // Each of these eight names gives two GET routes. The name is also part of the fragment names,
    // so a new section here needs a fragment `<name>_view` and, unless add_view_and_edit treats it
    // specially, `<name>_edit`.
    for (const auto* s :
         {"notes", "header", "social", "contact", "investment", "employment", "education", "relationships"})
        add_view_and_edit(r, s);
    r.put(person + "/sections/notes", update_notes);
    r.post(person + "/sections/header/form", update_header_form);
    r.put(person + "/sections/social", update_social);
    r.put(person + "/sections/contact", update_contact);
    r.put(person + "/sections/investment", update_investment);

    using Service = services::PersonSectionsService;
    r.post(person + "/emails", contact_change([](web::Request& req, Service& s, const db::Uuid& id) {
               s.add_email(id, req.form_required("email"), req.form("label"));
           }));
    // The service gets the person's id together with the entry's id, as in the other deletions
    // below.
    r.del(person + "/emails/{email_id:uuid}", contact_change([](web::Request& req, Service& s, const db::Uuid& id) {
              s.delete_email(id, req.path_uuid("email_id"));
          }));
    r.post(person + "/phones", contact_change([](web::Request& req, Service& s, const db::Uuid& id) {
               s.add_phone(id, req.form_required("phone"), req.form("label"));
           }));
    r.del(person + "/phones/{phone_id:uuid}", contact_change([](web::Request& req, Service& s, const db::Uuid& id) {
              s.delete_phone(id, req.path_uuid("phone_id"));
          }));
    r.post(person + "/websites/form", contact_change([](web::Request& req, Service& s, const db::Uuid& id) {
               s.add_website(id, req.form_required("url"), req.form("label"));
           }));
    r.del(person + "/websites/{website_id:uuid}/inline",
          contact_change([](web::Request& req, Service& s, const db::Uuid& id) {
              s.delete_website(id, req.path_uuid("website_id"));
          }));
    r.post(person + "/addresses/form", contact_change([](web::Request& req, Service& s, const db::Uuid& id) {
               // By position: type, street, city, state, zip, country. Only the type is required,
               // so a form with nothing else passes five absent values.
               s.add_address(id, {req.form_required("address_type"), req.form("street"), req.form("city"),
                                  req.form("state"), req.form("zip"), req.form("country")});
           }));
    r.del(person + "/addresses/{address_id:uuid}/inline",
          contact_change([](web::Request& req, Service& s, const db::Uuid& id) {
              s.delete_address(id, req.path_uuid("address_id"));
          }));

    // Not wrapped by contact_change, because an employment change must answer the employment
    // editor with its affiliation types and not the contact editor.
    r.post(person + "/employment/form", [](web::Request& req, db::Session& db) {
        const auto id = req.path_uuid("person_id");
        // employment_form is evaluated before add_employment starts, so a missing organization
        // name stops the request before any change.
        get_person_sections_service(db).add_employment(id, employment_form(req));
        return employment_edit(req, db, id);
    });
    r.del(person + "/employment/{employment_id:uuid}/inline", [](web::Request& req, db::Session& db) {
        const auto id = req.path_uuid("person_id");
        get_person_sections_service(db).delete_employment(id, req.path_uuid("employment_id"));
        return employment_edit(req, db, id);
    });
    r.get(person + "/employment/{employment_id:uuid}/edit", get_employment_entry_edit);
    r.put(person + "/employment/{employment_id:uuid}/inline", [](web::Request& req, db::Session& db) {
        const auto id = req.path_uuid("person_id");
        // The full set of fields is sent as for a new entry. A title missing from the form arrives
        // as no value; nothing is filled in here from the stored entry.
        get_person_sections_service(db).update_employment(id, req.path_uuid("employment_id"), employment_form(req));
        return employment_edit(req, db, id);
    });

    r.post(person + "/education/form", [](web::Request& req, db::Session& db) {
        const auto id = req.path_uuid("person_id");
        get_person_sections_service(db).add_education(id, {req.form_required("school_name"), req.form("degree_type"),
                                                           req.form("field_of_study"), req.form("graduation_year")});
        // The education editor needs no list of types, so the plain render is enough.
        return render(req, db, id, "education_edit");
    });
    r.del(person + "/education/{education_id:uuid}/inline", [](web::Request& req, db::Session& db) {
        const auto id = req.path_uuid("person_id");
        get_person_sections_service(db).delete_education(id, req.path_uuid("education_id"));
        return render(req, db, id, "education_edit");
    });

    r.post(person + "/relationships/form", add_relationship_form);
    r.del(person + "/relationships/{relationship_id:uuid}/inline", [](web::Request& req, db::Session& db) {
        const auto id = req.path_uuid("person_id");
        get_person_sections_service(db).delete_relationship(id, req.path_uuid("relationship_id"));
        return relationships_edit(req, db, id);
    });
    r.post(person + "/my-relationship", update_my_relationship);
    r.post(person + "/interactions/form", add_interaction_form);

    // The picture of an existing person is the person JSON API's (registered first).
    r.post("/upload/temp-profile-picture", upload_temp_profile_picture, picture_upload_route());
    return r;
}

}  // namespace qv::routers
