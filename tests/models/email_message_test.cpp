/*
 * Checks how synced mail behaves in memory and in the tables. The first two tests work on plain
 * objects: a sync state that is led through several runs, and a message whose sender, labels and
 * recipients may be missing. The store tests run on both databases through one session per test,
 * and their helpers insert without committing. A test therefore commits the rows it still needs
 * before it provokes an error, and rolls back afterwards to go on.
 */
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "models/email_message.hpp"
#include "models/google_account.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::models;
using Status = core::SyncStatus;

namespace {

// Dereferences the parsed value unchecked, so it takes only text that parse_timestamp can read.
db::Timestamp at(const char* text) { return *db::parse_timestamp(text); }

// One state passes through four runs, and each step builds on the values left by the one before,
// so the blocks cannot be reordered.
TEST(EmailSyncState, Transitions) {
    EmailSyncState st;
    EXPECT_TRUE(st.needs_full_sync());
    EXPECT_FALSE(st.last_sync_at());

    st.start_sync();
    EXPECT_TRUE(st.is_syncing());
    st.complete_sync(0, 5, true, at("2026-01-01 10:00:00"));  // no history id: still due for a full sync
    EXPECT_EQ(st.sync_status, Status::IDLE);
    EXPECT_FALSE(st.last_history_id);
    EXPECT_TRUE(st.needs_full_sync());
    EXPECT_EQ(st.messages_synced, 5);

    st.start_sync();
    st.complete_sync(120, 7, true, at("2026-01-01 11:00:00"));
    EXPECT_EQ(st.last_history_id, 120);
    EXPECT_FALSE(st.needs_full_sync());
    // messages_synced is a running total, 5 + 7 = 12, while last_sync_message_count holds the
    // latest run alone.
    EXPECT_EQ(st.messages_synced, 12);
    EXPECT_EQ(st.last_sync_message_count, 7);

    st.start_sync();
    st.fail_sync("Google API error 500: Backend Error");
    EXPECT_TRUE(st.has_error());
    EXPECT_EQ(st.error_message, "Google API error 500: Backend Error");
    EXPECT_EQ(st.last_history_id, 120);  // a failure keeps the point to continue from
    EXPECT_EQ(st.messages_synced, 12);

    st.start_sync();
    EXPECT_FALSE(st.error_message);  // a start clears the error
    // Neither a new history id nor a full run: 120 is kept as the point to continue from, and
    // last_full_sync_at stays at 11:00 while last_sync_at() moves to 12:00.
    st.complete_sync(std::nullopt, 1, false, at("2026-01-01 12:00:00"));
    EXPECT_EQ(st.last_history_id, 120);
    EXPECT_EQ(st.last_sync_at(), at("2026-01-01 12:00:00"));  // the later of the two
    EXPECT_EQ(st.last_full_sync_at, at("2026-01-01 11:00:00"));

    EmailSyncState never;
    never.last_history_id = 5;  // a history id without a first sync still asks for a full one
    EXPECT_TRUE(never.needs_full_sync());
}

TEST(EmailMessage, DisplayProperties) {
    EmailMessage m;
    m.gmail_thread_id = "18c1f";
    EXPECT_EQ(m.gmail_web_url(), "https://mail.google.com/mail/u/0/#inbox/18c1f");
    EXPECT_EQ(m.display_from(), "Unknown");
    m.from_email = "a@example.com";
    EXPECT_EQ(m.display_from(), "a@example.com");
    // An empty name counts as missing, so the address is shown, just as with a null name.
    m.from_name = "";
    EXPECT_EQ(m.display_from(), "a@example.com");
    m.from_name = "Ann";
    EXPECT_EQ(m.display_from(), "Ann");

    m.labels = std::nullopt;  // a null label list is neither inbox nor unread
    EXPECT_FALSE(m.is_inbox());
    EXPECT_FALSE(m.is_unread());
    m.labels = db::Json::array({"INBOX", "UNREAD"});
    EXPECT_TRUE(m.is_inbox());
    EXPECT_TRUE(m.is_unread());

    // Covers the shapes an entry can have: objects and plain strings give an address, while an
    // empty address and a number are passed over.
    m.to_emails = db::Json::parse(R"([{"email": "x@ex.com", "name": null}, {"email": ""}, "plain@ex.com", 7])");
    m.cc_emails = db::Json::parse(R"([{"email": "x@ex.com"}])");
    m.bcc_emails = std::nullopt;
    EXPECT_EQ(m.all_recipients(), (std::vector<std::string>{"x@ex.com", "plain@ex.com", "x@ex.com"}));
}

// Holds the session in an optional that stays empty when the test is skipped, since SetUp returns
// before filling it.
class GoogleStore : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        if (IsSkipped()) return;
        s.emplace(database->session());
        app::prepare_schema(*s);
    }
    GoogleAccount account(const std::string& email) {
        GoogleAccount a;
        a.email = email;
        a.credentials_encrypted = "x";
        a.insert(*s);
        return a;
    }
    db::Uuid person() {
        auto id = db::Uuid::new_v4();
        s->exec("INSERT INTO persons (id, full_name) VALUES (?, ?)", {id, "P " + id.str()});
        return id;
    }
    // The Gmail id must be unique within an account, not across accounts: two accounts may both
    // hold "m1".
    EmailMessage message(const GoogleAccount& a, const std::string& id) {
        EmailMessage m;
        m.google_account_id = a.id;
        m.gmail_message_id = id;
        m.gmail_thread_id = "t" + id;
        m.insert(*s);
        return m;
    }
    // A placeholder cannot stand for a table name, so the name is joined into the statement.
    long long count(const char* table) { return s->scalar<long long>(std::string("SELECT COUNT(*) FROM ") + table); }
    std::optional<db::Session> s;
};
QV_BOTH_DATABASES(GoogleStore);

TEST_P(GoogleStore, DeletingAnAccountDeletesWhatItOwnsOnly) {
    auto a = account("a@example.com"), b = account("b@example.com");
    const auto p = person();
    // Both accounts get the same message id and the same person, so the single rows left after the
    // removal must belong to b.
    for (const auto* acc : {&a, &b}) {
        auto m = message(*acc, "m1");
        EmailPersonLink{{}, m.id, p, core::EmailLinkType::FROM}.insert(*s);
        EmailSyncState st;
        st.google_account_id = acc->id;
        st.insert(*s);
    }
    s->commit();
    ASSERT_TRUE(GoogleAccount::remove(*s, a.id));
    s->commit();
    EXPECT_EQ(count("google_accounts"), 1);
    EXPECT_EQ(count("email_messages"), 1);
    EXPECT_EQ(count("email_person_links"), 1);
    EXPECT_EQ(count("email_sync_state"), 1);
    EXPECT_TRUE(EmailSyncState::of_account(*s, b.id));
    // The person was linked to mail of both accounts and is not owned by either, so the row
    // remains.
    EXPECT_EQ(count("persons"), 1);

    // Deleting a person takes only that person's links.
    s->exec("DELETE FROM persons WHERE id = ?", {p});
    s->commit();
    EXPECT_EQ(count("email_person_links"), 0);
    EXPECT_EQ(count("email_messages"), 1);
}

TEST_P(GoogleStore, OneRowPerAddressMessageAndState) {
    auto a = account("a@example.com");
    // Committed first, because the rollback after the expected error would otherwise take this
    // account away too.
    s->commit();
    EXPECT_THROW(account("a@example.com"), db::DatabaseError);
    // Clears the failed transaction before the next insert; some databases refuse further
    // statements until that is done.
    s->rollback();
    message(a, "m1");
    s->commit();
    EXPECT_THROW(message(a, "m1"), db::DatabaseError);
    s->rollback();
    EmailSyncState st;
    st.google_account_id = a.id;
    st.insert(*s);
    s->commit();
    EmailSyncState again;
    again.google_account_id = a.id;
    // The second state differs in its id but names the same account, and that alone is refused.
    EXPECT_THROW(again.insert(*s), db::DatabaseError);
    s->rollback();

    // A row written by the database's defaults alone reads back with them.
    auto b = account("b@example.com");
    const auto id = db::Uuid::new_v4();
    s->exec("INSERT INTO email_messages (id, google_account_id, gmail_message_id, gmail_thread_id) VALUES (?, ?, ?, ?)",
            {id, b.id, "x", "tx"});
    s->exec("INSERT INTO email_sync_state (id, google_account_id) VALUES (?, ?)", {db::Uuid::new_v4(), b.id});
    s->commit();
    auto m = EmailMessage::find(*s, id);
    ASSERT_TRUE(m);
    // The column default is an empty list, not the null list that the display test handles
    // separately.
    EXPECT_EQ(m->labels, db::Json::array());
    EXPECT_EQ(m->to_emails, db::Json::array());
    EXPECT_FALSE(m->is_read);
    EXPECT_EQ(m->attachment_count, 0);
    auto state = EmailSyncState::of_account(*s, b.id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->sync_status, Status::NEVER_SYNCED);
    EXPECT_TRUE(state->needs_full_sync());
    auto acc = GoogleAccount::find_by_email(*s, "b@example.com");
    ASSERT_TRUE(acc);
    EXPECT_TRUE(acc->is_active);
    EXPECT_TRUE(acc->scopes.empty());
    EXPECT_EQ(acc->describe(), "<GoogleAccount(email=b@example.com, active=true)>");
}

}  // namespace
