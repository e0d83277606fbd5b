/*
 * Turns identifiers between sixteen raw bytes and hexadecimal text, and draws random ones. parse
 * does the checking and from_string wraps it with an exception; append_to does the writing and str
 * wraps it. Both directions take the high half of a byte first, so text that parses comes back the
 * same but in lower case with hyphens.
 */
#include "db/uuid.hpp"

#include <uuid/uuid.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qv::db {

namespace {
// The value of each hexadecimal digit, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
    std::array<std::int8_t, 256> t{};
    // Zero is a real digit value, so other bytes need a marker of their own.
    t.fill(-1);
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    return t;
}();
// The cast keeps bytes above 127 from becoming negative indexes where char is signed.
int hex_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // Hex digit positions of the hyphenated form; the 32-digit form has them in a row.
    static constexpr std::array<std::uint8_t, 32> kHyphenated = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11,
                                                                 12, 14, 15, 16, 17, 19, 20, 21, 22, 24, 25,
                                                                 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
    const bool hyphenated = text.size() == 36;
    if (hyphenated) {
        if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
    } else if (text.size() != 32) {
        return std::nullopt;
    }
    auto digit = [&](std::size_t i) { return hex_value(text[hyphenated ? kHyphenated[i] : i]); };
    Uuid u;
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = digit(2 * i), lo = digit(2 * i + 1);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The digits a7 give 10 * 16 + 7 = 167.
        u.bytes_[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return u;
}

Uuid Uuid::from_string(std::string_view text) {
    auto u = parse(text);
    // Quotes at most 64 characters of the input, which bounds the message for long text.
    if (!u) throw std::invalid_argument("badly formed identifier: '" + std::string(text.substr(0, 64)) + "'");
    return *u;
}

Uuid Uuid::new_v4() {
    Uuid u;
    uuid_generate_random(u.bytes_.data());
    return u;
}

void Uuid::append_to(std::string& out) const {
    static constexpr char kDigits[] = "0123456789abcdef";
    char buf[36];
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, landing at offsets 8, 13, 18 and 23; 32 digits
        // and 4 hyphens fill buf exactly.
        if (i == 4 || i == 6 || i == 8 || i == 10) buf[at++] = '-';
        buf[at++] = kDigits[bytes_[i] >> 4];
        buf[at++] = kDigits[bytes_[i] & 0xF];
    }
    out.append(buf, sizeof buf);
}

std::string Uuid::str() const {
    std::string out;
    out.reserve(36);
    append_to(out);
    return out;
}

bool Uuid::is_nil() const {
    for (auto b : bytes_)
        if (b) return false;
    return true;
}

}  // namespace qv::db
