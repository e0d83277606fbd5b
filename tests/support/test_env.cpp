/*
 * Gives a test its own folders, database, configuration and server. serve_program() ties them
 * together: it loads strict templates, makes the database's engine the process's, prepares the
 * schema, adds the routers and starts a TestServer. Engine, context and templates sit in
 * process-wide slots. The destructors of TestDatabase and TestContext clear the first two if they
 * filled them, while the templates stay until someone replaces them. A database must outlive the
 * server that uses it.
 */
#include "support/test_env.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "app/application.hpp"
#include "core/paths.hpp"
#include "db/uuid.hpp"
#include "web/templates.hpp"

namespace qv::testing {

namespace {
// An address where nothing answers (the discard port): outside calls of a test go nowhere.
constexpr const char* kNowhere = "http://127.0.0.1:9";
}  // namespace

TempDir::TempDir() {
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("qv-test-" + db::Uuid::new_v4().str().substr(0, 12));
        // Returns false when a folder of that name already exists, so a clash just draws another
        // name, and no two TempDirs share a folder.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the process.
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

IsolatedHome::IsolatedHome() {
    // Read before the working directory changes below, as the destructor has to return to it.
    old_cwd_ = std::filesystem::current_path();
    setenv("HOME", home_.path().c_str(), 1);
    setenv("USERPROFILE", home_.path().c_str(), 1);
    std::filesystem::current_path(cwd_.path());
    // Configuration variables of the machine running the tests must not leak in.
    for (const char* v :
         {"DATABASE_TYPE", "DATABASE_PATH", "DB_HOST", "DB_PORT", "DB_NAME", "DB_USER", "DB_PASSWORD", "DATA_DIRECTORY",
          "NETWORK_PORT", "ENCRYPTION_KEY", "DEBUG", "GOOGLE_API_BASE_URL", "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL",
          "GEMINI_BASE_URL", "BRAVE_SEARCH_BASE_URL", "LISTEN_NOTES_BASE_URL"})
        unsetenv(v);
    // Release checks started by a configured install must not leave the machine.
    setenv("RELEASE_API_BASE_URL", kNowhere, 1);
    setenv("RELEASE_DOCUMENT_URL", (std::string(kNowhere) + "/latest.json").c_str(), 1);
}

IsolatedHome::~IsolatedHome() {
    std::error_code ec;
    // Members are destroyed after this body, so the process has left cwd_ before that folder is
    // removed.
    std::filesystem::current_path(old_cwd_, ec);
}

std::string pg_conninfo() {
    const char* v = std::getenv("QV_TEST_PG");
    return v ? std::string(v) : std::string();
}

TestDatabase::TestDatabase(db::Backend backend) : backend_(backend) {
    if (backend == db::Backend::sqlite) {
        engine_ = db::Engine::sqlite(dir_.path() / "test.db");
        return;
    }
    // Gives a name such as t_3f2a9c01, which starts with a letter and so needs no quoting in the
    // SQL here. Being random, it keeps test runs on the same server apart.
    schema_ = "t_" + db::Uuid::new_v4().str().substr(0, 8);
    {
        // A short-lived engine creates the schema and commits, so it exists before engine_ is set
        // up to work inside it.
        auto admin = db::Engine::postgresql(pg_conninfo());
        db::Session s(*admin);
        s.exec("CREATE SCHEMA " + schema_);  // generated name, not input
        s.commit();
    }
    db::EngineOptions opts;
    // Makes unqualified table names resolve to the test's own schema, so the program's SQL runs
    // unchanged and does not touch the server's default one.
    opts.on_connect_sql = "SET search_path TO " + schema_;
    engine_ = db::Engine::postgresql(pg_conninfo(), opts);
}

TestDatabase::~TestDatabase() {
    if (installed_) db::set_engine(nullptr);
    // Lets go of the engine before the schema is dropped or, for SQLite, before dir_ removes the
    // file. Sessions share ownership of the engine, so they should be gone by now; an open
    // transaction could hold locks that the DROP has to wait for.
    engine_.reset();
    if (!schema_.empty()) {
        // A destructor must not throw, so a failed drop is ignored; the leftover schema's random
        // name keeps it out of later tests' way.
        try {
            auto admin = db::Engine::postgresql(pg_conninfo());
            db::Session s(*admin);
            s.exec("DROP SCHEMA " + schema_ + " CASCADE");
            s.commit();
        } catch (...) {}
    }
}

void TestDatabase::install() {
    db::set_engine(engine_);
    installed_ = true;
}

TestContext::TestContext() : TestContext(Options{}) {}

TestContext::TestContext(Options options) {
    core::QuorvellaConfig config;
    // A configuration passed in is taken as it stands: it gets neither the temporary data
    // directory nor the release addresses that lead nowhere.
    if (options.config) {
        config = *options.config;
    } else {
        config.data_directory = data_.path().string();
        config.release_api_base_url = kNowhere;
        config.release_document_url = std::string(kNowhere) + "/latest.json";
    }
    store_ = std::make_shared<core::ConfigStore>(config, data_.path() / "config.yaml");
    services::AppContextOptions o;
    o.engine = std::move(options.engine);
    o.clock = std::move(options.clock);
    o.background_threads = 2;
    ctx_ = std::make_unique<services::AppContext>(store_, std::move(o));
    if (options.install) {
        services::install_process_context(ctx_.get());
        installed_ = true;
    }
}

TestContext::~TestContext() {
    // The process slot is emptied before the context dies, so nobody can pick up a pointer to a
    // destroyed one.
    if (installed_) services::install_process_context(nullptr);
    ctx_.reset();
}

void BothDatabases::SetUp() {
    // GTEST_SKIP returns from this function only. Derived SetUp() methods run on and must check
    // IsSkipped() before they touch `database`, which stays null.
    if (GetParam() == db::Backend::postgresql && pg_conninfo().empty())
        GTEST_SKIP() << "no PostgreSQL test server (QV_TEST_PG)";
    database = std::make_unique<TestDatabase>(GetParam());
}

void SchemaDatabases::SetUp() {
    BothDatabases::SetUp();
    if (IsSkipped()) return;
    auto s = database->session();
    app::prepare_schema(s);
}

void BothDatabasesWithSchema::SetUp() {
    SchemaDatabases::SetUp();
    if (IsSkipped()) return;
    // Opened once the schema is committed to the database; TearDown() closes it while `database`
    // still exists.
    s.emplace(database->session());
}

// The text becomes the last part of the test's name, where GoogleTest accepts only letters, digits
// and underscores.
std::string backend_name(const ::testing::TestParamInfo<db::Backend>& info) {
    return info.param == db::Backend::sqlite ? "sqlite" : "postgresql";
}

httplib::Result send_request(httplib::Client& client, const std::string& method, const std::string& path,
                             const std::string& body, const std::string& content_type,
                             const httplib::Headers& headers) {
    // Built by hand because the client's own Get or Post calls fix the method, while a test may
    // need any.
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.headers = headers;
    if (!content_type.empty()) req.set_header("Content-Type", content_type);
    return client.send(req);
}

void install_strict_templates() {
    auto templates = std::make_unique<web::Templates>(core::templates_dir());
    templates->set_strict(true);
    web::set_templates(std::move(templates));
}

TestServer::TestServer(std::unique_ptr<web::Application> app, const std::function<void(web::ServerOptions&)>& tune)
    : app_(std::move(app)) {
    web::ServerOptions opts;
    // Port 0 lets the system pick a free one, so servers of parallel test runs do not collide.
    opts.port = 0;
    opts.threads = 8;
    opts.static_dir = core::static_dir();
    // Runs after the defaults are set and before the server is built, so a test can override any
    // of them.
    if (tune) tune(opts);
    server_ = std::make_unique<web::Server>(*app_, opts);
    server_->start_background();
    // Created after the start, when port() can tell the number actually bound.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_connection_timeout(5);
    client_->set_read_timeout(30);
}

TestServer::~TestServer() {
    // The server holds a reference to *app_, so it is stopped and released here, before the
    // members are destroyed.
    server_->stop();
    server_.reset();
}

std::unique_ptr<TestServer> serve_program(TestDatabase& database,
                                          const std::function<void(web::Application&)>& include_routers,
                                          const std::function<void(web::ServerOptions&)>& tune) {
    install_strict_templates();
    // Has to come before get_db() below, which opens its session on the process engine.
    database.install();
    {
        auto s = db::get_db();
        app::prepare_schema(s);
    }
    auto app = std::make_unique<web::Application>();
    // Unexpected failures show their cause in the answer.
    app->debug = true;
    // All routers are in place before the TestServer constructor starts answering requests.
    include_routers(*app);
    return std::make_unique<TestServer>(std::move(app), tune);
}

std::unique_ptr<TestServer> serve_program(TestDatabase& database, const std::vector<web::Router>& routers) {
    // Capturing by reference is enough, as the lambda runs before this call returns.
    return serve_program(database, [&](web::Application& app) {
        for (const auto& r : routers) app.include(r);
    });
}

}  // namespace qv::testing
