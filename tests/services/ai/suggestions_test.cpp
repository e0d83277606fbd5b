// The suggestion review cycle on both databases: reading suggestion blocks,
// accepting (notes additions onto the notes as they are now, accept-all
// oldest first), rejecting, and the counts.
#include <gtest/gtest.h>

#include "models/person.hpp"
#include "services/ai/suggestions.hpp"
#include "services/ai/tools.hpp"
#include "support/ai_fixture.hpp"
#include "support/builders.hpp"

using namespace qv;
using namespace qv::services::ai;
using nlohmann::json;

namespace {

class SuggestionsTest : public qv::testing::AIServicesTest {
protected:
    SuggestionService service() { return SuggestionService(**ctx, *s); }
    std::optional<std::string> notes(const db::Uuid& id) { return models::Person::find(*s, id)->notes; }
};
QV_BOTH_DATABASES(SuggestionsTest);

TEST_P(SuggestionsTest, ReadingBlocks) {
    const auto p = qv::testing::make_person(*s, "Ada", [](models::Person& x) {
        x.title = "Analyst";
        x.location = "5";
    });
    struct Case {
        std::string reply;
        std::vector<std::string> fields;  // what becomes a suggestion
    } cases[] = {
        {"Sure.\n```json\n{\"suggestions\": [{\"field\": \"title\", \"value\": \"CEO\"}, {\"field\": \"birthday\", "
         "\"value\": \"1815\"}]}\n```",
         {"title"}},
        {"```\n{\"other\": 1}\n```\nthen\n```json\n{\"suggestions\": [{\"field\": \"title\", \"value\": "
         "\"CEO\"}]}\n```",
         {}},  // the match runs from the first block and is no JSON
        {"```JSON {\"suggestions\": [{\"field\": \"title\", \"value\": \"Analyst\"}, {\"field\": \"website\", "
         "\"value\": \"\"},"
         " {\"field\": \"twitter\", \"value\": 0}, {\"field\": \"location\", \"value\": 5}]} ```",
         {"location"}},  // same value, empty, 0 dropped; the number 5 is no text
        {"No block here.", {}},
    };
    for (const auto& c : cases) {
        auto found = service().parse_suggestions_from_response(c.reply, std::nullopt, "person", p);
        std::vector<std::string> fields;
        for (const auto& f : found) fields.push_back(f.field_name);
        EXPECT_EQ(fields, c.fields) << c.reply;
    }
    auto found = service().parse_suggestions_from_response(
        "```json\n{\"suggestions\": [{\"field\": \"location\", \"value\": 5, \"confidence\": 0.7, \"source\": "
        "\"https://s\"}]}\n```",
        std::nullopt, "person", p);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].suggested_value, "5");
    EXPECT_EQ(found[0].current_value, "5");
    EXPECT_EQ(found[0].source_url, "https://s");
    EXPECT_THROW(service().parse_suggestions_from_response("```{\"suggestions\": 3}```", std::nullopt, "person", p),
                 std::exception);
}

TEST_P(SuggestionsTest, AcceptingNotesAppendsToTheNotesOfNow) {
    const auto p = qv::testing::make_person(*s, "Ada", [](models::Person& x) { x.notes = "Old."; });
    auto registry = create_tool_registry(false, true);
    ToolExecutor run(registry, s.get(), std::nullopt, &**ctx);
    auto r = run.execute(
        {"",
         "suggest_update",
         {{"entity_type", "person"}, {"entity_id", p.str()}, {"field_name", "notes"}, {"suggested_value", "Added."}}});
    ASSERT_TRUE(r.ok()) << r.error.value_or("");
    // The owner edits the notes before accepting: the edit is kept.
    s->exec("UPDATE persons SET notes = ? WHERE id = ?", {std::string("Old. Edited later."), p});
    const auto id = db::Uuid::from_string(r.output["suggestion_id"].get<std::string>());
    EXPECT_TRUE(service().accept_suggestion(id));
    EXPECT_EQ(notes(p), "Old. Edited later.\n\n---\n[AI Added]\nAdded.");
    EXPECT_FALSE(service().accept_suggestion(id));  // once only
    EXPECT_EQ(service().get_suggestion_stats("person", p).to_json(),
              (json{{"pending", 0}, {"accepted", 1}, {"rejected", 0}, {"total", 1}}));
}

TEST_P(SuggestionsTest, AcceptAllOldestFirstNewestWins) {
    const auto p = qv::testing::make_person(*s, "Ada");
    std::vector<models::AISuggestion> list = {
        models::AISuggestion::create_for_person(std::nullopt, p, "title", "Older"),
        models::AISuggestion::create_for_person(std::nullopt, p, "title", "Newer")};
    service().create_suggestions(list);
    EXPECT_EQ(service().get_pending_suggestions("person", p).front().suggested_value, "Newer");  // newest first
    EXPECT_EQ(service().accept_all_pending("person", p), 2);
    EXPECT_EQ(models::Person::find(*s, p)->title, "Newer");
}

TEST_P(SuggestionsTest, AcceptingKeepsAnImageOfTheRecordBefore) {
    const auto p = qv::testing::make_person(*s, "Ada", [](models::Person& x) { x.title = "Analyst"; });
    const auto o = qv::testing::make_organization(*s, "Acme");
    std::vector<models::AISuggestion> list = {
        models::AISuggestion::create_for_person(std::nullopt, p, "title", "CEO"),
        models::AISuggestion::create_for_organization(std::nullopt, o, "website", "https://acme.example")};
    service().create_suggestions(list);
    ASSERT_TRUE(service().accept_suggestion(list[0].id));
    ASSERT_TRUE(service().accept_suggestion(list[1].id));
    struct Case {
        db::Uuid entity;
        std::string type, field, before, description;
    } cases[] = {
        {p, "person", "title", "Analyst", "AI suggestion: title changed from 'Analyst' to 'CEO'"},
        {o, "organization", "website", "", "AI suggestion: website changed from 'None' to 'https://acme.example'"},
    };
    for (const auto& c : cases) {
        auto rows = s->query(
            "SELECT entity_type, change_source, change_description, snapshot_json FROM record_snapshots "
            "WHERE entity_id = ?",
            {c.entity});
        ASSERT_EQ(rows.size(), 1u) << c.type;
        EXPECT_EQ(rows[0].get<std::string>(0), c.type);
        EXPECT_EQ(rows[0].get<std::string>(1), "ai_suggestion");
        EXPECT_EQ(rows[0].get<std::string>(2), c.description);
        const auto image = json::parse(rows[0].get<std::string>(3));
        if (c.before.empty())
            EXPECT_TRUE(!image.contains(c.field) || image[c.field].is_null()) << image.dump();
        else
            EXPECT_EQ(image.value(c.field, ""), c.before) << image.dump();
    }
    EXPECT_EQ(models::Person::find(*s, p)->title, "CEO");
}

TEST_P(SuggestionsTest, AFailedSnapshotDoesNotStopTheChange) {
    const auto p = qv::testing::make_person(*s, "Ada", [](models::Person& x) { x.title = "Analyst"; });
    std::vector<models::AISuggestion> list = {models::AISuggestion::create_for_person(std::nullopt, p, "title", "CEO")};
    service().create_suggestions(list);
    // Nowhere to store the image: the insert fails inside the request's
    // transaction, which must still take the change (PostgreSQL would refuse
    // every later statement of an aborted transaction).
    s->exec("DROP TABLE record_snapshots");
    EXPECT_TRUE(service().accept_suggestion(list[0].id));
    EXPECT_EQ(models::Person::find(*s, p)->title, "CEO");
    EXPECT_EQ(service().get_suggestion_stats("person", p).accepted, 1);
}

TEST_P(SuggestionsTest, DeletedRecordsAndRejection) {
    const auto p = qv::testing::make_person(*s, "Gone");
    const auto other = qv::testing::make_person(*s, "Stays");
    std::vector<models::AISuggestion> list = {
        models::AISuggestion::create_for_person(std::nullopt, p, "title", "X"),
        models::AISuggestion::create_for_person(std::nullopt, p, "location", "Y"),
        models::AISuggestion::create_for_person(std::nullopt, other, "title", "Z")};
    service().create_suggestions(list);
    models::Person::remove(*s, p);
    EXPECT_FALSE(service().accept_suggestion(list[0].id));
    EXPECT_TRUE(service().reject_suggestion(list[0].id));
    EXPECT_FALSE(service().reject_suggestion(list[0].id));
    EXPECT_EQ(service().reject_all_pending("person", p), 1);
    auto all = service().get_suggestion_stats();
    EXPECT_EQ(all.total, 3);
    EXPECT_EQ(all.rejected, 2);
    EXPECT_EQ(all.pending, 1);
}

}  // namespace
