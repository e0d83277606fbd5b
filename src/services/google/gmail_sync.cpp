/*
 * Copies the Gmail messages of a Google account into the database and links them to the persons
 * whose addresses they carry. A run collects its messages and label changes in a FetchedRun, then
 * store writes them in one transaction, together with the account's sync state when there is one.
 * A full run starts afresh from the recent messages; an incremental run continues from the saved
 * history id and turns into a full run when that history has expired. The public sync methods take
 * the account's mutex before they touch anything, and run_full expects its caller to hold it.
 * Errors during fetching or storing end in failed, which rolls back and returns them in the
 * result.
 */
#include "services/google/gmail_sync.hpp"

#include <mutex>
#include <set>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "db/statements.hpp"
#include "services/app_context.hpp"
#include "services/google/errors.hpp"
#include "services/google/gmail_client.hpp"
#include "services/google/google_services.hpp"

namespace qv::services::google {

namespace {

using models::EmailMessage;
using models::EmailPersonLink;
using models::EmailSyncState;

// One mutex per account: runs of one account take turns within the process.
std::unique_lock<std::mutex> lock_account(const db::Uuid& account_id) {
    // Guards only the map below. The account's own mutex is locked after this one is released;
    // otherwise a run waiting for one account would block the runs of all the others.
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::mutex* m = nullptr;
    {
        std::lock_guard guard(registry_mutex);
        auto& slot = locks[account_id.str()];
        // Entries are never erased, so the raw pointer taken here stays valid after the registry
        // guard is gone.
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    // A std::mutex must not be locked twice by one thread, so code that already holds this lock
    // has to call run_full and not full_sync.
    return std::unique_lock<std::mutex>(*m);
}

// Text as a column of `width` code points can hold it: NUL characters
// dropped (PostgreSQL refuses them), cut at the width.
std::string fit(std::string_view text, std::size_t width) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\0') clean.push_back(c);
    // A width of 0 means no limit. The NUL characters are gone by now, so they do not use up any
    // of the width.
    return width ? core::utf8_truncate(clean, width) : clean;
}
// Keeps a missing value missing: nullopt stays nullopt and does not become an empty string.
std::optional<std::string> fit_opt(const std::optional<std::string>& text, std::size_t width) {
    if (!text) return std::nullopt;
    return fit(std::string_view(*text), width);
}

// Builds the shape that linkable reads back, an array of {"email", "name"} objects, with a null
// name when the header gave none.
db::Json recipient_list(const std::vector<Recipient>& list) {
    auto out = db::Json::array();
    for (const auto& r : list) {
        db::Json j;
        j["email"] = fit(r.email, 0);
        j["name"] = r.name ? db::Json(fit(*r.name, 0)) : db::Json(nullptr);
        out.push_back(std::move(j));
    }
    return out;
}

db::Json label_json(const std::vector<std::string>& labels) {
    // Starting from an array makes a message without labels store [] and not null.
    auto out = db::Json::array();
    for (const auto& l : labels) out.push_back(l);
    return out;
}

// Fills everything but the row id, which store assigns. The time comes from the caller so that all
// rows of one run carry the same synced_at.
EmailMessage new_row(const db::Uuid& account_id, const ParsedMessage& p, db::Timestamp now) {
    EmailMessage m;
    m.google_account_id = account_id;
    m.gmail_message_id = fit(p.gmail_message_id, 255);
    m.gmail_thread_id = fit(p.gmail_thread_id, 255);
    m.subject = fit(p.subject, 1000);
    m.snippet = fit(p.snippet, 0);
    m.from_email = fit_opt(p.from_email, 255);
    m.from_name = fit_opt(p.from_name, 255);
    m.to_emails = recipient_list(p.to_emails);
    m.cc_emails = recipient_list(p.cc_emails);
    m.bcc_emails = recipient_list(p.bcc_emails);
    m.is_read = p.flags.is_read;
    m.is_starred = p.flags.is_starred;
    m.is_draft = p.flags.is_draft;
    m.is_sent = p.flags.is_sent;
    m.labels = label_json(p.labels);
    m.internal_date = p.internal_date;
    m.received_at = p.internal_date;
    m.has_attachments = p.has_attachments();
    m.attachment_count = p.attachment_count;
    m.history_id = p.history_id;
    m.synced_at = now;
    return m;
}

// The recipients of a stored list that can be linked: objects with a non-empty "email".
std::vector<std::string> linkable(const std::optional<db::Json>& list) {
    std::vector<std::string> out;
    // A missing list, or JSON that is not an array, counts as having no recipients; odd elements
    // are skipped below without dropping the rest.
    if (!list || !list->is_array()) return out;
    for (const auto& e : *list) {
        if (!e.is_object()) continue;
        auto it = e.find("email");
        if (it != e.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            out.push_back(it->get<std::string>());
    }
    return out;
}

}  // namespace

nlohmann::ordered_json SyncResult::to_json() const {
    nlohmann::ordered_json j;
    j["success"] = success;
    j["messages_synced"] = messages_synced;
    j["errors"] = errors;
    j["history_id"] = history_id ? nlohmann::ordered_json(*history_id) : nlohmann::ordered_json(nullptr);
    return j;
}

GmailSyncService::GmailSyncService(db::Session& db, GmailFactory gmail) : db_(db), gmail_(std::move(gmail)) {}

// Returns a copy, so changes reach the database only through update. A newly inserted row is not
// committed here; the callers do that.
EmailSyncState GmailSyncService::state_of(const models::GoogleAccount& account) {
    if (auto st = EmailSyncState::of_account(db_, account.id)) return *st;
    EmailSyncState st;
    st.google_account_id = account.id;
    st.insert(db_);
    return st;
}

SyncResult GmailSyncService::failed(EmailSyncState* state, const std::string& text, const FetchedRun& run) {
    // The rollback drops whatever store had written and must come before the state update, since
    // PostgreSQL refuses further statements in a transaction after one has failed. The error is
    // then committed on its own.
    if (db_.in_transaction()) db_.rollback();
    // Null for folder runs, which keep no sync state; the error is then only in the result.
    if (state) {
        state->fail_sync(text);
        state->update(db_);
        db_.commit();
    }
    SyncResult r;
    r.messages_synced = run.messages;
    r.errors.push_back(text);
    // The error that ended the run comes first, followed by those collected while fetching.
    r.errors.insert(r.errors.end(), run.errors.begin(), run.errors.end());
    return r;
}

SyncResult GmailSyncService::full_sync(const models::GoogleAccount& account, int max_results,
                                       const ProgressCallback& progress) {
    auto turn = lock_account(account.id);
    return run_full(account, max_results, progress);
}

SyncResult GmailSyncService::run_full(const models::GoogleAccount& account, int cap, const ProgressCallback& progress) {
    auto state = state_of(account);
    state.start_sync();
    state.update(db_);
    // Committed before Gmail is called, so that no write transaction stays open during the slow
    // network calls.
    db_.commit();

    FetchedRun run;
    long long history_id = 0;
    try {
        auto gmail = gmail_(account);
        // The history id is read before the messages are listed. A change arriving during the
        // fetch then lies after the saved id and the next incremental run picks it up; read
        // afterwards, the id could skip it.
        const auto profile = gmail->get_profile();
        if (profile.is_object())
            if (auto h = profile.find("historyId"); h != profile.end()) history_id = gmail_number(*h).value_or(0);
        fetch_recent(*gmail, run, cap, std::nullopt, progress);
        // The callback runs inside store's transaction, so the new history id is saved only if the
        // messages are.
        store(account, run, &state,
              [&](EmailSyncState& st) { st.complete_sync(history_id, run.messages, true, db::utc_now()); });
    } catch (const std::exception& e) {
        // Also reached when the client cannot be built, because the factory is called inside the
        // try.
        return failed(&state, e.what(), run);
    }
    return {true, run.messages, run.errors, history_id};
}

SyncResult GmailSyncService::incremental_sync(const models::GoogleAccount& account) {
    auto turn = lock_account(account.id);
    auto state = state_of(account);
    db_.commit();
    // Calls run_full directly because this method already holds the account's lock.
    if (state.needs_full_sync()) return run_full(account, FULL_SYNC_CAP, {});

    state.start_sync();
    state.update(db_);
    db_.commit();

    FetchedRun run;
    try {
        auto gmail = gmail_(account);
        // The dereference relies on needs_full_sync having returned true for a state without a
        // history id. A false result means that Gmail no longer has the history from that id on.
        if (!fetch_history(*gmail, run, *state.last_history_id)) {
            state.fail_sync("History expired, full sync required");
            state.update(db_);
            db_.commit();
            // Lets go of this client before run_full builds its own.
            gmail.reset();
            return run_full(account, FULL_SYNC_CAP, {});
        }
        store(account, run, &state,
              [&](EmailSyncState& st) { st.complete_sync(run.history_id, run.messages, false, db::utc_now()); });
    } catch (const std::exception& e) {
        return failed(&state, e.what(), run);
    }
    return {true, run.messages, {}, run.history_id};
}

// Fetches the messages of one label without reading or moving the account's history id, so the
// next incremental run starts where it would have started anyway.
SyncResult GmailSyncService::sync_folder(const models::GoogleAccount& account, const std::string& label_id,
                                         int max_results) {
    auto turn = lock_account(account.id);
    FetchedRun run;
    try {
        auto gmail = gmail_(account);
        fetch_recent(*gmail, run, max_results, label_id);
        store(account, run, nullptr, {});
    } catch (const std::exception& e) {
        return failed(nullptr, e.what(), run);
    }
    return {true, run.messages, run.errors, std::nullopt};
}

std::map<std::string, SyncResult> GmailSyncService::sync_all_accounts() {
    std::map<std::string, SyncResult> out;
    for (const auto& account : models::GoogleAccount::active(db_)) {
        auto state = state_of(account);
        db_.commit();
        // The state is read here without the account's lock; incremental_sync checks it again once
        // it holds the lock. A failed fetch or store comes back as a result, so the loop goes on
        // to the next account.
        out[account.email] = state.needs_full_sync() ? full_sync(account, FULL_SYNC_CAP) : incremental_sync(account);
    }
    return out;
}

// Maps label id to label name. A failure gives an empty map, which the caller cannot tell from an
// account without labels.
std::map<std::string, std::string> GmailSyncService::get_gmail_labels(const models::GoogleAccount& account) {
    std::map<std::string, std::string> out;
    try {
        auto answer = gmail_(account)->list_labels();
        if (!answer.is_object() || !answer.contains("labels") || !answer["labels"].is_array()) return out;
        for (const auto& l : answer["labels"]) {
            if (!l.is_object()) continue;
            auto id = l.find("id");
            auto name = l.find("name");
            if (id == l.end() || name == l.end() || !id->is_string() || !name->is_string()) continue;
            out[id->get<std::string>()] = name->get<std::string>();
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

// ---------------------------------------------------------------- writing a run

void GmailSyncService::store(const models::GoogleAccount& account, const FetchedRun& run, EmailSyncState* state,
                             const std::function<void(EmailSyncState&)>& finish) {
    // The write lock first (the whole database on SQLite, the account's state
    // row on PostgreSQL), then what is stored already.
    const bool present = state ? !db_.lock_rows("email_sync_state", {state->id}).empty()
                               : !db_.lock_rows("google_accounts", {account.id}, db::RowLock::key_share).empty();
    // No locked row means that the state row, or the account row for a folder run, was deleted
    // while Gmail was being read. Throwing here stops the run before anything is written.
    if (!present) throw std::runtime_error("The Google account was disconnected during the synchronisation");

    // Every message the run names, once, in the order first named.
    struct Entry {
        EmailMessage row;
        bool stored_before = false;
        bool changed = false;  // a stored row to write back
        bool touched = false;  // saved by this run: linked
    };
    // Rows live in entries, and where maps a Gmail message id to its index there. The value
    // size_t(-1) marks a message the run names but no row exists for yet.
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> where;
    {
        std::vector<std::string> ids;
        for (const auto& step : run.steps) {
            const auto& id = step.message ? step.message->gmail_message_id : step.gmail_message_id;
            // Only the first mention of an id gets into the list: steps naming a, b, a give a, b.
            if (where.emplace(id, std::size_t(-1)).second) ids.push_back(id);
        }
        db::for_each_chunk(std::span<const std::string>(ids), [&](std::span<const std::string> chunk) {
            // The account id goes in first because its placeholder comes first in the SQL; in_list
            // then appends the ids of the chunk.
            db::Params params{account.id};
            const auto sql = std::string(EmailMessage::select_sql) +
                             " WHERE t.google_account_id = ? AND t.gmail_message_id IN " + db::in_list(chunk, params);
            for (const auto& r : db_.query(sql, params)) {
                auto m = EmailMessage::from_row(r);
                where[m.gmail_message_id] = entries.size();
                entries.push_back({std::move(m), true});
            }
        });
    }

    // The run's steps in order, on the rows in memory.
    const auto now = db::utc_now();
    // The order matters because a later step overwrites an earlier one: a message step with label
    // A followed by a label step with label B ends with B.
    for (const auto& step : run.steps) {
        if (step.message) {
            const auto& p = *step.message;
            // A reference into the map, so that setting it below records the new row's position
            // for later steps.
            auto& at = where[p.gmail_message_id];
            if (at == std::size_t(-1)) {
                at = entries.size();
                auto row = new_row(account.id, p, now);
                // The id is made here and not left to the insert, since the links built further
                // down need it.
                row.id = db::Uuid::new_v4();
                entries.push_back({std::move(row), false});
            } else {
                auto& m = entries[at].row;
                // Only what can change after delivery, plus subject and snippet, is refreshed.
                // Sender, recipients and dates keep their stored values, and the links below are
                // made from those.
                m.subject = fit(p.subject, 1000);
                m.snippet = fit(p.snippet, 0);
                m.is_read = p.flags.is_read;
                m.is_starred = p.flags.is_starred;
                m.labels = label_json(p.labels);
                m.synced_at = now;
                // A row created earlier in this run stays unmarked: it is not in the database yet
                // and is inserted later with its final values.
                entries[at].changed = entries[at].stored_before;
            }
            entries[at].touched = true;
        } else {
            const auto at = where[step.gmail_message_id];
            if (at == std::size_t(-1)) continue;  // a message this store never held
            auto& m = entries[at].row;
            // A label step leaves touched alone, so a message with nothing but label changes is
            // updated without its links being looked at.
            const auto flags = label_flags(step.labels);
            m.labels = label_json(step.labels);
            m.is_read = flags.is_read;
            m.is_starred = flags.is_starred;
            entries[at].changed = entries[at].stored_before;
        }
    }

    std::vector<EmailMessage> fresh;
    for (auto& e : entries) {
        if (!e.stored_before)
            fresh.push_back(e.row);
        else if (e.changed)
            e.row.update(db_);
    }
    // Inserted before the links, which refer to these rows by id.
    models::email_messages_table.insert_all(db_, fresh);

    // Links: sender, To and Cc of every message saved, each person once per way.
    std::vector<std::string> addresses;
    // Only messages stored before this run can have links already, so only these are looked up.
    std::vector<db::Uuid> linked_before;
    for (const auto& e : entries) {
        if (!e.touched) continue;
        if (e.row.from_email && !e.row.from_email->empty()) addresses.push_back(*e.row.from_email);
        for (auto& a : linkable(e.row.to_emails)) addresses.push_back(std::move(a));
        for (auto& a : linkable(e.row.cc_emails)) addresses.push_back(std::move(a));
        if (e.stored_before) linked_before.push_back(e.row.id);
    }
    // resolve and person_of compare lower-cased addresses, so both the list here and the lookups
    // below are folded the same way.
    for (auto& a : addresses) a = core::to_lower_unicode(a);
    resolve(addresses);
    std::unordered_set<std::string> made;  // "message|person|type"
    auto key = [](const db::Uuid& m, const db::Uuid& p, std::string_view type) {
        return m.str() + "|" + p.str() + "|" + std::string(type);
    };
    // Seeds the set with the links in the database, so that a message synced again does not get
    // them a second time.
    for (const auto& r : db::select_in(db_, EmailPersonLink::select_sql, "t.email_message_id", linked_before)) {
        const auto l = EmailPersonLink::from_row(r);
        made.insert(key(l.email_message_id, l.person_id, l.link_type.str()));
    }
    std::vector<EmailPersonLink> links;
    for (const auto& e : entries) {
        if (!e.touched) continue;
        std::vector<std::pair<std::string, core::EmailLinkType>> pairs;
        if (e.row.from_email && !e.row.from_email->empty())
            pairs.push_back({*e.row.from_email, core::EmailLinkType::FROM});
        for (auto& a : linkable(e.row.to_emails)) pairs.push_back({std::move(a), core::EmailLinkType::TO});
        for (auto& a : linkable(e.row.cc_emails)) pairs.push_back({std::move(a), core::EmailLinkType::CC});
        for (const auto& [address, type] : pairs) {
            const auto person = person_of(core::to_lower_unicode(address));
            if (!person) continue;
            EmailPersonLink l;
            l.email_message_id = e.row.id;
            l.person_id = *person;
            l.link_type = type;
            l.linked_by = core::EmailLinkSource::AUTO;
            // The insert succeeds once per key. A person with two addresses in To gets one TO
            // link; a person in both From and To gets a FROM and a TO link.
            if (made.insert(key(l.email_message_id, l.person_id, l.link_type.str())).second)
                links.push_back(std::move(l));
        }
    }
    models::email_person_links_table.insert_all(db_, links);

    // Comes last but before the commit, so a state marked complete never stands without its
    // messages and links. Folder runs pass no state and skip it.
    if (state && finish) {
        finish(*state);
        state->update(db_);
    }
    db_.commit();
}

// Looks up which person each lower-cased address belongs to and remembers the answer in addresses_
// for the life of the service.
void GmailSyncService::resolve(const std::vector<std::string>& addresses) {
    std::vector<std::string> asked;
    bool wide = false;
    for (const auto& a : addresses) {
        // Each address is entered as nullopt first. One that matches nobody stays so and is not
        // asked for again.
        if (!addresses_.emplace(a, std::nullopt).second) continue;
        asked.push_back(a);
        // Any byte from 0x80 up means the address is not plain ASCII. SQLite's built-in lower()
        // folds ASCII letters only, so such an address may not match in SQL and needs the
        // comparison in memory below.
        wide = wide || std::any_of(a.begin(), a.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    }
    // Rows in the order written: when two persons carry an address, the later one keeps it.
    db::for_each_chunk(std::span<const std::string>(asked), [&](std::span<const std::string> chunk) {
        db::Params params;
        const auto sql = "SELECT person_id, email FROM person_emails WHERE lower(email) IN " +
                         db::in_list(chunk, params) + " ORDER BY created_at, id";
        for (const auto& r : db_.query(sql, params)) {
            // The stored address is trimmed and folded in the same way as the keys; a row that
            // still matches no key is passed over.
            auto it = addresses_.find(core::to_lower_unicode(core::trim(r.get<std::string>(1))));
            if (it != addresses_.end()) it->second = r.get<db::Uuid>(0);
        }
    });
    if (wide && !wide_addresses_) {
        wide_addresses_.emplace();
        const char* sql =
            db_.dialect().is_sqlite()
                ? "SELECT person_id, email FROM person_emails WHERE email GLOB '*[^ -~]*' ORDER BY created_at, id"
                : "SELECT person_id, email FROM person_emails WHERE email ~ '[^ -~]' ORDER BY created_at, id";
        for (const auto& r : db_.query(sql))
            (*wide_addresses_)[core::to_lower_unicode(core::trim(r.get<std::string>(1)))] = r.get<db::Uuid>(0);
    }
}

// Expects a lower-cased address that has been through resolve; it runs no query itself.
std::optional<db::Uuid> GmailSyncService::person_of(const std::string& address) const {
    // An entry holding nullopt was asked for without a match, so the search goes on in the wide
    // map.
    if (auto it = addresses_.find(address); it != addresses_.end() && it->second) return it->second;
    if (wide_addresses_)
        if (auto it = wide_addresses_->find(address); it != wide_addresses_->end()) return it->second;
    return std::nullopt;
}

GmailSyncService get_gmail_sync_service(services::AppContext& ctx, db::Session& db) {
    // The lambda keeps a reference to ctx, which must outlive the service. It builds a new
    // authorized client at each call, so every run gets its own.
    return GmailSyncService(db, [&ctx](const models::GoogleAccount& account) -> std::unique_ptr<GmailApi> {
        return std::make_unique<GmailClient>(authorized_client(ctx, account), google_endpoints(ctx).gmail);
    });
}

}  // namespace qv::services::google
