/*
 * Maps stored mail, its links to persons and each account's synchronisation progress between C++
 * structs and database rows. The three table objects pair struct members with columns, and
 * from_row, insert and update all go through them, so a new member is neither loaded nor saved
 * until it is listed there. Lookups add a WHERE clause to select_sql, bind their values as
 * parameters and turn the result back into structs. The questions about labels, recipients and
 * sync times work only on what is already loaded. A sync run calls start_sync, then complete_sync
 * or fail_sync, and the caller stores each change with update.
 */
#include "models/email_message.hpp"

#include <algorithm>

#include "db/statements.hpp"
#include "models/person_records.hpp"

namespace qv::models {

using db::field;
using db::OnDelete;

// A message is identified by account and Gmail id together, so two accounts may each hold a
// message with the same Gmail id. find_by_gmail_id relies on that unique pair to match one row at
// most. The nullable members are std::optional in the struct, while those marked not_null are
// plain values.
const db::Record<EmailMessage> email_messages_table{
    "email_messages",
    {
        field("id", &EmailMessage::id, db::GUID).primary_key().default_new_uuid(),
        field("google_account_id", &EmailMessage::google_account_id, db::GUID)
            .not_null()
            .references("google_accounts", "id", OnDelete::Cascade),
        field("gmail_message_id", &EmailMessage::gmail_message_id, db::String(255)).not_null(),
        field("gmail_thread_id", &EmailMessage::gmail_thread_id, db::String(255)).not_null(),
        field("subject", &EmailMessage::subject, db::String(1000)),
        field("snippet", &EmailMessage::snippet, db::Text),
        field("from_email", &EmailMessage::from_email, db::String(255)),
        field("from_name", &EmailMessage::from_name, db::String(255)),
        field("to_emails", &EmailMessage::to_emails, db::JSONType).default_json("[]"),
        field("cc_emails", &EmailMessage::cc_emails, db::JSONType).default_json("[]"),
        field("bcc_emails", &EmailMessage::bcc_emails, db::JSONType).default_json("[]"),
        field("is_read", &EmailMessage::is_read, db::Boolean).not_null().default_value(false),
        field("is_starred", &EmailMessage::is_starred, db::Boolean).not_null().default_value(false),
        field("is_draft", &EmailMessage::is_draft, db::Boolean).not_null().default_value(false),
        field("is_sent", &EmailMessage::is_sent, db::Boolean).not_null().default_value(false),
        field("labels", &EmailMessage::labels, db::JSONType).default_json("[]"),
        field("internal_date", &EmailMessage::internal_date, db::TimestampTz),
        field("received_at", &EmailMessage::received_at, db::TimestampTz),
        field("has_attachments", &EmailMessage::has_attachments, db::Boolean).not_null().default_value(false),
        field("attachment_count", &EmailMessage::attachment_count, db::Integer).not_null().default_value(0),
        field("history_id", &EmailMessage::history_id, db::BigInteger),
        field("synced_at", &EmailMessage::synced_at, db::TimestampTz).not_null().default_now(),
        field("created_at", &EmailMessage::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &EmailMessage::updated_at, db::TimestampTz).updated_stamp(),
    },
    {
        db::unique("uq_email_message_account_msg", {"google_account_id", "gmail_message_id"}),
        db::index("idx_email_messages_account", {"google_account_id"}),
        db::index("idx_email_messages_thread", {"gmail_thread_id"}),
        db::index("idx_email_messages_date", {"internal_date DESC"}),
        db::index("idx_email_messages_from", {"from_email"}),
        db::index("idx_email_messages_read", {"is_read"}),
    }};

// Uniqueness covers the message, the person and the link type. A person who is both sender and Cc
// of one message therefore has two links, but a second Cc link for the same pair is refused by the
// database.
const db::Record<EmailPersonLink> email_person_links_table{
    "email_person_links",
    {
        field("id", &EmailPersonLink::id, db::GUID).primary_key().default_new_uuid(),
        field("email_message_id", &EmailPersonLink::email_message_id, db::GUID)
            .not_null()
            .references("email_messages", "id", OnDelete::Cascade),
        field("person_id", &EmailPersonLink::person_id, db::GUID)
            .not_null()
            .references("persons", "id", OnDelete::Cascade),
        field("link_type", &EmailPersonLink::link_type, db::EnumString(50)).not_null(),
        field("linked_by", &EmailPersonLink::linked_by, db::EnumString(50)).not_null().default_value("auto"),
        field("linked_at", &EmailPersonLink::linked_at, db::TimestampTz).created_stamp(),
    },
    {
        db::unique("uq_email_person_link_unique", {"email_message_id", "person_id", "link_type"}),
        db::index("idx_email_person_links_email", {"email_message_id"}),
        db::index("idx_email_person_links_person", {"person_id"}),
    }};

// One row per account is enforced here, and of_account depends on it. last_history_id stays
// nullable because its absence has a meaning: needs_full_sync reads it as nothing to continue
// from.
const db::Record<EmailSyncState> email_sync_state_table{
    "email_sync_state",
    {
        field("id", &EmailSyncState::id, db::GUID).primary_key().default_new_uuid(),
        field("google_account_id", &EmailSyncState::google_account_id, db::GUID)
            .not_null()
            .references("google_accounts", "id", OnDelete::Cascade),
        field("last_history_id", &EmailSyncState::last_history_id, db::BigInteger),
        field("last_full_sync_at", &EmailSyncState::last_full_sync_at, db::TimestampTz),
        field("last_incremental_sync_at", &EmailSyncState::last_incremental_sync_at, db::TimestampTz),
        field("sync_status", &EmailSyncState::sync_status, db::String(50)).not_null().default_value("never_synced"),
        field("error_message", &EmailSyncState::error_message, db::Text),
        field("messages_synced", &EmailSyncState::messages_synced, db::Integer).not_null().default_value(0),
        field("last_sync_message_count", &EmailSyncState::last_sync_message_count, db::Integer)
            .not_null()
            .default_value(0),
        field("created_at", &EmailSyncState::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &EmailSyncState::updated_at, db::TimestampTz).updated_stamp(),
    },
    {db::unique("uq_email_sync_state_account", {"google_account_id"})}};

// ---------------------------------------------------------------- messages

namespace {
// Compares whole label ids, case included, so "inbox" does not match "INBOX". Null or anything
// other than a JSON array counts as having no labels. The is_string test has to stay ahead of
// get_ref, which requires a string element; entries of other types are passed over.
bool has_label(const std::optional<db::Json>& labels, std::string_view label) {
    if (!labels || !labels->is_array()) return false;
    return std::any_of(labels->begin(), labels->end(),
                       [&](const db::Json& l) { return l.is_string() && l.get_ref<const std::string&>() == label; });
}

// Appends to `out` without clearing it, which lets all_recipients gather three lists in one
// vector. Entries that fit neither form are skipped rather than failing the whole list: [{"email":
// "a"}, {"name": "b"}, "c"] adds "a" and "c".
void add_addresses(std::vector<std::string>& out, const std::optional<db::Json>& list) {
    if (!list || !list->is_array()) return;
    for (const auto& e : *list) {
        if (e.is_string()) {
            out.push_back(e.get<std::string>());
        } else if (e.is_object()) {
            auto it = e.find("email");
            // The order of these tests matters: the end iterator must not be dereferenced, and the
            // text can be examined for emptiness only once it is known to be a string. A null or
            // missing "email" drops the entry.
            if (it != e.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                out.push_back(it->get<std::string>());
        }
    }
}
}  // namespace

EmailMessage EmailMessage::from_row(const db::Row& r) { return email_messages_table.from_row(r); }

std::string EmailMessage::gmail_web_url() const { return "https://mail.google.com/mail/u/0/#inbox/" + gmail_thread_id; }
bool EmailMessage::is_inbox() const { return has_label(labels, "INBOX"); }
// Goes by the label list and not by the is_read member. Code that changes one of them on a loaded
// message has to change the other too, or the two answers differ.
bool EmailMessage::is_unread() const { return has_label(labels, "UNREAD"); }

// Duplicates are kept: an address in both To and Cc comes back twice, first at its To position. A
// caller that needs distinct addresses must remove the repeats itself.
std::vector<std::string> EmailMessage::all_recipients() const {
    std::vector<std::string> out;
    add_addresses(out, to_emails);
    add_addresses(out, cc_emails);
    add_addresses(out, bcc_emails);
    return out;
}

// An empty stored name is treated like a missing one, so "" with a known address shows the address
// instead of a blank sender.
std::string EmailMessage::display_from() const {
    if (from_name && !from_name->empty()) return *from_name;
    if (from_email && !from_email->empty()) return *from_email;
    return "Unknown";
}

// A null subject prints the same as an empty one.
std::string EmailMessage::describe() const {
    return "<EmailMessage(gmail_message_id=" + gmail_message_id + ", subject=" + subject.value_or("") + ")>";
}

std::optional<EmailMessage> EmailMessage::find(db::Session& db, const db::Uuid& id) {
    return find_row<EmailMessage>(db, email_messages_table, id);
}

// Both values are needed, since a Gmail id is unique only within its account. nullopt means that
// this account has no such message stored.
std::optional<EmailMessage> EmailMessage::find_by_gmail_id(db::Session& db, const db::Uuid& account_id,
                                                           std::string_view gmail_message_id) {
    auto r = db.query_one(std::string(select_sql) + " WHERE t.google_account_id = ? AND t.gmail_message_id = ?",
                          {account_id, std::string(gmail_message_id)});
    if (!r) return std::nullopt;
    return from_row(*r);
}

void EmailMessage::insert(db::Session& db) {
    // A default-constructed time stands for "not set", so a time chosen by the caller is kept. The
    // value is written into the object as well, which then shows the time that was stored.
    if (synced_at == db::Timestamp{}) synced_at = db::utc_now();
    email_messages_table.insert(db, *this);
}
// synced_at is not refreshed here, unlike in insert; a caller that synchronises a message again
// sets it before calling.
bool EmailMessage::update(db::Session& db) { return email_messages_table.update(db, *this); }

// ---------------------------------------------------------------- person links

EmailPersonLink EmailPersonLink::from_row(const db::Row& r) { return email_person_links_table.from_row(r); }

bool EmailPersonLink::is_recipient() const {
    return link_type == core::EmailLinkType::TO || link_type == core::EmailLinkType::CC ||
           link_type == core::EmailLinkType::BCC;
}

std::string EmailPersonLink::describe() const {
    return "<EmailPersonLink(email=" + email_message_id.str() + ", person=" + person_id.str() +
           ", type=" + link_type.str() + ")>";
}

std::optional<EmailPersonLink> EmailPersonLink::find(db::Session& db, const db::Uuid& id) {
    return find_row<EmailPersonLink>(db, email_person_links_table, id);
}

// Links made at the same moment are ordered by id, so repeated reads give the same sequence. A
// message without links gives an empty vector.
std::vector<EmailPersonLink> EmailPersonLink::of_message(db::Session& db, const db::Uuid& message_id) {
    std::vector<EmailPersonLink> out;
    for (const auto& r :
         db.query(std::string(select_sql) + " WHERE t.email_message_id = ? ORDER BY t.linked_at, t.id", {message_id}))
        out.push_back(from_row(r));
    return out;
}

void EmailPersonLink::insert(db::Session& db) { email_person_links_table.insert(db, *this); }
bool EmailPersonLink::update(db::Session& db) { return email_person_links_table.update(db, *this); }

// ---------------------------------------------------------------- sync state

EmailSyncState EmailSyncState::from_row(const db::Row& r) { return email_sync_state_table.from_row(r); }

// The status alone is not enough. When a first sync fails, the status moves from NEVER_SYNCED
// through SYNCING to ERROR, yet no history id was saved, so the next run must still be full. If an
// incremental run fails with id 500 stored, the answer is false and work can resume from 500.
bool EmailSyncState::needs_full_sync() const {
    return sync_status == core::SyncStatus::NEVER_SYNCED || !last_history_id;
}

std::optional<db::Timestamp> EmailSyncState::last_sync_at() const {
    if (last_full_sync_at && last_incremental_sync_at) return std::max(*last_full_sync_at, *last_incremental_sync_at);
    // At most one time is set by this point. With neither set, the second member is returned and
    // is itself empty.
    return last_full_sync_at ? last_full_sync_at : last_incremental_sync_at;
}

std::string EmailSyncState::describe() const {
    return "<EmailSyncState(account=" + google_account_id.str() + ", status=" + sync_status.str() + ")>";
}

// Clears the message of an earlier failure but leaves the counts, history id and sync times alone,
// so they describe the last success while the new run is going on.
void EmailSyncState::start_sync() {
    sync_status = core::SyncStatus::SYNCING;
    error_message.reset();
}

// `count` is the number from this run, not a new total: with messages_synced at 120, a count of 5
// gives 125 and a last_sync_message_count of 5. Passing the overall total would count earlier
// messages twice. Just one of the two sync times moves, and last_sync_at later compares them.
void EmailSyncState::complete_sync(std::optional<long long> history_id, long long count, bool is_full_sync,
                                   db::Timestamp now) {
    sync_status = core::SyncStatus::IDLE;
    error_message.reset();
    last_sync_message_count = count;
    messages_synced += count;
    // A stored 0 would pass for a usable starting point, because needs_full_sync checks only
    // whether an id is present. Keeping the earlier id lets the next incremental run continue from
    // it.
    if (history_id && *history_id != 0) last_history_id = history_id;
    (is_full_sync ? last_full_sync_at : last_incremental_sync_at) = now;
}

// The history id, counts and sync times are left as they were, so a failed run does not lose the
// position reached by the last successful one.
void EmailSyncState::fail_sync(std::string error) {
    sync_status = core::SyncStatus::ERROR;
    error_message = std::move(error);
}

std::optional<EmailSyncState> EmailSyncState::find(db::Session& db, const db::Uuid& id) {
    return find_row<EmailSyncState>(db, email_sync_state_table, id);
}

// nullopt means that no state row exists for the account, which is different from a stored row
// whose status is NEVER_SYNCED. A caller has to handle both.
std::optional<EmailSyncState> EmailSyncState::of_account(db::Session& db, const db::Uuid& account_id) {
    auto r = db.query_one(std::string(select_sql) + " WHERE t.google_account_id = ?", {account_id});
    if (!r) return std::nullopt;
    return from_row(*r);
}

void EmailSyncState::insert(db::Session& db) { email_sync_state_table.insert(db, *this); }
bool EmailSyncState::update(db::Session& db) { return email_sync_state_table.update(db, *this); }

}  // namespace qv::models
