#pragma once
// Contact update forms. update_forms_router (/update-forms) serves the owner:
// the overview, the review queue and detail, merge all / merge selected /
// reject, link generation, a person's requests, statistics, template
// management, the field catalogue, the field history and the fragments other
// pages load. update_forms_public_router serves the contact: the form
// /update/{token} and its submission, the only pages meant for someone other
// than the owner (reachable under the public host name, if one is set).
#include "web/router.hpp"

namespace qv::routers {

web::Router update_forms_router();
web::Router update_forms_public_router();

}  // namespace qv::routers
