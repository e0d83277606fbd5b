/*
 * Sets the response headers HTMX acts on and picks between fragment and page by whether the
 * request came from HTMX. Events gather in a single HX-Trigger header, so hx_trigger may be called
 * repeatedly on one response.
 */
#include "web/htmx.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "web/templates.hpp"

namespace qv::web {

namespace {

// HTMX reads one HX-Trigger header: a later event joins the events already
// named there (a plain list of names or a JSON object) in one JSON object.
Response& add_trigger(Response& r, std::string_view event, const Json& detail) {
    auto it = std::find_if(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "HX-Trigger"; });
    if (it == r.headers.end()) {
        // A lone event without detail stays a bare name; JSON is written only once there is a
        // detail or a second event.
        if (detail.is_null()) return r.header("HX-Trigger", std::string(event));
        Json events{{std::string(event), detail}};
        return r.header("HX-Trigger", events.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    // A bare name list does not parse, and the result is then no object. "saved,closed" is rebuilt
    // with both names set to null before the new event joins them.
    Json events = Json::parse(it->second, nullptr, false);
    if (!events.is_object()) {
        events = Json::object();
        for (const auto& name : core::split_trimmed(it->second, ",")) events[name] = nullptr;
    }
    // Adding an event that is already named replaces its detail.
    events[std::string(event)] = detail;
    it->second = events.dump(-1, ' ', false, Json::error_handler_t::replace);
    return r;
}

}  // namespace

Response& hx_trigger(Response& r, std::string_view event) { return add_trigger(r, event, nullptr); }

Response& hx_trigger(Response& r, std::string_view event, const Json& detail) { return add_trigger(r, event, detail); }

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
