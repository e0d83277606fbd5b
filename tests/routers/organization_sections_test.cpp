// The in-place sections of the organization page over HTTP on both
// databases: every view and edit fragment, the saves (links, investment
// profile, relationship status, classification, description, notes) and the
// office card.
#include <gtest/gtest.h>

#include "routers/organization_site.hpp"

using namespace qv;
using qv::testing::contains;
using qv::testing::Json;

namespace {

// The fixture adds just a path builder. The row builders, the requests and reload come from
// OrganizationSite, so a test writes rows through short sessions, calls the server, and reads the
// stored state back separately from the reply.
class OrganizationSections : public qv::testing::OrganizationSite {
protected:
    // The path stops before the section's name. Appending "/notes/view" or "/notes/edit" gives a
    // fragment, and "/notes" alone is the target of the save.
    std::string sections(const models::Organization& o) { return "/api/organizations/" + o.id.str() + "/sections"; }
};
QV_BOTH_DATABASES(OrganizationSections);

// Nine sections times two kinds gives 18 fragments. Each is asked for once with the existing
// organization and once with an unknown one, so a section that forgets the existence check shows
// up by name in the failure text.
TEST_P(OrganizationSections, EveryFragmentAnswersAndAMissingOrganizationIs404) {
    const auto o = org("Acme");
    const std::string names[] = {
        "description",         "notes",   "links",         "people", "related-orgs", "investment-profile",
        "relationship-status", "offices", "classification"};
    for (const auto& name : names)
        for (const char* kind : {"/edit", "/view"}) {
            auto res = get(sections(o) + "/" + name + kind);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200) << name << kind;
            // A new random UUID is well formed, so it gets past the parsing of the path and has to
            // fail in the lookup. That is the difference between this 404 and the 422 for "nope"
            // below.
            auto missing = get("/api/organizations/" + db::Uuid::new_v4().str() + "/sections/" + name + kind);
            EXPECT_EQ(missing->status, 404) << name << kind;
            EXPECT_EQ(detail(missing), "Organization not found");
        }
    EXPECT_EQ(get("/api/organizations/nope/sections/notes/view")->status, 422);
    // Six of the nine sections are saved as a whole with PUT; people, related organizations and
    // offices are changed row by row through other routes. The request carries an empty form, so
    // the missing organization has to be reported without any field being present.
    for (const auto& save :
         {"description", "notes", "links", "investment-profile", "relationship-status", "classification"})
        EXPECT_EQ(put("/api/organizations/" + db::Uuid::new_v4().str() + "/sections/" + save)->status, 404) << save;
}

TEST_P(OrganizationSections, TextSectionsStoreWhatIsSentAndEmptyClears) {
    // The notes start out filled, so the null found after the empty save shows a change and not
    // the initial state.
    const auto o = org("Acme", [](auto& x) { x.notes = "old"; });
    // The text carries blanks at both ends and markup to separate two rules: the column keeps
    // precisely what was sent, and escaping happens when the fragment is rendered. Escaping before
    // storing would escape the text a second time on display.
    auto res = put(sections(o) + "/description", {{"description", "  <b>Spaces</b> kept  "}});
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "&lt;b&gt;Spaces&lt;/b&gt; kept"));
    EXPECT_EQ(reload(o.id).description, std::optional<std::string>("  <b>Spaces</b> kept  "));
    // An empty field becomes null and not an empty string, so "no notes" has a single stored form.
    EXPECT_EQ(put(sections(o) + "/notes", {{"notes", ""}})->status, 200);
    EXPECT_EQ(reload(o.id).notes, std::nullopt);
}

TEST_P(OrganizationSections, LinksAreCompletedWithAScheme) {
    // Crunchbase is filled beforehand and left out of the requests below. The section is saved as
    // a whole, so the first save already clears it.
    const auto o = org("Acme", [](auto& x) { x.crunchbase = "https://cb/old"; });
    struct Case {
        std::string sent;
        std::optional<std::string> stored;
    } cases[] = {
        {"acme.com", "https://acme.com"},
        {"  acme.com  ", "https://acme.com"},
        {"http://acme.com", "http://acme.com"},
        {"https://acme.com/x", "https://acme.com/x"},
        {"HTTPS://acme.com", "HTTPS://acme.com"},  // the scheme in any letter case
        {"ftp://acme.com", "https://ftp://acme.com"},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    // All cases reuse one organization, so each save overwrites the value of the case before. The
    // empty text therefore follows a stored link and really has something to clear.
    for (const auto& c : cases) {
        auto res = put(sections(o) + "/links", {{"website", c.sent}});
        ASSERT_EQ(res->status, 200) << c.sent;
        const auto after = reload(o.id);
        EXPECT_EQ(after.website, c.stored) << c.sent;
        EXPECT_EQ(after.crunchbase, std::nullopt);  // left empty: cleared
    }
    EXPECT_EQ(put(sections(o) + "/links", {{"website", std::string(492, 'a') + ".com"}})->status,
              422);  // with https://: 504
}

TEST_P(OrganizationSections, InvestmentProfileJoinsCodesAndDropsZeros) {
    const auto o = org("Fund");
    // httplib::Params is a multimap, so the two investment_stages entries both travel and keep
    // their order, which is how several ticked boxes arrive. The other values each try one
    // conversion: a zero, an amount beyond 32 bits, an empty number, a plain year and a text with
    // outer blanks.
    auto res = put(sections(o) + "/investment-profile", {{"investment_stages", "seed"},
                                                         {"investment_stages", "series_a"},
                                                         {"investment_sectors", "fintech"},
                                                         {"check_size_min", "0"},
                                                         {"check_size_max", "5000000000"},
                                                         {"fund_size", ""},
                                                         {"current_fund_year", "2024"},
                                                         {"geographic_focus", "  Nordics  "},
                                                         {"current_fund_name", "Fund IV"}});
    ASSERT_EQ(res->status, 200);
    // The view shows the label of a stage, while the column below holds its code, series_a.
    EXPECT_TRUE(contains(res->body, "Series A"));
    auto after = reload(o.id);
    // Several codes share one text column, joined by a comma without a blank, in the order they
    // were sent.
    EXPECT_EQ(after.investment_stages, std::optional<std::string>("seed,series_a"));
    EXPECT_EQ(after.investment_sectors, std::optional<std::string>("fintech"));
    // A zero amount is stored as null, the same as the empty fund_size below, so both mean that
    // nothing was given.
    EXPECT_EQ(after.check_size_min, std::nullopt);
    // 5000000000 is larger than 4294967295, the highest unsigned 32-bit value. It survives only if
    // the form parser, the model and the column all work with 64 bits.
    EXPECT_EQ(after.check_size_max, std::optional<long long>(5000000000LL));
    EXPECT_EQ(after.fund_size, std::nullopt);
    EXPECT_EQ(after.current_fund_year, std::optional<long long>(2024));
    EXPECT_EQ(after.geographic_focus, std::optional<std::string>("Nordics"));
    // The edit form has to split the joined column again to tick its boxes: series_a was stored
    // and is ticked, growth was not.
    auto edit = get(sections(o) + "/investment-profile/edit");
    EXPECT_TRUE(contains(edit->body, "value=\"series_a\" checked"));
    EXPECT_FALSE(contains(edit->body, "value=\"growth\" checked"));
    // Each bad number is sent alone, so the 422 can be put down to that field. "1.5" starts with
    // valid digits, which means a parser that stops at the point and keeps the 1 would fail here.
    for (const char* bad : {"check_size_min", "current_fund_year"})
        EXPECT_EQ(put(sections(o) + "/investment-profile", {{bad, "1.5"}})->status, 422) << bad;
    // A save replaces the whole section.
    ASSERT_EQ(put(sections(o) + "/investment-profile", {})->status, 200);
    // The earlier copy is a snapshot from before the empty save, so the row is read again. Fields
    // absent from the form are cleared just like fields sent empty.
    after = reload(o.id);
    EXPECT_EQ(after.investment_stages, std::nullopt);
    EXPECT_EQ(after.current_fund_name, std::nullopt);
}

TEST_P(OrganizationSections, RelationshipStatusIsCreatedOnFirstSave) {
    const auto o = org("Acme");
    const auto ann = person("Ann Contact"), bob = person("Bob Intro");
    // Each call opens its own session and looks the row up again, so a check sees what the server
    // committed and not an object read before the request. The result is empty as long as the
    // organization has no status row.
    const auto status = [&] {
        auto s = session();
        return models::OrganizationRelationshipStatus::for_organization(s, o.id);
    };
    // No warmth is sent here. The missing row is created and takes "unknown" as its warmth, while
    // the notes are trimmed, unlike the description section, which keeps its blanks.
    auto res = put(sections(o) + "/relationship-status", {{"notes", "  first note  "}});
    ASSERT_EQ(res->status, 200);
    ASSERT_TRUE(status());
    EXPECT_EQ(status()->relationship_warmth, std::optional<std::string>("unknown"));
    EXPECT_EQ(status()->notes, std::optional<std::string>("first note"));
    EXPECT_TRUE(contains(res->body, "⚪ Unknown"));

    // The second save finds the row made by the first and replaces its contents, which the row
    // count at the end of the test confirms.
    res = put(sections(o) + "/relationship-status", {{"relationship_warmth", "hot"},
                                                     {"primary_contact_id", ann},
                                                     {"intro_available_via_id", bob},
                                                     {"next_followup_date", "2026-02-01"}});
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "🔥 Hot"));
    EXPECT_TRUE(contains(res->body, "Ann Contact"));
    EXPECT_EQ(status()->next_followup_date, db::parse_date("2026-02-01"));
    EXPECT_EQ(status()->notes, std::nullopt);  // left out: cleared
    auto edit = get(sections(o) + "/relationship-status/edit");
    // The chosen contact is written into the form as a selected option, so saving the form
    // unchanged sends the same id again. Other persons are found through the picker.
    EXPECT_TRUE(contains(edit->body, "<option value=\"" + ann + "\" selected>Ann Contact</option>"));
    EXPECT_TRUE(contains(edit->body, "data-picker=\"persons\""));

    // An empty warmth on an existing row clears it.
    ASSERT_EQ(put(sections(o) + "/relationship-status", {{"relationship_warmth", ""}})->status, 200);
    // An empty warmth on an existing row gives null. The "unknown" seen earlier belongs to the
    // creation of the row and is not put back by later saves.
    EXPECT_EQ(status()->relationship_warmth, std::nullopt);
    EXPECT_EQ(status()->primary_contact_id, std::nullopt);

    // The four refusals cover a malformed person id, a well-formed id without a person, a date
    // that is not written year first, and a warmth of 21 characters. Only the unknown person is a
    // 404; the others are errors in the form itself.
    struct Case {
        httplib::Params form;
        int status;
    } refused[] = {{{{"primary_contact_id", "nope"}}, 422},
                   {{{"primary_contact_id", db::Uuid::new_v4().str()}}, 404},
                   {{{"next_followup_date", "01/02/2026"}}, 422},
                   {{{"relationship_warmth", std::string(21, 'w')}}, 422}};
    for (const auto& c : refused) EXPECT_EQ(put(sections(o) + "/relationship-status", c.form)->status, c.status);
    // One row remains after three accepted and four refused saves: updates reuse the row and
    // refusals add none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_relationship_status"), 1);
}

TEST_P(OrganizationSections, RelationshipStatusViewShowsTheLatestDatedContact) {
    const auto o = org("Acme");
    const auto ann = person("Ann");
    // An interaction names a person and no organization. The employment row is what ties Ann's
    // contacts to Acme, and without it the view would have no date to show.
    employ(ann, o.id);
    // The rows are inserted as undated, latest, oldest. Taking the first or the last row inserted
    // would give the wrong answer, and the undated one must not win over a real date.
    interaction(ann, std::nullopt);
    interaction(ann, "2025-05-05");
    interaction(ann, "2024-01-01");
    auto res = get(sections(o) + "/relationship-status/view");
    EXPECT_TRUE(contains(res->body, "<span class=\"last-contacted\">2025-05-05</span>"));
}

TEST_P(OrganizationSections, OfficesAreAddedAsCardsAndDeletedWithinTheirOrganization) {
    const auto o = org("Acme"), other = org("Other");
    // The old headquarters is written directly as a row, so the post below is the first request
    // that has to move the flag.
    const auto old_hq = office(o.id, "Oslo", true);
    const auto path = "/api/organizations/" + o.id.str() + "/offices";
    // The city has outer blanks and markup. It is trimmed and stored raw, and it appears escaped
    // in the card, where the state follows it after a comma.
    auto res = post(path, {{"city", "  <i>Bergen</i>  "},
                           {"state", "Vestland"},
                           {"country", "Norway"},
                           {"address", "Bryggen 1"},
                           {"is_headquarters", "true"}});
    ASSERT_EQ(res->status, 200);
    // This is a reference into the reply held by res. Later replies go into variables of their
    // own, because assigning to res would leave the reference dangling for the id checks further
    // down.
    const auto& card = res->body;
    EXPECT_TRUE(
        contains(card, "<span class=\"font-medium text-quorvella-900\">&lt;i&gt;Bergen&lt;/i&gt;, Vestland</span>"));
    EXPECT_TRUE(contains(card, ">HQ</span>"));
    EXPECT_TRUE(contains(card, "<p class=\"text-sm text-quorvella-500\">Norway</p>"));
    EXPECT_TRUE(contains(card, "<p class=\"text-sm text-quorvella-600 mt-1\">Bryggen 1</p>"));
    EXPECT_TRUE(contains(card, "hx-confirm=\"Delete this office location?\""));
    EXPECT_TRUE(contains(card, "title=\"Delete office\""));
    auto s = session();
    // The old office is expected at index 0 and the new one at index 1, and the checks below
    // depend on that order.
    const auto offices = models::OrganizationOffice::for_organization(s, o.id);
    ASSERT_EQ(offices.size(), 2u);
    EXPECT_FALSE(offices[0].is_headquarters);  // the old headquarters lost its flag
    EXPECT_TRUE(offices[1].is_headquarters);
    EXPECT_EQ(offices[1].city, std::optional<std::string>("<i>Bergen</i>"));
    // No office_type was sent. The default is "regional" even for an office marked as
    // headquarters, so the two columns are independent.
    EXPECT_EQ(offices[1].office_type, "regional");
    const auto new_id = offices[1].id.str();
    // The new id is known only from the database. The element id, the delete address and the htmx
    // target must all carry it, otherwise the button would delete one office and swap out another
    // card.
    EXPECT_TRUE(contains(card, "id=\"office-" + new_id + "\""));
    EXPECT_TRUE(contains(card, "hx-delete=\"" + path + "/" + new_id + "\""));
    EXPECT_TRUE(contains(card, "hx-target=\"#office-" + new_id + "\""));

    // With just a city the card leaves out both the badge and the country line. The unusual
    // office_type is accepted, as it is free text and not checked against a list.
    auto plain = post(path, {{"city", "Tromsø"}, {"office_type", "anything goes"}});
    ASSERT_EQ(plain->status, 200);
    EXPECT_FALSE(contains(plain->body, ">HQ<"));
    EXPECT_FALSE(contains(plain->body, "text-quorvella-500"));
    // A missing city, an empty one and one made of blanks are refused alike, so the check applies
    // to the trimmed text.
    for (const httplib::Params& bad :
         {httplib::Params{}, httplib::Params{{"city", ""}}, httplib::Params{{"city", "  "}}})
        EXPECT_EQ(post(path, bad)->status, 422);
    // A JSON body is not this route's input.
    EXPECT_EQ(post_json(path, {{"city", "Json"}})->status, 422);

    // The office exists but belongs to Acme, so asking through the other organization's path must
    // not reach it. The lookup has to match both ids.
    auto wrong = del("/api/organizations/" + other.id.str() + "/offices/" + old_hq);
    EXPECT_EQ(wrong->status, 404);
    EXPECT_EQ(detail(wrong), "Office not found");
    auto gone = del(path + "/" + old_hq);
    EXPECT_EQ(gone->status, 200);
    // The empty body gives htmx nothing to put in place of the removed card.
    EXPECT_EQ(gone->body, "");
    // Oslo, Bergen and Tromsø were stored and Oslo was deleted, which leaves two. The refused
    // posts and the delete through the wrong organization changed nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_offices"), 2);
    EXPECT_TRUE(contains(get(sections(o) + "/offices/view")->body, "Tromsø"));
}

TEST_P(OrganizationSections, ClassificationKeepsTypesWithinTheirCategory) {
    // The ids are copied into these variables because the session and the models end with the
    // block below.
    long long cat = 0, other = 0, in_cat = 0, in_other = 0;
    {
        // Categories are inserted before the types, which need their ids. The commit makes all
        // four rows visible to the sessions the server opens for the requests.
        auto s = session();
        models::OrganizationCategory c1, c2;
        c1.code = c1.name = "investors";
        c2.code = c2.name = "companies";
        c1.insert(s);
        c2.insert(s);
        models::OrganizationType t1, t2;
        t1.category_id = c1.id;
        t1.code = t1.name = "vc";
        t1.profile_style = "vc_style";
        t2.category_id = c2.id;
        t2.code = t2.name = "saas";
        t1.insert(s);
        t2.insert(s);
        s.commit();
        cat = c1.id, other = c2.id, in_cat = t1.id, in_other = t2.id;
    }
    const auto o = org("Acme");
    const auto path = sections(o) + "/classification";
    auto ok = put(path, {{"category_id", std::to_string(cat)}, {"type_id", std::to_string(in_cat)}});
    ASSERT_EQ(ok->status, 200);
    EXPECT_TRUE(contains(ok->body, "investors"));
    // The message depends on what was sent. With a category, an unknown type and a type of another
    // category both count as not belonging to it; a type sent alone is reported as not existing.
    // An empty detail means that only the status is checked.
    struct Case {
        httplib::Params form;
        int status;
        std::string detail;
    } refused[] = {
        {{{"category_id", std::to_string(cat)}, {"type_id", std::to_string(in_other)}},
         400,
         "Type does not belong to selected category"},
        {{{"category_id", std::to_string(cat)}, {"type_id", "9999"}}, 400, "Type does not belong to selected category"},
        {{{"type_id", "9999"}}, 400, "Selected type does not exist"},
        {{{"category_id", "9999"}}, 400, "Selected category does not exist"},
        {{{"category_id", "x"}}, 422, ""},
    };
    for (const auto& c : refused) {
        auto res = put(path, c.form);
        EXPECT_EQ(res->status, c.status);
        if (!c.detail.empty()) EXPECT_EQ(detail(res), c.detail);
        // The valid pair saved at the start must still be there after each refusal. Both columns
        // are checked, because storing the category before the type is found to be wrong would
        // leave a half-changed pair.
        const auto after = reload(o.id);
        EXPECT_EQ(after.category_id, std::optional<long long>(cat));
        EXPECT_EQ(after.type_id, std::optional<long long>(in_cat));
    }
    auto edit = get(path + "/edit");
    EXPECT_TRUE(contains(edit->body, "<option value=\"" + std::to_string(in_cat) + "\" selected>vc</option>"));
    // A category alone clears the type; zeros clear both.
    ASSERT_EQ(put(path, {{"category_id", std::to_string(other)}})->status, 200);
    // The old type belongs to the first category, so keeping it under the new one would break the
    // rule that a type lies within its category.
    EXPECT_EQ(reload(o.id).type_id, std::nullopt);
    // Zero is read as "none chosen" and not looked up as an id; the id 9999 above was refused
    // because it was looked up.
    ASSERT_EQ(put(path, {{"category_id", "0"}, {"type_id", "0"}})->status, 200);
    EXPECT_EQ(reload(o.id).category_id, std::nullopt);
}

TEST_P(OrganizationSections, PeopleAndRelatedOrganizationEditorsUseTypeAheads) {
    const auto o = org("Acme"), b = org("Beta");
    const auto ann = person("Ann");
    // One row of each kind gives the editors something to show: the founder's own kind must come
    // out selected, while other kinds such as current_employee are offered unselected.
    affiliate(o.id, ann, "founder");
    link(o.id, b.id, "investor");
    auto people = get(sections(o) + "/people/edit");
    EXPECT_TRUE(contains(people->body, "data-picker=\"persons\""));
    EXPECT_TRUE(contains(people->body, "<option value=\"founder\" selected>Founder</option>"));
    EXPECT_TRUE(contains(people->body, "<option value=\"current_employee\">Current Employee</option>"));
    // The same fragment as the affiliation routes answer.
    auto added = post("/organizations/" + o.id.str() + "/affiliations", {{"person_name", "Solo"}});
    EXPECT_TRUE(contains(added->body, "data-picker=\"persons\""));
    EXPECT_TRUE(contains(added->body, "<option value=\"current_employee\">Current Employee</option>"));

    // Links have a direction, so the choice reads "Parent Company Of", seen from the organization
    // being edited. The linked organization itself is shown by name.
    auto related = get(sections(o) + "/related-orgs/edit");
    EXPECT_TRUE(contains(related->body, "data-picker=\"organizations\""));
    EXPECT_TRUE(contains(related->body, "<option value=\"parent_company\">Parent Company Of</option>"));
    EXPECT_TRUE(contains(related->body, ">Beta</a>"));
    auto view = get(sections(o) + "/people/view");
    EXPECT_TRUE(contains(view->body, "<h3>Founder</h3>"));
}

}  // namespace
