/*
 * Scripts two GET routes, the latest-release API and the release document, on one FakeService.
 * Both start as 404, and the setters register the same pattern again, which replaces the answer in
 * place. Counts and last-seen headers are read back from the shared request log, so there is no
 * state here beyond fake_.
 */
#include "fakes/release_server.hpp"

namespace qv::testing {

FakeReleaseServer::FakeReleaseServer() {
    const auto not_found = FakeService::json({{"message", "Not Found"}}, 404);
    fake_.on("GET", kApiPath, not_found);
    fake_.on("GET", kDocumentPath, not_found);
}

// kDocumentPath serves both as a literal URL path and as the route's regular expression, so a new
// value must work as both.
std::string FakeReleaseServer::document_url() const { return base_url() + kDocumentPath; }

services::ReleaseSources FakeReleaseServer::sources() const { return {base_url(), kRepository, document_url()}; }

void FakeReleaseServer::configure(core::QuorvellaConfig& config) const {
    config.release_api_base_url = base_url();
    config.release_document_url = document_url();
}

void FakeReleaseServer::set_release_raw(std::string body, int status) {
    // The body goes out exactly as given, even if it is not JSON, with FakeAnswer's default JSON
    // content type.
    fake_.on("GET", kApiPath, FakeAnswer{status, std::move(body)});
}

void FakeReleaseServer::set_document_raw(std::string body, int status) {
    fake_.on("GET", kDocumentPath, FakeAnswer{status, std::move(body)});
}

// kApiPath has wildcards for owner and name, so requests for any repository are counted, not just
// kRepository.
int FakeReleaseServer::api_requests() const { return static_cast<int>(fake_.count("GET", kApiPath)); }
int FakeReleaseServer::document_requests() const { return static_cast<int>(fake_.count("GET", kDocumentPath)); }

std::string FakeReleaseServer::last_user_agent() const {
    // The last request of either route or of neither, since the whole log is read; make the call
    // of interest last.
    const auto all = fake_.requests();
    return all.empty() ? std::string() : all.back().header("User-Agent");
}

std::string FakeReleaseServer::last_accept() const {
    const auto all = fake_.requests();
    return all.empty() ? std::string() : all.back().header("Accept");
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
