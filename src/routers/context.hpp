#pragma once
// The application context of the request being answered.
#include "services/app_context.hpp"
#include "web/http.hpp"

namespace qv::routers {

inline services::AppContext& app_context(const web::Request& req) { return req.context<services::AppContext>(); }

}  // namespace qv::routers
