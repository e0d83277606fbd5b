#pragma once
// The in-place sections of the detail pages: every section answers one of
// the fragments under partials/sections/, which the page swaps in for the
// section it replaces.
#include <string>
#include <string_view>

#include "web/router.hpp"
#include "web/templates.hpp"

namespace qv::routers {

// partials/sections/_<name>.html with `context`.
inline web::Response section_fragment(const web::Request& req, std::string_view name, web::Json context) {
    return web::page(req, "partials/sections/_" + std::string(name) + ".html", std::move(context));
}

// The request carries an "HX-Request" header with any text: the picture
// routes answer such a request with their fragment, any other with JSON.
inline bool has_hx_request(const web::Request& req) {
    const auto h = req.header("HX-Request");
    return h && !h->empty();
}

// The options of a route that takes one picture or logo: its body is refused
// (413) before it is read when it is larger than a picture may be, with room
// for the multipart framing.
web::RouteOptions picture_upload_route();

// The uploaded file of a multipart field, or 422 "Field required" for it.
const web::UploadedFile& required_file(const web::Request& req, std::string_view field);

}  // namespace qv::routers
