/*
 * Finds the Gmail threads exchanged with a person and serves them from a cache table or from a
 * live search. A live search turns the person's addresses into a query, runs it against the active
 * accounts, parses the threads, drops those with an ignored participant and sorts the rest by
 * date. load_person_history sits on top and decides whether cached rows are recent enough, whether
 * a failed search should fall back to them, and when they are replaced. An account that fails is
 * counted instead of ending the search, and that count drives the fallback.
 */
#include "services/google/gmail_service.hpp"

#include <algorithm>
#include <locale>
#include <set>
#include <sstream>

#include <date/date.h>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "models/google_account.hpp"
#include "services/app_context.hpp"
#include "services/encryption.hpp"
#include "services/gmail_compose.hpp"
#include "services/google/email_address.hpp"
#include "services/google/errors.hpp"
#include "services/google/gmail_client.hpp"
#include "services/google/google_services.hpp"

namespace qv::services::google {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = core::logger("services.gmail");
    return l;
}

// parse_thread looks these headers up by exactly these names, so a header it starts to read has to
// be added here too, or Gmail will not send it.
const std::vector<std::string> kThreadHeaders{"Subject", "From", "To", "Date"};
// Cached rows older than this are not served unless Gmail fails for all accounts.
constexpr int kCacheTtlHours = 1;

// A trailing " (UTC)"-style zone name in capitals, with the blanks before it.
std::string_view drop_zone_comment(std::string_view v) {
    if (v.empty() || v.back() != ')') return v;
    const auto open = v.rfind('(');
    // Brackets with nothing between them are left alone: at least one letter has to stand after
    // the opening one.
    if (open == std::string_view::npos || open + 2 >= v.size()) return v;
    for (std::size_t i = open + 1; i + 1 < v.size(); ++i)
        if (v[i] < 'A' || v[i] > 'Z') return v;
    // For example, "10:00:00 +0000 (UTC)" becomes "10:00:00 +0000". A comment in other letters
    // stays, and the parser then refuses the value because of the leftover text.
    auto head = v.substr(0, open);
    while (!head.empty() && core::is_blank(head.back())) head.remove_suffix(1);
    return head;
}

// Reads the text with one format, which must end in %Z when zone_name is true and in %z otherwise.
// With %z the library subtracts the offset, so tp is already UTC. A zone name is only read, not
// converted, so the clock time is taken as UTC with offset 0.
std::optional<MessageTime> parse_with(const std::string& text, const char* format, bool zone_name) {
    std::istringstream in(text);
    // The classic locale keeps the English day and month names readable whatever the program's
    // global locale is.
    in.imbue(std::locale::classic());
    date::sys_seconds tp;
    std::chrono::minutes offset{0};
    std::string abbrev;
    if (zone_name)
        in >> date::parse(format, tp, abbrev);
    else
        in >> date::parse(format, tp, offset);
    // This test has to precede the peek, since peeking at a stream that has reached its end can
    // set the fail bit.
    if (in.fail()) return std::nullopt;
    if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;  // the whole value must fit
    MessageTime t;
    t.utc = std::chrono::time_point_cast<std::chrono::microseconds>(tp);
    t.offset_minutes = zone_name ? 0 : static_cast<int>(offset.count());
    return t;
}

// Unlike the lookup in parse_message, this compares the name with its case and takes the first
// text value. A missing header gives an empty string.
std::string header_value(const Json& message, const std::string& name) {
    if (!message.is_object() || !message.contains("payload") || !message["payload"].is_object()) return {};
    const auto& payload = message["payload"];
    if (!payload.contains("headers") || !payload["headers"].is_array()) return {};
    for (const auto& h : payload["headers"]) {
        if (!h.is_object()) continue;
        auto n = h.find("name");
        auto v = h.find("value");
        if (n != h.end() && n->is_string() && v != h.end() && v->is_string() && n->get<std::string>() == name)
            return v->get<std::string>();
    }
    return {};
}

// The wildcard match: "*" any run of characters, anything else only itself.
bool glob_at(std::string_view t, std::string_view p) {
    // star is the place of the last "*" met in the pattern, and mark is where the text resumes
    // after the characters that "*" has swallowed.
    std::size_t ti = 0, pi = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        // The star is tested before the literal comparison, so a "*" in the text cannot use up the
        // wildcard as a plain character.
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && p[pi] == t[ti]) {
            ++pi;
            ++ti;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last "*" swallows one more character and matching resumes behind
            // it. With "abcb" against "a*b", the first b leaves "cb" over, so the star grows to
            // "b" and then "bc", and the last b matches. Earlier stars need no retry.
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The text is used up here, so whatever remains of the pattern may only be stars.
    return pi == p.size();
}

OJson iso_or_null(const std::optional<db::Timestamp>& t) { return t ? OJson(db::iso_timestamp(*t)) : OJson(nullptr); }

// Dated threads come before undated ones, and two undated ones count as equal, which keeps this a
// valid ordering for the sort.
bool newer_first(const EmailThread& a, const EmailThread& b) {
    if (a.last_message_date && b.last_message_date) return a.last_message_date->utc > b.last_message_date->utc;
    return a.last_message_date.has_value() && !b.last_message_date.has_value();
}

}  // namespace

// ---------------------------------------------------------------- pure rules

std::string MessageTime::iso() const {
    // Shifting by the offset gives the sender's clock time, and the floor drops fractions of a
    // second from the output.
    const auto local = date::floor<std::chrono::seconds>(utc) + std::chrono::minutes(offset_minutes);
    // The sign is written separately, so the split works on the absolute value: -330 gives 5 and
    // 30, printed as "-05:30".
    const int m = std::abs(offset_minutes);
    return date::format("%FT%T", local) + (offset_minutes < 0 ? "-" : "+") + fmt::format("{:02}:{:02}", m / 60, m % 60);
}

// This is the day on the sender's calendar: 23:30 UTC with an offset of 60 minutes falls on the
// next day.
db::Date MessageTime::local_date() const { return date::floor<date::days>(utc + std::chrono::minutes(offset_minutes)); }

std::optional<MessageTime> parse_message_date(std::string_view value) {
    // Blanks are trimmed first because the zone comment is recognised only when ")" is the last
    // character.
    const auto text = core::trim(drop_zone_comment(core::trim_view(value)));
    if (text.empty()) return std::nullopt;
    // The numeric offset is tried with and without a weekday before the zone name. "10:00:00 +0200
    // (EET)" at the end of a date gives 08:00 UTC and an offset of 120 minutes.
    if (auto t = parse_with(text, "%a, %d %b %Y %H:%M:%S %z", false)) return t;
    if (auto t = parse_with(text, "%d %b %Y %H:%M:%S %z", false)) return t;
    return parse_with(text, "%a, %d %b %Y %H:%M:%S %Z", true);
}

std::string EmailThread::gmail_link() const { return build_gmail_reply_url(thread_id); }

// The ordered JSON type keeps the keys in this sequence. cached_thread_json writes the same keys,
// so a change here belongs there as well.
OJson EmailThread::to_json() const {
    OJson j;
    j["thread_id"] = thread_id;
    j["account_id"] = account_id.str();
    j["account_email"] = account_email;
    j["subject"] = subject;
    j["snippet"] = snippet;
    j["participants"] = participants;
    j["last_message_date"] = last_message_date ? OJson(last_message_date->iso()) : OJson(nullptr);
    j["message_count"] = message_count;
    j["gmail_link"] = gmail_link();
    return j;
}

std::optional<EmailThread> parse_thread(const Json& thread, const db::Uuid& account_id,
                                        const std::string& account_email) {
    // Only a missing or wrongly typed message list is refused; an empty list still gives a thread,
    // with a count of 0.
    if (!thread.is_object() || !thread.contains("messages") || !thread["messages"].is_array()) return std::nullopt;
    const auto& messages = thread["messages"];
    EmailThread t;
    t.account_id = account_id;
    t.account_email = account_email;
    if (auto id = thread.find("id"); id != thread.end() && id->is_string()) t.thread_id = id->get<std::string>();
    if (auto s = thread.find("snippet"); s != thread.end() && s->is_string()) t.snippet = s->get<std::string>();
    t.message_count = static_cast<long long>(messages.size());
    // Lets an address into the participants once, while the vector keeps the order of first
    // appearance.
    std::set<std::string> seen;
    for (const auto& m : messages) {
        // The first message with a subject names the thread.
        if (t.subject.empty()) t.subject = header_value(m, "Subject");
        for (const char* h : {"From", "To"})
            for (auto& a : find_email_addresses(header_value(m, h)))
                if (seen.insert(a).second) t.participants.push_back(std::move(a));
        // A readable date replaces the one before, so the last readable one in Google's order
        // stands, and an unreadable date leaves the previous one in place.
        if (auto when = parse_message_date(header_value(m, "Date"))) t.last_message_date = when;
    }
    return t;
}

bool glob_matches(std::string_view text, std::string_view pattern) { return glob_at(text, pattern); }

// Only the pattern is lowered here, so the participant has to arrive in lower case for a match.
bool is_ignored(std::string_view participant, const std::vector<models::EmailIgnoreList>& rows) {
    for (const auto& row : rows) {
        const auto pattern = core::to_lower_unicode(row.pattern);
        if (row.pattern_type == core::IgnorePatternType::domain) {
            if (participant.ends_with("@" + pattern)) return true;
        } else if (pattern.find('*') == std::string::npos) {
            if (participant == pattern) return true;
        } else if (glob_matches(participant, pattern)) {
            return true;
        }
    }
    return false;
}

std::string build_search_query(const models::Person& person) {
    std::vector<std::string> addresses;
    for (const auto& e : person.emails) addresses.push_back(e.email);
    if (person.emails.empty() && person.email)
        for (const auto& piece : core::split_trimmed(*person.email, ",; \t\r\n"))
            if (!piece.empty() && piece.find('@') != std::string::npos) addresses.push_back(piece);
    std::vector<std::string> terms;
    for (const auto& a : addresses) {
        terms.push_back("from:" + a);
        terms.push_back("to:" + a);
    }
    return core::join(terms, " OR ");
}

bool is_gmail_thread_id(std::string_view id) {
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold.
    return !id.empty() && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// ---------------------------------------------------------------- searching Gmail

GmailService::GmailService(services::AppContext& ctx, db::Session& db) : ctx_(ctx), db_(db) {}

const std::vector<models::EmailIgnoreList>& GmailService::ignore_list() {
    // The rows are read on first use and kept as long as this service lives, so the same object
    // does not see later changes to the table.
    if (!ignore_) ignore_ = models::EmailIgnoreList::all(db_);
    return *ignore_;
}

namespace {

// Only a credential that cannot be decrypted is renamed to GmailAuthError; other failures of the
// client's set-up pass through as they are.
std::unique_ptr<GmailClient> client_for(services::AppContext& ctx, const models::GoogleAccount& account) {
    try {
        return std::make_unique<GmailClient>(authorized_client(ctx, account), google_endpoints(ctx).gmail);
    } catch (const EncryptionError& e) {
        throw GmailAuthError(std::string("Failed to get credentials: ") + e.what());
    }
}

// The threads of one account; an HTTP error on one thread skips it.
std::vector<EmailThread> search_account(services::AppContext& ctx, const models::GoogleAccount& account,
                                        const std::string& query, int max_results) {
    auto gmail = client_for(ctx, account);
    Json listing;
    // A refused listing fails the whole account, unlike a refusal of a single thread further down.
    try {
        listing = gmail->list_threads(query, max_results);
    } catch (const GoogleApiError& e) {
        throw GmailAPIError(std::string("Gmail API error: ") + e.what());
    }
    std::vector<EmailThread> out;
    if (!listing.is_object() || !listing.contains("threads") || !listing["threads"].is_array()) return out;
    for (const auto& listed : listing["threads"]) {
        if (!listed.is_object() || !listed.contains("id") || !listed["id"].is_string()) continue;
        // Only an error status is caught. If Google becomes unreachable midway, the exception
        // leaves the function and the threads gathered so far are dropped.
        try {
            if (auto t = parse_thread(gmail->get_thread_metadata(listed["id"].get<std::string>(), kThreadHeaders),
                                      account.id, account.email))
                out.push_back(std::move(*t));
        } catch (const GoogleApiError& e) {
            log()->warn("Skipped Gmail thread of {}: {}", account.email, e.what());
        }
    }
    return out;
}

}  // namespace

PersonSearch GmailService::search_emails_for_person(const db::Uuid& person_id, int max_results) {
    models::Collections with;
    // Asks for the email collection to be loaded with the person, because build_search_query reads
    // it.
    with.emails = true;
    auto person = models::Person::find(db_, person_id, with);
    if (!person) throw GmailServiceError("Person not found: " + person_id.str());
    PersonSearch result;
    const auto query = build_search_query(*person);
    // An empty search text would not narrow Gmail's listing to this person, so the search ends
    // before any account is asked.
    if (query.empty()) return result;
    const auto accounts = models::GoogleAccount::active(db_);
    // Set before the loop, so the caller can compare it with the failures and tell a partial
    // result from a total failure.
    result.accounts = static_cast<int>(accounts.size());
    // max_results applies to one account at a time, so three accounts with a limit of 10 can give
    // up to 30 threads.
    for (const auto& account : accounts) {
        try {
            auto found = search_account(ctx_, account, query, max_results);
            result.threads.insert(result.threads.end(), std::make_move_iterator(found.begin()),
                                  std::make_move_iterator(found.end()));
        } catch (const core::Error& e) {
            // Left out: an unreadable credential, a refusal, a revoked token, Google unreachable.
            ++result.failed_accounts;
            log()->warn("Gmail search of {} failed: {}", account.email, e.what());
        }
    }
    const auto& ignored = ignore_list();
    if (!ignored.empty())
        std::erase_if(result.threads, [&](const EmailThread& t) {
            // One ignored participant is enough to drop the whole thread, whoever else takes part.
            return std::any_of(t.participants.begin(), t.participants.end(),
                               [&](const std::string& p) { return is_ignored(p, ignored); });
        });
    // The accounts were appended one after another, so the dates have to be merged here; the
    // stable sort keeps threads of equal date in account order.
    std::stable_sort(result.threads.begin(), result.threads.end(), newer_first);
    return result;
}

std::optional<EmailThread> GmailService::get_thread_details(const std::string& thread_id, const db::Uuid& account_id) {
    auto account = models::GoogleAccount::find(db_, account_id);
    if (!account) return std::nullopt;
    // Stands outside the try block, so a credential problem leaves as it is and is not reported as
    // a failure to get the thread.
    auto gmail = client_for(ctx_, *account);
    try {
        auto t = parse_thread(gmail->get_thread_metadata(thread_id, kThreadHeaders), account->id, account->email);
        // An answer without its own id takes the requested one, since the link to Gmail is built
        // from it.
        if (t && t->thread_id.empty()) t->thread_id = thread_id;
        return t;
    } catch (const GoogleApiError& e) {
        throw GmailAPIError(std::string("Failed to get thread details: ") + e.what());
    }
}

// ---------------------------------------------------------------- the person fragment's data

OJson cached_thread_json(const models::EmailCache& row, const std::string& account_email) {
    OJson j;
    j["thread_id"] = row.gmail_thread_id;
    j["account_id"] = row.google_account_id.str();
    j["account_email"] = account_email;
    j["subject"] = row.subject.value_or("");
    j["snippet"] = row.snippet.value_or("");
    j["participants"] = row.participants;
    // The cache keeps only the UTC time, so the sender's offset that to_json prints is not
    // available here.
    j["last_message_date"] = iso_or_null(row.last_message_date);
    j["message_count"] = row.message_count.value_or(0);
    j["gmail_link"] = build_gmail_reply_url(row.gmail_thread_id);
    j["cached"] = true;
    return j;
}

namespace {

OJson cached_threads(db::Session& db, const std::vector<models::EmailCache>& rows) {
    // The addresses are read once and looked up by account id, which spares a query for each row;
    // a row whose account is not in the map gets an empty address.
    std::map<std::string, std::string> emails;
    for (const auto& a : models::GoogleAccount::by_email(db, false)) emails[a.id.str()] = a.email;
    OJson out = OJson::array();
    for (const auto& r : rows) {
        auto it = emails.find(r.google_account_id.str());
        out.push_back(cached_thread_json(r, it == emails.end() ? std::string() : it->second));
    }
    return out;
}

}  // namespace

PersonHistory load_person_history(services::AppContext& ctx, db::Session& db, const db::Uuid& person_id,
                                  const std::optional<db::Uuid>& account_id, bool refresh, int max_results) {
    PersonHistory out;
    // Filled in first, so that all the returns below carry it.
    out.has_accounts = !models::GoogleAccount::active(db).empty();
    // One reading of the clock serves both as the base of the cutoff and as the stamp of the new
    // rows.
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(ctx.clock().now());
    if (!refresh) {
        // At 12:00 only rows cached since about 11:00 are asked for. Finding nothing leads to a
        // live search, so a person without stored threads is searched for on each call.
        auto rows = models::EmailCache::of_person(db, person_id, now - std::chrono::hours(kCacheTtlHours), account_id);
        if (!rows.empty()) {
            out.threads = cached_threads(db, rows);
            out.from_cache = true;
            return out;
        }
    }
    PersonSearch found;
    try {
        // Of the errors this can raise, an unknown person ends up in the handler below; failures
        // of single accounts have already been counted inside.
        found = GmailService(ctx, db).search_emails_for_person(person_id, max_results);
    } catch (const GmailServiceError&) {
        return out;  // the cache stays as it was
    }
    // The test for more than zero matters: with no accounts at all, 0 == 0 would otherwise be
    // reported as Gmail being unreachable.
    if (found.accounts > 0 && found.failed_accounts == found.accounts) {
        // Gmail could not be reached for any account: what was found before stays and is shown.
        out.unreachable = true;
        out.from_cache = true;
        // Passing nullopt instead of the cutoff accepts rows of any age.
        out.threads = cached_threads(db, models::EmailCache::of_person(db, person_id, std::nullopt, account_id));
        return out;
    }
    // The old rows go only after the search has returned and the fallback is ruled out. Removing
    // them all also clears threads that no longer turn up.
    models::EmailCache::remove_person(db, person_id);
    std::vector<models::EmailCache> rows;
    std::set<std::string> stored;
    for (const auto& t : found.threads) {
        if (!stored.insert(t.thread_id).second) continue;  // the same thread found in two accounts
        models::EmailCache row;
        row.id = db::Uuid::new_v4();
        row.person_id = person_id;
        row.google_account_id = t.account_id;
        row.gmail_thread_id = core::utf8_truncate(t.thread_id, 255);
        row.subject = core::utf8_truncate(t.subject, 500);
        row.snippet = t.snippet;
        row.participants = t.participants;
        // The offset is dropped here, and an unreadable date leaves the column empty.
        if (t.last_message_date) row.last_message_date = t.last_message_date->utc;
        row.message_count = t.message_count;
        row.cached_at = now;
        rows.push_back(std::move(row));
    }
    models::email_cache_table.insert_all(db, rows);
    // The answer is built from the threads found, not from the rows, so it has the full subject
    // and the sender's offset and no "cached" key.
    for (const auto& t : found.threads) out.threads.push_back(t.to_json());
    return out;
}

}  // namespace qv::services::google
