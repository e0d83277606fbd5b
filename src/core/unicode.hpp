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

}  // namespace qv::core
