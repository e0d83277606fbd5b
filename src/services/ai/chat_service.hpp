#pragma once
// The assistant's conversations: create, list, read, delete, and answer a
// user message with the tool loop (the model is called with the history, a
// system message about the person or organization and the 19 tools; the tool
// calls it asks for are run and answered in the vendor's shape until it
// answers in text or ten model calls were made). One exchange stores the
// user message and one assistant message with the summed tokens and the
// calls made; suggestion blocks in the answer become pending suggestions.
// Nothing here commits.
//
//   ChatService chat(ctx, db);
//   auto conversation = chat.create_conversation("Research: Ada", person_id);
//   auto result = chat.send_message(conversation.id, "Where does she work now?");
//   result.message.content;  result.modified_sections;   // {"employment"}
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/session.hpp"
#include "models/ai_conversation.hpp"

namespace qv::services {
class AppContext;
}

namespace qv::services::ai {

inline constexpr int MAX_TOOL_ITERATIONS = 10;
// Stored (and shown) when an exchange ends without any reply text, so that no
// empty assistant turn is ever sent back to a vendor.
inline constexpr std::string_view EMPTY_REPLY_TEXT = "(The assistant finished without a written reply.)";

struct ChatResult {
    models::AIMessage message;
    std::vector<std::string> modified_sections;
};

class ChatService {
public:
    ChatService(AppContext& ctx, db::Session& db) : ctx_(ctx), db_(db) {}

    models::AIConversation create_conversation(const std::optional<std::string>& title = std::nullopt,
                                               const std::optional<db::Uuid>& person_id = std::nullopt,
                                               const std::optional<db::Uuid>& org_id = std::nullopt,
                                               const std::optional<std::string>& provider_name = std::nullopt,
                                               const std::optional<std::string>& model_name = std::nullopt);
    std::optional<models::AIConversation> get_conversation(const db::Uuid& id);
    // Newest updated_at first.
    std::vector<models::AIConversation> list_conversations(const std::optional<db::Uuid>& person_id = std::nullopt,
                                                           const std::optional<db::Uuid>& org_id = std::nullopt,
                                                           int limit = 50);
    bool delete_conversation(const db::Uuid& id);
    std::vector<models::AIMessage> get_messages(const db::Uuid& conversation_id);
    // Throws core::Invalid for an unknown conversation, ProviderError for provider failures.
    ChatResult send_message(const db::Uuid& conversation_id, const std::string& content,
                            const std::optional<std::string>& model = std::nullopt);
    std::optional<models::AIConversation> update_conversation_title(const db::Uuid& id, const std::string& title);
    std::optional<nlohmann::json> get_conversation_stats(const db::Uuid& id);

    // The provider a conversation talks to: its own, else the configured
    // default when that one is usable, else the first usable one.
    std::string provider_for(const models::AIConversation& conversation);

private:
    AppContext& ctx_;
    db::Session& db_;
};

// The history as sent: stored user and assistant texts (empty ones left
// out), cut oldest first to `budget` estimated tokens, keeping the newest
// message and starting with a user turn.
nlohmann::json history_within_budget(const std::vector<models::AIMessage>& messages, long long budget);

}  // namespace qv::services::ai
