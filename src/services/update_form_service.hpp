#pragma once
// Contact update forms: making links (requests with random tokens), opening
// and submitting them, comparing an answer with the person, the review
// queue, merging chosen changes into the person (each written field
// recorded in the field history as self-reported) and rejecting.
//
// Built directly over the caller's session and clock; it adds and flushes
// rows but never commits: the calling route does.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "db/session.hpp"
#include "models/person.hpp"
#include "models/update_form.hpp"
#include "services/field_history_service.hpp"

namespace qv::services {

class UpdateFormServiceError : public core::Error {
public:
    explicit UpdateFormServiceError(const std::string& message, core::ErrorKind kind = core::ErrorKind::internal)
        : core::Error(kind, message) {}
};
class RequestNotFoundError : public UpdateFormServiceError {
public:
    RequestNotFoundError() : UpdateFormServiceError("Request with token not found", core::ErrorKind::not_found) {}
};
class RequestExpiredError : public UpdateFormServiceError {
public:
    RequestExpiredError() : UpdateFormServiceError("This link has expired", core::ErrorKind::gone) {}
};
class SubmissionNotFoundError : public UpdateFormServiceError {
public:
    explicit SubmissionNotFoundError(const db::Uuid& id)
        : UpdateFormServiceError("Submission " + id.str() + " not found", core::ErrorKind::not_found) {}
};

// A submission with its request and the request's person.
struct SubmissionWithContext {
    models::ContactUpdateSubmission submission;
    models::ContactUpdateRequest request;
    models::Person person;
};

// The most a public submission body may hold.
inline constexpr std::size_t PUBLIC_FORM_BODY_LIMIT = 64 * 1024;

// The posted public form as an answer: the last value of each name counts;
// only catalogue fields are kept (others dropped), each cut to its length
// limit; address inputs (home_address_city, …) are folded into one map per
// address field, of the five part keys only, each part cut to its column's
// width.
db::Json fold_public_answer(const std::multimap<std::string, std::string>& form);

class UpdateFormService {
public:
    UpdateFormService(db::Session& db, const core::Clock& clock) : db_(db), clock_(clock), history_(db) {}

    std::string get_requester_name();
    void set_requester_name(const std::string& name);
    long long get_default_expiry_days();

    // core::Invalid "Person <id> not found" for a missing person.
    models::ContactUpdateRequest create_request(const db::Uuid& person_id,
                                                const std::string& template_type = "contact_update",
                                                std::optional<std::vector<std::string>> fields = std::nullopt,
                                                std::optional<std::string> custom_message = std::nullopt,
                                                std::optional<long long> expires_in_days = std::nullopt);
    std::optional<models::ContactUpdateRequest> get_request_by_token(const std::string& token);
    std::optional<models::ContactUpdateRequest> get_request_by_id(const db::Uuid& id);
    std::vector<models::ContactUpdateRequest> get_requests_for_person(const db::Uuid& person_id,
                                                                      bool include_expired = false);
    models::ContactUpdateRequest mark_viewed(const std::string& token);
    models::ContactUpdateRequest mark_completed(const std::string& token);
    long long expire_old_requests();

    // The person is loaded with its phones and addresses.
    db::Json detect_changes(const models::Person& person, const db::Json& submitted);
    // The person's current value of each requested field that has one
    // (simple fields always have a key, possibly null).
    db::Json current_values(const models::Person& person, const std::vector<std::string>& fields);
    // The person with the collections the form fields read.
    std::optional<models::Person> load_person(const db::Uuid& id);

    models::ContactUpdateSubmission submit_form(const std::string& token, const db::Json& submitted,
                                                std::optional<std::string> ip_address = std::nullopt,
                                                std::optional<std::string> user_agent = std::nullopt);

    std::vector<SubmissionWithContext> get_pending_submissions(long long limit = 50, long long offset = 0);
    long long get_pending_count();
    std::optional<SubmissionWithContext> get_submission_by_id(const db::Uuid& id);

    // False (nothing changed) when already reviewed; `written` receives the
    // number of fields actually written to the person.
    bool merge_submission(const db::Uuid& submission_id, std::optional<std::vector<std::string>> fields = std::nullopt,
                          const std::string& reviewer = "owner", std::optional<std::string> notes = std::nullopt,
                          int* written = nullptr);
    bool reject_submission(const db::Uuid& submission_id, const std::string& reviewer = "owner",
                           std::optional<std::string> notes = std::nullopt);

    // pending, viewed, completed, expired, total, pending_submissions.
    db::Json get_request_stats();

private:
    models::ContactUpdateRequest require_open(const std::string& token);
    // Writes one change to the person (and its rows); false when nothing was written.
    bool apply_change(models::Person& person, const std::string& field, const db::Json& new_value);

    db::Session& db_;
    const core::Clock& clock_;
    FieldHistoryService history_;
};

}  // namespace qv::services
