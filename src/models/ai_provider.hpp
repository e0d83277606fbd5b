#pragma once
// The tables that configure the AI assistant: one row per AI or search
// service (ai_providers), their API keys, stored only as tokens of the
// encryption service (ai_api_keys), the single row of switches that decide
// which contact data may reach a model (ai_data_access_settings), and the
// quick-action buttons of the chat sidebar (ai_quick_prompts).
//
// Keys are encrypted and decrypted in the services layer
// (services/ai/api_keys.hpp); these rows only carry the tokens.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/record.hpp"

namespace qv::models {

struct AIAPIKey {
    db::Uuid id{};
    db::Uuid provider_id{};
    std::string encrypted_key{};  // a token of the encryption service
    std::optional<std::string> label{};
    // The last test: null = not tested since the key was stored, true = passed, false = failed.
    std::optional<bool> is_valid{};
    std::optional<db::Timestamp> last_tested{};
    db::Timestamp created_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM ai_api_keys t";

    void mark_valid(db::Timestamp now);
    void mark_invalid(db::Timestamp now);
    // Back to "not tested".
    void mark_untested();
    std::string describe() const;

    static std::optional<AIAPIKey> find(db::Session& db, const db::Uuid& id);
    void insert(db::Session& db);
    void update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<AIAPIKey> ai_api_keys_table;

struct AIProvider {
    db::Uuid id{};
    std::string name{};  // display name
    core::EnumOrText<core::AIProviderType> api_type{};
    std::optional<std::string> base_url{};  // stored, read by no component
    bool is_local = false;
    bool is_active = true;
    std::optional<db::Json> config{};  // extra settings: "search_engine_id" on the Google search row
    db::Timestamp created_at{};

    // Its keys in creation order, when loaded with the row (not a column).
    std::vector<AIAPIKey> api_keys{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM ai_providers t";

    // Some key passed its last test.
    bool has_valid_key() const;
    // The first key that passed its last test, else null.
    const AIAPIKey* active_key() const;
    // The first key, else null (the settings routes keep one key per provider).
    const AIAPIKey* first_key() const;
    // One of the four search kinds.
    bool is_search_service() const;
    std::string describe() const;

    // Rows in database order (creation, then id), each with its keys.
    static std::vector<AIProvider> all(db::Session& db);
    static std::optional<AIProvider> find(db::Session& db, const db::Uuid& id);
    // The first row of the kind, only among the active ones when asked.
    static std::optional<AIProvider> first_of_type(db::Session& db, std::string_view api_type, bool active_only);
    void insert(db::Session& db);
    void update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
    // Reads the keys of `providers` in one query.
    static void load_keys(db::Session& db, std::vector<AIProvider>& providers);
};
extern const db::Record<AIProvider> ai_providers_table;

// The chat kinds and the search kinds, as the settings page groups them.
inline constexpr std::string_view AI_CHAT_KINDS[] = {"openai", "anthropic", "google", "ollama"};
inline constexpr std::string_view AI_SEARCH_KINDS[] = {"google_custom_search", "brave_search", "youtube",
                                                       "listen_notes"};
bool is_search_kind(std::string_view api_type);

// One row per service kind, made where it is missing (the settings page
// shows and edits only rows that exist). Returns how many were added; does
// not commit.
int ensure_provider_rows(db::Session& db);

struct AIDataAccessSettings {
    db::Uuid id{};
    bool allow_notes = true;
    bool allow_tags = true;
    bool allow_interactions = true;  // stored and edited; no component reads it
    bool allow_linkedin = true;
    bool auto_apply_suggestions = false;  // stored and edited; suggestions always wait for the user
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM ai_data_access_settings t";
    // The five switches, by column name.
    static constexpr std::string_view SWITCHES[] = {"allow_notes", "allow_tags", "allow_interactions", "allow_linkedin",
                                                    "auto_apply_suggestions"};

    // The first row; with an empty table a new row with the defaults is
    // written in the caller's unit of work (kept only if it commits).
    static AIDataAccessSettings get_settings(db::Session& db);
    static AIDataAccessSettings get_or_create_defaults(db::Session& db) { return get_settings(db); }
    // The first row, or the defaults when there is none; writes nothing
    // (for pages and readers that only show or apply the switches).
    static AIDataAccessSettings current(db::Session& db);
    bool stored() const { return !id.is_nil(); }

    db::Json to_dict() const;
    // Each switch named in `data` takes the truth value of its entry; others stay.
    void update_from_dict(const db::Json& data);
    bool& switch_ref(std::string_view name);
    std::string describe() const;
    void insert(db::Session& db);
    void update(db::Session& db);
};
extern const db::Record<AIDataAccessSettings> ai_data_access_settings_table;

struct AIQuickPrompt {
    db::Uuid id{};
    std::string label{};  // at most 50 characters
    std::string prompt_text{};
    core::EnumOrText<core::PromptEntityType> entity_type{core::PromptEntityType::both};
    long long display_order = 0;
    bool is_active = true;
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM ai_quick_prompts t";

    // Active prompts for "both" and, for "person" or "organization", that kind
    // too; by display_order, then creation.
    static std::vector<AIQuickPrompt> get_prompts_for_entity(db::Session& db, std::string_view entity_type);
    // Every prompt, active or not, by display_order, then creation.
    static std::vector<AIQuickPrompt> get_all_prompts(db::Session& db);
    // The four default prompts, added only to an empty table; returns those added.
    static std::vector<AIQuickPrompt> seed_defaults(db::Session& db);
    static std::optional<AIQuickPrompt> find(db::Session& db, const db::Uuid& id);
    // The highest display_order, or nothing for an empty table.
    static std::optional<long long> max_display_order(db::Session& db);

    // {id, label, prompt_text, entity_type, display_order, is_active}.
    db::Json to_dict() const;
    std::string describe() const;
    void insert(db::Session& db);
    void update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<AIQuickPrompt> ai_quick_prompts_table;

}  // namespace qv::models
