#pragma once
// Encryption of stored secrets (provider API keys, Google credentials) as
// Fernet tokens: AES-128-CBC with PKCS7 padding, authenticated with
// HMAC-SHA256, carrying a timestamp and a random IV, in URL-safe Base64.
// Tokens never expire.
#include "core/crypto.hpp"
#include "core/errors.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::services {

// Failures of the stored-secret encryption: internal errors (500) wherever a
// request meets them.
class EncryptionError : public core::Error {
public:
    explicit EncryptionError(const std::string& message) : core::Error(core::ErrorKind::internal, message) {}
};

// The key is missing, not configured or unusable.
class EncryptionKeyError : public EncryptionError {
public:
    using EncryptionError::EncryptionError;
};

// A token that cannot be decrypted, or content that cannot be parsed.
class DecryptionError : public EncryptionError {
public:
    using EncryptionError::EncryptionError;
};

// Stateless after construction: one instance may be shared by every thread.
class EncryptionService {
public:
    // `key`: URL-safe Base64 of 32 bytes (signing key, then encryption key).
    explicit EncryptionService(const std::string& key);

    // A token for the UTF-8 text `data`, at the current time with a fresh IV.
    std::string encrypt(std::string_view data) const;
    // The text inside `token`; the MAC is checked before anything is decrypted.
    std::string decrypt(std::string_view token) const;
    std::string encrypt_json(const nlohmann::json& data) const;
    // The same, keeping the object's keys in the order they were written.
    std::string encrypt_json(const nlohmann::ordered_json& data) const;
    nlohmann::json decrypt_json(std::string_view token) const;

    // A token with a given creation time (seconds since the epoch) and
    // 16-byte IV, for reproducible tokens; `encrypt` is this with now and a random IV.
    std::string encrypt_at(std::string_view data, std::uint64_t timestamp, const core::Bytes& iv) const;

    // A fresh random key (44 characters).
    static std::string generate_key();

private:
    std::array<std::uint8_t, 16> signing_key_{};
    std::array<std::uint8_t, 16> encryption_key_{};
};

// The process-wide service on the configured encryption_key, built on the
// first successful call; throws EncryptionKeyError while no usable key is
// configured (a failed call keeps nothing).
EncryptionService& get_encryption_service();

}  // namespace qv::services
