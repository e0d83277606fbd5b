/*
 * Settles queued contacts: it suggests known persons at the same mail domain, and it turns an
 * entry into a person, attaches its address to an existing one, ignores it or deletes it. The
 * methods that create, merge or ignore go through lock_pending, which locks the row before it
 * reads the status, so the second of two requests on one entry sees what the first decided. As the
 * caller commits, the new rows and the entry's change of status take effect together.
 */
#include "services/pending_contacts.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "models/person_records.hpp"

namespace qv::services {

std::optional<std::string> email_domain_of(std::string_view email) {
    const auto at = email.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(email.substr(at + 1));
}

PendingNames names_for_pending(const models::PendingContact& contact) {
    PendingNames n;
    if (contact.name && !contact.name->empty()) {
        n.full_name = *contact.name;
        const std::string trimmed = core::trim(*contact.name);
        const auto blank = trimmed.find(' ');
        // " Ada King Lovelace " gives "Ada" and "King Lovelace". Without a blank, find returns
        // npos and substr takes the whole trimmed name as the first name.
        n.first_name = trimmed.substr(0, blank);
        if (blank != std::string::npos) n.last_name = core::trim(trimmed.substr(blank + 1));
    } else {
        n.full_name = contact.email.substr(0, contact.email.find('@'));
    }
    return n;
}

models::PendingContact PendingContactService::get(const db::Uuid& contact_id) {
    auto c = models::PendingContact::find(db_, contact_id);
    if (!c) throw core::NotFound("Pending contact not found");
    return *c;
}

std::vector<models::Person> PendingContactService::potential_matches(const models::PendingContact& contact) {
    const auto domain = email_domain_of(contact.email);
    if (!domain) return {};
    const auto rows = db_.query(
        "SELECT p.id FROM persons p WHERE EXISTS (SELECT 1 FROM person_emails e WHERE e.person_id = p.id AND " +
            db_.dialect().ci_like("e.email") + ") ORDER BY p.full_name, p.id LIMIT 5",
        {db::Dialect::like_suffix("@" + *domain)});
    std::vector<db::Uuid> ids;
    for (const auto& r : rows) ids.push_back(r.get<db::Uuid>(0));
    models::Collections with;
    with.emails = true;
    return models::Person::find_many(db_, ids, with);
}

models::PendingContact PendingContactService::lock_pending(const db::Uuid& contact_id) {
    db_.lock_rows("pending_contacts", {contact_id});
    auto c = get(contact_id);
    if (!c.is_pending()) throw core::Invalid("Contact already processed (status: " + c.status.str() + ")");
    return c;
}

PendingContactService::Created PendingContactService::create_person(const db::Uuid& contact_id) {
    auto contact = lock_pending(contact_id);
    const auto names = names_for_pending(contact);
    models::Person p;
    p.full_name = names.full_name;
    p.first_name = names.first_name;
    p.last_name = names.last_name;
    p.email = contact.email;
    p.insert(db_);
    models::PersonEmail e;
    e.person_id = p.id;
    e.email = contact.email;
    e.label = core::EmailLabel::work;
    e.is_primary = true;
    e.insert(db_);
    contact.mark_created(db_, p.id);
    return {p.id, p.full_name};
}

PendingContactService::Merged PendingContactService::merge_into(const db::Uuid& contact_id, const db::Uuid& person_id) {
    // Persons first, then the entry (the program's lock order).
    const bool person_exists = !db_.lock_rows("persons", {person_id}).empty();
    auto contact = lock_pending(contact_id);
    // Checked only after lock_pending, so a missing or already processed entry is reported before
    // a missing person, although the person was locked first.
    if (!person_exists) throw core::NotFound("Person not found");
    auto person = models::Person::find(db_, person_id);
    if (!person) throw core::NotFound("Person not found");
    const std::string address = core::to_lower_unicode(contact.email);
    Merged m{person->id, person->full_name, false};
    // One row per address whatever its letter case: the database holds to it too.
    if (!models::PersonEmail::has_address(db_, person->id, address)) {
        models::PersonEmail e;
        e.person_id = person->id;
        e.email = address;
        e.label = core::EmailLabel::work;
        // The person's present primary address keeps the flag.
        e.is_primary = false;
        e.insert(db_);
        m.email_added = true;
    }
    contact.mark_created(db_, person->id);
    return m;
}

models::PendingContact PendingContactService::ignore(const db::Uuid& contact_id) {
    auto contact = lock_pending(contact_id);
    contact.mark_ignored(db_);
    return contact;
}

std::string PendingContactService::remove(const db::Uuid& contact_id) {
    // Not through lock_pending, as an entry of any status may go. The entry is read before the
    // delete because its address is the return value.
    db_.lock_rows("pending_contacts", {contact_id});
    const auto contact = get(contact_id);
    models::PendingContact::remove(db_, contact.id);
    return contact.email;
}

PendingContactService get_pending_contact_service(db::Session& db) { return PendingContactService(db); }

}  // namespace qv::services
