#pragma once
// Duplicate people: the two detectors (exact keys and similar first names),
// the pairs the user marked as not duplicates, and the bulk merge of the
// duplicate pages. Unlike the other services, this one commits its own
// writes: a merge or a marking is stored when its call returns (merge_all
// commits group by group).
//
// The interactive merge of the person pages (services/person_merge) is a
// different operation: there the target's values win unless picked; here the
// kept person's empty fields are filled and notes are joined as plain text.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/session.hpp"
#include "models/person.hpp"
#include "models/tag.hpp"
#include "services/duplicate_detection.hpp"
#include "services/nicknames.hpp"

namespace qv::services {

// One exact group: persons sharing a name, an e-mail address, a phone number
// or a LinkedIn handle.
struct DuplicateGroup {
    std::string full_name;  // the oldest member's full name (or the match value / "Unknown")
    long long count = 0;
    // Oldest first. From the detectors: the columns the pages show (names,
    // title, legacy e-mail, phone and LinkedIn, created_at) with the e-mail and
    // phone rows; from the merge-page lookups: every column and collection.
    std::vector<models::Person> persons;
    std::string match_type = "name";  // "name", "email", "phone" or "linkedin"
    std::string match_value;          // the shared value as shown
    std::string first_name;           // normalised names (name groups only)
    std::string last_name;
    std::map<db::Uuid, std::vector<models::Tag>> tags;  // the members' tags
};

// One similar-name group: a last name and first names that are the same or
// nicknames of each other.
struct FuzzyDuplicateGroup {
    std::string last_name;  // as stored on the seed (or the oldest member)
    long long count = 0;
    std::vector<models::Person> persons;  // oldest first, as in DuplicateGroup
    std::string match_reason;             // "Bob ↔ Robert"
    std::string confidence = "medium";    // "high" when a domain or an organization is shared
    bool has_shared_email_domain = false;
    bool has_shared_organization = false;
    std::map<db::Uuid, std::vector<models::Tag>> tags;
};

struct MergeResult {
    db::Uuid kept_person_id;
    std::vector<db::Uuid> merged_person_ids;  // as the caller passed them
    long long persons_merged = 0;             // of them, the persons that existed and were folded in
    long long emails_transferred = 0;
    long long phones_transferred = 0;
    long long orgs_transferred = 0;
    long long tags_transferred = 0;
    long long interactions_transferred = 0;
};

struct MergeAllResult {
    long long groups_merged = 0;
    long long total_persons_merged = 0;
    long long emails_transferred = 0;
    long long phones_transferred = 0;
    long long orgs_transferred = 0;
    long long tags_transferred = 0;
    long long interactions_transferred = 0;
};

// A stored pair as the exclusions page shows it.
struct ExclusionDetails {
    db::Uuid id;
    db::Uuid person1_id;
    db::Uuid person2_id;
    std::string person1_name;  // full name, or "(Deleted)"
    std::string person2_name;
    std::optional<std::string> person1_title;
    std::optional<std::string> person2_title;
    bool person1_exists = false;
    bool person2_exists = false;
    db::Timestamp created_at{};
};

// Stored pairs in their ordered form (models::DuplicateExclusion::make_ordered_pair).
using ExcludedPairs = std::set<std::pair<db::Uuid, db::Uuid>>;

// The fields the bulk merge fills on the kept person when its own value is
// empty (null, empty text or false) and the merged person's is not, in order.
inline constexpr std::string_view BULK_MERGE_FILL_FIELDS[] = {
    "first_name",    "last_name",          "title",     "phone",           "email",    "linkedin", "twitter",
    "website",       "crunchbase",         "angellist", "profile_picture", "birthday", "location", "investment_type",
    "amount_funded", "potential_intro_vc",
};

// The field picks of the merge pages: form field → person field.
inline constexpr std::pair<std::string_view, std::string_view> MERGE_PAGE_PICKS[] = {
    {"field_title", "title"},       {"field_linkedin", "linkedin"},
    {"field_location", "location"}, {"field_profile_picture", "profile_picture"},
    {"field_birthday", "birthday"},
};

// What the kept person takes after a merge of the duplicate pages, decided
// from the members as they were before the merge (a picked member may be
// deleted by it).
struct MergePicks {
    // Person field → the member whose value is taken, or nothing: clear it.
    std::vector<std::pair<std::string, std::optional<models::Person>>> fields;
    // The name: full_name, and first_name / last_name / nickname when given.
    struct Name {
        std::string full_name;
        std::optional<std::optional<std::string>> first_name, last_name, nickname;
    };
    std::optional<Name> name;
    bool empty() const { return fields.empty() && !name; }
};

// The five field picks from the posted values (`raw(form_field)`: the value as
// sent, an empty text included; nothing when absent): a member's id takes
// that member's value when it has one; an empty text clears the field; an
// absent field, a malformed id or one outside the group changes nothing.
MergePicks read_field_picks(const std::vector<models::Person>& members,
                            const std::function<std::optional<std::string>(std::string_view)>& raw);
// The name pick of the similar-name merge: "combine" joins the first names of
// the selected members (shortest first; the shortest becomes the nickname
// when there are several) before the kept person's last name (or the group's);
// a member's id takes that member's names as they are; anything else, nothing.
std::optional<MergePicks::Name> read_name_pick(const FuzzyDuplicateGroup& group, const std::vector<db::Uuid>& selected,
                                               const db::Uuid& keep_id,
                                               const std::optional<std::string>& field_full_name);

class DuplicateService {
public:
    explicit DuplicateService(db::Session& db) : db_(db) {}

    // Exact groups, largest first (equal sizes in the order found: name,
    // e-mail, phone, LinkedIn groups). Reads only.
    std::vector<DuplicateGroup> find_duplicates();
    // Similar-name groups, "high" before "medium", then largest first. Reads only.
    std::vector<FuzzyDuplicateGroup> find_fuzzy_duplicates();
    // Both, over one load of the persons (what the duplicates page shows).
    struct AllGroups {
        std::vector<DuplicateGroup> exact;
        std::vector<FuzzyDuplicateGroup> similar;
    };
    AllGroups find_all_duplicates();
    // The members of each group by id only, oldest first (no display data):
    // the detectors' own work, for merge_all and the benchmarks.
    struct GroupIds {
        std::vector<std::vector<db::Uuid>> exact;
        std::vector<std::vector<db::Uuid>> similar;
    };
    GroupIds detect_group_ids(bool exact = true, bool similar = true);
    // Every person whose full name is exactly `full_name`, oldest first;
    // nothing with fewer than 2. Stored pairs are not consulted.
    std::optional<DuplicateGroup> get_duplicate_group(const std::string& full_name);
    // The given persons (unknown ids left out) as one group, oldest first;
    // nothing with fewer than 2. Neither similarity nor pairs are consulted.
    std::optional<FuzzyDuplicateGroup> get_fuzzy_duplicate_group(const std::vector<db::Uuid>& person_ids);

    ExcludedPairs get_excluded_pairs();
    static bool is_pair_excluded(const db::Uuid& id1, const db::Uuid& id2, const ExcludedPairs& excluded_pairs);
    // Stores every pair of the listed persons that is not stored yet (persons
    // that no longer exist are passed over); returns how many it added. Commits.
    long long exclude_duplicates(const std::vector<db::Uuid>& person_ids);
    long long get_exclusion_count();
    // Newest first.
    std::vector<ExclusionDetails> get_exclusions_with_details();
    // Whether the pair existed and was deleted. Commits.
    bool remove_exclusion_by_id(const db::Uuid& exclusion_id);

    // Folds the persons of `merge_ids` into `keep_id` and deletes them (ids
    // of no person, and keep_id itself, are passed over). Locks every person
    // it touches first. Throws core::NotFound "Person <id> not found" for an
    // unknown kept person, before any change. Commits.
    MergeResult merge_persons(const db::Uuid& keep_id, const std::vector<db::Uuid>& merge_ids);
    // Merges every exact group into its oldest member, committing group by group.
    MergeAllResult merge_all();
    // Sets the picked values on the kept person. Commits.
    void apply_picks(const db::Uuid& keep_id, const MergePicks& picks);

private:
    db::Session& db_;
};

DuplicateService get_duplicate_service(db::Session& db);

}  // namespace qv::services
