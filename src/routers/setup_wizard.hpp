#pragma once
#include "web/router.hpp"

namespace qv::routers {

// The first-run wizard under /setup: its pages, the configuring step and the
// PostgreSQL connection test.
web::Router setup_wizard_router();

}  // namespace qv::routers
