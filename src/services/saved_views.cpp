/*
 * Turns posted view forms into stored rows, and stored rows back into list addresses. Filters pass
 * through one JSON object: build_filters writes it for create_view and update_view, and
 * view_parameters reads it back for apply_url. new_view_url goes the other way, carrying a list's
 * present filters and sort into the form for a new view. Both writers clear the default flag of
 * the entity type before they set it on their own row.
 */
#include "services/saved_views.hpp"

#include <spdlog/spdlog.h>

#include "web/http.hpp"

namespace qv::services {

using models::SavedView;

// The name is the identity that create_default_views looks up, so renaming an entry makes the next
// run add a second row beside the old one. Keep at most one default per entity type here, because
// those inserts do not clear the flag first. An entry with a filter_key needs a filter_value too.
const std::vector<DefaultView> DEFAULT_VIEWS = {
    {"All People", "person", nullptr, nullptr, "full_name", true},
    {"VIP People", "person", nullptr, nullptr, "full_name", false},
    {"Active People", "person", "status", "active", "full_name", false},
    {"All Organizations", "organization", nullptr, nullptr, "name", true},
    {"Investment Firms", "organization", "org_type", "investment_firm", "name", false},
    {"Companies", "organization", "org_type", "company", "name", false},
};

// Starting from an empty object makes a view without filters store {} rather than null.
db::Json build_filters(const ViewFilterFields& f) {
    db::Json out = db::Json::object();
    for (const auto& [key, value] : {std::pair{"q", &f.q}, std::pair{"status", &f.status},
                                     std::pair{"org_type", &f.org_type}, std::pair{"tag_id", &f.tag_id}})
        if (*value && !(*value)->empty()) out[key] = **value;
    return out;
}

std::string list_path(std::string_view entity_type) { return entity_type == "person" ? "/people" : "/organizations"; }

std::vector<std::pair<std::string, std::string>> view_parameters(const SavedView& view) {
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& [key, value] : view.filters.items()) {
        if (value.is_null()) continue;
        // Strings are taken raw because dump() would wrap them in JSON quotes; a stored number 5
        // becomes the text "5".
        std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        if (!text.empty()) params.emplace_back(key, std::move(text));
    }
    if (view.sort_by && !view.sort_by->empty()) params.emplace_back("sort_by", *view.sort_by);
    if (!view.sort_order.empty()) params.emplace_back("sort_order", view.sort_order);
    return params;
}

// The default "Active People" view gives /people with status=active, sort_by=full_name and
// sort_order=asc, in that order.
std::string apply_url(const SavedView& view) {
    return web::with_query(list_path(view.entity_type), view_parameters(view));
}

std::string new_view_url(std::string_view entity_type, const ViewFilterFields& filters, std::string_view sort_by,
                         std::string_view sort_order) {
    std::vector<std::pair<std::string, std::string>> params{{"entity_type", std::string(entity_type)}};
    for (const auto& [key, value] : {std::pair<const char*, const std::optional<std::string>*>{"q", &filters.q},
                                     {"status", &filters.status},
                                     {"org_type", &filters.org_type},
                                     {"tag_id", &filters.tag_id}})
        if (*value && !(*value)->empty()) params.emplace_back(key, **value);
    if (!sort_by.empty()) params.emplace_back("sort_by", std::string(sort_by));
    if (!sort_order.empty()) params.emplace_back("sort_order", std::string(sort_order));
    return web::with_query("/views/new", params);
}

// With two or more tags none is kept, rather than the first, since tag_id holds a single value.
std::optional<std::string> single_tag(const std::vector<std::string>& tag_ids) {
    if (tag_ids.size() == 1) return tag_ids.front();
    return std::nullopt;
}

SavedView create_view(db::Session& db, const ViewForm& form) {
    // Must come before the insert: the call knows only the entity type, so afterwards it could not
    // spare the new row.
    if (form.is_default) SavedView::clear_default(db, form.entity_type);
    SavedView v;
    v.name = form.name;
    v.entity_type = form.entity_type;
    v.filters = build_filters(form.filters);
    v.sort_by = form.sort_by;
    v.sort_order = form.sort_order;
    v.is_default = form.is_default;
    v.insert(db);
    return v;
}

std::optional<SavedView> update_view(db::Session& db, const db::Uuid& id, const ViewForm& form) {
    auto v = SavedView::find(db, id);
    if (!v) return std::nullopt;
    // Goes by the stored entity type because the update form carries none.
    if (form.is_default && !v->is_default) SavedView::clear_default(db, v->entity_type);
    v->name = form.name;
    v->filters = build_filters(form.filters);
    v->sort_by = form.sort_by;
    v->sort_order = form.sort_order;
    v->is_default = form.is_default;
    v->update(db);
    return v;
}

bool delete_view(db::Session& db, const db::Uuid& id) { return SavedView::remove(db, id); }

int create_default_views(db::Session& db) {
    int added = 0;
    for (const auto& d : DEFAULT_VIEWS) {
        if (SavedView::name_exists(db, d.name)) continue;
        SavedView v;
        v.name = d.name;
        v.entity_type = d.entity_type;
        if (d.filter_key) v.filters[d.filter_key] = d.filter_value;
        v.sort_by = d.sort_by;
        v.sort_order = "asc";
        v.is_default = d.is_default;
        v.insert(db);
        ++added;
    }
    db.commit();
    if (added) spdlog::info("Added {} default saved view(s)", added);
    return added;
}

}  // namespace qv::services
