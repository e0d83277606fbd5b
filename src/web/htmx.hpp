#pragma once
// Answers for HTMX requests ("HX-Request: true"): events for the page to
// react to, client-side redirects and address-bar updates, and the choice
// between a fragment and its full page.
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace qv::web {

// Asks the page to fire `event` once the answer is swapped in (HX-Trigger);
// with `detail`, the event carries it ({"event": detail}).
Response& hx_trigger(Response& r, std::string_view event);
Response& hx_trigger(Response& r, std::string_view event, const Json& detail);

// Keeps the address bar on `url` after the swap (HX-Replace-Url), for HTMX
// requests only.
Response& hx_replace_url(const Request& req, Response& r, std::string url);

// Sends the browser to `url`: HTMX follows HX-Redirect on a 200 answer, a
// plain request gets a 303.
Response hx_redirect(const Request& req, std::string url);

// The fragment for an HTMX request, the full page otherwise (both get `context`).
Response fragment_or_page(const Request& req, std::string_view fragment, std::string_view page_name, Json context);

}  // namespace qv::web
