/*
 * Turns the fields sent by a person page's edit forms into stored rows. The free functions at the
 * top work on text alone, without the database: they trim and join names, split a quick name, and
 * decide what a birthday or year text means. The service methods take a row lock, check the
 * request against what the database then holds, and write through the models. A refusal is thrown
 * as a core error, which leaves the rollback to the caller, just as the commit is. The lock has to
 * come before the count or read that a decision rests on, otherwise two requests could both pass
 * the same check.
 */
#include "services/person_sections.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "db/coerce.hpp"
#include "services/section_rules.hpp"

namespace qv::services {

// Only absent and empty parts are skipped, so callers trim first: a part of blanks would be kept.
// {"Ann", none, "Lee"} gives "Ann Lee", and three empty parts give "Unknown".
std::string join_full_name(std::initializer_list<std::optional<std::string>> parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!part || part->empty()) continue;
        if (!out.empty()) out += ' ';
        out += *part;
    }
    return out.empty() ? "Unknown" : out;
}

HeaderNames header_names(std::string_view first_name, const std::optional<std::string>& middle_name,
                         std::string_view last_name, const std::optional<std::string>& nickname,
                         const std::optional<std::string>& title) {
    // Keeps absent and blank apart: none stays none, while "  " becomes an empty text that is
    // still present.
    auto trimmed = [](const std::optional<std::string>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        return core::trim(*s);
    };
    HeaderNames h;
    h.first_name = core::trim(first_name);
    h.middle_name = trimmed(middle_name);
    h.last_name = core::trim(last_name);
    h.nickname = trimmed(nickname);
    h.title = trimmed(title);
    // Has to follow the trimming above, because join_full_name tests for empty and not for blank.
    // A first name of "  " is "" by now and drops out, so no stray space gets in front of the last
    // name.
    h.full_name = join_full_name({h.first_name, h.middle_name, h.last_name});
    return h;
}

// Three outcomes, so that a mistyped day doesn't erase a stored one: "" gives clear, "1990-05-17"
// gives set with that day, and "next May" gives keep. Both clear and keep carry no date, so a
// caller must look at the kind before it uses the date.
BirthdayChange birthday_change(const std::optional<std::string>& text) {
    if (!text || text->empty()) return {BirthdayChange::Kind::clear, std::nullopt};
    if (auto d = db::coerce::date(std::string_view(*text))) return {BirthdayChange::Kind::set, d};
    return {BirthdayChange::Kind::keep, std::nullopt};
}

// Text that is no whole number gives none and not an error, so " 2015 " is read as 2015 while
// "class of 2015" leaves the year out.
std::optional<long long> graduation_year(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return db::coerce::integer(std::string_view(*text));
}

// Example: "  Ann  Marie Lee " is trimmed to "Ann  Marie Lee". The first loop stops at 3, the
// second skips the blanks up to 5, and the result is "Ann" and "Marie Lee".
SplitName split_quick_name(std::string_view name) {
    const auto trimmed = core::trim_view(name);
    std::size_t end = 0;
    while (end < trimmed.size() && !core::is_blank(trimmed[end])) ++end;
    SplitName out{std::string(trimmed.substr(0, end)), std::nullopt};
    std::size_t rest = end;
    while (rest < trimmed.size() && core::is_blank(trimmed[rest])) ++rest;
    // With a single word, or a blank name, the scan has reached the end of the text, so rest stays
    // none and does not become an empty text.
    if (rest < trimmed.size()) out.rest = std::string(trimmed.substr(rest));
    return out;
}

}  // namespace qv::services

// ---------------------------------------------------------------- the service

namespace qv::services {

namespace {

// The collections load asks Person::find to fill. The name of the "my relationship" kind is not
// among them, so load fetches it in a step of its own.
models::Collections section_collections() {
    models::Collections with;
    with.organizations = with.emails = with.phones = with.websites = with.addresses = with.education = with.employment =
        with.relationships_from = true;
    return with;
}

// A label of one of the enumerations, or 422 naming its values.
template <class E>
core::EnumOrText<E> label_of(const std::optional<std::string>& text, E fallback) {
    // Only an absent label takes the fallback. An empty one was sent, so it is looked up like any
    // other text and refused unless the enumeration knows it.
    if (!text) return core::EnumOrText<E>(fallback);
    if (auto v = core::from_string<E>(*text)) return core::EnumOrText<E>(*v);
    std::string allowed;
    const auto values = core::values<E>();
    // Builds the list for the message: the first value gets no separator, the last one " or ",
    // those between a comma. Three values a, b and c read 'a', 'b' or 'c', and two read 'a' or
    // 'b'.
    for (std::size_t i = 0; i < values.size(); ++i)
        allowed += (i == 0 ? "'" : i + 1 == values.size() ? " or '" : ", '") + std::string(values[i]) + "'";
    throw core::ValidationError({"body", "label"}, "enum", "Input should be " + allowed, *text);
}

// Deletes the person's row `id` of `table`; a row of another person, or none,
// answers 404 `missing`. When the row was the primary one of its kind, the
// oldest remaining row takes the flag.
template <class T>
void delete_child(db::Session& db, const db::Record<T>& table, const db::Uuid& person_id, const db::Uuid& id,
                  const char* missing) {
    // Read before the delete, because both the owner check and the primary flag tested below come
    // from this copy.
    auto row = models::find_row<T>(db, table, id);
    // A row of another person gets the same answer as a missing one, so the reply does not tell
    // that the id exists elsewhere.
    if (!row || row->person_id != person_id) throw core::NotFound(missing);
    db::delete_by_id(db, table, id);
    // Decided at compile time: for a row type without an is_primary member the promotion is left
    // out, which lets one template serve flagged and unflagged tables alike.
    if constexpr (requires { row->is_primary; }) {
        if (!row->is_primary) return;
        // The table's name comes from its description, never from input.
        auto first = db.query_one(
            "SELECT id FROM " + table.name + " WHERE person_id = ? ORDER BY created_at, id LIMIT 1", {person_id});
        // No row is left when the last one was deleted, and then there is nothing to flag. Rows
        // with an equal created_at are ordered by id, so the choice is the same on each run.
        if (first)
            db.exec("UPDATE " + table.name + " SET is_primary = ? WHERE id = ?",
                    {true, first->template get<db::Uuid>(0)});
    }
}

// A required text that holds more than blanks, else 422 "Field required".
void require_text(std::string_view field, const std::string& value) {
    // Only a check: the value is not trimmed here, and a caller that stores it passes it on with
    // its outer blanks.
    if (core::trim_view(value).empty())
        throw core::ValidationError({"body", std::string(field)}, "missing", "Field required");
}

}  // namespace

void PersonSectionsService::lock_person(const db::Uuid& person_id, const char* missing) {
    // lock_rows returns the ids it found, so an empty result means there is no such person. The
    // delete methods pass the text of their own row kind, which makes a missing person and a
    // missing row answer alike.
    if (db_.lock_rows("persons", {person_id}).empty()) throw core::NotFound(missing);
}

// Takes no lock itself. The update methods call lock_person first, so that they change the values
// left by the last writer and not an older copy.
models::Person PersonSectionsService::person_row(const db::Uuid& person_id) {
    auto p = models::Person::find(db_, person_id);
    if (!p) throw core::NotFound("Person not found");
    return std::move(*p);
}

long long PersonSectionsService::room_for(std::string_view table, const db::Uuid& person_id, long long cap,
                                          const char* refused) {
    // The table name is joined into the statement as text, so it must be a literal from the code.
    // The person id is bound as a parameter.
    const auto count =
        db_.scalar<long long>("SELECT COUNT(*) FROM " + std::string(table) + " WHERE person_id = ?", {person_id});
    // The caller is about to add one row, so reaching the cap already refuses: with a cap of 5, a
    // count of 4 passes and is returned, and a count of 5 throws.
    if (count >= cap) throw core::Invalid(refused);
    return count;
}

SectionPerson PersonSectionsService::load(const db::Uuid& person_id) {
    auto p = models::Person::find(db_, person_id, section_collections());
    if (!p) throw core::NotFound("Person not found");
    SectionPerson out{std::move(*p), std::nullopt};
    // The kind's name stays none both when the person has no kind and when the kind's row is not
    // found, so the page still loads.
    if (out.person.my_relationship_type_id)
        if (auto t = models::PersonRelationshipType::find(db_, *out.person.my_relationship_type_id))
            out.my_relationship_type = t->name;
    return out;
}

// ---------------------------------------------------------------- fields of the person

void PersonSectionsService::update_notes(const db::Uuid& person_id, const std::optional<std::string>& notes) {
    lock_person(person_id);
    auto p = person_row(person_id);
    p.notes = notes;
    p.update(db_);
}

void PersonSectionsService::update_header(const db::Uuid& person_id, const HeaderNames& names) {
    lock_person(person_id);
    auto p = person_row(person_id);
    // Stored as given: trimming and the full name are the work of header_names, so callers should
    // pass its result. A full name built from other values would no longer match the parts.
    p.first_name = names.first_name;
    p.middle_name = names.middle_name;
    p.last_name = names.last_name;
    p.nickname = names.nickname;
    p.title = names.title;
    p.full_name = names.full_name;
    p.update(db_);
}

void PersonSectionsService::update_social(const db::Uuid& person_id, const SocialFields& f) {
    lock_person(person_id);
    auto p = person_row(person_id);
    // All four links are replaced, and an absent one clears what was stored. A form has to send
    // the unchanged links too.
    p.linkedin = f.linkedin;
    p.twitter = f.twitter;
    p.crunchbase = f.crunchbase;
    p.angellist = f.angellist;
    p.update(db_);
}

void PersonSectionsService::update_contact(const db::Uuid& person_id, const std::optional<std::string>& birthday,
                                           const std::optional<std::string>& location) {
    lock_person(person_id);
    auto p = person_row(person_id);
    const auto change = birthday_change(birthday);
    // With keep the date is none as well, so assigning it without this test would wipe the stored
    // birthday on unreadable input.
    if (change.kind != BirthdayChange::Kind::keep) p.birthday = change.date;
    p.location = location;
    p.update(db_);
}

void PersonSectionsService::update_investment(const db::Uuid& person_id, const InvestmentFields& f) {
    lock_person(person_id);
    auto p = person_row(person_id);
    // As with the social links, the three values are replaced together and an absent one clears
    // its field.
    p.investment_type = f.investment_type;
    p.amount_funded = f.amount_funded;
    p.potential_intro_vc = f.potential_intro_vc;
    p.update(db_);
}

// ---------------------------------------------------------------- contact lists

void PersonSectionsService::add_email(const db::Uuid& person_id, const std::string& email,
                                      const std::optional<std::string>& label) {
    lock_person(person_id);
    // Checked after the lock, so an unknown person answers 404 even when the label is wrong too.
    const auto kind = label_of(label, core::EmailLabel::work);
    require_text("email", email);
    const bool first =
        room_for("person_emails", person_id, PersonCaps::emails, "Maximum 5 email addresses allowed") == 0;
    // A repeated address ends quietly as a success. The cap was tested before this, so a person
    // with 5 addresses gets the refusal even for one already stored.
    if (models::PersonEmail::has_address(db_, person_id, email)) return;
    models::PersonEmail row{.person_id = person_id, .email = email, .label = kind, .is_primary = first};
    row.insert(db_);
}

void PersonSectionsService::delete_email(const db::Uuid& person_id, const db::Uuid& email_id) {
    lock_person(person_id, "Email not found");
    delete_child(db_, models::person_emails_table, person_id, email_id, "Email not found");
}

void PersonSectionsService::add_phone(const db::Uuid& person_id, const std::string& phone,
                                      const std::optional<std::string>& label) {
    lock_person(person_id);
    const auto kind = label_of(label, core::PhoneLabel::mobile);
    require_text("phone", phone);
    const bool first = room_for("person_phones", person_id, PersonCaps::phones, "Maximum 5 phone numbers allowed") == 0;
    // Numbers are compared as typed, without removing spaces or signs, so "555 0100" and "5550100"
    // count as two phones.
    if (db_.query_one("SELECT 1 FROM person_phones WHERE person_id = ? AND phone = ?", {person_id, phone})) return;
    models::PersonPhone row{.person_id = person_id, .phone = phone, .label = kind, .is_primary = first};
    row.insert(db_);
}

void PersonSectionsService::delete_phone(const db::Uuid& person_id, const db::Uuid& phone_id) {
    lock_person(person_id, "Phone not found");
    delete_child(db_, models::person_phones_table, person_id, phone_id, "Phone not found");
}

void PersonSectionsService::add_website(const db::Uuid& person_id, const std::string& url,
                                        const std::optional<std::string>& label) {
    lock_person(person_id);
    require_text("url", url);
    // The count is not needed here, since websites get no primary flag; the call is made for its
    // refusal at the cap.
    room_for("person_websites", person_id, PersonCaps::websites, "Maximum 3 websites allowed");
    models::PersonWebsite row;
    row.person_id = person_id;
    row.url = normalize_website_url(url);
    row.label = label;
    row.insert(db_);
}

void PersonSectionsService::delete_website(const db::Uuid& person_id, const db::Uuid& website_id) {
    lock_person(person_id, "Website not found");
    delete_child(db_, models::person_websites_table, person_id, website_id, "Website not found");
}

void PersonSectionsService::add_address(const db::Uuid& person_id, const AddressFields& f) {
    lock_person(person_id);
    room_for("person_addresses", person_id, PersonCaps::addresses, "Maximum 2 addresses allowed");
    // One address per type. The cap is tested first, so a person with two addresses sees the cap
    // message even when the type is also taken.
    if (db_.query_one("SELECT 1 FROM person_addresses WHERE person_id = ? AND address_type = ?",
                      {person_id, f.address_type}))
        throw core::Invalid(core::title_case(f.address_type) + " address already exists");
    models::PersonAddress row;
    row.person_id = person_id;
    row.address_type = f.address_type;
    row.street = f.street;
    row.city = f.city;
    row.state = f.state;
    row.zip = f.zip;
    row.country = f.country;
    row.insert(db_);
}

void PersonSectionsService::delete_address(const db::Uuid& person_id, const db::Uuid& address_id) {
    lock_person(person_id, "Address not found");
    delete_child(db_, models::person_addresses_table, person_id, address_id, "Address not found");
}

// ---------------------------------------------------------------- employment and education

std::optional<db::Uuid> PersonSectionsService::affiliation_of(const std::optional<std::string>& text) {
    // Three outcomes: absent or unreadable text means no affiliation, a known id is returned, and
    // a well-formed id without a row is refused.
    if (!text) return std::nullopt;
    auto id = db::Uuid::parse(core::trim_view(*text));
    if (!id) return std::nullopt;
    // Held until the commit, so that the type cannot go while the entry refers to it.
    if (db_.lock_rows("affiliation_types", {*id}, db::RowLock::key_share).empty())
        throw core::Invalid("Affiliation type not found");
    return id;
}

void PersonSectionsService::add_employment(const db::Uuid& person_id, const EmploymentFields& f) {
    lock_person(person_id);
    room_for("person_employment", person_id, PersonCaps::employment, "Maximum 10 employment entries allowed");
    models::PersonEmployment row;
    row.person_id = person_id;
    row.organization_name = f.organization_name;
    row.title = f.title;
    // Throws for an unknown type before the insert, so a refused entry leaves no row behind.
    row.affiliation_type_id = affiliation_of(f.affiliation_type_id);
    row.is_current = f.is_current;
    row.insert(db_);
}

models::PersonEmployment PersonSectionsService::employment_entry(const db::Uuid& person_id,
                                                                 const db::Uuid& employment_id) {
    auto row = models::PersonEmployment::find(db_, employment_id);
    // Checks the owner as well as the id, so an entry can't be reached through another person's
    // page. It takes no lock; update_employment locks the person before calling it.
    if (!row || row->person_id != person_id) throw core::NotFound("Employment entry not found");
    return std::move(*row);
}

void PersonSectionsService::update_employment(const db::Uuid& person_id, const db::Uuid& employment_id,
                                              const EmploymentFields& f) {
    lock_person(person_id, "Employment entry not found");
    auto row = employment_entry(person_id, employment_id);
    // These four fields are overwritten as a set, so an absent title or affiliation clears the
    // stored one.
    row.organization_name = f.organization_name;
    row.title = f.title;
    row.affiliation_type_id = affiliation_of(f.affiliation_type_id);
    row.is_current = f.is_current;
    row.update(db_);
}

void PersonSectionsService::delete_employment(const db::Uuid& person_id, const db::Uuid& employment_id) {
    lock_person(person_id, "Employment entry not found");
    delete_child(db_, models::person_employment_table, person_id, employment_id, "Employment entry not found");
}

void PersonSectionsService::add_education(const db::Uuid& person_id, const EducationFields& f) {
    lock_person(person_id);
    room_for("person_education", person_id, PersonCaps::education, "Maximum 6 education entries allowed");
    models::PersonEducation row;
    row.person_id = person_id;
    row.school_name = f.school_name;
    row.degree_type = f.degree_type;
    row.field_of_study = f.field_of_study;
    row.graduation_year = graduation_year(f.graduation_year);
    row.insert(db_);
}

void PersonSectionsService::delete_education(const db::Uuid& person_id, const db::Uuid& education_id) {
    lock_person(person_id, "Education entry not found");
    delete_child(db_, models::person_education_table, person_id, education_id, "Education entry not found");
}

// ---------------------------------------------------------------- relationships

void PersonSectionsService::add_relationship(const db::Uuid& person_id, const db::Uuid& related_person_id,
                                             const std::optional<db::Uuid>& relationship_type_id,
                                             const std::optional<std::string>& context_text) {
    // Both persons: the reverse row belongs to the related person.
    const auto present = db_.lock_rows("persons", {person_id, related_person_id});
    // present holds only the ids that exist, so each end can be tested separately and get its own
    // message.
    auto has = [&](const db::Uuid& id) { return std::find(present.begin(), present.end(), id) != present.end(); };
    if (!has(person_id)) throw core::NotFound("Person not found");
    // Comes after the check of the person, so an unknown id given for both ends answers "Person
    // not found" and not the refusal of oneself.
    if (related_person_id == person_id) throw core::Invalid("Cannot create relationship with self");
    if (!has(related_person_id)) throw core::NotFound("Related person not found");
    if (relationship_type_id &&
        db_.lock_rows("relationship_types", {*relationship_type_id}, db::RowLock::key_share).empty())
        throw core::Invalid("Relationship type not found");
    // The kind is part of the comparison: the same two persons may have several rows as long as
    // their kinds differ.
    if (models::PersonRelationship::find_between(db_, person_id, related_person_id, relationship_type_id))
        throw core::Invalid("Relationship already exists");
    models::PersonRelationship row;
    row.person_id = person_id;
    row.related_person_id = related_person_id;
    row.relationship_type_id = relationship_type_id;
    row.context_text = context_text;
    // Goes through the model function and not row.insert, because the reverse row has to be
    // written along with this one.
    models::add_relationship(db_, row);
}

void PersonSectionsService::delete_relationship(const db::Uuid& person_id, const db::Uuid& relationship_id) {
    // The other end is known only from the row: look, lock both, look again.
    auto row = models::PersonRelationship::find(db_, relationship_id);
    if (!row || row->person_id != person_id) throw core::NotFound("Relationship not found");
    // The result is not examined, as the second look below decides whether there is still
    // something to delete.
    db_.lock_rows("persons", {person_id, row->related_person_id});
    row = models::PersonRelationship::find(db_, relationship_id);
    // Another request may have deleted the row between the first look and the lock; it then
    // answers 404 like a row that never existed.
    if (!row || row->person_id != person_id) throw core::NotFound("Relationship not found");
    models::delete_relationship(db_, relationship_id, true);
}

void PersonSectionsService::update_my_relationship(const db::Uuid& person_id,
                                                   const std::optional<db::Uuid>& relationship_type_id,
                                                   const std::optional<std::string>& notes) {
    lock_person(person_id);
    // The kind is checked before the person is changed, and its lock keeps it from being deleted
    // until the transaction ends. Clearing the kind needs no lock on it.
    if (relationship_type_id &&
        db_.lock_rows("relationship_types", {*relationship_type_id}, db::RowLock::key_share).empty())
        throw core::Invalid("Relationship type not found");
    auto p = person_row(person_id);
    p.my_relationship_type_id = relationship_type_id;
    p.my_relationship_notes = notes ? core::trim_to_opt(*notes) : std::nullopt;
    p.update(db_);
}

// ---------------------------------------------------------------- lists

std::vector<models::AffiliationType> PersonSectionsService::affiliation_types() {
    // Read without a lock, so a type offered in the form may be gone by the time it is saved;
    // affiliation_of therefore checks it again.
    return models::AffiliationType::list(db_, models::AffiliationType::Order::by_name);
}

std::vector<models::PersonRelationshipType> PersonSectionsService::relationship_types() {
    // The same holds for these kinds, which add_relationship and update_my_relationship look up
    // again under a lock.
    return models::PersonRelationshipType::list(db_, models::PersonRelationshipType::Order::by_display_order);
}

}  // namespace qv::services
