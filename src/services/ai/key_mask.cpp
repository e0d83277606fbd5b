#include "services/ai/key_mask.hpp"

#include "core/text.hpp"

namespace qv::services::ai {

std::string mask_api_key(std::string_view plain_key) {
    const auto length = core::utf8_length(plain_key);
    if (length <= 8) return std::string(length, '*');
    const std::string tail = "..." + core::utf8_tail(plain_key, 4);
    if (plain_key.starts_with(kAnthropicKeyPrefix)) return std::string(kAnthropicKeyPrefix) + tail;
    if (plain_key.starts_with(kOpenAIKeyPrefix)) return std::string(kOpenAIKeyPrefix) + tail;
    return tail;
}

std::string redact_key(std::string text, std::string_view key) {
    // A very short key would turn ordinary words into asterisks; such a key
    // is no secret worth the damage.
    if (key.size() < 4) return text;
    const std::string masked = mask_api_key(key);
    for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + masked.size())) {
        text.replace(pos, key.size(), masked);
    }
    return text;
}

}  // namespace qv::services::ai
