#pragma once
// Unicode character classes and letter case, whatever the process locale is
// (the C.UTF-8 tables of the C library). Text is UTF-8; bytes that are not
// well-formed UTF-8 are kept as they are and belong to no class.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

// The code point that starts at `s[pos]`, with its length in bytes in `used`;
// nullopt (and `used` 1) for a byte that starts no well-formed sequence.
std::optional<char32_t> decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& used);

// A letter or digit of any script.
bool is_letter_or_digit(char32_t cp);
// A word character: a letter or digit of any script, or the underscore.
bool is_word_char(char32_t cp);

// Every letter in lower case, any alphabet.
std::string to_lower_unicode(std::string_view s);

// Every run of letters (any alphabet) starts upper case and goes on in lower
// case; everything else is kept and ends the run: "mary-jane o'neil" →
// "Mary-Jane O'Neil", "élise" → "Élise". Ill-formed bytes are kept.
std::string title_case_unicode(std::string_view s);

// The code points of `s` with the byte offset each one starts at; an
// ill-formed byte is one entry with the code point U+FFFD.
struct CodePoint {
    char32_t cp;
    std::size_t offset;
    std::size_t size;
};
std::vector<CodePoint> code_points(std::string_view s);

// The key text searches compare: full case folding, accents and other
// combining marks dropped, and the Latin letters that carry their stroke
// inside (ł, ø, đ, æ, …) written as their base letters, so that "MÜLLER",
// "Müller" and "muller" are one key, as are "Łódź" and "lodz". Ill-formed
// bytes become U+FFFD.
std::string search_fold(std::string_view s);

// Compares two texts in the Unicode collation order (the root locale of the
// ICU collator): "Álvarez" sorts beside "Alvarez", "Ångström" among the A's.
// Negative, zero or positive, like strcmp.
int collate_compare(std::string_view a, std::string_view b);

// The first letter or digit of each of the first two words of `name` (any
// script), upper case: "Олег Петров" → "ОП", "élise martin" → "ÉM"; "?" when
// there is none.
std::string initials(std::string_view name);

}  // namespace qv::core
