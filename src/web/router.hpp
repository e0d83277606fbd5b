#pragma once
// Routing. Paths are written with {name} parameters: {name} matches one
// segment as text, {name:uuid} and {name:int} check the segment's type (a
// wrong type answers 422 and never falls through to a later route), and
// {name:path} takes the rest of the path.
//
// Which route answers: the routers are asked in the order the application
// included them, and the first router that has a route of the request's
// method and shape answers. Within that router the most specific such route
// answers, whatever the order its routes were added in: the routes are
// compared segment by segment from the left, and at the first segment where
// they differ a fixed segment beats a parameter ({name}, {name:uuid},
// {name:int}), which beats {name:path}. Routes equally specific answer in the
// order they were added. So DELETE /settings/sync/archive/delete-all reaches
// its own route, not DELETE /settings/sync/archive/{contact_id:uuid} (which
// would answer 422 for the text), even when the areas that add the two to
// the one /settings router do so in the other order. A route of another
// router never takes a request from an earlier router, fixed or not.
//
// The dispatcher is the one place that turns errors into answers and ends the
// unit of work of a request (docs/dev/errors.md, docs/dev/transactions.md):
// a handler's answer below 400 commits the request's session, any other
// answer and any exception roll it back; core::ValidationError answers 422
// with its field list, every other core::Error its status and {"detail"},
// anything else 500.
#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/session.hpp"
#include "web/http.hpp"

namespace httplib {
struct Request;
}
namespace qv::core {
class Executor;
}

namespace qv::web {

using Handler = std::function<Response(Request&, db::Session&)>;

struct Segment {
    enum class Kind { Literal, Text, Uuid, Int, Path };
    Kind kind;
    std::string text;  // literal text or parameter name
};

// Bodies are refused with 413 above their route's limit, before they are read.
inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;
inline constexpr std::size_t kUploadBodyLimit = 16 * 1024 * 1024;

struct RouteOptions {
    std::size_t max_body = kDefaultBodyLimit;
    // The answer to a body over the limit, when the route has its own (a
    // fragment that says so in the page); 413 {"detail": …} otherwise.
    Response (*too_large)() = nullptr;
};
// For routes that take file uploads.
inline constexpr RouteOptions uploads{kUploadBodyLimit};

struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
    std::size_t max_body = kDefaultBodyLimit;
    Response (*too_large)() = nullptr;
    // The position of its router among those the application included.
    std::size_t router = 0;
};

// The route a request reaches, with its path parameters; `route` is null when
// none matches (`other_method` tells a 405 from a 404).
struct RouteMatch {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    bool other_method = false;
};

class Router {
public:
    explicit Router(std::string prefix = "") : prefix_(std::move(prefix)) {}
    Router& get(const std::string& path, Handler h, RouteOptions o = {}) { return add("GET", path, std::move(h), o); }
    Router& post(const std::string& path, Handler h, RouteOptions o = {}) { return add("POST", path, std::move(h), o); }
    Router& put(const std::string& path, Handler h, RouteOptions o = {}) { return add("PUT", path, std::move(h), o); }
    Router& patch(const std::string& path, Handler h, RouteOptions o = {}) {
        return add("PATCH", path, std::move(h), o);
    }
    Router& del(const std::string& path, Handler h, RouteOptions o = {}) {
        return add("DELETE", path, std::move(h), o);
    }
    Router& add(const std::string& method, const std::string& path, Handler h, RouteOptions o = {});

    const std::string& prefix() const { return prefix_; }
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::string prefix_;
    std::vector<Route> routes_;
};

std::vector<Segment> parse_pattern(const std::string& pattern);

// Checks a request before routing; an answer stops the request there.
using Middleware = std::function<std::optional<Response>(const httplib::Request&)>;

class Application {
public:
    // Where handlers' sessions come from; db::get_db() when not set.
    using SessionFactory = std::function<db::Session()>;

    void include(const Router& r);
    // The context every request carries (Request::context<T>()); store a
    // pointer: set_context(&ctx) with `ctx` outliving the application.
    template <class T>
    void set_context(T* context) {
        context_ = context;
    }
    const std::any& context() const { return context_; }
    void set_session_factory(SessionFactory f) { session_factory_ = std::move(f); }
    // Runs the work handlers leave for after their response; without one the
    // server keeps a small executor of its own.
    void set_executor(core::Executor* executor) { executor_ = executor; }
    core::Executor* executor() const { return executor_; }
    // The folder served under /static/uploads, asked at every request (it
    // moves when the setup wizard picks another data directory); a file not
    // found there falls through to /static.
    using FolderFn = std::function<std::filesystem::path()>;
    void set_uploads_dir(FolderFn f) { uploads_dir_ = std::move(f); }
    const FolderFn& uploads_dir() const { return uploads_dir_; }
    void use(Middleware m) { middleware_.push_back(std::move(m)); }
    void on_startup(std::function<void()> f) { startup_.push_back(std::move(f)); }
    void on_shutdown(std::function<void()> f) { shutdown_.push_back(std::move(f)); }

    // Runs the middleware; an answer from one of them, or nothing.
    std::optional<Response> before_routing(const httplib::Request& raw) const;
    // The route that answers (HEAD is served as GET): the most specific route
    // of the first router that has one of the method and shape.
    RouteMatch match(const std::string& method, const std::string& path) const;
    // Runs the matched route's handler with a fresh session under the
    // transaction rule and maps its errors; 404/405 when nothing matched. A
    // browser navigating to a page (see browser_error_page) that ends in
    // 404, 405 or 500 gets an HTML page with the detail instead of the JSON.
    Response run(const httplib::Request& raw, const RouteMatch& m, RequestBody body = {}) const;
    Response dispatch(const httplib::Request& raw, RequestBody body = {}) const;

    void run_startup() const;
    void run_shutdown() const;

    const std::vector<Route>& routes() const { return routes_; }
    bool debug = false;
    // One log line per request (logger "web.access"): method, path, status, time.
    bool access_log = false;

private:
    Response run_route(const httplib::Request& raw, const RouteMatch& m, RequestBody body) const;
    std::any context_;
    SessionFactory session_factory_;
    core::Executor* executor_ = nullptr;
    FolderFn uploads_dir_;
    std::vector<Route> routes_;
    std::size_t routers_ = 0;
    std::vector<Middleware> middleware_;
    std::vector<std::function<void()>> startup_;
    std::vector<std::function<void()>> shutdown_;
};

}  // namespace qv::web
