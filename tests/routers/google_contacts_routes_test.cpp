// The Google Contacts routes and the sync log pages over HTTP, against the fake Google, on both databases.
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "routers/google_contacts.hpp"
#include "routers/person_detail.hpp"
#include "routers/settings.hpp"
#include "services/app_context.hpp"
#include "support/google_env.hpp"
#include "web/templates.hpp"

using namespace qv;
using nlohmann::json;

namespace {

// Fixture run once per database backend. Members are destroyed in reverse order of declaration, so
// the server goes away before the env it was built from; keep env declared above server.
class ContactRoutes : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at this point and the test body is not run, so env and
        // server staying null does no harm. The check has to come before GoogleEnv is built for
        // that backend.
        if (GetParam() == db::Backend::postgresql && qv::testing::pg_conninfo().empty())
            GTEST_SKIP() << "no PostgreSQL test server";
        web::set_templates(std::make_unique<web::Templates>(core::templates_dir()));
        env = std::make_unique<qv::testing::GoogleEnv>(GetParam());
        auto app = env->application();
        app->include(routers::person_detail_router());
        app->include(routers::settings_router());
        app->include(routers::google_contacts_import_router());
        // The move leaves app empty, so routers have to be included above this line.
        server = std::make_unique<qv::testing::TestServer>(std::move(app));
        ann = env->connect(kAnn);
    }
    httplib::Result post(const std::string& path, const httplib::Params& form = {}) {
        return server->client().Post(path, form);
    }
    // Builds a person in the JSON shape the fake Google stores. json::array is spelled out because
    // nlohmann would turn a bare braced list of string-keyed pairs into an object. contact("Una",
    // "One") gives displayName "Una One" and, with no email, leaves the emailAddresses key out
    // altogether.
    static json contact(const std::string& given, const std::string& family, const std::string& email = "") {
        json p = {
            {"names",
             json::array({{{"displayName", given + " " + family}, {"givenName", given}, {"familyName", family}}})}};
        if (!email.empty()) p["emailAddresses"] = json::array({{{"value", email}}});
        return p;
    }
    // A request without a response counts as text not found. An EXPECT_FALSE on this therefore
    // needs a positive check on the same response next to it, as the tests below have.
    static bool has(const httplib::Result& r, const std::string& text) {
        return r && r->body.find(text) != std::string::npos;
    }

    static constexpr const char* kAnn = "ann@example.com";
    std::unique_ptr<qv::testing::GoogleEnv> env;
    std::unique_ptr<qv::testing::TestServer> server;
    models::GoogleAccount ann;
};
QV_BOTH_DATABASES(ContactRoutes);

TEST_P(ContactRoutes, SyncMessages) {
    env->google.add_contact(kAnn, contact("Una", "One"));
    env->google.add_contact(kAnn, contact("Two", "Too"));
    auto r = post("/import/google/sync/" + ann.id.str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(has(r, "Synced 2 contacts from ann@example.com")) << r->body;
    EXPECT_TRUE(has(r, "Created: 2, Updated: 0, Matched: 0, Sources: 2 saved + 0 other contacts")) << r->body;

    // The request count is taken before the unknown id is posted and compared afterwards: a
    // well-formed id with no account must be turned down without calling Google. A malformed id
    // gets 422 instead of a message.
    const auto calls = env->google.service().requests().size();
    r = post("/import/google/sync/" + db::Uuid::new_v4().str());
    EXPECT_TRUE(has(r, "Google account not found"));
    EXPECT_EQ(env->google.service().requests().size(), calls);
    EXPECT_EQ(post("/import/google/sync/not-a-uuid")->status, 422);

    // All accounts, one of them revoked: reported as failed, not as a success with zeros.
    auto bob = env->connect("bob@example.com");
    const auto t = env->tokens_of(bob);
    // Both steps are needed: the expired access token forces a refresh, and the refused refresh
    // token makes that fail too. With only the first, Bob's sync could recover.
    env->google.expire_access_token(t.access_token);
    env->google.refuse_refresh(t.refresh_token);
    env->google.add_contact(kAnn, contact("Three", "Tree"));
    r = post("/import/google");
    EXPECT_TRUE(has(r, "Synced 3 contacts from 1 account(s); sync failed for bob@example.com")) << r->body;
    // Una and Two were created by the first sync and now match, while Three is new: 1 created + 2
    // matched = the 3 synced. Bob adds nothing to the count of accounts.
    EXPECT_TRUE(has(r, "Created: 1, Updated: 0, Matched: 2")) << r->body;

    // Bob's own sync says what to do.
    r = post("/import/google/sync/" + bob.id.str());
    EXPECT_TRUE(has(r, "Authentication failed for bob@example.com. Please reconnect your Google account."));
}

// Follows one person through push, pull and delete. The steps build on each other: the push stores
// the link that the pull and the delete then rely on.
TEST_P(ContactRoutes, PushPullAndDelete) {
    const auto id = env->add_person("Lia Mo", {"lia@x.com"});
    {
        auto db = env->session();
        db.exec("UPDATE persons SET first_name = 'Lia', last_name = 'Mo' WHERE id = ?", {id});
        db.commit();
    }
    auto detail = server->client().Get("/people/" + id.str());
    EXPECT_TRUE(has(detail, "Push to Google")) << detail->body;
    EXPECT_TRUE(has(detail, "<option value=\"" + ann.id.str() + "\">ann@example.com</option>"));
    // A missing and a malformed account_id are both rejected before anything is linked, which is
    // why the valid push below can still succeed.
    EXPECT_EQ(post("/import/google/push/" + id.str())->status, 422);  // account_id is required
    EXPECT_EQ(post("/import/google/push/" + id.str(), {{"account_id", "nope"}})->status, 422);
    auto r = post("/import/google/push/" + id.str(), {{"account_id", ann.id.str()}});
    EXPECT_TRUE(has(r, "Successfully pushed Lia Mo to Google Contacts")) << r->body;
    r = post("/import/google/push/" + id.str(), {{"account_id", ann.id.str()}});
    EXPECT_TRUE(has(r, "Person is already linked to Google Contacts"));
    detail = server->client().Get("/people/" + id.str());
    EXPECT_FALSE(has(detail, "Push to Google"));
    EXPECT_TRUE(has(detail, "<li>ann@example.com <span class=\"muted\">synced"));

    // Google gains a title: the pull names the field.
    std::string rn;
    {
        // The push stored Google's name for the contact on the person. It is read now because the
        // test needs it to edit the contact, and again after the delete, when the row is gone.
        auto db = env->session();
        rn = db.scalar<std::string>("SELECT google_resource_name FROM persons WHERE id = ?", {id});
    }
    env->google.edit_contact(kAnn, rn, "organizations", json::array({{{"title", "Pilot"}}}));
    // Unlike push, pull accepts a blank account_id, since the person is already linked.
    r = post("/import/google/pull/" + id.str(), {{"account_id", ""}});
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(has(r, "Updated Lia Mo from Google Contacts (Updated: title)")) << r->body;

    // Deleting with scope "both" removes the contact in Google and the person here.
    auto del = server->client().Delete("/people/" + id.str() + "?scope=both");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200) << del->body;
    EXPECT_EQ(json::parse(del->body)["google_deleted"], true);
    EXPECT_FALSE(env->google.contact(kAnn, rn));
    EXPECT_EQ(env->count("persons"), 0);
}

TEST_P(ContactRoutes, SyncLogAndPlaceholders) {
    {
        auto db = env->session();
        // The import history belongs to the contact import; the log only reads it.
        if (!db::table_exists(db, "import_history")) {
            db.exec(
                "CREATE TABLE import_history (id VARCHAR(36) PRIMARY KEY, source VARCHAR(50) NOT NULL, "
                "status VARCHAR(50) NOT NULL, original_filename VARCHAR(500), imported_at TIMESTAMP, "
                "records_parsed INTEGER, records_created INTEGER, records_updated INTEGER, "
                "records_skipped INTEGER, error_message TEXT)");
            db.commit();
        }
        // Rows 0 to 21 are google_contacts and row 22 is linkedin, which the log must leave out.
        // Odd rows failed, so the 22 logged entries split into 11 failed and 11 successful.
        // Timestamps lie one second apart, so no two rows tie.
        for (int i = 0; i < 23; ++i)
            db.exec(
                "INSERT INTO import_history (id, source, status, original_filename, imported_at, records_parsed, "
                "records_created, records_updated, records_skipped) VALUES (?, ?, ?, ?, ?, 0, 0, 0, 0)",
                {db::Uuid::new_v4().str(), std::string(i == 22 ? "linkedin" : "google_contacts"),
                 std::string(i % 2 ? "failed" : "success"), "run" + std::to_string(i),
                 db::Timestamp(std::chrono::seconds(1'700'000'000 + i))});
        db.commit();
    }
    auto page = server->client().Get("/settings/sync/log");
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(has(page, "<h1>Sync Log</h1>"));
    // 22 entries at 20 a page make 2 pages; a count of 23 would mean the linkedin row slipped in.
    EXPECT_TRUE(has(page, "Page 1 of 2 (22 entries)")) << page->body;
    // Counts the row marker in the body, moving one character past each hit so the search
    // advances. It dereferences the response without a check.
    auto rows = [](const httplib::Result& r) {
        std::size_t n = 0;
        for (auto at = r->body.find("sync-log-row"); at != std::string::npos; at = r->body.find("sync-log-row", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(rows(page), 20u);
    // The HX-Request header asks for the fragment without the page heading. The 11 failed entries
    // fit on one page, so page 2 lies past the end: the number is echoed as asked and no rows come
    // back.
    auto frag = server->client().Get("/settings/sync/log?page=2&status=failed", {{"HX-Request", "true"}});
    EXPECT_FALSE(has(frag, "<h1>"));
    EXPECT_TRUE(has(frag, "Page 2 of 1 (11 entries)")) << frag->body;
    EXPECT_EQ(rows(frag), 0u);
    // An unknown status is ignored rather than rejected, so the count is back to the full 22. Page
    // 0, by contrast, is a 422.
    auto junk = server->client().Get("/settings/sync/log?status=weird", {{"HX-Request", "true"}});
    EXPECT_TRUE(has(junk, "(22 entries)"));
    EXPECT_EQ(server->client().Get("/settings/sync/log?page=0")->status, 422);

    EXPECT_TRUE(has(server->client().Get("/settings/sync/review"), "Review Sync Conflicts"));
    EXPECT_TRUE(has(server->client().Get("/settings/sync/archive"), "Archived Contacts"));
    // The id is well formed, so the reply comes from the handler itself, which must not claim
    // success. Leaving out action gives 422.
    auto resolve = post("/settings/sync/resolve/" + db::Uuid::new_v4().str(), {{"action", "keep"}});
    EXPECT_TRUE(has(resolve, "not available"));
    EXPECT_FALSE(has(resolve, "successfully"));
    EXPECT_EQ(post("/settings/sync/resolve/" + db::Uuid::new_v4().str())->status, 422);
    EXPECT_TRUE(has(post("/settings/sync/archive/" + db::Uuid::new_v4().str() + "/restore"), "not available"));
    // The fixed path delete-all must win over the id route: a word such as xyz in that place is
    // parsed as an id and gets 422.
    auto del_all = server->client().Delete("/settings/sync/archive/delete-all");
    EXPECT_EQ(del_all->status, 303);
    EXPECT_EQ(del_all->get_header_value("Location"), "/settings/sync/archive");
    EXPECT_EQ(post("/settings/sync/archive/restore-all")->status, 303);
    EXPECT_EQ(server->client().Delete("/settings/sync/archive/xyz")->status, 422);
    auto one = server->client().Delete("/settings/sync/archive/" + db::Uuid::new_v4().str());
    EXPECT_EQ(one->status, 200);
    EXPECT_EQ(one->body, "");
    auto put = server->client().Put("/settings/contacts-sync/settings", "a=1", "application/x-www-form-urlencoded");
    EXPECT_TRUE(has(put, "nothing was saved"));
}

}  // namespace
