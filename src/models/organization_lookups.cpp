/*
 * Maps three lookup tables, organization categories, their types and investment profile options,
 * to structs and reads, counts and writes their rows. Each db::Record lists the stored columns;
 * from_row uses it to turn a row into an object, and the finders run select_sql plus a WHERE or
 * ORDER BY and pass the rows through from_row. Lists are ordered by sort_order with the id
 * breaking ties, so equal ranks do not shuffle between calls. A category starts with no types in
 * memory: load_types has to run before active_types can return anything.
 */
#include "models/organization_lookups.hpp"

#include <algorithm>
#include <map>

#include "models/person_records.hpp"

namespace qv::models {

using db::field;

// The unique index on code is what lets find_by_code treat its first row as the only one. The
// types member has no field here, so reading or writing a category never touches it.
const db::Record<OrganizationCategory> organization_categories_table{
    "organization_categories",
    {
        field("id", &OrganizationCategory::id, db::Integer).primary_key().autoincrement(),
        field("code", &OrganizationCategory::code, db::String(50)).not_null(),
        field("name", &OrganizationCategory::name, db::String(100)).not_null(),
        field("description", &OrganizationCategory::description, db::Text),
        field("has_investment_profile", &OrganizationCategory::has_investment_profile, db::Boolean)
            .not_null()
            .default_value(false),
        field("sort_order", &OrganizationCategory::sort_order, db::Integer).not_null().default_value(0),
        field("is_active", &OrganizationCategory::is_active, db::Boolean).not_null().default_value(true),
        field("created_at", &OrganizationCategory::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &OrganizationCategory::updated_at, db::TimestampTz).updated_stamp(),
    },
    {db::unique_index("ix_organization_categories_code", {"code"})}};

// Codes are unique across the whole table, not per category, so two categories cannot both own a
// type with the same code.
const db::Record<OrganizationType> organization_types_table{
    "organization_types",
    {
        field("id", &OrganizationType::id, db::Integer).primary_key().autoincrement(),
        // A category with types cannot be deleted.
        field("category_id", &OrganizationType::category_id, db::Integer)
            .not_null()
            .references("organization_categories", "id", db::OnDelete::Restrict),
        field("code", &OrganizationType::code, db::String(50)).not_null(),
        field("name", &OrganizationType::name, db::String(100)).not_null(),
        field("description", &OrganizationType::description, db::Text),
        field("profile_style", &OrganizationType::profile_style, db::String(50)),
        field("sort_order", &OrganizationType::sort_order, db::Integer).not_null().default_value(0),
        field("is_active", &OrganizationType::is_active, db::Boolean).not_null().default_value(true),
        field("created_at", &OrganizationType::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &OrganizationType::updated_at, db::TimestampTz).updated_stamp(),
    },
    {db::unique_index("ix_organization_types_code", {"code"})}};

// Uniqueness covers the pair, so one code may appear under several option types but only once
// within each.
const db::Record<InvestmentProfileOption> investment_profile_options_table{
    "investment_profile_options",
    {
        field("id", &InvestmentProfileOption::id, db::Integer).primary_key().autoincrement(),
        field("option_type", &InvestmentProfileOption::option_type, db::String(50)).not_null(),
        field("code", &InvestmentProfileOption::code, db::String(50)).not_null(),
        field("name", &InvestmentProfileOption::name, db::String(100)).not_null(),
        field("sort_order", &InvestmentProfileOption::sort_order, db::Integer).not_null().default_value(0),
        field("is_active", &InvestmentProfileOption::is_active, db::Boolean).not_null().default_value(true),
        field("created_at", &InvestmentProfileOption::created_at, db::TimestampTz).created_stamp(),
    },
    {db::unique("uq_investment_option_type_code", {"option_type", "code"}),
     db::index("ix_investment_profile_options_option_type", {"option_type"})}};

namespace {

// Keeps the order in which the query returns its rows, so any ordering a caller promises has to be
// in the SQL it passes. No rows gives an empty vector.
template <class T>
std::vector<T> rows_of(db::Session& db, const std::string& sql, const db::Params& params = {}) {
    std::vector<T> out;
    for (const auto& r : db.query(sql, params)) out.push_back(T::from_row(r));
    return out;
}

// Adds no ORDER BY or LIMIT of its own; the callers here filter on a uniquely indexed code, so at
// most one row can match.
template <class T>
std::optional<T> first_of(db::Session& db, const std::string& sql, const db::Params& params) {
    auto r = db.query_one(sql, params);
    if (!r) return std::nullopt;
    return T::from_row(*r);
}

}  // namespace

// ---------------------------------------------------------------- types

OrganizationType OrganizationType::from_row(const db::Row& r) {
    auto t = organization_types_table.from_row(r);
    // These two are not columns of organization_types, so the record cannot fill them; they are
    // taken from extra columns of the row, and a missing value becomes an empty string.
    t.category_code = r.opt<std::string>("category_code").value_or("");
    t.category_name = r.opt<std::string>("category_name").value_or("");
    return t;
}

// Asks the database on each call. Organizations whose type_id is null match no id and are not
// counted.
long long OrganizationType::organization_count(db::Session& db) const {
    return db.scalar<long long>("SELECT COUNT(*) FROM organizations WHERE type_id = ?", {id});
}

std::optional<OrganizationType> OrganizationType::find(db::Session& db, long long id) {
    return find_row<OrganizationType>(db, organization_types_table, id);
}

std::optional<OrganizationType> OrganizationType::find_by_code(db::Session& db, const std::string& code) {
    return first_of<OrganizationType>(db, std::string(select_sql) + " WHERE t.code = ?", {code});
}

std::vector<OrganizationType> OrganizationType::all(db::Session& db, bool active_only) {
    // Types come out grouped by category id, not by the category's own sort_order. Within a
    // category, two types with sort_order 0 and ids 4 and 9 come out as 4, then 9.
    const std::string order = " ORDER BY t.category_id, t.sort_order, t.id";
    if (active_only)
        return rows_of<OrganizationType>(db, std::string(select_sql) + " WHERE t.is_active = ?" + order, {true});
    return rows_of<OrganizationType>(db, std::string(select_sql) + order);
}

std::vector<OrganizationType> OrganizationType::for_category(db::Session& db, long long category_id, bool active_only) {
    // An id outside the key column's range cannot belong to a category, so the answer is empty
    // without a query.
    if (!db::key_fits(organization_categories_table, category_id)) return {};
    // The SQL and the parameter list depend on the same flag and must change together: two
    // placeholders with active_only, otherwise one.
    return rows_of<OrganizationType>(db,
                                     std::string(select_sql) + " WHERE t.category_id = ?" +
                                         (active_only ? " AND t.is_active = ?" : "") + " ORDER BY t.sort_order, t.id",
                                     active_only ? db::Params{category_id, true} : db::Params{category_id});
}

namespace {
// The ids an integer key column can hold; the others name no row.
std::vector<long long> fitting(const db::Table& table, std::span<const long long> ids) {
    // Order and duplicates of the input are kept; only ids out of range are dropped.
    std::vector<long long> out;
    for (auto id : ids)
        if (db::key_fits(table, id)) out.push_back(id);
    return out;
}
}  // namespace

std::vector<OrganizationType> OrganizationType::find_many(db::Session& db, std::span<const long long> ids) {
    std::vector<OrganizationType> out;
    // No ordering is requested and unknown ids yield no entry, so callers should match results by
    // id, not by position in ids.
    for (const auto& r : db::select_in(db, select_sql, "t.id", fitting(organization_types_table, ids)))
        out.push_back(from_row(r));
    return out;
}

void OrganizationType::insert(db::Session& db) { organization_types_table.insert(db, *this); }
// Only columns listed in the record are written. After a change of category_id, category_code and
// category_name still describe the old category until the type is read again.
void OrganizationType::update(db::Session& db) { organization_types_table.update(db, *this); }
bool OrganizationType::remove(db::Session& db, long long id) {
    return db::delete_by_id(db, organization_types_table, id);
}

// ---------------------------------------------------------------- categories

OrganizationCategory OrganizationCategory::from_row(const db::Row& r) {
    return organization_categories_table.from_row(r);
}

std::vector<OrganizationType> OrganizationCategory::active_types() const {
    std::vector<OrganizationType> out;
    for (const auto& t : types)
        if (t.is_active) out.push_back(t);
    // The sort is stable, so equal ranks keep the order load_types gave them: ids 5, 6, 8 with
    // sort_order 2, 1, 1 become 6, 8, 5.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sort_order < b.sort_order; });
    return out;
}

// Counts by the organization's own category_id; one that has only a type_id set is not included,
// even if that type belongs to this category.
long long OrganizationCategory::organization_count(db::Session& db) const {
    return db.scalar<long long>("SELECT COUNT(*) FROM organizations WHERE category_id = ?", {id});
}

std::optional<OrganizationCategory> OrganizationCategory::find(db::Session& db, long long id) {
    return find_row<OrganizationCategory>(db, organization_categories_table, id);
}

std::optional<OrganizationCategory> OrganizationCategory::find_by_code(db::Session& db, const std::string& code) {
    return first_of<OrganizationCategory>(db, std::string(select_sql) + " WHERE t.code = ?", {code});
}

std::vector<OrganizationCategory> OrganizationCategory::all(db::Session& db, bool active_only) {
    if (active_only)
        return rows_of<OrganizationCategory>(
            db, std::string(select_sql) + " WHERE t.is_active = ? ORDER BY t.sort_order, t.id", {true});
    return rows_of<OrganizationCategory>(db, std::string(select_sql) + " ORDER BY t.sort_order, t.id");
}

std::vector<OrganizationCategory> OrganizationCategory::find_many(db::Session& db, std::span<const long long> ids) {
    std::vector<OrganizationCategory> out;
    for (const auto& r : db::select_in(db, select_sql, "t.id", fitting(organization_categories_table, ids)))
        out.push_back(from_row(r));
    return out;
}

void OrganizationCategory::load_types(db::Session& db, std::span<OrganizationCategory> categories) {
    std::vector<long long> ids;
    // Maps an id to several objects because the span may hold the same category twice. The
    // pointers refer into the caller's span, which is not resized here.
    std::map<long long, std::vector<OrganizationCategory*>> by_id;
    for (auto& c : categories) {
        // Clearing first makes a repeated call replace the list instead of appending to it, and
        // leaves a category without types empty.
        c.types.clear();
        ids.push_back(c.id);
        by_id[c.id].push_back(&c);
    }
    // For ids 3, 7, 3 the query asks for 3 and 7 once each, while by_id[3] still reaches both
    // objects.
    ids = db::distinct(std::move(ids));
    // Inactive types are loaded too; active_types filters them later. Rows of different categories
    // may interleave, but each category receives its own in sort order.
    for (const auto& r :
         db::select_in(db, OrganizationType::select_sql, "t.category_id", ids, "ORDER BY t.sort_order, t.id")) {
        auto t = OrganizationType::from_row(r);
        // Each object gets its own copy of the type, since duplicates of a category share the row.
        for (auto* c : by_id[t.category_id]) c->types.push_back(t);
    }
}

void OrganizationCategory::insert(db::Session& db) { organization_categories_table.insert(db, *this); }
void OrganizationCategory::update(db::Session& db) { organization_categories_table.update(db, *this); }
// The types' foreign key restricts this delete, so a category's types must be removed or moved to
// another category first.
bool OrganizationCategory::remove(db::Session& db, long long id) {
    return db::delete_by_id(db, organization_categories_table, id);
}

// ---------------------------------------------------------------- investment profile options

InvestmentProfileOption InvestmentProfileOption::from_row(const db::Row& r) {
    return investment_profile_options_table.from_row(r);
}

std::optional<InvestmentProfileOption> InvestmentProfileOption::find(db::Session& db, long long id) {
    return find_row<InvestmentProfileOption>(db, investment_profile_options_table, id);
}

std::vector<InvestmentProfileOption> InvestmentProfileOption::all(db::Session& db,
                                                                  const std::optional<std::string>& option_type,
                                                                  bool active_only) {
    // The always-true condition lets each optional filter start with AND, whichever of them apply.
    std::string sql = std::string(select_sql) + " WHERE 1 = 1";
    db::Params params;
    // Only an absent option_type means all kinds; an empty string still filters and matches only
    // rows storing an empty one.
    if (option_type) {
        sql += " AND t.option_type = ?";
        params.push_back(*option_type);
    }
    if (active_only) {
        sql += " AND t.is_active = ?";
        // Parameters are pushed in the order their placeholders are appended. With both filters
        // the type binds to the first and true to the second; with active_only alone, true is the
        // first.
        params.push_back(true);
    }
    return rows_of<InvestmentProfileOption>(db, sql + " ORDER BY t.option_type, t.sort_order, t.id", params);
}

void InvestmentProfileOption::insert(db::Session& db) { investment_profile_options_table.insert(db, *this); }
void InvestmentProfileOption::update(db::Session& db) { investment_profile_options_table.update(db, *this); }
bool InvestmentProfileOption::remove(db::Session& db, long long id) {
    return db::delete_by_id(db, investment_profile_options_table, id);
}

}  // namespace qv::models
