// What the person and tag pages do with long, large, malformed and hostile
// input, on both databases.
#include <gtest/gtest.h>

#include <regex>

#include "routers/person_detail.hpp"
#include "routers/persons.hpp"
#include "routers/tags.hpp"
#include "support/router_test.hpp"

using namespace qv;
using nlohmann::json;

namespace {

class PeopleInput : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override {
        app.include(routers::persons_router());
        app.include(routers::person_detail_router());
        app.include(routers::tags_router());
    }
    db::Uuid person(const std::string& name) {
        auto s = session();
        return qv::testing::make_person(s, name);
    }
    // Reads the column directly, so the comparison is with the stored text and not with what a
    // page makes of it. The result is a plain string, so the row needs notes that are not null.
    std::string notes_of(const db::Uuid& id) {
        auto s = session();
        return s.scalar<std::string>("SELECT notes FROM persons WHERE id = ?", {id});
    }
};
QV_BOTH_DATABASES(PeopleInput);

TEST_P(PeopleInput, LongNotesAndLargeBatchMergesGetThrough) {
    // Notes past the 8 KB that form bodies were once cut at.
    const auto ann = person("Ann");
    // Grows by whole paragraphs until it holds at least 102,400 bytes.
    std::string notes;
    while (notes.size() < 100 * 1024) notes += "<p>Met at the fund's dinner; follow up on the term sheet.</p>";
    auto res = http().Put("/people/" + ann.str(), httplib::Params{{"full_name", "Ann"}, {"notes", notes}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303) << res->body;
    EXPECT_EQ(notes_of(ann), notes);

    // A batch merge of 200 people in one form.
    std::vector<db::Uuid> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(person("Copy " + std::to_string(i)));
    // The kept person is in merge_ids as well, as the first of the 200. It is not merged into
    // itself, hence 199, and with Ann two people remain.
    httplib::Params form{{"keep_id", ids.front().str()}};
    for (const auto& id : ids) form.emplace("merge_ids", id.str());
    res = http().Post("/people/merge/execute", form);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json_of(res)["merged_count"], 199);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 2);
}

TEST_P(PeopleInput, MalformedTextAndBodiesAnswer4xxAndStoreNothing) {
    const auto ann = person("Ann");
    const std::string form = "application/x-www-form-urlencoded";
    // Balanced brackets make this well-formed JSON nested 100,000 deep. A parser that recurses per
    // level could run out of stack here, which would take the server down instead of giving a 422.
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    // %ff and %fe cannot occur in UTF-8, a lone %c3 starts a sequence that does not continue, and
    // %00 is a NUL character. The 415 cases carry valid JSON under another content type, so the
    // refusal rests on the type alone.
    struct Case {
        std::string method, target, body, content_type;
        int status;
    } cases[] = {
        {"GET", "/people/%ff", "", "", 422},
        {"GET", "/people/%ff/edit", "", "", 422},
        {"GET", "/people?q=%00", "", "", 422},
        {"GET", "/people/table?q=ab%00cd", "", "", 422},
        {"GET", "/people?q=%c3", "", "", 422},
        {"POST", "/people", "full_name=Bob&birthday=%ff", form, 422},
        {"POST", "/people", "full_name=B%00ob", form, 422},
        {"POST", "/people", "full_name=Bob&notes=%fe%ff", form, 422},
        {"PUT", "/people/" + ann.str(), "full_name=Ann&notes=%ff", form, 422},
        {"POST", "/people/batch/tags", nested, "application/json", 422},
        {"POST", "/people/batch/tags", "{\"person_ids\": [\"\\u0000\"], \"tag_ids\": []}", "application/json", 422},
        {"POST", "/people/batch/tags", "{\"person_ids\": [], \"tag_ids\": []}", "text/plain", 415},
        {"POST", "/people/batch/delete", "{\"ids\": []}", form, 415},
        {"POST", "/tags", "name=%ff", form, 422},
    };
    for (const auto& c : cases) {
        auto res = send(c.method, c.target, c.body, c.content_type);
        ASSERT_TRUE(res) << c.method << " " << c.target;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 40) << " "
                                         << res->body.substr(0, 200);
        // Even routes that serve HTML pages answer these errors with a JSON object.
        EXPECT_TRUE(json_of(res).is_object()) << c.target;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 0);
    // Ann's refused update must not have left notes behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE notes IS NOT NULL"), 0);
    // The server is still there.
    EXPECT_EQ(http().Get("/people/" + ann.str())->status, 200);
}

TEST_P(PeopleInput, TagColoursReachStyleAttributesOnlyAsHex) {
    const auto ann = person("Ann");
    db::Uuid hostile, fine;
    {
        // The tags are made through the session, so the colour reaches the pages without passing
        // the tag form.
        auto s = session();
        // Within the column's 20 characters, and escaping the property it is put in.
        hostile = qv::testing::make_tag(s, "Hostile", std::string("red;background:url(e"));
        fine = qv::testing::make_tag(s, "Fine", std::string("#12ab34"));
        qv::testing::tag_person(s, ann, hostile);
        qv::testing::tag_person(s, ann, fine);
    }
    const std::regex style(R"re(style="([^"]*)")re");
    // Accepts a single declaration with 3 to 8 hex digits and nothing after it: "background-color:
    // #12ab34" passes, and anything behind a semicolon fails.
    const std::regex safe(R"re(^(--tag-color|background-color): #[0-9A-Fa-f]{3,8}$)re");
    // The second person is created while the list is built, because the merge page is given two
    // ids.
    const std::vector<std::string> pages = {"/tags",
                                            "/tags/" + hostile.str(),
                                            "/people",
                                            "/people/table",
                                            "/people/new",
                                            "/people/batch/tags/modal",
                                            "/people/" + ann.str(),
                                            "/people/" + ann.str() + "/edit",
                                            "/people/" + ann.str() + "/tags/manage",
                                            "/people/merge?ids=" + ann.str() + "&ids=" + person("Ann B").str()};
    for (const auto& path : pages) {
        auto res = http().Get(path);
        ASSERT_TRUE(res) << path;
        ASSERT_EQ(res->status, 200) << path << " " << res->body.substr(0, 300);
        int styled = 0;
        for (std::sregex_iterator it(res->body.begin(), res->body.end(), style), end; it != end; ++it) {
            const std::string value = (*it)[1];
            // Attributes that set no colour are skipped. The word is part of both property names,
            // so a declaration with a bad value is still checked.
            if (value.find("color") == std::string::npos) continue;
            ++styled;
            EXPECT_TRUE(std::regex_match(value, safe)) << path << ": " << value;
        }
        // Guards against passing with nothing to check: at least two attributes must be styled
        // here, and a valid colour must come through unchanged.
        if (path == "/tags") {
            EXPECT_GE(styled, 2);
            EXPECT_NE(res->body.find("background-color: #12ab34"), std::string::npos);
        }
    }
}

}  // namespace
