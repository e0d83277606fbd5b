#pragma once
// Shared test fixtures: temporary folders, a database on either backend, and
// a real server on a free loopback port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "db/session.hpp"
#include "services/app_context.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace qv::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

// Points HOME (and the working directory) at fresh temporary folders for one test.
class IsolatedHome {
public:
    IsolatedHome();
    ~IsolatedHome();
    const std::filesystem::path& home() const { return home_.path(); }
    const std::filesystem::path& cwd() const { return cwd_.path(); }

private:
    TempDir home_, cwd_;
    std::filesystem::path old_cwd_;
};

// PostgreSQL connection keywords of the test server, or empty when the suite
// runs without one (then PostgreSQL cases are skipped).
std::string pg_conninfo();

// A fresh, empty database: a SQLite file in a temporary folder, or a schema of
// its own on the test PostgreSQL server (dropped afterwards).
class TestDatabase {
public:
    explicit TestDatabase(db::Backend backend);
    ~TestDatabase();
    db::Engine& engine() { return *engine_; }
    const std::shared_ptr<db::Engine>& shared_engine() const { return engine_; }
    db::Session session() { return db::Session(engine_); }
    // Makes the engine the process's too (get_db) for server tests.
    void install();
    db::Backend backend() const { return backend_; }

private:
    db::Backend backend_;
    TempDir dir_;
    std::string schema_;
    std::shared_ptr<db::Engine> engine_;
    bool installed_ = false;
};

// An application context for a test: its own configuration (by default a
// data directory in a temporary folder and release checks that go nowhere),
// its own database engine when given one, a fake clock when given one.
class TestContext {
public:
    struct Options {
        std::shared_ptr<db::Engine> engine = nullptr;
        std::shared_ptr<core::Clock> clock = nullptr;
        std::optional<core::QuorvellaConfig> config =
            std::nullopt;      // default: the defaults with the temporary data directory
        bool install = false;  // also the process's context (the shims, get_db)
    };
    TestContext();
    explicit TestContext(Options options);
    ~TestContext();

    services::AppContext& operator*() { return *ctx_; }
    services::AppContext* operator->() { return ctx_.get(); }
    services::AppContext& ctx() { return *ctx_; }
    core::ConfigStore& config() { return *store_; }
    // Changes the configuration in memory (nothing written).
    void set(const std::function<void(core::QuorvellaConfig&)>& change) { store_->adjust(change); }
    const std::filesystem::path& data_dir() const { return data_.path(); }

private:
    TempDir data_;
    std::shared_ptr<core::ConfigStore> store_;
    std::unique_ptr<services::AppContext> ctx_;
    bool installed_ = false;
};

// Parameterised over both databases; PostgreSQL cases skip without a server.
class BothDatabases : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override;
    std::unique_ptr<TestDatabase> database;
};
std::string backend_name(const ::testing::TestParamInfo<db::Backend>& info);

// BothDatabases with the program's whole schema in place, for service tests.
class SchemaDatabases : public BothDatabases {
protected:
    void SetUp() override;
    db::Session session() { return database->session(); }
};

// SchemaDatabases with one session `s` open for the whole case (none where
// the case is skipped).
class BothDatabasesWithSchema : public SchemaDatabases {
protected:
    void SetUp() override;
    void TearDown() override { s.reset(); }
    std::optional<db::Session> s;
};

// The same fixture under the name the duplicate and field-history tests use.
using SchemaSession = BothDatabasesWithSchema;

#define QV_BOTH_DATABASES(Suite)                                                                                     \
    INSTANTIATE_TEST_SUITE_P(Db, Suite, ::testing::Values(::qv::db::Backend::sqlite, ::qv::db::Backend::postgresql), \
                             ::qv::testing::backend_name)

// Any method, with a body of the given Content-Type (none when empty).
httplib::Result send_request(httplib::Client& client, const std::string& method, const std::string& path,
                             const std::string& body = "", const std::string& content_type = "",
                             const httplib::Headers& headers = {});

// Loads the program's templates in strict mode (a page naming a key its
// context lacks fails with the names) for the pages a test renders.
void install_strict_templates();

// The application served on 127.0.0.1 and a free port, with a client.
class TestServer {
public:
    explicit TestServer(std::unique_ptr<web::Application> app,
                        const std::function<void(web::ServerOptions&)>& tune = {});
    ~TestServer();
    httplib::Client& client() { return *client_; }
    int port() const { return server_->port(); }
    web::Application& app() { return *app_; }
    // Waits until the work handlers left for after their responses has run.
    void drain_background() { server_->background_executor().drain(); }

private:
    std::unique_ptr<web::Application> app_;
    std::unique_ptr<web::Server> server_;
    std::unique_ptr<httplib::Client> client_;
};

// Where a server test starts: the program's schema on `database`, which
// becomes the process engine, the page templates loaded in strict mode, and
// the routers served in the order given (or as `include_routers` adds them).
std::unique_ptr<TestServer> serve_program(TestDatabase& database, const std::vector<web::Router>& routers);
std::unique_ptr<TestServer> serve_program(TestDatabase& database,
                                          const std::function<void(web::Application&)>& include_routers,
                                          const std::function<void(web::ServerOptions&)>& tune = {});

}  // namespace qv::testing
