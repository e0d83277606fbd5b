/*
 * Turns the link tables of a database session into one JSON graph of nodes, edges and counts.
 * build_graph makes two passes, first over person_organizations and then over
 * organization_relationships. Each pass reads its links, has GraphBuilder load the rows at their
 * ends in batches, and then adds nodes and edges in link order. GraphBuilder remembers what it
 * loaded and which nodes it emitted, so the second pass reuses organizations from the first. The
 * node and edge functions depend only on their arguments, and edges refer to nodes through the
 * shared "person_" and "org_" id prefixes.
 */
#include "services/social_graph.hpp"

#include <string>

#include <unordered_map>
#include <unordered_set>

#include "core/enums.hpp"
#include "db/statements.hpp"
#include "models/person.hpp"

namespace qv::services {

namespace {

bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

// The highlighted state takes the same border as the normal one, so only the fill changes.
GraphJson node_color(std::string_view background, std::string_view border, std::string_view highlight) {
    return GraphJson{{"background", background},
                     {"border", border},
                     {"highlight", GraphJson{{"background", highlight}, {"border", border}}}};
}

GraphJson arrows() { return GraphJson{{"to", GraphJson{{"enabled", true}, {"scaleFactor", 0.5}}}}; }

}  // namespace

// Expects the stored kind text, not its label: "key_person" has its own colour, while "Key Person"
// would fall through to the default.
std::string_view edge_color(std::string_view kind) {
    if (kind == "affiliated_with") return "#6B7280";
    if (kind == "peer_history") return "#8B5CF6";
    if (kind == "key_person") return "#EF4444";
    if (kind == "connection") return "#F59E0B";
    if (kind == "contact_at") return "#06B6D4";
    return DEFAULT_EDGE_COLOR;
}

// Kinds that name one relation from its two ends share a colour: subsidiary_of with
// parent_company, acquired with acquired_by.
std::string_view org_edge_color(std::string_view kind) {
    if (kind == "invested_in") return "#F59E0B";
    if (kind == "subsidiary_of" || kind == "parent_company") return "#8B5CF6";
    if (kind == "partner") return "#14B8A6";
    if (kind == "acquired" || kind == "acquired_by") return "#EF4444";
    if (kind == "spun_off_from") return "#EC4899";
    return DEFAULT_EDGE_COLOR;
}

// The id prefix keeps persons and organizations apart in one node list. person_organization_edge
// builds the same "person_" text, so the prefix has to change in both places or the edges lose
// their ends. A person without a title leaves an empty middle line in the tooltip.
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

// The "org_" prefix must match the one used by both edge builders. A missing org_type is labelled
// as empty text, so the tooltip still has three lines.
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
    // The label is for display only; the colour lookup on the next line needs the raw relationship
    // value.
    const std::string kind = models::relationship_label(link.relationship);
    const std::string color(edge_color(link.relationship));
    std::string label = kind;
    std::string title = kind;
    // An empty role counts as none. For key_person with role "CEO" and a current link, the label
    // becomes "Key Person (CEO)" and the tooltip "Key Person", "Role: CEO" and "Current" on three
    // lines.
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
    // The presence test comes first because the year is dereferenced after it. A year of 2019 on
    // invested_in gives the label "Invested In (2019)"; year 0 leaves "Invested In".
    const bool has_year = link.year && *link.year != 0;
    std::string label = kind;
    std::string title = kind;
    if (has_year) {
        label += " (" + std::to_string(*link.year) + ")";
        title += "\nYear: " + std::to_string(*link.year);
    }
    // Notes can be long free text, so they go into the tooltip and not into the label drawn on the
    // edge.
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

GraphFilters graph_filters(const std::optional<std::string>& relationship_type,
                           const std::optional<std::string>& focus_person, const std::optional<std::string>& focus_org,
                           long long limit) {
    GraphFilters f;
    // The conversion to the enum serves only as a membership test. The text itself is kept,
    // because build_graph compares it with the stored column value.
    if (relationship_type && core::from_string<core::RelationshipType>(*relationship_type))
        f.relationship_type = relationship_type;
    if (focus_person) f.focus_person = db::Uuid::parse(*focus_person);
    if (focus_org) f.focus_org = db::Uuid::parse(*focus_org);
    f.limit = limit;
    return f;
}

namespace {

// Working state of one build_graph call. Rows must be loaded before a node is asked for, since the
// node methods look only in the two maps and run no query.
struct GraphBuilder {
    explicit GraphBuilder(db::Session& session) : db(session) {}

    db::Session& db;
    GraphJson nodes = GraphJson::array();
    GraphJson edges = GraphJson::array();
    long long person_count = 0, org_count = 0;
    std::unordered_map<db::Uuid, GraphPerson> persons;
    std::unordered_map<db::Uuid, GraphOrganization> organizations;
    // Ids whose node is already in `nodes`; they are what keeps an organization met in many links,
    // or in both passes, from appearing twice.
    std::unordered_set<db::Uuid> person_nodes, org_nodes;

    // Reads the persons and organizations not read yet, one statement per batch.
    void load(const std::vector<db::Uuid>& person_ids, const std::vector<db::Uuid>& org_ids) {
        // Ids already in the maps are left out, so a second call reads only what is new. An id
        // without a row gets no entry, and the node methods then emit nothing for it.
        std::vector<db::Uuid> want;
        for (const auto& id : db::distinct(person_ids))
            if (!persons.count(id)) want.push_back(id);
        for (const auto& r :
             db::select_in(db::session_query(db), "SELECT id, full_name, title FROM persons", "id", want))
            persons.emplace(r.get<db::Uuid>(0),
                            GraphPerson{r.get<db::Uuid>(0).str(), r.get<std::string>(1), r.opt<std::string>(2)});
        // The list is reused for the second statement; person ids left in it would be looked up as
        // organizations.
        want.clear();
        for (const auto& id : db::distinct(org_ids))
            if (!organizations.count(id)) want.push_back(id);
        for (const auto& r :
             db::select_in(db::session_query(db), "SELECT id, name, org_type FROM organizations", "id", want))
            organizations.emplace(r.get<db::Uuid>(0), GraphOrganization{r.get<db::Uuid>(0).str(), r.get<std::string>(1),
                                                                        r.opt<std::string>(2)});
    }
    // Tells whether the person has a node, new or from an earlier link, so that the caller adds an
    // edge only when its start exists.
    bool person_node_for(const db::Uuid& id) {
        if (person_nodes.count(id)) return true;
        auto it = persons.find(id);
        if (it == persons.end()) return false;
        nodes.push_back(person_node(it->second));
        person_nodes.insert(id);
        ++person_count;
        return true;
    }
    void org_node_for(const db::Uuid& id) {
        if (org_nodes.count(id)) return;
        auto it = organizations.find(id);
        if (it == organizations.end()) return;
        nodes.push_back(organization_node(it->second));
        org_nodes.insert(id);
        ++org_count;
    }
};

}  // namespace

GraphJson build_graph(db::Session& db, const GraphFilters& f) {
    GraphBuilder g(db);

    std::string sql = "SELECT person_id, organization_id, relationship, role, is_current FROM person_organizations";
    // Conditions and parameters are appended in pairs, because the "?" marks are bound by
    // position. With a kind and a focus organization the text ends "WHERE relationship = ? AND
    // organization_id = ? LIMIT ?", and the parameters follow in that order.
    std::vector<std::string> where;
    db::Params params;
    if (f.relationship_type) {
        where.push_back("relationship = ?");
        params.emplace_back(*f.relationship_type);
    }
    if (f.focus_person) {
        where.push_back("person_id = ?");
        params.emplace_back(*f.focus_person);
    }
    if (f.focus_org) {
        where.push_back("organization_id = ?");
        params.emplace_back(*f.focus_org);
    }
    if (!where.empty()) sql += " WHERE " + core::join(where, " AND ");
    sql += " LIMIT ?";
    // Has to be the last parameter, as LIMIT holds the last placeholder.
    params.emplace_back(f.limit);
    const auto links = db.query(sql, params);

    std::vector<db::Uuid> person_ids, org_ids;
    for (const auto& r : links) {
        // person_id may be null in a link, organization_id is read as always present.
        if (auto p = r.opt<db::Uuid>(0)) person_ids.push_back(*p);
        org_ids.push_back(r.get<db::Uuid>(1));
    }
    // Loading everything before the first node is built lets the loop below emit in link order
    // without a query per link.
    g.load(person_ids, org_ids);
    for (const auto& r : links) {
        const auto person = r.opt<db::Uuid>(0);
        const auto org = r.get<db::Uuid>(1);
        // `person` is tested before it is dereferenced. A link without a person, or with one that
        // has no row, still shows its organization as a node but gets no edge.
        const bool has_person_node = person && g.person_node_for(*person);
        g.org_node_for(org);
        if (has_person_node)
            g.edges.push_back(person_organization_edge(person->str(), org.str(),
                                                       {r.get<std::string>(2), r.opt<std::string>(3), r.get<bool>(4)}));
    }

    // Second pass: of the filters only the focus organization and the limit apply here; the kind
    // and the focus person do not narrow these links.
    std::string org_sql =
        "SELECT from_organization_id, to_organization_id, relationship_type, year, notes FROM "
        "organization_relationships";
    db::Params org_params;
    if (f.focus_org) {
        org_sql += " WHERE from_organization_id = ? OR to_organization_id = ?";
        // The same id twice, once for each end of the link, so that relations pointing to the
        // organization are found as well as those leaving it.
        org_params = {*f.focus_org, *f.focus_org};
    }
    org_sql += " LIMIT ?";
    org_params.emplace_back(f.limit);
    const auto org_links = db.query(org_sql, org_params);
    std::vector<db::Uuid> ends;
    for (const auto& r : org_links) {
        ends.push_back(r.get<db::Uuid>(0));
        ends.push_back(r.get<db::Uuid>(1));
    }
    // Organizations met in the first pass are already in the map, so only the remaining ones are
    // queried.
    g.load({}, ends);
    for (const auto& r : org_links) {
        const auto from = r.get<db::Uuid>(0), to = r.get<db::Uuid>(1);
        g.org_node_for(from);
        g.org_node_for(to);
        g.edges.push_back(organization_edge(from.str(), to.str(),
                                            {r.get<std::string>(2), r.opt<long long>(3), r.opt<std::string>(4)}));
    }

    // Counted before the return expression moves `edges` away; read afterwards, the size would be
    // that of a moved-from value.
    const auto edge_count = static_cast<long long>(g.edges.size());
    return GraphJson{
        {"nodes", std::move(g.nodes)},
        {"edges", std::move(g.edges)},
        {"stats", GraphJson{{"person_count", g.person_count}, {"org_count", g.org_count}, {"edge_count", edge_count}}},
    };
}

}  // namespace qv::services
