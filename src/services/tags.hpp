#pragma once
// Tag management as the /tags pages and actions do it: the overview with
// search, sort and usage counts; creating, editing and deleting tags; the
// subcategories (create, rename together with their tags' text, colours,
// order, delete); assigning a subcategory to many tags at once; renaming,
// colouring and removing a category; and filing every tag by the built-in
// taxonomy. Nothing here commits: the caller commits once a call returned,
// and a call that throws has left nothing worth keeping.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include "core/errors.hpp"

#include "db/session.hpp"
#include "models/tag.hpp"
#include "models/tag_subcategory.hpp"

namespace qv::services {

// A refused action: `invalid` (400) is a request that cannot be carried out
// as it stands (empty input, a name taken); `not_found` (404) names a record
// or category that does not exist.
class TagActionError : public core::Error {
public:
    using core::Error::Error;
};

// The posted name belongs to another tag (400; the forms show the message).
class DuplicateTagError : public TagActionError {
public:
    explicit DuplicateTagError(const std::string& message) : TagActionError(core::ErrorKind::invalid, message) {}
};

inline constexpr std::string_view TAG_NOT_FOUND = "Tag not found";
inline constexpr std::string_view SUBCATEGORY_NOT_FOUND = "Subcategory not found";

struct TaxonomyEntry {
    std::string_view tag;
    std::string_view subcategory;  // one of models::SUBCATEGORY_ORDER
};

// Tag names and the built-in subcategory that the taxonomy action files a
// tag of that name (in any letter case) under. It covers every Google label
// name the contacts sync knows and a few more, and files two of them
// differently from the sync.
extern const std::array<TaxonomyEntry, 98> TAG_TO_SUBCATEGORY;

// ---- overview ------------------------------------------------------------

// Which tags a chooser offers: people tags (no category), organization tags
// (the two organization categories) or every tag.
enum class TagKind { people, organizations, any };
// "people" and "organizations" pick their group; any other text every tag.
TagKind read_tag_kind(std::string_view kind);

enum class TagSort { name, color, count };

// "color" and "count" pick their column; any other text sorts by name.
TagSort read_sort(std::string_view sort);
std::string_view to_string(TagSort sort);
// "desc" sorts descending; any other text ascending.
bool read_descending(std::string_view order);

struct TagUsage {
    models::Tag tag;
    long long usage_count = 0;
};

// Sorts by `sort` (descending when asked), equal keys by name, then id. Texts
// compare by their bytes, the same on both databases; no colour comes first.
void sort_tag_usage(std::vector<TagUsage>& tags, TagSort sort, bool descending);

struct TagOverview {
    std::vector<TagUsage> people_tags;  // tags that at least one person carries
    std::vector<TagUsage> org_tags;     // tags that at least one organization carries
};

struct TagDetail {
    models::Tag tag;
    long long person_count = 0;
    long long org_count = 0;
};

// The fields of the new-tag and edit-tag forms as posted (absent or empty
// fields are nullopt). `category` is read by create only.
struct TagForm {
    std::string name;
    std::optional<std::string> color;
    std::optional<std::string> category;
    std::optional<std::string> subcategory;
    bool apply_subcategory_color = false;
};

// ---- action results --------------------------------------------------------

struct TaxonomyTag {
    std::string name;
    std::string subcategory;
    std::string color;
};

struct TaxonomyReport {
    std::vector<TaxonomyTag> updated_tags;
    std::vector<TaxonomyTag> created_tags;
    std::vector<std::string> skipped_tags;
};

struct SubcategoryColorResult {
    std::string subcategory;
    std::string color;
    long long updated_count = 0;
};

struct BulkAssignResult {
    long long updated_count = 0;
    std::string subcategory;
    std::optional<std::string> color;  // none when no colour was applied
};

struct CategoryRenameResult {
    long long updated_count = 0;
    std::string old_name;
    std::string new_name;
};

struct CategoryResult {
    long long updated_count = 0;
    std::string category;
};

struct CategoryColorResult {
    long long updated_count = 0;
    std::string category;
    std::string color;
};

class TagService {
public:
    explicit TagService(db::Session& db) : db_(db) {}

    // Both sides of the overview; `q` keeps names containing it in any letter case.
    TagOverview list(std::string_view q, TagSort sort, bool descending);
    // The tags of `kind` whose name contains `q`, ignoring case and accents
    // ("cafe" finds "Café"), by name in Unicode order; at most `limit`.
    std::vector<models::Tag> search(std::string_view q, TagKind kind, long long limit);
    TagDetail detail(const db::Uuid& id);
    models::Tag get(const db::Uuid& id);
    // The subcategory texts of tags that name no subcategory row, sorted.
    std::vector<std::string> orphan_subcategories();

    // Stores a new tag. The category is kept only when it is one of the two
    // organization categories. Throws DuplicateTagError for a taken name.
    models::Tag create(const TagForm& form);
    // Overwrites name, colour (default when absent) and subcategory (cleared
    // when absent); the category stays. Throws TagActionError (not found) and
    // DuplicateTagError.
    models::Tag update(const db::Uuid& id, const TagForm& form);
    // Throws TagActionError (not found).
    void remove(const db::Uuid& id);

    TaxonomyReport apply_taxonomy_mapping();

    // Subcategories. Each throws TagActionError with the message to show.
    models::TagSubcategory create_subcategory(const std::string& name, const std::optional<std::string>& default_color);
    models::TagSubcategory update_subcategory(const db::Uuid& id, const std::optional<std::string>& name,
                                              const std::optional<std::string>& default_color,
                                              std::optional<int> display_order);
    // Returns the deleted row's name; the tags keep it as their text.
    std::string delete_subcategory(const db::Uuid& id);
    SubcategoryColorResult apply_subcategory_color(const db::Uuid& id);
    // Numbers the listed rows from 1 in list order; an entry that is no UUID
    // is skipped but still takes its position.
    void reorder_subcategories(const std::vector<std::string>& order);
    // Files the listed tags under `subcategory` (trimmed), with that row's
    // colour when `apply_color` is set and such a row exists.
    BulkAssignResult bulk_assign_subcategory(const std::vector<std::string>& tag_ids,
                                             const std::optional<std::string>& subcategory, bool apply_color);

    // Categories, by exact (trimmed) name.
    CategoryRenameResult rename_category(std::string_view old_name, std::string_view new_name);
    CategoryColorResult apply_category_color(std::string_view category, std::string_view color);
    // Clears the category of its tags, which makes them people tags.
    CategoryResult delete_category(std::string_view category);

private:
    db::Session& db_;
};

inline TagService get_tag_service(db::Session& db) { return TagService(db); }

}  // namespace qv::services
