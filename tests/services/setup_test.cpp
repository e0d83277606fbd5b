/*
 * Checks the first-run setup: the wording of failed connection tests, the configuration file and
 * folders written by configure, and the preparation of the database. Connection failures are
 * played by loopback listeners that are closed, silent or refuse the login, while tests that need
 * a real PostgreSQL server skip when none is given. Configure tests work in an isolated home and
 * follow one rule of order: the first run lasts until configure succeeds, and a later call throws.
 * The PostgreSQL tests create a database per process, point the program at a small migration
 * script and drop the database afterwards.
 */
#include "services/setup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

#include "core/config.hpp"
#include "core/first_run.hpp"
#include "core/paths.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"
#include "models/registry.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace qv;
using qv::testing::IsolatedHome;
using qv::testing::TempDir;

namespace {

// These texts are compared in full, so a change of wording in the service has to be made here as
// well.
const char* const kUnreachable =
    "Cannot reach server. Check host, port, and network connection (is Tailscale connected?).";
const char* const kBadLogin = "Invalid username or password.";
const char* const kNoDatabase = "Database does not exist. Check database name or create the database first.";
const char* const kTimeout = "Connection timed out. Server may be unreachable or firewall is blocking.";
const char* const kSsl = "SSL connection failed. Try toggling the 'Require SSL' option.";
const char* const kHba = "Server rejected connection. Check PostgreSQL pg_hba.conf allows your IP.";

// A loopback listener; `serve` runs for each accepted connection on a thread.
class Listener {
public:
    // The socket already listens when the constructor returns, so a client may connect at once;
    // the system queues the connection until the thread accepts it. Without a serve function
    // connections are accepted and never answered.
    explicit Listener(std::function<void(int)> serve = {}) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero from this initialisation, which lets the system pick a free one at
        // bind.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen");
        // The chosen port is known only after bind, so the address is read back. The length goes
        // in as the buffer size and comes out as the size used.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, when the socket, the stop flag and the list of held connections
        // are all ready for it. It handles one connection at a time: the next is accepted only
        // after serve has returned.
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                // The loop ends when accept fails because the socket was shut down, or when a
                // connection slips in after stopping began; that one is closed here because it
                // never reaches held_.
                if (c < 0 || stop_) {
                    if (c >= 0) ::close(c);
                    return;
                }
                if (serve_) serve_(c);
                held_.push_back(c);  // a silent server keeps the connection open
            }
        });
    }
    // The order matters. The flag is set before the socket is shut down, so the woken thread sees
    // it and leaves its loop. Join also waits for a serve call still in progress, so a client must
    // be finished or gone by then.
    ~Listener() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        // Only the thread adds to held_, so the list can be read without a lock once the thread
        // has been joined.
        for (int c : held_) ::close(c);
    }
    int port() const { return port_; }

    // A port nobody listens on.
    static int closed_port() {
        // Binding a real listener finds a free port; its number is copied into the result before
        // the listener is destroyed and stops listening there.
        Listener l;
        return l.port();
    }

private:
    std::function<void(int)> serve_;
    int fd_ = -1, port_ = 0;
    // Atomic because the destructor writes it on one thread while the accept loop reads it on
    // another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> held_;
};

// A socket read may return fewer bytes than asked for, so this goes on until n have arrived. It
// gives false when the peer closes or an error occurs, and the buffer may then be partly filled.
// Asking for zero bytes succeeds at once.
bool read_exact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Zero stands for a failed read as well as for a zero that was sent. Callers treat both as a
// length too short to use.
std::uint32_t read_u32(int fd) {
    std::uint32_t v = 0;
    if (!read_exact(fd, &v, 4)) return 0;
    return ntohl(v);
}

// The ! makes the result count as used; GCC can still warn about an ignored result when there is
// only a cast to void.
void send_all(int fd, const std::string& s) { (void)!::write(fd, s.data(), s.size()); }

// Gives the four bytes in network order, so 8 becomes 00 00 00 08. The explicit length is needed
// because the bytes contain zeros, which would end a C string.
std::string u32(std::uint32_t v) {
    v = htonl(v);
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

std::string error_response(const std::string& code, const std::string& text) {
    // Each field is a letter, its text and a zero byte, and one more zero byte ends the list. The
    // zeros are built as one-character strings because a "\0" literal would be added as empty
    // text.
    std::string fields = "SFATAL" + std::string(1, '\0') + "VFATAL" + std::string(1, '\0') + "C" + code +
                         std::string(1, '\0') + "M" + text + std::string(1, '\0') + std::string(1, '\0');
    // The length counts its own four bytes but not the leading E. With code 28000 and the text "x"
    // the fields take 7 + 7 + 7 + 3 + 1 = 25 bytes, so 29 is sent.
    return "E" + u32(static_cast<std::uint32_t>(fields.size() + 4)) + fields;
}

// Speaks just enough of the PostgreSQL protocol to refuse a login the way a
// server does: after asking for a password, or at once (no pg_hba.conf entry).
std::function<void(int)> refusing_server(bool ask_password) {
    // The flag is captured by copy because the returned function runs after this call has ended,
    // on the listener's thread.
    return [ask_password](int fd) {
        for (;;) {  // answer SSL / GSS encryption requests with "no", then read the start-up message
            std::uint32_t len = read_u32(fd);
            // The length includes itself and the four-byte code, so 8 is the least that can be
            // right. The check also catches the 0 of a failed read, which would otherwise wrap
            // around in len - 4, and keeps the memcpy below inside the body.
            if (len < 8) return;
            std::string body(len - 4, '\0');
            if (!read_exact(fd, body.data(), body.size())) return;
            std::uint32_t code = 0;
            std::memcpy(&code, body.data(), 4);
            code = ntohl(code);
            // After the "N" the client goes on over the same connection without encryption and
            // sends either another request or the real start-up message, so the loop has to read
            // again.
            if (code == 80877103 || code == 80877104) {
                send_all(fd, "N");
                continue;
            }
            break;
        }
        // Returning does not close the connection: the listener keeps it, so the client has time
        // to read the error.
        if (!ask_password) {
            send_all(fd, error_response("28000",
                                        "no pg_hba.conf entry for host \"127.0.0.1\", user \"quorvella\", "
                                        "database \"quorvella\", no encryption"));
            return;
        }
        // The length 8 covers itself and the four-byte method number; the letter R stands outside
        // it.
        send_all(fd, "R" + u32(8) + u32(3));  // cleartext password, please
        char type = 0;
        if (!read_exact(fd, &type, 1)) return;
        std::uint32_t len = read_u32(fd);
        // The password message has a type byte that its length leaves out, so len - 4 bytes
        // remain. A length of 4 or less gives an empty buffer instead of wrapping around to a huge
        // size.
        std::string skip(len > 4 ? len - 4 : 0, '\0');
        // The password is taken in and thrown away before the refusal is sent, so whatever the
        // client gives is refused.
        read_exact(fd, skip.data(), skip.size());
        send_all(fd, error_response("28P01", "password authentication failed for user \"quorvella\""));
    };
}

// Just the port varies between tests. The listeners never check the names or the password, so
// these values need not match an account.
services::PgConnectionParams params_at(int port) {
    return {"127.0.0.1", port, "quorvella", "quorvella", "secret", false};
}

// The test server's keywords as connection parameters.
std::optional<services::PgConnectionParams> test_server() {
    const std::string info = qv::testing::pg_conninfo();
    // An empty string means no server was provided, and the callers skip their tests on the
    // missing result.
    if (info.empty()) return std::nullopt;
    services::PgConnectionParams p{"127.0.0.1", 5432, "postgres", "postgres", "unused", false};
    std::smatch m;
    // A value runs up to the next white space, and a keyword that is absent leaves the default
    // above in place. For example, "host=/tmp port=5433" gives host /tmp, port 5433 and user
    // postgres.
    if (std::regex_search(info, m, std::regex(R"(host=(\S+))"))) p.host = m[1];
    if (std::regex_search(info, m, std::regex(R"(port=(\d+))"))) p.port = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex(R"(user=(\S+))"))) p.user = m[1];
    if (std::regex_search(info, m, std::regex(R"(dbname=(\S+))"))) p.dbname = m[1];
    return p;
}

// Statements that cannot run inside a transaction (CREATE / DROP DATABASE).
void admin_exec(const std::string& sql) {
    // PQconnectdb returns a handle even when connecting fails; it carries the error text and still
    // has to be finished, which the smart pointer does on each path. A new connection outside any
    // transaction is opened per call.
    std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(qv::testing::pg_conninfo().c_str()), PQfinish);
    // ASSERT_ macros need a function returning void, and a failure leaves this helper only, not
    // its caller.
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    // Declared after the connection, so the result is cleared before the connection is finished.
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), PQclear);
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(c.get());
}

}  // namespace

// ---- connection test ----

TEST(SetupConnectionMessages, TheFirstMatchingRuleOfTheListWins) {
    // Longer than the 200 characters an unknown error may show, so the last case proves that the
    // rest is cut off.
    const std::string long_text(250, 'x');
    // Several cases match two rules on purpose. "Could Not Connect; password authentication
    // failed" is told as unreachable, which also shows that case is ignored, and a pg_hba.conf
    // refusal that mentions SSL gets the SSL text. A missing role shares the message of a missing
    // database. An unmatched error keeps its own letter case.
    const std::pair<std::string, std::string> cases[] = {
        {"could not connect to server: No route to host", kUnreachable},
        {"connection to server at \"h\" failed: Connection refused", kUnreachable},
        {"FATAL:  password authentication failed for user \"bob\"", kBadLogin},
        {"Could Not Connect; password authentication failed", kUnreachable},
        {"FATAL:  database \"nope\" does not exist", kNoDatabase},
        {"FATAL:  role \"nobody\" does not exist", kNoDatabase},
        {"timeout expired", kTimeout},
        {"server does not support SSL, but SSL was required", kSsl},
        {"no pg_hba.conf entry for host \"10.0.0.2\", SSL off", kSsl},
        {"FATAL:  no pg_hba.conf entry for host \"10.0.0.2\", no encryption", kHba},
        {"FATAL:  Sorry, Too Many Clients", "Connection failed: FATAL:  Sorry, Too Many Clients"},
        {long_text, "Connection failed: " + long_text.substr(0, 200)},
    };
    for (const auto& [error, message] : cases) EXPECT_EQ(services::connection_failure_message(error), message) << error;
}

TEST(SetupConnectionTest, AClosedPortCannotBeReached) {
    auto r = services::test_postgresql_connection(params_at(Listener::closed_port()));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, kUnreachable);
}

TEST(SetupConnectionTest, AListenerThatStaysSilentTimesOut) {
    // With no serve function the TCP connection succeeds and then nothing is said, so the wait is
    // for the login exchange, not for the network. The short limit keeps the test to about two
    // seconds.
    Listener silent;
    auto r = services::test_postgresql_connection(params_at(silent.port()), /*connect_timeout_seconds=*/2);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, kTimeout);
}

TEST(SetupConnectionTest, ServerRefusalsAreTold) {
    // A real PostgreSQL test server trusts every local login, so the refusals
    // come from a server that speaks the protocol's login exchange.
    Listener password_server(refusing_server(/*ask_password=*/true));
    auto r = services::test_postgresql_connection(params_at(password_server.port()));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, kBadLogin);

    // This refusal comes before any password is asked for. Its text says "no encryption" and not
    // SSL, so the earlier SSL rule does not catch it and the pg_hba.conf message is reached.
    Listener hba_server(refusing_server(/*ask_password=*/false));
    r = services::test_postgresql_connection(params_at(hba_server.port()));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, kHba);
}

TEST(SetupConnectionTest, ARealServer) {
    auto server = test_server();
    if (!server) GTEST_SKIP() << "no PostgreSQL test server (QV_TEST_PG)";
    auto r = services::test_postgresql_connection(*server);
    EXPECT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.message, "Connection successful! Database is reachable.");

    // Only the database name differs from the parameters that just worked, so the failure can be
    // put down to it.
    auto missing = *server;
    missing.dbname = "qv_no_such_database";
    r = services::test_postgresql_connection(missing);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, kNoDatabase);

    auto ssl = *server;  // the test server has no certificate
    ssl.ssl = true;
    r = services::test_postgresql_connection(ssl);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, kSsl);
}

// ---- configuring ----

class SetupConfigure : public ::testing::Test {
protected:
    // Made anew for each test and destroyed after TearDown, so the files of one test cannot end
    // the first run of the next.
    IsolatedHome home;
    fs::path default_dir() const { return core::get_default_data_dir(); }
    // The switch belongs to the process, not to the fixture. TearDown also runs after a failed
    // assertion, so a later PostgreSQL test is not turned into a SQLite one.
    void TearDown() override { services::set_setup_standalone_only(false); }
};

TEST_F(SetupConfigure, DefaultsGiveASqliteInstallationInTheDefaultFolder) {
    ASSERT_TRUE(core::is_first_run());
    // Taken as a copy, because it has to hold the old secret key after configure has put new
    // settings in place.
    const core::QuorvellaConfig before = core::get_settings();
    const core::QuorvellaConfig c = services::configure({}).config;

    const fs::path file = default_dir() / "config.yaml";
    ASSERT_TRUE(fs::exists(file));
    // The file holds secret keys, so only its owner may read and write it. The mask leaves just
    // the ordinary permission bits for the comparison.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const YAML::Node y = YAML::LoadFile(file.string());
    std::vector<std::string> keys, db_keys;
    for (const auto& kv : y) keys.push_back(kv.first.Scalar());
    for (const auto& kv : y["database"]) db_keys.push_back(kv.first.Scalar());
    // The comparison covers the order of the sections in the file as well as their names. For
    // SQLite the database section holds the type alone, with no host, port or login keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"database", "network", "google", "ai", "backup", "app", "secret_key",
                                              "encryption_key"}));
    EXPECT_EQ(db_keys, std::vector<std::string>{"type"});
    EXPECT_EQ(y["database"]["type"].Scalar(), "sqlite");
    EXPECT_EQ(y["encryption_key"].Scalar().size(), 44u);
    EXPECT_EQ(y["secret_key"].Scalar(), c.secret_key);
    // Setup has to make a new key; keeping the one in use before it would fail here.
    EXPECT_NE(c.secret_key, before.secret_key);
    EXPECT_EQ(y["ai"]["default_provider"].Scalar(), "anthropic");
    for (const char* sub : {"backups", "uploads", "logs"}) EXPECT_TRUE(fs::is_directory(default_dir() / sub)) << sub;

    // Every table of the registry exists in the new database file.
    auto engine = db::Engine::sqlite(default_dir() / "quorvella.db");
    db::Session s(*engine);
    // The registry must be filled before it is walked: over an empty one the loop below would pass
    // without checking a table.
    models::register_models();
    for (const db::Table* t : db::registry().tables()) EXPECT_TRUE(db::table_exists(s, t->name)) << t->name;

    // The path of later saves is the new one (the caller hands the
    // configuration itself to its application context).
    EXPECT_EQ(core::ConfigManager::config_path(), file);
    EXPECT_FALSE(core::is_first_run());
    // A second call must be refused before it writes anything. The key read back from the file
    // afterwards is still the first one, so existing secrets are not replaced.
    EXPECT_THROW(services::configure({}), services::AlreadyConfigured);
    EXPECT_EQ(YAML::LoadFile(file.string())["secret_key"].Scalar(), c.secret_key);
}

TEST_F(SetupConfigure, FormValuesAreStoredTrimmedWhereTheFormSaysSo) {
    services::SetupForm f;
    f.ai_provider = "openai";
    f.openai_key = "  sk-open  ";
    f.google_client_id = " id.apps ";
    f.google_client_secret = " shh ";
    const auto c = services::configure(f).config;
    EXPECT_EQ(c.ai_default_provider, "openai");
    EXPECT_EQ(c.openai_api_key, "sk-open");
    EXPECT_EQ(c.google_client_id, "id.apps");
    EXPECT_TRUE(c.google_oauth_configured());
    // This takes no argument, so it has to find the settings that configure has just put in place.
    // A SQLite setup has no server, and the page shows "local" for its host.
    const auto ctx = services::completion_context();
    EXPECT_EQ(ctx["database_host"], "local");
    EXPECT_EQ(ctx["google_configured"], true);
    EXPECT_EQ(ctx["ai_configured"], true);
    EXPECT_EQ(ctx["data_dir"], default_dir().string());
}

TEST_F(SetupConfigure, AnotherDataFolderIsFoundAgainAtTheNextStart) {
    const fs::path custom = home.home() / "elsewhere" / "Quorvella data";
    services::SetupForm f;
    // The outer spaces are trimmed away, but the one inside the folder name has to survive, both
    // here and in the saved pointer.
    f.data_directory = "  " + custom.string() + " ";
    const auto result = services::configure(f);
    const auto& c = result.config;
    EXPECT_EQ(result.config_file, custom / "config.yaml");
    // The data folder and its folders are the user's alone.
    for (const fs::path& dir : {custom, custom / "backups", custom / "uploads", custom / "logs"})
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    EXPECT_EQ(c.data_dir(), custom);
    EXPECT_TRUE(fs::exists(custom / "config.yaml"));
    EXPECT_TRUE(fs::exists(custom / "quorvella.db"));
    // The database goes to the chosen folder alone; the default folder must not get a second,
    // empty one.
    EXPECT_FALSE(fs::exists(default_dir() / "quorvella.db"));
    EXPECT_EQ(core::ConfigManager::config_path(), custom / "config.yaml");
    EXPECT_FALSE(core::is_first_run());

    // What a new start finds: the pointer leads to the real file and its folder.
    EXPECT_EQ(core::ConfigManager::find_config_file(), custom / "config.yaml");
    ::unsetenv("DATA_DIRECTORY");
    ::unsetenv("SECRET_KEY");
    // With the variables unset and the loaded settings forgotten, load has to work from the files,
    // as a new process would. The equal secret key below shows that it read the saved
    // configuration and did not make up a fresh one.
    core::ConfigManager::forget_loaded();
    const auto& again = core::ConfigManager::load();
    EXPECT_EQ(again.data_dir(), custom);
    EXPECT_EQ(again.sqlite_path(), custom / "quorvella.db");
    EXPECT_EQ(again.secret_key, c.secret_key);
    EXPECT_EQ(services::completion_context()["data_dir"], custom.string());
}

TEST_F(SetupConfigure, ARelativeDataFolderIsKeptAsAnAbsolutePath) {
    services::SetupForm f;
    f.data_directory = "mydata";
    const auto c = services::configure(f).config;
    EXPECT_EQ(c.data_dir(), home.cwd() / "mydata");
    // The config.yaml in the default folder is only a pointer here. It holds the absolute path,
    // resolved against the working directory at setup, so a start from another directory still
    // finds the same folder.
    EXPECT_EQ(core::ConfigManager::data_directory_pointer_target(default_dir() / "config.yaml"), home.cwd() / "mydata");
}

TEST_F(SetupConfigure, AFailingStepLeavesTheFirstRunSoTheWizardCanRunAgain) {
    const fs::path custom = home.home() / "data";
    // A directory under the file's name makes the write fail whatever the user's rights are, which
    // a read-only folder would not do for root.
    fs::create_directories(custom / "config.yaml");  // config.yaml cannot be written
    services::SetupForm f;
    f.data_directory = custom.string();
    EXPECT_ANY_THROW(services::configure(f));
    EXPECT_FALSE(fs::exists(custom / "quorvella.db"));  // the database file it created is gone again
    // No pointer may be left behind either: a config.yaml in the default folder would end the
    // first run although the setup had failed.
    EXPECT_FALSE(fs::exists(default_dir() / "config.yaml"));
    EXPECT_TRUE(core::is_first_run());

    // The blocking directory is empty, so a plain remove is enough. The same form then succeeds,
    // which shows that the failed attempt left nothing in the way.
    fs::remove(custom / "config.yaml");
    services::configure(f);
    EXPECT_TRUE(fs::is_regular_file(custom / "config.yaml"));
    EXPECT_FALSE(core::is_first_run());
}

TEST_F(SetupConfigure, AnUnreachablePostgresqlServerWritesNoConfiguration) {
    services::SetupForm f;
    f.database_type = "postgresql";
    f.db_host = "127.0.0.1";
    f.db_port = Listener::closed_port();
    // Caught by hand because the text matters as well as the type. FAIL is reached only if nothing
    // was thrown.
    try {
        services::configure(f);
        FAIL() << "configure succeeded";
    } catch (const std::runtime_error& e) {
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix and leaves the server's own text open.
        EXPECT_EQ(std::string(e.what()).rfind("Database initialization failed: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(default_dir() / "config.yaml"));
    EXPECT_TRUE(core::is_first_run());
}

TEST_F(SetupConfigure, TheDesktopProgramAlwaysConfiguresSqlite) {
    // The form's database type is overridden while this is on, so the host named below is never
    // contacted and setup succeeds without a server.
    services::set_setup_standalone_only(true);
    services::SetupForm f;
    f.database_type = "postgresql";
    f.db_host = "db.example";
    const auto c = services::configure(f).config;
    EXPECT_EQ(c.database_type, "sqlite");
    EXPECT_TRUE(fs::exists(default_dir() / "quorvella.db"));
}

TEST_F(SetupConfigure, TheCompletionPageOfAPostgresqlSetupNamesItsHost) {
    // No setup runs in this test: a config.yaml in the working directory is enough for the
    // completion page to take its values from. The file has no AI key, hence the false below.
    qv::testing::write_file(home.cwd() / "config.yaml",
                            "database:\n  type: postgresql\n  host: db.example\n  port: 5433\n  name: contacts\n");
    const auto ctx = services::completion_context();
    EXPECT_EQ(ctx["database_type"], "postgresql");
    EXPECT_EQ(ctx["database_host"], "db.example");
    EXPECT_EQ(ctx["ai_configured"], false);
}

// ---- PostgreSQL schema ----

class SetupPostgresql : public ::testing::Test {
protected:
    void SetUp() override {
        server = test_server();
        // Skipping in SetUp keeps the test body from running, but TearDown is still called, so it
        // has to check for the server itself.
        if (!server) GTEST_SKIP() << "no PostgreSQL test server (QV_TEST_PG)";
        // The process number keeps test programs that run at the same time from sharing a
        // database. A leftover of an earlier run with the same number is dropped first.
        name = "qv_setup_" + std::to_string(::getpid());
        admin_exec("DROP DATABASE IF EXISTS " + name);  // a generated name
        admin_exec("CREATE DATABASE " + name);
        // Migrations of their own: one script that leaves a mark.
        qv::testing::write_file(base.path() / "migrations" / "0001_initial.sql",
                                "CREATE TABLE persons (id integer); CREATE TABLE organizations (id integer); "
                                "CREATE TABLE tags (id integer); CREATE TABLE migrated_mark (id integer);");
        // Migrations are looked up below this folder, so configure runs the one script above. Its
        // migrated_mark table tells later whether it ran.
        core::set_app_base_dir(base.path());
    }
    void TearDown() override {
        if (!server) return;
        // The test's own engine is released before the drop, since PostgreSQL refuses to drop a
        // database that is in use. FORCE ends the connections that others may still hold.
        engine.reset();
        admin_exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    }
    services::SetupForm form() const {
        services::SetupForm f;
        f.database_type = "postgresql";
        f.db_host = server->host;
        f.db_port = server->port;
        f.db_name = name;
        f.db_user = server->user;
        return f;
    }
    db::Session target() {
        // The engine is kept in the fixture because the returned session works on it. A second
        // call replaces it, so a session from an earlier call must be gone by then.
        engine = db::Engine::postgresql(db::pg_conninfo(server->host, server->port, name, server->user, "", false));
        return db::Session(*engine);
    }

    IsolatedHome home;
    TempDir base;
    std::optional<services::PgConnectionParams> server;
    std::string name;
    std::unique_ptr<db::Engine> engine;
};

TEST_F(SetupPostgresql, AnEmptyDatabaseIsMigrated) {
    const auto c = services::configure(form()).config;
    EXPECT_EQ(c.database_type, "postgresql");
    EXPECT_TRUE(services::check_postgresql_schema_exists(c));
    auto s = target();
    // The mark exists only in the test's script, so finding it proves that the tables came from
    // the migration and not from the program's own table definitions.
    EXPECT_TRUE(db::table_exists(s, "migrated_mark"));
    const YAML::Node y = YAML::LoadFile((core::get_default_data_dir() / "config.yaml").string());
    EXPECT_EQ(y["database"]["type"].Scalar(), "postgresql");
    EXPECT_EQ(y["database"]["name"].Scalar(), name);
    EXPECT_EQ(services::completion_context()["database_host"], server->host);
}

TEST_F(SetupPostgresql, AnExistingSchemaRunsNoMigration) {
    {
        // The block ends this session before configure connects and before target replaces the
        // engine under it.
        auto s = target();
        // These three tables, with a single column each, are enough for the database to count as
        // already set up; their columns are not compared with the models.
        s.exec_script(
            "CREATE TABLE persons (id integer); CREATE TABLE organizations (id integer); "
            "CREATE TABLE tags (id integer)");
        // Without the commit the tables would stay invisible to the connection that configure
        // opens, and the migration would run.
        s.commit();
    }
    services::configure(form());
    auto s = target();
    EXPECT_FALSE(db::table_exists(s, "migrated_mark"));
    // The migration bookkeeping table must be absent too, so the migration step was left out as a
    // whole and not started and found to have no work.
    EXPECT_FALSE(db::table_exists(s, "schema_migrations"));
}

TEST_F(SetupPostgresql, WithoutMigrationScriptsTheErrorNamesTheirFolder) {
    // The base folder itself stays, so what is missing is exactly the folder that the message has
    // to name.
    fs::remove_all(base.path() / "migrations");
    try {
        // The database step is called directly with a configuration built from text values, so the
        // port is passed as a string. Nothing is written to a configuration file on this path.
        services::init_postgresql_database(core::QuorvellaConfig::build({{"database_type", "postgresql"},
                                                                         {"db_host", server->host},
                                                                         {"db_port", std::to_string(server->port)},
                                                                         {"db_name", name},
                                                                         {"db_user", server->user}}));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("Database initialization failed: ", 0), 0u) << what;
        // The full path has to appear in the message, so that whoever reads it knows where the
        // scripts were expected.
        EXPECT_NE(what.find((base.path() / "migrations").string()), std::string::npos) << what;
    }
}
