#pragma once
// How an API key is shown and when it may be used: the masked display form
// (never the key itself on a page, in a log line or in an error text) and the
// rule on the result of its last test.
#include <optional>
#include <string>
#include <string_view>

namespace qv::services::ai {

inline constexpr std::string_view kAnthropicKeyPrefix = "sk-ant-";
inline constexpr std::string_view kOpenAIKeyPrefix = "sk-";
// The display form of a stored key that cannot be read.
inline constexpr std::string_view kUnreadableKeyMask = "***";

// Up to 8 characters: one "*" each; else the Anthropic or OpenAI prefix (the
// longer tested first) or nothing, then "...", then the last four characters.
// Characters are code points.
std::string mask_api_key(std::string_view plain_key);

// A key is usable unless its last test failed (never tested counts as usable).
inline bool is_key_usable(const std::optional<bool>& is_valid) { return is_valid != false; }

// `text` with every occurrence of `key` replaced by its masked form (vendors
// echo parts of a refused key; none of it may reach a log line or a page).
std::string redact_key(std::string text, std::string_view key);

}  // namespace qv::services::ai
