#pragma once
// What the AI assistant has said and proposed: chats (ai_conversations),
// optionally about one person or one organization; their messages with token
// counts and tool calls (ai_messages); proposed changes of single fields that
// wait for the user's decision (ai_suggestions).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/record.hpp"

namespace qv::models {

inline constexpr std::string_view DEFAULT_CONVERSATION_TITLE = "New Conversation";

struct AIMessage;

struct AIConversation {
    db::Uuid id{};
    std::optional<db::Uuid> person_id{};        // cleared when the person is deleted
    std::optional<db::Uuid> organization_id{};  // cleared when the organization is deleted
    std::string title{DEFAULT_CONVERSATION_TITLE};
    std::optional<std::string> provider_name{};  // null: the configured default provider
    std::optional<std::string> model_name{};
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM ai_conversations t";

    // "person" when person_id is set, else "organization" when organization_id is set, else nothing.
    std::optional<std::string> entity_type() const;
    std::optional<db::Uuid> entity_id() const;
    // The first non-empty user message of `messages` (in message order), trimmed:
    // longer than 50 characters gives its first 47 and "..."; none leaves the title.
    void update_title_from_first_message(const std::vector<AIMessage>& messages);
    std::string describe() const;

    static std::optional<AIConversation> find(db::Session& db, const db::Uuid& id);
    // Its messages in creation order.
    static std::vector<AIMessage> messages(db::Session& db, const db::Uuid& id);
    static long long message_count(db::Session& db, const db::Uuid& id);
    void insert(db::Session& db);
    void update(db::Session& db);
    // Deletes the chat with its messages and suggestions.
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<AIConversation> ai_conversations_table;

// The title a chat takes from its first message.
std::string conversation_title_from(std::string_view first_message);

struct AIMessage {
    db::Uuid id{};
    db::Uuid conversation_id{};
    core::EnumOrText<core::AIMessageRole> role{core::AIMessageRole::user};
    std::string content{};
    std::optional<long long> tokens_in{};
    std::optional<long long> tokens_out{};
    // {"calls": [{"name", "arguments"}…]} (or, from a tool message, {"name", "result"}); readers accept a bare list.
    std::optional<db::Json> tool_calls_json{};
    // [{"title", "url", "snippet"}…]
    std::optional<db::Json> sources_json{};
    db::Timestamp created_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM ai_messages t";

    long long total_tokens() const { return tokens_in.value_or(0) + tokens_out.value_or(0); }
    bool has_tool_calls() const;
    bool has_sources() const;
    db::Json get_tool_calls() const;
    db::Json get_sources() const;
    void add_source(const std::string& title, const std::string& url,
                    const std::optional<std::string>& snippet = std::nullopt);
    std::string describe() const;

    static AIMessage create_user_message(const db::Uuid& conversation_id, std::string content);
    // tool_calls_json = {"calls": tool_calls} for a non-empty list, else null.
    static AIMessage create_assistant_message(const db::Uuid& conversation_id, std::string content,
                                              std::optional<long long> tokens_in = std::nullopt,
                                              std::optional<long long> tokens_out = std::nullopt,
                                              const std::optional<db::Json>& tool_calls = std::nullopt,
                                              std::optional<db::Json> sources = std::nullopt);
    static AIMessage create_system_message(const db::Uuid& conversation_id, std::string content);
    static AIMessage create_tool_message(const db::Uuid& conversation_id, std::string content,
                                         const std::optional<std::string>& tool_name = std::nullopt);

    void insert(db::Session& db);
};
extern const db::Record<AIMessage> ai_messages_table;

// The fields a suggestion read from a chat answer may target.
inline constexpr std::array<std::string_view, 6> PERSON_SUGGESTABLE_FIELDS = {"title",   "linkedin", "twitter",
                                                                              "website", "location", "notes"};
inline constexpr std::array<std::string_view, 4> ORGANIZATION_SUGGESTABLE_FIELDS = {"website", "category",
                                                                                    "description", "notes"};

struct AISuggestion {
    db::Uuid id{};
    std::optional<db::Uuid> conversation_id{};  // null for suggestions made outside a chat
    std::string entity_type{};                  // "person" or "organization"
    db::Uuid entity_id{};                       // no foreign key: survives its entity
    std::string field_name{};
    std::optional<std::string> current_value{};
    std::string suggested_value{};
    std::optional<double> confidence{};  // 0.0 to 1.0
    std::optional<std::string> source_url{};
    core::EnumOrText<core::AISuggestionStatus> status{core::AISuggestionStatus::pending};
    db::Timestamp created_at{};
    std::optional<db::Timestamp> resolved_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM ai_suggestions t";

    bool is_pending() const { return status == core::AISuggestionStatus::pending; }
    bool is_accepted() const { return status == core::AISuggestionStatus::accepted; }
    bool is_rejected() const { return status == core::AISuggestionStatus::rejected; }
    // A null current value differs from any text.
    bool has_value_change() const { return current_value != suggested_value; }
    // confidence × 100, truncated toward zero.
    std::optional<long long> confidence_percent() const;
    void accept(db::Timestamp now);
    void reject(db::Timestamp now);
    std::string describe() const;

    static AISuggestion create_for_person(const std::optional<db::Uuid>& conversation_id, const db::Uuid& person_id,
                                          std::string field_name, std::string suggested_value,
                                          std::optional<std::string> current_value = std::nullopt,
                                          std::optional<double> confidence = std::nullopt,
                                          std::optional<std::string> source_url = std::nullopt);
    static AISuggestion create_for_organization(const std::optional<db::Uuid>& conversation_id,
                                                const db::Uuid& organization_id, std::string field_name,
                                                std::string suggested_value,
                                                std::optional<std::string> current_value = std::nullopt,
                                                std::optional<double> confidence = std::nullopt,
                                                std::optional<std::string> source_url = std::nullopt);

    static std::optional<AISuggestion> find(db::Session& db, const db::Uuid& id);
    static std::vector<AISuggestion> for_conversation(db::Session& db, const db::Uuid& conversation_id);
    void insert(db::Session& db);
    void update(db::Session& db);
};
extern const db::Record<AISuggestion> ai_suggestions_table;

}  // namespace qv::models
