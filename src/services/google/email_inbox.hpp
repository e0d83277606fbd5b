#pragma once
// The synchronised inbox: the filtered, searched and paged message list, its
// day groups, the label tree of the accounts' Gmail labels and the manual
// link of a message to a person. Reads the message store only, except the
// label names, which come from Gmail at most once a minute per account.
//
// The list is served by the label rows of email_message_labels: a folder or
// label filter is one index range in date order, the totals come from
// email_label_counts, and the text search goes through the trigram index
// (FTS5 on SQLite, pg_trgm on PostgreSQL), each match checked and ordered on
// its narrow row of email_message_folders.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/session.hpp"
#include "db/timestamp.hpp"
#include "models/email_message.hpp"
#include "models/google_account.hpp"

namespace qv::services {
class AppContext;
}

namespace qv::services::google {

inline constexpr int DEFAULT_PAGE_SIZE = 50;

// "inbox" → "INBOX", "sent" → "SENT", "drafts" → "DRAFT", "spam" → "SPAM",
// "trash" → "TRASH"; any other folder (such as "all") has none.
std::optional<std::string> folder_label_id(std::string_view folder);

struct InboxFilter {
    int page = 1;
    int per_page = DEFAULT_PAGE_SIZE;
    std::optional<db::Uuid> account_id;
    std::string q;
    std::string folder = "inbox";
    std::string label;
    bool unread_only = false;
};

struct LinkedPerson {
    db::Uuid person_id{};
    std::string full_name;
    std::string link_type;
    std::string linked_by;
};

struct InboxPage {
    std::vector<models::EmailMessage> emails;      // newest first
    std::vector<std::vector<LinkedPerson>> links;  // per message, in the order of `emails`
    long long total_count = 0;
    long long total_pages = 0;
};
InboxPage list_emails(db::Session& db, const InboxFilter& filter);

// The person links of these messages with the persons' names, by message id (text).
std::map<std::string, std::vector<LinkedPerson>> linked_persons(db::Session& db, const std::vector<db::Uuid>& ids);

// Unread messages carrying "INBOX", of every account, ignoring all filters.
long long unread_inbox_count(db::Session& db);

// "Today", "Yesterday", "This Week" (later than seven days before today),
// "Earlier" (and messages without a date); indexes into the page, in page
// order; empty groups left out.
struct DateGroup {
    std::string label;
    std::vector<std::size_t> indexes;
};
std::vector<DateGroup> group_by_date(const std::vector<models::EmailMessage>& emails, db::Date today);

// The tree of Gmail labels (id → name): system labels, standard folders and
// the coloured markers left out; "Parent/Child" names grouped under their
// parent. [{"name": id or null, "display_name", "children": [{"name", "display_name"}]}]
nlohmann::ordered_json build_label_tree(const std::map<std::string, std::string>& labels);

// The label names of an account, from Gmail at most once a minute (a failure
// gives an empty map, kept as long).
std::map<std::string, std::string> account_labels(services::AppContext& ctx, db::Session& db,
                                                  const models::GoogleAccount& account);
// The label tree of the page: the named account's labels when `account_id`
// is given (an unknown or malformed one: none), else all active accounts'
// merged, a later account's name winning.
nlohmann::ordered_json label_tree(services::AppContext& ctx, db::Session& db,
                                  const std::optional<std::string>& account_id);

// The message stays linked once per person and type; true when a link was
// made. Does not commit (the request does).
bool link_person(db::Session& db, const db::Uuid& email_id, const db::Uuid& person_id, const std::string& link_type);

// Runs one manual synchronisation of an account in a session of its own:
// incremental when its state allows, else full with a cap of 200. A deleted
// account is skipped.
void run_manual_sync(services::AppContext& ctx, const db::Uuid& account_id);
// A folder synchronisation of one label (cap 200) in a session of its own.
void run_folder_sync(services::AppContext& ctx, const db::Uuid& account_id, const std::string& label_id);

}  // namespace qv::services::google
