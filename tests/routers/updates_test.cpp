/*
 * Drives the update routes over HTTP on a test server, with a scripted release server in place of
 * the network and a recorder in place of the browser. A test sets the fake's answer, posts a
 * check, then reads the redirect, the JSON or the page. What a check finds is kept for later
 * requests of the same test, so the order of calls matters. The fixture is built anew for each
 * test, so request counts and opened addresses start empty.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "fakes/release_server.hpp"
#include "routers/updates.hpp"
#include "services/update_service.hpp"
#include "support/test_env.hpp"
#include "web/templates.hpp"

using namespace qv;
using nlohmann::json;
using qv::testing::FakeReleaseServer;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Members are destroyed in reverse order of declaration. The server, which owns the application,
// therefore goes before the context it was given, and the temporary home goes last.
class UpdateRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        qv::testing::install_strict_templates();
        database = std::make_unique<qv::testing::TestDatabase>(db::Backend::sqlite);
        database->install();
        ctx = std::make_unique<qv::testing::TestContext>();
        // The fake edits the configuration before the server exists, so no request can run with
        // the settings as they were.
        ctx->set([this](core::QuorvellaConfig& c) { fake.configure(c); });
        auto app = std::make_unique<web::Application>();
        app->set_context(&ctx->ctx());
        app->include(routers::updates_router());
        server = std::make_unique<qv::testing::TestServer>(std::move(app));
        // Records the address and reports success, so the download route takes its success path
        // without starting a browser.
        service().set_url_opener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
    }
    services::UpdateService& service() { return (*ctx)->updates(); }
    // Fetched again on each call, so an assertion after a POST reads the configuration as it is
    // then.
    core::ConfigSnapshot settings() { return ctx->config().get(); }

    // The Location of a POST's 303 answer (the client hands it back URL-decoded).
    std::string post_location(const std::string& path, const httplib::Params& form = {}) {
        auto r = server->client().Post(path, form);
        // The text matches no expected address, so a lost connection fails the caller's comparison
        // instead of dereferencing an empty result.
        if (!r) return "no answer";
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns a string.
        EXPECT_EQ(r->status, 303) << path;
        return r->get_header_value("Location");
    }

    qv::testing::IsolatedHome home;
    FakeReleaseServer fake;
    std::unique_ptr<qv::testing::TestDatabase> database;
    std::unique_ptr<qv::testing::TestContext> ctx;
    std::unique_ptr<qv::testing::TestServer> server;
    std::vector<std::string> opened;
};

}  // namespace

TEST_F(UpdateRoutes, TheManualCheckTellsNewerSameOlderAndFailed) {
    // The running version is 1.0.0. A leading "v" is dropped, so v1.0.1 is announced as
    // version=1.0.1. The two-part tag 2.0 is not taken as newer, although its first number is
    // higher.
    const std::pair<const char*, std::string> cases[] = {
        {"v1.0.1", "/settings/updates?update_available=true&version=1.0.1"},
        {"1.0.0", "/settings/updates?message=You're running the latest version"},
        {"v0.9.9", "/settings/updates?message=You're running the latest version"},
        {"2.0", "/settings/updates?message=You're running the latest version"},
    };
    // The cases share one service, so each check must replace what the previous one found.
    for (const auto& [tag, location] : cases) {
        fake.set_release(FakeReleaseServer::release(tag));
        EXPECT_EQ(post_location("/settings/updates/check"), location) << tag;
    }
    // Only the 500 is set here, yet the message must also carry a 404: a failed check reports more
    // than one attempt.
    fake.set_release_raw("{}", 500);
    const std::string failed = post_location("/settings/updates/check");
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(failed.rfind("/settings/updates?error=Could not check for updates: ", 0), 0u) << failed;
    EXPECT_TRUE(contains(failed, "HTTP 500")) << failed;
    EXPECT_TRUE(contains(failed, "HTTP 404")) << failed;
}

TEST_F(UpdateRoutes, TheJsonCheckAsksTheNetworkEvenWithAutomaticChecksOff) {
    ctx->set([](core::QuorvellaConfig& c) { c.check_for_updates = false; });
    fake.set_release(FakeReleaseServer::release("v1.2.0", json::array({FakeReleaseServer::asset("q-linux.tar.gz")})));
    auto r = server->client().Post("/settings/updates/check/json", "", "application/json");
    ASSERT_TRUE(r);
    const json body = json::parse(r->body);
    EXPECT_EQ(body["update_available"], true);
    EXPECT_EQ(body["update_info"]["version"], "1.2.0");
    // With an asset in the release, the download address is the asset's own.
    EXPECT_EQ(body["update_info"]["download_url"], "https://downloads.example/q-linux.tar.gz");
    EXPECT_EQ(body["current_version"], "1.0.0");
    EXPECT_FALSE(body.contains("error"));
    EXPECT_EQ(fake.api_requests(), 1);

    // The tag now equals the running version, so the second check must drop the 1.2.0 found before
    // and count as another request.
    fake.set_release(FakeReleaseServer::release("v1.0.0"));
    const json same = json::parse(server->client().Post("/settings/updates/check/json", "", "application/json")->body);
    EXPECT_EQ(same["update_available"], false);
    EXPECT_TRUE(same["update_info"].is_null());
    EXPECT_EQ(fake.api_requests(), 2);
}

// A GET never reaches out: it answers what the last check found.
TEST_F(UpdateRoutes, TheJsonGetAnswersFromTheCacheWithoutOutsideTraffic) {
    // A newer release is already on offer, so a GET that did go out would show up in the answer as
    // well as in the request list.
    fake.set_release(FakeReleaseServer::release("v1.2.0"));
    auto before = json::parse(server->client().Get("/settings/updates/check/json")->body);
    // Comparing the whole object also rules out extra keys, such as an error.
    EXPECT_EQ(before, (json{{"update_available", false}, {"update_info", nullptr}, {"current_version", "1.0.0"}}));
    EXPECT_TRUE(fake.service().requests().empty());

    post_location("/settings/updates/check");
    EXPECT_EQ(fake.api_requests(), 1);
    for (int i = 0; i < 3; ++i) {
        auto cached = json::parse(server->client().Get("/settings/updates/check/json")->body);
        EXPECT_EQ(cached["update_available"], true);
        EXPECT_EQ(cached["update_info"]["version"], "1.2.0");
    }
    EXPECT_EQ(fake.api_requests(), 1);
}

TEST_F(UpdateRoutes, DownloadOpensOnlyACachedNewerRelease) {
    EXPECT_EQ(post_location("/settings/updates/download"), "/settings/updates?error=No update available");
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(fake.api_requests(), 0);  // it never checks by itself

    fake.set_release(FakeReleaseServer::release("v1.1.0", json::array({FakeReleaseServer::asset("q.tar.gz")})));
    post_location("/settings/updates/check");
    EXPECT_EQ(post_location("/settings/updates/download"), "/settings/updates?message=Download page opened in browser");
    EXPECT_EQ(opened, std::vector<std::string>{"https://downloads.example/q.tar.gz"});

    // With the API answering 404, the check can find a version only in the separate document. That
    // one is newer but has a javascript: address, so the download must end in an error and the
    // count of opened addresses must stay at one.
    fake.set_release_raw("{}", 404);
    fake.set_document({{"version", "1.2.0"}, {"download_url", "javascript:alert(1)"}});
    post_location("/settings/updates/check");
    EXPECT_EQ(post_location("/settings/updates/download").rfind("/settings/updates?error=", 0), 0u);
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(UpdateRoutes, SavingTheFormWritesTheSettingToTheConfigurationFile) {
    const auto file = ctx->config().file().value();
    // A browser sends nothing for an unticked checkbox, so a form without the field means off.
    EXPECT_EQ(post_location("/settings/updates/settings"), "/settings/updates?message=Settings saved");
    EXPECT_FALSE(settings()->check_for_updates);
    // Read back from disk, because the snapshot alone would not show that the file was written.
    EXPECT_FALSE(YAML::LoadFile(file.string())["app"]["check_for_updates"].as<bool>());
    EXPECT_EQ(service().get_update_status()["check_enabled"], false);

    post_location("/settings/updates/settings", {{"check_for_updates", "On"}});
    EXPECT_TRUE(settings()->check_for_updates);
    EXPECT_TRUE(YAML::LoadFile(file.string())["app"]["check_for_updates"].as<bool>());

    // Posted directly, since post_location expects a 303 and this value is neither on nor off.
    auto r = server->client().Post("/settings/updates/settings", httplib::Params{{"check_for_updates", "perhaps"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
}

TEST_F(UpdateRoutes, ThePageShowsTheStatusAndTheRedirectsMessages) {
    // The message decodes to <b>Done</b> and must appear escaped, as text and not as markup.
    auto r = server->client().Get("/settings/updates?message=%3Cb%3EDone%3C%2Fb%3E&error=Oops");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(contains(r->body, "&lt;b&gt;Done&lt;/b&gt;"));
    EXPECT_TRUE(contains(r->body, "Oops"));
    EXPECT_TRUE(contains(r->body, "1.0.0"));
    EXPECT_TRUE(contains(r->body, "Not checked since Quorvella started"));

    fake.set_release(FakeReleaseServer::release("v1.4.0"));
    post_location("/settings/updates/check");
    // The query carries only the flag and the version, so the release notes on the page must come
    // from the cached check.
    r = server->client().Get("/settings/updates?update_available=true&version=1.4.0");
    ASSERT_TRUE(r);
    EXPECT_TRUE(contains(r->body, "Quorvella 1.4.0 is available."));
    EXPECT_TRUE(contains(r->body, "/settings/updates/download"));
    EXPECT_TRUE(contains(r->body, "Notes for v1.4.0"));
}
