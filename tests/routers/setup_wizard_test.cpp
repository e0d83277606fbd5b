/*
 * Drives the first-run setup wizard over HTTP, from its step pages through configuring to the
 * completion page. Each test gets an isolated home directory, a SQLite test database and a server
 * holding only the wizard's routes, so every test starts as a first run. Configuring writes
 * config.yaml and ends that state; the tests then look at both the redirects and the files on
 * disk. Rejected forms, failed setups and connection tests must leave the first run open.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "core/config.hpp"
#include "core/first_run.hpp"
#include "core/paths.hpp"
#include "routers/setup_wizard.hpp"
#include "services/setup.hpp"
#include "support/test_env.hpp"
#include "web/templates.hpp"

using namespace qv;
namespace fs = std::filesystem;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Returns a loopback port on which nothing listens. The address is zeroed, so bind asks for port 0
// and the kernel picks a free one; getsockname reads back which, and closing the socket frees it
// again.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer and overwrites it with the size used, so it
    // has to be set beforehand.
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The kernel stores the port in network byte order.
    return ntohs(a.sin_port);
}

// Members are destroyed in reverse order, so the server goes first, while the context its
// application points to, the database and the home directory still exist. Keep the declarations in
// this order.
class SetupWizardRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        qv::testing::install_strict_templates();
        database = std::make_unique<qv::testing::TestDatabase>(db::Backend::sqlite);
        database->install();
        ctx = std::make_unique<qv::testing::TestContext>();
        auto app = std::make_unique<web::Application>();
        // The application gets only a pointer; the fixture keeps the context alive.
        app->set_context(&ctx->ctx());
        app->include(routers::setup_wizard_router());
        server = std::make_unique<qv::testing::TestServer>(std::move(app));
    }
    // The switch is global to the process. Resetting it here, not at the end of the test that sets
    // it, also covers a test that an ASSERT leaves early.
    void TearDown() override { services::set_setup_standalone_only(false); }

    httplib::Result get(const std::string& path) { return server->client().Get(path); }
    httplib::Result post(const std::string& path, const httplib::Params& form = {}) {
        return server->client().Post(path, form);
    }
    fs::path default_dir() const { return core::get_default_data_dir(); }

    qv::testing::IsolatedHome home;
    std::unique_ptr<qv::testing::TestDatabase> database;
    std::unique_ptr<qv::testing::TestContext> ctx;
    std::unique_ptr<qv::testing::TestServer> server;
};

}  // namespace

TEST_F(SetupWizardRoutes, StepsOutsideOneToFiveGoBackToTheWizard) {
    auto r = get("/setup");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(contains(r->body, "data-start-step=\"1\"")) << r->body;
    EXPECT_TRUE(contains(r->body, default_dir().string()));

    // Whole numbers outside 1 to 5 are redirected, whereas the "x" below is no number at all and
    // gets a 422.
    for (const char* path : {"/setup/step/0", "/setup/step/6", "/setup/step/-1"}) {
        r = get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 303) << path;
        EXPECT_EQ(r->get_header_value("Location"), "/setup") << path;
    }
    r = get("/setup/step/5");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(contains(r->body, "data-start-step=\"5\""));
    r = get("/setup/step/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
}

TEST_F(SetupWizardRoutes, ConfiguringWithDefaultsEndsTheFirstRun) {
    // An empty form is enough: the database type falls back to SQLite and the directory to the
    // default one.
    auto r = post("/setup/configure");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/setup/complete");
    const YAML::Node y = YAML::LoadFile((default_dir() / "config.yaml").string());
    // For SQLite the section holds the type alone, with no host, port or user keys left over.
    EXPECT_EQ(y["database"].size(), 1u);
    EXPECT_EQ(y["database"]["type"].Scalar(), "sqlite");
    EXPECT_TRUE(fs::exists(default_dir() / "quorvella.db"));
    // The running application took the new configuration over.
    EXPECT_EQ(ctx->config().get()->secret_key, y["secret_key"].Scalar());
    EXPECT_EQ(ctx->config().file(), default_dir() / "config.yaml");

    // Once configured, the wizard's pages lead to the application instead.
    for (const char* path : {"/setup", "/setup/step/2"}) {
        r = get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 303) << path;
        EXPECT_EQ(r->get_header_value("Location"), "/") << path;
    }
    // The whole text is kept, secret key included, so even a rewrite with the same settings but a
    // new key would show up in the comparison below.
    const std::string written = qv::testing::read_file(default_dir() / "config.yaml");
    r = post("/setup/configure", {{"ai_provider", "openai"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    EXPECT_EQ(qv::testing::read_file(default_dir() / "config.yaml"), written);  // nothing configured twice

    // The completion page must stay reachable after setup, unlike the steps, since configuring
    // redirects to it.
    r = get("/setup/complete");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(contains(r->body, "SQLite (local)")) << r->body;
    EXPECT_TRUE(contains(r->body, default_dir().string()));
}

TEST_F(SetupWizardRoutes, AFailedSetupShowsItsErrorAndCanBeRunAgain) {
    const fs::path custom = home.home() / "data";
    // A directory by the file's name makes the write fail without touching permissions, so it
    // works for any user.
    fs::create_directories(custom / "config.yaml");  // in the way of the file to write
    auto r = post("/setup/configure", {{"data_directory", custom.string()}, {"db_host", "kept.example"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(contains(r->body, "Setup failed: ")) << r->body;
    // The form comes back with the directory the user had entered.
    EXPECT_TRUE(contains(r->body, "value=\"" + custom.string() + "\""));
    // A failed attempt must not count as configured, or the wizard could not be opened again.
    EXPECT_TRUE(core::is_first_run());

    // The directory is empty, so remove is able to delete it and clear the way for the second
    // attempt.
    fs::remove(custom / "config.yaml");
    r = post("/setup/configure", {{"data_directory", custom.string()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Location"), "/setup/complete");
    EXPECT_TRUE(fs::is_regular_file(custom / "config.yaml"));
}

TEST_F(SetupWizardRoutes, FormValuesThatAreNoNumberOrBooleanOrPortAreRejected) {
    // Port 0 and 65536 lie just outside the valid range of 1 to 65535.
    const std::pair<const char*, const char*> cases[] = {
        {"db_port", "fifty"}, {"db_ssl", "maybe"},       {"db_port", "0"}, {"db_port", "-5432"},
        {"db_port", "65536"}, {"db_port", "4295022728"},  // 2^32 + 55432: would wrap round to 55432
    };
    for (const auto& [field, value] : cases) {
        // Both routes take the same fields and must refuse them alike.
        for (const char* path : {"/setup/configure", "/setup/test-connection"}) {
            // All the other fields are valid, so a 422 can only come from the one under test.
            // Neither db_port nor db_ssl is among them, which keeps the field from being sent
            // twice.
            auto r = post(path, {{"database_type", "postgresql"},
                                 {"db_host", "127.0.0.1"},
                                 {"db_name", "q"},
                                 {"db_user", "u"},
                                 {"db_password", "p"},
                                 {field, value}});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 422) << path << " " << field << "=" << value << ": " << r->body;
        }
    }
    // The port is checked even when the form does not choose PostgreSQL. The body names the upper
    // bound as the rule that was broken.
    auto r = post("/setup/configure", {{"db_port", "65536"}});
    EXPECT_NE(r->body.find("less_than_equal"), std::string::npos) << r->body;
    EXPECT_TRUE(core::is_first_run());
}

TEST_F(SetupWizardRoutes, TheCompletionPageBeforeSetupGoesToTheWizard) {
    auto r = get("/setup/complete");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/setup");
}

TEST_F(SetupWizardRoutes, TheDesktopWizardOffersNoPostgresql) {
    const std::string choice = "name=\"database_type\" value=\"postgresql\"";
    // With the switch off the choice is there, which proves that the search text matches the page;
    // otherwise the EXPECT_FALSE below would pass for nothing.
    EXPECT_TRUE(contains(get("/setup/step/2")->body, choice));
    services::set_setup_standalone_only(true);
    const std::string page = get("/setup/step/2")->body;
    EXPECT_FALSE(contains(page, choice));
    // The connection test belongs to PostgreSQL, so its button goes along with the choice.
    EXPECT_FALSE(contains(page, "id=\"test-connection\""));
    EXPECT_TRUE(contains(page, "name=\"database_type\" value=\"sqlite\""));
}

TEST_F(SetupWizardRoutes, TheConnectionTestAnswersJsonAndNeedsItsFields) {
    auto r = post("/setup/test-connection", {{"db_host", "127.0.0.1"}, {"db_name", "q"}, {"db_user", "u"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);  // no password

    // A port that was free a moment ago: nobody answers there.
    const int port = closed_port();
    r = post("/setup/test-connection", {{"db_host", "127.0.0.1"},
                                        {"db_port", std::to_string(port)},
                                        {"db_name", "q"},
                                        {"db_user", "u"},
                                        {"db_password", "p"}});
    ASSERT_TRUE(r);
    // A failed connection is still a 200: the outcome is in the JSON's success field, and 422 is
    // kept for incomplete or invalid forms.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(nlohmann::json::parse(r->body),
              (nlohmann::json{{"success", false},
                              {"message",
                               "Cannot reach server. Check host, port, and network connection (is "
                               "Tailscale connected?)."}}));
    EXPECT_TRUE(core::is_first_run());  // the test writes nothing
}
