#pragma once
#include "web/router.hpp"

namespace qv::routers {

// /settings/backup: the backup page, create, download, delete, restore and
// the backup settings.
web::Router backup_router();

}  // namespace qv::routers
