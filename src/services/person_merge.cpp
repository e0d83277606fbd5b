/*
 * Folds one person into another and, separately, looks for persons who may be the same as a given
 * one. A merge locks the rows, reads both persons, edits the target in memory while its child rows
 * are rewritten by SQL, then writes the target and removes the source last. Each kind of child row
 * has its own comparison key, which decides whether a source row moves or is dropped as a
 * duplicate. The duplicate finder runs from strong evidence to weak and shares one list of seen
 * ids between its steps, so a person is reported once, under the first reason found. Nothing here
 * commits; that is left to the caller.
 */
#include "services/person_merge.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/statements.hpp"
#include "models/tag.hpp"

namespace qv::services {

using models::Person;

namespace {

// Folds A to Z alone and leaves other bytes as they are, so UTF-8 text stays intact but accented
// capitals keep their case. The results serve as comparison keys and are not stored.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The comparison key of a phone number: "+49 30-12" and "(49) 3012" both give "493012", while
// "0049 3012" gives a different key.
std::string digits(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// Letter case and trailing slashes do not distinguish two websites: "Example/Path//" and
// "example/path" share a key. The stored url is not changed.
std::string website_key(std::string_view url) {
    auto key = lower(url);
    while (!key.empty() && key.back() == '/') key.pop_back();
    return key;
}

// Works in a single pass over the input, so the ampersands it writes itself are not escaped again:
// "A&B" becomes "A&amp;B".
std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out += c;
        }
    }
    return out;
}

// Absent and empty text count as the same thing throughout the merge and the finder.
bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

// The notes are HTML and a name is plain text, so the name is escaped before it goes between the
// tags.
std::string merge_banner(std::string_view name) {
    return "<p><br></p><p><strong>--- Merged from " + html_escape(name) + " ---</strong></p>";
}
std::string combine_banner(std::string_view name) {
    return "<p><br></p><p><strong>--- From " + html_escape(name) + " ---</strong></p>";
}

// The notes without picks: the source's notes are appended under the merge banner.
void append_source_notes(Person& target, const Person& source) {
    // Without source notes there is nothing to announce, so the target gets no banner either.
    if (!has_text(source.notes)) return;
    if (!has_text(target.notes))
        target.notes = source.notes;
    else
        target.notes = *target.notes + merge_banner(source.full_name) + *source.notes;
}

// Each pick names the person whose value the field takes: the source's is copied, the target's own
// stays, and a third person's is fetched. A third person who no longer exists leaves the target's
// value in place. Changes are made in memory and reach the database with the update at the end of
// merge_persons.
void apply_picks(db::Session& db, Person& target, const Person& source, const FieldSelections& picks,
                 bool combine_notes) {
    // Third persons named by picks, looked up once each (nullopt: gone).
    std::unordered_map<db::Uuid, std::optional<Person>> others;
    // Copies one field through its entry in the persons table description. A pick that names the
    // target matches neither branch and so changes nothing.
    auto pick = [&](std::string_view field, const db::Uuid& from) {
        const auto& f = models::persons_table.at(field);
        auto copy = [&f](Person& to, const Person& other) { f.copy(to, other); };
        if (from == source.id) {
            copy(target, source);
        } else if (from != target.id) {
            // The lookup result is kept even when it is empty, so several fields picked from the
            // same missing person cost one query.
            auto it = others.find(from);
            if (it == others.end()) it = others.emplace(from, Person::find(db, from)).first;
            if (it->second) copy(target, *it->second);
        }
    };
    // Walks the allowed fields rather than the picks, so a pick with a name outside the list is
    // ignored. The notes are held back because combine_notes takes precedence over a pick for
    // them.
    for (const auto& field : PICKABLE_FIELDS)
        if (field.name != "notes")
            if (auto it = picks.find(field.name); it != picks.end()) pick(field.name, it->second);

    // Here the banner is written as soon as either side has notes: an empty target and a source
    // "B" give the banner followed by "B", and a target "A" with an empty source gives "A"
    // followed by the banner.
    if (combine_notes) {
        if (!has_text(target.notes) && !has_text(source.notes)) return;
        std::string joined = has_text(target.notes) ? *target.notes : std::string();
        joined += combine_banner(source.full_name);
        if (has_text(source.notes)) joined += *source.notes;
        target.notes = std::move(joined);
    } else if (auto it = picks.find("notes"); it != picks.end()) {
        // Picking the target's notes keeps them alone; the source's are then not appended and go
        // with the source.
        pick("notes", it->second);
    } else {
        // Picks that say nothing about the notes keep both: the source's are
        // appended as in a merge without picks rather than lost.
        append_source_notes(target, source);
    }
}

// Table and column names are pasted into the SQL, so they must be fixed text from the code; the
// owner id alone is bound. Callers rely on the order, oldest first with the id breaking ties, when
// they keep the first of several equal rows.
std::vector<db::Row> rows_of(db::Session& db, std::string_view table, std::string_view columns,
                             std::string_view owner_column, const db::Uuid& owner) {
    return db.query("SELECT " + std::string(columns) + " FROM " + std::string(table) + " WHERE " +
                        std::string(owner_column) + " = ? ORDER BY created_at, id",
                    {owner});
}

void delete_row(db::Session& db, std::string_view table, const db::Uuid& id) {
    db.exec("DELETE FROM " + std::string(table) + " WHERE id = ?", {id});
}

// Changes the owner and nothing else. Tables with a primary flag need their own UPDATE, which
// clears the flag as the row moves.
void repoint(db::Session& db, std::string_view table, const db::Uuid& id, const db::Uuid& target) {
    db.exec("UPDATE " + std::string(table) + " SET person_id = ? WHERE id = ?", {target, id});
}

// Deletes the rows of `ids` and re-points the others of `move` to `target`
// through `column`, a fixed number of statements for any number of rows.
void drop_and_repoint(db::Session& db, std::string_view table, std::string_view column,
                      const std::vector<db::Uuid>& drop, const std::vector<db::Uuid>& move, const db::Uuid& target) {
    const std::string t(table);
    db::exec_in(db, "DELETE FROM " + t + " WHERE id IN ", {}, drop);
    // The target fills the placeholder in SET, which comes before the ids in the statement, so it
    // has to be first among the parameters.
    db::exec_in(db, "UPDATE " + t + " SET " + std::string(column) + " = ? WHERE id IN ", {target}, move);
}

// Moves the rows of `table` whose key the target lacks and deletes the others.
// `key` turns a row (read with `columns`, the id first) into its comparison key.
template <class Key>
void move_rows(db::Session& db, std::string_view table, std::string_view columns, const db::Uuid& source,
               const db::Uuid& target, const std::function<Key(const db::Row&)>& key) {
    // The set holds the target's keys and does not grow while the source is walked. Two source
    // rows with the same key, unknown to the target, therefore both move.
    std::set<Key> target_keys;
    for (const auto& r : rows_of(db, table, columns, "person_id", target)) target_keys.insert(key(r));
    std::vector<db::Uuid> drop, move;
    for (const auto& r : rows_of(db, table, columns, "person_id", source))
        (target_keys.contains(key(r)) ? drop : move).push_back(r.get<db::Uuid>(0));
    drop_and_repoint(db, table, "person_id", drop, move, target);
}

using Opt = std::optional<std::string>;

// Source rows are moved or, when the target has the address, deleted; addresses found only in the
// source's legacy text become new rows. The counter covers both moved and newly written addresses.
void move_emails(db::Session& db, const Person& source, const Person& target, MergeStats& stats) {
    // Has to come first: once a source row has arrived, a target known only by legacy text would
    // no longer look like one without rows.
    keep_own_primary_email(db, target);
    // The target's addresses, its rows compared by the database's own case
    // folding (the rule its unique index enforces), its legacy parts by these keys.
    std::set<std::string> keys;
    for (const auto& part : models::legacy_email_addresses(target.email)) keys.insert(lower(part));
    // Asking also records the address. A second source row that differs only in ASCII letter case
    // is then reported as known, even if the first was just moved. The database is queried only
    // for keys not met before.
    auto known = [&](const std::string& address) {
        return !keys.insert(lower(address)).second || models::PersonEmail::has_address(db, target.id, address);
    };

    for (const auto& r : rows_of(db, "person_emails", "id, email", "person_id", source.id)) {
        auto id = r.get<db::Uuid>(0);
        if (known(r.get<std::string>(1))) {
            delete_row(db, "person_emails", id);
            continue;
        }
        // The flag is cleared on arrival so that the target's own primary address remains the
        // primary one.
        db.exec("UPDATE person_emails SET person_id = ?, is_primary = ? WHERE id = ?", {target.id, false, id});
        ++stats.emails_transferred;
    }
    // Runs after the rows, whose keys are recorded by now, so a legacy part that repeats one of
    // the source's rows is not inserted a second time.
    for (const auto& part : models::legacy_email_addresses(source.email)) {
        if (known(part)) continue;
        models::PersonEmail row;
        row.person_id = target.id;
        row.email = part;
        row.label = core::EmailLabel::other;
        row.is_primary = false;
        row.insert(db);
        ++stats.emails_transferred;
    }
}

// Unlike in move_rows, the key set grows as the source is walked: of two source phones with equal
// digits the older moves and the newer is deleted. Moved phones lose their primary flag.
void move_phones(db::Session& db, const Person& source, const Person& target, MergeStats& stats) {
    std::set<std::string> keys;
    for (const auto& r : rows_of(db, "person_phones", "phone", "person_id", target.id))
        keys.insert(digits(r.get<std::string>(0)));
    for (const auto& r : rows_of(db, "person_phones", "id, phone", "person_id", source.id)) {
        auto id = r.get<db::Uuid>(0);
        if (!keys.insert(digits(r.get<std::string>(1))).second) {
            delete_row(db, "person_phones", id);
            continue;
        }
        db.exec("UPDATE person_phones SET person_id = ?, is_primary = ? WHERE id = ?", {target.id, false, id});
        ++stats.phones_transferred;
    }
}

// Tag links are not re-pointed. Missing ones are attached to the target afresh, in the order the
// source got them, and all of the source's links are deleted afterwards.
void move_tags(db::Session& db, const Person& source, const Person& target, MergeStats& stats) {
    std::set<db::Uuid> target_tags;
    for (const auto& r : db.query("SELECT tag_id FROM person_tags WHERE person_id = ?", {target.id}))
        target_tags.insert(r.get<db::Uuid>(0));
    for (const auto& r :
         db.query("SELECT tag_id FROM person_tags WHERE person_id = ? ORDER BY created_at, id", {source.id})) {
        auto tag = r.get<db::Uuid>(0);
        // A tag is counted only if attach reports that it added the pair, so tags both persons had
        // do not raise the number.
        if (!target_tags.contains(tag) && models::PersonTag::attach(db, target.id, tag)) ++stats.tags_transferred;
    }
    db.exec("DELETE FROM person_tags WHERE person_id = ?", {source.id});
}

// A link is a duplicate only if organization and relationship both match. If the target has (A,
// "x") and the source (A, "x") and (A, "y"), the first is deleted and the second moves.
void move_organization_links(db::Session& db, const Person& source, const Person& target, MergeStats& stats) {
    using Key = std::pair<db::Uuid, std::string>;
    std::set<Key> keys;
    for (const auto& r : rows_of(db, "person_organizations", "organization_id, relationship", "person_id", target.id))
        keys.emplace(r.get<db::Uuid>(0), r.get<std::string>(1));
    for (const auto& r :
         rows_of(db, "person_organizations", "id, organization_id, relationship", "person_id", source.id)) {
        auto id = r.get<db::Uuid>(0);
        if (keys.contains(Key{r.get<db::Uuid>(1), r.get<std::string>(2)})) {
            delete_row(db, "person_organizations", id);
        } else {
            repoint(db, "person_organizations", id, target.id);
            ++stats.organizations_transferred;
        }
    }
}

// A relationship row's far end and kind; the kind may be unset.
using RelationshipKey = std::pair<db::Uuid, std::optional<db::Uuid>>;

// A person can stand at either end of a relationship, so the work is done twice: first for rows
// that start at the source, then for rows that point to it.
void move_relationships(db::Session& db, const db::Uuid& source, const db::Uuid& target) {
    std::set<RelationshipKey> outgoing, incoming;
    for (const auto& r : db.query("SELECT related_person_id, relationship_type_id FROM person_relationships "
                                  "WHERE person_id = ?",
                                  {target}))
        outgoing.emplace(r.get<db::Uuid>(0), r.opt<db::Uuid>(1));
    for (const auto& r : db.query("SELECT person_id, relationship_type_id FROM person_relationships "
                                  "WHERE related_person_id = ?",
                                  {target}))
        incoming.emplace(r.get<db::Uuid>(0), r.opt<db::Uuid>(1));

    std::vector<db::Uuid> drop, move;
    for (const auto& r :
         rows_of(db, "person_relationships", "id, related_person_id, relationship_type_id", "person_id", source)) {
        auto other = r.get<db::Uuid>(1);
        // A row between source and target would end up linking the target to itself, so it is
        // dropped whatever its kind. Otherwise far end and kind must both match; an unset kind
        // equals only another unset kind.
        const bool known = other == target || outgoing.contains({other, r.opt<db::Uuid>(2)});
        (known ? drop : move).push_back(r.get<db::Uuid>(0));
    }
    // Must be written before the second pass reads. A row from the source to itself would leave
    // this pass as target to source, which the second pass then recognizes and drops.
    drop_and_repoint(db, "person_relationships", "person_id", drop, move, target);
    drop.clear();
    move.clear();
    for (const auto& r :
         rows_of(db, "person_relationships", "id, person_id, relationship_type_id", "related_person_id", source)) {
        auto other = r.get<db::Uuid>(1);
        const bool known = other == target || incoming.contains({other, r.opt<db::Uuid>(2)});
        (known ? drop : move).push_back(r.get<db::Uuid>(0));
    }
    drop_and_repoint(db, "person_relationships", "related_person_id", drop, move, target);
}

// A person keeps one address per type: a source address of a type the target
// already has is dropped, the target's kept.
void move_addresses(db::Session& db, const db::Uuid& source, const db::Uuid& target) {
    const std::string_view columns = "id, address_type, street, city, country";
    // Street, city and country are compared exactly as stored, and an absent part equals another
    // absent part.
    std::set<std::tuple<Opt, Opt, Opt>> places;
    std::set<std::string> types;
    for (const auto& r : rows_of(db, "person_addresses", columns, "person_id", target)) {
        types.insert(r.get<std::string>(1));
        places.emplace(r.opt<std::string>(2), r.opt<std::string>(3), r.opt<std::string>(4));
    }
    std::vector<db::Uuid> drop, move;
    for (const auto& r : rows_of(db, "person_addresses", columns, "person_id", source)) {
        bool same_place = places.contains({r.opt<std::string>(2), r.opt<std::string>(3), r.opt<std::string>(4)});
        // A type is claimed only by an address that is not dropped for its place. Say the target
        // has "home" in Paris, and the source has "work" at that same place and "work" in Rome:
        // the first is dropped without claiming "work", so the Rome address still moves.
        const bool known = same_place || !types.insert(r.get<std::string>(1)).second;
        (known ? drop : move).push_back(r.get<db::Uuid>(0));
    }
    drop_and_repoint(db, "person_addresses", "person_id", drop, move, target);
}

}  // namespace

// The target's own address stays the one that stands for it: a target known
// only by its legacy text gets that text as rows first (the first one
// primary), and a target whose rows carry no flag has its oldest one flagged,
// before any source address arrives.
void keep_own_primary_email(db::Session& db, const Person& target) {
    auto own = rows_of(db, "person_emails", "id, is_primary", "person_id", target.id);
    if (own.empty()) {
        models::add_legacy_email_rows(db, target.id, target.email);
        return;
    }
    for (const auto& r : own)
        if (r.get<bool>(1)) return;
    // The list is not empty here and is sorted by creation, so its front is the oldest row.
    db.exec("UPDATE person_emails SET is_primary = ? WHERE id = ?", {true, own.front().get<db::Uuid>(0)});
}

// Handles the records that need nothing but the two ids. It works on rows alone and reports no
// counts, so these moves do not appear in MergeStats.
void move_shared_person_records(db::Session& db, const db::Uuid& source_id, const db::Uuid& target_id) {
    move_relationships(db, source_id, target_id);

    using EmploymentKey = std::tuple<std::optional<db::Uuid>, Opt, Opt>;
    move_rows<EmploymentKey>(db, "person_employment", "id, organization_id, organization_name, title", source_id,
                             target_id, [](const db::Row& r) {
                                 // The organization by link, or by name when it is not linked.
                                 auto org = r.opt<db::Uuid>(1);
                                 // For a linked organization the typed name is left out of the
                                 // key, so two rows with the same link and title match even if
                                 // their names differ. A linked row and an unlinked one do not
                                 // match, even with the same name.
                                 return EmploymentKey{org, org ? Opt{} : r.opt<std::string>(2), r.opt<std::string>(3)};
                             });
    using EducationKey = std::tuple<std::string, Opt, Opt>;
    move_rows<EducationKey>(
        db, "person_education", "id, school_name, degree_type, field_of_study", source_id, target_id,
        [](const db::Row& r) {
            // Degree and field may be absent, and absent equals absent: two rows with the same
            // school and neither value count as one.
            return EducationKey{r.get<std::string>(1), r.opt<std::string>(2), r.opt<std::string>(3)};
        });
    move_addresses(db, source_id, target_id);
    move_rows<std::string>(db, "person_websites", "id, url", source_id, target_id,
                           [](const db::Row& r) { return website_key(r.get<std::string>(1)); });
}

db::Json MergeStats::to_json() const {
    return {{"emails_transferred", emails_transferred},
            {"phones_transferred", phones_transferred},
            {"interactions_transferred", interactions_transferred},
            {"tags_transferred", tags_transferred},
            {"organizations_transferred", organizations_transferred},
            {"pending_contacts_updated", pending_contacts_updated},
            {"source_name", source_name},
            {"target_name", target_name}};
}

// Returns the ids that were found and locked; an id missing from the set had no row to lock.
std::set<db::Uuid> lock_for_merge(db::Session& db, const std::vector<db::Uuid>& source_ids, const db::Uuid& target_id) {
    // The persons at the far end of the sources' relationships are locked too:
    // the merge rewrites rows they share, and a merge of one of them running
    // at the same time must wait for this one as a whole rather than meet it
    // row by row.
    std::vector<db::Uuid> ids(source_ids);
    ids.push_back(target_id);
    for (const auto& r :
         db::select_in(db, "SELECT related_person_id FROM person_relationships", "person_id", source_ids))
        ids.push_back(r.get<db::Uuid>(0));
    for (const auto& r :
         db::select_in(db, "SELECT person_id FROM person_relationships", "related_person_id", source_ids))
        ids.push_back(r.get<db::Uuid>(0));
    // The same person may be related in both directions or to several sources, so repeated ids are
    // removed before the single locking call.
    auto found = db.lock_rows("persons", db::distinct(std::move(ids)));
    return {found.begin(), found.end()};
}

// Throws before changing anything if both ids are equal or either person is missing. After that
// the order matters: picks, child rows, remaining fields, the target's update and the source's
// removal.
MergeStats merge_persons(db::Session& db, const db::Uuid& source_id, const db::Uuid& target_id,
                         const std::optional<FieldSelections>& field_selections, bool combine_notes) {
    if (source_id == target_id) throw SamePersonError();
    // Locking comes before reading, so that the persons used below are read under the lock. The
    // returned set is not needed, because the lookups that follow report a missing person by role.
    lock_for_merge(db, {source_id}, target_id);
    auto source = Person::find(db, source_id);
    if (!source) throw PersonNotFoundError("Source person not found: " + source_id.str());
    auto target = Person::find(db, target_id);
    if (!target) throw PersonNotFoundError("Target person not found: " + target_id.str());

    MergeStats stats;
    stats.source_name = source->full_name;
    stats.target_name = target->full_name;

    // An empty selection counts as none: the notes are then appended in the plain way and
    // combine_notes has no effect.
    const bool picks = field_selections && !field_selections->empty();
    // Applied before the child rows move, since move_emails reads the target's legacy address text
    // as it stands at that point.
    if (picks) apply_picks(db, *target, *source, *field_selections, combine_notes);

    move_emails(db, *source, *target, stats);
    move_phones(db, *source, *target, stats);
    // Interactions have no notion of a duplicate here; each one changes owner, and the number of
    // rows changed is the count.
    stats.interactions_transferred =
        db.exec("UPDATE interactions SET person_id = ? WHERE person_id = ?", {target_id, source_id});
    move_tags(db, *source, *target, stats);
    move_organization_links(db, *source, *target, stats);
    stats.pending_contacts_updated = db.exec(
        "UPDATE pending_contacts SET created_person_id = ? WHERE created_person_id = ?", {target_id, source_id});
    move_shared_person_records(db, source_id, target_id);

    if (!picks) append_source_notes(*target, *source);

    // The three Google fields describe one link and move together, and only to a target without a
    // link. A target that has one keeps all three of its own.
    if (has_text(source->google_resource_name) && !has_text(target->google_resource_name)) {
        target->google_resource_name = source->google_resource_name;
        target->google_etag = source->google_etag;
        target->google_synced_at = source->google_synced_at;
    }

    // On a shared key the target's value wins: {"a":1} merged with a source {"a":2,"b":3} gives
    // {"a":1,"b":3}. A key the target holds with a null value also counts as present. If the
    // target's fields are absent, empty or not an object, the source's replace them whole; a
    // source value that is not an object is ignored.
    const auto& source_fields = source->custom_fields;
    if (source_fields && source_fields->is_object() && !source_fields->empty()) {
        auto& fields = target->custom_fields;
        if (fields && fields->is_object() && !fields->empty()) {
            for (const auto& [key, value] : source_fields->items())
                if (!fields->contains(key)) (*fields)[key] = value;
        } else {
            fields = source_fields;
        }
    }

    // Writes everything gathered in memory at once. The source is removed only after its rows have
    // been re-pointed, as they still refer to it until then.
    target->update(db);
    Person::remove(db, source_id);
    return stats;
}

// ---------------------------------------------------------------- finder

namespace {

// Makes the wildcards of LIKE match themselves: "a_b" becomes "a\_b", which no longer matches
// "axb".
std::string like_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// " AND <column> NOT IN (?, …)" over the seen ids, appended to `params`.
std::string not_in(std::string_view column, const std::vector<db::Uuid>& ids, db::Params& params) {
    // The ids are appended to `params`, so this must be called when the earlier placeholders have
    // their values and before the one for LIMIT is added. No ids means no condition, since an
    // empty list is not valid in standard SQL.
    if (ids.empty()) return {};
    return " AND " + std::string(column) + " NOT IN " + db::in_list(ids, params);
}

}  // namespace

// Goes through shared addresses (high), then full name and last name (medium), then shared mail
// domains (low), and the result keeps that order. An unknown person or a limit of zero or less
// gives an empty list.
std::vector<DuplicateCandidate> find_potential_duplicates(db::Session& db, const db::Uuid& person_id, long long limit) {
    std::vector<DuplicateCandidate> out;
    if (limit <= 0) return out;
    models::Collections with_emails;
    with_emails.emails = true;
    auto person = Person::find(db, person_id, with_emails);
    if (!person) return out;

    std::vector<std::string> addresses;
    auto add_address = [&](std::string a) {
        if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(std::move(a));
    };
    // Addresses from the rows and from the legacy text go into one lower-case list without
    // repeats, to be compared with lower(email) in the query.
    for (const auto& e : person->emails) add_address(lower(e.email));
    for (const auto& part : models::legacy_email_addresses(person->email)) add_address(lower(part));
    std::vector<std::string> domains;
    for (const auto& a : addresses) {
        // The domain is what follows the last "@"; a text without one contributes no domain.
        auto at = a.rfind('@');
        if (at == std::string::npos) continue;
        auto domain = a.substr(at + 1);
        auto free = std::begin(FREE_MAIL_DOMAINS);
        // Only the leading FINDER_FREE_MAIL_DOMAIN_COUNT entries of the list are consulted.
        // Sharing a free mail provider says nothing about two persons, so those domains are not
        // searched.
        if (std::find(free, free + FINDER_FREE_MAIL_DOMAIN_COUNT, domain) != free + FINDER_FREE_MAIL_DOMAIN_COUNT)
            continue;
        if (std::find(domains.begin(), domains.end(), domain) == domains.end()) domains.push_back(domain);
    }

    // Starts with the person itself, which keeps it out of its own results in the later steps.
    std::vector<db::Uuid> seen{person->id};
    auto is_seen = [&](const db::Uuid& id) { return std::find(seen.begin(), seen.end(), id) != seen.end(); };
    auto remaining = [&] { return limit - static_cast<long long>(out.size()); };
    // Appends the persons of (id, reason) pairs that still exist, in order.
    auto append = [&](const std::vector<std::pair<db::Uuid, std::string>>& found, std::string_view confidence) {
        std::vector<db::Uuid> ids;
        for (const auto& f : found) ids.push_back(f.first);
        auto persons = Person::find_many(db, ids);
        // The batch lookup need not return persons in the order asked for, so they are indexed by
        // id and taken in the order of `found`.
        std::unordered_map<db::Uuid, Person*> by_id;
        for (auto& p : persons) by_id[p.id] = &p;
        for (const auto& [id, reason] : found)
            if (auto it = by_id.find(id); it != by_id.end())
                out.push_back({*it->second, reason, std::string(confidence)});
    };

    if (!addresses.empty()) {
        // The person's id fills the first placeholder; in_list then appends the addresses behind
        // it, matching their order in the text.
        db::Params params{person->id};
        // This step has no LIMIT, so it can find more persons than asked for. remaining() may then
        // be negative, which is why each later step first checks that it is above zero.
        const std::string sql = "SELECT person_id, email FROM person_emails WHERE person_id <> ? AND lower(email) IN " +
                                db::in_list(addresses, params);
        std::vector<std::pair<db::Uuid, std::string>> found;
        for (const auto& r : db.query(sql + " ORDER BY created_at, id", params)) {
            auto id = r.get<db::Uuid>(0);
            // Someone who shares two addresses has two rows here; the older one supplies the
            // reason and the other is skipped.
            if (is_seen(id)) continue;
            seen.push_back(id);
            found.emplace_back(id, "Same email: " + r.get<std::string>(1));
        }
        append(found, "high");
    }

    // The name steps take persons in the database's own order, so that they stop
    // at the first that qualify instead of sorting every match; the e-mail
    // steps take rows oldest first (the domain cap counts rows, not persons).
    auto persons_where = [&](const std::string& condition, db::Params params) {
        // Placeholders are filled in the order of the text: the condition's own, the seen ids,
        // then the limit. `params` is taken by value so that each call builds its own list.
        std::string sql = std::string(Person::select_sql) + " WHERE " + condition;
        sql += not_in("t.id", seen, params);
        params.emplace_back(remaining());
        return db.query(sql + " LIMIT ?", params);
    };
    auto add_persons = [&](const std::vector<db::Row>& rows, const std::string& reason) {
        // No check against `seen` is needed, since the query has already excluded those ids.
        for (const auto& r : rows) {
            auto p = Person::from_row(r);
            seen.push_back(p.id);
            out.push_back({std::move(p), reason, "medium"});
        }
    };

    const auto& d = db.dialect();
    // Both names must occur somewhere in the full name, in either order and also inside longer
    // words: "Ann" and "Lee" match "Annabel Leeds".
    if (has_text(person->first_name) && has_text(person->last_name) && remaining() > 0) {
        auto rows = persons_where(
            d.ci_like("t.full_name") + " AND " + d.ci_like("t.full_name"),
            {db::Dialect::like_contains(*person->first_name), db::Dialect::like_contains(*person->last_name)});
        add_persons(rows, "Name match: " + *person->first_name + " + " + *person->last_name);
    }
    if (has_text(person->last_name) && remaining() > 0)
        add_persons(persons_where("t.last_name = ?", {*person->last_name}), "Same last name: " + *person->last_name);

    for (const auto& domain : domains) {
        if (remaining() <= 0) break;
        // The "@" and the missing wildcard at the end tie the pattern to the whole domain, so
        // neither a subdomain nor a longer domain matches.
        db::Params params{"%@" + like_escape(domain)};
        std::string sql = "SELECT person_id FROM person_emails WHERE " + d.ci_like("email");
        sql += not_in("person_id", seen, params);
        params.emplace_back(remaining());
        std::vector<std::pair<db::Uuid, std::string>> found;
        // The limit applies to rows: with three places left, three rows of one person fill the
        // query but yield a single candidate.
        for (const auto& r : db.query(sql + " ORDER BY created_at, id LIMIT ?", params)) {
            auto id = r.get<db::Uuid>(0);
            if (is_seen(id)) continue;
            seen.push_back(id);
            found.emplace_back(id, "Same email domain: @" + domain);
        }
        append(found, "low");
    }

    // Cuts the surplus the address step may have left. The strongest evidence comes first, so the
    // cut falls on the end of the list.
    if (static_cast<long long>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
    return out;
}

}  // namespace qv::services
