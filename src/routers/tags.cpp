/*
 * Serves the tag pages and the JSON actions for tags, subcategories and categories under /tags. A
 * handler reads its input, hands the work to the tag service and shapes the result as a page, a
 * redirect to the tags tab or JSON; the subcategory rows are read straight from the models
 * instead. The new-tag and edit forms have context builders shared by the GET and by a post
 * refused as a duplicate, which shows the form again with status 400. JSON bodies pass through
 * small typed readers first, so a value of the wrong type is refused before the service is called.
 */
#include "routers/tags.hpp"

#include <limits>

#include "routers/settings.hpp"
#include "routers/view_helpers.hpp"
#include "services/tags.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using web::Json;

// Already holds a query string, so a further parameter has to be joined with & and not with a
// second question mark.
constexpr std::string_view TAGS_TAB = "/settings?tab=tags";

// Both views point at string literals in heading_for, so a Heading stays valid after the call. A
// view of a locally built string would dangle.
struct Heading {
    std::string_view title;
    std::string_view description;
};

// An absent category equals none of the texts and falls through to the general heading, as does an
// unknown one. new_form_context compares titles to see whether the category is a special one, so a
// new case here needs a title other than "New Tag".
Heading heading_for(const std::optional<std::string>& category) {
    if (category == "People") return {"New People Tag", "Create a new tag for organizing people"};
    if (category == models::FIRM_CATEGORY)
        return {"New Firm Category Tag", "Create a new tag for Investment Firms (VC, PE, Angels, etc.)"};
    if (category == models::COMPANY_CATEGORY)
        return {"New Company Category Tag", "Create a new tag for Companies (Banking, Payments, Insurance, etc.)"};
    return {"New Tag", "Create a new tag to organize people and organizations"};
}

// Keeps the order of get_all_ordered. The form selects and the JSON list both use this shape, so a
// change to a row shows in both.
Json subcategory_rows(db::Session& db) {
    Json out = Json::array();
    for (const auto& s : models::TagSubcategory::get_all_ordered(db)) out.push_back(s.to_json());
    return out;
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
Json text_list(const std::vector<std::string>& v) {
    Json out = Json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

// The choices of a form's subcategory select: every row, then the orphan
// texts, with `selected` on the current one (an unknown current text is
// offered as well, so that saving the form keeps it).
Json subcategory_choices(const Json& rows, const Json& orphans, const std::optional<std::string>& current) {
    // For example, rows A and B, orphan C and current "D" give four choices, the last being D with
    // no color, marked as orphan and selected. With current "B" there are three and only B is
    // selected.
    Json out = Json::array();
    bool found = false;
    auto add = [&](const std::string& name, const Json& color, bool orphan) {
        // An absent current text equals no name, so then nothing is selected.
        const bool selected = current == name;
        // Once set, this stays set for the remaining names; the last step needs to know whether
        // the current text was offered at all.
        found = found || selected;
        out.push_back({{"name", name}, {"color", color}, {"orphan", orphan}, {"selected", selected}});
    };
    for (const auto& r : rows) add(r["name"].get<std::string>(), r["default_color"], false);
    for (const auto& o : orphans) add(o.get<std::string>(), nullptr, true);
    // An empty current text means no subcategory and gets no choice of its own, which would
    // otherwise be a blank entry.
    if (current && !current->empty() && !found) add(*current, nullptr, true);
    return out;
}

// The category select of the new-tag form.
Json category_choices(const std::optional<std::string>& current) {
    Json out = Json::array();
    const std::pair<std::string_view, std::string_view> choices[] = {
        {"", "People tag"}, {models::FIRM_CATEGORY, "Firm Category"}, {models::COMPANY_CATEGORY, "Company Category"}};
    for (const auto& [value, label] : choices) {
        // The empty value is the fallback: it is selected when the category is absent or is
        // anything but the two organization categories. So "People" and an unknown text both
        // select "People tag", and one choice is always selected.
        const bool selected = value.empty() ? !(current == models::FIRM_CATEGORY || current == models::COMPANY_CATEGORY)
                                            : current == value;
        out.push_back({{"value", value}, {"label", label}, {"selected", selected}});
    }
    return out;
}

// The count stands beside the tag's view and not inside it, so tag_view keeps the same shape here
// as on the detail and edit pages.
Json usage_list(const std::vector<services::TagUsage>& tags) {
    Json out = Json::array();
    for (const auto& t : tags) out.push_back({{"tag", tag_view(t.tag)}, {"usage_count", t.usage_count}});
    return out;
}

// GET /tags
web::Response list_tags(web::Request& req, db::Session& db) {
    // An absent search and an empty one are the same from here on: neither is carried into the
    // links, and "searching" is false for both.
    const std::string q = req.query("q").value_or("");
    const auto sort = services::read_sort(req.query("sort").value_or("name"));
    const bool desc = services::read_descending(req.query("order").value_or("asc"));
    const auto overview = services::get_tag_service(db).list(q, sort, desc);
    // Header links: the active column turns its order round, the others start ascending.
    Json sort_links = Json::object();
    for (auto s : {services::TagSort::name, services::TagSort::color, services::TagSort::count}) {
        // With name ascending on show, the name link asks for "desc" and the other two for "asc".
        // With name descending on show, all three links ask for "asc".
        const bool active = s == sort;
        std::vector<std::pair<std::string, std::string>> params;
        // Carrying the search text along keeps the filter when another column is chosen.
        if (!q.empty()) params.emplace_back("q", q);
        params.emplace_back("sort", std::string(services::to_string(s)));
        params.emplace_back("order", active && !desc ? "desc" : "asc");
        sort_links[std::string(services::to_string(s))] =
            sort_link(web::with_query("/tags", params), std::nullopt, active, desc);
    }
    return web::page(req, "tags/list.html",
                     {{"title", "Tag Management"},
                      {"people_tags", usage_list(overview.people_tags)},
                      {"org_tags", usage_list(overview.org_tags)},
                      {"people_count", overview.people_tags.size()},
                      {"org_count", overview.org_tags.size()},
                      {"q", q},
                      {"searching", !q.empty()},
                      {"sort", services::to_string(sort)},
                      {"order", desc ? "desc" : "asc"},
                      {"sort_links", std::move(sort_links)}});
}

// The context of the new-tag form, for the form and for a refused post.
Json new_form_context(db::Session& db, const std::optional<std::string>& category, Json orphans,
                      const std::optional<std::string>& subcategory) {
    // Shared by the empty form and the refused post. It sets no color, so each caller must add one
    // before the page is rendered.
    const auto h = heading_for(category);
    Json rows = subcategory_rows(db);
    // Has to come before the return, which moves rows and orphans away; built afterwards, the
    // choices would be made from emptied values.
    Json choices = subcategory_choices(rows, orphans, subcategory);
    // category_fixed follows from the heading: "People" gives "New People Tag", which differs from
    // "New Tag", so it is true; an absent or unknown category gives false. An absent category is
    // passed to the page as null.
    return {{"title", h.title},
            {"description", h.description},
            {"category", category ? Json(*category) : Json()},
            {"subcategories", std::move(rows)},
            {"orphan_subcategories", std::move(orphans)},
            {"subcategory_choices", std::move(choices)},
            {"category_choices", category_choices(category)},
            // "People" and the two organization categories fix the kind of tag.
            {"category_fixed", h.title != heading_for(std::nullopt).title},
            // Filled when a post is refused and the form comes back.
            {"error", nullptr},
            {"name", ""}};
}

// GET /tags/new
web::Response new_tag_form(web::Request& req, db::Session& db) {
    const auto category = req.query("category");
    Json ctx =
        new_form_context(db, category, text_list(services::get_tag_service(db).orphan_subcategories()), std::nullopt);
    // The builder leaves the color out because its two callers differ: here it is the default, on
    // a refused post it is the color that was sent.
    ctx["color"] = models::DEFAULT_TAG_COLOR;
    return web::page(req, "tags/new.html", std::move(ctx));
}

// Only the name is read as required. The color, category and subcategory stay optional, so the
// service can tell a field that was not sent from an empty one. Creating and updating both read
// their form here.
services::TagForm read_tag_form(const web::Request& req) {
    services::TagForm f;
    f.name = req.form_required("name");
    f.color = req.form("color");
    f.category = req.form("category");
    f.subcategory = req.form("subcategory");
    f.apply_subcategory_color = req.form_flag("apply_subcategory_color");
    return f;
}

// POST /tags
web::Response create_tag(web::Request& req, db::Session& db) {
    // Read outside the try block: only a duplicate brings the form back, while an invalid form is
    // answered by whatever error the reader throws.
    const auto form = read_tag_form(req);
    try {
        services::get_tag_service(db).create(form);
    } catch (const services::DuplicateTagError& e) {
        // The form comes back with the message; nothing is stored.
        Json ctx = new_form_context(db, form.category, Json::array(), form.subcategory);
        // Replaces the empty values set by new_form_context with the message and what was typed.
        // The orphan list is left empty on this path, so a typed subcategory without a row is
        // still offered, through the last step of subcategory_choices.
        ctx["error"] = e.what();
        ctx["name"] = form.name;
        // Without a posted color the default fills the field, as on a fresh form.
        ctx["color"] = form.color.value_or(std::string(models::DEFAULT_TAG_COLOR));
        ctx["subcategory"] = form.subcategory ? Json(*form.subcategory) : Json();
        return web::page(req, "tags/new.html", std::move(ctx), 400);
    }
    return web::redirect_with_message(std::string(TAGS_TAB), "Tag created");
}

// POST /tags/apply-taxonomy-mapping
web::Response apply_taxonomy_mapping(web::Request&, db::Session& db) {
    const auto report = services::get_tag_service(db).apply_taxonomy_mapping();
    // Updated and created tags carry the name, subcategory and color they were given; skipped tags
    // are plain names and go through text_list instead.
    auto entries = [](const std::vector<services::TaxonomyTag>& v) {
        Json out = Json::array();
        for (const auto& t : v) out.push_back({{"name", t.name}, {"subcategory", t.subcategory}, {"color", t.color}});
        return out;
    };
    return web::json({{"success", true},
                      {"updated_count", report.updated_tags.size()},
                      {"created_count", report.created_tags.size()},
                      {"skipped_count", report.skipped_tags.size()},
                      {"updated_tags", entries(report.updated_tags)},
                      {"created_tags", entries(report.created_tags)},
                      {"skipped_tags", text_list(report.skipped_tags)}});
}

// GET /tags/{tag_id}
web::Response tag_detail(web::Request& req, db::Session& db) {
    const auto d = services::get_tag_service(db).detail(req.path_uuid("tag_id"));
    return web::page(req, "tags/detail.html",
                     {{"title", "Tag: " + d.tag.name},
                      {"tag", tag_view(d.tag)},
                      {"person_count", d.person_count},
                      {"org_count", d.org_count}});
}

// Takes its values from the tag passed in, not from the request. The error is null here and is
// overwritten when an update is refused.
Json edit_form_context(db::Session& db, const models::Tag& tag, Json orphans) {
    Json rows = subcategory_rows(db);
    // As in new_form_context, this must run before rows and orphans are moved into the result.
    Json choices = subcategory_choices(rows, orphans, tag.subcategory);
    return {{"title", "Edit Tag: " + tag.name},          {"tag", tag_view(tag)},
            {"subcategories", std::move(rows)},          {"orphan_subcategories", std::move(orphans)},
            {"subcategory_choices", std::move(choices)}, {"error", nullptr}};
}

// GET /tags/{tag_id}/edit
web::Response edit_tag_form(web::Request& req, db::Session& db) {
    auto service = services::get_tag_service(db);
    // Fetched before the page is built, so an unknown id ends the request here.
    const auto tag = service.get(req.path_uuid("tag_id"));
    return web::page(req, "tags/edit.html", edit_form_context(db, tag, text_list(service.orphan_subcategories())));
}

// POST /tags/{tag_id}
web::Response update_tag(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("tag_id");
    auto service = services::get_tag_service(db);
    const auto stored = service.get(id);  // 404 before the form is looked at
    const auto form = read_tag_form(req);
    try {
        service.update(id, form);
    } catch (const services::DuplicateTagError& e) {
        // Uses the copy read before the update, so the page shows the tag as it is stored and not
        // the posted values.
        Json ctx = edit_form_context(db, stored, Json::array());
        ctx["error"] = e.what();
        return web::page(req, "tags/edit.html", std::move(ctx), 400);
    }
    return web::redirect_with_message(std::string(TAGS_TAB), "Tag updated");
}

// DELETE /tags/{tag_id}
web::Response delete_tag(web::Request& req, db::Session& db) {
    services::get_tag_service(db).remove(req.path_uuid("tag_id"));
    return web::redirect_with_message(std::string(TAGS_TAB), "Tag deleted");
}

// GET /tags/subcategories/json
web::Response get_subcategories_json(web::Request&, db::Session& db) { return web::json(subcategory_rows(db)); }

// POST /tags/subcategories
web::Response create_subcategory(web::Request& req, db::Session& db) {
    // The fields come as a form although the answer is JSON. The answer repeats the stored row,
    // whose id the caller could not know before.
    const auto name = req.form_required("name");
    const auto color = req.form("default_color");
    const auto row = services::get_tag_service(db).create_subcategory(name, color);
    return web::json(
        {{"success", true}, {"id", row.id.str()}, {"name", row.name}, {"default_color", row.default_color}});
}

// PUT /tags/subcategories/{subcat_id}
web::Response update_subcategory(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("subcat_id");
    // Stays empty when no order was sent, which keeps "not sent" apart from position 0.
    std::optional<int> order;
    if (auto v = req.form_int("display_order")) {
        // form_int yields a wider integer than the service takes. For example, 2147483648 is one
        // above the largest 32-bit value and is refused here; the cast below would change it
        // silently.
        if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
            throw web::validation_error("body", "display_order", "int_range", "Input should fit a 32-bit integer",
                                        std::to_string(*v));
        order = static_cast<int>(*v);
    }
    const auto row =
        services::get_tag_service(db).update_subcategory(id, req.form("name"), req.form("default_color"), order);
    return web::json({{"success", true},
                      {"id", row.id.str()},
                      {"name", row.name},
                      {"default_color", row.default_color},
                      {"display_order", row.display_order}});
}

// DELETE /tags/subcategories/{subcat_id}
web::Response delete_subcategory(web::Request& req, db::Session& db) {
    // The service returns the name because the row can no longer be looked up once it is deleted.
    const auto name = services::get_tag_service(db).delete_subcategory(req.path_uuid("subcat_id"));
    return web::json({{"success", true}, {"deleted", name}});
}

// POST /tags/subcategories/{subcat_id}/apply-color
web::Response apply_subcategory_color_to_all_tags(web::Request& req, db::Session& db) {
    const auto r = services::get_tag_service(db).apply_subcategory_color(req.path_uuid("subcat_id"));
    return web::json(
        {{"success", true}, {"subcategory", r.subcategory}, {"color", r.color}, {"updated_count", r.updated_count}});
}

// ---- JSON bodies -------------------------------------------------------------

const Json& body_object(const web::Request& req) {
    // The caller gets a reference to the request's own parsed body, so it must not be kept beyond
    // the request.
    const Json& body = req.json();
    // The field readers below look keys up with find and rely on an object, so a body that is a
    // list, a text or null stops here.
    if (!body.is_object())
        throw web::validation_error("body", "", "model_attributes_type",
                                    "Input should be a valid dictionary or object to extract fields from");
    return body;
}

// A list of ids: absent or null is empty; an entry that is no text counts as
// an invalid id.
std::vector<std::string> id_list(const Json& body, const char* field) {
    std::vector<std::string> out;
    auto it = body.find(field);
    if (it == body.end() || it->is_null()) return out;
    if (!it->is_array()) throw web::validation_error("body", field, "list_type", "Input should be a valid list");
    // The entry is replaced and not dropped, so length and positions stay as sent: ["a", 5]
    // becomes "a" and "". The service then sees the bad entry in its place.
    for (const auto& e : *it) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
    return out;
}

// Absent and null both give no value, while "" is kept as an empty text. Any other type is refused
// and not converted.
std::optional<std::string> text_field(const Json& body, const char* field) {
    auto it = body.find(field);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw web::validation_error("body", field, "string_type", "Input should be a valid string");
    return it->get<std::string>();
}

// Strict: absent and null mean false, but 1 or the text "true" is refused.
bool bool_field(const Json& body, const char* field) {
    auto it = body.find(field);
    if (it == body.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw web::validation_error("body", field, "bool_type", "Input should be a valid boolean");
    return it->get<bool>();
}

// POST /tags/subcategories/reorder
web::Response reorder_subcategories(web::Request& req, db::Session& db) {
    // A body without "order" is not refused here; it reaches the service as an empty list.
    const auto order = id_list(body_object(req), "order");
    services::get_tag_service(db).reorder_subcategories(order);
    return web::json({{"success", true}, {"message", "Subcategories reordered"}});
}

// POST /tags/bulk-assign-subcategory
web::Response bulk_assign_subcategory(web::Request& req, db::Session& db) {
    const Json& body = body_object(req);
    // All three fields are read before the service is called, so a wrong type in the last one
    // leaves no tag changed.
    const auto ids = id_list(body, "tag_ids");
    const auto subcategory = text_field(body, "subcategory");
    const bool apply_color = bool_field(body, "apply_color");
    const auto r = services::get_tag_service(db).bulk_assign_subcategory(ids, subcategory, apply_color);
    return web::json({{"success", true},
                      {"updated_count", r.updated_count},
                      {"subcategory", r.subcategory},
                      {"color", r.color ? Json(*r.color) : Json()}});
}

// PUT /tags/categories
web::Response update_category(web::Request& req, db::Session& db) {
    // Renaming and deleting a category read form fields, while applying a color to a category
    // reads a JSON body; callers have to send the matching content type.
    const auto old_name = req.form_required("old_name");
    const auto new_name = req.form_required("new_name");
    const auto r = services::get_tag_service(db).rename_category(old_name, new_name);
    return web::json(
        {{"success", true}, {"updated_count", r.updated_count}, {"old_name", r.old_name}, {"new_name", r.new_name}});
}

// POST /tags/categories/apply-color
web::Response apply_category_color(web::Request& req, db::Session& db) {
    const Json& body = body_object(req);
    // An absent or null category or color becomes an empty text and is passed on, so it is the
    // service that gets to judge it.
    const auto category = text_field(body, "category").value_or("");
    const auto color = text_field(body, "color").value_or("");
    const auto r = services::get_tag_service(db).apply_category_color(category, color);
    return web::json(
        {{"success", true}, {"updated_count", r.updated_count}, {"category", r.category}, {"color", r.color}});
}

// POST /tags/categories/delete
web::Response delete_category(web::Request& req, db::Session& db) {
    const auto category = req.form_required("category");
    const auto r = services::get_tag_service(db).delete_category(category);
    return web::json({{"success", true}, {"deleted", r.category}, {"updated_count", r.updated_count}});
}

}  // namespace

// Builds the table of routes relative to the /tags prefix; the handlers are private to this file
// and reachable only through it.
web::Router tags_router() {
    web::Router r("/tags");
    r.get("", list_tags);
    r.get("/new", new_tag_form);
    r.post("", create_tag);
    r.post("/apply-taxonomy-mapping", apply_taxonomy_mapping);
    // Every spelled-out path comes before the identifier patterns, so that
    // none of them is ever read as a tag or subcategory id.
    r.get("/subcategories/list", get_subcategories_list);
    r.get("/subcategories/json", get_subcategories_json);
    r.post("/subcategories", create_subcategory);
    r.post("/subcategories/reorder", reorder_subcategories);
    r.post("/bulk-assign-subcategory", bulk_assign_subcategory);
    r.put("/categories", update_category);
    r.post("/categories/apply-color", apply_category_color);
    r.post("/categories/delete", delete_category);
    // The uuid type in the pattern limits these routes to well-formed ids, and the handlers read
    // them with path_uuid under the same name, so the two names must match.
    r.get("/{tag_id:uuid}", tag_detail);
    r.get("/{tag_id:uuid}/edit", edit_tag_form);
    // Updating uses POST because an HTML form can send only GET and POST; deleting needs a script
    // to send its method.
    r.post("/{tag_id:uuid}", update_tag);
    r.del("/{tag_id:uuid}", delete_tag);
    r.put("/subcategories/{subcat_id:uuid}", update_subcategory);
    r.del("/subcategories/{subcat_id:uuid}", delete_subcategory);
    r.post("/subcategories/{subcat_id:uuid}/apply-color", apply_subcategory_color_to_all_tags);
    return r;
}

}  // namespace qv::routers
