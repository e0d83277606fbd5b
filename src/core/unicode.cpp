/*
 * Decodes UTF-8 one code point at a time and builds letter case, search keys, ordering and
 * initials from text. The decoder reports how many bytes it used and the loops advance by that
 * amount, or by a single byte where the input is ill-formed, so bad text cannot stall them.
 * Character classes and simple case mapping use one C library locale shared by the whole process.
 * Search keys and ordering go through ICU instead, which brings its own tables and works on whole
 * texts.
 */
#include "core/unicode.hpp"

#include <locale.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unistr.h>
#include <wctype.h>

#include <memory>

#include "core/utf8.hpp"

namespace qv::core {

namespace {

locale_t unicode_locale() {
    // Opened on first use and kept for the life of the process, so callers must not free it. If
    // C.UTF-8 cannot be opened, the plain C locale is used instead.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

}  // namespace

std::optional<char32_t> decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& used) {
    // Set before any check, so that each failing return leaves the length at 1 and the caller can
    // step over just the bad byte.
    used = 1;
    if (pos >= s.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return b0;
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte fixes the sequence length, its own payload bits and the smallest value that
    // length may carry. For é (bytes C3 A9) the lead leaves 3, and the loop below computes 3 << 6
    // | 0x29 = 0xE9.
    if ((b0 & 0xE0) == 0xC0)
        len = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0)
        len = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0)
        len = 4, cp = b0 & 0x07, min = 0x10000;
    else
        return std::nullopt;
    // A sequence cut off by the end of the text is refused here, before the loop could read past
    // it.
    if (pos + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode. For instance C0 80 decodes to
    // 0, which is below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    used = len;
    return cp;
}

bool is_letter_or_digit(char32_t cp) {
    // ASCII is answered directly, without consulting the locale.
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
        // Lower case may take a different number of bytes than the original, so the input position
        // moves by the length read, not the length written.
        append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(*cp), unicode_locale())));
        i += used;
    }
    return out;
}

std::string title_case_unicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // True while the previous code point was a letter. Anything else ends the run, ASCII digits
    // included, so "3rd" becomes "3Rd".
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
    // Each entry covers at least one byte, so the byte count is an upper limit and the vector
    // never has to grow.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t used = 1;
        const auto cp = decode_utf8_at(s, i, used);
        // For "aé" this yields offset 0 size 1, then offset 1 size 2. An ill-formed byte gets size
        // 1, so the offsets and sizes still cover the text without gaps.
        out.push_back({cp.value_or(U'\uFFFD'), i, used});
        i += used;
    }
    return out;
}

namespace {

// Latin letters whose stroke or ligature no canonical decomposition takes
// apart, after case folding.
const char16_t* base_letters(UChar32 c) {
    // Only lower-case forms are listed because the caller folds case first. Null means the code
    // point is kept as it is.
    switch (c) {
    case 0x0142: return u"l";   // ł
    case 0x0140: return u"l";   // ŀ
    case 0x00F8: return u"o";   // ø
    case 0x0111: return u"d";   // đ
    case 0x00F0: return u"d";   // ð
    case 0x0127: return u"h";   // ħ
    case 0x0167: return u"t";   // ŧ
    case 0x0131: return u"i";   // ı
    case 0x00E6: return u"ae";  // æ
    case 0x0153: return u"oe";  // œ
    case 0x00FE: return u"th";  // þ
    default: return nullptr;
    }
}

struct CollatorDeleter {
    void operator()(UCollator* c) const { ucol_close(c); }
};

}  // namespace

// "Łódź" is folded to "łódź", decomposed so that ó and ź become a letter plus a mark, stripped of
// those marks, and its ł is replaced through the table, which gives "lodz".
std::string search_fold(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    static const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    static const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    text.foldCase();
    status = U_ZERO_ERROR;
    const icu::UnicodeString parts = nfd ? nfd->normalize(text, status) : text;
    // When decomposition fails, the key is the input itself, without even the case folding.
    if (U_FAILURE(status)) return std::string(s);
    icu::UnicodeString kept;
    for (int32_t i = 0; i < parts.length();) {
        const UChar32 c = parts.char32At(i);
        // Positions count UTF-16 units, so a code point above U+FFFF moves the index by two.
        i += U16_LENGTH(c);
        if (u_charType(c) == U_NON_SPACING_MARK) continue;
        if (const char16_t* base = base_letters(c))
            kept.append(icu::UnicodeString(base));
        else
            kept.append(c);
    }
    // Composed again: scripts whose syllables decompose (Hangul) keep their form.
    status = U_ZERO_ERROR;
    const icu::UnicodeString composed = nfc ? nfc->normalize(kept, status) : kept;
    std::string out;
    (U_FAILURE(status) ? kept : composed).toUTF8String(out);
    return out;
}

int collate_compare(std::string_view a, std::string_view b) {
    // The root collator, opened once; ICU allows concurrent use of one
    // collator for comparisons.
    static const std::unique_ptr<UCollator, CollatorDeleter> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCollator, CollatorDeleter> c(ucol_open("", &status));
        // A null collator is remembered as well: the opening is not tried again, and each
        // comparison then goes by bytes.
        if (U_FAILURE(status)) c.reset();
        return c;
    }();
    if (collator) {
        UErrorCode status = U_ZERO_ERROR;
        const auto r = ucol_strcollUTF8(collator.get(), a.data(), static_cast<int32_t>(a.size()), b.data(),
                                        static_cast<int32_t>(b.size()), &status);
        if (U_SUCCESS(status)) {
            if (r != UCOL_EQUAL) return r == UCOL_LESS ? -1 : 1;
            // Texts the collator holds equal still get a stable order.
        }
    }
    // Reached without a collator, after a failed comparison or on a tie. Since bytes settle ties,
    // the result is 0 only for identical texts.
    const int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

std::string initials(std::string_view name) {
    std::string out;
    int taken = 0;
    bool at_start = true;
    for (const auto& cp : code_points(name)) {
        // Only the space character separates words, so "mary-jane" counts as one word and gives
        // one initial.
        if (cp.cp == U' ') {
            at_start = true;
            continue;
        }
        if (!at_start) continue;
        // Cleared before the letter test, so a word is judged by its first code point alone:
        // "(Bob) Lee Ray" gives "LR".
        at_start = false;
        if (!is_letter_or_digit(cp.cp)) continue;
        out += title_case_unicode(name.substr(cp.offset, cp.size));
        if (++taken == 2) break;
    }
    return out.empty() ? "?" : out;
}

}  // namespace qv::core
