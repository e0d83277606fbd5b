// What every page gives the browser beside its own content: the configured
// colour theme, and an HTML error page with a way back when a page load ends
// in an error (scripts and HTMX swaps keep the JSON answer).
#include <gtest/gtest.h>

#include "routers/person_detail.hpp"
#include "routers/persons.hpp"
#include "support/router_test.hpp"
#include "web/templates.hpp"

using namespace qv;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Serves the person list and detail routes, which supply both pages that load and pages that fail.
class BrowserPages : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override {
        app.include(routers::persons_router());
        app.include(routers::person_detail_router());
    }
    void TearDown() override {
        // The theme is set by a free function and not on the application, so the last case's value
        // would otherwise carry over into later tests.
        web::set_page_theme("system");
        RouterTest::TearDown();
    }
};

TEST_P(BrowserPages, EveryPageCarriesTheConfiguredTheme) {
    // "purple" is no known theme and falls back to "system".
    struct Case {
        const char* configured;
        const char* attribute;
    } cases[] = {{"dark", "data-theme=\"dark\""},
                 {"light", "data-theme=\"light\""},
                 {"system", "data-theme=\"system\""},
                 {"purple", "data-theme=\"system\""}};
    for (const auto& c : cases) {
        web::set_page_theme(c.configured);
        for (const char* path : {"/people", "/people/new"}) {
            auto res = http().Get(path);
            ASSERT_EQ(res->status, 200) << path;
            EXPECT_TRUE(contains(res->body, c.attribute)) << c.configured << " " << path;
        }
    }
}

TEST_P(BrowserPages, PageLoadsThatFailGetAnHtmlPage) {
    // The id is well formed but belongs to nobody, so this 404 comes from a matched route, while
    // "/no-such-area" matches none.
    const std::string missing = "/people/" + db::Uuid::new_v4().str();
    // HTML is due only when Accept names text/html and no HX-Request header is present. The third
    // case differs from a page load by that header alone, and the last sets no Accept at all.
    struct Case {
        std::string path;
        httplib::Headers headers;
        bool html;
    } cases[] = {
        {missing, {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}}, true},
        {"/no-such-area", {{"Accept", "text/html"}}, true},
        {missing, {{"Accept", "text/html"}, {"HX-Request", "true"}}, false},  // an HTMX swap
        {missing, {{"Accept", "application/json"}}, false},                   // a script
        {missing, {}, false},
    };
    for (const auto& c : cases) {
        auto res = http().Get(c.path, c.headers);
        ASSERT_EQ(res->status, 404) << c.path;
        const auto type = res->get_header_value("Content-Type");
        if (c.html) {
            EXPECT_TRUE(contains(type, "text/html")) << type;
            EXPECT_TRUE(contains(res->body, "Page not found")) << res->body;
            // The link to the people list is the way back.
            EXPECT_TRUE(contains(res->body, "href=\"/people\"")) << res->body;
        } else {
            EXPECT_TRUE(contains(type, "application/json")) << type << " " << c.path;
            EXPECT_TRUE(contains(res->body, "\"detail\"")) << res->body;
        }
    }
    // A form post keeps its JSON answer too.
    auto post = http().Post(missing + "/delete", httplib::Headers{{"Accept", "text/html"}}, "", "");
    // The request asks for text/html without HX-Request, just like a page load, so the method
    // alone makes the difference.
    EXPECT_TRUE(contains(post->get_header_value("Content-Type"), "application/json"));
}

// TEST_P cases run only once the suite is instantiated with its parameters.
QV_BOTH_DATABASES(BrowserPages);

}  // namespace
