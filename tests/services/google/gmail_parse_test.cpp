/*
 * Checks how a Gmail message in JSON becomes the fields kept for it: label flags, addresses, date,
 * attachment count and history id. label_flags and label_list are tried alone first, then
 * parse_message runs on a full answer and on answers that lack parts. The message id and the
 * thread id are required; without either there is no result, while the other fields checked here
 * fall back to empty values.
 */
#include "services/google/gmail_parse.hpp"

#include <gtest/gtest.h>

namespace qv::services::google {
namespace {

using nlohmann::json;

TEST(GmailParse, LabelFlags) {
    struct Case {
        std::vector<std::string> labels;
        bool read, starred, draft, sent;
    };
    // is_read stands for the absence of UNREAD, so a message without labels counts as read. The
    // other three flags need their label to be present.
    const Case cases[] = {
        {{}, true, false, false, false},
        {{"INBOX", "UNREAD"}, false, false, false, false},
        {{"STARRED", "SENT"}, true, true, false, true},
        {{"DRAFT"}, true, false, true, false},
        {{"unread", "starred"}, true, false, false, false},  // label ids are compared exactly
        {{"UNREAD", "STARRED", "DRAFT", "SENT", "Label_7"}, false, true, true, true},
    };
    for (const auto& c : cases) {
        auto f = label_flags(c.labels);
        EXPECT_EQ(f.is_read, c.read);
        EXPECT_EQ(f.is_starred, c.starred);
        EXPECT_EQ(f.is_draft, c.draft);
        EXPECT_EQ(f.is_sent, c.sent);
    }
    EXPECT_TRUE(label_list(json(nullptr)).empty());
    // An entry that is not a string is skipped without failing the list: the 1 vanishes and "B"
    // follows "A".
    EXPECT_EQ(label_list(json::parse(R"(["A",1,"B"])")), (std::vector<std::string>{"A", "B"}));
}

TEST(GmailParse, MetadataAnswer) {
    // The header names come as "From", "to" and "CC", and all are found: case does not matter
    // here, whereas parse_thread takes names exactly.
    auto answer = json::parse(R"({
        "id": "m1", "threadId": "t1", "snippet": "Hello there", "historyId": "12345",
        "internalDate": "1700000000000", "labelIds": ["INBOX", "UNREAD", "STARRED"],
        "payload": {
            "headers": [
                {"name": "From", "value": "Someone Else <Some@Ex.com>"},
                {"name": "to", "value": "\"Doe, Jane\" <jane@ex.com>, bob@ex.com"},
                {"name": "CC", "value": "carol@ex.com"},
                {"name": "Subject", "value": "First"},
                {"name": "Subject", "value": "Second"}
            ],
            "parts": [{"filename": ""}, {"filename": "a.pdf"}, {"filename": "b.png", "parts": [{"filename": "c"}]}]
        }
    })");
    auto m = parse_message(answer);
    // Fatal on failure, since the checks below dereference the result.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->gmail_message_id, "m1");
    EXPECT_EQ(m->gmail_thread_id, "t1");
    EXPECT_EQ(m->from_email, "some@ex.com");
    EXPECT_EQ(m->from_name, "Someone Else");
    EXPECT_EQ(recipients_json(m->to_emails).dump(),
              R"([{"email":"jane@ex.com","name":"Doe, Jane"},{"email":"bob@ex.com","name":null}])");
    ASSERT_EQ(m->cc_emails.size(), 1u);
    EXPECT_TRUE(m->bcc_emails.empty());
    EXPECT_EQ(m->subject, "Second");  // a repeated header keeps its last value
    EXPECT_EQ(m->snippet, "Hello there");
    // internalDate is text holding milliseconds: 1700000000000 / 1000 = 1700000000 seconds, which
    // is this time in UTC.
    EXPECT_EQ(db::format_timestamp(*m->internal_date), "2023-11-14 22:13:20.000000");
    EXPECT_FALSE(m->flags.is_read);
    EXPECT_TRUE(m->flags.is_starred);
    // "a.pdf" and "b.png" count; the first part has an empty filename, and "c" is nested inside
    // "b.png".
    EXPECT_EQ(m->attachment_count, 2);  // top-level parts only
    EXPECT_TRUE(m->has_attachments());
    EXPECT_EQ(m->history_id, 12345);
}

TEST(GmailParse, MissingParts) {
    struct Case {
        const char* name;
        const char* answer;
        bool parsed;
    };
    const Case cases[] = {
        {"no thread id", R"({"id": "m1"})", false},
        {"no id", R"({"threadId": "t1"})", false},
        {"not an object", R"([1])", false},
        {"bare minimum", R"({"id": "m1", "threadId": "t1"})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_message(json::parse(c.answer)).has_value(), c.parsed) << c.name;

    auto m = parse_message(json::parse(R"({"id": "m1", "threadId": "t1", "historyId": "0"})"));
    ASSERT_TRUE(m);
    // A missing subject or snippet becomes an empty string, while sender, date and history id stay
    // without a value and can be tested for absence.
    EXPECT_EQ(m->subject, "");
    EXPECT_EQ(m->snippet, "");
    EXPECT_FALSE(m->from_email);
    EXPECT_FALSE(m->internal_date);
    EXPECT_FALSE(m->history_id);  // 0 counts as none
    EXPECT_TRUE(m->flags.is_read);
    EXPECT_EQ(m->attachment_count, 0);
}

}  // namespace
}  // namespace qv::services::google
