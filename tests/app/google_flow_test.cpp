// A Google account from connection to disconnection through the whole
// application (every router, its start-up jobs) and the fake Google.
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "services/app_context.hpp"
#include "services/google/email_sync_job.hpp"
#include "support/google_env.hpp"
#include "web/templates.hpp"

using namespace qv;
using nlohmann::json;

namespace {

// Runs the flow once for each database backend. SetUp builds the fakes first and the application
// on top of their context; members are constructed before SetUp, so the log capture and the
// isolated home are already in place when the application starts its jobs.
class GoogleFlow : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so env and server stay null; TearDown copes because
        // resetting a null unique_ptr does nothing.
        if (GetParam() == db::Backend::postgresql && qv::testing::pg_conninfo().empty())
            GTEST_SKIP() << "no PostgreSQL test server";
        // An installed program: no first-run redirect.
        qv::testing::write_file(home.home() / ".quorvella" / "config.yaml", "database:\n  type: sqlite\n");
        web::set_templates(std::make_unique<web::Templates>(core::templates_dir()));
        env = std::make_unique<qv::testing::GoogleEnv>(GetParam());
        server = std::make_unique<qv::testing::TestServer>(app::create_app(env->ctx()));
        google_browser = std::make_unique<httplib::Client>(env->google.base_url());
    }
    void TearDown() override {
        // The application was created on env's context, so the server has to go before the
        // environment it uses.
        server.reset();
        env.reset();
    }
    // Returns the redirect target. A request that failed altogether gives "", so the caller's
    // comparison fails instead of a null result being read. EXPECT is used because ASSERT cannot
    // return from a function with a value.
    std::string location(const httplib::Result& r, int status = 302) {
        EXPECT_TRUE(r);
        if (!r) return "";
        EXPECT_EQ(r->status, status) << r->body;
        return r->get_header_value("Location");
    }

    // Declared first, so it is destroyed last and outlives the server and the environment.
    core::LogCapture capture;
    qv::testing::IsolatedHome home;
    std::unique_ptr<qv::testing::GoogleEnv> env;
    std::unique_ptr<qv::testing::TestServer> server;
    // Plays the user's browser at Google, apart from the client that talks to the application.
    std::unique_ptr<httplib::Client> google_browser;
};
QV_BOTH_DATABASES(GoogleFlow);

TEST_P(GoogleFlow, ConnectSyncLinkAndDisconnect) {
    auto& http = server->client();
    auto& scheduler = env->ctx().scheduler();
    // The start-up run found nothing to do.
    ASSERT_TRUE(scheduler.wait_for_runs(services::google::EMAIL_SYNC_JOB, 1));
    // Both lines were logged during start-up, which is why the capture has to exist before
    // create_app.
    EXPECT_TRUE(capture.contains("Email sync scheduler started (interval: 15 minutes)"));
    EXPECT_TRUE(capture.contains("No active Google accounts to sync"));

    // A person the mail is from, and the mailbox at Google.
    const auto ann = env->add_person("Ann Archer", {"ann@clients.example"});
    env->google.sign_in_as("me@example.com", "Me Myself");
    // The sender's address differs in case from the one stored for Ann, so the link expected below
    // needs a match that ignores case.
    env->google.add_message("me@example.com", {.id = "m1",
                                               .headers = {{"From", "Ann Archer <Ann@Clients.example>"},
                                                           {"To", "me@example.com"},
                                                           {"Subject", "Term sheet"}}});
    // Two more messages from a domain that no person has: the mailbox holds 3, yet only one link
    // may appear.
    env->google.add_messages("me@example.com", 2, 2, "elsewhere.example");

    // connect → Google's consent page → back to the callback → the settings list.
    const auto consent = location(http.Get("/auth/google/connect?redirect_to=%2Fsettings%2Faccounts"));
    const auto base = env->google.base_url();
    // rfind with position 0 is a prefix test. It also makes the substr below valid, which cuts off
    // the host because the client is already bound to it.
    ASSERT_EQ(consent.rfind(base, 0), 0u) << consent;
    const auto back = location(google_browser->Get(consent.substr(base.size())));
    const auto local = "http://localhost:" + std::to_string(server->port());
    ASSERT_EQ(back.rfind(local + "/auth/google/callback?", 0), 0u) << back;
    // The path given as redirect_to at the start comes back here, with the connected address
    // added.
    EXPECT_EQ(location(http.Get(back.substr(local.size()))), "/settings/accounts?connected=me@example.com");
    auto list = http.Get("/settings/accounts?connected=me%40example.com");
    ASSERT_TRUE(list);
    EXPECT_NE(list->body.find("Connected me@example.com."), std::string::npos);
    EXPECT_NE(list->body.find("Me Myself"), std::string::npos);
    auto accounts = json::parse(http.Get("/auth/google/accounts")->body);
    ASSERT_EQ(accounts.size(), 1u);
    const auto account_id = accounts[0]["id"].get<std::string>();

    // The next scheduled run copies the mailbox and links Ann's message to her.
    scheduler.run_now(services::google::EMAIL_SYNC_JOB);
    // The count includes the start-up run, so 2 means that the run requested just now has ended.
    ASSERT_TRUE(scheduler.wait_for_runs(services::google::EMAIL_SYNC_JOB, 2));
    EXPECT_TRUE(capture.contains("Synced 3 messages from me@example.com")) << capture.text();
    EXPECT_EQ(env->count("email_messages"), 3);
    {
        // The session lives in its own block, so it is closed before the disconnect request
        // changes the same tables.
        auto db = env->session();
        auto linked = db.query(
            "SELECT m.subject, l.link_type FROM email_person_links l JOIN email_messages m ON m.id = "
            "l.email_message_id "
            "WHERE l.person_id = ?",
            {ann});
        ASSERT_EQ(linked.size(), 1u);
        EXPECT_EQ(linked[0].get<std::string>(0), "Term sheet");
        EXPECT_EQ(linked[0].get<std::string>(1), "from");
    }
    auto status = json::parse(http.Get("/auth/google/status/" + account_id)->body);
    EXPECT_EQ(status["is_valid"], true);

    // Disconnecting revokes the token and removes everything the account owned.
    auto gone =
        http.Post("/auth/google/disconnect/" + account_id, httplib::Headers{{"HX-Request", "true"}}, "", "text/plain");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 200);
    EXPECT_NE(gone->body.find("No Google account is connected."), std::string::npos);
    EXPECT_EQ(env->google.service().count("POST", "/revoke"), 1u);
    // The messages, links and sync state must go with the account, while Ann, who was added
    // independently of it, stays.
    for (const char* table : {"google_accounts", "email_messages", "email_person_links", "email_sync_state"})
        EXPECT_EQ(env->count(table), 0) << table;
    EXPECT_EQ(env->count("persons"), 1);
}

}  // namespace
