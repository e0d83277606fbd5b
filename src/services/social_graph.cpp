#include "services/social_graph.hpp"

#include <string>

#include "models/person.hpp"

namespace qv::services {

namespace {

bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

GraphJson node_color(std::string_view background, std::string_view border, std::string_view highlight) {
    return GraphJson{{"background", background},
                     {"border", border},
                     {"highlight", GraphJson{{"background", highlight}, {"border", border}}}};
}

GraphJson arrows() { return GraphJson{{"to", GraphJson{{"enabled", true}, {"scaleFactor", 0.5}}}}; }

}  // namespace

std::string_view edge_color(std::string_view kind) {
    if (kind == "affiliated_with") return "#6B7280";
    if (kind == "peer_history") return "#8B5CF6";
    if (kind == "key_person") return "#EF4444";
    if (kind == "connection") return "#F59E0B";
    if (kind == "contact_at") return "#06B6D4";
    return DEFAULT_EDGE_COLOR;
}

std::string_view org_edge_color(std::string_view kind) {
    if (kind == "invested_in") return "#F59E0B";
    if (kind == "subsidiary_of" || kind == "parent_company") return "#8B5CF6";
    if (kind == "partner") return "#14B8A6";
    if (kind == "acquired" || kind == "acquired_by") return "#EF4444";
    if (kind == "spun_off_from") return "#EC4899";
    return DEFAULT_EDGE_COLOR;
}

GraphJson person_node(const GraphPerson& p) {
    return GraphJson{
        {"id", "person_" + p.id},
        {"label", p.full_name},
        {"group", "person"},
        {"title", p.full_name + "\n" + p.title.value_or("") + "\nClick to view profile"},
        {"shape", "dot"},
        {"size", 15},
        {"color", node_color(PERSON_NODE_COLOR, "#1E40AF", "#60A5FA")},
        {"font", GraphJson{{"color", "#1F2937"}}},
        {"url", "/people/" + p.id},
    };
}

GraphJson organization_node(const GraphOrganization& o) {
    return GraphJson{
        {"id", "org_" + o.id},
        {"label", o.name},
        {"group", "organization"},
        {"title", o.name + "\n" + models::relationship_label(o.org_type.value_or("")) + "\nClick to view profile"},
        {"shape", "square"},
        {"size", 20},
        {"color", node_color(ORGANIZATION_NODE_COLOR, "#065F46", "#34D399")},
        {"font", GraphJson{{"color", "#1F2937"}}},
        {"url", "/organizations/" + o.id},
    };
}

GraphJson person_organization_edge(const std::string& person_id, const std::string& organization_id,
                                   const GraphPersonLink& link) {
    const std::string kind = models::relationship_label(link.relationship);
    const std::string color(edge_color(link.relationship));
    std::string label = kind;
    std::string title = kind;
    if (has_text(link.role)) {
        label += " (" + *link.role + ")";
        title += "\nRole: " + *link.role;
    }
    title += link.is_current ? "\nCurrent" : "\nPast";
    return GraphJson{
        {"from", "person_" + person_id},
        {"to", "org_" + organization_id},
        {"label", label},
        {"color", GraphJson{{"color", color}, {"highlight", color}}},
        {"arrows", arrows()},
        {"smooth", GraphJson{{"type", "curvedCW"}, {"roundness", 0.1}}},
        {"title", title},
    };
}

GraphJson organization_edge(const std::string& from_id, const std::string& to_id, const GraphOrgLink& link) {
    const std::string kind = models::relationship_label(link.relationship_type);
    const std::string color(org_edge_color(link.relationship_type));
    const bool has_year = link.year && *link.year != 0;
    std::string label = kind;
    std::string title = kind;
    if (has_year) {
        label += " (" + std::to_string(*link.year) + ")";
        title += "\nYear: " + std::to_string(*link.year);
    }
    if (has_text(link.notes)) title += "\nNotes: " + *link.notes;
    return GraphJson{
        {"from", "org_" + from_id},
        {"to", "org_" + to_id},
        {"label", label},
        {"color", GraphJson{{"color", color}, {"highlight", color}}},
        {"arrows", arrows()},
        {"smooth", GraphJson{{"type", "curvedCW"}, {"roundness", 0.2}}},
        {"width", 2},
        {"dashes", false},
        {"title", title},
    };
}

}  // namespace qv::services
