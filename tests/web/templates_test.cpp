/*
 * Checks the template engine through its two stages: the constructor loads a directory of files,
 * then render fills one with a JSON context. One test loads the program's own templates; the
 * others write small files to a temporary directory, which must happen before the Templates object
 * is built.
 */
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "support/test_env.hpp"
#include "web/templates.hpp"

using namespace qv;

namespace {

// Every template of the program parses, and renders with an empty context.
TEST(Templates, EveryProgramTemplateLoadsAndRenders) {
    web::Templates t(core::templates_dir());
    // Without this check an empty directory would pass, since the loop below would run zero times.
    ASSERT_FALSE(t.names().empty());
    for (const auto& name : t.names()) EXPECT_NO_THROW(t.render(name, web::Json::object())) << name;
    EXPECT_TRUE(t.has("dashboard.html"));
}

TEST(Templates, PartialsEscapingAndRawHtml) {
    qv::testing::TempDir dir;
    qv::testing::write_file(dir / "layout/head.html", "<title>{{title}}</title>");
    qv::testing::write_file(
        dir / "page.html",
        "{{> layout/head}}<p>{{name}}</p><div>{{{notes}}}</div>{{#rows}}[{{n}}]{{/rows}}{{^rows}}none{{/rows}}");
    web::Templates t(dir.path());
    web::Json ctx{{"title", "A & B"},
                  {"name", "<script>x</script>"},
                  {"notes", "<b>ok</b>"},
                  {"rows", web::Json::array({{{"n", 1}}, {{"n", 2}}})}};
    // The name works with or without its extension. Two rows give `[1][2]`, and the inverted
    // section stays silent because the array isn't empty.
    EXPECT_EQ(t.render("page", ctx),
              "<title>A &amp; B</title><p>&lt;script&gt;x&lt;/script&gt;</p><div><b>ok</b></div>[1][2]");
    // Missing keys render as empty text, and an empty array selects the inverted section.
    EXPECT_EQ(t.render("page.html", {{"rows", web::Json::array()}}), "<title></title><p></p><div></div>none");
}

TEST(Templates, BrokenTemplateStopsLoadingWithItsName) {
    struct Case {
        const char* file;
        const char* text;
        const char* expect;
    } cases[] = {
        {"bad.html", "{{#open}}never closed", "bad.html"},
        {"loop.html", "{{> loop}}", "loop.html"},
        {"missing.html", "{{> nowhere}}", "nowhere.html"},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case keeps one broken file from failing the next load.
        qv::testing::TempDir dir;
        qv::testing::write_file(dir / c.file, c.text);
        try {
            web::Templates t(dir.path());
            ADD_FAILURE() << c.file << " loaded";
        } catch (const web::TemplateError& e) {
            // For an absent partial the message must name the partial, nowhere.html, not only the
            // page that includes it.
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
    }
}

// Only the keys a template names are handed to it: every way a name can be
// looked up still finds its value, whatever else the context holds.
TEST(Templates, EveryWayOfNamingAKeyStillFindsIt) {
    const web::Json ctx = {
        {"title", "T"},
        {"raw", "<i>r</i>"},
        {"org", {{"name", "Acme"}, {"ref", {{"code", "vc"}, {"unused", "x"}}}, {"unused", {{"deep", 1}}}}},
        {"rows", web::Json::array({{{"n", 1}, {"extra", "no"}}, {{"n", 2}}})},
        {"only_unused", {{"unused", true}}},
        {"empty", web::Json::array()},
        {"unused", web::Json::array({1, 2, 3})}};
    // Lookups climb outwards: in the nested case each of two rows finds org in the outer context,
    // then code under its ref, giving `vcvc`. The only_unused section must still show although its
    // sole key is never named.
    struct Case {
        const char* text;
        const char* expect;
    } cases[] = {
        {"{{#org}}{{name}}/{{title}}{{/org}}", "Acme/T"},  // an outer key from inside a section
        {"{{org.ref.code}}|{{ org.name }}", "vc|Acme"},
        {"{{{raw}}}", "<i>r</i>"},
        {"{{& raw}}|{{{ raw }}}", "<i>r</i>|<i>r</i>"},
        {"{{#rows}}[{{n}}{{title}}]{{/rows}}", "[1T][2T]"},
        {"{{#rows}}{{#org}}{{ref.code}}{{/org}}{{/rows}}", "vcvc"},
        {"{{#only_unused}}shown{{/only_unused}}{{^empty}}none{{/empty}}", "shownnone"},
        {"{{! unused }}{{#rows}}{{.}}{{/rows}}", ""},
        {"{{=<% %>=}}<% title %><%#org%><% name %><%/org%>", "TAcme"},
    };
    for (const auto& c : cases) {
        qv::testing::TempDir dir;
        qv::testing::write_file(dir / "page.html", c.text);
        web::Templates t(dir.path());
        EXPECT_EQ(t.render("page", ctx), c.expect) << c.text;
    }
}

}  // namespace
