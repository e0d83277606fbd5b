#include "models/organization_lookups.hpp"

#include <algorithm>
#include <map>

#include "models/organization_sql.hpp"

namespace qv::models {

using org_sql::Fields;

const db::Table organization_categories_table{"organization_categories", {
    db::col("id", db::Integer).primary_key().autoincrement(),
    db::col("code", db::String(50)).not_null(),
    db::col("name", db::String(100)).not_null(),
    db::col("description", db::Text),
    db::col("has_investment_profile", db::Boolean).not_null().default_value(false),
    db::col("sort_order", db::Integer).not_null().default_value(0),
    db::col("is_active", db::Boolean).not_null().default_value(true),
    db::col("created_at", db::TimestampTz).not_null().default_now(),
    db::col("updated_at", db::TimestampTz).not_null().default_now(),
}, {db::unique_index("ix_organization_categories_code", {"code"})}};

const db::Table organization_types_table{"organization_types", {
    db::col("id", db::Integer).primary_key().autoincrement(),
    // A category with types cannot be deleted.
    db::col("category_id", db::Integer).not_null().references("organization_categories", "id", db::OnDelete::Restrict),
    db::col("code", db::String(50)).not_null(),
    db::col("name", db::String(100)).not_null(),
    db::col("description", db::Text),
    db::col("profile_style", db::String(50)),
    db::col("sort_order", db::Integer).not_null().default_value(0),
    db::col("is_active", db::Boolean).not_null().default_value(true),
    db::col("created_at", db::TimestampTz).not_null().default_now(),
    db::col("updated_at", db::TimestampTz).not_null().default_now(),
}, {db::unique_index("ix_organization_types_code", {"code"})}};

const db::Table investment_profile_options_table{"investment_profile_options", {
    db::col("id", db::Integer).primary_key().autoincrement(),
    db::col("option_type", db::String(50)).not_null(),
    db::col("code", db::String(50)).not_null(),
    db::col("name", db::String(100)).not_null(),
    db::col("sort_order", db::Integer).not_null().default_value(0),
    db::col("is_active", db::Boolean).not_null().default_value(true),
    db::col("created_at", db::TimestampTz).not_null().default_now(),
}, {db::unique("uq_investment_option_type_code", {"option_type", "code"}),
    db::index("ix_investment_profile_options_option_type", {"option_type"})}};

// ---------------------------------------------------------------- types

namespace {

const std::string type_select =
    "SELECT t.*, c.code AS category_code, c.name AS category_name FROM organization_types t "
    "LEFT JOIN organization_categories c ON c.id = t.category_id";

OrganizationType type_from_row(const db::Row& r) {
    OrganizationType t;
    t.id = r.get<long long>("id");
    t.category_id = r.get<long long>("category_id");
    t.code = r.get<std::string>("code");
    t.name = r.get<std::string>("name");
    t.description = r.opt<std::string>("description");
    t.profile_style = r.opt<std::string>("profile_style");
    t.sort_order = r.get<long long>("sort_order");
    t.is_active = r.get<bool>("is_active");
    t.created_at = r.get<db::Timestamp>("created_at");
    t.updated_at = r.get<db::Timestamp>("updated_at");
    t.category_code = r.opt<std::string>("category_code").value_or("");
    t.category_name = r.opt<std::string>("category_name").value_or("");
    return t;
}

std::vector<OrganizationType> types_of(db::Session& db, const std::string& sql, const db::Params& params = {}) {
    std::vector<OrganizationType> out;
    for (const auto& r : db.query(sql, params)) out.push_back(type_from_row(r));
    return out;
}

Fields type_fields(const OrganizationType& t) {
    return {{"category_id", t.category_id}, {"code", t.code},           {"name", t.name},
            {"description", t.description}, {"profile_style", t.profile_style},
            {"sort_order", t.sort_order},   {"is_active", t.is_active}, {"created_at", t.created_at},
            {"updated_at", t.updated_at}};
}

}  // namespace

long long OrganizationType::organization_count(db::Session& db) const {
    return db.scalar<long long>("SELECT COUNT(*) FROM organizations WHERE type_id = ?", {id});
}

std::optional<OrganizationType> OrganizationType::find(db::Session& db, long long id) {
    auto r = db.query_one(type_select + " WHERE t.id = ?", {id});
    if (!r) return std::nullopt;
    return type_from_row(*r);
}

std::optional<OrganizationType> OrganizationType::find_by_code(db::Session& db, const std::string& code) {
    auto r = db.query_one(type_select + " WHERE t.code = ?", {code});
    if (!r) return std::nullopt;
    return type_from_row(*r);
}

std::vector<OrganizationType> OrganizationType::all(db::Session& db, bool active_only) {
    const std::string order = " ORDER BY t.category_id, t.sort_order, t.id";
    if (active_only) return types_of(db, type_select + " WHERE t.is_active = ?" + order, {true});
    return types_of(db, type_select + order);
}

std::vector<OrganizationType> OrganizationType::for_category(db::Session& db, long long category_id, bool active_only) {
    return types_of(db, type_select + " WHERE t.category_id = ?" + (active_only ? " AND t.is_active = ?" : "") +
                            " ORDER BY t.sort_order, t.id",
                    active_only ? db::Params{category_id, true} : db::Params{category_id});
}

std::vector<OrganizationType> OrganizationType::find_many(db::Session& db, std::span<const long long> ids) {
    std::vector<OrganizationType> out;
    for (const auto& r : org_sql::select_in(db, type_select + " WHERE t.id IN", ids)) out.push_back(type_from_row(r));
    return out;
}

void OrganizationType::insert(db::Session& db) {
    org_sql::stamp_new(created_at, updated_at);
    id = org_sql::insert_row(db, "organization_types", type_fields(*this), "id")->get<long long>(0);
}

void OrganizationType::update(db::Session& db) {
    updated_at = next_timestamp();
    org_sql::update_row(db, "organization_types", id, type_fields(*this));
}

bool OrganizationType::remove(db::Session& db, long long id) { return org_sql::delete_row(db, "organization_types", id); }

// ---------------------------------------------------------------- categories

namespace {

OrganizationCategory category_from_row(const db::Row& r) {
    OrganizationCategory c;
    c.id = r.get<long long>("id");
    c.code = r.get<std::string>("code");
    c.name = r.get<std::string>("name");
    c.description = r.opt<std::string>("description");
    c.has_investment_profile = r.get<bool>("has_investment_profile");
    c.sort_order = r.get<long long>("sort_order");
    c.is_active = r.get<bool>("is_active");
    c.created_at = r.get<db::Timestamp>("created_at");
    c.updated_at = r.get<db::Timestamp>("updated_at");
    return c;
}

std::vector<OrganizationCategory> categories_of(db::Session& db, const std::string& sql, const db::Params& params = {}) {
    std::vector<OrganizationCategory> out;
    for (const auto& r : db.query(sql, params)) out.push_back(category_from_row(r));
    return out;
}

Fields category_fields(const OrganizationCategory& c) {
    return {{"code", c.code},
            {"name", c.name},
            {"description", c.description},
            {"has_investment_profile", c.has_investment_profile},
            {"sort_order", c.sort_order},
            {"is_active", c.is_active},
            {"created_at", c.created_at},
            {"updated_at", c.updated_at}};
}

}  // namespace

std::vector<OrganizationType> OrganizationCategory::active_types() const {
    std::vector<OrganizationType> out;
    for (const auto& t : types)
        if (t.is_active) out.push_back(t);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sort_order < b.sort_order; });
    return out;
}

long long OrganizationCategory::organization_count(db::Session& db) const {
    return db.scalar<long long>("SELECT COUNT(*) FROM organizations WHERE category_id = ?", {id});
}

std::optional<OrganizationCategory> OrganizationCategory::find(db::Session& db, long long id) {
    auto r = db.query_one("SELECT * FROM organization_categories WHERE id = ?", {id});
    if (!r) return std::nullopt;
    return category_from_row(*r);
}

std::optional<OrganizationCategory> OrganizationCategory::find_by_code(db::Session& db, const std::string& code) {
    auto r = db.query_one("SELECT * FROM organization_categories WHERE code = ?", {code});
    if (!r) return std::nullopt;
    return category_from_row(*r);
}

std::vector<OrganizationCategory> OrganizationCategory::all(db::Session& db, bool active_only) {
    if (active_only)
        return categories_of(db, "SELECT * FROM organization_categories WHERE is_active = ? ORDER BY sort_order, id",
                             {true});
    return categories_of(db, "SELECT * FROM organization_categories ORDER BY sort_order, id");
}

std::vector<OrganizationCategory> OrganizationCategory::find_many(db::Session& db, std::span<const long long> ids) {
    std::vector<OrganizationCategory> out;
    for (const auto& r : org_sql::select_in(db, "SELECT * FROM organization_categories WHERE id IN", ids))
        out.push_back(category_from_row(r));
    return out;
}

void OrganizationCategory::load_types(db::Session& db, std::span<OrganizationCategory> categories) {
    std::vector<long long> ids;
    std::map<long long, std::vector<OrganizationCategory*>> by_id;
    for (auto& c : categories) {
        c.types.clear();
        ids.push_back(c.id);
        by_id[c.id].push_back(&c);
    }
    ids = org_sql::distinct(std::move(ids));
    for (const auto& r : org_sql::select_in(db, type_select + " WHERE t.category_id IN", std::span<const long long>(ids),
                                           "ORDER BY t.sort_order, t.id")) {
        auto t = type_from_row(r);
        for (auto* c : by_id[t.category_id]) c->types.push_back(t);
    }
}

void OrganizationCategory::insert(db::Session& db) {
    org_sql::stamp_new(created_at, updated_at);
    id = org_sql::insert_row(db, "organization_categories", category_fields(*this), "id")->get<long long>(0);
}

void OrganizationCategory::update(db::Session& db) {
    updated_at = next_timestamp();
    org_sql::update_row(db, "organization_categories", id, category_fields(*this));
}

bool OrganizationCategory::remove(db::Session& db, long long id) {
    return org_sql::delete_row(db, "organization_categories", id);
}

// ---------------------------------------------------------------- investment profile options

namespace {

InvestmentProfileOption option_from_row(const db::Row& r) {
    InvestmentProfileOption o;
    o.id = r.get<long long>("id");
    o.option_type = r.get<std::string>("option_type");
    o.code = r.get<std::string>("code");
    o.name = r.get<std::string>("name");
    o.sort_order = r.get<long long>("sort_order");
    o.is_active = r.get<bool>("is_active");
    o.created_at = r.get<db::Timestamp>("created_at");
    return o;
}

Fields option_fields(const InvestmentProfileOption& o) {
    return {{"option_type", o.option_type}, {"code", o.code},           {"name", o.name},
            {"sort_order", o.sort_order},   {"is_active", o.is_active}, {"created_at", o.created_at}};
}

}  // namespace

std::optional<InvestmentProfileOption> InvestmentProfileOption::find(db::Session& db, long long id) {
    auto r = db.query_one("SELECT * FROM investment_profile_options WHERE id = ?", {id});
    if (!r) return std::nullopt;
    return option_from_row(*r);
}

std::vector<InvestmentProfileOption> InvestmentProfileOption::all(db::Session& db,
                                                                  const std::optional<std::string>& option_type,
                                                                  bool active_only) {
    std::string sql = "SELECT * FROM investment_profile_options WHERE 1 = 1";
    db::Params params;
    if (option_type) {
        sql += " AND option_type = ?";
        params.push_back(*option_type);
    }
    if (active_only) {
        sql += " AND is_active = ?";
        params.push_back(true);
    }
    std::vector<InvestmentProfileOption> out;
    for (const auto& r : db.query(sql + " ORDER BY option_type, sort_order, id", params)) out.push_back(option_from_row(r));
    return out;
}

void InvestmentProfileOption::insert(db::Session& db) {
    created_at = org_sql::now_if_unset(created_at);
    id = org_sql::insert_row(db, "investment_profile_options", option_fields(*this), "id")->get<long long>(0);
}

void InvestmentProfileOption::update(db::Session& db) {
    org_sql::update_row(db, "investment_profile_options", id, option_fields(*this));
}

bool InvestmentProfileOption::remove(db::Session& db, long long id) {
    return org_sql::delete_row(db, "investment_profile_options", id);
}

}  // namespace qv::models
