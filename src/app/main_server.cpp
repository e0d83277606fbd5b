// quorvella-server: serves the application on 127.0.0.1 (or --host) and the
// configured port (NETWORK_PORT, or --port).
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <thread>

#include "app/application.hpp"
#include "core/config.hpp"
#include "core/first_run.hpp"
#include "core/paths.hpp"
#include "db/session.hpp"
#include "services/app_context.hpp"
#include "web/server.hpp"
#include "web/templates.hpp"

int main(int argc, char** argv) {
    using namespace qv;
    CLI::App cli{"Quorvella server"};
    std::string host = "127.0.0.1";
    int port = 0;
    std::string base_dir;
    bool list_routes = false;
    cli.add_option("--host", host, "address to listen on");
    cli.add_flag("--routes", list_routes, "print every route (method, pattern, body limit in bytes) and exit");
    cli.add_option("--port", port, "port to listen on (default: the configured NETWORK_PORT)");
    cli.add_option("--base-dir", base_dir, "folder holding app/templates, app/static and migrations");
    CLI11_PARSE(cli, argc, argv);

    // SIGINT/SIGTERM are taken by one thread that stops the server cleanly.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        if (!base_dir.empty()) core::set_app_base_dir(base_dir);
        // The application context lives as long as main: configuration,
        // database, clock, HTTP client, services and scheduler.
        auto store = std::make_shared<core::ConfigStore>(core::ConfigManager::load());
        services::AppContext ctx(store);
        services::install_process_context(&ctx);
        const auto config = ctx.settings();
        if (port == 0) port = config->network_port;
        if (list_routes) {
            auto application = app::create_app(ctx);
            for (const auto& r : application->routes())
                std::cout << r.method << ' ' << r.pattern << ' ' << r.max_body << '\n';
            ctx.stop();
            services::install_process_context(nullptr);
            return 0;
        }
        web::templates();  // loads and checks every template now
        if (!core::is_first_run()) {
            auto db = ctx.session();
            app::prepare_schema(db);
        }
        auto application = app::create_app(ctx);
        web::ServerOptions opts;
        opts.host = host;
        opts.port = port;
        opts.static_dir = core::static_dir();
        web::Server server(*application, opts);
        if (!server.bind()) {
            spdlog::error("Port {} is already in use", port);
            return 1;
        }
        // Stops the server on SIGINT/SIGTERM; it lives until the process ends.
        std::thread([&server, signals] {
            int sig = 0;
            sigwait(&signals, &sig);
            server.stop();
        }).detach();
        spdlog::info("Serving on http://{}:{}", host, server.port());
        server.run();
        ctx.stop();
        services::install_process_context(nullptr);
        return 0;
    } catch (const std::exception& e) {
        spdlog::error("Quorvella could not start: {}", e.what());
        std::cerr << "Quorvella could not start: " << e.what() << std::endl;
        return 1;
    }
}
