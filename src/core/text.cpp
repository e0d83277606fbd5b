/*
 * Helpers for byte strings: trimming, ASCII case, splitting and joining, UTF-8 checks and cuts,
 * and escaping for HTML and URLs. They keep no state and ignore the locale, and apart from
 * trim_view the text they return is a new string. Case and blank handling touches ASCII only, so
 * multi-byte characters pass through unchanged. The UTF-8 functions share one decoder step,
 * utf8_seq_len, and those that count or cut treat a byte that starts no well-formed sequence as
 * one character, so their results agree with each other.
 */
#include "core/text.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace qv::core {

// Unlike std::isspace this takes any char value, negative ones included, and does not depend on
// the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result points into the caller's text and must not outlive it. Text made only of blanks gives
// an empty view, since the second loop stops where the first one did.
std::string_view trim_view(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

// Blank text counts as absent: "  " gives nullopt and " a " gives "a".
std::optional<std::string> trim_to_opt(std::string_view s) {
    auto t = trim_view(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> trim_opt(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return trim_to_opt(std::string_view(*s));
}

namespace {
// Bytes from 0x80 up are returned as they are, so a UTF-8 sequence is never damaged.
char lower_c(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper_c(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower_c(c);
    return out;
}

std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = upper_c(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // ASCII folding never changes the length, so different sizes can't match. Accented letters
    // compare byte for byte: "É" and "é" differ.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_c(a[i]) != lower_c(b[i])) return false;
    return true;
}

bool istarts_with_ascii(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

bool iends_with_ascii(std::string_view s, std::string_view suffix) {
    // The size check comes first because the subtraction would wrap around for a suffix longer
    // than the text. An empty suffix matches everything.
    return s.size() >= suffix.size() && iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

std::string title_case(std::string_view s) {
    std::string out(s);
    bool in_word = false;
    for (auto& c : out) {
        const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // A letter after any ASCII non-letter starts a word, digits and apostrophes included:
        // "o'neil" becomes "O'Neil" and "MP3x" becomes "Mp3X".
        if (ascii_letter) c = in_word ? lower_c(c) : upper_c(c);
        // Non-ASCII bytes count as part of a word but are not changed themselves, so "élan vital"
        // becomes "élan Vital" and not "éLan Vital".
        in_word = ascii_letter || static_cast<unsigned char>(c) >= 0x80;
    }
    return out;
}

std::vector<std::string> split(std::string_view s, char sep, bool keep_empty) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        auto part = s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        // With keep_empty, "a,,b" gives three parts, "a," gives two and an empty text gives one
        // empty part. Without it they give two, one and none.
        if (keep_empty || !part.empty()) out.emplace_back(part);
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

// Each character of seps separates on its own: "a; b,,c" with ";," gives a, b and c. Parts that
// are empty after trimming are dropped.
std::vector<std::string> split_trimmed(std::string_view s, std::string_view seps) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // start may equal the size after a trailing separator; substr allows that and returns an empty
    // part.
    while (start <= s.size()) {
        auto pos = s.find_first_of(seps, start);
        auto part = trim_view(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (!part.empty()) out.emplace_back(part);
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator goes before every part but the first, so an empty list gives an empty
        // string.
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    auto cont = [&](std::size_t k) {
        // The bounds test comes first, so a sequence cut off by the end of the text is rejected
        // without reading past it.
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    // 0xC0 and 0xC1 are left out because they could only encode, in two bytes, what fits in one.
    // Like stray continuation bytes and 0xF5 upwards, they reach the final return of 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
        if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && b1 > 0x8F) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto n = utf8_seq_len(s, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

// A NUL byte is valid UTF-8, so it needs its own test.
bool is_clean_text(std::string_view s) { return s.find('\0') == std::string_view::npos && is_valid_utf8(s); }

std::string replace_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto n = utf8_seq_len(s, i);
        if (!n) {
            append_utf8(out, 0xFFFD);
            // Only one byte is skipped, so each bad byte gets its own U+FFFD: "a" followed by the
            // cut-off sequence E2 82 becomes "a" and two replacement characters.
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Counts code points, not what a reader sees as one character: "e" followed by a combining accent
// counts as 2.
std::size_t utf8_length(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        auto n = utf8_seq_len(s, i);
        i += n ? n : 1;
    }
    return count;
}

std::string utf8_truncate(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0, count = 0;
    // Stops only between sequences, so no character is split: "héllo" cut to 2 gives "hé", which
    // is 3 bytes.
    while (i < s.size() && count < max_chars) {
        auto n = utf8_seq_len(s, i);
        i += n ? n : 1;
        ++count;
    }
    return std::string(s.substr(0, i));
}

std::string utf8_tail(std::string_view s, std::size_t max_chars) {
    const auto length = utf8_length(s);
    if (length <= max_chars) return std::string(s);
    // Measures the part to drop and returns the rest. For the last 3 characters of "héllo", the
    // first 2 are dropped, which is 3 bytes, leaving "llo".
    return std::string(s.substr(utf8_truncate(s, length - max_chars).size()));
}

// Both kinds of quote are escaped, so the result also fits inside a quoted attribute. Text that is
// already escaped gets escaped again, so apply this once.
std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string url_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Read as unsigned so that c >> 4 stays within 0 to 15 as an index. "é" is the bytes C3 A9 and
    // becomes "%C3%A9"; a space becomes "%20", not "+".
    for (unsigned char c : s) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Never fails: a percent sign without two hex digits after it is kept as it is, so "100%" and
// "%4G" come back unchanged. The decoded bytes can be anything, including NUL or invalid UTF-8.
std::string url_decode(std::string_view s, bool plus_as_space) {
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            const int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                // Skips the plus handling below, so an encoded "%2B" stays a plus sign even when
                // plus_as_space is set.
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params) {
    for (const auto& [k, v] : params) {
        // Looked up again for each parameter, so the first one adds the question mark if the URL
        // has none: "/list" with page=2 and q="a b" gives "/list?page=2&q=a%20b".
        url += (url.find('?') == std::string::npos ? '?' : '&');
        url += url_encode(k) + "=" + url_encode(v);
    }
    return url;
}

}  // namespace qv::core
