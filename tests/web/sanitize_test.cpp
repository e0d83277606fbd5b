/*
 * Pins the exact output of the HTML sanitizer and the verdicts of the web link check. The first
 * test runs a table of input and output pairs, so a change in attribute order or escaping also
 * fails. The second checks single strings.
 */
#include <gtest/gtest.h>

#include "web/sanitize.hpp"

using qv::web::sanitize_html;

// An unknown tag such as custom-tag goes but its text stays, while script, style, iframe and svg
// lose their content too. A `<` before a space is text, yet `<unclosed` swallows the rest.
TEST(Sanitize, KeepsFormattingAndDropsEverythingActive) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"<p>Met at <b>SuperReturn</b><br>follow up</p>", "<p>Met at <b>SuperReturn</b><br>follow up</p>"},
        {"<script>alert(1)</script>hello", "hello"},
        {"<img src=x onerror=alert(1)>text", "text"},
        {"<p onclick=\"steal()\" style=\"x\">para</p>", "<p>para</p>"},
        {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
        {"<a href=\" JaVaScRiPt:alert(1)\">x</a>", "<a>x</a>"},
        {"<a href=\"https://example.com/?a=1&b=2\" target=_blank>site</a>",
         "<a href=\"https://example.com/?a=1&amp;b=2\" rel=\"noopener noreferrer\">site</a>"},
        {"<a href=\"mailto:ann@example.com\">mail</a>",
         "<a href=\"mailto:ann@example.com\" rel=\"noopener noreferrer\">mail</a>"},
        {"<custom-tag>inner <em>text</em></custom-tag>", "inner <em>text</em>"},
        {"<style>body{}</style><iframe src=x>in</iframe>ok", "ok"},
        {"plain & <unclosed", "plain &amp; "},
        {"Tom said \"hi\" 5 < 6", "Tom said &quot;hi&quot; 5 &lt; 6"},
        {"<!-- secret -->visible", "visible"},
        {"<svg><script>x</script></svg>after", "after"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_html(c.in), c.out) << c.in;
}

TEST(Sanitize, WebLinks) {
    EXPECT_TRUE(qv::web::is_web_link("https://linkedin.com/in/ann"));
    // Leading space and upper case don't matter, but a scheme is required.
    EXPECT_TRUE(qv::web::is_web_link(" HTTP://x"));
    EXPECT_FALSE(qv::web::is_web_link("javascript:alert(1)"));
    EXPECT_FALSE(qv::web::is_web_link("linkedin.com/in/ann"));
    EXPECT_FALSE(qv::web::is_web_link(""));
}
