#include "web/htmx.hpp"

#include "web/templates.hpp"

namespace qv::web {

Response& hx_trigger(Response& r, std::string_view event) { return r.header("HX-Trigger", std::string(event)); }

Response& hx_trigger(Response& r, std::string_view event, const Json& detail) {
    Json events{{std::string(event), detail}};
    return r.header("HX-Trigger", events.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response& hx_replace_url(const Request& req, Response& r, std::string url) {
    if (req.is_htmx()) r.header("HX-Replace-Url", std::move(url));
    return r;
}

Response hx_redirect(const Request& req, std::string url) {
    if (!req.is_htmx()) return redirect(std::move(url));
    Response r = html("");
    r.header("HX-Redirect", std::move(url));
    return r;
}

Response fragment_or_page(const Request& req, std::string_view fragment, std::string_view page_name, Json context) {
    return page(req, req.is_htmx() ? fragment : page_name, std::move(context));
}

}  // namespace qv::web
