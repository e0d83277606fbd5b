#include "core/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include "core/utf8.hpp"

namespace qv::core {

namespace {

locale_t unicode_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

}  // namespace

std::optional<char32_t> decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& used) {
    used = 1;
    if (pos >= s.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return b0;
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0)
        len = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0)
        len = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0)
        len = 4, cp = b0 & 0x07, min = 0x10000;
    else
        return std::nullopt;
    if (pos + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    used = len;
    return cp;
}

bool is_letter_or_digit(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    return iswalnum_l(static_cast<wint_t>(cp), unicode_locale()) != 0;
}

bool is_word_char(char32_t cp) { return cp == U'_' || is_letter_or_digit(cp); }

std::string to_lower_unicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0 >= 'A' && b0 <= 'Z' ? b0 + ('a' - 'A') : b0));
            ++i;
            continue;
        }
        std::size_t used = 1;
        const auto cp = decode_utf8_at(s, i, used);
        if (!cp) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(*cp), unicode_locale())));
        i += used;
    }
    return out;
}

std::string title_case_unicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_letters = false;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t used = 1;
        const auto cp = decode_utf8_at(s, i, used);
        if (!cp) {
            out.push_back(s[i]);
            in_letters = false;
            ++i;
            continue;
        }
        const auto wc = static_cast<wint_t>(*cp);
        if (iswalpha_l(wc, unicode_locale())) {
            append_utf8(out, static_cast<char32_t>(in_letters ? towlower_l(wc, unicode_locale())
                                                              : towupper_l(wc, unicode_locale())));
            in_letters = true;
        } else {
            append_utf8(out, *cp);
            in_letters = false;
        }
        i += used;
    }
    return out;
}

std::vector<CodePoint> code_points(std::string_view s) {
    std::vector<CodePoint> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t used = 1;
        const auto cp = decode_utf8_at(s, i, used);
        out.push_back({cp.value_or(U'\uFFFD'), i, used});
        i += used;
    }
    return out;
}

}  // namespace qv::core
