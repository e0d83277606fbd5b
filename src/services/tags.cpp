/*
 * Reads and edits tags, files them under subcategories and categories, and recolours them in bulk.
 * A tag stores both groupings as plain text. Subcategories also have rows in tag_subcategories,
 * with a default colour and a display order, tied to tags by name alone; a category exists only
 * while some tag carries it. Colours are copied into the tag row, so changing a subcategory's
 * default reaches its tags only through a further call. Bad input is refused by throwing, and the
 * methods share no state beyond the database session.
 */
#include "services/tags.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "db/statements.hpp"
#include "services/list_filters.hpp"

namespace qv::services {

// Tag names grouped by the subcategory they file under.
const std::array<TaxonomyEntry, 98> TAG_TO_SUBCATEGORY{{
    // Professional roles
    {"Founders", "Professional"},
    {"CEOs", "Professional"},
    {"CTOs", "Professional"},
    {"CFOs", "Professional"},
    {"Engineers", "Professional"},
    {"Product Managers", "Professional"},
    {"Designers", "Professional"},
    {"Lawyers", "Professional"},
    {"Accountants", "Professional"},
    {"Bankers", "Professional"},
    {"Consultants", "Professional"},
    {"Recruiters", "Professional"},
    {"Journalists", "Professional"},
    {"Advisors", "Professional"},
    {"Mentors", "Professional"},
    {"Board Members", "Professional"},
    {"Operators", "Professional"},
    {"Marketing", "Professional"},
    {"Sales", "Professional"},
    {"Developers", "Professional"},
    {"Data Scientists", "Professional"},
    {"Researchers", "Professional"},
    {"Doctors", "Professional"},
    {"Entrepreneurs", "Professional"},
    {"Executives", "Professional"},
    {"Speakers", "Professional"},
    {"Coaches", "Professional"},
    {"Accelerators", "Professional"},
    {"Former Team", "Professional"},
    // Investor kinds
    {"VCs", "Investor Type"},
    {"Angels", "Investor Type"},
    {"Angel Investors", "Investor Type"},
    {"Business Angels", "Investor Type"},
    {"Seed Investors", "Investor Type"},
    {"Pre-Seed Investors", "Investor Type"},
    {"Series A Investors", "Investor Type"},
    {"Growth Investors", "Investor Type"},
    {"Private Equity", "Investor Type"},
    {"Family Offices", "Investor Type"},
    {"LPs", "Investor Type"},
    {"Limited Partners", "Investor Type"},
    {"Corporate VC", "Investor Type"},
    {"Hedge Funds", "Investor Type"},
    {"Crowdfunding", "Investor Type"},
    {"Syndicate Leads", "Investor Type"},
    {"Fund Managers", "Investor Type"},
    {"Venture Partners", "Investor Type"},
    {"Impact Investors", "Investor Type"},
    {"Micro VCs", "Investor Type"},
    {"Incubators", "Investor Type"},
    {"Sovereign Funds", "Investor Type"},
    {"Debt Investors", "Investor Type"},
    {"Scouts", "Investor Type"},
    // Places
    {"Berlin", "Location"},
    {"London", "Location"},
    {"Paris", "Location"},
    {"New York", "Location"},
    {"San Francisco", "Location"},
    {"Zurich", "Location"},
    {"Amsterdam", "Location"},
    {"Singapore", "Location"},
    {"Tel Aviv", "Location"},
    {"Lisbon", "Location"},
    // How a contact was met
    {"Met at Conference", "Relationship Origin"},
    {"Met at Event", "Relationship Origin"},
    {"Met at Meetup", "Relationship Origin"},
    {"Met Online", "Relationship Origin"},
    {"Introduced by Friend", "Relationship Origin"},
    {"Referral", "Relationship Origin"},
    {"Cold Outreach", "Relationship Origin"},
    {"Inbound", "Relationship Origin"},
    {"Twitter", "Relationship Origin"},
    {"LinkedIn Connection", "Relationship Origin"},
    // Schools
    {"University", "Education"},
    {"MBA", "Education"},
    {"Alumni", "Education"},
    {"Professors", "Education"},
    {"Business School", "Education"},
    {"Teachers", "Education"},
    // Holiday mailing lists
    {"Christmas Cards", "Holidays"},
    {"Holiday Cards", "Holidays"},
    {"New Year Greetings", "Holidays"},
    {"Season's Greetings", "Holidays"},
    {"Easter Wishes", "Holidays"},
    {"Diwali Greetings", "Holidays"},
    {"Thanksgiving Cards", "Holidays"},
    // Private groups
    {"Family", "Personal"},
    {"Friends", "Personal"},
    {"Close Friends", "Personal"},
    {"Neighbors", "Personal"},
    {"Godparents", "Personal"},
    // Former employers
    {"Ex-Google", "Former Colleagues"},
    {"Ex-McKinsey", "Former Colleagues"},
    {"Ex-Deutsche Bank", "Former Colleagues"},
    {"Ex-Rocket", "Former Colleagues"},
    // Clubs
    {"Sports Club", "Social"},
    {"Book Club", "Social"},
    {"Classmates", "Classmates"},
}};

namespace {

using Kind = core::ErrorKind;
using models::Tag;
using models::TagSubcategory;

// Being noreturn, it lets callers use an optional right after the check that calls it, as get does
// with its tag.
[[noreturn]] void refuse(Kind kind, const std::string& message) { throw TagActionError(kind, message); }

std::string trimmed(std::string_view s) { return std::string(models::trim_blanks(s)); }

// A subcategory form value: trimmed, and none when nothing is left.
std::optional<std::string> clean_subcategory(const std::optional<std::string>& s) {
    // A missing value and one of blanks only end the same way, as none, so no tag gets an empty
    // subcategory text that would pass the IS NOT NULL test in orphan_subcategories.
    if (!s) return std::nullopt;
    auto t = trimmed(*s);
    return t.empty() ? std::nullopt : std::optional(t);
}

// The colour a tag form stores: the subcategory's when the form asks for it.
std::string form_color(db::Session& db, const TagForm& form, const std::optional<std::string>& subcategory) {
    // Asking for the subcategory's colour without naming a subcategory falls through to the form's
    // own colour. The default applies only when the form has no colour at all; an empty text
    // counts as a colour and is kept. Callers pass the cleaned subcategory, not the raw form
    // value.
    if (form.apply_subcategory_color && subcategory) return TagSubcategory::get_color_for_subcategory(db, *subcategory);
    return form.color.value_or(std::string(models::DEFAULT_TAG_COLOR));
}

// Tags carried through one junction table, each with its number of distinct owners.
std::vector<TagUsage> used_tags(db::Session& db, std::string_view junction, std::string_view owner,
                                std::string_view q) {
    // Junction and owner become part of the SQL text, so they must be fixed identifiers, as in
    // list; only the search text is bound as a parameter.
    const std::string j(junction), o(owner);
    // The inner join leaves out tags with no row in this junction. Counting distinct owners keeps
    // a repeated pair from raising the number.
    std::string sql = "SELECT " + std::string(Tag::columns) + ", COUNT(DISTINCT " + j + "." + o +
                      ") AS usage_count FROM tags JOIN " + j + " ON " + j + ".tag_id = tags.id";
    db::Params params;
    if (!q.empty()) {
        sql += " WHERE " + db.dialect().ci_like("tags.name");
        params.emplace_back(db::Dialect::like_contains(q));
    }
    // The grouping has to cover the plain columns selected through Tag::columns, so a change there
    // may need one here. With the id in it, two tags are never merged into one count.
    sql += " GROUP BY tags.id, tags.name, tags.color, tags.category, tags.subcategory, tags.created_at";
    std::vector<TagUsage> out;
    for (const auto& r : db.query(sql, params)) out.push_back({Tag::from_row(r), r.get<long long>("usage_count")});
    return out;
}

// Finding one tag is enough, and it is the only test there is: a category has no row of its own to
// look up.
bool has_category(db::Session& db, std::string_view category) {
    return db.query_one("SELECT 1 FROM tags WHERE category = ?", {category}).has_value();
}

}  // namespace

// Sorted here rather than in SQL so that texts compare by their bytes on both
// databases. Ties keep name order, which makes the order repeatable.
void sort_tag_usage(std::vector<TagUsage>& tags, TagSort sort, bool descending) {
    // This first pass sets the order that ties fall back to, with the id deciding between equal
    // names. The second sort must be stable, or this order would be lost.
    std::sort(tags.begin(), tags.end(), [](const TagUsage& a, const TagUsage& b) {
        return a.tag.name != b.tag.name ? a.tag.name < b.tag.name : a.tag.id < b.tag.id;
    });
    auto less = [sort](const TagUsage& a, const TagUsage& b) {
        switch (sort) {
        case TagSort::color: return a.tag.color < b.tag.color;  // no colour first
        case TagSort::count: return a.usage_count < b.usage_count;
        case TagSort::name: break;
        }
        return a.tag.name < b.tag.name;
    };
    // Descending swaps the arguments instead of reversing the result, so ties still run by
    // ascending name. With counts A 3, B 5, C 3 the result is B, A, C; a reversed ascending list
    // would give B, C, A.
    if (descending)
        std::stable_sort(tags.begin(), tags.end(), [&](const TagUsage& a, const TagUsage& b) { return less(b, a); });
    else
        std::stable_sort(tags.begin(), tags.end(), less);
}

// Unknown or empty text falls back to sorting by name and is not refused. The match is exact, so
// "Count" also means name.
TagSort read_sort(std::string_view sort) {
    if (sort == "color") return TagSort::color;
    if (sort == "count") return TagSort::count;
    return TagSort::name;
}

// The inverse of read_sort: reading back a text returned here gives the same value, so a new sort
// key has to be added to both.
std::string_view to_string(TagSort sort) {
    switch (sort) {
    case TagSort::color: return "color";
    case TagSort::count: return "count";
    case TagSort::name: break;
    }
    return "name";
}

// Anything but exactly "desc" means ascending, including an empty text.
bool read_descending(std::string_view order) { return order == "desc"; }

// Unknown text widens the search to all tags instead of failing.
TagKind read_tag_kind(std::string_view kind) {
    if (kind == "people") return TagKind::people;
    if (kind == "organizations") return TagKind::organizations;
    return TagKind::any;
}

// Parameters are bound by position, so they are added in the order of their placeholders: the
// pattern, then the two categories if asked for, then the limit.
std::vector<models::Tag> TagService::search(std::string_view q, TagKind kind, long long limit) {
    db::Params params{db::Dialect::like_contains(q)};
    std::string sql =
        "SELECT " + std::string(Tag::columns) + " FROM tags WHERE " + db_.dialect().folded_like("tags.name");
    // People tags are recognised by having no category, organization tags by one of the two fixed
    // ones. A tag with some other category, such as one set by rename_category, is found only with
    // TagKind::any.
    if (kind == TagKind::people) sql += " AND tags.category IS NULL";
    if (kind == TagKind::organizations) {
        sql += " AND tags.category IN (?, ?)";
        params.emplace_back(models::FIRM_CATEGORY);
        params.emplace_back(models::COMPANY_CATEGORY);
    }
    // The id settles equal names, so the limit cuts at the same place on repeated calls.
    sql += " ORDER BY " + list_filters::unicode_order("tags.name") + ", tags.id LIMIT ?";
    params.emplace_back(limit);
    std::vector<models::Tag> out;
    for (const auto& r : db_.query(sql, params)) out.push_back(Tag::from_row(r));
    return out;
}

// A tag used by both people and organizations appears in both lists, with a separate count in
// each; a tag used by neither appears in none.
TagOverview TagService::list(std::string_view q, TagSort sort, bool descending) {
    TagOverview out{used_tags(db_, "person_tags", "person_id", q),
                    used_tags(db_, "organization_tags", "organization_id", q)};
    sort_tag_usage(out.people_tags, sort, descending);
    sort_tag_usage(out.org_tags, sort, descending);
    return out;
}

models::Tag TagService::get(const db::Uuid& id) {
    auto t = Tag::find(db_, id);
    if (!t) refuse(Kind::not_found, std::string(TAG_NOT_FOUND));
    return *t;
}

// The tag is fetched first, so an unknown id is refused before any counting. These counts are of
// junction rows, and agree with the distinct counts in list as long as a junction holds each pair
// once.
TagDetail TagService::detail(const db::Uuid& id) {
    TagDetail d{get(id)};
    d.person_count = db_.scalar<long long>("SELECT COUNT(*) FROM person_tags WHERE tag_id = ?", {id});
    d.org_count = db_.scalar<long long>("SELECT COUNT(*) FROM organization_tags WHERE tag_id = ?", {id});
    return d;
}

// Finds subcategory texts that tags carry but no row defines, as delete_subcategory leaves behind.
// NOT IN matches nothing once its inner select returns a NULL, so this relies on subcategory rows
// having names.
std::vector<std::string> TagService::orphan_subcategories() {
    std::vector<std::string> out;
    for (const auto& r : db_.query("SELECT DISTINCT subcategory FROM tags WHERE subcategory IS NOT NULL AND "
                                   "subcategory NOT IN (SELECT name FROM tag_subcategories)"))
        out.push_back(r.get<std::string>(0));
    std::sort(out.begin(), out.end());
    return out;
}

// The subcategory is cleaned before the colour is chosen, because form_color looks the colour up
// by the cleaned name.
models::Tag TagService::create(const TagForm& form) {
    if (Tag::find_by_name(db_, form.name))
        throw DuplicateTagError("A tag with the name '" + form.name + "' already exists.");
    Tag t;
    t.name = form.name;
    t.subcategory = clean_subcategory(form.subcategory);
    t.color = form_color(db_, form, t.subcategory);
    // Any other category text in the form is dropped without an error.
    if (form.category == models::FIRM_CATEGORY || form.category == models::COMPANY_CATEGORY) t.category = form.category;
    return Tag::create(db_, t);
}

models::Tag TagService::update(const db::Uuid& id, const TagForm& form) {
    Tag t = get(id);
    // The id comparison lets a tag keep its own name; without it, saving a form that changes only
    // the colour would be refused as a duplicate.
    if (auto other = Tag::find_by_name(db_, form.name); other && other->id != id)
        throw DuplicateTagError("Another tag with the name '" + form.name + "' already exists.");
    t.name = form.name;
    t.subcategory = clean_subcategory(form.subcategory);
    t.color = form_color(db_, form, t.subcategory);
    // The category is not written, so a category in the form has no effect on an existing tag.
    db_.exec("UPDATE tags SET name = ?, color = ?, subcategory = ? WHERE id = ?", {t.name, t.color, t.subcategory, id});
    return t;
}

void TagService::remove(const db::Uuid& id) {
    if (!Tag::remove(db_, id)) refuse(Kind::not_found, std::string(TAG_NOT_FOUND));
}

// Works in two passes: tags already there are filed by the table, then table entries no tag
// matched are created. Matching ignores ASCII case but keeps the tag's spelling: a tag "berlin" is
// filed under Location, stays "berlin", and no second "Berlin" is created.
TaxonomyReport TagService::apply_taxonomy_mapping() {
    // The transparent comparison std::less<> allows a lookup by string_view without building a
    // string first.
    std::map<std::string, std::string, std::less<>> colors;
    for (const auto& r : db_.query("SELECT name, default_color FROM tag_subcategories"))
        colors.emplace(r.get<std::string>(0), r.get<std::string>(1));
    // A subcategory named in the table may have no row in the database; its tags are still filed
    // under it, with the uncategorized colour.
    auto color_of = [&](std::string_view subcategory) {
        auto it = colors.find(subcategory);
        return it != colors.end() ? it->second : std::string(models::UNCATEGORIZED_COLOR);
    };
    std::map<std::string, std::string_view> key_of;  // lower-cased key → its subcategory, first key wins
    for (const auto& e : TAG_TO_SUBCATEGORY) key_of.emplace(models::ascii_lower(e.tag), e.subcategory);

    std::vector<Tag> tags;
    for (const auto& r : db_.query("SELECT " + std::string(Tag::columns) + " FROM tags"))
        tags.push_back(Tag::from_row(r));
    // Sorting by name puts the updated and skipped lists of the report in a repeatable order.
    // Created tags follow the order of the table instead.
    std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.name < b.name; });

    TaxonomyReport report;
    std::set<std::string> present;  // lower-cased names of the tags read
    for (const auto& t : tags) {
        const std::string lower = models::ascii_lower(t.name);
        present.insert(lower);
        auto it = key_of.find(lower);
        if (it == key_of.end()) {
            // A tag the table doesn't know keeps its subcategory and colour untouched.
            report.skipped_tags.push_back(t.name);
            continue;
        }
        const std::string subcategory(it->second);
        const std::string color = color_of(subcategory);
        // Overwrites whatever subcategory and colour the tag had, including ones chosen by hand.
        db_.exec("UPDATE tags SET subcategory = ?, color = ? WHERE id = ?", {subcategory, color, t.id});
        report.updated_tags.push_back({t.name, subcategory, color});
    }
    for (const auto& e : TAG_TO_SUBCATEGORY) {
        // The set holds only names read before the loop and isn't extended by the tags created
        // here, so the table must not list a name twice, even in different case.
        if (present.contains(models::ascii_lower(e.tag))) continue;
        Tag t;
        t.name = std::string(e.tag);
        t.subcategory = std::string(e.subcategory);
        t.color = color_of(e.subcategory);
        Tag::create(db_, t);
        report.created_tags.push_back({t.name, *t.subcategory, *t.color});
    }
    return report;
}

models::TagSubcategory TagService::create_subcategory(const std::string& name,
                                                      const std::optional<std::string>& default_color) {
    if (TagSubcategory::find_by_name(db_, name)) refuse(Kind::invalid, "Subcategory '" + name + "' already exists");
    // MAX over an empty table still returns one row, holding NULL, so the result can be
    // dereferenced and the first subcategory gets order 1. With a highest order of 7 the new one
    // gets 8.
    const auto highest = db_.query_one("SELECT MAX(display_order) FROM tag_subcategories")->opt<long long>(0);
    return TagSubcategory::create(db_, name, default_color.value_or(std::string(models::UNCATEGORIZED_COLOR)),
                                  static_cast<int>(highest.value_or(0) + 1));
}

models::TagSubcategory TagService::update_subcategory(const db::Uuid& id, const std::optional<std::string>& name,
                                                      const std::optional<std::string>& default_color,
                                                      std::optional<int> display_order) {
    auto row = TagSubcategory::find(db_, id);
    if (!row) refuse(Kind::not_found, std::string(SUBCATEGORY_NOT_FOUND));
    if (name) {
        if (auto other = TagSubcategory::find_by_name(db_, *name); other && other->id != id)
            refuse(Kind::invalid, "Subcategory '" + *name + "' already exists");
        if (*name != row->name) {
            // Tags refer to a subcategory by its name, so a rename has to be carried into them or
            // they would become orphans. It must run before row->name is replaced, since the old
            // name selects the tags.
            db_.exec("UPDATE tags SET subcategory = ? WHERE subcategory = ?", {*name, row->name});
            row->name = *name;
        }
    }
    // Only the default changes here; tags already filed keep their colour until
    // apply_subcategory_color is called.
    if (default_color) row->default_color = *default_color;
    if (display_order) row->display_order = *display_order;
    row->save(db_);
    return *row;
}

// Tags filed under the name keep both text and colour, and the name then turns up in
// orphan_subcategories. The row is read before the delete so that its name can still be returned.
std::string TagService::delete_subcategory(const db::Uuid& id) {
    auto row = TagSubcategory::find(db_, id);
    if (!row) refuse(Kind::not_found, std::string(SUBCATEGORY_NOT_FOUND));
    db_.exec("DELETE FROM tag_subcategories WHERE id = ?", {id});
    return row->name;
}

SubcategoryColorResult TagService::apply_subcategory_color(const db::Uuid& id) {
    auto row = TagSubcategory::find(db_, id);
    if (!row) refuse(Kind::not_found, std::string(SUBCATEGORY_NOT_FOUND));
    // Replaces individually chosen colours too, for all tags carrying this subcategory's name.
    const long long n = db_.exec("UPDATE tags SET color = ? WHERE subcategory = ?", {row->default_color, row->name});
    return {row->name, row->default_color, n};
}

void TagService::reorder_subcategories(const std::vector<std::string>& order) {
    if (order.empty()) refuse(Kind::invalid, "Order list is required");
    const auto now = db::utc_now();
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto id = db::Uuid::parse(order[i]);
        // An unreadable id is skipped but still uses up its position: valid, unreadable, valid
        // gives orders 1 and 3. Subcategories not in the list keep their old order, which may then
        // equal a new one.
        if (!id) continue;
        db_.exec("UPDATE tag_subcategories SET display_order = ?, updated_at = ? WHERE id = ?",
                 {static_cast<long long>(i) + 1, now, *id});
    }
}

BulkAssignResult TagService::bulk_assign_subcategory(const std::vector<std::string>& tag_ids,
                                                     const std::optional<std::string>& subcategory, bool apply_color) {
    if (tag_ids.empty()) refuse(Kind::invalid, "No tags selected");
    const std::string name = subcategory ? trimmed(*subcategory) : std::string();
    if (name.empty()) refuse(Kind::invalid, "Subcategory name is required");
    std::optional<std::string> color;
    if (apply_color) {
        // The name need not belong to an existing subcategory. Without a row there is no colour to
        // copy, so the tags get the subcategory only, and the empty colour in the result tells the
        // caller so.
        if (auto row = TagSubcategory::find_by_name(db_, name)) color = row->default_color;
    }
    // Unreadable ids are dropped and repeated ones collapse: two copies of one id plus one
    // unreadable text leave a single id. Only when none is left is the call refused.
    std::set<db::Uuid> unique;
    for (const auto& text : tag_ids)
        if (auto id = db::Uuid::parse(text)) unique.insert(*id);
    if (unique.empty()) refuse(Kind::invalid, "No valid tag IDs provided");
    const std::vector<db::Uuid> ids(unique.begin(), unique.end());
    const long long n =
        color ? db::exec_in(db_, "UPDATE tags SET subcategory = ?, color = ? WHERE id IN ", {name, *color}, ids)
              : db::exec_in(db_, "UPDATE tags SET subcategory = ? WHERE id IN ", {name}, ids);
    return {n, name, color};
}

CategoryRenameResult TagService::rename_category(std::string_view old_name, std::string_view new_name) {
    const std::string from = trimmed(old_name), to = trimmed(new_name);
    if (from.empty() || to.empty()) refuse(Kind::invalid, "Category names cannot be empty");
    if (from == to) refuse(Kind::invalid, "New name must be different from old name");
    if (!has_category(db_, from)) refuse(Kind::not_found, "No tags found with category '" + from + "'");
    // Renaming onto a category in use would merge the two, and nothing in the tags would tell them
    // apart afterwards.
    if (has_category(db_, to)) refuse(Kind::invalid, "Category '" + to + "' already exists");
    const long long n = db_.exec("UPDATE tags SET category = ? WHERE category = ?", {to, from});
    return {n, from, to};
}

// The colour comes from the caller because, unlike a subcategory, a category has no stored default
// to take it from.
CategoryColorResult TagService::apply_category_color(std::string_view category, std::string_view color) {
    const std::string name = trimmed(category), value = trimmed(color);
    if (name.empty()) refuse(Kind::invalid, "Category name is required");
    if (value.empty()) refuse(Kind::invalid, "Color is required");
    if (!has_category(db_, name)) refuse(Kind::not_found, "No tags found in category '" + name + "'");
    const long long n = db_.exec("UPDATE tags SET color = ? WHERE category = ?", {value, name});
    return {n, name, value};
}

CategoryResult TagService::delete_category(std::string_view category) {
    const std::string name = trimmed(category);
    if (name.empty()) refuse(Kind::invalid, "Category name is required");
    if (!has_category(db_, name)) refuse(Kind::not_found, "No tags found with category '" + name + "'");
    // The tags themselves stay, with their colour and subcategory. Having no category now, they
    // count as people tags in search.
    const long long n = db_.exec("UPDATE tags SET category = NULL WHERE category = ?", {name});
    return {n, name};
}

}  // namespace qv::services
