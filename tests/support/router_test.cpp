/*
 * Serves a suite's routers from a real server for each case and offers helpers that send requests
 * and take answers apart. SetUp() has the base create the database and then hands it to
 * serve_program() with the suite's two hooks.
 */
#include "support/router_test.hpp"

#include <regex>

#include "web/templates.hpp"

namespace qv::testing {

void RouterTest::SetUp() {
    BothDatabases::SetUp();
    // A skip in the base only returns from the base's SetUp(), and `database` is still null then.
    if (IsSkipped()) return;
    server = serve_program(
        *database, [this](web::Application& app) { include_routers(app); }, [this](web::ServerOptions& o) { tune(o); });
}

void RouterTest::TearDown() {
    // The server stops first, so no handler is still rendering when the templates are replaced.
    server.reset();
    // The next suite gets the templates as the program loads them.
    web::set_templates(nullptr);
}

long long RouterTest::count(const std::string& sql, const db::Params& params) {
    auto s = session();
    return s.scalar<long long>(sql, params);
}

httplib::Result RouterTest::send(const std::string& method, const std::string& path, const std::string& body,
                                 const std::string& content_type, const httplib::Headers& headers) {
    return send_request(http(), method, path, body, content_type, headers);
}

nlohmann::json RouterTest::json_of(const httplib::Result& res) {
    if (!res) return nullptr;
    // With exceptions off, a body that is not JSON gives a discarded value; detail_of() then finds
    // no object and returns an empty text.
    return nlohmann::json::parse(res->body, nullptr, false);
}

std::string RouterTest::detail_of(const httplib::Result& res) {
    auto j = json_of(res);
    // For a missing key, operator[] on this non-const object adds a null, so is_string() is simply
    // false.
    return j.is_object() && j["detail"].is_string() ? j["detail"].get<std::string>() : std::string();
}

std::vector<std::string> RouterTest::matches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

}  // namespace qv::testing
