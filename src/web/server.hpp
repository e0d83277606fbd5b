#pragma once
// The HTTP server around an Application: httplib tuned for a local server
// (TCP_NODELAY, keep-alive, bounded bodies, one pool thread per open
// connection), the user's uploaded files under /static/uploads and the
// program's static files under /static before any route; work a handler
// leaves for after its response runs on the application's executor.
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "web/router.hpp"

namespace httplib {
class Server;
}
namespace qv::core {
class Executor;
}

namespace qv::web {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8000;  // 0 picks a free port
    std::filesystem::path static_dir;
    std::size_t threads = 64;
    std::size_t max_body_bytes = 64 * 1024 * 1024;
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
    const Application& app_;
    ServerOptions opts_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<core::Executor> own_executor_;  // when the application brings none
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;
};

// Answers 400 for a Host that is not this machine's loopback (or one of
// `extra_hosts`), and 403 for a state-changing request whose Origin is
// another site: the server has no login, so a web page in the user's browser
// must not be able to drive it or read it through DNS rebinding.
Middleware host_origin_guard(std::vector<std::string> extra_hosts = {});

}  // namespace qv::web
