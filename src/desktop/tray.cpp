/*
 * Runs the desktop program: run_desktop_app sets up the log, configuration and instance lock, then
 * hands the calling thread to the tray icon's loop. The server start, the browser opening and the
 * update check run on background threads, the last two waiting for server_ready_, which
 * start_server sets once the probe gets an answer. Those threads share the icon, the update
 * version, the quit flag and the thread list with the icon's loop under mu_, and the icon is
 * called with that lock released. If another process holds the lock, the user is sent to that one
 * instead.
 */
#include "desktop/tray.hpp"

#include <spdlog/spdlog.h>

#include <iostream>

#include "app/application.hpp"
#include "core/config.hpp"
#include "core/first_run.hpp"
#include "core/paths.hpp"
#include "db/session.hpp"
#include "desktop/browser.hpp"
#include "desktop/instance_lock.hpp"
#include "services/app_context.hpp"
#include "services/update_service.hpp"
#include "web/server.hpp"
#include "web/templates.hpp"

namespace qv::desktop {
namespace fs = std::filesystem;

// Exceptions stop here, so a failing action costs a log line and not the icon's event loop. Items
// without an action, such as separators, are ignored.
void run_menu_action(const MenuItem& item) {
    if (!item.action) return;
    try {
        item.action();
    } catch (const std::exception& e) {
        spdlog::error("Menu action \"{}\" failed: {}", item.text, e.what());
    } catch (...) {
        spdlog::error("Menu action \"{}\" failed", item.text);
    }
}

void HeadlessIcon::run() {
    std::unique_lock lock(mu_);
    // Waiting on the flag, not just the notification, lets run() return at once when stop() came
    // first.
    cv_.wait(lock, [this] { return stopped_; });
}

void HeadlessIcon::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
}

// Hooks the caller left empty get their real implementation here, so the other methods can call
// them without checking. The defaults for the server and the update check capture `this`, so the
// hooks must not outlive the tray.
QuorvellaTray::QuorvellaTray(services::AppContext& ctx, TrayHooks hooks) : ctx_(ctx), hooks_(std::move(hooks)) {
    if (!hooks_.open_url) hooks_.open_url = open_url;
    if (!hooks_.launch_server) hooks_.launch_server = [this](int port) { start_embedded_server(port); };
    if (!hooks_.find_update) {
        hooks_.find_update = [this]() -> std::optional<std::string> {
            auto update = ctx_.updates().check_for_updates();
            if (!update) return std::nullopt;
            return update->version;
        };
    }
    if (!hooks_.startup_item) hooks_.startup_item = platform_startup_item();
    if (hooks_.executable.empty()) hooks_.executable = executable_path();
    spdlog::info("Quorvella tray initializing...");
}

// The server is stopped before the joins because one of the threads sits in its run().
QuorvellaTray::~QuorvellaTray() {
    if (server_) server_->stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        // The list is moved out so that joining happens without mu_; a thread that still needs the
        // lock to finish would otherwise deadlock with this one.
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

int QuorvellaTray::server_port() const { return ctx_.settings()->network_port; }

std::optional<int> QuorvellaTray::port() const {
    // Zero or less stands for "no port chosen yet"; app_url then falls back to the configured
    // port.
    int p = port_.load();
    return p > 0 ? std::optional<int>(p) : std::nullopt;
}

std::string QuorvellaTray::app_url() const {
    return "http://localhost:" + std::to_string(port().value_or(server_port()));
}

std::optional<std::string> QuorvellaTray::update_available() const {
    std::lock_guard lock(mu_);
    return update_available_;
}

bool QuorvellaTray::start_server() {
    try {
        int port = server_port();
        if (!is_port_available(port)) {
            const int configured = port;
            // The search starts at the configured port again: if 51820 is still busy and 51821 is
            // free, it yields 51821. With no free port it throws, and the catch below reports the
            // failed start.
            port = find_available_port(configured);
            say("Port " + std::to_string(configured) + " busy, using " + std::to_string(port));
        }
        // Set before the launch, so app_url already gives the real port while the server is
        // starting. The port_chosen hook also runs now, so a second program can learn the port
        // early.
        port_ = port;
        if (hooks_.port_chosen) hooks_.port_chosen(port);
        spdlog::info("Starting server on port {} (packaged build: true)", port);
        hooks_.launch_server(port);
        std::cout << "Waiting for server on port " << port << "..." << std::endl;
        if (wait_for_server_http(port, hooks_.probe_timeout, hooks_.probe)) {
            server_ready_.set();
            say("Server ready on port " + std::to_string(port));
            return true;
        }
        say_error("Server failed to start (timeout)");
        return false;
    } catch (const std::exception& e) {
        say_error(std::string("Failed to start server: ") + e.what());
        return false;
    }
}

// Runs on the thread of start_server and returns once the server thread is started. The
// application and the server are kept in members because that thread goes on using them
// afterwards.
void QuorvellaTray::start_embedded_server(int port) {
    try {
        web::templates();  // loads and checks every template now
        // Schema preparation is skipped on a first run. The inner scope ends the database session
        // before the application is built.
        if (!core::is_first_run()) {
            auto db = ctx_.session();
            app::prepare_schema(db);
        }
        app_ = app::create_app(ctx_);
    } catch (const std::exception& e) {
        // A loading error is reported here and not passed on, so start_server still goes through
        // its probe; the PortError below, in contrast, reaches the catch in start_server.
        say_error(std::string("Failed to load application: ") + e.what());
        return;
    }
    spdlog::info("Application loaded");
    web::ServerOptions opts;
    opts.host = kBindAddress;
    opts.port = port;
    opts.static_dir = core::static_dir();
    server_ = std::make_unique<web::Server>(*app_, opts);
    // Bound here, so a port taken since it was chosen is a start error and not a crash later.
    if (!server_->bind()) throw PortError("Port " + std::to_string(port) + " is already in use");
    std::lock_guard lock(mu_);
    threads_.emplace_back([this] {
        // An exception leaving a thread function would terminate the whole process, so it is
        // caught and reported here.
        try {
            server_->run();
        } catch (const std::exception& e) {
            say_error(std::string("Server crashed: ") + e.what());
        }
    });
    spdlog::info("Server thread started");
}

void QuorvellaTray::open_address(const std::string& url) {
    if (!hooks_.open_url(url)) spdlog::warn("Could not open {} in the browser", url);
}

void QuorvellaTray::open_browser() {
    // Returns as soon as the server is ready. The browser is opened even after a time-out, so a
    // slow start still ends with a page the user can reload.
    if (server_ready_.wait_for(hooks_.ready_wait)) {
        std::this_thread::sleep_for(hooks_.browser_delay);
    } else {
        std::cout << "Warning: Server did not start in time, opening browser anyway" << std::endl;
        spdlog::warn("Server did not start in time, opening browser anyway");
    }
    open_address(app_url());
}

void QuorvellaTray::check_for_updates_background() {
    // The result is ignored on purpose: the wait only delays the check, which runs even when the
    // server is not ready.
    server_ready_.wait_for(hooks_.ready_wait);
    try {
        auto version = hooks_.find_update();
        if (!version) return;
        {
            std::lock_guard lock(mu_);
            update_available_ = *version;
        }
        // Called after the scope above has released mu_, because refresh_menu locks it itself and
        // create_menu reads the version under it.
        refresh_menu();
        spdlog::info("Update available: v{}", *version);
    } catch (const std::exception& e) {
        // Lies below the INFO level that setup_log_file sets, so a failed check, for example while
        // offline, leaves no line in the log.
        spdlog::debug("Update check skipped: {}", e.what());
    }
}

void QuorvellaTray::open_updates_page() { open_address(app_url() + "/settings/updates"); }

// Changes the system's start-up item first and the saved setting second. If the first step fails,
// the setting is untouched; if saving fails, the item is changed back. Either way the menu is
// redrawn from the setting, and the result tells whether both steps succeeded.
bool QuorvellaTray::toggle_startup() {
    const bool on = !ctx_.settings()->start_with_system;
    StartupItem& item = *hooks_.startup_item;
    try {
        if (on)
            item.add(hooks_.executable);
        else
            item.remove();
    } catch (const std::exception& e) {
        say_error(std::string(on ? "Failed to enable startup: " : "Failed to disable startup: ") + e.what());
        refresh_menu();  // the mark goes back to the unchanged setting
        return false;
    }
    try {
        ctx_.config_store().update([on](core::QuorvellaConfig& c) { c.start_with_system = on; });
    } catch (const std::exception& e) {
        say_error(std::string("Could not save the start-up setting: ") + e.what());
        // Keep the system in line with the setting that stays.
        try {
            // The reverse of the step above: an item just added is removed, one just removed is
            // added again.
            if (on)
                item.remove();
            else
                item.add(hooks_.executable);
        } catch (const std::exception& undo) {
            spdlog::error("Could not undo the start-up item change: {}", undo.what());
        }
        refresh_menu();
        return false;
    }
    spdlog::info("Start with System {}", on ? "enabled" : "disabled");
    refresh_menu();
    return true;
}

// The icon, once made, lives as long as the tray; it is called outside the
// lock so that it may ask for the menu (create_menu) right away.
void QuorvellaTray::quit_app() {
    TrayIcon* icon = nullptr;
    {
        std::lock_guard lock(mu_);
        // The flag is set and the icon read under one lock, and run() stores the icon and reads
        // the flag under the same lock. So either the icon is found here or run() sees the flag; a
        // quit during start-up is not lost.
        quitting_ = true;
        icon = icon_.get();
    }
    if (icon) icon->stop();
}

void QuorvellaTray::refresh_menu() {
    TrayIcon* icon = nullptr;
    {
        std::lock_guard lock(mu_);
        // No icon yet means nothing to redraw; run() makes up for a missed update once the icon is
        // stored.
        icon = icon_.get();
    }
    if (icon) icon->update_menu();
}

// Builds the list anew from the current state on each call, so a redraw picks up a found update or
// a changed setting. It takes mu_ through update_available, so the caller must not hold that lock.
std::vector<MenuItem> QuorvellaTray::create_menu() {
    std::vector<MenuItem> menu;
    auto action = [](std::string text, std::function<void()> fn) {
        MenuItem item;
        item.text = std::move(text);
        item.action = std::move(fn);
        return item;
    };
    auto separator = [] {
        MenuItem item;
        item.kind = MenuItem::Kind::separator;
        return item;
    };
    MenuItem open = action("Open Quorvella", [this] { open_address(app_url()); });
    open.is_default = true;
    menu.push_back(std::move(open));
    if (auto version = update_available())
        menu.push_back(action("Update Available (v" + *version + ")", [this] { open_updates_page(); }));
    menu.push_back(separator());
    MenuItem startup = action("Start with System", [this] { toggle_startup(); });
    startup.kind = MenuItem::Kind::check;
    startup.checked = ctx_.settings()->start_with_system;
    menu.push_back(std::move(startup));
    menu.push_back(action("Check for Updates", [this] { open_updates_page(); }));
    menu.push_back(separator());
    menu.push_back(action("Quit", [this] { quit_app(); }));
    return menu;
}

int QuorvellaTray::run(bool open_browser, const IconFactory& make_icon) {
    {
        std::lock_guard lock(mu_);
        // Started before the icon is made, so the server comes up meanwhile. The threads may
        // therefore call quit_app or refresh_menu while icon_ is still empty.
        threads_.emplace_back([this] { start_server(); });
        // `this->` is needed because the parameter open_browser hides the method of the same name.
        if (open_browser) threads_.emplace_back([this] { this->open_browser(); });
        if (ctx_.settings()->check_for_updates) threads_.emplace_back([this] { check_for_updates_background(); });
    }
    std::unique_ptr<TrayIcon> icon;
    try {
        // An empty factory, a null result and an exception all lead to the HeadlessIcon below, so
        // the server keeps running without a visible icon.
        icon = make_icon ? make_icon(*this) : nullptr;
    } catch (const std::exception& e) {
        spdlog::error("Could not create the tray icon: {}", e.what());
    }
    if (!icon) icon = std::make_unique<HeadlessIcon>();
    // Taken before `icon` is moved into icon_; the object stays the same, and the loop can be run
    // without holding mu_.
    TrayIcon* loop = icon.get();
    bool quitting = false;
    {
        std::lock_guard lock(mu_);
        icon_ = std::move(icon);
        quitting = quitting_;
    }
    if (quitting) loop->stop();  // Quit or a signal came while the icon was made
    // An update found while the icon was made found no icon to redraw, and the
    // icon's first menu may have been built before it was found.
    if (update_available()) loop->update_menu();
    // Blocks the calling thread until stop() is called on the icon, normally by quit_app.
    loop->run();
    spdlog::info("Quorvella tray stopped");
    return 0;
}

namespace {

// Another desktop program of this user runs: send the user there.
int hand_over_to_running_instance(const fs::path& lock_dir, int configured_port, bool open_browser) {
    std::optional<int> port;
    // The holder records its port only after choosing one, so a start right behind it may find
    // none. Up to 50 tries, 100 ms apart, allow about 5 seconds; after that the configured port is
    // the best guess.
    for (int i = 0; i < 50 && !(port = InstanceLock::recorded_port(lock_dir)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string url = "http://localhost:" + std::to_string(port.value_or(configured_port));
    say("Quorvella is already running at " + url);
    if (open_browser && !open_url(url)) spdlog::warn("Could not open {} in the browser", url);
    return 0;
}

}  // namespace

int run_desktop_app(bool open_browser, const IconFactory& make_icon) {
    try {
        // A log file that cannot be opened is no reason to stop; the program goes on without it.
        setup_log_file(default_log_file());
    } catch (const std::exception& e) {
        std::cout << "Could not open the log file: " << e.what() << std::endl;
    }
    // Never deleted: the background threads use it until the process ends.
    auto* ctx = new services::AppContext(std::make_shared<core::ConfigStore>(core::ConfigManager::load()));
    services::install_process_context(ctx);
    const fs::path lock_dir = core::get_default_data_dir();
    std::shared_ptr<InstanceLock> lock;
    // Three outcomes: a held lock leads to a normal start, nullptr to the hand-over, and an
    // exception to a start without the lock, in which case no port is recorded.
    try {
        lock = InstanceLock::acquire(lock_dir);
        if (!lock) return hand_over_to_running_instance(lock_dir, ctx->settings()->network_port, open_browser);
    } catch (const std::exception& e) {
        spdlog::warn("Could not take the instance lock: {}", e.what());
    }
    TrayHooks hooks;
    if (lock) {
        // The hook shares ownership of the lock and lives in the tray, which is never deleted, so
        // the lock is held until the process ends. A shared_ptr is used because std::function
        // needs a copyable callable.
        hooks.port_chosen = [lock](int port) {
            // Caught here because an exception would otherwise reach start_server, which would
            // give up the start over a port that could not be recorded.
            try {
                lock->record_port(port);
            } catch (const std::exception& e) {
                spdlog::warn("{}", e.what());
            }
        };
    }
    // Never deleted: the background threads use it until the process ends.
    auto* tray = new QuorvellaTray(*ctx, std::move(hooks));
    // Installed once the tray exists, as the handler uses it; a signal that arrives before run()
    // has stored the icon is remembered through quitting_.
    watch_quit_signals([tray](int sig) {
        spdlog::info("Received signal {}, quitting", sig);
        tray->quit_app();
    });
    return tray->run(open_browser, make_icon);
}

}  // namespace qv::desktop
