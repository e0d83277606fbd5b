#pragma once
// Small wrappers over OpenSSL used across the program: random bytes and
// URL-safe Base64 (RFC 4648 section 5).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

using Bytes = std::vector<std::uint8_t>;

// Cryptographically strong random bytes; throws std::runtime_error on failure.
Bytes random_bytes(std::size_t n);

// Standard Base64 with padding.
std::string base64_encode(const std::uint8_t* data, std::size_t n);
inline std::string base64_encode(const Bytes& b) { return base64_encode(b.data(), b.size()); }
// URL-safe alphabet ('-' and '_'); `pad` keeps the trailing '='.
std::string base64url_encode(const std::uint8_t* data, std::size_t n, bool pad = true);
inline std::string base64url_encode(const Bytes& b, bool pad = true) {
    return base64url_encode(b.data(), b.size(), pad);
}
// Decodes the URL-safe alphabet, padding optional; nullopt on any invalid character or length.
std::optional<Bytes> base64url_decode(std::string_view text);
std::optional<Bytes> base64_decode(std::string_view text);

// Lower-case hexadecimal.
std::string hex_encode(const std::uint8_t* data, std::size_t n);

}  // namespace qv::core
