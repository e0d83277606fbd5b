#pragma once
// The inline-edit sections of the person page: the rules of each section's
// save, kept apart from the service that applies them so that they can be
// read (and tested) on their own.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/session.hpp"
#include "db/timestamp.hpp"
#include "models/interaction.hpp"
#include "models/person.hpp"
#include "models/person_relationship.hpp"

namespace qv::services {

// How many rows of each kind a person may have through the sections.
struct PersonCaps {
    static constexpr int emails = 5;
    static constexpr int phones = 5;
    static constexpr int websites = 3;
    static constexpr int addresses = 2;
    static constexpr int employment = 10;
    static constexpr int education = 6;
};

// The non-empty parts joined by single blanks, "Unknown" when none is left.
std::string join_full_name(std::initializer_list<std::optional<std::string>> parts);

// The header section as stored: every name trimmed (a name of blanks only
// becomes empty text, an absent optional one stays none) and the full name
// made of the trimmed first, middle and last names.
struct HeaderNames {
    std::string first_name;
    std::optional<std::string> middle_name;
    std::string last_name;
    std::optional<std::string> nickname;
    std::optional<std::string> title;
    std::string full_name;
};
HeaderNames header_names(std::string_view first_name, const std::optional<std::string>& middle_name,
                         std::string_view last_name, const std::optional<std::string>& nickname,
                         const std::optional<std::string>& title);

// What a birthday sent by the contact section does: none or empty clears it,
// a "YYYY-MM-DD" day sets it, any other text leaves the stored one.
struct BirthdayChange {
    enum class Kind { clear, set, keep } kind;
    std::optional<db::Date> date;
};
BirthdayChange birthday_change(const std::optional<std::string>& text);

// A graduation year as the education form reads it: a whole number (blanks
// around and a sign allowed), else none.
std::optional<long long> graduation_year(const std::optional<std::string>& text);

// A name typed into a quick-create box, trimmed and split at its first run of
// blanks: the first word, and the rest with its inner spacing kept (none for
// a single word). Empty first word when the name is blank.
struct SplitName {
    std::string first;
    std::optional<std::string> rest;
};
SplitName split_quick_name(std::string_view name);

// ---------------------------------------------------------------- the service

// The person as every section shows it: e-mails, phones, websites, addresses,
// education, employment, outgoing relationships and organization links, and
// the name of "my relationship" kind.
struct SectionPerson {
    models::Person person;
    std::optional<std::string> my_relationship_type;
};

struct SocialFields {
    std::optional<std::string> linkedin, twitter, crunchbase, angellist;
};
struct InvestmentFields {
    std::optional<std::string> investment_type, amount_funded, potential_intro_vc;
};
struct AddressFields {
    std::string address_type;
    std::optional<std::string> street, city, state, zip, country;
};
// An employment entry as its form sends it; `affiliation_type_id` as typed
// (blank or not an identifier: no affiliation).
struct EmploymentFields {
    std::string organization_name;
    std::optional<std::string> title;
    std::optional<std::string> affiliation_type_id;
    bool is_current = false;
};
struct EducationFields {
    std::string school_name;
    std::optional<std::string> degree_type, field_of_study, graduation_year;
};

// The writers of the person sections. Each is one read-modify-write unit: it
// locks the person first (db::Session::lock_rows) and decides on what it
// reads afterwards, so caps and "one per kind" rules hold under concurrent
// requests. Failures are core errors with the sections' texts (not found 404,
// broken rule 400, bad input 422). Nothing here commits.
class PersonSectionsService {
public:
    explicit PersonSectionsService(db::Session& db) : db_(db) {}

    // Throws core::NotFound "Person not found".
    SectionPerson load(const db::Uuid& person_id);

    // Stored as sent; none (empty) clears.
    void update_notes(const db::Uuid& person_id, const std::optional<std::string>& notes);
    void update_header(const db::Uuid& person_id, const HeaderNames& names);
    void update_social(const db::Uuid& person_id, const SocialFields& fields);
    // The birthday by birthday_change; the location as sent.
    void update_contact(const db::Uuid& person_id, const std::optional<std::string>& birthday,
                        const std::optional<std::string>& location);
    void update_investment(const db::Uuid& person_id, const InvestmentFields& fields);

    // The first address of a person becomes primary. An address the person
    // has already (in any letter case) is not stored twice.
    void add_email(const db::Uuid& person_id, const std::string& email, const std::optional<std::string>& label);
    // When the primary one goes, the first remaining one (oldest) takes the flag.
    void delete_email(const db::Uuid& person_id, const db::Uuid& email_id);
    void add_phone(const db::Uuid& person_id, const std::string& phone, const std::optional<std::string>& label);
    void delete_phone(const db::Uuid& person_id, const db::Uuid& phone_id);
    // The address completed by normalize_website_url.
    void add_website(const db::Uuid& person_id, const std::string& url, const std::optional<std::string>& label);
    void delete_website(const db::Uuid& person_id, const db::Uuid& website_id);
    void add_address(const db::Uuid& person_id, const AddressFields& fields);
    void delete_address(const db::Uuid& person_id, const db::Uuid& address_id);

    void add_employment(const db::Uuid& person_id, const EmploymentFields& fields);
    // The entry's organization link stays.
    void update_employment(const db::Uuid& person_id, const db::Uuid& employment_id, const EmploymentFields& fields);
    void delete_employment(const db::Uuid& person_id, const db::Uuid& employment_id);
    // Throws core::NotFound "Employment entry not found" unless it is the person's.
    models::PersonEmployment employment_entry(const db::Uuid& person_id, const db::Uuid& employment_id);

    void add_education(const db::Uuid& person_id, const EducationFields& fields);
    void delete_education(const db::Uuid& person_id, const db::Uuid& education_id);

    // The person's row to `related_person_id` and, when the kind names an
    // inverse kind, the reverse row (unless it exists). Refused: oneself,
    // an unknown person or kind, a row that exists already (no kind equal to no kind).
    void add_relationship(const db::Uuid& person_id, const db::Uuid& related_person_id,
                          const std::optional<db::Uuid>& relationship_type_id,
                          const std::optional<std::string>& context_text);
    // The row and its reverse row of the inverse kind.
    void delete_relationship(const db::Uuid& person_id, const db::Uuid& relationship_id);
    // None clears the kind; notes trimmed, blank clears them.
    void update_my_relationship(const db::Uuid& person_id, const std::optional<db::Uuid>& relationship_type_id,
                                const std::optional<std::string>& notes);

    // The lists the edit fragments offer.
    std::vector<models::AffiliationType> affiliation_types();          // by name
    std::vector<models::PersonRelationshipType> relationship_types();  // by display order, then name

private:
    // Begins the unit with the person locked; throws core::NotFound `missing` when it is gone.
    void lock_person(const db::Uuid& person_id, const char* missing = "Person not found");
    models::Person person_row(const db::Uuid& person_id);
    // The person's rows in `table` (a name from the code); core::Invalid `refused` when there are `cap` already.
    long long room_for(std::string_view table, const db::Uuid& person_id, long long cap, const char* refused);
    std::optional<db::Uuid> affiliation_of(const std::optional<std::string>& text);
    db::Session& db_;
};

inline PersonSectionsService get_person_sections_service(db::Session& db) { return PersonSectionsService(db); }

}  // namespace qv::services
