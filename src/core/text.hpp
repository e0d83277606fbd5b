#pragma once
// Text helpers shared by every layer: trimming, ASCII case, splitting and
// joining, UTF-8 checks and code-point lengths, HTML escaping, URL encoding
// and query building. Unicode case folding (for search keys) lives beside the
// database's search support; these helpers only change ASCII letters.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::core {

// Blanks are space, tab, CR, LF, vertical tab and form feed.
bool is_blank(char c);
std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);
// Trimmed text, or nothing when it is empty after trimming.
std::optional<std::string> trim_to_opt(std::string_view s);
std::optional<std::string> trim_opt(const std::optional<std::string>& s);

std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);
bool iends_with_ascii(std::string_view s, std::string_view suffix);
// Each word's first letter upper case and its other letters lower case, a
// word being a run of letters ("home" → "Home", "o'NEIL-smith" → "O'Neil-Smith").
// Only ASCII letters change; other UTF-8 characters count as letters of the
// word they are in and stay as they are ("büro" → "Büro").
std::string title_case(std::string_view s);

// Splits at every occurrence of `sep`; keeps empty parts unless told not to.
std::vector<std::string> split(std::string_view s, char sep, bool keep_empty = true);
// Splits at any of the characters in `seps`, trims each part and drops the empty ones.
std::vector<std::string> split_trimmed(std::string_view s, std::string_view seps);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// UTF-8: well-formed (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Well-formed UTF-8 without a NUL byte: what every text input must be.
bool is_clean_text(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view s);
// Number of code points (each invalid byte counts as one).
std::size_t utf8_length(std::string_view s);
// At most `max_chars` code points, never cut inside a sequence.
std::string utf8_truncate(std::string_view s, std::size_t max_chars);
// The last `max_chars` code points (all of `s` when it is shorter), never cut inside a sequence.
std::string utf8_tail(std::string_view s, std::size_t max_chars);

// & < > " ' escaped, for text placed in HTML.
std::string html_escape(std::string_view s);

// Percent-encodes everything but A-Z a-z 0-9 - _ . ~
std::string url_encode(std::string_view s);
// Decodes %XX; `plus_as_space` also turns '+' into a space (form and query values).
std::string url_decode(std::string_view s, bool plus_as_space = true);
// `url` with the given query parameters appended, each URL-encoded.
std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace qv::core
