#pragma once
// Per-person Gmail history and the inbox's search structures.
//
// email_cache: the threads the last live search of a person found, one row
// per person and thread, kept an hour by the routes. email_ignore_list: the
// addresses (with "*" wildcards) and domains whose threads are never shown.
//
// email_message_labels and email_label_counts are kept by triggers from
// email_messages (never written by the program): one row per message and
// label with the message's read state and date, so a folder or label filter
// is an index range in date order, and the number of messages per account,
// label and read state, so totals and the unread count need no scan. On
// SQLite a trigram FTS5 index (email_search) serves the substring search;
// PostgreSQL has a pg_trgm index for it.
//
// email_message_folders, kept by triggers as well: one narrow row per message
// with what the list filters and orders by (its standard folders as flags,
// read state, date, account). On SQLite it is keyed by the message's rowid,
// the search index's key, so the search's matches (which come in rowid order)
// reach it by a forward walk through a table a fraction of the label rows'
// size. On PostgreSQL it also holds the searched text in lower case under the
// trigram index, so the search reads matches and their folders in one place
// and compares with LIKE, without folding each candidate's text.
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/record.hpp"

namespace qv::models {

struct EmailCache {
    static constexpr int DEFAULT_CACHE_TTL_HOURS = 1;

    db::Uuid id{};
    db::Uuid person_id{};
    db::Uuid google_account_id{};
    std::string gmail_thread_id{};
    std::optional<std::string> subject{};
    std::optional<std::string> snippet{};
    db::StringList participants{};  // a stored null reads as empty
    std::optional<db::Timestamp> last_message_date{};
    std::optional<long long> message_count{};
    db::Timestamp cached_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM email_cache t";
    static EmailCache from_row(const db::Row& r);

    bool is_expired(db::Timestamp now, int ttl_hours = DEFAULT_CACHE_TTL_HOURS) const;
    bool is_fresh(db::Timestamp now) const { return !is_expired(now); }
    double age_seconds(db::Timestamp now) const;
    double age_minutes(db::Timestamp now) const { return age_seconds(now) / 60.0; }
    std::string gmail_web_url() const;

    // A person's rows written at or after `since` (of one account when given), newest thread first.
    static std::vector<EmailCache> of_person(db::Session& db, const db::Uuid& person_id,
                                             std::optional<db::Timestamp> since = std::nullopt,
                                             const std::optional<db::Uuid>& account_id = std::nullopt);
    static long long remove_person(db::Session& db, const db::Uuid& person_id);
    static long long remove_older_than(db::Session& db, db::Timestamp cutoff);
};
extern const db::Record<EmailCache> email_cache_table;

struct EmailIgnoreList {
    db::Uuid id{};
    std::string pattern{};  // lower case, trimmed
    core::EnumOrText<core::IgnorePatternType> pattern_type{core::IgnorePatternType::email};
    db::Timestamp created_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM email_ignore_list t";
    static EmailIgnoreList from_row(const db::Row& r);

    // The model's own simple rule (the search applies ignore_rules.hpp's).
    bool matches(std::string_view email) const;

    // Every row, "domain" rows first, each type by pattern.
    static std::vector<EmailIgnoreList> all(db::Session& db);
    static std::optional<EmailIgnoreList> find_pattern(db::Session& db, std::string_view pattern);
    static bool remove(db::Session& db, const db::Uuid& id);
    void insert(db::Session& db);
};
extern const db::Record<EmailIgnoreList> email_ignore_list_table;

extern const db::Table email_message_labels_table;
extern const db::Table email_label_counts_table;

// A standard folder of the inbox: its name in the list's filter, the Gmail
// label that puts a message in it and its flag column in email_message_folders.
struct MailFolder {
    std::string_view folder;
    std::string_view label;
    std::string_view column;
};
inline constexpr MailFolder MAIL_FOLDERS[] = {{"inbox", "INBOX", "in_inbox"},
                                              {"sent", "SENT", "in_sent"},
                                              {"drafts", "DRAFT", "in_drafts"},
                                              {"spam", "SPAM", "in_spam"},
                                              {"trash", "TRASH", "in_trash"}};
// The standard folder of that name, or null ("all" and anything else).
const MailFolder* mail_folder(std::string_view folder);

// PostgreSQL: the searched text of the message `m` (subject, snippet and
// sender, one per line), stored in lower case in email_message_folders.
inline constexpr std::string_view EMAIL_SEARCH_TEXT_PG =
    "COALESCE(m.subject, '') || E'\\n' || COALESCE(m.snippet, '') || E'\\n' || COALESCE(m.from_email, '') || "
    "E'\\n' || COALESCE(m.from_name, '')";

// email_message_folders made anew from every stored message (the triggers
// keep it after that). Does not commit.
void fill_email_message_folders(db::Session& db);

// The triggers and search index of SQLite (PostgreSQL's come with its
// migration scripts); messages stored before are indexed when they are made.
void finish_email_schema(db::Session& db);

}  // namespace qv::models
