/*
 * Keeps the two Christmas lists as two tags on persons, and suggests a list for those who carry
 * neither. Suggestions pass through three steps: classify_unassigned reads the tables and rates
 * each remaining person, in_order picks a sorted slice of the result, and complete loads the full
 * records for that slice. The methods look up or create the tags before using their ids, and the
 * pair is kept in tags_. Assigning to one list takes the person off the other. The bulk assignment
 * commits chunk by chunk, while the single assign and remove issue no commit themselves.
 */
#include "services/christmas_service.hpp"

#include <algorithm>
#include <unordered_map>

#include "db/statements.hpp"
#include "models/person.hpp"

namespace qv::services {

// Anything but the exact text "polish" counts as English, even "Polish" or an empty text, so input
// that must be refused has to go through is_list_type first.
SuggestedList list_of(std::string_view list_type) {
    return list_type == "polish" ? SuggestedList::POLISH : SuggestedList::ENGLISH;
}

bool is_list_type(std::string_view list_type) { return list_type == "polish" || list_type == "english"; }

namespace {

// The person `p` has an e-mail address (a primary_email that is not empty):
// an address row, or else a legacy text; tested without sorting the rows.
constexpr std::string_view kHasEmail =
    "(EXISTS (SELECT 1 FROM person_emails pe WHERE pe.person_id = p.id) OR COALESCE(p.email, '') <> '')";
std::string has_email_sql() { return std::string(kHasEmail); }

}  // namespace

// Runs find_or_create for both tags at each call and refreshes tags_, which
// bulk_assign_by_confidence reads later. The pair is returned as a copy.
std::pair<models::Tag, models::Tag> ChristmasService::get_or_create_christmas_tags() {
    auto ensure = [&](std::string_view name, std::string_view color) {
        models::Tag t;
        t.name = std::string(name);
        t.color = std::string(color);
        t.category = std::string(CHRISTMAS_TAG_CATEGORY);
        return models::Tag::find_or_create(db_, t);
    };
    tags_ = std::pair{ensure(TAG_XMAS_POL, TAG_COLOR_POL), ensure(TAG_XMAS_ENG, TAG_COLOR_ENG)};
    return *tags_;
}

models::Tag ChristmasService::tag_of(SuggestedList list) {
    // Binding the returned pair to a const reference keeps it alive to the end of the function;
    // the chosen tag is then copied out.
    const auto& [pol, eng] = get_or_create_christmas_tags();
    return list == SuggestedList::POLISH ? pol : eng;
}

ListCounts ChristmasService::get_list_counts() {
    const auto [pol, eng] = get_or_create_christmas_tags();
    auto count = [&](const models::Tag& tag) {
        // The e-mail test is an EXISTS and not a join, so a person with three addresses still
        // counts once. SUM over no rows is NULL, which COALESCE turns into 0 for an empty list.
        const auto r = db_.query_one("SELECT COUNT(*), COALESCE(SUM(CASE WHEN " + has_email_sql() +
                                         " THEN 1 ELSE 0 END), 0) "
                                         "FROM persons p JOIN person_tags t ON t.person_id = p.id WHERE t.tag_id = ?",
                                     {tag.id});
        return ListCount{r->get<long long>(0), r->get<long long>(1)};
    };
    return {count(pol), count(eng)};
}

std::vector<ListMember> ChristmasService::get_list_members(std::string_view list_type) {
    const auto tag = tag_of(list_of(list_type));
    std::vector<models::Person> persons;
    for (const auto& r : db_.query(std::string(models::Person::select_sql) +
                                       " JOIN person_tags x ON x.person_id = t.id WHERE x.tag_id = ? "
                                       "ORDER BY t.full_name, t.id",
                                   {tag.id}))
        persons.push_back(models::Person::from_row(r));
    // primary_email() below needs the address rows, so they are loaded for the whole list at once;
    // the tags follow the same way, sparing a query per person.
    models::Collections with;
    with.emails = true;
    models::Person::load(db_, persons, with);
    std::vector<db::Uuid> ids;
    ids.reserve(persons.size());
    for (const auto& p : persons) ids.push_back(p.id);
    auto tags = models::Tag::for_persons(db_, ids);

    std::vector<ListMember> out;
    out.reserve(persons.size());
    for (const auto& p : persons) {
        ListMember m{p.id.str(), p.full_name, p.first_name, p.primary_email(), p.location, {}};
        if (auto it = tags.find(p.id); it != tags.end())
            for (const auto& t : it->second) m.tags.push_back(t.name);
        out.push_back(std::move(m));
    }
    return out;
}

namespace {

// The identifiers a query gives, in order.
std::vector<db::Uuid> sorted_ids(db::Session& db, std::string_view sql, const db::Params& params = {}) {
    std::vector<db::Uuid> out;
    db.each(sql, params, [&](const db::Row& r) { out.push_back(r.get<db::Uuid>(0)); });
    // SortedCursor compares with the C++ order of Uuid, so that order is checked here whatever the
    // query promised. A result that arrives sorted costs one pass and no sort.
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    return out;
}

// Walks a sorted list of identifiers alongside ascending look-ups.
class SortedCursor {
public:
    // Holds a reference, so the list must outlive the cursor. Look-ups must ascend because the
    // position does not move back: over 2, 5, 9, asking for 3 stops at 5 and answers false, 5
    // answers true, and 2 asked afterwards answers false although it is listed. Repeated
    // identifiers do no harm, as the next larger look-up steps over them.
    explicit SortedCursor(const std::vector<db::Uuid>& ids) : ids_(ids) {}
    bool holds(const db::Uuid& id) {
        while (at_ < ids_.size() && ids_[at_] < id) ++at_;
        return at_ < ids_.size() && ids_[at_] == id;
    }

private:
    const std::vector<db::Uuid>& ids_;
    std::size_t at_ = 0;
};

}  // namespace

// Gives the persons on neither list, in the order the table was read, each with addresses and a
// suggestion but no reason text. With email_only, persons without an e-mail address are left out.
std::vector<ChristmasService::Classified> ChristmasService::classify_unassigned(bool email_only) {
    const auto [pol, eng] = get_or_create_christmas_tags();
    // Whole-table reads matched here: one pass over each table, the persons
    // and the identifier lists merged in identifier order, instead of a
    // look-up per person.
    std::vector<Classified> out;
    std::vector<bool> legacy_email;  // a legacy e-mail text, by position in `out`
    out.reserve(static_cast<std::size_t>(db_.scalar<long long>("SELECT COUNT(*) FROM persons")));
    // Of the legacy text only whether there is one: the texts are not copied.
    db_.each(
        "SELECT id, full_name, last_name, location, CASE WHEN COALESCE(email, '') <> '' THEN 1 ELSE 0 END "
        "FROM persons",
        {}, [&](const db::Row& r) {
            out.push_back(
                {r.get<db::Uuid>(0), r.get<std::string>(1), r.opt<std::string>(2), r.opt<std::string>(3), {}, {}});
            legacy_email.push_back(r.get<long long>(4) != 0);
        });
    // Pairs of identifier and position in `out`: sorted by identifier, they drive both cursors and
    // the address look-up while `out` keeps its own order.
    std::vector<std::pair<db::Uuid, std::size_t>> by_id;  // sorting these moves less than the persons
    by_id.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) by_id.emplace_back(out[i].id, i);
    std::sort(by_id.begin(), by_id.end());
    // A person carrying both tags appears twice here, which the cursor tolerates.
    const auto listed_ids =
        sorted_ids(db_, "SELECT person_id FROM person_tags WHERE tag_id IN (?, ?)", {pol.id, eng.id});
    const auto email_ids = email_only ? sorted_ids(db_, "SELECT person_id FROM person_emails ORDER BY person_id")
                                      : std::vector<db::Uuid>{};
    SortedCursor listed(listed_ids), with_rows(email_ids);
    std::vector<bool> keep(out.size());
    // Walking by_id gives the cursors the ascending look-ups they need. The conditions
    // short-circuit, so with_rows is not asked about listed persons; it catches up at the next
    // question.
    for (const auto& [id, i] : by_id)
        // Without address rows, the legacy text is the person's address.
        keep[i] = !listed.holds(id) && (!email_only || with_rows.holds(id) || legacy_email[i]);
    // Their addresses, in the order a person's addresses load.
    db_.each(
        "SELECT person_id, city, country FROM person_addresses WHERE city IS NOT NULL OR country IS NOT NULL "
        "ORDER BY created_at, id",
        {}, [&](const db::Row& r) {
            const auto id = r.get<db::Uuid>(0);
            // Position 0 makes the searched pair the smallest possible for this identifier, so
            // lower_bound lands on the person's entry if there is one. An address whose person was
            // not read above, or is not kept, is passed over.
            auto it = std::lower_bound(by_id.begin(), by_id.end(), std::pair{id, std::size_t{0}});
            if (it != by_id.end() && it->first == id && keep[it->second])
                out[it->second].addresses.push_back({r.opt<std::string>(1), r.opt<std::string>(2)});
        });
    // The persons kept, moved together in place (most of them stay where they are).
    std::size_t kept = 0;
    // Must follow the address pass, because by_id and keep refer to the positions before the move.
    // With keep = 1, 0, 1 the third person moves to position 1, kept ends at 2 and the tail is
    // erased. The test kept != i avoids moving an element onto itself.
    for (std::size_t i = 0; i < out.size(); ++i)
        if (keep[i]) {
            if (kept != i) out[kept] = std::move(out[i]);
            ++kept;
        }
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
    // The suggestion needs the addresses gathered above; complete works out the reason later for
    // the persons shown.
    for (auto& c : out) c.suggestion = suggest_list(c.addresses, c.location, c.last_name, false);
    return out;
}

// Returns positions first up to, but not including, last of the sorted order, without sorting the
// rest. The pointers lead into `all`, which must stay alive and unchanged while they are used.
std::vector<const ChristmasService::Classified*> ChristmasService::in_order(const std::vector<Classified>& all,
                                                                            std::size_t first, std::size_t last) {
    // An end beyond the list is cut back, and an empty slice leaves at once, so the iterators
    // below stay within keys.
    last = std::min(last, all.size());
    if (first >= last) return {};
    // The rank and the list's text of order_key folded into one number that
    // orders as they do, so that most comparisons are of integers.
    struct Key {
        int group;
        std::string_view full_name;
        const Classified* c;
    };
    std::vector<Key> keys;
    keys.reserve(all.size());
    for (const auto& c : all) {
        const auto k = order_key(c.suggestion, c.full_name);
        // Doubling the rank leaves room for the list in the lowest bit: high is 0 or 1, medium 2
        // or 3, low 4 or 5, with English before Polish. A medium Polish suggestion gets 1 * 2 + 1
        // = 3.
        keys.push_back({k.rank * 2 + (k.list == to_string(SuggestedList::ENGLISH) ? 0 : 1), k.full_name, &c});
    }
    auto before = [](const Key& a, const Key& b) {
        if (a.group != b.group) return a.group < b.group;
        if (const int c = a.full_name.compare(b.full_name); c != 0) return c < 0;
        // The identifier settles equal names. Without it, two persons of the same name could
        // change places between calls and turn up on two pages or on none.
        return a.c->id < b.c->id;
    };
    const auto from = keys.begin() + static_cast<std::ptrdiff_t>(first);
    // For positions 100 to 150, nth_element gathers the 100 smallest keys in front, unsorted, and
    // partial_sort then orders just the next 50. On the first page there is nothing to set aside.
    if (first > 0) std::nth_element(keys.begin(), from, keys.end(), before);
    std::partial_sort(from, keys.begin() + static_cast<std::ptrdiff_t>(last), keys.end(), before);
    std::vector<const Classified*> out;
    out.reserve(last - first);
    for (auto it = from; it != keys.begin() + static_cast<std::ptrdiff_t>(last); ++it) out.push_back(it->c);
    return out;
}

std::vector<PersonSuggestion> ChristmasService::complete(const std::vector<const Classified*>& chosen) {
    std::vector<db::Uuid> ids;
    ids.reserve(chosen.size());
    for (const auto* c : chosen) ids.push_back(c->id);
    models::Collections with;
    with.emails = true;
    // Keyed by identifier so that the result follows the order of `chosen`, whatever order
    // find_many returns.
    std::unordered_map<db::Uuid, models::Person> persons;
    for (auto& p : models::Person::find_many(db_, ids, with)) persons.emplace(p.id, std::move(p));
    auto tags = models::Tag::for_persons(db_, ids);

    std::vector<PersonSuggestion> out;
    out.reserve(chosen.size());
    for (const auto* c : chosen) {
        auto it = persons.find(c->id);
        if (it == persons.end()) continue;  // deleted meanwhile
        const auto& p = it->second;
        // Name, e-mail and location come from the fresh record. The reason is worked out from the
        // classified values instead, so that it agrees with the list and confidence beside it.
        PersonSuggestion s{p.id,
                           p.full_name,
                           p.first_name,
                           p.primary_email(),
                           p.location,
                           c->suggestion.list,
                           c->suggestion.confidence,
                           suggest_list(c->addresses, c->location, c->last_name).reason,
                           {}};
        if (auto t = tags.find(p.id); t != tags.end()) s.tags = std::move(t->second);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<PersonSuggestion> ChristmasService::get_unassigned_suggestions(bool email_only,
                                                                           std::optional<long long> limit) {
    const auto all = classify_unassigned(email_only);
    std::size_t n = all.size();
    // A missing, zero or negative limit means no limit; a limit of 10 over 250 persons gives the
    // first 10 in order.
    if (limit && *limit > 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(*limit));
    return complete(in_order(all, 0, n));
}

// Counts by the same e-mail rule as classify_unassigned(true), without loading persons. DISTINCT
// counts someone with two address rows once, and the second half leaves out persons with rows, so
// the halves do not overlap and can be added.
long long ChristmasService::count_unassigned_with_email() {
    const auto [pol, eng] = get_or_create_christmas_tags();
    // Persons with address rows, and persons with only a legacy text, apart:
    // each side is one pass over an index or the table.
    return db_.scalar<long long>(
        "SELECT (SELECT COUNT(DISTINCT pe.person_id) FROM person_emails pe WHERE pe.person_id NOT IN (SELECT person_id "
        "FROM person_tags WHERE tag_id IN (?, ?))) + "
        "(SELECT COUNT(*) FROM persons p WHERE COALESCE(p.email, '') <> '' AND p.id NOT IN "
        "(SELECT person_id FROM person_emails) AND p.id NOT IN (SELECT person_id FROM person_tags WHERE tag_id IN (?, "
        "?)))",
        {pol.id, eng.id, pol.id, eng.id});
}

// The three confidence counts cover all the unassigned persons with an e-mail address, not just
// the page shown, which is why the whole set is classified for each page.
SuggestionPage ChristmasService::suggestions_page(long long page, long long per_page) {
    const auto all = classify_unassigned(true);
    SuggestionPage out;
    for (const auto& c : all) {
        switch (c.suggestion.confidence) {
        case SuggestionConfidence::HIGH: ++out.high_count; break;
        case SuggestionConfidence::MEDIUM: ++out.medium_count; break;
        case SuggestionConfidence::LOW: ++out.low_count; break;
        }
    }
    out.total_count = static_cast<long long>(all.size());
    // At least 1, since the next line divides by it.
    out.per_page = std::max<long long>(per_page, 1);
    // Rounds up: 101 persons at 50 per page make 3 pages. Asking for page 9 then gives page 3,
    // with first = 100 and both start_idx and end_idx at 101. With nobody to show, total_pages is
    // 0, page is 1, start_idx is 1 and end_idx is 0.
    out.total_pages = (out.total_count + out.per_page - 1) / out.per_page;
    out.page = std::clamp<long long>(page, 1, std::max<long long>(out.total_pages, 1));
    const long long first = (out.page - 1) * out.per_page;
    out.start_idx = first + 1;
    out.end_idx = std::min(out.page * out.per_page, out.total_count);
    out.suggestions = complete(in_order(all, static_cast<std::size_t>(first), static_cast<std::size_t>(out.end_idx)));
    return out;
}

bool ChristmasService::assign_to_list(const db::Uuid& person_id, std::string_view list_type) {
    const auto [pol, eng] = get_or_create_christmas_tags();
    const bool polish = list_of(list_type) == SuggestedList::POLISH;
    // No row to lock means there is no such person, and nothing is changed. The person is locked
    // before the tags, the same order as in bulk_assign_by_confidence, so that the two do not wait
    // for each other in a circle.
    if (db_.lock_rows("persons", {person_id}).empty()) return false;
    db_.lock_rows("tags", {pol.id, eng.id}, db::RowLock::key_share);
    models::PersonTag::detach(db_, person_id, polish ? eng.id : pol.id);
    models::PersonTag::attach(db_, person_id, polish ? pol.id : eng.id);
    return true;
}

// True says that the person exists, not that the tag was there to remove.
bool ChristmasService::remove_from_list(const db::Uuid& person_id, std::string_view list_type) {
    const auto tag = tag_of(list_of(list_type));
    if (db_.lock_rows("persons", {person_id}).empty()) return false;
    models::PersonTag::detach(db_, person_id, tag.id);
    return true;
}

// Assigns the unassigned persons with an e-mail address whose confidence is at least the given
// one. The counts returned are of persons found and locked, not of rows inserted.
BulkAssigned ChristmasService::bulk_assign_by_confidence(SuggestionConfidence min_confidence, std::size_t batch) {
    const auto all = classify_unassigned(true);
    // classify_unassigned has just filled tags_; read before that call, the optional could be
    // empty.
    const auto [pol, eng] = *tags_;
    db_.commit();  // the tags, should they have been made just now
    std::vector<db::Uuid> to_polish, to_english;
    for (const auto& c : all) {
        // A larger rank is a weaker suggestion: with MEDIUM as the minimum, ranks 0 and 1 pass and
        // 2 is skipped, while LOW lets everyone through.
        if (confidence_rank(c.suggestion.confidence) > confidence_rank(min_confidence)) continue;
        (c.suggestion.list == SuggestedList::POLISH ? to_polish : to_english).push_back(c.id);
    }
    BulkAssigned out;
    const std::vector<db::Uuid> tag_ids{pol.id, eng.id};  // the lambda cannot capture the bindings
    auto assign = [&](const std::vector<db::Uuid>& ids, const models::Tag& tag, const models::Tag& other) {
        long long assigned = 0;
        // Each chunk is its own transaction, so row locks are held briefly, but a failure part-way
        // leaves the earlier chunks assigned. A batch of 0 is raised to 1.
        db::for_each_chunk(
            std::span<const db::Uuid>(ids),
            [&](std::span<const db::Uuid> chunk) {
                const std::vector<db::Uuid> wanted(chunk.begin(), chunk.end());
                const auto present = db_.lock_rows("persons", wanted);  // persons deleted meanwhile drop out
                // The locking query belongs to a transaction too, so it is ended even when nobody
                // in the chunk is left.
                if (present.empty()) {
                    db_.commit();
                    return;
                }
                db_.lock_rows("tags", tag_ids, db::RowLock::key_share);
                // The tag's id goes in first because its placeholder stands before the list of
                // persons. Deleting the other tag in the same transaction keeps a person who
                // joined that list since the classification from ending up on both.
                db::Params del{other.id};
                db_.exec("DELETE FROM person_tags WHERE tag_id = ? AND person_id IN " + db::in_list(present, del), del);
                // The id is given twice, for the value inserted and for the NOT EXISTS test, which
                // passes over persons who gained this tag in the meantime.
                db::Params add{tag.id, tag.id};
                db_.exec(
                    "INSERT INTO person_tags (person_id, tag_id) SELECT p.id, ? FROM persons p WHERE "
                    "NOT EXISTS (SELECT 1 FROM person_tags x WHERE x.person_id = p.id AND x.tag_id = ?) AND p.id IN " +
                        db::in_list(present, add),
                    add);
                db_.commit();
                assigned += static_cast<long long>(present.size());
            },
            std::max<std::size_t>(batch, 1));
        return assigned;
    };
    // A person was put in just one of the two groups, so the calls do not undo each other.
    out.polish = assign(to_polish, pol, eng);
    out.english = assign(to_english, eng, pol);
    return out;
}

// Members and language come from the same mapping of list_type, so they agree; an unknown text
// exports the English list.
std::string ChristmasService::export_list_csv(std::string_view list_type) {
    const auto members = get_list_members(list_type);
    return christmas_csv(members, list_of(list_type));
}

ChristmasService get_christmas_service(db::Session& db) { return ChristmasService(db); }

}  // namespace qv::services
