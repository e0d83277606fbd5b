#pragma once
// The social graph: persons and organizations as nodes, person-organization
// links and organization-to-organization links as edges, with the display
// keys the vis-network component reads (shape, size, colours, arrows, curve)
// beside the data. The node and edge builders below are pure; build_graph
// reads the links and the nodes they meet, a batch of rows per query.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/session.hpp"

namespace qv::services {

using GraphJson = nlohmann::ordered_json;

inline constexpr std::string_view PERSON_NODE_COLOR = "#3B82F6";
inline constexpr std::string_view ORGANIZATION_NODE_COLOR = "#10B981";
inline constexpr std::string_view DEFAULT_EDGE_COLOR = "#6B7280";

// Colour of a person-organization link kind (EDGE_COLORS) and of an
// organization-to-organization kind (ORG_EDGE_COLORS); other kinds are grey.
std::string_view edge_color(std::string_view kind);
std::string_view org_edge_color(std::string_view kind);
// Labels of kinds and organization types are models::relationship_label:
// "key_person" → "Key Person", "investment_firm" → "Investment Firm".

struct GraphPerson {
    std::string id;  // UUID text
    std::string full_name;
    std::optional<std::string> title;
};
struct GraphOrganization {
    std::string id;
    std::string name;
    std::optional<std::string> org_type;  // value text
};
struct GraphPersonLink {
    std::string relationship;  // kind value text
    std::optional<std::string> role;
    bool is_current = true;
};
struct GraphOrgLink {
    std::string relationship_type;  // stored text, any value
    std::optional<long long> year;  // 0 counts as none
    std::optional<std::string> notes;
};

GraphJson person_node(const GraphPerson& p);
GraphJson organization_node(const GraphOrganization& o);
GraphJson person_organization_edge(const std::string& person_id, const std::string& organization_id,
                                   const GraphPersonLink& link);
GraphJson organization_edge(const std::string& from_id, const std::string& to_id, const GraphOrgLink& link);

struct GraphFilters {
    std::optional<std::string> relationship_type;  // a RelationshipType value
    std::optional<db::Uuid> focus_person;
    std::optional<db::Uuid> focus_org;
    long long limit = 500;  // links read in each of the two passes
};
// The filters as a request sends them: an unknown kind and malformed
// identifiers are ignored (the graph is then less filtered), not refused.
GraphFilters graph_filters(const std::optional<std::string>& relationship_type,
                           const std::optional<std::string>& focus_person, const std::optional<std::string>& focus_org,
                           long long limit);

// {"nodes", "edges", "stats"}: person-organization links (filtered), then
// organization-to-organization links (only the focus organization's when
// there is one), each pass capped at `limit` links; nodes in the order first
// met, each once; persons and organizations read in batches. Reads only.
GraphJson build_graph(db::Session& db, const GraphFilters& filters);

}  // namespace qv::services
