/*
 * Runs research on a person or organization, keeps the outcome in research_store() and answers in
 * JSON. Both kinds of record share run_inline and run_background, which first check that the
 * record exists, then read the body, then call the workflow picked by researcher(). The inline run
 * answers with the whole result. The background run stores a pending entry, answers with its id
 * and later puts the outcome under that same id, where get_result looks it up.
 */
#include "routers/ai_research.hpp"

#include <fmt/format.h>

#include "models/organization.hpp"
#include "models/person.hpp"
#include "routers/context.hpp"
#include "services/ai/log.hpp"
#include "services/ai/research.hpp"

namespace qv::routers {

namespace {

using web::Json;
using namespace services::ai;

// The optional body: every field has a default; a depth outside the three is refused.
ResearchConfig read_config(const web::Request& req) {
    // An empty body and a JSON null both mean the defaults, so a POST without a body is a valid
    // request.
    ResearchConfig c;
    if (req.body().empty()) return c;
    const Json& body = req.json();
    if (body.is_null()) return c;
    if (!body.is_object())
        throw core::ValidationError({"body"}, "model_attributes_type", "Input should be a valid dictionary", body);
    // Absent and null leave the default in place; anything else must be a real boolean, so 1 or
    // the string "true" is refused.
    auto flag = [&](const char* key, bool& slot) {
        if (!body.contains(key) || body[key].is_null()) return;
        if (!body[key].is_boolean())
            throw core::ValidationError({"body", key}, "bool_type", "Input should be a valid boolean", body[key]);
        slot = body[key].get<bool>();
    };
    if (body.contains("depth") && !body["depth"].is_null()) {
        // A depth that is not a string becomes nullopt as well, so 3 and "huge" end in the same
        // error.
        auto depth = body["depth"].is_string() ? research_depth(body["depth"].get<std::string>()) : std::nullopt;
        if (!depth)
            throw core::ValidationError({"body", "depth"}, "enum", "Input should be 'quick', 'standard' or 'deep'",
                                        body["depth"]);
        c.depth = *depth;
    }
    flag("include_news", c.include_news);
    flag("include_videos", c.include_videos);
    flag("include_podcasts", c.include_podcasts);
    flag("auto_suggest_updates", c.auto_suggest_updates);
    if (body.contains("max_results_per_source") && !body["max_results_per_source"].is_null()) {
        if (!body["max_results_per_source"].is_number_integer())
            throw core::ValidationError({"body", "max_results_per_source"}, "int_type",
                                        "Input should be a valid integer", body["max_results_per_source"]);
        // Out-of-range integers are pulled in rather than refused: 0 becomes 1 and 200 becomes 50.
        c.max_results_per_source = std::clamp(body["max_results_per_source"].get<int>(), 1, 50);
    }
    // Unlike the fields above, a value of the wrong type raises no error here; it is ignored and
    // the default stays.
    if (body.contains("provider_name") && body["provider_name"].is_string())
        c.provider_name = body["provider_name"].get<std::string>();
    return c;
}

// Anything but "person" gets the company workflow, so a third kind would need a branch of its own
// here and in name_of.
std::unique_ptr<ResearchWorkflow> researcher(const std::string& kind, services::AppContext& ctx, db::Session& db) {
    if (kind == "person") return std::make_unique<PersonResearcher>(ctx, db);
    return std::make_unique<CompanyResearcher>(ctx, db);
}

// Joins kind, record id and start time in seconds with six decimals, as in
// "person_<uuid>_1700000000.250000". The microseconds keep two runs on the same record apart.
std::string result_id(const std::string& kind, const db::Uuid& id, db::Timestamp at) {
    const double seconds = std::chrono::duration<double>(at.time_since_epoch()).count();
    return fmt::format("{}_{}_{:.6f}", kind, id.str(), seconds);
}

// The record's name, or 404.
std::string name_of(db::Session& db, const std::string& kind, const db::Uuid& id) {
    if (kind == "person") {
        auto p = models::Person::find(db, id);
        if (!p) throw web::HttpError(404, "Person not found");
        return p->full_name;
    }
    auto o = models::Organization::find(db, id);
    if (!o) throw web::HttpError(404, "Organization not found");
    return o->name;
}

web::Response run_inline(web::Request& req, db::Session& db, const std::string& kind, const char* param) {
    auto& ctx = app_context(req);
    const auto id = req.path_uuid(param);
    // Called only for its 404: an unknown record is reported before the body is read.
    name_of(db, kind, id);
    const auto config = read_config(req);
    auto result = researcher(kind, ctx, db)->research(id, config);
    // Committed before the result is stored, so the store does not offer a run whose database
    // changes were not kept. If research or commit throws, nothing is stored.
    db.commit();
    const std::string rid = result_id(kind, id, result.started_at);
    research_store().put(rid, result);
    Json out = {{"result_id", rid}};
    // Held in a named variable because items() only refers to the object, which must outlive the
    // loop.
    const Json fields = result.to_dict();
    for (const auto& [k, v] : fields.items()) out[k] = v;
    return web::json(out);
}

web::Response run_background(web::Request& req, db::Session& db, const std::string& kind, const char* param) {
    auto& ctx = app_context(req);
    const auto id = req.path_uuid(param);
    const std::string name = name_of(db, kind, id);
    const auto config = read_config(req);
    // Taken here because the id has to be in the answer before the research has begun; run_inline
    // can use the result's own started_at.
    const auto started = std::chrono::time_point_cast<std::chrono::microseconds>(ctx.clock().now());
    const std::string rid = result_id(kind, id, started);
    ResearchResult placeholder;
    placeholder.entity_type = kind;
    placeholder.entity_id = id;
    placeholder.entity_name = name;
    placeholder.status = ResearchStatus::pending;
    placeholder.started_at = started;
    placeholder.config = config;
    // Stored before the answer goes out, so a client that asks for the id at once finds a pending
    // entry instead of a 404.
    research_store().put(rid, placeholder);
    auto response =
        web::json({{"result_id", rid}, {"status", "pending"}, {"message", "Research started in background"}});
    services::AppContext* app = &ctx;
    // The locals are captured by value because this function has returned by then; the context is
    // held by pointer and must outlive the task. The lambda is mutable because the catch block
    // turns its copy of the placeholder into the failed entry.
    response.after([app, kind, id, config, rid, placeholder]() mutable {
        // Its own session: the request's is gone by the time this runs.
        try {
            auto session = app->session();
            auto result = researcher(kind, *app, session)->research(id, config);
            session.commit();
            research_store().put(rid, result);
        } catch (const std::exception& e) {
            // The failed entry replaces the pending one under the same id and keeps its name,
            // config and start time, so a client that polls sees an end to the run.
            placeholder.status = ResearchStatus::failed;
            placeholder.error = e.what();
            placeholder.completed_at = std::chrono::time_point_cast<std::chrono::microseconds>(app->clock().now());
            research_store().put(rid, placeholder);
            ai_logger("research")->error("Background research {} failed: {}", rid, e.what());
        }
    });
    return response;
}

web::Response get_result(web::Request& req, db::Session&) {
    auto r = research_store().get(req.path_param("result_id"));
    if (!r) throw web::HttpError(404, "Research result not found");
    return web::json(Json(r->to_dict()));
}

web::Response list_results(web::Request& req, db::Session&) {
    const auto type = req.query("entity_type");
    const auto id = req.query_uuid("entity_id");
    const auto limit = req.query_int("limit", 20, 0, 1000);
    Json results = Json::array();
    for (const auto& r : research_store().list(type, id, static_cast<std::size_t>(limit)))
        results.push_back(Json(r.to_dict()));
    // Counted from the list being returned, after the limit was passed to the store, so it is not
    // a count of all stored matches.
    const auto total = results.size();
    return web::json({{"results", results}, {"total", total}});
}

}  // namespace

// The last argument of each run must match the placeholder in its path, since path_uuid looks the
// id up by that name.
web::Router ai_research_router() {
    web::Router r("/ai/research");
    r.post("/person/{person_id:uuid}",
           [](web::Request& req, db::Session& db) { return run_inline(req, db, "person", "person_id"); });
    r.post("/person/{person_id:uuid}/background",
           [](web::Request& req, db::Session& db) { return run_background(req, db, "person", "person_id"); });
    r.post("/organization/{org_id:uuid}",
           [](web::Request& req, db::Session& db) { return run_inline(req, db, "organization", "org_id"); });
    r.post("/organization/{org_id:uuid}/background",
           [](web::Request& req, db::Session& db) { return run_background(req, db, "organization", "org_id"); });
    r.get("/result/{result_id}", get_result);
    r.get("/results", list_results);
    return r;
}

}  // namespace qv::routers
