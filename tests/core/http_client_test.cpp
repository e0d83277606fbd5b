#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "fakes/fake_service.hpp"

namespace qv::core::http {
namespace {

using qv::testing::FakeAnswer;
using qv::testing::FakeService;
using std::chrono::milliseconds;

// A port where nothing listens (bound a moment ago, then closed).
int closed_port() {
    auto* fake = new FakeService();
    const int port = fake->port();
    delete fake;
    return port;
}

Error::Kind kind_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return Error::Kind::invalid_response;
}

TEST(HttpClient, FailuresAreClassified) {
    FakeService fake;
    fake.on("GET", "/missing", FakeService::json({{"error", "no such item"}}, 404));
    fake.on("GET", "/broken", FakeService::text("server on fire", 500));
    fake.on("GET", "/slow", FakeAnswer{.body = "late", .delay = std::chrono::seconds(5)});
    fake.on("GET", "/dropped", FakeAnswer{.close_connection = true});
    fake.on("GET", "/not-json", FakeService::text("<html>"));
    Client http({.connect_timeout = milliseconds(2000), .timeout = milliseconds(300)});
    const std::string base = fake.base_url();
    struct Case {
        std::string url;
        Error::Kind kind;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed_port()) + "/x", Error::Kind::unreachable},
        {base + "/slow", Error::Kind::timeout},
        {base + "/dropped", Error::Kind::unreachable},
        {base + "/missing", Error::Kind::status},
        {base + "/broken", Error::Kind::status},
        {"ftp://127.0.0.1/x", Error::Kind::invalid_response},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_of([&] { http.get(c.url); }), c.kind) << c.url;
    EXPECT_EQ(kind_of([&] { http.get_json(base + "/not-json"); }), Error::Kind::invalid_response);

    try {
        http.get(base + "/missing?api_key=SECRET");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(nlohmann::json::parse(e.body())["error"], "no such item");
        EXPECT_EQ(std::string(e.what()), "HTTP 404 from GET " + base + "/missing");
    }
    // Asked for, an error status comes back as an answer.
    Request r;
    r.url = base + "/broken";
    r.accept_error_status = true;
    const Response answer = http.send(r);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "server on fire");
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(HttpClient, JsonBodiesHeadersAndLargeStreamedAnswers) {
    FakeService fake;
    fake.on("POST", "/items", [](const qv::testing::RecordedRequest& r) {
        return FakeService::json({{"got", r.json()}, {"type", r.header("Content-Type")}}, 201);
    });
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    fake.on("GET", "/big", FakeService::text(big));
    Client http({.user_agent = "Quorvella/test"});

    const auto echoed =
        http.send_json("POST", join_url(fake.base_url() + "/", "/items"), {{"name", "Ada"}}, {{"X-Trace", "7"}});
    EXPECT_EQ(echoed["got"], (nlohmann::json{{"name", "Ada"}}));
    EXPECT_EQ(echoed["type"], "application/json");
    const auto seen = fake.requests("POST", "/items").at(0);
    EXPECT_EQ(seen.header("User-Agent"), "Quorvella/test");
    EXPECT_EQ(seen.header("X-Trace"), "7");

    // Streamed: handed over in chunks, nothing kept.
    std::size_t got = 0, chunks = 0;
    Request r;
    r.url = fake.base_url() + "/big";
    r.on_body = [&](std::string_view chunk) {
        got += chunk.size();
        ++chunks;
        return true;
    };
    const Response streamed = http.send(r);
    EXPECT_EQ(got, big.size());
    EXPECT_GT(chunks, 1u);
    EXPECT_TRUE(streamed.body.empty());
    // The sink may stop the transfer; a kept body has a size limit.
    r.on_body = [](std::string_view) { return false; };
    EXPECT_EQ(kind_of([&] { http.send(r); }), Error::Kind::invalid_response);
    Client small({.max_body_bytes = 1024});
    EXPECT_EQ(kind_of([&] { small.get(fake.base_url() + "/big"); }), Error::Kind::invalid_response);
}

TEST(HttpClient, BearerTokenIsRenewedOnceOn401AndKeptInMemory) {
    FakeService fake;
    fake.on("GET", "/me", [](const qv::testing::RecordedRequest& r) {
        if (r.header("Authorization") == "Bearer fresh") return FakeService::json({{"name", "Ada"}});
        return FakeService::json({{"error", "invalid_token"}}, 401);
    });
    fake.on("GET", "/always-401", FakeService::json({{"error", "invalid_grant"}}, 401));
    Client http;
    int renewals = 0;
    BearerClient api(http, "stale", [&] {
        ++renewals;
        return std::string("fresh");
    });
    EXPECT_EQ(api.get_json(fake.base_url() + "/me")["name"], "Ada");
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(api.access_token(), "fresh");
    const auto calls = fake.requests("GET", "/me");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer stale");
    EXPECT_EQ(calls[1].header("Authorization"), "Bearer fresh");

    // The renewed token is used from then on; a refusal after renewal is the caller's error.
    EXPECT_EQ(api.get_json(fake.base_url() + "/me")["name"], "Ada");
    EXPECT_EQ(renewals, 1);
    try {
        api.get(fake.base_url() + "/always-401");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::status);
        EXPECT_EQ(e.status(), 401);
    }
    EXPECT_EQ(renewals, 2);  // one renewal, one retry
    EXPECT_EQ(fake.count("GET", "/always-401"), 2u);

    // A renewal that fails reaches the caller as it is.
    BearerClient broken(http, "stale", []() -> std::string { throw std::runtime_error("refresh token revoked"); });
    EXPECT_THROW(broken.get(fake.base_url() + "/me"), std::runtime_error);
}

TEST(HttpClient, SecretsNeverReachTheLog) {
    set_log_level(spdlog::level::debug);
    LogCapture log;
    FakeService fake;
    fake.on("GET", "/v1/models", FakeService::json({{"ok", true}}));
    fake.on("GET", "/fail", FakeService::json({{"error", "bad key"}}, 403));
    Client http;
    http.get(fake.base_url() + "/v1/models?key=QUERY-SECRET",
             {{"Authorization", "Bearer HEADER-SECRET"}, {"x-api-key", "KEY-SECRET"}});
    EXPECT_ANY_THROW(http.get(fake.base_url() + "/fail?key=QUERY-SECRET"));
    BearerClient api(http, "TOKEN-SECRET", [] { return std::string("RENEWED-SECRET"); });
    EXPECT_ANY_THROW(api.get(fake.base_url() + "/fail"));
    EXPECT_ANY_THROW(http.get("http://user:PASSWORD-SECRET@127.0.0.1:" + std::to_string(closed_port()) + "/x"));
    set_log_level(spdlog::level::info);
    const std::string text = log.text();
    EXPECT_NE(text.find("GET " + fake.base_url() + "/v1/models -> 200"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(fake.requests().front().header("x-api-key"), "KEY-SECRET");  // it was sent all the same
}

TEST(HttpClient, AddressHelpers) {
    const std::pair<std::string, std::string> joins[] = {
        {join_url("https://api.example", "/v1/x"), "https://api.example/v1/x"},
        {join_url("https://api.example/", "v1/x"), "https://api.example/v1/x"},
        {join_url("https://api.example//", "//v1"), "https://api.example/v1"},
        {join_url("http://127.0.0.1:5", ""), "http://127.0.0.1:5"},
        {loggable_url("https://h.example/p?key=1#f"), "https://h.example/p"},
        {loggable_url("https://me:pw@h.example/p"), "https://h.example/p"},
        {loggable_url("https://h.example/a@b"), "https://h.example/a@b"},
        {form_body({{"grant_type", "refresh_token"}, {"refresh_token", "a/b c"}}),
         "grant_type=refresh_token&refresh_token=a%2Fb%20c"},
    };
    for (const auto& [got, want] : joins) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qv::core::http
