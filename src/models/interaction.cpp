/*
 * Stores logged interactions and queries them with hand-written SQL. Reads that return whole
 * interactions share one column list, one join and one row reader, so the linked person's id and
 * current name arrive with the row. The list and its count build their condition through the same
 * function, which keeps a page and its total under the same filter. The report on an
 * organization's people first sums up one row per person, then uses that total and those dates to
 * cut its page. The writes run their statement and leave the commit to the caller.
 */
#include "models/interaction.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

#include "core/text.hpp"

namespace qv::models {

// The SQL below names these columns by hand. A new column has to be added here, in kColumns and
// from_row(), and in the statements of insert() and update(), or it is silently neither read nor
// written.
const db::Table interactions_table{
    "interactions",
    {
        db::col("id", db::GUID).primary_key().default_new_uuid(),
        db::col("person_id", db::GUID).references("persons", "id", db::OnDelete::SetNull),
        db::col("person_name", db::String(300)),
        db::col("medium", db::EnumString(50)).not_null().default_value("other"),
        db::col("interaction_date", db::DateOnly),
        db::col("notes", db::Text),
        db::col("files_sent", db::Text),
        db::col("airtable_name", db::String(500)),
        db::col("gmail_thread_id", db::String(255)),
        db::col("gmail_message_id", db::String(255)),
        db::col("calendar_event_id", db::String(255)),
        db::col("source", db::EnumString(50)).not_null().default_value("manual"),
        db::col("created_at", db::TimestampTz).not_null().default_now(),
        db::col("updated_at", db::TimestampTz).not_null().default_now(),
    },
    {
        // The duplicate checks of logged meetings and threads.
        db::index("idx_interactions_person_calendar_event", {"person_id", "calendar_event_id"}),
        db::index("idx_interactions_person_gmail_thread", {"person_id", "gmail_thread_id"}),
        // The interactions of an organization's people by date, their count and latest date, read from the index.
        db::index("ix_interactions_person_date", {"person_id", "interaction_date", "created_at", "id"}),
    }};

namespace {

// from_row() reads by position, so this order is fixed: 0 to 13 are the interaction's own columns,
// 14 and 15 the joined person's. Add a column in the middle and the numbers after it must move
// too.
constexpr std::string_view kColumns =
    "i.id, i.person_id, i.person_name, i.medium, i.interaction_date, i.notes, i.files_sent, i.airtable_name, "
    "i.gmail_thread_id, i.gmail_message_id, i.calendar_event_id, i.source, i.created_at, i.updated_at, "
    "p.id AS p_id, p.full_name AS p_full_name";
// The LEFT JOIN keeps interactions whose person_id is null; an inner join would drop them from
// lists and from find().
constexpr std::string_view kFrom = " FROM interactions i LEFT JOIN persons p ON p.id = i.person_id";

Interaction from_row(const db::Row& r) {
    Interaction it;
    it.id = r.get<db::Uuid>(0);
    it.person_id = r.opt<db::Uuid>(1);
    it.person_name = r.opt<std::string>(2);
    it.medium = r.get<core::EnumOrText<core::InteractionMedium>>(3);
    it.interaction_date = r.opt<db::Date>(4);
    it.notes = r.opt<std::string>(5);
    it.files_sent = r.opt<std::string>(6);
    it.airtable_name = r.opt<std::string>(7);
    it.gmail_thread_id = r.opt<std::string>(8);
    it.gmail_message_id = r.opt<std::string>(9);
    it.calendar_event_id = r.opt<std::string>(10);
    it.source = r.get<core::EnumOrText<core::InteractionSource>>(11);
    it.created_at = r.get<db::Timestamp>(12);
    it.updated_at = r.get<db::Timestamp>(13);
    // Column 14 is null when the join found no person. `person` then stays empty, though
    // person_name may still hold the copied name.
    if (!r.is_null(14)) it.person = InteractionPerson{r.get<db::Uuid>(14), r.opt<std::string>(15).value_or("")};
    return it;
}

// WHERE clause and its parameters for a filter.
std::string where_clause(const db::Dialect& d, const InteractionFilter& f, db::Params& params) {
    std::string sql;
    if (!f.q.empty()) {
        // The parentheses keep the three ORs together. Without them a following " AND i.medium =
        // ?" would bind to the files_sent test alone, and a match on the name would ignore the
        // medium.
        sql += " WHERE (" + d.ci_like("i.person_name") + " OR " + d.ci_like("i.notes") + " OR " +
               d.ci_like("i.files_sent") + ")";
        const auto pattern = db::Dialect::like_contains(f.q);
        params.insert(params.end(), {pattern, pattern, pattern});
    }
    if (f.medium) {
        // An empty string means that no WHERE has been written yet: with a medium alone the clause
        // is " WHERE i.medium = ?", after a text filter the same test is joined with AND.
        sql += sql.empty() ? " WHERE " : " AND ";
        sql += "i.medium = ?";
        params.emplace_back(*f.medium);
    }
    return sql;
}

// The result is pasted into ORDER BY, where a column name can't be bound as a parameter. Going
// through the enum means that only these fixed names can get there. The return after the switch
// also covers a value outside the enum.
std::string_view sort_column(InteractionSort s) {
    switch (s) {
    case InteractionSort::person_name: return "i.person_name";
    case InteractionSort::medium: return "i.medium";
    case InteractionSort::created_at: return "i.created_at";
    case InteractionSort::updated_at: return "i.updated_at";
    case InteractionSort::interaction_date: break;
    }
    return "i.interaction_date";
}

}  // namespace

std::optional<std::string> Interaction::gmail_link() const {
    // Only the thread id decides here. is_from_gmail() looks at the source instead, so either can
    // hold without the other.
    if (!gmail_thread_id) return std::nullopt;
    return "https://mail.google.com/mail/u/0/#all/" + *gmail_thread_id;
}

std::string Interaction::describe() const {
    return "<Interaction " + person_name.value_or("(no person)") + " - " + medium.str() + ">";
}

std::optional<Interaction> Interaction::find(db::Session& db, const db::Uuid& id) {
    auto r = db.query_one("SELECT " + std::string(kColumns) + std::string(kFrom) + " WHERE i.id = ?", {id});
    if (!r) return std::nullopt;
    return from_row(*r);
}

void Interaction::insert(db::Session& db) {
    // The id is made here rather than left to the column's default, so the object knows its key
    // once the call returns.
    if (id.is_nil()) id = db::Uuid::new_v4();
    // One clock reading serves both stamps, so they are equal on a row that was never updated.
    created_at = updated_at = db::utc_now();
    db.exec(
        "INSERT INTO interactions (id, person_id, person_name, medium, interaction_date, notes, files_sent, "
        "airtable_name, gmail_thread_id, gmail_message_id, calendar_event_id, source, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, person_id, person_name, medium, interaction_date, notes, files_sent, airtable_name, gmail_thread_id,
         gmail_message_id, calendar_event_id, source, created_at, updated_at});
}

// Writes person_id and person_name but not `person`, which keeps what the last read loaded. After
// changing person_id, read the row again to see the new person.
void Interaction::update(db::Session& db) {
    updated_at = db::utc_now();
    db.exec(
        "UPDATE interactions SET person_id = ?, person_name = ?, medium = ?, interaction_date = ?, notes = ?, "
        "files_sent = ?, airtable_name = ?, gmail_thread_id = ?, gmail_message_id = ?, calendar_event_id = ?, "
        "source = ?, updated_at = ? WHERE id = ?",
        {person_id, person_name, medium, interaction_date, notes, files_sent, airtable_name, gmail_thread_id,
         gmail_message_id, calendar_event_id, source, updated_at, id});
}

bool Interaction::remove(db::Session& db, const db::Uuid& id) {
    return db.exec("DELETE FROM interactions WHERE id = ?", {id}) > 0;
}

std::string medium_title(std::string_view medium) {
    std::string spaced(medium);
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    return core::title_case(spaced);
}

long long count_interactions(db::Session& db, const InteractionFilter& filter) {
    db::Params params;
    const std::string where = where_clause(db.dialect(), filter, params);
    // The join to persons can be left out because where_clause() only names columns of i.
    return db.scalar<long long>("SELECT COUNT(*) FROM interactions i" + where, params);
}

std::vector<Interaction> list_interactions(db::Session& db, const InteractionFilter& filter, InteractionSort sort,
                                           bool descending, long long limit, long long offset) {
    db::Params params;
    std::string sql =
        "SELECT " + std::string(kColumns) + std::string(kFrom) + where_clause(db.dialect(), filter, params);
    const std::string dir = descending ? " DESC" : " ASC";
    // DESC applies to a single sort key, so the direction is repeated on each. NULLS LAST is
    // spelled out because the defaults differ: SQLite puts nulls first when ascending, PostgreSQL
    // when descending.
    sql += " ORDER BY " + std::string(sort_column(sort)) + dir + " NULLS LAST, i.created_at" + dir + ", i.id" + dir;
    sql += " LIMIT ? OFFSET ?";
    // where_clause() has already added the filter's values, so these two come last, just as their
    // placeholders do.
    params.emplace_back(limit);
    params.emplace_back(offset);
    std::vector<Interaction> out;
    for (const auto& r : db.query(sql, params)) out.push_back(from_row(r));
    return out;
}

std::vector<Interaction> interactions_of_person(db::Session& db, const db::Uuid& person_id) {
    std::vector<Interaction> out;
    for (const auto& r : db.query("SELECT " + std::string(kColumns) + std::string(kFrom) +
                                      " WHERE i.person_id = ? ORDER BY i.created_at, i.id",
                                  {person_id}))
        out.push_back(from_row(r));
    return out;
}

std::optional<std::string> person_full_name(db::Session& db, const db::Uuid& person_id) {
    auto r = db.query_one("SELECT full_name FROM persons WHERE id = ?", {person_id});
    if (!r) return std::nullopt;
    // An empty string stands for a person whose full_name is null, which keeps that case apart
    // from nullopt, no such person.
    return r->opt<std::string>(0).value_or("");
}

std::vector<InteractionPerson> people_by_full_name(db::Session& db) {
    std::vector<InteractionPerson> out;
    for (const auto& r : db.query("SELECT id, full_name FROM persons ORDER BY full_name, id"))
        out.push_back({r.get<db::Uuid>(0), r.opt<std::string>(1).value_or("")});
    return out;
}

namespace {

// With IN, an interaction counts once even if its person has several employment rows at the
// organization; a join would repeat it for each of them. The placeholder takes the organization
// id, which must be the first parameter.
constexpr std::string_view kOfEmployees =
    " WHERE i.person_id IN (SELECT e.person_id FROM person_employment e WHERE e.organization_id = ?)";

}  // namespace

EmployeeInteractions interactions_of_employees(db::Session& db, const db::Uuid& organization_id, long long limit,
                                               long long offset) {
    EmployeeInteractions out;
    auto& s = out.summary;
    // One row per person: their name, count and latest date, summed up here.
    // SQLite reads each person's count and latest date from the (person,
    // date) index (the latest by one seek), which costs less than grouping
    // the rows; PostgreSQL groups them by hashing. The name is looked up per
    // person: as a join PostgreSQL would rather hash the whole person table
    // than probe it a few hundred times.
    const std::string per_person =
        db.dialect().is_sqlite()
            ? "SELECT e.person_id, (SELECT p.full_name FROM persons p WHERE p.id = e.person_id), "
              "(SELECT COUNT(*) FROM interactions i WHERE i.person_id = e.person_id), "
              "(SELECT MAX(i.interaction_date) FROM interactions i WHERE i.person_id = e.person_id) "
              "FROM (SELECT DISTINCT person_id FROM person_employment WHERE organization_id = ?) e"
            : "SELECT g.person_id, (SELECT p.full_name FROM persons p WHERE p.id = g.person_id), g.n, g.last_date "
              "FROM (SELECT i.person_id, COUNT(*) AS n, MAX(i.interaction_date) AS last_date FROM interactions i" +
                  std::string(kOfEmployees) + " GROUP BY i.person_id) g";
    std::vector<db::Date> latest;  // each person's latest date
    db.each(per_person, {organization_id}, [&](const db::Row& r) {
        const long long n = r.get<long long>(2);
        // The SQLite statement returns a row for every employee, the PostgreSQL one only for those
        // with interactions. Skipping zero counts makes both agree and stops a person without
        // interactions from becoming the most frequent one.
        if (n == 0) return;
        s.total += n;
        if (auto day = r.opt<db::Date>(3)) {
            latest.push_back(*day);
            if (!s.last_date || *day > *s.last_date) s.last_date = day;
        }
        InteractionPerson person{r.get<db::Uuid>(0), r.opt<std::string>(1).value_or("")};
        // The rows come in no set order, so ties are settled by comparison and not by who came
        // first. Counts of 4 for Cara, 7 for Bob and 7 for Ann end with Ann at 7, in whatever
        // order they arrive.
        const bool better =
            !s.most_frequent || n > s.most_frequent_count ||
            (n == s.most_frequent_count &&
             std::tie(person.full_name, person.id) < std::tie(s.most_frequent->full_name, s.most_frequent->id));
        if (better) {
            s.most_frequent = std::move(person);
            s.most_frequent_count = n;
        }
    });
    // Past this line limit is at least 1 and offset lies below the total, so k is at least 1 and
    // latest[k - 1] is a valid index. An organization without interactions leaves here too, as any
    // offset from 0 reaches its total.
    if (limit <= 0 || offset < 0 || offset >= s.total) return out;

    // The page is cut from the (person, date) index alone; only its rows are
    // then read, with their persons. When k = offset + limit persons have a
    // dated interaction, the k-th latest of their latest dates bounds the
    // page: at least k interactions fall on or after it, so the first k of
    // the whole order all do, and each person's part of the index is read
    // from that date on only.
    constexpr std::string_view order =
        " ORDER BY CASE WHEN i.interaction_date IS NULL THEN 1 ELSE 0 END, i.interaction_date DESC, "
        "i.created_at DESC, i.id DESC";
    db::Params params{organization_id};
    std::string bound;
    // The limit is cut to the total before the addition, so a huge limit can't overflow the sum.
    // With a total of 120, offset 100 and limit 50, k is min(120, 150) = 120.
    const auto k = static_cast<std::size_t>(std::min(s.total, offset + std::min(limit, s.total)));
    // With offset 1 and limit 2, k is 3; if the people's latest dates are 9, 7, 3 and 1 May, the
    // bound is 3 May. With fewer than k dates no bound is set, since the page might reach further
    // back or into undated rows, which the comparison would drop.
    if (latest.size() >= k) {
        // Sorting in full isn't needed: nth_element with greater puts the k-th latest date at
        // position k - 1 and leaves the rest in no particular order.
        std::nth_element(latest.begin(), latest.begin() + static_cast<std::ptrdiff_t>(k - 1), latest.end(),
                         std::greater<>());
        bound = " AND i.interaction_date >= ?";
        params.emplace_back(latest[k - 1]);
    }
    params.emplace_back(limit);
    params.emplace_back(offset);
    // IN gives its rows no order, so the outer query has to sort again. The parameters follow the
    // text: organization, the bound if there is one, limit, offset.
    for (const auto& r : db.query("SELECT " + std::string(kColumns) + std::string(kFrom) +
                                      " WHERE i.id IN (SELECT i.id FROM interactions i" + std::string(kOfEmployees) +
                                      bound + std::string(order) + " LIMIT ? OFFSET ?)" + std::string(order),
                                  params))
        out.page.push_back(from_row(r));
    return out;
}

EmployeeInteractionSummary summarize_interactions_of_employees(db::Session& db, const db::Uuid& organization_id) {
    // A limit of 0 makes the call return after the first statement, so no page is read.
    return interactions_of_employees(db, organization_id, 0, 0).summary;
}

}  // namespace qv::models
