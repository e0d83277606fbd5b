/*
 * Serves the social graph in two steps: the page carries only the filter controls and the chosen
 * values, and the graph itself is built by the data route, which reads the same three query
 * parameters plus a limit. The page handler leaves its database session unused.
 */
#include "routers/graph.hpp"

#include "core/enums.hpp"
#include "models/person.hpp"
#include "services/social_graph.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

// GET /graph: the page; it hands its parameters on to /graph/data as sent.
web::Response graph_page(web::Request& req, db::Session&) {
    const auto selected = req.query("relationship_type").value_or("");
    const auto focus_person = req.query("focus_person").value_or("");
    const auto focus_org = req.query("focus_org").value_or("");
    web::Json kinds = web::Json::array();
    // Values are echoed as sent: an unknown relationship_type marks no option as selected, yet
    // still reaches the template as selected_relationship.
    for (auto kind : core::values<core::RelationshipType>())
        kinds.push_back({{"value", kind}, {"label", models::relationship_label(kind)}, {"selected", kind == selected}});
    return web::page(req, "graph/index.html",
                     {{"title", "Social Graph"},
                      {"relationship_types", std::move(kinds)},
                      {"selected_relationship", selected},
                      {"focus_person", focus_person},
                      {"focus_org", focus_org},
                      {"has_focus", !focus_person.empty() || !focus_org.empty()}});
}

// GET /graph/data
web::Response graph_data(web::Request& req, db::Session& db) {
    // Without the parameter the limit is 500; 1 and 2000 are its bounds.
    const auto limit = req.query_int("limit", 500, 1, 2000);
    const auto filters = services::graph_filters(req.query("relationship_type"), req.query("focus_person"),
                                                 req.query("focus_org"), limit);
    return web::json(services::build_graph(db, filters));
}

}  // namespace

web::Router graph_router() {
    web::Router r("/graph");
    r.get("", graph_page);
    r.get("/data", graph_data);
    return r;
}

}  // namespace qv::routers
