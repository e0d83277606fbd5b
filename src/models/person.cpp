/*
 * Maps persons and their links to organizations to database rows, and loads what hangs off a
 * person in batches. Person::load runs a query over all the person ids for each requested
 * collection, hands the rows out to their persons and marks the collection as loaded. Methods that
 * work on a collection check that mark first and throw if it is missing, so a forgotten load is
 * not mistaken for an empty result. The schema completion at the end needs the tables to exist
 * already, since it puts triggers on them and adds a row.
 */
#include "models/person.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <unordered_map>

#include "models/search_index.hpp"

namespace qv::models {

using db::field;
using db::OnDelete;

namespace {
// Fields tagged with this belong to both the create and the edit form. middle_name and nickname
// carry the create group alone, and fields without a group, such as custom_fields or the Google
// ones, belong to neither form.
constexpr db::Groups both_forms = person_create_form | person_edit_form;
}

const db::Record<Person> persons_table{
    "persons",
    {
        field("id", &Person::id, db::GUID).primary_key().default_new_uuid(),
        field("first_name", &Person::first_name, db::String(150)).in(both_forms),
        field("middle_name", &Person::middle_name, db::String(150)).in(person_create_form),
        field("last_name", &Person::last_name, db::String(150)).in(both_forms),
        field("full_name", &Person::full_name, db::String(300)).not_null().in(both_forms),
        field("nickname", &Person::nickname, db::String(150)).in(person_create_form),
        field("title", &Person::title, db::Text).in(both_forms),
        // A form's checkbox: true exactly for the text "true".
        field("contacted", &Person::contacted, db::Boolean).not_null().default_value(false).flag().in(both_forms),
        field("notes", &Person::notes, db::Text).in(both_forms),
        field("phone", &Person::phone, db::String(100)).in(both_forms),
        field("email", &Person::email, db::Text).trim().in(both_forms),
        field("linkedin", &Person::linkedin, db::Text).in(both_forms),
        field("linkedin_id", &Person::linkedin_id, db::String(100)),
        field("crunchbase", &Person::crunchbase, db::Text).in(both_forms),
        field("angellist", &Person::angellist, db::Text).in(both_forms),
        field("twitter", &Person::twitter, db::Text).in(both_forms),
        field("website", &Person::website, db::Text).in(both_forms),
        field("profile_picture", &Person::profile_picture, db::Text).in(both_forms),
        field("birthday", &Person::birthday, db::DateOnly).in(both_forms),
        field("location", &Person::location, db::Text).in(both_forms),
        field("investment_type", &Person::investment_type, db::Text).in(both_forms),
        field("amount_funded", &Person::amount_funded, db::Text).in(both_forms),
        field("potential_intro_vc", &Person::potential_intro_vc, db::Text).in(both_forms),
        field("custom_fields", &Person::custom_fields, db::JSONType).default_json("{}"),
        field("my_relationship_type_id", &Person::my_relationship_type_id, db::GUID)
            .references("relationship_types", "id", OnDelete::SetNull),
        field("my_relationship_notes", &Person::my_relationship_notes, db::Text),
        field("google_resource_name", &Person::google_resource_name, db::String(255)),
        field("google_etag", &Person::google_etag, db::String(100)),
        field("google_synced_at", &Person::google_synced_at, db::TimestampTz),
        field("created_at", &Person::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &Person::updated_at, db::TimestampTz).updated_stamp(),
    },
    {
        db::index("ix_persons_linkedin_id", {"linkedin_id"}),
        db::index("ix_persons_google_resource_name", {"google_resource_name"}),
        // The list's sort columns, with the id that breaks ties; names in the
        // Unicode collation order the list sorts them by.
        db::index("ix_persons_full_name", {"full_name COLLATE qv_unicode", "id"}),
        db::index("ix_persons_first_name", {"first_name COLLATE qv_unicode", "id"}),
        db::index("ix_persons_last_name", {"last_name COLLATE qv_unicode", "id"}),
        // The letter filter reads a range of last names in code point order.
        db::index("ix_persons_last_name_initial", {"last_name"}),
        db::index("ix_persons_title", {"title", "id"}),
        db::index("ix_persons_created_at", {"created_at", "id"}),
        db::index("ix_persons_updated_at", {"updated_at", "id"}),
        // Meetings find their persons by the legacy address too, whatever its letter case.
        db::index("ix_persons_email_lower", {"lower(email)"}),
        // The dashboard reads the persons with a birthday (a minority) through it.
        db::index("ix_persons_birthday", {"birthday"}),
    }};

// The unique rule carries the name PostgreSQL would give it unnamed.
const db::Record<PersonOrganization> person_organizations_table{
    "person_organizations",
    {
        field("id", &PersonOrganization::id, db::GUID).primary_key().default_new_uuid(),
        field("person_id", &PersonOrganization::person_id, db::GUID).references("persons", "id", OnDelete::Cascade),
        field("organization_id", &PersonOrganization::organization_id, db::GUID)
            .not_null()
            .references("organizations", "id", OnDelete::Cascade),
        field("relationship", &PersonOrganization::relationship, db::EnumString())
            .not_null()
            .default_value("affiliated_with"),
        field("person_name", &PersonOrganization::person_name, db::Text),
        field("role", &PersonOrganization::role, db::String(300)),
        field("is_current", &PersonOrganization::is_current, db::Boolean).not_null().default_value(true),
        field("notes", &PersonOrganization::notes, db::Text),
        field("created_at", &PersonOrganization::created_at, db::TimestampTz).created_stamp(),
    },
    {db::unique("person_organizations_person_id_organization_id_relationship_key",
                {"person_id", "organization_id", "relationship"})}};

namespace {

// Null and empty text count alike as missing, so an empty name falls through to the next choice in
// display_name.
bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }

// Tables whose updated_at a trigger keeps when an UPDATE leaves it unchanged.
constexpr std::string_view kTouchedTables[] = {"persons",          "person_websites",   "person_addresses",
                                               "person_education", "person_employment", "person_relationships"};

}  // namespace

// Turns a stored kind into a heading: "affiliated_with" becomes "Affiliated With". Only the first
// letter of a word changes, so capitals further in stay, and two separators in a row give two
// spaces.
std::string relationship_label(std::string_view kind) {
    std::string out;
    bool word_start = true;
    for (char c : kind) {
        if (c == '_' || c == ' ') {
            out += ' ';
            word_start = true;
        } else {
            // The cast to unsigned char is needed because toupper is undefined for negative
            // values, which a plain char can hold for bytes outside ASCII.
            out += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            word_start = false;
        }
    }
    return out;
}

// ---------------------------------------------------------------- person_organizations

std::string PersonOrganization::display_name() const {
    // The linked person's name wins over the typed person_name, so a renamed person shows up under
    // the new name; the typed one serves links without a person.
    if (person_id && filled(linked_person_name)) return *linked_person_name;
    if (filled(person_name)) return *person_name;
    return "Unknown";
}

PersonOrganization PersonOrganization::from_row(const db::Row& r) {
    // The two names below are not columns of the table, so the row must come from a query that
    // also selects linked_person_name and organization_name. The first may be null because
    // person_id may be; the second is required, as organization_id is.
    auto o = person_organizations_table.from_row(r);
    o.linked_person_name = r.opt<std::string>("linked_person_name");
    o.organization_name = r.get<std::string>("organization_name");
    return o;
}

std::optional<PersonOrganization> PersonOrganization::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonOrganization>(db, person_organizations_table, id);
}

std::vector<PersonOrganization> PersonOrganization::for_organizations(db::Session& db,
                                                                      std::span<const db::Uuid> organization_ids) {
    return load_where_in<PersonOrganization>(session_query(db), "organization_id", organization_ids);
}

void PersonOrganization::insert(db::Session& db) { person_organizations_table.insert(db, *this); }
bool PersonOrganization::update(db::Session& db) { return person_organizations_table.update(db, *this); }
bool PersonOrganization::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, person_organizations_table, id);
}

// ---------------------------------------------------------------- last contact

std::optional<db::Date> last_contact(std::span<const ContactDate> interactions) {
    std::optional<db::Date> best;
    for (const auto& i : interactions) {
        std::optional<db::Date> d = i.interaction_date;
        // The day of recording stands in only when the interaction has no date of its own. One
        // dated 1 March but recorded on 10 March counts as 1 March; an undated one recorded on 10
        // March counts as 10 March. With neither, it is passed over, and if nothing is left the
        // result is empty.
        if (!d && i.created_at) d = std::chrono::floor<std::chrono::days>(*i.created_at);
        if (d && (!best || *d > *best)) best = d;
    }
    return best;
}

// ---------------------------------------------------------------- persons

Collections Collections::all() { return {true, true, true, true, true, true, true, true, true, true}; }

// find and find_many skip loading altogether when this is false, so a new flag has to be added
// here as well as in all(), which sets the flags by position.
bool Collections::any() const {
    return organizations || emails || phones || websites || addresses || education || employment ||
           relationships_from || relationships_to || interactions;
}

std::optional<std::string> Person::primary_email() const {
    // Without this check, a person whose rows were not loaded would quietly get the legacy address
    // from the last line, even with a primary address stored.
    if (!loaded.emails) throw std::logic_error("primary_email needs the person's e-mail rows loaded");
    for (const auto& e : emails)
        if (e.is_primary) return e.email;
    if (!emails.empty()) return emails.front().email;
    return email;
}

// The rule of Person::primary_email as an SQL expression: a row flagged primary first, else the
// earliest created, else the person's own email column. Change the two together. The alias is
// pasted into the statement, so it must come from code, and it cannot be "pe", which the subquery
// uses itself.
std::string primary_email_sql(std::string_view alias) {
    const std::string a(alias);
    return "COALESCE((SELECT pe.email FROM person_emails pe WHERE pe.person_id = " + a +
           ".id ORDER BY pe.is_primary DESC, pe.created_at, pe.id LIMIT 1), " + a + ".email)";
}

std::optional<db::Date> Person::last_contact() const {
    if (!loaded.interactions) throw std::logic_error("last_contact needs the person's interactions loaded");
    // The namespace is needed: inside the class the plain name finds this member, which takes no
    // arguments, and not the free function.
    return models::last_contact(interaction_dates);
}

Person Person::from_row(const db::Row& r) { return persons_table.from_row(r); }

std::optional<Person> Person::find(db::Session& db, const db::Uuid& id, const Collections& with) {
    auto p = find_row<Person>(db, persons_table, id);
    if (p && with.any()) load(db, std::span<Person>(&*p, 1), with);
    return p;
}

std::vector<Person> Person::find_many(db::Session& db, std::span<const db::Uuid> ids, const Collections& with) {
    // An IN query promises no row order, so rows are first gathered by id and then read out in the
    // order of the given ids. Ids without a row are left out: for A, B, A with B missing, the
    // result is A, A.
    std::unordered_map<db::Uuid, Person> by_id;
    for (const auto& r : db::select_in(db, select_sql, "t.id", ids)) {
        auto p = from_row(r);
        by_id.emplace(p.id, std::move(p));
    }
    std::vector<Person> out;
    // Copied, not moved, because the same id may come up again later in the list.
    for (const auto& id : ids)
        if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
    if (with.any()) load(db, out, with);
    return out;
}

void Person::load(db::Session& db, std::span<Person> persons, const Collections& with) {
    load(session_query(db), persons, with);
}

namespace {

// Appends each loaded row to the collection of every person it belongs to.
template <class T, class Key>
void stitch(std::vector<T> rows, std::span<Person> persons, std::vector<T> Person::*member, Key key) {
    // An id maps to a list of persons because the batch may hold the same person more than once,
    // and each copy must get the rows. The pointers stay valid since the span is not resized.
    std::unordered_map<db::Uuid, std::vector<Person*>> owners;
    for (auto& p : persons) owners[p.id].push_back(&p);
    for (auto& row : rows) {
        auto it = owners.find(key(row));
        if (it == owners.end()) continue;
        // All owners but the last get a copy and the last takes the row itself, so the usual case
        // of a single owner copies nothing.
        for (std::size_t i = 0; i + 1 < it->second.size(); ++i) (it->second[i]->*member).push_back(row);
        (it->second.back()->*member).push_back(std::move(row));
    }
}

}  // namespace

void Person::load(const QueryFn& query, std::span<Person> persons, const Collections& with) {
    // Each id is asked for once, however often its person occurs in the batch; the rows still
    // reach every copy when they are handed out.
    std::vector<db::Uuid> ids;
    for (const auto& p : persons)
        if (std::find(ids.begin(), ids.end(), p.id) == ids.end()) ids.push_back(p.id);
    auto by_person = [](const auto& row) { return row.person_id; };

    // Loads one collection whose rows carry a plain person_id; the row type follows from the
    // member pointer. A collection that is not wanted keeps its content and its mark, so
    // successive loads add up.
    auto fill = [&]<class T>(bool wanted, std::vector<T> Person::*member, bool Collections::*flag) {
        if (!wanted) return;
        for (auto& p : persons) {
            (p.*member).clear();
            // Set even if no row turns up, so that a person with none counts as loaded and not as
            // unknown. The clearing before it keeps a second load from doubling the rows.
            p.loaded.*flag = true;
        }
        if (!ids.empty()) stitch(load_where_in<T>(query, "person_id", ids), persons, member, by_person);
    };
    fill(with.emails, &Person::emails, &Collections::emails);
    fill(with.phones, &Person::phones, &Collections::phones);
    fill(with.websites, &Person::websites, &Collections::websites);
    fill(with.addresses, &Person::addresses, &Collections::addresses);
    fill(with.education, &Person::education, &Collections::education);
    fill(with.employment, &Person::employment, &Collections::employment);
    fill(with.relationships_from, &Person::relationships_from, &Collections::relationships_from);

    // Kept apart from fill because person_id is optional in this row type. The query matches on
    // person_id and so returns no null ones; the nil id merely satisfies the key's type.
    if (with.organizations) {
        for (auto& p : persons) {
            p.organizations.clear();
            p.loaded.organizations = true;
        }
        if (!ids.empty())
            stitch(load_where_in<PersonOrganization>(query, "person_id", ids), persons, &Person::organizations,
                   [](const PersonOrganization& o) { return o.person_id.value_or(db::Uuid{}); });
    }
    // The other end of the same relationship rows: one from A to B lands in relationships_from of
    // A and in relationships_to of B.
    if (with.relationships_to) {
        for (auto& p : persons) {
            p.relationships_to.clear();
            p.loaded.relationships_to = true;
        }
        if (!ids.empty())
            stitch(load_where_in<PersonRelationship>(query, "related_person_id", ids), persons,
                   &Person::relationships_to, [](const PersonRelationship& r) { return r.related_person_id; });
    }
    if (with.interactions) {
        for (auto& p : persons) {
            p.interaction_dates.clear();
            p.loaded.interactions = true;
        }
        // This leaves the whole function, not just the block, so a step added below would not run
        // for an empty batch.
        if (ids.empty()) return;
        std::unordered_map<db::Uuid, std::vector<Person*>> owners;
        for (auto& p : persons) owners[p.id].push_back(&p);
        for (const auto& r :
             db::select_in(query, "SELECT t.person_id, t.interaction_date, t.created_at FROM interactions t",
                           "t.person_id", ids)) {
            // Columns are read by position here, so the numbers 0, 1 and 2 must follow the order
            // of the SELECT list above.
            auto it = owners.find(r.get<db::Uuid>(0));
            if (it == owners.end()) continue;
            for (auto* p : it->second) p->interaction_dates.push_back({r.opt<db::Date>(1), r.opt<db::Timestamp>(2)});
        }
    }
}

void Person::insert(db::Session& db) { persons_table.insert(db, *this); }
bool Person::update(db::Session& db) { return persons_table.update(db, *this); }
// The person's organization links are declared to go with the row (cascade), while a pending
// contact created from it stays and has created_person_id set to null.
bool Person::remove(db::Session& db, const db::Uuid& id) { return db::delete_by_id(db, persons_table, id); }

// ---------------------------------------------------------------- schema completion

void create_person_search(db::Session& db) {
    // Of a person's addresses only the legacy email column is listed here, not the rows of
    // person_emails.
    create_trigram_search(db, "person_search", "persons",
                          {"full_name", "first_name", "last_name", "nickname", "title", "email", "notes"},
                          SearchText::folded);
}

void finish_person_schema(db::Session& db) {
    // Triggers, search and the seeded row are committed together at the end, so the caller must
    // not have a transaction of its own open.
    db.begin();
    if (db.dialect().is_sqlite()) {
        for (auto t : kTouchedTables) {
            const std::string table(t);
            // Fires only when an UPDATE left updated_at alone, so a time set by the code is kept.
            // IS also treats two nulls as equal, where = would not. %f yields three decimals and
            // the literal 000 pads them to six: 07.250 becomes 07.250000.
            db.exec("CREATE TRIGGER IF NOT EXISTS trg_" + table + "_updated_at AFTER UPDATE ON " + table +
                    " FOR EACH ROW WHEN NEW.updated_at IS OLD.updated_at BEGIN UPDATE " + table +
                    " SET updated_at = strftime('%Y-%m-%d %H:%M:%f000', 'now') WHERE id = NEW.id; END");
        }
        // The searched person columns.
        create_person_search(db);
    }
    // On a repeated run the name already exists, so the old row and its id stay and the new id is
    // dropped. This relies on a unique rule on the name column.
    db.exec(
        "INSERT INTO affiliation_types (id, name, is_system, created_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (name) DO NOTHING",
        {db::Uuid::new_v4(), EMPLOYEE_AFFILIATION, true, next_timestamp()});
    db.commit();
}

}  // namespace qv::models
