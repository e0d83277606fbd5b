/*
 * Checks how a request finds its handler and how its path, query and form values reach it. Most
 * tests send real requests to a small application of three routers, whose handlers answer with the
 * values they were given; the order in which routes and routers are added is part of what is
 * tested. RouteMatching needs no server and asks the application directly which route it would
 * take. The last tests cover rollback after an error, work done after the answer, redirects and
 * the refusal of foreign hosts and origins.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "support/test_env.hpp"
#include "web/server.hpp"

using namespace qv;

namespace {

class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        database = std::make_unique<qv::testing::TestDatabase>(db::Backend::sqlite);
        {
            auto s = database->session();
            s.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
            s.commit();
        }
        database->install();
        auto app = std::make_unique<web::Application>();
        app->use(web::host_origin_guard());
        web::Router r("/items");
        r.get("/special", [](web::Request&, db::Session&) { return web::text("special"); });
        // Added before "/{name}", which has the same shape of one parameter; the order decides
        // which of the two gets a segment that is no fixed word.
        r.get("/{item_id:uuid}",
              [](web::Request& q, db::Session&) { return web::text("item " + q.path_uuid("item_id").str()); });
        r.get("/{name}", [](web::Request& q, db::Session&) { return web::text("name " + q.path_param("name")); });
        r.post("/{item_id:uuid}", [](web::Request&, db::Session&) { return web::text("posted"); });
        r.get("/by-number/{n:int}",
              [](web::Request& q, db::Session&) { return web::text(std::to_string(q.path_int("n"))); });
        web::Router other("/items");
        other.get("/special", [](web::Request&, db::Session&) { return web::text("second router"); });
        web::Router misc;
        misc.get("/echo/{text}", [](web::Request& q, db::Session&) { return web::text(q.path_param("text")); });
        misc.get("/page", [](web::Request& q, db::Session&) {
            // The arguments after the name are the default, the lowest and the highest value, so
            // per_page is 20 when absent and may run from 1 to 250, while page has no upper bound.
            return web::json({{"page", q.query_int("page", 1, 1)}, {"per_page", q.query_int("per_page", 20, 1, 250)}});
        });
        misc.get("/ids", [](web::Request& q, db::Session&) {
            // x and y are dereferenced without a check, so a request to this route has to carry
            // both. query_all gives the repeated values in the order they were sent.
            return web::json({{"id", q.query_all("id")}, {"x", *q.query("x")}, {"y", *q.query("y")}});
        });
        misc.post("/form", [](web::Request& q, db::Session&) {
            // The marker text tells an absent field from one with a value: "name=" comes back as
            // <absent>, so an empty field counts as absent.
            return web::json({{"name", q.form("name").value_or("<absent>")},
                              {"active", q.form_bool("active").value_or(false)},
                              {"flag", q.form_flag("flag")}});
        });
        misc.post("/fail", [](web::Request&, db::Session& db) -> web::Response {
            // The write itself succeeds, so only the rollback after the exception can remove it.
            db.exec("INSERT INTO notes (body) VALUES ('never committed')");
            throw std::runtime_error("boom");
        });
        // The callback writes to the fixture, so a test that posts here must drain the background
        // work before it ends.
        misc.post("/later",
                  [this](web::Request&, db::Session&) { return web::text("queued").after([this] { ran = true; }); });
        misc.get("/go", [](web::Request&, db::Session&) {
            return web::redirect(web::with_query("/next", {{"message", "Saved & done: 100%"}}));
        });
        // Across routers this order counts: "/items/special" is in the first two, and the first
        // one included answers.
        app->include(r);
        app->include(other);
        app->include(misc);
        server = std::make_unique<qv::testing::TestServer>(std::move(app));
    }
    std::unique_ptr<qv::testing::TestDatabase> database;
    std::unique_ptr<qv::testing::TestServer> server;
    // Atomic because the server's background work may set it on another thread than the one that
    // reads it in the test.
    std::atomic<bool> ran{false};
};

// The UUID is sent in capitals and comes back in small letters, so the handler gets the parsed
// value and not the segment. In a%2541 one decoding turns %25 into % and leaves a%41; a second
// would make it aA.
TEST_F(Routing, FirstRegisteredShapeAnswers) {
    struct Case {
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"/items/special", 200, "special"},  // the fixed segment beats the parameters; the second router never answers
        {"/items/9F8B1C2E-1D2A-4B3C-8D4E-5F6A7B8C9D0E", 200, "item 9f8b1c2e-1d2a-4b3c-8d4e-5f6a7b8c9d0e"},
        {"/items/by-number/42", 200, "42"},
        {"/echo/a%2541", 200, "a%41"},  // decoded once, never twice
        {"/nothing/here", 404, R"({"detail":"Not Found"})"},
    };
    for (const auto& c : cases) {
        auto res = server->client().Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(res->body, c.body) << c.path;
    }
}

// Within one router the more specific of two routes that both match answers,
// whatever the order they were added in; across routers the first router
// answers. Each pair is added to one router in both orders, then to two
// routers with the losing route in the first.
TEST(RouteMatching, FixedSegmentsBeatParametersWithinOneRouter) {
    struct Route {
        const char* method;
        const char* pattern;
    };
    struct Case {
        Route a, b;
        // The method of the request, which may differ from that of the routes: a HEAD request is
        // matched by a GET route, and the expected text then names GET.
        const char* method;
        const char* path;
        char winner;  // 'a' or 'b'
    } cases[] = {
        {{"DELETE", "/settings/sync/archive/delete-all"},
         {"DELETE", "/settings/sync/archive/{contact_id:uuid}"},
         "DELETE",
         "/settings/sync/archive/delete-all",
         'a'},
        {{"DELETE", "/settings/sync/archive/delete-all"},
         {"DELETE", "/settings/sync/archive/{contact_id:uuid}"},
         "DELETE",
         "/settings/sync/archive/9f8b1c2e-1d2a-4b3c-8d4e-5f6a7b8c9d0e",
         'b'},
        {{"POST", "/settings/ai/prompts/reorder"},
         {"POST", "/settings/ai/prompts/{prompt_id}"},
         "POST",
         "/settings/ai/prompts/reorder",
         'a'},
        {{"GET", "/tags/subcategories"}, {"GET", "/tags/{tag_id:uuid}"}, "HEAD", "/tags/subcategories", 'a'},
        // The first segment where the two differ decides.
        {{"GET", "/lists/{list_id}/tasks"}, {"GET", "/lists/{list_id}/{task_id}"}, "GET", "/lists/7/tasks", 'a'},
        {{"GET", "/x/{first}/b"}, {"GET", "/x/a/{second}"}, "GET", "/x/a/b", 'b'},
        // The rest of the path is the least specific of all.
        {{"GET", "/help/{doc:path}"}, {"GET", "/help/{name}"}, "GET", "/help/index", 'b'},
        {{"GET", "/help/{doc:path}"}, {"GET", "/help/guide/start"}, "GET", "/help/guide/start", 'b'},
        // A fixed route of another method takes nothing from a parameter route of this one.
        {{"POST", "/items/special"}, {"GET", "/items/{name}"}, "GET", "/items/special", 'b'},
    };
    auto handler = [](web::Request&, db::Session&) { return web::text(""); };
    // Turns a match into text so that a failed comparison shows which route was taken; a null
    // route means that nothing matched.
    auto winner = [](const web::RouteMatch& m) {
        return m.route ? m.route->method + " " + m.route->pattern : std::string("none");
    };
    for (const auto& c : cases) {
        const Route& win = c.winner == 'a' ? c.a : c.b;
        const Route& lose = c.winner == 'a' ? c.b : c.a;
        const std::string expected = std::string(win.method) + " " + win.pattern;
        const std::string label = std::string(c.method) + " " + c.path + " (" + c.a.pattern + " | " + c.b.pattern + ")";
        for (bool loser_first : {true, false}) {
            web::Application app;
            web::Router r;
            // Both arrays hold pointers to the routes of the case, so the two orders have the same
            // type and nothing is copied.
            for (const Route* x : loser_first ? std::array{&lose, &win} : std::array{&win, &lose})
                r.add(x->method, x->pattern, handler);
            app.include(r);
            EXPECT_EQ(winner(app.match(c.method, c.path)), expected) << label << (loser_first ? ", loser first" : "");
        }
        // Two routers: the first one with a route of the method and shape answers.
        web::Application alone, app;
        web::Router first, second;
        first.add(lose.method, lose.pattern, handler);
        second.add(win.method, win.pattern, handler);
        alone.include(first);
        app.include(first);
        app.include(second);
        // Whether the losing route alone would match decides the expectation. For the path ending
        // in a UUID the loser "delete-all" does not fit, so the second router answers; for the
        // path "delete-all" the UUID route in the first router fits by its shape and wins,
        // although the fixed route is more specific.
        const bool loser_fits = alone.match(c.method, c.path).route != nullptr;
        EXPECT_EQ(winner(app.match(c.method, c.path)),
                  loser_fits ? std::string(lose.method) + " " + lose.pattern : expected)
            << label << ", two routers";
    }
}

TEST_F(Routing, WrongParameterTypeIs422AndNeverFallsThrough) {
    // "/items/{item_id:uuid}" matches the shape first, so "/items/{name}" is never tried.
    auto res = server->client().Get("/items/not-a-uuid");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    auto detail = nlohmann::json::parse(res->body)["detail"][0];
    // The place names the source and the parameter as written in the pattern, not the value that
    // was refused.
    EXPECT_EQ(detail["loc"], nlohmann::json::array({"path", "item_id"}));
    res = server->client().Get("/items/by-number/x1");
    EXPECT_EQ(res->status, 422);
}

TEST_F(Routing, OtherMethodIs405AndHeadIsGetWithoutBody) {
    auto res = server->client().Delete("/items/special");
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->body, R"({"detail":"Method Not Allowed"})");
    // No HEAD route is registered; the GET route answers with its status, and the body "special"
    // is left out.
    res = server->client().Head("/items/special");
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body.empty());
}

TEST_F(Routing, QueryBoundsNameTheField) {
    // 250 is the highest value allowed and still passes; 251 in the list below is the first one
    // refused.
    auto res = server->client().Get("/page?page=3&per_page=250");
    EXPECT_EQ(res->body, R"({"page":3,"per_page":250})");
    for (const char* bad : {"/page?per_page=251", "/page?per_page=0", "/page?per_page=ten", "/page?page=0"}) {
        res = server->client().Get(bad);
        EXPECT_EQ(res->status, 422) << bad;
        auto loc = nlohmann::json::parse(res->body)["detail"][0]["loc"];
        EXPECT_EQ(loc[0], "query") << bad;
    }
    // %2B stands for a plus sign. Decoded a second time, that plus would turn into a space and x
    // would read "1 1".
    res = server->client().Get("/ids?id=a&id=b&id=a&x=1%2B1&y=a%20b");
    EXPECT_EQ(res->body, R"({"id":["a","b","a"],"x":"1+1","y":"a b"})");  // repeats kept, decoded once
    res = server->client().Get("/page?per_page=");
    EXPECT_EQ(res->body, R"({"page":1,"per_page":20})");  // empty counts as absent
}

TEST_F(Routing, FormFieldsFollowTheFormRules) {
    // The two readers differ: form_bool takes YES, 1 and off and refuses a word like "maybe",
    // while form_flag takes "true" exactly, so "True" is simply false and no error. A null answer
    // means that only the status is checked.
    struct Case {
        const char* body;
        int status;
        const char* answer;
    } cases[] = {
        {"name=&active=YES&flag=true", 200, R"({"name":"<absent>","active":true,"flag":true})"},
        {"name=Ann&active=off&flag=True", 200, R"({"name":"Ann","active":false,"flag":false})"},
        {"name=A%26B&active=1", 200, R"({"name":"A&B","active":true,"flag":false})"},
        {"active=maybe", 422, nullptr},
    };
    for (const auto& c : cases) {
        auto res = server->client().Post("/form", c.body, "application/x-www-form-urlencoded");
        EXPECT_EQ(res->status, c.status) << c.body;
        if (c.answer) {
            EXPECT_EQ(res->body, c.answer) << c.body;
        }
    }
}

TEST_F(Routing, HandlerErrorIs500AndItsWritesAreRolledBack) {
    auto res = server->client().Post("/fail", "", "text/plain");
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, R"({"detail":"Internal Server Error"})");
    // A new session, so a row left uncommitted by the handler would not be counted as stored.
    auto s = db::get_db();
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM notes"), 0);
}

TEST_F(Routing, BackgroundWorkRunsAfterTheAnswer) {
    auto res = server->client().Post("/later", "", "text/plain");
    EXPECT_EQ(res->body, "queued");
    // The answer is sent before the work runs, so without this wait the flag could still be false
    // when it is read.
    server->drain_background();
    EXPECT_TRUE(ran);
}

TEST_F(Routing, RedirectQueryValuesAreEncoded) {
    auto res = server->client().Get("/go");
    EXPECT_EQ(res->status, 303);
    // httplib's client hands the Location header back decoded.
    EXPECT_EQ(res->get_header_value("Location"), "/next?message=Saved & done: 100%");
    // The encoded text is checked on the function itself. A target that already has a query gets
    // its first pair added with "&" instead of "?", and the "=" inside a value becomes %3D so that
    // it cannot be taken for a separator.
    EXPECT_EQ(web::with_query("/next?a=1", {{"message", "Saved & done: 100%"}, {"error", "x=y"}}),
              "/next?a=1&message=Saved%20%26%20done%3A%20100%25&error=x%3Dy");
}

TEST_F(Routing, ForeignHostsAndCrossSitePostsAreRefused) {
    struct Case {
        const char* method;
        const char* host;
        // Null sends no Origin header at all, which is different from the text "null" that is
        // refused below.
        const char* origin;
        int status;
    } cases[] = {
        {"GET", "localhost:8000", nullptr, 200},
        {"GET", "127.0.0.1:51820", nullptr, 200},
        {"GET", "[::1]:8000", nullptr, 200},
        {"GET", "attacker.example:8000", nullptr, 400},  // DNS rebinding
        {"GET", "localhost.attacker.example", nullptr, 400},
        {"POST", "localhost:8000", "http://localhost:8000", 200},
        {"POST", "localhost:8000", "https://evil.example", 403},
        {"POST", "localhost:8000", "null", 403},
        {"POST", "localhost:8000", nullptr, 200},  // same-origin forms from older browsers
    };
    for (const auto& c : cases) {
        httplib::Headers h{{"Host", c.host}};
        if (c.origin) h.emplace("Origin", c.origin);
        // The POST goes to /later because that route needs no form and writes nothing to the
        // database.
        auto res = std::string(c.method) == "GET" ? server->client().Get("/items/special", h)
                                                  : server->client().Post("/later", h, "", "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.host << " " << (c.origin ? c.origin : "-");
    }
    // The accepted posts have queued callbacks that set a member of the fixture, so they must be
    // finished before it is destroyed.
    server->drain_background();
}

}  // namespace
