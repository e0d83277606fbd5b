/*
 * Defines the six tables that hold a person's details and the reading, writing and display of
 * their rows. Each table definition serves both directions: from_row reads through it, and insert
 * and update write through it, while find goes through find_row with the type's own select_sql.
 * E-mail has extra steps, since addresses are trimmed before writing, old comma-separated text can
 * be turned into rows, and existing rows can be repaired. That repair has to run before the two
 * unique e-mail indexes are built on old data, and it commits by itself, whereas the other writers
 * leave the commit to the caller.
 */
#include "models/person_records.hpp"

#include "core/text.hpp"

namespace qv::models {

using db::field;
using db::OnDelete;

const db::Record<PersonEmail> person_emails_table{
    "person_emails",
    {
        field("id", &PersonEmail::id, db::GUID).primary_key().default_new_uuid(),
        field("person_id", &PersonEmail::person_id, db::GUID).not_null().references("persons", "id", OnDelete::Cascade),
        field("email", &PersonEmail::email, db::String(255)).not_null().trim(),
        field("label", &PersonEmail::label, db::EnumString()).default_value("work"),
        field("is_primary", &PersonEmail::is_primary, db::Boolean).not_null().default_value(false),
        field("created_at", &PersonEmail::created_at, db::TimestampTz).created_stamp(),
    },
    {
        db::unique("uq_person_emails_person_email", {"person_id", "email"}),
        db::index("idx_person_emails_email", {"email"}),
        // Messages and meetings find their persons by address whatever its letter case.
        db::index("idx_person_emails_email_lower", {"lower(email)"}),
        db::index("idx_person_emails_person_id", {"person_id"}),
        // At most one primary address per person, and one row per address whatever its letter case.
        db::unique_index(std::string(PERSON_EMAIL_ONE_PRIMARY), {"person_id"}, "is_primary"),
        db::unique_index(std::string(PERSON_EMAIL_FOLDED), {"person_id", "lower(email)"}),
    }};

// Numbers are compared exactly as typed, so "555 0100" and "555-0100" count as two different
// phones of the same person. Unlike the e-mail table, this one has no index on is_primary.
const db::Record<PersonPhone> person_phones_table{
    "person_phones",
    {
        field("id", &PersonPhone::id, db::GUID).primary_key().default_new_uuid(),
        field("person_id", &PersonPhone::person_id, db::GUID).not_null().references("persons", "id", OnDelete::Cascade),
        field("phone", &PersonPhone::phone, db::String(50)).not_null(),
        field("label", &PersonPhone::label, db::EnumString()).default_value("mobile"),
        field("is_primary", &PersonPhone::is_primary, db::Boolean).not_null().default_value(false),
        field("created_at", &PersonPhone::created_at, db::TimestampTz).created_stamp(),
    },
    {
        db::unique("uq_person_phones_person_phone", {"person_id", "phone"}),
        db::index("idx_person_phones_phone", {"phone"}),
        db::index("idx_person_phones_person_id", {"person_id"}),
    }};

// There is no unique rule here, so one person may have the same url in more than one row. The
// label is free text rather than one of a fixed set.
const db::Record<PersonWebsite> person_websites_table{
    "person_websites",
    {
        field("id", &PersonWebsite::id, db::GUID).primary_key().default_new_uuid(),
        field("person_id", &PersonWebsite::person_id, db::GUID)
            .not_null()
            .references("persons", "id", OnDelete::Cascade),
        field("url", &PersonWebsite::url, db::String(500)).not_null(),
        field("label", &PersonWebsite::label, db::String(50)),
        field("created_at", &PersonWebsite::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &PersonWebsite::updated_at, db::TimestampTz).updated_stamp(),
    },
    {db::index("idx_person_websites_person_id", {"person_id"})}};

// A person has one row per address_type, so a second "home" row is refused by the database. To
// change an address, update the row that is there.
const db::Record<PersonAddress> person_addresses_table{
    "person_addresses",
    {
        field("id", &PersonAddress::id, db::GUID).primary_key().default_new_uuid(),
        field("person_id", &PersonAddress::person_id, db::GUID)
            .not_null()
            .references("persons", "id", OnDelete::Cascade),
        field("address_type", &PersonAddress::address_type, db::String(20)).not_null(),
        field("street", &PersonAddress::street, db::String(255)),
        field("city", &PersonAddress::city, db::String(100)),
        field("state", &PersonAddress::state, db::String(100)),
        field("zip", &PersonAddress::zip, db::String(20)),
        field("country", &PersonAddress::country, db::String(100)),
        field("created_at", &PersonAddress::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &PersonAddress::updated_at, db::TimestampTz).updated_stamp(),
    },
    {
        db::unique("uq_person_addresses_person_type", {"person_id", "address_type"}),
        db::index("idx_person_addresses_person_id", {"person_id"}),
    }};

// Apart from its person, a row requires only the school name, which is why display_text can add
// the school without testing it.
const db::Record<PersonEducation> person_education_table{
    "person_education",
    {
        field("id", &PersonEducation::id, db::GUID).primary_key().default_new_uuid(),
        field("person_id", &PersonEducation::person_id, db::GUID)
            .not_null()
            .references("persons", "id", OnDelete::Cascade),
        field("school_name", &PersonEducation::school_name, db::String(255)).not_null(),
        field("degree_type", &PersonEducation::degree_type, db::String(50)),
        field("field_of_study", &PersonEducation::field_of_study, db::String(255)),
        field("graduation_year", &PersonEducation::graduation_year, db::Integer),
        field("created_at", &PersonEducation::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &PersonEducation::updated_at, db::TimestampTz).updated_stamp(),
    },
    {db::index("idx_person_education_person_id", {"person_id"})}};

// Deleting an organization or affiliation type clears the pointer and keeps the job. A row that
// had only the link and no organization_name then displays as "Unknown", because the linked name
// is read by a join and not stored here.
const db::Record<PersonEmployment> person_employment_table{
    "person_employment",
    {
        field("id", &PersonEmployment::id, db::GUID).primary_key().default_new_uuid(),
        field("person_id", &PersonEmployment::person_id, db::GUID)
            .not_null()
            .references("persons", "id", OnDelete::Cascade),
        field("organization_id", &PersonEmployment::organization_id, db::GUID)
            .references("organizations", "id", OnDelete::SetNull),
        field("organization_name", &PersonEmployment::organization_name, db::String(255)),
        field("title", &PersonEmployment::title, db::String(255)),
        field("affiliation_type_id", &PersonEmployment::affiliation_type_id, db::GUID)
            .references("affiliation_types", "id", OnDelete::SetNull),
        field("is_current", &PersonEmployment::is_current, db::Boolean).not_null().default_value(false),
        field("created_at", &PersonEmployment::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &PersonEmployment::updated_at, db::TimestampTz).updated_stamp(),
    },
    {
        db::index("idx_person_employment_person_id", {"person_id"}),
        db::index("idx_person_employment_org_id", {"organization_id"}),
    }};

namespace {
// Treats text that is present but empty the same as text that is not set, so the display methods
// below skip both.
bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }
}  // namespace

// ---------------------------------------------------------------- person_emails

PersonEmail PersonEmail::from_row(const db::Row& r) { return person_emails_table.from_row(r); }

std::optional<PersonEmail> PersonEmail::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonEmail>(db, person_emails_table, id);
}

// Trims the member itself, so after the call the caller's object holds the same address that was
// sent to the database.
void PersonEmail::insert(db::Session& db) {
    email = core::trim(email);
    person_emails_table.insert(db, *this);
}

bool PersonEmail::update(db::Session& db) {
    email = core::trim(email);
    return person_emails_table.update(db, *this);
}

// Deleting the primary row passes the flag to no other row here. add_legacy_email_rows would then
// see a person without a primary and flag the next row it adds.
bool PersonEmail::remove(db::Session& db, const db::Uuid& id) { return db::delete_by_id(db, person_emails_table, id); }

// Both sides are folded by the database's own lower(), the function the folded unique index uses.
// Folding in C++ could disagree with it for some letters, and an insert made after a "not found"
// answer could then fail. The address is trimmed because stored ones are.
bool PersonEmail::has_address(db::Session& db, const db::Uuid& person_id, std::string_view address) {
    return db
        .query_one("SELECT 1 FROM person_emails WHERE person_id = ? AND lower(email) = lower(?)",
                   {person_id, core::trim(address)})
        .has_value();
}

std::vector<std::string> legacy_email_addresses(const std::optional<std::string>& column) {
    if (!column) return {};
    return core::split_trimmed(*column, ",");
}

int add_legacy_email_rows(db::Session& db, const db::Uuid& person_id, const std::optional<std::string>& column) {
    const auto parts = legacy_email_addresses(column);
    if (parts.empty()) return 0;
    // Asked once before the loop and then tracked in the variable, so at most one of the new rows
    // is flagged and the one-primary index is respected.
    bool has_primary =
        db.query_one("SELECT 1 FROM person_emails WHERE person_id = ? AND is_primary", {person_id}).has_value();
    int added = 0;
    for (const auto& part : parts) {
        PersonEmail row;
        row.person_id = person_id;
        row.email = part;
        // Only a provisional choice: if this part is skipped below, has_primary stays false and
        // the flag goes to the next part that is really inserted.
        row.is_primary = !has_primary;
        // An address wider than the column stays only in the legacy text.
        if (person_emails_table.at("email").check_storable(row) || PersonEmail::has_address(db, person_id, part))
            continue;
        row.insert(db);
        // True from here on in either case: the person had a primary before, or the row just
        // inserted is it.
        has_primary = true;
        ++added;
    }
    return added;
}

void repair_person_email_uniqueness(db::Session& db) {
    if (!db::table_exists(db, "person_emails")) return;
    if (db.dialect().is_sqlite()) {
        auto present =
            db.scalar<long long>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN (?, ?)",
                                 {PERSON_EMAIL_ONE_PRIMARY, PERSON_EMAIL_FOLDED});
        // Both indexes must exist to skip the work, since each guards a different rule. With just
        // one of them, or on another database, the statements run again, and they change nothing
        // in rows that already obey both rules.
        if (present == 2) return;
    }
    // Groups both statements into one commit, so other connections do not see the flags corrected
    // while the duplicates are still there.
    db.begin();
    // Extra primaries lose the flag: the first flagged row (oldest, then by id) keeps it.
    db.exec(
        "UPDATE person_emails SET is_primary = ? WHERE is_primary AND id <> ("
        "SELECT k.id FROM person_emails k WHERE k.person_id = person_emails.person_id AND k.is_primary "
        "ORDER BY k.created_at, k.id LIMIT 1)",
        {false});
    // Rows of one person that differ only in letter case fold into one: the
    // primary one if it is among them, else the oldest.
    db.exec(
        "DELETE FROM person_emails WHERE id <> ("
        "SELECT k.id FROM person_emails k WHERE k.person_id = person_emails.person_id "
        "AND lower(k.email) = lower(person_emails.email) ORDER BY k.is_primary DESC, k.created_at, k.id LIMIT 1)");
    db.commit();
}

// ---------------------------------------------------------------- person_phones

PersonPhone PersonPhone::from_row(const db::Row& r) { return person_phones_table.from_row(r); }

std::optional<PersonPhone> PersonPhone::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonPhone>(db, person_phones_table, id);
}

// The number is passed on as it stands, without the trimming that e-mail addresses get, so
// surrounding spaces make it a different phone to the unique rule.
void PersonPhone::insert(db::Session& db) { person_phones_table.insert(db, *this); }
bool PersonPhone::update(db::Session& db) { return person_phones_table.update(db, *this); }
bool PersonPhone::remove(db::Session& db, const db::Uuid& id) { return db::delete_by_id(db, person_phones_table, id); }

// ---------------------------------------------------------------- person_websites

PersonWebsite PersonWebsite::from_row(const db::Row& r) { return person_websites_table.from_row(r); }

std::optional<PersonWebsite> PersonWebsite::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonWebsite>(db, person_websites_table, id);
}

void PersonWebsite::insert(db::Session& db) { person_websites_table.insert(db, *this); }
bool PersonWebsite::update(db::Session& db) { return person_websites_table.update(db, *this); }
bool PersonWebsite::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, person_websites_table, id);
}

// ---------------------------------------------------------------- person_addresses

std::string PersonAddress::full_address() const {
    std::string out;
    // Goes through pointers so the optionals are not copied; hence the double dereference below,
    // once for the pointer and once for the optional. The separator is written before each part
    // except the first, so gaps leave no stray commas: with only city "Oslo" and country "Norway"
    // the result is "Oslo, Norway". With nothing set it is an empty string.
    for (const auto* part : {&street, &city, &state, &zip, &country}) {
        if (!filled(*part)) continue;
        if (!out.empty()) out += ", ";
        out += **part;
    }
    return out;
}

PersonAddress PersonAddress::from_row(const db::Row& r) { return person_addresses_table.from_row(r); }

std::optional<PersonAddress> PersonAddress::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonAddress>(db, person_addresses_table, id);
}

void PersonAddress::insert(db::Session& db) { person_addresses_table.insert(db, *this); }
bool PersonAddress::update(db::Session& db) { return person_addresses_table.update(db, *this); }
bool PersonAddress::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, person_addresses_table, id);
}

// ---------------------------------------------------------------- person_education

std::string PersonEducation::display_text() const {
    std::string out;
    // Puts a space before each part but the first, so leaving out a part never leaves a double or
    // leading space. "MBA" with no field of study and the year 2010 gives "MBA from Example
    // University (2010)".
    auto add = [&out](const std::string& part) {
        if (!out.empty()) out += ' ';
        out += part;
    };
    if (filled(degree_type)) add(*degree_type);
    if (filled(field_of_study)) add("in " + *field_of_study);
    add("from " + school_name);
    if (graduation_year) add("(" + std::to_string(*graduation_year) + ")");
    return out;
}

PersonEducation PersonEducation::from_row(const db::Row& r) { return person_education_table.from_row(r); }

std::optional<PersonEducation> PersonEducation::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonEducation>(db, person_education_table, id);
}

void PersonEducation::insert(db::Session& db) { person_education_table.insert(db, *this); }
bool PersonEducation::update(db::Session& db) { return person_education_table.update(db, *this); }
bool PersonEducation::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, person_education_table, id);
}

// ---------------------------------------------------------------- person_employment

std::string PersonEmployment::display_organization() const {
    // The linked name is only there when the row was read through select_sql. An object built in
    // memory with just an organization_id falls through to organization_name or "Unknown" until it
    // is read again.
    if (organization_id && filled(linked_organization_name)) return *linked_organization_name;
    if (filled(organization_name)) return *organization_name;
    return "Unknown";
}

// The table definition covers only the table's own columns, so the two joined names are picked up
// here by their aliases in select_sql. A row selected without those joins does not carry them.
PersonEmployment PersonEmployment::from_row(const db::Row& r) {
    auto e = person_employment_table.from_row(r);
    e.linked_organization_name = r.opt<std::string>("linked_organization_name");
    e.affiliation_type_name = r.opt<std::string>("affiliation_type_name");
    return e;
}

std::optional<PersonEmployment> PersonEmployment::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonEmployment>(db, person_employment_table, id);
}

// Returns former as well as current jobs, as is_current is not tested; callers who want only
// current staff must filter. Jobs that name their organization only as text have no
// organization_id and are not found. Rows of several organizations come back in one list, so group
// them by organization_id.
std::vector<PersonEmployment> PersonEmployment::for_organizations(db::Session& db,
                                                                  std::span<const db::Uuid> organization_ids) {
    return load_where_in<PersonEmployment>(session_query(db), "organization_id", organization_ids);
}

// The joined names are not part of the table definition, so changing linked_organization_name or
// affiliation_type_name and saving the row stores nothing; set the matching id instead.
void PersonEmployment::insert(db::Session& db) { person_employment_table.insert(db, *this); }
bool PersonEmployment::update(db::Session& db) { return person_employment_table.update(db, *this); }
bool PersonEmployment::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, person_employment_table, id);
}

}  // namespace qv::models
