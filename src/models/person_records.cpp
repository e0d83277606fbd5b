#include "models/person_records.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "core/text.hpp"

namespace qv::models {

using db::col;
using db::OnDelete;

const db::Table person_emails_table{"person_emails", {
    col("id", db::GUID).primary_key().default_new_uuid(),
    col("person_id", db::GUID).not_null().references("persons", "id", OnDelete::Cascade),
    col("email", db::String(255)).not_null(),
    col("label", db::EnumString()).default_value("work"),
    col("is_primary", db::Boolean).not_null().default_value(false),
    col("created_at", db::TimestampTz).not_null().default_now(),
}, {
    db::unique("uq_person_emails_person_email", {"person_id", "email"}),
    db::index("idx_person_emails_email", {"email"}),
    db::index("idx_person_emails_person_id", {"person_id"}),
    // At most one primary address per person, and one row per address whatever its letter case.
    db::unique_index(std::string(PERSON_EMAIL_ONE_PRIMARY), {"person_id"}, "is_primary"),
    db::unique_index(std::string(PERSON_EMAIL_FOLDED), {"person_id", "lower(email)"}),
}};

const db::Table person_phones_table{"person_phones", {
    col("id", db::GUID).primary_key().default_new_uuid(),
    col("person_id", db::GUID).not_null().references("persons", "id", OnDelete::Cascade),
    col("phone", db::String(50)).not_null(),
    col("label", db::EnumString()).default_value("mobile"),
    col("is_primary", db::Boolean).not_null().default_value(false),
    col("created_at", db::TimestampTz).not_null().default_now(),
}, {
    db::unique("uq_person_phones_person_phone", {"person_id", "phone"}),
    db::index("idx_person_phones_phone", {"phone"}),
    db::index("idx_person_phones_person_id", {"person_id"}),
}};

const db::Table person_websites_table{"person_websites", {
    col("id", db::GUID).primary_key().default_new_uuid(),
    col("person_id", db::GUID).not_null().references("persons", "id", OnDelete::Cascade),
    col("url", db::String(500)).not_null(),
    col("label", db::String(50)),
    col("created_at", db::TimestampTz).not_null().default_now(),
    col("updated_at", db::TimestampTz).not_null().default_now(),
}, {db::index("idx_person_websites_person_id", {"person_id"})}};

const db::Table person_addresses_table{"person_addresses", {
    col("id", db::GUID).primary_key().default_new_uuid(),
    col("person_id", db::GUID).not_null().references("persons", "id", OnDelete::Cascade),
    col("address_type", db::String(20)).not_null(),
    col("street", db::String(255)),
    col("city", db::String(100)),
    col("state", db::String(100)),
    col("zip", db::String(20)),
    col("country", db::String(100)),
    col("created_at", db::TimestampTz).not_null().default_now(),
    col("updated_at", db::TimestampTz).not_null().default_now(),
}, {
    db::unique("uq_person_addresses_person_type", {"person_id", "address_type"}),
    db::index("idx_person_addresses_person_id", {"person_id"}),
}};

const db::Table person_education_table{"person_education", {
    col("id", db::GUID).primary_key().default_new_uuid(),
    col("person_id", db::GUID).not_null().references("persons", "id", OnDelete::Cascade),
    col("school_name", db::String(255)).not_null(),
    col("degree_type", db::String(50)),
    col("field_of_study", db::String(255)),
    col("graduation_year", db::Integer),
    col("created_at", db::TimestampTz).not_null().default_now(),
    col("updated_at", db::TimestampTz).not_null().default_now(),
}, {db::index("idx_person_education_person_id", {"person_id"})}};

const db::Table person_employment_table{"person_employment", {
    col("id", db::GUID).primary_key().default_new_uuid(),
    col("person_id", db::GUID).not_null().references("persons", "id", OnDelete::Cascade),
    col("organization_id", db::GUID).references("organizations", "id", OnDelete::SetNull),
    col("organization_name", db::String(255)),
    col("title", db::String(255)),
    col("affiliation_type_id", db::GUID).references("affiliation_types", "id", OnDelete::SetNull),
    col("is_current", db::Boolean).not_null().default_value(false),
    col("created_at", db::TimestampTz).not_null().default_now(),
    col("updated_at", db::TimestampTz).not_null().default_now(),
}, {
    db::index("idx_person_employment_person_id", {"person_id"}),
    db::index("idx_person_employment_org_id", {"organization_id"}),
}};

// ---------------------------------------------------------------- shared helpers

db::Timestamp next_timestamp() {
    static std::atomic<long long> last{0};
    const long long now = db::utc_now().time_since_epoch().count();
    long long prev = last.load();
    long long next = 0;
    do {
        next = now > prev ? now : prev + 1;
    } while (!last.compare_exchange_weak(prev, next));
    return db::Timestamp{std::chrono::microseconds{next}};
}

QueryFn session_query(db::Session& db) {
    return [&db](std::string_view sql, const db::Params& params) { return db.query(sql, params); };
}

namespace detail {

std::vector<db::Row> rows_where_in(const QueryFn& q, std::string_view select, std::string_view column,
                                   std::span<const db::Uuid> ids, bool ordered) {
    const bool identifier = !column.empty() && std::all_of(column.begin(), column.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!identifier) throw std::invalid_argument("not a column name: " + std::string(column));
    constexpr std::size_t chunk = 500;
    std::vector<db::Row> out;
    for (std::size_t start = 0; start < ids.size(); start += chunk) {
        const std::size_t n = std::min(chunk, ids.size() - start);
        std::string sql(select);
        sql += " WHERE t.";
        sql += column;
        sql += " IN (";
        db::Params params;
        params.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            sql += i ? ", ?" : "?";
            params.emplace_back(ids[start + i]);
        }
        sql += ")";
        if (ordered) sql += " ORDER BY t.created_at, t.id";
        auto rows = q(sql, params);
        out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    return out;
}

std::optional<db::Row> row_by_id(db::Session& db, std::string_view select, const db::Uuid& id) {
    return db.query_one(std::string(select) + " WHERE t.id = ?", {id});
}

bool delete_by_id(db::Session& db, const db::Table& table, const db::Uuid& id) {
    // The table name comes from a declaration, never from input.
    return db.exec("DELETE FROM " + table.name + " WHERE id = ?", {id}) > 0;
}

}  // namespace detail

namespace {

template <class T>
std::optional<T> find_row(db::Session& db, const db::Uuid& id) {
    if (auto r = detail::row_by_id(db, T::select_sql, id)) return T::from_row(*r);
    return std::nullopt;
}

void stamp_new(db::Uuid& id, db::Timestamp& created_at) {
    if (id.is_nil()) id = db::Uuid::new_v4();
    if (created_at == db::Timestamp{}) created_at = next_timestamp();
}

void stamp_new(db::Uuid& id, db::Timestamp& created_at, db::Timestamp& updated_at) {
    stamp_new(id, created_at);
    if (updated_at == db::Timestamp{}) updated_at = created_at;
}

std::string trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// ---------------------------------------------------------------- person_emails

PersonEmail PersonEmail::from_row(const db::Row& r) {
    PersonEmail e;
    e.id = r.get<db::Uuid>("id");
    e.person_id = r.get<db::Uuid>("person_id");
    e.email = r.get<std::string>("email");
    e.label = r.opt<core::EnumOrText<core::EmailLabel>>("label");
    e.is_primary = r.get<bool>("is_primary");
    e.created_at = r.get<db::Timestamp>("created_at");
    return e;
}

std::optional<PersonEmail> PersonEmail::find(db::Session& db, const db::Uuid& id) { return find_row<PersonEmail>(db, id); }

void PersonEmail::insert(db::Session& db) {
    stamp_new(id, created_at);
    email = trimmed(email);
    db.exec("INSERT INTO person_emails (id, person_id, email, label, is_primary, created_at) VALUES (?, ?, ?, ?, ?, ?)",
            {id, person_id, email, label, is_primary, created_at});
}

bool PersonEmail::update(db::Session& db) {
    email = trimmed(email);
    return db.exec("UPDATE person_emails SET person_id = ?, email = ?, label = ?, is_primary = ? WHERE id = ?",
                   {person_id, email, label, is_primary, id}) > 0;
}

bool PersonEmail::remove(db::Session& db, const db::Uuid& id) { return detail::delete_by_id(db, table(), id); }

bool PersonEmail::has_address(db::Session& db, const db::Uuid& person_id, std::string_view address) {
    return db.query_one("SELECT 1 FROM person_emails WHERE person_id = ? AND lower(email) = lower(?)",
                        {person_id, trimmed(address)})
        .has_value();
}

std::vector<std::string> legacy_email_addresses(const std::optional<std::string>& column) {
    if (!column) return {};
    return core::split_trimmed(*column, ",");
}

int add_legacy_email_rows(db::Session& db, const db::Uuid& person_id, const std::optional<std::string>& column) {
    const auto parts = legacy_email_addresses(column);
    if (parts.empty()) return 0;
    bool has_primary =
        db.query_one("SELECT 1 FROM person_emails WHERE person_id = ? AND is_primary", {person_id}).has_value();
    int added = 0;
    for (const auto& part : parts) {
        if (core::utf8_length(part) > PERSON_EMAIL_MAX_CHARS || PersonEmail::has_address(db, person_id, part)) continue;
        PersonEmail row;
        row.person_id = person_id;
        row.email = part;
        row.is_primary = !has_primary;
        row.insert(db);
        has_primary = true;
        ++added;
    }
    return added;
}

void repair_person_email_uniqueness(db::Session& db) {
    if (!db::table_exists(db, "person_emails")) return;
    if (db.dialect().is_sqlite()) {
        auto present = db.scalar<long long>(
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN (?, ?)",
            {PERSON_EMAIL_ONE_PRIMARY, PERSON_EMAIL_FOLDED});
        if (present == 2) return;
    }
    db.begin();
    // Extra primaries lose the flag: the first flagged row (oldest, then by id) keeps it.
    db.exec("UPDATE person_emails SET is_primary = ? WHERE is_primary AND id <> ("
            "SELECT k.id FROM person_emails k WHERE k.person_id = person_emails.person_id AND k.is_primary "
            "ORDER BY k.created_at, k.id LIMIT 1)",
            {false});
    // Rows of one person that differ only in letter case fold into one: the
    // primary one if it is among them, else the oldest.
    db.exec("DELETE FROM person_emails WHERE id <> ("
            "SELECT k.id FROM person_emails k WHERE k.person_id = person_emails.person_id "
            "AND lower(k.email) = lower(person_emails.email) ORDER BY k.is_primary DESC, k.created_at, k.id LIMIT 1)");
    db.commit();
}

// ---------------------------------------------------------------- person_phones

PersonPhone PersonPhone::from_row(const db::Row& r) {
    PersonPhone p;
    p.id = r.get<db::Uuid>("id");
    p.person_id = r.get<db::Uuid>("person_id");
    p.phone = r.get<std::string>("phone");
    p.label = r.opt<core::EnumOrText<core::PhoneLabel>>("label");
    p.is_primary = r.get<bool>("is_primary");
    p.created_at = r.get<db::Timestamp>("created_at");
    return p;
}

std::optional<PersonPhone> PersonPhone::find(db::Session& db, const db::Uuid& id) { return find_row<PersonPhone>(db, id); }

void PersonPhone::insert(db::Session& db) {
    stamp_new(id, created_at);
    db.exec("INSERT INTO person_phones (id, person_id, phone, label, is_primary, created_at) VALUES (?, ?, ?, ?, ?, ?)",
            {id, person_id, phone, label, is_primary, created_at});
}

bool PersonPhone::update(db::Session& db) {
    return db.exec("UPDATE person_phones SET person_id = ?, phone = ?, label = ?, is_primary = ? WHERE id = ?",
                   {person_id, phone, label, is_primary, id}) > 0;
}

bool PersonPhone::remove(db::Session& db, const db::Uuid& id) { return detail::delete_by_id(db, table(), id); }

// ---------------------------------------------------------------- person_websites

PersonWebsite PersonWebsite::from_row(const db::Row& r) {
    PersonWebsite w;
    w.id = r.get<db::Uuid>("id");
    w.person_id = r.get<db::Uuid>("person_id");
    w.url = r.get<std::string>("url");
    w.label = r.opt<std::string>("label");
    w.created_at = r.get<db::Timestamp>("created_at");
    w.updated_at = r.get<db::Timestamp>("updated_at");
    return w;
}

std::optional<PersonWebsite> PersonWebsite::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonWebsite>(db, id);
}

void PersonWebsite::insert(db::Session& db) {
    stamp_new(id, created_at, updated_at);
    db.exec("INSERT INTO person_websites (id, person_id, url, label, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
            {id, person_id, url, label, created_at, updated_at});
}

bool PersonWebsite::update(db::Session& db) {
    updated_at = next_timestamp();
    return db.exec("UPDATE person_websites SET person_id = ?, url = ?, label = ?, updated_at = ? WHERE id = ?",
                   {person_id, url, label, updated_at, id}) > 0;
}

bool PersonWebsite::remove(db::Session& db, const db::Uuid& id) { return detail::delete_by_id(db, table(), id); }

// ---------------------------------------------------------------- person_addresses

std::string PersonAddress::full_address() const {
    std::string out;
    for (const auto* part : {&street, &city, &state, &zip, &country}) {
        if (!filled(*part)) continue;
        if (!out.empty()) out += ", ";
        out += **part;
    }
    return out;
}

PersonAddress PersonAddress::from_row(const db::Row& r) {
    PersonAddress a;
    a.id = r.get<db::Uuid>("id");
    a.person_id = r.get<db::Uuid>("person_id");
    a.address_type = r.get<std::string>("address_type");
    a.street = r.opt<std::string>("street");
    a.city = r.opt<std::string>("city");
    a.state = r.opt<std::string>("state");
    a.zip = r.opt<std::string>("zip");
    a.country = r.opt<std::string>("country");
    a.created_at = r.get<db::Timestamp>("created_at");
    a.updated_at = r.get<db::Timestamp>("updated_at");
    return a;
}

std::optional<PersonAddress> PersonAddress::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonAddress>(db, id);
}

void PersonAddress::insert(db::Session& db) {
    stamp_new(id, created_at, updated_at);
    db.exec("INSERT INTO person_addresses (id, person_id, address_type, street, city, state, zip, country, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, person_id, address_type, street, city, state, zip, country, created_at, updated_at});
}

bool PersonAddress::update(db::Session& db) {
    updated_at = next_timestamp();
    return db.exec("UPDATE person_addresses SET person_id = ?, address_type = ?, street = ?, city = ?, state = ?, "
                   "zip = ?, country = ?, updated_at = ? WHERE id = ?",
                   {person_id, address_type, street, city, state, zip, country, updated_at, id}) > 0;
}

bool PersonAddress::remove(db::Session& db, const db::Uuid& id) { return detail::delete_by_id(db, table(), id); }

// ---------------------------------------------------------------- person_education

std::string PersonEducation::display_text() const {
    std::string out;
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

PersonEducation PersonEducation::from_row(const db::Row& r) {
    PersonEducation e;
    e.id = r.get<db::Uuid>("id");
    e.person_id = r.get<db::Uuid>("person_id");
    e.school_name = r.get<std::string>("school_name");
    e.degree_type = r.opt<std::string>("degree_type");
    e.field_of_study = r.opt<std::string>("field_of_study");
    e.graduation_year = r.opt<long long>("graduation_year");
    e.created_at = r.get<db::Timestamp>("created_at");
    e.updated_at = r.get<db::Timestamp>("updated_at");
    return e;
}

std::optional<PersonEducation> PersonEducation::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonEducation>(db, id);
}

void PersonEducation::insert(db::Session& db) {
    stamp_new(id, created_at, updated_at);
    db.exec("INSERT INTO person_education (id, person_id, school_name, degree_type, field_of_study, graduation_year, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {id, person_id, school_name, degree_type, field_of_study, graduation_year, created_at, updated_at});
}

bool PersonEducation::update(db::Session& db) {
    updated_at = next_timestamp();
    return db.exec("UPDATE person_education SET person_id = ?, school_name = ?, degree_type = ?, field_of_study = ?, "
                   "graduation_year = ?, updated_at = ? WHERE id = ?",
                   {person_id, school_name, degree_type, field_of_study, graduation_year, updated_at, id}) > 0;
}

bool PersonEducation::remove(db::Session& db, const db::Uuid& id) { return detail::delete_by_id(db, table(), id); }

// ---------------------------------------------------------------- person_employment

std::string PersonEmployment::display_organization() const {
    if (organization_id && filled(linked_organization_name)) return *linked_organization_name;
    if (filled(organization_name)) return *organization_name;
    return "Unknown";
}

PersonEmployment PersonEmployment::from_row(const db::Row& r) {
    PersonEmployment e;
    e.id = r.get<db::Uuid>("id");
    e.person_id = r.get<db::Uuid>("person_id");
    e.organization_id = r.opt<db::Uuid>("organization_id");
    e.organization_name = r.opt<std::string>("organization_name");
    e.title = r.opt<std::string>("title");
    e.affiliation_type_id = r.opt<db::Uuid>("affiliation_type_id");
    e.is_current = r.get<bool>("is_current");
    e.created_at = r.get<db::Timestamp>("created_at");
    e.updated_at = r.get<db::Timestamp>("updated_at");
    e.linked_organization_name = r.opt<std::string>("linked_organization_name");
    e.affiliation_type_name = r.opt<std::string>("affiliation_type_name");
    return e;
}

std::optional<PersonEmployment> PersonEmployment::find(db::Session& db, const db::Uuid& id) {
    return find_row<PersonEmployment>(db, id);
}

std::vector<PersonEmployment> PersonEmployment::for_organizations(db::Session& db,
                                                                  std::span<const db::Uuid> organization_ids) {
    return load_where_in<PersonEmployment>(session_query(db), "organization_id", organization_ids);
}

void PersonEmployment::insert(db::Session& db) {
    stamp_new(id, created_at, updated_at);
    db.exec("INSERT INTO person_employment (id, person_id, organization_id, organization_name, title, "
            "affiliation_type_id, is_current, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, person_id, organization_id, organization_name, title, affiliation_type_id, is_current, created_at,
             updated_at});
}

bool PersonEmployment::update(db::Session& db) {
    updated_at = next_timestamp();
    return db.exec("UPDATE person_employment SET person_id = ?, organization_id = ?, organization_name = ?, title = ?, "
                   "affiliation_type_id = ?, is_current = ?, updated_at = ? WHERE id = ?",
                   {person_id, organization_id, organization_name, title, affiliation_type_id, is_current, updated_at,
                    id}) > 0;
}

bool PersonEmployment::remove(db::Session& db, const db::Uuid& id) { return detail::delete_by_id(db, table(), id); }

}  // namespace qv::models
