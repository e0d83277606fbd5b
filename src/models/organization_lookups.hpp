#pragma once
// The lookups of the two-tier organization classification (categories, and
// types within a category) and the option lists of investment profiles.
// Their keys are integers the database numbers. The tables start empty; the
// lookup administration routes keep their rows.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/record.hpp"

namespace qv::models {

struct OrganizationType {
    long long id = 0;
    long long category_id = 0;
    std::string code;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> profile_style;  // a ProfileStyle value; null: no investment profile
    long long sort_order = 0;
    bool is_active = true;
    db::Timestamp created_at{};
    db::Timestamp updated_at{};
    // Code and name of the category, read with the type; empty when it has none.
    std::string category_code;
    std::string category_name;

    bool has_investment_profile() const { return profile_style.has_value(); }
    // How many organizations point at this type.
    long long organization_count(db::Session& db) const;

    static constexpr std::string_view select_sql =
        "SELECT t.*, c.code AS category_code, c.name AS category_name FROM organization_types t "
        "LEFT JOIN organization_categories c ON c.id = t.category_id";
    static OrganizationType from_row(const db::Row& r);
    // Ids outside the key's column type name no row (here and below).
    static std::optional<OrganizationType> find(db::Session& db, long long id);
    static std::optional<OrganizationType> find_by_code(db::Session& db, const std::string& code);
    // Every type, by category, then sort_order.
    static std::vector<OrganizationType> all(db::Session& db, bool active_only = false);
    static std::vector<OrganizationType> for_category(db::Session& db, long long category_id, bool active_only = false);
    static std::vector<OrganizationType> find_many(db::Session& db, std::span<const long long> ids);

    // Writes a new row and takes the number the database gave it. Does not commit.
    void insert(db::Session& db);
    // Writes every column back and refreshes updated_at. Does not commit.
    void update(db::Session& db);
    // The database refuses nothing here: organizations pointing at the type lose it.
    static bool remove(db::Session& db, long long id);
};
extern const db::Record<OrganizationType> organization_types_table;

struct OrganizationCategory {
    long long id = 0;
    std::string code;
    std::string name;
    std::optional<std::string> description;
    bool has_investment_profile = false;
    long long sort_order = 0;
    bool is_active = true;
    db::Timestamp created_at{};
    db::Timestamp updated_at{};
    // Filled by load_types, in sort_order.
    std::vector<OrganizationType> types;

    // The loaded types that are active, in sort_order.
    std::vector<OrganizationType> active_types() const;
    long long organization_count(db::Session& db) const;

    static constexpr std::string_view select_sql = "SELECT t.* FROM organization_categories t";
    static OrganizationCategory from_row(const db::Row& r);
    static std::optional<OrganizationCategory> find(db::Session& db, long long id);
    static std::optional<OrganizationCategory> find_by_code(db::Session& db, const std::string& code);
    // Every category in sort_order.
    static std::vector<OrganizationCategory> all(db::Session& db, bool active_only = false);
    static std::vector<OrganizationCategory> find_many(db::Session& db, std::span<const long long> ids);
    // Loads the types of all the given categories in one query.
    static void load_types(db::Session& db, std::span<OrganizationCategory> categories);

    void insert(db::Session& db);
    void update(db::Session& db);
    // Throws db::DatabaseError (foreign_key_violation) while the category has types.
    static bool remove(db::Session& db, long long id);
};
extern const db::Record<OrganizationCategory> organization_categories_table;

struct InvestmentProfileOption {
    long long id = 0;
    std::string option_type;  // an OptionType value
    std::string code;
    std::string name;
    long long sort_order = 0;
    bool is_active = true;
    db::Timestamp created_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM investment_profile_options t";
    static InvestmentProfileOption from_row(const db::Row& r);
    static std::optional<InvestmentProfileOption> find(db::Session& db, long long id);
    // Every option (or those of one kind), by option_type, then sort_order.
    static std::vector<InvestmentProfileOption> all(db::Session& db, const std::optional<std::string>& option_type = {},
                                                    bool active_only = false);

    void insert(db::Session& db);
    void update(db::Session& db);
    static bool remove(db::Session& db, long long id);
};
extern const db::Record<InvestmentProfileOption> investment_profile_options_table;

}  // namespace qv::models
