#pragma once
// What the tabbed settings page reads of the contact and AI tables: every tag
// with its usage count and the grouping of the people tags by subcategory
// (tags tab), one page of the pending-contact queue (pending tab), and the
// recent AI conversations with the usage totals (AI usage tab). Counts and
// sums are SQL aggregates; nothing here writes, except ensure_subcategories,
// which stores the built-in subcategories that are missing.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/session.hpp"
#include "models/ai_conversation.hpp"
#include "models/pending_contact.hpp"
#include "models/tag.hpp"
#include "models/tag_subcategory.hpp"
#include "services/tags.hpp"

namespace qv::services {

// ---- tags tab ----------------------------------------------------------------

struct SettingsTags {
    // Every tag without category, each with the number of persons carrying it
    // (0 when none), sorted as asked.
    std::vector<TagUsage> people_tags;
    // Every tag of category "Firm Category" or "Company Category", each with
    // the number of organizations carrying it, sorted as asked.
    std::vector<TagUsage> org_tags;
};

// One group of people tags: its name (a subcategory text or "Uncategorized")
// and its tags (indexes into SettingsTags::people_tags), in sorted order.
struct PeopleTagGroup {
    std::string name;
    std::vector<std::size_t> tags;
};

// The people tags by subcategory, the groups in display order: first the
// stored subcategories (in their stored order) that have tags, then the other
// subcategory texts sorted by their bytes, and last "Uncategorized" (tags
// whose subcategory is null or empty) when it has tags.
std::vector<PeopleTagGroup> group_people_tags(const std::vector<TagUsage>& people_tags,
                                              const std::vector<models::TagSubcategory>& stored);

// ---- pending tab ---------------------------------------------------------------

inline constexpr long long PENDING_PAGE_SIZE = 50;

struct PendingContactsPage {
    std::vector<models::PendingContact> contacts;  // the page, in review order
    long long total = 0;                           // entries the filter keeps
    long long page = 1;
    long long per_page = PENDING_PAGE_SIZE;
    long long total_pages = 0;  // ceiling of total over per_page
};

// ---- AI usage tab ---------------------------------------------------------------

inline constexpr long long AI_USAGE_CONVERSATIONS = 100;

struct AIUsageConversation {
    models::AIConversation conversation;
    // The person it is about when that person still exists, else the
    // organization when that still exists, else nothing: its name, "person" or
    // "organization", and "/people/{id}" or "/organizations/{id}".
    std::optional<std::string> entity_name, entity_type, entity_url;
    long long tokens_used = 0;  // tokens_in + tokens_out over its messages, a null counting 0
};

// The usage of one (provider_name, model_name) pair over all conversations.
struct AIModelUsage {
    std::string provider;      // "Unknown" for a null provider
    std::string model;         // "Default" for a null model
    std::string display_name;  // title-cased provider, ": ", model ("Openai: gpt-4o")
    long long conversations = 0, messages = 0, tokens_in = 0, tokens_out = 0, total_tokens = 0;
};

struct AIUsageStats {
    long long total_conversations = 0, total_messages = 0, tokens_in = 0, tokens_out = 0, total_tokens = 0;
    long long pending_suggestions = 0;  // suggestions of status "pending"
    // Highest total_tokens first; conversations without messages count with 0.
    std::vector<AIModelUsage> model_stats;
};

class SettingsHubService {
public:
    explicit SettingsHubService(db::Session& db) : db_(db) {}

    SettingsTags tags(TagSort sort, bool descending);
    // Stores each of the ten built-in subcategories that has no row and
    // commits; then every row in stored order. Two requests doing this at the
    // same moment both succeed (a row the other stored meanwhile is kept).
    std::vector<models::TagSubcategory> ensure_subcategories();

    // One page (from 1) of the queue under the status filter of
    // models::PendingContact::status_filter.
    PendingContactsPage pending_contacts(std::string_view pending_status, long long page,
                                         long long per_page = PENDING_PAGE_SIZE);

    // The most recently updated conversations, newest first.
    std::vector<AIUsageConversation> ai_conversations(long long limit = AI_USAGE_CONVERSATIONS);
    AIUsageStats ai_usage();

private:
    db::Session& db_;
};

inline SettingsHubService get_settings_hub_service(db::Session& db) { return SettingsHubService(db); }

}  // namespace qv::services
