#include "services/organization_list.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "db/coerce.hpp"
#include "db/statements.hpp"
#include "services/list_filters.hpp"

namespace qv::services {

namespace organization_list {

std::span<const list_filters::SortOption> sort_options() {
    static constexpr list_filters::SortOption options[] = {{"name", "Name"},
                                                           {"org_type", "Type"},
                                                           {"category", "Category"},
                                                           {"priority_rank", "Priority"},
                                                           {"created_at", "Date added"},
                                                           {"updated_at", "Last updated"}};
    return options;
}

std::string_view sort_column(std::string_view sort_by) {
    for (const auto& o : sort_options())
        if (o.value == sort_by) return o.value;
    return "name";
}

bool and_logic(std::string_view tag_logic) { return tag_logic == "and"; }

std::optional<long long> lookup_filter(std::string_view text) {
    if (core::trim_view(text).empty()) return std::nullopt;
    auto n = db::coerce::integer(text);
    if (!n || *n == 0) return std::nullopt;
    return n;
}

}  // namespace organization_list

namespace {

constexpr std::string_view kSearchedColumns[] = {"name", "category", "description", "notes"};
// What joins the searched columns in organizations.search_folded (PostgreSQL).
constexpr char kSearchSeparator = '\x01';
// A search of PostgreSQL's folded column (or its narrow copy), as `column LIKE …`.
constexpr std::string_view kFoldedMatch = " LIKE qv_search_fold(?) ESCAPE '\\'";

// PostgreSQL searches the four columns folded in one generated column, joined
// by the separator (which no match can then span); a search holding the
// separator asks the columns one by one.
bool searches_folded_column(const db::Dialect& d, const OrganizationListQuery& q) {
    return !d.is_sqlite() && !q.q.empty() && q.q.find(kSearchSeparator) == std::string::npos;
}

// The lookup columns are 32-bit: a larger number names no row (and
// PostgreSQL would refuse to compare it).
bool fits_lookup_key(long long id) {
    return id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max();
}

bool has_other_filters(const OrganizationListQuery& q) {
    return q.org_type || q.category_id || q.type_id || list_filters::letter_forms(q.letter).has_value();
}

// The search as one trigram FTS5 phrase, when the index answers it (SQLite only).
std::optional<std::string> fts_phrase(const db::Dialect& d, const OrganizationListQuery& q) {
    if (!d.is_sqlite() || q.q.empty() || !list_filters::trigram_searchable(q.q)) return std::nullopt;
    return list_filters::folded_fts_phrase(q.q);
}

std::string tagged_sql(const db::Dialect& d, const OrganizationListQuery& q, db::Params& params) {
    return list_filters::tagged_owners_sql(d, "organization_tags", "organization_id", q.tag_ids, q.tag_logic_and,
                                           params);
}

// `per_row`: the tag filter and the search test each organization row (a
// page read by walking a sort index) instead of reading the matches first.
std::string where_clause(const db::Dialect& d, const OrganizationListQuery& q, db::Params& params,
                         bool per_row = false) {
    std::vector<std::string> conds;
    if (!q.q.empty()) {
        // The text as typed, blanks included, found anywhere in any of the four
        // columns. A page read by walking a sort index tests the rows it meets
        // (a few dozen when the text is common) instead of asking the trigram
        // index for every match first.
        if (auto phrase = per_row ? std::nullopt : fts_phrase(d, q)) {
            conds.push_back("t.rowid IN (SELECT rowid FROM organization_search WHERE organization_search MATCH ?)");
            params.emplace_back(*phrase);
        } else if (searches_folded_column(d, q)) {
            conds.push_back("t.search_folded" + std::string(kFoldedMatch));
            params.emplace_back(db::Dialect::like_contains(q.q));
        } else {
            std::string c;
            for (auto col : kSearchedColumns) {
                c += (c.empty() ? "(" : " OR ") + d.folded_like("t." + std::string(col));
                params.emplace_back(db::Dialect::like_contains(q.q));
            }
            conds.push_back(c + ")");
        }
    }
    if (q.org_type) {
        conds.push_back("t.org_type = ?");
        params.emplace_back(std::string(core::to_string(*q.org_type)));
    }
    for (auto [column, id] : {std::pair{"t.category_id", q.category_id}, std::pair{"t.type_id", q.type_id}}) {
        if (!id) continue;
        if (!fits_lookup_key(*id)) {
            conds.push_back("1 = 0");
            continue;
        }
        conds.push_back(std::string(column) + " = ?");
        params.emplace_back(*id);
    }
    if (!q.tag_ids.empty())
        conds.push_back(per_row ? list_filters::owner_has_tags_sql("organization_tags", "organization_id", "t.id",
                                                                   q.tag_ids, q.tag_logic_and, params)
                                : "t.id IN (" + tagged_sql(d, q, params) + ")");
    if (auto forms = list_filters::letter_forms(q.letter); forms && d.is_sqlite()) {
        // SQLite compares text byte by byte, and UTF-8 keeps code point order,
        // so "starts with X" is the range [X, next code point): the name index
        // answers it instead of a scan.
        conds.push_back("((t.name >= ? AND t.name < ?) OR (t.name >= ? AND t.name < ?))");
        params.insert(params.end(), {forms->first, list_filters::next_character(forms->first), forms->second,
                                     list_filters::next_character(forms->second)});
    } else if (forms) {
        conds.push_back("substr(t.name, 1, 1) IN (?, ?)");
        params.insert(params.end(), {forms->first, forms->second});
    }
    std::string sql;
    for (std::size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
    return sql;
}

struct MatchCount {
    long long count = 0;
    long long rowid_span = 0;  // SQLite: the largest rowid of organizations, about their number
};

// The count reads the smaller side where it can: no filter at all on
// PostgreSQL by organization_counts (kept by triggers), a tag filter alone
// by organization_tags (its rows go with their organization), a search alone
// that FTS5 answers by organization_search (kept in step by triggers), on
// PostgreSQL a search alone by organization_search_text (the same);
// anything else counts the filtered organizations.
MatchCount count_matches(const db::Dialect& d, const models::QueryFn& reads, const OrganizationListQuery& q) {
    db::Params params;
    std::string sql;
    const auto phrase = fts_phrase(d, q);
    if (!d.is_sqlite() && q.tag_ids.empty() && q.q.empty() && !has_other_filters(q)) {
        sql = "SELECT organization_count FROM organization_counts";
    } else if (!q.tag_ids.empty() && q.q.empty() && !has_other_filters(q)) {
        sql = "SELECT COUNT(*) FROM (" + tagged_sql(d, q, params) + ") m";
    } else if (phrase && q.tag_ids.empty() && !has_other_filters(q)) {
        sql = "SELECT COUNT(*) FROM organization_search WHERE organization_search MATCH ?";
        params.emplace_back(*phrase);
    } else if (searches_folded_column(d, q) && q.tag_ids.empty() && !has_other_filters(q)) {
        sql = "SELECT COUNT(*) FROM organization_search_text WHERE folded" + std::string(kFoldedMatch);
        params.emplace_back(db::Dialect::like_contains(q.q));
    } else {
        sql = "SELECT COUNT(*) FROM organizations t" + where_clause(d, q, params);
    }
    if (!d.is_sqlite()) return {reads(sql, params).at(0).get<long long>(0), 0};
    const auto rows = reads("SELECT (" + sql + "), (SELECT MAX(rowid) FROM organizations)", params);
    return {rows.at(0).get<long long>(0), rows.at(0).opt<long long>(1).value_or(0)};
}

bool by_name(const models::Tag& a, const models::Tag& b) { return a.name != b.name ? a.name < b.name : a.id < b.id; }

std::vector<db::Uuid> parse_ids(const std::vector<std::string>& texts) {
    std::vector<db::Uuid> out;
    for (const auto& text : texts)
        if (auto id = db::Uuid::parse(text)) out.push_back(*id);
    return db::distinct(std::move(out));
}

}  // namespace

std::vector<OrganizationListEntry> with_tags_and_affiliations(const models::QueryFn& reads,
                                                              std::vector<models::Organization> organizations) {
    std::vector<OrganizationListEntry> out;
    std::vector<db::Uuid> ids;
    for (auto& o : organizations) {
        ids.push_back(o.id);
        out.push_back({std::move(o), {}, {}});
    }
    if (out.empty()) return out;
    ids = db::distinct(std::move(ids));
    std::map<db::Uuid, std::vector<models::Tag>> tags;
    const std::string tag_select = "SELECT t.organization_id, " + std::string(models::Tag::columns) +
                                   " FROM organization_tags t JOIN tags ON tags.id = t.tag_id";
    for (const auto& r : db::select_in(reads, tag_select, "t.organization_id", ids))
        tags[r.get<db::Uuid>(0)].push_back(models::Tag::from_row(r));
    std::map<db::Uuid, std::vector<models::PersonOrganization>> affiliations;
    for (auto& a : models::load_where_in<models::PersonOrganization>(reads, "organization_id", ids))
        affiliations[a.organization_id].push_back(std::move(a));
    for (auto& e : out) {
        if (auto it = tags.find(e.organization.id); it != tags.end()) {
            e.tags = it->second;
            std::sort(e.tags.begin(), e.tags.end(), by_name);
        }
        if (auto it = affiliations.find(e.organization.id); it != affiliations.end()) e.affiliations = it->second;
    }
    return out;
}

std::vector<std::string> unreferenced_logos(db::Session& db, const std::vector<std::string>& urls) {
    std::vector<std::string> out;
    for (const auto& url : db::distinct(urls))
        if (!url.empty() && !db.query_one("SELECT 1 FROM organizations WHERE logo = ?", {url})) out.push_back(url);
    return out;
}

long long OrganizationListService::count(const OrganizationListQuery& query) {
    return count_matches(db_.dialect(), reads_, query).count;
}

OrganizationListPage OrganizationListService::list(const OrganizationListQuery& query) {
    OrganizationListPage page;
    const auto matches = count_matches(db_.dialect(), reads_, query);
    page.total_count = matches.count;
    const long long per_page = std::max<long long>(query.per_page, 1);
    page.total_pages = (page.total_count + per_page - 1) / per_page;
    // Past the last page nothing is read (and a huge page number cannot overflow the offset).
    if (query.page < 1 || query.page > page.total_pages) return page;
    const long long offset = (query.page - 1) * per_page;
    const auto column = std::string(organization_list::sort_column(query.sort_by));

    // Every sort column has an index on (column, id), in the order of the
    // page. A letter filter sorted by name already reads a range of that index.
    const bool walk = db_.dialect().is_sqlite() && !(column == "name" && list_filters::letter_forms(query.letter)) &&
                      list_filters::walk_sort_index(matches.count, matches.rowid_span, offset, per_page);
    db::Params params;
    const auto where = where_clause(db_.dialect(), query, params, walk);
    std::string sql(models::Organization::select_sql);
    if (walk && !where.empty()) sql += " INDEXED BY ix_organizations_" + column;
    sql += where;
    const std::string dir = query.descending ? " DESC" : " ASC";
    // Ties are broken by id, so that pages neither repeat nor skip
    // organizations; missing values come last either way.
    const std::string order = column == "name" ? list_filters::unicode_order("t.name") : "t." + column;
    sql += " ORDER BY " + order + dir + " NULLS LAST, t.id" + dir + " LIMIT ? OFFSET ?";
    params.emplace_back(per_page);
    params.emplace_back(offset);
    std::vector<models::Organization> orgs;
    for (const auto& r : reads_(sql, params)) orgs.push_back(models::Organization::from_row(r));
    page.organizations = with_tags_and_affiliations(reads_, std::move(orgs));
    return page;
}

bool OrganizationListService::has_organization_tags() {
    return db_.query_one("SELECT 1 FROM organization_tags LIMIT 1").has_value();
}

long long OrganizationListService::batch_delete(const std::vector<std::string>& ids, std::vector<std::string>& logos) {
    const auto parsed = parse_ids(ids);
    if (parsed.empty()) return 0;
    const auto existing = db_.lock_rows("organizations", parsed);
    if (existing.empty()) return 0;
    std::vector<std::string> old_logos;
    for (const auto& r : db::select_in(db_, "SELECT t.logo FROM organizations t", "t.id", existing))
        if (auto logo = r.opt<std::string>(0)) old_logos.push_back(*logo);
    const long long deleted = db::exec_in(db_, "DELETE FROM organizations WHERE id IN ", {}, existing);
    for (auto& url : unreferenced_logos(db_, old_logos)) logos.push_back(std::move(url));
    return deleted;
}

std::vector<OrganizationListEntry> OrganizationListService::merge_candidates(std::string_view ids) {
    const auto found = models::Organization::find_many(db_, parse_ids(core::split_trimmed(ids, ",")));
    return with_tags_and_affiliations(reads_, found);
}

// The merge, one merged organization after the other in the order posted:
//  1. each column whose chosen organization is this one takes its value; the
//     notes are joined under a "---" line when combine_notes asks for it and
//     both have notes, and the kept notes stay when the merged ones are empty;
//  2. its tags that the kept organization lacks are added;
//  3. its affiliations move, except those whose person and kind the kept one
//     has already (they go with the merged organization);
//  4. what else points at it moves too: employment rows, offices (the kept
//     organization's headquarters flag wins), links to and from other
//     organizations (links that would join the kept one to itself, or repeat
//     one it has, are dropped), its relationship status when the kept one has
//     none, and the context of person relationships;
//  5. it is deleted.
OrganizationMergeResult OrganizationListService::merge(const OrganizationMergeRequest& request) {
    using models::Organization;
    const auto& keep = request.keep_id;
    // The organizations at the far end of the merged ones' links are locked
    // too: their links are rewritten, and a merge of one of them must wait for
    // this one as a whole.
    std::vector<db::Uuid> lock_ids(request.merge_ids);
    lock_ids.push_back(keep);
    for (const auto& m : request.merge_ids)
        for (const auto& r : db_.query("SELECT to_organization_id FROM organization_relationships WHERE "
                                       "from_organization_id = ? UNION SELECT from_organization_id FROM "
                                       "organization_relationships WHERE to_organization_id = ?",
                                       {m, m}))
            lock_ids.push_back(r.get<db::Uuid>(0));
    const auto locked = db_.lock_rows("organizations", db::distinct(std::move(lock_ids)));
    if (std::find(locked.begin(), locked.end(), keep) == locked.end())
        throw core::NotFound("Target organization not found");
    auto kept = Organization::find(db_, keep);
    if (!kept) throw core::NotFound("Target organization not found");

    OrganizationMergeResult result;
    std::vector<std::string> logo_candidates;
    if (kept->logo) logo_candidates.push_back(*kept->logo);

    std::set<db::Uuid> kept_tags;
    for (const auto& r : db_.query("SELECT tag_id FROM organization_tags WHERE organization_id = ?", {keep}))
        kept_tags.insert(r.get<db::Uuid>(0));
    std::set<std::pair<db::Uuid, std::string>> kept_affiliations;  // (person, kind) of linked affiliations
    for (const auto& a : models::PersonOrganization::for_organizations(db_, std::vector<db::Uuid>{keep}))
        if (a.person_id) kept_affiliations.insert({*a.person_id, a.relationship.str()});
    using LinkKey = std::tuple<db::Uuid, db::Uuid, std::string>;
    std::set<LinkKey> kept_links;
    for (const auto& r :
         db_.query("SELECT from_organization_id, to_organization_id, relationship_type FROM "
                   "organization_relationships WHERE from_organization_id = ? OR to_organization_id = ?",
                   {keep, keep}))
        kept_links.insert({r.get<db::Uuid>(0), r.get<db::Uuid>(1), r.get<std::string>(2)});
    bool kept_has_headquarters =
        db_.query_one("SELECT 1 FROM organization_offices WHERE organization_id = ? AND is_headquarters", {keep})
            .has_value();
    bool kept_has_status =
        db_.query_one("SELECT 1 FROM organization_relationship_status WHERE organization_id = ?", {keep}).has_value();

    for (const auto& id : request.merge_ids) {
        // Missing, or merged already (an id posted twice).
        auto source = Organization::find(db_, id);
        if (!source) continue;

        for (const auto& f : ORGANIZATION_MERGE_FIELDS) {
            auto it = request.field_choices.find(f.column);
            if (it == request.field_choices.end() || it->second != id) continue;
            if (f.column == "notes") {
                const bool kept_notes = kept->notes && !kept->notes->empty();
                const bool source_notes = source->notes && !source->notes->empty();
                if (request.combine_notes && kept_notes && source_notes)
                    kept->notes = *kept->notes + "\n\n---\n\n" + *source->notes;
                else if (!(request.combine_notes && !source_notes))
                    kept->notes = source->notes;
            } else {
                models::organizations_table.at(f.column).copy(*kept, *source);
            }
        }

        for (const auto& r : db_.query("SELECT tag_id FROM organization_tags WHERE organization_id = ?", {id})) {
            const auto tag = r.get<db::Uuid>(0);
            if (kept_tags.insert(tag).second && models::OrganizationTag::attach(db_, keep, tag))
                ++result.tags_transferred;
        }

        for (const auto& a : models::PersonOrganization::for_organizations(db_, std::vector<db::Uuid>{id})) {
            if (a.person_id && !kept_affiliations.insert({*a.person_id, a.relationship.str()}).second) continue;
            db_.exec("UPDATE person_organizations SET organization_id = ? WHERE id = ?", {keep, a.id});
            ++result.people_transferred;
        }

        result.refs_transferred +=
            db_.exec("UPDATE person_employment SET organization_id = ? WHERE organization_id = ?", {keep, id});

        const bool source_has_headquarters =
            db_.query_one("SELECT 1 FROM organization_offices WHERE organization_id = ? AND is_headquarters", {id})
                .has_value();
        if (kept_has_headquarters && source_has_headquarters)
            db_.exec("UPDATE organization_offices SET is_headquarters = ? WHERE organization_id = ?", {false, id});
        const long long offices =
            db_.exec("UPDATE organization_offices SET organization_id = ? WHERE organization_id = ?", {keep, id});
        result.refs_transferred += offices;
        if (offices > 0 && source_has_headquarters) kept_has_headquarters = true;

        for (const auto& r : db_.query("SELECT id, from_organization_id, to_organization_id, relationship_type FROM "
                                       "organization_relationships WHERE from_organization_id = ? OR "
                                       "to_organization_id = ? ORDER BY created_at, id",
                                       {id, id})) {
            auto from = r.get<db::Uuid>(1), to = r.get<db::Uuid>(2);
            if (from == id) from = keep;
            if (to == id) to = keep;
            if (from == to || !kept_links.insert({from, to, r.get<std::string>(3)}).second) continue;
            db_.exec(
                "UPDATE organization_relationships SET from_organization_id = ?, to_organization_id = ? WHERE id = ?",
                {from, to, r.get<db::Uuid>(0)});
            ++result.refs_transferred;
        }

        if (!kept_has_status) {
            const long long moved =
                db_.exec("UPDATE organization_relationship_status SET organization_id = ? WHERE organization_id = ?",
                         {keep, id});
            kept_has_status = moved > 0;
            result.refs_transferred += moved;
        }
        result.refs_transferred +=
            db_.exec("UPDATE person_relationships SET context_organization_id = ? WHERE context_organization_id = ?",
                     {keep, id});

        if (source->logo) logo_candidates.push_back(*source->logo);
        Organization::remove(db_, id);
        ++result.merged_count;
    }
    if (result.merged_count > 0) kept->update(db_);
    result.orphaned_logos = unreferenced_logos(db_, logo_candidates);
    return result;
}

OrganizationListService get_organization_list_service(db::Session& db) { return OrganizationListService(db); }

}  // namespace qv::services
