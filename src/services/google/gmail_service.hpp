#pragma once
// A person's Gmail history: the threads exchanged with the person's
// addresses, found by a live search of every active Google account, with the
// threads that touch an ignored address or domain left out, newest first.
// The person page keeps the result an hour (email_cache); load_person_history
// applies that rule.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "db/session.hpp"
#include "db/timestamp.hpp"
#include "models/email_cache.hpp"
#include "models/person.hpp"

namespace qv::services {
class AppContext;
}

namespace qv::services::google {

class GmailServiceError : public core::Error {
public:
    explicit GmailServiceError(const std::string& text, core::ErrorKind kind = core::ErrorKind::not_found)
        : core::Error(kind, text) {}
};
// The account's credential cannot be built: "Failed to get credentials: {e}".
class GmailAuthError : public GmailServiceError {
public:
    explicit GmailAuthError(const std::string& text) : GmailServiceError(text, core::ErrorKind::unauthorized) {}
};
// Google refused a call: "Gmail API error: {e}" or "Failed to get thread details: {e}".
class GmailAPIError : public GmailServiceError {
public:
    explicit GmailAPIError(const std::string& text) : GmailServiceError(text, core::ErrorKind::upstream) {}
};

// A message time as its "Date" header gave it: the instant and the offset it was written in.
struct MessageTime {
    db::Timestamp utc{};
    int offset_minutes = 0;
    // ISO 8601 in the written offset: "2023-11-14T23:13:20+01:00".
    std::string iso() const;
    // The calendar date in the written offset.
    db::Date local_date() const;
};

// Reads a "Date" header: a trailing zone name in capitals within parentheses
// dropped, then "%a, %d %b %Y %H:%M:%S %z", "%d %b %Y %H:%M:%S %z" or
// "%a, %d %b %Y %H:%M:%S %Z" (a zone name, read as UTC). Nothing when none fits.
std::optional<MessageTime> parse_message_date(std::string_view value);

struct EmailThread {
    std::string thread_id;
    db::Uuid account_id{};
    std::string account_email;
    std::string subject;
    std::string snippet;
    std::vector<std::string> participants;  // lower case, each once
    std::optional<MessageTime> last_message_date;
    long long message_count = 0;

    // The thread in the all-mail view of the Gmail web interface.
    std::string gmail_link() const;
    // {"thread_id", "account_id", "account_email", "subject", "snippet",
    //  "participants", "last_message_date", "message_count", "gmail_link"}
    nlohmann::ordered_json to_json() const;
};

// A thread of the Gmail metadata answer; nothing without messages.
std::optional<EmailThread> parse_thread(const nlohmann::json& thread, const db::Uuid& account_id,
                                        const std::string& account_email);

// The ignore rule: a "domain" row hides a participant ending in "@" and the
// domain (not its subdomains); an "email" row one equal to it, "*" in it
// standing for any run of characters. Patterns are compared lower-cased.
bool is_ignored(std::string_view participant, const std::vector<models::EmailIgnoreList>& rows);
bool glob_matches(std::string_view text, std::string_view pattern);

// "from:a OR to:a OR from:b OR to:b" over the person's e-mail rows (or,
// without any, the addresses of the legacy text). Needs the emails loaded.
std::string build_search_query(const models::Person& person);

struct PersonSearch {
    std::vector<EmailThread> threads;  // newest first, undated last
    int accounts = 0;                  // active accounts searched
    int failed_accounts = 0;           // left out: credential, refusal or Google unreachable
};

class GmailService {
public:
    GmailService(services::AppContext& ctx, db::Session& db);

    // Throws GmailServiceError "Person not found: <id>".
    PersonSearch search_emails_for_person(const db::Uuid& person_id, int max_results = 50);
    // Nothing when no account has the id or the thread has no messages;
    // GmailAuthError, GmailAPIError otherwise. The ignore list does not apply.
    std::optional<EmailThread> get_thread_details(const std::string& thread_id, const db::Uuid& account_id);

private:
    const std::vector<models::EmailIgnoreList>& ignore_list();

    services::AppContext& ctx_;
    db::Session& db_;
    std::optional<std::vector<models::EmailIgnoreList>> ignore_;
};

// The person fragment's data: served from the person's cache rows of the
// last hour unless `refresh` (or there are none), else searched live and the
// cache replaced (not committed: the request does). When every account
// fails, the cache stays and its rows are served with `unreachable` set.
struct PersonHistory {
    nlohmann::ordered_json threads = nlohmann::ordered_json::array();
    bool from_cache = false;
    bool has_accounts = false;
    bool unreachable = false;
};
PersonHistory load_person_history(services::AppContext& ctx, db::Session& db, const db::Uuid& person_id,
                                  const std::optional<db::Uuid>& account_id, bool refresh, int max_results);

// A cache row in the thread shape, plus "cached": true.
nlohmann::ordered_json cached_thread_json(const models::EmailCache& row, const std::string& account_email);

// A Gmail thread id as Gmail writes them: hexadecimal digits.
bool is_gmail_thread_id(std::string_view id);

}  // namespace qv::services::google
