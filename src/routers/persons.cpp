/*
 * Serves the people list, the new-person form and the batch actions on selected people: tagging,
 * deleting and merging. A list request is read once into a ListRequest, which feeds both the
 * search and the links on the page, so sorting and paging keep the filters. The full page and the
 * table fragment share table_context and therefore show the same rows. Handlers that change data
 * check their input first and then call a service on the session they were given. The merge page
 * and its execution belong together: the page offers one choice per field and person, and the
 * execution reads these choices back as form fields.
 */
#include "routers/persons.hpp"

#include <cstdio>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "models/interaction.hpp"
#include "routers/google_contacts.hpp"
#include "routers/view_helpers.hpp"
#include "services/google_contacts.hpp"
#include "services/person_list.hpp"
#include "services/person_merge.hpp"
#include "services/saved_views.hpp"
#include "services/tags.hpp"
#include "web/htmx.hpp"
#include "web/sanitize.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using web::Json;

// Used twice: as the value assumed when `per_page` is absent, and as the value list_url leaves out
// of links. The two uses must agree, or a link without `per_page` would open with another page
// size.
constexpr long long DEFAULT_PAGE_SIZE = services::PERSON_LIST_PAGE_SIZE;

// ------------------------------------------------------------------ views

// `company`: the current employment's company, shown beside the organization
// links unless one of them already names it.
Json person_row_view(const models::Person& p, const std::vector<models::Tag>* tags, const std::string* company) {
    // Needs the organizations, e-mails and interaction dates to be loaded on the person already;
    // there is no session here to fetch them with.
    Json orgs = Json::array();
    bool named = false;
    for (const auto& o : p.organizations) {
        orgs.push_back({{"organization_id", o.organization_id.str()},
                        {"organization_name", o.organization_name},
                        {"relationship", o.relationship_display()},
                        {"role", opt(o.role)},
                        {"is_current", o.is_current}});
        // The comparison is exact. With links to "Alpha" and "Beta" and the company "Beta",
        // `named` becomes true and `current_company` is null; with the company "Beta Ltd" it stays
        // false and the company is shown as well.
        named = named || (company && o.organization_name == *company);
    }
    const auto last = p.last_contact();
    // An empty resource name counts as not linked.
    const bool linked = p.google_resource_name && !p.google_resource_name->empty();
    return {{"id", p.id.str()},
            {"full_name", p.full_name},
            {"initials", initials(p.full_name)},
            {"title", opt(p.title)},
            {"nickname", opt(p.nickname)},
            {"email", opt(p.primary_email())},
            {"location", opt(p.location)},
            {"profile_picture", picture_url(p.profile_picture)},
            {"linkedin_url", web_link(p.linkedin)},
            {"twitter_url", web_link(p.twitter)},
            {"website_url", web_link(p.website)},
            {"google_linked", linked},
            {"tags", tags ? tag_list(*tags) : Json::array()},
            {"organizations", std::move(orgs)},
            {"current_company", company && !named ? Json(*company) : Json(nullptr)},
            {"last_contact", date_text(last)},
            {"interaction_count", static_cast<long long>(p.interaction_dates.size())},
            {"created_at", day_text(p.created_at)}};
}

// ------------------------------------------------------------------ list query

// The list query as sent, beside what it stands for.
struct ListRequest {
    services::PersonListQuery query;
    // Kept as sent, for the links and the filter controls. The parsed counterparts are in `query`:
    // `sort_order` is the text, for instance, and `query.descending` what it was read as.
    std::string q, status, tag_id, tag_logic, letter, sort_by, sort_order;
    std::vector<std::string> selected_tag_ids;  // canonical text, in the order given
};

ListRequest read_list_query(const web::Request& req) {
    ListRequest r;
    // The page has a default and a lower bound of 1. The page size has an upper bound too, so one
    // request cannot ask for an unlimited list.
    r.query.page = req.query_int("page", 1, 1);
    r.query.per_page = req.query_int("per_page", DEFAULT_PAGE_SIZE, 1, services::PERSON_LIST_MAX_PAGE_SIZE);
    r.q = req.query("q").value_or("");
    r.status = req.query("status").value_or("");
    r.tag_id = req.query("tag_id").value_or("");
    r.tag_logic = req.query("tag_logic").value_or("or");
    r.letter = req.query("letter").value_or("");
    r.sort_by = req.query("sort_by").value_or("full_name");
    r.sort_order = req.query("sort_order").value_or("asc");

    r.query.q = r.q;
    // parse_tag_filter is given both the list and the single `tag_id`. Links are later written
    // from the parsed ids, so they carry `tag_ids` and never `tag_id`.
    r.query.tag_ids = services::person_list::parse_tag_filter(req.query("tag_ids").value_or(""), r.tag_id);
    for (const auto& id : r.query.tag_ids) r.selected_tag_ids.push_back(id.str());
    r.query.tag_logic_and = services::person_list::and_logic(r.tag_logic);
    r.query.letter = r.letter;
    r.query.sort_by = r.sort_by;
    r.query.descending = services::person_list::descending(r.sort_order);
    return r;
}

// The separator goes before every part but the first: "a" and "b" with "," give "a,b", and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
    return out;
}

// The page and the sort order are passed separately, because column headers link to other orders
// and the pager to other pages. The filters come from `r`. Example: q "ann", page 1, the default
// size, sorted by full_name ascending gives just the parameters q, sort_by and sort_order.
std::string list_url(const std::string& base, const ListRequest& r, long long page, const std::string& sort_by,
                     const std::string& sort_order) {
    std::vector<std::pair<std::string, std::string>> params;
    if (!r.q.empty()) params.emplace_back("q", r.q);
    if (!r.status.empty()) params.emplace_back("status", r.status);
    // The logic says how several tags combine, so it is written only when there are tags. A reader
    // of the link otherwise falls back to "or".
    if (!r.selected_tag_ids.empty()) {
        params.emplace_back("tag_ids", join(r.selected_tag_ids, ","));
        params.emplace_back("tag_logic", r.tag_logic);
    }
    if (!r.letter.empty()) params.emplace_back("letter", r.letter);
    params.emplace_back("sort_by", sort_by);
    params.emplace_back("sort_order", sort_order);
    // The size and the page number are left out when they equal what read_list_query assumes for
    // an absent parameter. A new default there has to be followed here.
    if (r.query.per_page != DEFAULT_PAGE_SIZE) params.emplace_back("per_page", std::to_string(r.query.per_page));
    if (page != 1) params.emplace_back("page", std::to_string(page));
    return web::with_query(base, params);
}

// Links of the sortable column headers and the pager, for the page and for the fragment.
Json navigation(const ListRequest& r, long long total_pages) {
    // Headers are compared with the column that sort_column derives from the request, not with the
    // text sent, so the marked header is the one the list is really sorted by.
    const std::string_view current = services::person_list::sort_column(r.sort_by);
    const bool desc = r.query.descending;
    Json sort = Json::object();
    for (const char* col : {"full_name", "first_name", "last_name", "title", "created_at", "updated_at"}) {
        const bool active = current == col;
        const bool time_column = std::string_view(col).ends_with("_at");
        // The active column links to the opposite direction; the others start ascending, or
        // descending for times so that the newest come first. Sorted by title ascending, the title
        // header links to "desc", full_name to "asc" and created_at to "desc".
        const std::string order = active ? (desc ? "asc" : "desc") : (time_column ? "desc" : "asc");
        // Both links go to page 1, because a page number means nothing once the order has changed.
        // The first is the full page, the second the fragment for a swap in place.
        sort[col] =
            sort_link(list_url("/people", r, 1, col, order), list_url("/people/table", r, 1, col, order), active, desc);
    }
    // The pager keeps the sort exactly as sent and changes only the page number. It gets the same
    // pair of addresses, page and fragment, as the headers.
    Json pager = pager_view(r.query.page, total_pages, [&](long long page, bool fragment) {
        return list_url(fragment ? "/people/table" : "/people", r, page, r.sort_by, r.sort_order);
    });
    return {{"sort", std::move(sort)}, {"pager", std::move(pager)}};
}

// The keys the page and the fragment share.
Json table_context(db::Session& db, const ListRequest& r) {
    auto result = services::get_person_list_service(db).list(r.query);
    Json rows = Json::array();
    for (const auto& p : result.persons) {
        // A person without tags, or without a current company, has no entry in these maps and is
        // passed on as a null pointer. The pointers lead into `result`, which lives until the
        // function returns.
        auto it = result.tags.find(p.id);
        auto company = result.current_companies.find(p.id);
        rows.push_back(person_row_view(p, it == result.tags.end() ? nullptr : &it->second,
                                       company == result.current_companies.end() ? nullptr : &company->second));
    }
    Json nav = navigation(r, result.total_pages);
    // `page` is the page asked for, even when it lies beyond `total_pages`. The sort appears
    // twice: `sort_by` and `sort_order` as sent, `sort_column` and `sort_direction` as applied.
    return Json{{"persons", std::move(rows)},
                {"page", r.query.page},
                {"per_page", r.query.per_page},
                {"total_count", result.total_count},
                {"total_pages", result.total_pages},
                {"q", r.q},
                {"status", r.status},
                {"tag_id", r.tag_id},
                {"tag_logic", r.tag_logic},
                {"letter", r.letter},
                {"sort_by", r.sort_by},
                {"sort_order", r.sort_order},
                {"sort", std::move(nav["sort"])},
                {"pager", std::move(nav["pager"])},
                {"page_url", list_url("/people", r, r.query.page, r.sort_by, r.sort_order)},
                {"fragment_url", list_url("/people/table", r, r.query.page, r.sort_by, r.sort_order)},
                {"sort_column", std::string(services::person_list::sort_column(r.sort_by))},
                {"sort_direction", r.query.descending ? "desc" : "asc"},
                {"save_view_url", services::new_view_url(
                                      "person", {r.q, r.status, std::nullopt, services::single_tag(r.selected_tag_ids)},
                                      r.sort_by, r.sort_order)}};
}

// GET /people
web::Response list_people(web::Request& req, db::Session& db) {
    const auto r = read_list_query(req);
    Json ctx = {{"title", "People"}};
    // The page contains the table, so it takes over the fragment's keys and then adds what only
    // the filter bar needs.
    ctx.update(table_context(db, r));

    // The tag filter is a type-ahead over the tag search: it starts with the chosen tags only.
    ctx["has_people_tags"] = !services::get_tag_service(db).search("", services::TagKind::people, 1).empty();
    // Looked up from the parsed ids, as are the `selected_tag_ids` below, so the chips and the
    // search rest on the same tags.
    ctx["all_tags"] = chosen_tags(db, r.query.tag_ids);
    ctx["selected_tag_ids"] = r.selected_tag_ids;

    // The filter bar's controls.
    const auto forms = services::person_list::letter_forms(r.letter);
    Json letters = Json::array();
    // `forms` is empty when the request names no usable letter. Then no option is selected and
    // `no_letter` is true.
    for (char c = 'A'; c <= 'Z'; ++c)
        letters.push_back({{"value", std::string(1, c)}, {"selected", forms && forms->first == std::string(1, c)}});
    ctx["letters"] = std::move(letters);
    ctx["no_letter"] = !forms;
    ctx["tag_logic_and"] = r.query.tag_logic_and;
    ctx["per_page_options"] = per_page_options(r.query.per_page);
    Json sort_options = Json::array();
    // As with the column headers, the option marked is the column in effect and not the text sent.
    const std::string_view current = services::person_list::sort_column(r.sort_by);
    for (const auto& o : services::person_list::sort_options())
        sort_options.push_back({{"value", o.value}, {"label", o.label}, {"selected", current == o.value}});
    ctx["sort_options"] = std::move(sort_options);
    ctx["sort_descending"] = r.query.descending;
    return web::page(req, "persons/list.html", std::move(ctx));
}

// GET /people/table
web::Response list_people_table(web::Request& req, db::Session& db) {
    const auto r = read_list_query(req);
    Json ctx = table_context(db, r);
    // A swap of the table keeps the address bar on the equivalent page.
    std::string page_url = ctx["page_url"].get<std::string>();
    // `page_url` had to be copied out before this line, because the context is moved into the page
    // here.
    auto resp = web::page(req, "persons/_table.html", std::move(ctx));
    // Replacing the address, instead of pushing a new one, means that sorting and paging add no
    // entries to the browser's history.
    web::hx_replace_url(req, resp, std::move(page_url));
    return resp;
}

// ------------------------------------------------------------------ create

// The text fields of the new-person form that it shows again after a refusal.
constexpr const char* NEW_PERSON_TEXT_FIELDS[] = {
    "full_name", "first_name", "middle_name", "last_name", "nickname", "title",   "company_name", "email",
    "phone",     "location",   "birthday",    "linkedin",  "twitter",  "website", "crunchbase",   "angellist"};

// The new-person page: empty, or (`form`, `error`) the values as posted with
// what was wrong (status 422).
web::Response new_person_page(web::Request& req, db::Session& db, const web::Request* form = nullptr,
                              const std::string& error = "") {
    // The relationship types are the one chooser list sent in full, and they are read again when
    // the form is shown after a refusal.
    Json types = Json::array();
    for (const auto& t : models::PersonRelationshipType::list(db, models::PersonRelationshipType::Order::by_name))
        types.push_back({{"id", t.id.str()}, {"name", t.name}});
    Json values = Json::object();
    // Each field gets a key, with an empty string when there is no form or the form lacks it, so
    // the template can read all values without testing for them. Only these text fields come back;
    // chosen tags do not.
    for (const char* f : NEW_PERSON_TEXT_FIELDS) values[f] = form ? form->form(f).value_or("") : "";
    auto page = web::page(req, "persons/new.html",
                          {{"title", "New Person"},
                           {"person", nullptr},
                           // The form's choosers search as the user types: no list of every tag or
                           // person, and nothing chosen yet.
                           {"all_tags", Json::array()},
                           {"person_tag_ids", Json::array()},
                           {"all_persons", Json::array()},
                           {"relationship_types", std::move(types)},
                           {"values", std::move(values)},
                           {"error", error.empty() ? Json(nullptr) : Json(error)}});
    if (form) page.status = 422;
    return page;
}

// GET /people/new
web::Response new_person_form(web::Request& req, db::Session& db) { return new_person_page(req, db); }

// A form the browser posted itself (no script, no HTMX swap): a refusal shows
// the form again instead of the JSON detail.
bool browser_form_post(const web::Request& req) {
    // A browser's own submission accepts "text/html" and has no HTMX header, which gives true.
    // "application/json" gives false, and so does a request without an Accept header, since the
    // empty string does not contain the text searched for.
    return !req.is_htmx() && req.header("Accept").value_or("").find("text/html") != std::string::npos;
}

// POST /people
web::Response create_person(web::Request& req, db::Session& db) {
    // The try block covers the name check, the reading of the form and the service call, so a
    // validation error from any of them is answered in the same way. An absent or empty full name
    // passes the first check; only one made of nothing but spaces, such as "   ", is refused
    // there.
    try {
        // A name of nothing but spaces names nobody.
        if (auto name = req.form("full_name"); name && !name->empty() && core::trim(*name).empty())
            throw core::ValidationError({"body", "full_name"}, "string_too_short", "Full name must not be blank",
                                        Json(*name));
        services::PersonCreateForm f;
        // person_create_form decides which posted fields are taken into the person. The tags and
        // the company name are read separately below.
        f.person = models::persons_table.read_form(req.form_fields(), models::person_create_form);
        f.tag_ids = req.form_all("tag_ids");
        f.company_name = req.form("company_name");
        const auto id = services::get_person_list_service(db).create(f);
        return web::redirect_with_message("/people/" + id.str(), "Person created");
    } catch (const core::ValidationError& e) {
        // Scripts and HTMX requests get the error unchanged; only a plain browser post goes on to
        // the form page.
        if (!browser_form_post(req)) throw;
        std::string text;
        // Joins the errors into one line, each with the last part of its location: {"body",
        // "full_name"} gives "full_name: Full name must not be blank". Two errors are separated by
        // "; ", and one without a location shows its message alone.
        for (const auto& fe : e.errors()) {
            if (!text.empty()) text += "; ";
            text += (fe.loc.empty() ? std::string() : fe.loc.back() + ": ") + fe.msg;
        }
        // Passing the request as the form refills the fields and sets the status to 422.
        return new_person_page(req, db, &req, text);
    }
}

// ------------------------------------------------------------------ batch tags

// GET /people/batch/tags/modal
web::Response get_batch_tags_modal(web::Request& req, db::Session& db) {
    return web::page(req, "persons/_batch_tags_modal.html",
                     {{"tags", tag_list(services::get_person_list_service(db).people_tags())}});
}

// POST /people/batch/tags
web::Response batch_add_tags(web::Request& req, db::Session& db) {
    const Json& body = req.json();
    const auto person_ids = web::json_text_list(body, "person_ids", true);
    const auto tag_ids = web::json_text_list(body, "tag_ids", true);
    // The count answered is the service's own and not the product of the two list lengths.
    const long long added = services::get_person_list_service(db).batch_add_tags(person_ids, tag_ids);
    return web::json({{"success", true}, {"added_count", added}});
}

// ------------------------------------------------------------------ batch delete

web::Response delete_modal(web::Request& req, const services::BatchDeleteCounts& counts) {
    // Shared by both ways of opening the dialog, so the template gets the same three keys with and
    // without a selection.
    return web::page(req, "persons/_batch_delete_modal.html",
                     {{"total_count", counts.total_count},
                      {"google_linked_count", counts.google_linked_count},
                      {"has_google_linked", counts.google_linked_count > 0}});
}

// POST /people/batch/delete/modal
web::Response get_batch_delete_modal(web::Request& req, db::Session& db) {
    std::vector<std::string> ids;
    long long given = 0;
    // A body that is no JSON object counts as no selection.
    const Json body = req.try_json().value_or(Json());
    if (body.is_object()) {
        auto it = body.find("ids");
        if (it != body.end() && it->is_array()) {
            // Counts every element of the array, while only the strings go on to the service:
            // ["a", 5] gives a total of 2 and one id to look up.
            given = static_cast<long long>(it->size());
            for (const auto& v : *it)
                if (v.is_string()) ids.push_back(v.get<std::string>());
        }
    }
    auto counts = services::get_person_list_service(db).batch_delete_counts(ids);
    // The service's total is replaced by the number of entries sent, so the dialog states how many
    // were selected. The count of linked people stays the service's.
    counts.total_count = given;
    return delete_modal(req, counts);
}

// GET /people/batch/delete/modal
web::Response get_batch_delete_modal_simple(web::Request& req, db::Session&) { return delete_modal(req, {}); }

// POST /people/batch/delete
web::Response batch_delete_persons(web::Request& req, db::Session& db) {
    const Json& body = req.json();
    const auto ids = web::json_text_list(body, "ids", true);
    // An absent scope and an explicit null both mean "both". Another type than text is refused
    // with 422, and a text that names no scope with "Invalid scope", all before anything is
    // deleted.
    std::string scope_text = "both";
    if (auto it = body.find("scope"); it != body.end() && !it->is_null()) {
        if (!it->is_string())
            throw web::validation_error("body", "scope", "string_type", "Input should be a valid string", *it);
        scope_text = it->get<std::string>();
    }
    const auto scope = services::parse_delete_scope(scope_text);
    if (!scope) throw core::Invalid("Invalid scope");

    // Ids that do not parse are dropped and do not stop the batch. The rest are rewritten in
    // canonical form, so the service sees one spelling.
    std::vector<std::string> valid;
    for (const auto& text : ids)
        if (auto id = db::Uuid::parse(text)) valid.push_back(id->str());
    // With no usable id left the request still succeeds with zero counts, and the contacts service
    // is not created at all.
    if (valid.empty())
        return web::json({{"success", true}, {"deleted_count", 0}, {"quorvella_deleted", 0}, {"google_deleted", 0}});

    // The deletion goes through the contacts service because the scope decides whether the person
    // here, the Google contact or both are removed.
    auto contacts = contacts_service(req, db);
    const auto result = contacts.delete_persons_bulk_with_scope(valid, *scope);
    // `deleted_count` repeats `quorvella_deleted`; deletions at Google are counted only in
    // `google_deleted`.
    return web::json({{"success", result.success},
                      {"deleted_count", result.quorvella_deleted},
                      {"quorvella_deleted", result.quorvella_deleted},
                      {"google_deleted", result.google_deleted},
                      {"failed", result.failed},
                      {"errors", result.errors}});
}

// ------------------------------------------------------------------ batch merge

// A person field as the merge page shows it: notes as sanitised HTML, a flag
// as "Yes" or "No", the rest as stored.
std::optional<std::string> field_text(const models::Person& p, std::string_view field) {
    // The order of the tests matters: null is sorted out first, flags next, and only then are the
    // notes read as text. Strings are returned directly because dump would put quotes around them;
    // a number goes through dump, so 1500 becomes "1500".
    const auto value = models::persons_table.at(field).json(p);
    if (value.is_null()) return std::nullopt;
    if (value.is_boolean()) return std::string(value.get<bool>() ? "Yes" : "No");
    if (field == "notes") return web::sanitize_html(value.get<std::string>());
    return value.is_string() ? value.get<std::string>() : value.dump();
}

Json merge_person_view(const models::Person& p, const std::vector<models::Tag>* tags, std::size_t index) {
    // No company is passed, so `current_company` is null here. The jobs are listed in full under
    // `employment` instead.
    Json v = person_row_view(p, tags, nullptr);
    v["index"] = static_cast<long long>(index);
    // The first person in the list is the one proposed to be kept. The execution does not rely on
    // this; it reads `keep_id` from the form.
    v["keep"] = index == 0;
    Json emails = Json::array();
    for (const auto& e : p.emails) emails.push_back(e.email);
    Json phones = Json::array();
    for (const auto& ph : p.phones) phones.push_back(ph.phone);
    Json jobs = Json::array();
    for (const auto& j : p.employment)
        jobs.push_back(
            {{"organization", j.display_organization()}, {"title", opt(j.title)}, {"is_current", j.is_current}});
    Json relations = Json::array();
    for (const auto& rel : p.relationships_from)
        relations.push_back({{"label", rel.label()}, {"related_person_name", rel.related_person_name}});
    v["emails"] = std::move(emails);
    v["phones"] = std::move(phones);
    v["employment"] = std::move(jobs);
    v["relationships"] = std::move(relations);
    // Websites, addresses and education are shown as numbers only, so their entries are not copied
    // into the view.
    v["website_count"] = static_cast<long long>(p.websites.size());
    v["address_count"] = static_cast<long long>(p.addresses.size());
    v["education_count"] = static_cast<long long>(p.education.size());
    return v;
}

// Every value of a repeated query parameter as sent, repeats included (the
// parsed query keeps a name=value pair only once).
std::vector<std::string> repeated_query(const web::Request& req, std::string_view name) {
    std::vector<std::string> out;
    const std::string& target = req.target();
    const auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::string_view rest = std::string_view(target).substr(q + 1);
    // Takes one pair per round. "?ids=a&x=1&ids=b" gives "a" and "b": the text up to the next "&"
    // is handled, then cut off together with the "&". Without a further "&" the pair is the whole
    // rest, and the loop ends after it.
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        // The name is decoded before it is compared, so an escaped spelling matches as well. A
        // part without "=" is skipped, while "ids=" adds an empty string.
        if (eq != std::string_view::npos && web::url_decode(pair.substr(0, eq)) == name)
            out.push_back(web::url_decode(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

// GET /people/merge
web::Response batch_merge_page(web::Request& req, db::Session& db) {
    const auto ids = repeated_query(req, "ids");
    if (ids.empty()) throw web::validation_error("query", "ids", "missing", "Field required");
    // Filled by merge_candidates through the reference; a person without tags may have no entry,
    // which the lookup below turns into a null pointer.
    std::map<db::Uuid, std::vector<models::Tag>> tags;
    const auto persons = services::get_person_list_service(db).merge_candidates(ids, tags);
    // Counts the persons found, not the ids sent, so two ids of which only one can be used are
    // refused as well.
    if (persons.size() < 2) throw core::Invalid("At least 2 valid persons required for merge");

    Json views = Json::array();
    // The position in `persons` serves as the index both here and in the choices further down,
    // which lets the page match a choice with its person's column.
    for (std::size_t i = 0; i < persons.size(); ++i) {
        auto it = tags.find(persons[i].id);
        views.push_back(merge_person_view(persons[i], it == tags.end() ? nullptr : &it->second, i));
    }
    // One row per pickable field, one choice per person; fields none of them holds are left out.
    Json fields = Json::array();
    for (const auto& f : services::PICKABLE_FIELDS) {
        Json choices = Json::array();
        bool any = false;
        for (std::size_t i = 0; i < persons.size(); ++i) {
            auto text = field_text(persons[i], f.name);
            // Empty text counts as no value. With three people of whom only the second has a
            // title, the choices are null, the title and null, and the row is kept because `any`
            // became true.
            const bool has = text && !text->empty();
            any = any || has;
            choices.push_back({{"person_id", persons[i].id.str()},
                               {"index", static_cast<long long>(i)},
                               {"value", has ? Json(*text) : Json(nullptr)}});
        }
        // The test has to wait for the end of the inner loop, as the last person may be the only
        // one with a value.
        if (!any) continue;
        fields.push_back(
            {{"name", f.name}, {"label", f.label}, {"is_notes", f.name == "notes"}, {"choices", std::move(choices)}});
    }
    Json account_map = Json::object();
    // Keyed by account id, so the page can look up an e-mail address directly.
    for (const auto& [id, email] : services::google_account_emails(db)) account_map[id] = email;
    return web::page(req, "persons/batch_merge.html",
                     {{"title", "Merge People"},
                      {"persons", std::move(views)},
                      {"fields", std::move(fields)},
                      {"google_account_map", std::move(account_map)}});
}

// POST /people/merge/execute
web::Response execute_batch_merge(web::Request& req, db::Session& db) {
    const std::string keep_text = req.form_required("keep_id");
    const auto merge_texts = req.form_all("merge_ids");
    // Without this check an absent list would end in the later "No persons to merge"; here it is
    // reported as a missing field with 422.
    if (merge_texts.empty()) throw web::validation_error("body", "merge_ids", "missing", "Field required");

    const auto keep_id = db::Uuid::parse(keep_text);
    if (!keep_id) throw core::Invalid("Invalid UUID format");
    std::vector<db::Uuid> merge_ids;
    // Stricter than the batch deletion: one malformed id refuses the whole merge. With keep_id A,
    // the merge_ids A and B leave just B, and A alone leaves nothing, which is refused below.
    for (const auto& text : merge_texts) {
        if (text == keep_text) continue;
        auto id = db::Uuid::parse(text);
        if (!id) throw core::Invalid("Invalid UUID format");
        merge_ids.push_back(*id);
    }
    if (merge_ids.empty()) throw core::Invalid("No persons to merge");

    services::FieldSelections picks;
    // Each choice arrives as "field_" plus the field's name and holds the id of the person whose
    // value is wanted. A choice that is absent or does not parse is left out of `picks` without an
    // error.
    for (const auto& f : services::PICKABLE_FIELDS)
        if (auto v = req.form("field_" + std::string(f.name)))
            if (auto id = db::Uuid::parse(*v)) picks.emplace(f.name, *id);
    const bool combine_notes = req.form_flag("combine_notes");

    long long merged = 0, emails = 0, phones = 0, tags = 0, interactions = 0, organizations = 0;
    // Every person of the batch is locked before anything is read; a kept
    // person that does not exist (or was deleted meanwhile) ends the batch
    // before any change.
    if (!services::lock_for_merge(db, merge_ids, *keep_id).count(*keep_id))
        throw core::NotFound("Target person not found: " + keep_id->str());
    // There are two levels of failure. A PersonMergeError concerns one source and lets the loop go
    // on with the next; any other exception ends the batch and is answered with status 500.
    try {
        // The sources are merged one after another into the same person, each with the same picks,
        // so a later merge meets what the earlier ones have already moved.
        for (const auto& source : merge_ids) {
            try {
                const auto stats = services::merge_persons(db, source, *keep_id, picks, combine_notes);
                // The counters are raised only after merge_persons has returned, so a source that
                // failed adds nothing to them.
                ++merged;
                emails += stats.emails_transferred;
                phones += stats.phones_transferred;
                tags += stats.tags_transferred;
                interactions += stats.interactions_transferred;
                organizations += stats.organizations_transferred;
            } catch (const services::PersonMergeError& e) {
                // The skipped source shows up only in this log line and in a `merged_count` lower
                // than the number of ids sent; the answer still says success.
                std::printf("Merge warning for %s: %s\n", source.str().c_str(), e.what());
                std::fflush(stdout);
            }
        }
        // Committed here, not by the dispatcher, so that a failed commit is
        // answered like every other failure of the batch.
        db.commit();
    } catch (const std::exception& e) {
        std::printf("Merge error: %s\n", e.what());
        std::fflush(stdout);
        throw web::HttpError(500, std::string("Merge failed: ") + e.what());
    }
    return web::json({{"success", true},
                      {"redirect_url", "/people/" + keep_id->str()},
                      {"merged_count", merged},
                      {"emails_transferred", emails},
                      {"phones_transferred", phones},
                      {"tags_transferred", tags},
                      {"interactions_transferred", interactions},
                      {"organizations_transferred", organizations}});
}

}  // namespace

web::Router persons_router() {
    // The paths below are relative to this prefix. The table links, the pager and the redirects
    // write "/people" and "/people/table" out in full, so a changed path must be changed there
    // too.
    web::Router r("/people");
    r.get("", list_people);
    r.get("/table", list_people_table);
    r.get("/new", new_person_form);
    r.post("", create_person);
    r.get("/batch/tags/modal", get_batch_tags_modal);
    r.post("/batch/tags", batch_add_tags);
    // The same path with two methods: POST counts the selection in its body, GET opens the dialog
    // without one.
    r.post("/batch/delete/modal", get_batch_delete_modal);
    r.get("/batch/delete/modal", get_batch_delete_modal_simple);
    r.post("/batch/delete", batch_delete_persons);
    r.get("/merge", batch_merge_page);
    r.post("/merge/execute", execute_batch_merge);
    return r;
}

}  // namespace qv::routers
