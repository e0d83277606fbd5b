#include "services/person_list.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "models/person_records.hpp"

namespace qv::services {

namespace person_list {

std::span<const list_filters::SortOption> sort_options() {
    static constexpr list_filters::SortOption options[] = {
        {"full_name", "Full name"}, {"first_name", "First name"}, {"last_name", "Last name"},
        {"title", "Title"},         {"created_at", "Date added"}, {"updated_at", "Last updated"}};
    return options;
}

std::string_view sort_column(std::string_view sort_by) {
    for (const auto& o : sort_options())
        if (o.value == sort_by) return o.value;
    return "full_name";
}

std::string order_expression(std::string_view column) {
    const std::string col = "t." + std::string(column);
    if (column == "full_name" || column == "first_name" || column == "last_name")
        return list_filters::unicode_order(col);
    return col;
}

bool and_logic(std::string_view tag_logic) { return core::iequals_ascii(tag_logic, "and"); }

}  // namespace person_list

namespace {

using core::trim_view;

// "%term%" with the term's own % and _ kept as wildcards; a backslash is matched as itself.
std::string contains_pattern(std::string_view term) {
    std::string out = "%";
    for (char c : term) {
        if (c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

std::vector<std::string_view> split_terms(std::string_view q) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < q.size()) {
        while (i < q.size() && blank(q[i])) ++i;
        std::size_t j = i;
        while (j < q.size() && !blank(q[j])) ++j;
        if (j > i) out.push_back(q.substr(i, j - i));
        i = j;
    }
    return out;
}

// Substring search. A search is alternatives (any may hold), each a set of
// matches (all must hold); a match looks for one text in some of the
// searched columns (all of them when none are named).
struct TextMatch {
    std::vector<std::string_view> columns;
    std::string_view text;
};
using SearchAlternative = std::vector<TextMatch>;

constexpr std::string_view kSearchedColumns[] = {"full_name", "first_name", "last_name", "nickname",
                                                 "title",     "email",      "notes"};

// Whether the trigram index answers a match for `text`: no LIKE wildcards
// (the terms keep them) and what the index can search.
bool trigram_searchable(std::string_view text) {
    return text.find_first_of("%_") == std::string_view::npos && list_filters::trigram_searchable(text);
}

// One match in FTS5 query syntax: the text as a single quoted phrase.
std::string fts_match(const TextMatch& m) {
    const std::string phrase = list_filters::folded_fts_phrase(m.text);
    if (m.columns.empty()) return phrase;
    std::string filter = "{";
    for (std::size_t i = 0; i < m.columns.size(); ++i) filter += (i ? " " : "") + std::string(m.columns[i]);
    return filter + "} : " + phrase;
}

std::string fts_condition(const std::string& expression, db::Params& params) {
    params.emplace_back(expression);
    return "t.rowid IN (SELECT rowid FROM person_search WHERE person_search MATCH ?)";
}

std::string like_condition(const db::Dialect& d, const TextMatch& m, db::Params& params) {
    std::string c = "(";
    const auto pattern = contains_pattern(m.text);
    auto each = [&](std::string_view col) {
        if (c.size() > 1) c += " OR ";
        c += d.folded_like("t." + std::string(col));
        params.emplace_back(pattern);
    };
    if (m.columns.empty())
        for (auto col : kSearchedColumns) each(col);
    else
        for (auto col : m.columns) each(col);
    return c + ")";
}

// One term: any searched column holds it. Several: the full name holds every
// one of them, or the notes hold the query as typed. None (blanks only): no search.
std::vector<SearchAlternative> search_of(const PersonListQuery& q) {
    const auto terms = split_terms(q.q);
    if (terms.empty()) return {};
    if (terms.size() == 1) return {{TextMatch{{}, terms.front()}}};
    SearchAlternative all_terms;
    for (auto t : terms) all_terms.push_back(TextMatch{{"full_name"}, t});
    return {all_terms, {TextMatch{{"notes"}, q.q}}};
}

// On SQLite the matches the trigram index answers go to the FTS5 table
// (all in one statement when every match can), the others to LIKE; on
// PostgreSQL ILIKE is served by the pg_trgm indexes.
// The whole search as one FTS5 expression, when the trigram index answers
// every match of it (SQLite only).
std::optional<std::string> fts_expression(const db::Dialect& d, const std::vector<SearchAlternative>& search) {
    if (!d.is_sqlite() || search.empty()) return std::nullopt;
    for (const auto& alt : search)
        for (const auto& m : alt)
            if (!trigram_searchable(m.text)) return std::nullopt;
    std::string expr;
    for (std::size_t a = 0; a < search.size(); ++a) {
        expr += a ? " OR (" : "(";
        for (std::size_t i = 0; i < search[a].size(); ++i) expr += (i ? " AND " : "") + fts_match(search[a][i]);
        expr += ")";
    }
    return expr;
}

std::string search_condition(const db::Dialect& d, const std::vector<SearchAlternative>& search, db::Params& params) {
    const bool fts = d.is_sqlite();
    if (auto expr = fts_expression(d, search)) return fts_condition(*expr, params);
    std::string out = "(";
    for (std::size_t a = 0; a < search.size(); ++a) {
        out += a ? " OR (" : "(";
        for (std::size_t i = 0; i < search[a].size(); ++i) {
            const auto& m = search[a][i];
            if (i) out += " AND ";
            out +=
                fts && trigram_searchable(m.text) ? fts_condition(fts_match(m), params) : like_condition(d, m, params);
        }
        out += ")";
    }
    return out + ")";
}

// The persons the tag filter lets through, from person_tags alone, each once.
std::string tagged_persons_sql(const db::Dialect& d, const PersonListQuery& q, db::Params& params) {
    return list_filters::tagged_owners_sql(d, "person_tags", "person_id", q.tag_ids, q.tag_logic_and, params);
}

// The tag filter as a test of one person row, for a page read by walking a sort index.
std::string person_has_tags_sql(const PersonListQuery& q, db::Params& params) {
    return list_filters::owner_has_tags_sql("person_tags", "person_id", "t.id", q.tag_ids, q.tag_logic_and, params);
}

// `per_row`: tag conditions test each person row (see person_has_tags_sql)
// instead of reading the tag's persons first.
std::string where_clause(const db::Dialect& d, const PersonListQuery& q, db::Params& params, bool per_row = false) {
    std::vector<std::string> conds;

    if (auto search = search_of(q); !search.empty()) conds.push_back(search_condition(d, search, params));

    // Tag conditions are driven from person_tags(tag_id, person_id), which
    // covers them: a probe per person row would read the whole person table
    // for a rare tag.
    if (!q.tag_ids.empty())
        conds.push_back(per_row ? person_has_tags_sql(q, params)
                                : "t.id IN (" + tagged_persons_sql(d, q, params) + ")");

    if (auto forms = person_list::letter_forms(q.letter); forms && d.is_sqlite()) {
        // SQLite compares text byte by byte, and UTF-8 keeps code point order,
        // so "starts with X" is the range [X, next code point): the last-name
        // index answers it instead of a scan.
        auto next = [](const std::string& letter) { return list_filters::next_character(letter); };
        conds.push_back(
            "((t.last_name >= ? AND t.last_name < ?) OR (t.last_name >= ? AND t.last_name < ?) OR "
            "(t.last_name IS NULL AND substr(t.full_name, 1, 1) IN (?, ?)))");
        params.insert(params.end(), {forms->first, next(forms->first), forms->second, next(forms->second), forms->first,
                                     forms->second});
    } else if (forms) {
        // The first character compared with both of its case forms: the same
        // on both databases, for every alphabet.
        conds.push_back(
            "((t.last_name IS NOT NULL AND substr(t.last_name, 1, 1) IN (?, ?)) OR "
            "(t.last_name IS NULL AND substr(t.full_name, 1, 1) IN (?, ?)))");
        params.insert(params.end(), {forms->first, forms->second, forms->first, forms->second});
    }

    std::string sql;
    for (std::size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
    return sql;
}

std::vector<models::Tag> tags_where(db::Session& db, std::string_view where) {
    std::vector<models::Tag> out;
    for (const auto& r : db.query("SELECT " + std::string(models::Tag::columns) + " FROM tags" + std::string(where) +
                                  " ORDER BY tags.name, tags.id"))
        out.push_back(models::Tag::from_row(r));
    return out;
}

}  // namespace

namespace {

struct MatchCount {
    long long count = 0;
    long long rowid_span = 0;  // SQLite: the largest rowid of persons, about their number
};

// The count reads the smaller side where it can: a tag filter alone is
// answered by person_tags (its persons exist: rows go with their person),
// a search alone that FTS5 answers whole by person_search (kept in step with
// persons by triggers); anything else counts the filtered persons.
MatchCount count_matches(const db::Dialect& d, const models::QueryFn& reads, const PersonListQuery& q) {
    db::Params params;
    const auto search = search_of(q);
    const bool letter = person_list::letter_forms(q.letter).has_value();
    std::string sql;
    if (!q.tag_ids.empty() && search.empty() && !letter) {
        sql = "SELECT COUNT(*) FROM (" + tagged_persons_sql(d, q, params) + ") m";
    } else if (auto expr = fts_expression(d, search); expr && q.tag_ids.empty() && !letter) {
        sql = "SELECT COUNT(*) FROM person_search WHERE person_search MATCH ?";
        params.emplace_back(*expr);
    } else {
        sql = "SELECT COUNT(*) FROM persons t" + where_clause(d, q, params);
    }
    if (!d.is_sqlite()) return {reads(sql, params).at(0).get<long long>(0), 0};
    const auto rows = reads("SELECT (" + sql + "), (SELECT MAX(rowid) FROM persons)", params);
    return {rows.at(0).get<long long>(0), rows.at(0).opt<long long>(1).value_or(0)};
}

// Whether the page is best read by walking the sort column's index (see
// list_filters::walk_sort_index). A letter filter on the last name sorted by
// last name would walk the other letters first, so the planner keeps that one.
bool walk_sort_index(const PersonListQuery& q, const MatchCount& m, long long offset, long long per_page) {
    if (person_list::sort_column(q.sort_by) == "last_name" && person_list::letter_forms(q.letter)) return false;
    return list_filters::walk_sort_index(m.count, m.rowid_span, offset, per_page);
}

}  // namespace

long long PersonListService::count(const PersonListQuery& query) {
    return count_matches(db_.dialect(), reads_, query).count;
}

PersonListPage PersonListService::list(const PersonListQuery& query) {
    PersonListPage page;
    const auto matches = count_matches(db_.dialect(), reads_, query);
    page.total_count = matches.count;
    const long long per_page = std::max<long long>(query.per_page, 1);
    page.total_pages = (page.total_count + per_page - 1) / per_page;
    // Past the last page nothing is read (and a huge page number cannot overflow the offset).
    if (query.page < 1 || query.page > page.total_pages) return page;
    const long long offset = (query.page - 1) * per_page;
    const auto column = std::string(person_list::sort_column(query.sort_by));

    db::Params params;
    // Every sort column has an index on (column, id), in the order of the page.
    const bool walk = db_.dialect().is_sqlite() && walk_sort_index(query, matches, offset, per_page);
    const auto where = where_clause(db_.dialect(), query, params, walk);
    std::string sql(models::Person::select_sql);
    if (walk && !where.empty()) sql += " INDEXED BY ix_persons_" + column;
    sql += where;
    const std::string dir = query.descending ? " DESC" : " ASC";
    // Ties (equal names, missing values) are broken by id, so that pages
    // neither repeat nor skip persons; missing values come last either way.
    sql += " ORDER BY " + person_list::order_expression(column) + dir + " NULLS LAST, t.id" + dir;
    sql += " LIMIT ? OFFSET ?";
    params.emplace_back(per_page);
    params.emplace_back(offset);
    for (const auto& r : reads_(sql, params)) page.persons.push_back(models::Person::from_row(r));
    if (page.persons.empty()) return page;

    models::Collections with;
    with.organizations = true;
    with.emails = true;
    with.interactions = true;
    models::Person::load(reads_, page.persons, with);
    std::vector<db::Uuid> ids;
    ids.reserve(page.persons.size());
    for (const auto& p : page.persons) ids.push_back(p.id);
    const std::string tag_select = "SELECT t.person_id, " + std::string(models::Tag::columns) +
                                   " FROM person_tags t JOIN tags ON tags.id = t.tag_id";
    for (const auto& r : db::select_in(reads_, tag_select, "t.person_id", ids))
        page.tags[r.get<db::Uuid>(0)].push_back(models::Tag::from_row(r));
    for (auto& [id, list] : page.tags)
        std::sort(list.begin(), list.end(), [](const models::Tag& a, const models::Tag& b) {
            return a.name != b.name ? a.name < b.name : a.id < b.id;
        });
    for (const auto& r :
         db::select_in(reads_,
                       "SELECT e.person_id, COALESCE(o.name, e.organization_name) FROM person_employment e "
                       "LEFT JOIN organizations o ON o.id = e.organization_id WHERE e.is_current",
                       "e.person_id", ids, "ORDER BY e.created_at DESC, e.id", /*and_where=*/true))
        if (!r.is_null(1)) page.current_companies.emplace(r.get<db::Uuid>(0), r.get<std::string>(1));  // newest kept
    return page;
}

std::vector<models::Tag> PersonListService::people_tags() { return tags_where(db_, " WHERE tags.category IS NULL"); }

std::vector<models::Tag> PersonListService::all_tags() { return tags_where(db_, ""); }

db::Uuid PersonListService::create(const PersonCreateForm& form) {
    models::Person p;
    form.person.apply_to(p);
    p.insert(db_);
    // The address also becomes the person's primary e-mail row: that row is
    // what the page, the list, the compose link and a later merge go by.
    models::add_legacy_email_rows(db_, p.id, p.email);

    if (!form.tag_ids.empty()) {
        std::vector<db::Uuid> tag_ids;
        for (const auto& text : form.tag_ids)
            if (auto tag_id = db::Uuid::parse(trim_view(text))) tag_ids.push_back(*tag_id);
        // Held until the commit: a tag deleted meanwhile is skipped, not half-attached.
        for (const auto& tag_id : db_.lock_rows("tags", tag_ids, db::RowLock::key_share))
            models::PersonTag::attach(db_, p.id, tag_id);
    }

    if (form.company_name) {
        models::PersonEmployment job;
        job.person_id = p.id;
        job.organization_name = form.company_name;
        job.title = p.title;
        if (auto type = models::AffiliationType::find_by_name(db_, models::EMPLOYEE_AFFILIATION))
            job.affiliation_type_id = type->id;
        job.is_current = true;
        job.insert(db_);
    }
    return p.id;
}

long long PersonListService::batch_add_tags(const std::vector<std::string>& person_ids,
                                            const std::vector<std::string>& tag_ids) {
    auto parsed = [](const std::vector<std::string>& texts) {
        std::vector<db::Uuid> out;
        for (const auto& text : texts)
            if (auto id = db::Uuid::parse(text)) out.push_back(*id);
        return out;
    };
    // The persons first, then the tags (the order every unit here takes them
    // in); what is listed but gone is skipped. Persons in the order given.
    const auto person_list = parsed(person_ids);
    const auto persons = db_.lock_rows("persons", person_list);
    const std::set<db::Uuid> found(persons.begin(), persons.end());
    std::vector<db::Uuid> tags;
    const auto locked_tags = db_.lock_rows("tags", parsed(tag_ids), db::RowLock::key_share);
    const std::set<db::Uuid> existing_tags(locked_tags.begin(), locked_tags.end());
    for (const auto& id : parsed(tag_ids))
        if (existing_tags.count(id) && std::find(tags.begin(), tags.end(), id) == tags.end()) tags.push_back(id);
    long long added = 0;
    for (const auto& id : person_list) {
        if (!found.count(id)) continue;
        for (const auto& tag : tags)
            if (models::PersonTag::attach(db_, id, tag)) ++added;
    }
    return added;
}

BatchDeleteCounts PersonListService::batch_delete_counts(const std::vector<std::string>& ids) {
    BatchDeleteCounts counts;
    counts.total_count = static_cast<long long>(ids.size());
    std::vector<db::Uuid> valid;
    for (const auto& text : ids)
        if (auto id = db::Uuid::parse(text)) valid.push_back(*id);
    if (valid.empty()) return counts;
    std::set<db::Uuid> linked;
    for (const auto& r : db::select_in(db_, "SELECT t.id, t.google_resource_name FROM persons t", "t.id", valid))
        if (!r.opt<std::string>(1).value_or("").empty()) linked.insert(r.get<db::Uuid>(0));
    for (const auto& id : valid)
        if (linked.count(id)) ++counts.google_linked_count;
    return counts;
}

std::vector<models::Person> PersonListService::merge_candidates(const std::vector<std::string>& ids,
                                                                std::map<db::Uuid, std::vector<models::Tag>>& tags) {
    std::vector<db::Uuid> parsed;
    for (const auto& text : ids)
        if (auto id = db::Uuid::parse(text)) parsed.push_back(*id);
    auto persons = models::Person::find_many(db_, parsed, models::Collections::all());
    std::vector<db::Uuid> found;
    for (const auto& p : persons) found.push_back(p.id);
    tags = models::Tag::for_persons(db_, found);
    return persons;
}

PersonListService get_person_list_service(db::Session& db) { return PersonListService(db); }

}  // namespace qv::services
