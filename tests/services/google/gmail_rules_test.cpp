// The pure rules of the inbox and the per-person history: thread dates,
// participants, ignore patterns, search text, label tree and day groups.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "db/timestamp.hpp"
#include "services/google/email_inbox.hpp"
#include "services/google/gmail_service.hpp"

namespace qv::services::google {
namespace {

using nlohmann::json;

TEST(ThreadDates, ReadsTheThreeFormsAndKeepsTheWrittenOffset) {
    struct Case {
        const char* header;
        const char* iso;  // "" when the value does not read
    };
    // iso() gives the time as written together with its offset: 23:13:20 +0100 is not turned into
    // 22:13:20. A zone name in brackets may follow after several blanks and leaves no trace in the
    // result.
    const Case cases[] = {
        {"Tue, 14 Nov 2023 22:13:20 +0000", "2023-11-14T22:13:20+00:00"},
        {"Tue, 14 Nov 2023 23:13:20 +0100 (CET)", "2023-11-14T23:13:20+01:00"},
        {"Tue, 14 Nov 2023 17:13:20 -0500   (EST)", "2023-11-14T17:13:20-05:00"},
        {"14 Nov 2023 22:13:20 +0000", "2023-11-14T22:13:20+00:00"},
        {"Tue, 14 Nov 2023 22:13:20 GMT", "2023-11-14T22:13:20+00:00"},
        {"tue, 14 nov 2023 22:13:20 +0000", "2023-11-14T22:13:20+00:00"},
        {"Tue, 14 Nov 2023 22:13:20 +0000 (utc)", ""},  // the comment must be in capitals
        {"2023-11-14T22:13:20Z", ""},
        {"Tue, 14 Nov 2023", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto t = parse_message_date(c.header);
        // An empty expected text marks a header that must give no value at all, rather than some
        // default date.
        if (std::string(c.iso).empty()) {
            EXPECT_FALSE(t) << c.header;
        } else {
            ASSERT_TRUE(t) << c.header;
            EXPECT_EQ(t->iso(), c.iso) << c.header;
        }
    }
    // The same instant, whatever offset it was written in.
    EXPECT_EQ(parse_message_date("Tue, 14 Nov 2023 23:13:20 +0100")->utc,
              parse_message_date("Tue, 14 Nov 2023 22:13:20 +0000")->utc);
}

// 00:30 at +0100 is 23:30 UTC on the day before, so the written date and the UTC date fall in
// different years. local_date must return the written one.
TEST(ThreadDates, CalendarDateIsTheWrittenOffsets) {
    const auto t = parse_message_date("Mon, 01 Jan 2024 00:30:00 +0100");
    ASSERT_TRUE(t);
    EXPECT_EQ(db::format_date(t->local_date()), "2024-01-01");
    EXPECT_EQ(db::format_timestamp(t->utc).substr(0, 10), "2023-12-31");
}

// Builds a minimal Gmail message: the headers, in the given order, under "payload". Names pass
// through unchanged, so a test can vary their case.
json message(std::vector<std::pair<std::string, std::string>> headers) {
    json h = json::array();
    // nlohmann::json turns a braced list of pairs that start with a string into an object, so each
    // header becomes one object with a name and a value.
    for (auto& [n, v] : headers) h.push_back({{"name", n}, {"value", v}});
    return {{"payload", {{"headers", h}}}};
}

TEST(ParseThread, SubjectParticipantsAndLastReadableDate) {
    // Each message covers a rule: the first has an empty subject and a "+" address, the second a
    // lower-case "from" that must not be read, the third a date that does not parse.
    const json thread = {{"id", "18c1a2b3"},
                         {"snippet", "Latest words"},
                         {"messages", json::array({message({{"Subject", ""},
                                                            {"From", "John+News <John+News@Example.com>"},
                                                            {"To", "me@x.org"},
                                                            {"Date", "Tue, 14 Nov 2023 22:13:20 +0000"}}),
                                                   message({{"Subject", "Re: Plans"},
                                                            {"from", "ignored@lower.case"},
                                                            {"To", "me@x.org, \"Doe, Jane\" <jane.doe@x.org>"},
                                                            {"Date", "Wed, 15 Nov 2023 09:00:00 +0000"}}),
                                                   message({{"Subject", "Later"}, {"Date", "not a date"}})})}};
    // The address passed last is also a recipient, and it still stays among the participants.
    const auto t = parse_thread(thread, db::Uuid::new_v4(), "me@x.org");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->subject, "Re: Plans");  // the first non-empty one
    EXPECT_EQ(t->snippet, "Latest words");
    EXPECT_EQ(t->message_count, 3);
    // Headers by their exact name; "+" stays in the local part; each address once.
    EXPECT_EQ(t->participants, (std::vector<std::string>{"john+news@example.com", "me@x.org", "jane.doe@x.org"}));
    ASSERT_TRUE(t->last_message_date);
    // The third message has no readable date, so the one of the second stands instead of the whole
    // thread losing its date.
    EXPECT_EQ(t->last_message_date->iso(), "2023-11-15T09:00:00+00:00");
    EXPECT_EQ(t->to_json()["gmail_link"], "https://mail.google.com/mail/u/0/#all/18c1a2b3");
    // An id alone is not enough: without messages there is no thread.
    EXPECT_FALSE(parse_thread(json{{"id", "x"}}, db::Uuid::new_v4(), ""));
}

// Makes an ignore entry in memory only, with nothing but the pattern and its type set.
models::EmailIgnoreList row(const std::string& pattern, core::IgnorePatternType type) {
    models::EmailIgnoreList r;
    r.pattern = pattern;
    r.pattern_type = type;
    return r;
}

TEST(IgnoreRules, GlobAndDomainPatterns) {
    using T = core::IgnorePatternType;
    struct Case {
        const char* pattern;
        T type;
        const char* participant;
        bool hidden;
    };
    const Case cases[] = {
        {"example.com", T::domain, "ann@example.com", true},
        {"example.com", T::domain, "ann@mail.example.com", false},  // no subdomains
        {"example.com", T::domain, "ann@notexample.com", false},
        {"Example.COM", T::domain, "ann@example.com", true},
        {"noreply@*", T::email, "noreply@github.com", true},
        {"noreply@*", T::email, "noreply-team@github.com", false},
        {"noreply@*", T::email, "noreply@", true},  // "*" may stand for nothing
        {"*@news.example.com", T::email, "a.b@news.example.com", true},
        {"n*y@*.com", T::email, "nobody@x.com", true},
        {"john+news@x.com", T::email, "john+news@x.com", true},
        {"john+news@x.com", T::email, "johnnews@x.com", false},
        {"a?c@x.com", T::email, "abc@x.com", false},  // "?" is only itself
        {"a?c@x.com", T::email, "a?c@x.com", true},
        {"a.c@x.com", T::email, "abc@x.com", false},  // "." is only itself
        {"bob@x.com", T::email, "bob@x.com.evil", false},
    };
    // Each pattern is tried as a list of one, so a match cannot come from another row.
    for (const auto& c : cases)
        EXPECT_EQ(is_ignored(c.participant, {row(c.pattern, c.type)}), c.hidden) << c.pattern << " / " << c.participant;
    EXPECT_FALSE(is_ignored("anyone@x.com", {}));
}

TEST(SearchQuery, RowsFirstThenTheLegacyText) {
    models::Person p;
    p.email = "legacy@x.com";
    models::PersonEmail a, b;
    a.email = "ann@x.com";
    b.email = "ann@y.org";
    p.emails = {a, b};
    EXPECT_EQ(build_search_query(p), "from:ann@x.com OR to:ann@x.com OR from:ann@y.org OR to:ann@y.org");
    p.emails.clear();
    // Semicolons, commas and blanks all separate, and a run of them leaves no empty term.
    // "not-an-address" is dropped, so three addresses give six terms.
    p.email = "one@x.com;; two@y.org ,not-an-address  three@z.net";
    EXPECT_EQ(build_search_query(p),
              "from:one@x.com OR to:one@x.com OR from:two@y.org OR to:two@y.org OR from:three@z.net OR to:three@z.net");
    // With neither rows nor text the query is empty. Gmail takes an empty query as no restriction,
    // so a caller has to tell this case from a real search.
    p.email.reset();
    EXPECT_EQ(build_search_query(p), "");
}

// Hex digits in either case pass; empty text, other letters and punctuation do not. A "/" or "?"
// inside a request address would change its path or query.
TEST(ThreadIds, OnlyHexReachesGmail) {
    for (const char* ok : {"18c1a2b3f", "ABCDEF0123"}) EXPECT_TRUE(is_gmail_thread_id(ok)) << ok;
    for (const char* bad : {"", "t-m1", "18c1/../x", "18c1?q=1", "g123"}) EXPECT_FALSE(is_gmail_thread_id(bad)) << bad;
}

// ---------------------------------------------------------------- inbox rules

TEST(LabelTree, DropsSystemLabelsAndNestsByTheFirstSlash) {
    // Labels are dropped by name as well as by id: Label_3, Label_4, Label_8 and Label_9 have user
    // ids, yet their names keep them out of the tree.
    const std::map<std::string, std::string> labels{
        {"INBOX", "INBOX"},
        {"CATEGORY_SOCIAL", "CATEGORY_SOCIAL"},
        {"Label_1", "Work/Projects/2024"},
        {"Label_2", "work/Archive"},  // its own parent "work", sorted with "Work" case-insensitively
        {"Label_3", "snoozed"},
        {"Label_4", "Red Star"},
        {"Label_5", "receipts"},
        {"Label_6", "Family"},
        {"Label_7", "Family/Kids"},
        {"Label_8", "SENT"},  // a standard folder name under a user id
        {"Label_9", "Junk_E-mail"},
        {"Label_10", "Travel"},
    };
    const auto tree = build_label_tree(labels);
    // A parent that is a label itself keeps its id, like "Family"; one that exists only as a
    // prefix gets a null name. Just the first slash splits, so "Projects/2024" stays one child.
    // Sorting ignores case, which puts "receipts" before "Travel".
    const json expected = json::parse(R"([
      {"name": "Label_6", "display_name": "Family", "children": [{"name": "Label_7", "display_name": "Kids"}]},
      {"name": null, "display_name": "Work", "children": [{"name": "Label_1", "display_name": "Projects/2024"}]},
      {"name": null, "display_name": "work", "children": [{"name": "Label_2", "display_name": "Archive"}]},
      {"name": "Label_5", "display_name": "receipts", "children": []},
      {"name": "Label_10", "display_name": "Travel", "children": []}
    ])");
    // Dumping and parsing again makes the order of keys inside an object irrelevant, while the
    // order of the array entries still counts.
    EXPECT_EQ(json::parse(tree.dump()), expected) << tree.dump(2);
    EXPECT_EQ(build_label_tree({}).size(), 0u);
}

TEST(FolderMapping, FiveFoldersHaveALabel) {
    const std::pair<const char*, const char*> cases[] = {
        {"inbox", "INBOX"}, {"sent", "SENT"}, {"drafts", "DRAFT"}, {"spam", "SPAM"}, {"trash", "TRASH"}};
    for (const auto& [folder, label] : cases) EXPECT_EQ(folder_label_id(folder), std::optional<std::string>(label));
    // The lookup is exact, so "INBOX" and "draft" give nothing. "all" gives the same empty result
    // as an unknown name, and a caller cannot tell them apart by it.
    for (const char* other : {"all", "INBOX", "draft", ""}) EXPECT_FALSE(folder_label_id(other)) << other;
}

TEST(DateGroups, BoundariesOfTheWeek) {
    // Passed in rather than read from the clock, so the groups do not depend on the day of the
    // run. "This Week" counts back from this date and not from a Monday: 10 March less six days is
    // 4 March, the last day that still belongs.
    const auto today = *db::parse_date("2025-03-10");
    auto at = [](const char* text) {
        models::EmailMessage m;
        m.internal_date = db::parse_timestamp(text);
        return m;
    };
    std::vector<models::EmailMessage> page{
        at("2025-03-10 23:59:59"),  // today
        at("2025-03-10 00:00:00"),  // today
        at("2025-03-09 23:59:59"),  // yesterday
        at("2025-03-08 12:00:00"),  // the day before yesterday: this week
        at("2025-03-04 00:00:00"),  // six days ago: this week
        at("2025-03-03 23:59:59"),  // seven days ago: earlier
        at("2025-03-12 08:00:00"),  // a later date: this week
        models::EmailMessage{},     // no date: earlier
    };
    const auto groups = group_by_date(page, today);
    std::vector<std::pair<std::string, std::vector<std::size_t>>> got;
    // A group holds positions in the page, not messages, so they are valid only while the page
    // keeps its order.
    for (const auto& g : groups) got.emplace_back(g.label, g.indexes);
    // Index 6, the later date, follows 3 and 4: within a group the order of the page is kept and
    // nothing is sorted by date.
    const std::vector<std::pair<std::string, std::vector<std::size_t>>> want{
        {"Today", {0, 1}}, {"Yesterday", {2}}, {"This Week", {3, 4, 6}}, {"Earlier", {5, 7}}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(group_by_date({}, today).empty());
    EXPECT_EQ(group_by_date({at("2025-03-01 10:00:00")}, today).front().label, "Earlier");  // empty groups left out
}

}  // namespace
}  // namespace qv::services::google
