/*
 * Builds the header value for a download's file name. The name is cleaned first; a plain one goes
 * out as a simple quoted value, any other is walked byte by byte to build an ASCII fallback and a
 * percent-encoded UTF-8 form side by side.
 */
#include "web/content_disposition.hpp"

#include "core/text.hpp"

namespace qv::web {

namespace {

bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%'; }

// RFC 5987 attr-char: sent as it is in an extended value.
bool attr_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
    }
}

}  // namespace

std::string attachment_disposition(std::string_view filename) {
    std::string name;
    for (unsigned char c : core::replace_invalid_utf8(filename))
        if (c >= 0x20 && c != 0x7F) name.push_back(static_cast<char>(c));
    // A name of nothing but blanks counts as empty too; blanks around a real name are kept.
    if (core::trim_view(name).empty()) name = "download";

    bool plain = true;
    for (unsigned char c : name) plain = plain && plain_ascii(c);
    if (plain) return "attachment; filename=\"" + name + "\"";

    std::string fallback;
    std::string extended;
    static constexpr char hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < name.size(); ++i) {
        // For "é.txt" the bytes C3 A9 add a single "_" to the fallback, since A9 is a continuation
        // byte, but both are encoded: "_.txt" and "%C3%A9.txt".
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80)
            fallback.push_back(plain_ascii(c) ? static_cast<char>(c) : '_');
        else if ((c & 0xC0) != 0x80)
            fallback.push_back('_');  // one stand-in per code point
        if (attr_char(c)) {
            extended.push_back(static_cast<char>(c));
        } else {
            extended.push_back('%');
            extended.push_back(hex[c >> 4]);
            extended.push_back(hex[c & 0x0F]);
        }
    }
    return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + extended;
}

}  // namespace qv::web
