/*
 * Runs an httplib server on a loopback port in its own thread and answers requests from scripted
 * routes. The handler copies each request into a RecordedRequest, answer_for() logs it and picks
 * the answer, and the handler then applies the delay, the drop or the response. Routes, log,
 * pending failures and the stop flag are shared between the test's thread and the server's, so mu_
 * guards them all. The port is bound before the thread starts, and the destructor wakes delayed
 * answers before it stops the server and joins.
 */
#include "fakes/fake_service.hpp"

#include <httplib.h>

#include <stdexcept>

#include "core/text.hpp"

namespace qv::testing {

std::string RecordedRequest::header(const std::string& name) const {
    // The handler stores header names in lower case, so lowering the asked name is enough to match
    // any spelling.
    auto it = headers.find(core::to_lower_ascii(name));
    return it == headers.end() ? std::string() : it->second;
}

std::string RecordedRequest::param(const std::string& name) const {
    for (const auto& pair : core::split(query, '&', /*keep_empty=*/false)) {
        // Splits at the first '=' only: "a=b=c" gives the name "a" and the value "b=c". A pair
        // without '=' is all name and yields an empty value; of repeated names the first wins.
        const auto eq = pair.find('=');
        if (core::url_decode(pair.substr(0, eq)) == name)
            return eq == std::string::npos ? std::string() : core::url_decode(pair.substr(eq + 1));
    }
    return {};
}

// Throws nlohmann's parse error when the recorded body is not valid JSON.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body); }

FakeAnswer FakeService::json(const nlohmann::json& body, int status) {
    FakeAnswer a;
    a.status = status;
    a.body = body.dump();
    return a;
}

FakeAnswer FakeService::text(std::string body, int status) {
    FakeAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = "text/plain; charset=utf-8";
    return a;
}

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        // The query is cut from the raw target, still percent-encoded, because param() does the
        // decoding: "/a?x=%20" records "x=%20".
        const auto q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) r.headers.emplace(core::to_lower_ascii(k), v);
        r.body = req.body;
        FakeAnswer a;
        if (auto found = answer_for(r))
            a = std::move(*found);
        else
            a = json({{"error", "no scripted answer for " + r.method + " " + r.path}}, 404);
        if (a.delay.count() > 0) {
            // Ends early when the fake stops, so a slow answer never holds up a test's end.
            std::unique_lock lock(mu_);
            // wait_for releases mu_ while it sleeps, so other requests are still logged and
            // answered. The predicate covers spurious wake-ups and a stop that was flagged before
            // the wait began.
            stopping_cv_.wait_for(lock, a.delay, [this] { return stopping_; });
        }
        // Checked after the delay, so an answer can both wait and then drop. The scripted status,
        // headers and body are not used in this case.
        if (a.close_connection) {
            res.status = 500;
            res.set_header("Connection", "close");
            // A content provider that gives up: httplib drops the connection mid-answer.
            res.set_content_provider(1024, "application/octet-stream",
                                     [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        res.status = a.status;
        for (const auto& [k, v] : a.headers) res.set_header(k, v);
        res.set_content(a.body, a.content_type);
    };
    // One catch-all handler per verb: the choice of route is left to answer_for(), so routes can
    // be added or replaced while the server runs.
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Patch(".*", handle);
    server_->Delete(".*", handle);
    server_->Options(".*", handle);
    // Answers leave at once (no small-packet delay), and each connection ends
    // with its answer: a client's idle connection would otherwise hold the
    // fake's shutdown for the keep-alive time.
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(1);
    // Binding first makes the port known before the thread exists, and a failed bind throws with
    // no thread left to join.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake service: cannot bind a port");
    // The loop below holds the constructor until the server reports that it runs, so the
    // destructor's stop() cannot come before listening has begun.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
    {
        // The flag is set under mu_ so that a handler between testing the predicate and going to
        // sleep cannot miss the notification.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    // Joined before the members go away, since the thread uses server_ and a std::thread destroyed
    // while joinable ends the program.
    if (thread_.joinable()) thread_.join();
}

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

FakeService& FakeService::add(Route route) {
    std::lock_guard lock(mu_);
    // A replaced route keeps its place in the matching order, and its answer list starts over
    // because the new route's served is 0.
    for (auto& r : routes_) {
        if (r.method == route.method && r.pattern == route.pattern) {
            r = std::move(route);
            return *this;
        }
    }
    routes_.push_back(std::move(route));
    return *this;
}

FakeService& FakeService::on(const std::string& method, const std::string& path_pattern, FakeAnswer answer) {
    return on(method, path_pattern, std::vector<FakeAnswer>{std::move(answer)});
}

FakeService& FakeService::on(const std::string& method, const std::string& path_pattern,
                             std::vector<FakeAnswer> answers) {
    // answer_for() computes answers.size() - 1, which would wrap around for an empty list.
    if (answers.empty()) throw std::invalid_argument("fake service: a route needs an answer");
    // The pattern is compiled here, before add() takes the lock, so a malformed one throws
    // std::regex_error at the test's own call.
    return add({method, path_pattern, std::regex(path_pattern), std::move(answers), nullptr, 0});
}

FakeService& FakeService::on(const std::string& method, const std::string& path_pattern, Responder responder) {
    return add({method, path_pattern, std::regex(path_pattern), {}, std::move(responder), 0});
}

void FakeService::fail_next(int count, FakeAnswer answer) {
    std::lock_guard lock(mu_);
    // Overwrites what is left of an earlier call rather than adding to it; a count of 0 cancels
    // the pending failures.
    failures_left_ = count;
    failure_ = std::move(answer);
}

std::optional<FakeAnswer> FakeService::answer_for(const RecordedRequest& r) {
    Responder responder;
    {
        std::lock_guard lock(mu_);
        // Logged before any answer is chosen, so requests that get a forced failure are counted
        // too.
        log_.push_back(r);
        // Failures come before routes and leave served alone: after fail_next(1), the second
        // request still gets its route's first answer.
        if (failures_left_ > 0) {
            --failures_left_;
            return failure_;
        }
        for (auto& route : routes_) {
            // The first matching route in order of registration wins, so a broad pattern added
            // early hides a narrower one added later.
            if (route.method != r.method || !std::regex_match(r.path, route.re)) continue;
            if (route.responder) {
                // Copied so that it can be called after the lock is released, even if the route is
                // replaced meanwhile.
                responder = route.responder;
                break;
            }
            // With two answers, served values 0, 1, 2 give indexes 0, 1, 1: the last answer
            // repeats.
            const std::size_t i = std::min(route.served, route.answers.size() - 1);
            ++route.served;
            return route.answers[i];
        }
    }
    if (responder) return responder(r);  // outside the lock: it may ask the fake things
    return std::nullopt;
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can walk it while the server goes on logging.
    return log_;
}

std::vector<RecordedRequest> FakeService::requests(const std::string& method, const std::string& path_pattern) const {
    const std::regex re(path_pattern);
    std::vector<RecordedRequest> out;
    std::lock_guard lock(mu_);
    for (const auto& r : log_)
        if (r.method == method && std::regex_match(r.path, re)) out.push_back(r);
    return out;
}

std::size_t FakeService::count(const std::string& method, const std::string& path_pattern) const {
    return requests(method, path_pattern).size();
}

void FakeService::clear_log() {
    // Clears the log only; the routes' positions in their answer lists and the pending failures
    // stay as they are.
    std::lock_guard lock(mu_);
    log_.clear();
}

}  // namespace qv::testing
