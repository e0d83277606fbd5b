#include "web/server.hpp"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/scheduler.hpp"
#include "core/text.hpp"
#include "core/uploads.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace qv::web {

namespace {
void write(const Response& r, httplib::Response& res) {
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    if (!r.content_type.empty())
        res.set_content(r.body, r.content_type);
    else
        res.body = r.body;
}
// The same, the body moved instead of copied (answers of tens of megabytes).
void write(Response& r, httplib::Response& res) {
    std::string body = std::move(r.body);
    r.body.clear();
    write(std::as_const(r), res);
    res.body = std::move(body);
}

const char* content_type_for(const std::filesystem::path& file) {
    static const std::pair<const char*, const char*> types[] = {
        {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}, {".png", "image/png"},
        {".gif", "image/gif"},       {".webp", "image/webp"}, {".svg", "image/svg+xml"},
        {".pdf", "application/pdf"}, {".csv", "text/csv"},    {".txt", "text/plain; charset=utf-8"}};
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

constexpr std::size_t kMaxPathLength = 1024;

bool is_state_changing(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal IPv4 literal in 127.0.0.0/8, four labels, no leading zeros.
bool is_loopback_ipv4(std::string_view name) {
    const auto labels = core::split(name, '.');
    if (labels.size() != 4) return false;
    for (const auto& l : labels) {
        if (!all_digits(l) || l.size() > 3 || (l.size() > 1 && l[0] == '0') || std::stoi(l) > 255) return false;
    }
    return labels[0] == "127";
}

// A DNS name: labels of letters, digits and hyphens, none empty.
bool is_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (const auto& l : core::split(name, '.')) {
        if (l.empty() || l.size() > 63) return false;
        for (char c : l)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    return true;
}

std::string json_detail(std::string_view detail) {
    return Json{{"detail", detail}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void answer_and_close(httplib::Response& res);

void answer(httplib::Response& res, int status, std::string_view detail, bool close = false) {
    res.status = status;
    res.set_content(json_detail(detail), "application/json");
    if (close) answer_and_close(res);
}

// The declared length of the body: nothing when the request has none, an
// error text when it is unusable.
struct Declared {
    bool has_body = false;
    bool chunked = false;
    std::uint64_t length = 0;
    std::optional<std::string> error;
};

std::size_t body_size(const RequestBody& b) {
    std::size_t n = b.data.size();
    for (const auto& p : b.parts) n += p.content.size();
    return n;
}

Declared declared_body(const httplib::Request& req) {
    Declared d;
    const auto te = req.get_header_value("Transfer-Encoding");
    const std::size_t lengths = req.get_header_value_count("Content-Length");
    if (req.has_header("Transfer-Encoding")) {
        if (!core::iequals_ascii(core::trim_view(te), "chunked") || lengths > 0) {
            d.error = "Unsupported Transfer-Encoding";
            return d;
        }
        d.has_body = d.chunked = true;
        return d;
    }
    if (lengths == 0) {
        // A body of unknown length could only end with the connection.
        const auto& m = req.method;
        if (m == "POST" || m == "PUT" || m == "PATCH") d.error = "Content-Length required";
        return d;
    }
    const std::string first = req.get_header_value("Content-Length");
    for (std::size_t i = 1; i < lengths; ++i)
        if (req.get_header_value("Content-Length", i) != first) {
            d.error = "Invalid Content-Length";
            return d;
        }
    const auto text = core::trim_view(first);
    if (!all_digits(text) || text.size() > 18) {
        d.error = "Invalid Content-Length";
        return d;
    }
    d.length = std::stoull(std::string(text));
    d.has_body = d.length > 0;
    return d;
}
// Set by an answer that leaves the connection unusable (its body unread):
// the connection loop below closes the connection after that answer.
thread_local bool close_after_answer = false;

void answer_and_close(httplib::Response& res) {
    res.set_header("Connection", "close");
    close_after_answer = true;
}

// The socket of one connection as httplib reads and writes it, with a read
// buffer, the server's time-outs, and a budget for the request line and
// headers: httplib reads a line into a buffer that grows without bound, so
// a request whose head passes kMaxHeadBytes (a "line" of megabytes without a
// newline) fails the read instead.
class ConnectionStream final : public httplib::Stream {
public:
    static constexpr std::size_t kMaxHeadBytes = 1024 * 1024;

    ConnectionStream(socket_t sock, int read_timeout_ms, int write_timeout_ms)
        : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

    // A new request starts: its head is counted again.
    void start_request() {
        in_head_ = true;
        head_bytes_ = 0;
        tail_ = 0;
        first_line_ = 0;
        in_first_line_ = true;
    }
    // httplib answers a request line past its limit with 414 and would then
    // read the request's body as the next request: such a connection ends.
    bool request_line_too_long() const { return first_line_ > CPPHTTPLIB_REQUEST_URI_MAX_LENGTH; }
    bool has_buffered() const { return pos_ < len_; }

    bool is_readable() const override { return has_buffered() || wait(POLLIN, read_timeout_ms_); }
    bool is_writable() const override { return wait(POLLOUT, write_timeout_ms_); }

    ssize_t read(char* ptr, std::size_t size) override {
        if (!has_buffered()) {
            if (!wait(POLLIN, read_timeout_ms_)) return -1;
            const auto n = ::recv(sock_, buf_, sizeof buf_, 0);
            if (n <= 0) return n < 0 ? -1 : 0;
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, len_ - pos_);
        std::memcpy(ptr, buf_ + pos_, n);
        pos_ += n;
        if (in_head_ && !count_head(ptr, n)) return -1;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        if (!wait(POLLOUT, write_timeout_ms_)) return -1;
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    bool wait(short events, int timeout_ms) const {
        pollfd p{sock_, events, 0};
        int r;
        do {
            r = ::poll(&p, 1, timeout_ms);
        } while (r < 0 && errno == EINTR);
        return r > 0 && (p.revents & (events | POLLHUP)) != 0 && (p.revents & POLLNVAL) == 0;
    }

    // Follows the head up to its empty line; false once it is too long.
    bool count_head(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = p[i];
            if (in_first_line_) {
                if (c == '\n')
                    in_first_line_ = false;
                else
                    ++first_line_;
            }
            if (c == '\n') {
                if (tail_ == 1) {  // "\n\n" or "\r\n\r\n": the head is complete
                    in_head_ = false;
                    return true;
                }
                tail_ = 1;
            } else if (c != '\r') {
                tail_ = 0;
            }
            if (++head_bytes_ > kMaxHeadBytes) return false;
        }
        return true;
    }

    template <class F>
    void address(F get, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
        char host[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
            port = ntohs(a->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
            port = ntohs(a->sin6_port);
        }
        ip = host;
    }

    socket_t sock_;
    int read_timeout_ms_, write_timeout_ms_;
    char buf_[4096];
    std::size_t pos_ = 0, len_ = 0;
    bool in_head_ = true;
    std::size_t head_bytes_ = 0;
    int tail_ = 0;
    std::size_t first_line_ = 0;
    bool in_first_line_ = true;
};

// httplib's server with its connection loop replaced by one that can close a
// connection after an answer (httplib keeps it alive whatever the answer
// says, and would read an unread body as the next request) and that bounds
// the request head.
class HttpServer final : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override {
        const int read_ms = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
        const int write_ms = static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
        ConnectionStream strm(sock, read_ms, write_ms);
        bool ret = false;
        std::size_t count = keep_alive_max_count_;
        while (count > 0 && svr_sock_ != INVALID_SOCKET && next_request_arrives(strm)) {
            strm.start_request();
            close_after_answer = false;
            bool closed = false;
            ret = process_request(strm, count == 1, closed, nullptr);
            if (strm.request_line_too_long()) close_after_answer = true;
            if (!ret || closed || close_after_answer) break;
            --count;
        }
        const bool unread = close_after_answer;
        close_after_answer = false;
        ::shutdown(sock, SHUT_WR);
        // A body left unread would turn the close into a reset that can
        // destroy the answer on its way: give the client a moment to read it.
        if (unread) drain_briefly(sock);
        ::close(sock);
        return ret;
    }

    // Waits for the next request on an idle connection, in short steps so
    // that a stopping server does not wait for the keep-alive time-out.
    bool next_request_arrives(const ConnectionStream& strm) const {
        if (strm.has_buffered()) return true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (svr_sock_ != INVALID_SOCKET) {
            pollfd p{strm.socket(), POLLIN, 0};
            const int r = ::poll(&p, 1, 100);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
        return false;
    }

    static void drain_briefly(socket_t sock) {
        char buf[4096];
        std::size_t drained = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (drained < 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{sock, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const auto n = ::recv(sock, buf, sizeof buf, 0);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
    }
};
}  // namespace

std::optional<std::string> host_name(std::string_view host_header) {
    std::string host = core::to_lower_ascii(host_header);
    std::string name, port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return std::nullopt;
        name = host.substr(0, close + 1);
        const std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else {
        const auto colon = host.find(':');
        name = host.substr(0, colon);
        if (colon != std::string::npos) {
            port = host.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
    }
    if (!port.empty() && (!all_digits(port) || port.size() > 5 || std::stoi(port) > 65535)) return std::nullopt;
    if (name.empty()) return std::nullopt;
    return name;
}

bool is_allowed_host(std::string_view host_header, const std::vector<std::string>& extra_hosts) {
    const auto name = host_name(host_header);
    if (!name) return false;
    if (*name == "localhost" || *name == "[::1]" || is_loopback_ipv4(*name)) return true;
    if (name->size() > 10 && name->ends_with(".localhost") && is_dns_name(*name)) return true;
    for (const auto& e : extra_hosts)
        if (!e.empty() && *name == core::to_lower_ascii(e)) return true;
    return false;
}

bool is_public_path(std::string_view path) {
    const auto parts = core::split(path, '/');
    // parts[0] is the empty text before the leading slash.
    if (parts.size() < 3 || !parts[0].empty()) return false;
    for (std::size_t i = 1; i < parts.size(); ++i)
        if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return false;
    if (parts[1] == "update") return parts.size() == 3 || (parts.size() == 4 && parts[3] == "submit");
    // The program's own styles and scripts; never the owner's uploaded files.
    return parts[1] == "static" && parts[2] != "uploads";
}

Middleware host_origin_guard(std::vector<std::string> extra_hosts, const std::string& public_host) {
    return [extra = std::move(extra_hosts), public_name = core::to_lower_ascii(core::trim(public_host))](
               const httplib::Request& req) -> std::optional<Response> {
        const std::string host = req.get_header_value("Host");
        const bool is_public = !public_name.empty() && host_name(host) == public_name;
        if (is_public) {
            if (!is_public_path(req.path)) return json(Json{{"detail", "Not available under this host name"}}, 403);
        } else if (!is_allowed_host(host, extra)) {
            return json(Json{{"detail", "Invalid host header"}}, 400);
        }
        if (is_state_changing(req.method) && req.has_header("Origin")) {
            const std::string origin = req.get_header_value("Origin");
            // A tunnel or proxy in front of the public name usually speaks HTTPS.
            const bool same_site = origin == "http://" + host || (is_public && origin == "https://" + host);
            if (origin.empty() || !same_site) return json(Json{{"detail", "Cross-origin request refused"}}, 403);
        }
        return std::nullopt;
    };
}

Server::Server(const Application& app, ServerOptions opts)
    : app_(app), opts_(std::move(opts)), http_(std::make_unique<HttpServer>()) {
    // One malloc arena per pool thread kept every large body's memory
    // resident; fewer arenas, and large blocks always mapped on their own
    // (the dynamic threshold would otherwise grow to the largest body seen),
    // hand it back when the request is done. Large blocks never live in an
    // arena, so the arenas hold only small blocks; with 4 of them, eight
    // requests at once queued on the arena locks (a fifth of the time of a
    // page of 50 tasks at 8 connections), so there are enough for that.
    static const bool malloc_tuned = [] {
        mallopt(M_ARENA_MAX, 16);
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        return true;
    }();
    (void)malloc_tuned;

    auto& s = *http_;
    // httplib's default also sets SO_REUSEPORT, which lets a second server
    // share a port that is in use instead of failing to bind.
    s.set_socket_options([this](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
        listen_socket_ = sock;
    });
    s.set_tcp_nodelay(true);
    s.set_keep_alive_max_count(1000);
    // Idle keep-alive connections hold a pool thread and delay an orderly stop.
    s.set_keep_alive_timeout(2);
    // Our own reader enforces each route's limit; this only bounds what is
    // read to be dropped.
    s.set_payload_max_length(opts_.discard_limit);
    s.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(opts_.read_timeout));
    s.set_write_timeout(30, 0);
    const std::size_t threads = opts_.threads;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    if (!opts_.static_dir.empty()) s.set_mount_point("/static", opts_.static_dir.string());

    if (!app_.executor()) own_executor_ = std::make_unique<core::Executor>(2);

    // Requests without a body (and static files, which only GET and HEAD
    // reach) pass the middleware here; requests that may carry one pass it
    // in serve(), where an unread body can be dropped before answering.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // httplib matches every path against its handlers' std::regex, which
        // recurses once per character: a long path would leave megabytes of
        // each worker's stack resident (or overflow it). No route needs one.
        if (req.path.size() > kMaxPathLength) {
            answer(res, 414, "Path too long", true);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (is_state_changing(req.method)) return httplib::Server::HandlerResponse::Unhandled;
        if (auto r = app_.before_routing(req)) {
            write(*r, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (app_.uploads_dir() && serve_upload(app_.uploads_dir()(), req, res))
            return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res, nullptr); };
    auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        serve(req, res, &reader);
    };
    s.Get(".*", plain);
    s.Options(".*", plain);
    s.Post(".*", with_body);
    s.Put(".*", with_body);
    s.Patch(".*", with_body);
    s.Delete(".*", with_body);
    s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, const std::exception_ptr& ep) {
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            spdlog::error("{} {} failed: {}", req.method, req.path, e.what());
        } catch (...) {}
        res.status = 500;
        res.set_content(R"({"detail":"Internal Server Error"})", "application/json");
    });
}

void Server::serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) const {
    // One access line per answered request, whichever way it was answered.
    struct AccessLine {
        const Application& app;
        const httplib::Request& req;
        const httplib::Response& res;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        ~AccessLine() {
            if (!app.access_log) return;
            static const auto access = core::logger("web.access");
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            access->info("{} {} {} {:.1f} ms", req.method, req.path, res.status, ms);
        }
    } access_line{app_, req, res};
    const Declared declared = reader ? declared_body(req) : Declared{};
    // Answers without taking the body: it is read and dropped when it is
    // small enough, so that the client reads the answer; otherwise the
    // connection is closed after it.
    auto refuse = [&](const Response& r) {
        write(r, res);
        if (!declared.has_body) return;
        if (declared.chunked || declared.length > opts_.discard_limit) return answer_and_close(res);
        const auto deadline = std::chrono::steady_clock::now() + opts_.body_deadline;
        auto drop = [&](const char*, std::size_t) { return std::chrono::steady_clock::now() < deadline; };
        // A multipart body goes through httplib's part parser, which needs both callbacks.
        const bool drained = req.is_multipart_form_data()
                                 ? (*reader)([](const httplib::MultipartFormData&) { return true; }, drop)
                                 : (*reader)(drop);
        if (!drained) answer_and_close(res);
    };
    if (declared.error) return answer(res, 400, *declared.error, true);
    // A body on a request that takes none is never read: the connection ends with the answer.
    const bool carries_body = (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
                              req.has_header("Transfer-Encoding");
    if (!reader && carries_body) answer_and_close(res);
    if (reader) {
        if (auto r = app_.before_routing(req)) return refuse(*r);
    }
    const RouteMatch match = app_.match(req.method, req.path);
    if (!match.route) return refuse(app_.run(req, match));

    RequestBody body;
    const std::size_t limit = match.route->max_body;
    auto too_large_answer = [&] {
        return match.route->too_large ? match.route->too_large()
                                      : json(Json{{"detail", "Request body too large"}}, 413);
    };
    if (declared.has_body) {
        if (!declared.chunked && declared.length > limit) return refuse(too_large_answer());
        bool too_large = false, too_slow = false;
        std::size_t received = 0;
        const auto deadline = std::chrono::steady_clock::now() + opts_.body_deadline;
        auto keep = [&](std::string& into, const char* data, std::size_t n) {
            received += n;
            if (received > limit) {
                // A body without a length told beforehand: the rest is read
                // and dropped (up to the discard limit) so that the client
                // reads the 413.
                too_large = true;
                body.data.clear();
                body.parts.clear();
                return received <= opts_.discard_limit && std::chrono::steady_clock::now() <= deadline;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                too_slow = true;
                return false;
            }
            into.append(data, n);
            return true;
        };
        bool ok;
        if (req.is_multipart_form_data()) {
            ok = (*reader)(
                [&](const httplib::MultipartFormData& part) {
                    body.parts.push_back({part.name, part.filename, part.content_type, {}});
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    if (too_large || body.parts.empty()) return keep(body.data, data, n);
                    return keep(body.parts.back().content, data, n);
                });
        } else {
            if (!declared.chunked) body.data.reserve(static_cast<std::size_t>(declared.length));
            ok = (*reader)([&](const char* data, std::size_t n) { return keep(body.data, data, n); });
        }
        if (!ok) {
            // The rest of the body is unread: the connection cannot carry another request.
            if (too_large) {
                write(too_large_answer(), res);
                answer_and_close(res);
            } else if (too_slow)
                answer(res, 408, "Request body took too long to arrive", true);
            else
                answer(res, 400, "Request body incomplete or malformed", true);
            return;
        }
        if (too_large) return write(too_large_answer(), res);
    }
    // Memory of a large body goes back to the system once the request is done.
    const bool large = body_size(body) >= kDefaultBodyLimit;
    {
        Response r = app_.run(req, match, std::move(body));
        write(r, res);
        core::Executor& executor = background_executor();
        for (auto& task : r.background)
            executor.submit(std::move(task), req.method + " " + req.path + " (after the response)");
    }
    if (large) malloc_trim(0);
}

Server::~Server() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (own_executor_) own_executor_->shutdown();
}

bool Server::bind() {
    if (opts_.port == 0) {
        port_ = http_->bind_to_any_port(opts_.host);
    } else if (http_->bind_to_port(opts_.host, opts_.port)) {
        port_ = opts_.port;
    }
    if (port_ <= 0) return false;
    // httplib listens with a backlog of 5: a burst of new connections (a page
    // opening several fragments, a few tabs) would see SYNs dropped and
    // retried a second later. Listening again only raises the queue.
    if (listen_socket_ >= 0) ::listen(listen_socket_, SOMAXCONN);
    return true;
}

void Server::run() {
    if (port_ == 0 && !bind())
        throw std::runtime_error("could not bind " + opts_.host + ":" + std::to_string(opts_.port));
    app_.run_startup();
    started_ = true;
    http_->listen_after_bind();
    app_.run_shutdown();
}

void Server::start_background() {
    if (port_ == 0 && !bind())
        throw std::runtime_error("could not bind " + opts_.host + ":" + std::to_string(opts_.port));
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
