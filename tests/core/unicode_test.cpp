/*
 * Checks the Unicode helpers against tables: word characters, decoding, lower and title case,
 * search folding, collation and initials. The conversions take UTF-8 text, and several rows hold
 * ill-formed bytes to show that these pass through unchanged. The later tables contain accented
 * and non-Latin letters directly, so the file has to be saved and compiled as UTF-8.
 */
#include "core/unicode.hpp"

#include <gtest/gtest.h>

namespace qv::core {
namespace {

TEST(Unicode, WordCharactersOfEveryScript) {
    struct Case {
        char32_t cp;
        bool word;
    };
    // The no-break space and the em dash lie beyond ASCII and are still no word characters, so a
    // plain "above 127" rule would fail here.
    const Case cases[] = {
        {U'a', true},
        {U'Z', true},
        {U'7', true},
        {U'_', true},
        {U'\u00E9', true} /* é */,
        {U'\u0141', true} /* Ł */,
        {U'\u0436', true} /* ж */,
        {U'\u4E2D', true} /* 中 */,
        {U'\u0661', true} /* Arabic-Indic one */,
        {U'.', false},
        {U'-', false},
        {U'+', false},
        {U'@', false},
        {U' ', false},
        {U'\u00A0', false},
        {U'\u2014', false} /* em dash */,
    };
    for (const auto& c : cases) EXPECT_EQ(is_word_char(c.cp), c.word) << static_cast<unsigned>(c.cp);
}

TEST(Unicode, LowerCaseAndDecoding) {
    EXPECT_EQ(to_lower_unicode("J\xC3\x96RG@Ex.COM"), "j\xC3\xB6rg@ex.com");  // JÖRG → jörg
    EXPECT_EQ(to_lower_unicode("\xC5\x81\xC3\x93"
                               "D\xC5\xB9"),
              "\xC5\x82\xC3\xB3"
              "d\xC5\xBA");  // ŁÓDŹ
    EXPECT_EQ(to_lower_unicode("A\xFF"
                               "B"),
              "a\xFF"
              "b");  // ill-formed bytes kept
    // Receives the number of bytes read. It is 1 even for an ill-formed start, so a loop that
    // steps by it gets past the bad byte instead of standing still.
    std::size_t used = 0;
    EXPECT_EQ(decode_utf8_at("\xE4\xB8\xAD", 0, used), U'\u4E2D');
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(decode_utf8_at("\xC0\xAF", 0, used), std::nullopt);  // overlong
    EXPECT_EQ(used, 1u);
    auto cps = code_points(
        "a\xC3\xA9"
        "b");
    ASSERT_EQ(cps.size(), 3u);
    EXPECT_EQ(cps[1].cp, U'\u00E9');
    // An offset counts bytes, not code points: é starts at 1 and takes two bytes, so b is at 3.
    EXPECT_EQ(cps[2].offset, 3u);
}

TEST(Unicode, LowerAndTitleCase) {
    struct Case {
        std::string in, lower, title;
    };
    const Case cases[] = {
        {"ANN LEE", "ann lee", "Ann Lee"},
        {"mary-jane o'neil", "mary-jane o'neil", "Mary-Jane O'Neil"},
        {"\xC3\x89LISE", "\xC3\xA9lise", "\xC3\x89lise"},  // ÉLISE → élise, Élise
        {"garc\xC3\x8D"
         "A",
         "garc\xC3\xAD"
         "a",
         "Garc\xC3\xAD"
         "a"},  // GARCÍA: í stays inside the word
        {"\xC5\x81\xC3\x93"
         "D\xC5\xB9",
         "\xC5\x82\xC3\xB3"
         "d\xC5\xBA",
         "\xC5\x81\xC3\xB3"
         "d\xC5\xBA"},                                     // ŁÓDŹ
        {"\xC3\xA9lise", "\xC3\xA9lise", "\xC3\x89lise"},  // élise → Élise
        {"3rd avenue", "3rd avenue", "3Rd Avenue"},        // digits end a run of letters
        {"", "", ""},
        {"a\xFF"
         "b",
         "a\xFF"
         "b",
         "A\xFF"
         "B"},  // an ill-formed byte is kept and ends the run
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower_unicode(c.in), c.lower) << c.in;
        EXPECT_EQ(title_case_unicode(c.in), c.title) << c.in;
    }
}

}  // namespace
}  // namespace qv::core

namespace qv::core {
namespace {

// Folding can lengthen a text, as ß gives "ss" and Æ gives "ae", so positions in the result do not
// fit the source. Ł, Ø and Đ have no canonical decomposition in Unicode, so stripping combining
// marks alone would leave them. Characters such as %, _ and the backslash come out unescaped.
TEST(Unicode, SearchFoldDropsCaseAndAccents) {
    struct Case {
        const char* text;
        const char* folded;
    } cases[] = {
        {"Müller", "muller"},   {"MÜLLER", "muller"},
        {"Álvarez", "alvarez"}, {"Łódź", "lodz"},
        {"Ødegård", "odegard"}, {"Straße", "strasse"},
        {"Đorđe", "dorde"},     {"Æsir", "aesir"},
        {"Олег", "олег"},       {"Ёлка", "елка"},
        {"王", "王"},           {"한국", "한국"},
        {"a_b%c\\", "a_b%c\\"}, {"plain text", "plain text"},
    };
    for (const auto& c : cases) EXPECT_EQ(search_fold(c.text), c.folded) << c.text;
}

TEST(Unicode, CollationPutsAccentedLettersBesideTheirBase) {
    // Comparing bytes would fail this order: Á begins with 0xC3, which is above the Z of "Zimmer"
    // at 0x5A.
    const char* ordered[] = {"Adams", "Álvarez", "Ångström", "Baker", "Émile", "Zimmer"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        // Each neighbouring pair is compared both ways round, since a sort needs the two answers
        // to have opposite signs.
        EXPECT_LT(collate_compare(ordered[i], ordered[i + 1]), 0) << ordered[i] << " / " << ordered[i + 1];
        EXPECT_GT(collate_compare(ordered[i + 1], ordered[i]), 0) << ordered[i + 1] << " / " << ordered[i];
    }
    EXPECT_EQ(collate_compare("Álvarez", "Álvarez"), 0);
}

// At most two words give a letter, raised to upper case, so "Ann Lee Quist" stops at "AL". A word
// that opens with a bracket gives none, which leaves "Q" for "(Ann) Quist"; with no letter at all
// the result is "?".
TEST(Unicode, InitialsOfAnyScript) {
    struct Case {
        const char* name;
        const char* initials;
    } cases[] = {
        {"Олег Петров", "ОП"}, {"élise martin", "ÉM"}, {"Ann Quist", "AQ"}, {"  Ann   Lee Quist", "AL"},
        {"王 小明", "王小"},   {"(Ann) Quist", "Q"},   {"", "?"},           {"- --", "?"},
    };
    for (const auto& c : cases) EXPECT_EQ(initials(c.name), c.initials) << c.name;
}

}  // namespace
}  // namespace qv::core
