// The duplicate pages under /settings/duplicates through a real server, on
// both databases.
#include <gtest/gtest.h>

#include "models/person.hpp"
#include "routers/settings.hpp"
#include "services/duplicate_service.hpp"
#include "support/router_test.hpp"

using namespace qv;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The tests change data through HTTP and then check the stored rows through sessions of their own,
// so they see what a route really left in the database rather than what its page claims.
class DuplicateRoutes : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override { app.include(routers::settings_router()); }

    // An empty first or last name leaves that field as make_person set it. The fill callback runs
    // after the names are assigned, so it can add further fields or override the names.
    db::Uuid person(const std::string& full, const std::string& first, const std::string& last,
                    const std::function<void(models::Person&)>& fill = {}) {
        auto s = session();
        return qv::testing::make_person(s, full, [&](models::Person& p) {
            if (!first.empty()) p.first_name = first;
            if (!last.empty()) p.last_name = last;
            if (fill) fill(p);
        });
    }
    // Opens a new session on each call, so the result reflects the row as it is after the request.
    // An empty result is how the tests recognise a record that was folded into another.
    std::optional<models::Person> find(const db::Uuid& id) {
        auto s = session();
        return models::Person::find(s, id);
    }
    // Goes straight to the service instead of the not-duplicates route, which lets a test change
    // the exclusions behind the back of a page that was already shown.
    void exclude(const std::vector<db::Uuid>& ids) {
        auto s = session();
        services::get_duplicate_service(s).exclude_duplicates(ids);
    }
    // Builds the comma-separated form that the ids, member_ids and all_person_ids parameters take.
    // The comma goes before every id but the first, so two ids give "id1,id2" and an empty list
    // gives an empty string.
    static std::string join(const std::vector<db::Uuid>& ids) {
        std::string out;
        for (const auto& id : ids) out += (out.empty() ? "" : ",") + id.str();
        return out;
    }
    // httplib::Params is a multimap, so one form may repeat a key. The similar-name merge depends
    // on that for its selected_ids field.
    httplib::Result post(const std::string& path, const httplib::Params& form) { return http().Post(path, form); }
};
QV_BOTH_DATABASES(DuplicateRoutes);

// Two identical "Ann Lee" records form an exact group, while Robert Fox and Bob Fox differ in
// their first names and so can only match as similar names. The title with markup is there to
// check escaping.
TEST_P(DuplicateRoutes, PagesShowTheGroups) {
    const auto a = person("Ann Lee", "Ann", "Lee");
    person("Ann Lee", "Ann", "Lee");
    person("Robert Fox", "Robert", "Fox");
    person("Bob Fox", "Bob", "Fox", [](models::Person& p) { p.title = "<b>CFO</b>"; });

    auto res = http().Get("/settings/duplicates");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(contains(res->body, "<title>Duplicate Management</title>"));
    EXPECT_TRUE(contains(res->body, "same name: Ann Lee"));
    // Bob stands first in the pair although Robert was stored before him.
    EXPECT_TRUE(contains(res->body, "Bob \xE2\x86\x94 Robert"));
    EXPECT_TRUE(contains(res->body, "&lt;b&gt;CFO&lt;/b&gt;"));
    // Finding the escaped title is not enough, because the raw markup could still appear elsewhere
    // on the page. This rules that out.
    EXPECT_FALSE(contains(res->body, "<b>CFO</b>"));
    // The button counts exact groups: the Ann Lee pair makes one, and the Fox pair is left out.
    EXPECT_TRUE(contains(res->body, "Merge all groups (1)"));
    // The name group opens the exact merge page with the members the page shows.
    EXPECT_TRUE(contains(res->body, "/settings/duplicates/merge?name=Ann%20Lee&amp;ids=" + a.str()));

    res = http().Get("/settings/duplicates/fuzzy");
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(contains(res->body, "<title>Similar Name Duplicates</title>"));
    EXPECT_TRUE(contains(res->body, "medium"));

    // Without an ids parameter the page has to build the group from the name alone.
    res = http().Get("/settings/duplicates/merge?name=Ann%20Lee");
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(contains(res->body, "<title>Merge: Ann Lee</title>"));
    // Groups that cannot be built send the browser back to their list.
    for (const auto& [path, to] : {std::pair{"/settings/duplicates/merge?name=Nobody", "/settings/duplicates"},
                                   {"/settings/duplicates/fuzzy/merge?ids=not-a-uuid", "/settings/duplicates/fuzzy"},
                                   {"/settings/duplicates/fuzzy/merge?ids=", "/settings/duplicates/fuzzy"}}) {
        res = http().Get(path);
        ASSERT_TRUE(res);
        // The redirect itself is what is tested, so the client must hand back the 303 and not
        // follow it to the list.
        EXPECT_EQ(res->status, 303) << path;
        EXPECT_EQ(res->get_header_value("Location"), to) << path;
    }
    // A missing name is a malformed request and gets 422, unlike an unknown name, which leads back
    // to the list.
    EXPECT_EQ(http().Get("/settings/duplicates/merge")->status, 422);
}

// The exact merge merges exactly the members the page showed: a person marked
// "not duplicates" meanwhile, or created after the page was shown, is not
// merged; a list that no longer forms the group is refused.
TEST_P(DuplicateRoutes, ExactMergeMergesTheMembersThePageShowed) {
    // The three records carry different fields on purpose: a has a title, b another title and a
    // location, and c the one birthday. Whatever the kept record holds afterwards shows which
    // records went into it.
    const auto a = person("Kim Ray", "Kim", "Ray", [](models::Person& p) { p.title = "Partner"; });
    const auto b = person("Kim Ray", "Kim", "Ray", [](models::Person& p) {
        p.title = "Analyst";
        p.location = "Oslo";
    });
    const auto c =
        person("Kim Ray", "Kim", "Ray", [](models::Person& p) { p.birthday = *db::parse_date("1990-01-02"); });
    // Must be taken before the exclusion and before the late record exists, since it stands for
    // the list a browser would still hold from the earlier page.
    const auto shown = join({a, b, c});
    exclude({a, c});                                    // marked apart after the page was shown
    const auto late = person("Kim Ray", "Kim", "Ray");  // created after the page was shown

    auto res =
        post("/settings/duplicates/merge", {{"keep_id", a.str()}, {"full_name", "Kim Ray"}, {"member_ids", shown}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    // The refusal covers the whole request: b could still have been merged with a, yet it stays
    // along with c.
    EXPECT_TRUE(find(b) && find(c));

    // The page as it is now shows a, b and the late one (c is apart from a).
    res = post("/settings/duplicates/merge", {{"keep_id", a.str()},
                                              {"full_name", "Kim Ray"},
                                              {"member_ids", join({a, b})},
                                              {"field_title", b.str()},
                                              {"field_location", ""},
                                              {"field_birthday", a.str()}});
    ASSERT_EQ(res->status, 200) << res->body;
    // The message counts the records folded away and not the kept one, so merging a and b reports
    // 1.
    EXPECT_TRUE(contains(res->body, "Merged 1 record into"));
    auto kept = find(a);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->title, std::optional<std::string>("Analyst"));  // picked
    EXPECT_EQ(kept->location, std::nullopt);                        // filled by the merge, then cleared by the pick
    // Only c has a birthday, so a value here would also mean that c had been merged in.
    EXPECT_EQ(kept->birthday, std::nullopt);                        // a pick without a value changes nothing
    EXPECT_FALSE(find(b));
    EXPECT_TRUE(find(c));
    // The late record belongs to the group by name by now, but it was not in member_ids, so it
    // survives.
    EXPECT_TRUE(find(late));

    // Without the list, the group is rebuilt as the page builds it: c stays apart.
    res = post("/settings/duplicates/merge", {{"keep_id", a.str()}, {"full_name", "Kim Ray"}});
    ASSERT_EQ(res->status, 200) << res->body;
    // With no member_ids sent, the late record counts as part of the group and is folded into a.
    EXPECT_FALSE(find(late));
    EXPECT_TRUE(find(c));
}

// Covers form fields that are missing or malformed (422), a name without a group (404), ids that
// do not fit (400) and a list that no longer matches the group (409).
TEST_P(DuplicateRoutes, ExactMergeRefusals) {
    const auto a = person("Lu Ma", "Lu", "Ma");
    const auto b = person("Lu Ma", "Lu", "Ma");
    const auto stranger = person("Other One", "Other", "One");
    // An empty detail means that only the status is compared.
    struct Case {
        httplib::Params form;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {{{"full_name", "Lu Ma"}}, 422, ""},
        {{{"keep_id", "nope"}, {"full_name", "Lu Ma"}}, 422, ""},
        {{{"keep_id", a.str()}}, 422, ""},
        {{{"keep_id", a.str()}, {"full_name", "Nobody"}}, 404, "Duplicate group not found"},
        {{{"keep_id", stranger.str()}, {"full_name", "Lu Ma"}},
         400,
         "Primary record must be one of the group's records"},
        {{{"keep_id", a.str()}, {"full_name", "Lu Ma"}, {"member_ids", a.str() + ",oops"}},
         400,
         "Invalid person ID: oops"},
        {{{"keep_id", a.str()}, {"full_name", "Lu Ma"}, {"member_ids", join({a, stranger})}}, 409, ""},
    };
    for (const auto& c : cases) {
        auto res = post("/settings/duplicates/merge", c.form);
        ASSERT_TRUE(res);
        // The body is printed on a mismatch, because the cases carry no name that would tell which
        // one failed.
        EXPECT_EQ(res->status, c.status) << res->body;
        if (!c.detail.empty()) {
            EXPECT_EQ(detail_of(res), c.detail);
        }
    }
    // Checked once after all the refusals, so a single case that merged something in spite of its
    // error status would show here.
    EXPECT_TRUE(find(a) && find(b) && find(stranger));
}

// First sends forms that must be refused, then opens the merge page, and last merges the same
// pair, which works only if the refusals left both records in place.
TEST_P(DuplicateRoutes, SimilarNameMergeValidatesInOrderAndCombinesNames) {
    const auto robert = person("Robert Fox", "Robert", "Fox", [](models::Person& p) { p.title = "CEO"; });
    const auto bob = person("Bob Fox", "Bob", "Fox", [](models::Person& p) { p.title = "Founder"; });
    const auto outsider = person("Zed Zed", "Zed", "Zed");
    const auto all = join({robert, bob});
    struct Case {
        httplib::Params form;
        int status;
        std::string detail;
    };
    // Each row gets past the checks that the rows before it fail at, so the table follows the
    // order of validation. For example "bad-id" counts as the second selection, which is why that
    // row fails on the id and not on the minimum of 2.
    const Case cases[] = {
        {{{"all_person_ids", all}}, 422, ""},
        {{{"keep_id", robert.str()}, {"all_person_ids", all}}, 400, "No records selected for merge"},
        {{{"keep_id", robert.str()}, {"selected_ids", robert.str()}, {"all_person_ids", all}},
         400,
         "Select at least 2 records to merge"},
        {{{"keep_id", robert.str()},
          {"selected_ids", robert.str()},
          {"selected_ids", "bad-id"},
          {"all_person_ids", all}},
         400,
         "Invalid person ID: bad-id"},
        {{{"keep_id", outsider.str()},
          {"selected_ids", robert.str()},
          {"selected_ids", bob.str()},
          {"all_person_ids", all}},
         400,
         "Primary record must be one of the selected records"},
        {{{"keep_id", robert.str()},
          {"selected_ids", robert.str()},
          {"selected_ids", bob.str()},
          {"all_person_ids", all + ",x"}},
         400,
         "Invalid person ID: x"},
        {{{"keep_id", robert.str()},
          {"selected_ids", robert.str()},
          {"selected_ids", bob.str()},
          {"all_person_ids", db::Uuid::new_v4().str()}},
         404,
         "Duplicate group not found"},
    };
    for (const auto& c : cases) {
        auto res = post("/settings/duplicates/fuzzy/merge", c.form);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (!c.detail.empty()) {
            EXPECT_EQ(detail_of(res), c.detail);
        }
    }
    EXPECT_TRUE(find(robert) && find(bob));

    auto res = http().Get("/settings/duplicates/fuzzy/merge?ids=" + all);
    ASSERT_EQ(res->status, 200) << res->body;
    // The title names the group by the last name the two share, since their first names differ.
    EXPECT_TRUE(contains(res->body, "<title>Merge Similar Names: Fox</title>"));

    // Robert is kept, but his title is to come from Bob, and "combine" asks for a name made of
    // both instead of one record's name.
    res = post("/settings/duplicates/fuzzy/merge", {{"keep_id", robert.str()},
                                                    {"selected_ids", robert.str()},
                                                    {"selected_ids", bob.str()},
                                                    {"all_person_ids", all},
                                                    {"field_full_name", "combine"},
                                                    {"field_title", bob.str()}});
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(contains(res->body, "Merged 1 record into"));
    auto kept = find(robert);
    ASSERT_TRUE(kept);
    // The first names "Bob" and "Robert" are joined with Bob in front, although Robert is the kept
    // record. With the shared last name this gives the full name "Bob Robert Fox", and "Bob" is
    // also saved as the nickname.
    EXPECT_EQ(kept->first_name, std::optional<std::string>("Bob Robert"));
    EXPECT_EQ(kept->full_name, "Bob Robert Fox");
    EXPECT_EQ(kept->nickname, std::optional<std::string>("Bob"));
    EXPECT_EQ(kept->title, std::optional<std::string>("Founder"));
    EXPECT_FALSE(find(bob));
}

TEST_P(DuplicateRoutes, NotDuplicatesAndTheExclusionList) {
    const auto a = person("Jack Day", "Jack", "Day");
    const auto b = person("Jacob Day", "Jacob", "Day");
    const auto c = person("Jonathan Day", "Jonathan", "Day");
    // There is no status field because every refusal in this test answers 400.
    struct Case {
        httplib::Params form;
        std::string detail;
    };
    // A blank list is treated like a missing one, and the same id given twice counts as one
    // person, so it falls short of the minimum of 2.
    const Case refusals[] = {
        {{}, "No person IDs provided"},
        {{{"all_person_ids", " "}}, "No person IDs provided"},
        {{{"all_person_ids", a.str()}}, "Need at least 2 persons to exclude"},
        {{{"all_person_ids", a.str() + "," + a.str()}}, "Need at least 2 persons to exclude"},
        {{{"all_person_ids", a.str() + ",zzz"}}, "Invalid person ID: zzz"},
    };
    for (const auto& r : refusals) {
        auto res = post("/settings/duplicates/fuzzy/not-duplicates", r.form);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(detail_of(res), r.detail);
    }
    // Also proves that the list with one good id and "zzz" was refused before anything was
    // written.
    EXPECT_EQ(count("SELECT COUNT(*) FROM duplicate_exclusions"), 0);

    auto res = post("/settings/duplicates/fuzzy/not-duplicates", {{"all_person_ids", join({a, b, c})}});
    ASSERT_EQ(res->status, 200) << res->body;
    // Three persons give three pairs: a with b, a with c and b with c. With all of them excluded,
    // no similar names are left to show.
    EXPECT_TRUE(contains(res->body, "3 new pairs stored"));
    EXPECT_TRUE(contains(res->body, "No similar names found."));
    EXPECT_EQ(count("SELECT COUNT(*) FROM duplicate_exclusions"), 3);

    res = http().Get("/settings/duplicates/exclusions");
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(contains(res->body, "<title>Excluded Pairs</title>"));
    EXPECT_TRUE(contains(res->body, "Jacob Day"));
    res = http().Get("/settings/duplicates/exclusions/list");
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "id=\"exclusions-list\""));

    auto s = session();
    // Ordering by id makes the choice of the row to delete repeatable within one database state.
    const auto id = s.scalar<db::Uuid>("SELECT id FROM duplicate_exclusions ORDER BY id LIMIT 1");
    res = http().Delete("/settings/duplicates/exclusions/" + id.str());
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM duplicate_exclusions"), 2);
    // Deleting the same exclusion again is an error here: the first call removes one of the three
    // pairs, the second finds nothing and answers 404. A malformed id is refused earlier, with
    // 422.
    res = http().Delete("/settings/duplicates/exclusions/" + id.str());
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(detail_of(res), "Exclusion not found");
    EXPECT_EQ(http().Delete("/settings/duplicates/exclusions/not-a-uuid")->status, 422);
}

TEST_P(DuplicateRoutes, MergeAllSaysWhatItMerged) {
    for (int i = 0; i < 3; ++i) person("Ann Lee", "Ann", "Lee");
    // These two share an e-mail address as well as a name, and must still count as one group.
    for (int i = 0; i < 2; ++i) person("Bo Ek", "Bo", "Ek", [](models::Person& p) { p.email = "bo@ek.se"; });
    auto res = post("/settings/duplicates/merge-all", {});
    ASSERT_EQ(res->status, 200) << res->body;
    // Three Ann Lees fold two records and two Bo Eks fold one, which makes 3 records from 2
    // groups. Of the five persons, two remain.
    EXPECT_TRUE(contains(res->body, "Merged 2 groups (3 records folded into the oldest record of each)"));
    EXPECT_TRUE(contains(res->body, "No exact duplicates found."));
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 2);
}

}  // namespace
