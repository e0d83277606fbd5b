// Gmail synchronisation against the fake Google, on both databases.
#include "services/google/gmail_sync.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/logging.hpp"
#include "models/email_message.hpp"
#include "services/app_context.hpp"
#include "services/google/accounts.hpp"
#include "services/google/email_sync_job.hpp"
#include "support/google_env.hpp"

namespace qv::services::google {
namespace {

using models::EmailMessage;
using models::EmailSyncState;
using models::GoogleAccount;
using nlohmann::json;
using qv::testing::FakeGmailMessage;
using Status = core::SyncStatus;

// Runs each test once per database backend. The helpers that touch the database open a session of
// their own for every call, so state(), message() and links() read the rows afresh instead of
// objects a run left in memory. The `account` member is the row as connect() returned it and isn't
// reloaded between runs.
class GmailSync : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so `env` may stay
        // null here without being dereferenced.
        if (GetParam() == db::Backend::postgresql && qv::testing::pg_conninfo().empty())
            GTEST_SKIP() << "no PostgreSQL test server";
        env = std::make_unique<qv::testing::GoogleEnv>(GetParam());
        account = env->connect(kMe);
    }
    // Builds a new service for each call. An access token renewed during one run is therefore
    // unknown to the next, which starts again from the stored credential.
    SyncResult full(int cap = FULL_SYNC_CAP) {
        auto db = env->session();
        return get_gmail_sync_service(env->ctx(), db).full_sync(account, cap);
    }
    SyncResult incremental() {
        auto db = env->session();
        return get_gmail_sync_service(env->ctx(), db).incremental_sync(account);
    }
    // Dereferences the lookup without a check, so a run must have written the account's state row
    // first. A test that expects no row asks of_account() itself.
    EmailSyncState state() {
        auto db = env->session();
        return *EmailSyncState::of_account(db, account.id);
    }
    std::optional<EmailMessage> message(const std::string& gmail_id) {
        auto db = env->session();
        return EmailMessage::find_by_gmail_id(db, account.id, gmail_id);
    }
    // "person name|type" of every link, sorted.
    std::vector<std::string> links() {
        auto db = env->session();
        std::vector<std::string> out;
        // Each entry has three parts, such as "Ann|m1|from", with the Gmail id between name and
        // type. The ORDER BY lets tests compare whole vectors, so an unexpected extra link fails
        // them as surely as a lost one.
        for (const auto& r :
             db.query("SELECT p.full_name, m.gmail_message_id, l.link_type FROM email_person_links l "
                      "JOIN persons p ON p.id = l.person_id JOIN email_messages m ON m.id = l.email_message_id "
                      "ORDER BY p.full_name, m.gmail_message_id, l.link_type"))
            out.push_back(r.get<std::string>(0) + "|" + r.get<std::string>(1) + "|" + r.get<std::string>(2));
        return out;
    }
    // Leaves the thread id, date and attachments to the caller. With the default labels the
    // message is stored as unread and in the inbox.
    FakeGmailMessage mail(const std::string& id, std::vector<std::pair<std::string, std::string>> headers,
                          std::vector<std::string> labels = {"INBOX", "UNREAD"}) {
        FakeGmailMessage m;
        m.id = id;
        m.headers = std::move(headers);
        m.labels = std::move(labels);
        m.snippet = "About " + id;
        return m;
    }

    static constexpr const char* kMe = "me@example.com";
    std::unique_ptr<qv::testing::GoogleEnv> env;
    GoogleAccount account;
};
QV_BOTH_DATABASES(GmailSync);

// Follows one mailbox through a full run and then an incremental one. The stored history id
// connects the two: the first run saves it and the second hands it back to Google.
TEST_P(GmailSync, FullThenIncremental) {
    auto m1 = mail("m1", {{"From", "Ann <ann@example.com>"}, {"To", kMe}, {"Subject", "Hello"}});
    // Milliseconds since the epoch: 1700000000000 / 1000 = 1700000000 seconds, which is 2023-11-14
    // 22:13:20 UTC, the text expected below.
    m1.internal_date_ms = 1700000000000;
    m1.attachments = {"a.pdf", "b.png"};
    env->google.add_message(kMe, m1);
    // The second number is where the ids start, so this adds m2 and m3 beside m1 and the full run
    // has three messages to store.
    env->google.add_messages(kMe, 2, 2);

    auto r = full();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.messages_synced, 3);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.history_id, env->google.current_history_id(kMe));
    auto st = state();
    EXPECT_EQ(st.sync_status, Status::IDLE);
    EXPECT_EQ(st.last_history_id, env->google.current_history_id(kMe));
    EXPECT_TRUE(st.last_full_sync_at);
    EXPECT_EQ(st.messages_synced, 3);

    auto stored = message("m1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->subject, "Hello");
    EXPECT_EQ(stored->from_email, "ann@example.com");
    EXPECT_EQ(stored->from_name, "Ann");
    EXPECT_EQ(db::format_timestamp(*stored->internal_date), "2023-11-14 22:13:20.000000");
    EXPECT_EQ(stored->received_at, stored->internal_date);
    EXPECT_EQ(stored->attachment_count, 2);
    EXPECT_FALSE(stored->is_read);
    EXPECT_EQ(stored->labels->dump(), json::array({"INBOX", "UNREAD"}).dump());
    // (compared as plain JSON: PostgreSQL keeps an object's keys in its own order)
    EXPECT_EQ(json::parse(stored->to_emails->dump()), json::parse(R"([{"email": "me@example.com", "name": null}])"));
    // Copied out because `stored` is assigned again after the incremental run.
    const auto first_synced = stored->synced_at;

    // New mail, m1 read and starred, m2 moved out of the inbox.
    env->google.add_messages(kMe, 2, 4);
    env->google.change_labels(kMe, "m1", {"STARRED"}, {"UNREAD"});
    env->google.change_labels(kMe, "m2", {}, {"INBOX"});
    // Clearing the log makes the profile count and the front() lookup below speak of the
    // incremental run alone.
    env->google.service().clear_log();
    r = incremental();
    EXPECT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors[0]);
    // Just the new m4 and m5 count; the label changes of m1 and m2 are applied without adding to
    // the number.
    EXPECT_EQ(r.messages_synced, 2);
    EXPECT_EQ(r.history_id, env->google.current_history_id(kMe));
    // A full run reads the profile, so a count of zero proves that this run didn't fall back to
    // one.
    EXPECT_EQ(env->google.service().count("GET", "/gmail/v1/users/me/profile"), 0u);
    // `st` still holds the state read before this run, so the request must start at the id the
    // full run saved. Reloading `st` earlier would compare with the new id instead.
    EXPECT_EQ(env->google.service().requests("GET", "/gmail/v1/users/me/history").front().param("startHistoryId"),
              std::to_string(st.last_history_id.value()));
    stored = message("m1");
    EXPECT_TRUE(stored->is_read);
    EXPECT_TRUE(stored->is_starred);
    EXPECT_EQ(stored->synced_at, first_synced);  // a label change leaves the sync time
    EXPECT_FALSE(message("m2")->is_inbox());
    EXPECT_TRUE(message("m5"));
    st = state();
    EXPECT_EQ(st.sync_status, Status::IDLE);
    EXPECT_TRUE(st.last_incremental_sync_at);
    // messages_synced adds up over the runs (3 + 2 = 5), while last_sync_message_count holds the
    // latest run's 2.
    EXPECT_EQ(st.messages_synced, 5);
    EXPECT_EQ(st.last_sync_message_count, 2);
}

// When Google no longer knows the stored history id, incremental_sync() does a full run itself and
// reports success, so the caller needs no second call and the state keeps no error.
TEST_P(GmailSync, HistoryGoneTurnsIntoAFullSyncInTheSameCall) {
    env->google.add_messages(kMe, 2);
    ASSERT_TRUE(full().success);
    env->google.add_messages(kMe, 2, 3);
    env->google.expire_history(kMe);
    env->google.service().clear_log();

    auto r = incremental();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.messages_synced, 4);  // the full run stores the two old ones again
    // The one profile read is the sign that a full run took place.
    EXPECT_EQ(env->google.service().count("GET", "/gmail/v1/users/me/profile"), 1u);
    auto st = state();
    EXPECT_EQ(st.sync_status, Status::IDLE);
    EXPECT_FALSE(st.error_message);
    EXPECT_EQ(st.last_history_id, env->google.current_history_id(kMe));
    // Four rows after six stores: the two old messages were updated in place, not inserted again.
    EXPECT_EQ(env->count("email_messages"), 4);
    // The next run goes on from the new history id.
    EXPECT_TRUE(incremental().success);
    // The log wasn't cleared since the fallback, so a count still at 1 means that the latest run
    // read no profile.
    EXPECT_EQ(env->google.service().count("GET", "/gmail/v1/users/me/profile"), 1u);
}

// A run that breaks midway must leave neither messages nor a history id behind. Otherwise a later
// incremental run would start from a point whose mail was never stored.
TEST_P(GmailSync, AFailedRunStoresNothing) {
    env->google.add_messages(kMe, 310);
    env->google.break_connection_after(300);
    auto r = full();
    EXPECT_FALSE(r.success);
    // The result counts the 300 messages handled before the break although none of them is kept,
    // so this number says nothing about rows in the table.
    EXPECT_EQ(r.messages_synced, 300);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_NE(r.errors[0].find("Google unreachable"), std::string::npos) << r.errors[0];
    EXPECT_FALSE(r.history_id);
    EXPECT_EQ(env->count("email_messages"), 0);
    auto st = state();
    EXPECT_EQ(st.sync_status, Status::ERROR);
    EXPECT_EQ(st.error_message, r.errors[0]);
    EXPECT_FALSE(st.last_history_id);
    // Follows from the absent history id: without a starting point an incremental run isn't
    // possible.
    EXPECT_TRUE(st.needs_full_sync());

    // The next run is a full one again (incremental asked for, profile read).
    env->google.break_connection_after(-1);
    env->google.service().clear_log();
    r = incremental();
    EXPECT_TRUE(r.success);
    // Keeps the expectation right for either size of the cap: with a cap of 200 it would be 200,
    // with one of 500 it is 310.
    EXPECT_EQ(r.messages_synced, 310 > FULL_SYNC_CAP ? FULL_SYNC_CAP : 310);
    EXPECT_EQ(env->google.service().count("GET", "/gmail/v1/users/me/profile"), 1u);
    EXPECT_EQ(state().sync_status, Status::IDLE);

    // A failed incremental run keeps the point it started from.
    const auto before = state().last_history_id;
    // Starts at m400, clear of m1 to m310 which are already stored.
    env->google.add_messages(kMe, 1, 400);
    // A single 503 answer is enough to end the run as a failure.
    env->google.service().fail_next(1, qv::testing::FakeService::json({{"error", "busy"}}, 503));
    r = incremental();
    EXPECT_FALSE(r.success);
    // Keeping the old id lets the next run ask for the same changes again, so m400 isn't passed
    // over.
    EXPECT_EQ(state().last_history_id, before);
    EXPECT_EQ(state().sync_status, Status::ERROR);
}

// One message that can't be stored doesn't fail the run. How it is reported depends on the kind of
// run and on the cause.
TEST_P(GmailSync, MessagesGoogleRefusesOrThatLackAThread) {
    env->google.add_messages(kMe, 3);
    auto broken = mail("nothread", {{"From", "x@example.com"}});
    // A message without a thread id is dropped with no entry in `errors`, unlike m2, whose refusal
    // is listed.
    broken.omit_thread_id = true;
    env->google.add_message(kMe, broken);
    env->google.fail_message("m2", 500);

    auto r = full();
    EXPECT_TRUE(r.success);
    // Of the four messages m1 and m3 are stored; m2 is refused and "nothread" is dropped.
    EXPECT_EQ(r.messages_synced, 2);
    // Compares the whole list, which also proves that "nothread" added no line. The run still
    // counts as a success with an error in it.
    EXPECT_EQ(r.errors, (std::vector<std::string>{"Error fetching message m2: Google API error 500: Backend Error"}));
    EXPECT_FALSE(message("m2"));
    EXPECT_FALSE(message("nothread"));

    // In an incremental run a refused message is skipped without a word.
    env->google.add_messages(kMe, 2, 10);
    // Leaves m11 as the one new message this run can store.
    env->google.fail_message("m10", 404);
    r = incremental();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.messages_synced, 1);
    EXPECT_TRUE(r.errors.empty());
    // A label change of a message never stored is ignored.
    env->google.record_foreign_label_change(kMe, "elsewhere", {"INBOX"});
    r = incremental();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.messages_synced, 0);
    EXPECT_FALSE(message("elsewhere"));
}

TEST_P(GmailSync, AMessageListedTwiceIsStoredOnceAndCountedTwice) {
    env->google.add_messages(kMe, 2);
    // Replaces the list answer with a fixed page that names m1 twice. It carries no nextPageToken,
    // so it is also the last page.
    env->google.service().on(
        "GET", "/gmail/v1/users/me/messages",
        qv::testing::FakeService::json({{"messages", json::array({{{"id", "m1"}, {"threadId", "t-m1"}},
                                                                  {{"id", "m2"}, {"threadId", "t-m2"}},
                                                                  {{"id", "m1"}, {"threadId", "t-m1"}}})}}));
    const auto ann = env->add_person("Ann", {"sender1@example.com"});
    (void)ann;
    auto r = full();
    EXPECT_TRUE(r.success);
    // Counts the listed entries (3), while the table below holds one row per Gmail id (2).
    EXPECT_EQ(r.messages_synced, 3);
    EXPECT_EQ(env->count("email_messages"), 2);
    EXPECT_EQ(links(), (std::vector<std::string>{"Ann|m1|from"}));
}

// A link is unique per person, message and header type. Ann's two addresses in To give one link,
// while Bob in both From and Cc gets two. Cyd's Bcc entry in m1 gives none.
TEST_P(GmailSync, LinksPersonsByAddressOncePerWay) {
    env->add_person("Ann", {"ann@example.com", "ann.private@example.org"});
    env->add_person("Bob", {"Bob@Example.com"});
    env->add_person("Cyd", {"cyd@example.com"});
    // Stored with a capital O-umlaut in UTF-8 and written with a small one in the Cc header, so
    // the match has to fold case beyond ASCII.
    env->add_person("J\xC3\xB6rg", {"J\xC3\x96RG@example.de"});
    env->google.add_message(
        kMe, mail("m1", {{"From", "\"Bob B.\" <bob@example.com>"},
                         {"To", "ann@example.com, Ann Private <ANN.private@example.org>, " + std::string(kMe)},
                         {"Cc", "bob@EXAMPLE.com, j\xC3\xB6rg@example.de"},
                         {"Bcc", "cyd@example.com"}}));
    // No person has the sender's address, so m2 is linked to Cyd alone, through To.
    env->google.add_message(kMe, mail("m2", {{"From", "nobody@example.net"}, {"To", "cyd@example.com"}}));

    ASSERT_TRUE(full().success);
    const std::vector<std::string> expected = {"Ann|m1|to", "Bob|m1|cc", "Bob|m1|from", "Cyd|m2|to",
                                               "J\xC3\xB6rg|m1|cc"};
    EXPECT_EQ(links(), expected);
    // A second full run updates the messages and makes no second link.
    env->google.change_labels(kMe, "m1", {}, {"UNREAD"});
    ASSERT_TRUE(full().success);
    EXPECT_EQ(links(), expected);
    EXPECT_TRUE(message("m1")->is_read);
    // Deleting a person takes its links only.
    {
        auto db = env->session();
        // Plain SQL goes past the model code, so Bob's links have to be removed by the database's
        // own rules. The commit is needed because links() reads through another session.
        db.exec("DELETE FROM persons WHERE full_name = 'Bob'");
        db.commit();
    }
    EXPECT_EQ(links(), (std::vector<std::string>{"Ann|m1|to", "Cyd|m2|to", "J\xC3\xB6rg|m1|cc"}));
    EXPECT_EQ(env->count("email_messages"), 2);
}

TEST_P(GmailSync, AnExpiredAccessTokenIsRenewedInMemoryOnly) {
    env->google.add_messages(kMe, 1);
    const auto stored_before = account.credentials_encrypted;
    const auto tokens = env->tokens_of(account);
    env->google.expire_access_token(tokens.access_token);
    // This call and the next each build a service from the same stored, expired token, so each
    // renews once. That makes the two token requests counted below.
    EXPECT_TRUE(full().success);
    EXPECT_TRUE(incremental().success);
    auto db = env->session();
    EXPECT_EQ(GoogleAccount::find(db, account.id)->credentials_encrypted, stored_before);
    EXPECT_EQ(env->google.service().count("POST", "/token"), 2u);  // once per service object

    // A renewal Google refuses ends the run as a failure naming the refusal.
    env->google.refuse_refresh(tokens.refresh_token);
    // The stored access token is still the expired one, so this run has to renew as well and meets
    // the refusal.
    auto r = incremental();
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.errors.at(0).find("invalid_grant"), std::string::npos) << r.errors[0];
    EXPECT_EQ(state().sync_status, Status::ERROR);
}

// Mixes full and incremental runs of one account on four threads. None may fail, and the 60
// messages must end up as 60 rows.
TEST_P(GmailSync, OverlappingRunsOfOneAccountTakeTurns) {
    env->google.add_messages(kMe, 60);
    // Sized before the threads start: each one writes its own element, so no lock is needed as
    // long as the vector doesn't grow.
    std::vector<SyncResult> results(4);
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop changes it; 0 and 2 run incrementally, 1 and 3
    // fully. The results may be read only after the joins below.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = i % 2 ? full() : incremental(); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors[0]);
    EXPECT_EQ(env->count("email_messages"), 60);
    EXPECT_EQ(state().sync_status, Status::IDLE);
}

TEST_P(GmailSync, FolderLabelsAndAllAccounts) {
    env->google.add_message(kMe, mail("s1", {{"From", kMe}}, {"SENT"}));
    env->google.add_messages(kMe, 2);
    // The third label has no id to serve as a key and is left out of the map checked below.
    env->google.set_labels(kMe, json::array({{{"id", "INBOX"}, {"name", "INBOX"}},
                                             {{"id", "Label_1"}, {"name", "Clients"}},
                                             {{"name", "no id"}}}));
    // This session and service serve the whole test, unlike the helpers, which make new ones.
    auto db = env->session();
    auto svc = get_gmail_sync_service(env->ctx(), db);
    auto r = svc.sync_folder(account, "SENT");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.messages_synced, 1);
    EXPECT_FALSE(r.history_id);
    EXPECT_TRUE(message("s1")->is_sent);
    EXPECT_FALSE(EmailSyncState::of_account(db, account.id));  // a folder run leaves the state alone
    EXPECT_EQ(svc.get_gmail_labels(account),
              (std::map<std::string, std::string>{{"INBOX", "INBOX"}, {"Label_1", "Clients"}}));

    // Every active account, by address; an inactive one is left out.
    auto other = env->connect("other@example.com");
    // connect() makes the account active, so it has to be switched off by hand to show that it is
    // skipped.
    auto off = env->connect("off@example.com");
    db.exec("UPDATE google_accounts SET is_active = ? WHERE id = ?", {false, off.id});
    db.commit();
    env->google.add_messages("other@example.com", 1, 50);
    auto all = svc.sync_all_accounts();
    ASSERT_EQ(all.size(), 2u);
    // The folder run left no state to go on from, so this is a full run that counts s1 again
    // beside m1 and m2.
    EXPECT_EQ(all.at(kMe).messages_synced, 3);
    EXPECT_EQ(all.at("other@example.com").messages_synced, 1);

    // Labels of an account whose credential cannot be read: an empty map.
    env->google.service().fail_next(5, qv::testing::FakeService::json({}, 500));
    EXPECT_TRUE(svc.get_gmail_labels(other).empty());
}

TEST_P(GmailSync, TheScheduledJobAndItsLogLines) {
    // Has to exist before the task runs, since the checks below read the lines logged from here
    // on.
    core::LogCapture capture;
    {
        auto db = env->session();
        db.exec("UPDATE google_accounts SET is_active = ?", {false});
        db.commit();
    }
    sync_emails_task(env->ctx());
    EXPECT_TRUE(capture.contains("Starting scheduled email sync..."));
    EXPECT_TRUE(capture.contains("No active Google accounts to sync"));
    // With no active account the task ends before it sends anything, a token request included.
    EXPECT_EQ(env->google.service().requests().size(), 0u);

    {
        auto db = env->session();
        db.exec("UPDATE google_accounts SET is_active = ?", {true});
        db.commit();
    }
    env->connect("broken@example.com");
    // Opens a short session to load the account and get at its refresh token. The lambda's result
    // is a temporary that lives until the end of the statement, so dereferencing it here holds.
    env->google.refuse_refresh(env->tokens_of(*[&] {
                                      auto db = env->session();
                                      return GoogleAccount::find_by_email(db, "broken@example.com");
                                  }())
                                   .refresh_token);
    env->google.expire_access_token(env->google.access_tokens().back());
    env->google.add_messages(kMe, 3);
    sync_emails_task(env->ctx());
    EXPECT_TRUE(capture.contains("Synced 3 messages from me@example.com"));
    EXPECT_TRUE(
        capture.contains("Failed to sync broken@example.com: ['invalid_grant: Token has been expired or revoked.']"))
        << capture.text();
    // The total includes the account that failed: its error is logged and the other account is
    // still synced.
    EXPECT_TRUE(capture.contains("Email sync completed for 2 accounts"));

    // On the scheduler: first run at once, stopped with the scheduler.
    start_scheduler(env->ctx());
    EXPECT_TRUE(capture.contains("Email sync scheduler started (interval: 15 minutes)"));
    auto& scheduler = env->ctx().scheduler();
    // Blocks until the job has run once; the task isn't called directly here, so the run has to be
    // waited for.
    ASSERT_TRUE(scheduler.wait_for_runs(EMAIL_SYNC_JOB, 1));
    EXPECT_EQ(scheduler.status(EMAIL_SYNC_JOB)->interval, std::chrono::minutes(15));
    stop_scheduler(env->ctx());
    EXPECT_TRUE(capture.contains("Email sync scheduler stopped"));
    EXPECT_FALSE(scheduler.has_job(EMAIL_SYNC_JOB));
}

}  // namespace
}  // namespace qv::services::google
