#pragma once
// What the tabbed settings page reads of the contact tables: every tag with
// its usage count and the grouping of the people tags by subcategory (tags
// tab), and one page of the pending-contact queue (pending tab). Counts are
// SQL aggregates; nothing here writes, except ensure_subcategories, which
// stores the built-in subcategories that are missing.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/session.hpp"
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

private:
    db::Session& db_;
};

inline SettingsHubService get_settings_hub_service(db::Session& db) { return SettingsHubService(db); }

}  // namespace qv::services
