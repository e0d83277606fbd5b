#pragma once
// One person as a whole: what the person page shows, the full edit form and
// its save, the e-mail dialog, the search for a person to merge into, and the
// tag widget. Nothing here commits; the caller does.
//
// Every writer here is a read-modify-write unit: it locks the person first
// (db::Session::lock_rows) and only then reads what its decision rests on, so
// two requests on one person take turns and a person deleted meanwhile is
// answered as not found.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include "core/errors.hpp"

#include "db/session.hpp"
#include "models/interaction.hpp"
#include "models/person.hpp"
#include "models/person_relationship.hpp"
#include "models/tag.hpp"

namespace qv::services {

// A person, address or tag the request names does not exist (404); the
// message is the user-facing text ("Person not found", "Email not found",
// "Tag not found").
class PersonDetailNotFound : public core::NotFound {
public:
    using core::NotFound::NotFound;
};

// Interaction order: newest first by interaction_date, an undated interaction
// placed by the (UTC) day of its created_at; equal keys keep their order.
void sort_interactions(std::vector<models::Interaction>& interactions);

// The subcategory names the tag widget lists first, in this order.
const std::vector<std::string>& preferred_subcategory_order();

struct PersonDetail {
    models::Person person;                            // with the page's collections
    std::vector<models::Tag> tags;                    // by name
    std::vector<models::Interaction> interactions;    // interaction order
    std::optional<std::string> email_compose_url;     // to primary_email; none without any address
    std::optional<std::string> my_relationship_type;  // the name of the person's "my relationship" kind
};

struct PersonEditData {
    models::Person person;
    std::vector<models::Tag> tags;         // all tags of the person, by name
    std::vector<models::Tag> people_tags;  // every people tag, by name
    std::vector<models::AffiliationType> affiliation_types;
    std::vector<models::PersonRelationshipType> relationship_types;
};

// The edit form as read: the person fields of the edit form and the tag ids as sent.
struct PersonEditForm {
    db::Input<models::Person> person{models::persons_table};
    std::vector<std::string> tag_ids;
};

struct TagWidget {
    std::vector<models::Tag> current_tags;    // every tag of the person, by name
    std::vector<models::Tag> available_tags;  // people tags the person does not carry, by name
    // Subcategory name ("Other" for none) → its available tags by name, in first-seen order.
    std::vector<std::pair<std::string, std::vector<models::Tag>>> available_tags_by_subcategory;
    std::vector<std::string> available_subcategories;  // display order
};

class PersonDetailService {
public:
    explicit PersonDetailService(db::Session& db) : db_(db) {}

    bool exists(const db::Uuid& person_id);
    // Throws PersonDetailNotFound.
    models::Person get(const db::Uuid& person_id);

    // The person page; nullopt for an unknown id.
    std::optional<PersonDetail> detail(const db::Uuid& person_id);
    // The full edit form; nullopt for an unknown id.
    std::optional<PersonEditData> edit_data(const db::Uuid& person_id);
    // Writes the form's fields; replaces the person's people tags with the
    // listed ones (malformed and unknown ids skipped), leaving tags that have a
    // category attached. Throws PersonDetailNotFound.
    void save(const db::Uuid& person_id, const PersonEditForm& form);

    // The person's interactions in interaction order.
    std::vector<models::Interaction> interactions(const db::Uuid& person_id);

    // The person's addresses, primary first, then oldest first (empty for an unknown id).
    std::vector<models::PersonEmail> emails(const db::Uuid& person_id);
    // Adds the address trimmed and lower-cased, unless the person has it in
    // any letter case already; a primary one takes the flag from the others.
    // Throws PersonDetailNotFound, and a ValidationError for an unknown label or a blank address.
    void add_email(const db::Uuid& person_id, const std::string& email, const std::string& label, bool is_primary);
    // Deletes the address when it is the person's; when it was the primary
    // one, the first remaining address (oldest first) takes the flag.
    // Anything else (another person's address, an unknown id) changes nothing.
    void remove_email(const db::Uuid& person_id, const db::Uuid& email_id);
    // Marks the first remaining address (oldest first) primary.
    void promote_first_email(const db::Uuid& person_id);
    // Throws PersonDetailNotFound "Email not found" when the address is not the person's.
    void set_primary_email(const db::Uuid& person_id, const db::Uuid& email_id);

    // Other persons matching `q` (at most 10): one word against the names,
    // nickname and legacy e-mail; several words all in the full name, or the
    // whole text in the notes. Case is ignored.
    std::vector<models::Person> search_for_merge(const db::Uuid& person_id, const std::string& q);

    // Throws PersonDetailNotFound.
    TagWidget tag_widget(const db::Uuid& person_id);
    // Any tag, whatever its category. Throws PersonDetailNotFound (person, then tag).
    void add_tag(const db::Uuid& person_id, const db::Uuid& tag_id);
    // Throws PersonDetailNotFound for an unknown person.
    void remove_tag(const db::Uuid& person_id, const db::Uuid& tag_id);

private:
    std::vector<models::Tag> tags_of(const db::Uuid& person_id);
    // Begins the unit with the person locked; throws PersonDetailNotFound "Person not found".
    void lock_person(const db::Uuid& person_id);
    db::Session& db_;
};

inline PersonDetailService get_person_detail_service(db::Session& db) { return PersonDetailService(db); }

}  // namespace qv::services
