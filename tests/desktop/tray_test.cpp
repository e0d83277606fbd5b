/*
 * Drives the tray through its hooks, so that launching a server, opening a browser, looking for an
 * update and registering at login land in fakes a test can inspect. The fixture fills in hooks
 * that succeed; a test changes the configuration or a hook, builds a tray from them, and reads the
 * outcome from the menu, the captured output, the log file and the recorded URLs. Tests that need
 * the running loop put it on a second thread, wait with `eventually`, and choose Quit before they
 * join.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include "core/config.hpp"
#include "desktop/tray.hpp"
#include "desktop_support.hpp"
#include "services/app_context.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::desktop;
using namespace qv::desktop::testing;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// Records what the tray does to the system instead of doing it.
class RecordingStartup : public StartupItem {
public:
    void add(const std::filesystem::path& exe) override {
        // The refusal comes before the recording, so `calls` lists only what succeeded.
        if (fail) throw std::runtime_error("access denied");
        calls.push_back("add " + exe.string());
    }
    void remove() override {
        if (fail) throw std::runtime_error("access denied");
        calls.push_back("remove");
    }
    // The fixture keeps a pointer to the same object it puts into the hooks, so a test can switch
    // refusal on and off while a tray is alive.
    bool fail = false;
    std::vector<std::string> calls;
};

// A tray icon whose loop runs until stopped and counts menu redraws.
class FakeIcon : public TrayIcon {
public:
    // The limit of 60 seconds keeps a test from hanging forever when `stop` is never called.
    void run() override { stopped.wait_for(std::chrono::seconds(60)); }
    void stop() override { stopped.set(); }
    void update_menu() override { ++redraws; }
    OneWayEvent stopped;
    // Atomic because the test thread polls the count while the tray's threads may be raising it.
    std::atomic<int> redraws{0};
};

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Members are constructed before SetUp runs, so the isolated home is already in place when
        // the configuration is built.
        config = core::QuorvellaConfig::build();
        // The browser can be opened from a thread other than the test's, so both this hook and
        // `opened_urls` take `mu` around the list.
        hooks.open_url = [this](const std::string& url) {
            std::lock_guard lock(mu);
            opened.push_back(url);
            return true;
        };
        // The fixture owns the server, so it keeps running after the hook returns and until a test
        // resets it or launches another.
        hooks.launch_server = [this](int port) { server = std::make_unique<StatusServer>(port, 0); };
        hooks.find_update = [] { return std::optional<std::string>(); };
        hooks.startup_item = startup;
        hooks.executable = "/opt/Quorvella/quorvella";
        hooks.probe_timeout = 5;
        // How long the tray waits for a ready server before it goes on without one. Tests that
        // start no server shorten this, or they would sit the whole wait out.
        hooks.ready_wait = std::chrono::milliseconds(5000);
        hooks.browser_delay = std::chrono::milliseconds(0);
    }
    std::vector<std::string> opened_urls() {
        std::lock_guard lock(mu);
        return opened;
    }
    // Turns a menu into one list of strings, with `---` for a separator, so that order and content
    // can be compared in one step.
    static std::vector<std::string> texts(const std::vector<MenuItem>& menu) {
        std::vector<std::string> out;
        for (const auto& i : menu) out.push_back(i.kind == MenuItem::Kind::separator ? "---" : i.text);
        return out;
    }
    // The result refers into the caller's menu. Passing a temporary is fine only within one
    // expression, as in `run_menu_action(item(tray.create_menu(), "Quit"))`, because the temporary
    // lives until that expression ends. An unknown text throws, which fails the test at the
    // lookup.
    static const MenuItem& item(const std::vector<MenuItem>& menu, const std::string& text) {
        for (const auto& i : menu)
            if (i.text == text) return i;
        throw std::runtime_error("no menu item " + text);
    }

    // A context over `config` as it stands now (each tray gets its own).
    services::AppContext& context() {
        // Each context sits behind its own pointer, so references handed out earlier stay valid
        // when the vector grows.
        contexts.push_back(std::make_unique<services::AppContext>(std::make_shared<core::ConfigStore>(config)));
        return *contexts.back();
    }
    // Reads the newest context, so it speaks for a tray only if that tray was built last.
    // `context()` must have been called before, since `back()` needs a non-empty vector.
    core::ConfigSnapshot current() { return contexts.back()->settings(); }

    // The hooks capture the fixture, and the trays are locals of the test bodies, so a tray is
    // gone before these members are destroyed.
    qv::testing::IsolatedHome home;
    core::QuorvellaConfig config;
    std::vector<std::unique_ptr<services::AppContext>> contexts;
    TrayHooks hooks;
    std::shared_ptr<RecordingStartup> startup = std::make_shared<RecordingStartup>();
    std::unique_ptr<StatusServer> server;
    std::mutex mu;
    std::vector<std::string> opened;
};

}  // namespace

TEST_F(TrayTest, BusyConfiguredPortMovesServerMenuAndBrowserToTheNextOne) {
    // Two neighbouring free ports are needed: the test occupies the first itself and expects the
    // tray on the second. With a base of 50000, 50000 is held and the server must come up on
    // 50001.
    const int base = free_port_block(2);
    config.network_port = base;
    BusyPort held(base);
    ASSERT_TRUE(held.ok());
    int recorded = 0;
    hooks.port_chosen = [&](int p) { recorded = p; };
    QuorvellaTray tray(context(), hooks);
    EXPECT_EQ(tray.app_url(), "http://localhost:" + std::to_string(base));  // before a port was chosen

    CaptureStdout();
    const bool ready = tray.start_server();
    const std::string out = GetCapturedStdout();
    ASSERT_TRUE(ready) << out;
    EXPECT_NE(out.find("Port " + std::to_string(base) + " busy, using " + std::to_string(base + 1)), std::string::npos)
        << out;
    EXPECT_NE(out.find("Server ready on port " + std::to_string(base + 1)), std::string::npos) << out;
    EXPECT_TRUE(tray.server_ready().is_set());
    EXPECT_EQ(tray.port(), base + 1);
    EXPECT_EQ(recorded, base + 1);

    const std::string url = "http://localhost:" + std::to_string(base + 1);
    EXPECT_EQ(tray.app_url(), url);
    tray.open_browser();
    auto menu = tray.create_menu();
    run_menu_action(item(menu, "Open Quorvella"));
    run_menu_action(item(menu, "Check for Updates"));
    // The three entries are the direct call, the Open item and the updates item, in that order, so
    // each way of opening a page has to follow the port that was really chosen.
    EXPECT_EQ(opened_urls(), (std::vector<std::string>{url, url, url + "/settings/updates"}));
}

TEST_F(TrayTest, AllTenPortsBusyIsAStartErrorInTheLogAndTheBrowserStillOpens) {
    const int base = free_port_block(10);
    config.network_port = base;
    std::vector<std::unique_ptr<BusyPort>> held;
    // Holds base to base + 9, which is ten ports. The message expected below names base + 10, the
    // end just past the last one: with a base of 50000 the ports 50000 to 50009 are busy and the
    // text says 50000-50010.
    for (int p = base; p < base + 10; ++p) held.push_back(std::make_unique<BusyPort>(p));
    setup_log_file(home.home() / "app.log");
    bool launched = false;
    // The flag would show a launch attempted without a usable port.
    hooks.launch_server = [&](int) { launched = true; };
    QuorvellaTray tray(context(), hooks);

    CaptureStdout();
    EXPECT_FALSE(tray.start_server());
    const std::string out = GetCapturedStdout();
    const std::string message = "Failed to start server: Could not find available port in range " +
                                std::to_string(base) + "-" + std::to_string(base + 10);
    EXPECT_NE(out.find(message), std::string::npos) << out;
    EXPECT_FALSE(launched);
    EXPECT_FALSE(tray.server_ready().is_set());
    const std::string log = qv::testing::read_file(home.home() / "app.log");
    EXPECT_NE(log.find(" - ERROR - " + message), std::string::npos) << log;

    // The browser gives up waiting, warns and opens the configured port anyway.
    hooks.ready_wait = std::chrono::milliseconds(10);
    // No server is started for this second tray, so its wait of 10 milliseconds runs out. No port
    // was chosen either, which is why the URL falls back to the configured one.
    QuorvellaTray impatient(context(), hooks);
    CaptureStdout();
    impatient.open_browser();
    EXPECT_NE(GetCapturedStdout().find("Warning: Server did not start in time, opening browser anyway"),
              std::string::npos);
    EXPECT_EQ(opened_urls(), (std::vector<std::string>{"http://localhost:" + std::to_string(base)}));
}

TEST_F(TrayTest, ServerThatNeverAnswersLeavesTheTrayUpWithATimeout) {
    const int port = free_port_block(1);
    config.network_port = port;
    hooks.launch_server = [](int) {};  // nothing listens
    // A simulated clock: the sleep hook moves the same counter that the time hook reads, so a
    // sleep of 100 ms makes the next reading 100 ms later. The probe's timeout passes without real
    // waiting, and would never pass if sleep left the counter alone.
    int now_ms = 0;
    hooks.probe.now = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms)); };
    hooks.probe.sleep = [&](std::chrono::milliseconds d) { now_ms += static_cast<int>(d.count()); };
    setup_log_file(home.home() / "app.log");
    QuorvellaTray tray(context(), hooks);
    CaptureStdout();
    EXPECT_FALSE(tray.start_server());
    EXPECT_NE(GetCapturedStdout().find("Server failed to start (timeout)"), std::string::npos);
    EXPECT_NE(qv::testing::read_file(home.home() / "app.log").find(" - ERROR - Server failed to start (timeout)"),
              std::string::npos);
}

TEST_F(TrayTest, MenuOrderWithAndWithoutAnUpdate) {
    QuorvellaTray tray(context(), hooks);
    auto menu = tray.create_menu();
    EXPECT_EQ(texts(menu), (std::vector<std::string>{"Open Quorvella", "---", "Start with System", "Check for Updates",
                                                     "---", "Quit"}));
    // The positions follow the list above: 0 is the default entry and 2 is the check mark for
    // starting with the system. An update item goes in at 1 and pushes the later ones down by one.
    EXPECT_TRUE(menu[0].is_default);
    EXPECT_EQ(menu[2].kind, MenuItem::Kind::check);
    EXPECT_FALSE(menu[2].checked);

    hooks.find_update = [] { return std::optional<std::string>("2.1.0"); };
    hooks.ready_wait = std::chrono::milliseconds(0);
    QuorvellaTray updated(context(), hooks);
    // Called directly on the test thread, so the result can be read on the next line. The zero
    // wait matters because no server will become ready here.
    updated.check_for_updates_background();
    EXPECT_EQ(updated.update_available(), "2.1.0");
    menu = updated.create_menu();
    EXPECT_EQ(texts(menu), (std::vector<std::string>{"Open Quorvella", "Update Available (v2.1.0)", "---",
                                                     "Start with System", "Check for Updates", "---", "Quit"}));
    run_menu_action(menu[1]);
    // This tray never chose a port, so the address is built from the configured one.
    EXPECT_EQ(opened_urls(), (std::vector<std::string>{"http://localhost:" + std::to_string(config.network_port) +
                                                       "/settings/updates"}));
}

TEST_F(TrayTest, FailingUpdateCheckIsQuietAndShowsNothing) {
    setup_log_file(home.home() / "app.log");
    hooks.find_update = []() -> std::optional<std::string> { throw std::runtime_error("network down"); };
    hooks.ready_wait = std::chrono::milliseconds(0);
    QuorvellaTray tray(context(), hooks);
    EXPECT_NO_THROW(tray.check_for_updates_background());
    EXPECT_EQ(tray.update_available(), std::nullopt);
    // Six entries is the menu without an update item; with one it has seven. Later tests use this
    // count as shorthand.
    EXPECT_EQ(texts(tray.create_menu()).size(), 6u);
    // Logged at debug level only, which the log file does not keep.
    EXPECT_EQ(qv::testing::read_file(home.home() / "app.log").find("network down"), std::string::npos);
}

TEST_F(TrayTest, StartWithSystemRegistersFirstAndSavesOnlyWhenThatWorked) {
    const auto yaml = home.home() / "Documents" / "Quorvella" / "config.yaml";
    QuorvellaTray tray(context(), hooks);

    // The setting starts off, so this toggle registers. The second toggle is refused while
    // unregistering, and the third unregisters for good.
    ASSERT_TRUE(tray.toggle_startup());
    EXPECT_TRUE(current()->start_with_system);
    EXPECT_EQ(startup->calls, (std::vector<std::string>{"add /opt/Quorvella/quorvella"}));
    EXPECT_NE(qv::testing::read_file(yaml).find("start_with_system: true"), std::string::npos);
    EXPECT_TRUE(tray.create_menu()[2].checked);

    // The system refuses: the setting, the file and the mark stay as they were.
    startup->fail = true;
    CaptureStdout();
    EXPECT_FALSE(tray.toggle_startup());
    // The setting is on at this point, so the toggle tries `remove`, and the wording says disable
    // rather than enable.
    EXPECT_NE(GetCapturedStdout().find("Failed to disable startup: access denied"), std::string::npos);
    EXPECT_TRUE(current()->start_with_system);
    EXPECT_NE(qv::testing::read_file(yaml).find("start_with_system: true"), std::string::npos);
    EXPECT_TRUE(tray.create_menu()[2].checked);

    startup->fail = false;
    ASSERT_TRUE(tray.toggle_startup());
    EXPECT_FALSE(current()->start_with_system);
    EXPECT_EQ(startup->calls.back(), "remove");
    EXPECT_NE(qv::testing::read_file(yaml).find("start_with_system: false"), std::string::npos);
}

TEST_F(TrayTest, StartWithSystemUndoesTheRegistrationWhenTheSettingCannotBeSaved) {
    // The configuration's folder is a file, so config.yaml cannot be written.
    qv::testing::write_file(home.home() / "Documents" / "Quorvella", "not a folder");
    QuorvellaTray tray(context(), hooks);
    CaptureStdout();
    EXPECT_FALSE(tray.toggle_startup());
    EXPECT_NE(GetCapturedStdout().find("Could not save the start-up setting"), std::string::npos);
    EXPECT_FALSE(current()->start_with_system);
    // Registration comes before saving, so the add has already happened when the write fails. The
    // tray has to take it back, or the system would start the program while the setting says it
    // does not.
    EXPECT_EQ(startup->calls, (std::vector<std::string>{"add /opt/Quorvella/quorvella", "remove"}));
}

TEST_F(TrayTest, AFailingMenuActionIsLoggedAndNeverLeavesTheCallback) {
    setup_log_file(home.home() / "app.log");
    // The return type must be written out: a lambda that only throws is deduced as returning void,
    // which cannot be stored in a function that returns bool.
    hooks.open_url = [](const std::string&) -> bool { throw std::runtime_error("no browser here"); };
    QuorvellaTray tray(context(), hooks);
    auto menu = tray.create_menu();
    EXPECT_NO_THROW(run_menu_action(item(menu, "Open Quorvella")));
    // An int is not a `std::exception`, so a handler for that type alone would let it through. It
    // has no message either, so the log check below looks for the item's name only.
    MenuItem odd{MenuItem::Kind::action, "Odd", false, false, [] { throw 42; }};
    EXPECT_NO_THROW(run_menu_action(odd));
    const std::string log = qv::testing::read_file(home.home() / "app.log");
    EXPECT_NE(log.find(" - ERROR - Menu action \"Open Quorvella\" failed: no browser here"), std::string::npos) << log;
    EXPECT_NE(log.find("Menu action \"Odd\" failed"), std::string::npos);
}

TEST_F(TrayTest, RunStartsTheThreadsAndQuitEndsTheLoop) {
    struct Case {
        bool open_browser, check_updates;
    } cases[] = {{true, true}, {false, false}};
    for (const auto& c : cases) {
        config.network_port = free_port_block(1);
        config.check_for_updates = c.check_updates;
        // Declared before the tray, so it outlives the tray whose hook counts into it.
        std::atomic<int> checks{0};
        hooks.find_update = [&] {
            ++checks;
            return std::optional<std::string>("9.0.0");
        };
        {
            // The block lets go of `mu` at once. Held for the whole round, it would stop the
            // open_url hook and `opened_urls`, which lock it too.
            std::lock_guard lock(mu);
            opened.clear();
        }
        QuorvellaTray tray(context(), hooks);
        // Set by the loop thread and polled by this one, hence atomic. It stays null until the
        // factory has run, and it does not own the icon, so it is followed only while the loop is
        // still running.
        std::atomic<FakeIcon*> icon{nullptr};
        std::thread loop([&] {
            tray.run(c.open_browser, [&](QuorvellaTray&) {
                auto made = std::make_unique<FakeIcon>();
                icon = made.get();
                return made;
            });
        });
        ASSERT_TRUE(eventually([&] { return tray.server_ready().is_set(); }));
        if (c.open_browser) {
            EXPECT_TRUE(eventually([&] { return !opened_urls().empty(); }));
        }
        if (c.check_updates) {
            EXPECT_TRUE(eventually([&] { return tray.update_available().has_value(); }));
            EXPECT_TRUE(eventually([&] {
                FakeIcon* made = icon.load();
                return made && made->redraws > 0;
            }));  // the update item appears
        }
        // Quit comes from this thread while the loop runs on the other. Joining afterwards ensures
        // `run` has returned before the counts and the menu are checked.
        run_menu_action(item(tray.create_menu(), "Quit"));
        loop.join();
        // An enabled check runs exactly once per run and a disabled one not at all.
        EXPECT_EQ(checks.load(), c.check_updates ? 1 : 0);
        if (!c.check_updates) {
            EXPECT_EQ(texts(tray.create_menu()).size(), 6u);
        }
        if (!c.open_browser) {
            EXPECT_TRUE(opened_urls().empty());
        }
        // Takes down this round's server before the next round picks a port and launches its own.
        server.reset();
    }
}

TEST_F(TrayTest, AnUpdateFoundWhileTheIconIsMadeStillReachesItsMenu) {
    config.network_port = free_port_block(1);
    hooks.find_update = [] { return std::optional<std::string>("9.0.0"); };
    QuorvellaTray tray(context(), hooks);
    std::atomic<FakeIcon*> icon{nullptr};
    std::thread loop([&] {
        tray.run(false, [&](QuorvellaTray& t) {
            // The icon's first menu is built, then the update is found before the icon is handed over.
            EXPECT_EQ(texts(t.create_menu()).size(), 6u);
            EXPECT_TRUE(eventually([&] { return t.update_available().has_value(); }));
            auto made = std::make_unique<FakeIcon>();
            icon = made.get();
            return made;
        });
    });
    // The icon built its menu before the update was known, so a redraw after the hand-over is what
    // makes the new item appear. Without it the count would stay at 0 and this wait would fail.
    EXPECT_TRUE(eventually([&] {
        FakeIcon* made = icon.load();
        return made && made->redraws > 0;
    }));
    run_menu_action(item(tray.create_menu(), "Quit"));
    loop.join();
    server.reset();
}

TEST_F(TrayTest, QuitBeforeTheIconExistsStillEndsTheLoop) {
    // Nothing listens and the probe timeout is 0, so the server start has nothing to wait for and
    // cannot hold up the end of the loop.
    hooks.launch_server = [](int) {};
    hooks.probe_timeout = 0;
    config.check_for_updates = false;
    QuorvellaTray tray(context(), hooks);
    tray.quit_app();                         // a signal that came early
    EXPECT_EQ(tray.run(false, nullptr), 0);  // headless loop, ends at once
}
