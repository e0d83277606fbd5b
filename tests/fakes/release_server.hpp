#pragma once
// A stand-in for the release sources on 127.0.0.1: the release API's
// "latest release" of one repository and the JSON release document. Each
// answers what the test set (404 until then) and counts its requests.
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace qv::testing {

class FakeReleaseServer {
public:
    static constexpr const char* kRepository = "example/quorvella";

    FakeReleaseServer();
    ~FakeReleaseServer();

    std::string base_url() const;      // http://127.0.0.1:<port>
    std::string document_url() const;  // base_url() + "/updates/latest.json"
    // Sets QUORVELLA_RELEASE_API, QUORVELLA_RELEASE_REPO and QUORVELLA_RELEASE_URL to this server.
    void point_environment() const;

    void set_release(const nlohmann::json& release, int status = 200) { set_release_raw(release.dump(), status); }
    void set_release_raw(std::string body, int status);
    void set_document(const nlohmann::json& doc, int status = 200) { set_document_raw(doc.dump(), status); }
    void set_document_raw(std::string body, int status);

    int api_requests() const;
    int document_requests() const;
    std::string last_user_agent() const;
    std::string last_accept() const;

    // A latest-release answer of the API with the usual fields.
    static nlohmann::json release(const std::string& tag, nlohmann::json assets = nlohmann::json::array());
    static nlohmann::json asset(const std::string& name);  // browser_download_url https://downloads.example/<name>

private:
    struct Answer {
        std::string body = R"({"message": "Not Found"})";
        int status = 404;
    };
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    Answer api_, document_;
    int api_requests_ = 0, document_requests_ = 0;
    std::string user_agent_, accept_;
};

}  // namespace qv::testing
