/*
 * Changes the lookup lists on request and answers read-only questions about types. The create,
 * update and delete methods share one path: they look up the rows they depend on, leave through
 * refuse() before anything is written, and otherwise save or remove through the shared session
 * db_. The checks therefore have to stay ahead of the first write. A category or type still in use
 * is switched off instead of removed when the caller passes force. The functions at the end only
 * read and take their session as an argument.
 */
#include "services/lookups.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace qv::services {

using models::InvestmentProfileOption;
using models::OrganizationCategory;
using models::OrganizationType;
using Outcome = LookupResult::Outcome;

namespace {

// Nothing was changed: the reason goes to the log and back to the caller.
LookupResult refuse(std::string_view action, std::string reason) {
    // The warning is written first, because the next line moves the reason out and leaves nothing
    // dependable to log.
    spdlog::warn("Lookup administration: {} refused: {}", action, reason);
    return {Outcome::refused, std::move(reason)};
}

std::string in_quotes(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// ---------------------------------------------------------------- categories

LookupResult LookupAdmin::create_category(const CategoryForm& form) {
    if (OrganizationCategory::find_by_code(db_, form.code))
        return refuse("create category", "a category with code " + in_quotes(form.code) + " exists");
    OrganizationCategory c;
    c.code = form.code;
    c.name = form.name;
    c.description = form.description;
    c.has_investment_profile = form.has_investment_profile;
    c.sort_order = static_cast<long long>(OrganizationCategory::all(db_).size()) + 1;
    c.insert(db_);
    return {};
}

// Unlike creation, this also takes is_active from the form, so a form that leaves the flag at its
// default of false switches the category off.
LookupResult LookupAdmin::update_category(long long id, const CategoryForm& form) {
    auto c = OrganizationCategory::find(db_, id);
    if (!c) return refuse("update category", "category " + std::to_string(id) + " not found");
    // The code is looked up only when it changes; otherwise the search would find this very row
    // and refuse every edit that keeps its code.
    if (form.code != c->code && OrganizationCategory::find_by_code(db_, form.code))
        return refuse("update category", "another category has the code " + in_quotes(form.code));
    c->code = form.code;
    c->name = form.name;
    c->description = form.description;
    c->has_investment_profile = form.has_investment_profile;
    c->is_active = form.is_active;
    c->update(db_);
    return {};
}

LookupResult LookupAdmin::delete_category(long long id, bool force) {
    auto c = OrganizationCategory::find(db_, id);
    if (!c) return refuse("delete category", "category " + std::to_string(id) + " not found");
    // Types hold their category (the database refuses the delete), organizations
    // would silently lose it: either keeps the row.
    const auto types = OrganizationType::for_category(db_, id).size();
    const auto organizations = c->organization_count(db_);
    if (types == 0 && organizations == 0) {
        OrganizationCategory::remove(db_, id);
        return {};
    }
    const std::string use = in_quotes(c->code) + " has " + std::to_string(types) + " type(s) and " +
                            std::to_string(organizations) + " organization(s)";
    if (!force) return refuse("delete category", "category " + use + "; deactivate it instead (force)");
    // Reached only with force and a row in use: the row stays, so its types and organizations keep
    // their category.
    c->is_active = false;
    c->update(db_);
    spdlog::info("Lookup administration: category {} deactivated instead of deleted", use);
    // Deactivation counts as carried out, so refused() is false and the reason stays empty.
    return {Outcome::deactivated, {}};
}

// Each id is read and saved by itself. A skipped id still uses up its position: with ids 7, 3, 9
// and no row 3, category 7 gets 1 and category 9 gets 3. An id listed twice ends with the number
// of its last position.
void LookupAdmin::reorder_categories(std::span<const long long> ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto c = OrganizationCategory::find(db_, ids[i]);
        if (!c) continue;
        c->sort_order = static_cast<long long>(i) + 1;
        c->update(db_);
    }
}

// ---------------------------------------------------------------- types

LookupResult LookupAdmin::create_type(const TypeForm& form) {
    if (!OrganizationCategory::find(db_, form.category_id))
        return refuse("create type", "category " + std::to_string(form.category_id) + " not found");
    // Type codes are looked up without a category, so a code already used in one category is
    // refused in another as well.
    if (OrganizationType::find_by_code(db_, form.code))
        return refuse("create type", "a type with code " + in_quotes(form.code) + " exists");
    OrganizationType t;
    t.category_id = form.category_id;
    t.code = form.code;
    t.name = form.name;
    t.description = form.description;
    t.profile_style = form.profile_style;
    // Counted within the category only: the first type of a new category gets 1, whatever the
    // other categories hold.
    t.sort_order = static_cast<long long>(OrganizationType::for_category(db_, form.category_id).size()) + 1;
    t.insert(db_);
    return {};
}

LookupResult LookupAdmin::update_type(long long id, const TypeForm& form) {
    auto t = OrganizationType::find(db_, id);
    if (!t) return refuse("update type", "type " + std::to_string(id) + " not found");
    if (form.category_id != t->category_id && !OrganizationCategory::find(db_, form.category_id))
        return refuse("update type", "category " + std::to_string(form.category_id) + " not found");
    if (form.code != t->code && OrganizationType::find_by_code(db_, form.code))
        return refuse("update type", "another type has the code " + in_quotes(form.code));
    t->category_id = form.category_id;
    t->code = form.code;
    t->name = form.name;
    t->description = form.description;
    t->profile_style = form.profile_style;
    t->is_active = form.is_active;
    t->update(db_);
    return {};
}

// Only organizations can hold a type back, so one count decides. Without any the row goes;
// otherwise force chooses between a refusal and switching it off.
LookupResult LookupAdmin::delete_type(long long id, bool force) {
    auto t = OrganizationType::find(db_, id);
    if (!t) return refuse("delete type", "type " + std::to_string(id) + " not found");
    const auto organizations = t->organization_count(db_);
    if (organizations == 0) {
        OrganizationType::remove(db_, id);
        return {};
    }
    const std::string use =
        "type " + in_quotes(t->code) + " is used by " + std::to_string(organizations) + " organization(s)";
    if (!force) return refuse("delete type", use + "; deactivate it instead (force)");
    t->is_active = false;
    t->update(db_);
    spdlog::info("Lookup administration: {}, deactivated instead of deleted", use);
    return {Outcome::deactivated, {}};
}

void LookupAdmin::reorder_types(long long category_id, std::span<const long long> ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto t = OrganizationType::find(db_, ids[i]);
        if (!t || t->category_id != category_id) continue;
        t->sort_order = static_cast<long long>(i) + 1;
        t->update(db_);
    }
}

// ---------------------------------------------------------------- options

namespace {

// Searches the options of one option_type for the code, so the same code may appear under two
// types. An empty except differs from each id, so then every match counts; with an id given, that
// row is left out.
bool option_pair_taken(db::Session& db, const std::string& option_type, const std::string& code,
                       std::optional<long long> except = {}) {
    for (const auto& o : InvestmentProfileOption::all(db, option_type))
        if (o.code == code && o.id != except) return true;
    return false;
}

}  // namespace

LookupResult LookupAdmin::create_option(const OptionForm& form) {
    if (option_pair_taken(db_, form.option_type, form.code))
        return refuse("create option",
                      "an option " + in_quotes(form.option_type) + "/" + in_quotes(form.code) + " exists");
    InvestmentProfileOption o;
    o.option_type = form.option_type;
    o.code = form.code;
    o.name = form.name;
    o.sort_order = static_cast<long long>(InvestmentProfileOption::all(db_, form.option_type).size()) + 1;
    o.insert(db_);
    return {};
}

LookupResult LookupAdmin::update_option(long long id, const OptionForm& form) {
    auto o = InvestmentProfileOption::find(db_, id);
    if (!o) return refuse("update option", "option " + std::to_string(id) + " not found");
    // Tested against the option type in the form, which may differ from the stored one: an option
    // that moves needs a free code in its new list. Passing the id lets the option keep its own
    // pair.
    if (option_pair_taken(db_, form.option_type, form.code, id))
        return refuse("update option", "another option is " + in_quotes(form.option_type) + "/" + in_quotes(form.code));
    o->option_type = form.option_type;
    o->code = form.code;
    o->name = form.name;
    o->is_active = form.is_active;
    o->update(db_);
    return {};
}

LookupResult LookupAdmin::delete_option(long long id) {
    // Organizations keep option codes, not keys: nothing can be in the way.
    if (!InvestmentProfileOption::remove(db_, id))
        return refuse("delete option", "option " + std::to_string(id) + " not found");
    return {};
}

void LookupAdmin::reorder_options(const std::string& option_type, std::span<const long long> ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto o = InvestmentProfileOption::find(db_, ids[i]);
        if (!o || o->option_type != option_type) continue;
        o->sort_order = static_cast<long long>(i) + 1;
        o->update(db_);
    }
}

// ---------------------------------------------------------------- reads

TypeCategoryCheck validate_type_category(db::Session& db, long long type_id, long long category_id) {
    TypeCategoryCheck out;
    auto t = OrganizationType::find(db, type_id);
    if (!t) {
        out.error = "Type not found";
        return out;
    }
    // Set before the comparison, so a caller gets the type's name and real category on a mismatch
    // too.
    out.type_found = true;
    out.type_name = t->name;
    out.type_category_id = t->category_id;
    if (t->category_id != category_id) {
        auto c = OrganizationCategory::find(db, t->category_id);
        out.error = "Type '" + t->name + "' belongs to category '" + (c ? c->name : std::string("Unknown")) +
                    "', not the selected category";
        return out;
    }
    out.valid = true;
    return out;
}

std::vector<OrganizationType> find_types(db::Session& db, std::optional<long long> category_id,
                                         const std::optional<std::string>& category_code, bool active_only) {
    if (category_id && *category_id != 0) return OrganizationType::for_category(db, *category_id, active_only);
    if (category_code && !category_code->empty()) {
        auto c = OrganizationCategory::find_by_code(db, *category_code);
        // An unknown code must not fall through to the full list below.
        if (!c) return {};
        return OrganizationType::for_category(db, c->id, active_only);
    }
    auto types = OrganizationType::all(db, active_only);
    // Types of several categories meet here and each category numbers its own, so equal numbers
    // are to be expected: two categories with types 1 and 2 give 1, 1, 2, 2. The stable sort
    // leaves equal numbers in the order in which they were read.
    std::stable_sort(types.begin(), types.end(),
                     [](const auto& a, const auto& b) { return a.sort_order < b.sort_order; });
    return types;
}

std::map<long long, long long> type_counts(db::Session& db, bool active_only) {
    std::map<long long, long long> out;
    // Indexing creates a missing entry with 0 before the increment. A category without matching
    // types gets no entry at all, so callers must read its absence as zero.
    for (const auto& t : OrganizationType::all(db, active_only)) ++out[t.category_id];
    return out;
}

}  // namespace qv::services
