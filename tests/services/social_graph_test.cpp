/*
 * Checks the JSON for the nodes and edges of a graph of people and organizations, built from plain
 * records with no database or server. Some checks compare the whole dump(), which fixes the order
 * of the keys as well as their values, while the tables check single fields over several kinds of
 * link. Nodes and edges meet in the id prefixes: the from and to of an edge must equal the ids of
 * the nodes it joins.
 */
#include "services/social_graph.hpp"

#include <gtest/gtest.h>

namespace qv::services {
namespace {

// The prefix comes from the function called and not from the id, so P becomes person_ in one test
// and org_ in another, where it stands for a second organization.
const std::string P = "11111111-1111-4111-8111-111111111111";
const std::string O = "22222222-2222-4222-8222-222222222222";

TEST(SocialGraph, NodesCarryTheirExactProperties) {
    EXPECT_EQ(
        person_node({P, "Ann Lee", "Partner"}).dump(),
        R"({"id":"person_)" + P +
            R"(","label":"Ann Lee","group":"person","title":"Ann Lee\nPartner\nClick to view profile",)"
            R"("shape":"dot","size":15,"color":{"background":"#3B82F6","border":"#1E40AF","highlight":{"background":"#60A5FA","border":"#1E40AF"}},)"
            R"("font":{"color":"#1F2937"},"url":"/people/)" +
            P + R"("})");
    // Without a position the second line of the title stays but is empty, hence the two newlines
    // after the name.
    EXPECT_EQ(person_node({P, "Ann Lee", std::nullopt})["title"], "Ann Lee\n\nClick to view profile");
    EXPECT_EQ(
        organization_node({O, "Acme", "investment_firm"}).dump(),
        R"({"id":"org_)" + O +
            R"(","label":"Acme","group":"organization","title":"Acme\nInvestment Firm\nClick to view profile",)"
            R"("shape":"square","size":20,"color":{"background":"#10B981","border":"#065F46","highlight":{"background":"#34D399","border":"#065F46"}},)"
            R"("font":{"color":"#1F2937"},"url":"/organizations/)" +
            O + R"("})");
    EXPECT_EQ(organization_node({O, "Acme", std::nullopt})["title"], "Acme\n\nClick to view profile");
}

TEST(SocialGraph, PersonOrganizationEdges) {
    struct Case {
        GraphPersonLink link;
        std::string label, title, color;
    };
    // A role goes into the label in parentheses and into the title as its own line. An empty role
    // gives the same as none, so the connection case shows neither. The flag picks the last title
    // line, Current or Past.
    const Case cases[] = {
        {{"key_person", "CFO", true}, "Key Person (CFO)", "Key Person\nRole: CFO\nCurrent", "#EF4444"},
        {{"connection", "", false}, "Connection", "Connection\nPast", "#F59E0B"},
        {{"contact_at", std::nullopt, true}, "Contact At", "Contact At\nCurrent", "#06B6D4"},
        {{"peer_history", std::nullopt, true}, "Peer History", "Peer History\nCurrent", "#8B5CF6"},
        {{"board_member", std::nullopt, true}, "Board Member", "Board Member\nCurrent", "#6B7280"},
    };
    for (const auto& c : cases) {
        auto e = person_organization_edge(P, O, c.link);
        EXPECT_EQ(e["label"], c.label);
        EXPECT_EQ(e["title"], c.title);
        EXPECT_EQ(e["color"].dump(), R"({"color":")" + c.color + R"(","highlight":")" + c.color + R"("})");
    }
    // Here roundness is 0.1 and there are no width or dashes keys, unlike the edge between two
    // organizations, which has both and a roundness of 0.2.
    EXPECT_EQ(
        person_organization_edge(P, O, {"key_person", std::nullopt, true}).dump(),
        R"({"from":"person_)" + P + R"(","to":"org_)" + O +
            R"(","label":"Key Person",)"
            R"("color":{"color":"#EF4444","highlight":"#EF4444"},"arrows":{"to":{"enabled":true,"scaleFactor":0.5}},)"
            R"("smooth":{"type":"curvedCW","roundness":0.1},"title":"Key Person\nCurrent"})");
}

TEST(SocialGraph, OrganizationEdges) {
    struct Case {
        GraphOrgLink link;
        std::string label, title, color;
    };
    // The year shows in label and title, the notes in the title alone, and a part without a value
    // is dropped: 2001 without notes gives a title of two lines.
    const Case cases[] = {
        {{"invested_in", 2019, "Series A"},
         "Invested In (2019)",
         "Invested In\nYear: 2019\nNotes: Series A",
         "#F59E0B"},
        {{"acquired_by", 0, ""}, "Acquired By", "Acquired By", "#EF4444"},  // year 0 counts as none
        {{"competitor", std::nullopt, std::nullopt}, "Competitor", "Competitor", "#6B7280"},
        {{"investor", std::nullopt, "<b>note</b>"}, "Investor", "Investor\nNotes: <b>note</b>", "#6B7280"},
        {{"spun_off_from", 2001, std::nullopt}, "Spun Off From (2001)", "Spun Off From\nYear: 2001", "#EC4899"},
        {{"joint_venture", std::nullopt, std::nullopt}, "Joint Venture", "Joint Venture", "#6B7280"},  // any text
    };
    for (const auto& c : cases) {
        auto e = organization_edge(O, P, c.link);
        EXPECT_EQ(e["label"], c.label);
        EXPECT_EQ(e["title"], c.title);
        EXPECT_EQ(e["color"]["color"], c.color);
    }
    EXPECT_EQ(
        organization_edge(O, P, {"partner", std::nullopt, std::nullopt}).dump(),
        R"({"from":"org_)" + O + R"(","to":"org_)" + P +
            R"(","label":"Partner",)"
            R"("color":{"color":"#14B8A6","highlight":"#14B8A6"},"arrows":{"to":{"enabled":true,"scaleFactor":0.5}},)"
            R"("smooth":{"type":"curvedCW","roundness":0.2},"width":2,"dashes":false,"title":"Partner"})");
}

}  // namespace
}  // namespace qv::services
