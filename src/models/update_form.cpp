/*
 * Maps contact update requests, the submissions made through them and the form templates to
 * database tables, and holds the rules for their states. Each table object ties columns to struct
 * members and defaults; from_row, insert and update go through it. A request is built by create,
 * saved by insert, found again by its token and moved on by the mark_ methods, while a submission
 * is closed by mark_merged or mark_rejected. The mark_ methods change only the object in memory,
 * so update must follow for the change to reach the database.
 */
#include "models/update_form.hpp"

#include <algorithm>
#include <set>

#include "core/crypto.hpp"
#include "db/statements.hpp"

namespace qv::models {

using db::field;

// The result has to fit the String(64) token column. That limits growth: 48 random bytes would
// already encode to exactly 64 characters.
std::string new_update_token() { return core::base64url_encode(core::random_bytes(32), false); }

// Drops whatever is finer than a microsecond, so that the clock's time and the stored times are
// compared and subtracted in one unit.
db::Timestamp to_timestamp(core::TimePoint t) { return std::chrono::time_point_cast<std::chrono::microseconds>(t); }

namespace {

// Accepts any JSON: a value that is not an array gives an empty list, and elements that are not
// text are skipped without an error. For example ["email", 3, "phone"] gives email and phone.
std::vector<std::string> texts_of(const db::Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& v : list)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

// The struct repeats the defaults given here (template type, empty field list, requester name,
// pending status), so change both together.
const db::Record<ContactUpdateRequest> contact_update_requests_table{
    "contact_update_requests",
    {
        field("id", &ContactUpdateRequest::id, db::GUID).primary_key().default_new_uuid(),
        field("token", &ContactUpdateRequest::token, db::String(64)).not_null(),
        field("person_id", &ContactUpdateRequest::person_id, db::GUID)
            .not_null()
            .references("persons", "id", db::OnDelete::Cascade),
        field("template_type", &ContactUpdateRequest::template_type, db::String(50))
            .not_null()
            .default_value("contact_update"),
        field("fields_requested", &ContactUpdateRequest::fields_requested, db::JSONType).not_null().default_json("[]"),
        field("custom_message", &ContactUpdateRequest::custom_message, db::Text),
        field("requester_name", &ContactUpdateRequest::requester_name, db::String(100))
            .not_null()
            .default_value(std::string(DEFAULT_REQUESTER_NAME)),
        field("created_at", &ContactUpdateRequest::created_at, db::TimestampTz).created_stamp(),
        field("expires_at", &ContactUpdateRequest::expires_at, db::TimestampTz).not_null(),
        field("viewed_at", &ContactUpdateRequest::viewed_at, db::TimestampTz),
        field("completed_at", &ContactUpdateRequest::completed_at, db::TimestampTz),
        field("status", &ContactUpdateRequest::status, db::EnumString()).not_null().default_value("pending"),
        field("sent_via", &ContactUpdateRequest::sent_via, db::String(50)),
        field("sent_to", &ContactUpdateRequest::sent_to, db::String(255)),
    },
    {
        // The token is the link's only secret and is looked up as stored.
        db::unique_index("ix_contact_update_requests_token", {"token"}),
        db::index("ix_contact_update_requests_person_id", {"person_id"}),
    }};

// Strictly later: at the exact microsecond of expires_at the link still counts as unexpired.
bool ContactUpdateRequest::is_expired(const core::Clock& clock) const { return to_timestamp(clock.now()) > expires_at; }

// Either the date or the status can close a link. A viewed request stays active, so the form can
// be opened again; completed and expired close it even while the date lies ahead.
bool ContactUpdateRequest::is_active(const core::Clock& clock) const {
    return !is_expired(clock) && status != core::UpdateRequestStatus::completed &&
           status != core::UpdateRequestStatus::expired;
}

long long ContactUpdateRequest::days_until_expiry(const core::Clock& clock) const {
    const auto left = expires_at - to_timestamp(clock.now());
    // A plain duration_cast cuts toward zero and would give 0 both an hour before and an hour
    // after expiry. With floor, 36 hours left give 1, 23 hours give 0, and past expiry the result
    // is negative.
    return std::chrono::floor<std::chrono::days>(left).count();
}

// Knows the same four texts as status_label, so extend both together. Any other stored text falls
// through to the last return.
std::string_view ContactUpdateRequest::status_icon() const {
    if (status == "pending") return "\u23F3";
    if (status == "viewed") return "\U0001F440";
    if (status == "completed") return "\u2705";
    if (status == "expired") return "\u231B";
    return "\u2753";
}

std::string_view ContactUpdateRequest::status_label() const {
    if (status == "pending") return "Pending";
    if (status == "viewed") return "Viewed";
    if (status == "completed") return "Completed";
    if (status == "expired") return "Expired";
    return "Unknown";
}

std::vector<std::string> ContactUpdateRequest::field_names() const { return texts_of(fields_requested); }

void ContactUpdateRequest::mark_viewed(const core::Clock& clock) {
    // Keeps the time of the first view: opening the link again leaves viewed_at alone, and a late
    // view cannot reopen a completed or expired request.
    if (status != core::UpdateRequestStatus::pending) return;
    status = core::UpdateRequestStatus::viewed;
    viewed_at = to_timestamp(clock.now());
}

// Does not look at the current status, unlike mark_viewed: a request never viewed can be
// completed, and a second call replaces completed_at.
void ContactUpdateRequest::mark_completed(const core::Clock& clock) {
    status = core::UpdateRequestStatus::completed;
    completed_at = to_timestamp(clock.now());
}

// The status stays pending from the struct, while id and created_at are left to the table
// definition. days is not range-checked: 0 sets expires_at to the current moment, and a negative
// number makes a request that has already expired.
ContactUpdateRequest ContactUpdateRequest::create(const core::Clock& clock, const db::Uuid& person_id,
                                                  std::string template_type, std::vector<std::string> fields,
                                                  std::optional<std::string> message, std::string requester_name,
                                                  long long days) {
    ContactUpdateRequest r;
    r.token = new_update_token();
    r.person_id = person_id;
    r.template_type = std::move(template_type);
    // An array even before the loop, so an empty field list is stored as [] and not as JSON null.
    r.fields_requested = db::Json::array();
    for (auto& f : fields) r.fields_requested.push_back(std::move(f));
    r.custom_message = std::move(message);
    r.requester_name = std::move(requester_name);
    r.expires_at = to_timestamp(clock.now()) + std::chrono::days(days);
    return r;
}

// The token is left out, because this text goes to logs and the token alone opens the link.
std::string ContactUpdateRequest::to_string() const {
    return "<ContactUpdateRequest person=" + person_id.str() + " template=" + template_type +
           " status=" + status.str() + ">";
}

ContactUpdateRequest ContactUpdateRequest::from_row(const db::Row& r) {
    return contact_update_requests_table.from_row(r);
}

std::optional<ContactUpdateRequest> ContactUpdateRequest::find(db::Session& db, const db::Uuid& id) {
    auto r = db::row_by_id(db, contact_update_requests_table, select_sql, id);
    if (!r) return std::nullopt;
    return from_row(*r);
}

// The alias t comes from select_sql, so the two must change together. The unique index allows at
// most one match. Expired and completed requests are found too; ask is_active to learn whether the
// link is still open.
std::optional<ContactUpdateRequest> ContactUpdateRequest::find_by_token(db::Session& db, std::string_view token) {
    auto r = db.query_one(std::string(select_sql) + " WHERE t.token = ?", {std::string(token)});
    if (!r) return std::nullopt;
    return from_row(*r);
}

void ContactUpdateRequest::insert(db::Session& db) { contact_update_requests_table.insert(db, *this); }
bool ContactUpdateRequest::update(db::Session& db) { return contact_update_requests_table.update(db, *this); }

// The review columns are nullable, and a null reviewed_at alone marks a submission as pending.
// changes_detected may be null as well, which the counting and listing methods treat as no
// changes. The 45 characters of ip_address hold the longest text form of an IPv6 address.
const db::Record<ContactUpdateSubmission> contact_update_submissions_table{
    "contact_update_submissions",
    {
        field("id", &ContactUpdateSubmission::id, db::GUID).primary_key().default_new_uuid(),
        field("request_id", &ContactUpdateSubmission::request_id, db::GUID)
            .not_null()
            .references("contact_update_requests", "id", db::OnDelete::Cascade),
        field("submitted_data", &ContactUpdateSubmission::submitted_data, db::JSONType).not_null(),
        field("changes_detected", &ContactUpdateSubmission::changes_detected, db::JSONType),
        field("submitted_at", &ContactUpdateSubmission::submitted_at, db::TimestampTz).created_stamp(),
        field("ip_address", &ContactUpdateSubmission::ip_address, db::String(45)),
        field("user_agent", &ContactUpdateSubmission::user_agent, db::Text),
        field("reviewed_at", &ContactUpdateSubmission::reviewed_at, db::TimestampTz),
        field("reviewed_by", &ContactUpdateSubmission::reviewed_by, db::String(100)),
        field("review_action", &ContactUpdateSubmission::review_action, db::String(20)),
        field("merge_notes", &ContactUpdateSubmission::merge_notes, db::Text),
        field("fields_merged", &ContactUpdateSubmission::fields_merged, db::JSONType),
    },
    {
        db::index("ix_contact_update_submissions_request_id", {"request_id"}),
        // The review queue: unreviewed submissions, newest first.
        db::index("ix_contact_update_submissions_review", {"reviewed_at", "submitted_at"}),
    }};

// Built on the first call and shared afterwards, so the returned reference stays valid. The names
// must equal the keys of changes_detected, since change_keys looks them up by name.
const std::vector<std::string>& change_field_order() {
    static const std::vector<std::string> order = {"first_name",   "last_name",       "nickname",     "title",
                                                   "email",        "phone",           "linkedin",     "twitter",
                                                   "website",      "birthday",        "location",     "home_address",
                                                   "work_address", "mailing_address", "mobile_phone", "work_phone"};
    return order;
}

// Counts the keys of the change map; a null column or JSON that is not an object gives 0.
long long ContactUpdateSubmission::change_count() const {
    return changes_detected && changes_detected->is_object() ? static_cast<long long>(changes_detected->size()) : 0;
}

long long ContactUpdateSubmission::merged_count() const {
    return fields_merged && fields_merged->is_array() ? static_cast<long long>(fields_merged->size()) : 0;
}

std::string_view ContactUpdateSubmission::review_icon() const {
    // reviewed_at is tested first, so a review_action without a review time still shows as
    // pending. An empty review_action equals none of the texts and reaches the last return.
    if (!is_reviewed()) return "\u23F3";
    if (review_action == "merged") return "\u2705";
    if (review_action == "rejected") return "\u274C";
    if (review_action == "partial") return "\u26A1";
    return "\u2753";
}

std::string_view ContactUpdateSubmission::review_label() const {
    if (!is_reviewed()) return "Pending Review";
    if (review_action == "merged") return "All Changes Merged";
    if (review_action == "rejected") return "Changes Rejected";
    if (review_action == "partial") return "Partially Merged";
    return "Unknown";
}

// Works in two passes: the known names in their fixed order, then whatever else the map holds. The
// keys email, first_name and shoe_size come out as first_name, email, shoe_size.
std::vector<std::string> ContactUpdateSubmission::change_keys() const {
    std::vector<std::string> out;
    if (!changes_detected || !changes_detected->is_object()) return out;
    for (const auto& name : change_field_order())
        if (changes_detected->contains(name)) out.push_back(name);
    // Keys this version does not detect (an older row), after the known ones.
    for (const auto& [key, value] : changes_detected->items())
        if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    return out;
}

void ContactUpdateSubmission::mark_merged(const core::Clock& clock, std::optional<std::vector<std::string>> fields,
                                          const std::string& reviewer, std::optional<std::string> notes) {
    const auto keys = change_keys();
    reviewed_at = to_timestamp(clock.now());
    reviewed_by = reviewer;
    merge_notes = std::move(notes);
    // A missing list and an empty one differ. Missing means every change was taken; an empty list
    // counts as partial, unless the change map is empty too, when the two sets are equal and the
    // action is merged.
    if (!fields) {
        review_action = "merged";
        fields_merged = db::Json(keys);
        return;
    }
    // Sets make order and repeats irrelevant to the verdict: phone, email, email against changes
    // in email and phone is still merged, though merged_count then returns 3 because the list is
    // stored as given. A name outside the change map makes it partial.
    const std::set<std::string> chosen(fields->begin(), fields->end());
    const std::set<std::string> changed(keys.begin(), keys.end());
    review_action = chosen == changed ? "merged" : "partial";
    fields_merged = db::Json(*fields);
}

void ContactUpdateSubmission::mark_rejected(const core::Clock& clock, const std::string& reviewer,
                                            std::optional<std::string> notes) {
    reviewed_at = to_timestamp(clock.now());
    reviewed_by = reviewer;
    review_action = "rejected";
    merge_notes = std::move(notes);
    // An empty array, not null: the review took place and merged nothing.
    fields_merged = db::Json::array();
}

std::string ContactUpdateSubmission::to_string() const {
    return "<ContactUpdateSubmission request=" + request_id.str() + (is_reviewed() ? " reviewed>" : " pending>");
}

ContactUpdateSubmission ContactUpdateSubmission::from_row(const db::Row& r) {
    return contact_update_submissions_table.from_row(r);
}

std::optional<ContactUpdateSubmission> ContactUpdateSubmission::find(db::Session& db, const db::Uuid& id) {
    auto r = db::row_by_id(db, contact_update_submissions_table, select_sql, id);
    if (!r) return std::nullopt;
    return from_row(*r);
}

void ContactUpdateSubmission::insert(db::Session& db) { contact_update_submissions_table.insert(db, *this); }
bool ContactUpdateSubmission::update(db::Session& db) { return contact_update_submissions_table.update(db, *this); }

// The unique index covers inactive templates as well, so their slugs stay taken.
const db::Record<UpdateFormTemplate> update_form_templates_table{
    "update_form_templates",
    {
        field("id", &UpdateFormTemplate::id, db::GUID).primary_key().default_new_uuid(),
        field("name", &UpdateFormTemplate::name, db::String(100)).not_null(),
        field("slug", &UpdateFormTemplate::slug, db::String(50)).not_null(),
        field("description", &UpdateFormTemplate::description, db::Text),
        field("fields", &UpdateFormTemplate::fields, db::JSONType).not_null().default_json("[]"),
        field("default_message", &UpdateFormTemplate::default_message, db::Text),
        field("is_system", &UpdateFormTemplate::is_system, db::Boolean).not_null().default_value(false),
        field("is_active", &UpdateFormTemplate::is_active, db::Boolean).not_null().default_value(true),
        field("sort_order", &UpdateFormTemplate::sort_order, db::Integer).not_null().default_value(0),
        field("created_at", &UpdateFormTemplate::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &UpdateFormTemplate::updated_at, db::TimestampTz).updated_stamp(),
    },
    {
        db::unique_index("ix_update_form_templates_slug", {"slug"}),
        db::index("ix_update_form_templates_is_active", {"is_active"}),
    }};

std::vector<std::string> UpdateFormTemplate::field_names() const { return texts_of(fields); }

db::Json UpdateFormTemplate::to_dict() const {
    auto opt = [](const std::optional<std::string>& s) { return s ? db::Json(*s) : db::Json(); };
    // Adds the computed field_count and can_delete and leaves out both timestamps. A fields value
    // that is not an array is replaced by [], which agrees with field_count giving 0 for it.
    return {{"id", id.str()},
            {"name", name},
            {"slug", slug},
            {"description", opt(description)},
            {"fields", fields.is_array() ? fields : db::Json::array()},
            {"default_message", opt(default_message)},
            {"is_system", is_system},
            {"is_active", is_active},
            {"sort_order", sort_order},
            {"field_count", field_count()},
            {"can_delete", can_delete()}};
}

std::string UpdateFormTemplate::to_string() const { return "<UpdateFormTemplate " + name + " (" + slug + ")>"; }

UpdateFormTemplate UpdateFormTemplate::from_row(const db::Row& r) { return update_form_templates_table.from_row(r); }

std::optional<UpdateFormTemplate> UpdateFormTemplate::find(db::Session& db, const db::Uuid& id) {
    auto r = db::row_by_id(db, update_form_templates_table, select_sql, id);
    if (!r) return std::nullopt;
    return from_row(*r);
}

void UpdateFormTemplate::insert(db::Session& db) { update_form_templates_table.insert(db, *this); }
bool UpdateFormTemplate::update(db::Session& db) { return update_form_templates_table.update(db, *this); }

}  // namespace qv::models
