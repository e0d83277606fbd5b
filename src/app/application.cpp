#include "app/application.hpp"

#include <httplib.h>

#include <iostream>

#include "core/config.hpp"
#include "core/first_run.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/uploads.hpp"
#include "db/schema.hpp"
#include "models/ai_provider.hpp"
#include "models/calendar_event.hpp"
#include "models/email_cache.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "models/registry.hpp"
#include "models/task.hpp"
#include "routers/dashboard.hpp"
#include "services/ai/search.hpp"
#include "services/app_context.hpp"
#include "services/backup.hpp"
#include "services/calendar_service.hpp"
#include "services/christmas_service.hpp"
#include "services/google/email_sync_job.hpp"
#include "services/picture_uploads.hpp"
#include "services/saved_views.hpp"
#include "services/update_form_templates.hpp"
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

web::Response home(web::Request& req, db::Session& db) { return routers::dashboard_page(req, db); }

// Browsers ask for /favicon.ico whatever the page names; the icon is the
// application's PNG under /static.
web::Response favicon(web::Request&, db::Session&) { return web::redirect("/static/icons/icon-64.png", 301); }

web::Response health_check(web::Request& req, db::Session& db) {
    const auto snapshot = req.context<services::AppContext>().settings();
    const auto& config = *snapshot;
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
            models::finish_email_schema(s);
            models::finish_task_schema(s);
            models::finish_calendar_schema(s);
        });
    } else {
        db::upgrade(db, core::migrations_dir());
        models::finish_person_schema(db);
    }
}

namespace {

constexpr const char* kReleaseCheckJob = "release-check";

// Seeding steps of the areas, in order: default saved views, the Christmas
// tags, the default update-form templates, the AI and search service rows.
// Each commits its own work.
void seed_defaults(db::Session& db) {
    services::create_default_views(db);
    services::get_christmas_service(db).get_or_create_christmas_tags();
    db.commit();
    services::seed_default_templates(db);
    if (models::ensure_provider_rows(db) > 0) db.commit();
}

// Background jobs: e-mail sync (both modes); backups and the release check
// (SQLite only, each when enabled).
void start_background_jobs(services::AppContext& ctx) {
    const auto config = ctx.settings();
    if (config->database_type == "sqlite") {
        try {
            if (config->backup_enabled) ctx.backups().start_scheduler();
        } catch (const std::exception& e) {
            std::cout << "Warning: Could not start backup scheduler: " << e.what() << std::endl;
        }
        // The release check fills the cache the settings page shows; it comes
        // again once a day for a program that runs that long.
        if (config->check_for_updates) {
            ctx.scheduler().add_job(kReleaseCheckJob, services::UpdateService::CHECK_INTERVAL, [&ctx] {
                try {
                    ctx.updates().check_for_updates();
                } catch (const std::exception& e) {
                    core::logger("app.application")->debug("Update check skipped: {}", e.what());
                }
            });
        }
    }
    services::google::start_scheduler(ctx);
    ctx.scheduler().start();
}

}  // namespace

void startup_event(services::AppContext& ctx) {
    const auto config = ctx.settings();
    const std::string rule(60, '=');
    std::cout << "\n"
              << rule << "\nQuorvella Starting\n"
              << rule << "\n"
              << core::get_startup_message(*config) << "\n"
              << rule << "\n"
              << std::endl;
    // Uploads that an earlier version kept inside the program's own folder.
    core::move_legacy_uploads(core::legacy_uploads_dir(), config->uploads_dir());
    if (core::is_first_run()) {
        std::cout << "First run detected - skipping database initialization\n"
                  << "Navigate to /setup to configure Quorvella" << std::endl;
        return;
    }
    {
        auto db = ctx.session();
        seed_defaults(db);
        services::remove_stale_temp_pictures(db, ctx.uploads());
        db.close();
    }
    start_background_jobs(ctx);
}

void shutdown_event(services::AppContext& ctx) {
    // Stops the jobs started in startup_event; a backup in progress finishes.
    try {
        ctx.backups().stop_scheduler();
    } catch (...) {}
    services::google::stop_scheduler(ctx);
    ctx.scheduler().stop();
}

std::unique_ptr<web::Application> create_app(services::AppContext& ctx) {
    const auto config = ctx.settings();
    auto app = std::make_unique<web::Application>();
    app->debug = config->debug;
    web::set_page_theme(config->theme);
    app->access_log = config->debug;
    app->set_context(&ctx);
    app->set_session_factory([&ctx] { return ctx.session(); });
    app->set_executor(&ctx.executor());
    app->set_uploads_dir([&ctx] { return ctx.settings()->uploads_dir(); });
    // Logged interactions put their events on the Google calendar.
    ctx.use_calendar(std::make_shared<services::GoogleCalendar>(ctx));
    models::register_models();
    services::ai::install_search_key_checks();
    std::vector<std::string> hosts;
    if (!config->is_standalone()) hosts.push_back(config->network_host);
    app->use(web::host_origin_guard(hosts, config->network_public_host));
    app->use(setup_redirect_middleware);
    register_routers(*app);
    // A setup finished in the wizard: the new database gets its schema, its
    // defaults and its background jobs before the first page is served.
    ctx.on_database_switched([](services::AppContext& c, db::Session& db) {
        prepare_schema(db);
        seed_defaults(db);
        start_background_jobs(c);
    });
    app->on_startup([&ctx] { startup_event(ctx); });
    app->on_shutdown([&ctx] { shutdown_event(ctx); });
    web::Router own;
    own.get("/", home);
    own.get("/health", health_check);
    own.get("/favicon.ico", favicon);
    own.get("/api/stats", get_stats);
    app->include(own);
    return app;
}

}  // namespace qv::app
