// The inbox and per-person e-mail routes over HTTP, against the fake Google,
// on both databases.
#include <algorithm>
#include <functional>
#include <tuple>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "models/email_cache.hpp"
#include "models/email_message.hpp"
#include "routers/emails.hpp"
#include "routers/emails_inbox.hpp"
#include "routers/settings.hpp"
#include "services/app_context.hpp"
#include "support/google_env.hpp"
#include "web/templates.hpp"

using namespace qv;
using models::EmailMessage;
using nlohmann::json;
using qv::testing::FakeGmailMessage;

namespace {

// SetUp connects this account for every test. The second address below is connected only by the
// tests that need two mailboxes.
constexpr const char* kMe = "me@example.com";
constexpr const char* kOther = "work@example.com";

// Holds the status and body apart from httplib's result, so tests can compare them without first
// checking that a response came. Status 0 stands for a request that got no answer.
struct Answer {
    int status = 0;
    std::string body;
    // Exceptions are switched off, so a body that is no JSON gives a discarded value instead of
    // ending the test with a throw.
    json parsed() const { return json::parse(body, nullptr, false); }
    // Falls back to the whole body when there is no detail text, for instance when detail is a
    // list, so a failed comparison prints what the server really sent.
    std::string detail() const {
        auto j = parsed();
        return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : body;
    }
};

// Runs a real server over a fake Google with a clock the tests move by hand. Tests put data in
// through the database or the fake Google, call the routes, and then check the page text, the
// stored rows and the calls that Google received.
class EmailRoutes : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override {
        // Skipping inside SetUp returns at once and leaves the members below unset. GoogleTest
        // then does not run the test body, so nothing uses them.
        if (GetParam() == db::Backend::postgresql && qv::testing::pg_conninfo().empty())
            GTEST_SKIP() << "no PostgreSQL test server";
        qv::testing::install_strict_templates();
        // Time starts at noon UTC on 10 March 2025 and moves only when a test advances it. Cache
        // ages can therefore be tested to the minute, without waiting.
        clock = std::make_shared<core::FakeClock>(*core::parse_utc("2025-03-10T12:00:00Z"));
        env = std::make_unique<qv::testing::GoogleEnv>(GetParam(), clock);
        auto app = env->application();
        app->include(routers::emails_router());
        app->include(routers::emails_inbox_router());
        app->include(routers::settings_router());
        // The application is handed over here, so all routers have to be included before this
        // line.
        server = std::make_unique<qv::testing::TestServer>(std::move(app));
        me = env->connect(kMe);
    }

    // A transport failure becomes an Answer with status 0, which fails every status check in these
    // tests.
    Answer answer(const httplib::Result& r) { return r ? Answer{r->status, r->body} : Answer{}; }
    Answer get(const std::string& path) { return answer(server->client().Get(path)); }
    Answer post(const std::string& path) { return answer(server->client().Post(path)); }
    Answer del(const std::string& path) { return answer(server->client().Delete(path)); }
    // The form text is sent as it stands, so callers do their own percent-encoding. A plus sign
    // has to be written %2B, because a bare + means a space in this format.
    Answer post_form(const std::string& path, const std::string& form) {
        return answer(server->client().Post(path, form, "application/x-www-form-urlencoded"));
    }

    // On the fake Gmail: three inbox messages and one sent ("s1").
    void add_gmail_inbox_and_sent() {
        // These three and "s1" add up to the four messages that later counts rely on.
        env->google.add_messages(kMe, 3);
        FakeGmailMessage sent;
        sent.id = "s1";
        sent.labels = {"SENT"};
        sent.headers = {{"From", kMe}, {"To", "x@y.org"}, {"Subject", "Out"}};
        env->google.add_message(kMe, sent);
    }

    // A stored message (as the synchronisation leaves it; the triggers make its label rows).
    db::Uuid store(const models::GoogleAccount& account, const std::string& gmail_id, std::vector<std::string> labels,
                   const std::string& when, const std::string& subject = "Hello", const std::string& thread = "") {
        EmailMessage m;
        m.google_account_id = account.id;
        m.gmail_message_id = gmail_id;
        // Without a given thread, the message gets one of its own ("t" plus its id), so unrelated
        // messages do not turn up as one conversation.
        m.gmail_thread_id = thread.empty() ? "t" + gmail_id : thread;
        m.subject = subject;
        m.snippet = "Snippet of " + gmail_id;
        m.from_email = "sender@" + gmail_id + ".org";
        m.from_name = "Sender " + gmail_id;
        // Derived from the labels, so the read flag and the UNREAD label of a stored message start
        // out in agreement.
        m.is_read = std::find(labels.begin(), labels.end(), "UNREAD") == labels.end();
        m.labels = labels;
        // An empty time leaves both dates null, which is how the tests create an undated message.
        if (!when.empty()) m.internal_date = db::parse_timestamp(when);
        m.received_at = m.internal_date;
        auto db = env->session();
        m.insert(db);
        // The server works with its own sessions and would not see the row before this commit.
        db.commit();
        return m.id;
    }
    // The stored Gmail ids the table fragment lists, in order.
    std::vector<std::string> listed(const std::string& query) {
        // Reads the ids out of the rendered rows and looks each one up, so tests can compare short
        // Gmail ids in the order the page shows them.
        auto res = get("/emails/table?" + query);
        EXPECT_EQ(res.status, 200) << query << ": " << res.body;
        std::vector<std::string> out;
        // This variable has the same name as the db namespace. That still compiles, because a name
        // before :: is looked up among namespaces and types, not variables, so db::Uuid below
        // means the namespace.
        auto db = env->session();
        for (std::size_t at = res.body.find("data-id=\""); at != std::string::npos;
             at = res.body.find("data-id=\"", at + 1)) {
            // The marker data-id=" is 9 characters long, and a UUID in text form takes the next
            // 36. If the attribute changes in the template, this offset has to change with it.
            const auto id = res.body.substr(at + 9, 36);
            if (auto m = EmailMessage::find(db, *db::Uuid::parse(id))) out.push_back(m->gmail_message_id);
        }
        return out;
    }
    // Takes the text between the end of the marker, which is 13 characters long, and the next tag.
    // Use it only with queries that answer with the table, since the marker must be present.
    std::string count_text(const std::string& query) {
        auto body = get("/emails/table?" + query).body;
        const auto at = body.find("email-count\">");
        return body.substr(at + 13, body.find('<', at) - at - 13);
    }
    // Builds a message for the fake Gmail, as opposed to a stored row. The date is a mail header
    // with its own offset, and tests use different offsets to check that times are compared and
    // not texts.
    FakeGmailMessage mail(const std::string& id, const std::string& thread, const std::string& from,
                          const std::string& to, const std::string& date, const std::string& subject = "Plans") {
        FakeGmailMessage m;
        m.id = id;
        m.thread_id = thread;
        m.headers = {{"From", from}, {"To", to}, {"Subject", subject}, {"Date", date}};
        m.snippet = "About " + subject;
        return m;
    }
    // Runs a query that yields one number, in a fresh session, so it sees what the server has
    // committed up to then.
    long long rows(const std::string& sql, const db::Params& params = {}) {
        auto db = env->session();
        return db.scalar<long long>(sql, params);
    }

    // Members are destroyed in reverse order of declaration, so the server goes before the
    // environment that its application came from. Keep the server declared after env.
    std::shared_ptr<core::FakeClock> clock;
    std::unique_ptr<qv::testing::GoogleEnv> env;
    std::unique_ptr<qv::testing::TestServer> server;
    models::GoogleAccount me;
};

// ---------------------------------------------------------------- the inbox

TEST_P(EmailRoutes, FoldersLabelsUnreadAndAccountFilters) {
    // The second account shows that folders span all accounts unless one is named. The data also
    // holds one undated message and unread ones both inside and outside the inbox.
    auto work = env->connect(kOther);
    store(me, "in1", {"INBOX", "UNREAD", "Label_7"}, "2025-03-10 09:00:00");
    store(me, "in2", {"INBOX", "Label_7"}, "2025-03-09 09:00:00");
    store(me, "sent1", {"SENT"}, "2025-03-08 09:00:00");
    store(me, "draft1", {"DRAFT"}, "2025-03-07 09:00:00");
    store(me, "spam1", {"SPAM", "UNREAD"}, "2025-03-06 09:00:00");
    store(me, "trash1", {"TRASH"}, "2025-03-05 09:00:00");
    store(work, "w1", {"INBOX", "UNREAD"}, "2025-03-10 10:00:00");
    store(work, "nodate", {"INBOX"}, "");
    struct Case {
        std::string query;
        std::vector<std::string> ids;
        std::string count;
    };
    // An unknown folder name shows everything, and a malformed account id is ignored rather than
    // refused. Label and folder narrow together, so Label_7 within sent finds nothing, and an
    // empty result drops the page part from the count text.
    const std::vector<Case> cases{
        {"", {"w1", "in1", "in2", "nodate"}, "4 message(s) · page 1 of 1"},  // inbox by default, undated last
        {"folder=inbox", {"w1", "in1", "in2", "nodate"}, "4 message(s) · page 1 of 1"},
        {"folder=sent", {"sent1"}, "1 message(s) · page 1 of 1"},
        {"folder=drafts", {"draft1"}, "1 message(s) · page 1 of 1"},
        {"folder=spam", {"spam1"}, "1 message(s) · page 1 of 1"},
        {"folder=trash", {"trash1"}, "1 message(s) · page 1 of 1"},
        {"folder=all",
         {"w1", "in1", "in2", "sent1", "draft1", "spam1", "trash1", "nodate"},
         "8 message(s) · page 1 of 1"},
        {"folder=elsewhere",
         {"w1", "in1", "in2", "sent1", "draft1", "spam1", "trash1", "nodate"},
         "8 message(s) · page 1 of 1"},
        {"folder=inbox&unread_only=true", {"w1", "in1"}, "2 message(s) · page 1 of 1"},
        {"folder=all&unread_only=true", {"w1", "in1", "spam1"}, "3 message(s) · page 1 of 1"},
        {"label=Label_7", {"in1", "in2"}, "2 message(s) · page 1 of 1"},
        {"label=Label_7&unread_only=true", {"in1"}, "1 message(s) · page 1 of 1"},
        {"label=Label_7&folder=sent", {}, "0 message(s)"},
        {"folder=inbox&account_id=" + work.id.str(), {"w1", "nodate"}, "2 message(s) · page 1 of 1"},
        {"folder=all&account_id=" + me.id.str() + "&unread_only=true", {"in1", "spam1"}, "2 message(s) · page 1 of 1"},
        {"folder=inbox&account_id=not-a-uuid", {"w1", "in1", "in2", "nodate"}, "4 message(s) · page 1 of 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listed(c.query), c.ids) << c.query;
        EXPECT_EQ(count_text(c.query), c.count) << c.query;
        // A search every message matches filters and orders the same way.
        const auto searched = c.query + "&q=snippet%20of";
        // store gives every message a snippet that starts with "Snippet of", so the added search
        // excludes nothing. Any difference would mean that searching and plain listing filter or
        // sort differently.
        EXPECT_EQ(listed(searched), c.ids) << searched;
        EXPECT_EQ(count_text(searched), c.count) << searched;
    }
    // Messages of a switched-off account still count and show.
    {
        // Changed with plain SQL and committed, so the requests below see the account as inactive.
        auto db = env->session();
        db.exec("UPDATE google_accounts SET is_active = ? WHERE id = ?", {false, work.id});
        db.commit();
    }
    EXPECT_EQ(listed("folder=inbox&unread_only=true"), (std::vector<std::string>{"w1", "in1"}));
    // The figure covers the inbox: w1 and in1 are unread there, while the unread spam message is
    // left out.
    EXPECT_NE(get("/emails").body.find("2 unread"), std::string::npos);
}

TEST_P(EmailRoutes, SearchIgnoresCaseOverSubjectSnippetAndSender) {
    // The subjects differ in case, folder and alphabet, and the ids matter too, because they
    // appear in the snippet and the sender of each message.
    store(me, "a", {"INBOX"}, "2025-03-10 09:00:00", "Your INVOICE for March");
    store(me, "b", {"INBOX"}, "2025-03-09 09:00:00", "Lunch");
    store(me, "c", {"SENT"}, "2025-03-08 09:00:00", "invoice sent");
    store(me, "d", {"INBOX"}, "2025-03-07 09:00:00", "Zürich trip");
    // The symbols check that the typed text is not read as a pattern or as search syntax: a
    // percent sign taken as a wildcard would match every message instead of none.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"q=invoice", {"a"}},  // the inbox only by default
        {"q=invoice&folder=all", {"a", "c"}},
        {"q=Snippet%20of%20b", {"b"}},      // the snippet
        {"q=SENDER%20B", {"b"}},            // the sender's name
        {"q=%40c.org&folder=sent", {"c"}},  // the sender's address
        {"q=z%C3%BCrich", {"d"}},           // letters beyond ASCII
        {"q=lu", {"b"}},                    // shorter than a trigram
        {"q=%25", {}},                      // LIKE wildcards are plain text
        {"q=%22", {}},                      // so is a double quote
        {"q=nothing%20like%20it", {}},
        {"q=lunch%0Asnippet", {}},  // no text across two columns
    };
    for (const auto& [query, ids] : cases) EXPECT_EQ(listed(query), ids) << query;
    // The search follows changed subjects (the index is kept with the rows).
    {
        auto db = env->session();
        // Written past the model on purpose. The search has to follow a plain UPDATE too, both in
        // finding the new subject and in dropping the old one.
        db.exec("UPDATE email_messages SET subject = 'Dinner' WHERE gmail_message_id = 'b'");
        db.commit();
    }
    EXPECT_EQ(listed("q=dinner"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(listed("q=lunch"), (std::vector<std::string>{}));
}

TEST_P(EmailRoutes, PagingBoundsAndTotals) {
    // Gives 120 messages, one minute apart: i = 119 becomes 01:59. Counting from 1000 keeps the
    // ids at equal length, so p1119 is the newest and p1000 the oldest.
    for (int i = 0; i < 120; ++i) {
        char when[32];
        std::snprintf(when, sizeof when, "2025-01-01 %02d:%02d:00", i / 60, i % 60);
        store(me, "p" + std::to_string(1000 + i), {"INBOX"}, when);
    }
    // 120 messages at 50 a page make two full pages and a third with 20.
    EXPECT_EQ(count_text("per_page=50"), "120 message(s) · page 1 of 3");
    const auto first = listed("per_page=50&page=1");
    ASSERT_EQ(first.size(), 50u);
    EXPECT_EQ(first.front(), "p1119");  // newest first
    EXPECT_EQ(listed("per_page=50&page=3").size(), 20u);
    EXPECT_EQ(listed("per_page=50&page=3").back(), "p1000");
    // A page past the end is valid and empty, and its count text still gives the true totals.
    // Values outside the allowed range, or that are no number or boolean, are refused instead.
    EXPECT_TRUE(listed("per_page=50&page=4").empty());
    EXPECT_EQ(count_text("per_page=50&page=4"), "120 message(s) · page 4 of 3");
    for (const char* bad : {"per_page=101", "per_page=0", "page=0", "page=x", "unread_only=maybe"})
        EXPECT_EQ(get(std::string("/emails/table?") + bad).status, 422) << bad;
    EXPECT_EQ(get("/emails?per_page=101").status, 422);
}

// Takes the label rows and counts through an update, a deletion and the removal of the account,
// checking the lists and their totals after the steps.
TEST_P(EmailRoutes, LabelRowsAndCountsFollowChangesAndDeletions) {
    const auto id = store(me, "x1", {"INBOX", "UNREAD"}, "2025-03-10 09:00:00");
    store(me, "x2", {"INBOX", "UNREAD"}, "2025-03-10 08:00:00");
    EXPECT_EQ(count_text("unread_only=true"), "2 message(s) · page 1 of 1");
    {
        auto db = env->session();
        auto m = *EmailMessage::find(db, id);
        // Both the labels and the read flag are changed, because the message keeps them separately
        // and the unread filter and the label filter must each follow.
        m.labels = json::array({"INBOX", "Label_3"});
        m.is_read = true;
        m.update(db);
        db.commit();
    }
    EXPECT_EQ(listed("unread_only=true"), (std::vector<std::string>{"x2"}));
    EXPECT_EQ(count_text("unread_only=true"), "1 message(s) · page 1 of 1");
    EXPECT_EQ(listed("label=Label_3&folder=all"), (std::vector<std::string>{"x1"}));
    EXPECT_EQ(count_text("label=Label_3&folder=all"), "1 message(s) · page 1 of 1");
    {
        auto db = env->session();
        db.exec("DELETE FROM email_messages WHERE id = ?", {id});
        db.commit();
    }
    EXPECT_EQ(count_text("folder=inbox"), "1 message(s) · page 1 of 1");
    // Only x1 had Label_3, so its deletion must bring that count down to nothing, while x2 keeps
    // the inbox at 1.
    EXPECT_EQ(count_text("label=Label_3&folder=all"), "0 message(s)");
    // Disconnecting the account takes the rows and counts along.
    {
        auto db = env->session();
        models::GoogleAccount::remove(db, me.id);
        db.commit();
    }
    // The tables must be empty, so count rows left behind with a zero would fail as well.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_message_labels"), 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_label_counts"), 0);
}

// The folder rows the search filters and orders by, against what the
// message rows hold, after every way messages are written.
TEST_P(EmailRoutes, FolderRowsFollowEveryKindOfWrite) {
    using Row = std::tuple<std::string, std::string, bool, std::string, std::vector<bool>>;
    // Reads the folder table as it is stored, in the same shape that scanned() works out from the
    // messages. Comparing the two finds any write that left the folder table behind.
    auto kept = [&] {
        auto db = env->session();
        std::string sql = "SELECT email_message_id, google_account_id, is_read, sort_date";
        // Adds one column per entry of MAIL_FOLDERS, so a new folder is covered here without a
        // change to the test.
        for (const auto& f : models::MAIL_FOLDERS) sql += ", " + std::string(f.column);
        std::vector<Row> out;
        for (const auto& r : db.query(sql + " FROM email_message_folders")) {
            std::vector<bool> flags;
            // Four fixed columns come first (0 to 3), so the flag of folder i is in column 4 + i.
            for (std::size_t i = 0; i < std::size(models::MAIL_FOLDERS); ++i) flags.push_back(r.get<bool>(4 + i));
            out.emplace_back(r.get<db::Uuid>(0).str(), r.get<db::Uuid>(1).str(), r.get<bool>(2),
                             db::format_timestamp(r.get<db::Timestamp>(3)), flags);
        }
        // SQLite: each row under its message's rowid; PostgreSQL: with the message's searched text.
        const std::string same = db.dialect().is_sqlite() ? "m.rowid = f.message_rowid AND m.id = f.email_message_id"
                                                          : "m.id = f.email_message_id AND f.search_text = lower(" +
                                                                std::string(models::EMAIL_SEARCH_TEXT_PG) + ")";
        // A folder row without its message, or with a key that does not match, drops out of the
        // join. The joined count then falls below the number of rows read.
        EXPECT_EQ(db.scalar<long long>("SELECT COUNT(*) FROM email_message_folders f JOIN email_messages m ON " + same),
                  static_cast<long long>(out.size()));
        // Neither query asks for an order, so both sides are sorted before they are compared.
        std::sort(out.begin(), out.end());
        return out;
    };
    // Works out from the message rows alone what the folder table should hold, without reading
    // that table.
    auto scanned = [&] {
        auto db = env->session();
        std::vector<Row> out;
        for (const auto& r : db.query(std::string(EmailMessage::select_sql))) {
            const auto m = EmailMessage::from_row(r);
            std::vector<bool> flags;
            for (const auto& f : models::MAIL_FOLDERS) {
                const auto& l = m.labels;
                // Labels may be null or something other than a list, and then every flag is false.
                // The decay_t part builds the label as a value of the JSON type itself, so it
                // compares with the elements of the list.
                flags.push_back(l && l->is_array() &&
                                std::find(l->begin(), l->end(), std::decay_t<decltype(*l)>(std::string(f.label))) !=
                                    l->end());
            }
            // An undated message counts with the default Timestamp, and sort_date has to hold that
            // same value, not null.
            out.emplace_back(m.id.str(), m.google_account_id.str(), m.is_read,
                             db::format_timestamp(m.internal_date.value_or(db::Timestamp{})), flags);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    auto work = env->connect(kOther);
    add_gmail_inbox_and_sent();
    const auto plain = store(me, "p1", {"INBOX", "UNREAD", "Label_2"}, "2025-03-01 09:00:00");
    store(work, "w1", {"INBOX"}, "2025-03-02 09:00:00");
    store(work, "w2", {"SPAM", "UNREAD"}, "");
    // The sync runs after its answer has been sent, so the background work must be drained before
    // the rows are compared.
    auto sync = [&] {
        EXPECT_EQ(post("/emails/sync?account_id=" + me.id.str()).status, 200);
        server->drain_background();
    };
    auto sql = [&](const std::string& statement, const db::Params& params = {}) {
        auto db = env->session();
        db.exec(statement, params);
        db.commit();
    };
    using Step = std::pair<const char*, std::function<void()>>;
    // The steps run in this order on the same data, and each starts from what the previous one
    // left. The empty first step is there to check the rows as they were inserted.
    const std::vector<Step> steps = {
        {"stored", [] {}},
        {"synchronised", sync},
        {"labels changed and read in Gmail",
         [&] {
             // These changes exist only at the fake Gmail until the sync at the end of the step
             // brings them into the stored rows.
             env->google.change_labels(kMe, "m1", {"TRASH"}, {"INBOX", "UNREAD"});
             env->google.change_labels(kMe, "m2", {"STARRED"}, {"UNREAD"});
             sync();
         }},
        {"marked unread and moved through the model",
         [&] {
             auto db = env->session();
             auto m = *EmailMessage::find(db, plain);
             m.labels = json::array({"DRAFT", "UNREAD"});
             m.is_read = false;
             m.internal_date = db::parse_timestamp("2025-02-01 08:00:00");
             m.update(db);
             db.commit();
         }},
        {"several rows in one plain statement",
         [&] {
             // Touches w1 and w2 in a single statement, so a mechanism that handled only one row
             // per statement would be found out.
             sql("UPDATE email_messages SET labels = ?, is_read = ? WHERE google_account_id = ?",
                 {std::string("[\"TRASH\", \"INBOX\"]"), true, work.id});
         }},
        {"subject and sender changed",
         [&] {
             // Combines a null sender name with capitals in the address. On PostgreSQL the stored
             // search text is compared too, so a null must not spoil it and the capitals must be
             // lowered.
             sql("UPDATE email_messages SET subject = 'Renamed', from_name = NULL, from_email = 'New@X.org' WHERE id "
                 "= ?",
                 {plain});
         }},
        {"labels that are no list", [&] { sql("UPDATE email_messages SET labels = '{}' WHERE id = ?", {plain}); }},
        {"date cleared", [&] { sql("UPDATE email_messages SET internal_date = NULL WHERE id = ?", {plain}); }},
        {"a message deleted", [&] { sql("DELETE FROM email_messages WHERE id = ?", {plain}); }},
        {"an account removed",
         [&] {
             auto db = env->session();
             models::GoogleAccount::remove(db, work.id);
             db.commit();
         }},
    };
    for (const auto& [name, step] : steps) {
        step();
        // The step name is printed with a failure, since the same comparison runs after each step.
        EXPECT_EQ(kept(), scanned()) << name;
    }
    EXPECT_EQ(kept().size(), 4u);  // the four synchronised messages of the account left
    EXPECT_EQ(listed("q=out&folder=sent"), (std::vector<std::string>{"s1"}));
    EXPECT_EQ(listed("q=renamed&folder=all"), (std::vector<std::string>{}));  // deleted with its message
}

TEST_P(EmailRoutes, MailContentIsShownAsTextDecodedOnce) {
    auto id = store(me, "h1", {"INBOX"}, "2025-03-10 09:00:00", "<img src=x onerror=alert(1)>");
    {
        auto db = env->session();
        // Gmail-style snippets arrive with entities already in them. Decoding once and escaping
        // once gives back the stored text, so the check below expects the same string. Decoding
        // twice would turn "&amp;amp;" into "&amp;", and not decoding at all would make it
        // "&amp;amp;amp;".
        db.exec("UPDATE email_messages SET snippet = ?, from_name = ? WHERE id = ?",
                {std::string("Tom &amp; Jerry say &lt;b&gt;hi&lt;/b&gt; &amp;amp; &apos;bye&apos;"),
                 std::string("<script>x</script>"), id});
        db.commit();
    }
    // The table fragment, the full inbox page and the message page all show this text, so each of
    // them has to escape it.
    for (const auto& body : {get("/emails/table").body, get("/emails").body, get("/emails/" + id.str()).body}) {
        EXPECT_EQ(body.find("<img src=x"), std::string::npos);
        EXPECT_EQ(body.find("<script>x"), std::string::npos);
        EXPECT_NE(body.find("&lt;script&gt;x"), std::string::npos);
        EXPECT_NE(body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
        // One decoding: "&amp;amp;" shows as "&amp;", "&lt;b&gt;" as "<b>" in text.
        EXPECT_NE(body.find("Tom &amp; Jerry say &lt;b&gt;hi&lt;/b&gt; &amp;amp; &apos;bye&apos;"), std::string::npos)
            << body.substr(0, 4000);
    }
}

TEST_P(EmailRoutes, DetailShowsTheOtherMessagesOfTheThreadOldestFirst) {
    // The thread's oldest message lies in the other account and is stored last. It must be found
    // by the shared thread id and put in place by its date, not by the order of insertion.
    auto work = env->connect(kOther);
    const auto id = store(me, "d2", {"INBOX"}, "2025-03-09 09:00:00", "Second", "abc1");
    store(me, "d3", {"INBOX"}, "2025-03-10 09:00:00", "Third", "abc1");
    store(work, "d1", {"INBOX"}, "2025-03-08 09:00:00", "First", "abc1");
    store(me, "other", {"INBOX"}, "2025-03-08 09:00:00", "Elsewhere", "zzz");
    const auto body = get("/emails/" + id.str()).body;
    // The angle brackets tie the match to a whole element text, so a subject inside a longer text
    // does not count.
    const auto first = body.find(">First<"), third = body.find(">Third<");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(third, std::string::npos);
    EXPECT_LT(first, third);
    EXPECT_EQ(body.find(">Elsewhere<"), std::string::npos);
    EXPECT_NE(body.find("https://mail.google.com/mail/u/0/#inbox/abc1"), std::string::npos);
    EXPECT_EQ(get("/emails/" + db::Uuid::new_v4().str()).detail(), "Email not found");
    // A well-formed id that matches no message gives 404, while text that is no UUID is refused
    // with 422.
    EXPECT_EQ(get("/emails/" + db::Uuid::new_v4().str()).status, 404);
    EXPECT_EQ(get("/emails/not-a-uuid").status, 422);
}

TEST_P(EmailRoutes, ManualLinkOncePerTypeAndOnlyEmailKinds) {
    const auto id = store(me, "l1", {"INBOX"}, "2025-03-10 09:00:00");
    const auto ada = env->add_person("Ada Lovelace", {"ada@x.org"});
    const auto path = "/emails/" + id.str() + "/link-person?person_id=" + ada.str();
    // Posting the same link again must succeed and show the person without adding a second row.
    for (int i = 0; i < 2; ++i) {
        auto res = post(path);
        EXPECT_EQ(res.status, 200) << res.body;
        EXPECT_NE(res.body.find("Ada Lovelace"), std::string::npos);
    }
    EXPECT_EQ(post(path + "&link_type=cc").status, 200);
    // The two equal posts left one row and the "cc" post added another, so a person may be linked
    // to a message once for each link type.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_person_links WHERE linked_by = 'manual'"), 2);
    // The path above names no link_type, so this also shows that "mentioned" is the default.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_person_links WHERE link_type = 'mentioned'"), 1);
    EXPECT_EQ(post(path + "&link_type=boss").status, 422);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_person_links"), 2);
    EXPECT_EQ(post("/emails/" + id.str() + "/link-person?person_id=" + db::Uuid::new_v4().str()).detail(),
              "Person not found");
    EXPECT_EQ(post("/emails/" + db::Uuid::new_v4().str() + "/link-person?person_id=" + ada.str()).detail(),
              "Email not found");
    EXPECT_EQ(post("/emails/" + id.str() + "/link-person").status, 422);
    // The list shows the link with the person's page.
    EXPECT_NE(get("/emails/table").body.find("/people/" + ada.str()), std::string::npos);
    // The chooser finds persons by name or address.
    EXPECT_NE(get("/emails/" + id.str() + "/person-search?q=ADA%40X").body.find("Ada Lovelace"), std::string::npos);
}

TEST_P(EmailRoutes, LabelTreeIsReadAtMostOncePerMinuteAndTheGmailFailureOnlyHidesIt) {
    // "Clients/Acme" is a nested name, with the slash separating parent from child. The test looks
    // for the child's own name and for the filter link of a plain label.
    env->google.set_labels(kMe, json::array({{{"id", "Label_1"}, {"name", "Clients/Acme"}},
                                             {{"id", "Label_2"}, {"name", "Receipts"}},
                                             {{"id", "INBOX"}, {"name", "INBOX"}}}));
    // Counts the requests that reached the fake Gmail, which shows whether a page used the
    // remembered labels.
    auto labels_calls = [&] { return env->google.service().count("GET", "/gmail/v1/users/me/labels"); };
    auto page = get("/emails");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("Acme"), std::string::npos);
    EXPECT_NE(page.body.find("label=Label_2"), std::string::npos);
    EXPECT_EQ(labels_calls(), 1u);
    get("/emails?folder=sent");
    get("/emails/table");
    EXPECT_EQ(labels_calls(), 1u);
    // One second past the minute, so the next page has to ask again, and that request is made to
    // fail.
    clock->advance(std::chrono::seconds(61));
    env->google.service().fail_next(1, {.status = 500});
    page = get("/emails");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("Acme"), std::string::npos);
    // One more call and not several: the failed request was made and not repeated, and the page
    // still came without the labels.
    EXPECT_EQ(labels_calls(), 2u);
    // An unknown or malformed account asks Gmail nothing.
    get("/emails?account_id=" + db::Uuid::new_v4().str());
    get("/emails?account_id=abc");
    EXPECT_EQ(labels_calls(), 2u);
}

TEST_P(EmailRoutes, SyncsRunAfterTheAnswer) {
    add_gmail_inbox_and_sent();

    // A malformed account id still answers 200, but the drain that follows shows that nothing was
    // synchronised.
    auto res = post("/emails/sync?account_id=abc");
    EXPECT_EQ(res.status, 200);
    server->drain_background();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_messages"), 0);

    res = post("/emails/sync-folder?folder=sent&account_id=" + me.id.str());
    EXPECT_EQ(res.status, 200);
    // The answer holds a table that reloads itself with the same folder and account. The
    // ampersands are written as entities because the address stands in an HTML attribute.
    EXPECT_NE(res.body.find("hx-get=\"/emails/table?folder=sent&amp;account_id=" + me.id.str() + "&amp;label=\""),
              std::string::npos)
        << res.body;
    EXPECT_NE(res.body.find("Syncing... (will refresh in 3s)"), std::string::npos);
    server->drain_background();
    // Of the four messages at Gmail only "s1" is in the sent folder. The next check shows that the
    // restriction was part of the request itself, through labelIds.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_messages"), 1);
    EXPECT_EQ(env->google.service().requests("GET", "/gmail/v1/users/me/messages").back().param("labelIds"), "SENT");
    EXPECT_EQ(listed("folder=sent"), (std::vector<std::string>{"s1"}));

    res = post("/emails/sync");
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(kMe), std::string::npos);
    server->drain_background();
    // The full sync adds the three inbox messages. "s1" was stored already and must not be stored
    // again, hence 4 and not 5.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_messages"), 4);
    EXPECT_EQ(post("/emails/sync-folder").status, 422);
}

// ---------------------------------------------------------------- per person

TEST_P(EmailRoutes, PersonHistoryIsCachedForAnHour) {
    auto work = env->connect(kOther);
    const auto ada = env->add_person("Ada", {"ada@x.org"});
    // Offsets are mixed on purpose: "New" is marked 11:00 at +0100, which is 10:00 UTC, and so is
    // one hour later than "Old" at 09:00 UTC. "Not Ada" is newest of all but comes from another
    // address.
    env->google.add_message(kMe, mail("m1", "a1", "Ada <ada@x.org>", kMe, "Mon, 10 Mar 2025 09:00:00 +0000", "Old"));
    env->google.add_message(kMe, mail("m2", "a2", kMe, "ada@x.org", "Mon, 10 Mar 2025 11:00:00 +0100", "New"));
    env->google.add_message(kOther, mail("m3", "b3", "ada@x.org", kOther, "Sun, 09 Mar 2025 08:00:00 +0000", "Work"));
    env->google.add_message(kMe, mail("m4", "a4", "bob@x.org", kMe, "Mon, 10 Mar 2025 11:30:00 +0000", "Not Ada"));
    // One search means one thread listing at Gmail, so this number grows by the count of connected
    // accounts, here 2, each time the page goes live.
    auto searches = [&] { return env->google.service().count("GET", "/gmail/v1/users/me/threads"); };
    const auto path = "/emails/person/" + ada.str();

    auto res = get(path);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find("Live from Gmail"), std::string::npos);
    const auto at_new = res.body.find(">New<"), at_old = res.body.find(">Old<"), at_work = res.body.find(">Work<");
    ASSERT_NE(at_new, std::string::npos);
    EXPECT_LT(at_new, at_old);   // 10:00 UTC before 09:00 UTC
    EXPECT_LT(at_old, at_work);  // the other account's older thread
    EXPECT_EQ(res.body.find("Not Ada"), std::string::npos);
    EXPECT_EQ(searches(), 2u);  // one listing per account
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_cache WHERE person_id = ?", {ada}), 3);

    // Still inside the hour, so the page must come from the saved rows, in the same order and
    // without another search.
    clock->advance(std::chrono::minutes(59));
    res = get(path);
    EXPECT_NE(res.body.find("Saved copy"), std::string::npos);
    EXPECT_LT(res.body.find(">New<"), res.body.find(">Work<"));
    EXPECT_EQ(searches(), 2u);
    // Narrowed to one account, the cache read keeps that account's threads only.
    res = get(path + "?account_id=" + work.id.str());
    EXPECT_NE(res.body.find(">Work<"), std::string::npos);
    EXPECT_EQ(res.body.find(">New<"), std::string::npos);
    EXPECT_EQ(searches(), 2u);

    // Refresh searches again and replaces the cache.
    env->google.add_message(kMe, mail("m5", "a5", "ada@x.org", kMe, "Mon, 10 Mar 2025 11:45:00 +0000", "Newest"));
    res = get(path + "/refresh");
    EXPECT_NE(res.body.find(">Newest<"), std::string::npos);
    EXPECT_EQ(searches(), 4u);
    // Four rows and not seven: the three old ones were replaced, not added to.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_cache WHERE person_id = ?", {ada}), 4);
    // The query parameter does the same as the /refresh path, so it brings two more searches, one
    // per account.
    res = get(path + "?refresh=true");
    EXPECT_EQ(searches(), 6u);

    // Past the hour it searches live again.
    clock->advance(std::chrono::minutes(61));
    res = get(path);
    EXPECT_NE(res.body.find("Live from Gmail"), std::string::npos);
    EXPECT_EQ(searches(), 8u);

    EXPECT_EQ(get("/emails/person/" + db::Uuid::new_v4().str()).detail(), "Person not found");
    EXPECT_EQ(get(path + "?max_results=101").status, 422);
    // A malformed account id is refused here, whereas the inbox table ignores it.
    EXPECT_EQ(get(path + "?account_id=abc").status, 422);
}

TEST_P(EmailRoutes, NoAddressNoResultAndAllAccountsFailing) {
    const auto nobody = env->add_person("No Address", {});
    auto res = get("/emails/person/" + nobody.str());
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("No e-mails with this person."), std::string::npos);
    // The pattern ends in .* so that it covers both thread listings and reads of single threads:
    // without an address, Gmail is not asked at all.
    EXPECT_EQ(env->google.service().count("GET", "/gmail/v1/users/me/threads.*"), 0u);

    // A search that finds nothing leaves no rows: the next view searches again.
    const auto ada = env->add_person("Ada", {"ada@x.org"});
    get("/emails/person/" + ada.str());
    get("/emails/person/" + ada.str());
    EXPECT_EQ(env->google.service().count("GET", "/gmail/v1/users/me/threads"), 2u);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_cache"), 0);

    // Found once; then Gmail fails for every account: the saved threads stay and are shown.
    env->google.add_message(kMe, mail("m1", "a1", "ada@x.org", kMe, "Mon, 10 Mar 2025 09:00:00 +0000", "Kept"));
    get("/emails/person/" + ada.str() + "/refresh");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_cache"), 1);
    env->google.fail_thread_list(kMe, 503);
    res = get("/emails/person/" + ada.str() + "/refresh");
    // The page still answers 200, with a notice next to the saved thread. The failed refresh must
    // not have emptied the cache before it knew the outcome.
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("Gmail could not be reached"), std::string::npos);
    EXPECT_NE(res.body.find(">Kept<"), std::string::npos);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_cache"), 1);
    // A revoked token is the same.
    env->google.fail_thread_list(kMe, 0);
    const auto tokens = env->tokens_of(me);
    // Both steps are needed. With only the access token expired, the refresh token could still
    // fetch a new one and the search would succeed.
    env->google.expire_access_token(tokens.access_token);
    env->google.refuse_refresh(tokens.refresh_token);
    res = get("/emails/person/" + ada.str() + "/refresh");
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("Gmail could not be reached"), std::string::npos);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_cache"), 1);
}

TEST_P(EmailRoutes, OneFailingAccountAndASharedThreadIdStoredOnce) {
    env->connect(kOther);
    const auto ada = env->add_person("Ada", {"ada@x.org"});
    // The same thread id in both mailboxes.
    env->google.add_message(kMe, mail("m1", "cafe1", "ada@x.org", kMe, "Mon, 10 Mar 2025 09:00:00 +0000", "Shared"));
    env->google.add_message(kOther,
                            mail("m2", "cafe1", "ada@x.org", kOther, "Mon, 10 Mar 2025 09:00:00 +0000", "Shared"));
    auto res = get("/emails/person/" + ada.str());
    EXPECT_EQ(res.status, 200) << res.body;
    // Both accounts report thread "cafe1" for the same person, and the cache keeps a single row
    // for it.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_cache"), 1);
    // One account failing: the other's threads are shown and cached.
    env->google.fail_thread_list(kOther, 500);
    env->google.add_message(kMe, mail("m3", "beef2", "ada@x.org", kMe, "Mon, 10 Mar 2025 10:00:00 +0000", "Mine"));
    res = get("/emails/person/" + ada.str() + "/refresh");
    EXPECT_NE(res.body.find(">Mine<"), std::string::npos);
    // The notice is for the case where no account could be read. With one mailbox still answering,
    // the page shows its threads without it.
    EXPECT_EQ(res.body.find("Gmail could not be reached"), std::string::npos);
    // "cafe1" and "beef2", both of them from the account that still answers.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_cache"), 2);
    // A thread Gmail refuses is skipped.
    env->google.fail_thread("beef2", 500);
    res = get("/emails/person/" + ada.str() + "/refresh");
    // Here the listing succeeds and reading this one thread fails, so the others on the page must
    // not be lost with it.
    EXPECT_EQ(res.body.find(">Mine<"), std::string::npos);
    EXPECT_NE(res.body.find(">Shared<"), std::string::npos);
}

TEST_P(EmailRoutes, IgnorePatternsHideThreadsAndAreStoredOnce) {
    const auto ada = env->add_person("Ada", {"ada@x.org"});
    // The address to be ignored is the recipient and not Ada's own, so the pattern has to be
    // tested against more than the sender.
    env->google.add_message(kMe, mail("m1", "a1", "ada@x.org", "news+list@lists.example.com",
                                      "Mon, 10 Mar 2025 09:00:00 +0000", "Newsletter"));
    env->google.add_message(kMe, mail("m2", "a2", "ada@x.org", kMe, "Mon, 10 Mar 2025 08:00:00 +0000", "Direct"));
    EXPECT_NE(get("/emails/person/" + ada.str()).body.find(">Newsletter<"), std::string::npos);

    // The decoded value is " News+List@* " with spaces around it. It is stored trimmed and in
    // lower case, as the next check shows.
    auto res = post_form("/settings/patterns", "pattern=%20News%2BList%40*%20&pattern_type=email");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find("news+list@*"), std::string::npos);
    post_form("/settings/patterns", "pattern=NEWS%2Blist%40*&pattern_type=domain");  // present under either type
    post_form("/settings/patterns", "pattern=example.org&pattern_type=domain");
    // Three posts leave two rows, since the second differed from the first only in case and type.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_ignore_list"), 2);
    res = get("/settings/patterns");
    EXPECT_LT(res.body.find("example.org"), res.body.find("news+list@*"));  // domains first
    res = get("/emails/person/" + ada.str() + "/refresh");
    EXPECT_EQ(res.body.find(">Newsletter<"), std::string::npos);
    EXPECT_NE(res.body.find(">Direct<"), std::string::npos);

    // An unknown kind stores nothing.
    res = post_form("/settings/patterns", "pattern=x%40y.org&pattern_type=person");
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(post_form("/settings/patterns", "pattern_type=email").status, 422);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_ignore_list"), 2);

    auto db = env->session();
    // The lookup uses the stored spelling, trimmed and in lower case, not the text that was typed.
    const auto id = *models::EmailIgnoreList::find_pattern(db, "news+list@*");
    // Closed before the deletes, so the test holds no open session while the route writes.
    db.close();
    EXPECT_EQ(del("/settings/patterns/" + id.id.str()).status, 200);
    // Deleting a pattern that is already gone still answers 200, so a repeated click is no error.
    EXPECT_EQ(del("/settings/patterns/" + id.id.str()).status, 200);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM email_ignore_list"), 1);
    // With the pattern gone, a new search brings the thread back: the thread was hidden, not
    // removed for good.
    EXPECT_NE(get("/emails/person/" + ada.str() + "/refresh").body.find(">Newsletter<"), std::string::npos);
}

TEST_P(EmailRoutes, ThreadDetailsAndLoggingTwice) {
    const auto ada = env->add_person("Ada Lovelace", {"ada@x.org"});
    // The second message is dated 00:30 on 10 March at +0100, which is still 23:30 on 9 March in
    // UTC. The logged date below depends on which of the two is used.
    env->google.add_message(kMe, mail("m1", "18c1a", "ada@x.org", kMe, "Sun, 09 Mar 2025 22:00:00 +0000", "First"));
    env->google.add_message(kMe, mail("m2", "18c1a", kMe, "ada@x.org", "Mon, 10 Mar 2025 00:30:00 +0100", "Re: First"));
    const auto base = "/emails/thread/" + me.id.str() + "/18c1a";

    auto res = get(base);
    ASSERT_EQ(res.status, 200) << res.body;
    const auto t = res.parsed();
    EXPECT_EQ(t["thread_id"], "18c1a");
    EXPECT_EQ(t["subject"], "First");
    EXPECT_EQ(t["message_count"], 2);
    EXPECT_EQ(t["last_message_date"], "2025-03-10T00:30:00+01:00");
    EXPECT_EQ(t["account_email"], kMe);
    EXPECT_EQ(t["gmail_link"], "https://mail.google.com/mail/u/0/#all/18c1a");

    EXPECT_EQ(get("/emails/thread/" + me.id.str() + "/not-hex").status, 422);
    // Decodes to "18c1a?q=1". Thread ids must consist of hex digits throughout, so a valid
    // beginning does not let a query through into the Gmail address.
    EXPECT_EQ(get("/emails/thread/" + me.id.str() + "/18c1a%3Fq%3D1").status, 422);
    EXPECT_EQ(get("/emails/thread/" + db::Uuid::new_v4().str() + "/18c1a").detail(), "Google account not found");
    // "dead" is valid hex, so it passes the check of the id and fails only at Gmail, which is
    // reported as 502.
    res = get("/emails/thread/" + me.id.str() + "/dead");
    EXPECT_EQ(res.status, 502);
    // rfind with position 0 matches only at the start, so this checks the beginning of the message
    // and leaves the rest, which comes from Gmail, open.
    EXPECT_EQ(res.detail().rfind("Gmail API error: Failed to get thread details: ", 0), 0u) << res.detail();

    res = post(base + "/log?person_id=" + ada.str());
    ASSERT_EQ(res.status, 200) << res.body;
    auto first = res.parsed();
    EXPECT_EQ(first["success"], true);
    EXPECT_EQ(first["message"], "Logged email as interaction with Ada Lovelace");
    EXPECT_EQ(first["subject"], "First");
    res = post(base + "/log?person_id=" + ada.str());
    auto second = res.parsed();
    EXPECT_EQ(res.status, 200);
    // Logging again is answered with 200 and success false, and it returns the id of the existing
    // interaction instead of creating another.
    EXPECT_EQ(second["success"], false);
    EXPECT_EQ(second["message"], "Interaction already exists for this email thread");
    EXPECT_EQ(second["interaction_id"], first["interaction_id"]);
    auto db = env->session();
    // The columns are read by position below, from 0 to 4, so the order in this SELECT matters.
    auto row = db.query_one("SELECT interaction_date, notes, medium, source, person_name FROM interactions");
    ASSERT_TRUE(row);
    EXPECT_EQ(db::format_date(*row->opt<db::Date>(0)), "2025-03-10");  // the date in the message's own offset
    EXPECT_EQ(row->get<std::string>(1), "First");
    EXPECT_EQ(row->get<std::string>(2), "email");
    EXPECT_EQ(row->get<std::string>(3), "email");
    EXPECT_EQ(row->get<std::string>(4), "Ada Lovelace");
    // Logging the mail also marks the person as contacted.
    EXPECT_TRUE(db.scalar<bool>("SELECT contacted FROM persons WHERE id = ?", {ada}));
    db.close();
    EXPECT_EQ(post(base + "/log?person_id=" + db::Uuid::new_v4().str()).detail(), "Person not found");
    EXPECT_EQ(post(base + "/log").status, 422);
    // The log route answers an unknown account with "Thread not found", where the details route
    // above says that the account was not found.
    EXPECT_EQ(post("/emails/thread/" + db::Uuid::new_v4().str() + "/18c1b/log?person_id=" + ada.str()).detail(),
              "Thread not found");
}

TEST_P(EmailRoutes, AccountsAndCacheClearing) {
    auto res = get("/emails/accounts");
    ASSERT_EQ(res.status, 200);
    const auto list = res.parsed();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["email"], kMe);
    // A newly connected account has not been synchronised yet, so the time is null and not some
    // default date.
    EXPECT_TRUE(list[0]["last_sync_at"].is_null());

    const auto ada = env->add_person("Ada", {"ada@x.org"});
    env->google.add_message(kMe, mail("m1", "a1", "ada@x.org", kMe, "Mon, 10 Mar 2025 09:00:00 +0000"));
    env->google.add_message(kMe, mail("m2", "a2", "ada@x.org", kMe, "Mon, 10 Mar 2025 08:00:00 +0000"));
    get("/emails/person/" + ada.str());
    // The two entries are now three hours old: a limit of 4 hours keeps them and a limit of 2
    // clears both. Zero is below the allowed range and refused.
    clock->advance(std::chrono::hours(3));
    res = del("/emails/cache/expired?hours=4");
    EXPECT_EQ(res.parsed()["message"], "Cleared 0 expired cache entries");
    res = del("/emails/cache/expired?hours=2");
    EXPECT_EQ(res.parsed()["message"], "Cleared 2 expired cache entries");
    EXPECT_EQ(del("/emails/cache/expired?hours=0").status, 422);
    get("/emails/person/" + ada.str());
    // The view just before had to search Gmail again and saved two threads, which are the two
    // entries cleared here.
    res = del("/emails/cache/person/" + ada.str());
    EXPECT_EQ(res.parsed()["success"], true);
    EXPECT_EQ(res.parsed()["message"], "Cleared 2 cached email entries");
}

QV_BOTH_DATABASES(EmailRoutes);

}  // namespace
