/*
 * Serves a single person: each handler reads ids from the path, lets a service or model read or
 * change the person, and answers with a page, an HTML fragment or JSON. Changes made in the e-mail
 * and tag dialogs end in email_list or tag_widget, the same functions that answer the GET routes
 * of those dialogs, so the browser receives the state after the change. Handlers that look up the
 * person themselves turn an empty result into core::NotFound before they build an answer; the
 * others leave that to the service they call.
 */
#include "routers/person_detail.hpp"

#include <set>

#include "core/text.hpp"
#include "routers/google_contacts.hpp"
#include "routers/person_views.hpp"
#include "routers/view_helpers.hpp"
#include "services/google_contacts.hpp"
#include "services/person_detail.hpp"
#include "services/person_merge.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using web::Json;

// Shared by the merge page, which asks for up to 10 candidates, and the duplicates widget, which
// asks for up to 5, so both templates read the same keys.
Json duplicates_view(const std::vector<services::DuplicateCandidate>& candidates) {
    Json out = Json::array();
    for (const auto& c : candidates)
        out.push_back(
            {{"person", person_fields(c.person)}, {"match_reason", c.match_reason}, {"confidence", c.confidence}});
    return out;
}

// ---------------------------------------------------------------- page, edit, delete

// GET /people/{person_id}
web::Response get_person_detail(web::Request& req, db::Session& db) {
    auto d = services::get_person_detail_service(db).detail(req.path_uuid("person_id"));
    if (!d) throw core::NotFound("Person not found");
    // The relationship type passed to person_view is given only here; the edit form calls it with
    // the person and tags alone.
    return web::page(req, "persons/detail.html",
                     {{"title", d->person.full_name},
                      {"person", person_view(d->person, &d->tags, d->my_relationship_type)},
                      {"interactions", interactions_view(d->interactions)},
                      {"email_compose_url", opt(d->email_compose_url)},
                      {"google_accounts", google_accounts_view()},
                      {"google_contact", google_contact_view(db, d->person.id, d->person.google_resource_name)}});
}

// GET /people/{person_id}/edit
web::Response edit_person_form(web::Request& req, db::Session& db) {
    auto d = services::get_person_detail_service(db).edit_data(req.path_uuid("person_id"));
    if (!d) throw core::NotFound("Person not found");
    // Holds the ids for the lookup in the loop below, while person_tag_ids carries the same ids as
    // text for the template.
    std::set<db::Uuid> carried;
    Json person_tag_ids = Json::array();
    for (const auto& t : d->tags) {
        carried.insert(t.id);
        person_tag_ids.push_back(t.id.str());
    }
    // The tag chooser searches as the user types: it holds the people tags the person carries.
    Json all_tags = Json::array();
    // Walks people_tags rather than the person's own tags, so a carried tag that is not among them
    // keeps its id in person_tag_ids but gets no entry here. With A and B carried and B and C in
    // people_tags, only B is listed.
    for (const auto& t : d->people_tags) {
        if (!carried.count(t.id)) continue;
        Json tag = tag_view(t);
        // Tags the person does not carry were skipped above, so the mark is true for each tag that
        // gets this far.
        tag["checked"] = true;
        all_tags.push_back(std::move(tag));
    }
    Json affiliation_types = Json::array();
    for (const auto& a : d->affiliation_types) affiliation_types.push_back({{"id", a.id.str()}, {"name", a.name}});
    Json relationship_types = Json::array();
    for (const auto& r : d->relationship_types)
        relationship_types.push_back({{"id", r.id.str()}, {"name", r.name}, {"inverse_name", opt(r.inverse_name)}});
    return web::page(req, "persons/edit.html",
                     {{"title", "Edit " + d->person.full_name},
                      {"person", person_view(d->person, &d->tags)},
                      {"all_tags", std::move(all_tags)},
                      {"person_tag_ids", std::move(person_tag_ids)},
                      {"affiliation_types", std::move(affiliation_types)},
                      {"relationship_types", std::move(relationship_types)}});
}

// PUT /people/{person_id}
web::Response update_person(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    services::PersonEditForm f;
    // The person's own fields are picked by person_edit_form; tags are read apart with form_all,
    // because a form sends tag_ids once for each chosen tag.
    f.person = models::persons_table.read_form(req.form_fields(), models::person_edit_form);
    f.tag_ids = req.form_all("tag_ids");
    services::get_person_detail_service(db).save(id, f);
    return web::redirect_with_message("/people/" + id.str(), "Person updated");
}

// GET /people/{person_id}/delete/modal
web::Response get_delete_modal(web::Request& req, db::Session& db) {
    auto p = models::Person::find(db, req.path_uuid("person_id"));
    if (!p) throw core::NotFound("Person not found");
    // has_google_link is true when the person stores a Google resource name. It comes from the
    // local record, so opening the dialog does not ask Google.
    return web::page(req, "persons/_delete_modal.html",
                     {{"person", person_fields(*p)}, {"has_google_link", p->google_resource_name.has_value()}});
}

// DELETE /people/{person_id}?scope=
web::Response delete_person(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    // A request without a scope counts as "both", the widest choice, so a caller that wants to
    // keep one side has to say so. The text is kept because the error below returns it to the
    // sender.
    const auto scope_text = req.query("scope").value_or("both");
    const auto scope = services::parse_delete_scope(scope_text);
    if (!scope)
        throw web::validation_error("query", "scope", "literal_error",
                                    "Input should be 'quorvella_only', 'google_only' or 'both'", scope_text);
    // Checked before the contacts service is set up, so an unknown id answers 404 without reaching
    // it.
    if (!services::get_person_detail_service(db).exists(id)) throw core::NotFound("Person not found");
    // Any other ContactsServiceError answers 500 with its message.
    services::DeleteResult result;
    // The person can still disappear between the check above and this call, so the service's own
    // not-found error is turned into the same 404. The result is declared outside the block
    // because the answer below reads it.
    try {
        auto contacts = contacts_service(req, db);
        result = contacts.delete_person_with_scope(id, *scope);
    } catch (const services::ContactNotFoundError&) {
        throw core::NotFound("Person not found");  // deleted while this request ran
    }
    // Failure can also come back in the result instead of as an exception. The error text may be
    // absent, and then the general message is sent.
    if (!result.success) throw web::HttpError(500, result.error.value_or("Failed to delete contact"));
    // The two sides are reported separately because a scope may cover only one of them.
    return web::json({{"success", true},
                      {"redirect_url", "/people"},
                      {"quorvella_deleted", result.quorvella_deleted},
                      {"google_deleted", result.google_deleted}});
}

// ---------------------------------------------------------------- e-mail dialog

web::Response email_list(web::Request& req, db::Session& db, const db::Uuid& person_id) {
    // Common end of the e-mail routes: the addresses are read again after a change, so the dialog
    // shows what is stored and not what was sent. It does not check that the person exists, so the
    // GET route does that before calling it.
    Json emails = Json::array();
    for (const auto& e : services::get_person_detail_service(db).emails(person_id)) emails.push_back(email_view(e));
    return web::page(req, "persons/_email_manage.html",
                     {{"person_id", person_id.str()}, {"emails", std::move(emails)}});
}

// GET /people/{person_id}/emails/manage
web::Response get_email_manage_modal(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    if (!services::get_person_detail_service(db).exists(id)) throw core::NotFound("Person not found");
    return email_list(req, db, id);
}

// POST /people/{person_id}/emails
web::Response add_person_email(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    // A missing address is refused here, before the service is called. The label and the primary
    // mark are optional and fall back to "work" and false.
    const auto email = req.form_required("email");
    const auto label = req.form("label").value_or("work");
    const bool is_primary = req.form_bool("is_primary").value_or(false);
    // Only a unique violation is absorbed; any other database error is thrown on unchanged.
    try {
        services::get_person_detail_service(db).add_email(id, email, label, is_primary);
    } catch (const db::DatabaseError& e) {
        // Stored meanwhile by a writer that does not take the person's lock:
        // the person has the address, which is what this request asked for.
        if (e.kind() != db::DatabaseError::Kind::unique_violation) throw;
        // Ends the transaction in which the insert failed, so that email_list can read the
        // addresses afterwards, including the one stored by the other writer. Whatever else this
        // request had changed is undone with it.
        db.rollback();
    }
    return email_list(req, db, id);
}

// DELETE /people/{person_id}/emails/{email_id}
web::Response delete_person_email(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    // Both ids go to the service, and the person's id is then used again to show the addresses
    // that are left.
    services::get_person_detail_service(db).remove_email(id, req.path_uuid("email_id"));
    return email_list(req, db, id);
}

// POST /people/{person_id}/emails/{email_id}/primary
web::Response set_primary_email(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    services::get_person_detail_service(db).set_primary_email(id, req.path_uuid("email_id"));
    return email_list(req, db, id);
}

// ---------------------------------------------------------------- merge

// GET /people/{person_id}/merge
web::Response get_merge_page(web::Request& req, db::Session& db) {
    // The person of this page is the source of the merge, the one given up in favour of another;
    // perform_merge reads the same path parameter as its source.
    const auto id = req.path_uuid("person_id");
    auto p = models::Person::find(db, id);
    if (!p) throw core::NotFound("Person not found");
    return web::page(req, "persons/merge.html",
                     {{"title", "Merge " + p->full_name},
                      {"person", person_fields(*p)},
                      {"duplicates", duplicates_view(services::find_potential_duplicates(db, id, 10))}});
}

// GET /people/{person_id}/merge/search?q=
web::Response search_persons_for_merge(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    const auto q = req.query("q");
    if (!q) throw web::validation_error("query", "q", "missing", "Field required");
    // Counts characters and not bytes: a single "é" takes two bytes in UTF-8 but has length 1 and
    // is refused. An absent q was already refused above with another error type, so q can be
    // dereferenced here.
    if (core::utf8_length(*q) < 2)
        throw web::validation_error("query", "q", "string_too_short", "String should have at least 2 characters", *q);
    auto service = services::get_person_detail_service(db);
    // Loaded to refuse an unknown person and also because the fragment shows the source beside the
    // results.
    auto source = models::Person::find(db, id);
    if (!source) throw core::NotFound("Person not found");
    Json results = Json::array();
    for (const auto& p : service.search_for_merge(id, *q)) results.push_back(person_fields(p));
    return web::page(req, "persons/_merge_search_results.html",
                     {{"source_person", person_fields(*source)}, {"results", std::move(results)}});
}

// POST /people/{person_id}/merge/{target_id}
web::Response perform_merge(web::Request& req, db::Session& db) {
    // The order of the ids decides who remains: POST /people/A/merge/B merges A into B and sends
    // the browser to /people/B. Swapping them in the call below would compile, as both are uuids,
    // and would merge the wrong way round.
    const auto source_id = req.path_uuid("person_id");
    const auto target_id = req.path_uuid("target_id");
    // SamePersonError answers 400, PersonNotFoundError 404, any other PersonMergeError 500.
    const auto stats = services::merge_persons(db, source_id, target_id);
    // Names and counts are taken from the merge result, so neither person has to be read again
    // afterwards.
    return web::json({{"success", true},
                      {"message", "Merged '" + stats.source_name + "' into '" + stats.target_name + "'"},
                      {"redirect_url", "/people/" + target_id.str()},
                      {"emails_transferred", stats.emails_transferred},
                      {"phones_transferred", stats.phones_transferred},
                      {"interactions_transferred", stats.interactions_transferred},
                      {"tags_transferred", stats.tags_transferred},
                      {"organizations_transferred", stats.organizations_transferred},
                      {"pending_contacts_updated", stats.pending_contacts_updated},
                      {"source_name", stats.source_name},
                      {"target_name", stats.target_name}});
}

// GET /people/{person_id}/duplicates
web::Response get_duplicates_widget(web::Request& req, db::Session& db) {
    // The person is not loaded here: the fragment needs only the id and the candidates.
    const auto id = req.path_uuid("person_id");
    return web::page(
        req, "persons/_duplicates_widget.html",
        {{"person_id", id.str()}, {"duplicates", duplicates_view(services::find_potential_duplicates(db, id, 5))}});
}

// ---------------------------------------------------------------- tags

web::Response tag_widget(web::Request& req, db::Session& db, const db::Uuid& person_id) {
    // Common end of the tag routes: everything shown is read again through the service, so after
    // adding or removing a tag the current and the available tags both match what is stored.
    auto w = services::get_person_detail_service(db).tag_widget(person_id);
    Json by_subcategory = Json::object();
    for (const auto& [name, tags] : w.available_tags_by_subcategory) by_subcategory[name] = tag_list(tags);
    // The same groups as a list in display order, for the template to walk.
    Json groups = Json::array();
    // The order comes from available_subcategories, not from the map walked above. The tags are
    // copied out of by_subcategory, so this loop has to run before that object is moved into the
    // page context below.
    for (const auto& name : w.available_subcategories)
        groups.push_back({{"name", name}, {"tags", by_subcategory[name]}});
    // In the picker's URL the person's id is already filled in, while the literal {id} stays as
    // the place for the chosen tag. The result has the form of the path that add_tag_to_person
    // answers.
    return web::page(req, "persons/_tag_manage.html",
                     {{"person_id", person_id.str()},
                      {"tag_picker", tag_picker("tag-add-" + person_id.str(), "people",
                                                "/people/" + person_id.str() + "/tags/{id}", "#tag-manage")},
                      {"current_tags", tag_list(w.current_tags)},
                      {"available_tags", tag_list(w.available_tags)},
                      {"available_tags_by_subcategory", std::move(by_subcategory)},
                      {"available_subcategories", w.available_subcategories},
                      {"subcategory_groups", std::move(groups)}});
}

// GET /people/{person_id}/tags/manage
web::Response get_tag_manage_widget(web::Request& req, db::Session& db) {
    return tag_widget(req, db, req.path_uuid("person_id"));
}

// POST /people/{person_id}/tags/{tag_id}
web::Response add_tag_to_person(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    services::get_person_detail_service(db).add_tag(id, req.path_uuid("tag_id"));
    // Read in the same unit, under the person's lock: the person cannot go in between.
    return tag_widget(req, db, id);
}

// DELETE /people/{person_id}/tags/{tag_id}
web::Response remove_tag_from_person(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("person_id");
    services::get_person_detail_service(db).remove_tag(id, req.path_uuid("tag_id"));
    return tag_widget(req, db, id);
}

// ---------------------------------------------------------------- interactions

// GET /people/{person_id}/interactions/modal and /interactions/card
web::Response interactions_fragment(web::Request& req, db::Session& db, bool card) {
    // Serves two routes from the same data; card chooses the template and whether the Google
    // accounts are added.
    const auto id = req.path_uuid("person_id");
    auto p = models::Person::find(db, id);
    if (!p) throw core::NotFound("Person not found");
    auto service = services::get_person_detail_service(db);
    Json ctx{{"person", person_fields(*p)}, {"interactions", interactions_view(service.interactions(id))}};
    // The dialog returns here, so ctx is moved only once on each path, and the card can still add
    // to it below.
    if (!card) return web::page(req, "persons/_interactions_modal.html", std::move(ctx));
    ctx["google_accounts"] = google_accounts_view();
    return web::page(req, "partials/sections/_interactions_card.html", std::move(ctx));
}

}  // namespace

// Handlers fetch path values by name, so a parameter renamed in a route must be renamed in its
// path_uuid call too. GET, PUT and DELETE on the bare person path differ only by method.
web::Router person_detail_router() {
    web::Router r("/people");
    r.get("/{person_id:uuid}", get_person_detail);
    r.get("/{person_id:uuid}/edit", edit_person_form);
    r.put("/{person_id:uuid}", update_person);
    r.get("/{person_id:uuid}/delete/modal", get_delete_modal);
    r.del("/{person_id:uuid}", delete_person);
    r.get("/{person_id:uuid}/emails/manage", get_email_manage_modal);
    r.post("/{person_id:uuid}/emails", add_person_email);
    r.del("/{person_id:uuid}/emails/{email_id:uuid}", delete_person_email);
    r.post("/{person_id:uuid}/emails/{email_id:uuid}/primary", set_primary_email);
    r.get("/{person_id:uuid}/merge", get_merge_page);
    r.get("/{person_id:uuid}/merge/search", search_persons_for_merge);
    r.post("/{person_id:uuid}/merge/{target_id:uuid}", perform_merge);
    r.get("/{person_id:uuid}/duplicates", get_duplicates_widget);
    r.get("/{person_id:uuid}/tags/manage", get_tag_manage_widget);
    r.post("/{person_id:uuid}/tags/{tag_id:uuid}", add_tag_to_person);
    r.del("/{person_id:uuid}/tags/{tag_id:uuid}", remove_tag_from_person);
    // interactions_fragment takes a third argument that the router does not supply, so these
    // lambdas fix it: false for the dialog, true for the card.
    r.get("/{person_id:uuid}/interactions/modal",
          [](web::Request& req, db::Session& db) { return interactions_fragment(req, db, false); });
    r.get("/{person_id:uuid}/interactions/card",
          [](web::Request& req, db::Session& db) { return interactions_fragment(req, db, true); });
    return r;
}

}  // namespace qv::routers
