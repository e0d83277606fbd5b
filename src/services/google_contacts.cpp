#include "services/google_contacts.hpp"

#include "models/person.hpp"

namespace qv::services {

std::optional<DeleteScope> parse_delete_scope(std::string_view text) {
    if (text == "quorvella_only") return DeleteScope::quorvella_only;
    if (text == "google_only") return DeleteScope::google_only;
    if (text == "both") return DeleteScope::both;
    return std::nullopt;
}

std::string_view to_string(DeleteScope scope) {
    switch (scope) {
        case DeleteScope::quorvella_only: return "quorvella_only";
        case DeleteScope::google_only: return "google_only";
        case DeleteScope::both: break;
    }
    return "both";
}

std::string google_deletion_failed(std::string_view detail) {
    return "Google deletion failed: " + std::string(detail) + ". Try choosing 'Quorvella Only' to delete locally.";
}

namespace {
db::Json opt_text(const std::optional<std::string>& s) { return s ? db::Json(*s) : db::Json(nullptr); }
}  // namespace

db::Json DeleteResult::to_json() const {
    return {{"success", success},
            {"person_id", person_id},
            {"person_name", person_name},
            {"quorvella_deleted", quorvella_deleted},
            {"google_deleted", google_deleted},
            {"google_resource_name", opt_text(google_resource_name)},
            {"error", opt_text(error)}};
}

db::Json BulkDeleteResult::to_json() const {
    db::Json list = db::Json::array();
    for (const auto& r : results) list.push_back(r.to_json());
    return {{"success", success},           {"total_requested", total_requested},
            {"quorvella_deleted", quorvella_deleted}, {"google_deleted", google_deleted},
            {"failed", failed},             {"errors", errors},
            {"results", std::move(list)}};
}

GoogleDeleteOutcome ContactsService::delete_google_contact(const std::string&) {
    // No Google account can be connected yet.
    return {false, std::string(GOOGLE_NO_ACCOUNT)};
}

DeleteResult ContactsService::delete_person_with_scope(std::string_view person_id, DeleteScope scope) {
    auto id = db::Uuid::parse(person_id);
    if (!id) throw ContactNotFoundError(person_id);
    return delete_person_with_scope(*id, scope);
}

DeleteResult ContactsService::delete_person_with_scope(const db::Uuid& person_id, DeleteScope scope) {
    // The Google step works from this first read and takes no lock: no
    // outside call is made while the database is held. The local writes then
    // lock the person and act on what is stored at that point.
    auto person = models::Person::find(db_, person_id);
    if (!person) throw ContactNotFoundError(person_id.str());

    DeleteResult result;
    result.success = true;
    result.person_id = person_id.str();
    result.person_name = person->full_name;
    result.google_resource_name = person->google_resource_name;

    const bool touches_google = scope != DeleteScope::quorvella_only;
    const bool touches_local = scope != DeleteScope::google_only;

    if (touches_google && person->google_resource_name && !person->google_resource_name->empty()) {
        auto outcome = delete_google_contact(*person->google_resource_name);
        if (!outcome.deleted) {
            result.success = false;
            result.error = outcome.error ? *outcome.error : google_deletion_failed("unknown error");
            return result;
        }
        result.google_deleted = true;
        if (scope == DeleteScope::google_only) {
            // Only the link columns change: whatever else was edited meanwhile stays.
            if (!db_.lock_rows("persons", {person_id}).empty())
                db_.exec("UPDATE persons SET google_resource_name = NULL, google_etag = NULL, "
                         "google_synced_at = NULL WHERE id = ?",
                         {person_id});
            db_.commit();
        }
    }

    if (touches_local) {
        if (db_.lock_rows("persons", {person_id}).empty()) {
            db_.rollback();
            throw ContactNotFoundError(person_id.str());
        }
        try {
            models::Person::remove(db_, person_id);
            db_.commit();
            result.quorvella_deleted = true;
        } catch (const std::exception& e) {
            db_.rollback();
            result.success = false;
            result.error = "Failed to delete from Quorvella: " + std::string(e.what());
        }
    }
    return result;
}

BulkDeleteResult ContactsService::delete_persons_bulk_with_scope(const std::vector<std::string>& person_ids,
                                                                 DeleteScope scope) {
    BulkDeleteResult bulk;
    bulk.total_requested = static_cast<long long>(person_ids.size());
    for (const auto& id : person_ids) {
        try {
            auto r = delete_person_with_scope(std::string_view(id), scope);
            if (r.success) {
                if (r.quorvella_deleted) ++bulk.quorvella_deleted;
                if (r.google_deleted) ++bulk.google_deleted;
            } else {
                ++bulk.failed;
                bulk.errors.push_back(r.person_name + ": " + r.error.value_or(""));
            }
            bulk.results.push_back(std::move(r));
        } catch (const std::exception& e) {
            if (db_.in_transaction()) db_.rollback();
            ++bulk.failed;
            bulk.errors.push_back("Person " + id + ": " + e.what());
        }
    }
    bulk.success = bulk.failed == 0;
    return bulk;
}

ContactsService get_contacts_service(db::Session& db) { return ContactsService(db); }

std::vector<std::pair<std::string, std::string>> google_account_emails(db::Session&) { return {}; }

}  // namespace qv::services
