// The label sync against the fake Google, on both databases.
#include "services/tag_label_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "models/tag.hpp"
#include "services/app_context.hpp"
#include "support/google_env.hpp"

namespace qv::services {
namespace {

using models::TagGoogleLink;
using nlohmann::json;

TEST(LabelNames, Similarity) {
    // The wanted values are shared three-character runs divided by distinct runs, after
    // lowercasing and dropping everything but letters and digits. "investors" has 7 runs and
    // "investor" 6, all shared, giving 6/7. "tennis" and "tenis" share ten and nis out of 5
    // distinct runs, giving 0.4. "AB" is too short for a run, yet equal names still score 1.
    struct Case {
        std::string a, b;
        double want;
    } cases[] = {
        {"Investors", "Investor", 6.0 / 7.0},
        {"Clients 2024", "Clients 2023", 0.8},
        {"Board Members", "Board-Members", 1.0},
        {"Family", "Family Friends", 4.0 / 11.0},
        {"Tennis", "Tenis", 0.4},
        {"Друзья", "Коллеги", 0.0},  // nothing of a–z 0–9 left: compared as written
        {"Друзья", "друзья", 1.0},
        {"AB", "ab", 1.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(name_similarity(c.a, c.b), c.want, 1e-9) << c.a << " / " << c.b;
    EXPECT_TRUE(valid_group_resource_name("contactGroups/abc123"));
    // A name needs the contactGroups/ prefix and a non-empty id with no further slash or space.
    for (std::string bad : {"contactGroups/", "contactGroups/a/../b", "people/c1", "contactGroups/a b", ""})
        EXPECT_FALSE(valid_group_resource_name(bad)) << bad;
}

// Gives each test its own fake Google environment with one connected account, one open session and
// one committed tag named Investors. The helpers turn database rows and label members into sorted
// lists of readable names, so tests can compare whole lists.
class LabelSync : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so env and db stay null; googletest then does not run the
        // test body.
        if (GetParam() == db::Backend::postgresql && qv::testing::pg_conninfo().empty())
            GTEST_SKIP() << "no PostgreSQL test server";
        env = std::make_unique<qv::testing::GoogleEnv>(GetParam());
        account = env->connect(kMe);
        db = std::make_unique<db::Session>(env->session());
        models::Tag t;
        t.name = "Investors";
        tag = models::Tag::create(*db, t).id;
        db->commit();
    }
    TagLabelSyncService svc() { return get_tag_label_sync_service(env->ctx(), *db); }
    // A local person linked to a saved contact of the account, tagged or not.
    db::Uuid person(const std::string& name, bool tagged) {
        // The resource name handed out by the fake is stored on the local person too. It is the
        // key by which a label member and a person are matched.
        const auto rn = env->google.add_contact(kMe, {{"names", json::array({{{"displayName", name}}})}});
        const auto id = db::Uuid::new_v4();
        db->exec("INSERT INTO persons (id, full_name, google_resource_name) VALUES (?, ?, ?)", {id, name, rn});
        if (tagged) models::PersonTag::attach(*db, id, tag);
        db->commit();
        // Adding the same name again overwrites the entry, so label_names follows the newest
        // contact of that name.
        rns[name] = rn;
        return id;
    }
    std::vector<std::string> tagged_names() {
        std::vector<std::string> out;
        for (const auto& r : db->query("SELECT p.full_name FROM persons p JOIN person_tags pt ON pt.person_id = p.id "
                                       "WHERE pt.tag_id = ? ORDER BY p.full_name",
                                       {tag}))
            out.push_back(r.get<std::string>(0));
        return out;
    }
    std::vector<std::string> label_names(const std::string& group) {
        std::vector<std::string> out;
        for (const auto& m : env->google.group_members(kMe, group)) {
            std::string name = m;
            // Looks the member up backwards, from resource name to display name. A member that
            // person() did not create keeps its resource name, which is how "people/stranger"
            // shows up in the expected lists.
            for (const auto& [n, rn] : rns)
                if (rn == m) name = n;
            out.push_back(name);
        }
        // Sorting comes after the translation because the order of resource names says nothing
        // about the order of display names.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        // Rows without a person, such as link_created, have a null name and come out as the action
        // followed by a bare colon.
        for (const auto& r : db->query("SELECT action, person_name FROM tag_sync_log ORDER BY action, person_name"))
            out.push_back(r.get<std::string>(0) + ":" + r.opt<std::string>(1).value_or(""));
        return out;
    }

    static constexpr const char* kMe = "me@example.com";
    std::unique_ptr<qv::testing::GoogleEnv> env;
    models::GoogleAccount account;
    // Declared after env so that it is destroyed first, closing the session while the environment
    // still exists.
    std::unique_ptr<db::Session> db;
    db::Uuid tag;
    std::map<std::string, std::string> rns;
};

TEST_P(LabelSync, DirectionsAndMembershipDifferences) {
    // On a first sync, bidirectional only adds: P2 goes to the label and P3 gets the tag. On a
    // later one the label decides: P3 gets the tag, P2 loses it, and the stranger, who matches no
    // local person, leaves the label. The one-way directions add on their receiving side and
    // remove nothing.
    struct Case {
        std::string direction;
        bool first;
        std::vector<std::string> tagged, label;
        long long added_g, removed_g, added_q, removed_q;
    } cases[] = {
        {"bidirectional", false, {"P1", "P3"}, {"P1", "P3"}, 0, 1, 1, 1},
        {"bidirectional", true, {"P1", "P2", "P3"}, {"P1", "P2", "P3", "people/stranger"}, 1, 0, 1, 0},
        {"to_google", false, {"P1", "P2"}, {"P1", "P2", "P3", "people/stranger"}, 1, 0, 0, 0},
        {"from_google", false, {"P1", "P2", "P3"}, {"P1", "P3", "people/stranger"}, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction + (c.first ? " (first sync)" : ""));
        // The tag and account are reused across rounds, and a tag can have just one link per
        // account, so the old link must go before create_link is called again. Memberships go
        // before the persons they refer to.
        db->exec("DELETE FROM tag_google_links");
        db->exec("DELETE FROM person_tags");
        db->exec("DELETE FROM persons");
        db->commit();
        // P1 tagged and in the label, P2 tagged only, P3 in the label only, plus a member no one here is.
        person("P1", true);
        person("P2", true);
        person("P3", false);
        const auto group = env->google.add_contact_group(kMe, "Investors " + c.direction + std::to_string(c.first));
        env->google.add_group_members(kMe, group, {rns["P1"], rns["P3"], "people/stranger"});
        auto link = svc().create_link(tag, account.id, group, "Investors", c.direction);
        // A new link has never been synced, which is the first-sync case. Setting last_synced_at
        // by hand makes the next run count as a later one without an extra sync that would change
        // the memberships.
        if (!c.first) {
            db->exec("UPDATE tag_google_links SET last_synced_at = ? WHERE id = ?", {db::utc_now(), link.id});
            db->commit();
        }
        auto r = svc().sync_link_bidirectional(link.id);
        EXPECT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors[0]);
        EXPECT_EQ(r.added_to_google, c.added_g);
        EXPECT_EQ(r.removed_from_google, c.removed_g);
        EXPECT_EQ(r.added_to_quorvella, c.added_q);
        EXPECT_EQ(r.removed_from_quorvella, c.removed_q);
        EXPECT_EQ(tagged_names(), c.tagged);
        EXPECT_EQ(label_names(group), c.label);
        EXPECT_EQ(TagGoogleLink::find(*db, link.id)->last_sync_status, "success");
    }
}

TEST_P(LabelSync, AuditRowsAndLinkLifecycle) {
    person("Kept", true);
    const auto group = env->google.add_contact_group(kMe, "Investors");
    env->google.add_group_members(kMe, group, {rns["Kept"], "people/stranger"});
    auto link = svc().create_link(tag, account.id, group, "Investors");
    db->exec("UPDATE tag_google_links SET last_synced_at = ? WHERE id = ?", {db::utc_now(), link.id});
    db->commit();
    svc().sync_link_bidirectional(link.id);
    // Kept is on both sides and yields no row. The stranger has no local name, so the log records
    // the resource name in its place.
    EXPECT_EQ(actions(), (std::vector<std::string>{"link_created:", "member_removed_from_google:people/stranger"}));

    // Caught by hand instead of with EXPECT_THROW so that the message can be compared. The refusal
    // depends on the tag and account, not on the label name passed.
    try {
        svc().create_link(tag, account.id, group, "Again");
        FAIL();
    } catch (const TagLabelSyncError& e) {
        EXPECT_STREQ(e.what(), "Tag 'Investors' is already linked to account 'me@example.com'");
    }
    svc().delete_link(link.id);
    // Both counts being 3 means that the log rows outlive the link and none still refers to it:
    // the two seen above and one written since.
    EXPECT_EQ(db->scalar<long long>("SELECT COUNT(*) FROM tag_sync_log WHERE tag_google_link_id IS NULL"), 3);
    EXPECT_EQ(env->count("tag_sync_log"), 3);

    // Refusals store nothing.
    EXPECT_THROW(svc().create_link(tag, account.id, group, "X", "both"), TagLabelSyncError);
    EXPECT_THROW(svc().create_link(tag, account.id, std::string("contactGroups/../x"), "X"), TagLabelSyncError);
    EXPECT_EQ(env->count("tag_google_links"), 0);

    // A link made without a label reports it and keeps its status.
    auto bare = svc().create_link(tag, account.id, std::nullopt, "Nowhere");
    // The errors are returned to the caller, with the same message expected twice, while
    // last_sync_status below stays unset.
    auto r = svc().sync_link_bidirectional(bare.id);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"No Google label resource name", "No Google label resource name"}));
    EXPECT_FALSE(TagGoogleLink::find(*db, bare.id)->last_sync_status);
    // Frees the tag and account pair; otherwise the next create_link would be refused as a
    // duplicate.
    svc().delete_link(bare.id);

    // Creating the label: then a taken name is refused.
    auto made = svc().create_link(tag, account.id, std::nullopt, "Fresh Label", "to_google", true);
    // With no resource name given and the last argument true, create_link makes the label itself
    // and stores its name on the link.
    ASSERT_TRUE(made.google_group_resource_name);
    try {
        svc().create_google_label(account.id, "Fresh Label");
        FAIL();
    } catch (const TagLabelSyncError& e) {
        EXPECT_STREQ(e.what(), "Label 'Fresh Label' already exists in this account");
    }
}

// A later bidirectional sync untags people who are absent from the label, so a member list cut
// short would cost people their tag. The zero removals below show that the list was read to its
// end.
TEST_P(LabelSync, LargeLabelIsReadInFullAndNothingIsRemoved) {
    // 2,500 label members who are local persons, 2,400 of them tagged.
    std::vector<std::string> members;
    for (int i = 0; i < 2500; ++i) {
        const auto rn = "people/m" + std::to_string(i);
        env->google.add_contact(kMe, {{"resourceName", rn}});
        members.push_back(rn);
        const auto id = db::Uuid::new_v4();
        // Inserts directly instead of calling person(), which commits once per person; here a
        // single commit covers the whole batch.
        db->exec("INSERT INTO persons (id, full_name, google_resource_name) VALUES (?, ?, ?)",
                 {id, "M" + std::to_string(i), rn});
        if (i < 2400)
            db->exec("INSERT INTO person_tags (id, person_id, tag_id) VALUES (?, ?, ?)", {db::Uuid::new_v4(), id, tag});
    }
    db->commit();
    const auto group = env->google.add_contact_group(kMe, "Investors");
    env->google.add_group_members(kMe, group, members);
    EXPECT_EQ(svc().get_label_members(account.id, group).size(), 2500u);

    auto link = svc().create_link(tag, account.id, group, "Investors");
    // Needed for the test to mean anything: a first sync removes nothing, so the zero removals
    // would hold even with a partial list.
    db->exec("UPDATE tag_google_links SET last_synced_at = ? WHERE id = ?", {db::utc_now(), link.id});
    db->commit();
    auto r = svc().sync_link_bidirectional(link.id);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.removed_from_quorvella, 0);
    EXPECT_EQ(r.removed_from_google, 0);
    // M2400 to M2499 are in the label but untagged, hence 100 additions and 2,500 tagged in the
    // end.
    EXPECT_EQ(r.added_to_quorvella, 100);
    EXPECT_EQ(db->scalar<long long>("SELECT COUNT(*) FROM person_tags WHERE tag_id = ?", {tag}), 2500);
    EXPECT_EQ(env->google.group_members(kMe, group).size(), 2500u);
}

TEST_P(LabelSync, SimilarLabelsAreReported) {
    person("Both", true);
    person("TagOnly", true);
    const auto near = env->google.add_contact_group(kMe, "Investor");
    env->google.add_contact_group(kMe, "Family");
    // Matches the tag name exactly once case and punctuation are dropped, but it is a system group
    // and must not be reported. Family shares no three-character run with Investors.
    env->google.add_contact_group(kMe, "investors!", "SYSTEM_CONTACT_GROUP");
    env->google.add_group_members(kMe, near, {rns["Both"], "people/x1", "people/x2"});
    auto found = svc().detect_conflicts(tag, account.id);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].label_name, "Investor");
    EXPECT_EQ(found[0].label_resource_name, near);
    // The tag holds Both and TagOnly; the label holds Both, x1 and x2. One is common, leaving 1
    // only in the tag and 2 only in the label, where members without a local person count as well.
    EXPECT_EQ(found[0].tag_member_count, 2);
    EXPECT_EQ(found[0].label_member_count, 3);
    EXPECT_EQ(found[0].common_members, 1);
    EXPECT_EQ(found[0].only_in_tag, 1);
    EXPECT_EQ(found[0].only_in_label, 2);
    EXPECT_EQ(found[0].google_account_email, kMe);
    // An unknown tag id gives an empty result, not an exception.
    EXPECT_TRUE(svc().detect_conflicts(db::Uuid::new_v4(), account.id).empty());
}

TEST_P(LabelSync, MembershipHooksReachEveryLinkThatSendsToGoogle) {
    const auto id = person("Hooked", true);
    const auto sends = env->google.add_contact_group(kMe, "Sends");
    svc().create_link(tag, account.id, sends, "Sends", "to_google");
    auto bob = env->connect("bob@example.com");
    // The one-link limit is per account, so the same tag can be linked again through Bob. The
    // label name is well formed and create_link accepts it, so the failure appears only when the
    // hook runs.
    svc().create_link(tag, bob.id, std::string("contactGroups/missing"), "Missing", "bidirectional");
    svc().on_person_added_to_tag(id, tag);
    EXPECT_EQ(env->google.group_members(kMe, sends), std::vector<std::string>{rns["Hooked"]});
    // Sorting by action puts "error" before "member_added_to_google", which fixes the row
    // positions checked below. One failing link must not keep the other from being updated.
    auto rows = db->query("SELECT action, status FROM tag_sync_log WHERE action <> 'link_created' ORDER BY action");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].get<std::string>(0) + "|" + rows[0].get<std::string>(1), "error|error");  // Bob has no such label
    EXPECT_EQ(rows[1].get<std::string>(0) + "|" + rows[1].get<std::string>(1), "member_added_to_google|success");
    // The test never detaches the tag in the database; the hook acts on the person and tag it is
    // given.
    svc().on_person_removed_from_tag(id, tag);
    EXPECT_TRUE(env->google.group_members(kMe, sends).empty());
}

// TEST_P bodies run only for a suite that has been instantiated with parameter values, here the
// backends read through GetParam.
QV_BOTH_DATABASES(LabelSync);

}  // namespace
}  // namespace qv::services
