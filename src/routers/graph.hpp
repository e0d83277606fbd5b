#pragma once
// The social graph: GET /graph (the page) and GET /graph/data (its JSON).
#include "web/router.hpp"

namespace qv::routers {

web::Router graph_router();

}  // namespace qv::routers
