#include "services/settings_hub.hpp"

#include <algorithm>
#include <set>

namespace qv::services {

namespace {

using models::Tag;

// The tags a condition keeps, each with its number of distinct owners through
// one junction table (0 when nobody carries it). The junction holds each
// (owner, tag) pair once (its unique key), so counting a tag's rows counts
// its distinct owners; each count is an aggregate over the junction's
// (tag_id, owner) index for that one tag, which on a large contact base reads
// less than grouping the whole junction first.
std::vector<TagUsage> tags_with_usage(db::Session& db, std::string_view junction, std::string_view condition,
                                      const db::Params& params) {
    const std::string j(junction);
    const std::string sql = "SELECT " + std::string(Tag::columns) + ", (SELECT COUNT(*) FROM " + j + " WHERE " + j +
                            ".tag_id = tags.id) AS usage_count FROM tags WHERE " + std::string(condition);
    std::vector<TagUsage> out;
    for (const auto& r : db.query(sql, params)) out.push_back({Tag::from_row(r), r.get<long long>("usage_count")});
    return out;
}

}  // namespace

std::vector<PeopleTagGroup> group_people_tags(const std::vector<TagUsage>& people_tags,
                                              const std::vector<models::TagSubcategory>& stored) {
    const std::string uncategorized(models::UNCATEGORIZED);
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < people_tags.size(); ++i) {
        const auto& sub = people_tags[i].tag.subcategory;
        groups[sub && !sub->empty() ? *sub : uncategorized].push_back(i);
    }
    std::vector<PeopleTagGroup> out;
    std::set<std::string> placed;
    auto place = [&](const std::string& name) {
        auto it = groups.find(name);
        if (it == groups.end() || !placed.insert(name).second) return;
        out.push_back({name, std::move(it->second)});
    };
    // "Uncategorized" always comes last, even when a stored row bears the name.
    for (const auto& s : stored)
        if (s.name != uncategorized) place(s.name);
    // std::map orders its keys by their bytes.
    std::vector<std::string> rest;
    for (const auto& [name, tags] : groups)
        if (name != uncategorized && !placed.contains(name)) rest.push_back(name);
    for (const auto& name : rest) place(name);
    place(uncategorized);
    return out;
}

SettingsTags SettingsHubService::tags(TagSort sort, bool descending) {
    SettingsTags out{
        tags_with_usage(db_, "person_tags", "tags.category IS NULL", {}),
        tags_with_usage(db_, "organization_tags", "tags.category IN (?, ?)",
                        {models::FIRM_CATEGORY, models::COMPANY_CATEGORY}),
    };
    sort_tag_usage(out.people_tags, sort, descending);
    sort_tag_usage(out.org_tags, sort, descending);
    return out;
}

std::vector<models::TagSubcategory> SettingsHubService::ensure_subcategories() {
    models::TagSubcategory::ensure_subcategories_exist(db_);
    return models::TagSubcategory::get_all_ordered(db_);
}

PendingContactsPage SettingsHubService::pending_contacts(std::string_view pending_status, long long page,
                                                         long long per_page) {
    const auto status = models::PendingContact::status_filter(pending_status);
    PendingContactsPage out;
    out.per_page = std::max(1LL, per_page);
    out.page = std::max(1LL, page);
    out.total = models::PendingContact::count(db_, status);
    out.total_pages = (out.total + out.per_page - 1) / out.per_page;
    // A page past the last shows nothing rather than failing; the offset is
    // computed without overflow for any page number the query accepts.
    if (out.page <= out.total_pages)
        out.contacts = models::PendingContact::list(db_, status, out.per_page, (out.page - 1) * out.per_page);
    return out;
}

}  // namespace qv::services
