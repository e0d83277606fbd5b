#pragma once
// The /ai/research area: research runs on a person or organization, inside
// the request or in the background (on its own database session, failed
// after the time limit), and the stored results of this process.
#include "web/router.hpp"

namespace qv::routers {

web::Router ai_research_router();

}  // namespace qv::routers
