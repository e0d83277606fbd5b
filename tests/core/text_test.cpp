/*
 * Pins the text helpers to exact results for fixed inputs: trimming and splitting, case, UTF-8
 * checks and cuts, and URL and HTML escaping. The tests call free functions and share no state, so
 * their order does not matter. Non-ASCII input is spelled as bytes, and a literal is broken where
 * a hex digit follows an escape, because \x would swallow that letter too.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace qv::core {
namespace {

TEST(Text, TrimAndSplit) {
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim_to_opt("   "), std::nullopt);
    EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split("a,,b", ',', false), (std::vector<std::string>{"a", "b"}));
    // Each character of the second argument separates on its own, and a piece that is empty after
    // trimming, as between the two commas, is dropped.
    EXPECT_EQ(split_trimmed(" a; b ,, c ", ",;"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_TRUE(iequals_ascii("HTTPS://", "https://"));
    EXPECT_TRUE(istarts_with_ascii("HTTPS://x.com", "https://"));
}

// A digit or an apostrophe ends a word, so "2nd" gives "2Nd". The bytes of ü do not: the r after
// them stays small.
TEST(Text, TitleCase) {
    struct Case {
        const char* text;
        const char* title;
    } cases[] = {{"home", "Home"},
                 {"WORK", "Work"},
                 {"o'NEIL-smith", "O'Neil-Smith"},
                 {"2nd floor", "2Nd Floor"},
                 {"b\xC3\xBCro", "B\xC3\xBCro"},
                 {"", ""},
                 {"  two  words ", "  Two  Words "}};
    for (const auto& c : cases) EXPECT_EQ(title_case(c.text), c.title) << c.text;
}

TEST(Text, Utf8Validity) {
    struct Case {
        // A std::string, not a pointer, so that the row with a NUL keeps all three bytes.
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},
        {"Z\xC3\xB6"
         "e",
         true},                          // Zöe
        {"\xF0\x9F\x98\x80", true},      // emoji
        {"\xFF", false},                 // never valid
        {"\xC0\xAF", false},             // overlong '/'
        {"\xE0\x80\xAF", false},         // overlong
        {"\xED\xA0\x80", false},         // surrogate
        {"\xF4\x90\x80\x80", false},     // past U+10FFFF
        {"\xC3", false},                 // cut short
        {std::string("a\0b", 3), true},  // valid UTF-8 ...
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_FALSE(is_clean_text(std::string("a\0b", 3)));  // ... but no clean text
    EXPECT_EQ(replace_invalid_utf8("a\xFF"
                                   "b"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Text, CodePointLengthAndTruncation) {
    // Seven bytes but four code points; cuts count code points, so keeping two from the front
    // leaves four bytes and two from the end three.
    EXPECT_EQ(utf8_length("\xC5\x81\xC3\xB3"
                          "d\xC5\xBA"),
              4u);  // Łódź
    EXPECT_EQ(utf8_truncate("\xC5\x81\xC3\xB3"
                            "d\xC5\xBA",
                            2),
              "\xC5\x81\xC3\xB3");
    EXPECT_EQ(utf8_truncate("abc", 10), "abc");
    EXPECT_EQ(utf8_tail("\xC5\x81\xC3\xB3"
                        "d\xC5\xBA",
                        2),
              "d\xC5\xBA");
    EXPECT_EQ(utf8_tail("ab", 4), "ab");
}

TEST(Text, UrlAndHtml) {
    EXPECT_EQ(url_encode("a b&c/\xC3\xA9"), "a%20b%26c%2F%C3%A9");
    // A percent sign without two hex digits after it stays as it is, here at the end of the text.
    EXPECT_EQ(url_decode("a+b%20c%2"), "a b c%2");
    EXPECT_EQ(url_decode("a+b", false), "a+b");
    EXPECT_EQ(url_decode("%zz%41"), "%zzA");
    EXPECT_EQ(with_query("/x?a=1", {{"message", "Saved & done"}}), "/x?a=1&message=Saved%20%26%20done");
    // The ampersands that escaping itself adds must not be escaped again, or "&lt;" would become
    // "&amp;lt;".
    EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace qv::core
