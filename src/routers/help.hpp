#pragma once
// The user guide under /help: GET /help shows the index document, GET
// /help/{path} any other document of the guide.
#include "web/router.hpp"

namespace qv::routers {

// The documents folder is fixed when the router is made.
web::Router help_router();

}  // namespace qv::routers
