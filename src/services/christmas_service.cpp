#include "services/christmas_service.hpp"

#include <algorithm>
#include <unordered_map>

#include "db/statements.hpp"
#include "models/person.hpp"

namespace qv::services {

SuggestedList list_of(std::string_view list_type) {
    return list_type == "polish" ? SuggestedList::POLISH : SuggestedList::ENGLISH;
}

bool is_list_type(std::string_view list_type) { return list_type == "polish" || list_type == "english"; }

namespace {

// The persons that carry neither list tag (bind the two tag ids).
constexpr std::string_view kOnNeitherList =
    "NOT EXISTS (SELECT 1 FROM person_tags pt WHERE pt.person_id = p.id AND pt.tag_id IN (?, ?))";

std::string has_email_sql() { return "COALESCE(" + models::primary_email_sql("p") + ", '') <> ''"; }

}  // namespace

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
    const auto& [pol, eng] = get_or_create_christmas_tags();
    return list == SuggestedList::POLISH ? pol : eng;
}

ListCounts ChristmasService::get_list_counts() {
    const auto [pol, eng] = get_or_create_christmas_tags();
    auto count = [&](const models::Tag& tag) {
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

std::vector<ChristmasService::Classified> ChristmasService::classify_unassigned(bool email_only) {
    const auto [pol, eng] = get_or_create_christmas_tags();
    std::string where = " WHERE " + std::string(kOnNeitherList);
    if (email_only) where += " AND " + has_email_sql();

    struct Row {
        db::Uuid id;
        std::string full_name;
        std::optional<std::string> last_name, location;
        std::vector<AddressFacts> addresses;
    };
    std::vector<Row> rows;
    std::unordered_map<db::Uuid, std::size_t> index;
    for (const auto& r :
         db_.query("SELECT p.id, p.full_name, p.last_name, p.location FROM persons p" + where, {pol.id, eng.id})) {
        index.emplace(r.get<db::Uuid>(0), rows.size());
        rows.push_back({r.get<db::Uuid>(0), r.get<std::string>(1), r.opt<std::string>(2), r.opt<std::string>(3), {}});
    }
    // Their addresses, in the order a person's addresses load.
    for (const auto& r : db_.query("SELECT a.person_id, a.city, a.country FROM person_addresses a "
                                   "JOIN persons p ON p.id = a.person_id" +
                                       where +
                                       " AND (a.city IS NOT NULL OR a.country IS NOT NULL) "
                                       "ORDER BY a.created_at, a.id",
                                   {pol.id, eng.id}))
        if (auto it = index.find(r.get<db::Uuid>(0)); it != index.end())
            rows[it->second].addresses.push_back({r.opt<std::string>(1), r.opt<std::string>(2)});

    std::vector<Classified> out;
    out.reserve(rows.size());
    for (auto& row : rows)
        out.push_back({row.id, std::move(row.full_name), suggest_list(row.addresses, row.location, row.last_name)});
    std::sort(out.begin(), out.end(), [](const Classified& a, const Classified& b) {
        const auto ka = order_key(a.suggestion, a.full_name), kb = order_key(b.suggestion, b.full_name);
        if (ka != kb) return ka < kb;
        return a.id < b.id;
    });
    return out;
}

std::vector<PersonSuggestion> ChristmasService::complete(const std::vector<const Classified*>& chosen) {
    std::vector<db::Uuid> ids;
    ids.reserve(chosen.size());
    for (const auto* c : chosen) ids.push_back(c->id);
    models::Collections with;
    with.emails = true;
    std::unordered_map<db::Uuid, models::Person> persons;
    for (auto& p : models::Person::find_many(db_, ids, with)) persons.emplace(p.id, std::move(p));
    auto tags = models::Tag::for_persons(db_, ids);

    std::vector<PersonSuggestion> out;
    out.reserve(chosen.size());
    for (const auto* c : chosen) {
        auto it = persons.find(c->id);
        if (it == persons.end()) continue;  // deleted meanwhile
        const auto& p = it->second;
        PersonSuggestion s{p.id,
                           p.full_name,
                           p.first_name,
                           p.primary_email(),
                           p.location,
                           c->suggestion.list,
                           c->suggestion.confidence,
                           c->suggestion.reason,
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
    if (limit && *limit > 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(*limit));
    std::vector<const Classified*> chosen;
    chosen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) chosen.push_back(&all[i]);
    return complete(chosen);
}

long long ChristmasService::count_unassigned_with_email() {
    const auto [pol, eng] = get_or_create_christmas_tags();
    return db_.scalar<long long>(
        "SELECT COUNT(*) FROM persons p WHERE " + std::string(kOnNeitherList) + " AND " + has_email_sql(),
        {pol.id, eng.id});
}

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
    out.per_page = std::max<long long>(per_page, 1);
    out.total_pages = (out.total_count + out.per_page - 1) / out.per_page;
    out.page = std::clamp<long long>(page, 1, std::max<long long>(out.total_pages, 1));
    const long long first = (out.page - 1) * out.per_page;
    out.start_idx = first + 1;
    out.end_idx = std::min(out.page * out.per_page, out.total_count);
    std::vector<const Classified*> chosen;
    for (long long i = first; i < out.end_idx; ++i) chosen.push_back(&all[static_cast<std::size_t>(i)]);
    out.suggestions = complete(chosen);
    return out;
}

bool ChristmasService::assign_to_list(const db::Uuid& person_id, std::string_view list_type) {
    const auto [pol, eng] = get_or_create_christmas_tags();
    const bool polish = list_of(list_type) == SuggestedList::POLISH;
    if (db_.lock_rows("persons", {person_id}).empty()) return false;
    db_.lock_rows("tags", {pol.id, eng.id}, db::RowLock::key_share);
    models::PersonTag::detach(db_, person_id, polish ? eng.id : pol.id);
    models::PersonTag::attach(db_, person_id, polish ? pol.id : eng.id);
    return true;
}

bool ChristmasService::remove_from_list(const db::Uuid& person_id, std::string_view list_type) {
    const auto tag = tag_of(list_of(list_type));
    if (db_.lock_rows("persons", {person_id}).empty()) return false;
    models::PersonTag::detach(db_, person_id, tag.id);
    return true;
}

BulkAssigned ChristmasService::bulk_assign_by_confidence(SuggestionConfidence min_confidence, std::size_t batch) {
    const auto all = classify_unassigned(true);
    const auto [pol, eng] = *tags_;
    db_.commit();  // the tags, should they have been made just now
    std::vector<db::Uuid> to_polish, to_english;
    for (const auto& c : all) {
        if (confidence_rank(c.suggestion.confidence) > confidence_rank(min_confidence)) continue;
        (c.suggestion.list == SuggestedList::POLISH ? to_polish : to_english).push_back(c.id);
    }
    BulkAssigned out;
    auto assign = [&](const std::vector<db::Uuid>& ids, const models::Tag& tag, const models::Tag& other) {
        long long assigned = 0;
        db::for_each_chunk(
            std::span<const db::Uuid>(ids),
            [&](std::span<const db::Uuid> chunk) {
                const std::vector<db::Uuid> wanted(chunk.begin(), chunk.end());
                const auto present = db_.lock_rows("persons", wanted);  // persons deleted meanwhile drop out
                if (present.empty()) {
                    db_.commit();
                    return;
                }
                db_.lock_rows("tags", {pol.id, eng.id}, db::RowLock::key_share);
                db::Params del{other.id};
                db_.exec("DELETE FROM person_tags WHERE tag_id = ? AND person_id IN " + db::in_list(present, del), del);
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
    out.polish = assign(to_polish, pol, eng);
    out.english = assign(to_english, eng, pol);
    return out;
}

std::string ChristmasService::export_list_csv(std::string_view list_type) {
    const auto members = get_list_members(list_type);
    return christmas_csv(members, list_of(list_type));
}

ChristmasService get_christmas_service(db::Session& db) { return ChristmasService(db); }

}  // namespace qv::services
