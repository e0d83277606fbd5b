#pragma once
// API keys as the program handles them: encrypted into their row with the
// application's encryption service, decrypted only where a vendor is called,
// and shown only in their masked form.
#include <optional>
#include <string>
#include <string_view>

#include "models/ai_provider.hpp"

namespace qv::services {
class AppContext;
class EncryptionService;
}  // namespace qv::services

namespace qv::services::ai {

// Stores the key as a token (EncryptionKeyError when no encryption key is configured).
void set_api_key(models::AIAPIKey& row, std::string_view api_key, const EncryptionService& encryption);
// The plain key (DecryptionError for a token made under another key or damaged).
std::string get_api_key(const models::AIAPIKey& row, const EncryptionService& encryption);
// A new, not yet written row of the provider holding the encrypted key.
models::AIAPIKey create_with_key(const db::Uuid& provider_id, std::string_view api_key,
                                 std::optional<std::string> label, const EncryptionService& encryption);

// The display form of the stored key; "***" when it cannot be read (no
// encryption key configured, another key, a damaged token). Never throws.
std::string get_masked_key(const models::AIAPIKey& row, AppContext& ctx);

// Whether the stored key can be read with the configured encryption key.
enum class KeyReadability { readable, undecryptable, no_encryption_key };
KeyReadability key_readability(const models::AIAPIKey& row, AppContext& ctx);

// The plain key, or a ProviderError naming the provider kind and saying why
// it cannot be read (the key was stored under another encryption key, or no
// encryption key is configured): a provider whose key cannot be read is
// unusable, never a server failure.
std::string read_api_key_for(const models::AIAPIKey& row, AppContext& ctx, const std::string& provider_kind);

// The texts that say why a stored key cannot be read.
inline constexpr std::string_view KEY_UNDECRYPTABLE_TEXT =
    "The stored API key cannot be decrypted (the encryption key has changed); save the key again";
inline constexpr std::string_view NO_ENCRYPTION_KEY_TEXT =
    "Encryption key not configured, so the stored API key cannot be read";

}  // namespace qv::services::ai
