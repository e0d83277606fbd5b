#pragma once
// Administration of the organization lookups: categories, the types within
// them and the investment profile options. Each list is numbered from 1 by
// sort_order; a new row takes the number of rows already in its list plus one.
// An action that cannot be done (a duplicate code, a missing row, an unknown
// category, a row still in use) changes nothing; it reports why and logs it.
// The caller commits.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/session.hpp"
#include "models/organization_lookups.hpp"

namespace qv::services {

struct CategoryForm {
    std::string code;
    std::string name;
    std::optional<std::string> description;  // nullopt when empty
    bool has_investment_profile = false;
    bool is_active = false;  // update only; a new category is active
};

struct TypeForm {
    long long category_id = 0;
    std::string code;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> profile_style;
    bool is_active = false;  // update only
};

struct OptionForm {
    std::string option_type;
    std::string code;
    std::string name;
    bool is_active = false;  // update only
};

// What an administration action did.
struct LookupResult {
    enum class Outcome { done, deactivated, refused };
    Outcome outcome = Outcome::done;
    std::string reason;  // why nothing changed (refused only)
    bool refused() const { return outcome == Outcome::refused; }
};

class LookupAdmin {
public:
    explicit LookupAdmin(db::Session& db) : db_(db) {}

    LookupResult create_category(const CategoryForm& form);
    // Overwrites code, name, description and both flags; sort_order stays.
    LookupResult update_category(long long id, const CategoryForm& form);
    // Deletes a category without types and organizations; one still in use is
    // deactivated with `force` and left alone without.
    LookupResult delete_category(long long id, bool force);

    LookupResult create_type(const TypeForm& form);
    // Overwrites every field from the form; sort_order stays, also when the type moves.
    LookupResult update_type(long long id, const TypeForm& form);
    LookupResult delete_type(long long id, bool force);

    LookupResult create_option(const OptionForm& form);
    LookupResult update_option(long long id, const OptionForm& form);
    LookupResult delete_option(long long id);

    // Gives the row at position i the number i + 1. Unknown ids, and rows
    // outside the named category or option type, are skipped; rows not listed
    // keep their numbers.
    void reorder_categories(std::span<const long long> ids);
    void reorder_types(long long category_id, std::span<const long long> ids);
    void reorder_options(const std::string& option_type, std::span<const long long> ids);

private:
    db::Session& db_;
};

// The outcome of checking that a type belongs to a category.
struct TypeCategoryCheck {
    bool type_found = false;
    bool valid = false;
    std::string type_name;
    long long type_category_id = 0;
    std::string error;  // when not valid
};
TypeCategoryCheck validate_type_category(db::Session& db, long long type_id, long long category_id);

// Types for the read-only list: a non-zero category id filters by it; else a
// non-empty category code filters by that category (an unknown code: none).
// Ordered by sort_order only.
std::vector<models::OrganizationType> find_types(db::Session& db, std::optional<long long> category_id,
                                                 const std::optional<std::string>& category_code, bool active_only);

// Number of types of each category (all or only the active ones), by category id.
std::map<long long, long long> type_counts(db::Session& db, bool active_only);

}  // namespace qv::services
