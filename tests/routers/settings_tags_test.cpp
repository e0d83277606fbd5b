/*
 * Requests the tag subcategory fragment of the settings page over HTTP and checks which rows it
 * shows, in what order and with what tag counts. The fixture puts the settings router into a test
 * server, and a small parser turns the returned HTML into pairs of name and count. One test leaves
 * the database as it is created, the other fills it through the models first and commits before
 * asking. Both run once for each database.
 */
#include <gtest/gtest.h>

#include <regex>

#include "db/schema.hpp"
#include "models/registry.hpp"
#include "models/tag.hpp"
#include "models/tag_subcategory.hpp"
#include "routers/settings.hpp"
#include "support/router_test.hpp"

using namespace qv;

namespace {

class SettingsTags : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override { app.include(routers::settings_router()); }

    // (name, count) of every row the fragment shows, in its order.
    std::vector<std::pair<std::string, std::string>> listed(const std::string& html) {
        // The lazy [\s\S]*? crosses line breaks, which a dot would not, and stops at the nearest
        // count, so each name pairs with its own number. Names are returned as they stand in the
        // HTML, still escaped.
        static const std::regex row(R"re(data-name="([^"]*)"[\s\S]*?class="subcategory-count"[^>]*>(\d+)<)re");
        std::vector<std::pair<std::string, std::string>> out;
        for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it)
            out.emplace_back((*it)[1], (*it)[2]);
        return out;
    }
};
QV_BOTH_DATABASES(SettingsTags);

TEST_P(SettingsTags, NewDatabaseListsNoSubcategoriesAndSeedsNone) {
    auto res = server->client().Get("/settings/tags/subcategories");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(listed(res->body).empty());
    EXPECT_NE(res->body.find("No subcategories yet."), std::string::npos);
    auto s = db::get_db();
    // Checked after the request: showing the page must not create the default rows as a side
    // effect.
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM tag_subcategories"), 0);
}

TEST_P(SettingsTags, EveryRowInOrderWithItsExactCount) {
    {
        auto s = db::get_db();
        models::TagSubcategory::ensure_subcategories_exist(s);
        models::TagSubcategory::create(s, "<b>Mine</b>", "#000000", 0);
        int n = 0;
        // Matching is exact and case-sensitive: two "Location" tags count as 2 and "location" is
        // not added to them. "Orphan" has no subcategory row, so it must not turn into one.
        for (const char* sub : {"Location", "Location", "location", "Orphan", "Social"}) {
            models::Tag t;
            t.name = "t" + std::to_string(n++);
            t.subcategory = sub;
            models::Tag::create(s, t);
        }
        // Without the commit, a request served through another session would not see these rows.
        s.commit();
    }
    auto res = server->client().Get("/settings/tags/subcategories");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::vector<std::pair<std::string, std::string>> expected{{"&lt;b&gt;Mine&lt;/b&gt;", "0"},
                                                                    {"Location", "2"},
                                                                    {"Classmates", "0"},
                                                                    {"Education", "0"},
                                                                    {"Holidays", "0"},
                                                                    {"Personal", "0"},
                                                                    {"Social", "1"},
                                                                    {"Professional", "0"},
                                                                    {"Former Colleagues", "0"},
                                                                    {"Investor Type", "0"},
                                                                    {"Relationship Origin", "0"}};
    EXPECT_EQ(listed(res->body), expected);
    // The name must appear only in its escaped form, or it would be rendered as markup.
    EXPECT_EQ(res->body.find("<b>Mine"), std::string::npos);
    EXPECT_EQ(res->body.find("Orphan"), std::string::npos);
    EXPECT_NE(res->body.find("background-color: #3b82f6"), std::string::npos);
}

}  // namespace
