#pragma once
// Routing. Paths are written with {name} parameters: {name} matches one
// segment as text, {name:uuid} and {name:int} check the segment's type (a
// wrong type answers 422 and never falls through to a later route), and
// {name:path} takes the rest of the path. Routes are tried in registration
// order, across all routers; the first whose shape matches answers.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/session.hpp"
#include "web/http.hpp"

namespace httplib {
struct Request;
}

namespace qv::web {

using Handler = std::function<Response(Request&, db::Session&)>;

struct Segment {
    enum class Kind { Literal, Text, Uuid, Int, Path };
    Kind kind;
    std::string text;  // literal text or parameter name
};

struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
};

class Router {
public:
    explicit Router(std::string prefix = "") : prefix_(std::move(prefix)) {}
    Router& get(const std::string& path, Handler h) { return add("GET", path, std::move(h)); }
    Router& post(const std::string& path, Handler h) { return add("POST", path, std::move(h)); }
    Router& put(const std::string& path, Handler h) { return add("PUT", path, std::move(h)); }
    Router& patch(const std::string& path, Handler h) { return add("PATCH", path, std::move(h)); }
    Router& del(const std::string& path, Handler h) { return add("DELETE", path, std::move(h)); }
    Router& add(const std::string& method, const std::string& path, Handler h);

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
    void include(const Router& r);
    void use(Middleware m) { middleware_.push_back(std::move(m)); }
    void on_startup(std::function<void()> f) { startup_.push_back(std::move(f)); }
    void on_shutdown(std::function<void()> f) { shutdown_.push_back(std::move(f)); }

    // Runs the middleware; an answer from one of them, or nothing.
    std::optional<Response> before_routing(const httplib::Request& raw) const;
    // Finds the route and runs its handler with a fresh session; maps errors.
    Response dispatch(const httplib::Request& raw) const;

    void run_startup() const;
    void run_shutdown() const;

    const std::vector<Route>& routes() const { return routes_; }
    bool debug = false;

private:
    std::vector<Route> routes_;
    std::vector<Middleware> middleware_;
    std::vector<std::function<void()>> startup_;
    std::vector<std::function<void()>> shutdown_;
};

}  // namespace qv::web
