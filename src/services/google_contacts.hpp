#pragma once
// Google Contacts: the sync of every connected account's contacts into
// persons (match, merge by filling what is empty, create the rest, contact
// groups as tags), the push and pull of one person, and deleting persons
// locally, in Google Contacts, or both.
//
// A ContactsService is bound to one database session and made anew for each
// request (get_contacts_service). It loads all persons once, as compact
// match keys (names, addresses, phone digits, LinkedIn keys, links), and
// keeps those indexes up to date while it runs, so a run over several
// accounts sees the persons created for earlier ones.
//
// Google failures are told apart by the status of Google's answer (never by
// digits in a text): ContactsAuthError when the credential was refused or
// cannot be read, ContactsAPIError when the People API refused or failed.
//
// A resource name is valid only in the account that holds the contact, so
// deleting and pulling ask the account of the person's link row for it; a
// "not found" counts as "gone" only from that account (or, for a person with
// no link row, from every active account).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "db/session.hpp"
#include "db/value.hpp"
#include "services/google/contacts_parse.hpp"

namespace qv::models {
struct GoogleAccount;
struct Person;
}  // namespace qv::models
namespace qv::services {
class AppContext;
}
namespace qv::services::google {
class GoogleApiClient;
}

namespace qv::services {

using google::GoogleContact;

// Why a Google step failed, from the status of Google's answer.
enum class ContactsFailure {
    other,
    token_expired,  // the renewal of the access token was refused (invalid_grant)
    unauthorized,   // 401, or a credential that cannot be read
    forbidden,      // 403
    not_found,      // 404
    no_account,     // no active Google account to ask
};

// Answered 500 with its message wherever a deletion meets it.
class ContactsServiceError : public core::Error {
public:
    explicit ContactsServiceError(const std::string& message, ContactsFailure cause = ContactsFailure::other)
        : core::Error(core::ErrorKind::internal, message), cause_(cause) {}
    ContactsFailure cause() const { return cause_; }

private:
    ContactsFailure cause_;
};
class ContactsAuthError : public ContactsServiceError {
public:
    explicit ContactsAuthError(const std::string& message, ContactsFailure cause = ContactsFailure::unauthorized)
        : ContactsServiceError(message, cause) {}
};
class ContactsAPIError : public ContactsServiceError {
public:
    using ContactsServiceError::ContactsServiceError;
};
// The id names no person (any more): "Person not found: <id>".
class ContactNotFoundError : public ContactsServiceError {
public:
    explicit ContactNotFoundError(std::string_view person_id)
        : ContactsServiceError("Person not found: " + std::string(person_id)) {}
};

enum class DeleteScope { quorvella_only, google_only, both };
// "quorvella_only", "google_only" or "both" exactly; anything else is nullopt.
std::optional<DeleteScope> parse_delete_scope(std::string_view text);
std::string_view to_string(DeleteScope scope);

struct DeleteResult {
    bool success = false;
    std::string person_id;
    std::string person_name;
    bool quorvella_deleted = false;
    bool google_deleted = false;
    std::optional<std::string> google_resource_name;
    std::optional<std::string> error;
    // {"success", "person_id", "person_name", "quorvella_deleted", "google_deleted", "google_resource_name", "error"}
    db::Json to_json() const;
};

struct BulkDeleteResult {
    bool success = true;  // no person failed
    long long total_requested = 0;
    long long quorvella_deleted = 0;
    long long google_deleted = 0;
    long long failed = 0;
    std::vector<std::string> errors;  // "<name>: <error>" or "Person <id>: <error>"
    std::vector<DeleteResult> results;
    db::Json to_json() const;
};

// What the Google step reports for one contact.
struct GoogleDeleteOutcome {
    bool deleted = false;
    std::optional<std::string> error;  // the user-facing text when not deleted
};

// The user-facing texts of a failed Google deletion.
inline constexpr std::string_view GOOGLE_AUTH_EXPIRED =
    "Google authentication expired. Please re-authorize Google Contacts in Settings, or choose 'Quorvella Only' to "
    "delete locally.";
inline constexpr std::string_view GOOGLE_AUTH_FAILED =
    "Google authentication failed. Please re-authorize Google Contacts in Settings, or choose 'Quorvella Only' to "
    "delete locally.";
inline constexpr std::string_view GOOGLE_PERMISSION_DENIED =
    "Permission denied by Google. The contact may have been deleted already, or choose 'Quorvella Only' to delete "
    "locally.";
inline constexpr std::string_view GOOGLE_NO_ACCOUNT =
    "No Google account connected. Please connect a Google account in Settings, or choose 'Quorvella Only' to delete "
    "locally.";
// "Google deletion failed: <detail>. Try choosing 'Quorvella Only' to delete locally."
std::string google_deletion_failed(std::string_view detail);
// The user-facing text of a failed Google deletion.
std::string deletion_error_text(const ContactsServiceError& e);

// Counters of one account's sync run.
struct ContactsSyncResult {
    long long contacts_fetched = 0;
    long long contacts_matched = 0;  // met an existing person, changed or not
    long long contacts_created = 0;
    long long contacts_updated = 0;  // matched and changed
    long long contacts_skipped = 0;  // no display name
    long long saved_contacts_fetched = 0;
    long long other_contacts_fetched = 0;
};

// One account of a run over all accounts: its counters, or why it failed.
struct AccountSyncOutcome {
    std::string email;
    ContactsSyncResult result;
    std::optional<std::string> error;
};

struct FetchedContacts {
    std::vector<GoogleContact> contacts;  // saved contacts first, in Google's order, then other contacts
    long long saved = 0;
    long long other = 0;
};

struct PushResult {
    bool success = true;
    std::string resource_name;
    std::string message;
};

struct PullResult {
    bool success = false;
    std::string message;
    std::vector<std::string> fields_updated;
    bool linked = false;
};

// The fields whose changes a pull reports, in this order.
extern const std::vector<std::string_view> PULL_REPORTED_FIELDS;

class ContactsService {
public:
    // Without an application context no Google call can be made: every
    // Google step fails as if no account were connected.
    explicit ContactsService(db::Session& db);
    ContactsService(AppContext& ctx, db::Session& db);
    virtual ~ContactsService();
    ContactsService(ContactsService&&) noexcept;

    // ---- fetch and match
    FetchedContacts fetch_contacts(const models::GoogleAccount& account, bool include_other_contacts = true);
    // The person a contact belongs to (of `account_id`'s run), or nullopt.
    std::optional<db::Uuid> match_contact_to_person(const GoogleContact& contact,
                                                    const std::optional<db::Uuid>& account_id = std::nullopt);
    const std::map<std::string, std::string>& contact_groups() const { return groups_; }

    // ---- sync
    // One account (active or not); "Account not found: <id>". One unit: all or nothing.
    ContactsSyncResult sync_contacts(const db::Uuid& account_id, bool include_other_contacts = true);
    // Every active account in turn, each committed on its own; a Google
    // failure of one account is recorded for it and the run goes on.
    std::vector<AccountSyncOutcome> sync_all_accounts();

    // ---- one person
    PushResult push_to_google(const db::Uuid& person_id, const db::Uuid& account_id);
    PullResult pull_from_google(const db::Uuid& person_id, const std::optional<db::Uuid>& account_id = std::nullopt);
    // True when the contact is gone (deleted, not found in the account that
    // held it, or an other contact, which cannot be deleted).
    bool delete_contact_from_google(const std::string& resource_name,
                                    const std::optional<db::Uuid>& account_id = std::nullopt);

    // ---- scoped deletion
    // Throws ContactNotFoundError for an id that names no person (malformed
    // text included), also when the person is deleted while this runs.
    DeleteResult delete_person_with_scope(std::string_view person_id, DeleteScope scope = DeleteScope::both);
    DeleteResult delete_person_with_scope(const db::Uuid& person_id, DeleteScope scope = DeleteScope::both);
    // One deletion per id, in order; each commits, so those before a failure stay deleted.
    BulkDeleteResult delete_persons_bulk_with_scope(const std::vector<std::string>& person_ids,
                                                    DeleteScope scope = DeleteScope::both);

    // The merge of one contact into a person: fills what is empty, adds
    // missing addresses and tags, records the link. True when anything that
    // counts changed. Does not commit.
    bool update_person_from_contact(models::Person& person, const GoogleContact& contact,
                                    const std::optional<db::Uuid>& account_id);

protected:
    // Deletes one contact in Google (delete_contact_from_google) and words a failure for the user.
    virtual GoogleDeleteOutcome delete_google_contact(const std::string& resource_name);

    db::Session& db_;

private:
    struct Indexes;
    struct Tags;

    std::unique_ptr<google::GoogleApiClient> client_for(const models::GoogleAccount& account);
    std::map<std::string, std::string> fetch_contact_groups(google::GoogleApiClient& api);
    void build_person_indexes();
    db::Uuid create_person_from_contact(const GoogleContact& contact, const db::Uuid& account_id);
    bool assign_tags_to_person(const db::Uuid& person_id, const std::vector<std::string>& labels,
                               bool new_person = false);
    void flush_tag_links();
    void record_link(const db::Uuid& person_id, const db::Uuid& account_id, const GoogleContact& contact);
    std::vector<models::GoogleAccount> accounts_to_ask(const std::optional<db::Uuid>& account_id);
    std::optional<PullResult> fetch_and_update_person(models::Person& person, const std::string& resource_name,
                                                      const std::vector<models::GoogleAccount>& accounts,
                                                      bool accounts_hold_it);
    PullResult search_and_link_person(models::Person& person, const std::vector<models::GoogleAccount>& accounts);
    PullResult merge_found(models::Person& person, const GoogleContact& contact, const db::Uuid& account_id,
                           std::string message, bool linked);

    AppContext* ctx_ = nullptr;
    std::map<std::string, std::string> groups_;
    std::unique_ptr<Indexes> index_;
    std::unique_ptr<Tags> tags_;
};

// Without an application context no Google call can be made (see the constructor).
ContactsService get_contacts_service(db::Session& db);
ContactsService get_contacts_service(AppContext& ctx, db::Session& db);

// Every Google account (active or not) as (id text, e-mail address), by e-mail.
std::vector<std::pair<std::string, std::string>> google_account_emails(db::Session& db);

}  // namespace qv::services
