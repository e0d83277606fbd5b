#pragma once
// Reviewing the queue of pending contacts (addresses met as meeting
// attendees that match no person): possible matches by the address's
// domain, turning an entry into a new person, attaching it to an existing
// person, ignoring it. Each decision is one unit on one entry: it locks what
// it changes first and leaves the commit to the request.
#include <optional>
#include <string>
#include <vector>

#include "db/session.hpp"
#include "models/pending_contact.hpp"
#include "models/person.hpp"

namespace qv::services {

// The text after the last "@", or nothing when the address has none.
std::optional<std::string> email_domain_of(std::string_view email);

// A new person's names from an entry: the full name is the entry's name as
// stored, else the address before its first "@"; the trimmed name split at
// its first blank gives first and last name (both empty texts without a name).
struct PendingNames {
    std::string full_name;
    std::string first_name;
    std::string last_name;
};
PendingNames names_for_pending(const models::PendingContact& contact);

class PendingContactService {
public:
    explicit PendingContactService(db::Session& db) : db_(db) {}

    // The entry, or 404 "Pending contact not found".
    models::PendingContact get(const db::Uuid& contact_id);
    // Persons with an e-mail row at the entry's domain (letter case ignored,
    // "%" and "_" plain characters), each once, at most five.
    std::vector<models::Person> potential_matches(const models::PendingContact& contact);

    struct Created {
        db::Uuid person_id;
        std::string person_name;
    };
    // A person from a pending entry, with its address as the primary e-mail
    // row and in the legacy e-mail text; the entry becomes created.
    Created create_person(const db::Uuid& contact_id);

    struct Merged {
        db::Uuid person_id;
        std::string person_name;
        bool email_added = false;
    };
    // The entry's address (lower-cased) given to an existing person unless it
    // has it already in any letter case; the entry becomes created.
    Merged merge_into(const db::Uuid& contact_id, const db::Uuid& person_id);

    // The entry becomes ignored; returns it.
    models::PendingContact ignore(const db::Uuid& contact_id);
    // Deletes the entry in any status; returns its address.
    std::string remove(const db::Uuid& contact_id);

private:
    // Locks the entry, reads it, and checks that it is pending (400 otherwise).
    models::PendingContact lock_pending(const db::Uuid& contact_id);

    db::Session& db_;
};

PendingContactService get_pending_contact_service(db::Session& db);

}  // namespace qv::services
