/*
 * Exercises the assembled application over HTTP, with a few direct checks of the first-run rules
 * and the start-up text. A test first writes the configuration file or environment it needs, then
 * calls start(), which loads them and builds context, schema and server in that order, and then
 * sends requests through the server's client. Without any configuration the application is in its
 * first run, which several tests rely on. The last test leaves the fixture's server aside and
 * builds two complete applications of its own.
 */
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "core/config.hpp"
#include "core/first_run.hpp"
#include "core/logging.hpp"
#include "fakes/release_server.hpp"
#include "services/app_context.hpp"
#include "support/test_env.hpp"

using namespace qv;

namespace {

// A server for the application as the configuration in HOME and the
// environment describes it.
class AppTest : public ::testing::Test {
protected:
    // As the program's entry point does it.
    void start(std::shared_ptr<db::Engine> engine = nullptr) {
        // The configuration is read here, so files and environment variables must be in place
        // before the call. A null engine leaves the choice of database to the configuration; the
        // PostgreSQL test passes its own.
        services::AppContextOptions options;
        options.engine = std::move(engine);
        ctx = std::make_unique<services::AppContext>(
            std::make_shared<core::ConfigStore>(core::ConfigManager::load(/*reload=*/true)), std::move(options));
        services::install_process_context(ctx.get());
        // On a first run the schema is left alone, because the tests expect no database file
        // before the setup is done. The inner scope ends the session before the server is built.
        if (!core::is_first_run()) {
            auto s = ctx->session();
            app::prepare_schema(s);
        }
        // With strict templates a name missing from a page's context makes the rendering throw, so
        // a page test notices it instead of getting a blank.
        qv::testing::install_strict_templates();
        server = std::make_unique<qv::testing::TestServer>(app::create_app(*ctx));
    }
    // Takes things down in the reverse order of start(): the server goes first because its
    // application was created from `*ctx`, and the process-wide pointer is cleared before the
    // context it points to is destroyed. Also runs after tests that never called start(), where
    // the resets find null pointers.
    void TearDown() override {
        server.reset();
        services::install_process_context(nullptr);
        ctx.reset();
        db::set_engine(nullptr);
    }
    // The default data folder under the test's home. It just builds the path, so tests can also
    // use it to check that nothing was created there.
    std::filesystem::path data_dir() const { return home.home() / "Documents" / "Quorvella"; }
    // Declared first and so destroyed last: the home outlives the context and server that use
    // files in it.
    qv::testing::IsolatedHome home;
    std::unique_ptr<services::AppContext> ctx;
    std::unique_ptr<qv::testing::TestServer> server;
};

TEST_F(AppTest, FirstRunSendsEveryPageToSetupButLeavesTheInstallUntouched) {
    // Without this precondition the redirects below would prove nothing.
    ASSERT_TRUE(core::is_first_run());
    start();
    // Pages, even unknown ones, are redirected to the setup, while the health check, static files,
    // the setup itself and the icon keep their own answers.
    struct Case {
        const char* path;
        int status;
    } cases[] = {
        {"/people", 303}, {"/", 303},           {"/no/such/page", 303}, {"/health", 200}, {"/static/css/app.css", 200},
        {"/setup", 200},  {"/favicon.ico", 301}};
    for (const auto& c : cases) {
        auto res = server->client().Get(c.path);
        // A request that failed to connect gives an empty result; stopping here keeps the next
        // line from dereferencing it.
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        if (c.status == 303) {
            EXPECT_EQ(res->get_header_value("Location"), "/setup") << c.path;
        }
    }
    // The browser's icon request lands on the icon itself, also on a first run.
    EXPECT_EQ(server->client().Get("/favicon.ico")->get_header_value("Location"), "/static/icons/icon-64.png");
    // Follows the redirect by hand, since the client returns it as it is; this shows that the
    // target exists.
    EXPECT_EQ(server->client().Get("/static/icons/icon-64.png")->status, 200);
    EXPECT_EQ(server->client().Head("/health")->status, 200);
    // Asking for the health check must not create the database and so end the first run.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "quorvella.db"));
    EXPECT_TRUE(core::is_first_run());
}

// Tries the signals of an existing installation one at a time. Each is removed before the next is
// set, so a false result can be put down to a single signal.
TEST_F(AppTest, FirstRunRules) {
    EXPECT_TRUE(core::is_first_run());
    // A database host on the loopback address does not end the first run; the other host name set
    // below does.
    setenv("DB_HOST", "127.0.0.1", 1);
    EXPECT_TRUE(core::is_first_run());
    setenv("DB_HOST", "db.example", 1);
    EXPECT_FALSE(core::is_first_run());
    unsetenv("DB_HOST");
    setenv("DATABASE_TYPE", "postgresql", 1);
    EXPECT_FALSE(core::is_first_run());
    unsetenv("DATABASE_TYPE");
    // The setting counts from a .env file in the working directory just as from the environment.
    qv::testing::write_file(home.cwd() / ".env", "DATABASE_TYPE=sqlite\n");
    EXPECT_FALSE(core::is_first_run());
    std::filesystem::remove(home.cwd() / ".env");
    // An empty file is enough: what counts is that the database file exists, not what it holds.
    qv::testing::write_file(data_dir() / "quorvella.db", "");
    EXPECT_FALSE(core::is_first_run());
}

// The configuration file alone ends the first run, so start() prepares the schema and pages are
// served instead of redirected.
TEST_F(AppTest, ConfiguredSqliteInstallReportsHealthAndServesPages) {
    qv::testing::write_file(home.home() / ".quorvella" / "config.yaml", "database:\n  type: sqlite\n");
    start();
    auto res = server->client().Get("/health");
    // Compares the whole body as text, which fixes the order of the keys as well as their values.
    EXPECT_EQ(
        res->body,
        R"({"status":"healthy","version":"1.0.0","mode":"standalone","database":{"status":"connected","type":"sqlite"},"debug":false})");
    res = server->client().Get("/");
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<title>Dashboard - Quorvella</title>"), std::string::npos);
    EXPECT_NE(server->client().Get("/people")->status, 303);  // past the redirect
}

TEST_F(AppTest, StatsCountsTheFourTablesInOrder) {
    qv::testing::write_file(home.home() / ".quorvella" / "config.yaml", "database:\n  type: sqlite\n");
    start();
    // The start ensures the two Christmas-list tags.
    EXPECT_EQ(server->client().Get("/api/stats")->body, R"({"persons":0,"organizations":0,"tags":2,"interactions":0})");
    {
        auto s = ctx->session();
        // Adds two rows to the two tags made at start, hence the 4 expected below. The commit and
        // the end of the scope come before the next request, which must see the rows.
        s.exec("INSERT INTO tags (id, name) VALUES (?, 'a'), (?, 'b')", {db::Uuid::new_v4(), db::Uuid::new_v4()});
        s.commit();
    }
    EXPECT_EQ(server->client().Get("/api/stats")->body, R"({"persons":0,"organizations":0,"tags":4,"interactions":0})");
    {
        auto s = ctx->session();
        // Makes the count of one table fail. This comes last because the schema is unusable for
        // the other checks afterwards.
        s.exec("DROP TABLE interactions");
        s.commit();
    }
    EXPECT_EQ(server->client().Get("/api/stats")->status, 500);  // a database error is not hidden
}

TEST_F(AppTest, ServerModeHealthOnPostgreSQL) {
    if (qv::testing::pg_conninfo().empty()) GTEST_SKIP() << "no PostgreSQL test server (QV_TEST_PG)";
    // Must be set before start(), which loads the configuration; the engine handed over then
    // points the context at the test database.
    setenv("DATABASE_TYPE", "postgresql", 1);
    qv::testing::TestDatabase pg(db::Backend::postgresql);
    start(pg.shared_engine());
    EXPECT_EQ(
        server->client().Get("/health")->body,
        R"({"status":"healthy","version":"1.0.0","mode":"server","database":{"status":"connected","type":"postgresql"},"debug":false})");
}

// A missing database shows in the nested database status, while the answer stays 200 and the outer
// status "healthy".
TEST_F(AppTest, HealthReportsADatabaseErrorWithoutFailing) {
    start();  // first run: no database file may be created yet
    auto res = server->client().Get("/health");
    EXPECT_EQ(res->status, 200);
    auto body = nlohmann::json::parse(res->body);
    EXPECT_EQ(body["status"], "healthy");
    // rfind() with position 0 can match just at the start, so 0 means the text begins with "error:
    // "; otherwise the result is npos.
    EXPECT_EQ(body["database"]["status"].get<std::string>().rfind("error: ", 0), 0u) << res->body;
}

// Needs no server: the message is computed from a configuration object alone.
TEST_F(AppTest, StartupMessageDescribesTheDatabase) {
    auto c = core::QuorvellaConfig::build();
    EXPECT_EQ(core::get_startup_message(c),
              "Running in standalone mode (SQLite)\n  Data directory: " + data_dir().string() +
                  "\n  Database: " + (data_dir() / "quorvella.db").string());
    // Port and database name are not set here, so the expected "db:5432/quorvella" also checks
    // their defaults.
    c.database_type = "postgresql";
    c.db_host = "db";
    EXPECT_EQ(core::get_startup_message(c), "Running in server mode (PostgreSQL)\n  Database: db:5432/quorvella");
}

// The wizard's custom data directory is served at once, without a restart.
TEST_F(AppTest, AfterSetupTheRunningServerUsesTheNewDatabase) {
    // Nothing is configured yet, so the server starts in its first run and the same server object
    // has to serve the pages after the setup.
    start();
    const auto custom = home.home() / "Elsewhere";
    auto res = server->client().Post("/setup/configure", httplib::Params{{"data_directory", custom.string()}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 303) << res->body;
    EXPECT_EQ(res->get_header_value("Location"), "/setup/complete");
    EXPECT_EQ(server->client().Get("/setup/complete")->status, 200);
    // On a first run these pages would answer 303, so a 200 shows that the redirect has ended and
    // that the pages can read the new database.
    for (const char* page : {"/", "/people", "/tags", "/api/stats"}) {
        res = server->client().Get(page);
        ASSERT_TRUE(res) << page;
        EXPECT_EQ(res->status, 200) << page << ": " << res->body.substr(0, 300);
    }
    // The new database has its defaults: the two Christmas-list tags.
    EXPECT_EQ(server->client().Get("/api/stats")->body, R"({"persons":0,"organizations":0,"tags":2,"interactions":0})");
    EXPECT_EQ(nlohmann::json::parse(server->client().Get("/health")->body)["database"]["status"], "connected");
    EXPECT_TRUE(std::filesystem::exists(custom / "quorvella.db"));
    // The default location must stay empty, or the data would be split between two databases.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "quorvella.db"));
    // Asks the context created before the setup, which shows that it took over the new settings.
    EXPECT_EQ(ctx->settings()->data_dir(), custom);
    // The default saved views were seeded into the new database.
    auto s = ctx->session();
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM saved_views"), 6);
}

TEST_F(AppTest, UploadsAreServedFromTheDataDirectoryAndOnlyAsPlainFiles) {
    qv::testing::write_file(home.home() / ".quorvella" / "config.yaml", "database:\n  type: sqlite\n");
    start();
    const auto uploads = ctx->settings()->uploads_dir();
    qv::testing::write_file(uploads / "profile_pictures" / "a1.png", "PNG-bytes");
    // Lies outside the uploads folder; its text is what the loop below searches for in the
    // answers.
    qv::testing::write_file(home.home() / "secret.txt", "private");
    // The link sits in the uploads folder under an image name but leads to the file outside it. It
    // must answer 404 although its target exists.
    std::filesystem::create_symlink(home.home() / "secret.txt", uploads / "profile_pictures" / "link.png");
    struct Case {
        const char* path;
        int status;
    } cases[] = {
        {"/static/uploads/profile_pictures/a1.png", 200},
        {"/static/uploads/profile_pictures/link.png", 404},
        {"/static/uploads/profile_pictures/missing.png", 404},
        {"/static/uploads/%2E%2E/%2E%2E/secret.txt", 404},
        {"/static/css/app.css", 200},  // the program's own files still come from its folder
    };
    for (const auto& c : cases) {
        auto res = server->client().Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        // Checked beside the status, since an error page could still carry the file's text.
        EXPECT_EQ(res->body.find("private"), std::string::npos) << c.path;
    }
    auto res = server->client().Get("/static/uploads/profile_pictures/a1.png");
    EXPECT_EQ(res->body, "PNG-bytes");
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    // Tells the browser to keep to the declared type and not guess another from the content of an
    // uploaded file.
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(AppTest, DebugModeWritesOneAccessLinePerRequest) {
    qv::testing::write_file(home.home() / ".quorvella" / "config.yaml",
                            "database:\n  type: sqlite\napp:\n  debug: true\n");
    // Set up before start(), so that it is already listening when the requests are logged.
    core::LogCapture capture;
    start();
    // Confirms that the flag came through from the file; without it a missing access line could
    // have two causes.
    ASSERT_TRUE(ctx->settings()->debug);
    server->client().Get("/health");
    // The installation is configured, so an unknown path gets a real 404 here and not the redirect
    // of a first run.
    server->client().Get("/no/such/page");
    EXPECT_TRUE(capture.contains("GET /health 200")) << capture.text();
    EXPECT_TRUE(capture.contains("GET /no/such/page 404")) << capture.text();
}

// Two applications in one process, each with its own configuration,
// database and release fake: nothing of one reaches the other.
TEST_F(AppTest, TwoApplicationsInOneProcessShareNothing) {
    qv::testing::write_file(home.home() / ".quorvella" / "config.yaml", "database:\n  type: sqlite\n");
    // One complete application. The order of the members matters: they are destroyed in reverse,
    // so the server goes before its context, and both before the release fake the configuration
    // refers to.
    struct Site {
        qv::testing::FakeReleaseServer releases;
        std::unique_ptr<qv::testing::TestContext> ctx;
        std::unique_ptr<qv::testing::TestServer> server;
        explicit Site(const std::string& tag) {
            releases.set_release(qv::testing::FakeReleaseServer::release(tag));
            ctx = std::make_unique<qv::testing::TestContext>();
            // The settings are changed before create_app(), so the application is built with its
            // own fake already configured.
            ctx->set([this](core::QuorvellaConfig& c) {
                releases.configure(c);
                c.check_for_updates = false;  // no check at start: only the one asked for below
            });
            auto s = (*ctx)->session();
            app::prepare_schema(s);
            server = std::make_unique<qv::testing::TestServer>(app::create_app(ctx->ctx()));
        }
    };
    // Different versions make a mix-up visible: a shared result would show the same version on
    // both sides.
    Site a("v1.1.0"), b("v1.2.0");
    for (Site* site : {&a, &b}) {
        auto res = site->server->client().Post("/settings/updates/check");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 303);
    }
    // One request at each fake shows that both checks went to their own server; a shared
    // configuration would send both to the same one.
    EXPECT_EQ(a.releases.api_requests(), 1);
    EXPECT_EQ(b.releases.api_requests(), 1);
    EXPECT_EQ(
        nlohmann::json::parse(a.server->client().Get("/settings/updates/check/json")->body)["update_info"]["version"],
        "1.1.0");
    EXPECT_EQ(
        nlohmann::json::parse(b.server->client().Get("/settings/updates/check/json")->body)["update_info"]["version"],
        "1.2.0");

    // A settings save of one is not seen by the other.
    ASSERT_EQ(a.server->client().Post("/settings/updates/settings")->status, 303);
    EXPECT_FALSE(a.ctx->config().get()->check_for_updates);
    a.ctx->set([](core::QuorvellaConfig& c) { c.check_for_updates = true; });
    ASSERT_EQ(
        b.server->client().Post("/settings/updates/settings", httplib::Params{{"check_for_updates", "true"}})->status,
        303);
    EXPECT_TRUE(b.ctx->config().get()->check_for_updates);
    // Separate files mean that a save by one application cannot overwrite the settings of the
    // other.
    EXPECT_NE(a.ctx->config().file(), b.ctx->config().file());

    // Each has its own database.
    {
        auto s = (*a.ctx)->session();
        // Written to the first database alone: the counts below are 2 + 1 = 3 there and still 2 in
        // the other.
        s.exec("INSERT INTO tags (id, name) VALUES (?, 'only in a')", {db::Uuid::new_v4()});
        s.commit();
    }
    // Beside the two Christmas-list tags each start ensures.
    EXPECT_EQ(nlohmann::json::parse(a.server->client().Get("/api/stats")->body)["tags"], 3);
    EXPECT_EQ(nlohmann::json::parse(b.server->client().Get("/api/stats")->body)["tags"], 2);
    // Checks the separation at its source too, by comparing the files behind the two engines.
    EXPECT_NE((*a.ctx)->engine()->sqlite_file(), (*b.ctx)->engine()->sqlite_file());
}

}  // namespace
