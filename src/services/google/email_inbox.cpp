/*
 * Turns an inbox filter into SQL, runs it for one page of message ids, then loads the full rows
 * and person links for just those ids. The key query carries neither order nor limit, so the same
 * text and parameters serve both the page and the count; the total comes from kept counts, the
 * search pass or a separate count, whichever applies. Label names are fetched through the Gmail
 * sync service, held in a process-wide cache behind a mutex and shaped into a two-level tree. The
 * sync entry points open their own session and log a failure instead of returning it.
 */
#include "services/google/email_inbox.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "db/statements.hpp"
#include "models/email_cache.hpp"
#include "services/app_context.hpp"
#include "services/google/gmail_sync.hpp"
#include "services/list_filters.hpp"

namespace qv::services::google {

namespace {

using OJson = nlohmann::ordered_json;
using models::EmailMessage;

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = core::logger("services.email_inbox");
    return l;
}

// Passed to the full and the folder sync; the incremental sync gets no cap.
constexpr int kManualSyncCap = 200;
constexpr auto kLabelCacheTtl = std::chrono::seconds(60);

// Matched exactly, letter case included, against both the id and the name of a label.
const std::set<std::string> kSystemLabelIds{"CHAT",
                                            "SPAM",
                                            "TRASH",
                                            "UNREAD",
                                            "STARRED",
                                            "IMPORTANT",
                                            "CATEGORY_FORUMS",
                                            "CATEGORY_SOCIAL",
                                            "CATEGORY_UPDATES",
                                            "CATEGORY_PERSONAL",
                                            "CATEGORY_PROMOTIONS"};
// Matched exactly and against the name only: a label named "SENT" is dropped, one named "Sent" is
// kept.
const std::set<std::string> kStandardFolderNames{"SENT", "DRAFT", "INBOX", "DRAFTS"};
// Compared through loose() on both sides, so "RED_STAR" also covers "red star" and "Red_Star".
const std::vector<std::string> kExcludedLabelNames{
    "Junk E-mail", "Snoozed",      "RED_BANG",      "RED_STAR",      "BLUE_INFO",    "BLUE_STAR",   "Important",
    "GREEN_STAR",  "RED_CIRCLE",   "BLUE_CIRCLE",   "GREEN_CHECK",   "ORANGE_STAR",  "PURPLE_STAR", "YELLOW_BANG",
    "YELLOW_STAR", "GREEN_CIRCLE", "ORANGE_CIRCLE", "PURPLE_CIRCLE", "YELLOW_CIRCLE"};

// "_" read as a blank, any letter case.
std::string loose(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '_', ' ');
    return core::to_lower_unicode(s);
}

// The normalised set is built once, on the first call; the argument passes through the same
// loose(), otherwise the lookup would miss.
bool excluded_name(std::string_view name) {
    static const auto names = [] {
        std::set<std::string> out;
        for (const auto& n : kExcludedLabelNames) out.insert(loose(n));
        return out;
    }();
    return names.count(loose(name)) > 0;
}

// Names that differ only in letter case compare as equal, so the stable sorts below leave them in
// the order they came in.
bool ci_less(const std::string& a, const std::string& b) {
    return core::to_lower_unicode(a) < core::to_lower_unicode(b);
}

// ---- the list query

// The keys of the matching messages: "SELECT <id> AS id, <sort> AS k FROM … WHERE …",
// in the list's order "k DESC, id DESC" (undated messages last).
struct Built {
    // Holds no ORDER BY or LIMIT, so callers can wrap it as a subquery for the page as well as for
    // the count.
    std::string keys;
    // One value for each "?" in `keys`, in the order the marks appear in the text.
    db::Params params;
    // Names only the aliases `k` and `id`, so it fits whichever table the keys came from.
    std::string order;
    bool search = false;
};

// Placeholders are positional: each condition pushes its values right where its text is added, and
// the FROM texts hold none. A new condition must keep that pairing, or later values bind to the
// wrong marks.
Built build_query(db::Session& db, const InboxFilter& f) {
    const bool sqlite = db.dialect().is_sqlite();
    const auto* folder_row = models::mail_folder(f.folder);
    const auto folder = folder_label_id(f.folder);
    std::vector<std::string> labels;  // every one must be on the message
    // The user label goes first because labels[0] drives the index range when there is no search.
    // With label "Work" and folder "inbox" the list is {"Work", "INBOX"}: the rows of "Work" are
    // walked and "INBOX" is checked on each.
    if (!f.label.empty()) labels.push_back(f.label);
    if (folder) labels.push_back(*folder);
    Built b;
    b.search = !f.q.empty();
    std::vector<std::string> where;
    std::string from;
    std::string row = "t";
    // The labels after the first, each checked on the message of the label row `l`.
    auto also_on_label_row = [&](const std::vector<std::string>& all) {
        // Starts at 1 because the first label is already the equality condition on `l` itself.
        for (std::size_t i = 1; i < all.size(); ++i) {
            where.push_back(
                "EXISTS (SELECT 1 FROM email_message_labels o WHERE o.email_message_id = "
                "l.email_message_id AND o.label = ?)");
            b.params.push_back(all[i]);
        }
    };
    if (b.search) {
        // The search's matches first, then the other conditions on each match's row.
        // Terms shorter than a trigram cannot use the index.
        const bool fts = sqlite && list_filters::trigram_searchable(f.q);
        const auto phrase = list_filters::fts_phrase(f.q);
        // The folder as the flag of the folder row `f`, a user label looked up per match.
        auto folder_on_row = [&] {
            // A folder unknown to mail_folder, such as "all", gives no row here and so adds no
            // condition.
            if (folder_row) {
                where.push_back("f." + std::string(folder_row->column) + " = ?");
                b.params.push_back(true);
            }
            if (!f.label.empty()) {
                where.push_back(
                    "EXISTS (SELECT 1 FROM email_message_labels o WHERE o.email_message_id = f.email_message_id AND "
                    "o.label = ?)");
                b.params.push_back(f.label);
            }
            // Both filters are now conditions on `f`. Emptying the list keeps the label loop
            // further down from adding checks on `t.labels`, as `t` is not in the FROM of these
            // queries.
            labels.clear();
        };
        // The pattern in one of the searched columns of the message `t`, any letter case.
        auto in_a_column = [&](const std::string& pattern) {
            // The pattern is bound once per column, four times in all, matching the four marks in
            // the returned text.
            std::vector<std::string> any;
            for (const char* c : {"t.subject", "t.snippet", "t.from_email", "t.from_name"}) {
                any.push_back(db.dialect().ci_like(c));
                b.params.push_back(pattern);
            }
            return "(" + core::join(any, " OR ") + ")";
        };
        if (fts) {
            // Each match's folder row by its rowid: the folder, date, read
            // state and account without reading the message; a user label
            // is looked up per match.
            from = "FROM email_search s CROSS JOIN email_message_folders f ON f.message_rowid = s.rowid";
            where.push_back("email_search MATCH ?");
            b.params.push_back(phrase);
            folder_on_row();
            row = "f";
        } else if (!sqlite) {
            // The trigram index over the folder rows' lower-case text; the
            // folder and state are read on the same row.
            from = "FROM email_message_folders f";
            const auto pattern = db::Dialect::like_contains(f.q);
            where.push_back("f.search_text LIKE lower(?) ESCAPE '\\'");
            b.params.push_back(pattern);
            // The text joins the columns with line breaks: a term holding one
            // must match inside one column.
            if (f.q.find('\n') != std::string::npos)
                where.push_back("EXISTS (SELECT 1 FROM email_messages t WHERE t.id = f.email_message_id AND " +
                                in_a_column(pattern) + ")");
            folder_on_row();
            row = "f";
        } else {
            // Terms shorter than a trigram on SQLite: the message rows.
            from = "FROM email_messages t";
            where.push_back(in_a_column(db::Dialect::like_contains(f.q)));
        }
        // Has entries only when the query runs over `email_messages t`; the other two search forms
        // emptied the list in folder_on_row.
        for (const auto& l : labels) {
            // The row at hand carries its labels: read there, without a lookup per match.
            where.push_back("EXISTS (SELECT 1 FROM json_each(t.labels) j WHERE j.value = ?)");
            b.params.push_back(l);
        }
        b.keys = row == "f" ? "SELECT f.email_message_id AS id, f.sort_date AS k "
                            : "SELECT t.id AS id, t.internal_date AS k ";
    } else if (!labels.empty()) {
        // One label's rows in date order; a second label is checked per row.
        from = "FROM email_message_labels l";
        row = "l";
        where.push_back("l.label = ?");
        b.params.push_back(labels[0]);
        also_on_label_row(labels);
        b.keys = "SELECT l.email_message_id AS id, l.sort_date AS k ";
    } else {
        from = "FROM email_messages t";
        b.keys = "SELECT t.id AS id, t.internal_date AS k ";
    }
    // `row` is the alias of the driving table (t, f or l), so the account and read-state
    // conditions are read there without a join.
    if (f.account_id) {
        where.push_back(row + ".google_account_id = ?");
        b.params.push_back(*f.account_id);
    }
    if (f.unread_only) {
        where.push_back(row + ".is_read = ?");
        b.params.push_back(false);
    }
    b.keys += from + (where.empty() ? "" : " WHERE " + core::join(where, " AND "));
    // SQLite sorts NULL as the smallest value, so DESC already puts undated messages last.
    // PostgreSQL puts NULL first under DESC, so sorting on the message's own date has to ask for
    // NULLS LAST. The id breaks ties between equal dates, which keeps pages from overlapping.
    b.order = (sqlite || row != "t") ? " ORDER BY k DESC, id DESC" : " ORDER BY k DESC NULLS LAST, id DESC";
    return b;
}

// The total from the kept counts when one label row (or no filter at all) decides it.
std::optional<long long> counted_total(db::Session& db, const InboxFilter& f) {
    // A search has no kept count; the caller takes its total from the matches.
    if (!f.q.empty()) return std::nullopt;
    const auto folder = folder_label_id(f.folder);
    // Counts are kept per label, so the size of the overlap of two labels cannot be worked out
    // from them.
    if (!f.label.empty() && folder) return std::nullopt;
    const auto label = !f.label.empty() ? std::optional<std::string>(f.label) : folder;
    // With neither label nor folder there is no label row to sum, and the caller counts the keys
    // instead.
    if (!label) return std::nullopt;
    // The sum runs over accounts and read states until the conditions below narrow it; COALESCE
    // turns "no rows" into 0 rather than NULL.
    std::string sql = "SELECT COALESCE(SUM(message_count), 0) FROM email_label_counts WHERE label = ?";
    db::Params params{*label};
    if (f.account_id) {
        sql += " AND google_account_id = ?";
        params.push_back(*f.account_id);
    }
    if (f.unread_only) {
        sql += " AND is_read = ?";
        params.push_back(false);
    }
    return db.scalar<long long>(sql, params);
}

}  // namespace

std::optional<std::string> folder_label_id(std::string_view folder) {
    if (const auto* f = models::mail_folder(folder)) return std::string(f->label);
    return std::nullopt;
}

InboxPage list_emails(db::Session& db, const InboxFilter& f) {
    InboxPage page;
    const auto q = build_query(db, f);
    // A copy, because the limit and offset belong to the page query only; the count below needs
    // `q.params` without them.
    auto params = q.params;
    params.push_back(static_cast<long long>(f.per_page));
    // Pages count from 1: page 3 at 50 per page skips 100 rows. The cast comes before the
    // multiplication, so the product is computed in long long.
    params.push_back(static_cast<long long>(f.page - 1) * f.per_page);
    std::vector<db::Uuid> ids;
    std::optional<long long> total = counted_total(db, f);
    // The total travels on each returned row. A page past the last match returns no row, so the
    // total stays unset and the count below supplies it.
    if (q.search) {
        // The matches once: the page and their number from the same pass.
        for (const auto& r : db.query("WITH hits AS MATERIALIZED (" + q.keys +
                                          ") SELECT h.id, (SELECT COUNT(*) FROM "
                                          "hits) FROM hits h" +
                                          q.order + " LIMIT ? OFFSET ?",
                                      params)) {
            ids.push_back(r.get<db::Uuid>(0));
            total = r.get<long long>(1);
        }
    } else {
        for (const auto& r : db.query("SELECT h.id FROM (" + q.keys + ") h" + q.order + " LIMIT ? OFFSET ?", params))
            ids.push_back(r.get<db::Uuid>(0));
    }
    if (!total) total = db.scalar<long long>("SELECT COUNT(*) FROM (" + q.keys + ") h", q.params);
    page.total_count = *total;
    // Rounds up: 101 messages at 50 per page give 150 / 50 = 3 pages, and 0 messages give 49 / 50
    // = 0. per_page must be at least 1, since it is the divisor.
    page.total_pages = (page.total_count + f.per_page - 1) / f.per_page;

    // The page's rows, in the order of their keys.
    std::map<std::string, EmailMessage> rows;
    for (const auto& r : db::select_in(db, EmailMessage::select_sql, "t.id", ids)) {
        auto m = EmailMessage::from_row(r);
        rows.emplace(m.id.str(), std::move(m));
    }
    // Walking `ids` restores the list order, which the map keyed by id text does not have. An id
    // whose row did not come back is skipped.
    for (const auto& id : ids)
        if (auto it = rows.find(id.str()); it != rows.end()) page.emails.push_back(std::move(it->second));
    auto links = linked_persons(db, ids);
    // Indexing the map yields an empty list for a message without links, so `links` stays the same
    // length as `emails`.
    for (const auto& m : page.emails) page.links.push_back(links[m.id.str()]);
    return page;
}

std::map<std::string, std::vector<LinkedPerson>> linked_persons(db::Session& db, const std::vector<db::Uuid>& ids) {
    std::map<std::string, std::vector<LinkedPerson>> out;
    if (ids.empty()) return out;
    // The inner join drops a link whose person row is gone. A person linked under two types
    // appears twice.
    const auto rows = db::select_in(db,
                                    "SELECT t.email_message_id, t.person_id, p.full_name, t.link_type, t.linked_by "
                                    "FROM email_person_links t JOIN persons p ON p.id = t.person_id",
                                    "t.email_message_id", ids, " ORDER BY t.linked_at, t.id");
    for (const auto& r : rows)
        out[r.get<db::Uuid>(0).str()].push_back(
            {r.get<db::Uuid>(1), r.get<std::string>(2), r.get<std::string>(3), r.get<std::string>(4)});
    return out;
}

long long unread_inbox_count(db::Session& db) {
    return db.scalar<long long>(
        "SELECT COALESCE(SUM(message_count), 0) FROM email_label_counts WHERE label = 'INBOX' AND is_read = ?",
        {false});
}

std::vector<DateGroup> group_by_date(const std::vector<EmailMessage>& emails, db::Date today) {
    // The positions 0 to 3 are used as fixed indexes below, so empty groups may be removed only
    // after the loop.
    std::vector<DateGroup> groups{{"Today", {}}, {"Yesterday", {}}, {"This Week", {}}, {"Earlier", {}}};
    for (std::size_t i = 0; i < emails.size(); ++i) {
        // Messages without a date keep this default and land in "Earlier".
        std::size_t g = 3;
        if (const auto& when = emails[i].internal_date) {
            // The timestamp is cut to its day with no time zone shift, so `today` has to be a day
            // counted the same way. With today = 10 May, 9 May is "Yesterday", 4 to 8 May are
            // "This Week" and 3 May is "Earlier"; a day after today also passes the last test and
            // joins "This Week".
            const auto day = std::chrono::floor<std::chrono::days>(*when);
            if (day == today)
                g = 0;
            else if (day == today - std::chrono::days(1))
                g = 1;
            else if (day > today - std::chrono::days(7))
                g = 2;
        }
        groups[g].indexes.push_back(i);
    }
    std::erase_if(groups, [](const DateGroup& g) { return g.indexes.empty(); });
    return groups;
}

// Filters first, then sorts each label into a parent, a child or a standalone entry. For example
// "Work" (L1), "Work/Reports" (L2), "Home/Bills" (L3) and "Notes" (L4) give Home with a null id
// and the child Bills, Work with id L1 and the child Reports, then Notes.
OJson build_label_tree(const std::map<std::string, std::string>& labels) {
    std::vector<std::pair<std::string, std::string>> kept;  // id, name
    for (const auto& [id, name] : labels) {
        if (kSystemLabelIds.count(id) || kStandardFolderNames.count(name) || kSystemLabelIds.count(name) ||
            excluded_name(name))
            continue;
        kept.emplace_back(id, name);
    }
    struct Parent {
        // Stays empty when only children name this parent and no label of that exact name exists.
        std::optional<std::string> id;
        std::vector<std::pair<std::string, std::string>> children;  // display name, id
    };
    std::map<std::string, Parent> parents;
    std::vector<std::pair<std::string, std::string>> standalone;  // name, id
    for (const auto& entry : kept) {
        // References, not a structured binding: the lambda below captures the name.
        const std::string& id = entry.first;
        const std::string& name = entry.second;
        // Only the first slash splits, so the tree has two levels: "A/B/C" becomes the child "B/C"
        // of "A".
        if (auto slash = name.find('/'); slash != std::string::npos) {
            parents[name.substr(0, slash)].children.emplace_back(name.substr(slash + 1), id);
            continue;
        }
        // The labels arrive in id order, not name order, so a parent may come before its children;
        // all kept names are searched rather than just the parents found so far.
        const bool has_children = std::any_of(kept.begin(), kept.end(), [&](const auto& o) {
            return o.second != name && o.second.starts_with(name + "/");
        });
        if (has_children)
            parents[name].id = id;
        else
            standalone.emplace_back(name, id);
    }
    std::vector<std::string> parent_names;
    for (const auto& [name, _] : parents) parent_names.push_back(name);
    std::stable_sort(parent_names.begin(), parent_names.end(), ci_less);
    auto by_name = [](const auto& a, const auto& b) { return ci_less(a.first, b.first); };
    OJson out = OJson::array();
    // Parents come first and standalone labels after them; the two groups are sorted separately.
    // In the output "name" carries the label id and "display_name" the readable text.
    for (const auto& name : parent_names) {
        auto& p = parents[name];
        std::stable_sort(p.children.begin(), p.children.end(), by_name);
        OJson children = OJson::array();
        for (const auto& [display, id] : p.children) children.push_back({{"name", id}, {"display_name", display}});
        out.push_back({{"name", p.id ? OJson(*p.id) : OJson(nullptr)}, {"display_name", name}, {"children", children}});
    }
    std::stable_sort(standalone.begin(), standalone.end(), by_name);
    for (const auto& [name, id] : standalone)
        out.push_back({{"name", id}, {"display_name", name}, {"children", OJson::array()}});
    return out;
}

std::map<std::string, std::string> account_labels(services::AppContext& ctx, db::Session& db,
                                                  const models::GoogleAccount& account) {
    struct Entry {
        core::TimePoint at;
        std::map<std::string, std::string> labels;
    };
    // Shared by all threads and sessions for the life of the process, so each access to `cache`
    // must hold `mutex`.
    static std::mutex mutex;
    static std::map<std::string, Entry> cache;
    const auto now = ctx.clock().now();
    {
        std::lock_guard guard(mutex);
        auto it = cache.find(account.id.str());
        // An entry is served up to, but not at, 60 seconds of age. The first comparison treats an
        // entry stamped later than now as stale, so a clock set back does not keep it alive beyond
        // its time. The map is copied out while the lock is still held.
        if (it != cache.end() && now >= it->second.at && now - it->second.at < kLabelCacheTtl) return it->second.labels;
    }
    // Gmail is asked without the lock; two loads at once may both ask.
    auto labels = get_gmail_sync_service(ctx, db).get_gmail_labels(account);
    std::lock_guard guard(mutex);
    // Stamped with the time read before the request, so the time Gmail took counts towards the
    // age. When two loads overlap, the one that stores last replaces the other.
    cache[account.id.str()] = {now, labels};
    return labels;
}

// An account id that does not parse or is not found leaves `names` empty, and the tree is then an
// empty array rather than an error.
OJson label_tree(services::AppContext& ctx, db::Session& db, const std::optional<std::string>& account_id) {
    std::map<std::string, std::string> names;
    if (account_id) {
        if (auto id = db::Uuid::parse(*account_id))
            if (auto account = models::GoogleAccount::find(db, *id)) names = account_labels(ctx, db, *account);
    } else {
        for (const auto& account : models::GoogleAccount::active(db))
            for (auto& [id, name] : account_labels(ctx, db, account)) names[id] = name;
    }
    return build_label_tree(names);
}

bool link_person(db::Session& db, const db::Uuid& email_id, const db::Uuid& person_id, const std::string& link_type) {
    // A message, person and type already linked hits the conflict clause: no row is written, the
    // affected count is 0 and the result is false. The earlier row keeps its linked_by and
    // linked_at.
    const auto rows = db.exec(
        "INSERT INTO email_person_links (id, email_message_id, person_id, link_type, linked_by, linked_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (email_message_id, person_id, link_type) DO NOTHING",
        {db::Uuid::new_v4(), email_id, person_id, link_type, std::string("manual"), db::utc_now()});
    return rows > 0;
}

void run_manual_sync(services::AppContext& ctx, const db::Uuid& account_id) {
    auto db = ctx.session();
    auto account = models::GoogleAccount::find(db, account_id);
    if (!account) return;
    auto state = models::EmailSyncState::of_account(db, account_id);
    auto sync = get_gmail_sync_service(ctx, db);
    // An account without a stored sync state also takes the full sync; testing `state` first keeps
    // the second check from reading an empty value.
    const auto result = (state && !state->needs_full_sync()) ? sync.incremental_sync(*account)
                                                             : sync.full_sync(*account, kManualSyncCap);
    if (!result.success) log()->error("Manual sync of {} failed: {}", account->email, core::join(result.errors, "; "));
}

void run_folder_sync(services::AppContext& ctx, const db::Uuid& account_id, const std::string& label_id) {
    auto db = ctx.session();
    auto account = models::GoogleAccount::find(db, account_id);
    if (!account) return;
    // The label id is handed on as given, and there is no incremental variant here: the stored
    // sync state is not consulted.
    const auto result = get_gmail_sync_service(ctx, db).sync_folder(*account, label_id, kManualSyncCap);
    if (!result.success) log()->error("Folder sync of {} failed: {}", account->email, core::join(result.errors, "; "));
}

}  // namespace qv::services::google
