/*
 * Serves the organization lookups (categories, types and investment profile options) as JSON for
 * reading, and applies administrative changes to them. The read handlers query the models and
 * shape rows with small JSON builders. The create, update and delete handlers parse a form, hand
 * it to a temporary services::LookupAdmin, pass the result to finish, and then render the whole
 * list again. That order matters, because the list is read through the same session: finish has to
 * roll a refused action back before the rendering looks at the rows. The context builders feed
 * both the list fragments and the settings tab, so a change to their keys reaches the templates of
 * both.
 */
#include "routers/lookups.hpp"

#include <limits>

#include "core/enums.hpp"
#include "routers/view_helpers.hpp"
#include "services/lookups.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using models::InvestmentProfileOption;
using models::OrganizationCategory;
using models::OrganizationType;
using web::Json;

// Holds a category's own fields only. Callers add what depends on their query: get_categories adds
// `types_count`, get_category adds `types`, and category_rows adds both.
Json category_json(const OrganizationCategory& c) {
    return Json{{"id", c.id},
                {"code", c.code},
                {"name", c.name},
                {"description", opt(c.description)},
                {"has_investment_profile", c.has_investment_profile},
                {"sort_order", c.sort_order},
                {"is_active", c.is_active}};
}

Json type_json(const OrganizationType& t) {
    // A type always has a category row (the key is required and the delete
    // restricted); the names are empty only if that row were missing.
    const bool has_category = !t.category_code.empty() || !t.category_name.empty();
    // The two category fields become null together or not at all. A row with code "X" and an empty
    // name gives "X" and "", not "X" and null.
    return Json{{"id", t.id},
                {"category_id", t.category_id},
                {"category_code", has_category ? Json(t.category_code) : Json(nullptr)},
                {"category_name", has_category ? Json(t.category_name) : Json(nullptr)},
                {"code", t.code},
                {"name", t.name},
                {"description", opt(t.description)},
                {"profile_style", opt(t.profile_style)},
                {"sort_order", t.sort_order},
                {"is_active", t.is_active}};
}

Json option_json(const InvestmentProfileOption& o) {
    return Json{{"id", o.id},     {"option_type", o.option_type}, {"code", o.code},
                {"name", o.name}, {"sort_order", o.sort_order},   {"is_active", o.is_active}};
}

// Inactive rows are hidden unless the request asks for them with active_only=false; leaving the
// parameter out is the same as true.
bool active_only(const web::Request& req) { return req.query_bool("active_only").value_or(true); }

// Treats a blank parameter as an absent one. A filter form left at its blank choice sends
// `option_type=`, which must mean no filter rather than a search for the empty string.
std::optional<std::string> non_empty_query(const web::Request& req, std::string_view name) {
    auto v = req.query(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// ---------------------------------------------------------------- read-only JSON

// GET /api/lookups/categories
web::Response get_categories(web::Request& req, db::Session& db) {
    const bool active = active_only(req);
    // One call brings the counts for all categories, keyed by category id, so the loop below runs
    // no count query per category. It gets the same flag as the category query, so both follow the
    // request's active_only.
    const auto counts = services::type_counts(db, active);
    Json out = Json::array();
    for (const auto& c : OrganizationCategory::all(db, active)) {
        auto j = category_json(c);
        auto it = counts.find(c.id);
        // A category that has no entry in the map is reported with 0, so clients find the key on
        // each row.
        j["types_count"] = it == counts.end() ? 0 : it->second;
        out.push_back(std::move(j));
    }
    return web::json(out);
}

// GET /api/lookups/categories/{category_id}
web::Response get_category(web::Request& req, db::Session& db) {
    auto c = OrganizationCategory::find(db, req.path_int("category_id"));
    if (!c) throw core::NotFound("Category not found");
    auto j = category_json(*c);
    Json types = Json::array();
    // The active_only parameter is not read on this route. Each type carries its own `is_active`,
    // by which a client can tell them apart. The category fields of type_json are left out, as the
    // enclosing object already gives them.
    for (const auto& t : OrganizationType::for_category(db, c->id))
        types.push_back({{"id", t.id},
                         {"code", t.code},
                         {"name", t.name},
                         {"profile_style", opt(t.profile_style)},
                         {"sort_order", t.sort_order},
                         {"is_active", t.is_active}});
    j["types"] = std::move(types);
    return web::json(j);
}

// GET /api/lookups/types
web::Response get_types(web::Request& req, db::Session& db) {
    Json out = Json::array();
    // Either category filter may be absent, and both are handed on as optionals, so the service
    // combines them. A blank category_code counts as absent.
    for (const auto& t : services::find_types(db, req.query_int_opt("category_id"),
                                              non_empty_query(req, "category_code"), active_only(req)))
        out.push_back(type_json(t));
    return web::json(out);
}

// GET /api/lookups/types/{type_id}
web::Response get_type(web::Request& req, db::Session& db) {
    auto t = OrganizationType::find(db, req.path_int("type_id"));
    if (!t) throw core::NotFound("Type not found");
    return web::json(type_json(*t));
}

// GET /api/lookups/options
web::Response get_options(web::Request& req, db::Session& db) {
    Json out = Json::array();
    for (const auto& o : InvestmentProfileOption::all(db, non_empty_query(req, "option_type"), active_only(req)))
        out.push_back(option_json(o));
    return web::json(out);
}

// GET /api/lookups/options/grouped
web::Response get_options_grouped(web::Request& req, db::Session& db) {
    Json out = Json::object();
    // Ordered by option type, then sort_order: the keys come out ascending.
    for (const auto& o : InvestmentProfileOption::all(db, std::nullopt, active_only(req))) {
        // The list for an option type starts when its first option turns up. Rows of types a, a, b
        // give {"a": [2 items], "b": [1 item]}, and a type with no matching option has no key, so
        // clients must allow for a missing one.
        if (!out.contains(o.option_type)) out[o.option_type] = Json::array();
        out[o.option_type].push_back({{"id", o.id}, {"code", o.code}, {"name", o.name}, {"sort_order", o.sort_order}});
    }
    return web::json(out);
}

// GET /api/lookups/organization-form-data
web::Response get_organization_form_data(web::Request&, db::Session& db) {
    auto categories = OrganizationCategory::all(db, true);
    // Fills the types into the categories of this vector in place, so it has to come before the
    // loop that reads active_types().
    OrganizationCategory::load_types(db, categories);
    Json cats = Json::array(), types_by_category = Json::object(), profile_options = Json::object();
    for (const auto& c : categories) {
        cats.push_back(
            {{"id", c.id}, {"code", c.code}, {"name", c.name}, {"has_investment_profile", c.has_investment_profile}});
        Json types = Json::array();
        for (const auto& t : c.active_types())
            types.push_back(
                {{"id", t.id}, {"code", t.code}, {"name", t.name}, {"profile_style", opt(t.profile_style)}});
        // Keyed by category code, not id. A category without active types still gets an empty
        // array, so each code listed in `categories` can be looked up here.
        types_by_category[c.code] = std::move(types);
    }
    for (const auto& o : InvestmentProfileOption::all(db, std::nullopt, true)) {
        // Unlike `types_by_category`, this object has keys only for option types with at least one
        // active option.
        if (!profile_options.contains(o.option_type)) profile_options[o.option_type] = Json::array();
        profile_options[o.option_type].push_back({{"code", o.code}, {"name", o.name}});
    }
    return web::json({{"categories", std::move(cats)},
                      {"types_by_category", std::move(types_by_category)},
                      {"profile_options", std::move(profile_options)}});
}

// ---------------------------------------------------------------- list fragments

Json value_choices(std::span<const std::string_view> values, const std::optional<std::string>& current) {
    Json out = Json::array();
    // With current "b" among a, b and c the flags are false, true, false. Without a current value,
    // as in the add forms, nothing is selected; a stored value that is not in the list selects
    // nothing either.
    for (auto v : values) out.push_back({{"value", std::string(v)}, {"selected", current && *current == v}});
    return out;
}

// Builds the rows for the settings page. They take c.types rather than active_types(), so an
// administrator also sees inactive types and can edit them, and `types_count` equals the length of
// the embedded `types`.
Json category_rows(db::Session& db) {
    auto categories = OrganizationCategory::all(db);
    OrganizationCategory::load_types(db, categories);
    Json rows = Json::array();
    for (const auto& c : categories) {
        auto j = category_json(c);
        Json types = Json::array();
        for (const auto& t : c.types) types.push_back(type_json(t));
        j["types_count"] = static_cast<long long>(c.types.size());
        j["types"] = std::move(types);
        rows.push_back(std::move(j));
    }
    return rows;
}

Json categories_context(db::Session& db) { return {{"categories", category_rows(db)}}; }

// The types, each with the choices of its edit form, and the categories for the add form.
Json types_context(db::Session& db, std::optional<long long> category_id) {
    // The filter narrows the types alone. The categories below stay complete, because the add form
    // and the edit form of each type must offer every category, including ones the filter leaves
    // out.
    const auto types = category_id ? OrganizationType::for_category(db, *category_id) : OrganizationType::all(db);
    Json categories = category_rows(db);
    const auto styles = core::values<core::ProfileStyle>();
    Json rows = Json::array();
    for (const auto& t : types) {
        auto j = type_json(t);
        Json choices = Json::array();
        // Builds a separate list for each type, since the selected entry differs. A type with
        // category_id 3 among categories 1, 3 and 5 gets false, true, false. The loop reads
        // `categories`, so that value may be moved away only after the last type is done, as the
        // return does.
        for (const auto& c : categories)
            choices.push_back({{"id", c["id"]}, {"name", c["name"]}, {"selected", c["id"] == t.category_id}});
        j["category_choices"] = std::move(choices);
        j["profile_style_choices"] = value_choices(styles, t.profile_style);
        rows.push_back(std::move(j));
    }
    return {{"types", std::move(rows)},
            {"categories", std::move(categories)},
            {"profile_styles", value_choices(styles, std::nullopt)}};
}

// The filter applies to the rows only. `option_type_values` comes from the enumeration, so the add
// form also offers an option type that has no options yet.
Json options_context(db::Session& db, const std::optional<std::string>& option_type) {
    Json rows = Json::array();
    for (const auto& o : InvestmentProfileOption::all(db, option_type)) rows.push_back(option_json(o));
    return {{"options", std::move(rows)},
            {"option_type_values", value_choices(core::values<core::OptionType>(), std::nullopt)}};
}

web::Response categories_fragment(const web::Request& req, db::Session& db) {
    return web::page(req, "settings/_organization_categories_list.html", categories_context(db));
}

// The administration handlers pass std::nullopt, so after a change the answer lists the types of
// every category, whatever filter the page showed before.
web::Response types_fragment(const web::Request& req, db::Session& db, std::optional<long long> category_id) {
    return web::page(req, "settings/_organization_types_list.html", types_context(db, category_id));
}

web::Response options_fragment(const web::Request& req, db::Session& db,
                               const std::optional<std::string>& option_type) {
    return web::page(req, "settings/_organization_options_list.html", options_context(db, option_type));
}

// ---------------------------------------------------------------- administration

long long form_int_required(const web::Request& req, std::string_view name) {
    auto v = req.form_int(name);
    // The error is located under "body" and the field name, matching where the value was expected;
    // query_int_required does the same under "query".
    if (!v) throw web::validation_error("body", name, "missing", "Field required");
    return *v;
}

long long query_int_required(const web::Request& req, std::string_view name) {
    auto v = req.query_int_opt(name);
    if (!v) throw web::validation_error("query", name, "missing", "Field required");
    return *v;
}

// Deletion is unforced unless the query string says force=true. The flag goes to the category and
// type deletions; delete_option has no such argument.
bool force(const web::Request& req) { return req.query_bool("force").value_or(false); }

// The two flags are read with form_flag rather than form_required, because a browser sends nothing
// at all for an unticked checkbox.
services::CategoryForm category_form(const web::Request& req) {
    services::CategoryForm f;
    f.code = req.form_required("code");
    f.name = req.form_required("name");
    f.description = req.form("description");
    f.has_investment_profile = req.form_flag("has_investment_profile");
    f.is_active = req.form_flag("is_active");
    return f;
}

services::TypeForm type_form(const web::Request& req) {
    services::TypeForm f;
    // Read first, so when the category is missing along with other required fields, the error
    // names category_id.
    f.category_id = form_int_required(req, "category_id");
    f.code = req.form_required("code");
    f.name = req.form_required("name");
    f.description = req.form("description");
    f.profile_style = req.form("profile_style");
    f.is_active = req.form_flag("is_active");
    return f;
}

services::OptionForm option_form(const web::Request& req) {
    services::OptionForm f;
    // The option type is part of the form, so an update has to send it again together with the
    // code and name.
    f.option_type = req.form_required("option_type");
    f.code = req.form_required("code");
    f.name = req.form_required("name");
    f.is_active = req.form_flag("is_active");
    return f;
}

// A refused action (the service has logged why) keeps nothing it may have
// written; the list comes back unchanged with 200, so the rollback is ours.
void finish(db::Session& db, const services::LookupResult& result) {
    // Call this after the service and before rendering. An accepted change is left pending in the
    // session, since nothing is committed here. If the service throws instead of returning a
    // result, this step is never reached.
    if (result.refused()) db.rollback();
}

// The `ids` of a reorder body: a JSON object whose `ids` is a list of integers.
std::vector<long long> reorder_ids(const web::Request& req) {
    const Json& body = req.json();
    // Builds the error without throwing it, so each check below reads as a plain throw. The
    // location names the path to the faulty part and the last argument is the value found there.
    // The checks go from the outside in, and the first failure ends the reading.
    auto invalid = [](std::vector<std::string> loc, const char* type, const char* msg, const Json& input) {
        return core::ValidationError(std::move(loc), type, msg, input);
    };
    if (!body.is_object()) throw invalid({"body"}, "model_attributes_type", "Input should be a valid dictionary", body);
    auto it = body.find("ids");
    // There is no value to show for a missing key, so the whole body is given as the input.
    if (it == body.end()) throw invalid({"body", "ids"}, "missing", "Field required", body);
    if (!it->is_array()) throw invalid({"body", "ids"}, "list_type", "Input should be a valid list", *it);
    // Keeps the ids in the order sent, repeats included. An empty list is accepted and gives an
    // empty vector.
    std::vector<long long> ids;
    for (std::size_t i = 0; i < it->size(); ++i) {
        const Json& v = (*it)[i];
        // Refuses strings and fractions, and unsigned numbers too large for long long.
        // 9223372036854775807 passes, while 9223372036854775808 is refused because the conversion
        // below would turn it into a negative id. The index in the location points at the faulty
        // element: a bad third id is reported at body, ids, 2.
        if (!v.is_number_integer() ||
            (v.is_number_unsigned() && v.get<unsigned long long>() > std::numeric_limits<long long>::max()))
            throw invalid({"body", "ids", std::to_string(i)}, "int_type", "Input should be a valid integer", v);
        ids.push_back(v.get<long long>());
    }
    return ids;
}

web::Response create_category(web::Request& req, db::Session& db) {
    // The form is read before the service is called, so a missing field ends the request before
    // anything is written. The other create and update handlers keep the same order.
    auto form = category_form(req);
    finish(db, services::LookupAdmin(db).create_category(form));
    return categories_fragment(req, db);
}

web::Response update_category(web::Request& req, db::Session& db) {
    const auto id = req.path_int("category_id");
    auto form = category_form(req);
    finish(db, services::LookupAdmin(db).update_category(id, form));
    return categories_fragment(req, db);
}

web::Response delete_category(web::Request& req, db::Session& db) {
    const auto id = req.path_int("category_id");
    // The flag travels in the query string, not in a form, so the request needs no body.
    finish(db, services::LookupAdmin(db).delete_category(id, force(req)));
    return categories_fragment(req, db);
}

web::Response reorder_categories(web::Request& req, db::Session& db) {
    const auto ids = reorder_ids(req);
    services::LookupAdmin(db).reorder_categories(ids);
    // Echoes the ids as the client sent them; the stored order is not read back.
    return web::json({{"message", "Categories reordered"}, {"order", ids}});
}

web::Response create_type(web::Request& req, db::Session& db) {
    auto form = type_form(req);
    finish(db, services::LookupAdmin(db).create_type(form));
    return types_fragment(req, db, std::nullopt);
}

web::Response update_type(web::Request& req, db::Session& db) {
    const auto id = req.path_int("type_id");
    auto form = type_form(req);
    // The form carries category_id as well as the type's own fields, so an update states the
    // category each time.
    finish(db, services::LookupAdmin(db).update_type(id, form));
    return types_fragment(req, db, std::nullopt);
}

web::Response delete_type(web::Request& req, db::Session& db) {
    const auto id = req.path_int("type_id");
    finish(db, services::LookupAdmin(db).delete_type(id, force(req)));
    return types_fragment(req, db, std::nullopt);
}

web::Response reorder_types(web::Request& req, db::Session& db) {
    // The category comes from the query string and the ids from the body. The query is checked
    // first, so a request lacking both is told about category_id.
    const auto category_id = query_int_required(req, "category_id");
    const auto ids = reorder_ids(req);
    services::LookupAdmin(db).reorder_types(category_id, ids);
    return web::json({{"message", "Types reordered"}, {"category_id", category_id}, {"order", ids}});
}

web::Response create_option(web::Request& req, db::Session& db) {
    auto form = option_form(req);
    finish(db, services::LookupAdmin(db).create_option(form));
    return options_fragment(req, db, std::nullopt);
}

web::Response update_option(web::Request& req, db::Session& db) {
    const auto id = req.path_int("option_id");
    auto form = option_form(req);
    finish(db, services::LookupAdmin(db).update_option(id, form));
    return options_fragment(req, db, std::nullopt);
}

web::Response delete_option(web::Request& req, db::Session& db) {
    // Needs neither a form nor the force flag, only the id from the path.
    finish(db, services::LookupAdmin(db).delete_option(req.path_int("option_id")));
    return options_fragment(req, db, std::nullopt);
}

web::Response reorder_options(web::Request& req, db::Session& db) {
    auto option_type = req.query("option_type");
    // The text counterpart of query_int_required, written out here with the same error shape. It
    // must come before the dereference of option_type below.
    if (!option_type) throw web::validation_error("query", "option_type", "missing", "Field required");
    const auto ids = reorder_ids(req);
    services::LookupAdmin(db).reorder_options(*option_type, ids);
    return web::json({{"message", "Options reordered"}, {"option_type", *option_type}, {"order", ids}});
}

web::Response validate_type_category(web::Request& req, db::Session& db) {
    const auto type_id = query_int_required(req, "type_id");
    const auto category_id = query_int_required(req, "category_id");
    const auto check = services::validate_type_category(db, type_id, category_id);
    // An unknown type must be told apart first: it answers 404, whereas a type that exists but
    // fails the check gets an ordinary answer with valid set to false and the category it really
    // belongs to. A client therefore has to read `valid` and not rely on the status alone.
    if (!check.type_found) return web::json({{"valid", false}, {"error", check.error}}, 404);
    if (!check.valid)
        return web::json({{"valid", false}, {"error", check.error}, {"type_category_id", check.type_category_id}});
    return web::json(
        {{"valid", true}, {"type_id", type_id}, {"category_id", category_id}, {"type_name", check.type_name}});
}

}  // namespace

Json organization_types_tab_context(db::Session& db) {
    Json ctx = types_context(db, std::nullopt);
    // Merges two objects whose keys do not overlap: `types`, `categories` and `profile_styles`
    // from the first, `options` and `option_type_values` from the second. A key added to both
    // builders would be overwritten by the options side.
    ctx.update(options_context(db, std::nullopt));
    Json option_types = Json::array();
    // Compares only with the last value kept, which is enough because the options arrive ordered
    // by option type: a, a, b, c, c gives a, b, c. With another order, such as a, b, a, the list
    // would hold a twice. The empty() test keeps back() from being called on an empty array.
    for (const auto& o : ctx["options"])
        if (option_types.empty() || option_types.back() != o["option_type"]) option_types.push_back(o["option_type"]);
    ctx["option_types"] = std::move(option_types);
    return ctx;
}

web::Response get_categories_list(web::Request& req, db::Session& db) { return categories_fragment(req, db); }

web::Response get_types_list(web::Request& req, db::Session& db) {
    // Missing and 0 are folded into one value, so types_context has a single way to be told that
    // there is no filter.
    const auto category_id = req.query_int_opt("category_id").value_or(0);
    return types_fragment(req, db, category_id != 0 ? std::optional(category_id) : std::nullopt);
}

web::Response get_options_list(web::Request& req, db::Session& db) {
    return options_fragment(req, db, non_empty_query(req, "option_type"));
}

web::Router lookups_router() {
    // Paths are relative to this prefix, so the second route answers /api/lookups/categories/7.
    // The name inside the braces must equal the one the handler passes to path_int.
    web::Router r("/api/lookups");
    r.get("/categories", get_categories);
    r.get("/categories/{category_id:int}", get_category);
    r.get("/types", get_types);
    r.get("/types/{type_id:int}", get_type);
    r.get("/options", get_options);
    r.get("/options/grouped", get_options_grouped);
    r.get("/organization-form-data", get_organization_form_data);
    return r;
}

web::Router lookups_admin_router() {
    web::Router r("/api/lookups/admin");
    // The reorder paths answer POST and the identifier routes PUT and DELETE
    // only, so neither ever takes the other's requests.
    r.post("/categories", create_category);
    r.put("/categories/{category_id:int}", update_category);
    r.del("/categories/{category_id:int}", delete_category);
    r.post("/categories/reorder", reorder_categories);
    r.post("/types", create_type);
    r.put("/types/{type_id:int}", update_type);
    r.del("/types/{type_id:int}", delete_type);
    r.post("/types/reorder", reorder_types);
    r.post("/options", create_option);
    r.put("/options/{option_id:int}", update_option);
    r.del("/options/{option_id:int}", delete_option);
    r.post("/options/reorder", reorder_options);
    r.get("/validate-type-category", validate_type_category);
    return r;
}

}  // namespace qv::routers
