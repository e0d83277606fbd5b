/*
 * Serves the pages and calls under /christmas-lists that show the Polish and English lists,
 * suggest a list for people, and change who is on them. A handler checks what input it takes, asks
 * a ChristmasService built on the request's database session for the work, and turns the result
 * into a page, a JSON answer or a CSV download. The view helpers build the JSON the templates
 * read, so renaming a key there means changing the templates too. Nothing is kept here between
 * requests, and bad input is answered before the service is asked for anything.
 */
#include "routers/christmas_lists.hpp"

#include "services/christmas_service.hpp"
#include "web/content_disposition.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using services::ChristmasService;

// The most suggestions one page shows.
constexpr long long kMaxPerPage = 250;

// A missing value becomes JSON null while an empty string stays an empty string, so the templates
// can receive either and must cope with both.
web::Json opt_text(const std::optional<std::string>& s) { return s ? web::Json(*s) : web::Json(); }

web::Json member_view(const services::ListMember& m) {
    return {{"id", m.id},
            {"full_name", m.full_name},
            {"first_name", opt_text(m.first_name)},
            {"email", opt_text(m.email)},
            {"location", opt_text(m.location)},
            {"tags", m.tags}};
}

web::Json members_view(const std::vector<services::ListMember>& members) {
    web::Json out = web::Json::array();
    for (const auto& m : members) out.push_back(member_view(m));
    return out;
}

// The ids here are Uuids and need str() to become JSON text. is_polish repeats suggested_list as a
// flag, so a template can choose between the two lists without comparing strings.
web::Json suggestion_view(const services::PersonSuggestion& s) {
    web::Json tags = web::Json::array();
    for (const auto& t : s.tags) tags.push_back({{"id", t.id.str()}, {"name", t.name}, {"color", opt_text(t.color)}});
    return {{"person_id", s.person_id.str()},
            {"full_name", s.full_name},
            {"first_name", opt_text(s.first_name)},
            {"email", opt_text(s.email)},
            {"location", opt_text(s.location)},
            {"suggested_list", services::to_string(s.suggested_list)},
            {"confidence", services::to_string(s.confidence)},
            {"reason", s.reason},
            {"tags", std::move(tags)},
            {"is_polish", s.suggested_list == services::SuggestedList::POLISH}};
}

web::Json counts_view(const services::ListCounts& c) {
    return {{"polish", {{"total", c.polish.total}, {"with_email", c.polish.with_email}}},
            {"english", {{"total", c.english.total}, {"with_email", c.english.with_email}}}};
}

// GET /christmas-lists
web::Response index(web::Request& req, db::Session& db) {
    auto svc = services::get_christmas_service(db);
    return web::page(req, "christmas_lists/index.html",
                     {{"title", "Christmas Lists - Quorvella"},
                      {"counts", counts_view(svc.get_list_counts())},
                      {"unassigned_count", svc.count_unassigned_with_email()}});
}

// Shared by both list pages: list_type is the key handed to the service, list_name the word shown
// in the title.
web::Response list_page(web::Request& req, db::Session& db, const char* list_type, const char* list_name) {
    const auto members = services::get_christmas_service(db).get_list_members(list_type);
    long long with_email = 0;
    // The condition adds 1 or 0, and an empty address counts as none: one member with an address,
    // one with an empty string and one with no value give 1. The test for a value comes first
    // because the optional must not be dereferenced when unset.
    for (const auto& m : members) with_email += m.email && !m.email->empty();
    return web::page(req, "christmas_lists/list.html",
                     {{"title", std::string(list_name) + " Christmas List - Quorvella"},
                      {"list_type", list_type},
                      {"list_name", list_name},
                      {"members", members_view(members)},
                      {"member_count", members.size()},
                      {"email_count", with_email}});
}

web::Response polish_list(web::Request& req, db::Session& db) { return list_page(req, db, "polish", "Polish"); }
web::Response english_list(web::Request& req, db::Session& db) { return list_page(req, db, "english", "English"); }

// The page and page size of the suggestion views; a size below 1 (or above
// the most a page shows) answers 422.
services::SuggestionPage suggestion_page(const web::Request& req, db::Session& db) {
    // The full page and the table fragment both read their paging here, so they share the
    // defaults: page 1 with 50 suggestions.
    const long long page = req.query_int("page", 1);
    const long long per_page = req.query_int("per_page", 50, 1, kMaxPerPage);
    return services::get_christmas_service(db).suggestions_page(page, per_page);
}

// The neighbouring page numbers are filled in even when no such page exists, so a template must
// look at has_previous and has_next first. On page 1 of 3, previous_page is 0 with has_previous
// false, and next_page is 2 with has_next true; with no pages at all, has_next is false.
web::Json page_view(const services::SuggestionPage& p) {
    web::Json items = web::Json::array();
    for (const auto& s : p.suggestions) items.push_back(suggestion_view(s));
    return {{"suggestions", std::move(items)},
            {"high_count", p.high_count},
            {"medium_count", p.medium_count},
            {"low_count", p.low_count},
            {"total_count", p.total_count},
            {"page", p.page},
            {"per_page", p.per_page},
            {"total_pages", p.total_pages},
            {"start_idx", p.start_idx},
            {"end_idx", p.end_idx},
            {"has_previous", p.page > 1},
            {"previous_page", p.page - 1},
            {"has_next", p.page < p.total_pages},
            {"next_page", p.page + 1}};
}

// GET /christmas-lists/suggestions
web::Response suggestions(web::Request& req, db::Session& db) {
    // The title is added here and not in page_view, because the table fragment uses the same view
    // without one.
    web::Json ctx = page_view(suggestion_page(req, db));
    ctx["title"] = "Christmas List Suggestions - Quorvella";
    auto res = web::page(req, "christmas_lists/suggestions.html", std::move(ctx));
    res.header("Cache-Control", "no-cache, no-store, must-revalidate")
        .header("Pragma", "no-cache")
        .header("Expires", "0");
    return res;
}

// GET /christmas-lists/suggestions-table: one page of the suggestions, like the page.
web::Response suggestions_table(web::Request& req, db::Session& db) {
    auto res = web::page(req, "christmas_lists/_suggestions_table.html", page_view(suggestion_page(req, db)));
    res.header("Cache-Control", "no-cache, no-store, must-revalidate");
    return res;
}

// A text field of a JSON body, or 422 naming it.
std::string body_text(const web::Json& body, const char* field) {
    // A body that is not an object, such as an array, is answered like one lacking the field. The
    // object test must precede the lookup.
    if (!body.is_object() || !body.contains(field))
        throw web::validation_error("body", field, "missing", "Field required");
    const auto& v = body.at(field);
    // A field present but null lands here and not in the missing case; the value is passed along
    // with the error.
    if (!v.is_string()) throw web::validation_error("body", field, "string_type", "Input should be a valid string", v);
    return v.get<std::string>();
}

web::Response refusal(int status, const char* error) {
    return web::json({{"success", false}, {"error", error}}, status);
}

// POST /christmas-lists/assign and /christmas-lists/remove
web::Response change_membership(web::Request& req, db::Session& db, bool assign) {
    const auto& body = req.json();
    // Both fields are read before either is judged, so a missing list_type answers 422 even when
    // person_id is malformed.
    const std::string person_text = body_text(body, "person_id");
    const std::string list_type = body_text(body, "list_type");
    const auto person_id = db::Uuid::parse(person_text);
    if (!person_id) return refusal(400, "Invalid person ID");
    if (!services::is_list_type(list_type)) return refusal(400, "Invalid list type");
    auto svc = services::get_christmas_service(db);
    // Either call returning false is reported as an unknown person, with 404.
    const bool found = assign ? svc.assign_to_list(*person_id, list_type) : svc.remove_from_list(*person_id, list_type);
    if (!found) return refusal(404, "Person not found");
    return web::json({{"success", true}});
}

// The routes take handlers of request and session only, so these two fix the direction of the
// change.
web::Response assign(web::Request& req, db::Session& db) { return change_membership(req, db, true); }
web::Response remove(web::Request& req, db::Session& db) { return change_membership(req, db, false); }

// POST /christmas-lists/bulk-assign
web::Response bulk_assign(web::Request& req, db::Session& db) {
    // A missing or non-text level answers 422 from body_text; text that names no known level gives
    // 400 below.
    const auto level = services::parse_confidence(body_text(req.json(), "min_confidence"));
    if (!level) return refusal(400, "Invalid confidence level");
    const auto done = services::get_christmas_service(db).bulk_assign_by_confidence(*level);
    return web::json({{"success", true},
                      {"assigned", {{"polish", done.polish}, {"english", done.english}}},
                      {"total", done.polish + done.english}});
}

// GET /christmas-lists/export/{list_type}
web::Response export_list(web::Request& req, db::Session& db) {
    const std::string& list_type = req.path_param("list_type");
    // The check comes before list_type reaches the service or the file name, so only an accepted
    // type ends up in the download's name, as in christmas_polish.csv for polish.
    if (!services::is_list_type(list_type)) return web::json({{"error", "Invalid list type"}}, 400);
    auto csv = services::get_christmas_service(db).export_list_csv(list_type);
    return web::download(std::move(csv), "christmas_" + list_type + ".csv", "text/csv; charset=utf-8");
}

// GET /christmas-lists/table/{list_type}
web::Response list_table(web::Request& req, db::Session& db) {
    const std::string& list_type = req.path_param("list_type");
    // This route returns an HTML fragment, so its refusal is HTML too, unlike the JSON one of the
    // export.
    if (!services::is_list_type(list_type)) return web::html("Invalid list type", 400);
    const auto members = services::get_christmas_service(db).get_list_members(list_type);
    return web::page(req, "christmas_lists/_table.html",
                     {{"list_type", list_type}, {"members", members_view(members)}});
}

}  // namespace

// The index is registered both with and without the trailing slash, so both forms of the address
// reach it.
web::Router christmas_lists_router() {
    web::Router r("/christmas-lists");
    r.get("", index);
    r.get("/", index);
    r.get("/polish", polish_list);
    r.get("/english", english_list);
    r.get("/suggestions", suggestions);
    r.post("/assign", assign);
    r.post("/remove", remove);
    r.post("/bulk-assign", bulk_assign);
    r.get("/export/{list_type}", export_list);
    r.get("/table/{list_type}", list_table);
    r.get("/suggestions-table", suggestions_table);
    return r;
}

}  // namespace qv::routers
