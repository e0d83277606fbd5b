#include "services/settings_hub.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"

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

std::vector<AIUsageConversation> SettingsHubService::ai_conversations(long long limit) {
    // One pass: the page of conversations, the names of what they are about,
    // and each one's token sum as an aggregate over its messages.
    const std::string sql =
        "SELECT t.*, p.full_name AS qv_person_name, o.name AS qv_org_name,"
        " (SELECT COALESCE(SUM(COALESCE(m.tokens_in, 0) + COALESCE(m.tokens_out, 0)), 0) FROM ai_messages m"
        " WHERE m.conversation_id = t.id) AS qv_tokens"
        " FROM ai_conversations t LEFT JOIN persons p ON p.id = t.person_id"
        " LEFT JOIN organizations o ON o.id = t.organization_id"
        " ORDER BY t.updated_at DESC, t.id LIMIT ?";
    std::vector<AIUsageConversation> out;
    for (const auto& r : db_.query(sql, {limit})) {
        AIUsageConversation e;
        e.conversation = models::ai_conversations_table.from_row(r);
        const auto& c = e.conversation;
        if (auto name = r.opt<std::string>("qv_person_name"); name && c.person_id) {
            e.entity_name = *name;
            e.entity_type = "person";
            e.entity_url = "/people/" + c.person_id->str();
        } else if (auto org = r.opt<std::string>("qv_org_name"); org && c.organization_id) {
            e.entity_name = *org;
            e.entity_type = "organization";
            e.entity_url = "/organizations/" + c.organization_id->str();
        }
        e.tokens_used = r.get<long long>("qv_tokens");
        out.push_back(std::move(e));
    }
    return out;
}

AIUsageStats SettingsHubService::ai_usage() {
    AIUsageStats out;
    const auto t = *db_.query_one(
        "SELECT (SELECT COUNT(*) FROM ai_conversations), COUNT(*), COALESCE(SUM(tokens_in), 0),"
        " COALESCE(SUM(tokens_out), 0), (SELECT COUNT(*) FROM ai_suggestions WHERE status = ?) FROM ai_messages",
        {std::string(core::to_string(core::AISuggestionStatus::pending))});
    out.total_conversations = t.get<long long>(0);
    out.total_messages = t.get<long long>(1);
    out.tokens_in = t.get<long long>(2);
    out.tokens_out = t.get<long long>(3);
    out.total_tokens = out.tokens_in + out.tokens_out;
    out.pending_suggestions = t.get<long long>(4);

    // Messages are summed per conversation first, so each conversation is
    // one row of its group (no COUNT(DISTINCT) over the joined messages) and
    // one without messages still counts. Groups come in one order on both
    // databases (nulls last) before the stable sort by tokens.
    for (const auto& r : db_.query(
             "SELECT c.provider_name, c.model_name, COUNT(*), COALESCE(SUM(m.n), 0),"
             " COALESCE(SUM(m.tokens_in), 0), COALESCE(SUM(m.tokens_out), 0)"
             " FROM ai_conversations c LEFT JOIN (SELECT conversation_id, COUNT(*) AS n, SUM(tokens_in) AS tokens_in,"
             " SUM(tokens_out) AS tokens_out FROM ai_messages GROUP BY conversation_id) m"
             " ON m.conversation_id = c.id"
             " GROUP BY c.provider_name, c.model_name"
             " ORDER BY CASE WHEN c.provider_name IS NULL THEN 1 ELSE 0 END, c.provider_name,"
             " CASE WHEN c.model_name IS NULL THEN 1 ELSE 0 END, c.model_name")) {
        AIModelUsage u;
        u.provider = r.opt<std::string>(0).value_or("Unknown");
        u.model = r.opt<std::string>(1).value_or("Default");
        u.display_name = core::title_case(u.provider) + ": " + u.model;
        u.conversations = r.get<long long>(2);
        u.messages = r.get<long long>(3);
        u.tokens_in = r.get<long long>(4);
        u.tokens_out = r.get<long long>(5);
        u.total_tokens = u.tokens_in + u.tokens_out;
        out.model_stats.push_back(std::move(u));
    }
    std::stable_sort(out.model_stats.begin(), out.model_stats.end(),
                     [](const auto& a, const auto& b) { return a.total_tokens > b.total_tokens; });
    return out;
}

}  // namespace qv::services
