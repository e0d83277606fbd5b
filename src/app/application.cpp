#include "app/application.hpp"

#include <httplib.h>

#include <iostream>

#include "core/config.hpp"
#include "core/first_run.hpp"
#include "core/paths.hpp"
#include "db/schema.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "models/registry.hpp"
#include "services/backup.hpp"
#include "services/saved_views.hpp"
#include "services/update_service.hpp"
#include "web/server.hpp"
#include "web/templates.hpp"

namespace qv::app {

namespace {

// On a first run every page but the setup wizard, static files, the health
// check and the icon is sent to /setup.
std::optional<web::Response> setup_redirect_middleware(const httplib::Request& req) {
    const std::string& p = req.path;
    if (p.rfind("/setup", 0) == 0 || p.rfind("/static", 0) == 0 || p == "/health" || p == "/favicon.ico")
        return std::nullopt;
    if (core::is_first_run()) return web::redirect("/setup", 303);
    return std::nullopt;
}

web::Response home(web::Request& req, db::Session&) {
    return web::page(req, "dashboard.html", {{"title", "Dashboard - Quorvella"}});
}

web::Response health_check(web::Request&, db::Session& db) {
    const auto& config = core::get_settings();
    std::string status;
    try {
        db.query("SELECT 1");
        status = "connected";
    } catch (const std::exception& e) {
        status = std::string("error: ") + e.what();
    }
    std::string url = config.database_url();
    for (auto& c : url) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return web::json(web::Json{
        {"status", "healthy"},
        {"version", kVersion},
        {"mode", config.database_type == "sqlite" ? "standalone" : "server"},
        {"database", {{"status", status}, {"type", url.find("sqlite") != std::string::npos ? "sqlite" : "postgresql"}}},
        {"debug", config.debug},
    });
}

web::Response get_stats(web::Request&, db::Session& db) {
    // Fixed table names, never taken from the request.
    web::Json out = web::Json::object();
    for (const char* table : {"persons", "organizations", "tags", "interactions"})
        out[table] = db.scalar<long long>(std::string("SELECT COUNT(*) FROM ") + table);
    return web::json(out);
}

}  // namespace

void prepare_schema(db::Session& db) {
    models::register_models();
    if (db.dialect().is_sqlite()) {
        // Rows that the new indexes need fixed come first; then missing
        // columns, tables and indexes, the triggers and the search index, and
        // the numbered steps.
        models::repair_person_email_uniqueness(db);
        db::upgrade_sqlite(db, [](db::Session& s) {
            models::finish_organization_schema(s);
            models::finish_person_schema(s);
        });
    } else {
        db::upgrade(db, core::migrations_dir());
        models::finish_person_schema(db);
    }
}

void startup_event(const core::QuorvellaConfig& config) {
    const std::string rule(60, '=');
    std::cout << "\n" << rule << "\nQuorvella Starting\n" << rule << "\n"
              << core::get_startup_message(config) << "\n" << rule << "\n" << std::endl;
    if (core::is_first_run()) {
        std::cout << "First run detected - skipping database initialization\n"
                  << "Navigate to /setup to configure Quorvella" << std::endl;
        return;
    }
    {
        auto db = db::SessionLocal();
        // Seeding steps of the areas go here, in order: default saved views,
        // the Christmas tags, the default update-form templates.
        services::create_default_views(db);
        db.close();
    }
    // Schedulers go here: e-mail sync (both modes); backups and the release
    // check (SQLite only, each when enabled).
    if (config.database_type == "sqlite") {
        try {
            auto& backups = services::get_backup_service();
            if (config.backup_enabled) backups.start_scheduler();
        } catch (const std::exception& e) {
            std::cout << "Warning: Could not start backup scheduler: " << e.what() << std::endl;
        }
        // One release check in the background; it only fills the cache the settings page shows.
        if (config.check_for_updates) {
            try {
                services::get_update_service().check_async();
            } catch (const std::exception& e) {
                std::cout << "Warning: Could not start the update check: " << e.what() << std::endl;
            }
        }
    }
}

void shutdown_event() {
    // Stops the schedulers started in startup_event.
    try {
        services::get_backup_service().stop_scheduler();
    } catch (...) {
    }
}

std::unique_ptr<web::Application> create_app(const core::QuorvellaConfig& config) {
    auto app = std::make_unique<web::Application>();
    app->debug = config.debug;
    models::register_models();
    std::vector<std::string> hosts;
    if (!config.is_standalone()) hosts.push_back(config.network_host);
    app->use(web::host_origin_guard(hosts));
    app->use(setup_redirect_middleware);
    register_routers(*app);
    app->on_startup([&config] { startup_event(config); });
    app->on_shutdown([] { shutdown_event(); });
    web::Router own;
    own.get("/", home);
    own.get("/health", health_check);
    own.get("/api/stats", get_stats);
    app->include(own);
    return app;
}

}  // namespace qv::app
