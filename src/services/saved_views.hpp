#pragma once
// Saving, changing and applying saved views, and the six default views that
// every normal start makes sure of. Values are taken as posted (no trimming,
// no checks of entity type or sort fields). The caller commits, except for
// create_default_views.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/session.hpp"
#include "models/saved_view.hpp"

namespace qv::services {

// The filter fields of the view forms and of the new-view query; an absent or
// empty field is nullopt.
struct ViewFilterFields {
    std::optional<std::string> q;
    std::optional<std::string> status;
    std::optional<std::string> org_type;
    std::optional<std::string> tag_id;
};

// The create and update forms (the update form has no entity type).
struct ViewForm {
    std::string name;
    std::string entity_type;
    ViewFilterFields filters;
    std::optional<std::string> sort_by;  // nullopt when empty
    std::string sort_order = "asc";
    bool is_default = false;
};

// The non-empty filter values in the order q, status, org_type, tag_id.
db::Json build_filters(const ViewFilterFields& fields);

// "/people" for "person", "/organizations" for any other entity type.
std::string list_path(std::string_view entity_type);

// The query parameters of a view: its non-empty filters in stored order, then
// sort_by and sort_order when set.
std::vector<std::pair<std::string, std::string>> view_parameters(const models::SavedView& view);
// The list address a view opens, with its parameters URL-encoded.
std::string apply_url(const models::SavedView& view);

// The new-view form's address for a list's present state: the entity type,
// the non-empty filters in the order above, then sort_by and sort_order.
std::string new_view_url(std::string_view entity_type, const ViewFilterFields& filters, std::string_view sort_by,
                         std::string_view sort_order);
// The one tag a view can keep of a list's tag filter: the only one chosen, else none.
std::optional<std::string> single_tag(const std::vector<std::string>& tag_ids);

// Adds a view; with is_default it first takes the flag from the other views of its entity type.
models::SavedView create_view(db::Session& db, const ViewForm& form);
// Replaces name, filters, sort and default flag (entity_type stays); nullopt when there is no such view.
std::optional<models::SavedView> update_view(db::Session& db, const db::Uuid& id, const ViewForm& form);
bool delete_view(db::Session& db, const db::Uuid& id);

struct DefaultView {
    const char* name;
    const char* entity_type;
    const char* filter_key;  // nullptr: no filter
    const char* filter_value;
    const char* sort_by;
    bool is_default;
};
extern const std::vector<DefaultView> DEFAULT_VIEWS;

// Adds each default view for which no view of that name exists (whatever its
// entity type), in order, and commits once (also when nothing was added).
// Returns how many it added.
int create_default_views(db::Session& db);

}  // namespace qv::services
