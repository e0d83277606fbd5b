// The social graph's page and JSON through a real server, on both databases.
#include <gtest/gtest.h>

#include "models/organization.hpp"
#include "models/person.hpp"
#include "routers/graph.hpp"
#include "support/router_test.hpp"

using namespace qv;
using nlohmann::json;

namespace {

// Fills the database through short sessions of its own and reads the graph back over HTTP. Every
// helper for links commits before it returns, so the server's session can see the rows.
class GraphRoutes : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override { app.include(routers::graph_router()); }

    db::Uuid person(const std::string& name, std::optional<std::string> title = std::nullopt) {
        auto s = session();
        return qv::testing::make_person(s, name, [&](models::Person& p) { p.title = title; });
    }
    db::Uuid org(const std::string& name, const std::string& type = "company") {
        auto s = session();
        return qv::testing::make_organization(s, name, [&](models::Organization& o) { o.org_type = type; });
    }
    // Without a person the row carries only a name, which is the kind of link that cannot become
    // an edge.
    void link(std::optional<db::Uuid> p, const db::Uuid& o, const std::string& kind,
              std::optional<std::string> role = {}, bool current = true) {
        auto s = session();
        models::PersonOrganization l;
        l.person_id = p;
        if (!p) l.person_name = "Name Only";
        l.organization_id = o;
        l.relationship = kind;
        l.role = std::move(role);
        l.is_current = current;
        l.insert(s);
        s.commit();
    }
    void org_link(const db::Uuid& from, const db::Uuid& to, const std::string& kind,
                  std::optional<long long> year = {}) {
        auto s = session();
        models::OrganizationRelationship r;
        r.from_organization_id = from;
        r.to_organization_id = to;
        r.relationship_type = kind;
        r.year = year;
        r.insert(s);
        s.commit();
    }
    // Returns JSON null when there is no reply. The checks are non-fatal because gtest's ASSERT
    // macros need a function that returns void.
    json data(const std::string& query = "") {
        auto res = http().Get("/graph/data" + query);
        EXPECT_TRUE(res);
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200) << query << ": " << res->body;
        return json::parse(res->body);
    }
    // Keeps the order of the reply, so comparing the result checks the order of the nodes as well
    // as their presence.
    static std::vector<std::string> node_ids(const json& doc) {
        std::vector<std::string> out;
        for (const auto& n : doc["nodes"]) out.push_back(n["id"]);
        return out;
    }
    static std::vector<std::string> edge_labels(const json& doc) {
        std::vector<std::string> out;
        for (const auto& e : doc["edges"]) out.push_back(e["label"]);
        return out;
    }
};
QV_BOTH_DATABASES(GraphRoutes);

TEST_P(GraphRoutes, EmptyDatabaseAndThePage) {
    // Compares the raw text, which also fixes the order of the keys and requires empty arrays
    // instead of null.
    EXPECT_EQ(http().Get("/graph/data")->body,
              R"({"nodes":[],"edges":[],"stats":{"person_count":0,"org_count":0,"edge_count":0}})");
    // The focus value is a percent-encoded script tag. It must come back escaped inside the
    // attribute, while the known relationship type is preselected in the filter.
    auto res = http().Get("/graph?relationship_type=key_person&focus_person=%3Cscript%3E");
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_NE(res->body.find("<title>Social Graph</title>"), std::string::npos);
    EXPECT_NE(res->body.find(R"(<option value="key_person" selected>Key Person</option>)"), std::string::npos);
    EXPECT_NE(res->body.find(R"(data-focus-person="&lt;script&gt;")"), std::string::npos);
    EXPECT_NE(res->body.find("/static/vendor/vis-network.min.js"), std::string::npos);
}

// Builds one small graph and reads it unfiltered, then through each filter. Person links are
// handled first and links between organizations second; nodes appear in the order in which the
// links first meet them.
TEST_P(GraphRoutes, NodesEdgesAndFilters) {
    const auto ann = person("Ann Lee", "Partner");
    const auto bo = person("<img src=x onerror=alert(1)>");
    const auto acme = org("Acme", "investment_firm"), globex = org("Globex"), initech = org("Initech");
    link(ann, acme, "key_person", "CFO");
    // An empty role adds no parentheses to the label, and the ended link gets "Past" in its hover
    // text.
    link(ann, globex, "connection", "", false);
    link(std::nullopt, initech, "contact_at");  // a name-only link
    link(bo, acme, "advisor");
    org_link(acme, initech, "invested_in", 2019);
    org_link(globex, acme, "competitor");

    auto doc = data();
    const auto p = [](const db::Uuid& id) { return "person_" + id.str(); };
    const auto o = [](const db::Uuid& id) { return "org_" + id.str(); };
    // Initech stands before the second person because the name-only link, third in line, already
    // brings in its organization.
    EXPECT_EQ(node_ids(doc), (std::vector<std::string>{p(ann), o(acme), o(globex), o(initech), p(bo)}));
    EXPECT_EQ(edge_labels(doc), (std::vector<std::string>{"Key Person (CFO)", "Connection", "Advisor",
                                                          "Invested In (2019)", "Competitor"}));
    // Six links were stored but only five are edges: the name-only link has no person node to
    // start from.
    EXPECT_EQ(doc["stats"], (json{{"person_count", 2}, {"org_count", 3}, {"edge_count", 5}}));
    EXPECT_EQ(doc["nodes"][0]["title"], "Ann Lee\nPartner\nClick to view profile");
    // The stored type investment_firm is shown as words with capitals.
    EXPECT_EQ(doc["nodes"][1]["title"], "Acme\nInvestment Firm\nClick to view profile");
    EXPECT_EQ(doc["nodes"][4]["label"], "<img src=x onerror=alert(1)>");  // data as stored; the page draws it as text
    EXPECT_EQ(doc["edges"][1]["title"], "Connection\nPast");
    // Index 4 is the competitor link, the last of the second pass.
    EXPECT_EQ(doc["edges"][4]["color"]["color"], "#6B7280");

    struct Case {
        std::string query;
        std::vector<std::string> labels;
    };
    // A focus on a person narrows only the person links, so an unknown person still leaves both
    // organization links. A focus on an organization narrows both kinds: Globex keeps one of each,
    // and an unknown organization leaves nothing. The limit counts for each kind separately, so a
    // limit of 1 gives two edges.
    const Case cases[] = {
        // The kind filter keeps every organization-to-organization link.
        {"?relationship_type=key_person", {"Key Person (CFO)", "Invested In (2019)", "Competitor"}},
        // An unknown kind and a malformed focus are ignored.
        {"?relationship_type=best_friend",
         {"Key Person (CFO)", "Connection", "Advisor", "Invested In (2019)", "Competitor"}},
        {"?focus_person=nobody", {"Key Person (CFO)", "Connection", "Advisor", "Invested In (2019)", "Competitor"}},
        {"?focus_person=" + bo.str(), {"Advisor", "Invested In (2019)", "Competitor"}},
        {"?focus_org=" + globex.str(), {"Connection", "Competitor"}},
        {"?focus_person=" + db::Uuid::new_v4().str(), {"Invested In (2019)", "Competitor"}},
        {"?focus_org=" + db::Uuid::new_v4().str(), {}},
        {"?limit=1", {"Key Person (CFO)", "Invested In (2019)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(edge_labels(data(c.query)), c.labels) << c.query;
    // A focus organization's node comes once, though both passes meet it.
    doc = data("?focus_org=" + acme.str());
    // Acme's person links come first and bring in Ann, Acme and Bo; its organization links then
    // add Initech and Globex.
    EXPECT_EQ(node_ids(doc), (std::vector<std::string>{p(ann), o(acme), p(bo), o(initech), o(globex)}));

    // Zero, 2001 and text are refused with 422, unlike an unknown kind or a malformed focus, which
    // are ignored.
    for (const char* bad : {"?limit=0", "?limit=2001", "?limit=abc"})
        EXPECT_EQ(http().Get(std::string("/graph/data") + bad)->status, 422) << bad;
}

}  // namespace
