// The /organizations pages over HTTP on both databases: the list and its
// fragment (filters, letter, sort, paging, bounds), batch delete, the merge
// page and the merge, the forms, the detail page and its widgets (people,
// tags, logo, links between organizations).
#include <gtest/gtest.h>

#include <set>

#include "routers/organization_site.hpp"

using namespace qv;
using qv::testing::contains;
using qv::testing::Json;
using qv::testing::org_row_ids;

namespace {

// Nothing is added to the base, but the suite needs a type of its own to be registered for both
// databases under its own name.
class OrganizationPages : public qv::testing::OrganizationSite {};
QV_BOTH_DATABASES(OrganizationPages);

// The caller has to commit. Code and name are the same text, so a test can look for the code in a
// page that shows the name. The id is filled in by the insert.
long long add_category(db::Session& s, const std::string& code) {
    models::OrganizationCategory c;
    c.code = code;
    c.name = code;
    c.insert(s);
    return c.id;
}
// The category must have been inserted before, as its id is stored here. An inactive type stays in
// the table but is no longer offered on the list page.
long long add_type(db::Session& s, long long category, const std::string& code, bool active = true) {
    models::OrganizationType t;
    t.category_id = category;
    t.code = code;
    t.name = code;
    t.is_active = active;
    t.insert(s);
    return t.id;
}

// ------------------------------------------------------------------ list

TEST_P(OrganizationPages, ListQueryBoundsAnswer422) {
    // The accepted page size runs from 1 to 250, so 250 passes and 251 is refused. The page number
    // has a lower bound of 1 but no upper bound at 99999999: a page beyond the last is an empty
    // page and not an error.
    struct Case {
        const char* query;
        int status;
    } cases[] = {{"per_page=250", 200}, {"per_page=1", 200}, {"per_page=251", 422},
                 {"per_page=0", 422},   {"per_page=x", 422}, {"page=0", 422},
                 {"page=-1", 422},      {"page=1.5", 422},   {"page=99999999", 200}};
    for (const auto& c : cases)
        for (const char* path : {"/organizations?", "/organizations/table?"}) {
            // The full page and the table fragment take the same query, so both have to apply the
            // same bounds.
            auto res = get(std::string(path) + c.query);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.status) << path << c.query;
        }
}

TEST_P(OrganizationPages, AnEmptyDatabaseListsNothing) {
    auto res = get("/organizations");
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "0 organization(s)"));
    // No rows means zero pages, while the current page stays at the 1 that was asked for by
    // default. The text must come out without a division or a clamp going wrong on an empty table.
    EXPECT_TRUE(contains(res->body, "Page 1 of 0"));
    EXPECT_TRUE(org_row_ids(res->body).empty());
}

TEST_P(OrganizationPages, FixedPathsAnswerBeforeTheOrganizationIdRoutes) {
    // Both words could also be read as an organization id in the path. As ids they would be
    // refused as malformed, like "not-a-uuid" below, so the 200 shows that the fixed route was
    // matched first.
    for (const char* path : {"/organizations/table", "/organizations/new"}) EXPECT_EQ(get(path)->status, 200) << path;
    EXPECT_EQ(get("/organizations/merge")->status, 422);  // its own answer: ids missing
    EXPECT_EQ(get("/organizations/not-a-uuid")->status, 422);
    // The id is well formed but unknown, so the answer comes from the lookup and is a 404.
    EXPECT_EQ(get("/organizations/" + db::Uuid::new_v4().str())->status, 404);
    EXPECT_EQ(detail(get("/organizations/" + db::Uuid::new_v4().str())), "Organization not found");
}

TEST_P(OrganizationPages, FiltersReachTheQueryThroughThePageAndTheFragment) {
    long long cat = 0, other_cat = 0, fund = 0, bank_type = 0;
    {
        // The block ends with a commit before the organizations are made, because each org() call
        // opens another session and refers to these categories and types.
        auto s = session();
        cat = add_category(s, "investors");
        other_cat = add_category(s, "companies");
        fund = add_type(s, cat, "vc_fund");
        bank_type = add_type(s, other_cat, "bank");
        s.commit();
    }
    // The four organizations are chosen so that each filter separates them. "Tech" stands in
    // Acme's name, in Blue Ocean's description and in Zed's notes but nowhere in Beta; the one
    // percent sign is in Beta's category; and the ranks are 3, 1 and 2, with none set for Zed.
    const auto acme = org("Acme Technologies", [&](auto& o) {
                          o.org_type = core::OrgType::company;
                          o.category_id = cat;
                          o.type_id = fund;
                          o.priority_rank = 3;
                      }).id.str();
    const auto beta = org("Beta Bank", [&](auto& o) {
                          o.org_type = core::OrgType::bank;
                          o.category = "Finance 100%";
                          o.category_id = other_cat;
                          o.type_id = bank_type;
                          o.priority_rank = 1;
                      }).id.str();
    const auto blue = org("Blue Ocean", [](auto& o) {
                          o.description = "Deep TECH research";
                          o.priority_rank = 2;
                      }).id.str();
    const auto zed = org("Zed Partners", [](auto& o) { o.notes = "Met them at the tech day"; }).id.str();
    const auto t1 = tag("Portfolio", "Firm Category"), t2 = tag("Warm", "Company Category");
    // Acme carries both tags and Blue Ocean just the first. Asking for both with "and" therefore
    // gives Acme alone, while the looser match gives the two of them.
    tag_org(db::Uuid::from_string(acme), t1);
    tag_org(db::Uuid::from_string(acme), t2);
    tag_org(db::Uuid::from_string(blue), t1);

    // The expected ids are compared in page order, so each case checks the sorting as well. An
    // unusable filter value (a category of 0 or abc, a letter "bb" or "1") means no filter and
    // gives all four rows, while a usable value that matches nothing, such as category
    // 99999999999, gives none. Malformed tag ids are dropped one by one from a list. With two rows
    // per page the name order splits into Acme and Beta, then Blue and Zed, which is page 2.
    struct Case {
        std::string query;
        std::vector<std::string> expected;  // in page order
    } cases[] = {
        {"", {acme, beta, blue, zed}},
        {"sort_order=DESC", {zed, blue, beta, acme}},
        {"sort_by=priority_rank", {zed, beta, blue, acme}},  // 0, 1, 2, 3
        {"sort_by=nonsense", {acme, beta, blue, zed}},
        {"q=TECH", {acme, blue, zed}},  // name, description, notes; any case
        {"q=tec", {acme, blue, zed}},   // the trigram index and LIKE agree
        {"q=te", {acme, blue, zed}},
        {"q=%25", {beta}},  // "%" is a character, not a wildcard
        {"q=100%25", {beta}},
        {"q=_", {}},
        {"q=%20bank", {beta}},  // untrimmed: the blank belongs to the text
        {"q=%20acme", {}},
        {"org_type=bank", {beta}},
        {"org_type=BANK", {acme, beta, blue, zed}},  // no OrgType value: no filter
        {"category_id=" + std::to_string(cat), {acme}},
        {"category_id=%20" + std::to_string(other_cat) + "%20", {beta}},
        {"category_id=0", {acme, beta, blue, zed}},
        {"category_id=abc", {acme, beta, blue, zed}},
        {"category_id=99999999999", {}},
        {"type_id=" + std::to_string(fund), {acme}},
        {"tag_ids=" + t1 + "," + t2 + "&tag_logic=and", {acme}},
        {"tag_ids=" + t1 + "," + t2 + "&tag_logic=AND", {acme, blue}},  // only exactly "and" means all
        {"tag_ids=" + t1 + "," + t2, {acme, blue}},
        {"tag_ids=nonsense," + t2, {acme}},
        {"tag_ids=nonsense&tag_id=" + t2, {acme, beta, blue, zed}},  // tag_id not consulted then
        {"tag_id=" + t2, {acme}},
        {"letter=b", {beta, blue}},
        {"letter=B", {beta, blue}},
        {"letter=%C5%81", {}},  // Ł: a letter, no name starts with it
        {"letter=bb", {acme, beta, blue, zed}},
        {"letter=1", {acme, beta, blue, zed}},
        {"letter=b&sort_order=desc", {blue, beta}},
        {"per_page=2&page=2", {blue, zed}},
        {"per_page=2&page=3", {}},
    };
    // Each query goes to the page and to the fragment htmx loads, and both must list the same rows
    // in the same order.
    for (const auto& c : cases)
        for (const char* path : {"/organizations?", "/organizations/table?"}) {
            auto res = get(path + c.query);
            ASSERT_TRUE(res);
            ASSERT_EQ(res->status, 200) << path << c.query;
            EXPECT_EQ(org_row_ids(res->body), c.expected) << path << c.query;
        }
    // A page past the last keeps the true counts.
    auto past = get("/organizations/table?per_page=2&page=3");
    // Four rows at two per page make two pages. Page 3 has no rows to take a total from, so the
    // counts must not depend on the rows returned.
    EXPECT_TRUE(contains(past->body, "4 organization(s)"));
    EXPECT_TRUE(contains(past->body, "Page 3 of 2"));
}

TEST_P(OrganizationPages, TheLetterMatchesEitherCaseOnBothDatabases) {
    // One name starts with a capital, one with a small letter, and one with a letter outside
    // ASCII, so folding only a to z is not enough.
    const auto upper = org("Bravo").id.str(), lower = org("bravo two").id.str(), polish = org("łódź works").id.str();
    org("Alpha");
    for (const char* letter : {"b", "B"}) {
        auto ids = org_row_ids(get(std::string("/organizations/table?letter=") + letter)->body);
        // The ids are compared as sets because this test is about which rows match, and not about
        // how a database orders capitals against small letters.
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{upper, lower})) << letter;
    }
    // The two values are the UTF-8 bytes of the capital and the small letter, percent-encoded.
    // Both must find the name that begins with the small one, which needs case folding for letters
    // beyond ASCII.
    for (const char* letter : {"%C5%81", "%C5%82"})  // Ł and ł
        EXPECT_EQ(org_row_ids(get(std::string("/organizations/table?letter=") + letter)->body),
                  std::vector<std::string>{polish});
}

TEST_P(OrganizationPages, ThePageOffersOrganizationTagsAndActiveClassification) {
    long long cat = 0;
    {
        auto s = session();
        cat = add_category(s, "investors");
        add_type(s, cat, "vc_fund");
        // The second type is inactive. It belongs to the same category as the active one, so its
        // absence from the page can be due only to the flag.
        add_type(s, cat, "retired_kind", false);
        s.commit();
    }
    const auto a = org("Alpha");
    // Both tags are of an organization category, but just this one gets attached. The page is
    // expected to offer tags in use and to leave out the one that is merely defined.
    const auto used = tag("Used on an organization", "Firm Category");
    tag("Only defined", "Firm Category");
    tag_org(a.id, used);
    // Alpha has no category, so the filters leave no rows. The choices still have to appear, which
    // means they are not gathered from the rows found.
    auto res = get("/organizations?tag_ids=" + used + "&org_type=bank&q=x&category_id=" + std::to_string(cat));
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "Used on an organization"));
    EXPECT_FALSE(contains(res->body, "Only defined"));
    EXPECT_TRUE(contains(res->body, "vc_fund"));
    // The search is for the name between two tags, as an option would show it.
    EXPECT_FALSE(contains(res->body, ">retired_kind<"));
    EXPECT_TRUE(contains(res->body, "<option value=\"" + used + "\" selected>"));  // the tag chooser holds it
    EXPECT_TRUE(contains(res->body, "<option value=\"bank\" selected>"));
}

// ------------------------------------------------------------------ batch delete

TEST_P(OrganizationPages, BatchDeleteSkipsMalformedAndUnknownIdentifiers) {
    // Two organizations exist and the request names one of them, together with a text that is no
    // UUID and an id without a row. The other organization must survive.
    const auto a = org("A"), b = org("B");
    auto res =
        post_json("/organizations/batch/delete", {{"ids", {a.id.str(), "not-a-uuid", db::Uuid::new_v4().str()}}});
    ASSERT_EQ(res->status, 200);
    // The count is of rows deleted and not of ids sent, so three ids give 1. Json keeps the order
    // of its keys, so the comparison also fixes their order in the reply.
    EXPECT_EQ(Json::parse(res->body), (Json{{"success", true}, {"deleted_count", 1}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 1);
    // The four bodies have the wrong shape: no object, no ids, ids that are no list, and an entry
    // that is no string. These refuse the whole request, while a string that is no UUID is
    // skipped.
    for (const char* body : {"[]", "{}", "{\"ids\": \"x\"}", "{\"ids\": [1]}"})
        EXPECT_EQ(http().Post("/organizations/batch/delete", body, "application/json")->status, 422) << body;
    EXPECT_TRUE(reload(b.id).name == "B");
}

TEST_P(OrganizationPages, DeletingRemovesTheLogoFileAfterTheCommit) {
    const auto a = org("Logo Co"), b = org("Other Co");
    // Real uploads are used so that there is a stored path and a file on disk for each
    // organization, one for each way of deleting.
    ASSERT_EQ(upload("/organizations/" + a.id.str() + "/logo", "a.png", "PNGDATA")->status, 200);
    ASSERT_EQ(upload("/organizations/" + b.id.str() + "/logo", "b.png", "PNGDATA")->status, 200);
    // The paths are read before the deletes, as the rows that hold them are gone afterwards.
    const auto logo_a = *reload(a.id).logo, logo_b = *reload(b.id).logo;
    // The column holds a web path. Dropping "/static/uploads/" leaves the part below the upload
    // folder, so "/static/uploads/org_logos/x.png" becomes org_logos/x.png in there.
    const auto file = [&](const std::string& url) {
        return uploads() / url.substr(std::string("/static/uploads/").size());
    };
    // Seeing the file first gives the later check its meaning; a wrong path would also "not
    // exist".
    ASSERT_TRUE(std::filesystem::exists(file(logo_a)));

    auto res = del("/organizations/" + a.id.str());
    // The client does not follow the redirect, so the 303 itself and its target can be checked.
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/organizations?message=Organization deleted");
    EXPECT_FALSE(std::filesystem::exists(file(logo_a)));
    // The batch route has to remove the files as well, not just the rows.
    EXPECT_EQ(post_json("/organizations/batch/delete", {{"ids", {b.id.str()}}})->status, 200);
    EXPECT_FALSE(std::filesystem::exists(file(logo_b)));
    EXPECT_EQ(del("/organizations/" + a.id.str())->status, 404);
}

// ------------------------------------------------------------------ merge

TEST_P(OrganizationPages, MergePageTakesCommaSeparatedIds) {
    // The list mixes two real ids with a blank after the comma, a word that is no UUID and an id
    // without a row. The last two are passed over, and the two that remain are enough for the
    // page.
    const auto a = org("Alpha"), b = org("Beta");
    auto res =
        get("/organizations/merge?ids=" + a.id.str() + ",%20" + b.id.str() + ",junk," + db::Uuid::new_v4().str());
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "<title>Merge Organizations</title>"));
    // Both names are in the page, with Alpha ahead of Beta, for ids sent in that order.
    EXPECT_LT(res->body.find(">Alpha<"), res->body.find(">Beta<"));
    // A missing parameter is a 422, but a list with fewer than two usable organizations is a 400.
    // Repeating one id does not help, since the same organization counts once.
    struct Case {
        std::string query;
        int status;
    } cases[] = {{"", 422},
                 {"?ids=" + a.id.str(), 400},
                 {"?ids=" + a.id.str() + "," + a.id.str(), 400},
                 {"?ids=" + a.id.str() + ",junk", 400},
                 {"?ids=" + b.id.str() + "," + a.id.str(), 200}};
    for (const auto& c : cases) EXPECT_EQ(get("/organizations/merge" + c.query)->status, c.status) << c.query;
    EXPECT_EQ(detail(get("/organizations/merge?ids=" + a.id.str())),
              "At least 2 valid organizations required for merge");
}

TEST_P(OrganizationPages, MergeRefusesBadFormsAndChangesNothing) {
    const auto a = org("Alpha"), b = org("Beta");
    const auto A = a.id.str(), B = b.id.str();
    // The same UUID written in capitals names the same organization. Comparing the ids as text
    // would miss that and let an organization be merged into itself, which would end in its
    // deletion.
    std::string upper = A;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // and char may be signed.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Missing fields give a 422. A malformed id refuses the form even when a valid one stands
    // beside it, unlike an unknown but well-formed merge id, which is skipped. Once the kept
    // organization has been taken out of the list, an empty list is refused too.
    struct Case {
        httplib::Params form;
        int status;
        std::string detail;
    } cases[] = {
        {{{"merge_ids", B}}, 422, ""},
        {{{"keep_id", A}}, 422, ""},
        {{{"keep_id", "nope"}, {"merge_ids", B}}, 400, "Invalid UUID format"},
        {{{"keep_id", A}, {"merge_ids", B}, {"merge_ids", "nope"}}, 400, "Invalid UUID format"},
        {{{"keep_id", A}, {"merge_ids", upper}}, 400, "No organizations to merge"},
        {{{"keep_id", A}, {"merge_ids", A}}, 400, "No organizations to merge"},
        {{{"keep_id", db::Uuid::new_v4().str()}, {"merge_ids", B}}, 404, "Target organization not found"},
    };
    for (const auto& c : cases) {
        // All cases use the same two organizations. A case that merged them in spite of its error
        // would also disturb the ones after it.
        auto res = post("/organizations/merge/execute", c.form);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (!c.detail.empty()) EXPECT_EQ(detail(res), c.detail);
    }
    // One count at the end covers all the refusals: both rows are still there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 2);
}

TEST_P(OrganizationPages, MergeNotesFollowTheChoiceAndCombineRule) {
    // Each case gives the notes of both organizations, whether the merged one's notes are picked,
    // and the combine field. Picked and combined, "kept" and "merged" are joined with a line of
    // dashes between them; if one side is null, the other is taken alone. Picked without
    // combining, the merged value replaces the kept one even when it is null.
    struct Case {
        std::optional<std::string> kept_notes, merged_notes;
        bool pick_notes;
        std::string combine;
        std::optional<std::string> expected;
    } cases[] = {
        {"kept", "merged", true, "true", "kept\n\n---\n\nmerged"},
        {"kept", std::nullopt, true, "true", "kept"},  // combining never wipes the kept notes
        {std::nullopt, "merged", true, "true", "merged"},
        {"kept", "merged", true, "", "merged"},
        {"kept", std::nullopt, true, "", std::nullopt},
        {"kept", "merged", true, "TRUE", "merged"},  // exactly "true"
        {"kept", "merged", false, "true", "kept"},   // not picked: the kept value stays
    };
    // Each case makes a new pair. The names repeat from case to case, which does no harm because
    // the requests go by id.
    for (const auto& c : cases) {
        const auto a = org("Kept", [&](auto& o) { o.notes = c.kept_notes; });
        const auto b = org("Merged", [&](auto& o) { o.notes = c.merged_notes; });
        httplib::Params form{{"keep_id", a.id.str()}, {"merge_ids", b.id.str()}};
        // The value of a field_ entry is the id of the organization whose column is wanted, and
        // not the text itself.
        if (c.pick_notes) form.emplace("field_notes", b.id.str());
        // An empty text in the case means that the field is left out of the form altogether.
        if (!c.combine.empty()) form.emplace("combine_notes", c.combine);
        auto res = post("/organizations/merge/execute", form);
        ASSERT_EQ(res->status, 200) << res->body;
        // The kept organization is read again from the database, and the failure text shows both
        // original notes to identify the case.
        EXPECT_EQ(reload(a.id).notes, c.expected)
            << c.kept_notes.value_or("-") << " / " << c.merged_notes.value_or("-");
    }
}

TEST_P(OrganizationPages, MergeTakesPickedColumnsFromTheChosenOrganizationOnly) {
    // Alpha has a website and a rank but no description or crunchbase link, so values taken over
    // and values left alone can be told apart after the merge.
    const auto a = org("Alpha", [](auto& o) {
        o.website = "https://alpha.example";
        o.priority_rank = 1;
    });
    const auto b = org("Beta", [](auto& o) {
        o.org_type = core::OrgType::bank;
        o.category = "Banking";
        o.description = "B desc";
        o.website = "https://beta.example";
        o.crunchbase = "https://cb/beta";
        o.priority_rank = 7;
    });
    // Beta has a description as well. Picking Gamma's shows that each column follows its own
    // choice and that the first merged organization does not win by default.
    const auto c = org("Gamma", [](auto& o) { o.description = "G desc"; });
    // This organization exists but is not part of the merge, so its website must not be taken
    // although the id is valid.
    const auto outsider = org("Outsider", [](auto& o) { o.website = "https://outsider.example"; });
    // The kept id is also among the merge_ids and has to be dropped from the list, otherwise it
    // would be deleted with the others. That is why merged_count is 2 and not 3. A pick that names
    // the kept organization leaves the column as it is: the rank stays 1 although Beta has 7.
    auto res = post("/organizations/merge/execute", {{"keep_id", a.id.str()},
                                                     {"merge_ids", b.id.str()},
                                                     {"merge_ids", c.id.str()},
                                                     {"merge_ids", a.id.str()},
                                                     {"field_name", b.id.str()},
                                                     {"field_org_type", b.id.str()},
                                                     {"field_category", b.id.str()},
                                                     {"field_description", c.id.str()},
                                                     {"field_website", outsider.id.str()},  // not merged: ignored
                                                     {"field_crunchbase", "junk"},
                                                     {"field_priority_rank", a.id.str()}});
    ASSERT_EQ(res->status, 200) << res->body;
    const auto body = Json::parse(res->body);
    // The keys are collected in the order they stand in the body, which ordered_json preserves, so
    // the shape of the reply is fixed along with its names.
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "redirect_url", "merged_count", "tags_transferred",
                                              "people_transferred", "refs_transferred"}));
    EXPECT_EQ(body["redirect_url"], "/organizations/" + a.id.str());
    EXPECT_EQ(body["merged_count"], 2);
    const auto kept = reload(a.id);
    // Even the name follows the pick: the row keeps Alpha's id but is now called Beta.
    EXPECT_EQ(kept.name, "Beta");
    EXPECT_EQ(kept.org_type.str(), "bank");
    EXPECT_EQ(kept.category, std::optional<std::string>("Banking"));
    EXPECT_EQ(kept.description, std::optional<std::string>("G desc"));
    // The pick named the outsider and is ignored, so Alpha's own value stays.
    EXPECT_EQ(kept.website, std::optional<std::string>("https://alpha.example"));
    // "junk" is no id, so the pick is ignored. The column stays null although Beta has a link
    // there.
    EXPECT_EQ(kept.crunchbase, std::nullopt);
    EXPECT_EQ(kept.priority_rank, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 2);  // the kept one and the outsider
}

// Every row a merged organization had is still there afterwards, on the kept
// one, apart from what would repeat a row the kept one has.
TEST_P(OrganizationPages, MergeLosesNothing) {
    // Three organizations are needed: the kept one, the merged one, and a third that both have
    // links to, so that moving a link can produce a repeat.
    const auto a = org("Kept", [](auto& o) { o.notes = "A notes"; });
    const auto b = org("Merged", [](auto& o) { o.notes = "B notes"; });
    const auto c = org("Other");
    const auto A = a.id, B = b.id;
    const auto p = person("Pat Founder"), q = person("Quinn Advisor"), r = person("Robin Staff");
    affiliate(A, p, "founder");
    affiliate(B, p, "founder");                               // repeats A's: goes with B
    affiliate(B, q, "advisor");                               // moves
    affiliate(B, std::nullopt, "contact_at", "Just A Name");  // moves
    // Robin is employed at the merged organization and has the one interaction. After the merge it
    // must count for the kept one, though the interaction row itself does not change.
    employ(r, B);
    employ(p, A);
    interaction(r, "2025-01-02");
    // One tag is on both organizations and one on the merged one alone. Moving the shared tag
    // would repeat it, so just one tag is transferred.
    const auto shared = tag("Shared", "Firm Category"), own = tag("Own", "Firm Category");
    tag_org(A, shared);
    tag_org(B, shared);
    tag_org(B, own);
    office(A, "Oslo", true);
    office(B, "Bergen", true);  // the kept headquarters wins
    office(B, "Tromsø");
    link(B, c.id, "investor");
    link(c.id, B, "partner");
    link(A, c.id, "investor");  // B's investor link to C repeats it
    link(B, A, "competitor");   // would join A to itself
    {
        // The kept organization has no status row of its own, so this one can move over without a
        // clash.
        auto s = session();
        models::OrganizationRelationshipStatus st;
        st.organization_id = B;
        st.notes = "status of B";
        st.insert(s);
        // A person relationship that names B as its context.
        models::PersonRelationship pr;
        // This row joins two persons and merely mentions the organization. It is easy to overlook
        // in a merge, and deleting the organization without moving it would lose the context.
        pr.person_id = db::Uuid::from_string(p);
        pr.related_person_id = db::Uuid::from_string(q);
        pr.context_organization_id = B;
        pr.insert(s);
        s.commit();
    }
    const auto rows = [&](const std::string& sql) { return count(sql); };
    // The totals are taken before the merge: four affiliations, two employments, three offices,
    // one interaction, three persons and two tags. Employment is counted where an organization is
    // set, so a merge that only detached the persons would be noticed.
    const long long affiliations = rows("SELECT COUNT(*) FROM person_organizations"),
                    employment = rows("SELECT COUNT(*) FROM person_employment WHERE organization_id IS NOT NULL"),
                    offices = rows("SELECT COUNT(*) FROM organization_offices"),
                    interactions = rows("SELECT COUNT(*) FROM interactions"),
                    persons = rows("SELECT COUNT(*) FROM persons"), tags = rows("SELECT COUNT(*) FROM tags");

    auto res =
        post("/organizations/merge/execute",
             {{"keep_id", A.str()}, {"merge_ids", B.str()}, {"field_notes", B.str()}, {"combine_notes", "true"}});
    ASSERT_EQ(res->status, 200) << res->body;
    const auto body = Json::parse(res->body);
    EXPECT_EQ(body["merged_count"], 1);
    // The tag carried by the merged organization alone is counted; the shared one was there
    // already.
    EXPECT_EQ(body["tags_transferred"], 1);
    // Quinn's affiliation and the one that is just a name move. Pat's founder row repeats an
    // existing one and is not counted.
    EXPECT_EQ(body["people_transferred"], 2);
    // 1 employment row, 2 offices, 1 link (C → B), the status, the relationship context.
    EXPECT_EQ(body["refs_transferred"], 6);

    EXPECT_EQ(rows("SELECT COUNT(*) FROM organizations"), 2);
    // Of the four affiliations, one is gone: the repeated founder row.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM person_organizations"), affiliations - 1);
    // The three are Pat as founder, Quinn as advisor, and the name without a person.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_organizations WHERE organization_id = ?", {A}), 3);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM person_organizations WHERE organization_id = ? AND relationship = 'founder'", {A}),
        1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM person_employment WHERE organization_id IS NOT NULL"), employment);
    // Pat was employed here before, and Robin's row has moved over.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_employment WHERE organization_id = ?", {A}), 2);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM organization_offices"), offices);
    // Both organizations had a headquarters, and moving the offices unchanged would leave two.
    // Bergen keeps its row but loses the flag, as the next check on Oslo confirms.
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_offices WHERE organization_id = ? AND is_headquarters", {A}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_offices WHERE city = 'Oslo' AND is_headquarters"), 1);
    // The shared tag and the moved one, each once.
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_tags WHERE organization_id = ?", {A}), 2);
    // There were four links. The investor link from the merged organization repeats one the kept
    // organization has, and the competitor link would point at itself, so both go; the partner
    // link from the third organization moves.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM organization_relationships"), 2);  // A → C investor, C → A partner
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_relationships WHERE from_organization_id = ? AND "
                    "to_organization_id = ?",
                    {c.id, A}),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_relationship_status WHERE organization_id = ?", {A}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_relationships WHERE context_organization_id = ?", {A}), 1);
    // Interactions, persons and tags do not belong to an organization, so a merge must leave their
    // numbers as they were.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM interactions"), interactions);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM persons"), persons);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM tags"), tags);
    EXPECT_EQ(reload(A).notes, std::optional<std::string>("A notes\n\n---\n\nB notes"));
    // The kept organization's page shows its new people and the employee's interaction.
    auto page = get("/organizations/" + A.str());
    // The page is requested as a last check that the moved rows are found by the queries behind
    // it, and not just present in the tables.
    EXPECT_TRUE(contains(page->body, "Quinn Advisor"));
    EXPECT_TRUE(contains(page->body, "Just A Name"));
    EXPECT_TRUE(contains(page->body, "<span class=\"interaction-count\">1</span>"));
}

TEST_P(OrganizationPages, MergeSkipsMissingAndRepeatedIdentifiers) {
    // The list holds an unknown id and the same valid id twice. The unknown one is skipped and the
    // repeat counts once, so the merge succeeds with a count of 1.
    const auto a = org("A"), b = org("B");
    auto res = post("/organizations/merge/execute", {{"keep_id", a.id.str()},
                                                     {"merge_ids", db::Uuid::new_v4().str()},
                                                     {"merge_ids", b.id.str()},
                                                     {"merge_ids", b.id.str()}});
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(Json::parse(res->body)["merged_count"], 1);
}

// ------------------------------------------------------------------ forms

TEST_P(OrganizationPages, CreateAndUpdateCheckTheClassification) {
    // Two categories with one type each are enough for a matching pair, a mismatched pair and a
    // type without its category.
    long long cat = 0, other = 0, in_cat = 0, in_other = 0;
    {
        auto s = session();
        cat = add_category(s, "c1");
        other = add_category(s, "c2");
        in_cat = add_type(s, cat, "t1");
        in_other = add_type(s, other, "t2");
        s.commit();
    }
    // A category is looked up when it is given, and a type sent with one must belong to it. A type
    // alone is accepted as long as it exists, and zeros mean that nothing was chosen. The name is
    // required and an empty one does not count. An org_type outside the known values is refused
    // here, while the list filter ignores it.
    struct Case {
        httplib::Params form;
        int status;
        std::string detail;
    } cases[] = {
        {{{"name", "Ok"}, {"category_id", std::to_string(cat)}, {"type_id", std::to_string(in_cat)}}, 303, ""},
        {{{"name", "Mismatch"}, {"category_id", std::to_string(cat)}, {"type_id", std::to_string(in_other)}},
         400,
         "Selected type does not belong to the selected category"},
        {{{"name", "Missing type"}, {"category_id", std::to_string(cat)}, {"type_id", "999"}},
         400,
         "Selected type does not belong to the selected category"},
        {{{"name", "Type alone"}, {"type_id", std::to_string(in_other)}}, 303, ""},
        {{{"name", "Zero"}, {"category_id", "0"}, {"type_id", "0"}}, 303, ""},
        {{{"name", "Unknown category"}, {"category_id", "999"}}, 400, "Selected category does not exist"},
        {{{"name", "Unknown type"}, {"type_id", "999"}}, 400, "Selected type does not exist"},
        {{{"name", ""}}, 422, ""},
        {{{"org_type", "bank"}}, 422, ""},
        {{{"name", "Bad rank"}, {"priority_rank", "1.5"}}, 422, ""},
        {{{"name", "Bad type"}, {"org_type", "charity"}}, 422, ""},
        {{{"name", "Bad category id"}, {"category_id", "x"}}, 422, ""},
    };
    for (const auto& c : cases) {
        // The number is taken again for each case, because the accepted forms add rows along the
        // way.
        const auto before = count("SELECT COUNT(*) FROM organizations");
        auto res = post("/organizations", c.form);
        ASSERT_TRUE(res);
        // The fields of a form are sorted by key, so the first value is not always the name: with
        // a category_id present, that id labels the failure.
        EXPECT_EQ(res->status, c.status) << c.form.begin()->second << ": " << res->body;
        if (!c.detail.empty()) EXPECT_EQ(detail(res), c.detail);
        // An accepted form adds one row and a refused one none, so a check that fails after the
        // insert would be caught.
        EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), before + (c.status == 303 ? 1 : 0));
    }
    // The zeros must end up as null. Stored as 0 they would point to a category and a type that do
    // not exist.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM organizations WHERE name = 'Zero' AND category_id IS NULL AND type_id IS NULL"), 1);
}

TEST_P(OrganizationPages, UpdateReplacesEveryFormColumn) {
    long long cat = 0;
    {
        auto s = session();
        cat = add_category(s, "c1");
        s.commit();
    }
    // The columns are filled with values that differ from the defaults, so that a column the
    // update leaves out would show its old value.
    const auto a = org("Before", [&](auto& o) {
        o.org_type = core::OrgType::bank;
        o.priority_rank = 5;
        o.category_id = cat;
        o.website = "https://before.example";
        o.linkedin_url = "https://linkedin/before";  // no form field: kept
    });
    // The form carries two fields. The absent ones are not left alone but reset: the kind to
    // "other", the rank to 0, and the category and the website to null. A caller therefore has to
    // send the full form each time.
    auto res = put("/organizations/" + a.id.str(), {{"name", "After"}, {"notes", "n"}});
    ASSERT_EQ(res->status, 303);
    // The redirect leads back to the organization's page and carries the message in the query.
    EXPECT_EQ(res->get_header_value("Location"), "/organizations/" + a.id.str() + "?message=Organization updated");
    const auto after = reload(a.id);
    EXPECT_EQ(after.name, "After");
    EXPECT_EQ(after.org_type.str(), "other");
    EXPECT_EQ(after.priority_rank, 0);
    EXPECT_EQ(after.category_id, std::nullopt);
    EXPECT_EQ(after.website, std::nullopt);
    EXPECT_EQ(after.notes, std::optional<std::string>("n"));
    // The form has no field for this column, so resetting it would lose a value the user could
    // neither see nor send.
    EXPECT_EQ(after.linkedin_url, std::optional<std::string>("https://linkedin/before"));
    EXPECT_EQ(put("/organizations/" + db::Uuid::new_v4().str(), {{"name", "x"}})->status, 404);
    auto edit = get("/organizations/" + a.id.str() + "/edit");
    ASSERT_EQ(edit->status, 200);
    // The title shows the new name, so the edit form reads the updated row.
    EXPECT_TRUE(contains(edit->body, "<title>Edit After</title>"));
}

// ------------------------------------------------------------------ detail page

TEST_P(OrganizationPages, DetailShowsPeopleByKindAndTheInteractionsOfItsEmployees) {
    const auto o = org("Acme");
    // Ann and Bob will be employed here, while Cal is merely affiliated. The interaction figures
    // are expected to cover the first two.
    const auto ann = person("Ann Employee"), bob = person("Bob Employee"), cal = person("Cal Linked");
    affiliate(o.id, cal, "founder");
    affiliate(o.id, std::nullopt, "legacy_kind", "Old Friend");  // a stored kind that is no member
    employ(ann, o.id);
    employ(bob, o.id);
    // The rows are inserted oldest first with the undated one in between, so the order on the page
    // must come from sorting. Cal's interaction has the latest date of all and would show up at
    // once as the last contact if it were counted.
    interaction(ann, "2024-03-01", "older");
    interaction(ann, "2025-06-01", "newest");
    interaction(ann, std::nullopt, "undated");
    interaction(bob, "2025-01-01", "bobs note");
    interaction(cal, "2026-01-01", "only linked: not counted");
    auto res = get("/organizations/" + o.id.str());
    ASSERT_EQ(res->status, 200);
    const auto& html = res->body;
    EXPECT_TRUE(contains(html, "<title>Acme</title>"));
    EXPECT_TRUE(contains(html, "<h3>Founder</h3>"));
    // The heading for an unknown kind is made from the stored text: "legacy_kind" becomes "Legacy
    // Kind". Such a row stays visible instead of being dropped.
    EXPECT_TRUE(contains(html, "<h3>Legacy Kind</h3>"));
    EXPECT_TRUE(contains(html, "Old Friend"));
    // Ann has three, the undated one included, and Bob has one, which makes 4.
    EXPECT_TRUE(contains(html, "<span class=\"interaction-count\">4</span>"));
    EXPECT_TRUE(contains(html, "last on 2025-06-01"));
    // Ann's three against Bob's one decide who is named, and the figure in brackets is her share
    // of the total.
    EXPECT_TRUE(contains(html, "most often with <a href=\"/people/" + ann + "\">Ann Employee</a> (3)"));
    EXPECT_FALSE(contains(html, "only linked: not counted"));
    // Newest first, the undated one last.
    EXPECT_LT(html.find("newest"), html.find("bobs note"));
    EXPECT_LT(html.find("bobs note"), html.find("older"));
    EXPECT_LT(html.find("older"), html.find("undated"));

    // Cal has an interaction and is linked to this organization as well. The count of 0 shows
    // again that an affiliation alone does not bring a person's interactions in.
    const auto lonely = org("No employees");
    affiliate(lonely.id, cal, "advisor");
    auto none = get("/organizations/" + lonely.id.str());
    EXPECT_TRUE(contains(none->body, "<span class=\"interaction-count\">0</span>"));
    EXPECT_TRUE(contains(none->body, "No interactions with people employed here."));
}

// ------------------------------------------------------------------ people

TEST_P(OrganizationPages, AffiliationsAreAddedUpdatedAndRemoved) {
    const auto o = org("Acme");
    const auto path = "/organizations/" + o.id.str() + "/affiliations";
    const auto ann = person("Ann");
    // The cases build on each other: the first stores contact_at in place of the unknown kind, so
    // the second, which asks for contact_at openly, is a repeat. The same person may have several
    // kinds here, and a name without a person is checked for repeats in the same way.
    struct Case {
        httplib::Params form;
        int status;
        std::string detail;
    } cases[] = {
        {{{"person_id", ann}, {"relationship", "not_a_kind"}}, 200, ""},  // stored as contact_at
        {{{"person_id", ann}, {"relationship", "contact_at"}}, 400, "This affiliation already exists"},
        {{{"person_id", ann}, {"relationship", "founder"}, {"person_name", "ignored"}}, 200, ""},
        {{{"person_name", "Name Only"}, {"relationship", "advisor"}, {"is_current", "no"}}, 200, ""},
        {{{"person_name", "Name Only"}, {"relationship", "advisor"}}, 400, "This affiliation already exists"},
        {{{"person_id", "nope"}}, 400, "Invalid person ID"},
        {{{"person_id", db::Uuid::new_v4().str()}}, 404, "Person not found"},
        {{{"role", "x"}}, 400, "Either person_id or person_name is required"},
        {{{"person_name", "X"}, {"is_current", "maybe"}}, 422, ""},
    };
    for (const auto& c : cases) {
        auto res = post(path, c.form);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (!c.detail.empty()) EXPECT_EQ(detail(res), c.detail);
        // A successful reply is the whole people section, so the page can swap it in at once.
        if (c.status == 200) EXPECT_TRUE(contains(res->body, "id=\"section-people\""));
    }
    // Both the organization and the person id are wrong. The message shows that the organization
    // is checked first.
    EXPECT_EQ(detail(post("/organizations/" + db::Uuid::new_v4().str() + "/affiliations", {{"person_id", "nope"}})),
              "Organization not found");
    auto s = session();
    auto rows = models::PersonOrganization::for_organizations(s, std::vector<db::Uuid>{o.id});
    // Three of the nine forms were accepted. The checks below expect the rows in the order they
    // were added.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].relationship.str(), "contact_at");
    // No is_current was sent for this row, so it defaults to true; the "no" in the fourth form
    // gives false.
    EXPECT_TRUE(rows[0].is_current);
    EXPECT_EQ(rows[1].person_name, std::nullopt);  // a linked affiliation stores no name
    EXPECT_EQ(rows[2].person_name, std::optional<std::string>("Name Only"));
    EXPECT_FALSE(rows[2].is_current);

    // Update: another kind the person already has here is refused; the rest is replaced.
    const auto first = rows[0].id.str();
    // Ann already has the founder kind through the second row, so changing the first one to it
    // would repeat that affiliation.
    EXPECT_EQ(put(path + "/" + first, {{"relationship", "founder"}})->status, 400);
    // An unknown kind again falls back to contact_at, which is what this row already has. The
    // check for repeats must leave out the row being edited, or saving it with its own kind would
    // be refused.
    auto res = put(path + "/" + first, {{"relationship", "bogus"}, {"role", "Partner"}, {"is_current", "false"}});
    ASSERT_EQ(res->status, 200);
    // The rows read earlier are copies from before the update, so the row is looked up again.
    auto updated = *models::PersonOrganization::find(s, rows[0].id);
    EXPECT_EQ(updated.relationship.str(), "contact_at");
    EXPECT_EQ(updated.role, std::optional<std::string>("Partner"));
    EXPECT_FALSE(updated.is_current);

    // Another organization's path does not reach the row.
    const auto other = org("Other");
    // httplib::Result can be moved but not copied, so the replies are pushed one at a time; an
    // initializer list would need copies.
    std::vector<httplib::Result> misses;
    misses.push_back(put("/organizations/" + other.id.str() + "/affiliations/" + first, {}));
    misses.push_back(del("/organizations/" + other.id.str() + "/affiliations/" + first));
    misses.push_back(del("/organizations/" + db::Uuid::new_v4().str() + "/affiliations/" + first));
    // The three requests miss for different reasons, an organization that does not own the row and
    // one that does not exist, yet the answer is the same: the row is looked up by both ids
    // together.
    for (const auto& r : misses) {
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(detail(r), "Affiliation not found");
    }
    EXPECT_EQ(del(path + "/" + first)->status, 200);
    // Three were stored and one was deleted. The attempts through other organizations removed
    // nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_organizations"), 2);
}

// ------------------------------------------------------------------ tags

TEST_P(OrganizationPages, TagWidgetAddsAndRemovesAndOffersOrganizationTags) {
    const auto o = org("Acme");
    // Two tags have an organization category and the third has none. The third is therefore no tag
    // the widget would suggest, though it can still be attached by its id.
    const auto firm = tag("Fund", "Firm Category"), company = tag("Startup", "Company Category"),
               people = tag("Friend");
    // The path ends with a slash so that a tag's id can be appended. The widget uses the same text
    // with "{id}" at the end as the address its picker fills in.
    const auto base = "/organizations/" + o.id.str() + "/tags/";
    auto widget = post(base + firm);
    ASSERT_EQ(widget->status, 200);
    EXPECT_TRUE(contains(widget->body, "hx-delete=\"/organizations/" + o.id.str() + "/tags/" + firm + "\""));
    // A type-ahead over the organization tags adds the others; it lists none of them.
    EXPECT_TRUE(contains(widget->body, R"(data-picker="tags" data-picker-kind="organizations" data-picker-action=")" +
                                           base + R"({id}" data-picker-target="#org-tag-widget")"));
    // The other tags stay out of the markup, so the size of the widget does not depend on how many
    // tags are defined.
    EXPECT_FALSE(contains(widget->body, company));
    EXPECT_FALSE(contains(widget->body, "Friend"));
    EXPECT_EQ(post(base + firm)->status, 200);    // carried already: nothing changes
    EXPECT_EQ(post(base + people)->status, 200);  // any tag can be attached by id
    // Three posts succeeded but one was a repeat, so two rows are stored.
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_tags"), 2);
    // The second delete finds nothing to remove and still answers 200. Attaching and detaching can
    // both be repeated without an error.
    EXPECT_EQ(del(base + firm)->status, 200);
    EXPECT_EQ(del(base + firm)->status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_tags"), 1);
    // The two unknown ids are told apart by their messages: a missing tag is named as such, and so
    // is a missing organization.
    EXPECT_EQ(detail(post(base + db::Uuid::new_v4().str())), "Tag not found");
    EXPECT_EQ(detail(post("/organizations/" + db::Uuid::new_v4().str() + "/tags/" + firm)), "Organization not found");
}

// ------------------------------------------------------------------ logo

TEST_P(OrganizationPages, LogoUploadsCheckTheNameAndTheSize) {
    const auto o = org("Acme");
    const auto path = "/organizations/" + o.id.str() + "/logo";
    // The limit is 5 × 1024 × 1024 = 5242880 bytes. A file of just this size is accepted and one
    // byte more is refused.
    const std::string limit(5242880, 'x');
    // For an accepted upload the extension is what the stored name must end with; for a refused
    // one the detail is the message. The content is one character long except where the size
    // matters, so no case depends on real image data.
    struct Case {
        std::string filename;
        std::string content;
        int status;
        std::string detail;
        std::string extension;
    } cases[] = {
        {"logo.PNG", "p", 200, "", ".png"},
        {"photo.jpeg", "j", 200, "", ".jpeg"},
        {"exact.webp", limit, 200, "", ".webp"},
        {"vector.svg", "s", 400, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp", ""},
        {"noext", "s", 400, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp", ""},
        {"big.gif", limit + "x", 400, "File too large. Maximum size: 5MB", ""},
    };
    // This holds the last accepted logo. It is empty until the first upload succeeds, and refused
    // uploads leave it alone.
    std::optional<std::string> previous;
    for (const auto& c : cases) {
        auto res = upload(path, c.filename, c.content);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.filename;
        const auto logo = reload(o.id).logo;
        // A refusal must leave the column as it was, so the checks on files are skipped here. The
        // accepted cases come first, which means there is a logo to lose.
        if (c.status != 200) {
            EXPECT_EQ(detail(res), c.detail);
            EXPECT_EQ(logo, previous) << "a refused upload keeps the logo";
            continue;
        }
        ASSERT_TRUE(logo);
        // The stored name is 32 hexadecimal digits and not the name sent, so two uploads called
        // logo.png do not collide. Only the extension is taken over, in lower case: "logo.PNG"
        // ends in ".png".
        static const std::regex name("/static/uploads/org_logos/[0-9a-f]{32}(\\.[a-z]+)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*logo, m, name)) << *logo;
        EXPECT_EQ(m[1].str(), c.extension);
        EXPECT_TRUE(contains(res->body, *logo));
        if (previous)  // the old file goes once the new one is committed
            EXPECT_FALSE(std::filesystem::exists(uploads() / previous->substr(16)));
        // "/static/uploads/" is 16 characters long, so substr(16) leaves the path below the upload
        // folder. The content is compared in full, including the file at the size limit.
        EXPECT_EQ(qv::testing::read_file(uploads() / logo->substr(16)), c.content);
        previous = logo;
    }
    // Three uploads were accepted and each replaced the one before, so one file is left. This also
    // shows that the refused ones left nothing on disk.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(uploads() / "org_logos"),
                            std::filesystem::directory_iterator()),
              1);
    // The form has a part, but not one named "file", so the required field is missing.
    EXPECT_EQ(http().Post(path, httplib::MultipartFormDataItems{{"other", "x", "", ""}})->status, 422);
    EXPECT_EQ(del(path)->status, 200);
    EXPECT_FALSE(reload(o.id).logo);
    // The path was kept in the test because the column is already empty at this point; the file
    // has to go together with it.
    EXPECT_FALSE(std::filesystem::exists(uploads() / previous->substr(16)));
}

TEST_P(OrganizationPages, ALogoOutsideTheLogoFolderIsNeverDeleted) {
    // The file stands for a picture that belongs to another part of the application but lies under
    // the same upload folder.
    qv::testing::write_file(uploads() / "profile_pictures" / "keep.png", "keep");
    // The logo column is set directly to a path no logo upload would produce. Replacing the logo
    // must drop the reference and leave the file itself.
    const auto o = org("Acme", [](auto& x) { x.logo = "/static/uploads/profile_pictures/keep.png"; });
    ASSERT_EQ(upload("/organizations/" + o.id.str() + "/logo", "new.png", "n")->status, 200);
    EXPECT_TRUE(std::filesystem::exists(uploads() / "profile_pictures" / "keep.png"));
    // This path begins with the logo folder and then leaves it through "..". Comparing just the
    // beginning of the text would accept it, so the test asks for the file to survive here too.
    const auto p = org("Beta", [](auto& x) { x.logo = "/static/uploads/org_logos/../profile_pictures/keep.png"; });
    EXPECT_EQ(del("/organizations/" + p.id.str() + "/logo")->status, 200);
    EXPECT_TRUE(std::filesystem::exists(uploads() / "profile_pictures" / "keep.png"));
}

// ------------------------------------------------------------------ links between organizations

TEST_P(OrganizationPages, LinksAreStoredOnceAndEditedFromTheirSource) {
    const auto a = org("Alpha"), b = org("Beta");
    // The links have a direction and the test acts from both ends, so both ids are needed as text
    // for the paths.
    const auto A = a.id.str(), B = b.id.str();
    const auto add = "/organizations/" + A + "/org-relationships";
    // The second case repeats the first and is refused although its year and notes differ: source,
    // target and kind decide what counts as the same link. Another kind to the same target is
    // allowed. Unlike the kind of an affiliation, an unknown kind of link is refused and not
    // replaced.
    struct Case {
        httplib::Params form;
        int status;
        std::string detail;
    } cases[] = {
        {{{"target_org_id", B}, {"relationship_type", "investor"}, {"year", "2019"}, {"notes", "seed"}}, 200, ""},
        {{{"target_org_id", B}, {"relationship_type", "investor"}}, 400, "This relationship already exists"},
        {{{"target_org_id", B}, {"relationship_type", "partner"}}, 200, ""},
        {{{"target_org_id", A}, {"relationship_type", "partner"}}, 400, "Cannot create relationship with self"},
        {{{"target_org_id", "nope"}, {"relationship_type", "partner"}}, 400, "Invalid target organization ID"},
        {{{"target_org_id", db::Uuid::new_v4().str()}, {"relationship_type", "partner"}},
         404,
         "Target organization not found"},
        {{{"target_org_id", B}, {"relationship_type", "friend"}}, 400, "Invalid relationship type"},
        {{{"target_org_id", B}}, 422, ""},
        {{{"target_org_id", B}, {"relationship_type", "acquired"}, {"year", "soon"}}, 422, ""},
    };
    for (const auto& c : cases) {
        auto res = post(add, c.form);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (!c.detail.empty()) EXPECT_EQ(detail(res), c.detail);
    }
    // Two forms were accepted, investor and partner, and the refused ones stored nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_relationships"), 2);
    // One link of this kind exists, so the kind is enough to find its id, which the replies above
    // do not give directly.
    const auto investor =
        session().scalar<std::string>("SELECT id FROM organization_relationships WHERE relationship_type = 'investor'");

    // B sees it among its incoming links, can delete it, cannot edit it.
    auto page_b = get("/organizations/" + B);
    EXPECT_TRUE(contains(page_b->body, "Linked from others"));
    auto view_a = get("/api/organizations/" + A + "/sections/related-orgs/view");
    EXPECT_TRUE(contains(view_a->body, "<h3>Investor</h3>"));
    // The link is visible from Beta, but its kind describes it as seen from Alpha. Changing it
    // through Beta's path is answered as if the link did not exist.
    auto edit_from_b =
        put("/organizations/" + B + "/org-relationships/" + investor, {{"relationship_type", "partner"}});
    EXPECT_EQ(edit_from_b->status, 404);
    EXPECT_EQ(detail(edit_from_b), "Relationship not found");
    EXPECT_EQ(put("/organizations/" + A + "/org-relationships/" + investor, {{"relationship_type", "partner"}})->status,
              400);  // A → B partner exists
    // No link of this kind exists between the two, so the change goes through, while "partner"
    // just above was taken. The form sends no year, which matters below.
    auto edited = put("/organizations/" + A + "/org-relationships/" + investor, {{"relationship_type", "acquired"}});
    ASSERT_EQ(edited->status, 200);
    EXPECT_TRUE(contains(edited->body, "id=\"section-related-orgs\""));
    auto s = session();
    // The id is the same as before the edit, so the link was changed in place and not replaced by
    // a new row.
    auto l = *models::OrganizationRelationship::find(s, db::Uuid::from_string(investor));
    EXPECT_EQ(l.relationship_type, "acquired");
    EXPECT_EQ(l.year, std::nullopt);  // absent: cleared
    // Deleting works from either end, in contrast to editing. The second attempt is a 404, as the
    // row is gone by then.
    EXPECT_EQ(del("/organizations/" + B + "/org-relationships/" + investor)->status, 200);
    EXPECT_EQ(del("/organizations/" + B + "/org-relationships/" + investor)->status, 404);
    // What remains is the partner link, which neither the edit nor the delete touched.
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_relationships"), 1);
}

}  // namespace
