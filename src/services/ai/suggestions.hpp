#pragma once
// The review cycle of AI-proposed changes: pending AISuggestion rows come
// from a suggestions block in a chat reply, from the suggest_update tool and
// from record changes deferred after outside text was read; the owner
// accepts or rejects them. Accepting writes the field (a notes addition is
// appended to the notes as they are at that moment) or runs the deferred tool
// call. Counts are SQL aggregates. Nothing here commits.
//
//   SuggestionService suggestions(ctx, db);
//   auto found = suggestions.parse_suggestions_from_response(reply, conversation_id, "person", person_id);
//   suggestions.create_suggestions(found);
//   suggestions.accept_all_pending("person", person_id);   // oldest first: the newest per field wins
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/session.hpp"
#include "models/ai_conversation.hpp"
#include "models/ai_provider.hpp"

namespace qv::services {
class AppContext;
}

namespace qv::services::ai {

// A field open to suggestions as stored now.
struct FieldValue {
    bool record_found = false;
    bool field_known = false;  // one of the entity's suggestable fields
    std::optional<std::string> value;
};
FieldValue read_suggestable_field(db::Session& db, const std::string& entity_type, const db::Uuid& id,
                                  const std::string& field);

struct SuggestionStats {
    long long pending = 0, accepted = 0, rejected = 0, total = 0;
    nlohmann::json to_json() const;
};

class SuggestionService {
public:
    SuggestionService(AppContext& ctx, db::Session& db) : ctx_(ctx), db_(db) {}

    const models::AIDataAccessSettings& data_access();

    std::vector<models::AISuggestion> parse_suggestions_from_response(const std::string& reply,
                                                                      const std::optional<db::Uuid>& conversation_id,
                                                                      const std::string& entity_type,
                                                                      const db::Uuid& entity_id);
    std::vector<models::AISuggestion>& create_suggestions(std::vector<models::AISuggestion>& suggestions);
    // Newest first.
    std::vector<models::AISuggestion> get_pending_suggestions(const std::optional<std::string>& entity_type = {},
                                                              const std::optional<db::Uuid>& entity_id = {},
                                                              const std::optional<db::Uuid>& conversation_id = {});
    std::optional<models::AISuggestion> get_suggestion_by_id(const db::Uuid& id);
    bool accept_suggestion(const db::Uuid& id);
    bool reject_suggestion(const db::Uuid& id);
    // Accept-all goes oldest first, so the newest suggestion for a field is the one that stays.
    int accept_all_pending(const std::optional<std::string>& entity_type = {},
                           const std::optional<db::Uuid>& entity_id = {});
    int reject_all_pending(const std::optional<std::string>& entity_type = {},
                           const std::optional<db::Uuid>& entity_id = {});
    SuggestionStats get_suggestion_stats(const std::optional<std::string>& entity_type = {},
                                         const std::optional<db::Uuid>& entity_id = {});

private:
    std::vector<models::AISuggestion> pending(const std::optional<std::string>& entity_type,
                                              const std::optional<db::Uuid>& entity_id,
                                              const std::optional<db::Uuid>& conversation_id, bool oldest_first);

    AppContext& ctx_;
    db::Session& db_;
    std::optional<models::AIDataAccessSettings> data_access_;
};

// The separator suggest_update puts between the notes and an addition.
inline constexpr std::string_view NOTES_ADDITION_MARK = "\n\n---\n[AI Added]\n";

}  // namespace qv::services::ai
