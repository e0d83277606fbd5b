/*
 * Serves the interaction log: a sortable, paged list, the forms to create and edit an entry, its
 * detail page and its removal. Handlers read the request into a query or form object, pass it to
 * the interaction service and turn the resulting models into JSON views for the templates. The
 * full list page and its table fragment share list_context, so both show the same rows and links
 * for the same query. Changes end in a redirect with a message, except that a script's delete
 * request gets JSON.
 */
#include "routers/interactions.hpp"

#include <ctime>

#include "routers/view_helpers.hpp"
#include "services/interactions.hpp"
#include "web/htmx.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

// One text for the three ways a deletion is announced: the detail page's follow-up address, the
// htmx message event and the redirect.
constexpr const char* DELETED = "Interaction deleted";

using web::Json;

// An interaction may have no person; the view then holds null rather than an empty object.
Json person_view(const std::optional<models::InteractionPerson>& p) {
    if (!p) return nullptr;
    return person_ref(p->id, p->full_name);
}

// The single shape in which the list, detail and edit templates get an interaction. Optional
// fields go through opt, and the two timestamps appear twice, once in ISO form and once as display
// text.
Json interaction_view(const models::Interaction& it) {
    return Json{
        {"id", it.id.str()},
        {"person_id", opt(it.person_id)},
        {"person_name", opt(it.person_name)},
        {"person", person_view(it.person)},
        {"medium", it.medium.str()},
        {"medium_title", models::medium_title(it.medium.str())},
        {"interaction_date", date_text(it.interaction_date)},
        {"notes", opt(it.notes)},
        {"files_sent", opt(it.files_sent)},
        {"airtable_name", opt(it.airtable_name)},
        {"gmail_thread_id", opt(it.gmail_thread_id)},
        {"gmail_message_id", opt(it.gmail_message_id)},
        {"calendar_event_id", opt(it.calendar_event_id)},
        {"source", it.source.str()},
        {"gmail_link", opt(it.gmail_link())},
        {"is_from_gmail", it.is_from_gmail()},
        {"created_at", db::iso_timestamp(it.created_at)},
        {"created_at_text", timestamp_text(it.created_at)},
        {"updated_at", db::iso_timestamp(it.updated_at)},
        {"updated_at_text", timestamp_text(it.updated_at)},
    };
}

Json mediums() {
    Json out = Json::array();
    for (auto v : core::values<core::InteractionMedium>()) out.push_back(std::string(v));
    return out;
}

// The medium choices with their titles, `selected` marking `current`.
Json medium_options(std::string_view current) {
    Json out = Json::array();
    for (auto v : core::values<core::InteractionMedium>())
        out.push_back({{"value", std::string(v)}, {"label", models::medium_title(v)}, {"selected", v == current}});
    return out;
}

// The person chooser is a type-ahead over the person search: its list holds
// only the current choice, never every person.
Json people_options(db::Session& db, const std::optional<db::Uuid>& current) {
    Json out = Json::array();
    if (!current) return out;
    // An id that no longer has a name to show gives an empty list, the same as no choice at all.
    if (const auto name = models::person_full_name(db, *current))
        out.push_back({{"id", current->str()}, {"full_name", *name}, {"selected", true}});
    return out;
}

// Both list routes read their parameters here, so their defaults can't drift apart: page 1, the
// service's default page size, no search or medium filter, newest interaction first.
services::InteractionListQuery read_list_query(const web::Request& req) {
    services::InteractionListQuery q;
    q.page = req.query_int("page", 1, 1);
    q.per_page = req.query_int("per_page", services::DEFAULT_PAGE_SIZE, 1, services::MAX_PAGE_SIZE);
    q.q = req.query("q").value_or("");
    q.medium = req.query("medium").value_or("");
    q.sort_by = req.query("sort_by").value_or("interaction_date");
    q.sort_order = req.query("sort_order").value_or("desc");
    return q;
}

// Builds a list address that keeps the current search, medium and page size. Values equal to the
// defaults are left out, except for the sort, which is spelled out every time. Searching "ana" on
// page 3 with the default size gives q=ana, sort_by, sort_order and page=3, without per_page.
std::string list_url(const std::string& base, const services::InteractionListQuery& q, long long page,
                     const std::string& sort_by, const std::string& sort_order) {
    std::vector<std::pair<std::string, std::string>> params;
    if (!q.q.empty()) params.emplace_back("q", q.q);
    if (!q.medium.empty()) params.emplace_back("medium", q.medium);
    params.emplace_back("sort_by", sort_by);
    params.emplace_back("sort_order", sort_order);
    if (q.per_page != services::DEFAULT_PAGE_SIZE) params.emplace_back("per_page", std::to_string(q.per_page));
    if (page != 1) params.emplace_back("page", std::to_string(page));
    return web::with_query(base, params);
}

// Links of the sortable column headers and of the pager, for the page and for the fragment.
Json navigation(const services::InteractionListQuery& q, long long total_pages) {
    // The active column and direction come from the service's reading of the parameters, not from
    // the raw text, so that the header marks agree with the sort the service recognises.
    const std::string_view current = services::sort_key(q.sort_by);
    const bool desc = services::sorts_descending(q.sort_order);
    Json sort = Json::object();
    for (const char* col : {"interaction_date", "person_name", "medium", "created_at"}) {
        const bool active = current == col;
        const bool text_column = std::string_view(col) == "person_name" || std::string_view(col) == "medium";
        // The active column's link reverses the current direction; another column starts ascending
        // if it holds text and descending if it holds dates. With the list sorted by medium
        // ascending, the medium link asks for desc, person_name for asc and created_at for desc.
        const std::string order = active ? (desc ? "asc" : "desc") : (text_column ? "asc" : "desc");
        // Each header gets two addresses, the full page and the table fragment. Both go to page 1,
        // because a new order changes which rows any later page would hold.
        sort[col] = sort_link(list_url("/interactions", q, 1, col, order),
                              list_url("/interactions/table", q, 1, col, order), active, desc);
    }
    // Unlike the headers, the pager keeps the requested sort as it was sent and changes only the
    // page number.
    Json pager = pager_view(q.page, total_pages, [&](long long page, bool fragment) {
        return list_url(fragment ? "/interactions/table" : "/interactions", q, page, q.sort_by, q.sort_order);
    });
    return {{"sort", std::move(sort)}, {"pager", std::move(pager)}};
}

// Runs the query and gathers everything the table template needs. The page and fragment addresses
// describe the current state, so the table can be reloaded or the address bar updated without
// rebuilding the query in the browser.
Json list_context(db::Session& db, const services::InteractionListQuery& q) {
    auto result = services::get_interaction_service(db).list(q);
    Json rows = Json::array();
    for (const auto& it : result.interactions) rows.push_back(interaction_view(it));
    Json nav = navigation(q, result.total_pages);
    return Json{
        {"interactions", std::move(rows)},
        {"page", q.page},
        {"per_page", q.per_page},
        {"total_count", result.total_count},
        {"total_pages", result.total_pages},
        {"q", q.q},
        {"medium", q.medium},
        {"sort_by", q.sort_by},
        {"sort_order", q.sort_order},
        {"sort", std::move(nav["sort"])},
        {"pager", std::move(nav["pager"])},
        {"page_url", list_url("/interactions", q, q.page, q.sort_by, q.sort_order)},
        {"fragment_url", list_url("/interactions/table", q, q.page, q.sort_by, q.sort_order)},
    };
}

// GET /interactions
web::Response list_interactions(web::Request& req, db::Session& db) {
    const auto q = read_list_query(req);
    Json ctx = {{"title", "Interactions"}};
    // Merges the shared table context into the page's own; the medium and page-size choices are
    // added here only, since the fragment is rendered without them.
    ctx.update(list_context(db, q));
    ctx["mediums"] = mediums();
    ctx["medium_options"] = medium_options(q.medium);
    ctx["per_page_options"] = per_page_options(q.per_page);
    return web::page(req, "interactions/list.html", std::move(ctx));
}

// GET /interactions/table
web::Response list_interactions_table(web::Request& req, db::Session& db) {
    const auto q = read_list_query(req);
    Json ctx = list_context(db, q);
    // A swap of the table keeps the address bar on the equivalent page.
    std::string page_url = ctx["page_url"].get<std::string>();
    // The context is moved away here, which is why the page address had to be copied out first.
    auto resp = web::page(req, "interactions/_table.html", std::move(ctx));
    web::hx_replace_url(req, resp, std::move(page_url));
    return resp;
}

// Today's date in the server's time zone, so near midnight it can differ from the UTC date.
// localtime_r fills the caller's own struct and so is fit for concurrent requests; the ten
// characters and the terminator fit the buffer.
std::string local_today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// GET /interactions/new
web::Response new_interaction_form(web::Request& req, db::Session& db) {
    std::optional<models::InteractionPerson> selected;
    // Preselects a person when the form is opened with a person_id. A malformed id or one without
    // a matching person is passed over, and the form opens with nobody chosen.
    if (auto text = req.query("person_id")) {
        if (auto id = db::Uuid::parse(*text)) {
            if (auto name = models::person_full_name(db, *id)) selected = models::InteractionPerson{*id, *name};
        }
    }
    return web::page(req, "interactions/new.html",
                     {{"title", "Log Interaction"},
                      {"people", people_options(db, selected ? std::optional(selected->id) : std::nullopt)},
                      {"selected_person", person_view(selected)},
                      {"mediums", mediums()},
                      {"medium_options", medium_options("")},
                      {"today", local_today()}});
}

// Shared by create and update, so both take the same fields. Only the medium is required here; the
// others are handed on as optional values for the service to deal with.
services::InteractionForm read_form(const web::Request& req) {
    services::InteractionForm f;
    f.person_id = req.form("person_id");
    f.medium = req.form_required("medium");
    f.interaction_date = req.form("interaction_date");
    f.notes = req.form("notes");
    f.files_sent = req.form("files_sent");
    return f;
}

// POST /interactions
web::Response create_interaction(web::Request& req, db::Session& db) {
    auto it = services::get_interaction_service(db).create(read_form(req));
    // The redirect follows the saved interaction rather than the submitted form: to the person's
    // page if it has one, otherwise to the list.
    if (it.person_id) return web::redirect_with_message("/people/" + it.person_id->str(), "Interaction logged");
    return web::redirect_with_message("/interactions", "Interaction logged");
}

// 404 "Interaction not found" for an unknown id.
models::Interaction load(db::Session& db, const db::Uuid& id) { return services::get_interaction_service(db).get(id); }

// GET /interactions/{interaction_id}
web::Response interaction_detail(web::Request& req, db::Session& db) {
    const auto it = load(db, req.path_uuid("interaction_id"));
    Json view = interaction_view(it);
    // Where the page goes once the interaction is deleted, with the notice to show there.
    view["after_delete_url"] = web::with_query(
        it.person_id ? "/people/" + it.person_id->str() : std::string("/interactions"), {{"message", DELETED}});
    return web::page(req, "interactions/detail.html",
                     {{"title", "Interaction - " + models::medium_title(it.medium.str())}, {"interaction", view}});
}

// GET /interactions/{interaction_id}/edit
web::Response edit_interaction_form(web::Request& req, db::Session& db) {
    // Unlike the blank form, this one marks the stored person and medium as the current choices.
    const auto it = load(db, req.path_uuid("interaction_id"));
    return web::page(req, "interactions/edit.html",
                     {{"title", "Edit Interaction"},
                      {"interaction", interaction_view(it)},
                      {"people", people_options(db, it.person_id)},
                      {"mediums", mediums()},
                      {"medium_options", medium_options(it.medium.str())}});
}

// PUT /interactions/{interaction_id}
web::Response update_interaction(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("interaction_id");
    load(db, id);  // an unknown interaction answers 404 before the form is looked at
    services::get_interaction_service(db).update(id, read_form(req));
    return web::redirect_with_message("/interactions/" + id.str(), "Interaction updated");
}

// DELETE /interactions/{interaction_id}
web::Response delete_interaction(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("interaction_id");
    // The removal hands back the person's id because the row is gone afterwards, and the redirect
    // below still needs to know whose page to return to.
    const auto person_id = services::get_interaction_service(db).remove(id);
    const auto hx = req.header("HX-Request");
    // Requests from htmx or with a JSON content type stay on their page and get JSON with events;
    // a plain request is redirected. An empty HX-Request header doesn't count, and the content
    // type has to match the whole text exactly.
    if ((hx && !hx->empty()) || req.header("Content-Type") == std::optional<std::string>("application/json")) {
        auto answer = web::json(Json{{"success", true}, {"deleted_id", id.str()}});
        // The lists on the page count again (totals, pages) and show the notice.
        web::hx_trigger(answer, "interactions-changed");
        web::hx_trigger(answer, "showMessage", DELETED);
        return answer;
    }
    return web::redirect_with_message(person_id ? "/people/" + person_id->str() : std::string("/interactions"),
                                      DELETED);
}

}  // namespace

// Detail, update and delete share one path and are told apart by the HTTP method alone. The uuid
// converter in the pattern goes with the path_uuid calls in the handlers, which read the parameter
// by the same name, interaction_id.
web::Router interactions_router() {
    web::Router r("/interactions");
    r.get("", list_interactions);
    // The literal paths come before the identifier routes.
    r.get("/table", list_interactions_table);
    r.get("/new", new_interaction_form);
    r.post("", create_interaction);
    r.get("/{interaction_id:uuid}", interaction_detail);
    r.get("/{interaction_id:uuid}/edit", edit_interaction_form);
    r.put("/{interaction_id:uuid}", update_interaction);
    r.del("/{interaction_id:uuid}", delete_interaction);
    return r;
}

}  // namespace qv::routers
