#pragma once
#include "web/router.hpp"

namespace qv::routers {

// The release check's settings page under /settings/updates.
web::Router updates_router();

}  // namespace qv::routers
