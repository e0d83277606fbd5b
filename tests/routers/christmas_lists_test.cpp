/*
 * Drives the Christmas list routes over HTTP: assigning and removing one person, bulk assignment,
 * CSV export and the paged suggestions. The tests write persons and tags straight to the database,
 * send requests, and judge them by status, body and the rows left in person_tags. Cases in a table
 * share one database, so their order matters: a successful assignment changes what the next
 * request finds.
 */
#include <gtest/gtest.h>

#include "models/person.hpp"
#include "models/tag.hpp"
#include "routers/christmas_lists.hpp"
#include "services/christmas_service.hpp"
#include "support/router_test.hpp"

using namespace qv;
using qv::testing::make_person;
using qv::testing::make_person_email;
using qv::testing::make_tag;
using qv::testing::tag_person;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class ChristmasRoutes : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override { app.include(routers::christmas_lists_router()); }

    httplib::Result post_json(const std::string& path, const nlohmann::json& body) {
        return http().Post(path, body.dump(), "application/json");
    }
    // The list tag, made as the service makes it.
    db::Uuid tag(const char* name) {
        auto s = session();
        // Both list tags are made whichever one is asked for, and later calls get the existing
        // ones. The export test relies on this for its English list, which has a tag but no
        // members.
        const auto [pol, eng] = services::get_christmas_service(s).get_or_create_christmas_tags();
        s.commit();
        // Any name other than that of the Polish tag gives the English id, so a misspelt name
        // would not fail here.
        return pol.name == name ? pol.id : eng.id;
    }
    // Without an email no address row is written; fill can still set the person's own email field,
    // which the export test uses for its legacy case.
    db::Uuid person(const std::string& name, std::optional<std::string> email,
                    const std::function<void(models::Person&)>& fill = {}) {
        auto s = session();
        const auto id = make_person(s, name, fill);
        if (email) make_person_email(s, id, *email, true);
        return id;
    }
    // Looks the tag up by name and creates nothing, so it is false both when the person lacks the
    // tag and when no such tag exists.
    bool on(const db::Uuid& person, const char* tag_name) {
        return count(
                   "SELECT COUNT(*) FROM person_tags pt JOIN tags t ON t.id = pt.tag_id WHERE pt.person_id = ? AND "
                   "t.name = ?",
                   {person, tag_name}) > 0;
    }
};
QV_BOTH_DATABASES(ChristmasRoutes);

// The first case is wrong in both fields and is answered for the person ID, which shows that it is
// checked before the list type. List types are case-sensitive: Polish is refused where polish is
// accepted.
TEST_P(ChristmasRoutes, AssignAndRemoveValidateInOrder) {
    const auto ann = person("Ann Lee", "ann@x.com");
    const std::string unknown = db::Uuid::new_v4().str();
    struct Case {
        std::string path;
        nlohmann::json body;
        int status;
        nlohmann::json answer;  // null: a 422 field list
    };
    const nlohmann::json ok = {{"success", true}};
    const Case cases[] = {
        {"/christmas-lists/assign",
         {{"person_id", "nope"}, {"list_type", "klingon"}},
         400,
         {{"success", false}, {"error", "Invalid person ID"}}},
        {"/christmas-lists/assign",
         {{"person_id", ann.str()}, {"list_type", "Polish"}},
         400,
         {{"success", false}, {"error", "Invalid list type"}}},
        {"/christmas-lists/assign",
         {{"person_id", unknown}, {"list_type", "polish"}},
         404,
         {{"success", false}, {"error", "Person not found"}}},
        {"/christmas-lists/remove",
         {{"person_id", unknown}, {"list_type", "english"}},
         404,
         {{"success", false}, {"error", "Person not found"}}},
        {"/christmas-lists/assign", {{"person_id", ann.str()}}, 422, nullptr},
        {"/christmas-lists/assign", {{"person_id", 12}, {"list_type", "polish"}}, 422, nullptr},
        {"/christmas-lists/bulk-assign",
         {{"min_confidence", "HIGH"}},
         400,
         {{"success", false}, {"error", "Invalid confidence level"}}},
        {"/christmas-lists/bulk-assign", nlohmann::json::object(), 422, nullptr},
        {"/christmas-lists/assign", {{"person_id", ann.str()}, {"list_type", "polish"}}, 200, ok},
    };
    // The refused cases come first; the last one succeeds and puts Ann on the Polish list, where
    // the checks after the loop start.
    for (const auto& c : cases) {
        auto res = post_json(c.path, c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.path << " " << c.body.dump() << ": " << res->body;
        if (!c.answer.is_null()) {
            EXPECT_EQ(json_of(res), c.answer) << c.body.dump();
        }
    }
    EXPECT_TRUE(on(ann, "Xmas POL"));
    // Assigning to the other list moves the person.
    EXPECT_EQ(post_json("/christmas-lists/assign", {{"person_id", ann.str()}, {"list_type", "english"}})->status, 200);
    // A person is on one list at a time, so the English assignment must also take the Polish tag
    // away.
    EXPECT_FALSE(on(ann, "Xmas POL"));
    EXPECT_TRUE(on(ann, "Xmas ENG"));
    // Removing from a list the person is not on changes nothing and succeeds.
    auto res = post_json("/christmas-lists/remove", {{"person_id", ann.str()}, {"list_type", "polish"}});
    EXPECT_EQ(json_of(res), ok);
    EXPECT_TRUE(on(ann, "Xmas ENG"));
    EXPECT_EQ(json_of(post_json("/christmas-lists/remove", {{"person_id", ann.str()}, {"list_type", "english"}})), ok);
    EXPECT_FALSE(on(ann, "Xmas ENG"));
}

TEST_P(ChristmasRoutes, ExportWritesTheMembersWithAddressesAsCsv) {
    const auto board = [&] {
        auto s = session();
        // The comma in the name forces the Tags cell of the export into quotes.
        return make_tag(s, "Board, 2024");
    }();
    const auto pol = tag("Xmas POL");
    const auto a = person("Żaneta Nowak", "zaneta@x.pl", [](models::Person& p) {
        p.first_name = "Żaneta";
        p.location = "Kraków, Poland";
    });
    // A spreadsheet would take a name starting with = for a formula. The export puts an apostrophe
    // before it, doubles the inner quotes and quotes the whole cell.
    const auto b = person("=HYPERLINK(\"http://evil\")", "evil@x.com");
    // This person has no address row, only two addresses in the email field. They count as having
    // an address and are exported together in one quoted cell.
    const auto c = person("Legacy Kowalski", std::nullopt, [](models::Person& p) { p.email = "l1@x.pl, l2@x.pl"; });
    const auto d = person("No Address", std::nullopt);
    {
        auto s = session();
        for (auto id : {a, b, c, d}) tag_person(s, id, pol);
        tag_person(s, a, board);
    }
    auto res = http().Get("/christmas-lists/export/polish");
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"christmas_polish.csv\"");
    // The whole body is compared, including the CRLF line ends. Rows are sorted by name, so Żaneta
    // comes last though she was stored first, and her tags are sorted too: Board comes before Xmas
    // POL although it was attached later.
    EXPECT_EQ(res->body,
              "Name,First Name,Email,Location,Tags,Language\r\n"
              "\"'=HYPERLINK(\"\"http://evil\"\")\",,evil@x.com,,Xmas POL,Polish\r\n"
              "Legacy Kowalski,,\"l1@x.pl, l2@x.pl\",,Xmas POL,Polish\r\n"
              "Żaneta Nowak,Żaneta,zaneta@x.pl,\"Kraków, Poland\",\"Board, 2024, Xmas POL\",Polish\r\n")
        << res->body;
    // Members without an address count but are not exported.
    auto list = http().Get("/christmas-lists/polish");
    ASSERT_EQ(list->status, 200) << list->body;
    EXPECT_TRUE(contains(list->body, "4 people, 3 with an e-mail address")) << list->body;
    auto index = http().Get("/christmas-lists");
    ASSERT_EQ(index->status, 200) << index->body;
    EXPECT_TRUE(contains(index->body, "<strong>4</strong> people, <strong>3</strong> with an e-mail address"));

    // A list without members still exports its header row.
    EXPECT_EQ(http().Get("/christmas-lists/export/english")->body, "Name,First Name,Email,Location,Tags,Language\r\n");
    auto bad = http().Get("/christmas-lists/export/german");
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(json_of(bad), (nlohmann::json{{"error", "Invalid list type"}}));
    auto table = http().Get("/christmas-lists/table/german");
    EXPECT_EQ(table->status, 400);
    // The same wrong list type is answered in plain text here, but as JSON by the export.
    EXPECT_EQ(table->body, "Invalid list type");
    table = http().Get("/christmas-lists/table/polish");
    EXPECT_EQ(table->status, 200);
    EXPECT_TRUE(contains(table->body, "Legacy Kowalski"));
}

TEST_P(ChristmasRoutes, SuggestionsPagePagesAndIsNeverCached) {
    auto res = http().Get("/christmas-lists/suggestions");
    ASSERT_EQ(res->status, 200) << res->body;
    // With no suggestions the range runs from 1 to 0 and there are 0 pages, yet the page number
    // stays 1.
    EXPECT_TRUE(contains(res->body, "Showing 1–0 of 0 · page 1 of 0")) << res->body;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
    EXPECT_EQ(res->get_header_value("Expires"), "0");

    for (int i = 0; i < 5; ++i) person("Person " + std::to_string(i), "p" + std::to_string(i) + "@x.com");
    person("Jan Kowalski", "jan@x.pl", [](models::Person& p) { p.last_name = "Kowalski"; });
    // Has no address and is not suggested, so the totals below are 6 and not 7.
    person("Quiet", std::nullopt);
    struct Case {
        std::string query;
        int status;
        std::string text;
    };
    // With 6 suggestions, page 2 of 2 each starts at (2 - 1) * 2 + 1 = 3, and there are 3 pages. A
    // page number out of range is moved to the nearest page: 9 becomes 2 at 4 each, -3 becomes 1.
    // A per_page out of range is refused instead.
    const Case cases[] = {
        {"?page=2&per_page=2", 200, "Showing 3–4 of 6 · page 2 of 3"},
        {"?page=9&per_page=4", 200, "Showing 5–6 of 6 · page 2 of 2"},
        {"?page=-3", 200, "Showing 1–6 of 6 · page 1 of 1"},
        {"?per_page=0", 422, ""},
        {"?per_page=-5", 422, ""},
        {"?per_page=251", 422, ""},
        {"?page=x", 422, ""},
    };
    for (const auto& c : cases) {
        res = http().Get("/christmas-lists/suggestions" + c.query);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.query;
        if (!c.text.empty()) {
            EXPECT_TRUE(contains(res->body, c.text)) << c.query << ": " << res->body;
        }
    }
    // One row per page shows just the first suggestion. Kowalski was stored after the five others,
    // so he appears only if confidence decides the order. The counts by level still cover all six.
    res = http().Get("/christmas-lists/suggestions?per_page=1");
    EXPECT_TRUE(contains(res->body, "Polish surname: Kowalski"));  // medium before low
    EXPECT_TRUE(contains(res->body, "1 medium and 5 low"));
    res = http().Get("/christmas-lists/suggestions-table?page=2&per_page=5");
    ASSERT_EQ(res->status, 200) << res->body;
    // The second page of five holds only the sixth suggestion, so the range starts and ends at 6.
    EXPECT_TRUE(contains(res->body, "Showing 6–6 of 6")) << res->body;
    EXPECT_TRUE(contains(http().Get("/christmas-lists")->body, "Suggestions (6)"));
}

// One person for each level: Ola by her location is high, Jan by his surname medium, and Tom low,
// which puts him on the English list.
TEST_P(ChristmasRoutes, BulkAssignAnswersItsCounts) {
    person("Ola Nowak", "ola@x.pl", [](models::Person& p) { p.location = "Warszawa"; });
    person("Jan Kowalski", "jan@x.pl", [](models::Person& p) { p.last_name = "Kowalski"; });
    person("Tom Brown", "tom@x.com");
    struct Case {
        std::string level;
        nlohmann::ordered_json answer;
    };
    // Each run counts only new assignments: medium gives 1 for Jan because Ola is already on the
    // list, and the second low run finds nobody left.
    const Case cases[] = {
        {"high", {{"success", true}, {"assigned", {{"polish", 1}, {"english", 0}}}, {"total", 1}}},
        {"medium", {{"success", true}, {"assigned", {{"polish", 1}, {"english", 0}}}, {"total", 1}}},
        {"low", {{"success", true}, {"assigned", {{"polish", 0}, {"english", 1}}}, {"total", 1}}},
        {"low", {{"success", true}, {"assigned", {{"polish", 0}, {"english", 0}}}, {"total", 0}}},
    };
    for (const auto& c : cases) {
        auto res = post_json("/christmas-lists/bulk-assign", {{"min_confidence", c.level}});
        ASSERT_EQ(res->status, 200) << res->body;
        // Compares text, not parsed JSON, so the order of the keys counts too; ordered_json keeps
        // them as written in the cases.
        EXPECT_EQ(res->body, c.answer.dump()) << c.level;
    }
    // The runs assigned 1 + 1 + 1 + 0, so each person has one row and the repeated run added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_tags"), 3);
}

}  // namespace
