/*
 * Serves the organization pages over HTTP: a filterable list, batch delete and merge, create and
 * edit forms, a detail page and the small widgets on it. A handler turns the request into typed
 * values, calls the list or detail service, and builds a JSON context that a template renders. For
 * the list, one parsed request drives both the database query and the links, so sorting and paging
 * keep the current filters. Widget handlers apply their change and then re-read the organization
 * to render the fragment. Handlers that remove logo files themselves commit the database session
 * first. The handlers are private to this file and reachable only through the router built at the
 * end.
 */
#include "routers/organizations.hpp"

#include "core/text.hpp"
#include "models/organization_lookups.hpp"
#include "routers/context.hpp"
#include "routers/organization_views.hpp"
#include "routers/view_helpers.hpp"
#include "services/list_filters.hpp"
#include "services/organization_detail.hpp"
#include "services/organization_list.hpp"
#include "services/saved_views.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using web::Json;
namespace views = organization_views;

// Serves both as the page size when per_page is absent and as the value list_url leaves out of
// links. The two uses must stay the same number, or a link without per_page would open with a
// different page size.
constexpr long long DEFAULT_PAGE_SIZE = services::ORGANIZATION_LIST_PAGE_SIZE;

// ------------------------------------------------------------------ list query

// The list query as sent, beside what it stands for.
struct ListRequest {
    // Typed form handed to the list service; read_list_query derives it from the text fields
    // below.
    services::OrganizationListQuery query;
    // Text as sent, with defaults filled in. Links and templates echo these strings, so a filter
    // goes back to the browser in the form it arrived.
    std::string q, org_type, category_id, type_id, tag_id, tag_logic, letter, sort_by, sort_order;
    // list_url writes tag_ids but not tag_id, so a single tag sent as tag_id reaches later links
    // only through this list.
    std::vector<std::string> selected_tag_ids;  // canonical text, in the order given
};

// Used by the full page and the table fragment alike, so that the same query string means the same
// rows in both. The text fields are filled first because the typed query is computed from them.
ListRequest read_list_query(const web::Request& req) {
    ListRequest r;
    r.query.page = req.query_int("page", 1, 1);
    r.query.per_page = req.query_int("per_page", DEFAULT_PAGE_SIZE, 1, services::ORGANIZATION_LIST_MAX_PAGE_SIZE);
    r.q = req.query("q").value_or("");
    r.org_type = req.query("org_type").value_or("");
    r.category_id = req.query("category_id").value_or("");
    r.type_id = req.query("type_id").value_or("");
    r.tag_id = req.query("tag_id").value_or("");
    r.tag_logic = req.query("tag_logic").value_or("or");
    r.letter = req.query("letter").value_or("");
    r.sort_by = req.query("sort_by").value_or("name");
    r.sort_order = req.query("sort_order").value_or("asc");

    // Reading from r rather than from the request lets the defaults above apply here too: with no
    // sort_order sent, descending() is given "asc", the same text the links will carry.
    r.query.q = r.q;
    r.query.org_type = core::from_string<core::OrgType>(r.org_type);
    r.query.category_id = services::organization_list::lookup_filter(r.category_id);
    r.query.type_id = services::organization_list::lookup_filter(r.type_id);
    r.query.tag_ids = services::list_filters::parse_tag_filter(req.query("tag_ids").value_or(""), r.tag_id);
    // Written back from the parsed ids rather than the raw parameter, so links and the selected
    // tags agree with what the query filters by.
    for (const auto& id : r.query.tag_ids) r.selected_tag_ids.push_back(id.str());
    r.query.tag_logic_and = services::organization_list::and_logic(r.tag_logic);
    r.query.letter = r.letter;
    r.query.sort_by = r.sort_by;
    r.query.descending = services::list_filters::descending(r.sort_order);
    return r;
}

// Rebuilds the query string from the parsed request, with page and sort supplied by the caller so
// that a link can differ from the current view. Empty filters are left out. For q "bank", default
// page size, page 3 and name ascending, the pairs are q=bank, sort_by=name, sort_order=asc and
// page=3, in that order.
std::string list_url(const std::string& base, const ListRequest& r, long long page, const std::string& sort_by,
                     const std::string& sort_order) {
    std::vector<std::pair<std::string, std::string>> params;
    if (!r.q.empty()) params.emplace_back("q", r.q);
    if (!r.org_type.empty()) params.emplace_back("org_type", r.org_type);
    if (!r.category_id.empty()) params.emplace_back("category_id", r.category_id);
    if (!r.type_id.empty()) params.emplace_back("type_id", r.type_id);
    // tag_logic travels only together with tags. Once the last tag is gone, links drop it and the
    // next request falls back to "or".
    if (!r.selected_tag_ids.empty()) {
        params.emplace_back("tag_ids", core::join(r.selected_tag_ids, ","));
        params.emplace_back("tag_logic", r.tag_logic);
    }
    if (!r.letter.empty()) params.emplace_back("letter", r.letter);
    params.emplace_back("sort_by", sort_by);
    params.emplace_back("sort_order", sort_order);
    // Page size and page number are omitted when they equal what read_list_query assumes for an
    // absent parameter, so dropping them does not change the result.
    if (r.query.per_page != DEFAULT_PAGE_SIZE) params.emplace_back("per_page", std::to_string(r.query.per_page));
    if (page != 1) params.emplace_back("page", std::to_string(page));
    return web::with_query(base, params);
}

// Links of the sortable column headers and the pager, for the page and for the fragment.
Json navigation(const ListRequest& r, long long total_pages) {
    // Headers are matched against the column that sort_column resolves, not against the text sent,
    // so the arrow follows the resolved sort.
    const std::string_view current = services::organization_list::sort_column(r.sort_by);
    const bool desc = r.query.descending;
    Json sort = Json::object();
    // These names double as the sort_by value in the links and as the value compared with
    // sort_column, so a new header needs a name that function can return, or it will never show as
    // active.
    for (const char* col : {"name", "org_type", "category", "priority_rank", "created_at", "updated_at"}) {
        const bool active = current == col;
        // A first click on a date or on priority_rank sorts descending, on other columns
        // ascending; a click on the active column flips it. Sorted by name ascending, the name
        // link carries "desc" with indicator ▲, org_type carries "asc" and created_at carries
        // "desc".
        const bool newest_first = std::string_view(col).ends_with("_at") || std::string_view(col) == "priority_rank";
        const std::string order = active ? (desc ? "asc" : "desc") : (newest_first ? "desc" : "asc");
        // Sort links go to page 1, because a page number from the old order would point at
        // unrelated rows.
        sort[col] = {{"url", list_url("/organizations", r, 1, col, order)},
                     {"fragment_url", list_url("/organizations/table", r, 1, col, order)},
                     {"indicator", active ? (desc ? "▼" : "▲") : ""},
                     {"aria_sort", active ? (desc ? "descending" : "ascending") : "none"}};
    }
    const long long page = r.query.page;
    Json pager = {{"has_prev", page > 1}, {"has_next", page < total_pages}};
    if (page > 1) {
        // A page past the end steps back to the last real page instead of another empty one: page
        // 9 of 3 gives min(8, 3) = 3. With no pages at all, the inner max keeps the target at 1,
        // so page 5 of 0 gives min(4, 1) = 1.
        const long long prev = std::min(page - 1, std::max<long long>(total_pages, 1));
        pager["prev_url"] = list_url("/organizations", r, prev, r.sort_by, r.sort_order);
        pager["prev_fragment_url"] = list_url("/organizations/table", r, prev, r.sort_by, r.sort_order);
    }
    // A page at or past the last one gets no next keys, so a template has to check has_next before
    // reading them; the same goes for has_prev and the prev keys.
    if (page < total_pages) {
        pager["next_url"] = list_url("/organizations", r, page + 1, r.sort_by, r.sort_order);
        pager["next_fragment_url"] = list_url("/organizations/table", r, page + 1, r.sort_by, r.sort_order);
    }
    return {{"sort", std::move(sort)}, {"pager", std::move(pager)}};
}

// The keys the page and the fragment share.
Json table_context(db::Session& db, const ListRequest& r) {
    // The query runs before the links are built, since the pager needs total_pages from its
    // result.
    auto result = services::get_organization_list_service(db).list(r.query);
    Json rows = Json::array();
    for (const auto& e : result.organizations) rows.push_back(views::organization_row(e));
    Json nav = navigation(r, result.total_pages);
    // The rows go in last, into room made for every key (see add_keys).
    Json ctx = views::object_with_room(20);
    // Eighteen keys go in here and organizations makes nineteen, within the 20 reserved; raise
    // that number when adding more than one. The sort and pager parts are moved out of nav, which
    // must not be read afterwards. page_url and fragment_url describe the current view, and
    // list_organizations_table also reads page_url back for its response header.
    views::add_keys(ctx, {{"page", r.query.page},
                          {"per_page", r.query.per_page},
                          {"total_count", result.total_count},
                          {"total_pages", result.total_pages},
                          {"q", r.q},
                          {"org_type", r.org_type},
                          {"category_id", r.category_id},
                          {"type_id", r.type_id},
                          {"letter", r.letter},
                          {"sort_by", r.sort_by},
                          {"sort_order", r.sort_order},
                          {"sort", std::move(nav["sort"])},
                          {"pager", std::move(nav["pager"])},
                          {"page_url", list_url("/organizations", r, r.query.page, r.sort_by, r.sort_order)},
                          {"fragment_url", list_url("/organizations/table", r, r.query.page, r.sort_by, r.sort_order)},
                          {"sort_column", std::string(services::organization_list::sort_column(r.sort_by))},
                          {"sort_direction", r.query.descending ? "desc" : "asc"},
                          {"save_view_url", services::new_view_url("organization",
                                                                   {r.q, std::nullopt, r.org_type,
                                                                    services::single_tag(r.selected_tag_ids)},
                                                                   r.sort_by, r.sort_order)}});
    ctx["organizations"] = std::move(rows);
    return ctx;
}

// Active categories by sort_order and their active types, for the filter bar and the forms.
struct Classification {
    std::vector<models::OrganizationCategory> categories;
    std::vector<models::OrganizationType> types;
};
// Loaded once per page and passed around, so that the category list, the types grouped by category
// and the type options come from the same rows.
Classification active_classification(db::Session& db) {
    return {models::OrganizationCategory::all(db, true), models::OrganizationType::all(db, true)};
}

// The active types of one category, `selected` marking the chosen one.
Json type_options(const Classification& c, const std::optional<long long>& category_id,
                  const std::optional<long long>& type_id) {
    Json out = Json::array();
    // Without a category there is nothing to offer, so the list stays empty even if a type is
    // given. With a category but no type, every entry compares an empty optional with an id, which
    // is false, and none is selected.
    if (!category_id) return out;
    for (const auto& t : c.types)
        if (t.category_id == *category_id)
            out.push_back({{"id", t.id}, {"name", t.name}, {"selected", type_id == t.id}});
    return out;
}

// GET /organizations
web::Response list_organizations(web::Request& req, db::Session& db) {
    // Builds the filter bar around the same context the table fragment uses; one parsed request
    // feeds both, which keeps the controls in step with the rows.
    const auto r = read_list_query(req);
    Json ctx = {{"title", "Organizations"}};
    // The tag filter is a type-ahead over the tag search: it starts with the chosen tags only.
    ctx["has_tags"] = services::get_organization_list_service(db).has_organization_tags();
    ctx["all_tags"] = chosen_tags(db, r.query.tag_ids);
    ctx["selected_tag_ids"] = r.selected_tag_ids;
    ctx["tag_logic"] = r.tag_logic;
    ctx["tag_logic_and"] = r.query.tag_logic_and;

    const auto classification = active_classification(db);
    ctx["all_categories"] = views::categories(classification.categories, r.query.category_id);
    ctx["types_by_category"] = views::types_by_category(classification.types);
    // Serialized from the value just stored, so the text form and the structured form cannot
    // differ.
    ctx["types_by_category_json"] = ctx["types_by_category"].dump();
    ctx["type_options"] = type_options(classification, r.query.category_id, r.query.type_id);
    ctx["org_types"] = views::org_types(r.org_type);

    // The filter bar's controls.
    const auto forms = services::list_filters::letter_forms(r.letter);
    // The chosen letter is recognised by comparing the first form from letter_forms with the
    // capitals A to Z. no_letter below depends on that same result and not on the raw text, so a
    // letter that yields no forms counts as no letter chosen.
    Json letters = Json::array();
    for (char c = 'A'; c <= 'Z'; ++c)
        letters.push_back({{"value", std::string(1, c)}, {"selected", forms && forms->first == std::string(1, c)}});
    ctx["letters"] = std::move(letters);
    ctx["no_letter"] = !forms;
    ctx["per_page_options"] = Json::array();
    // A per_page value other than these four still applies to the query but leaves no option
    // selected.
    for (long long n : {20LL, 50LL, 100LL, 250LL})
        ctx["per_page_options"].push_back({{"value", n}, {"selected", n == r.query.per_page}});
    Json sort_options = Json::array();
    // Uses the resolved column, as navigation does, so the sort control and the column headers
    // mark the same choice.
    const std::string_view current = services::organization_list::sort_column(r.sort_by);
    for (const auto& o : services::organization_list::sort_options())
        sort_options.push_back({{"value", o.value}, {"label", o.label}, {"selected", current == o.value}});
    ctx["sort_options"] = std::move(sort_options);
    ctx["sort_descending"] = r.query.descending;
    views::add_keys(ctx, table_context(db, r));  // last: it holds the rows
    return web::page(req, "organizations/list.html", std::move(ctx));
}

// GET /organizations/table
web::Response list_organizations_table(web::Request& req, db::Session& db) {
    // Shares read_list_query and table_context with the full page, so the fragment's rows, links
    // and totals match what a reload of the page would show.
    const auto r = read_list_query(req);
    Json ctx = {{"tag_id", r.tag_id}};
    views::add_keys(ctx, table_context(db, r));
    // A swap of the table keeps the address bar on the equivalent page.
    std::string page_url = ctx["page_url"].get<std::string>();
    // page_url had to be copied out beforehand, because ctx is moved into the page here and can no
    // longer be read.
    auto resp = web::page(req, "organizations/_table.html", std::move(ctx));
    // htmx acts on this header by replacing the current address without a new history entry.
    // Reloading or bookmarking then opens the full page with the same filters, not the bare
    // fragment. Other clients get no header.
    if (req.is_htmx()) resp.header("HX-Replace-Url", page_url);
    return resp;
}

// ------------------------------------------------------------------ batch delete and merge

// POST /organizations/batch/delete
web::Response batch_delete_organizations(web::Request& req, db::Session& db) {
    // The service fills logos with the files to remove and returns the number deleted, which is
    // what the reply reports rather than the number of ids sent.
    const auto ids = web::json_text_list(req.json(), "ids", true);
    std::vector<std::string> logos;
    const long long deleted = services::get_organization_list_service(db).batch_delete(ids, logos);
    // Removing a file cannot be rolled back. If the files went first and the commit then failed,
    // the surviving rows would refer to logos that no longer exist.
    db.commit();  // before the logo files go
    services::remove_logo_files(app_context(req).uploads(), logos);
    return web::json({{"success", true}, {"deleted_count", deleted}});
}

// A column as the merge page shows it.
Json merge_value(const models::Organization& o, std::string_view column) {
    // Null and empty text both come back as null, so the merge page treats them alike as nothing
    // to choose. A number is turned into its text, so 1998 becomes "1998", and org_type is
    // replaced by its label. The null check has to come first, because reading null as a string
    // would fail.
    Json v = models::organizations_table.at(column).json(o);
    if (v.is_null()) return nullptr;
    if (column == "org_type") return models::relationship_label(v.get<std::string>());
    if (!v.is_string()) return v.dump();
    if (v.get<std::string>().empty()) return nullptr;
    return v;
}

// GET /organizations/merge?ids=a,b,…
web::Response batch_merge_page(web::Request& req, db::Session& db) {
    const auto ids = req.query("ids");
    // An absent parameter is reported as a validation error on the field; ids that are present but
    // yield fewer than two organizations get the separate message below.
    if (!ids) throw web::validation_error("query", "ids", "missing", "Field required");
    const auto found = services::get_organization_list_service(db).merge_candidates(*ids);
    if (found.size() < 2) throw core::Invalid("At least 2 valid organizations required for merge");

    Json orgs = Json::array();
    for (std::size_t i = 0; i < found.size(); ++i) {
        Json v = views::organization(found[i]);
        v["index"] = static_cast<long long>(i);
        // The first organization found is preselected as the one to keep. index is its position in
        // found, and the choices below carry the same number, which ties each value to its
        // organization.
        v["keep"] = i == 0;
        orgs.push_back(std::move(v));
    }
    // One row per column, one choice per organization; columns none of them holds are left out.
    Json fields = Json::array();
    for (const auto& f : services::ORGANIZATION_MERGE_FIELDS) {
        Json choices = Json::array();
        // Set as soon as one organization has a value. If two organizations have notes of null and
        // "Call back", the row is shown with one null choice; if both are null or empty, the
        // column is skipped.
        bool any = false;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const auto value = merge_value(found[i].organization, f.column);
            any = any || !value.is_null();
            choices.push_back({{"organization_id", found[i].organization.id.str()},
                               {"index", static_cast<long long>(i)},
                               {"first", i == 0},
                               {"value", value}});
        }
        if (!any) continue;
        fields.push_back({{"name", f.column},
                          {"field", "field_" + std::string(f.column)},
                          {"label", f.label},
                          {"is_notes", f.column == "notes"},
                          {"choices", std::move(choices)}});
    }
    return web::page(
        req, "organizations/batch_merge.html",
        {{"title", "Merge Organizations"}, {"organizations", std::move(orgs)}, {"fields", std::move(fields)}});
}

// POST /organizations/merge/execute
web::Response execute_batch_merge(web::Request& req, db::Session& db) {
    // All ids are parsed and checked before the service is called, so one malformed id rejects the
    // whole merge before anything is changed.
    const std::string keep_text = req.form_required("keep_id");
    const auto merge_texts = req.form_all("merge_ids");
    if (merge_texts.empty()) throw web::validation_error("body", "merge_ids", "missing", "Field required");

    services::OrganizationMergeRequest m;
    const auto keep = db::Uuid::parse(keep_text);
    if (!keep) throw core::Invalid("Invalid UUID format");
    m.keep_id = *keep;
    for (const auto& text : merge_texts) {
        const auto id = db::Uuid::parse(text);
        if (!id) throw core::Invalid("Invalid UUID format");
        // The kept organization may also be listed among merge_ids and is dropped here, so it is
        // never merged into itself. Keeping A with merge_ids A and B leaves B; with only A the
        // list ends up empty and the request is refused below.
        if (*id != m.keep_id) m.merge_ids.push_back(*id);
    }
    if (m.merge_ids.empty()) throw core::Invalid("No organizations to merge");
    // Each field carries the id of the organization whose value should win, not the value itself.
    // A field that is missing or does not parse as an id gets no entry in field_choices, and the
    // request still goes ahead, unlike a bad id in merge_ids.
    for (const auto& f : services::ORGANIZATION_MERGE_FIELDS)
        if (auto v = req.form("field_" + std::string(f.column)))
            if (auto id = db::Uuid::parse(core::trim_view(*v))) m.field_choices.emplace(std::string(f.column), *id);
    m.combine_notes = req.form_flag("combine_notes");

    const auto result = services::get_organization_list_service(db).merge(m);
    // Same order as in the batch delete: the merge must be permanent before the logos it orphaned
    // are removed from disk.
    db.commit();  // before the logo files go
    services::remove_logo_files(app_context(req).uploads(), result.orphaned_logos);
    return web::json({{"success", true},
                      {"redirect_url", "/organizations/" + m.keep_id.str()},
                      {"merged_count", result.merged_count},
                      {"tags_transferred", result.tags_transferred},
                      {"people_transferred", result.people_transferred},
                      {"refs_transferred", result.refs_transferred}});
}

// ------------------------------------------------------------------ forms

Json form_context(db::Session& db, const std::optional<models::Organization>& o) {
    // Serves both forms. With no organization, the category is empty, so type_options is empty
    // too, and org_type starts as "other". With one, its stored category, type and org_type are
    // marked as chosen.
    const auto classification = active_classification(db);
    const auto category = o ? o->category_id : std::nullopt;
    return {{"categories", views::categories(classification.categories, category)},
            {"types_by_category", views::types_by_category(classification.types)},
            {"types_by_category_json", views::types_by_category(classification.types).dump()},
            {"type_options", type_options(classification, category, o ? o->type_id : std::nullopt)},
            {"org_types", views::org_types(o ? o->org_type.str() : std::string("other"))}};
}

// GET /organizations/new
web::Response new_organization_form(web::Request& req, db::Session& db) {
    // The organization key is present but null here, where the edit form passes an object.
    Json ctx = {{"title", "New Organization"}, {"organization", nullptr}};
    views::add_keys(ctx, form_context(db, std::nullopt));
    return web::page(req, "organizations/new.html", std::move(ctx));
}

// POST /organizations
web::Response create_organization(web::Request& req, db::Session& db) {
    // Uses the same form definition as update_organization, so a field added there is read by both
    // create and update.
    const auto form = models::organizations_table.read_form(req.form_fields(), models::organization_form);
    const auto id = services::get_organization_detail_service(db).create(form);
    return web::redirect_with_message("/organizations/" + id.str(), "Organization created");
}

// Shared by the edit form, the detail page and the tag fragment, which keeps the keys the same
// wherever the widget is drawn. In the picker's URL the organization id is filled in, while "{id}"
// stays as literal text standing for the tag to be added.
Json tag_widget_keys(const services::OrganizationTagWidget& w, const db::Uuid& id) {
    return {{"current_tags", tag_list(w.current_tags)},
            {"firm_category_tags", tag_list(w.firm_category_tags)},
            {"company_category_tags", tag_list(w.company_category_tags)},
            {"has_firm_category_tags", !w.firm_category_tags.empty()},
            {"has_company_category_tags", !w.company_category_tags.empty()},
            {"organization_id", id.str()},
            {"tag_picker", tag_picker("org-tag-add-" + id.str(), "organizations",
                                      "/organizations/" + id.str() + "/tags/{id}", "#org-tag-widget")}};
}

// GET /organizations/{org_id}/edit
web::Response edit_organization_form(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    const auto entry = services::get_organization_detail_service(db).get_with_people(id);
    Json ctx = {{"title", "Edit " + entry.organization.name},
                {"organization", views::organization(entry)},
                {"all_persons", Json::array()},
                {"relationship_types", views::person_relationship_types()}};
    views::add_keys(ctx, form_context(db, entry.organization));
    views::add_keys(ctx, tag_widget_keys(services::get_organization_detail_service(db).tag_widget(id), id));
    return web::page(req, "organizations/edit.html", std::move(ctx));
}

// PUT /organizations/{org_id}
web::Response update_organization(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    const auto form = models::organizations_table.read_form(req.form_fields(), models::organization_form);
    services::get_organization_detail_service(db).update(id, form);
    return web::redirect_with_message("/organizations/" + id.str(), "Organization updated");
}

// DELETE /organizations/{org_id}
web::Response delete_organization(web::Request& req, db::Session& db) {
    // remove hands back the organization's logo, if there is one to clean up, because the row can
    // no longer be asked for it after the delete.
    const auto logo = services::get_organization_detail_service(db).remove(req.path_uuid("org_id"));
    db.commit();  // before the logo files go
    if (logo) services::remove_logo_files(app_context(req).uploads(), {*logo});
    return web::redirect_with_message("/organizations", "Organization deleted");
}

// ------------------------------------------------------------------ detail page

// The six keys of the organization-links context.
Json links_keys(const models::Organization& o) {
    Json ctx = views::links_context(o);
    // The target is chosen in a type-ahead over the organization search, not from a list of them all.
    ctx["all_organizations"] = Json::array();
    ctx["relationship_types"] = views::org_relationship_types();
    return ctx;
}

// GET /organizations/{org_id}
web::Response get_organization_detail(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    auto service = services::get_organization_detail_service(db);
    // One call brings the organization, its people, its interactions and its tag widget, so
    // nothing below queries the detail service again. o refers into d, which therefore has to stay
    // alive until the page is rendered.
    const auto d = service.detail(id);
    const auto& o = d.entry.organization;
    Json ctx = views::object_with_room(24);  // the lists of people go in without copies (see add_keys)
    ctx["title"] = o.name;
    // Three keys carry the affiliations: their views are built once.
    Json people = views::affiliations(d.entry.affiliations);
    // organization and people_by_type read the built list, so both must come before the line that
    // moves it into affiliated_persons. Reordering them would leave those keys working from a
    // moved-from value.
    ctx["organization"] = views::organization(d.entry, people);
    ctx["people_by_type"] = views::people_by_type(people);
    ctx["affiliated_persons"] = std::move(people);
    ctx["interactions"] = views::interactions(d.interactions.interactions);
    // The count is the total reported by the service, not the length of the list above.
    ctx["interaction_count"] = d.interactions.total;
    ctx["last_contacted"] = date_text(d.interactions.last_contacted);
    ctx["most_frequent_contact"] = views::most_frequent_contact(d.interactions);
    views::add_keys(ctx, links_keys(o));
    views::add_keys(ctx, tag_widget_keys(d.tag_widget, id));
    return web::page(req, "organizations/detail.html", std::move(ctx));
}

// ------------------------------------------------------------------ widgets

web::Response people_section(web::Request& req, db::Session& db, const db::Uuid& id) {
    // Reads the organization again after an add, update or delete, so the returned fragment shows
    // the state after the change instead of echoing the submitted form.
    const auto entry = services::get_organization_detail_service(db).get_with_people(id);
    return web::page(req, "organizations/_people_section.html",
                     {{"organization", views::organization_for_people_editor(entry)},
                      {"all_persons", Json::array()},
                      {"relationship_types", views::person_relationship_types()}});
}

// Shared by add and update. An absent relationship becomes "contact_at" and an absent is_current
// becomes true, so an update that leaves them out submits those defaults rather than keeping the
// stored values. The other fields stay empty when not sent.
services::AffiliationForm affiliation_form(const web::Request& req) {
    services::AffiliationForm f;
    f.person_id = req.form("person_id");
    f.person_name = req.form("person_name");
    f.relationship = req.form("relationship").value_or("contact_at");
    f.role = req.form("role");
    f.is_current = req.form_bool("is_current").value_or(true);
    return f;
}

// POST /organizations/{org_id}/affiliations
web::Response add_person_affiliation(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    const auto form = affiliation_form(req);
    services::get_organization_detail_service(db).add_affiliation(id, form);
    return people_section(req, db, id);
}

// PUT /organizations/{org_id}/affiliations/{affiliation_id}
web::Response update_person_affiliation(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    const auto form = affiliation_form(req);
    services::get_organization_detail_service(db).update_affiliation(id, req.path_uuid("affiliation_id"), form);
    return people_section(req, db, id);
}

// DELETE /organizations/{org_id}/affiliations/{affiliation_id}
web::Response delete_person_affiliation(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    services::get_organization_detail_service(db).delete_affiliation(id, req.path_uuid("affiliation_id"));
    return people_section(req, db, id);
}

// Answer to both adding and removing a tag: the tag lists are fetched anew after the change, so
// current tags and suggestions reflect it.
web::Response tag_widget(web::Request& req, db::Session& db, const db::Uuid& id) {
    Json ctx = {{"organization", views::organization(services::get_organization_detail_service(db).get(id))}};
    views::add_keys(ctx, tag_widget_keys(services::get_organization_detail_service(db).tag_widget(id), id));
    return web::page(req, "organizations/_tag_widget.html", std::move(ctx));
}

// POST /organizations/{org_id}/tags/{tag_id}
web::Response add_tag_to_organization(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    services::get_organization_detail_service(db).add_tag(id, req.path_uuid("tag_id"));
    return tag_widget(req, db, id);
}

// DELETE /organizations/{org_id}/tags/{tag_id}
web::Response remove_tag_from_organization(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    services::get_organization_detail_service(db).remove_tag(id, req.path_uuid("tag_id"));
    return tag_widget(req, db, id);
}

// Shared answer of the logo upload and the logo delete; the organization is fetched again so the
// section shows its logo as it stands after the change.
web::Response logo_section(web::Request& req, db::Session& db, const db::Uuid& id) {
    return web::page(req, "organizations/_logo_section.html",
                     {{"organization", views::organization(services::get_organization_detail_service(db).get(id))}});
}

// The uploaded file of a multipart field, or 422 naming it.
const web::UploadedFile& required_file(const web::Request& req, const char* field) {
    // Returns a reference to the file held for the request, not a copy of its content, so it must
    // not be kept beyond the request.
    const auto* file = req.file(field);
    if (!file) throw web::validation_error("body", field, "missing", "Field required");
    return *file;
}

// POST /organizations/{org_id}/logo
web::Response upload_organization_logo(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    // Checked before the service is called, so a request without a file changes nothing.
    const auto& file = required_file(req, "file");
    services::get_organization_detail_service(db).store_logo(id, services::page_logo_rules(), file.filename,
                                                             file.content, app_context(req).uploads(), false);
    return logo_section(req, db, id);
}

// DELETE /organizations/{org_id}/logo
web::Response delete_organization_logo(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    services::get_organization_detail_service(db).delete_logo(id, services::PAGE_LOGO_FOLDER,
                                                              app_context(req).uploads());
    return logo_section(req, db, id);
}

web::Response links_section(web::Request& req, db::Session& db, const db::Uuid& id) {
    // The one loaded organization feeds both the organization view and the link keys, which keeps
    // the two consistent within the fragment.
    const auto o = services::get_organization_detail_service(db).load(id, false, false, true, false);
    Json ctx = {{"organization", views::organization(o)}};
    views::add_keys(ctx, links_keys(o));
    return web::page(req, "organizations/_org_relationships_section.html", std::move(ctx));
}

// Only adding a link reads target_org_id. An update leaves it at its default, so the form cannot
// redirect an existing link to another organization. relationship_type is required either way,
// while year and notes may be absent.
services::OrganizationLinkForm link_form(const web::Request& req, bool with_target) {
    services::OrganizationLinkForm f;
    if (with_target) f.target_org_id = req.form_required("target_org_id");
    f.relationship_type = req.form_required("relationship_type");
    f.year = req.form_int("year");
    f.notes = req.form("notes");
    return f;
}

// POST /organizations/{org_id}/org-relationships
web::Response add_org_relationship(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    const auto form = link_form(req, true);
    services::get_organization_detail_service(db).add_link(id, form);
    return links_section(req, db, id);
}

// PUT /organizations/{org_id}/org-relationships/{rel_id}
web::Response update_org_relationship(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    // Passing false means a target_org_id sent along with the update is not read at all.
    const auto form = link_form(req, false);
    services::get_organization_detail_service(db).update_link(id, req.path_uuid("rel_id"), form);
    return links_section(req, db, id);
}

// DELETE /organizations/{org_id}/org-relationships/{rel_id}
web::Response delete_org_relationship(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("org_id");
    services::get_organization_detail_service(db).delete_link(id, req.path_uuid("rel_id"));
    return links_section(req, db, id);
}

}  // namespace

// Patterns are relative to the "/organizations" prefix. The names in braces must match the strings
// the handlers pass to path_uuid, such as "org_id" or "rel_id". The uuid constraint keeps fixed
// paths like /new, /merge and /table apart from the detail page, since those words are not ids.
web::Router organizations_router() {
    web::Router r("/organizations");
    r.get("", list_organizations);
    r.get("/table", list_organizations_table);
    r.post("/batch/delete", batch_delete_organizations);
    r.get("/merge", batch_merge_page);
    r.post("/merge/execute", execute_batch_merge);
    r.get("/new", new_organization_form);
    r.post("", create_organization);
    r.get("/{org_id:uuid}/edit", edit_organization_form);
    r.put("/{org_id:uuid}", update_organization);
    r.del("/{org_id:uuid}", delete_organization);
    r.get("/{org_id:uuid}", get_organization_detail);
    r.post("/{org_id:uuid}/affiliations", add_person_affiliation);
    r.put("/{org_id:uuid}/affiliations/{affiliation_id:uuid}", update_person_affiliation);
    r.del("/{org_id:uuid}/affiliations/{affiliation_id:uuid}", delete_person_affiliation);
    r.post("/{org_id:uuid}/tags/{tag_id:uuid}", add_tag_to_organization);
    r.del("/{org_id:uuid}/tags/{tag_id:uuid}", remove_tag_from_organization);
    // The one route registered with web::uploads, and also the one whose handler reads a file from
    // the request.
    r.post("/{org_id:uuid}/logo", upload_organization_logo, web::uploads);
    r.del("/{org_id:uuid}/logo", delete_organization_logo);
    r.post("/{org_id:uuid}/org-relationships", add_org_relationship);
    r.put("/{org_id:uuid}/org-relationships/{rel_id:uuid}", update_org_relationship);
    r.del("/{org_id:uuid}/org-relationships/{rel_id:uuid}", delete_org_relationship);
    return r;
}

}  // namespace qv::routers
