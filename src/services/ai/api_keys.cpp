/*
 * Moves API keys between plain text and the encrypted column of their row, with all encryption
 * left to EncryptionService. The readers differ in how they report a key that cannot be read: an
 * exception from the service, a fixed mask, an enum value or a ProviderError.
 */
#include "services/ai/api_keys.hpp"

#include "services/ai/key_mask.hpp"
#include "services/ai/provider.hpp"
#include "services/app_context.hpp"
#include "services/encryption.hpp"

namespace qv::services::ai {

void set_api_key(models::AIAPIKey& row, std::string_view api_key, const EncryptionService& encryption) {
    row.encrypted_key = encryption.encrypt(api_key);
}

std::string get_api_key(const models::AIAPIKey& row, const EncryptionService& encryption) {
    return encryption.decrypt(row.encrypted_key);
}

models::AIAPIKey create_with_key(const db::Uuid& provider_id, std::string_view api_key,
                                 std::optional<std::string> label, const EncryptionService& encryption) {
    models::AIAPIKey row;
    row.provider_id = provider_id;
    row.label = std::move(label);
    set_api_key(row, api_key, encryption);
    return row;
}

std::string get_masked_key(const models::AIAPIKey& row, AppContext& ctx) {
    // Fetching the service stands inside the try too, since a missing encryption key may already
    // show there.
    try {
        return mask_api_key(get_api_key(row, ctx.encryption()));
    } catch (...) {
        return std::string(kUnreadableKeyMask);
    }
}

KeyReadability key_readability(const models::AIAPIKey& row, AppContext& ctx) {
    try {
        // The decrypted text is dropped; what counts is whether an exception comes.
        get_api_key(row, ctx.encryption());
        return KeyReadability::readable;
    } catch (const EncryptionKeyError&) {
        return KeyReadability::no_encryption_key;
    } catch (const EncryptionError&) {
        return KeyReadability::undecryptable;
    }
}

std::string read_api_key_for(const models::AIAPIKey& row, AppContext& ctx, const std::string& provider_kind) {
    // Separates the same two causes as key_readability, but as error texts for the user of a
    // provider.
    try {
        return get_api_key(row, ctx.encryption());
    } catch (const EncryptionKeyError&) {
        throw ProviderError(std::string(NO_ENCRYPTION_KEY_TEXT), provider_kind);
    } catch (const EncryptionError&) {
        throw ProviderError(std::string(KEY_UNDECRYPTABLE_TEXT), provider_kind);
    }
}

}  // namespace qv::services::ai
