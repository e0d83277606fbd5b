/*
 * Checks how help addresses are turned into Markdown documents and rendered as pages, through a
 * real server. Two tests write a small set of documents to a temporary directory and point the
 * application's base directory at it; the last reads the guide that ships with the program. Each
 * test calls `start()` once its documents are in place and then reads pages with `get()`. The base
 * directory is shared by the whole process, so the fixture puts it back after each test.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/paths.hpp"
#include "routers/help.hpp"
#include "support/test_env.hpp"
#include "web/templates.hpp"

using namespace qv;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class HelpRoutes : public ::testing::Test {
protected:
    // Serves the help router over `docs` (the program's templates stay in use).
    void start(const std::filesystem::path& docs_base = {}) {
        // Runs before the base directory changes, so that it still sees the program's own
        // directory.
        qv::testing::install_strict_templates();
        if (!docs_base.empty()) {
            // Remembered for TearDown; it stays empty when the program's own documents are used,
            // and then nothing is restored.
            program_base = core::app_base_dir();
            core::set_app_base_dir(docs_base);
        }
        database = std::make_unique<qv::testing::TestDatabase>(db::Backend::sqlite);
        database->install();
        auto app = std::make_unique<web::Application>();
        app->include(routers::help_router());
        server = std::make_unique<qv::testing::TestServer>(std::move(app));
    }
    void TearDown() override {
        // The server stops first, so no request can run while the base directory is changed back.
        server.reset();
        if (!program_base.empty()) core::set_app_base_dir(program_base);
    }
    // Checks the status itself and returns the body even on a mismatch, so the caller's checks can
    // still show what came back.
    std::string get(const std::string& path, int status = 200) {
        auto res = server->client().Get(path);
        if (!res) {
            ADD_FAILURE() << path << ": no answer";
            return "";
        }
        EXPECT_EQ(res->status, status) << path;
        return res->body;
    }
    std::unique_ptr<qv::testing::TestDatabase> database;
    std::unique_ptr<qv::testing::TestServer> server;
    std::filesystem::path program_base;
};

// The title comes from the first level-one heading, so faq.md is "Questions" although "Setup"
// stands above it; a document without one is titled "Help". Addresses that climb out of the
// documents or start at the root get the index instead.
TEST_F(HelpRoutes, AddressesChooseTheDocument) {
    qv::testing::TempDir base;
    auto docs = base / "docs/user";
    qv::testing::write_file(docs / "README.md", "# The index\n\nStart here.\n");
    qv::testing::write_file(docs / "faq.md", "## Setup\n\n# Questions\n\nAsk away.\n");
    qv::testing::write_file(docs / "guide/intro.md", "# Intro\n");
    qv::testing::write_file(docs / "plain.md", "No heading at all.\n");
    qv::testing::write_file(base / "config.md", "# Outside\n");
    start(base.path());

    struct Case {
        const char* path;
        const char* expect;  // the page's title, or the document the not-found page names
        bool found;
    } cases[] = {
        {"/help", "The index", true},
        {"/help/README", "The index", true},
        {"/help/faq", "Questions", true},
        {"/help/faq.md", "Questions", true},
        {"/help/guide/intro", "Intro", true},
        {"/help/plain", "Help", true},
        {"/help/../config", "The index", true},
        {"/help/%2e%2e/config", "The index", true},
        {"/help//etc/passwd", "The index", true},
        {"/help/guide/../../config", "The index", true},
        {"/help/", ".md", false},
        {"/help/nope", "nope.md", false},
        {"/help/guide", "guide.md", false},
        {"/help/%3Cb%3Ex", "&lt;b&gt;x.md", false},
    };
    for (const auto& c : cases) {
        // The default status of 200 applies to the not-found page too, so only the text tells the
        // two apart.
        auto body = get(c.path);
        if (c.found) {
            EXPECT_TRUE(contains(body, std::string("<title>") + c.expect + "</title>")) << c.path << "\n" << body;
            EXPECT_FALSE(contains(body, "Page not found")) << c.path;
        } else {
            EXPECT_TRUE(contains(body, "Page not found")) << c.path;
            // The name is escaped: %3Cb%3Ex is shown as &lt;b&gt;x.md.
            EXPECT_TRUE(contains(body, std::string("<code>") + c.expect + "</code>")) << c.path << "\n" << body;
        }
    }
    EXPECT_EQ(get("/help/faq"), get("/help/faq.md"));
    EXPECT_TRUE(contains(get("/help/faq"), "<h1 id=\"questions\">Questions</h1>"));
}

// The byte E9 is an accented letter in Latin-1 but is not valid UTF-8 when a newline follows. Only
// that document fails; the index still opens afterwards.
TEST_F(HelpRoutes, ADocumentThatIsNotUtf8FailsTheRequest) {
    qv::testing::TempDir base;
    qv::testing::write_file(base / "docs/user/README.md", "# Index\n");
    qv::testing::write_file(base / "docs/user/old.md", "# Caf\xe9\n");
    start(base.path());
    get("/help/old", 500);
    get("/help", 200);
}

// The guide as a user reads it: the index shows its table of pages, and
// every page it links to opens with anchored headings.
TEST_F(HelpRoutes, ShippedGuideReadsThroughTheServer) {
    // Without an argument the base directory stays as it is, so the shipped guide is served.
    start();
    auto index = get("/help");
    EXPECT_TRUE(contains(index, "<title>Quorvella user guide</title>"));
    EXPECT_TRUE(contains(index, "<table>"));
    EXPECT_TRUE(contains(index, "<h2 id=\"contents\">Contents</h2>"));
    // The capture stops at a quote or a hash, so a link to a section, such as /help/faq#setup, is
    // fetched as /help/faq.
    static const std::regex link(R"re(href="(/help/[^"#]+)")re");
    int pages = 0;
    // The iterator refers to both the text and the expression, so `index` must not change and
    // `link` must live on while the loop runs.
    for (auto it = std::sregex_iterator(index.begin(), index.end(), link); it != std::sregex_iterator();
         ++it, ++pages) {
        auto body = get((*it)[1].str());
        EXPECT_FALSE(contains(body, "Page not found")) << (*it)[1];
        EXPECT_TRUE(contains(body, "<nav class=\"toc\">")) << (*it)[1];
        EXPECT_TRUE(std::regex_search(body, std::regex(R"(<h2 id="[a-z0-9-]+">)"))) << (*it)[1];
    }
    // Guards against an index without links, for which the loop would check nothing. A page linked
    // twice counts twice.
    EXPECT_GE(pages, 7);
    EXPECT_TRUE(contains(get("/help/getting-started"), "<pre><code>")) << "the data folder layout is a code block";
}

}  // namespace
