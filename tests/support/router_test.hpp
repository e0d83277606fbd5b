#pragma once
// The base of the router tests: serve_program (a real server on a free
// loopback port over a fresh database on either backend with the full
// schema, strict templates: a page that names a key its context lacks answers
// 500 with the names) for the routers a test names, and an HTTP client.
//
//   class TagRoutes : public qv::testing::RouterTest {
//       void include_routers(web::Application& app) override { app.include(routers::tags_router()); }
//   };
//   QV_BOTH_DATABASES(TagRoutes);
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/builders.hpp"
#include "support/test_env.hpp"

namespace qv::testing {

class RouterTest : public BothDatabases {
protected:
    // The routers under test, in the application's order.
    virtual void include_routers(web::Application& app) = 0;
    // Changes to the server's options (before it starts).
    virtual void tune(web::ServerOptions&) {}

    void SetUp() override;
    void TearDown() override;

    httplib::Client& http() { return server->client(); }
    db::Session session() { return db::get_db(); }
    int port() const { return server->port(); }

    // The first column of the first row as an integer.
    long long count(const std::string& sql, const db::Params& params = {});
    // Any method, with a body of the given Content-Type (none when empty).
    httplib::Result send(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::string& content_type = "", const httplib::Headers& headers = {});

    // The answer's body as JSON (null when it is none), and its "detail" text.
    static nlohmann::json json_of(const httplib::Result& res);
    static std::string detail_of(const httplib::Result& res);
    // The first group of each match of `pattern` in `text`, in order (ids of rows, option values…).
    static std::vector<std::string> matches(const std::string& text, const std::string& pattern);

    std::unique_ptr<TestServer> server;
};

}  // namespace qv::testing
