/*
 * Serves the update forms from both sides: the owner's pages and JSON under /update-forms, and the
 * public form that a person opens by a token link. The owner generates a request for a person, the
 * public handlers record the view and the answer, and the submission then waits in the review
 * queue to be merged or rejected. Handlers check the types of body fields first, call an
 * UpdateFormService bound to the request's session and clock, and turn its results into views that
 * pages and JSON share. Its errors are translated to HTTP answers here, and the public handlers
 * commit their own work before they answer.
 */
#include "routers/update_forms.hpp"

#include "core/text.hpp"
#include "models/person.hpp"
#include "routers/context.hpp"
#include "services/field_history_service.hpp"
#include "services/update_form_service.hpp"
#include "services/update_form_templates.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using services::UpdateFormService;
using web::Json;

// A request with an app context uses that context's clock, so expiry is judged by the same time
// everywhere in the request. Without one, the system clock is made once and kept static, because a
// reference to it is returned.
const core::Clock& clock_of(const web::Request& req) {
    if (req.has_context()) return app_context(req).clock();
    static const auto system = core::Clock::system();
    return *system;
}

// Built anew at each call, but on the same session, so two services made in one handler work on
// the same database state.
UpdateFormService service(const web::Request& req, db::Session& db) { return UpdateFormService(db, clock_of(req)); }

// No value becomes JSON null, while a present but empty text stays "", so a page can tell the two
// apart.
Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }
Json opt_time(const std::optional<db::Timestamp>& t) { return t ? Json(db::iso_timestamp(*t)) : Json(); }

// --- JSON body fields -------------------------------------------------------

const Json& body_object(const web::Request& req, bool may_be_empty = false) {
    // Static because the function returns a reference; a local object would be gone when the
    // caller reads it.
    static const Json empty = Json::object();
    // Only a body of no bytes at all counts as empty, and only for callers that allow it. Everyone
    // else goes on to the JSON parser.
    if (may_be_empty && req.body().empty()) return empty;
    const Json& body = req.json();
    // The field readers below use contains and at with a key, which need an object, so lists,
    // texts and null are refused first.
    if (!body.is_object())
        throw web::validation_error("body", "", "model_attributes_type", "Input should be a valid dictionary", body);
    return body;
}

// A text or null (absent is null).
std::optional<std::string> opt_text(const Json& body, const char* field) {
    if (!body.contains(field) || body.at(field).is_null()) return std::nullopt;
    const auto& v = body.at(field);
    if (!v.is_string()) throw web::validation_error("body", field, "string_type", "Input should be a valid string", v);
    return v.get<std::string>();
}

// Tells three cases apart: a missing key is "missing", an explicit null is a type error, and an
// empty text passes. Callers that need a filled text must check that themselves.
std::string required_text(const Json& body, const char* field) {
    if (!body.contains(field)) throw web::validation_error("body", field, "missing", "Field required");
    const auto v = opt_text(body, field);
    if (!v) throw web::validation_error("body", field, "string_type", "Input should be a valid string", nullptr);
    return *v;
}

// Keeps "not sent" apart from an empty list: absent and null give no value, while [] gives a list
// without entries. update_template and generate pass that difference on to the service.
std::optional<std::vector<std::string>> opt_list(const Json& body, const char* field) {
    if (!body.contains(field) || body.at(field).is_null()) return std::nullopt;
    return web::json_text_list(body, field, true);
}

// At most `n` characters, or 422 naming the field.
void check_width(const std::optional<std::string>& text, const char* field, std::size_t n) {
    // Counts characters and not bytes: fifty letters "é" take 100 bytes in UTF-8 but still fit a
    // limit of 50. An absent text passes, so optional fields can be handed in as they are.
    if (text && core::utf8_length(*text) > n)
        throw web::validation_error("body", field, "string_too_long",
                                    "String should have at most " + std::to_string(n) + " characters", *text);
}

// --- views ------------------------------------------------------------------

Json request_view(const models::ContactUpdateRequest& r, const core::Clock& clock) {
    // Used as it is in the JSON list of a person's requests. The clock is needed because the days
    // left are worked out against the present moment and not stored; "url" is only a path, without
    // a host.
    return {{"id", r.id.str()},
            {"token", r.token},
            {"template_type", r.template_type},
            {"status", r.status.str()},
            {"status_icon", r.status_icon()},
            {"status_label", r.status_label()},
            {"created_at", db::iso_timestamp(r.created_at)},
            {"expires_at", db::iso_timestamp(r.expires_at)},
            {"viewed_at", opt_time(r.viewed_at)},
            {"completed_at", opt_time(r.completed_at)},
            {"url", r.public_url_path()},
            {"days_until_expiry", r.days_until_expiry(clock)}};
}

// Adds what the pages show beyond the JSON list: the message and the requester's name.
Json page_request_view(const models::ContactUpdateRequest& r, const core::Clock& clock) {
    Json j = request_view(r, clock);
    j["custom_message"] = opt_json(r.custom_message);
    j["requester_name"] = r.requester_name;
    return j;
}

// The public form gets this view too, so a field added here is also handed to the page behind the
// token link.
Json person_view(const models::Person& p) {
    return {{"id", p.id.str()},
            {"full_name", p.full_name},
            {"first_name", opt_json(p.first_name)},
            {"last_name", opt_json(p.last_name)}};
}

// Fields that are filled by a review are null until then, except the merged fields, which become
// an empty list so that a page can loop over them without a check.
Json submission_view(const models::ContactUpdateSubmission& s) {
    return {{"id", s.id.str()},
            {"request_id", s.request_id.str()},
            {"submitted_at", db::iso_timestamp(s.submitted_at)},
            {"ip_address", opt_json(s.ip_address)},
            {"user_agent", opt_json(s.user_agent)},
            {"reviewed_at", opt_time(s.reviewed_at)},
            {"reviewed_by", opt_json(s.reviewed_by)},
            {"review_action", opt_json(s.review_action)},
            {"review_icon", s.review_icon()},
            {"review_label", s.review_label()},
            {"merge_notes", opt_json(s.merge_notes)},
            {"is_pending", s.is_pending()},
            {"is_reviewed", s.is_reviewed()},
            {"change_count", s.change_count()},
            {"merged_count", s.merged_count()},
            {"fields_merged", s.fields_merged ? *s.fields_merged : Json::array()}};
}

// Nests the request and the person under the submission, so one entry of the review queue can be
// drawn without further lookups.
Json with_context_view(const services::SubmissionWithContext& s, const core::Clock& clock) {
    Json j = submission_view(s.submission);
    j["request"] = page_request_view(s.request, clock);
    j["person"] = person_view(s.person);
    return j;
}

// A value of the change map as one line of text ("" for none).
std::string display_text(const Json& v) {
    if (v.is_null()) return "";
    // Returned as it is, because dump would put quotes around the text.
    if (v.is_string()) return v.get<std::string>();
    // An object is read as an address: the parts follow the order of ADDRESS_PARTS, and missing,
    // empty or non-text parts are left out. If only the city is filled with "Oslo", the result is
    // "Oslo", without stray commas.
    if (v.is_object()) {
        std::vector<std::string> parts;
        for (const auto& part : services::ADDRESS_PARTS())
            if (v.contains(part) && v.at(part).is_string() && !v.at(part).get<std::string>().empty())
                parts.push_back(v.at(part).get<std::string>());
        return core::join(parts, ", ");
    }
    // Numbers, booleans and lists are written as JSON, so 42 reads 42 and true reads true.
    return v.dump();
}

// The same for a page: null for none, so that the page can say so.
Json display_value(const Json& v) {
    auto text = display_text(v);
    // Null, an empty text and an address with no filled part all end up as null here.
    return text.empty() ? Json() : Json(std::move(text));
}

// Keyed by field name, for looking up a field's details; where a page has to list the fields in
// catalogue order, it gets an array as well.
Json metadata_json() {
    Json out = Json::object();
    for (const auto& [name, m] : services::FIELD_METADATA()) out[name] = m.to_json();
    return out;
}

Json field_names_json() { return Json(services::get_all_available_fields()); }

Json choices_json(const std::vector<std::pair<std::string, std::string>>& choices) {
    Json out = Json::array();
    for (const auto& [slug, name] : choices) out.push_back({{"slug", slug}, {"name", name}});
    return out;
}

Json template_rows_json(const std::vector<models::UpdateFormTemplate>& rows) {
    Json out = Json::array();
    for (const auto& t : rows) {
        Json j = t.to_dict();
        Json labels = Json::array();
        // Labels are added in the order of field_names, so label number n belongs to field number
        // n.
        for (const auto& f : t.field_names()) labels.push_back(services::get_field_label(f));
        j["field_labels"] = labels;
        out.push_back(std::move(j));
    }
    return out;
}

// --- owner pages ----------------------------------------------------------

// GET /update-forms
web::Response index(web::Request& req, db::Session& db) {
    auto svc = service(req, db);
    Json pending = Json::array();
    // The landing page shows at most ten waiting submissions; the review page asks for up to 50.
    for (const auto& s : svc.get_pending_submissions(10)) pending.push_back(with_context_view(s, clock_of(req)));
    return web::page(req, "update_forms/index.html",
                     {{"title", "Update Forms - Quorvella"},
                      {"stats", svc.get_request_stats()},
                      {"pending_submissions", pending},
                      {"templates", choices_json(services::get_template_choices())}});
}

// GET /update-forms/review
web::Response review_queue(web::Request& req, db::Session& db) {
    auto svc = service(req, db);
    Json items = Json::array();
    // The list stops at 50 entries, while pending_count is asked for separately. The page should
    // therefore show that count and not the length of the list.
    for (const auto& s : svc.get_pending_submissions(50)) items.push_back(with_context_view(s, clock_of(req)));
    return web::page(
        req, "update_forms/review_queue.html",
        {{"title", "Review Updates - Quorvella"}, {"submissions", items}, {"pending_count", svc.get_pending_count()}});
}

// GET /update-forms/review/{submission_id}
web::Response review_detail(web::Request& req, db::Session& db) {
    auto svc = service(req, db);
    const auto s = svc.get_submission_by_id(req.path_uuid("submission_id"));
    if (!s) throw web::HttpError(404, "Submission not found");
    Json changes = Json::array();
    const Json& map = *s->submission.changes_detected;
    for (const auto& name : s->submission.change_keys()) {
        const auto& entry = map.at(name);
        // An entry may lack either side; the missing one is treated as null, which display_value
        // also passes on as null. The raw value goes to the page along with the readable one.
        const Json old_value = entry.contains("old") ? entry.at("old") : Json();
        const Json new_value = entry.contains("new") ? entry.at("new") : Json();
        // A field that the catalogue does not know is shown under its raw name, so a change
        // recorded for it still appears in the review.
        changes.push_back({{"field_name", name},
                           {"label", services::get_field_metadata(name) ? services::get_field_label(name) : name},
                           {"old_value", old_value},
                           {"new_value", new_value},
                           {"old_display", display_value(old_value)},
                           {"new_display", display_value(new_value)}});
    }
    // The notes come from the submitted data and not from the change map, so they are shown even
    // if no field changed. Anything but a text is ignored and leaves null.
    Json notes = Json();
    if (s->submission.submitted_data.contains("notes") && s->submission.submitted_data.at("notes").is_string())
        notes = s->submission.submitted_data.at("notes");
    return web::page(req, "update_forms/review_detail.html",
                     {{"title", "Review Submission - Quorvella"},
                      {"submission", with_context_view(*s, clock_of(req))},
                      {"person", person_view(s->person)},
                      {"changes", changes},
                      {"has_changes", !changes.empty()},
                      {"contact_notes", notes}});
}

// GET /update-forms/settings/templates
web::Response settings_templates(web::Request& req, db::Session& db) {
    // Passing false lists inactive templates as well, since this is the page where they are
    // managed; the generate dialog asks for the active ones only.
    return web::page(req, "update_forms/settings_templates.html",
                     {{"title", "Update Form Templates - Quorvella"},
                      {"templates", template_rows_json(services::get_templates_from_db(db, false))},
                      {"all_fields", field_names_json()},
                      {"field_metadata", metadata_json()},
                      {"field_options", [] {
                           // An array keeps the catalogue's order for the page's field choices,
                           // with only the name and label of each field.
                           Json out = Json::array();
                           for (const auto& [name, m] : services::FIELD_METADATA())
                               out.push_back({{"name", name}, {"label", m.label}});
                           return out;
                       }()}});
}

// The full public address of a link path, when a public host name is set.
std::string public_base(const web::Request& req) {
    if (!req.has_context()) return "";
    // Trimmed first, so a setting of nothing but spaces counts as not set. The setting has to be a
    // bare host name, because the scheme is put in front of it here.
    const auto host = core::trim(app_context(req).settings()->network_public_host);
    // An empty result tells the page that there is no public host to put before the link path.
    return host.empty() ? "" : "https://" + host;
}

// GET /update-forms/partials/generate-modal/{person_id}
web::Response generate_modal(web::Request& req, db::Session& db) {
    const auto person = models::Person::find(db, req.path_uuid("person_id"));
    // Checked before the templates and defaults are loaded, as the dialog makes no sense without a
    // person.
    if (!person) throw web::HttpError(404, "Person not found");
    auto svc = service(req, db);
    // Only active templates can be chosen for a new request. These full rows carry the fields and
    // labels, while "templates" holds just the slug and name pairs.
    const auto rows = services::get_templates_from_db(db, true);
    Json field_options = Json::array();
    for (const auto& [name, m] : services::FIELD_METADATA())
        field_options.push_back({{"name", name}, {"label", m.label}});
    return web::page(req, "update_forms/_generate_modal.html",
                     {{"person", person_view(*person)},
                      {"templates", choices_json(services::get_template_choices_from_db(db))},
                      {"db_templates", template_rows_json(rows)},
                      {"all_fields", field_names_json()},
                      {"field_metadata", metadata_json()},
                      {"field_options", field_options},
                      {"requester_name", svc.get_requester_name()},
                      {"default_expiry_days", svc.get_default_expiry_days()},
                      {"public_base", public_base(req)}});
}

// GET /update-forms/partials/pending-badge
web::Response pending_badge(web::Request& req, db::Session& db) {
    return web::page(req, "update_forms/_pending_badge.html", {{"count", service(req, db).get_pending_count()}});
}

// Takes the rows by value because it adds keys to each one and then moves it into the result.
Json decorated_history(std::vector<Json> rows) {
    Json out = Json::array();
    for (auto& h : rows) {
        // A row without a field name falls back to an empty one for the label lookup.
        h["label"] = services::get_field_label(h.value("field_name", ""));
        // Indexing a row that lacks the key adds it as null, so the display value becomes null too
        // and nothing is thrown.
        h["old_display"] = display_value(h["old_value"]);
        h["new_display"] = display_value(h["new_value"]);
        out.push_back(std::move(h));
    }
    return out;
}

// GET /update-forms/partials/history-timeline/{person_id}
web::Response history_timeline(web::Request& req, db::Session& db) {
    const auto person_id = req.path_uuid("person_id");
    // Twenty rows by default, with bounds of 1 and 100. total_count is asked for without this
    // limit, so the page can tell that there are more entries than it shows.
    const long long limit = req.query_int("limit", 20, 1, 100);
    services::FieldHistoryService history(db);
    return web::page(
        req, "update_forms/_history_timeline.html",
        {{"history", decorated_history(history.get_history_with_decoded_values("person", person_id, limit))},
         {"total_count", history.get_history_count("person", person_id)},
         {"person_id", person_id.str()}});
}

// --- owner JSON -------------------------------------------------------------

// GET /update-forms/pending-count
web::Response pending_count(web::Request& req, db::Session& db) {
    return web::json({{"count", service(req, db).get_pending_count()}});
}

// POST /update-forms/generate
web::Response generate(web::Request& req, db::Session& db) {
    const Json& body = body_object(req);
    const auto person_text = required_text(body, "person_id");
    // Parsed here and not read from the path, as the id comes in the body. A malformed id is
    // therefore reported as a fault of the field "person_id".
    const auto person_id = db::Uuid::parse(person_text);
    if (!person_id)
        throw web::validation_error("body", "person_id", "uuid_parsing", "Input should be a valid UUID", person_text);
    // Absent and null both select "contact_update". The width is checked afterwards, on the value
    // that will really be used, and is the same 50 characters allowed for a template's slug.
    const std::string template_type = opt_text(body, "template_type").value_or("contact_update");
    check_width(template_type, "template_type", 50);
    // No list and an empty list reach the service as different values; this handler does not fill
    // in fields from the template.
    const auto fields = opt_list(body, "fields_requested");
    const auto message = opt_text(body, "custom_message");
    long long days = 30;
    // Unlike the text fields above, an explicit null is refused here; only an absent key gives the
    // default of 30 days.
    if (body.contains("expires_in_days")) {
        const auto& v = body.at("expires_in_days");
        const auto n = v.is_null() ? std::nullopt : db::coerce::integer(v);
        if (!n)
            throw web::validation_error("body", "expires_in_days", "int_type", "Input should be a valid integer", v);
        // Both ends are allowed: 1 and 3650 pass, 0 is refused with the lower-bound message and
        // 3651 with the upper-bound one.
        if (*n < 1 || *n > 3650)
            throw web::validation_error(
                "body", "expires_in_days", *n < 1 ? "greater_than_equal" : "less_than_equal",
                *n < 1 ? "Input should be greater than or equal to 1" : "Input should be less than or equal to 3650",
                v);
        days = *n;
    }
    auto r = service(req, db).create_request(*person_id, template_type, fields, message, days);
    return web::json({{"success", true},
                      {"request_id", r.id.str()},
                      {"token", r.token},
                      {"url", r.public_url_path()},
                      {"expires_at", db::iso_timestamp(r.expires_at)}});
}

// GET /update-forms/person/{person_id}/requests
web::Response person_requests(web::Request& req, db::Session& db) {
    const bool include_expired = req.query_bool("include_expired").value_or(false);
    Json out = Json::array();
    // Before C++23 the temporary service is gone once the loop starts, so the call has to return
    // its list by value and not a reference into the service.
    for (const auto& r : service(req, db).get_requests_for_person(req.path_uuid("person_id"), include_expired))
        out.push_back(request_view(r, clock_of(req)));
    return web::json({{"requests", out}});
}

// Sent the same way as a success and told apart only by "success" being false, so callers must
// read that field and not rely on the status. Merging and rejecting both use it when the service
// returns false.
web::Response already_reviewed() { return web::json({{"success", false}, {"message", "Submission already reviewed"}}); }

// The service's not-found error in the route's words.
template <class F>
web::Response on_submission(F&& f) {
    // Only the not-found error is translated; validation errors and other failures pass through
    // unchanged. Handlers put the service call inside the function they hand in, as an error
    // thrown outside it would not be caught.
    try {
        return f();
    } catch (const services::SubmissionNotFoundError&) {
        throw web::HttpError(404, "Submission not found");
    }
}

// POST /update-forms/review/{submission_id}/merge
web::Response merge_all(web::Request& req, db::Session& db) {
    return on_submission([&] {
        // Called without a field list, in contrast to merge_selected. False means that the
        // submission had been reviewed before.
        if (!service(req, db).merge_submission(req.path_uuid("submission_id"))) return already_reviewed();
        return web::json({{"success", true}, {"message", "All changes merged"}});
    });
}

// POST /update-forms/review/{submission_id}/merge-selected
web::Response merge_selected(web::Request& req, db::Session& db) {
    const Json& body = body_object(req);
    // The body is read before the service is reached, so a malformed list or note is reported
    // first, even if the submission does not exist.
    const auto fields = web::json_text_list(body, "fields", true);
    const auto notes = opt_text(body, "notes");
    return on_submission([&] {
        // Filled by the service and used only after it returned true. The message gives the number
        // of fields written, which need not be the number of fields asked for.
        int written = 0;
        if (!service(req, db).merge_submission(req.path_uuid("submission_id"), fields, "owner", notes, &written))
            return already_reviewed();
        return web::json({{"success", true}, {"message", "Merged " + std::to_string(written) + " fields"}});
    });
}

// POST /update-forms/review/{submission_id}/reject
web::Response reject(web::Request& req, db::Session& db) {
    // Rejecting needs no input, so an empty body is accepted and simply means no notes. A body
    // that is sent must still be a JSON object.
    const Json& body = body_object(req, true);
    const auto notes = opt_text(body, "notes");
    return on_submission([&] {
        if (!service(req, db).reject_submission(req.path_uuid("submission_id"), "owner", notes))
            return already_reviewed();
        return web::json({{"success", true}, {"message", "Submission rejected"}});
    });
}

// GET /update-forms/stats
web::Response stats(web::Request& req, db::Session& db) { return web::json(service(req, db).get_request_stats()); }

// GET /update-forms/fields
web::Response fields(web::Request&, db::Session&) {
    Json out = Json::array();
    for (const auto& [name, m] : services::FIELD_METADATA()) {
        // The name is set first and the metadata is copied over it, which gives one flat object
        // per field. A metadata key called "name" would replace the field's name.
        Json j = {{"name", name}};
        const Json meta = m.to_json();
        for (auto it = meta.begin(); it != meta.end(); ++it) j[it.key()] = it.value();
        out.push_back(std::move(j));
    }
    return web::json({{"fields", out}});
}

// GET /update-forms/history/{entity_type}/{entity_id}
web::Response entity_history(web::Request& req, db::Session& db) {
    const std::string& entity_type = req.path_param("entity_type");
    const auto entity_id = req.path_uuid("entity_id");
    const long long limit = req.query_int("limit", 50, 1, 200);
    // The route takes any text as entity type, so the two known ones are enforced here, before the
    // history is queried.
    if (entity_type != "person" && entity_type != "organization") throw web::HttpError(400, "Invalid entity type");
    services::FieldHistoryService history(db);
    return web::json({{"history", history.get_history_with_decoded_values(entity_type, entity_id, limit)}});
}

// --- templates --------------------------------------------------------------

Json templates_json(db::Session& db, bool active_only) {
    Json out = Json::array();
    for (const auto& t : services::get_templates_from_db(db, active_only)) out.push_back(t.to_dict());
    return {{"templates", out}};
}

web::Response list_templates(web::Request&, db::Session& db) { return web::json(templates_json(db, true)); }
web::Response list_all_templates(web::Request&, db::Session& db) { return web::json(templates_json(db, false)); }

web::Response get_template(web::Request& req, db::Session& db) {
    const auto t = models::UpdateFormTemplate::find(db, req.path_uuid("template_id"));
    if (!t) throw web::HttpError(404, "Template not found");
    return web::json(t->to_dict());
}

// Template refusals answer 400 with their message.
template <class F>
web::Response on_template(F&& f) {
    // Only TemplateError is turned into a 400; an HttpError thrown inside the function keeps its
    // own status.
    try {
        return f();
    } catch (const services::TemplateError& e) {
        throw web::HttpError(400, e.what());
    }
}

// Creating and updating share these limits. A value that was not sent passes, so an update is
// checked only for what it changes.
void check_template_widths(const std::optional<std::string>& name, const std::optional<std::string>& slug) {
    check_width(name, "name", 100);
    check_width(slug, "slug", 50);
}

// POST /update-forms/templates
web::Response create_template(web::Request& req, db::Session& db) {
    const Json& body = body_object(req);
    const auto name = required_text(body, "name");
    const auto slug = required_text(body, "slug");
    const auto fields = web::json_text_list(body, "fields", true);
    const auto description = opt_text(body, "description");
    const auto message = opt_text(body, "default_message");
    // The service is called only after all fields are read and the widths checked, so a refused
    // body stores nothing.
    check_template_widths(name, slug);
    return on_template([&] {
        const auto t = services::create_template(db, name, slug, fields, description, message);
        return web::json({{"success", true}, {"template", t.to_dict()}});
    });
}

// PUT /update-forms/templates/{template_id}
web::Response update_template(web::Request& req, db::Session& db) {
    const Json& body = body_object(req);
    // A member left empty means that the field was not sent. As null is read the same way, it
    // cannot be told from an absent key, whereas an empty text or an empty list arrives as a value
    // of its own.
    services::TemplateChanges c;
    c.name = opt_text(body, "name");
    c.slug = opt_text(body, "slug");
    c.fields = opt_list(body, "fields");
    c.description = opt_text(body, "description");
    c.default_message = opt_text(body, "default_message");
    // False is a real change here, so the flag is set only when a value was sent. Treating an
    // absent flag as false would send a change nobody asked for with every rename.
    if (body.contains("is_active") && !body.at("is_active").is_null()) {
        const auto& v = body.at("is_active");
        if (!v.is_boolean())
            throw web::validation_error("body", "is_active", "bool_type", "Input should be a valid boolean", v);
        c.is_active = v.get<bool>();
    }
    check_template_widths(c.name, c.slug);
    return on_template([&] {
        const auto t = services::update_template(db, req.path_uuid("template_id"), c);
        return web::json({{"success", true}, {"template", t.to_dict()}});
    });
}

// DELETE /update-forms/templates/{template_id}
web::Response delete_template(web::Request& req, db::Session& db) {
    return on_template([&] {
        // The 404 is thrown inside the wrapper but still leaves as a 404, as the wrapper catches
        // template errors only.
        if (!services::delete_template(db, req.path_uuid("template_id")))
            throw web::HttpError(404, "Template not found");
        return web::json({{"success", true}, {"message", "Template deleted"}});
    });
}

// --- public form --------------------------------------------------------------

web::Response expired_page(const web::Request& req, const char* reason, int status) {
    // One page for two cases, told apart by the status: 410 gives the expired title and flag, any
    // other status the not-found title. The caller has to pass a reason that fits the status.
    return web::page(req, "update_forms/public_expired.html",
                     {{"title", status == 410 ? "Link expired" : "Link not found"},
                      {"reason", reason},
                      {"is_expired", status == 410}},
                     status);
}

// The requested catalogue fields, each with what the form's inputs need.
Json form_fields(const models::ContactUpdateRequest& r, const Json& current) {
    Json out = Json::array();
    for (const auto& name : r.field_names()) {
        const auto* m = services::get_field_metadata(name);
        // A name that the catalogue does not know has no type or label to draw an input from, so
        // it is left off the form.
        if (!m) continue;
        Json f = {{"name", name}};
        const Json meta = m->to_json();
        // Copies all metadata first; the keys set below come later and win if a name occurs in
        // both.
        for (auto it = meta.begin(); it != meta.end(); ++it) f[it.key()] = it.value();
        const Json value = current.contains(name) ? current.at(name) : Json();
        // Exactly one of the three flags is true, as the third is the negation of the other two.
        // The page can pick the kind of input without knowing the other types.
        f["is_address"] = m->type == "address";
        f["is_textarea"] = m->type == "textarea";
        f["is_input"] = m->type != "address" && m->type != "textarea";
        // "phone" becomes "tel", the input type HTML knows. Address and textarea get "text", and
        // any other type is passed on as it stands.
        f["input_type"] = m->type == "phone" ? "tel" : m->type == "address" || m->type == "textarea" ? "text" : m->type;
        f["placeholder_text"] = m->placeholder.value_or("");
        f["help"] = m->help_text.value_or("");
        f["maxlength"] = m->max_length ? Json(*m->max_length) : Json();
        // An address is stored as an object, so its single value is "" here and its content goes
        // into the parts below.
        f["value"] = value.is_string() ? value : Json("");
        Json parts = Json::array();
        if (m->type == "address") {
            static const std::vector<std::pair<std::string, std::string>> labels = {{"street", "Street"},
                                                                                    {"city", "City"},
                                                                                    {"state", "State / Region"},
                                                                                    {"postal_code", "Postal code"},
                                                                                    {"country", "Country"}};
            for (const auto& [part, label] : labels) {
                // A missing part, or an address that is not an object, leaves the input empty
                // instead of failing.
                const Json pv = value.is_object() && value.contains(part) ? value.at(part) : Json();
                // The input name joins field and part, so "home_address" and "city" make
                // "home_address_city". The form posts these flat names and public_submit gives
                // them to fold_public_answer, so the naming here and the folding there must change
                // together.
                parts.push_back({{"key", part},
                                 {"input_name", name + "_" + part},
                                 {"label", label},
                                 {"value", pv.is_string() ? pv : Json("")}});
            }
        }
        // Set for every field, and empty for all but addresses, so the page can loop over it
        // without a check.
        f["parts"] = parts;
        out.push_back(std::move(f));
    }
    return out;
}

// Public pages are never cached, and their address (the token) is never sent
// to another site as a referrer. ("no-referrer" would make browsers post the
// form with "Origin: null", which the origin guard refuses.)
web::Response private_page(web::Response res) {
    // Each return in the two public handlers goes through this function, and a new one has to as
    // well, or its page would lack both headers.
    res.header("Cache-Control", "no-store").header("Referrer-Policy", "same-origin");
    return res;
}

// GET /update/{token}
web::Response public_form(web::Request& req, db::Session& db) {
    const std::string& token = req.path_param("token");
    auto svc = service(req, db);
    auto request = svc.get_request_by_token(token);
    if (!request) return private_page(expired_page(req, "not_found", 404));
    // Declared outside the try block because the page is built from it afterwards. It holds the
    // request as mark_viewed returned it, not the copy read above.
    models::ContactUpdateRequest viewed;
    try {
        viewed = svc.mark_viewed(token);
    } catch (const services::RequestExpiredError&) {
        // The expired answer is a normal return, so this commit keeps whatever mark_viewed wrote
        // before it threw.
        db.commit();
        return private_page(expired_page(req, "expired", 410));
    }
    // Committed before the person is looked up, so the view stays recorded even when the person is
    // gone and the answer is a 404.
    db.commit();
    const auto person = svc.load_person(viewed.person_id);
    if (!person) return private_page(expired_page(req, "not_found", 404));
    // Only the values of the requested fields are loaded, so the page receives no other data
    // through this map.
    const Json current = svc.current_values(*person, viewed.field_names());
    return private_page(web::page(req, "update_forms/public_form.html",
                                  {{"title", "Update your details"},
                                   {"update_request", page_request_view(viewed, clock_of(req))},
                                   {"person", person_view(*person)},
                                   {"fields", form_fields(viewed, current)},
                                   {"current_values", current},
                                   {"requester_name", viewed.requester_name},
                                   {"custom_message", opt_json(viewed.custom_message)}}));
}

// POST /update/{token}/submit
web::Response public_submit(web::Request& req, db::Session& db) {
    const std::string& token = req.path_param("token");
    auto svc = service(req, db);
    // Turns the flat form fields into the answer the service takes. It runs before the token is
    // checked, so it has to cope with any posted fields.
    const Json answer = services::fold_public_answer(req.form_fields());
    // An unknown address is passed on as no value and not as an empty text.
    const auto ip = req.remote_addr().empty() ? std::nullopt : std::optional<std::string>(req.remote_addr());
    models::ContactUpdateSubmission submission;
    try {
        submission = svc.submit_form(token, answer, ip, req.header("user-agent"));
    } catch (const services::RequestNotFoundError&) {
        // An unknown token leaves nothing to keep, so this path does not commit, unlike the
        // expired one below.
        return private_page(expired_page(req, "not_found", 404));
    } catch (const services::RequestExpiredError&) {
        // As in public_form, keeps what the service wrote before it reported the expiry.
        db.commit();
        return private_page(expired_page(req, "expired", 410));
    }
    // Committed before the thank-you page is built, so a failure while rendering cannot lose the
    // person's answer.
    db.commit();
    // Read again because submit_form returns only the submission, and the page also shows the
    // request in its state after submitting.
    const auto request = svc.get_request_by_token(token);
    return private_page(web::page(req, "update_forms/public_success.html",
                                  {{"title", "Thank you"},
                                   {"update_request", page_request_view(*request, clock_of(req))},
                                   {"submission", submission_view(submission)},
                                   {"change_count", submission.change_count()}}));
}

}  // namespace

// Builds the owner's routes. The parameter names in the patterns are the ones the handlers pass to
// path_uuid, so they must be changed together.
web::Router update_forms_router() {
    web::Router r("/update-forms");
    r.get("", index);
    // Serves the landing page with and without the final slash.
    r.get("/", index);
    r.get("/review", review_queue);
    r.get("/review/{submission_id:uuid}", review_detail);
    r.get("/settings/templates", settings_templates);
    r.get("/partials/generate-modal/{person_id:uuid}", generate_modal);
    r.get("/partials/pending-badge", pending_badge);
    r.get("/partials/history-timeline/{person_id:uuid}", history_timeline);
    r.get("/pending-count", pending_count);
    r.post("/generate", generate);
    r.get("/person/{person_id:uuid}/requests", person_requests);
    r.post("/review/{submission_id:uuid}/merge", merge_all);
    r.post("/review/{submission_id:uuid}/merge-selected", merge_selected);
    r.post("/review/{submission_id:uuid}/reject", reject);
    r.get("/stats", stats);
    r.get("/fields", fields);
    // Only the id is limited by the pattern; the entity type is open here and is checked in the
    // handler.
    r.get("/history/{entity_type}/{entity_id:uuid}", entity_history);
    r.get("/templates", list_templates);
    // Cannot be taken for a template id, because "all" does not fit the uuid pattern of the next
    // route.
    r.get("/templates/all", list_all_templates);
    r.get("/templates/{template_id:uuid}", get_template);
    r.post("/templates", create_template);
    r.put("/templates/{template_id:uuid}", update_template);
    r.del("/templates/{template_id:uuid}", delete_template);
    return r;
}

// A router of its own without a prefix, as the public addresses start with /update and not with
// /update-forms. It can thus be mounted separately from the owner's routes.
web::Router update_forms_public_router() {
    web::Router r;
    r.get("/update/{token}", public_form);
    // The limit applies to this route alone, the one where a public visitor sends a body.
    r.post("/update/{token}/submit", public_submit, web::RouteOptions{services::PUBLIC_FORM_BODY_LIMIT});
    return r;
}

}  // namespace qv::routers
