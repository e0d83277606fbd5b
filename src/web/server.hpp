#pragma once
// The HTTP server around an Application: httplib tuned for a local server
// (TCP_NODELAY, keep-alive, one pool thread per open connection), the
// user's uploaded files under /static/uploads and the program's static files
// under /static before any route; work a handler leaves for after its
// response runs on the application's executor.
//
// Bodies are read by the server itself, never by httplib's default reader
// (whose url-encoded forms stop at 8 KB): a body is refused with 413 when its
// Content-Length passes its route's limit, before any of it is kept; a
// POST, PUT or PATCH without a usable Content-Length (or chunked transfer)
// answers 400 at once; each read waits at most `read_timeout`, and a whole
// body at most `body_deadline`, so slow clients cannot hold the workers.
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/router.hpp"

namespace httplib {
class Server;
class ContentReader;
struct Response;
}  // namespace httplib
namespace qv::core {
class Executor;
}

namespace qv::web {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8000;  // 0 picks a free port
    std::filesystem::path static_dir;
    std::size_t threads = 64;
    // Longest wait for one read of a request (its header or a piece of its body).
    std::chrono::milliseconds read_timeout{5000};
    // Longest time a whole request body may take to arrive.
    std::chrono::milliseconds body_deadline{60000};
    // A body over its route's limit is read and dropped up to this size, so
    // that the client gets to read the 413; a larger one closes the connection.
    std::size_t discard_limit = 64 * 1024 * 1024;
};

class Server {
public:
    Server(const Application& app, ServerOptions opts);
    ~Server();
    // Binds the port; false when it is taken.
    bool bind();
    int port() const { return port_; }
    // Serves until stop(); runs the application's start-up hooks first and its
    // shutdown hooks after.
    void run();
    // Starts run() on a thread of its own and waits until it accepts
    // connections; a failing start-up step is rethrown here.
    void start_background();
    void stop();
    bool is_running() const;
    // Where the work left for after a response runs.
    core::Executor& background_executor() const;

private:
    // Serves one request whose body (if any) is still unread.
    void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) const;

    const Application& app_;
    ServerOptions opts_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<core::Executor> own_executor_;  // when the application brings none
    int port_ = 0;
    int listen_socket_ = -1;  // the listening socket, once bound
    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;
};

// The host name of a Host header, lower-cased, without its port; nullopt for
// an empty or malformed header (a bad port included).
std::optional<std::string> host_name(std::string_view host_header);

// Whether a Host header names this machine's loopback: "localhost", a name
// ending in ".localhost", "[::1]" or an IPv4 literal in 127.0.0.0/8 (four
// decimal labels), or one of `extra_hosts` (the configured host in server
// mode), each with an optional port. Anything else, an empty Host included,
// is foreign.
bool is_allowed_host(std::string_view host_header, const std::vector<std::string>& extra_hosts = {});

// The paths a request under the public host name may reach: /update/{token},
// /update/{token}/submit and /static/… outside /static/uploads/ (no empty,
// "." or ".." segment anywhere).
bool is_public_path(std::string_view path);

// Answers 400 for a request without a Host, or with one that is_allowed_host
// refuses, and 403 for a state-changing request (POST, PUT, PATCH, DELETE)
// whose Origin is empty or another site: the server has no login, so a web
// page in the user's browser must not be able to drive it or read it through
// DNS rebinding. A request without Origin (curl, older forms) passes.
//
// `public_host` (empty: none) is the name contacts reach the update form
// under: a request under it answers 403 unless is_public_path allows its
// path, and its Origin may also be the https:// form of that name.
Middleware host_origin_guard(std::vector<std::string> extra_hosts = {}, const std::string& public_host = {});

}  // namespace qv::web
