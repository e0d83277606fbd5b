#pragma once
// The desktop program: QuorvellaTray owns the process. It serves the web
// application on 127.0.0.1, waits until it answers, opens the browser on it,
// looks for a newer release, shows the tray icon with its menu and ends
// everything on Quit or a quit signal. Everything but the icon itself (see
// tray_gtk.hpp) lives here and works without a display.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/launcher.hpp"
#include "desktop/startup_item.hpp"

namespace qv::services {
class AppContext;
}
namespace qv::web {
class Application;
class Server;
}  // namespace qv::web

namespace qv::desktop {

struct MenuItem {
    enum class Kind { action, check, separator };
    Kind kind = Kind::action;
    std::string text;
    bool checked = false;     // check items: the mark to show
    bool is_default = false;  // the item the icon itself triggers
    std::function<void()> action;
};

// Runs a menu item's action; an error is logged and never leaves the call,
// so a failing menu action cannot end the program.
void run_menu_action(const MenuItem& item);

class QuorvellaTray;

// The tray icon and its loop, run on the main thread.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Runs the icon loop until stop().
    virtual void run() = 0;
    // Ends the loop; any thread, also before run().
    virtual void stop() = 0;
    // Redraws the menu from the tray's create_menu(); any thread.
    virtual void update_menu() = 0;
};

// Makes the icon for a tray; nullptr when there is no display to show it on.
using IconFactory = std::function<std::unique_ptr<TrayIcon>(QuorvellaTray&)>;

// Without a display: no icon, the loop just waits for Quit or a signal.
class HeadlessIcon : public TrayIcon {
public:
    void run() override;
    void stop() override;
    void update_menu() override {}

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

// What the tray uses of the world; the defaults are the real ones, tests
// replace them.
struct TrayHooks {
    // Opens an address in the default browser (default: open_url).
    std::function<bool(const std::string& url)> open_url;
    // Starts the server on the chosen port and returns; the probe then waits
    // for it (default: the application served on a thread of this process).
    std::function<void(int port)> launch_server;
    // The version text of a newer release, or nullopt (default: the update service).
    std::function<std::optional<std::string>()> find_update;
    // Told the port once it is chosen (the instance lock records it).
    std::function<void(int port)> port_chosen;
    // Default: platform_startup_item().
    std::shared_ptr<StartupItem> startup_item;
    // The program registered as start-up item (default: executable_path()).
    std::filesystem::path executable;
    ProbeEnv probe = ProbeEnv::real();
    double probe_timeout = 30;                     // seconds
    std::chrono::milliseconds ready_wait{30000};   // browser and update check wait this long for readiness
    std::chrono::milliseconds browser_delay{500};  // then this much more before the browser opens
};

class QuorvellaTray {
public:
    // `ctx` is the application context the server of this process shares.
    explicit QuorvellaTray(services::AppContext& ctx, TrayHooks hooks = {});
    // Stops an embedded server and waits for the tray's threads (the program
    // itself never gets here: it ends with end_process).
    ~QuorvellaTray();
    QuorvellaTray(const QuorvellaTray&) = delete;
    QuorvellaTray& operator=(const QuorvellaTray&) = delete;

    // network_port of the configuration.
    int server_port() const;
    // The port in use, once chosen.
    std::optional<int> port() const;
    // "http://localhost:" and the port in use, or server_port() while none was chosen.
    std::string app_url() const;
    const OneWayEvent& server_ready() const { return server_ready_; }
    std::optional<std::string> update_available() const;

    // Server thread: chooses the port, launches the server, waits for it to
    // answer. True when it did; failures are printed and logged, never thrown.
    bool start_server();
    // Browser thread: waits for readiness (at most ready_wait), then opens app_url().
    void open_browser();
    // Update thread: waits for readiness, asks for a newer release and shows it in the menu.
    void check_for_updates_background();
    // Opens app_url() + "/settings/updates".
    void open_updates_page();
    // Flips start_with_system: registers or removes the start-up item first and
    // saves the setting only when that worked. True when the setting changed.
    bool toggle_startup();
    // Ends the icon loop, so run() returns.
    void quit_app();
    // The menu as it is to be drawn now.
    std::vector<MenuItem> create_menu();

    // Starts the server thread, the browser thread (when `open_browser`) and
    // the update thread (when check_for_updates is on), then runs the icon
    // from `make_icon` (headless when it gives none) until quit_app. Returns 0.
    int run(bool open_browser, const IconFactory& make_icon);

private:
    void open_address(const std::string& url);
    void refresh_menu();
    void start_embedded_server(int port);

    services::AppContext& ctx_;
    TrayHooks hooks_;
    OneWayEvent server_ready_;
    std::atomic<int> port_{0};

    mutable std::mutex mu_;  // guards the members below
    std::optional<std::string> update_available_;
    std::unique_ptr<TrayIcon> icon_;
    bool quitting_ = false;
    std::vector<std::thread> threads_;

    std::unique_ptr<web::Application> app_;
    std::unique_ptr<web::Server> server_;
};

// The desktop program after its environment is set: loads the configuration,
// starts the log file, hands over to a running instance (opening the browser
// on it unless `open_browser` is false) or runs a QuorvellaTray whose quit
// signals are watched. Returns the exit code.
int run_desktop_app(bool open_browser, const IconFactory& make_icon);

}  // namespace qv::desktop
