// The system prompt and its entity blocks on both databases (lines, the
// privacy switches, the cut to the budget), the redaction and the token
// estimate.
#include <gtest/gtest.h>

#include "models/person.hpp"
#include "models/person_records.hpp"
#include "services/ai/context.hpp"
#include "support/ai_fixture.hpp"
#include "support/builders.hpp"

using namespace qv;
using namespace qv::services::ai;
using nlohmann::json;

namespace {

TEST(PrivacyFilter, RedactionOrderAndPatterns) {
    // The last cases mark the boundary for bare digits: the eight in "12345678" are taken as a
    // phone number, while "2024" and "12" stay as they are.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"mail ada.l@example.co.uk now", "mail [EMAIL REDACTED] now"},
        // The address goes first, so its digits never become a phone placeholder.
        {"x 5551234567@example.com", "x [EMAIL REDACTED]"},
        {"call (555) 123-4567", "call [PHONE REDACTED]"},
        {"intl +44 20 7946 0958", "intl [PHONE REDACTED]"},
        {"id 12345678 end", "id [PHONE REDACTED] end"},
        {"year 2024, room 12", "year 2024, room 12"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_sensitive_data(c.in), c.out) << c.in;
    // Three keys get the same address and three treatments: "Email" is dropped whole, although it
    // is capitalised, "notes" is kept with the address replaced, and "title" passes through
    // unchanged.
    EXPECT_EQ(filter_person_for_ai({{"Email", "a@b.co"}, {"notes", "a@b.co"}, {"title", "a@b.co"}}),
              (json{{"notes", "[EMAIL REDACTED]"}, {"title", "a@b.co"}}));
    // The object form does the same filtering but keeps running counts, readable through
    // get_stats() or the members.
    PrivacyFilter f;
    f.filter_text("a@b.co and 555-123-4567");
    EXPECT_EQ(f.get_stats()["emails_redacted"], 1);
    EXPECT_GE(f.phones_redacted, 1);
}

TEST(TokenEstimate, CountsCharactersWordsAndMarks) {
    EXPECT_EQ(estimate_tokens(""), 0);
    // Three characters give 0 and one word gives 1, and half of that rounds down to 0. The
    // expected 1 is thus a minimum for text that is not empty.
    EXPECT_EQ(estimate_tokens("abc"), 1);
    // 13 characters give 3 and two words give 2, which alone would make 5 / 2 = 2. The punctuation
    // marks raise the result to 3.
    EXPECT_EQ(estimate_tokens("Hello, world!"), 3);
    // Characters, not bytes: 8 two-byte letters are 2 characters' worth of 4.
    EXPECT_EQ(estimate_tokens("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 1);
    EXPECT_EQ(get_model_context_limit("gpt-4"), 8192);
    // A model name that is not known falls back to 4096 instead of failing.
    EXPECT_EQ(get_model_context_limit("something-new"), 4096);
    // 8192 - 1000 would leave 7192, so the result here is the cap on output, not the room left.
    EXPECT_EQ(calculate_max_output_tokens(1000, "gpt-4"), 4096);
    // "user" and "abc" count 1 each; the 4 and the 3 are fixed extras added on top, giving 9.
    EXPECT_EQ(count_message_tokens(json::array({{{"role", "user"}, {"content", "abc"}}})), 4 + 1 + 1 + 3);
    // The cut falls between words, and the dots follow the last whole word.
    EXPECT_EQ(truncate_to_token_limit("one two three four five six seven eight.", 3), "one two three...");

    // A block whose estimate is the limit stays; one token more and it is cut.
    const std::string block(40, 'a');  // 10 + 1 words = 11 / 2 = 5
    ASSERT_EQ(estimate_tokens(block), 5);
    EXPECT_EQ(truncate_block(block, 5), block);
    // 28.8 is rounded down to 28. The dots are added after the cut, so the result has 31
    // characters.
    EXPECT_EQ(truncate_block(block, 4), std::string(28, 'a') + "...");  // 40 × 4/5 × 0.9 = 28.8
}

class ContextBuilderTest : public qv::testing::AIServicesTest {};
QV_BOTH_DATABASES(ContextBuilderTest);

TEST_P(ContextBuilderTest, PersonBlockLinesAndSwitches) {
    const auto org =
        qv::testing::make_organization(*s, "Northwind", [](models::Organization& o) { o.category = "VC"; });
    const auto p = qv::testing::make_person(*s, "Ada Lovelace", [](models::Person& x) {
        x.title = "Partner";
        x.notes = "Reach her at ada@example.com or 555-123-4567";
        x.linkedin = "https://www.linkedin.com/in/ada";
    });
    // The organization and category lines of the block come through this link row; the person row
    // itself names no organization.
    models::PersonOrganization link;
    link.person_id = p;
    link.organization_id = org;
    link.insert(*s);
    qv::testing::tag_person(*s, p, qv::testing::make_tag(*s, "Investor"));

    ContextBuilder builder(*s, 4000);
    std::string block = builder.build_person_context(p);
    // Each line is searched for by itself, so the order of the lines is left open. The three "None
    // stored" lines also name the tool that would fill the gap.
    for (const std::string& line :
         {"Person ID (use this exact value for tool calls): " + p.str(), std::string("Person Name: Ada Lovelace"),
          std::string("Title/Role: Partner"), std::string("Organization: Northwind"), std::string("Category: VC"),
          std::string("SEARCH HINT: When searching for this person, use: \"Ada Lovelace Partner Northwind\""),
          std::string("LinkedIn: https://www.linkedin.com/in/ada"),
          std::string("Notes: Reach her at [EMAIL REDACTED] or [PHONE REDACTED]"), std::string("Tags: Investor"),
          std::string(
              "Work Experience / Employment History: None stored - use add_employment tool to add jobs/work history"),
          std::string("Education History: None stored - use add_education tool to add education"),
          std::string("Relationships: None stored - use add_relationship tool to add relationships")})
        EXPECT_NE(block.find(line), std::string::npos) << line;

    // The job has a title but no organization, which is why "Unknown" stands in the expected line
    // below.
    models::PersonEmployment job;
    job.person_id = p;
    job.title = "Analyst";
    job.is_current = true;
    job.insert(*s);
    models::PersonEducation school;
    school.person_id = p;
    school.school_name = "MIT";
    school.degree_type = "MBA";
    school.graduation_year = 2001;
    school.insert(*s);
    // A new builder is used after each change, so nothing the first one may hold can stand in for
    // the new rows.
    block = ContextBuilder(*s, 4000).build_person_context(p);
    EXPECT_NE(block.find("Work Experience / Employment History (already stored): Analyst at Unknown (current)"),
              std::string::npos);
    EXPECT_NE(block.find("Education History (already stored): MBA from MIT (2001)"), std::string::npos);

    // An UPDATE changes nothing in an empty table, so this relies on the settings row being there
    // by the time two blocks have been built.
    s->exec("UPDATE ai_data_access_settings SET allow_notes = ?, allow_tags = ?, allow_linkedin = ?",
            {false, false, false});
    block = ContextBuilder(*s, 4000).build_person_context(p);
    // The colon and space tie the search to a line's label, so the bare word elsewhere in the
    // block would not fail the test.
    for (const char* gone : {"Notes: ", "Tags: ", "LinkedIn: "}) EXPECT_EQ(block.find(gone), std::string::npos) << gone;
}

TEST_P(ContextBuilderTest, OrganizationBlockAndSystemPrompt) {
    const auto org = qv::testing::make_organization(*s, "Fabrikam", [](models::Organization& o) {
        o.notes = "Contact ops@fabrikam.example";
        o.website = "https://fabrikam.example";
    });
    // Twelve rows go two past the limit of ten. They carry a plain name without a linked person,
    // and the first alone has a role, so both forms, with and without brackets, appear in the
    // list.
    for (int i = 0; i < 12; ++i) {
        models::PersonOrganization row;
        row.organization_id = org;
        row.person_name = "Person " + std::to_string(i);
        row.role = i == 0 ? std::optional<std::string>("CEO") : std::nullopt;
        row.insert(*s);
    }
    ContextBuilder builder(*s, 4000);
    const std::string block = builder.build_organization_context(org);
    EXPECT_NE(block.find("Affiliated People (already stored): Person 0 (CEO); Person 1"), std::string::npos);
    // Counting from 0, "Person 9" is the tenth and last one listed, and "Person 10" is the first
    // one left out.
    EXPECT_NE(block.find("Person 9"), std::string::npos);
    EXPECT_EQ(block.find("Person 10"), std::string::npos);  // the first 10 only
    EXPECT_NE(block.find("Notes: Contact [EMAIL REDACTED]"), std::string::npos);

    EXPECT_EQ(builder.build_system_prompt(), system_instructions());
    EXPECT_EQ(builder.build_system_prompt(db::Uuid::new_v4()), system_instructions());  // unknown id: no heading
    const std::string prompt = builder.build_system_prompt(std::nullopt, org);
    // The whole prompt is compared, so the heading and the blank lines count too. The block inside
    // it must equal the one built separately above.
    EXPECT_EQ(prompt, system_instructions() + "\n\n\nCurrent Organization Context:\n" + block);
    auto messages =
        builder.build_conversation_context(json::array({{{"role", "user"}, {"content", "hi"}}}), std::nullopt, org);
    // The system prompt is put in front, and the caller's turns follow it.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_EQ(messages[1]["content"], "hi");

    // A small budget cuts the block (and only the block).
    const std::string cut = ContextBuilder(*s, 4000, 40).build_organization_context(org);
    EXPECT_TRUE(cut.ends_with("..."));
    EXPECT_LT(cut.size(), block.size());
}

}  // namespace
