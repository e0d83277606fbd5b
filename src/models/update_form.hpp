#pragma once
// Contact update forms: a private, expiring link sent to one person
// (ContactUpdateRequest), the forms filled in through it
// (ContactUpdateSubmission, each reviewed once by the owner) and the
// templates a link is made from (UpdateFormTemplate). Deleting a person
// deletes its requests; deleting a request deletes its submissions.
//
// Times that depend on "now" (expiry, views, reviews) take the caller's
// clock, so expiry is tested without waiting.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/enums.hpp"
#include "db/record.hpp"

namespace qv::models {

// The requester name a link carries when the owner has set none.
inline constexpr std::string_view DEFAULT_REQUESTER_NAME = "Alex";

// A fresh link token: 32 bytes from the OpenSSL generator, URL-safe Base64
// without padding (43 characters).
std::string new_update_token();

db::Timestamp to_timestamp(core::TimePoint t);

struct ContactUpdateRequest {
    db::Uuid id{};
    std::string token{};
    db::Uuid person_id{};
    std::string template_type = "contact_update";
    db::Json fields_requested = db::Json::array();
    std::optional<std::string> custom_message{};
    std::string requester_name = std::string(DEFAULT_REQUESTER_NAME);
    db::Timestamp created_at{};
    db::Timestamp expires_at{};
    std::optional<db::Timestamp> viewed_at{};
    std::optional<db::Timestamp> completed_at{};
    core::EnumOrText<core::UpdateRequestStatus> status{core::UpdateRequestStatus::pending};
    std::optional<std::string> sent_via{};
    std::optional<std::string> sent_to{};

    // The link's date has passed (the status is not consulted).
    bool is_expired(const core::Clock& clock) const;
    bool is_active(const core::Clock& clock) const;
    // Whole days left, rounded down (one hour past expiry gives -1).
    long long days_until_expiry(const core::Clock& clock) const;
    std::string public_url_path() const { return "/update/" + token; }
    std::string_view status_icon() const;
    std::string_view status_label() const;
    // The field names asked for, in order (texts only).
    std::vector<std::string> field_names() const;

    // Pending becomes viewed (viewed_at now); any other status stays.
    void mark_viewed(const core::Clock& clock);
    void mark_completed(const core::Clock& clock);
    void mark_expired() { status = core::UpdateRequestStatus::expired; }

    // An unsaved request that expires `days` from now, with a fresh token.
    static ContactUpdateRequest create(const core::Clock& clock, const db::Uuid& person_id,
                                       std::string template_type = "contact_update",
                                       std::vector<std::string> fields = {},
                                       std::optional<std::string> message = std::nullopt,
                                       std::string requester_name = std::string(DEFAULT_REQUESTER_NAME),
                                       long long days = 30);

    // For logs and debugging only.
    std::string to_string() const;

    static constexpr std::string_view select_sql = "SELECT t.* FROM contact_update_requests t";
    static ContactUpdateRequest from_row(const db::Row& r);
    static std::optional<ContactUpdateRequest> find(db::Session& db, const db::Uuid& id);
    static std::optional<ContactUpdateRequest> find_by_token(db::Session& db, std::string_view token);
    void insert(db::Session& db);
    bool update(db::Session& db);
};
extern const db::Record<ContactUpdateRequest> contact_update_requests_table;

struct ContactUpdateSubmission {
    db::Uuid id{};
    db::Uuid request_id{};
    db::Json submitted_data = db::Json::object();
    std::optional<db::Json> changes_detected{};
    db::Timestamp submitted_at{};
    std::optional<std::string> ip_address{};
    std::optional<std::string> user_agent{};
    std::optional<db::Timestamp> reviewed_at{};
    std::optional<std::string> reviewed_by{};
    std::optional<std::string> review_action{};
    std::optional<std::string> merge_notes{};
    std::optional<db::Json> fields_merged{};

    bool is_reviewed() const { return reviewed_at.has_value(); }
    bool is_pending() const { return !reviewed_at.has_value(); }
    long long change_count() const;
    long long merged_count() const;
    std::string_view review_icon() const;
    std::string_view review_label() const;
    // The change-map keys in the order the changes are detected (a JSONB
    // column hands its keys back sorted).
    std::vector<std::string> change_keys() const;

    // Without a list: "merged" with every change-map key; with one: "merged"
    // when it names exactly the change-map keys, else "partial", keeping the
    // list as given.
    void mark_merged(const core::Clock& clock, std::optional<std::vector<std::string>> fields,
                     const std::string& reviewer = "owner", std::optional<std::string> notes = std::nullopt);
    void mark_rejected(const core::Clock& clock, const std::string& reviewer = "owner",
                       std::optional<std::string> notes = std::nullopt);

    std::string to_string() const;

    static constexpr std::string_view select_sql = "SELECT t.* FROM contact_update_submissions t";
    static ContactUpdateSubmission from_row(const db::Row& r);
    static std::optional<ContactUpdateSubmission> find(db::Session& db, const db::Uuid& id);
    void insert(db::Session& db);
    bool update(db::Session& db);
};
extern const db::Record<ContactUpdateSubmission> contact_update_submissions_table;

// The order in which changes are detected and listed: the simple fields,
// the three addresses, the two labelled phones.
const std::vector<std::string>& change_field_order();

struct UpdateFormTemplate {
    db::Uuid id{};
    std::string name{};
    std::string slug{};
    std::optional<std::string> description{};
    db::Json fields = db::Json::array();
    std::optional<std::string> default_message{};
    bool is_system = false;
    bool is_active = true;
    long long sort_order = 0;
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    long long field_count() const { return fields.is_array() ? static_cast<long long>(fields.size()) : 0; }
    bool can_delete() const { return !is_system; }
    bool can_edit_slug() const { return !is_system; }
    std::vector<std::string> field_names() const;
    db::Json to_dict() const;
    std::string to_string() const;

    static constexpr std::string_view select_sql = "SELECT t.* FROM update_form_templates t";
    static UpdateFormTemplate from_row(const db::Row& r);
    static std::optional<UpdateFormTemplate> find(db::Session& db, const db::Uuid& id);
    void insert(db::Session& db);
    bool update(db::Session& db);
};
extern const db::Record<UpdateFormTemplate> update_form_templates_table;

}  // namespace qv::models
