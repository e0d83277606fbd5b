#include "services/duplicate_service.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "db/statements.hpp"
#include "models/duplicate_exclusion.hpp"
#include "services/person_merge.hpp"

namespace qv::services {

using models::Person;

namespace {

using Opt = std::optional<std::string>;

bool has_text(const Opt& s) { return s && !s->empty(); }

// The columns the detectors need of every person, nothing more.
// (and the title, which the list pages show beside them).
struct PersonKeys {
    db::Uuid id;
    Opt first_name, last_name, email, phone, linkedin, title;
    std::string full_name;
    db::Timestamp created_at{};
};

std::vector<PersonKeys> load_person_keys(db::Session& db) {
    const std::string sql =
        "SELECT id, first_name, last_name, full_name, email, phone, linkedin, title, created_at FROM persons";
    std::vector<PersonKeys> out;
    auto rows = db.query(sql);
    out.reserve(rows.size());
    for (const auto& r : rows)
        out.push_back({r.get<db::Uuid>(0), r.opt<std::string>(1), r.opt<std::string>(2), r.opt<std::string>(4),
                       r.opt<std::string>(5), r.opt<std::string>(6), r.opt<std::string>(7), r.get<std::string>(3),
                       r.get<db::Timestamp>(8)});
    return out;
}

// Every e-mail and phone row, by person index, in row order (created_at, id).
struct ChildRows {
    std::vector<std::vector<std::string>> emails;
    std::vector<std::vector<bool>> email_primary;
    std::vector<std::vector<std::string>> phones;
};

ChildRows load_child_rows(db::Session& db, const std::unordered_map<db::Uuid, std::size_t>& index, std::size_t count) {
    ChildRows out;
    out.emails.resize(count);
    out.email_primary.resize(count);
    out.phones.resize(count);
    for (const auto& r : db.query("SELECT person_id, email, is_primary FROM person_emails ORDER BY created_at, id")) {
        auto it = index.find(r.get<db::Uuid>(0));
        if (it == index.end()) continue;
        out.emails[it->second].push_back(r.get<std::string>(1));
        out.email_primary[it->second].push_back(r.get<bool>(2));
    }
    for (const auto& r : db.query("SELECT person_id, phone FROM person_phones ORDER BY created_at, id")) {
        auto it = index.find(r.get<db::Uuid>(0));
        if (it != index.end()) out.phones[it->second].push_back(r.get<std::string>(1));
    }
    return out;
}

// Index pairs of the stored exclusions among the loaded persons.
class PairIndex {
public:
    PairIndex(const ExcludedPairs& pairs, const std::unordered_map<db::Uuid, std::size_t>& index) {
        for (const auto& [a, b] : pairs) {
            auto ia = index.find(a), ib = index.find(b);
            if (ia != index.end() && ib != index.end()) keys_.insert(key(ia->second, ib->second));
        }
    }
    ExcludedPair predicate() const {
        return [this](std::size_t a, std::size_t b) { return !keys_.empty() && keys_.count(key(a, b)) > 0; };
    }

private:
    static std::uint64_t key(std::size_t a, std::size_t b) {
        if (a > b) std::swap(a, b);
        return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint64_t>(b);
    }
    std::unordered_set<std::uint64_t> keys_;
};

// Indices sorted by creation time, oldest first; equal times keep their order.
void sort_oldest_first(std::vector<std::size_t>& members, const std::vector<PersonKeys>& persons) {
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) { return persons[a].created_at < persons[b].created_at; });
}

models::Collections display_collections(bool organizations) {
    models::Collections c;
    c.emails = true;
    c.phones = true;
    c.organizations = organizations;
    return c;
}

// The persons of every group, loaded once with what the pages show.
struct DisplayPersons {
    std::unordered_map<db::Uuid, Person> persons;
    std::map<db::Uuid, std::vector<models::Tag>> tags;
};
DisplayPersons load_display(db::Session& db, const std::vector<db::Uuid>& ids) {
    DisplayPersons out;
    for (auto& p : Person::find_many(db, ids, display_collections(false))) out.persons.emplace(p.id, std::move(p));
    out.tags = models::Tag::for_persons(db, ids);
    return out;
}

template <class Group>
void fill_members(Group& g, const std::vector<db::Uuid>& ids, const DisplayPersons& display) {
    for (const auto& id : ids) {
        auto it = display.persons.find(id);
        if (it == display.persons.end()) continue;
        g.persons.push_back(it->second);
        if (auto t = display.tags.find(id); t != display.tags.end()) g.tags[id] = t->second;
    }
    g.count = static_cast<long long>(g.persons.size());
}

// The similar-name flags over the members' e-mail rows and organization ids.
void set_confidence(FuzzyDuplicateGroup& g, const std::vector<std::vector<std::string>>& member_orgs) {
    std::vector<std::vector<std::string>> domains;
    for (const auto& p : g.persons) {
        std::vector<std::string> own;
        for (const auto& e : p.emails)
            if (auto d = email_domain(e.email); d && !is_free_mail_domain(*d)) own.push_back(*d);
        domains.push_back(std::move(own));
    }
    g.has_shared_email_domain = any_value_shared(domains);
    g.has_shared_organization = any_value_shared(member_orgs);
    g.confidence = g.has_shared_email_domain || g.has_shared_organization ? "high" : "medium";
}

std::string first_names_reason(const std::vector<Person>& persons) {
    std::vector<std::string> names;
    for (const auto& p : persons)
        if (p.first_name) names.push_back(*p.first_name);
    return similar_name_reason(names);
}

int confidence_rank(const std::string& c) { return c == "high" ? 0 : c == "medium" ? 1 : 2; }

// --- bulk merge steps

// A fill-list field of the kept person, by name: whether it is empty, and a copy from the merged person.
struct FillField {
    std::string_view name;
    bool (*empty)(const Person&);
    void (*copy)(Person&, const Person&);
};

template <Opt Person::*M>
FillField text_field(std::string_view name) {
    return {name, [](const Person& p) { return !has_text(p.*M); },
            [](Person& to, const Person& from) { to.*M = from.*M; }};
}

const std::vector<FillField>& fill_fields() {
    static const std::vector<FillField> fields = [] {
        std::vector<FillField> f{
            text_field<&Person::first_name>("first_name"),
            text_field<&Person::last_name>("last_name"),
            text_field<&Person::title>("title"),
            text_field<&Person::phone>("phone"),
            text_field<&Person::email>("email"),
            text_field<&Person::linkedin>("linkedin"),
            text_field<&Person::twitter>("twitter"),
            text_field<&Person::website>("website"),
            text_field<&Person::crunchbase>("crunchbase"),
            text_field<&Person::angellist>("angellist"),
            text_field<&Person::profile_picture>("profile_picture"),
            {"birthday", [](const Person& p) { return !p.birthday.has_value(); },
             [](Person& to, const Person& from) { to.birthday = from.birthday; }},
            text_field<&Person::location>("location"),
            text_field<&Person::investment_type>("investment_type"),
            text_field<&Person::amount_funded>("amount_funded"),
            text_field<&Person::potential_intro_vc>("potential_intro_vc"),
        };
        return f;
    }();
    return fields;
}

void fill_empty_fields(Person& keep, const Person& merged) {
    for (const auto& f : fill_fields())
        if (f.empty(keep) && !f.empty(merged)) f.copy(keep, merged);
}

void join_notes(Person& keep, const Person& merged) {
    if (!has_text(merged.notes)) return;
    if (!has_text(keep.notes))
        keep.notes = merged.notes;
    else
        keep.notes = *keep.notes + "\n\n---\n\n" + *merged.notes;
}

void add_custom_fields(Person& keep, const Person& merged) {
    const auto& theirs = merged.custom_fields;
    if (!theirs || !theirs->is_object() || theirs->empty()) return;
    if (!keep.custom_fields || !keep.custom_fields->is_object()) keep.custom_fields = db::Json::object();
    for (const auto& [key, value] : theirs->items())
        if (!keep.custom_fields->contains(key)) (*keep.custom_fields)[key] = value;
}

// What a merge does with the merged person's rows of one table: the ids it
// deletes, the ids it re-points to the kept person as secondary rows, and the
// one it re-points as the kept person's primary row. Written with a fixed
// number of statements however many rows there are.
struct RowMoves {
    std::vector<db::Uuid> drop, move;
    std::optional<db::Uuid> primary;
    long long moved() const { return static_cast<long long>(move.size()) + (primary ? 1 : 0); }
};

// `table` is one of the child tables named in this file, never input.
long long apply_moves(db::Session& db, const std::string& table, const RowMoves& m, const db::Uuid& keep) {
    db::exec_in(db, "DELETE FROM " + table + " WHERE id IN ", {}, m.drop);
    db::exec_in(db, "UPDATE " + table + " SET person_id = ?, is_primary = ? WHERE id IN ", {keep, false}, m.move);
    if (m.primary)
        db.exec("UPDATE " + table + " SET person_id = ?, is_primary = ? WHERE id = ?", {keep, true, *m.primary});
    return m.moved();
}

// Splits the merged person's rows (`rows`: both persons' rows as id,
// person_id, is_primary and then the key columns, oldest first) by `key`: a
// row whose key the kept person has (or an earlier moved row had) is
// dropped; the others move, the first primary one staying primary while the
// kept person has no primary row. A key function may give several keys for
// one row: the row is known when any of them is.
template <class KeysFn>
RowMoves plan_moves(const std::vector<db::Row>& rows, const db::Uuid& keep, KeysFn keys_of) {
    std::unordered_set<std::string> known;
    bool primary_taken = false;
    for (const auto& r : rows) {
        if (r.get<db::Uuid>(1) != keep) continue;
        for (auto& k : keys_of(r)) known.insert(std::move(k));
        primary_taken = primary_taken || r.get<bool>(2);
    }
    RowMoves out;
    for (const auto& r : rows) {
        if (r.get<db::Uuid>(1) == keep) continue;
        bool seen = false;
        for (auto& k : keys_of(r)) seen = !known.insert(std::move(k)).second || seen;
        const auto id = r.get<db::Uuid>(0);
        if (seen) {
            out.drop.push_back(id);
        } else if (r.get<bool>(2) && !primary_taken) {
            out.primary = id;
            primary_taken = true;
        } else {
            out.move.push_back(id);
        }
    }
    return out;
}

std::vector<db::Row> both_persons_rows(db::Session& db, const std::string& table, std::string_view key_columns,
                                       const db::Uuid& merged, const db::Uuid& keep) {
    return db.query("SELECT id, person_id, is_primary, " + std::string(key_columns) + " FROM " + table +
                        " WHERE person_id IN (?, ?) ORDER BY created_at, id",
                    {keep, merged});
}

// E-mail rows: an address the kept person has is dropped, compared both in
// lower case and as the database folds it for its uniqueness rule; any other
// moves with its label, and stays primary only while the kept person has no
// primary address yet.
long long move_emails(db::Session& db, const db::Uuid& merged, const db::Uuid& keep) {
    const std::string table = "person_emails";
    const auto rows = both_persons_rows(db, table, "email, lower(email)", merged, keep);
    const auto moves = plan_moves(rows, keep, [](const db::Row& r) {
        return std::array<std::string, 2>{"u:" + core::to_lower_unicode(r.get<std::string>(3)),
                                          "d:" + r.get<std::string>(4)};
    });
    return apply_moves(db, table, moves, keep);
}

// Phone rows compared by digits and "+": a number the kept person has is
// dropped, others move with their label (primary only while the kept person
// has no primary number).
long long move_phones(db::Session& db, const db::Uuid& merged, const db::Uuid& keep) {
    const std::string table = "person_phones";
    const auto rows = both_persons_rows(db, table, "phone", merged, keep);
    const auto moves = plan_moves(rows, keep, [](const db::Row& r) {
        return std::array<std::string, 1>{merge_phone_key(r.get<std::string>(3))};
    });
    return apply_moves(db, table, moves, keep);
}

// The messages linked to the merged person are linked to the kept one (a
// link the kept person has already, same message and kind, is dropped), and
// so are its Google contacts.
void move_account_links(db::Session& db, const db::Uuid& merged, const db::Uuid& keep) {
    db.exec(
        "DELETE FROM email_person_links WHERE person_id = ? AND EXISTS (SELECT 1 FROM email_person_links k "
        "WHERE k.person_id = ? AND k.email_message_id = email_person_links.email_message_id "
        "AND k.link_type = email_person_links.link_type)",
        {merged, keep});
    db.exec("UPDATE email_person_links SET person_id = ? WHERE person_id = ?", {keep, merged});
    // Its Google contact links (one per account and contact, whoever holds it) go along.
    db.exec("UPDATE person_google_links SET person_id = ? WHERE person_id = ?", {keep, merged});
}

// Organization links: a link to an organization the kept person is linked to
// (under any kind) is dropped; the others move with their kind, role and flags.
long long move_organization_links(db::Session& db, const db::Uuid& merged, const db::Uuid& keep) {
    db.exec(
        "DELETE FROM person_organizations WHERE person_id = ? AND organization_id IN "
        "(SELECT organization_id FROM person_organizations WHERE person_id = ?)",
        {merged, keep});
    return db.exec("UPDATE person_organizations SET person_id = ? WHERE person_id = ?", {keep, merged});
}

// Tags the kept person lacks move over (their links re-pointed); the merged
// person keeps none.
long long move_tags(db::Session& db, const db::Uuid& merged, const db::Uuid& keep) {
    const auto added = db.exec(
        "UPDATE person_tags SET person_id = ? WHERE person_id = ? AND tag_id NOT IN "
        "(SELECT tag_id FROM person_tags WHERE person_id = ?)",
        {keep, merged, keep});
    db.exec("DELETE FROM person_tags WHERE person_id = ?", {merged});
    return added;
}

// Which of `persons` have the records few persons have (most have none, so
// one look over the group spares their moves): `shared` for the records
// move_shared_person_records moves, `email_links` for linked messages and
// Google contact links.
struct RareRecords {
    std::unordered_set<db::Uuid> shared, email_links;
};

RareRecords rare_records_of(db::Session& db, const std::vector<db::Uuid>& persons) {
    static constexpr std::pair<std::string_view, std::string_view> shared_owners[] = {
        {"person_relationships", "person_id"}, {"person_relationships", "related_person_id"},
        {"person_employment", "person_id"},    {"person_education", "person_id"},
        {"person_addresses", "person_id"},     {"person_websites", "person_id"},
    };
    RareRecords out;
    // Eight lists of the chunk in one statement, far below the bound-parameter limits.
    db::for_each_chunk(
        std::span<const db::Uuid>(persons),
        [&](std::span<const db::Uuid> chunk) {
            db::Params params;
            std::string sql;
            for (const auto& [table, column] : shared_owners)
                sql += "SELECT " + std::string(column) + ", 'shared' FROM " + std::string(table) + " WHERE " +
                       std::string(column) + " IN " + db::in_list(chunk, params) + " UNION ";
            sql += "SELECT person_id, 'links' FROM email_person_links WHERE person_id IN " + db::in_list(chunk, params);
            sql += " UNION SELECT person_id, 'links' FROM person_google_links WHERE person_id IN " +
                   db::in_list(chunk, params);
            for (const auto& r : db.query(sql, params))
                (r.get<std::string>(1) == "links" ? out.email_links : out.shared).insert(r.get<db::Uuid>(0));
        },
        60);
    return out;
}

// The kept person ends with exactly one primary address when it has any.
void settle_primary_email(db::Session& db, const db::Uuid& keep) {
    auto first = db.query_one(
        "SELECT id, is_primary FROM person_emails WHERE person_id = ? "
        "ORDER BY is_primary DESC, created_at, id LIMIT 1",
        {keep});
    if (first && !first->get<bool>(1))
        db.exec("UPDATE person_emails SET is_primary = ? WHERE id = ?", {true, first->get<db::Uuid>(0)});
}

}  // namespace

DuplicateService get_duplicate_service(db::Session& db) { return DuplicateService(db); }

// ---------------------------------------------------------------- detection

namespace {

// One load of the persons for both detectors, with the stored pairs.
struct Scan {
    std::vector<PersonKeys> persons;
    std::unordered_map<db::Uuid, std::size_t> index;
    ExcludedPairs excluded;
    std::optional<PairIndex> pairs;
    std::optional<ChildRows> children;  // read by the exact detector, reused for display

    Scan(db::Session& db, ExcludedPairs stored) : persons(load_person_keys(db)), excluded(std::move(stored)) {
        index.reserve(persons.size());
        for (std::size_t i = 0; i < persons.size(); ++i) index.emplace(persons[i].id, i);
        pairs.emplace(excluded, index);
    }
};

struct ExactGroupIds {
    MatchType type;
    std::string match_value, first_name, last_name, full_name;
    std::vector<db::Uuid> ids;  // oldest first
};

std::vector<ExactGroupIds> exact_groups(db::Session& db, Scan& scan) {
    const auto& persons = scan.persons;
    if (!scan.children) scan.children = load_child_rows(db, scan.index, persons.size());
    const auto& email_rows = scan.children->emails;
    const auto& phone_rows = scan.children->phones;
    std::vector<ExactKeys> keys(persons.size());
    for (std::size_t i = 0; i < persons.size(); ++i) {
        const auto& p = persons[i];
        if (p.first_name && p.last_name) {
            auto first = normalize_name(*p.first_name), last = normalize_name(*p.last_name);
            if (!first.empty() && !last.empty()) {
                keys[i].first_norm = std::move(first);
                keys[i].last_norm = std::move(last);
            }
        }
        keys[i].emails = email_keys(p.email, email_rows[i]);
        keys[i].phones = phone_keys(p.phone, phone_rows[i]);
        keys[i].linkedin = linkedin_key(p.linkedin);
    }

    std::vector<ExactGroupIds> out;
    for (auto& g : group_exact(keys, scan.pairs->predicate())) {
        sort_oldest_first(g.members, persons);
        const auto& oldest = persons[g.members.front()];
        ExactGroupIds e{g.type, {}, {}, {}, {}, {}};
        switch (g.type) {
        case MatchType::name:
            e.first_name = keys[g.members.front()].first_norm;
            e.last_name = keys[g.members.front()].last_norm;
            e.match_value = name_match_value(e.first_name, e.last_name);
            e.full_name = oldest.full_name.empty() ? e.match_value : oldest.full_name;
            break;
        case MatchType::linkedin:
            e.match_value = linkedin_match_value(g.key);
            e.full_name = oldest.full_name.empty() ? "Unknown" : oldest.full_name;
            break;
        default: e.match_value = g.key; e.full_name = oldest.full_name.empty() ? "Unknown" : oldest.full_name;
        }
        for (auto m : g.members) e.ids.push_back(persons[m].id);
        out.push_back(std::move(e));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ExactGroupIds& a, const ExactGroupIds& b) { return a.ids.size() > b.ids.size(); });
    return out;
}

struct SimilarGroupIds {
    std::string last_name;      // the seed's, as stored
    std::vector<db::Uuid> ids;  // oldest first
};

std::vector<SimilarGroupIds> similar_groups(const Scan& scan) {
    // The persons with both names set, in load order.
    std::vector<std::size_t> named;
    std::vector<SimilarNameInput> input;
    for (std::size_t i = 0; i < scan.persons.size(); ++i) {
        const auto& p = scan.persons[i];
        if (!has_text(p.first_name) || !has_text(p.last_name)) continue;
        named.push_back(i);
        input.push_back({normalize_name(*p.last_name), *p.first_name, p.full_name});
    }
    const auto pairs = scan.pairs->predicate();
    auto groups = group_similar_names(input, [&](std::size_t a, std::size_t b) { return pairs(named[a], named[b]); });
    std::vector<SimilarGroupIds> out;
    out.reserve(groups.size());
    for (auto& members : groups) {
        // The seed comes first in bucket order.
        SimilarGroupIds g{*scan.persons[named[members.front()]].last_name, {}};
        for (auto& m : members) m = named[m];
        sort_oldest_first(members, scan.persons);
        for (auto m : members) g.ids.push_back(scan.persons[m].id);
        out.push_back(std::move(g));
    }
    return out;
}

// The persons of the groups, once each, with what the list pages show: the
// columns the scan read, their e-mail and phone rows and their tags.
DisplayPersons load_display_for(db::Session& db, const Scan& scan, const std::vector<ExactGroupIds>& exact,
                                const std::vector<SimilarGroupIds>& similar) {
    std::vector<db::Uuid> all;
    for (const auto& g : exact) all.insert(all.end(), g.ids.begin(), g.ids.end());
    for (const auto& g : similar) all.insert(all.end(), g.ids.begin(), g.ids.end());
    all = db::distinct(std::move(all));
    std::vector<Person> persons;
    persons.reserve(all.size());
    for (const auto& id : all) {
        const auto& k = scan.persons[scan.index.at(id)];
        Person p;
        p.id = k.id;
        p.first_name = k.first_name;
        p.last_name = k.last_name;
        p.full_name = k.full_name;
        p.title = k.title;
        p.email = k.email;
        p.phone = k.phone;
        p.linkedin = k.linkedin;
        p.created_at = k.created_at;
        if (scan.children) {
            // The rows the exact detector read already: what the pages show of them.
            const auto i = scan.index.at(id);
            for (std::size_t e = 0; e < scan.children->emails[i].size(); ++e) {
                models::PersonEmail row;
                row.person_id = id;
                row.email = scan.children->emails[i][e];
                row.is_primary = scan.children->email_primary[i][e];
                p.emails.push_back(std::move(row));
            }
            for (const auto& number : scan.children->phones[i]) {
                models::PersonPhone row;
                row.person_id = id;
                row.phone = number;
                p.phones.push_back(std::move(row));
            }
            p.loaded.emails = p.loaded.phones = true;
        }
        persons.push_back(std::move(p));
    }
    if (!scan.children) {
        models::Collections with;
        with.emails = true;
        with.phones = true;
        Person::load(db, persons, with);
    }
    DisplayPersons out;
    for (auto& p : persons) out.persons.emplace(p.id, std::move(p));
    out.tags = models::Tag::for_persons(db, all);
    return out;
}

std::vector<DuplicateGroup> exact_views(std::vector<ExactGroupIds> groups, const DisplayPersons& display) {
    std::vector<DuplicateGroup> out;
    out.reserve(groups.size());
    for (auto& g : groups) {
        DuplicateGroup d;
        d.full_name = std::move(g.full_name);
        d.match_type = std::string(match_type_name(g.type));
        d.match_value = std::move(g.match_value);
        d.first_name = std::move(g.first_name);
        d.last_name = std::move(g.last_name);
        fill_members(d, g.ids, display);
        if (d.count >= 2) out.push_back(std::move(d));
    }
    return out;
}

std::vector<FuzzyDuplicateGroup> similar_views(db::Session& db, std::vector<SimilarGroupIds> groups,
                                               const DisplayPersons& display) {
    // The members' organizations, by id only: what the confidence needs.
    std::vector<db::Uuid> ids;
    for (const auto& g : groups) ids.insert(ids.end(), g.ids.begin(), g.ids.end());
    std::unordered_map<db::Uuid, std::vector<std::string>> orgs;
    for (const auto& r : db::select_in(db::session_query(db),
                                       "SELECT person_id, organization_id FROM person_organizations", "person_id", ids))
        if (!r.is_null(0)) orgs[r.get<db::Uuid>(0)].push_back(r.get<std::string>(1));

    std::vector<FuzzyDuplicateGroup> out;
    out.reserve(groups.size());
    for (auto& ids_of : groups) {
        FuzzyDuplicateGroup g;
        g.last_name = std::move(ids_of.last_name);
        fill_members(g, ids_of.ids, display);
        if (g.count < 2) continue;
        g.match_reason = first_names_reason(g.persons);
        std::vector<std::vector<std::string>> member_orgs;
        for (const auto& p : g.persons) member_orgs.push_back(orgs[p.id]);
        set_confidence(g, member_orgs);
        out.push_back(std::move(g));
    }
    std::stable_sort(out.begin(), out.end(), [](const FuzzyDuplicateGroup& a, const FuzzyDuplicateGroup& b) {
        const int ra = confidence_rank(a.confidence), rb = confidence_rank(b.confidence);
        if (ra != rb) return ra < rb;
        return a.count > b.count;
    });
    return out;
}

}  // namespace

std::vector<DuplicateGroup> DuplicateService::find_duplicates() {
    Scan scan(db_, get_excluded_pairs());
    auto groups = exact_groups(db_, scan);
    const auto display = load_display_for(db_, scan, groups, {});
    return exact_views(std::move(groups), display);
}

std::vector<FuzzyDuplicateGroup> DuplicateService::find_fuzzy_duplicates() {
    Scan scan(db_, get_excluded_pairs());
    auto groups = similar_groups(scan);
    const auto display = load_display_for(db_, scan, {}, groups);
    return similar_views(db_, std::move(groups), display);
}

DuplicateService::GroupIds DuplicateService::detect_group_ids(bool exact, bool similar) {
    Scan scan(db_, get_excluded_pairs());
    GroupIds out;
    if (exact)
        for (auto& g : exact_groups(db_, scan)) out.exact.push_back(std::move(g.ids));
    if (similar)
        for (auto& g : similar_groups(scan)) out.similar.push_back(std::move(g.ids));
    return out;
}

DuplicateService::AllGroups DuplicateService::find_all_duplicates() {
    Scan scan(db_, get_excluded_pairs());
    auto exact = exact_groups(db_, scan);
    auto similar = similar_groups(scan);
    const auto display = load_display_for(db_, scan, exact, similar);
    return {exact_views(std::move(exact), display), similar_views(db_, std::move(similar), display)};
}

std::optional<DuplicateGroup> DuplicateService::get_duplicate_group(const std::string& full_name) {
    std::vector<db::Uuid> ids;
    for (const auto& r : db_.query("SELECT id FROM persons WHERE full_name = ? ORDER BY created_at, id", {full_name}))
        ids.push_back(r.get<db::Uuid>(0));
    if (ids.size() < 2) return std::nullopt;
    DuplicateGroup g;
    g.full_name = full_name;
    fill_members(g, ids, load_display(db_, ids));
    if (g.count < 2) return std::nullopt;
    return g;
}

std::optional<FuzzyDuplicateGroup> DuplicateService::get_fuzzy_duplicate_group(
    const std::vector<db::Uuid>& person_ids) {
    const auto unique = db::distinct(person_ids);
    std::vector<Person> found = Person::find_many(db_, unique, display_collections(true));
    if (found.size() < 2) return std::nullopt;
    std::stable_sort(found.begin(), found.end(),
                     [](const Person& a, const Person& b) { return a.created_at < b.created_at; });
    FuzzyDuplicateGroup g;
    g.persons = std::move(found);
    g.count = static_cast<long long>(g.persons.size());
    std::vector<db::Uuid> ids;
    for (const auto& p : g.persons) ids.push_back(p.id);
    g.tags = models::Tag::for_persons(db_, ids);
    g.match_reason = first_names_reason(g.persons);
    g.last_name = g.persons.front().last_name.value_or("");
    std::vector<std::vector<std::string>> member_orgs;
    for (const auto& p : g.persons) {
        std::vector<std::string> linked;
        for (const auto& o : p.organizations) linked.push_back(o.organization_id.str());
        member_orgs.push_back(std::move(linked));
    }
    set_confidence(g, member_orgs);
    return g;
}

// ---------------------------------------------------------------- exclusions

ExcludedPairs DuplicateService::get_excluded_pairs() {
    ExcludedPairs out;
    for (const auto& r : db_.query("SELECT person1_id, person2_id FROM duplicate_exclusions"))
        out.emplace(r.get<db::Uuid>(0), r.get<db::Uuid>(1));
    return out;
}

bool DuplicateService::is_pair_excluded(const db::Uuid& id1, const db::Uuid& id2, const ExcludedPairs& excluded) {
    return excluded.count(models::DuplicateExclusion::make_ordered_pair(id1, id2)) > 0;
}

long long DuplicateService::exclude_duplicates(const std::vector<db::Uuid>& person_ids) {
    auto ids = db::distinct(person_ids);
    if (ids.size() < 2) return 0;
    // The persons may not go away while their pairs are written; those gone already are passed over.
    const auto found = db_.lock_rows("persons", ids, db::RowLock::key_share);
    const std::unordered_set<db::Uuid> present(found.begin(), found.end());
    std::erase_if(ids, [&](const db::Uuid& id) { return !present.count(id); });
    long long added = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (std::size_t j = i + 1; j < ids.size(); ++j) {
            const auto [a, b] = models::DuplicateExclusion::make_ordered_pair(ids[i], ids[j]);
            added += db_.exec(
                "INSERT INTO duplicate_exclusions (id, person1_id, person2_id, created_at) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (person1_id, person2_id) DO NOTHING",
                {db::Uuid::new_v4(), a, b, db::next_timestamp()});
        }
    }
    db_.commit();
    return added;
}

long long DuplicateService::get_exclusion_count() {
    return db_.scalar<long long>("SELECT COUNT(*) FROM duplicate_exclusions");
}

std::vector<ExclusionDetails> DuplicateService::get_exclusions_with_details() {
    std::vector<models::DuplicateExclusion> rows;
    for (const auto& r :
         db_.query(std::string(models::DuplicateExclusion::select_sql) + " ORDER BY t.created_at DESC, t.id DESC"))
        rows.push_back(models::DuplicateExclusion::from_row(r));
    std::vector<db::Uuid> ids;
    for (const auto& e : rows) {
        ids.push_back(e.person1_id);
        ids.push_back(e.person2_id);
    }
    std::unordered_map<db::Uuid, std::pair<std::string, Opt>> people;
    for (const auto& r :
         db::select_in(db::session_query(db_), "SELECT id, full_name, title FROM persons", "id", db::distinct(ids)))
        people.emplace(r.get<db::Uuid>(0), std::pair{r.get<std::string>(1), r.opt<std::string>(2)});

    std::vector<ExclusionDetails> out;
    out.reserve(rows.size());
    for (const auto& e : rows) {
        ExclusionDetails d;
        d.id = e.id;
        d.person1_id = e.person1_id;
        d.person2_id = e.person2_id;
        d.created_at = e.created_at;
        auto describe = [&](const db::Uuid& id, std::string& name, Opt& title, bool& exists) {
            auto it = people.find(id);
            exists = it != people.end();
            name = exists ? it->second.first : "(Deleted)";
            title = exists ? it->second.second : std::nullopt;
        };
        describe(e.person1_id, d.person1_name, d.person1_title, d.person1_exists);
        describe(e.person2_id, d.person2_name, d.person2_title, d.person2_exists);
        out.push_back(std::move(d));
    }
    return out;
}

bool DuplicateService::remove_exclusion_by_id(const db::Uuid& exclusion_id) {
    if (!db::delete_by_id(db_, models::duplicate_exclusions_table, exclusion_id)) return false;
    db_.commit();
    return true;
}

// ---------------------------------------------------------------- bulk merge

namespace {

// For the run of a merge-all on SQLite: a larger page cache on this session's
// connection, and the write-ahead log copied into the file once at the end
// instead of after every group's commit (pages that thousands of merges
// rewrite are then written to the file once). Both settings go back to
// SQLite's defaults afterwards, and the pooled connection gives the memory back.
class BulkWriteSettings {
public:
    explicit BulkWriteSettings(db::Session& db) : db_(db), on_(db.backend() == db::Backend::sqlite) {
        if (!on_) return;
        db_.exec("PRAGMA cache_size = -65536");
        db_.exec("PRAGMA wal_autocheckpoint = 0");
    }
    ~BulkWriteSettings() {
        if (!on_) return;
        try {
            db_.exec("PRAGMA wal_autocheckpoint = 1000");
            db_.exec("PRAGMA cache_size = -2000");
            db_.query("PRAGMA wal_checkpoint(PASSIVE)");
        } catch (const std::exception&) {}
    }
    BulkWriteSettings(const BulkWriteSettings&) = delete;
    BulkWriteSettings& operator=(const BulkWriteSettings&) = delete;

private:
    db::Session& db_;
    bool on_;
};

}  // namespace

MergeResult DuplicateService::merge_persons(const db::Uuid& keep_id, const std::vector<db::Uuid>& merge_ids) {
    std::vector<db::Uuid> sources;
    for (const auto& id : db::distinct(merge_ids))
        if (id != keep_id) sources.push_back(id);
    const auto found = lock_for_merge(db_, sources, keep_id);
    auto keep = found.count(keep_id) ? Person::find(db_, keep_id) : std::nullopt;
    if (!keep) throw core::NotFound("Person " + keep_id.str() + " not found");

    MergeResult result;
    result.kept_person_id = keep_id;
    result.merged_person_ids = merge_ids;
    const Person before = *keep;

    std::vector<db::Uuid> present;
    for (const auto& id : sources)
        if (found.count(id)) present.push_back(id);
    std::unordered_map<db::Uuid, Person> merged_persons;
    for (auto& p : Person::find_many(db_, present)) merged_persons.emplace(p.id, std::move(p));
    const auto rare = rare_records_of(db_, present);

    std::vector<db::Uuid> merged_ids;  // in the order given
    for (const auto& id : present) {
        auto it = merged_persons.find(id);
        if (it == merged_persons.end()) continue;
        const Person& merged = it->second;
        if (merged_ids.empty()) keep_own_primary_email(db_, *keep);
        fill_empty_fields(*keep, merged);
        join_notes(*keep, merged);
        add_custom_fields(*keep, merged);
        if (merged.contacted) keep->contacted = true;
        if (has_text(merged.google_resource_name) && !has_text(keep->google_resource_name)) {
            keep->google_resource_name = merged.google_resource_name;
            keep->google_etag = merged.google_etag;
            keep->google_synced_at = merged.google_synced_at;
        }

        result.emails_transferred += move_emails(db_, id, keep_id);
        result.phones_transferred += move_phones(db_, id, keep_id);
        result.orgs_transferred += move_organization_links(db_, id, keep_id);
        result.tags_transferred += move_tags(db_, id, keep_id);
        if (rare.email_links.count(id)) move_account_links(db_, id, keep_id);
        // What the person pages' merge moves as well: relationships, employment,
        // education, addresses and websites belong to the kept person before the
        // merged one is deleted.
        if (rare.shared.count(id)) move_shared_person_records(db_, id, keep_id);
        merged_ids.push_back(id);
    }
    // Interactions move and the merged persons go in one statement each for
    // the whole group (their other rows above are the kept person's by now).
    result.interactions_transferred =
        db::exec_in(db_, "UPDATE interactions SET person_id = ? WHERE person_id IN ", {keep_id}, merged_ids);
    db::exec_in(db_, "DELETE FROM persons WHERE id IN ", {}, merged_ids);
    result.persons_merged = static_cast<long long>(merged_ids.size());
    // Written once, and only when a field changed: every write of the row also
    // re-indexes it for the person search.
    if (!models::persons_table.differences(before, *keep).empty()) keep->update(db_);
    settle_primary_email(db_, keep_id);
    db_.commit();
    return result;
}

MergeAllResult DuplicateService::merge_all() {
    MergeAllResult total;
    // Thousands of merges visit and rewrite pages all over the file.
    BulkWriteSettings settings(db_);
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    const auto groups = detect_group_ids(true, false).exact;
    spdlog::info("Merge all: {} duplicate groups found in {:.1f} s", groups.size(), seconds());
    std::size_t done = 0;
    for (const auto& ids : groups) {
        if (++done % 500 == 0)
            spdlog::info("Merge all: {} of {} groups after {:.1f} s", done, groups.size(), seconds());
        if (ids.size() < 2) continue;
        const std::vector<db::Uuid> merge_ids(ids.begin() + 1, ids.end());
        MergeResult r;
        try {
            r = merge_persons(ids.front(), merge_ids);
        } catch (const core::NotFound&) {
            // The oldest member went away since the groups were found: the
            // others stay as they are, the next group goes on.
            db_.rollback();
            continue;
        }
        if (r.persons_merged == 0) continue;
        ++total.groups_merged;
        total.total_persons_merged += r.persons_merged;
        total.emails_transferred += r.emails_transferred;
        total.phones_transferred += r.phones_transferred;
        total.orgs_transferred += r.orgs_transferred;
        total.tags_transferred += r.tags_transferred;
        total.interactions_transferred += r.interactions_transferred;
    }
    spdlog::info("Merge all: {} groups and {} persons merged in {:.1f} s", total.groups_merged,
                 total.total_persons_merged, seconds());
    return total;
}

// ---------------------------------------------------------------- picks

MergePicks read_field_picks(const std::vector<Person>& members,
                            const std::function<std::optional<std::string>(std::string_view)>& raw) {
    MergePicks picks;
    for (const auto& [form_field, field] : MERGE_PAGE_PICKS) {
        const auto value = raw(form_field);
        if (!value) continue;
        if (value->empty()) {
            picks.fields.emplace_back(std::string(field), std::nullopt);
            continue;
        }
        const auto id = db::Uuid::parse(core::trim(*value));
        if (!id) continue;
        auto member = std::find_if(members.begin(), members.end(), [&](const Person& p) { return p.id == *id; });
        if (member == members.end() || models::persons_table.at(field).is_null(*member)) continue;
        picks.fields.emplace_back(std::string(field), *member);
    }
    return picks;
}

std::optional<MergePicks::Name> read_name_pick(const FuzzyDuplicateGroup& group, const std::vector<db::Uuid>& selected,
                                               const db::Uuid& keep_id,
                                               const std::optional<std::string>& field_full_name) {
    if (!field_full_name) return std::nullopt;
    const auto is_selected = [&](const db::Uuid& id) {
        return std::find(selected.begin(), selected.end(), id) != selected.end();
    };
    if (*field_full_name == "combine") {
        std::vector<std::optional<std::string>> firsts;
        for (const auto& p : group.persons)
            if (is_selected(p.id)) firsts.push_back(p.first_name);
        const auto combined = combine_first_names(firsts);
        if (!combined) return std::nullopt;
        auto kept =
            std::find_if(group.persons.begin(), group.persons.end(), [&](const Person& p) { return p.id == keep_id; });
        const std::string last = kept != group.persons.end() ? kept->last_name.value_or("") : group.last_name;
        MergePicks::Name name;
        name.first_name.emplace(combined->first_name);
        name.full_name = last.empty() ? combined->first_name : combined->first_name + " " + last;
        if (combined->nickname) name.nickname.emplace(*combined->nickname);
        return name;
    }
    const auto id = db::Uuid::parse(core::trim(*field_full_name));
    if (!id) return std::nullopt;
    for (const auto& p : group.persons)
        if (p.id == *id) {
            MergePicks::Name name;
            name.full_name = p.full_name;
            name.first_name.emplace(p.first_name);  // null values included
            name.last_name.emplace(p.last_name);
            return name;
        }
    return std::nullopt;
}

void DuplicateService::apply_picks(const db::Uuid& keep_id, const MergePicks& picks) {
    if (picks.empty()) return;
    db_.lock_rows("persons", {keep_id});
    auto keep = Person::find(db_, keep_id);
    if (!keep) throw core::NotFound("Person " + keep_id.str() + " not found");
    if (picks.name) {
        keep->full_name = picks.name->full_name;
        if (picks.name->first_name) keep->first_name = *picks.name->first_name;
        if (picks.name->last_name) keep->last_name = *picks.name->last_name;
        if (picks.name->nickname) keep->nickname = *picks.name->nickname;
    }
    for (const auto& [field, from] : picks.fields) {
        const auto& f = models::persons_table.at(field);
        if (from)
            f.copy(*keep, *from);
        else
            f.set_null(*keep);
    }
    keep->update(db_);
    db_.commit();
}

}  // namespace qv::services
