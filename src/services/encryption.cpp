/*
 * Turns text or JSON into Fernet tokens and back. Encryption packs a version byte, a big-endian
 * timestamp, an IV and the AES ciphertext, appends an HMAC over all of them and writes the result
 * in URL-safe Base64. Decryption runs the same path backwards and checks shape, version and HMAC
 * before the cipher sees any data. The JSON methods are thin layers that serialize before
 * encryption or parse after decryption. Both keys are set once in the constructor and only read
 * afterwards.
 */
#include "services/encryption.hpp"

#include "services/app_context.hpp"

#include "core/config.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace qv::services {
namespace {

constexpr std::uint8_t kVersion = 0x80;
constexpr std::size_t kHeaderSize = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kBlockSize = 16;

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        // The narrowed ranges do the work of decoding the code point: E0 80 80 is overlong and
        // fails on lo = A0, ED A0 80 is a surrogate and fails on hi = 9F, and F4 90 80 80 would be
        // U+110000 and fails on hi = 8F.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else
            return false;
        // The length test must come first, since it is what makes reading p[1] and the later bytes
        // stay inside the text when a sequence is cut off at the end.
        if (static_cast<std::size_t>(end - p) < len || p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i < len; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += len;
    }
    return true;
}

core::Bytes hmac_sha256(const std::array<std::uint8_t, 16>& key, const std::uint8_t* data, std::size_t n) {
    core::Bytes mac(kMacSize);
    std::size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data, n, mac.data(), mac.size(),
                   &len) ||
        len != kMacSize)
        throw std::runtime_error("HMAC-SHA256 failed");
    return mac;
}

// AES-128-CBC with PKCS7 padding; nullopt when decryption finds bad padding.
std::optional<core::Bytes> aes_cbc(bool encrypt, const std::array<std::uint8_t, 16>& key, const std::uint8_t* iv,
                                   const std::uint8_t* data, std::size_t n) {
    // The unique_ptr frees the context on every way out, including the throws and the nullopt
    // returns below.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || !EVP_CipherInit_ex2(ctx.get(), EVP_aes_128_cbc(), key.data(), iv, encrypt ? 1 : 0, nullptr))
        throw std::runtime_error("cannot set up AES-128-CBC");
    // PKCS7 always adds 1 to 16 bytes, so 16 bytes of input encrypt to 32; one spare block covers
    // the largest result in both directions.
    core::Bytes out(n + kBlockSize);
    int len = 0, tail = 0;
    if (!EVP_CipherUpdate(ctx.get(), out.data(), &len, data, static_cast<int>(n))) {
        if (encrypt) throw std::runtime_error("AES-128-CBC encryption failed");
        return std::nullopt;
    }
    // The final call writes the padded last block when encrypting, and checks and strips the
    // padding when decrypting. For 5 bytes of text, encryption gives len 0 and tail 16; decrypting
    // that block gives len 0 and tail 5.
    if (!EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail)) {
        if (encrypt) throw std::runtime_error("AES-128-CBC encryption failed");
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(len) + static_cast<std::size_t>(tail));
    return out;
}

// Base64 decoding that accepts only the exact text a token is written as, so
// that no altered character (padding, unused low bits) can still pass.
std::optional<core::Bytes> decode_token(std::string_view token) {
    auto raw = core::base64url_decode(token);
    if (!raw || core::base64url_encode(*raw) != token) return std::nullopt;
    return raw;
}

}  // namespace

// The halves are not interchangeable: bytes 0 to 15 sign and bytes 16 to 31 encrypt. Swapping them
// would make existing tokens fail the HMAC check.
EncryptionService::EncryptionService(const std::string& key) {
    if (key.empty()) throw EncryptionKeyError("Encryption key is required");
    auto raw = core::base64url_decode(key);
    if (!raw || raw->size() != 32)
        throw EncryptionKeyError("Invalid encryption key: Fernet key must be 32 url-safe base64-encoded bytes.");
    std::copy_n(raw->begin(), 16, signing_key_.begin());
    std::copy_n(raw->begin() + 16, 16, encryption_key_.begin());
}

std::string EncryptionService::encrypt_at(std::string_view data, std::uint64_t timestamp, const core::Bytes& iv) const {
    try {
        // Checked here because decrypt refuses text that is not UTF-8; without it a token could be
        // made that can never be read back.
        if (!valid_utf8(data)) throw std::runtime_error("data is not valid UTF-8");
        // The cipher receives only a pointer and reads 16 bytes from it, so the size has to be
        // settled before the call.
        if (iv.size() != 16) throw std::runtime_error("IV must be 16 bytes");
        core::Bytes token{kVersion};
        // Writes the timestamp high byte first: 258 becomes six zero bytes, then 1, then 2.
        for (int shift = 56; shift >= 0; shift -= 8) token.push_back(static_cast<std::uint8_t>(timestamp >> shift));
        token.insert(token.end(), iv.begin(), iv.end());
        // The result is dereferenced without a test because aes_cbc throws on failure when
        // encrypting and returns nullopt only when decrypting.
        auto cipher =
            aes_cbc(true, encryption_key_, iv.data(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        token.insert(token.end(), cipher->begin(), cipher->end());
        // The HMAC must be computed after the ciphertext is appended and before it is itself
        // added, because decrypt recomputes it over everything but the last 32 bytes.
        auto mac = hmac_sha256(signing_key_, token.data(), token.size());
        token.insert(token.end(), mac.begin(), mac.end());
        return core::base64url_encode(token);
    } catch (const std::exception& e) {
        throw EncryptionError(std::string("Encryption failed: ") + e.what());
    }
}

std::string EncryptionService::encrypt(std::string_view data) const {
    core::Bytes iv;
    // encrypt_at has its own handler, so only the random source needs one here to report failure
    // as EncryptionError too.
    try {
        iv = core::random_bytes(16);
    } catch (const std::exception& e) {
        throw EncryptionError(std::string("Encryption failed: ") + e.what());
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before the epoch gives a negative count, which the unsigned cast would turn into
    // a huge time; it is raised to 0 instead.
    return encrypt_at(data, static_cast<std::uint64_t>(std::max<decltype(now)>(now, 0)), iv);
}

std::string EncryptionService::decrypt(std::string_view token) const {
    // Stays empty for bad Base64, a wrong shape or version, a failed HMAC and bad padding alike,
    // so all of these end in the same message.
    std::optional<core::Bytes> plain;
    try {
        auto raw = decode_token(token);
        // The minimum size is tested first because the subtraction after it is unsigned and would
        // wrap on a short token. The smallest token is 25 + 16 + 32 = 73 bytes, leaving one cipher
        // block.
        if (raw && raw->size() >= kHeaderSize + kBlockSize + kMacSize &&
            (raw->size() - kHeaderSize - kMacSize) % kBlockSize == 0 && (*raw)[0] == kVersion) {
            const std::size_t signed_size = raw->size() - kMacSize;
            auto mac = hmac_sha256(signing_key_, raw->data(), signed_size);
            // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
            // The IV passed below starts at byte 9, after the version and the 8 timestamp bytes.
            if (CRYPTO_memcmp(mac.data(), raw->data() + signed_size, kMacSize) == 0)
                plain = aes_cbc(false, encryption_key_, raw->data() + 9, raw->data() + kHeaderSize,
                                signed_size - kHeaderSize);
        }
    } catch (const std::exception& e) {
        throw DecryptionError(std::string("Decryption failed: ") + e.what());
    }
    if (!plain) throw DecryptionError("Invalid or corrupted encrypted data");
    std::string text(plain->begin(), plain->end());
    if (!valid_utf8(text)) throw DecryptionError("Decryption failed: decrypted data is not valid UTF-8");
    return text;
}

namespace {
// One template serves both json and ordered_json, so each keeps its own key order. dump throws for
// a string that is not valid UTF-8, and that is converted here because it happens before encrypt
// is entered.
template <class J>
std::string json_text(const J& data) {
    try {
        return data.dump();
    } catch (const nlohmann::json::exception& e) {
        throw EncryptionError(std::string("Failed to serialize data to JSON: ") + e.what());
    }
}
}  // namespace

std::string EncryptionService::encrypt_json(const nlohmann::json& data) const { return encrypt(json_text(data)); }
std::string EncryptionService::encrypt_json(const nlohmann::ordered_json& data) const {
    return encrypt(json_text(data));
}

nlohmann::json EncryptionService::decrypt_json(std::string_view token) const {
    // Kept outside the try so that errors from decrypt pass through with their own message and
    // only parse errors get the JSON one.
    const std::string text = decrypt(token);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw DecryptionError(std::string("Failed to parse decrypted data as JSON: ") + e.what());
    }
}

// 32 bytes is the length the constructor demands, so the result can be passed straight to it.
std::string EncryptionService::generate_key() { return core::base64url_encode(core::random_bytes(32)); }

EncryptionService& get_encryption_service() { return process_context().encryption(); }

}  // namespace qv::services
