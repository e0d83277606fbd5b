/*
 * Turns bytes into text and back over OpenSSL, and draws random bytes from its generator. The
 * URL-safe forms only translate the two characters that differ and leave the rest to the standard
 * Base64 functions. A failed random draw throws, while undecodable text comes back as nullopt.
 */
#include "core/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace qv::core {

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
    return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t n) {
    // Each started group of 3 bytes gives 4 characters, so 32 bytes give 4 * 11 = 44.
    std::string out(4 * ((n + 2) / 3), '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

std::string base64url_encode(const std::uint8_t* data, std::size_t n, bool pad) {
    std::string out = base64_encode(data, n);
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    if (!pad)
        while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    std::string s(text);
    // 43 characters become 44 here. A length of 4k+1 gains three '=', and the loop refuses the
    // first, as only the last two places may hold one.
    if (s.size() % 4 != 0) s.append(4 - s.size() % 4, '=');
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                  (c == '=' && i + 2 >= s.size());
        if (!ok) return std::nullopt;
    }
    if (s.size() >= 2 && s[s.size() - 2] == '=' && s.back() != '=') return std::nullopt;
    Bytes out(s.size() / 4 * 3);
    int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (len < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes: 44 characters ending in one '=' give 33, cut
    // to 32.
    std::size_t padding = 0;
    if (!s.empty() && s.back() == '=') ++padding;
    if (s.size() > 1 && s[s.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(len) - padding);
    return out;
}

std::optional<Bytes> base64url_decode(std::string_view text) {
    std::string s(text);
    for (char& c : s) {
        // The standard '+' and '/' must be refused here, because base64_decode would accept them.
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (c == '+' || c == '/')
            return std::nullopt;
    }
    return base64_decode(s);
}

std::string hex_encode(const std::uint8_t* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

}  // namespace qv::core
