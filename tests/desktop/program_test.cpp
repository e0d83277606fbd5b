// The desktop program itself, started as a user would start it: headless,
// and under Xvfb with a session bus, where its tray icon and menu are read
// and clicked through the StatusNotifierItem and D-Bus menu interfaces.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <regex>

#include "desktop_support.hpp"
#include "fakes/fake_service.hpp"
#include "support/test_env.hpp"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

using namespace qv::desktop::testing;
namespace fs = std::filesystem;

namespace {

// The directory is fixed when the tests are built, so they start the program from that build and
// not one installed on the machine.
fs::path program() { return fs::path(QV_BINARY_DIR) / "quorvella"; }

// Returns the first executable match in PATH order. An unset PATH gives an empty list and so
// nullopt.
std::optional<fs::path> find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        fs::path candidate = fs::path(dir) / name;
        // An empty PATH entry traditionally means the current directory; it is skipped here, so a
        // file lying there is never picked up.
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// This process's environment with some variables replaced (a value) or removed (nullopt).
std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // The name is the text before the first '=', since values may contain more of them. Every
        // name in changes is dropped here and added back below only if it has a value, so no
        // replaced variable appears twice.
        if (!changes.count(kv.substr(0, kv.find('=')))) out.push_back(kv);
    }
    for (const auto& [name, value] : changes)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

// A child process; killed when still running at the end.
class Process {
public:
    // Output (standard output and error) goes to `output`; with `pipe_fd` the
    // child gets the writing end of a pipe on that descriptor, read with read_line.
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output,
            int pipe_fd = -1) {
        int fds[2] = {-1, -1};
        // Without a pipe nothing is spawned: pid_ stays -1 and started() reports false.
        // Close-on-exec keeps both original descriptors out of the child, while the copy made by
        // dup2 below stays open there.
        if (pipe_fd >= 0 && ::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input is empty, so a child that reads it gets end of file instead of waiting
        // for a terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Appends, so when two processes use the same file one after the other, as both tray
        // rounds do with tray.out, the earlier output is kept.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (pipe_fd >= 0) posix_spawn_file_actions_adddup2(&actions, fds[1], pipe_fd);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A child inherits the signal mask of the thread that spawns it. Clearing it makes sure
        // that a SIGTERM sent by a test is delivered even if the signal is blocked on this side.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        // These arrays only point into the strings of argv and env, which live until the
        // constructor returns. Both need a null pointer at the end.
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        // argv[0] is used as a path and not looked up in PATH, so callers pass a full path, for
        // example from find_in_path.
        if (posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // This side's writing end has to be closed, or read_line would never see end of file after
        // the child has gone.
        if (pipe_fd >= 0) {
            ::close(fds[1]);
            pipe_ = fds[0];
        }
    }
    ~Process() {
        // An empty status_ means that the child has not been reaped, so its number cannot have
        // passed to another process yet. The waitpid after the kill keeps it from staying behind
        // as a zombie.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (pipe_ >= 0) ::close(pipe_);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit code (128 + signal for a signal), or nullopt while it runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // A child can be reaped only once, so its result is kept in status_ and later calls return
        // it at once. The limit is tested after the check, so a limit of zero still looks once.
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            else if (std::chrono::steady_clock::now() >= end)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    // The first line the child wrote into the pipe, waiting at most `limit`.
    std::string read_line(std::chrono::milliseconds limit) {
        // Reads one byte at a time, so nothing after the line break is taken from the pipe. At end
        // of file or at the limit it returns what has arrived, possibly nothing, which is why
        // callers check for an empty line.
        std::string line;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{pipe_, POLLIN, 0};
            // Polls in slices of 50 milliseconds, so a silent child cannot hold the loop much
            // beyond its limit.
            if (::poll(&p, 1, 50) <= 0) continue;
            char c;
            if (::read(pipe_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

private:
    pid_t pid_ = -1;
    int pipe_ = -1;
    std::optional<int> status_;
};

// Standard output of a short command.
std::string run_and_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // Declared before the process and so destroyed after it: a child that overran its time is
    // killed before its output directory goes.
    qv::testing::TempDir dir;
    Process p(argv, env, dir / "out.txt");
    // Not starting and running longer than 20 seconds both give an empty string. The exit code
    // itself is not looked at.
    if (!p.started() || !p.wait(std::chrono::seconds(20))) return {};
    return qv::testing::read_file(dir / "out.txt");
}

// The program tests each start a server from port 51820 up: one at a time.
class DesktopProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(program())) GTEST_SKIP() << program() << " is not built";
        // The lock file lies in the common temporary directory, so it also holds back tests
        // running in other processes. Close-on-exec matters here: an flock belongs to the open
        // file, and a child that inherited it would keep the lock after TearDown.
        lock_fd_ = ::open((fs::temp_directory_path() / "quorvella-desktop-program-tests.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // Waits here until the previous holder closes its descriptor. If the file cannot be
        // opened, the test goes on without the lock.
        if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
        // A stand-in browser opener that notes the addresses it is given.
        qv::testing::write_file(bin_ / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened_file().string() + "'\n");
        ::chmod((bin_ / "xdg-open").c_str(), 0755);
    }
    void TearDown() override {
        // Closing the only descriptor releases the lock for the next test.
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }
    fs::path log_file() const { return home_.home() / "Documents" / "Quorvella" / "logs" / "quorvella.log"; }
    fs::path opened_file() const { return bin_ / "opened.txt"; }
    std::string log() const { return qv::testing::read_file(log_file()); }
    bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
    // The port of "Server ready on port N" in the log, once it is there.
    int ready_port() {
        // The number is read from the log because the program moves to a higher port when 51820 is
        // busy. The result stays 0 if the line never shows up.
        int port = 0;
        eventually([&] {
            std::smatch m;
            // Kept in a variable because the match refers to positions inside this string and
            // would dangle on a temporary.
            const std::string text = log();
            if (std::regex_search(text, m, std::regex("Server ready on port (\\d+)"))) port = std::stoi(m[1]);
            return port != 0;
        });
        return port;
    }
    std::vector<std::string> env(std::map<std::string, std::optional<std::string>> extra = {}) {
        std::map<std::string, std::optional<std::string>> changes = {
            {"HOME", home_.home().string()},
            {"PATH", bin_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"XDG_CACHE_HOME", std::nullopt},
            // No accessibility bus: it would only slow GTK's start down.
            {"NO_AT_BRIDGE", "1"},
            // No release check leaves this machine.
            {"RELEASE_API_BASE_URL", "http://127.0.0.1:1"},
            {"RELEASE_DOCUMENT_URL", "http://127.0.0.1:1/latest.json"},
        };
        // Applied last, so a test's own values replace the defaults above.
        for (auto& [k, v] : extra) changes[k] = v;
        return environment(changes);
    }

    // A new home for each test means a new log, configuration and instance lock, while processes
    // started within one test share them.
    qv::testing::IsolatedHome home_;
    qv::testing::TempDir bin_;
    int lock_fd_ = -1;
};

}  // namespace

TEST_F(DesktopProgram, ServesWithoutADisplayHandsASecondStartOverAndStopsOnSigterm) {
    Process first({program().string(), "--no-browser"}, env(), home_.home() / "first.out");
    ASSERT_TRUE(first.started());
    const int port = ready_port();
    ASSERT_NE(port, 0) << log() << qv::testing::read_file(home_.home() / "first.out");
    EXPECT_TRUE(log_has(" - INFO - Quorvella tray initializing..."));
    EXPECT_TRUE(log_has("No display available - serving without a tray icon"));
    const std::string out = qv::testing::read_file(home_.home() / "first.out");
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix and
    // allows further output after it.
    EXPECT_EQ(out.rfind("Starting Quorvella...\nSystem tray icon will appear shortly.\n"
                        "Use the tray menu to open Quorvella or quit.\n",
                        0),
              0u)
        << out;

    httplib::Client client("127.0.0.1", port);
    auto people = client.Get("/people");
    ASSERT_TRUE(people);
    // The client does not follow redirects unless told to, so the redirect itself is visible. A
    // fresh home has not been set up yet and is sent to the setup page.
    EXPECT_EQ(people->status, 303);
    EXPECT_EQ(people->get_header_value("Location"), "/setup");
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_NE(health->body.find("\"standalone\""), std::string::npos) << health->body;

    // A second start finds the first, opens the browser on it and leaves.
    Process second({program().string()}, env(), home_.home() / "second.out");
    EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0);
    const std::string url = "http://localhost:" + std::to_string(port);
    EXPECT_NE(qv::testing::read_file(home_.home() / "second.out").find("Quorvella is already running at " + url),
              std::string::npos);
    // The opener runs on its own and may finish after the second program has left, so the file is
    // waited for.
    ASSERT_TRUE(eventually([&] { return fs::exists(opened_file()); }));
    EXPECT_EQ(qv::testing::read_file(opened_file()), url + "\n");  // and the first (--no-browser) opened none
    // A limit of zero looks once without waiting: nullopt means that the first program is still
    // running.
    EXPECT_EQ(first.wait(std::chrono::milliseconds(0)), std::nullopt);

    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    // A program that did not handle the signal would give 128 + 15 = 143, so 0 shows an orderly
    // stop.
    EXPECT_EQ(first.wait(std::chrono::seconds(6)), 0);
    EXPECT_TRUE(log_has("Received signal 15, quitting"));
}

namespace {

// The bus names owned by process `pid`.
std::vector<std::string> bus_names_of(pid_t pid, const std::vector<std::string>& env) {
    // Lists the names on the bus, then asks the bus for the process behind each one. A process may
    // hold several connections, so more than one name can come back.
    std::vector<std::string> names;
    const std::string list =
        run_and_capture({"/usr/bin/gdbus", "call", "--timeout", "5", "--session", "--dest", "org.freedesktop.DBus",
                         "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"},
                        env);
    // Matches only unique names such as ':1.42' in quotes, not well-known ones, so each connection
    // is looked at once.
    const std::regex unique("':[0-9]+\\.[0-9]+'");
    for (std::sregex_iterator it(list.begin(), list.end(), unique), end; it != end; ++it) {
        // Cuts off the quotes that belong to the printed reply and not to the name.
        const std::string name = it->str().substr(1, it->str().size() - 2);
        const std::string owner = run_and_capture(
            {"/usr/bin/gdbus", "call", "--timeout", "5", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name},
            env);
        // gdbus prints the reply as a tuple, for example "(uint32 4242,)" and a line break. A
        // connection that closed in the meantime gives some other text and is passed over.
        if (owner == "(uint32 " + std::to_string(pid) + ",)\n") names.push_back(name);
    }
    return names;
}

struct MenuEntry {
    // The number that a click has to send back to the menu.
    int id;
    std::string label;
    int toggle_state;  // -1: no check item
};

// The tray menu as the D-Bus menu interface lists it.
std::vector<MenuEntry> tray_menu(const std::string& bus_name, const std::vector<std::string>& env) {
    // Asks for everything below the root entry 0, with -1 for unlimited depth and an empty list
    // for all properties. The "--" keeps gdbus from taking -1 for an option.
    const std::string layout =
        run_and_capture({"/usr/bin/gdbus", "call", "--timeout", "5", "--session", "--dest", bus_name, "--object-path",
                         "/org/ayatana/NotificationItem/Quorvella/Menu", "--method", "com.canonical.dbusmenu.GetLayout",
                         "--", "0", "-1", "[]"},
                        env);
    std::vector<MenuEntry> entries;
    // Child entries are printed as "<(5, {...}" with their number and properties. The root has no
    // "<" before its bracket, so it is left out of the result.
    const std::regex item("<\\(([0-9]+), \\{([^}]*)\\}");
    for (std::sregex_iterator it(layout.begin(), layout.end(), item), end; it != end; ++it) {
        const std::string props = (*it)[2];
        std::smatch m;
        // An entry without a label is a separator and keeps "---"; one without a toggle state
        // keeps -1.
        MenuEntry e{std::stoi((*it)[1]), "---", -1};
        if (std::regex_search(props, m, std::regex("'label': <'([^']*)'>"))) e.label = m[1];
        if (std::regex_search(props, m, std::regex("'toggle-state': <([0-9]+)>"))) e.toggle_state = std::stoi(m[1]);
        entries.push_back(e);
    }
    return entries;
}

std::vector<std::string> labels(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) out.push_back(e.label);
    return out;
}

// Looks the entry up by label in a freshly read menu, so no number is carried over from an earlier
// layout. True means that the entry was found and the event sent; whether it had an effect is for
// the caller to wait for.
bool click(const std::string& bus_name, const std::string& label, const std::vector<std::string>& env) {
    for (const auto& e : tray_menu(bus_name, env)) {
        if (e.label != label) continue;
        run_and_capture({"/usr/bin/gdbus", "call", "--timeout", "5", "--session", "--dest", bus_name, "--object-path",
                         "/org/ayatana/NotificationItem/Quorvella/Menu", "--method", "com.canonical.dbusmenu.Event",
                         "--", std::to_string(e.id), "clicked", "<0>", "0"},
                        env);
        return true;
    }
    return false;
}

}  // namespace

TEST_F(DesktopProgram, UnderXvfbTheTrayIconShowsItsMenuAndEndsByQuitOrSigterm) {
    const auto xvfb = find_in_path("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    // With -displayfd Xvfb picks a free display itself and writes its number to descriptor 3, so
    // the test cannot collide with a display already in use.
    Process display({xvfb->string(), "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"}, env(),
                    home_.home() / "xvfb.out", 3);
    // The line arrives once the server is ready for clients, so it serves as the start signal as
    // well. "99" becomes DISPLAY ":99" below.
    const std::string number = display.read_line(std::chrono::seconds(20));
    ASSERT_FALSE(number.empty()) << qv::testing::read_file(home_.home() / "xvfb.out");

    // A session bus of our own, for the StatusNotifierItem; without one only the log tells.
    const auto dbus = find_in_path("dbus-daemon");
    const bool have_bus = dbus && fs::exists("/usr/bin/gdbus");
    std::unique_ptr<Process> bus;
    std::string bus_address;
    if (have_bus) {
        // With --nofork the daemon remains the direct child, so the Process destructor can end it.
        // The pointer lets it live until the end of the test although it is started only when the
        // tools are there.
        bus = std::make_unique<Process>(
            std::vector<std::string>{dbus->string(), "--session", "--nofork", "--print-address=3"}, env(),
            home_.home() / "dbus.out", 3);
        bus_address = bus->read_line(std::chrono::seconds(20));
        ASSERT_FALSE(bus_address.empty());
    }

    // A release server with a newer version, for the update item.
    qv::testing::FakeService releases;
    // The pattern leaves the owner and repository open. Version 9.9.9 is there to be newer than
    // the program, so that the update item appears.
    releases.on("GET", "/repos/[^/]+/[^/]+/releases/latest",
                qv::testing::FakeService::json({{"tag_name", "v9.9.9"},
                                                {"html_url", "https://example.com/releases/9.9.9"},
                                                {"assets", nlohmann::json::array()}}));

    std::map<std::string, std::optional<std::string>> x_env = {
        {"DISPLAY", ":" + number},
        {"RELEASE_API_BASE_URL", releases.base_url()},
    };
    if (have_bus) x_env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    const auto program_env = env(x_env);
    const auto tool_env = env({{"DBUS_SESSION_BUS_ADDRESS", bus_address}});

    // Both rounds share the home, display and bus, so what the first one saves is still there in
    // the second.
    for (const std::string ending : {"Quit", "SIGTERM"}) {
        SCOPED_TRACE(ending);
        std::error_code ec;
        // Without this the second round would find the first one's lines in the log and take the
        // new program for ready too early. The error code absorbs the missing file in the first
        // round.
        fs::remove(log_file(), ec);
        Process tray({program().string(), "--no-browser"}, program_env, home_.home() / "tray.out");
        ASSERT_TRUE(tray.started());
        ASSERT_TRUE(eventually([&] { return log_has(" - INFO - Tray icon created"); }))
            << log() << qv::testing::read_file(home_.home() / "tray.out");
        ASSERT_NE(ready_port(), 0) << log();
        EXPECT_FALSE(log_has("No display available"));
        EXPECT_TRUE(eventually([&] { return log_has("Update available: v9.9.9"); })) << log();

        // The icon image the tray hands over: 64 by 64 RGBA.
        auto icon = read_rgba_png(home_.home() / ".cache" / "quorvella" / "quorvella-tray.png");
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->width, 64);
        EXPECT_EQ(icon->height, 64);

        std::string indicator;  // the bus name that holds the tray's StatusNotifierItem
        if (have_bus) {
            std::vector<std::string> names;
            // The program may connect to the bus some time after it logs the icon, so its names
            // are asked for until there is at least one.
            ASSERT_TRUE(eventually([&] { return !(names = bus_names_of(tray.pid(), tool_env)).empty(); }));
            std::string item;
            // Only one of the program's connections may carry the tray item, so each is tried in
            // turn and the one that answers is kept for the menu calls and for Quit.
            for (const auto& name : names) {
                item = run_and_capture({"/usr/bin/gdbus", "call", "--timeout", "5", "--session", "--dest", name,
                                        "--object-path", "/org/ayatana/NotificationItem/Quorvella", "--method",
                                        "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"},
                                       tool_env);
                if (!item.empty()) {
                    indicator = name;
                    break;
                }
            }
            EXPECT_NE(item.find("'Title': <'Quorvella'>"), std::string::npos) << item;
            EXPECT_NE(item.find("'Status': <'Active'>"), std::string::npos) << item;
            EXPECT_NE(item.find("'IconName': <'quorvella-tray'>"), std::string::npos) << item;
            ASSERT_FALSE(indicator.empty());
            const std::string& name = indicator;
            // Order and separators count too; "---" is what tray_menu reports for an entry without
            // a label.
            const std::vector<std::string> expected = {"Open Quorvella",
                                                       "Update Available (v9.9.9)",
                                                       "---",
                                                       "Start with System",
                                                       "Check for Updates",
                                                       "---",
                                                       "Quit"};
            // Polled because the menu may change a little later than the log line about the
            // update.
            EXPECT_TRUE(eventually([&] { return labels(tray_menu(name, tool_env)) == expected; }))
                << ::testing::PrintToString(labels(tray_menu(name, tool_env)));

            if (ending == "Quit") {
                // Ticking Start with System saves the setting and the mark follows it.
                const fs::path yaml = home_.home() / "Documents" / "Quorvella" / "config.yaml";
                // Clicked in the first round only: the setting is saved in the shared home, and
                // another click would switch it back.
                ASSERT_TRUE(click(name, "Start with System", tool_env));
                EXPECT_TRUE(eventually(
                    [&] { return qv::testing::read_file(yaml).find("start_with_system: true") != std::string::npos; }));
                EXPECT_TRUE(eventually([&] {
                    for (const auto& e : tray_menu(name, tool_env))
                        if (e.label == "Start with System") return e.toggle_state == 1;
                    return false;
                }));
            }
        }

        // A screenshot of the virtual screen while the program runs, kept as a
        // test artifact. Without a status-notifier host the icon may not be
        // drawn; the tray itself is checked over D-Bus above.
        if (ending == "Quit") {
            const fs::path import_tool = "/usr/bin/import";  // ImageMagick
            ASSERT_TRUE(fs::exists(import_tool)) << "ImageMagick is missing (scripts/install-deps installs it)";
            const fs::path artifacts = fs::path(QV_BINARY_DIR) / "desktop-artifacts";
            fs::create_directories(artifacts);
            const fs::path shot = artifacts / "tray.png";
            // The artifact directory outlives a test run, so an old picture has to go first or it
            // could pass for a new one.
            fs::remove(shot, ec);
            // The PNG32 prefix makes ImageMagick write RGBA whatever the screen holds, which is
            // the form read_rgba_png accepts.
            Process import(
                {import_tool.string(), "-display", ":" + number, "-window", "root", "PNG32:" + shot.string()},
                program_env, home_.home() / "import.out");
            ASSERT_TRUE(import.started());
            EXPECT_EQ(import.wait(std::chrono::seconds(20)), 0) << qv::testing::read_file(home_.home() / "import.out");
            // file_size would throw for a missing file; counting it as 0 turns that into an
            // ordinary test failure.
            ASSERT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 0u);
            const auto screen = read_rgba_png(shot);
            ASSERT_TRUE(screen) << shot << " is not an RGBA PNG";
            // The size given to Xvfb above, which shows that the whole screen was taken.
            EXPECT_EQ(screen->width, 640);
            EXPECT_EQ(screen->height, 480);
        }

        // Quit can be clicked only over the bus. Without one, both rounds end with SIGTERM.
        if (ending == "Quit" && have_bus) {
            ASSERT_TRUE(click(indicator, "Quit", tool_env));
        } else {
            ASSERT_EQ(::kill(tray.pid(), SIGTERM), 0);
        }
        // Both ways out must give exit code 0 within six seconds; an unhandled SIGTERM would show
        // as 143.
        EXPECT_EQ(tray.wait(std::chrono::seconds(6)), 0) << log();
        EXPECT_TRUE(log_has("Quorvella tray stopped"));
    }
}

TEST_F(DesktopProgram, DrawnIconIsABlueDiscWithAWhiteQ) {
    const fs::path drawn = home_.home() / "icon.png";
    // Writes the picture and exits by itself, without a display.
    Process p({program().string(), "--write-icon", drawn.string()}, env(), home_.home() / "icon.out");
    ASSERT_EQ(p.wait(std::chrono::seconds(20)), 0);
    const fs::path shipped = fs::path(QV_SOURCE_DIR) / "app" / "static" / "icons" / "icon-64.png";
    // The icon drawn by the program and the one shipped with the web pages go through the same
    // checks, so a change to either must keep to this design.
    for (const fs::path& file : {drawn, shipped}) {
        SCOPED_TRACE(file.string());
        auto img = read_rgba_png(file);
        ASSERT_TRUE(img);
        ASSERT_EQ(img->width, 64);
        ASSERT_EQ(img->height, 64);
        // The fourth byte is alpha. The corners are outside the disc, and (1, 32) shows that a
        // clear margin remains at the left edge as well.
        for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {1, 32}}) EXPECT_EQ(img->at(x, y)[3], 0);
        // Points close to the top, left and right edges of the disc, away from the letter, so they
        // must be plain opaque blue.
        for (auto [x, y] : {std::pair{32, 4}, {4, 32}, {59, 32}}) {
            const uint8_t* px = img->at(x, y);
            EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{59, 130, 246, 255})) << x << "," << y;
        }
        int white = 0, white_left = 0, white_top = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const uint8_t* px = img->at(x, y);
                // Counts only nearly pure, opaque white, which leaves out the blended pixels along
                // the letter's edge.
                if (px[0] > 240 && px[1] > 240 && px[2] > 240 && px[3] == 255) {
                    ++white;
                    white_left += x < 32;
                    white_top += y < 32;
                }
            }
        // A letter of some weight, roughly centred.
        EXPECT_GT(white, 80);
        // The halves may differ from an even split by a fifth across and a quarter down. With 200
        // white pixels, 60 to 140 may lie in the left half and 50 to 150 in the top half.
        EXPECT_NEAR(white_left, white / 2, white / 5);
        EXPECT_NEAR(white_top, white / 2, white / 4);
    }
}
