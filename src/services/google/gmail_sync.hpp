#pragma once
// Gmail synchronisation: copies the metadata of the messages of connected
// accounts into the message store and links each message to the persons
// whose addresses it carries.
//
// Modes: a full synchronisation (the newest messages, up to a cap), an
// incremental one (the mailbox history since the stored history id; a history
// Google no longer holds turns it into a full one) and a folder one (the
// newest messages of one label, leaving the sync state alone).
//
// A run first gathers everything from Google, holding no database lock, then
// writes it in one transaction (messages and links several rows per
// statement): a run that fails part-way stores none of its messages and marks
// the account's state "error" with the failure's text. Senders and To/Cc
// recipients are linked to the persons carrying their address (person_emails,
// compared lower-cased through an index), once per person and way.
// Runs of one account never overlap within the process: a second one waits
// for the first and then continues from where that one left off.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/session.hpp"
#include "models/email_message.hpp"
#include "models/google_account.hpp"
#include "services/google/gmail_api.hpp"
#include "services/google/gmail_fetch.hpp"

namespace qv::services {
class AppContext;
}

namespace qv::services::google {

struct SyncResult {
    bool success = false;
    long long messages_synced = 0;
    std::vector<std::string> errors;
    std::optional<long long> history_id;
    // {"success", "messages_synced", "errors", "history_id"}
    nlohmann::ordered_json to_json() const;
};

// Nothing raises it; kept as the sync's error name for callers that catch by family.
class GmailSyncError : public core::Error {
public:
    explicit GmailSyncError(const std::string& text) : core::Error(core::ErrorKind::upstream, text) {}
};

class GmailSyncService {
public:
    // Builds the Gmail client of an account (its credential rebuilt first);
    // its failures end the run as a failed one.
    using GmailFactory = std::function<std::unique_ptr<GmailApi>(const models::GoogleAccount&)>;

    GmailSyncService(db::Session& db, GmailFactory gmail);

    SyncResult full_sync(const models::GoogleAccount& account, int max_results = FULL_SYNC_CAP,
                         const ProgressCallback& progress = {});
    SyncResult incremental_sync(const models::GoogleAccount& account);
    SyncResult sync_folder(const models::GoogleAccount& account, const std::string& label_id,
                           int max_results = FOLDER_SYNC_CAP);
    // Every active account: full when its state needs one, else incremental;
    // results by account e-mail.
    std::map<std::string, SyncResult> sync_all_accounts();
    // Label id → name; any failure gives an empty map.
    std::map<std::string, std::string> get_gmail_labels(const models::GoogleAccount& account);

private:
    models::EmailSyncState state_of(const models::GoogleAccount& account);
    SyncResult run_full(const models::GoogleAccount& account, int cap, const ProgressCallback& progress);
    // Writes a gathered run in one transaction (with `finish` applied to the
    // state in the same transaction), or throws having written nothing.
    void store(const models::GoogleAccount& account, const FetchedRun& run, models::EmailSyncState* state,
               const std::function<void(models::EmailSyncState&)>& finish);
    SyncResult failed(models::EmailSyncState* state, const std::string& text, const FetchedRun& run);
    // Looks up the persons of these lower-cased addresses (those not asked before).
    void resolve(const std::vector<std::string>& addresses);
    std::optional<db::Uuid> person_of(const std::string& address) const;

    db::Session& db_;
    GmailFactory gmail_;
    // Lower-cased address → its person (or none), as looked up during the
    // object's life; not refreshed. When two persons carry an address, the
    // one written last keeps it.
    std::unordered_map<std::string, std::optional<db::Uuid>> addresses_;
    // The stored addresses with letters beyond ASCII, lower-cased here (the
    // database's own lower() may leave such letters as they are); read once,
    // when an address beyond ASCII is first looked up.
    std::optional<std::unordered_map<std::string, db::Uuid>> wide_addresses_;
};

// The service on `db` with Gmail reached over HTTP at the application's Google address.
GmailSyncService get_gmail_sync_service(services::AppContext& ctx, db::Session& db);

}  // namespace qv::services::google
