/*
 * Lists, shows and decides the entries of the pending contact queue: handlers take ids and the
 * status filter from the request, call PendingContact or the pending contact service, and answer
 * with a page or JSON. contact_json is the base form of an entry, and contact_view adds the
 * display fields that the templates get. Status text runs through status_filter into
 * PendingContact::list, for the page and the JSON list alike. pending_list_context stands outside
 * the anonymous namespace so that other pages can show the same list, and its caller adds the
 * title and the filter target, as list_page does.
 */
#include "routers/pending_contacts.hpp"

#include "db/timestamp.hpp"
#include "services/pending_contacts.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using models::PendingContact;

// An absent id becomes JSON null, so the key stays in the object and readers need not test for it.
web::Json optional_uuid(const std::optional<db::Uuid>& id) { return id ? web::Json(id->str()) : web::Json(); }

// {"id", "email", "name", "occurrence_count", "status", "first_seen_at",
// "source_event_id", "created_person_id"}, in this order.
web::Json contact_json(const PendingContact& c) {
    return {{"id", c.id.str()},
            {"email", c.email},
            {"name", c.name ? web::Json(*c.name) : web::Json()},
            {"occurrence_count", c.occurrence_count},
            {"status", c.status.str()},
            {"first_seen_at", db::iso_timestamp(c.first_seen_at)},
            {"source_event_id", optional_uuid(c.source_event_id)},
            {"created_person_id", optional_uuid(c.created_person_id)}};
}

// What the pages show of an entry: its JSON and whether decisions are open.
web::Json contact_view(const PendingContact& c) {
    web::Json v = contact_json(c);
    v["is_pending"] = c.is_pending();
    // The first ten characters of an ISO timestamp are its date: 2024-03-05T09:30:00 is shown as
    // 2024-03-05.
    v["first_seen_display"] = db::iso_timestamp(c.first_seen_at).substr(0, 10);
    return v;
}

// An absent or empty status shows the pending entries, a status value its
// own, any other text every entry.
struct StatusFilter {
    // Kept as text beside the parsed status because it also marks the selected choice: for "all"
    // this holds "all" while status is empty.
    std::string current;
    std::optional<core::PendingContactStatus> status;
};
StatusFilter status_filter(const std::optional<std::string>& sent) {
    if (!sent || sent->empty()) return {"pending", core::PendingContactStatus::pending};
    // Text that names no status gives an empty optional, so "all" needs no case of its own.
    return {*sent, core::from_string<core::PendingContactStatus>(*sent)};
}

// GET /pending-contacts
web::Response list_page(web::Request& req, db::Session& db) {
    auto context = pending_list_context(db, req.query("status"));
    // The shared context leaves these keys out, since they depend on the page that shows the list.
    context["title"] = "Pending Contacts - Quorvella";
    context["filter_action"] = "/pending-contacts";
    context["filter_param"] = "status";
    return web::page(req, "pending_contacts/list.html", std::move(context));
}

// GET /pending-contacts/api
web::Response list_json(web::Request& req, db::Session& db) {
    // The filter rules are those of the page, but entries go out as plain contact_json, without
    // is_pending and first_seen_display.
    const auto filter = status_filter(req.query("status"));
    web::Json contacts = web::Json::array();
    for (const auto& c : PendingContact::list(db, filter.status)) contacts.push_back(contact_json(c));
    return web::json({{"contacts", std::move(contacts)}});
}

// GET /pending-contacts/widget
web::Response widget(web::Request& req, db::Session& db) {
    web::Json contacts = web::Json::array();
    // The 5 bounds only the list, while total_count covers the whole queue: with 12 pending
    // entries the widget gets 5 contacts and a total of 12.
    for (const auto& c : PendingContact::list(db, core::PendingContactStatus::pending, 5))
        contacts.push_back(contact_view(c));
    return web::page(req, "pending_contacts/_widget.html",
                     {{"contacts", std::move(contacts)},
                      {"total_count", PendingContact::count(db, core::PendingContactStatus::pending)}});
}

// GET /pending-contacts/{contact_id}
web::Response detail_page(web::Request& req, db::Session& db) {
    auto svc = services::get_pending_contact_service(db);
    const auto contact = svc.get(req.path_uuid("contact_id"));
    web::Json matches = web::Json::array();
    for (const auto& p : svc.potential_matches(contact)) {
        // A match may lack a title or an address, so both are tested before they are dereferenced
        // and go out as null.
        matches.push_back({{"id", p.id.str()},
                           {"full_name", p.full_name},
                           {"title", p.title ? web::Json(*p.title) : web::Json()},
                           {"email", p.primary_email() ? web::Json(*p.primary_email()) : web::Json()}});
    }
    return web::page(req, "pending_contacts/detail.html",
                     {{"title", "Pending Contact - Quorvella"},
                      {"contact", contact_view(contact)},
                      {"potential_matches", std::move(matches)}});
}

// POST /pending-contacts/{contact_id}/create
web::Response create_person(web::Request& req, db::Session& db) {
    const auto made = services::get_pending_contact_service(db).create_person(req.path_uuid("contact_id"));
    return web::json({{"success", true},
                      {"person_id", made.person_id.str()},
                      {"person_name", made.person_name},
                      {"message", "Created person '" + made.person_name + "' from pending contact"}});
}

// POST /pending-contacts/{contact_id}/ignore
web::Response ignore(web::Request& req, db::Session& db) {
    const auto c = services::get_pending_contact_service(db).ignore(req.path_uuid("contact_id"));
    return web::json({{"success", true}, {"message", "Ignored pending contact '" + c.email + "'"}});
}

// POST /pending-contacts/{contact_id}/merge/{person_id}
web::Response merge(web::Request& req, db::Session& db) {
    const auto m =
        services::get_pending_contact_service(db).merge_into(req.path_uuid("contact_id"), req.path_uuid("person_id"));
    return web::json({{"success", true},
                      {"person_id", m.person_id.str()},
                      {"person_name", m.person_name},
                      {"message", "Merged pending contact with '" + m.person_name + "'"},
                      {"email_added", m.email_added}});
}

// DELETE /pending-contacts/{contact_id}
web::Response remove(web::Request& req, db::Session& db) {
    // The address comes back from the removal itself, since the entry is gone when the message is
    // built.
    const auto email = services::get_pending_contact_service(db).remove(req.path_uuid("contact_id"));
    return web::json({{"success", true}, {"message", "Deleted pending contact '" + email + "'"}});
}

}  // namespace

web::Json pending_list_context(db::Session& db, const std::optional<std::string>& status) {
    const auto filter = status_filter(status);
    web::Json contacts = web::Json::array();
    for (const auto& c : PendingContact::list(db, filter.status)) contacts.push_back(contact_view(c));
    web::Json statuses = web::Json::array();
    // The selected choice is found by comparing text, so an unknown status such as "foo" lists
    // every entry but selects none of the four choices, not even "all".
    for (const char* s : {"pending", "created", "ignored", "all"})
        statuses.push_back({{"value", s}, {"selected", filter.current == s}});
    return {{"contacts", std::move(contacts)}, {"current_status", filter.current}, {"statuses", std::move(statuses)}};
}

web::Router pending_contacts_router() {
    web::Router r("/pending-contacts");
    r.get("", list_page);
    r.get("/", list_page);
    // The id routes below ask for a uuid, so "api" and "widget" cannot be taken for a contact id.
    r.get("/api", list_json);
    r.get("/widget", widget);
    r.get("/{contact_id:uuid}", detail_page);
    r.post("/{contact_id:uuid}/create", create_person);
    r.post("/{contact_id:uuid}/ignore", ignore);
    r.post("/{contact_id:uuid}/merge/{person_id:uuid}", merge);
    r.del("/{contact_id:uuid}", remove);
    return r;
}

}  // namespace qv::routers
