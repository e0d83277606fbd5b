#pragma once
#include <memory>

#include "web/router.hpp"

namespace qv::services {
class AppContext;
}

namespace qv::app {

inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kTitle = "Talvo's Quorvella";

// Builds the application over its context: middleware (host/origin guard,
// first-run redirect), every router in the fixed order, start-up and
// shutdown steps, and the application's own routes (/, /health, /api/stats).
// Every request carries `ctx` (web::Request::context) and takes its session
// from ctx's database. `ctx` must outlive the application.
std::unique_ptr<web::Application> create_app(services::AppContext& ctx);

// The routers of every area, in the one order that decides which route
// answers when two match (src/app/routers.cpp).
void register_routers(web::Application& app);

// The start-up work that runs before the first request.
void startup_event(services::AppContext& ctx);
void shutdown_event(services::AppContext& ctx);

// Brings the schema of the configured database up to date: SQLite creates
// missing tables from the declarations, PostgreSQL runs pending migrations.
void prepare_schema(db::Session& db);

}  // namespace qv::app
