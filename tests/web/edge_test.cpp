// The web edge as a client meets it: the one error mapping, the unit of work
// of a request, the Host/Origin guard, text and JSON input checks, body
// limits and slow clients.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "services/backup.hpp"
#include "services/interactions.hpp"
#include "services/person_merge.hpp"
#include "services/tags.hpp"
#include "support/raw_http.hpp"
#include "support/test_env.hpp"
#include "web/server.hpp"

using namespace qv;
using nlohmann::json;

namespace {

// A failed request gives a null value and a body that is no JSON gives a discarded one, since
// exceptions are turned off for the parse. Both then compare unequal to an expected object, so the
// check fails instead of throwing.
json body_json(const httplib::Result& res) { return res ? json::parse(res->body, nullptr, false) : json(); }

// The raisers of the error-mapping table, by name.
const std::map<std::string, std::function<void()>>& raisers() {
    // Built once, on the first call. The keys are the last path segment of /raise/{name} and must
    // agree with the names in EveryErrorKindHasOneStatusAndDetail, because the route looks them up
    // with at(), which throws std::out_of_range for an unknown one.
    static const std::map<std::string, std::function<void()>> table = {
        {"not_found", [] { throw core::NotFound("Person not found"); }},
        {"invalid", [] { throw core::Invalid("Invalid scope"); }},
        {"unauthorized", [] { throw core::Unauthorized("Google refused the credentials"); }},
        {"forbidden", [] { throw core::Forbidden("Not allowed"); }},
        {"conflict", [] { throw core::Conflict("A timer is already running"); }},
        {"gone", [] { throw core::Gone("This link has expired"); }},
        {"upstream", [] { throw core::Upstream("The provider answered 500"); }},
        {"unavailable", [] { throw core::Unavailable("Google is not configured"); }},
        {"validation",
         [] {
             // The three arguments come back in the answer as loc, type and msg of a single entry
             // in the detail list.
             throw core::ValidationError({"body", "name"}, "missing", "Field required");
         }},
        {"http_error", [] { throw web::HttpError(418, "Short and stout"); }},
        {"same_person", [] { throw services::SamePersonError(); }},
        {"merge_not_found", [] { throw services::PersonNotFoundError("Target person not found: x"); }},
        {"merge_other", [] { throw services::PersonMergeError("Could not move the e-mails"); }},
        {"interaction", [] { throw services::InteractionNotFoundError(); }},
        {"tag_duplicate", [] { throw services::DuplicateTagError("A tag with the name 'A' already exists"); }},
        {"tag_missing", [] { throw services::TagActionError(core::ErrorKind::not_found, "Tag not found"); }},
        {"backup_missing", [] { throw services::BackupNotFoundError("Backup not found: a.zip"); }},
        {"backup_settings", [] { throw services::BackupSettingsError("Retention must be between 1 and 36500 days"); }},
        {"database", [] { throw db::DatabaseError(db::DatabaseError::Kind::other, "disk I/O error"); }},
        {"other", [] { throw std::runtime_error("boom"); }},
    };
    return table;
}

// How the write route answers after it stored its row.
web::Response answer_after_write(const std::string& how, db::Session& db) {
    // The first four answers are returned and the next three are thrown, because the unit of work
    // has to treat a returned 400 like an exception: the row written before goes away in both
    // cases.
    if (how == "ok") return web::text("stored");
    if (how == "created") return web::json({{"ok", true}}, 201);
    if (how == "redirect") return web::redirect("/next");
    if (how == "form_400") return web::html("<form>the form again, with its error</form>", 400);
    if (how == "not_found") throw core::NotFound("Person not found");
    if (how == "validation") throw core::ValidationError({"body", "x"}, "missing", "Field required");
    if (how == "crash") throw std::runtime_error("boom");
    if (how == "commit_then_400") {
        // A step that commits itself stays; what follows is rolled back with the answer.
        db.commit();
        // This insert opens new work after the explicit commit, so only it is lost with the 400,
        // while the row stored by the route itself stays.
        db.exec("INSERT INTO notes (body) VALUES (?)", {"after the commit"});
        return web::text("refused", 400);
    }
    // Guards against a typing error in a test's path: an unknown word must not look like a stored
    // row with a normal answer.
    throw std::logic_error("unknown answer " + how);
}

// Builds a fresh application for each server. The handlers are thin on purpose: they hand back
// what the edge read from the request, so a test can tell from the answer alone how the input was
// decoded, limited or refused.
std::unique_ptr<web::Application> edge_app() {
    auto app = std::make_unique<web::Application>();
    app->use(web::host_origin_guard());
    web::Router r;
    r.get("/raise/{name}", [](web::Request& q, db::Session&) -> web::Response {
        // Each entry of the table throws, so the return below is there only to give the handler a
        // value to return.
        raisers().at(q.path_param("name"))();
        return web::text("unreachable");
    });
    r.post("/write/{how}", [](web::Request& q, db::Session& db) {
        // The row goes in before the answer is chosen. Whether it is still there afterwards shows
        // if the request was committed or rolled back.
        db.exec("INSERT INTO notes (body) VALUES (?)", {q.path_param("how")});
        return answer_after_write(q.path_param("how"), db);
    });
    r.post("/orphan", [](web::Request&, db::Session& db) {
        // Passes the statement, fails the deferred key at COMMIT.
        db.exec("INSERT INTO children (parent_id) VALUES (?)", {42LL});
        return web::json({{"success", true}});
    });
    r.get("/notes", [](web::Request&, db::Session& db) {
        return web::json({{"count", db.scalar<long long>("SELECT COUNT(*) FROM notes")}});
    });
    r.get("/health", [](web::Request&, db::Session&) { return web::json({{"status", "healthy"}}); });
    // Answers with the parsed value rather than the raw segment, so a segment that is no UUID
    // never gets as far as the body.
    r.get("/items/{item_id:uuid}",
          [](web::Request& q, db::Session&) { return web::text(q.path_uuid("item_id").str()); });
    r.get("/search", [](web::Request& q, db::Session&) { return web::text(q.query("q").value_or("")); });
    r.get("/number", [](web::Request& q, db::Session&) { return web::json({{"n", q.query_int("n", 0)}}); });
    r.post("/form", [](web::Request& q, db::Session&) {
        // An absent field counts as length 0, so a request with an empty body is answered with 200
        // here and not refused by the handler.
        const auto notes = q.form("notes").value_or("");
        return web::json({{"length", notes.size()}, {"ids", q.form_all("ids").size()}});
    });
    // The same path as the POST route, so /form knows two methods; a DELETE on it is answered with
    // 405.
    r.put("/form", [](web::Request& q, db::Session&) {
        return web::json({{"length", q.form("notes").value_or("").size()}});
    });
    // Calling json() is what makes this a JSON route: the content type, depth and text checks show
    // up as its refusals. For [1, 2] the answer is a size of 2.
    r.post("/json", [](web::Request& q, db::Session&) { return web::json({{"size", q.json().size()}}); });
    r.post(
        "/upload",
        [](web::Request& q, db::Session&) {
            // The pointer is null when the form has no such part, which is reported as size 0.
            const auto* f = q.file("file");
            return web::json({{"size", f ? f->content.size() : 0}, {"caption", q.form("caption").value_or("")}});
        },
        web::uploads);
    app->include(r);
    return app;
}

// Shared by both fixtures, so it keeps to SQL that both databases accept. The commit makes the
// tables visible to the sessions opened later; nothing is put into parents, so each parent_id a
// test inserts is an orphan.
void create_tables(db::Session& s) {
    s.exec("CREATE TABLE notes (body TEXT NOT NULL)");
    s.exec("CREATE TABLE parents (id INTEGER PRIMARY KEY)");
    // The deferred key moves the check from the INSERT to the COMMIT. With an immediate key the
    // statement itself would fail and no test could reach a commit that goes wrong.
    s.exec("CREATE TABLE children (parent_id INTEGER NOT NULL REFERENCES parents (id) DEFERRABLE INITIALLY DEFERRED)");
    s.commit();
}

// ---------------------------------------------------------------- units of work, on both databases

class RequestUnits : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        // A skip in the base class only leaves the base SetUp, so it has to be asked for here;
        // otherwise the lines below would go on without a usable database.
        if (IsSkipped()) return;
        {
            // The inner block ends the setup session before the database is installed and the
            // server starts.
            auto s = database->session();
            create_tables(s);
        }
        database->install();
        server = std::make_unique<qv::testing::TestServer>(edge_app());
    }
    // Stops the server while the database it works on still exists. After a skipped SetUp the
    // pointer is null and the reset does nothing.
    void TearDown() override { server.reset(); }
    // Reads through a session of its own, so it sees what a request committed and not what it
    // merely wrote. The ORDER BY lets the result be compared with a fixed list.
    std::vector<std::string> stored() {
        auto s = db::get_db();
        std::vector<std::string> out;
        for (const auto& r : s.query("SELECT body FROM notes ORDER BY body")) out.push_back(r.get<std::string>(0));
        return out;
    }
    std::unique_ptr<qv::testing::TestServer> server;
};
QV_BOTH_DATABASES(RequestUnits);

// Runs each answer of answer_after_write through a real request and then looks at what is left in
// notes. For commit_then_400 the handler writes two rows: the first, named after the path,
// survives through the explicit commit, and "after the commit" is rolled back with the 400.
TEST_P(RequestUnits, AnswersBelow400CommitEverythingElseRollsBack) {
    struct Case {
        std::string how;
        int status;
        // The bodies expected in notes afterwards. A kept row bears the last path segment, since
        // that is what the route inserts.
        std::vector<std::string> kept;
    } cases[] = {
        {"ok", 200, {"ok"}},
        {"created", 201, {"created"}},
        {"redirect", 303, {"redirect"}},
        {"form_400", 400, {}},
        {"not_found", 404, {}},
        {"validation", 422, {}},
        {"crash", 500, {}},
        {"commit_then_400", 400, {"commit_then_400"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        {
            // Empties the table for this case alone. The delete is committed and its session
            // closed before the request is sent, so it can neither be undone nor stand in the way
            // of the handler's write.
            auto s = db::get_db();
            s.exec("DELETE FROM notes");
            s.commit();
        }
        auto res = server->client().Post("/write/" + c.how, "", "text/plain");
        // A transport failure leaves the result without a response, and reading the status below
        // would dereference null.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(stored(), c.kept);
    }
}

// The handler of /orphan succeeds and returns its JSON; the failure comes only when the edge
// commits. So the status must not be sent before the commit is known to have worked.
TEST_P(RequestUnits, AFailedCommitAnswers500AndLeavesNoTransactionBehind) {
    auto res = server->client().Post("/orphan", "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << res->body;  // never the handler's 200 after a lost write
    {
        auto s = db::get_db();
        EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM children"), 0);
    }
    // Every pooled connection is outside a transaction again: later writes commit.
    for (int i = 0; i < 4; ++i) {
        // Several requests in a row, so that more than one pooled connection may get its turn. One
        // still inside the failed transaction would carry the orphan along and fail again.
        res = server->client().Post("/write/ok", "", "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
    }
    // The four 200 answers alone do not prove the writes; the four rows seen from a new session
    // do.
    EXPECT_EQ(stored().size(), 4u);
}

// The same failure without the web layer, to show that commit() itself cleans up and does not rely
// on its caller.
TEST_P(RequestUnits, ASessionCommitThatFailsRollsBackTheConnection) {
    {
        auto s = db::get_db();
        s.exec("INSERT INTO children (parent_id) VALUES (?)", {7LL});
        EXPECT_THROW(s.commit(), db::DatabaseError);
        // SQLite keeps a transaction open when its COMMIT fails on a deferred key. Without a
        // rollback inside commit(), the insert below would join the orphan row and the second
        // commit would fail as well.
        EXPECT_FALSE(s.in_transaction());
        s.exec("INSERT INTO notes (body) VALUES (?)", {"next"});
        s.commit();
    }
    EXPECT_EQ(stored(), std::vector<std::string>{"next"});
}

// ---------------------------------------------------------------- the rest of the edge (SQLite)

class Edge : public ::testing::Test {
protected:
    // Like the SetUp of RequestUnits, but on SQLite alone and with server options of its own.
    void SetUp() override {
        database = std::make_unique<qv::testing::TestDatabase>(db::Backend::sqlite);
        {
            auto s = database->session();
            create_tables(s);
        }
        database->install();
        server = std::make_unique<qv::testing::TestServer>(edge_app(), [this](web::ServerOptions& o) {
            // A short timeout keeps the slow client test quick. The 8 MB limit below lies above
            // the 2 MB body that is refused in BodiesAreLimitedPerRouteAndAnsweredWithADetail,
            // where the same client goes on with another request.
            o.read_timeout = read_timeout;
            o.discard_limit = 8 * 1024 * 1024;
        });
    }
    void TearDown() override { server.reset(); }
    httplib::Client& http() { return server->client(); }
    // Sends the bytes exactly as given, for requests an HTTP client would complete or correct,
    // such as one without a Host or with two lengths.
    std::string raw(const std::string& request) { return qv::testing::raw_exchange(server->port(), request); }

    // Used on both sides: it is the server's limit for a read and the time within which
    // RequestsThatNeedALengthWithoutOneAnswer400AtOnce expects its answers. It must have its value
    // before SetUp starts the server.
    std::chrono::milliseconds read_timeout{300};
    std::unique_ptr<qv::testing::TestDatabase> database;
    std::unique_ptr<qv::testing::TestServer> server;
};

TEST_F(Edge, EveryErrorKindHasOneStatusAndDetail) {
    struct Case {
        const char* name;
        int status;
        // A string for most kinds, a list of entries for a validation error; the JSON type lets
        // both be compared in the same way.
        json detail;
    } cases[] = {
        {"not_found", 404, "Person not found"},
        {"invalid", 400, "Invalid scope"},
        {"unauthorized", 401, "Google refused the credentials"},
        {"forbidden", 403, "Not allowed"},
        {"conflict", 409, "A timer is already running"},
        {"gone", 410, "This link has expired"},
        {"upstream", 502, "The provider answered 500"},
        {"unavailable", 503, "Google is not configured"},
        {"validation", 422, json::array({{{"type", "missing"}, {"loc", {"body", "name"}}, {"msg", "Field required"}}})},
        {"http_error", 418, "Short and stout"},
        {"same_person", 400, "Cannot merge a person with themselves"},
        {"merge_not_found", 404, "Target person not found: x"},
        {"merge_other", 500, "Could not move the e-mails"},
        {"interaction", 404, "Interaction not found"},
        {"tag_duplicate", 400, "A tag with the name 'A' already exists"},
        {"tag_missing", 404, "Tag not found"},
        {"backup_missing", 404, "Backup not found: a.zip"},
        {"backup_settings", 400, "Retention must be between 1 and 36500 days"},
        {"database", 500, "Internal Server Error"},  // causes the program did not word stay in the log
        {"other", 500, "Internal Server Error"},
    };
    for (const auto& c : cases) {
        auto res = http().Get(std::string("/raise/") + c.name);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.name;
        // Comparing the whole body also fails on any extra member beside detail. The additional
        // parentheses keep the commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ(body_json(res), (json{{"detail", c.detail}})) << c.name;
    }
}

TEST_F(Edge, HostNames) {
    struct Case {
        const char* host;
        bool allowed;
    } cases[] = {
        {"localhost", true},
        {"LOCALHOST:8000", true},
        {"app.localhost", true},
        {"a.b.localhost:65535", true},
        {"127.0.0.1", true},
        {"127.0.0.1:51820", true},
        {"127.255.10.3:80", true},
        {"[::1]", true},
        {"[::1]:8000", true},
        {"127.0.0.1.nip.io", false},  // rebinding names that only start like a loopback address
        {"127.evil.com", false},
        {"127.1", false},
        {"127.0.0.256", false},
        {"127.00.0.1", false},
        {"0x7f.0.0.1", false},
        {"128.0.0.1", false},
        {"localhost.attacker.example", false},
        {"attacker.example:8000", false},
        {".localhost", false},
        {"x..localhost", false},
        {"[::2]", false},
        {"[::1", false},
        {"localhost:", false},
        {"localhost:80x", false},
        {"localhost:99999", false},
        {"localhost:80:80", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(web::is_allowed_host(c.host), c.allowed) << "'" << c.host << "'";
    // The configured host of server mode, in any letter case and with a port.
    EXPECT_TRUE(web::is_allowed_host("crm.example.org:8000", {"CRM.example.org"}));
    // The configured host is compared as a whole: a sibling under the same domain is not let in.
    EXPECT_FALSE(web::is_allowed_host("other.example.org", {"crm.example.org"}));
}

// The host decides between 200 and 400, the Origin of a writing request between 200 and 403. The
// DELETE has no route on /write, yet it gets 403 and not 405, which shows that the guard answers
// before a route is looked for.
TEST_F(Edge, TheGuardRefusesMissingHostsAndEmptyOrigins) {
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1.nip.io\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nHost: \r\n\r\n", 400},
        {"POST /write/ok HTTP/1.1\r\nHost: localhost:8000\r\nContent-Length: 0\r\n\r\n", 200},
        {"POST /write/ok HTTP/1.1\r\nHost: localhost:8000\r\nOrigin: http://localhost:8000\r\nContent-Length: "
         "0\r\n\r\n",
         200},
        {"POST /write/ok HTTP/1.1\r\nHost: localhost:8000\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
         403},
        {"DELETE /write/ok HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\n\r\n", 403},
        // A refused request that carries a body is still answered.
        {"POST /write/ok HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 5\r\n\r\nhello", 400},
    };
    for (const auto& c : cases) {
        // Sent over a plain socket, since the HTTP client would add a Host of its own to the
        // requests that lack one.
        const auto answer = raw(c.request);
        EXPECT_EQ(qv::testing::raw_status(answer), c.status) << c.request << "\n" << answer;
    }
}

TEST_F(Edge, AnEmptyOriginIsRefused) {
    // The HTTP parser drops header lines without a value, so this is the
    // guard's own rule, checked on the request it is given.
    const auto guard = web::host_origin_guard();
    httplib::Request req;
    req.method = "POST";
    req.set_header("Host", "localhost:8000");
    // An empty optional means the guard lets the request pass; a value is the refusal to send. A
    // POST without any Origin passes.
    EXPECT_FALSE(guard(req).has_value());
    req.set_header("Origin", "");
    auto answer = guard(req);
    ASSERT_TRUE(answer.has_value());
    // A header that is present but empty is not treated like an absent one.
    EXPECT_EQ(answer->status, 403);
    req.method = "GET";
    // The same empty Origin on a GET: only the method has changed, and the request passes.
    EXPECT_FALSE(guard(req).has_value());
}

TEST_F(Edge, TextInputsMustBeCleanUtf8WithoutNul) {
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        std::string method, target, body, content_type;
        int status;
    } cases[] = {
        {"GET", "/items/%ff", "", "", 422},
        {"GET", "/items/%00", "", "", 422},
        {"GET", "/search?q=caf%C3%A9", "", "", 200},
        {"GET", "/search?q=%00", "", "", 422},
        {"GET", "/search?q=%c3%28", "", "", 422},
        {"GET", "/search?%ff=1", "", "", 422},
        {"GET", "/search?q=%ED%A0%80", "", "", 422},  // an encoded surrogate
        {"POST", "/form", "notes=%ff", form, 422},
        {"POST", "/form", "notes=a%00b", form, 422},
        {"POST", "/form", "n%ffotes=a", form, 422},
        {"POST", "/form", "notes=ok", form, 200},
        {"POST", "/json", "{\"a\": \"\\u0000\"}", "application/json", 422},
        {"POST", "/json", "{\"\\u0000\": 1}", "application/json", 422},
        {"POST", "/json", std::string("{\"a\": \"\xff\"}"), "application/json", 422},
        {"POST", "/json", "{\"a\": \"\\ud800\"}", "application/json", 422},
        {"POST", "/json", "{\"a\": \"caf\\u00e9\"}", "application/json", 200},
    };
    for (const auto& c : cases) {
        auto res = qv::testing::send_request(http(), c.method, c.target, c.body, c.content_type);
        ASSERT_TRUE(res) << c.target;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.target << " " << c.body << " " << res->body;
        // Holds for the refusals too: an error that quoted the bad bytes would itself be invalid
        // text.
        EXPECT_TRUE(core::is_valid_utf8(res->body)) << c.target;
        if (c.status == 422) {
            // A NUL quoted in a JSON answer would be written as this escape, so its absence shows
            // that the input was left out.
            EXPECT_EQ(res->body.find("\\u0000"), std::string::npos) << "the refused text is not echoed";
        }
    }
    // Multipart text fields are checked, file contents are not.
    httplib::MultipartFormDataItems bad_caption = {{"caption", "\xff", "", ""}, {"file", "x", "a.png", "image/png"}};
    EXPECT_EQ(http().Post("/upload", bad_caption)->status, 422);
    // The length of 3 is given because the content holds a NUL, at which a string made from the
    // bare literal would end. The size of 3 in the answer shows that it was not cut on the server
    // either.
    httplib::MultipartFormDataItems binary = {{"caption", "Ann", "", ""},
                                              {"file", std::string("\xff\x00\xfe", 3), "a.png", "image/png"}};
    auto res = http().Post("/upload", binary);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(body_json(res), (json{{"size", 3}, {"caption", "Ann"}}));
}

// Nesting is allowed up to 256 levels: 256 opening brackets pass and 257 are refused, even though
// both bodies are well formed. The media type is compared without regard to letter case or
// parameters, and a missing one is refused with 415.
TEST_F(Edge, JsonRoutesTakeOnlyJsonAndRefuseDeepOrBrokenBodies) {
    struct Case {
        std::string body, content_type;
        int status;
    } cases[] = {
        {"[1, 2]", "application/json", 200},
        {"[1, 2]", "application/json; charset=utf-8", 200},
        {"[1, 2]", "Application/JSON", 200},
        {"[1, 2]", "text/plain", 415},  // what a cross-site form or beacon can send without a preflight
        {"[1, 2]", "application/x-www-form-urlencoded", 415},
        {"[1, 2]", "", 415},
        {"[1, 2", "application/json", 422},
        {"", "application/json", 422},
        {std::string(256, '[') + std::string(256, ']'), "application/json", 200},
        {std::string(257, '[') + std::string(257, ']'), "application/json", 422},
        {std::string(100000, '['), "application/json", 422},
        {std::string(100000, '[') + std::string(100000, ']'), "application/json", 422},
    };
    for (const auto& c : cases) {
        auto res = qv::testing::send_request(http(), "POST", "/json", c.body, c.content_type);
        // Some bodies are up to 200000 characters long, so the messages show only their beginning.
        ASSERT_TRUE(res) << c.body.substr(0, 20);
        EXPECT_EQ(res->status, c.status) << c.content_type << " " << c.body.substr(0, 20);
        // Holds for the body of 100000 brackets as well, so the refusal cannot have quoted it.
        EXPECT_LT(res->body.size(), 300u) << "no input is echoed";
        EXPECT_TRUE(body_json(res).is_object());
    }
}

TEST_F(Edge, LargeOrInvalidInputsAreNotEchoed) {
    auto res = http().Get("/number?n=" + std::string(5000, '7') + "x");
    EXPECT_EQ(res->status, 422);
    // Copies the entry, since the document it is taken from is a temporary that ends with this
    // statement.
    auto detail = body_json(res)["detail"][0];
    EXPECT_EQ(detail["loc"], json::array({"query", "n"}));
    // The value is 5001 characters long and is left out of the entry altogether, whereas the three
    // characters of 12x below come back in full.
    EXPECT_FALSE(detail.contains("input"));
    res = http().Get("/number?n=12x");
    EXPECT_EQ(body_json(res)["detail"][0]["input"], "12x");  // a short one is
}

TEST_F(Edge, BodiesAreLimitedPerRouteAndAnsweredWithADetail) {
    const std::string notes(100 * 1024, 'n');
    auto res = http().Put("/form", "notes=" + notes, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;  // past the 8 KB a form body was once cut at
    EXPECT_EQ(body_json(res)["length"], notes.size());

    std::string ids;
    // Each id adds 41 characters, 5 for "&ids=" and 36 for the UUID. With the 7 of "notes=x" that
    // makes 8207, just past 8192, so a body cut at 8 KB would lose the last id.
    for (int i = 0; i < 200; ++i) ids += "&ids=" + db::Uuid::new_v4().str();
    res = http().Post("/form", "notes=x" + ids, "application/x-www-form-urlencoded");
    EXPECT_EQ(body_json(res)["ids"], 200);

    // Chosen to lie between the two limits: too much for a form route, still accepted by the
    // upload route.
    const std::string two_mb(2 * 1024 * 1024, 'x');
    res = http().Post("/form", "notes=" + two_mb, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(body_json(res), (json{{"detail", "Request body too large"}}));
    // The connection is still good for the next request.
    EXPECT_EQ(http().Get("/health")->status, 200);

    // An upload route takes more.
    httplib::MultipartFormDataItems upload = {{"file", two_mb, "big.png", "image/png"}};
    res = http().Post("/upload", upload);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(body_json(res)["size"], two_mb.size());

    // A chunked body (no length told beforehand) is cut off at the limit.
    res = http().Post(
        "/form",
        [&](size_t offset, httplib::DataSink& sink) {
            // The client calls this again and again with the number of bytes sent so far. As 2 MB
            // is exactly 32 pieces of 64 KB, a write never runs past the end of the string, and
            // done() is called when the offset reaches its size.
            if (offset >= two_mb.size())
                sink.done();
            else
                sink.write(two_mb.data() + offset, 64 * 1024);
            // Returning false would make the client give up the request instead of waiting for the
            // server's answer.
            return true;
        },
        "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
}

TEST_F(Edge, RequestsThatNeedALengthWithoutOneAnswer400AtOnce) {
    // A length must be there, be a plain number, fit the integer range and be unambiguous: 3 and 4
    // together are refused rather than one of them chosen. An explicit 0 is a length like any
    // other.
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nnotes=1",
         400},
        {"PUT /form HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Length: abc\r\n\r\n", 400},
        {"POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
        {"POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"POST /form HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 200},
        {"DELETE /form HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},  // no body, no length needed
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = raw(c.request);
        EXPECT_EQ(qv::testing::raw_status(answer), c.status) << c.request << "\n" << answer;
        // A server that waited for a body would need at least the 300 ms of its read timeout, so a
        // faster answer shows that the head alone decided.
        EXPECT_LT(std::chrono::steady_clock::now() - start, read_timeout) << "answered before any read timed out";
    }
}

TEST_F(Edge, OverlongRequestsEndTheirConnection) {
    // A body smuggled behind a refused request is never read as a request of its own.
    const std::string smuggled = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Two ways to be too long: a path of 2007 characters and, with a short path, a target of 9010
    // characters through its query.
    for (const std::string& target : {"/items/" + std::string(2000, 'a'), "/search?q=" + std::string(9000, 'a')}) {
        qv::testing::RawConnection c(server->port());
        // The announced length is exactly that of the inner request, so those bytes are the body
        // of the POST and nothing else.
        ASSERT_TRUE(c.send("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled));
        const auto answer = c.receive(std::chrono::seconds(5));
        EXPECT_EQ(qv::testing::raw_status(answer), 414) << answer.substr(0, 200);
        // Had the body been taken for a new request, /health would have answered here with a 200.
        EXPECT_EQ(c.receive(std::chrono::seconds(2)), "") << "no second answer";
    }
    // A request head that never ends is cut off instead of growing without bound.
    qv::testing::RawConnection c(server->port());
    c.send("GET /health HTTP/1.1\r\nHost: localhost\r\nX-Pad: ");
    bool sent = true;
    // Sends at most 2.5 MB and stops at the first send that fails, which is how the closed
    // connection shows itself.
    for (int i = 0; i < 40 && sent; ++i) sent = c.send(std::string(64 * 1024, 'x'));
    // Passes if a send failed or if the answer is anything but 200. The receive is tried only when
    // all of it could be sent.
    EXPECT_FALSE(sent && qv::testing::raw_status(c.receive(std::chrono::seconds(2))) == 200);
    EXPECT_EQ(http().Get("/health")->status, 200);
}

TEST_F(Edge, SlowBodiesTimeOutAndNeverHoldTheHealthCheck) {
    // A handful of clients that announce a body and never send it.
    std::vector<std::unique_ptr<qv::testing::RawConnection>> slow;
    // Each client sends 6 of its 1000 announced bytes and then falls silent, which leaves the
    // server waiting for the other 994.
    for (int i = 0; i < 5; ++i) {
        slow.push_back(std::make_unique<qv::testing::RawConnection>(server->port()));
        ASSERT_TRUE(slow.back()->send(
            "POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 1000\r\n\r\nnotes="));
    }
    auto res = http().Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Each of them is answered once its read timed out, and let go.
    for (auto& c : slow) {
        const auto answer = c->receive(std::chrono::seconds(5));
        EXPECT_EQ(qv::testing::raw_status(answer), 400) << answer;
        // The rest of the body could still arrive later and would be read as the start of a
        // request, so the connection cannot be used again.
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    }
    EXPECT_EQ(http().Get("/health")->status, 200);
}

}  // namespace
