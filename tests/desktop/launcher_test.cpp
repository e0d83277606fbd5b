/*
 * Exercises the desktop launcher's building blocks from inside the test process: start-up
 * environment, argument check, log file, port search, readiness probe, address filter and instance
 * lock. The port tests take unused ports from a helper, occupy them with sockets or servers, and
 * compare what the launcher's port functions then say. The probe tests replace the functions in
 * ProbeEnv, so a limit of 30 seconds passes without real waiting. Files are written to a temporary
 * home or directory.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "core/config.hpp"
#include "desktop/browser.hpp"
#include "desktop/instance_lock.hpp"
#include "desktop/launcher.hpp"
#include "desktop_support.hpp"
#include "support/test_env.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

using namespace qv;
using namespace qv::desktop;
using namespace qv::desktop::testing;

TEST(DesktopEnvironment, ForcesStandaloneAndPortWhateverWasSet) {
    qv::testing::IsolatedHome home;
    setenv("DATABASE_TYPE", "postgresql", 1);
    setenv("NETWORK_PORT", "9000", 1);
    for (const char* v : {"DB_HOST", "DB_PORT", "DB_NAME", "DB_USER", "DB_PASSWORD"}) setenv(v, "x", 1);
    // config.yaml naming PostgreSQL and another port loses against the environment.
    qv::testing::write_file(home.home() / "Documents" / "Quorvella" / "config.yaml",
                            "database:\n  type: postgresql\n  host: db.example\nnetwork:\n  port: 8123\n");
    prepare_desktop_environment();
    // getenv returns nullptr only for a variable that is unset, so setting these to an empty
    // string would not be enough.
    for (const char* v : {"DB_HOST", "DB_PORT", "DB_NAME", "DB_USER", "DB_PASSWORD"})
        EXPECT_EQ(getenv(v), nullptr) << v;
    // Loaded after the environment is prepared, because the forced values reach the configuration
    // through it. Neither 9000 from the environment nor 8123 from the file may survive.
    auto& config = core::ConfigManager::load(true);
    EXPECT_EQ(config.database_type, "sqlite");
    EXPECT_EQ(config.network_port, 51820);
    // DB_HOST comes back from config.yaml, but the database stays SQLite.
    EXPECT_TRUE(config.is_standalone());
}

TEST(DesktopEnvironment, NoBrowserAnywhereAmongTheArguments) {
    struct Case {
        std::vector<std::string> args;
        bool wanted;
    } cases[] = {
        {{"quorvella"}, true},
        {{"quorvella", "--no-browser"}, false},
        {{"quorvella", "--other", "--no-browser", "x"}, false},
        {{"quorvella", "--no-browsers"}, true},
        {{"--no-browser"}, true},  // the program's own name is no argument
    };
    // Arguments are compared whole, so "--no-browsers" does not count. The failure message uses
    // args.back(), so a new case needs at least one argument.
    for (const auto& c : cases) EXPECT_EQ(browser_wanted(c.args), c.wanted) << c.args.back();
}

TEST(DesktopLog, WholeProcessLogGoesToTheFileInTheLineFormat) {
    qv::testing::IsolatedHome home;
    const auto file = default_log_file();
    EXPECT_EQ(file, home.home() / "Documents" / "Quorvella" / "logs" / "quorvella.log");
    setup_log_file(file);
    // Below the recorded level, so this line must be missing from the file.
    spdlog::debug("not recorded");
    spdlog::info("hello from a component");
    spdlog::warn("careful");
    say_error("Failed to start server: boom");
    // Read straight after the last call, with no flush here: each line must already be in the file
    // by then.
    const std::string text = qv::testing::read_file(file);
    EXPECT_EQ(text.find("not recorded"), std::string::npos);
    // Group 1 is the level and group 2 the message, as in "2024-01-31 12:00:00,123 - WARNING -
    // careful". spdlog's own name for that level is "warning", so the format needs its own
    // spelling.
    const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING|ERROR) - (.*)$)");
    std::vector<std::string> levels, messages;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        levels.push_back(m[1]);
        messages.push_back(m[2]);
    }
    // The exact list also shows that setting up the log adds no line of its own.
    EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "WARNING", "ERROR"}));
    EXPECT_EQ(messages.back(), "Failed to start server: boom");
}

TEST(DesktopPorts, BusyPortIsSkippedAndTheRangeIsNamedWhenAllAreBusy) {
    // Eleven neighbouring ports: ten to occupy and one just past them that has to stay free.
    const int base = free_port_block(11);
    EXPECT_TRUE(is_port_available(base));
    {
        BusyPort held(base);
        ASSERT_TRUE(held.ok());
        EXPECT_FALSE(is_port_available(base));
        EXPECT_EQ(find_available_port(base), base + 1);
    }
    EXPECT_TRUE(is_port_available(base));  // free again once released

    std::vector<std::unique_ptr<BusyPort>> held;
    // Holds base to base + 9, the ten ports the search tries, until the test ends.
    for (int p = base; p < base + 10; ++p) held.push_back(std::make_unique<BusyPort>(p));
    try {
        find_available_port(base);
        FAIL() << "expected PortError";
    } catch (const PortError& e) {
        // The upper end in the message is exclusive: with base 40000 it reads "40000-40010", while
        // 40009 is the last port tried.
        EXPECT_EQ(std::string(e.what()),
                  "Could not find available port in range " + std::to_string(base) + "-" + std::to_string(base + 10));
    }
    // The eleventh port is not among those tried.
    EXPECT_TRUE(is_port_available(base + 10));
}

TEST(DesktopPorts, AServerListeningWithPortReuseCountsAsBusy) {
    const int port = free_port_block(1);
    StatusServer other(port, 200);  // httplib binds with SO_REUSEPORT
    ASSERT_TRUE(other.ok());
    // A second socket that also sets SO_REUSEPORT may bind to the same port, so a successful bind
    // of that kind would not prove the port free.
    EXPECT_FALSE(is_port_available(port));
}

// On Linux a plain bind without SO_REUSEADDR fails while old connections wait in TIME_WAIT, which
// would push a quick restart to another port for no reason.
TEST(DesktopPorts, ConnectionsLeftInTimeWaitByAnEarlierRunDoNotMakeThePortBusy) {
    const int port = free_port_block(1);
    {
        web::Application app;
        web::ServerOptions opts;
        opts.port = port;
        web::Server earlier(app, opts);
        earlier.start_background();
        httplib::Client client("127.0.0.1", port);
        // The server closes first, so its side of the connection waits in TIME_WAIT.
        auto res = client.Get("/", {{"Connection", "close"}});
        // The request has to succeed: without a completed connection nothing could be left
        // waiting, and the last check would prove nothing.
        ASSERT_TRUE(res);
        EXPECT_FALSE(is_port_available(port));  // while it listens
        earlier.stop();
    }
    // Whichever side closed first (the kernel decides under load), a
    // connection left waiting never makes the port look busy to the next start.
    EXPECT_TRUE(is_port_available(port));
}

namespace {
// A probe environment on a fake clock that advances only when the probe sleeps.
struct FakeClock {
    // Starts at the clock's epoch; only differences between readings matter to the probe.
    std::chrono::steady_clock::time_point t{};
    std::vector<std::string> asked;
    int sleeps = 0;
    // The functions capture this object by pointer, so the FakeClock must outlive the ProbeEnv it
    // returns. The answer function is copied into the environment.
    ProbeEnv env(std::function<std::optional<int>(const std::string&)> answer) {
        ProbeEnv e;
        // The port is ignored, and the path is noted before answering, so requests that get no
        // answer are counted too.
        e.head = [this, answer](int, const std::string& path) {
            asked.push_back(path);
            return answer(path);
        };
        e.now = [this] { return t; };
        e.sleep = [this](std::chrono::milliseconds d) {
            ++sleeps;
            t += d;
        };
        return e;
    }
};
}  // namespace

TEST(DesktopProbe, AnswersBelow500CountAsReadyOthersGoOn) {
    // An empty health or root stands for a request without an answer. The asked list stays empty
    // for cases that never become ready, as those are checked by counts instead.
    struct Case {
        std::optional<int> health, root;
        bool ready;
        std::vector<std::string> asked;
    } cases[] = {
        {200, 200, true, {"/health"}},
        {404, 200, true, {"/health"}},
        {405, 200, true, {"/health"}},
        {503, 404, true, {"/health", "/"}},
        {std::nullopt, 302, true, {"/health", "/"}},
        {500, 503, false, {}},
        {std::nullopt, std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        // Port 1 is never contacted, because the fake head answers every request.
        bool ready =
            wait_for_server_http(1, 30, clock.env([&](const std::string& p) { return p == "/" ? c.root : c.health; }));
        EXPECT_EQ(ready, c.ready);
        if (c.ready) {
            EXPECT_EQ(clock.asked, c.asked);
            EXPECT_EQ(clock.sleeps, 0);
        } else {
            // Rounds 0.3 seconds apart for 30 seconds, both addresses each round.
            EXPECT_EQ(clock.sleeps, 100);
            // No round follows the hundredth sleep: 100 rounds of two requests make 200, where one
            // more round would make 202.
            EXPECT_EQ(clock.asked.size(), 200u);
            EXPECT_EQ(clock.asked[0], "/health");
            EXPECT_EQ(clock.asked[1], "/");
        }
    }
}

TEST(DesktopProbe, RealServersAnswering404And405AreReady503IsNot) {
    for (int status : {0, 405, 503}) {
        const int port = free_port_block(1);
        StatusServer server(port, status);
        ASSERT_TRUE(server.ok());
        FakeClock clock;
        // The answer function is empty here and calling it would throw, so head must be replaced
        // before the probe runs.
        ProbeEnv env = clock.env({});
        env.head = ProbeEnv::real().head;  // real requests, fake time
        // For 503 the three seconds pass on the fake clock only, so the refusal costs no real
        // waiting between rounds.
        EXPECT_EQ(wait_for_server_http(port, 3, env), status != 503) << status;
    }
    // Nobody listening: refused connections, not ready.
    FakeClock clock;
    ProbeEnv env = clock.env({});
    env.head = ProbeEnv::real().head;
    EXPECT_FALSE(wait_for_server_http(free_port_block(1), 1, env));
}

TEST(DesktopBrowser, OnlyHttpsAndThisProgramsLocalAddressesAreOpened) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"http://localhost:51820", true},
        {"http://localhost:51820/settings/updates", true},
        {"http://127.0.0.1:51821/", true},
        {"http://localhost", true},
        {"https://github.com/talvo/quorvella/releases/tag/v2.0.0", true},
        {"http://example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://localhost@example.com/", false},
        {"http://localhost:80x/", false},
        {"http://127.0.0.10/", false},
        {"https://", false},
        {"https:///etc/passwd", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"-https://x", false},
        {"https://example.com/a b", false},
        {"https://example.com/\n--new-window", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.ok) << c.url;
}

TEST(DesktopBrowser, OpenerGetsTheAddressAsItsOneArgumentWithoutAShell) {
    qv::testing::TempDir dir;
    const auto record = dir / "opened.txt";
    // A stand-in opener that writes its arguments, one per line.
    qv::testing::write_file(dir / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + record.string() +
                                                  ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
                                                  "'\n");
    ::chmod((dir / "xdg-open").c_str(), 0755);
    setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);

    // A shell would act on the &, $( ) and ; in this address.
    const std::string url = "https://example.com/a?x=1&y=$(touch%20pwned);z";
    ASSERT_TRUE(open_url(url));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
    EXPECT_EQ(qv::testing::read_file(record), url + "\n");
    EXPECT_FALSE(open_url("http://example.com/"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST(DesktopInstanceLock, SecondHolderIsRefusedAndReadsThePort) {
    qv::testing::TempDir dir;
    auto first = InstanceLock::acquire(dir / "data");
    ASSERT_TRUE(first);
    // Held but without a recorded port gives nullopt, which a caller must expect while the first
    // start is still coming up.
    EXPECT_EQ(InstanceLock::recorded_port(dir / "data"), std::nullopt);
    // The refusal must work within a single process too, which fcntl record locks alone would not
    // give, as they never conflict with their own process.
    EXPECT_EQ(InstanceLock::acquire(dir / "data"), nullptr);
    first->record_port(51823);
    EXPECT_EQ(InstanceLock::recorded_port(dir / "data"), 51823);
    first->record_port(51820);  // a shorter or equal text replaces the old one whole
    EXPECT_EQ(InstanceLock::recorded_port(dir / "data"), 51820);
    // Destroying the holder releases the lock, so the next acquire succeeds.
    first.reset();
    auto again = InstanceLock::acquire(dir / "data");
    EXPECT_TRUE(again);
}
