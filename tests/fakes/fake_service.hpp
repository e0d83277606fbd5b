#pragma once
// A stand-in for an outside service: a real HTTP server on 127.0.0.1 and a
// free port that answers scripted routes, can fail or be slow on purpose,
// and records every request it got. The code under test is pointed at
// base_url() through its configuration or a constructor, never through the
// environment, so two fakes (and two applications) can live in one test.
//
//   FakeService fake;
//   fake.on("GET", "/v1/items/[0-9]+", FakeService::json({{"id", 1}}));
//   fake.on("POST", "/token", {FakeService::json({{"error", "busy"}}, 503),   // first call
//                              FakeService::json({{"access_token", "t2"}})});  // then this, again and again
//   fake.fail_next(1, {.status = 500});     // the next request of any route
//   fake.on("GET", "/slow", {.body = "late", .delay = std::chrono::seconds(2)});
//   ... run the code ...
//   EXPECT_EQ(fake.count("POST", "/token"), 2);
//   EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer t2");
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace qv::testing {

struct FakeAnswer {
    int status = 200;
    std::string body = {};
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool close_connection = false;       // drop the connection instead of answering
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;                                // as sent, without the "?"
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    // A header's value (name in any case); empty when absent.
    std::string header(const std::string& name) const;
    // A query parameter's decoded value; empty when absent.
    std::string param(const std::string& name) const;
    nlohmann::json json() const;
};

class FakeService {
public:
    using Responder = std::function<FakeAnswer(const RecordedRequest&)>;

    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // http://127.0.0.1:<port>
    std::string base_url() const;
    int port() const { return port_; }

    // Routes: the method and a regular expression the whole path must match.
    // A later route for the same method and pattern replaces the earlier one.
    // A list of answers is given in order, its last one repeating.
    FakeService& on(const std::string& method, const std::string& path_pattern, FakeAnswer answer);
    FakeService& on(const std::string& method, const std::string& path_pattern, std::vector<FakeAnswer> answers);
    FakeService& on(const std::string& method, const std::string& path_pattern, Responder responder);
    // The next `count` requests, of any route, get `answer` instead.
    void fail_next(int count, FakeAnswer answer);

    // Every request so far, in arrival order (also the unmatched ones, which get 404).
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path_pattern) const;
    std::size_t count(const std::string& method, const std::string& path_pattern) const;
    void clear_log();

    static FakeAnswer json(const nlohmann::json& body, int status = 200);
    static FakeAnswer text(std::string body, int status = 200);

private:
    struct Route {
        std::string method;
        std::string pattern;
        std::regex re;
        std::vector<FakeAnswer> answers;
        Responder responder;
        std::size_t served = 0;
    };
    FakeService& add(Route route);
    std::optional<FakeAnswer> answer_for(const RecordedRequest& r);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mu_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::vector<Route> routes_;
    std::vector<RecordedRequest> log_;
    int failures_left_ = 0;
    FakeAnswer failure_;
};

}  // namespace qv::testing
