// Requests through a real server on a loopback port: query strings, url-encoded
// and multipart form bodies, JSON bodies and typed path parameters. Whatever
// the bytes, the server answers, and never with a server error: bad input is
// the client's fault (4xx), however it is malformed.
//
// Input layout: the first byte picks the route; the bytes up to the first
// newline are the query string (or the path segment); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/session.hpp"
#include "support/raw_http.hpp"
#include "support/test_env.hpp"
#include "web/http.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace {
using qv::web::Json;

// Fixed, so that an input can spell out valid part separators ("--" and this text) in its body.
constexpr std::string_view kBoundary = "qvfuzzboundary";

// Builds a small application whose handlers pass raw input through the typed readers for query,
// path, form and JSON, and put the results in the answer, so encoding them is exercised as well.
std::unique_ptr<qv::web::Application> fuzz_app() {
    auto app = std::make_unique<qv::web::Application>();
    qv::web::Router r;
    r.get("/echo", [](qv::web::Request& q, qv::db::Session&) {
        Json out{{"q", q.query("q").value_or("")}, {"n", q.query_int("n", 0, -5, 5)}, {"tags", q.query_all("tag")}};
        if (auto b = q.query_bool("b")) out["b"] = *b;
        if (auto id = q.query_uuid("id")) out["id"] = id->str();
        return qv::web::json(out);
    });
    r.get("/items/{item_id:uuid}/{n:int}", [](qv::web::Request& q, qv::db::Session&) {
        return qv::web::text(q.path_uuid("item_id").str() + std::to_string(q.path_int("n")));
    });
    // Shared by /form and /upload, so url-encoded and multipart bodies go through the same field
    // readers.
    auto form = [](qv::web::Request& q, qv::db::Session&) {
        Json out{{"name", q.form_required("name")}, {"ids", q.form_all("ids")}};
        if (auto n = q.form_int("n")) out["n"] = *n;
        if (auto b = q.form_bool("b")) out["b"] = *b;
        if (auto id = q.form_uuid("id")) out["id"] = id->str();
        if (const auto* f = q.file("file")) out["file"] = {f->filename, f->content_type, f->content.size()};
        return qv::web::json(out);
    };
    r.post("/form", form);
    r.post("/upload", form, qv::web::uploads);
    r.post("/json", [](qv::web::Request& q, qv::db::Session&) {
        const Json& body = q.json();
        Json out{{"echo", body}};
        // Any JSON value may be echoed, but the list is read from objects only, as other values
        // have no keys.
        if (body.is_object()) out["ids"] = qv::web::json_text_list(body, "ids", false);
        return qv::web::json(out);
    });
    app->include(r);
    return app;
}

// The database is declared first and installed before the server starts, so it is there for the
// first request; members are destroyed in reverse order, so the server goes before it.
struct Harness {
    qv::testing::TestDatabase database{qv::db::Backend::sqlite};
    std::unique_ptr<qv::testing::TestServer> server;
    Harness() {
        database.install();
        server = std::make_unique<qv::testing::TestServer>(fuzz_app());
    }
};

// A line break in the head would end the request line or header early and turn the rest into
// headers of its own. Other bytes, control characters included, are kept.
std::string header_safe(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '\r' && c != '\n') out.push_back(c);
    return out;
}

// Builds the raw request text. The first byte is taken modulo 6, so every value picks a route: 8
// gives 2, the url-encoded form. The upload and plain JSON cases ignore the head.
std::string request(std::uint8_t pick, std::string_view head, std::string_view body) {
    const std::string h = header_safe(head);
    std::string line, type;
    switch (pick % 6) {
    case 0: line = "GET /echo?" + h; break;
    case 1: line = "GET /items/" + h; break;
    case 2:
        line = "POST /form?" + h;
        type = "application/x-www-form-urlencoded";
        break;
    case 3:
        line = "POST /upload";
        type = "multipart/form-data; boundary=" + std::string(kBoundary);
        break;
    case 4:
        line = "POST /json";
        type = "application/json";
        break;
    default:
        // Here the head becomes the Content-Type value; an empty head sends no such header at all.
        line = "POST /json";
        type = h;
        break;  // any content type
    }
    std::string out = line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!type.empty()) out += "Content-Type: " + type + "\r\n";
    // The length is the body's true size, so the server does not wait for bytes that never come.
    // GET requests leave the body out.
    if (line.rfind("POST", 0) == 0) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    if (line.rfind("POST", 0) == 0) out.append(body);
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and kept for the whole run, as starting a database and server for
    // each input would be slow.
    static Harness harness;
    // An empty input has no first byte to pick a route with.
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Without a newline, npos makes the whole rest the head and leaves the body empty. The bytes
    // 4, newline, "{}" give an empty head and the body "{}" for /json.
    const std::size_t nl = rest.find('\n');
    const std::string_view head = rest.substr(0, nl);
    const std::string_view body = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::string answer = qv::testing::raw_exchange(harness.server->port(), request(data[0], head, body));
    const int status = qv::testing::raw_status(answer);
    // Only the status is judged: a 4xx is a proper answer to malformed input, while 500 and above
    // stops the fuzzer on this input.
    if (status >= 500) __builtin_trap();
    return 0;
}
