/*
 * Checks the help pages from the requested path to the finished HTML. The HelpDocument tests call
 * free functions on literal input: one turns a path into a file name, one turns Markdown into a
 * title and content, and two more make heading ids and check UTF-8. The HelpService tests add the
 * file system, first with a temporary folder that holds files to refuse, then with the guide that
 * ships with the program. There the halves meet: links found in rendered pages go through the path
 * function and back into the service.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/paths.hpp"
#include "services/help.hpp"
#include "support/test_env.hpp"

using namespace qv;
using services::markdown_page;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A path gets .md unless it already ends in it; an absolute path, one with two dots in a row or
// one with a NUL byte gives the index instead. Two dots count even inside a name, as in
// notes..old. The empty path becomes .md, not the index, and render() finds no such page. The NUL
// case passes its length, 7, since a plain literal would end at faq and test nothing new.
TEST(HelpDocument, ChoosesTheDocumentForAnAddressPath) {
    struct Case {
        std::string path, expect;
    } cases[] = {
        {"faq", "faq.md"},
        {"faq.md", "faq.md"},
        {"guide/intro", "guide/intro.md"},
        {"", ".md"},
        {"../config", "README.md"},
        {"/etc/passwd", "README.md"},
        {"guide/../../secret", "README.md"},
        {"notes..old", "README.md"},
        {std::string("faq\0.md", 7), "README.md"},
        {"README", "README.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(services::choose_help_document(c.path), c.expect) << c.path;
}

// A level-one heading wins wherever it stands: Guide is taken although Setup comes before it at
// level two. Inline marks are dropped from the title, and without such a heading it is Help.
TEST(HelpDocument, TitleIsTheFirstLevelOneHeading) {
    struct Case {
        const char* markdown;
        const char* title;
    } cases[] = {
        {"## Setup\n\nFirst steps.\n\n# Guide\n\n# Later\n", "Guide"},
        {"## Only a section\n\ntext\n", "Help"},
        {"", "Help"},
        {"#   Spaced out   \n", "Spaced out"},
        {"Underlined\n==========\n", "Underlined"},
        {"# Using `quorvella` *today*\n", "Using quorvella today"},
        // A shell comment in a code block is no heading.
        {"```\n# not a title\n```\n\n# Real\n", "Real"},
    };
    for (const auto& c : cases) EXPECT_EQ(markdown_page(c.markdown).title, c.title) << c.markdown;
}

TEST(HelpDocument, HeadingSlugs) {
    struct Case {
        const char* text;
        const char* slug;
    } cases[] = {
        {"Getting started", "getting-started"},
        {"Backups & restore", "backups-restore"},
        {"Is my data sent anywhere?", "is-my-data-sent-anywhere"},
        {"  Lots   of - space ", "lots-of-space"},
        {"snake_case and 2024", "snake_case-and-2024"},
        {"Café au lait", "café-au-lait"},
        {"???", "section"},
    };
    for (const auto& c : cases) EXPECT_EQ(services::heading_slug(c.text), c.slug) << c.text;
}

TEST(HelpDocument, EveryHeadingGetsAUniqueId) {
    auto html = markdown_page(
                    "# Guide\n\n## Intro\n\ntext `<h2>` text\n\n## Intro\n\n> ### Quoted\n\n- ## In a list\n\n"
                    "## Intro\n")
                    .content;
    // The id part is optional in the pattern, so a heading without an id still matches and adds an
    // empty string, which fails the comparison; a stricter pattern would pass over it unseen.
    std::regex heading(R"re(<h([1-6])( id="([^"]*)")?>)re");
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), heading); it != std::sregex_iterator(); ++it)
        ids.push_back((*it)[3].str());
    // Repeats are numbered in document order from the second on, also when quoted and list
    // headings stand between them.
    EXPECT_EQ(ids, (std::vector<std::string>{"guide", "intro", "intro-1", "quoted", "in-a-list", "intro-2"})) << html;
    EXPECT_TRUE(contains(html, "<code>&lt;h2&gt;</code>")) << html;
}

// The contents list takes levels two and three and leaves out one and four. Its targets follow the
// heading slugs, so "One & two" links to #one-two while the link text keeps the escaped ampersand.
TEST(HelpDocument, ContentsListLinksTheSections) {
    auto html = markdown_page(
                    "# Guide\n\n[TOC]\n\n## One & two\n\n### Deeper\n\n#### Too deep\n\n## Last\n\n"
                    "```\n[TOC]\n```\n")
                    .content;
    EXPECT_TRUE(contains(html, "<nav class=\"toc\">")) << html;
    EXPECT_TRUE(contains(html, "<a href=\"#one-two\">One &amp; two</a>")) << html;
    EXPECT_TRUE(contains(html, "<li class=\"toc-level-3\"><a href=\"#deeper\">Deeper</a>")) << html;
    EXPECT_TRUE(contains(html, "<a href=\"#last\">Last</a>")) << html;
    EXPECT_FALSE(contains(html, "href=\"#too-deep\"")) << html;
    EXPECT_FALSE(contains(html, "href=\"#guide\"")) << html;
    EXPECT_TRUE(contains(html, "<pre><code>[TOC]\n</code></pre>")) << html;  // a code block stays as written
}

TEST(HelpDocument, TablesCodeAndGithubExtensions) {
    auto html = markdown_page(
                    "| Name | Role |\n|---|:---:|\n| Ada | *Founder* |\n\n"
                    "```cpp\nif (a < b && c) {}\n```\n\n"
                    "~~old~~ new, see https://example.com/x\n")
                    .content;
    EXPECT_TRUE(contains(html, "<table>")) << html;
    // The first column has no alignment mark, so its cells carry no attribute; the :---: of the
    // second gives align="center".
    EXPECT_TRUE(contains(html, "<th>Name</th>")) << html;
    EXPECT_TRUE(contains(html, "<td align=\"center\"><em>Founder</em></td>")) << html;
    EXPECT_TRUE(contains(html, "<pre><code class=\"language-cpp\">if (a &lt; b &amp;&amp; c) {}\n</code></pre>"))
        << html;
    EXPECT_TRUE(contains(html, "<del>old</del>")) << html;
    EXPECT_TRUE(contains(html, "<a href=\"https://example.com/x\">https://example.com/x</a>")) << html;
}

TEST(HelpDocument, RawHtmlAndScriptLinksAreLeftOut) {
    auto html = markdown_page(
                    "<script>alert(1)</script>\n\nSome <b onclick=\"x()\">bold</b> text.\n\n"
                    "[click](javascript:alert(1)) and <img src=x onerror=alert(1)>\n\n"
                    "## Title <script>bad()</script>\n")
                    .content;
    EXPECT_FALSE(contains(html, "<script")) << html;
    EXPECT_FALSE(contains(html, "onclick")) << html;
    EXPECT_FALSE(contains(html, "<img")) << html;
    EXPECT_FALSE(contains(html, "javascript:")) << html;
    // The tags go but the text between them stays, so the heading reads "Title bad()" and its slug
    // is title-bad.
    EXPECT_TRUE(contains(html, "<h2 id=\"title-bad\">")) << html;
}

// How the last bad sequences would decode: C0 AF spells the slash, U+002F, in two bytes where one
// is enough; ED A0 80 is U+D800; F4 90 80 80 is U+110000, one past the last code point.
TEST(HelpDocument, Utf8Check) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"caf\xe9", false},  // Latin-1
        {"\xc3", false},
        {"\xc0\xaf", false},          // truncated, overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(services::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(HelpService, ReadsOnlyRegularFilesInsideTheFolder) {
    qv::testing::TempDir root;
    auto docs = root / "docs";
    qv::testing::write_file(docs / "README.md", "# Index\n");
    qv::testing::write_file(docs / "guide/intro.md", "# Intro\n\nWelcome.\n");
    // A real file just outside the folder, so ../secret.md must be refused for where it lies and
    // not because nothing is there.
    qv::testing::write_file(root / "secret.md", "# Secret\n");
    // A folder named like a page: it exists but is no regular file.
    std::filesystem::create_directories(docs / "folder.md");
    qv::testing::write_file(docs / "latin1.md", "# Caf\xe9\n");
    services::HelpService help(docs);

    auto intro = help.render("guide/intro.md");
    ASSERT_TRUE(intro);
    EXPECT_EQ(intro->title, "Intro");
    EXPECT_TRUE(contains(intro->content, "<p>Welcome.</p>"));
    // These names do not pass through choose_help_document, so render() has to refuse them itself.
    // It answers with an empty result, while a file that exists but is not UTF-8 throws.
    for (const char* missing :
         {"nope.md", ".md", "folder.md", "../secret.md", "guide/../../secret.md", "", "/etc/passwd"})
        EXPECT_FALSE(help.render(missing)) << missing;
    EXPECT_THROW(help.render("latin1.md"), services::HelpDocumentError);
}

// The guide that ships with the program: every page has a title, and every
// link between pages names a page that exists.
TEST(HelpService, ShippedGuideIsComplete) {
    services::HelpService help(core::user_docs_dir());
    auto index = help.render(services::kHelpIndex);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->title, "Quorvella user guide");
    std::set<std::string> linked;
    // The listing does not descend and each entry must render, so a subfolder put here would fail
    // the test.
    for (const auto& entry : std::filesystem::directory_iterator(core::user_docs_dir())) {
        auto name = entry.path().filename().string();
        auto page = help.render(name);
        ASSERT_TRUE(page) << name;
        // Catches a page without a level-one heading, which would get the fallback title.
        EXPECT_NE(page->title, "Help") << name;
        // The capture stops at a quote or #, so a link to /help/faq#top yields faq, and then
        // faq.md.
        static const std::regex link(R"(href="/help/([^"#]*))");
        for (auto it = std::sregex_iterator(page->content.begin(), page->content.end(), link);
             it != std::sregex_iterator(); ++it) {
            auto target = services::choose_help_document((*it)[1].str());
            EXPECT_TRUE(help.render(target)) << name << " links to " << target;
            linked.insert(target);
        }
    }
    // The set holds names after choose_help_document, hence the .md here. A page's link to itself
    // counts too.
    for (const char* page : {"getting-started.md", "people.md", "organizations.md", "tags.md", "import.md",
                             "backups.md", "faq.md", "google.md"})
        EXPECT_TRUE(linked.count(page)) << page << " is linked from nowhere";
}

}  // namespace
