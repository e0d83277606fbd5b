// quorvella: the desktop program. Serves the application on 127.0.0.1 with a
// tray icon, opens the browser on it (unless --no-browser) and ends on Quit,
// SIGINT or SIGTERM. `quorvella --write-icon FILE` draws the tray icon into a
// PNG file (the shipped app/static/icons/icon-64.png is made this way).
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/launcher.hpp"
#include "desktop/tray.hpp"
#include "desktop/tray_gtk.hpp"
#include "services/setup.hpp"

int main(int argc, char** argv) {
    using namespace qv;
    desktop::ensure_standard_streams();
    // Before any thread starts, so that every thread inherits the mask.
    desktop::block_quit_signals();
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 3 && args[1] == "--write-icon") return desktop::write_drawn_icon(args[2]) ? 0 : 1;

    desktop::prepare_desktop_environment();
    // The desktop always runs standalone, so its setup wizard offers SQLite only.
    services::set_setup_standalone_only(true);
    desktop::use_program_folder(desktop::executable_path());
    const bool open_browser = desktop::browser_wanted(args);
    std::cout << "Starting Quorvella...\n"
              << "System tray icon will appear shortly.\n"
              << "Use the tray menu to open Quorvella or quit." << std::endl;
    int code = 1;
    try {
        code = desktop::run_desktop_app(open_browser, desktop::make_gtk_icon);
    } catch (const std::exception& e) {
        desktop::say_error(std::string("Quorvella could not start: ") + e.what());
    }
    desktop::end_process(code);
}
