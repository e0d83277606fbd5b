#include "fakes/release_server.hpp"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace qv::testing {

FakeReleaseServer::FakeReleaseServer() : server_(std::make_unique<httplib::Server>()) {
    auto answer = [this](Answer FakeReleaseServer::*which, int FakeReleaseServer::*count) {
        return [this, which, count](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++(this->*count);
            user_agent_ = req.get_header_value("User-Agent");
            accept_ = req.get_header_value("Accept");
            const Answer& a = this->*which;
            res.status = a.status;
            res.set_content(a.body, "application/json");
        };
    };
    server_->Get(std::string("/repos/") + kRepository + "/releases/latest",
                 answer(&FakeReleaseServer::api_, &FakeReleaseServer::api_requests_));
    server_->Get("/updates/latest.json", answer(&FakeReleaseServer::document_, &FakeReleaseServer::document_requests_));
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake release server: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeReleaseServer::~FakeReleaseServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeReleaseServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeReleaseServer::document_url() const { return base_url() + "/updates/latest.json"; }

void FakeReleaseServer::point_environment() const {
    ::setenv("QUORVELLA_RELEASE_API", base_url().c_str(), 1);
    ::setenv("QUORVELLA_RELEASE_REPO", kRepository, 1);
    ::setenv("QUORVELLA_RELEASE_URL", document_url().c_str(), 1);
}

void FakeReleaseServer::set_release_raw(std::string body, int status) {
    std::lock_guard lock(mutex_);
    api_ = {std::move(body), status};
}

void FakeReleaseServer::set_document_raw(std::string body, int status) {
    std::lock_guard lock(mutex_);
    document_ = {std::move(body), status};
}

int FakeReleaseServer::api_requests() const {
    std::lock_guard lock(mutex_);
    return api_requests_;
}
int FakeReleaseServer::document_requests() const {
    std::lock_guard lock(mutex_);
    return document_requests_;
}
std::string FakeReleaseServer::last_user_agent() const {
    std::lock_guard lock(mutex_);
    return user_agent_;
}
std::string FakeReleaseServer::last_accept() const {
    std::lock_guard lock(mutex_);
    return accept_;
}

nlohmann::json FakeReleaseServer::release(const std::string& tag, nlohmann::json assets) {
    return {{"tag_name", tag},
            {"name", "Quorvella " + tag},
            {"html_url", std::string("https://github.com/") + kRepository + "/releases/tag/" + tag},
            {"published_at", "2025-03-14T09:26:53Z"},
            {"body", "Notes for " + tag},
            {"prerelease", false},
            {"assets", std::move(assets)}};
}

nlohmann::json FakeReleaseServer::asset(const std::string& name) {
    return {{"name", name}, {"browser_download_url", "https://downloads.example/" + name}};
}

}  // namespace qv::testing
