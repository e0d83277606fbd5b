/*
 * Sets the body limit for picture uploads and fetches a named multipart file, throwing the
 * validation error itself so that handlers need no null check.
 */
#include "routers/section_fragments.hpp"

#include "services/picture_uploads.hpp"

namespace qv::routers {

web::RouteOptions picture_upload_route() {
    return web::RouteOptions{services::profile_picture_rules().max_bytes + 64 * 1024};
}

const web::UploadedFile& required_file(const web::Request& req, std::string_view field) {
    const auto* file = req.file(field);
    if (!file) throw web::validation_error("body", field, "missing", "Field required");
    return *file;
}

}  // namespace qv::routers
