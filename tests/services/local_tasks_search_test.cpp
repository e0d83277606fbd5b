// Task search on both databases: the title or the notes contain the text in
// any letter case, after every kind of change, whether the matches come from
// the search index (few) or from reading the rows in task order (many).
#include <gtest/gtest.h>

#include <algorithm>

#include "app/application.hpp"
#include "core/clock.hpp"
#include "models/task.hpp"
#include "services/local_tasks.hpp"
#include "support/test_env.hpp"

using namespace qv;

namespace {

class TaskSearch : public qv::testing::BothDatabasesWithSchema {
protected:
    services::LocalTasksService tasks() { return services::LocalTasksService(*s, clock); }
    models::Task create(std::string title, std::optional<std::string> notes = {}) {
        models::Task t;
        t.title = std::move(title);
        t.notes = std::move(notes);
        return tasks().create_task(t);
    }
    std::vector<std::string> found(const std::string& text, std::optional<long long> limit = {}) {
        services::TaskQuery q;
        q.search_query = text;
        q.include_completed = true;
        q.limit = limit;
        std::vector<std::string> out;
        for (const auto& t : tasks().get_tasks(q)) out.push_back(t.title);
        std::sort(out.begin(), out.end());
        return out;
    }

    core::FakeClock clock;
};
QV_BOTH_DATABASES(TaskSearch);

TEST_P(TaskSearch, MatchesFollowEveryChange) {
    const auto renamed = create("Draft the budget");
    const auto gone = create("Budget review", "with the BOARD");
    create("Ärger mit Öl", "call the plumber");
    create("Send 50% of the deposit");
    const auto noted = create("Pay rent");
    services::TaskChanges title;
    title.title = "Plan the offsite";
    tasks().update_task(renamed.id, title);
    services::TaskChanges notes;
    notes.notes = "budget line 7";
    tasks().update_task(noted.id, notes);
    tasks().delete_task(gone.id);

    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"budget", {"Pay rent"}},              // the old title is gone, the new notes are found
        {"OFFSITE", {"Plan the offsite"}},     // the new title, in any case
        {"board", {}},                         // a deleted task
        {"ärger", {"Ärger mit Öl"}},           // letters beyond ASCII are folded
        {"50%", {"Send 50% of the deposit"}},  // no wildcard
        {"the", {"Plan the offsite", "Send 50% of the deposit", "Ärger mit Öl"}},
        {"Öl", {"Ärger mit Öl"}},  // shorter than the index reads
        {"\"with\"", {}},          // quotes are text, not query syntax
    };
    for (const auto& [text, want] : cases) {
        auto expected = want;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found(text), expected) << text;
    }
}

// A text that many tasks hold is read in task order up to the limit; a rarer
// one among them still finds exactly its own tasks.
TEST_P(TaskSearch, ManyMatchesAndFewAgreeWithTheText) {
    for (int i = 0; i < 1200; ++i) {
        models::Task t;
        t.title = "Weekly report " + std::to_string(i);
        t.insert(*s);
    }
    create("Unrelated");
    s->commit();
    const auto page = found("REPORT", 5);
    ASSERT_EQ(page.size(), 5u);
    for (const auto& title : page) EXPECT_NE(title.find("report"), std::string::npos) << title;
    EXPECT_EQ(found("report").size(), 1200u);
    std::vector<std::string> rare = {"Weekly report 115"};
    for (int i = 1150; i < 1160; ++i) rare.push_back("Weekly report " + std::to_string(i));
    std::sort(rare.begin(), rare.end());
    EXPECT_EQ(found("report 115"), rare);
}

}  // namespace
