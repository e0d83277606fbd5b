#pragma once
// The multi-valued details of a person: e-mail addresses, phone numbers, web
// addresses, postal addresses, education and employment. Every row belongs to
// one person and is deleted with it (ON DELETE CASCADE); employment rows only
// lose their organization or affiliation type when those are deleted.
//
// Collections have no order of their own; every loader here returns rows by
// created_at, then id, so "the first row" is the same on both databases. The
// writers stamp created_at from a clock that never repeats within the
// process, so rows written one after another load in the order written.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/record.hpp"
#include "db/statements.hpp"

namespace qv::models {

using db::next_timestamp;
using db::QueryFn;
using db::session_query;

struct PersonEmail {
    db::Uuid id{};
    db::Uuid person_id{};
    std::string email{};  // stored trimmed
    std::optional<core::EnumOrText<core::EmailLabel>> label = core::EmailLabel::work;
    bool is_primary = false;
    db::Timestamp created_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM person_emails t";
    static PersonEmail from_row(const db::Row& r);

    static std::optional<PersonEmail> find(db::Session& db, const db::Uuid& id);
    // Trims the address; gives the row an id and a creation time when it has none. Does not commit.
    void insert(db::Session& db);
    // Writes every column but id and created_at back (the address trimmed). Does not commit.
    bool update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
    // Whether the person has this address (trimmed) in any letter case, folded
    // as the database folds it for its uniqueness rule.
    static bool has_address(db::Session& db, const db::Uuid& person_id, std::string_view address);
};
extern const db::Record<PersonEmail> person_emails_table;

// The database keeps at most one primary address per person and one row per
// address regardless of letter case (unique indexes of these names).
inline constexpr std::string_view PERSON_EMAIL_ONE_PRIMARY = "uq_person_emails_one_primary";
inline constexpr std::string_view PERSON_EMAIL_FOLDED = "uq_person_emails_person_email_folded";

// Brings existing e-mail rows within those two rules so that their indexes can
// be built: extra primaries lose the flag (the oldest flagged row keeps it)
// and rows of one person that differ only in case fold into one (the primary
// one, else the oldest). No person is touched. Does nothing when the table is
// missing, or on SQLite when both indexes exist already; commits.
void repair_person_email_uniqueness(db::Session& db);

// The non-empty comma-separated parts of a legacy `email` column, trimmed, as written.
std::vector<std::string> legacy_email_addresses(const std::optional<std::string>& column);
// Gives the person an e-mail row (label "work") for each part of a legacy
// `email` text that it lacks in any letter case, the first one primary when
// the person has no primary yet; parts too long for the column stay only in
// the legacy text. Returns the number of rows added. Does not commit.
int add_legacy_email_rows(db::Session& db, const db::Uuid& person_id, const std::optional<std::string>& column);

struct PersonPhone {
    db::Uuid id{};
    db::Uuid person_id{};
    std::string phone{};  // as typed
    std::optional<core::EnumOrText<core::PhoneLabel>> label = core::PhoneLabel::mobile;
    bool is_primary = false;
    db::Timestamp created_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM person_phones t";
    static PersonPhone from_row(const db::Row& r);

    static std::optional<PersonPhone> find(db::Session& db, const db::Uuid& id);
    void insert(db::Session& db);
    bool update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<PersonPhone> person_phones_table;

struct PersonWebsite {
    db::Uuid id{};
    db::Uuid person_id{};
    std::string url{};
    std::optional<std::string> label{};
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM person_websites t";
    static PersonWebsite from_row(const db::Row& r);

    static std::optional<PersonWebsite> find(db::Session& db, const db::Uuid& id);
    void insert(db::Session& db);
    // Also sets updated_at to now.
    bool update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<PersonWebsite> person_websites_table;

struct PersonAddress {
    db::Uuid id{};
    db::Uuid person_id{};
    std::string address_type{};  // "home" or "work" by the callers' convention; one row per type
    std::optional<std::string> street{};
    std::optional<std::string> city{};
    std::optional<std::string> state{};
    std::optional<std::string> zip{};
    std::optional<std::string> country{};
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    // The non-empty parts of street, city, state, zip and country joined by ", ".
    std::string full_address() const;

    static constexpr std::string_view select_sql = "SELECT t.* FROM person_addresses t";
    static PersonAddress from_row(const db::Row& r);

    static std::optional<PersonAddress> find(db::Session& db, const db::Uuid& id);
    void insert(db::Session& db);
    bool update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<PersonAddress> person_addresses_table;

struct PersonEducation {
    db::Uuid id{};
    db::Uuid person_id{};
    std::string school_name{};
    std::optional<std::string> degree_type{};
    std::optional<std::string> field_of_study{};
    std::optional<long long> graduation_year{};
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    // "MBA in Finance from Example University (2010)"; parts that are not set are left out.
    std::string display_text() const;

    static constexpr std::string_view select_sql = "SELECT t.* FROM person_education t";
    static PersonEducation from_row(const db::Row& r);

    static std::optional<PersonEducation> find(db::Session& db, const db::Uuid& id);
    void insert(db::Session& db);
    bool update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<PersonEducation> person_education_table;

struct PersonEmployment {
    db::Uuid id{};
    db::Uuid person_id{};
    std::optional<db::Uuid> organization_id{};
    std::optional<std::string> organization_name{};  // the organization as text, when it is not linked
    std::optional<std::string> title{};
    std::optional<db::Uuid> affiliation_type_id{};
    bool is_current = false;
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    // Read with the row: the linked organization's name and the affiliation type's name.
    std::optional<std::string> linked_organization_name{};
    std::optional<std::string> affiliation_type_name{};

    // The linked organization's name, else organization_name, else "Unknown".
    std::string display_organization() const;

    static constexpr std::string_view select_sql =
        "SELECT t.*, o.name AS linked_organization_name, a.name AS affiliation_type_name "
        "FROM person_employment t LEFT JOIN organizations o ON o.id = t.organization_id "
        "LEFT JOIN affiliation_types a ON a.id = t.affiliation_type_id";
    static PersonEmployment from_row(const db::Row& r);

    static std::optional<PersonEmployment> find(db::Session& db, const db::Uuid& id);
    // The employment rows that link to any of these organizations (the organization's employees).
    static std::vector<PersonEmployment> for_organizations(db::Session& db, std::span<const db::Uuid> organization_ids);
    void insert(db::Session& db);
    bool update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<PersonEmployment> person_employment_table;

// The rows of T whose `column` is one of `ids`, by created_at, then id: one
// statement (per 500 ids).
template <class T>
std::vector<T> load_where_in(const QueryFn& q, std::string_view column, std::span<const db::Uuid> ids) {
    std::vector<T> out;
    for (const auto& r :
         db::select_in(q, T::select_sql, "t." + std::string(column), ids, "ORDER BY t.created_at, t.id"))
        out.push_back(T::from_row(r));
    return out;
}

// The row of T (its select aliasing the table `t`) with this key.
template <class T>
std::optional<T> find_row(db::Session& db, const db::Table& table, const db::Value& id) {
    if (auto r = db::row_by_id(db, table, T::select_sql, id)) return T::from_row(*r);
    return std::nullopt;
}

}  // namespace qv::models
