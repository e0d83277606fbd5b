/*
 * Builds the JSON context of the tabbed settings page and registers the routes that render it. A
 * request is first parsed into a SettingsQuery, which settings_page_context turns into one object
 * holding a key for each tab's data, at first with empty values. Just the tab named in the query
 * is then filled, either by a fill function here, through the settings hub service, or by the
 * functions other areas put in SettingsPageSources. The sources are shared with the route handler
 * by pointer and read at request time, so they may be filled after the routes are added.
 */
#include "routers/settings_page.hpp"

#include <algorithm>
#include <array>

#include "core/enums.hpp"
#include "core/text.hpp"
#include "models/ai_conversation.hpp"
#include "models/tag.hpp"
#include "models/tag_subcategory.hpp"
#include "routers/auth.hpp"
#include "routers/context.hpp"
#include "routers/lookups.hpp"
#include "routers/view_helpers.hpp"
#include "services/settings_hub.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using web::Json;

// One entry of the tab strip. Both members are views, so they must refer to text that outlives the
// entry, as the string literals in TABS do.
struct Tab {
    std::string_view id;
    std::string_view label;
};
// The strip shows the tabs in this order. Each id is the value of the tab query parameter and is
// compared again, as a literal, in the branches at the end of settings_page_context; a new tab
// needs an entry here and a branch there, or its panel keeps the empty values.
constexpr std::array<Tab, 6> TABS{{
    {"syncing", "Syncing"},
    {"tags", "Tags"},
    {"pending", "Pending contacts"},
    {"ai", "AI"},
    {"org-types", "Organization types"},
    {"ai-chat", "AI usage"},
}};

std::string settings_url(const std::vector<std::pair<std::string, std::string>>& params) {
    return web::with_query("/settings", params);
}

// The texts of an enum as a JSON array, in the order core::values lists them, for the choices a
// template offers.
template <class E>
Json value_list() {
    Json out = Json::array();
    for (auto v : core::values<E>()) out.push_back(std::string(v));
    return out;
}

// Calling an empty std::function throws std::bad_function_call, so an area that registered no
// source is answered with `otherwise` instead. That value sets the shape the template gets: an
// array for lists, null for single objects.
Json call(const SettingsPageSources::Rows& source, services::AppContext& app, db::Session& db, Json otherwise) {
    return source ? source(app, db) : std::move(otherwise);
}

// ---- tags tab -------------------------------------------------------------------

Json tag_entry(const services::TagUsage& u, const std::map<std::string, Json>& links) {
    Json tag = tag_view(u.tag);
    // The links are keyed by the id's text. A tag without an entry gets an empty array, so the
    // template can loop over google_links without testing for it.
    auto it = links.find(u.tag.id.str());
    tag["google_links"] = it == links.end() ? Json::array() : it->second;
    return {{"tag", std::move(tag)}, {"usage_count", u.usage_count}};
}

// The header links of the tag lists: the active key turns its order round,
// the others start ascending.
Json tag_sort_links(services::TagSort sort, bool desc) {
    Json out = Json::object();
    for (auto s : {services::TagSort::name, services::TagSort::color, services::TagSort::count}) {
        const bool active = s == sort;
        const std::string key(services::to_string(s));
        // Sorted by count ascending, the count link carries order=desc while name and color carry
        // order=asc. Once count is descending, all three links carry order=asc.
        out[key] =
            sort_link(settings_url({{"tab", "tags"}, {"sort", key}, {"order", active && !desc ? "desc" : "asc"}}),
                      std::nullopt, active, desc);
    }
    return out;
}

// Fills the tags tab in steps that depend on each other: the sorted tags, their label links, the
// entries made from both, the subcategories, and last the groups, which refer to people entries by
// position.
void fill_tags_tab(Json& ctx, services::AppContext& app, db::Session& db, const SettingsQuery& q,
                   const SettingsPageSources& sources) {
    // Invalid sort keys and directions fall back to name and ascending.
    const auto sort = services::read_sort(q.sort);
    const bool desc = services::read_descending(q.order);
    // Replaces the raw query text already in the context with the values really applied, so an
    // unknown sort key is not echoed back to the template.
    ctx["sort"] = services::to_string(sort);
    ctx["order"] = desc ? "desc" : "asc";
    ctx["sort_links"] = tag_sort_links(sort, desc);

    auto hub = services::get_settings_hub_service(db);
    const auto tags = hub.tags(sort, desc);
    std::map<std::string, Json> links;
    if (sources.tag_google_links) {
        // The ids of both lists are collected first so that the source is asked once for all tags
        // and not once per tag. Without a source the map stays empty and each tag gets an empty
        // link list.
        std::vector<db::Uuid> ids;
        for (const auto& list : {&tags.people_tags, &tags.org_tags})
            for (const auto& u : *list) ids.push_back(u.tag.id);
        links = sources.tag_google_links(app, db, ids);
    }

    // Built in the exact order of tags.people_tags: the grouping below returns indexes into that
    // list and uses them on this array.
    Json people = Json::array();
    for (const auto& u : tags.people_tags) people.push_back(tag_entry(u, links));
    Json org = Json::array(), firm = Json::array(), company = Json::array(), neither = Json::array();
    for (const auto& u : tags.org_tags) {
        Json e = tag_entry(u, links);
        // A tag with any other category, or none, lands in `neither`, so the three lists together
        // hold each organization tag once. The entry is copied into one of them and moved into
        // `org` last; moving it earlier would leave the copy empty.
        if (u.tag.category == models::FIRM_CATEGORY)
            firm.push_back(e);
        else if (u.tag.category == models::COMPANY_CATEGORY)
            company.push_back(e);
        else
            neither.push_back(e);
        org.push_back(std::move(e));
    }

    // The same stored rows feed the subcategory panel and the grouping, so both work from one
    // list.
    const auto stored = hub.ensure_subcategories();
    const auto counts = models::Tag::count_by_subcategory(db);
    Json subcategories = Json::array(), subcat_counts = Json::object(), by_name = Json::object();
    for (const auto& s : stored) {
        auto it = counts.find(s.name);
        // A subcategory with no entry in the counts has no tags and is shown with 0.
        const long long n = it == counts.end() ? 0 : it->second;
        Json view = subcategory_view(s);
        view["tag_count"] = n;
        subcat_counts[s.name] = n;
        // Copied here because the next line moves the view away; the group loop looks the colour
        // up in this object.
        by_name[s.name] = view;
        subcategories.push_back(std::move(view));
    }

    Json by_subcategory = Json::object(), order = Json::array(), groups = Json::array();
    for (const auto& g : services::group_people_tags(tags.people_tags, stored)) {
        Json entries = Json::array();
        // g.tags holds positions, so a group with {0, 3} takes people[0] and people[3]. Sorting,
        // filtering or moving `people` before this loop would put the wrong tags in the groups.
        for (auto i : g.tags) entries.push_back(people[i]);
        // A group's name may have no stored row. A stored row gives its own css_color as prepared
        // by subcategory_view; otherwise the colour is derived from the name.
        auto row = by_name.find(g.name);
        const std::string color = row != by_name.end() ? (*row)["css_color"].get<std::string>()
                                                       : css_color(models::get_color_for_subcategory(g.name));
        groups.push_back({{"name", g.name},
                          {"css_color", color},
                          {"tag_count", static_cast<long long>(g.tags.size())},
                          {"tags", entries}});
        // The entries were copied into the group above and can be moved now. JSON gives object
        // keys no order, so the group names are also kept in the `order` array.
        by_subcategory[g.name] = std::move(entries);
        order.push_back(g.name);
    }

    // Both sizes are read before the arrays are moved into the context; afterwards they would no
    // longer give the number of tags.
    ctx["people_count"] = static_cast<long long>(people.size());
    ctx["org_count"] = static_cast<long long>(org.size());
    ctx["people_tags"] = std::move(people);
    ctx["people_tags_by_subcategory"] = std::move(by_subcategory);
    ctx["people_subcategories"] = std::move(order);
    ctx["people_tag_groups"] = std::move(groups);
    ctx["org_tags"] = std::move(org);
    ctx["firm_category_tags"] = std::move(firm);
    ctx["company_category_tags"] = std::move(company);
    ctx["uncategorized_tags"] = std::move(neither);
    // The subcategory panel is the fragment /settings/tags/subcategories renders.
    ctx["subcategory_panel"] = {{"subcategories", subcategories}};
    // Moved only now, after the panel above has taken its own copy of the list.
    ctx["tag_subcategories"] = std::move(subcategories);
    ctx["tag_subcat_counts"] = std::move(subcat_counts);
    ctx["tag_subcat_by_name"] = std::move(by_name);
}

// ---- pending tab ----------------------------------------------------------------

Json pending_view(const models::PendingContact& p) {
    return {{"id", p.id.str()},
            {"email", p.email},
            {"name", opt(p.name)},
            {"occurrence_count", p.occurrence_count},
            {"status", p.status.str()},
            {"first_seen_at", timestamp_text(p.first_seen_at)},
            {"created_person_id", opt(p.created_person_id)}};
}

void fill_pending_tab(Json& ctx, db::Session& db, const SettingsQuery& q) {
    // From here on the page number comes from the service's answer and not from q.page, so the
    // rows, the totals and the pager describe the same page.
    const auto page = services::get_settings_hub_service(db).pending_contacts(q.pending_status, q.page);
    Json rows = Json::array();
    for (const auto& p : page.contacts) rows.push_back(pending_view(p));
    ctx["pending_contacts"] = std::move(rows);
    ctx["pending_page"] = page.page;
    ctx["pending_per_page"] = page.per_page;
    ctx["pending_total"] = page.total;
    ctx["pending_total_pages"] = page.total_pages;
    ctx["pending_paged"] = page.total_pages > 1;
    // Each pager link repeats the status filter, which would otherwise fall back to "pending" on
    // the next page. Page 3 of all contacts links to tab=pending, pending_status=all and page=3.
    ctx["pending_pager"] = pager_view(page.page, page.total_pages, [&](long long n, bool) {
        return settings_url({{"tab", "pending"}, {"pending_status", q.pending_status}, {"page", std::to_string(n)}});
    });
    // The filter's choices: each status, and every entry whatever its status.
    Json filters = Json::array();
    // The filter links leave out the page number, so changing the filter starts again at page 1.
    for (auto v : core::values<core::PendingContactStatus>())
        filters.push_back({{"value", std::string(v)},
                           {"label", std::string(v)},
                           {"url", settings_url({{"tab", "pending"}, {"pending_status", std::string(v)}})},
                           {"active", q.pending_status == v}});
    // The "all" choice is active whenever status_filter yields no status to filter by, which keeps
    // the highlighted choice in line with the model's reading of the text.
    const bool all = !models::PendingContact::status_filter(q.pending_status);
    filters.push_back({{"value", "all"},
                       {"label", "all"},
                       {"url", settings_url({{"tab", "pending"}, {"pending_status", "all"}})},
                       {"active", all}});
    ctx["pending_filters"] = std::move(filters);
}

// ---- AI usage tab ---------------------------------------------------------------

void fill_ai_usage_tab(Json& ctx, db::Session& db) {
    auto hub = services::get_settings_hub_service(db);
    Json conversations = Json::array();
    // Each conversation is given as its whole table row, with the entity it belongs to and its
    // token total beside it.
    for (const auto& e : hub.ai_conversations())
        conversations.push_back({{"conversation", models::ai_conversations_table.to_json(e.conversation)},
                                 {"entity_name", opt(e.entity_name)},
                                 {"entity_type", opt(e.entity_type)},
                                 {"entity_url", opt(e.entity_url)},
                                 {"tokens_used", e.tokens_used}});
    const auto usage = hub.ai_usage();
    Json models = Json::array();
    for (const auto& m : usage.model_stats)
        models.push_back({{"provider", m.provider},
                          {"model", m.model},
                          {"display_name", m.display_name},
                          {"conversations", m.conversations},
                          {"messages", m.messages},
                          {"tokens_in", m.tokens_in},
                          {"tokens_out", m.tokens_out},
                          {"total_tokens", m.total_tokens}});
    ctx["ai_chat_conversations"] = std::move(conversations);
    // The totals are the service's own figures and are not summed from the per-model rows here.
    ctx["ai_chat_stats"] = {{"total_conversations", usage.total_conversations},
                            {"total_messages", usage.total_messages},
                            {"tokens_in", usage.tokens_in},
                            {"tokens_out", usage.tokens_out},
                            {"total_tokens", usage.total_tokens},
                            {"pending_suggestions", usage.pending_suggestions},
                            {"model_stats", std::move(models)}};
}

}  // namespace

// Reads the query text with its defaults and leaves most of it unchecked: an unknown tab is kept
// and matches no panel, and sort and order are interpreted when the tags tab is filled.
SettingsQuery SettingsQuery::read(const web::Request& req) {
    SettingsQuery q;
    q.tab = req.query("tab").value_or(std::string(SETTINGS_DEFAULT_TAB));
    const auto status = req.query("pending_status").value_or("");
    // A missing status and an empty one both mean "pending"; seeing every entry takes an explicit
    // "all".
    q.pending_status = status.empty() ? "pending" : status;
    q.sort = req.query("sort").value_or("name");
    q.order = req.query("order").value_or("asc");
    // The page number is read for the pending tab alone, so on other tabs a page parameter has no
    // effect and q.page keeps its initial value.
    if (q.tab == "pending") q.page = req.query_int("page", 1, 1);
    return q;
}

// Gives the templates one fixed set of base keys whichever tab is open. The account, ignore list
// and time zone sources run on every call, while the other sources run just for the tab that shows
// them.
Json settings_page_context(services::AppContext& app, db::Session& db, const SettingsQuery& q,
                           const SettingsPageSources& sources) {
    Json tabs = Json::array();
    // Which tab's panel the page shows, by a name the template can use.
    Json shown = Json::object();
    bool known = false;
    for (const auto& t : TABS) {
        std::string key(t.id);
        // The ids become keys a template can write with a dot: "org-types" turns into org_types
        // and "ai-chat" into ai_chat.
        std::replace(key.begin(), key.end(), '-', '_');
        shown[key] = q.tab == t.id;
        known = known || q.tab == t.id;
        tabs.push_back({{"id", std::string(t.id)},
                        {"label", std::string(t.label)},
                        {"url", settings_url({{"tab", std::string(t.id)}})},
                        {"active", q.tab == t.id}});
    }
    // True when the query's tab matched no entry, as with tab=foo, so the template can tell that
    // there is no panel to show.
    shown["none"] = !known;
    Json ctx{
        {"title", "Settings"},
        {"active_tab", q.tab},
        {"tabs", std::move(tabs)},
        {"shown", std::move(shown)},
        // Which parts of the page have their area's data and routes.
        {"available",
         {{"google", static_cast<bool>(sources.google_accounts)},
          {"ignore_list", static_cast<bool>(sources.ignore_patterns)},
          {"calendar", static_cast<bool>(sources.calendar_settings)},
          {"contacts_sync", static_cast<bool>(sources.recent_syncs)},
          {"label_sync", static_cast<bool>(sources.tag_label_links)},
          {"ai", static_cast<bool>(sources.ai_settings)}}},
        {"google_accounts", call(sources.google_accounts, app, db, Json::array())},
        // Where the account list's connect and re-authorise links come back to.
        {"accounts_return_to", core::url_encode(ACCOUNTS_RETURN_TO_SETTINGS)},
        {"ignore_patterns", call(sources.ignore_patterns, app, db, Json::array())},
        {"pattern_types", value_list<core::IgnorePatternType>()},
        {"timezones", call(sources.timezones, app, db, Json::array())},
        {"entity_types", value_list<core::PromptEntityType>()},
        {"sort", q.sort},
        {"order", q.order},
        {"pending_status", q.pending_status},
        {"people_count", 0},
        {"org_count", 0},
        {"sync_settings", nullptr},
        {"sync_status", nullptr},
        {"conflicts_count", 0},
        {"archived_count", 0},
        // Syncing tab
        {"calendar_settings", nullptr},
        {"recent_syncs", Json::array()},
        {"last_sync", nullptr},
        {"tag_label_links", Json::array()},
        {"tag_label_sync_log", Json::array()},
        // Tags tab
        {"people_tags", Json::array()},
        {"people_tags_by_subcategory", Json::object()},
        {"people_subcategories", Json::array()},
        {"org_tags", Json::array()},
        {"firm_category_tags", Json::array()},
        {"company_category_tags", Json::array()},
        {"uncategorized_tags", Json::array()},
        {"tag_subcategories", Json::array()},
        {"tag_subcat_counts", Json::object()},
        {"tag_subcat_by_name", Json::object()},
        // Pending tab
        {"pending_contacts", Json::array()},
        // AI tab
        {"ai_providers", Json::array()},
        {"search_providers", Json::array()},
        {"data_access_settings", nullptr},
        {"quick_prompts", Json::array()},
        // Organization-types tab
        {"categories", Json::array()},
        {"types", Json::array()},
        {"options", Json::array()},
        {"option_types", Json::array()},
        // AI usage tab
        {"ai_chat_conversations", Json::array()},
        {"ai_chat_stats", Json::object()},
    };

    // At most one branch runs, so a request loads the data of a single tab. An unknown tab takes
    // none of them and leaves the empty values in place.
    if (q.tab == "syncing") {
        ctx["calendar_settings"] = call(sources.calendar_settings, app, db, nullptr);
        ctx["recent_syncs"] = call(sources.recent_syncs, app, db, Json::array());
        ctx["last_sync"] = call(sources.last_sync, app, db, nullptr);
        ctx["tag_label_links"] = call(sources.tag_label_links, app, db, Json::array());
        ctx["tag_label_sync_log"] = call(sources.tag_label_sync_log, app, db, Json::array());
    } else if (q.tab == "tags") {
        fill_tags_tab(ctx, app, db, q, sources);
    } else if (q.tab == "pending") {
        fill_pending_tab(ctx, db, q);
    } else if (q.tab == "ai") {
        // The update replaces keys of the same name, so the returned ai_providers takes the place
        // of the empty array above. A source that returned a key such as "tabs" or "title" would
        // overwrite the page's own. Without a source the empty values stay.
        if (sources.ai_settings) ctx.update(sources.ai_settings(app, db));
    } else if (q.tab == "org-types") {
        // Merged in the same way, over the empty organization type lists set above.
        ctx.update(organization_types_tab_context(db));
    } else if (q.tab == "ai-chat") {
        fill_ai_usage_tab(ctx, db);
    }
    return ctx;
}

void add_settings_page_routes(web::Router& settings, const std::shared_ptr<const SettingsPageSources>& sources) {
    // The lambda keeps its own shared pointer, so the sources outlive the function that built the
    // router. It holds the pointer and not a copy of the struct, so members filled after this call
    // are seen by later requests.
    auto settings_page = [sources](web::Request& req, db::Session& db) {
        return web::page(req, "settings/index.html",
                         settings_page_context(app_context(req), db, SettingsQuery::read(req), *sources));
    };
    // Both spellings are registered with the same handler, so the page answers with and without
    // the trailing slash.
    settings.get("", settings_page);
    settings.get("/", settings_page);
}

}  // namespace qv::routers
