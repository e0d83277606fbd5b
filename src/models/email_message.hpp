#pragma once
// The Gmail message store: the metadata of each synchronised message (never
// its body or attachments), the links of each message to the persons whose
// addresses it carries, and one synchronisation state per account. Messages
// and the state go with their account, links with their message or person
// (ON DELETE CASCADE).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/record.hpp"

namespace qv::models {

struct EmailMessage {
    db::Uuid id{};
    db::Uuid google_account_id{};
    std::string gmail_message_id{};
    std::string gmail_thread_id{};
    std::optional<std::string> subject{};
    std::optional<std::string> snippet{};
    std::optional<std::string> from_email{};  // lower case
    std::optional<std::string> from_name{};
    // Lists of {"email", "name"} (address lower case, name or null).
    std::optional<db::Json> to_emails = db::Json::array();
    std::optional<db::Json> cc_emails = db::Json::array();
    std::optional<db::Json> bcc_emails = db::Json::array();
    bool is_read = false;
    bool is_starred = false;
    bool is_draft = false;
    bool is_sent = false;
    std::optional<db::Json> labels = db::Json::array();  // Gmail label ids
    std::optional<db::Timestamp> internal_date{};
    std::optional<db::Timestamp> received_at{};
    bool has_attachments = false;
    long long attachment_count = 0;
    std::optional<long long> history_id{};
    db::Timestamp synced_at{};
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM email_messages t";
    static EmailMessage from_row(const db::Row& r);

    // The thread in the Gmail web interface (first signed-in account).
    std::string gmail_web_url() const;
    bool is_inbox() const;   // "INBOX" among the labels
    bool is_unread() const;  // "UNREAD" among the labels
    // To, then Cc, then Bcc addresses: objects with a non-empty "email", or plain texts.
    std::vector<std::string> all_recipients() const;
    // The sender's name, else address, else "Unknown".
    std::string display_from() const;
    std::string describe() const;

    static std::optional<EmailMessage> find(db::Session& db, const db::Uuid& id);
    static std::optional<EmailMessage> find_by_gmail_id(db::Session& db, const db::Uuid& account_id,
                                                        std::string_view gmail_message_id);
    void insert(db::Session& db);
    bool update(db::Session& db);
};
extern const db::Record<EmailMessage> email_messages_table;

struct EmailPersonLink {
    db::Uuid id{};
    db::Uuid email_message_id{};
    db::Uuid person_id{};
    core::EnumOrText<core::EmailLinkType> link_type{core::EmailLinkType::FROM};
    core::EnumOrText<core::EmailLinkSource> linked_by{core::EmailLinkSource::AUTO};
    db::Timestamp linked_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM email_person_links t";
    static EmailPersonLink from_row(const db::Row& r);

    bool is_sender() const { return link_type == core::EmailLinkType::FROM; }
    bool is_recipient() const;  // to, cc or bcc
    std::string describe() const;

    static std::optional<EmailPersonLink> find(db::Session& db, const db::Uuid& id);
    // The links of one message, oldest first.
    static std::vector<EmailPersonLink> of_message(db::Session& db, const db::Uuid& message_id);
    void insert(db::Session& db);
    bool update(db::Session& db);
};
extern const db::Record<EmailPersonLink> email_person_links_table;

struct EmailSyncState {
    db::Uuid id{};
    db::Uuid google_account_id{};
    std::optional<long long> last_history_id{};
    std::optional<db::Timestamp> last_full_sync_at{};
    std::optional<db::Timestamp> last_incremental_sync_at{};
    core::EnumOrText<core::SyncStatus> sync_status{core::SyncStatus::NEVER_SYNCED};
    std::optional<std::string> error_message{};
    long long messages_synced = 0;          // running total of all successful syncs
    long long last_sync_message_count = 0;  // saved by the last successful sync
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM email_sync_state t";
    static EmailSyncState from_row(const db::Row& r);

    // Never synced, or no history id to continue from.
    bool needs_full_sync() const;
    bool is_syncing() const { return sync_status == core::SyncStatus::SYNCING; }
    bool has_error() const { return sync_status == core::SyncStatus::ERROR; }
    // The later of the two sync times, whichever is set, or nullopt.
    std::optional<db::Timestamp> last_sync_at() const;
    std::string describe() const;

    // State changes; none of them writes or commits.
    void start_sync();
    // "idle", counts added, the history id kept unless given (and not 0), the
    // full or incremental time set to `now`.
    void complete_sync(std::optional<long long> history_id, long long count, bool is_full_sync, db::Timestamp now);
    void fail_sync(std::string error);

    static std::optional<EmailSyncState> find(db::Session& db, const db::Uuid& id);
    static std::optional<EmailSyncState> of_account(db::Session& db, const db::Uuid& account_id);
    void insert(db::Session& db);
    bool update(db::Session& db);
};
extern const db::Record<EmailSyncState> email_sync_state_table;

}  // namespace qv::models
