// The inbox's search structures on SQLite built over messages stored before
// them: the label rows, the counts, the folder rows and the search index come
// from the rows.
#include "services/google/email_inbox.hpp"

#include <gtest/gtest.h>

#include "app/application.hpp"
#include "models/email_cache.hpp"
#include "support/test_env.hpp"

namespace qv::services::google {
namespace {

// The schema on a fresh SQLite file and one Google account; its id.
db::Uuid install_with_account(db::Session& db) {
    // Has to come before the insert, which needs the google_accounts table.
    app::prepare_schema(db);
    const auto account = db::Uuid::new_v4();
    // Left to the caller's commit, which both tests make once their messages are added.
    db.exec("INSERT INTO google_accounts (id, email, credentials_encrypted) VALUES (?, ?, ?)",
            {account, std::string("me@example.com"), std::string("x")});
    return account;
}

TEST(InboxIndexes, BuiltOverMessagesStoredBefore) {
    qv::testing::TestDatabase database(db::Backend::sqlite);
    auto db = database.session();
    const auto account = install_with_account(db);
    // Messages 0 and 1 are unread in the inbox, message 2 is read and sent, and only message 1 has
    // "invoice" in its subject. That gives the 2 unread, the single search hit and the one sent
    // message expected below.
    for (int i = 0; i < 3; ++i) {
        models::EmailMessage m;
        m.google_account_id = account;
        m.gmail_message_id = "m" + std::to_string(i);
        m.gmail_thread_id = "t" + std::to_string(i);
        m.subject = i == 1 ? "Quarterly invoice" : "Lunch";
        m.labels = i == 2 ? db::Json::array({"SENT"}) : db::Json::array({"INBOX", "UNREAD"});
        m.is_read = i == 2;
        // Days 1 to 3 of March, so a higher i is a newer message. The fixed "0" in front of the
        // day works only while i stays below 9.
        m.internal_date = db::parse_timestamp("2025-03-0" + std::to_string(i + 1) + " 10:00:00");
        m.insert(db);
    }
    db.commit();
    // As a database of the release before the inbox would hold them: no label rows, counts nor index.
    db.exec("DROP TABLE email_search");
    // These tables are emptied but stay in place, unlike email_search, which is dropped whole and
    // has to be created again.
    db.exec("DELETE FROM email_message_labels");
    db.exec("DELETE FROM email_label_counts");
    db.exec("DELETE FROM email_message_folders");
    db.commit();
    // Zero although two unread messages are stored: the count comes from the derived rows, so the
    // 2 after the next call can only be the work of the rebuild.
    EXPECT_EQ(unread_inbox_count(db), 0);

    models::finish_email_schema(db);
    EXPECT_EQ(unread_inbox_count(db), 2);
    InboxFilter f;
    f.q = "invoice";
    auto page = list_emails(db, f);
    ASSERT_EQ(page.emails.size(), 1u);
    EXPECT_EQ(page.emails[0].gmail_message_id, "m1");
    EXPECT_EQ(page.total_count, 1);
    // The filter is reused, so the text has to go first; the sent message is titled "Lunch" and
    // would not match "invoice".
    f.q.clear();
    f.folder = "sent";
    EXPECT_EQ(list_emails(db, f).total_count, 1);
    f.folder = "inbox";
    page = list_emails(db, f);
    ASSERT_EQ(page.emails.size(), 2u);
    EXPECT_EQ(page.emails[0].gmail_message_id, "m1");  // newest first
}

// A file of the release before the folder rows: the upgrade adds the table
// and fills it from the stored messages, and the search reads it.
TEST(InboxIndexes, FolderRowsFilledByTheUpgrade) {
    qv::testing::TestDatabase database(db::Backend::sqlite);
    auto db = database.session();
    const auto account = install_with_account(db);
    // The labels of the third message are an object instead of an array: it belongs to neither
    // inbox nor sent, yet must still turn up under "all".
    const std::vector<std::pair<std::string, db::Json>> stored{
        {"Invoice one", db::Json::array({"INBOX", "UNREAD"})},
        {"Invoice two", db::Json::array({"SENT"})},
        {"Invoice three", db::Json::object()},
    };
    for (std::size_t i = 0; i < stored.size(); ++i) {
        models::EmailMessage m;
        m.google_account_id = account;
        m.gmail_message_id = "m" + std::to_string(i);
        m.gmail_thread_id = "t" + std::to_string(i);
        m.subject = stored[i].first;
        m.labels = stored[i].second;
        // Only m0 is unread, which is why the unread search finds it in the inbox and nothing in
        // sent.
        m.is_read = i != 0;
        m.internal_date = db::parse_timestamp("2025-03-0" + std::to_string(i + 1) + " 10:00:00");
        m.insert(db);
    }
    db.commit();
    // The names are read from the schema, so the test does not depend on how many triggers there
    // are. Each is joined into the statement because a bound parameter cannot stand for an
    // identifier.
    for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                  "'trg_email_messages_folders_%'"))
        db.exec("DROP TRIGGER " + r.get<std::string>(0));
    db.exec("DROP TABLE email_message_folders");
    // Without its record, version 212 counts as not yet applied, so the next prepare_schema runs
    // it and brings the table back.
    db.exec("DELETE FROM schema_migrations WHERE version = 212");
    db.commit();

    app::prepare_schema(db);
    // Joined on both rowid and id, so a folder row that carries the wrong one of the two is not
    // counted; 3 is the number of stored messages.
    EXPECT_EQ(db.scalar<long long>("SELECT COUNT(*) FROM email_message_folders f JOIN email_messages m ON m.rowid = "
                                   "f.message_rowid AND m.id = f.email_message_id"),
              3);
    // The upgraded schema must not contain an index of this name.
    EXPECT_EQ(db.scalar<long long>("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                                   "'idx_email_message_labels_search'"),
              0);
    InboxFilter f;
    f.q = "invoice";
    struct Case {
        std::string folder;
        bool unread_only;
        std::vector<std::string> ids;
    };
    // All three subjects contain "invoice" and the text stays set throughout, so only folder and
    // unread flag narrow the result. The ids are compared in order, newest first.
    for (const auto& c : std::vector<Case>{{"inbox", false, {"m0"}},
                                           {"inbox", true, {"m0"}},
                                           {"sent", false, {"m1"}},
                                           {"sent", true, {}},
                                           {"all", false, {"m2", "m1", "m0"}}}) {
        f.folder = c.folder;
        f.unread_only = c.unread_only;
        const auto page = list_emails(db, f);
        std::vector<std::string> ids;
        for (const auto& m : page.emails) ids.push_back(m.gmail_message_id);
        EXPECT_EQ(ids, c.ids) << c.folder << (c.unread_only ? " unread" : "");
        EXPECT_EQ(page.total_count, static_cast<long long>(c.ids.size())) << c.folder;
    }
}

}  // namespace
}  // namespace qv::services::google
