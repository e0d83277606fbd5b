#include <gtest/gtest.h>

#include "app/application.hpp"
#include "core/config.hpp"
#include "core/first_run.hpp"
#include "support/test_env.hpp"

using namespace qv;

namespace {

// A server for the application as the configuration in HOME and the
// environment describes it.
class AppTest : public ::testing::Test {
protected:
    void start() {
        core::replace_settings(core::QuorvellaConfig::build());
        db::set_engine(db::Engine::from_config(core::get_settings()));
        if (!core::is_first_run()) {
            auto s = db::get_db();
            app::prepare_schema(s);
        }
        app_config = core::get_settings();
        server = std::make_unique<qv::testing::TestServer>(app::create_app(app_config));
    }
    void TearDown() override {
        server.reset();
        db::set_engine(nullptr);
    }
    std::filesystem::path data_dir() const { return home.home() / "Documents" / "Quorvella"; }
    qv::testing::IsolatedHome home;
    core::QuorvellaConfig app_config;
    std::unique_ptr<qv::testing::TestServer> server;
};

TEST_F(AppTest, FirstRunSendsEveryPageToSetupButLeavesTheInstallUntouched) {
    ASSERT_TRUE(core::is_first_run());
    start();
    struct Case {
        const char* path;
        int status;
    } cases[] = {{"/people", 303}, {"/", 303}, {"/no/such/page", 303}, {"/health", 200},
                 {"/static/css/app.css", 200}, {"/setup", 200}, {"/favicon.ico", 404}};
    for (const auto& c : cases) {
        auto res = server->client().Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        if (c.status == 303) {
            EXPECT_EQ(res->get_header_value("Location"), "/setup") << c.path;
        }
    }
    EXPECT_EQ(server->client().Head("/health")->status, 200);
    // Asking for the health check must not create the database and so end the first run.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "quorvella.db"));
    EXPECT_TRUE(core::is_first_run());
}

TEST_F(AppTest, FirstRunRules) {
    EXPECT_TRUE(core::is_first_run());
    setenv("DB_HOST", "127.0.0.1", 1);
    EXPECT_TRUE(core::is_first_run());
    setenv("DB_HOST", "db.example", 1);
    EXPECT_FALSE(core::is_first_run());
    unsetenv("DB_HOST");
    setenv("DATABASE_TYPE", "postgresql", 1);
    EXPECT_FALSE(core::is_first_run());
    unsetenv("DATABASE_TYPE");
    qv::testing::write_file(home.cwd() / ".env", "DATABASE_TYPE=sqlite\n");
    EXPECT_FALSE(core::is_first_run());
    std::filesystem::remove(home.cwd() / ".env");
    qv::testing::write_file(data_dir() / "quorvella.db", "");
    EXPECT_FALSE(core::is_first_run());
}

TEST_F(AppTest, ConfiguredSqliteInstallReportsHealthAndServesPages) {
    qv::testing::write_file(home.home() / ".quorvella" / "config.yaml", "database:\n  type: sqlite\n");
    start();
    auto res = server->client().Get("/health");
    EXPECT_EQ(res->body,
              R"({"status":"healthy","version":"1.0.0","mode":"standalone","database":{"status":"connected","type":"sqlite"},"debug":false})");
    res = server->client().Get("/");
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<title>Dashboard - Quorvella</title>"), std::string::npos);
    EXPECT_NE(server->client().Get("/people")->status, 303);  // past the redirect
}

TEST_F(AppTest, StatsCountsTheFourTablesInOrder) {
    qv::testing::write_file(home.home() / ".quorvella" / "config.yaml", "database:\n  type: sqlite\n");
    start();
    EXPECT_EQ(server->client().Get("/api/stats")->body, R"({"persons":0,"organizations":0,"tags":0,"interactions":0})");
    {
        auto s = db::get_db();
        s.exec("INSERT INTO tags (id, name) VALUES (?, 'a'), (?, 'b')", {db::Uuid::new_v4(), db::Uuid::new_v4()});
        s.commit();
    }
    EXPECT_EQ(server->client().Get("/api/stats")->body, R"({"persons":0,"organizations":0,"tags":2,"interactions":0})");
    {
        auto s = db::get_db();
        s.exec("DROP TABLE interactions");
        s.commit();
    }
    EXPECT_EQ(server->client().Get("/api/stats")->status, 500);  // a database error is not hidden
}

TEST_F(AppTest, ServerModeHealthOnPostgreSQL) {
    if (qv::testing::pg_conninfo().empty()) GTEST_SKIP() << "no PostgreSQL test server (QV_TEST_PG)";
    setenv("DATABASE_TYPE", "postgresql", 1);
    core::replace_settings(core::QuorvellaConfig::build());
    qv::testing::TestDatabase pg(db::Backend::postgresql);
    pg.install();
    {
        auto s = db::get_db();
        app::prepare_schema(s);
    }
    app_config = core::get_settings();
    server = std::make_unique<qv::testing::TestServer>(app::create_app(app_config));
    EXPECT_EQ(server->client().Get("/health")->body,
              R"({"status":"healthy","version":"1.0.0","mode":"server","database":{"status":"connected","type":"postgresql"},"debug":false})");
}

TEST_F(AppTest, HealthReportsADatabaseErrorWithoutFailing) {
    start();  // first run: no database file may be created yet
    auto res = server->client().Get("/health");
    EXPECT_EQ(res->status, 200);
    auto body = nlohmann::json::parse(res->body);
    EXPECT_EQ(body["status"], "healthy");
    EXPECT_EQ(body["database"]["status"].get<std::string>().rfind("error: ", 0), 0u) << res->body;
}

TEST_F(AppTest, StartupMessageDescribesTheDatabase) {
    auto c = core::QuorvellaConfig::build();
    EXPECT_EQ(core::get_startup_message(c), "Running in standalone mode (SQLite)\n  Data directory: " +
                                                 data_dir().string() + "\n  Database: " +
                                                 (data_dir() / "quorvella.db").string());
    c.database_type = "postgresql";
    c.db_host = "db";
    EXPECT_EQ(core::get_startup_message(c), "Running in server mode (PostgreSQL)\n  Database: db:5432/quorvella");
}

}  // namespace
