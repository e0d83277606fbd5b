#pragma once
// A stand-in for the release sources on the fake-service kit: the release
// API's "latest release" of a repository and the JSON release document.
// Each answers what the test set (404 until then) and is counted.
#include <nlohmann/json.hpp>

#include <string>

#include "fakes/fake_service.hpp"
#include "services/update_service.hpp"

namespace qv::testing {

class FakeReleaseServer {
public:
    static constexpr const char* kRepository = "example/quorvella";

    FakeReleaseServer();

    std::string base_url() const { return fake_.base_url(); }  // http://127.0.0.1:<port>
    std::string document_url() const;                          // base_url() + "/updates/latest.json"
    // The sources to hand the update service (its constructor or the
    // configuration's release addresses).
    services::ReleaseSources sources() const;
    // Points a configuration's release addresses here.
    void configure(core::QuorvellaConfig& config) const;

    void set_release(const nlohmann::json& release, int status = 200) { set_release_raw(release.dump(), status); }
    void set_release_raw(std::string body, int status);
    void set_document(const nlohmann::json& doc, int status = 200) { set_document_raw(doc.dump(), status); }
    void set_document_raw(std::string body, int status);

    int api_requests() const;
    int document_requests() const;
    std::string last_user_agent() const;
    std::string last_accept() const;
    FakeService& service() { return fake_; }

    // A latest-release answer of the API with the usual fields.
    static nlohmann::json release(const std::string& tag, nlohmann::json assets = nlohmann::json::array());
    static nlohmann::json asset(const std::string& name);  // browser_download_url https://downloads.example/<name>

private:
    static constexpr const char* kApiPath = "/repos/[^/]+/[^/]+/releases/latest";
    static constexpr const char* kDocumentPath = "/updates/latest.json";
    FakeService fake_;
};

}  // namespace qv::testing
