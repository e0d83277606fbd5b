#pragma once
// Deleting persons locally, in Google Contacts, or both.
//
// The Google side goes through one step, ContactsService::delete_google_contact.
// No Google account can be connected yet, so that step always reports that
// none is: a linked person (google_resource_name set) under a scope that
// touches Google fails with that message, and the local record stays. Local
// deletion (scope quorvella_only, or any person without a Google link under
// "both") works in full. Each deletion commits on its own.
#include "core/errors.hpp"
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/session.hpp"
#include "db/value.hpp"

namespace qv::services {

// Answered 500 with its message wherever a deletion meets it.
class ContactsServiceError : public core::Error {
public:
    explicit ContactsServiceError(const std::string& message) : core::Error(core::ErrorKind::internal, message) {}
};
class ContactsAuthError : public ContactsServiceError {
public:
    using ContactsServiceError::ContactsServiceError;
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

class ContactsService {
public:
    explicit ContactsService(db::Session& db) : db_(db) {}
    virtual ~ContactsService() = default;

    // Throws ContactNotFoundError for an id that names no person (malformed
    // text included), also when the person is deleted while this runs.
    DeleteResult delete_person_with_scope(std::string_view person_id, DeleteScope scope = DeleteScope::both);
    DeleteResult delete_person_with_scope(const db::Uuid& person_id, DeleteScope scope = DeleteScope::both);
    // One deletion per id, in order; each commits, so those before a failure stay deleted.
    BulkDeleteResult delete_persons_bulk_with_scope(const std::vector<std::string>& person_ids,
                                                    DeleteScope scope = DeleteScope::both);

protected:
    // Deletes one contact in Google, trying the active accounts in turn. A
    // contact Google no longer has, and an other-contacts resource, count as deleted.
    virtual GoogleDeleteOutcome delete_google_contact(const std::string& resource_name);

    db::Session& db_;
};

ContactsService get_contacts_service(db::Session& db);

// Every Google account (active or not) as (id text, e-mail address). None can
// be connected yet, so the list is empty.
std::vector<std::pair<std::string, std::string>> google_account_emails(db::Session& db);

}  // namespace qv::services
