// Recurring templates through the task API on both databases: creation,
// making a task recurring, generating occurrences until the rule ends,
// disabling, listing, presets, and the status each route answers its errors with.
#include <gtest/gtest.h>

#include "routers/task_routes.hpp"

using namespace qv;
using json = nlohmann::json;

namespace {

// Fixture for the tests below. Its two helpers cover the repeated steps: storing a template
// through the API, then drawing occurrences from it until the API says no.
class RecurringApi : public qv::testing::TaskRoutes {
protected:
    // Goes through the real route and insists on 201, so a rule the API refuses fails here and not
    // later in the test. Returns the stored template as JSON; callers read its id from there.
    json make_template(const std::string& title, const std::string& rule, const std::string& start) {
        return expect(
            post("/api/v2/recurring-templates", {{"title", title}, {"recurrence_rule", rule}, {"start_date", start}}),
            201);
    }
    // The due dates of the occurrences generated one after another until the rule refuses; the refusal's text.
    std::pair<std::vector<std::string>, std::string> generate_all(const std::string& id, int at_most = 10) {
        std::vector<std::string> dues;
        // The limit keeps a rule without an end from looping forever. When it is reached the
        // refusal text stays empty, which tells the two outcomes apart.
        for (int i = 0; i < at_most; ++i) {
            auto res = post("/api/v2/tasks/" + id + "/generate-next");
            // Whatever is not a 201 ends the run. The 400 is checked with EXPECT because the
            // ASSERT macros return without a value and so cannot be used in a function that
            // returns one.
            if (res->status != 201) {
                EXPECT_EQ(res->status, 400) << res->body;
                return {dues, detail_of(res)};
            }
            dues.push_back(json_of(res)["due_date"].get<std::string>());
        }
        return {dues, ""};
    }
};
QV_BOTH_DATABASES(RecurringApi);

TEST_P(RecurringApi, TemplatesGenerateAlongTheRuleUntilItEnds) {
    // The 31st is chosen because most other months lack it. February shortens it to the 28th, and
    // March and April then stay on the 28th: each date is reckoned from the occurrence before, not
    // from the start day.
    auto tpl = make_template("Water plants", "FREQ=MONTHLY", "2025-01-31");
    EXPECT_TRUE(tpl["is_recurring_template"]);
    EXPECT_EQ(tpl["due_date"], "2025-01-31");
    // For a template made with a start date, that date is itself the first occurrence, so nothing
    // has been stepped over yet.
    EXPECT_EQ(tpl["next_occurrence_date"], "2025-01-31");
    EXPECT_EQ(tpl["sort_order"], 0);
    const auto id = tpl["id"].get<std::string>();

    auto occ = expect(post("/api/v2/tasks/" + id + "/generate-next"), 201);
    EXPECT_EQ(occ["due_date"], "2025-01-31");
    // An occurrence points back to its template but carries neither the flag nor the rule, so it
    // cannot generate further tasks itself.
    EXPECT_EQ(occ["recurrence_parent_id"], id);
    EXPECT_FALSE(occ["is_recurring_template"]);
    EXPECT_TRUE(occ["recurrence_rule"].is_null());
    EXPECT_EQ(occ["title"], "Water plants");
    // Generating also moves the template's stored date on by one step, here from 31 January to 28
    // February.
    EXPECT_EQ(ok(get("/api/v2/tasks/" + id))["next_occurrence_date"], "2025-02-28");
    // FREQ=MONTHLY alone has no end, so the limit of 3 stops the loop.
    auto [more, refusal] = generate_all(id, 3);
    EXPECT_EQ(more, (std::vector<std::string>{"2025-02-28", "2025-03-28", "2025-04-28"}));

    // Occurrences newest first; templates by title.
    auto instances = ok(get("/api/v2/tasks/" + id + "/recurring-instances"));
    // One occurrence made by hand plus three from the loop.
    ASSERT_EQ(instances.size(), 4u);
    EXPECT_EQ(instances[0]["due_date"], "2025-04-28");
    EXPECT_EQ(instances[3]["due_date"], "2025-01-31");
    // Created second but expected first below, so order of creation cannot pass for order of
    // title.
    make_template("Archive mail", "FREQ=WEEKLY", "2025-01-06");
    EXPECT_EQ(titles(ok(get("/api/v2/recurring-templates"))),
              (std::vector<std::string>{"Archive mail", "Water plants"}));
    // An unknown id gives an empty list here, not a 404.
    EXPECT_EQ(ok(get("/api/v2/tasks/" + db::Uuid::new_v4().str() + "/recurring-instances")), json::array());

    // The end of a rule: COUNT occurrences, nothing after UNTIL.
    struct Case {
        // A rule, its start, every date it must yield and the text of the refusal that follows the
        // last one.
        const char* rule;
        const char* start;
        std::vector<std::string> dues;
        const char* refusal;
    } cases[] = {
        {"FREQ=DAILY;COUNT=3",
         "2025-03-01",
         {"2025-03-01", "2025-03-02", "2025-03-03"},
         "Recurrence has ended (COUNT reached)"},
        {"FREQ=WEEKLY;UNTIL=20250315",
         "2025-03-01",
         {"2025-03-01", "2025-03-08", "2025-03-15"},
         "Recurrence has ended (past UNTIL date)"},
        {"FREQ=WEEKLY;UNTIL=20250314T235959Z",
         "2025-03-01",
         {"2025-03-01", "2025-03-08"},
         "Recurrence has ended (past UNTIL date)"},
        {"FREQ=YEARLY;INTERVAL=4;COUNT=2",
         "2024-02-29",
         {"2024-02-29", "2028-02-29"},
         "Recurrence has ended (COUNT reached)"},
        {"FREQ=DAILY;UNTIL=20250101", "2025-03-01", {}, "Recurrence has ended (past UNTIL date)"},
    };
    // UNTIL includes its own day: weekly from 1 March yields the 15th under UNTIL=20250315 but
    // stops at the 8th when the limit is the end of the 14th. COUNT includes the start date, so
    // COUNT=3 gives 1, 2 and 3 March. An UNTIL before the start still makes a template, but one
    // that yields nothing.
    for (const auto& c : cases) {
        // A fresh template for each rule, so no case sees dates advanced by another. At most three
        // dates are expected, far below the default limit of 10, so the loop must end in a
        // refusal.
        auto [dues, text] = generate_all(make_template("T", c.rule, c.start)["id"].get<std::string>());
        EXPECT_EQ(dues, c.dues) << c.rule;
        EXPECT_EQ(text, c.refusal) << c.rule;
    }
}

TEST_P(RecurringApi, MakingATaskRecurringAndBack) {
    // The task counts as the first of its series: due on 15 January and made weekly, it has the
    // 22nd as its next date. A template created with a start date behaves differently and yields
    // that date first.
    const auto due = task_id({{"title", "Report"}, {"due_date", "2025-01-15"}});
    auto t = ok(post("/api/v2/tasks/" + due + "/make-recurring", {{"recurrence_rule", "FREQ=WEEKLY"}}));
    EXPECT_TRUE(t["is_recurring_template"]);
    EXPECT_EQ(t["next_occurrence_date"], "2025-01-22");
    // Its first occurrence is the rule's next date, not the task's own.
    EXPECT_EQ(expect(post("/api/v2/tasks/" + due + "/generate-next"), 201)["due_date"], "2025-01-22");
    EXPECT_EQ(expect(post("/api/v2/tasks/" + due + "/generate-next"), 201)["due_date"], "2025-01-29");

    const auto undated = task_id({{"title", "Someday"}});
    t = ok(post("/api/v2/tasks/" + undated + "/make-recurring", {{"recurrence_rule", "FREQ=DAILY;INTERVAL=2"}}));
    // With no due date to count from, the next date stays null until an occurrence is generated.
    EXPECT_TRUE(t["next_occurrence_date"].is_null());
    // Without any date the first occurrence follows today.
    EXPECT_EQ(expect(post("/api/v2/tasks/" + undated + "/generate-next"), 201)["due_date"], day(2));

    // Disabling keeps the occurrences' link.
    t = ok(del("/api/v2/tasks/" + due + "/recurrence"));
    EXPECT_FALSE(t["is_recurring_template"]);
    EXPECT_TRUE(t["recurrence_rule"].is_null());
    EXPECT_TRUE(t["next_occurrence_date"].is_null());
    // The two generated above, on 22 and 29 January, are still found through their parent id.
    EXPECT_EQ(ok(get("/api/v2/tasks/" + due + "/recurring-instances")).size(), 2u);
    EXPECT_EQ(expect(post("/api/v2/tasks/" + due + "/generate-next"), 400)["detail"],
              "Task is not a recurring template");
    // Deleting the template leaves its occurrences as ordinary tasks.
    ok(del("/api/v2/tasks/" + undated));
    // The template had the same title and no parent, so it would match this query too. 1 therefore
    // stands for the unlinked occurrence; 2 would mean the template row had stayed as well, 0 that
    // the occurrence was deleted or kept its link.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE recurrence_parent_id IS NULL AND title = 'Someday'"), 1);
}

TEST_P(RecurringApi, EachRouteAnswersItsErrors) {
    const auto ghost = db::Uuid::new_v4().str();
    const auto due = task_id({{"title", "Due"}, {"due_date", "2025-01-15"}});
    const auto plain = task_id({{"title", "Plain"}});
    // Sets the flag directly in the table while the rule stays null, which gives generate-next a
    // template without a rule to refuse.
    sql("UPDATE tasks SET is_recurring_template = ? WHERE id = ?", {true, *db::Uuid::parse(plain)});
    struct Case {
        // The cases also fix the order of the checks: make-recurring reads the rule before it
        // looks for the task, so a bad FREQ on an unknown id is a 400 and only a valid rule gets
        // the 404. A rule that leaves no next date is a 404 there, while generate-next answers
        // 400. From 15 January the next weekly date is the 22nd, past UNTIL=20250120.
        const char* method;
        std::string path;
        json body;
        int status;
        std::string detail;
    } cases[] = {
        {"POST",
         "/api/v2/recurring-templates",
         {{"title", "t"}, {"recurrence_rule", "INTERVAL=2"}, {"start_date", "2025-01-01"}},
         400,
         "FREQ is required in RRULE"},
        {"POST",
         "/api/v2/recurring-templates",
         {{"title", "t"}, {"recurrence_rule", ""}, {"start_date", "2025-01-01"}},
         400,
         "Empty recurrence rule"},
        {"POST",
         "/api/v2/recurring-templates",
         {{"title", "t"}, {"recurrence_rule", "FREQ=DAILY"}, {"start_date", "2025-01-01"}, {"task_list_id", ghost}},
         400,
         "Task list " + ghost + " not found"},
        {"POST",
         "/api/v2/tasks/" + due + "/make-recurring",
         {{"recurrence_rule", "FREQ=WEEKLY;BYDAY=MO,"}},
         400,
         "Invalid day: "},
        {"POST",
         "/api/v2/tasks/" + ghost + "/make-recurring",
         {{"recurrence_rule", "FREQ=SOMETIMES"}},
         400,
         "Invalid FREQ: SOMETIMES"},
        {"POST",
         "/api/v2/tasks/" + ghost + "/make-recurring",
         {{"recurrence_rule", "FREQ=DAILY"}},
         404,
         "Task " + ghost + " not found"},
        {"POST",
         "/api/v2/tasks/" + due + "/make-recurring",
         {{"recurrence_rule", "FREQ=DAILY;UNTIL=20250115"}},
         404,
         "Recurrence has ended (past UNTIL date)"},
        {"POST",
         "/api/v2/tasks/" + due + "/make-recurring",
         {{"recurrence_rule", "FREQ=WEEKLY;UNTIL=20250120"}},
         404,
         "Recurrence has ended (past UNTIL date)"},
        {"POST", "/api/v2/tasks/" + ghost + "/generate-next", nullptr, 400, "Template " + ghost + " not found"},
        {"POST", "/api/v2/tasks/" + plain + "/generate-next", nullptr, 400, "Template has no recurrence rule"},
        {"DELETE", "/api/v2/tasks/" + ghost + "/recurrence", nullptr, 404, "Task " + ghost + " not found"},
    };
    for (const auto& c : cases) {
        // A null body means the request is sent with no body and no content type at all, not with
        // the JSON text "null".
        auto res =
            c.body.is_null() ? send(c.method, c.path) : send(c.method, c.path, c.body.dump(), "application/json");
        EXPECT_EQ(res->status, c.status) << c.path << " " << c.body.dump();
        EXPECT_EQ(detail_of(res), c.detail) << c.path << " " << c.body.dump();
    }
    // A refused change stores nothing.
    auto t = ok(get("/api/v2/tasks/" + due));
    // Three of the cases above tried to make this very task recurring.
    EXPECT_FALSE(t["is_recurring_template"]);
    EXPECT_TRUE(t["recurrence_rule"].is_null());
    // Just the two tasks made at the top: the refused template requests, among them the one with
    // an unknown list, added no row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 2);
}

TEST_P(RecurringApi, PresetsInTheirOrder) {
    auto p = ok(get("/api/v2/recurrence-presets"))["presets"];
    // Presets are checked by position, so inserting or moving one breaks the indexes used below.
    ASSERT_EQ(p.size(), 10u);
    EXPECT_EQ(p[0], json({{"name", "Daily"}, {"rule", "FREQ=DAILY"}, {"description", "Every day"}}));
    EXPECT_EQ(p[1]["rule"], "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR");
    EXPECT_EQ(
        p[7],
        json({{"name", "Every 90 days"}, {"rule", "FREQ=DAILY;INTERVAL=90"}, {"description", "Quarterly (90 days)"}}));
    EXPECT_EQ(p[9]["name"], "Yearly");
    // The list comes wrapped in an object with this single key.
    EXPECT_EQ(keys_of(get("/api/v2/recurrence-presets")), std::vector<std::string>{"presets"});
}

}  // namespace
