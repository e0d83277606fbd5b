#pragma once
// What a model is told about the records: the system message of a chat (the
// fixed instruction text, then a block describing the person or organization
// the conversation is about, as stored now), the privacy filter that keeps
// e-mail addresses and phone numbers out of free text and honours the
// data-access switches, and the token estimate that caps each block.
//
//   ContextBuilder context(db);   // budget: ai_max_context_tokens
//   auto messages = context.build_conversation_context(history, person_id);
//   strip_sensitive_data("mail ada@example.com");   // "mail [EMAIL REDACTED]"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/uuid.hpp"
#include "models/ai_provider.hpp"

namespace qv::db {
class Session;
}
namespace qv::models {
struct Person;
struct Organization;
}  // namespace qv::models

namespace qv::services::ai {

// --- privacy filter ---
inline constexpr std::string_view EMAIL_REDACTED = "[EMAIL REDACTED]";
inline constexpr std::string_view PHONE_REDACTED = "[PHONE REDACTED]";
std::string strip_emails(const std::string& text);
std::string strip_phone_numbers(const std::string& text);
// E-mail addresses first, then phone numbers.
std::string strip_sensitive_data(const std::string& text);
std::optional<std::string> strip_sensitive_data(const std::optional<std::string>& text);
nlohmann::json filter_person_for_ai(const nlohmann::json& data);
nlohmann::json filter_organization_for_ai(const nlohmann::json& data);
nlohmann::json filter_interaction_for_ai(const nlohmann::json& data);

class PrivacyFilter {
public:
    long long redaction_count = 0;
    long long emails_redacted = 0;
    long long phones_redacted = 0;
    std::string filter_text(const std::string& text);
    nlohmann::json get_stats() const;
    void reset_stats();
};

// --- tokens ---
inline constexpr int CHARS_PER_TOKEN_ESTIMATE = 4;
// 0 for empty text, else max(1, (characters/4 + words + punctuation marks) / 2).
long long estimate_tokens(std::string_view text);
// No tokenizer is built in: the estimate.
long long count_tokens(std::string_view text, std::string_view model = "gpt-4");
long long count_message_tokens(const nlohmann::json& messages, std::string_view model = "gpt-4");
std::string truncate_to_token_limit(const std::string& text, long long max_tokens, std::string_view model = "gpt-4");
long long get_model_context_limit(std::string_view model);
long long calculate_max_output_tokens(long long input_tokens, std::string_view model, double reserved_ratio = 0.25);
// The block cut to `limit` tokens: unchanged within it, else its first
// length × (limit / estimate) × 0.9 characters and "...".
std::string truncate_block(const std::string& block, long long limit);

// The fixed instruction text that opens every system prompt.
const std::string& system_instructions();

class ContextBuilder {
public:
    // A budget that is absent or 0 takes the configured one (ai_max_context_tokens).
    ContextBuilder(db::Session& db, long long configured_max_tokens,
                   std::optional<long long> max_tokens = std::nullopt);

    long long max_tokens() const { return max_tokens_; }
    const models::AIDataAccessSettings& data_access();

    std::string build_person_context(const db::Uuid& person_id);
    std::string build_organization_context(const db::Uuid& org_id);
    std::string build_system_prompt(const std::optional<db::Uuid>& person_id = std::nullopt,
                                    const std::optional<db::Uuid>& org_id = std::nullopt);
    // [{"role": "system", "content": prompt}, messages…]
    nlohmann::json build_conversation_context(const nlohmann::json& messages,
                                              const std::optional<db::Uuid>& person_id = std::nullopt,
                                              const std::optional<db::Uuid>& org_id = std::nullopt);
    nlohmann::json person_to_dict(const models::Person& person);
    nlohmann::json organization_to_dict(const models::Organization& org);

private:
    db::Session& db_;
    long long max_tokens_;
    std::optional<models::AIDataAccessSettings> data_access_;
};

}  // namespace qv::services::ai
