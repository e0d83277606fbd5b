#include "web/router.hpp"

#include <httplib.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include "web/templates.hpp"

namespace qv::web {

std::vector<Segment> parse_pattern(const std::string& pattern) {
    std::vector<Segment> out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] == '/') {
            ++i;
            continue;
        }
        std::size_t j = pattern.find('/', i);
        if (j == std::string::npos) j = pattern.size();
        std::string seg = pattern.substr(i, j - i);
        if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
            std::string inner = seg.substr(1, seg.size() - 2);
            Segment s{Segment::Kind::Text, inner};
            if (auto c = inner.find(':'); c != std::string::npos) {
                std::string type = inner.substr(c + 1);
                s.text = inner.substr(0, c);
                if (type == "uuid")
                    s.kind = Segment::Kind::Uuid;
                else if (type == "int")
                    s.kind = Segment::Kind::Int;
                else if (type == "path")
                    s.kind = Segment::Kind::Path;
                else
                    throw std::invalid_argument("unknown parameter type in " + pattern);
            }
            out.push_back(s);
        } else {
            out.push_back({Segment::Kind::Literal, seg});
        }
        i = j;
    }
    // A trailing slash is part of the pattern ("/settings/" is its own route).
    if (pattern.size() > 1 && pattern.back() == '/') out.push_back({Segment::Kind::Literal, ""});
    return out;
}

Router& Router::add(const std::string& method, const std::string& path, Handler h, RouteOptions o) {
    std::string full = prefix_;
    full += path;
    if (full.empty()) full.push_back('/');
    routes_.push_back({method, full, parse_pattern(full), std::move(h), o.max_body, o.too_large});
    return *this;
}

void Application::include(const Router& r) {
    for (const auto& route : r.routes()) {
        routes_.push_back(route);
        routes_.back().router = routers_;
    }
    ++routers_;
}

namespace {
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 1;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    if (!path.empty() && path.back() == '/' && path.size() > 1) {
        // "/a/" splits into {"a", ""}: keep the empty last segment
    } else if (path == "/") {
        out.clear();
    }
    return out;
}

// Shape match: literals equal, one segment per parameter (Path takes the rest).
bool matches(const Route& r, const std::vector<std::string>& parts, std::map<std::string, std::string>& params) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < r.segments.size(); ++k) {
        const auto& s = r.segments[k];
        if (s.kind == Segment::Kind::Path) {
            std::string rest;
            for (std::size_t m = i; m < parts.size(); ++m) rest += (m > i ? "/" : "") + parts[m];
            if (rest.empty()) return false;
            params[s.text] = rest;
            return true;
        }
        if (i >= parts.size()) return false;
        if (s.kind == Segment::Kind::Literal) {
            if (parts[i] != s.text) return false;
        } else {
            if (parts[i].empty()) return false;
            params[s.text] = parts[i];
        }
        ++i;
    }
    return i == parts.size();
}

// Fixed segments are the most specific, then parameters, then the rest of the path.
int specificity(Segment::Kind k) {
    switch (k) {
    case Segment::Kind::Literal: return 0;
    case Segment::Kind::Path: return 2;
    default: return 1;
    }
}

// Whether `a` is more specific than `b`, both matching one path: the first
// segment where they differ in kind decides.
bool more_specific(const Route& a, const Route& b) {
    const std::size_t n = std::min(a.segments.size(), b.segments.size());
    for (std::size_t k = 0; k < n; ++k) {
        const int sa = specificity(a.segments[k].kind), sb = specificity(b.segments[k].kind);
        if (sa != sb) return sa < sb;
    }
    return false;
}

void check_types(const Route& r, Request& req) {
    for (const auto& s : r.segments) {
        if (s.kind == Segment::Kind::Uuid)
            req.path_uuid(s.text);
        else if (s.kind == Segment::Kind::Int)
            req.path_int(s.text);
    }
}

// The handler's answer decides the request's unit of work: below 400 it is
// committed, otherwise rolled back. A failed COMMIT throws (the request then
// answers 500, never the handler's 2xx).
void end_unit_of_work(db::Session& session, int status) {
    if (status < 400)
        session.commit();
    else
        session.rollback();
}

Response error_answer(const Json& detail, int status) { return json(Json{{"detail", detail}}, status); }

// A page load of the browser's own: a GET (or HEAD) that accepts HTML and is
// no HTMX request. Scripts and HTMX swaps keep the JSON answer they read.
bool browser_navigation(const httplib::Request& raw) {
    if (raw.method != "GET" && raw.method != "HEAD") return false;
    if (raw.get_header_value("HX-Request") == "true") return false;
    return raw.get_header_value("Accept").find("text/html") != std::string::npos;
}

// The JSON error answer `r` as a page in the layout: its status, its detail
// text and the ways back. Any other answer is returned as it is.
Response browser_error_page(const httplib::Request& raw, Response r) {
    if ((r.status != 404 && r.status != 405 && r.status != 500) || r.content_type != "application/json" ||
        !browser_navigation(raw))
        return r;
    const Json body = Json::parse(r.body, nullptr, false);
    std::string detail;
    if (body.is_object() && body.contains("detail") && body["detail"].is_string())
        detail = body["detail"].get<std::string>();
    const char* heading = r.status == 404 ? "Page not found" : r.status == 405 ? "Not allowed" : "Something went wrong";
    Json context{
        {"title", heading},
        {"heading", heading},
        {"status", r.status},
        {"detail", detail},
        {"not_found", r.status == 404},
        {"theme", page_theme()},
        {"request", Json{{"method", raw.method}, {"path", raw.path}, {"url", raw.target}, {"is_htmx", false}}}};
    try {
        Response out = html(templates().render("errors/error.html", context), r.status);
        out.headers = r.headers;
        out.background = std::move(r.background);
        return out;
    } catch (const std::exception& e) {
        spdlog::warn("error page could not be drawn: {}", e.what());
        return r;
    }
}
}  // namespace

std::optional<Response> Application::before_routing(const httplib::Request& raw) const {
    for (const auto& m : middleware_)
        if (auto r = m(raw)) return r;
    return std::nullopt;
}

RouteMatch Application::match(const std::string& raw_method, const std::string& path) const {
    const std::string method = raw_method == "HEAD" ? "GET" : raw_method;
    // httplib has already decoded the path once; decoding again would turn
    // "%2541" into "A".
    const auto parts = split_path(path);
    RouteMatch out;
    std::map<std::string, std::string> params;
    for (const auto& route : routes_) {
        // Once a router has answered, later routers are not asked (the
        // routes of one router stand together).
        if (out.route && route.router != out.route->router) break;
        params.clear();
        if (!matches(route, parts, params)) continue;
        if (route.method != method) {
            out.other_method = true;
            continue;
        }
        if (!out.route || more_specific(route, *out.route)) {
            out.route = &route;
            out.params = std::move(params);
        }
    }
    return out;
}

Response Application::dispatch(const httplib::Request& raw, RequestBody body) const {
    return run(raw, match(raw.method, raw.path), std::move(body));
}

Response Application::run(const httplib::Request& raw, const RouteMatch& m, RequestBody body) const {
    return browser_error_page(raw, run_route(raw, m, std::move(body)));
}

Response Application::run_route(const httplib::Request& raw, const RouteMatch& m, RequestBody body) const {
    if (!m.route) return error_answer(m.other_method ? "Method Not Allowed" : "Not Found", m.other_method ? 405 : 404);
    try {
        Request req(raw, m.params, std::move(body));
        if (context_.has_value()) req.set_context(&context_);
        req.check_text_inputs();
        check_types(*m.route, req);
        db::Session session = session_factory_ ? session_factory_() : db::get_db();
        Response r = m.route->handler(req, session);
        end_unit_of_work(session, r.status);
        return r;
    } catch (const core::ValidationError& e) {
        return error_answer(e.detail_json(), e.status());
    } catch (const core::Error& e) {
        if (e.status() >= 500) spdlog::error("{} {} failed: {}", raw.method, raw.path, e.what());
        return error_answer(e.detail(), e.status());
    } catch (const std::exception& e) {
        // The session (and whatever it had not committed) was rolled back
        // when it went out of scope.
        spdlog::error("{} {} failed: {}", raw.method, raw.path, e.what());
        return error_answer(debug ? std::string(e.what()) : std::string("Internal Server Error"), 500);
    }
}

void Application::run_startup() const {
    for (const auto& f : startup_) f();
}

void Application::run_shutdown() const {
    for (const auto& f : shutdown_) {
        try {
            f();
        } catch (const std::exception& e) {
            spdlog::warn("shutdown step failed: {}", e.what());
        }
    }
}

}  // namespace qv::web
