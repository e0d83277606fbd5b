#include "web/server.hpp"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/scheduler.hpp"
#include "core/text.hpp"
#include "core/uploads.hpp"

namespace qv::web {

namespace {
void write(const Response& r, httplib::Response& res) {
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    if (!r.content_type.empty()) res.set_content(r.body, r.content_type);
    else res.body = r.body;
}

const char* content_type_for(const std::filesystem::path& file) {
    static const std::pair<const char*, const char*> types[] = {
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},  {".gif", "image/gif"},
        {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".pdf", "application/pdf"}, {".csv", "text/csv"},
        {".txt", "text/plain; charset=utf-8"}};
    const std::string ext = core::to_lower_ascii(file.extension().string());
    for (const auto& [e, type] : types)
        if (ext == e) return type;
    return "application/octet-stream";
}

// GET/HEAD /static/uploads/<kind>/<name>… from the uploads folder; false
// when the path names no file there.
bool serve_upload(const std::filesystem::path& dir, const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") return false;
    if (dir.empty() || !req.path.starts_with(core::kUploadsUrlPrefix)) return false;
    const auto parts = core::split(std::string_view(req.path).substr(core::kUploadsUrlPrefix.size()), '/');
    std::filesystem::path file = dir;
    for (const auto& part : parts) {
        if (!core::Uploads::is_plain_name(part)) return false;
        file /= part;
    }
    if (!core::is_plain_file(file)) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream body;
    body << in.rdbuf();
    res.status = 200;
    res.set_header("X-Content-Type-Options", "nosniff");
    // Uploaded SVG or HTML must never run as a page of this site.
    res.set_header("Content-Security-Policy", "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; sandbox");
    res.set_content(std::move(body).str(), content_type_for(file));
    return true;
}

std::string host_only(const std::string& host_header) {
    if (!host_header.empty() && host_header.front() == '[') {
        auto close = host_header.find(']');
        return close == std::string::npos ? host_header : host_header.substr(0, close + 1);
    }
    auto colon = host_header.rfind(':');
    return colon == std::string::npos ? host_header : host_header.substr(0, colon);
}
}  // namespace

Middleware host_origin_guard(std::vector<std::string> extra_hosts) {
    return [extra = std::move(extra_hosts)](const httplib::Request& req) -> std::optional<Response> {
        std::string host = req.get_header_value("Host");
        if (!host.empty()) {
            std::string name = host_only(host);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            bool ok = name == "localhost" || name == "[::1]" || name.rfind("127.", 0) == 0 ||
                      (name.size() > 10 && name.ends_with(".localhost"));
            for (const auto& e : extra)
                if (!e.empty() && name == e) ok = true;
            if (!ok) return json(Json{{"detail", "Invalid host header"}}, 400);
        }
        const std::string& m = req.method;
        if ((m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") && req.has_header("Origin")) {
            std::string origin = req.get_header_value("Origin");
            if (host.empty() || origin != "http://" + host)
                return json(Json{{"detail", "Cross-origin request refused"}}, 403);
        }
        return std::nullopt;
    };
}

Server::Server(const Application& app, ServerOptions opts)
    : app_(app), opts_(std::move(opts)), http_(std::make_unique<httplib::Server>()) {
    auto& s = *http_;
    // httplib's default also sets SO_REUSEPORT, which lets a second server
    // share a port that is in use instead of failing to bind.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
    });
    s.set_tcp_nodelay(true);
    s.set_keep_alive_max_count(1000);
    // Idle keep-alive connections hold a pool thread and delay an orderly stop.
    s.set_keep_alive_timeout(2);
    s.set_payload_max_length(opts_.max_body_bytes);
    s.set_read_timeout(30, 0);
    s.set_write_timeout(30, 0);
    const std::size_t threads = opts_.threads;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    if (!opts_.static_dir.empty()) s.set_mount_point("/static", opts_.static_dir.string());

    if (!app_.executor()) own_executor_ = std::make_unique<core::Executor>(2);

    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (auto r = app_.before_routing(req)) {
            write(*r, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (app_.uploads_dir() && serve_upload(app_.uploads_dir()(), req, res))
            return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        const auto started = std::chrono::steady_clock::now();
        Response r = app_.dispatch(req);
        write(r, res);
        core::Executor& executor = background_executor();
        for (auto& task : r.background) executor.submit(std::move(task), req.method + " " + req.path + " (after the response)");
        if (app_.access_log) {
            static const auto access = core::logger("web.access");
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            access->info("{} {} {} {:.1f} ms", req.method, req.path, r.status, ms);
        }
    };
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Patch(".*", handler);
    s.Delete(".*", handler);
    s.Options(".*", handler);
    s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            spdlog::error("{} {} failed: {}", req.method, req.path, e.what());
        } catch (...) {
        }
        res.status = 500;
        res.set_content(R"({"detail":"Internal Server Error"})", "application/json");
    });
}

Server::~Server() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (own_executor_) own_executor_->shutdown();
}

bool Server::bind() {
    if (opts_.port == 0) {
        port_ = http_->bind_to_any_port(opts_.host);
        return port_ > 0;
    }
    if (!http_->bind_to_port(opts_.host, opts_.port)) return false;
    port_ = opts_.port;
    return true;
}

void Server::run() {
    if (port_ == 0 && !bind()) throw std::runtime_error("could not bind " + opts_.host + ":" + std::to_string(opts_.port));
    app_.run_startup();
    started_ = true;
    http_->listen_after_bind();
    app_.run_shutdown();
}

void Server::start_background() {
    if (port_ == 0 && !bind()) throw std::runtime_error("could not bind " + opts_.host + ":" + std::to_string(opts_.port));
    thread_ = std::thread([this] {
        try {
            run();
        } catch (...) {
            failure_ = std::current_exception();
            failed_ = true;
        }
    });
    for (int i = 0; i < 500 && !http_->is_running() && !failed_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (failed_) {
        thread_.join();
        std::rethrow_exception(failure_);
    }
}

void Server::stop() {
    if (http_ && http_->is_running()) http_->stop();
}

bool Server::is_running() const { return http_->is_running(); }

core::Executor& Server::background_executor() const { return app_.executor() ? *app_.executor() : *own_executor_; }

}  // namespace qv::web
