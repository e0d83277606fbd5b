// The label sync API over HTTP, against the fake Google, on both databases.
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "models/tag.hpp"
#include "routers/tag_labels.hpp"
#include "services/app_context.hpp"
#include "support/google_env.hpp"

using namespace qv;
using nlohmann::json;

namespace {

// Each test starts with one connected Google account and one tag, "Clients", already committed.
// Requests go through the short helpers, which add the /api/tag-labels prefix and turn every
// response into a status and a JSON body.
class TagLabelRoutes : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so it never meets the null
        // server.
        if (GetParam() == db::Backend::postgresql && qv::testing::pg_conninfo().empty())
            GTEST_SKIP() << "no PostgreSQL test server";
        env = std::make_unique<qv::testing::GoogleEnv>(GetParam());
        auto app = env->application();
        // Routes are added before the application is moved into the server, which owns it from
        // then on.
        app->include(routers::tag_labels_router());
        server = std::make_unique<qv::testing::TestServer>(std::move(app));
        account = env->connect(kMe);
        auto db = env->session();
        models::Tag t;
        t.name = "Clients";
        tag = models::Tag::create(db, t).id;
        // Committed so that the sessions serving the requests can see the tag.
        db.commit();
    }
    struct Answer {
        int status = 0;
        json body;
    };
    static Answer answer(const httplib::Result& r) {
        // No response at all becomes status 0, which no expected status equals, so the test fails
        // on its comparison instead of dereferencing an empty result.
        if (!r) return {};
        // The last argument turns exceptions off: a body that is not JSON yields a discarded
        // value, and the status can still be compared.
        return {r->status, json::parse(r->body, nullptr, false)};
    }
    Answer get(const std::string& p) { return answer(server->client().Get("/api/tag-labels" + p)); }
    Answer post(const std::string& p, const httplib::Params& form = {}) {
        return answer(server->client().Post("/api/tag-labels" + p, form));
    }
    // Takes the form already encoded, as in "a=1&b=2", unlike post, which is given its fields as
    // pairs.
    Answer put(const std::string& p, const std::string& form) {
        return answer(server->client().Put("/api/tag-labels" + p, form, "application/x-www-form-urlencoded"));
    }
    Answer del(const std::string& p) { return answer(server->client().Delete("/api/tag-labels" + p)); }

    static constexpr const char* kMe = "me@example.com";
    std::unique_ptr<qv::testing::GoogleEnv> env;
    std::unique_ptr<qv::testing::TestServer> server;
    models::GoogleAccount account;
    db::Uuid tag;
};
QV_BOTH_DATABASES(TagLabelRoutes);

TEST_P(TagLabelRoutes, LinksAndTheirStatuses) {
    const auto group = env->google.add_contact_group(kMe, "Client");
    // Groups of this type are left out of the labels, hence the single entry expected below.
    env->google.add_contact_group(kMe, "System", "SYSTEM_CONTACT_GROUP");
    auto labels = get("/accounts/" + account.id.str() + "/labels");
    EXPECT_EQ(labels.status, 200);
    ASSERT_EQ(labels.body["labels"].size(), 1u);
    EXPECT_EQ(labels.body["labels"][0]["resource_name"], group);
    EXPECT_EQ(get("/accounts/" + db::Uuid::new_v4().str() + "/labels").status, 400);

    const std::string links = "/tags/" + tag.str() + "/links";
    // A value that is present but not allowed gets a 400 with the reason; a missing required
    // field, as in the third request, gets a 422.
    auto bad =
        post(links, {{"google_account_id", account.id.str()}, {"google_group_name", "C"}, {"sync_direction", "both"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["detail"], "Invalid sync direction");
    // The resource name carries an extra path segment and a question mark, so it is refused rather
    // than stored.
    auto bad_rn = post(links, {{"google_account_id", account.id.str()},
                               {"google_group_name", "C"},
                               {"google_group_resource_name", "contactGroups/x/members:modify?"}});
    EXPECT_EQ(bad_rn.status, 400);
    EXPECT_EQ(post(links, {{"google_group_name", "C"}}).status, 422);

    auto made = post(links, {{"google_account_id", account.id.str()},
                             {"google_group_name", "Client"},
                             {"google_group_resource_name", group}});
    EXPECT_EQ(made.status, 200);
    EXPECT_EQ(made.body["message"], "Tag linked to 'Client'");
    const auto link_id = made.body["link_id"].get<std::string>();
    // A tag can have one link per account. The second request is refused even though it leaves out
    // the resource name, and the text names both tag and account.
    auto again = post(links, {{"google_account_id", account.id.str()}, {"google_group_name", "Client"}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body["detail"], "Tag 'Clients' is already linked to account 'me@example.com'");

    auto listed = get(links);
    ASSERT_EQ(listed.body["links"].size(), 1u);
    EXPECT_EQ(listed.body["links"][0]["google_account_email"], kMe);
    // The link was made without a direction, so this is the default.
    EXPECT_EQ(listed.body["links"][0]["sync_direction"], "bidirectional");
    EXPECT_EQ(get("/accounts/" + account.id.str() + "/links").body["links"][0]["tag_name"], "Clients");

    // PUT: 404 for no link, 400 for a bad direction (nothing changes), else both fields.
    const auto nobody = db::Uuid::new_v4().str();
    auto put_none = put("/links/" + nobody, "is_active=false");
    EXPECT_EQ(put_none.status, 404);
    EXPECT_EQ(put_none.body["detail"], "Link not found");
    EXPECT_EQ(put("/links/" + link_id, "sync_direction=both&is_active=false").status, 400);
    // The refused request also asked for is_active=false. The link being still active shows that
    // the direction is checked before either field is written.
    EXPECT_EQ(get(links).body["links"][0]["is_active"], true);
    auto changed = put("/links/" + link_id, "sync_direction=to_google&is_active=false");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body["link"], (json{{"id", link_id}, {"sync_direction", "to_google"}, {"is_active", false}}));

    // Inactive: the tag's and the global syncs skip it, its own sync runs.
    auto tag_sync = post("/tags/" + tag.str() + "/sync");
    EXPECT_EQ(tag_sync.body["synced_count"], 0);
    EXPECT_EQ(tag_sync.body["success"], true);
    // The tag does have a link, if an inactive one, so the text "No links to sync" is absent; it
    // appears further down, once the link is deleted.
    EXPECT_FALSE(tag_sync.body.contains("message"));
    EXPECT_EQ(post("/sync-all").body["total_links"], 0);
    auto one = post("/links/" + link_id + "/sync");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body["success"], true);

    auto summary = get("/accounts-summary");
    ASSERT_EQ(summary.body["accounts"].size(), 1u);
    // The total includes the inactive link, the active count does not.
    EXPECT_EQ(summary.body["accounts"][0]["total_links"], 1);
    EXPECT_EQ(summary.body["accounts"][0]["active_links"], 0);
    EXPECT_EQ(get("/tags-with-links").body["tags"][0]["links"][0]["google_group_name"], "Client");
    EXPECT_EQ(get("/tags/" + tag.str() + "/conflicts?google_account_id=" + account.id.str()).body["conflicts"].size(),
              1u);
    // Conflicts are looked up for one account, so its id is required.
    EXPECT_EQ(get("/tags/" + tag.str() + "/conflicts").status, 422);

    // DELETE: 400 with the service's text for no link.
    auto del_none = del("/links/" + nobody);
    // Differs from PUT, which answers 404 for the same unknown id.
    EXPECT_EQ(del_none.status, 400);
    EXPECT_EQ(del_none.body["detail"], "Link not found: " + nobody);
    EXPECT_EQ(del("/links/" + link_id).body["message"], "Link removed");
    EXPECT_EQ(post("/tags/" + tag.str() + "/sync").body["message"], "No links to sync");

    // Inactive accounts are left out of the summary.
    {
        auto db = env->session();
        // The flag is bound as a parameter, so one statement serves both databases.
        db.exec("UPDATE google_accounts SET is_active = ?", {false});
        db.commit();
    }
    EXPECT_TRUE(get("/accounts-summary").body["accounts"].empty());
}

TEST_P(TagLabelRoutes, AuditLogPaging) {
    const auto group = env->google.add_contact_group(kMe, "Client");
    // Each round links and unlinks, writing two log entries, so three rounds give 6. Linking again
    // works because the previous link is gone by then.
    for (int i = 0; i < 3; ++i) {
        auto made = post("/tags/" + tag.str() + "/links", {{"google_account_id", account.id.str()},
                                                           {"google_group_name", "Client"},
                                                           {"google_group_resource_name", group}});
        ASSERT_EQ(made.status, 200);
        EXPECT_EQ(del("/links/" + made.body["link_id"].get<std::string>()).status, 200);
    }
    auto all = get("/sync-log");
    EXPECT_EQ(all.body["total"], 6);
    EXPECT_EQ(all.body["entries"].size(), 6u);
    // Newest first: the last thing done was a deletion. Its details still name the label, though
    // the link itself no longer exists.
    EXPECT_EQ(all.body["entries"][0]["action"], "link_deleted");
    EXPECT_EQ(all.body["entries"][0]["details"]["label_name"], "Client");
    auto page = get("/sync-log?limit=2&offset=1&tag_id=" + tag.str());
    // The total counts all matching entries, not those on the page: limit=2 from offset 1 returns
    // 2 entries while the total stays 6.
    EXPECT_EQ(page.body["total"], 6);
    EXPECT_EQ(page.body["entries"].size(), 2u);
    // An offset past the end is no error; it gives an empty page with the true total.
    auto beyond = get("/sync-log?offset=50");
    EXPECT_EQ(beyond.body["total"], 6);
    EXPECT_TRUE(beyond.body["entries"].empty());
    // The filter narrows the total as well, down to 0 for an unknown link.
    EXPECT_EQ(get("/sync-log?link_id=" + db::Uuid::new_v4().str()).body["total"], 0);
    // Paging values out of range are refused, not clamped to the nearest allowed one, and a tag_id
    // has to be a UUID.
    for (const char* q : {"?limit=0", "?limit=201", "?offset=-1", "?tag_id=nope"})
        EXPECT_EQ(get(std::string("/sync-log") + q).status, 422) << q;
}

}  // namespace
