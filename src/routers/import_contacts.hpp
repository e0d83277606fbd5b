#pragma once
// The /import area: the LinkedIn "Connections" upload (kept as a copy in the
// data directory's imports folder and logged in the import history), the
// import status, the history list and the download of a kept copy.
#include <cstddef>

#include "models/import_history.hpp"
#include "web/router.hpp"

namespace qv::routers {

// The largest LinkedIn export taken, in bytes (20 MB).
inline constexpr std::size_t kLinkedInUploadLimit = 20u * 1024 * 1024;

web::Router import_contacts_router();

// An import history row as the history list and the settings page show it:
// its columns, the derived counts, a display time and the download address.
web::Json history_view(const models::ImportHistory& h);

}  // namespace qv::routers
