// The AI tables and their rules on both databases: cascades and cleared
// links, the single data-access row, quick-prompt selection and seeding, and
// the derived values of conversations, messages and suggestions.
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "models/ai_conversation.hpp"
#include "models/ai_provider.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::models;

namespace {

// Fixture for the tests that need tables. Its helpers insert through the one session s and never
// commit, so each test decides which rows become permanent and which a rollback takes back.
class AITables : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        // A skip in the base SetUp ends only that function. Without this return the steps below
        // would still run for a skipped test.
        if (IsSkipped()) return;
        s = std::make_unique<db::Session>(database->session());
        app::prepare_schema(*s);
    }
    // Uses kind as both the name and the api_type, so first_of_type can find the row by the same
    // word. The returned copy carries the id that key() and the later queries need.
    AIProvider provider(const char* kind, bool active = true) {
        AIProvider p;
        p.name = kind;
        p.api_type = kind;
        p.is_active = active;
        p.insert(*s);
        return p;
    }
    // valid has three states: nullopt is stored as null and stays distinct from false when the key
    // is read back.
    AIAPIKey key(const AIProvider& p, std::optional<bool> valid) {
        AIAPIKey k;
        k.provider_id = p.id;
        k.encrypted_key = "token";
        k.is_valid = valid;
        k.insert(*s);
        return k;
    }
    // order need not be unique. The tests give several prompts the same position on purpose to see
    // how ties come out.
    AIQuickPrompt prompt(const std::string& label, core::PromptEntityType kind, long long order, bool active = true) {
        AIQuickPrompt p;
        p.label = label;
        p.prompt_text = "Text of " + label;
        p.entity_type = kind;
        p.display_order = order;
        p.is_active = active;
        p.insert(*s);
        return p;
    }
    static std::vector<std::string> labels(const std::vector<AIQuickPrompt>& prompts) {
        std::vector<std::string> out;
        for (const auto& p : prompts) out.push_back(p.label);
        return out;
    }
    // Runs in the fixture's own session, so it also sees rows that were inserted but not yet
    // committed.
    long long count(const std::string& sql) { return s->scalar<long long>(sql); }
    // Filled in SetUp after the skip check, so it stays null in a skipped test.
    std::unique_ptr<db::Session> s;
};
QV_BOTH_DATABASES(AITables);

TEST_P(AITables, ProvidersOwnTheirKeys) {
    auto claude = provider("anthropic");
    key(claude, std::nullopt);
    key(claude, false);
    // The passing key goes in last, so active_key() has to pass over a null and a false one before
    // it finds a match.
    auto passed = key(claude, true);
    provider("openai", /*active=*/false);
    s->commit();

    // Read again from the table: claude was returned before its keys existed and so does not hold
    // them.
    auto read = AIProvider::find(*s, claude.id);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->api_keys.size(), 3u);  // in creation order
    EXPECT_FALSE(read->api_keys[0].is_valid.has_value());
    EXPECT_TRUE(read->has_valid_key());
    ASSERT_TRUE(read->active_key());
    EXPECT_EQ(read->active_key()->id, passed.id);
    // The openai row is inactive, so the same lookup finds nothing with active_only and finds the
    // row without it.
    EXPECT_FALSE(AIProvider::first_of_type(*s, "openai", /*active_only=*/true));
    EXPECT_TRUE(AIProvider::first_of_type(*s, "openai", /*active_only=*/false));

    // Deleting a provider deletes its keys (the database's own rule).
    s->exec("DELETE FROM ai_providers WHERE id = ?", {claude.id});
    s->commit();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_api_keys"), 0);
}

TEST_P(AITables, ProviderRowsAreEnsuredOncePerKind) {
    provider("anthropic");
    // One of the eight kinds is already there, so 8 - 1 = 7 rows are added. The second call finds
    // all eight and adds none.
    EXPECT_EQ(ensure_provider_rows(*s), 7);
    EXPECT_EQ(ensure_provider_rows(*s), 0);
    s->commit();
    // The two counts work together: eight distinct kinds show that none is missing, and eight rows
    // in total show that none is doubled.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT api_type) FROM ai_providers"), 8);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_providers"), 8);
    auto ollama = AIProvider::first_of_type(*s, "ollama", false);
    ASSERT_TRUE(ollama);
    EXPECT_TRUE(ollama->is_local);
}

TEST_P(AITables, DataAccessRowIsMadeInTheCallersUnitOfWork) {
    // current() does not create the row. With an empty table it hands back settings that are not
    // stored, while get_settings() below inserts them.
    EXPECT_FALSE(AIDataAccessSettings::current(*s).stored());
    auto made = AIDataAccessSettings::get_settings(*s);
    EXPECT_TRUE(made.stored());
    EXPECT_EQ(AIDataAccessSettings::get_or_create_defaults(*s).id, made.id);  // the same row, not a second one
    s->rollback();  // a request that does not commit leaves the table empty
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_data_access_settings"), 0);

    // The rollback took the first row away, so this call makes a new one, and made no longer
    // stands for anything in the table.
    auto settings = AIDataAccessSettings::get_settings(*s);
    settings.update_from_dict({{"allow_tags", false}, {"unknown", true}});
    // Compares the whole object: the unknown key has left no trace, allow_tags has changed, and
    // the keys that were not passed keep their defaults.
    EXPECT_EQ(settings.to_dict(), db::Json({{"allow_notes", true},
                                            {"allow_tags", false},
                                            {"allow_interactions", true},
                                            {"allow_linkedin", true},
                                            {"auto_apply_suggestions", false}}));
    // Truth values of other JSON kinds.
    settings.update_from_dict({{"allow_notes", ""},
                               {"allow_linkedin", "no"},
                               {"auto_apply_suggestions", 1},
                               {"allow_interactions", nullptr}});
    // The mixed values go by truthiness: empty text and null turn a setting off, non-empty text
    // and the number 1 turn it on.
    EXPECT_FALSE(settings.allow_notes);
    EXPECT_TRUE(settings.allow_linkedin);  // a non-empty text is true
    EXPECT_TRUE(settings.auto_apply_suggestions);
    EXPECT_FALSE(settings.allow_interactions);
    // update_from_dict() is given no session and changes just the object, so the new values need
    // this update to reach the row.
    settings.update(*s);
    s->commit();
    EXPECT_EQ(AIDataAccessSettings::current(*s).to_dict(), settings.to_dict());
}

TEST_P(AITables, QuickPromptsByKindAndPosition) {
    // Inserted first although it sorts last, so a list in plain insertion order would fail the
    // comparisons below.
    prompt("both-2", core::PromptEntityType::both, 2);
    prompt("person-1", core::PromptEntityType::person, 1);
    prompt("org-1", core::PromptEntityType::organization, 1);
    prompt("both-1-later", core::PromptEntityType::both, 1);
    // Position 0 would put this prompt at the head of the lists if inactive prompts were not left
    // out.
    prompt("both-0-off", core::PromptEntityType::both, 0, /*active=*/false);
    s->commit();
    struct Case {
        const char* kind;
        std::vector<std::string> labels;
    };
    // person-1, org-1 and both-1-later share position 1 and come out in the order they were
    // inserted. For "person" that gives person-1, both-1-later, then both-2 at position 2.
    const Case cases[] = {
        {"person", {"person-1", "both-1-later", "both-2"}},
        {"organization", {"org-1", "both-1-later", "both-2"}},
        {"company", {"both-1-later", "both-2"}},  // any other kind: only the prompts for both
        {"both", {"both-1-later", "both-2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(labels(AIQuickPrompt::get_prompts_for_entity(*s, c.kind)), c.labels) << c.kind;
    // Unlike the lists per kind, this one includes inactive prompts and every kind, so both-0-off
    // leads with position 0.
    EXPECT_EQ(labels(AIQuickPrompt::get_all_prompts(*s)),
              (std::vector<std::string>{"both-0-off", "person-1", "org-1", "both-1-later", "both-2"}));
    EXPECT_EQ(AIQuickPrompt::max_display_order(*s), 2);
}

TEST_P(AITables, DefaultPromptsOnlyIntoAnEmptyTable) {
    auto seeded = AIQuickPrompt::seed_defaults(*s);
    ASSERT_EQ(seeded.size(), 4u);
    s->commit();
    // Read back from the table rather than taken from seeded, so the stored order and texts are
    // what gets compared.
    const auto all = AIQuickPrompt::get_all_prompts(*s);
    EXPECT_EQ(labels(all), (std::vector<std::string>{"Recent news", "Podcasts", "Background", "Suggest updates"}));
    // The placeholder is stored as it is; seeding does not fill it in.
    EXPECT_EQ(all[0].prompt_text, "Find recent news and articles about this {entity_type}");
    EXPECT_EQ(all[3].prompt_text, "Suggest profile updates based on online research");
    // The id leaves as text and the kind by its name. The entry at index 2 has display_order 3.
    EXPECT_EQ(all[2].to_dict(),
              db::Json({{"id", all[2].id.str()},
                        {"label", "Background"},
                        {"prompt_text", "Provide a comprehensive background summary on this {entity_type}"},
                        {"entity_type", "both"},
                        {"display_order", 3},
                        {"is_active", true}}));

    // Empties the table within the same session, so the single prompt added next is the only thing
    // that can hold the seeding back.
    s->exec("DELETE FROM ai_quick_prompts");
    prompt("mine", core::PromptEntityType::both, 1, /*active=*/false);
    EXPECT_TRUE(AIQuickPrompt::seed_defaults(*s).empty());  // one inactive prompt is enough
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_quick_prompts"), 1);
}

TEST_P(AITables, ConversationsOutliveTheirEntityButNotTheirDeletion) {
    const auto person = db::Uuid::new_v4();
    // A real person row is needed, because its deletion further down is what clears the link in
    // the conversation.
    s->exec("INSERT INTO persons (id, full_name) VALUES (?, ?)", {person, "Ada Lovelace"});
    AIConversation chat;
    chat.person_id = person;
    chat.insert(*s);
    EXPECT_EQ(chat.title, "New Conversation");
    auto m = AIMessage::create_user_message(chat.id, "Hi");
    m.insert(*s);
    // Names both the conversation and the person. The two deletions below show that only the first
    // of these links decides how long the suggestion lives.
    auto sug = AISuggestion::create_for_person(chat.id, person, "title", "CEO");
    sug.insert(*s);
    s->commit();
    EXPECT_EQ(AIConversation::message_count(*s, chat.id), 1);

    s->exec("DELETE FROM persons WHERE id = ?", {person});
    s->commit();
    // Loaded anew because chat still holds the old person_id in memory. With the link cleared,
    // entity_type() has nothing to report either.
    auto kept = AIConversation::find(*s, chat.id);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->person_id);
    EXPECT_FALSE(kept->entity_type());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_suggestions"), 1);  // no foreign key to the entity

    // Removing the conversation takes its message and its suggestion along, though neither is
    // deleted by name here.
    AIConversation::remove(*s, chat.id);
    s->commit();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_suggestions"), 0);
}

// A title may have 50 characters. Fifty stay whole; 51 are cut to 47 plus three dots, which makes
// 50 again. Blanks around the text are dropped.
TEST(AIConversationTitle, FromTheFirstUserMessageInCharacters) {
    const std::string fifty(50, 'a');
    struct Case {
        std::string message;
        std::string title;
    };
    std::string polish;  // 51 two-byte letters
    for (int i = 0; i < 51; ++i) polish += "\xC5\x82";
    // Shows that letters are counted, not bytes: these 47 letters take 94 bytes, and a cut after
    // 47 bytes would split the 24th letter in half.
    std::string polish47;
    for (int i = 0; i < 47; ++i) polish47 += "\xC5\x82";
    const Case cases[] = {
        {fifty, fifty},
        {fifty + "b", std::string(47, 'a') + "..."},
        {"  padded  ", "padded"},
        {polish, polish47 + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(conversation_title_from(c.message), c.title) << c.message;

    AIConversation chat;
    const db::Uuid id = db::Uuid::new_v4();
    // The system message and the empty user message are both passed over, so the title comes from
    // the third entry, trimmed, and the later question is ignored.
    chat.update_title_from_first_message({AIMessage::create_system_message(id, "system text"),
                                          AIMessage::create_user_message(id, ""),
                                          AIMessage::create_user_message(id, "  First question  "),
                                          AIMessage::create_user_message(id, "Second question")});
    EXPECT_EQ(chat.title, "First question");
    AIConversation untouched;
    // An assistant's message gives no title, so the default one stays.
    untouched.update_title_from_first_message({AIMessage::create_assistant_message(id, "Only an answer")});
    EXPECT_EQ(untouched.title, "New Conversation");
}

TEST(AIMessageValues, ToolCallsSourcesAndTokens) {
    const db::Uuid id = db::Uuid::new_v4();
    // An empty list of calls is stored as no value at all, not as an empty array.
    EXPECT_FALSE(AIMessage::create_assistant_message(id, "x", 1, 2, db::Json::array()).tool_calls_json);
    auto with_calls = AIMessage::create_assistant_message(
        id, "", 120, std::nullopt, db::Json::array({{{"name", "search_web"}, {"arguments", {{"q", "x"}}}}}));
    // A missing token count adds nothing: 120 and nullopt give 120.
    EXPECT_EQ(with_calls.total_tokens(), 120);
    EXPECT_TRUE(with_calls.has_tool_calls());
    EXPECT_EQ(with_calls.get_tool_calls()[0]["name"], "search_web");

    AIMessage bare;
    bare.tool_calls_json = db::Json::array({{{"name", "lookup"}}});
    EXPECT_EQ(bare.get_tool_calls(), *bare.tool_calls_json);  // a bare list is read as it is
    // An object without any calls counts as none, and the getter still returns an array that
    // callers can loop over.
    bare.tool_calls_json = db::Json::object();
    EXPECT_FALSE(bare.has_tool_calls());
    EXPECT_EQ(bare.get_tool_calls(), db::Json::array());

    auto tool = AIMessage::create_tool_message(id, "3 results", "search_web");
    // The calls are wrapped in an object under "calls", the other shape that tool_calls_json can
    // have besides the bare list above.
    EXPECT_EQ(*tool.tool_calls_json,
              db::Json({{"calls", db::Json::array({{{"name", "search_web"}, {"result", "3 results"}}})}}));
    // Without a tool name there is no call to record, so the column stays null even though the
    // message has a result.
    EXPECT_FALSE(AIMessage::create_tool_message(id, "r").tool_calls_json);

    AIMessage m;
    EXPECT_FALSE(m.has_sources());
    m.add_source("Title", "https://a.example");
    m.add_source("Second", "https://b.example", "snippet");
    // Sources keep the order in which they were added, and a missing snippet is written as an
    // explicit null instead of being left out.
    EXPECT_EQ(m.get_sources(), db::Json::parse(R"([{"title": "Title", "url": "https://a.example", "snippet": null},
        {"title": "Second", "url": "https://b.example", "snippet": "snippet"}])"));
}

TEST(AISuggestionValues, ConfidenceAndChanges) {
    AISuggestion s;
    EXPECT_FALSE(s.confidence_percent());
    // The percentage is cut, not rounded: 0.876 gives 87 and 0.999 gives 99, so 100 is reached
    // here only by 1.0. Naming std::pair in the first entry fixes the type of the others.
    for (auto [confidence, percent] : {std::pair{0.999, 99LL}, {0.876, 87LL}, {1.0, 100LL}, {0.0, 0LL}}) {
        s.confidence = confidence;
        EXPECT_EQ(s.confidence_percent(), percent) << confidence;
    }
    s.suggested_value = "x";
    EXPECT_TRUE(s.has_value_change());  // a null current value differs from any text
    s.current_value = "x";
    EXPECT_FALSE(s.has_value_change());
    // No status has been set so far, so pending is the state a new suggestion starts in.
    EXPECT_TRUE(s.is_pending());
    const auto when = db::utc_now();
    // The caller supplies the time, which lets the test compare resolved_at exactly.
    s.accept(when);
    EXPECT_TRUE(s.is_accepted());
    EXPECT_EQ(s.resolved_at, when);
    // A suggestion can be made without a conversation; the factory itself sets the entity type.
    auto org = AISuggestion::create_for_organization(std::nullopt, db::Uuid::new_v4(), "website", "a.example");
    EXPECT_EQ(org.entity_type, "organization");
    org.reject(when);
    EXPECT_TRUE(org.is_rejected());
}

}  // namespace
