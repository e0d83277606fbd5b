#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "models/ai_conversation.hpp"
#include "models/ai_provider.hpp"
#include "models/google_account.hpp"
#include "models/import_history.hpp"
#include "models/pending_contact.hpp"
#include "models/tag.hpp"
#include "models/tag_google_link.hpp"
#include "models/tag_subcategory.hpp"
#include "routers/calendar.hpp"
#include "routers/google_contacts.hpp"
#include "routers/settings.hpp"
#include "routers/settings_page.hpp"
#include "routers/tag_labels.hpp"
#include "routers/tags.hpp"
#include "services/ai/api_keys.hpp"
#include "services/app_context.hpp"
#include "services/encryption.hpp"
#include "support/router_test.hpp"

using namespace qv;
using json = web::Json;  // the ordered JSON of contexts and views

namespace {

// The values of one attribute in document order, within the element that
// has the given id (up to its section's end), or in the whole page.
std::vector<std::string> attrs(const std::string& html, const std::string& attr, const std::string& within = "") {
    std::string part = html;
    if (!within.empty()) {
        auto at = html.find("id=\"" + within + "\"");
        if (at == std::string::npos) return {};
        part = html.substr(at, html.find("</section>", at) - at);
    }
    const std::regex re(attr + "=\"([^\"]*)\"");
    std::vector<std::string> out;
    for (std::sregex_iterator it(part.begin(), part.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

std::string attr(const std::string& html, const std::string& name) {
    auto v = attrs(html, name);
    return v.empty() ? "<none>" : v.front();
}

std::vector<std::string> tag_rows(const std::string& html, const std::string& section) {
    return attrs(html, "data-name", section);
}

db::Uuid pending(db::Session& s, const std::string& email, const char* status, long long count,
                 const std::string& first_seen) {
    models::PendingContact p;
    p.email = email;
    p.status = std::string(status);
    p.occurrence_count = count;
    p.first_seen_at = *db::parse_timestamp(first_seen);
    p.insert(s);
    return p.id;
}

class SettingsPage : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override {
        ctx = std::make_unique<qv::testing::TestContext>(
            qv::testing::TestContext::Options{.engine = database->shared_engine()});
        ctx->set([this](core::QuorvellaConfig& c) { c.encryption_key = encryption_key; });
        app.set_context(&ctx->ctx());
        include_settings(app);
    }
    virtual void include_settings(web::Application& app) {
        app.include(routers::tags_router());
        app.include(routers::settings_router());
    }
    void TearDown() override {
        RouterTest::TearDown();
        ctx.reset();
    }

    std::string get(const std::string& path, int status = 200) {
        auto res = http().Get(path);
        if (!res) {
            ADD_FAILURE() << path << ": no answer";
            return {};
        }
        EXPECT_EQ(res->status, status) << path << "\n" << res->body.substr(0, 2000);
        return res->body;
    }

    const std::string encryption_key = services::EncryptionService::generate_key();
    std::unique_ptr<qv::testing::TestContext> ctx;
};
QV_BOTH_DATABASES(SettingsPage);

TEST_P(SettingsPage, TabSelectionAndUnknownTabs) {
    struct Case {
        const char* path;
        const char* active_tab;  // as the page passes it on (escaped)
        const char* panel;
    } cases[] = {
        {"/settings", "syncing", "settings-syncing"},
        {"/settings/", "syncing", "settings-syncing"},
        {"/settings?tab=syncing", "syncing", "settings-syncing"},
        {"/settings/?tab=tags", "tags", "settings-tags"},
        {"/settings?tab=pending", "pending", "settings-pending"},
        {"/settings?tab=ai", "ai", "settings-ai"},
        {"/settings?tab=org-types", "org-types", "settings-org-types"},
        {"/settings?tab=ai-chat", "ai-chat", "settings-ai-chat"},
        {"/settings?tab=Tags", "Tags", "settings-none"},
        {"/settings?tab=", "", "settings-none"},
        {"/settings?tab=%3Cb%3Ebold", "&lt;b&gt;bold", "settings-none"},
    };
    const std::regex panel(R"re(<section class="(?:card )?settings-panel[^"]*" id="([^"]+)")re");
    for (const auto& c : cases) {
        const auto html = get(c.path);
        EXPECT_EQ(attr(html, "data-active-tab"), c.active_tab) << c.path;
        std::vector<std::string> panels;
        for (std::sregex_iterator it(html.begin(), html.end(), panel), end; it != end; ++it) panels.push_back((*it)[1]);
        EXPECT_EQ(panels, std::vector<std::string>{c.panel}) << c.path;
        EXPECT_EQ(html.find("<b>bold"), std::string::npos) << c.path;
        // The tab links mark the active one only.
        const auto current = attrs(html, "aria-current");
        EXPECT_EQ(current.size(), std::string(c.panel) == "settings-none" ? 0u : 1u) << c.path;
    }
    EXPECT_EQ(get("/settings"), get("/settings/"));
    // Only the tags tab stores anything: the built-in subcategories.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag_subcategories"), 10);
}

TEST_P(SettingsPage, EveryContextKeyOnEveryTab) {
    {
        auto s = session();
        const auto ann = qv::testing::make_person(s, "Ann Lee");
        qv::testing::tag_person(s, ann, qv::testing::make_tag(s, "Friends"));
        pending(s, "x@example.com", "pending", 1, "2025-01-02T03:04:05Z");
        s.exec("INSERT INTO organization_categories (code, name, sort_order) VALUES ('vc', 'Venture', 1)");
        s.commit();
    }
    // Key → the tab that fills it ("" for every tab) and its value elsewhere.
    const std::vector<std::pair<std::string, std::pair<std::string, json>>> keys{
        {"title", {"", "Settings"}},
        {"pattern_types", {"", json::array({"email", "domain"})}},
        {"entity_types", {"", json::array({"person", "organization", "both"})}},
        {"google_accounts", {"", json::array()}},
        {"ignore_patterns", {"", json::array()}},
        {"timezones", {"", json::array()}},
        {"sync_settings", {"", nullptr}},
        {"sync_status", {"", nullptr}},
        {"conflicts_count", {"", 0}},
        {"archived_count", {"", 0}},
        {"people_count", {"tags", 0}},
        {"org_count", {"tags", 0}},
        {"calendar_settings", {"syncing", nullptr}},
        {"recent_syncs", {"syncing", json::array()}},
        {"last_sync", {"syncing", nullptr}},
        {"tag_label_links", {"syncing", json::array()}},
        {"tag_label_sync_log", {"syncing", json::array()}},
        {"people_tags", {"tags", json::array()}},
        {"people_tags_by_subcategory", {"tags", json::object()}},
        {"people_subcategories", {"tags", json::array()}},
        {"org_tags", {"tags", json::array()}},
        {"firm_category_tags", {"tags", json::array()}},
        {"company_category_tags", {"tags", json::array()}},
        {"uncategorized_tags", {"tags", json::array()}},
        {"tag_subcategories", {"tags", json::array()}},
        {"tag_subcat_counts", {"tags", json::object()}},
        {"tag_subcat_by_name", {"tags", json::object()}},
        {"pending_contacts", {"pending", json::array()}},
        {"ai_providers", {"ai", json::array()}},
        {"search_providers", {"ai", json::array()}},
        {"data_access_settings", {"ai", nullptr}},
        {"quick_prompts", {"ai", json::array()}},
        {"categories", {"org-types", json::array()}},
        {"types", {"org-types", json::array()}},
        {"options", {"org-types", json::array()}},
        {"option_types", {"org-types", json::array()}},
        {"ai_chat_conversations", {"ai-chat", json::array()}},
        {"ai_chat_stats", {"ai-chat", json::object()}},
    };
    const routers::SettingsPageSources none;
    for (const std::string tab : {"syncing", "tags", "pending", "ai", "org-types", "ai-chat", "elsewhere"}) {
        routers::SettingsQuery q;
        q.tab = tab;
        q.sort = "size";
        auto s = session();
        const json page = routers::settings_page_context(ctx->ctx(), s, q, none);
        EXPECT_EQ(page["active_tab"], tab);
        EXPECT_EQ(page["pending_status"], "pending");
        EXPECT_EQ(page["sort"], tab == "tags" ? "name" : "size") << tab;
        EXPECT_EQ(page["order"], "asc");
        for (const auto& [key, where] : keys) {
            ASSERT_TRUE(page.contains(key)) << tab << ": " << key;
            if (where.first.empty() || where.first != tab) {
                EXPECT_EQ(page[key], where.second) << tab << ": " << key;
            } else {
                EXPECT_EQ(page[key].type(), where.second.type()) << tab << ": " << key;
            }
        }
        if (tab == "tags") {
            EXPECT_EQ(page["people_count"], 1);
            EXPECT_EQ(page["people_tags"][0]["usage_count"], 1);
            EXPECT_EQ(page["people_tags"][0]["tag"]["name"], "Friends");
            EXPECT_EQ(page["people_tags_by_subcategory"]["Uncategorized"].size(), 1u);
            EXPECT_EQ(page["people_subcategories"], json::array({"Uncategorized"}));
            EXPECT_EQ(page["tag_subcategories"].size(), 10u);
            EXPECT_EQ(page["tag_subcat_counts"]["Location"], 0);
            EXPECT_EQ(page["tag_subcat_by_name"]["Holidays"]["display_order"], 3);
        }
        if (tab == "pending") {
            EXPECT_EQ(page["pending_contacts"][0]["email"], "x@example.com");
        }
        if (tab == "org-types") {
            EXPECT_EQ(page["categories"][0]["code"], "vc");
        }
        if (tab == "ai-chat") {
            EXPECT_EQ(page["ai_chat_stats"], (json{{"total_conversations", 0},
                                                   {"total_messages", 0},
                                                   {"tokens_in", 0},
                                                   {"tokens_out", 0},
                                                   {"total_tokens", 0},
                                                   {"pending_suggestions", 0},
                                                   {"model_stats", json::array()}}));
        }
    }
}

TEST_P(SettingsPage, TagSortKeysAndOrders) {
    {
        auto s = session();
        const auto ann = qv::testing::make_person(s, "Ann"), bob = qv::testing::make_person(s, "Bob");
        const auto beta = qv::testing::make_tag(s, "beta", "#222222");
        qv::testing::make_tag(s, "Alpha", "#111111");
        const auto gamma = qv::testing::make_tag(s, "gamma");
        const auto delta = qv::testing::make_tag(s, "delta", "#111111");
        s.exec("UPDATE tags SET color = NULL WHERE id = ?", {gamma});
        for (auto [p, t] : {std::pair{ann, beta}, {bob, beta}, {ann, gamma}, {bob, delta}})
            qv::testing::tag_person(s, p, t);
        // Organization tags of both categories; a Christmas-list tag is neither.
        const auto firm = qv::testing::make_tag(s, "Firm B", "#000001", "Firm Category");
        const auto co = qv::testing::make_tag(s, "Co A", "#000002", "Company Category");
        qv::testing::make_tag(s, "Holiday card", std::nullopt, "People");
        const auto acme = qv::testing::make_organization(s, "Acme"), bolt = qv::testing::make_organization(s, "Bolt");
        for (auto o : {acme, bolt}) models::OrganizationTag::attach(s, o, co);
        models::OrganizationTag::attach(s, acme, firm);
        models::PersonTag::attach(s, ann, co);  // persons do not count for organization tags
        s.commit();
    }
    struct Case {
        const char* query;
        std::vector<std::string> people;
        const char* sort;
        const char* order;
    } cases[] = {
        {"", {"Alpha", "beta", "delta", "gamma"}, "name", "asc"},
        {"&sort=name&order=desc", {"gamma", "delta", "beta", "Alpha"}, "name", "desc"},
        {"&sort=color", {"gamma", "Alpha", "delta", "beta"}, "color", "asc"},  // no colour first, ties by name
        {"&sort=color&order=desc", {"beta", "Alpha", "delta", "gamma"}, "color", "desc"},
        {"&sort=count&order=asc", {"Alpha", "delta", "gamma", "beta"}, "count", "asc"},
        {"&sort=count&order=desc", {"beta", "delta", "gamma", "Alpha"}, "count", "desc"},
        {"&sort=size&order=down", {"Alpha", "beta", "delta", "gamma"}, "name", "asc"},
        {"&sort=COUNT&order=DESC", {"Alpha", "beta", "delta", "gamma"}, "name", "asc"},
    };
    for (const auto& c : cases) {
        const auto html = get(std::string("/settings?tab=tags") + c.query);
        EXPECT_EQ(tag_rows(html, "people-tags"), c.people) << c.query;
        EXPECT_EQ(attr(html, "data-sort"), c.sort) << c.query;
        EXPECT_EQ(attr(html, "data-order"), c.order) << c.query;
        EXPECT_EQ(tag_rows(html, "firm-tags"), std::vector<std::string>{"Firm B"}) << c.query;
        EXPECT_EQ(tag_rows(html, "company-tags"), std::vector<std::string>{"Co A"}) << c.query;
        EXPECT_NE(html.find("People tags: 4 · Organization tags: 2"), std::string::npos) << c.query;
        EXPECT_EQ(html.find("Holiday card"), std::string::npos) << c.query;
    }
    // The usage counts, in name order.
    const auto html = get("/settings?tab=tags");
    std::vector<std::string> counts;
    for (auto section : {"people-tags", "firm-tags", "company-tags"}) {
        auto at = html.find(std::string("id=\"") + section + "\"");
        const std::string part = html.substr(at, html.find("</section>", at) - at);
        const std::regex cell(R"(class="usage-count">(\d+)<)");
        for (std::sregex_iterator it(part.begin(), part.end(), cell), end; it != end; ++it) counts.push_back((*it)[1]);
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"0", "2", "1", "1", "1", "2"}));
    // Elsewhere the parameters reach the page unchanged.
    const auto syncing = get("/settings?sort=size&order=down");
    EXPECT_EQ(attr(syncing, "data-sort"), "size");
    EXPECT_EQ(attr(syncing, "data-order"), "down");
}

TEST_P(SettingsPage, PeopleTagsGroupedBySubcategoryInDisplayOrder) {
    {
        auto s = session();
        models::TagSubcategory::create(s, "Mine", "#abcdef", 0);  // ties with Location (0): by name
        s.commit();
        const std::pair<const char*, std::optional<std::string>> tags[] = {
            {"t-social", "Social"},   {"t-empty", ""},        {"t-null", std::nullopt}, {"t-zeta", "Zeta"},
            {"t-alpha", "Alpha"},     {"t-mine", "Mine"},     {"t-loc", "Location"},    {"t-lower", "location"},
            {"a-null", std::nullopt}, {"t-loc2", "Location"},
        };
        for (const auto& [name, sub] : tags) qv::testing::make_tag(s, name, std::nullopt, std::nullopt, sub);
    }
    const auto html = get("/settings?tab=tags");
    EXPECT_EQ(attrs(html, "data-subcategory", "people-tags"),
              (std::vector<std::string>{"Location", "Mine", "Social", "Alpha", "Zeta", "location", "Uncategorized"}));
    EXPECT_EQ(tag_rows(html, "people-tags"),
              (std::vector<std::string>{"t-loc", "t-loc2", "t-mine", "t-social", "t-alpha", "t-zeta", "t-lower",
                                        "a-null", "t-empty", "t-null"}));
    // A stored subcategory's colour heads its group; the others take the built-in one.
    EXPECT_TRUE(std::regex_search(html, std::regex(R"(data-subcategory="Mine">\s*<h3><span class="color-swatch" )"
                                                   R"(style="background-color: #abcdef">)")));
    EXPECT_TRUE(std::regex_search(html, std::regex(R"(data-subcategory="Social">\s*<h3><span class="color-swatch" )"
                                                   R"(style="background-color: #22c55e">)")));
    // The ten built-ins were stored at positions 0 to 9 beside the existing row, once.
    get("/settings?tab=tags");
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag_subcategories"), 11);
    EXPECT_EQ(count("SELECT display_order FROM tag_subcategories WHERE name = 'Relationship Origin'"), 9);
    const auto panel = attrs(html, "data-name", "subcategories");
    EXPECT_EQ(panel.front(), "Location");
    EXPECT_EQ(panel.size(), 11u);
}

TEST_P(SettingsPage, OpeningTheTagsTabAtOnceStoresEachBuiltInSubcategoryOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            httplib::Client c("127.0.0.1", port());
            auto res = c.Get("/settings?tab=tags");
            if (res && res->status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag_subcategories"), 10);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT display_order) FROM tag_subcategories"), 10);
}

TEST_P(SettingsPage, PendingStatusFilter) {
    {
        auto s = session();
        pending(s, "a@x.example", "pending", 5, "2025-01-01T10:00:00Z");
        pending(s, "b@x.example", "pending", 5, "2025-01-02T10:00:00Z");
        pending(s, "c@x.example", "pending", 1, "2025-01-03T10:00:00Z");
        pending(s, "d@x.example", "ignored", 9, "2025-01-01T09:00:00Z");
        pending(s, "e@x.example", "created", 2, "2025-01-01T08:00:00Z");
        s.commit();
    }
    struct Case {
        const char* query;
        std::vector<std::string> emails;
        const char* passed;
    } cases[] = {
        {"", {"b@x.example", "a@x.example", "c@x.example"}, "pending"},
        {"&pending_status=", {"b@x.example", "a@x.example", "c@x.example"}, "pending"},
        {"&pending_status=pending", {"b@x.example", "a@x.example", "c@x.example"}, "pending"},
        {"&pending_status=ignored", {"d@x.example"}, "ignored"},
        {"&pending_status=created", {"e@x.example"}, "created"},
        {"&pending_status=Ignored",
         {"d@x.example", "b@x.example", "a@x.example", "e@x.example", "c@x.example"},
         "Ignored"},
        {"&pending_status=all", {"d@x.example", "b@x.example", "a@x.example", "e@x.example", "c@x.example"}, "all"},
    };
    for (const auto& c : cases) {
        const auto html = get(std::string("/settings?tab=pending") + c.query);
        EXPECT_EQ(attrs(html, "data-email", "settings-pending"), c.emails) << c.query;
        EXPECT_EQ(attr(html, "data-pending-status"), c.passed) << c.query;
        EXPECT_EQ(attr(html, "data-total"), std::to_string(c.emails.size())) << c.query;
    }
    // Off the tab the filter is passed on, its empty form as "pending".
    EXPECT_EQ(attr(get("/settings?pending_status=ignored"), "data-pending-status"), "ignored");
    EXPECT_EQ(attr(get("/settings?tab=ai&pending_status="), "data-pending-status"), "pending");
}

TEST_P(SettingsPage, PendingTabPagesItsList) {
    {
        auto s = session();
        for (int i = 0; i < 120; ++i)
            pending(s, "p" + std::to_string(1000 + i) + "@x.example", "pending", 200 - i, "2025-01-01T00:00:00Z");
        pending(s, "gone@x.example", "ignored", 500, "2025-01-01T00:00:00Z");
        s.commit();
    }
    struct Case {
        const char* page;
        std::size_t rows;
        const char* first;
        bool prev, next;
    } cases[] = {
        {"", 50, "p1000@x.example", false, true},
        {"&page=2", 50, "p1050@x.example", true, true},
        {"&page=3", 20, "p1100@x.example", true, false},
        {"&page=4", 0, nullptr, true, false},
        {"&page=9223372036854775807", 0, nullptr, true, false},
    };
    for (const auto& c : cases) {
        const auto html = get(std::string("/settings?tab=pending") + c.page);
        const auto emails = attrs(html, "data-email", "settings-pending");
        EXPECT_EQ(emails.size(), c.rows) << c.page;
        if (c.first) {
            EXPECT_EQ(emails.front(), c.first) << c.page;
        }
        EXPECT_EQ(attr(html, "data-total"), "120") << c.page;
        EXPECT_EQ(html.find("rel=\"prev\"") != std::string::npos, c.prev) << c.page;
        EXPECT_EQ(html.find("rel=\"next\"") != std::string::npos, c.next) << c.page;
    }
    EXPECT_NE(get("/settings?tab=pending&page=2")
                  .find(R"(href="/settings?tab=pending&amp;pending_status=pending&amp;page=3" rel="next")"),
              std::string::npos);
    for (const char* bad : {"0", "-1", "two", "1.5"}) {
        auto res = http().Get(std::string("/settings?tab=pending&page=") + bad);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 422) << bad;
        EXPECT_EQ(json_of(res)["detail"][0]["loc"], nlohmann::json::array({"query", "page"})) << bad;
    }
    get("/settings?tab=tags&page=two");  // other tabs have no pages
}

TEST_P(SettingsPage, AiUsageWithoutConversationsIsAllZero) {
    const auto html = get("/settings?tab=ai-chat");
    const auto stats = attrs(html, "data-stat");
    EXPECT_EQ(stats.size(), 6u);
    const std::regex cell(R"(data-stat="[a-z_]+">(\d+)<)");
    std::vector<std::string> values;
    for (std::sregex_iterator it(html.begin(), html.end(), cell), end; it != end; ++it) values.push_back((*it)[1]);
    EXPECT_EQ(values, std::vector<std::string>(6, "0"));
    EXPECT_NE(html.find("No model has answered yet."), std::string::npos);
    EXPECT_NE(html.find("No conversations yet."), std::string::npos);
}

TEST_P(SettingsPage, TagFormsLandBackOnTheTagsTab) {
    auto res = http().Post("/tags", "name=Climbers&color=%2322aa55", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 303);
    ASSERT_EQ(res->get_header_value("Location"), "/settings?tab=tags&message=Tag created");
    EXPECT_EQ(tag_rows(get("/settings?tab=tags"), "people-tags"), std::vector<std::string>{"Climbers"});
    const auto id = session().scalar<std::string>("SELECT id FROM tags WHERE name = 'Climbers'");
    res = http().Post("/tags/" + id, "name=Climbing%20partners", "application/x-www-form-urlencoded");
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(tag_rows(get(res->get_header_value("Location")), "people-tags"),
              std::vector<std::string>{"Climbing partners"});
    res = http().Delete("/tags/" + id);
    ASSERT_EQ(res->status, 303);
    EXPECT_NE(get(res->get_header_value("Location")).find("No people tags yet."), std::string::npos);
}

// The page alone on a router, with the sources a test fills (none by
// default): what other areas hang on it, as they would.
class BareSettingsPage : public SettingsPage {
protected:
    void include_settings(web::Application& app) override {
        web::Router r("/settings");
        auto sources = std::make_shared<routers::SettingsPageSources>();
        routers::add_settings_page_routes(r, sources);
        fill(*sources);
        app.include(r);
    }
    virtual void fill(routers::SettingsPageSources&) {}
};
QV_BOTH_DATABASES(BareSettingsPage);

TEST_P(BareSettingsPage, WithoutSourcesNoControlCallsAMissingRoute) {
    const std::string pages = get("/settings") + get("/settings?tab=ai");
    for (const char* route : {"/auth/google", "/settings/accounts", "/settings/patterns", "/settings/calendar",
                              "/settings/sync/log", "/settings/ai/access", "/settings/ai/prompts"})
        EXPECT_EQ(pages.find(route), std::string::npos) << route;
    EXPECT_NE(pages.find("No Google account is connected."), std::string::npos);
    EXPECT_NE(pages.find("No AI service is set up."), std::string::npos);
}

// Areas still to come fill their members the same way; an empty member keeps
// its part in its empty state.
class SettingsPageSources : public BareSettingsPage {
protected:
    void fill(routers::SettingsPageSources& sources) override {
        sources.timezones = [](services::AppContext&, db::Session&) {
            return json::array({{{"id", "UTC"}, {"label", "UTC"}}, {{"id", "Europe/Warsaw"}, {"label", "Warsaw"}}});
        };
        sources.calendar_settings = [](services::AppContext&, db::Session&) {
            return json{{"timezone", "Europe/Warsaw"}};
        };
        sources.tag_google_links = [](services::AppContext&, db::Session& db, const std::vector<db::Uuid>& ids) {
            std::map<std::string, json> out;
            for (const auto& id : ids)
                if (db.scalar<std::string>("SELECT name FROM tags WHERE id = ?", {id}) == "Friends")
                    out[id.str()] = json::array({{{"google_group_name", "Friends (Google)"}}});
            return out;
        };
    }
};
QV_BOTH_DATABASES(SettingsPageSources);

TEST_P(SettingsPageSources, FilledSourcesShowTheirRowsAndControls) {
    {
        auto s = session();
        qv::testing::make_tag(s, "Friends");
        qv::testing::make_tag(s, "Family");
    }
    const auto syncing = get("/settings");
    EXPECT_NE(syncing.find(R"(data-current="Europe/Warsaw")"), std::string::npos);
    EXPECT_NE(syncing.find(R"(<option value="Europe/Warsaw">Warsaw</option>)"), std::string::npos);
    // No ignore-list source: the list is empty and offers no form.
    EXPECT_NE(syncing.find("Nothing is ignored."), std::string::npos);
    EXPECT_EQ(syncing.find("/settings/patterns"), std::string::npos);
    const auto tags = get("/settings?tab=tags");
    EXPECT_NE(tags.find("Friends (Google)</span>"), std::string::npos);
    EXPECT_EQ(tags.find("Family</a>\n              <span class=\"badge\""), std::string::npos);
}

// The AI, Google and e-mail areas through the real settings router: their
// own lists and forms on the page, keys masked, default rows shown but not stored.
TEST_P(SettingsPage, AiTabAccountsAndIgnoreListComeFromTheirAreas) {
    const std::string plain_key = "sk-ant-api03-hub-secret-WXYZ";
    std::string stored_key;
    {
        auto s = session();
        models::ensure_provider_rows(s);
        const auto claude = *models::AIProvider::first_of_type(s, "anthropic", false);
        auto key = services::ai::create_with_key(claude.id, plain_key, std::nullopt, ctx->ctx().encryption());
        key.insert(s);
        stored_key = key.encrypted_key;
        models::GoogleAccount older, newer;
        older.email = "older@example.com";
        older.created_at = *db::parse_timestamp("2025-01-01T00:00:00Z");
        older.insert(s);
        newer.email = "newer@example.com";
        newer.display_name = "New <One>";
        newer.created_at = *db::parse_timestamp("2025-02-01T00:00:00Z");
        newer.insert(s);
        s.exec(
            "INSERT INTO email_ignore_list (id, pattern, pattern_type, created_at) VALUES (?, ?, ?, ?), (?, ?, ?, ?)",
            {db::Uuid::new_v4(), "noreply@*", "email", db::utc_now(), db::Uuid::new_v4(), "spam.example", "domain",
             db::utc_now()});
        s.commit();
    }
    for (const std::string tab : {"syncing", "tags", "elsewhere"}) {
        routers::SettingsQuery q;
        q.tab = tab;
        auto s = session();
        const json page = routers::settings_page_context(ctx->ctx(), s, q, {});
        EXPECT_EQ(page["google_accounts"], json::array()) << "no source, no accounts";
    }
    const auto syncing = get("/settings?tab=syncing&connected=newer%40example.com");
    EXPECT_EQ(attrs(syncing, "data-email", "google-accounts"),
              (std::vector<std::string>{"newer@example.com", "older@example.com"}));
    EXPECT_NE(syncing.find("New &lt;One&gt;"), std::string::npos);
    EXPECT_NE(syncing.find("Connected newer@example.com."), std::string::npos);
    // Connecting and re-authorising from the page come back to its syncing tab.
    for (const auto& href : attrs(syncing, "href", "google-accounts"))
        if (href.starts_with("/auth/google/")) {
            EXPECT_TRUE(href.ends_with("redirect_to=%2Fsettings%3Ftab%3Dsyncing")) << href;
        }
    EXPECT_NE(syncing.find(R"(hx-post="/settings/accounts/)"), std::string::npos);
    // The ignore list of the e-mail area, domains first, with its own form and removal.
    EXPECT_EQ(attrs(syncing, "data-pattern", "ignore-list"), (std::vector<std::string>{"spam.example", "noreply@*"}));
    EXPECT_NE(syncing.find(R"(hx-post="/settings/patterns")"), std::string::npos);
    EXPECT_NE(syncing.find(R"(hx-delete="/settings/patterns/)"), std::string::npos);

    const auto ai = get("/settings?tab=ai");
    EXPECT_NE(ai.find("class=\"ai-settings\""), std::string::npos);
    EXPECT_NE(ai.find("WXYZ"), std::string::npos) << "the masked key shows its end";
    EXPECT_EQ(ai.find(plain_key), std::string::npos);
    EXPECT_EQ(ai.find(stored_key), std::string::npos);
    EXPECT_NE(ai.find(R"(hx-put="/settings/ai/access")"), std::string::npos);
    EXPECT_NE(ai.find(R"(name="allow_notes" value="true" checked)"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_data_access_settings"), 0) << "defaults are shown, not stored";
    // The other tabs do not load the AI settings.
    EXPECT_EQ(get("/settings?tab=tags").find("class=\"ai-settings\""), std::string::npos);
}

// The syncing tab's own parts through the real settings router: the ten
// newest contacts sync runs and the newest successful one, the label links
// with their tag and account, the newest label log rows, and the calendar
// zone shown from its defaults without being stored.
TEST_P(SettingsPage, SyncingTabShowsSyncRunsLabelLinksAndTheCalendarZone) {
    db::Uuid friends;
    {
        auto s = session();
        models::GoogleAccount account;
        account.email = "me@example.com";
        account.insert(s);
        friends = qv::testing::make_tag(s, "Friends");
        models::TagGoogleLink link;
        link.tag_id = friends;
        link.google_account_id = account.id;
        link.google_group_name = "Friends (Google)";
        link.sync_direction = "to_google";
        link.insert(s);
        for (int i = 0; i < 12; ++i) {
            models::TagSyncLog e;
            e.action = "add_member";
            e.person_name = "Person " + std::to_string(i);
            e.created_at = *db::parse_timestamp(fmt::format("2025-03-{:02d}T10:00:00Z", i + 1));
            e.insert(s);
        }
        // Twelve contacts runs, the newest two failed; a LinkedIn import newer than all.
        for (int i = 0; i < 12; ++i) {
            models::ImportHistory h;
            h.source = core::ImportSource::google_contacts;
            h.status = i >= 10 ? core::ImportStatus::failed : core::ImportStatus::success;
            h.original_filename = "run " + std::to_string(i);
            h.records_created = i;
            h.insert(s);
            s.exec("UPDATE import_history SET imported_at = ? WHERE id = ?",
                   {*db::parse_timestamp(fmt::format("2025-04-{:02d}T08:30:00Z", i + 1)), h.id});
        }
        models::ImportHistory linkedin;
        linkedin.source = core::ImportSource::linkedin;
        linkedin.original_filename = "Connections.csv";
        linkedin.insert(s);
        s.commit();
    }
    routers::SettingsPageSources sources;
    web::Router settings("/settings");
    routers::add_contacts_sync_settings_routes(settings, sources);
    routers::add_label_sync_settings_sources(sources);
    routers::add_calendar_settings_routes(settings, sources);
    routers::SettingsQuery q;
    q.tab = "syncing";
    json page;
    {
        auto s = session();
        page = routers::settings_page_context(ctx->ctx(), s, q, sources);
    }
    ASSERT_EQ(page["recent_syncs"].size(), 10u);
    EXPECT_EQ(page["recent_syncs"][0]["original_filename"], "run 11");
    EXPECT_EQ(page["recent_syncs"][9]["original_filename"], "run 2");
    EXPECT_EQ(page["last_sync"]["original_filename"], "run 9");
    EXPECT_EQ(page["last_sync"]["imported_display"], "2025-04-10 08:30 UTC");
    ASSERT_EQ(page["tag_label_links"].size(), 1u);
    EXPECT_EQ(page["tag_label_links"][0]["tag_name"], "Friends");
    EXPECT_EQ(page["tag_label_links"][0]["account_email"], "me@example.com");
    ASSERT_EQ(page["tag_label_sync_log"].size(), 10u);
    EXPECT_EQ(page["tag_label_sync_log"][0]["person_name"], "Person 11");
    EXPECT_EQ(page["calendar_settings"]["timezone"], "America/New_York");
    EXPECT_FALSE(page["timezones"].empty());

    const auto html = get("/settings");
    EXPECT_NE(html.find("Last successful sync: 2025-04-10 08:30 UTC"), std::string::npos);
    EXPECT_NE(html.find("<td>Friends</td><td>Friends (Google)</td><td>me@example.com</td><td>to_google</td>"),
              std::string::npos);
    EXPECT_NE(html.find(R"(data-current="America/New_York")"), std::string::npos);
    EXPECT_NE(html.find(R"(href="/settings/sync/log")"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_settings"), 0) << "defaults are shown, not stored";
    // The tags tab marks a linked tag with its contact group.
    EXPECT_NE(get("/settings?tab=tags").find("Friends (Google)</span>"), std::string::npos);
}

// AI usage: recent conversations with what they are about and their tokens,
// totals, and the usage by provider and model.
TEST_P(SettingsPage, AiUsageCountsConversationsMessagesAndModels) {
    db::Uuid gone_person, ada, acme;
    {
        auto s = session();
        ada = qv::testing::make_person(s, "Ada Lovelace");
        gone_person = qv::testing::make_person(s, "Gone Person");
        acme = qv::testing::make_organization(s, "Acme");
        struct Conv {
            std::optional<std::string> provider, model;
            std::optional<db::Uuid> person, org;
            const char* updated;
            std::vector<std::pair<std::optional<long long>, std::optional<long long>>> messages;
        };
        const std::vector<Conv> convs{
            {"openai", "gpt-4o", ada, std::nullopt, "2025-03-01T10:00:00Z", {{10, 20}, {std::nullopt, 5}, {1, 1}}},
            {"openai", "gpt-4o", std::nullopt, std::nullopt, "2025-03-02T10:00:00Z", {}},
            {std::nullopt, std::nullopt, gone_person, std::nullopt, "2025-03-03T10:00:00Z", {{100, std::nullopt}}},
            {"anthropic", "claude", std::nullopt, acme, "2025-03-04T10:00:00Z", {{2, 3}}},
        };
        for (const auto& c : convs) {
            models::AIConversation conv;
            conv.provider_name = c.provider;
            conv.model_name = c.model;
            conv.person_id = c.person;
            conv.organization_id = c.org;
            conv.insert(s);
            for (const auto& [in, out] : c.messages) {
                auto m = models::AIMessage::create_assistant_message(conv.id, "answer", in, out);
                m.insert(s);
            }
            s.exec("UPDATE ai_conversations SET updated_at = ? WHERE id = ?",
                   {*db::parse_timestamp(c.updated), conv.id});
        }
        auto pending = models::AISuggestion::create_for_person(std::nullopt, ada, "title", "Countess");
        pending.insert(s);
        auto done = models::AISuggestion::create_for_person(std::nullopt, ada, "notes", "x");
        done.reject(*db::parse_timestamp("2025-03-05T00:00:00Z"));
        done.insert(s);
        s.exec("DELETE FROM persons WHERE id = ?", {gone_person});
        s.commit();
    }
    routers::SettingsQuery q;
    q.tab = "ai-chat";
    auto s = session();
    const json page = routers::settings_page_context(ctx->ctx(), s, q, {});
    const auto& conversations = page["ai_chat_conversations"];
    ASSERT_EQ(conversations.size(), 4u);
    struct Expected {
        json name, type, url;
        long long tokens;
    };
    const std::vector<Expected> expected{
        {"Acme", "organization", "/organizations/" + acme.str(), 5},
        {nullptr, nullptr, nullptr, 100},  // its person was deleted; its tokens still count
        {nullptr, nullptr, nullptr, 0},
        {"Ada Lovelace", "person", "/people/" + ada.str(), 37},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(conversations[i]["entity_name"], expected[i].name) << i;
        EXPECT_EQ(conversations[i]["entity_type"], expected[i].type) << i;
        EXPECT_EQ(conversations[i]["entity_url"], expected[i].url) << i;
        EXPECT_EQ(conversations[i]["tokens_used"], expected[i].tokens) << i;
    }
    EXPECT_TRUE(conversations[0]["conversation"].contains("title"));

    const auto& stats = page["ai_chat_stats"];
    EXPECT_EQ(stats["total_conversations"], 4);
    EXPECT_EQ(stats["total_messages"], 5);
    EXPECT_EQ(stats["tokens_in"], 113);
    EXPECT_EQ(stats["tokens_out"], 29);
    EXPECT_EQ(stats["total_tokens"], 142);
    EXPECT_EQ(stats["pending_suggestions"], 1);
    const json models_expected = json::array({
        {{"provider", "Unknown"},
         {"model", "Default"},
         {"display_name", "Unknown: Default"},
         {"conversations", 1},
         {"messages", 1},
         {"tokens_in", 100},
         {"tokens_out", 0},
         {"total_tokens", 100}},
        {{"provider", "openai"},
         {"model", "gpt-4o"},
         {"display_name", "Openai: gpt-4o"},
         {"conversations", 2},
         {"messages", 3},
         {"tokens_in", 11},
         {"tokens_out", 26},
         {"total_tokens", 37}},
        {{"provider", "anthropic"},
         {"model", "claude"},
         {"display_name", "Anthropic: claude"},
         {"conversations", 1},
         {"messages", 1},
         {"tokens_in", 2},
         {"tokens_out", 3},
         {"total_tokens", 5}},
    });
    EXPECT_EQ(stats["model_stats"], models_expected);

    const auto html = get("/settings?tab=ai-chat");
    EXPECT_NE(html.find(R"(data-stat="total_tokens">142<)"), std::string::npos);
    EXPECT_NE(html.find("<td>Openai: gpt-4o</td>"), std::string::npos);
    EXPECT_NE(html.find("href=\"/people/" + ada.str() + "\">Ada Lovelace</a>"), std::string::npos);
}

}  // namespace
