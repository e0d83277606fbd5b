#pragma once
// The organization list and the work of its page: the filtered, sorted and
// paged organization query, the batch delete, what the merge page shows and
// the merge itself.
//
// A list page costs a fixed number of statements whatever its size: one
// count (without any of the loads), one for the page of organizations, one
// for their tags and one for their affiliations (with the persons' names).
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/session.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "models/tag.hpp"
#include "services/list_filters.hpp"

namespace qv::services {

inline constexpr long long ORGANIZATION_LIST_PAGE_SIZE = 20;
inline constexpr long long ORGANIZATION_LIST_MAX_PAGE_SIZE = 250;

namespace organization_list {

// The column a `sort_by` text sorts by: "name", "org_type", "category",
// "priority_rank", "created_at" or "updated_at"; "name" for any other text.
std::string_view sort_column(std::string_view sort_by);
// The columns the list sorts by with their labels, in the order its control
// offers them (the columns sort_column knows).
std::span<const list_filters::SortOption> sort_options();
// Exactly "and" (other spellings mean "or").
bool and_logic(std::string_view tag_logic);
// A category or type filter: the whole number a non-blank text holds (blanks
// around allowed); blank, 0 and anything that is no whole number mean no filter.
std::optional<long long> lookup_filter(std::string_view text);

}  // namespace organization_list

// The list query, parameters already checked for range.
struct OrganizationListQuery {
    long long page = 1;
    long long per_page = ORGANIZATION_LIST_PAGE_SIZE;
    std::string q;  // as typed (not trimmed); empty: no search
    std::optional<core::OrgType> org_type;
    std::optional<long long> category_id;
    std::optional<long long> type_id;
    std::vector<db::Uuid> tag_ids;  // accepted tag ids
    bool tag_logic_and = false;
    std::string letter;  // as typed
    std::string sort_by = "name";
    bool descending = false;
};

// Organizations with what the list, the merge page and the detail page show of them.
struct OrganizationListEntry {
    models::Organization organization;
    std::vector<models::Tag> tags;                         // by name
    std::vector<models::PersonOrganization> affiliations;  // in creation order, with the persons' names
};

struct OrganizationListPage {
    std::vector<OrganizationListEntry> organizations;
    long long total_count = 0;
    long long total_pages = 0;
};

// Counters of a merge, all from 0.
struct OrganizationMergeResult {
    long long merged_count = 0;        // organizations merged and deleted
    long long tags_transferred = 0;    // tags the kept organization gained
    long long people_transferred = 0;  // affiliations moved to it
    // Further references moved: employment rows, offices, organization links,
    // the relationship status and the context of person relationships.
    long long refs_transferred = 0;
    // Logos of the merged organizations that nothing refers to any more; the
    // caller removes their files once the merge is committed.
    std::vector<std::string> orphaned_logos;
};

// The merge form as read: each of the nine columns to the organization whose value the kept one takes.
struct OrganizationMergeRequest {
    db::Uuid keep_id;
    std::vector<db::Uuid> merge_ids;  // in the order posted, the kept id removed
    std::map<std::string, db::Uuid, std::less<>> field_choices;
    bool combine_notes = false;
};

// The columns a merge can take from a merged organization, with their form
// field names ("field_" + column) and labels on the merge page.
struct MergeField {
    std::string_view column;
    std::string_view label;
};
inline constexpr MergeField ORGANIZATION_MERGE_FIELDS[] = {
    {"name", "Name"},
    {"org_type", "Type"},
    {"category", "Category"},
    {"logo", "Logo"},
    {"description", "Description"},
    {"website", "Website"},
    {"crunchbase", "Crunchbase"},
    {"priority_rank", "Priority rank"},
    {"notes", "Notes"},
};

class OrganizationListService {
public:
    explicit OrganizationListService(db::Session& db) : db_(db), reads_(models::session_query(db)) {}
    // The list reads go through `reads`, so that a caller can see how many statements a page takes.
    OrganizationListService(db::Session& db, models::QueryFn reads) : db_(db), reads_(std::move(reads)) {}

    long long count(const OrganizationListQuery& query);
    // The page asked for; a page beyond the last is empty, with the true counts.
    OrganizationListPage list(const OrganizationListQuery& query);

    // Whether any organization carries a tag (the list page shows its tag filter then).
    bool has_organization_tags();

    // Deletes every listed organization that exists (malformed ids skipped),
    // locked first; returns how many, and puts their logos into `logos` for
    // the caller to remove once committed. Does not commit.
    long long batch_delete(const std::vector<std::string>& ids, std::vector<std::string>& logos);

    // The organizations the merge page shows: the comma-separated ids (each
    // trimmed; empty, malformed, unknown and repeated ones left out) in the
    // order given, with their tags and affiliations.
    std::vector<OrganizationListEntry> merge_candidates(std::string_view ids);

    // Folds the merged organizations into the kept one (see the merge rules in
    // organization_list.cpp); every organization it touches is locked first.
    // core::NotFound "Target organization not found" when the kept one does
    // not exist. Does not commit.
    OrganizationMergeResult merge(const OrganizationMergeRequest& request);

private:
    db::Session& db_;
    models::QueryFn reads_;
};

OrganizationListService get_organization_list_service(db::Session& db);

// The tags and affiliations of each of the organizations (one statement each).
std::vector<OrganizationListEntry> with_tags_and_affiliations(const models::QueryFn& reads,
                                                              std::vector<models::Organization> organizations);

// The logos among `urls` that no organization refers to any more.
std::vector<std::string> unreferenced_logos(db::Session& db, const std::vector<std::string>& urls);

}  // namespace qv::services
