/*
 * Answers the HTTP requests for saved views, from the route table at the end to a page or a
 * redirect. Pages are built by reading SavedView rows, flattening them with view_json and handing
 * the result to a template; posted forms go through read_form to the services layer, which does
 * the writing. Handlers share no state: each gets the request and a database session. Failures
 * leave as exceptions, such as NotFound for an identifier without a view.
 */
#include "routers/views.hpp"

#include "routers/view_helpers.hpp"
#include "services/organization_list.hpp"
#include "services/person_list.hpp"
#include "services/saved_views.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using models::SavedView;
using web::Json;

// A stored filter value as the edit form shows it (empty when not a text).
std::string filter_text(const SavedView& v, const char* key) {
    // A missing key and a value of another type both give an empty string. The type test has to
    // come before get, which throws when the value is not a string.
    auto it = v.filters.find(key);
    return it != v.filters.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Builds the one object that the list, the sidebar and the edit page all read. The filters appear
// three ways: as stored, as an ordered list for display, and as single filter_ texts that a form
// field can show directly.
Json view_json(const SavedView& v) {
    Json filters = Json::array();  // as a list, so that templates can show them in order
    // The sort keys are skipped because the object carries them in fields of their own. Parameters
    // q and sort_by, for example, leave a filter_list with the single entry q.
    for (const auto& [key, value] : services::view_parameters(v))
        if (key != "sort_by" && key != "sort_order") filters.push_back({{"key", key}, {"value", value}});
    return Json{
        {"id", v.id.str()},
        {"name", v.name},
        {"entity_type", v.entity_type},
        {"is_person", v.is_person_view()},
        {"filters", v.filters},
        {"filter_list", std::move(filters)},
        {"filter_q", filter_text(v, "q")},
        {"filter_status", filter_text(v, "status")},
        {"filter_org_type", filter_text(v, "org_type")},
        {"filter_tag_id", filter_text(v, "tag_id")},
        {"sort_by", opt(v.sort_by)},
        {"sort_order", v.sort_order},
        {"sort_desc", v.sort_order == "desc"},
        {"is_default", v.is_default},
        {"apply_url", services::apply_url(v)},
        {"created_at", db::iso_timestamp(v.created_at)},
        {"updated_at", db::iso_timestamp(v.updated_at)},
    };
}

// Keeps the order of the views. Starting from an explicit array makes an empty input come out as
// [] and not as null.
Json views_json(const std::vector<SavedView>& views) {
    Json out = Json::array();
    for (const auto& v : views) out.push_back(view_json(v));
    return out;
}

// The sort control of a view form: the list's own columns, after "Default
// order" (no sort_by); a stored column the list no longer knows stays
// selectable so that saving the form keeps it.
Json sort_choices(std::string_view entity_type, const std::string& current) {
    // Any entity type other than "person" gets the organization columns, in line with the list
    // such a view opens.
    const auto options =
        entity_type == "person" ? services::person_list::sort_options() : services::organization_list::sort_options();
    Json out = Json::array({{{"value", ""}, {"label", "Default order"}, {"selected", current.empty()}}});
    // An empty current value counts as known from the start, since the "Default order" entry
    // already stands for it and is selected.
    bool known = current.empty();
    for (const auto& o : options) {
        out.push_back({{"value", o.value}, {"label", o.label}, {"selected", o.value == current}});
        known = known || o.value == current;
    }
    // With a stored column "age" and the options "name" and "email", the result has four entries:
    // the default, the two options, and "age" last and selected, with the raw value as its label.
    if (!known) out.push_back({{"value", current}, {"label", current}, {"selected", true}});
    return out;
}

// The tag chooser of the edit form (a type-ahead over the tag search): "any
// tag" and the stored choice, by its name — or as its id when it names no tag,
// so that saving the form keeps it.
Json tag_choices(db::Session& db, const std::string& current) {
    Json out = Json::array({{{"value", ""}, {"label", "Any tag"}, {"selected", current.empty()}}});
    // Without a stored tag, "Any tag" is the whole list and no query runs.
    if (current.empty()) return out;
    std::string label = current;
    // Text that does not parse as an identifier skips the query. The name replaces just the label;
    // the value stays the stored text, so the form posts back what was there.
    if (auto id = db::Uuid::parse(current))
        if (auto r = db.query_one("SELECT name FROM tags WHERE id = ?", {*id})) label = r->get<std::string>(0);
    out.push_back({{"value", current}, {"label", label}, {"selected", true}});
    return out;
}

// Treats "?entity_type=" like a missing parameter, so both list views of all types instead of
// looking for a type with an empty name.
std::optional<std::string> entity_type_filter(const web::Request& req) {
    auto e = req.query("entity_type");
    if (e && e->empty()) return std::nullopt;
    return e;
}

// GET /views
web::Response list_views(web::Request& req, db::Session& db) {
    const auto entity_type = entity_type_filter(req);
    const auto views = SavedView::all(db, entity_type);
    // Views of any other entity type open the organization list; the page shows them apart.
    Json person_views = Json::array(), org_views = Json::array(), other_views = Json::array();
    // Each view lands in exactly one group, and within a group the order of the query is kept.
    for (const auto& v : views) {
        if (v.entity_type == "person")
            person_views.push_back(view_json(v));
        else if (v.entity_type == "organization")
            org_views.push_back(view_json(v));
        else
            other_views.push_back(view_json(v));
    }
    // The has_other_views entry has to stand before the one that moves other_views away: a braced
    // list is evaluated from left to right, and the test needs the array still filled.
    return web::page(req, "views/list.html",
                     {{"title", "Saved Views"},
                      {"views", views_json(views)},
                      {"person_views", std::move(person_views)},
                      {"org_views", std::move(org_views)},
                      {"has_other_views", !other_views.empty()},
                      {"other_views", std::move(other_views)},
                      {"entity_type", entity_type.value_or("")}});
}

// GET /views/sidebar
web::Response get_sidebar_views(web::Request& req, db::Session& db) {
    const auto entity_type = entity_type_filter(req);
    return web::page(
        req, "views/_sidebar.html",
        {{"views", views_json(SavedView::all(db, entity_type))}, {"entity_type", entity_type.value_or("")}});
}

// Reads the filters from the list page's query string. A blank parameter counts as absent:
// "?q=&status=active" gives a status and three unset fields.
services::ViewFilterFields query_filters(const web::Request& req) {
    auto get = [&](const char* name) -> std::optional<std::string> {
        auto v = req.query(name);
        if (v && v->empty()) return std::nullopt;
        return v;
    };
    // The values are matched to the fields by position, so this order has to follow the
    // declaration of ViewFilterFields.
    return {get("q"), get("status"), get("org_type"), get("tag_id")};
}

// GET /views/new: pre-fills the list's current state; reads no data.
web::Response new_view_form(web::Request& req, db::Session&) {
    auto entity_type = req.query("entity_type");
    // Without a type there is no way to pick the sort columns or the cancel address below, so the
    // request ends here with a validation error.
    if (!entity_type) throw web::validation_error("query", "entity_type", "missing", "Field required");
    const auto filters = services::build_filters(query_filters(req));
    // A missing and an empty sort_order both become "asc", which also makes sort_desc false.
    auto sort_order = req.query("sort_order").value_or("");
    if (sort_order.empty()) sort_order = "asc";
    Json filter_list = Json::array();
    for (const auto& [key, value] : filters.items()) filter_list.push_back({{"key", key}, {"value", value}});
    return web::page(req, "views/new.html",
                     {{"title", "Save Current View"},
                      {"entity_type", *entity_type},
                      {"is_person", *entity_type == "person"},
                      {"filters", filters},
                      {"filter_list", std::move(filter_list)},
                      {"sort_by", req.query("sort_by").value_or("")},
                      {"sort_choices", sort_choices(*entity_type, req.query("sort_by").value_or(""))},
                      {"sort_order", sort_order},
                      {"sort_desc", sort_order == "desc"},
                      {"cancel_url", services::list_path(*entity_type)}});
}

// Shared by create and update. An update passes false and leaves entity_type unread, so its form
// does not have to send one.
services::ViewForm read_form(const web::Request& req, bool with_entity_type) {
    services::ViewForm f;
    f.name = req.form_required("name");
    if (with_entity_type) f.entity_type = req.form_required("entity_type");
    // Filled by position, in the same order as in query_filters; the form names carry the prefix
    // filters_.
    f.filters = {req.form("filters_q"), req.form("filters_status"), req.form("filters_org_type"),
                 req.form("filters_tag_id")};
    f.sort_by = req.form("sort_by");
    f.sort_order = req.form("sort_order").value_or("asc");
    f.is_default = req.form_flag("is_default");
    return f;
}

// POST /views
web::Response create_view(web::Request& req, db::Session& db) {
    // Goes back to the list the view was saved from, whereas update and delete return to the page
    // of saved views.
    const auto form = read_form(req, true);
    services::create_view(db, form);
    return web::redirect_with_message(services::list_path(form.entity_type), "View saved");
}

// Turns an unknown identifier into NotFound, so that callers can use the returned view without a
// test of their own.
SavedView load(db::Session& db, const db::Uuid& id) {
    auto v = SavedView::find(db, id);
    if (!v) throw core::NotFound("View not found");
    return *v;
}

// GET /views/{view_id}
web::Response apply_view(web::Request& req, db::Session& db) {
    return web::redirect(services::apply_url(load(db, req.path_uuid("view_id"))));
}

// GET /views/{view_id}/edit
web::Response edit_view_form(web::Request& req, db::Session& db) {
    const auto v = load(db, req.path_uuid("view_id"));
    Json view = view_json(v);
    // These two lists are added here and not in view_json, because tag_choices may query the
    // database; pages that show many views are spared a query for each.
    view["sort_choices"] = sort_choices(v.entity_type, v.sort_by.value_or(""));
    view["tag_choices"] = tag_choices(db, filter_text(v, "tag_id"));
    return web::page(req, "views/edit.html", {{"title", "Edit View: " + v.name}, {"view", std::move(view)}});
}

// PUT /views/{view_id}
web::Response update_view(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("view_id");
    load(db, id);  // an unknown view answers 404 before the form is looked at
    services::update_view(db, id, read_form(req, false));
    return web::redirect_with_message("/views", "View updated");
}

// DELETE /views/{view_id}
web::Response delete_view(web::Request& req, db::Session& db) {
    // The delete itself reports whether a view was there, so no load is needed beforehand.
    if (!services::delete_view(db, req.path_uuid("view_id"))) throw core::NotFound("View not found");
    return web::redirect_with_message("/views", "View deleted");
}

}  // namespace

web::Router views_router() {
    web::Router r("/views");
    r.get("", list_views);
    // The literal paths come before the identifier routes.
    r.get("/sidebar", get_sidebar_views);
    r.get("/new", new_view_form);
    r.post("", create_view);
    // The name view_id in these patterns has to match the one the handlers pass to path_uuid.
    r.get("/{view_id:uuid}", apply_view);
    r.get("/{view_id:uuid}/edit", edit_view_form);
    r.put("/{view_id:uuid}", update_view);
    r.del("/{view_id:uuid}", delete_view);
    return r;
}

}  // namespace qv::routers
