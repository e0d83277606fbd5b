/*
 * Builds lower-case comparison keys from UTF-8 in a single pass. ASCII is shifted directly, other
 * characters are decoded, lowered through a shared C.UTF-8 locale and encoded again, and bytes
 * that do not decode are copied.
 */
#include "db/fold.hpp"

#include <locale.h>

#include <cwctype>

#include "core/utf8.hpp"

namespace qv::db {

namespace {

// Unicode letter case, whatever the process locale is.
locale_t unicode_ctype() {
    // Opened once and never freed. It is null when the locale is missing, which the caller has to
    // allow for.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

std::string fold_case(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::string out;
    out.reserve(n);
    const locale_t loc = unicode_ctype();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b0 = s[i];
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0 >= 'A' && b0 <= 'Z' ? b0 + ('a' - 'A') : b0));
            ++i;
            continue;
        }
        // The lead byte's top bits give the length. Zero marks a byte that cannot start a
        // sequence, such as a stray continuation byte.
        const std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] >> 6) != 0x2)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (!ok) {
            // Only this one byte is copied, and the next is examined afresh as a possible start.
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        // Ł (C5 81) decodes to 5 << 6 | 1 = 0x141 and lowers to 0x142, ł. Without a locale the
        // code point stays unchanged, so only ASCII is folded.
        const auto lower = loc ? towlower_l(static_cast<wint_t>(cp), loc) : static_cast<wint_t>(cp);
        core::append_utf8(out, static_cast<char32_t>(lower));
        i += len;
    }
    return out;
}

}  // namespace qv::db
