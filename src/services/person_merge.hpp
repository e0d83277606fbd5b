#pragma once
// Folding one person into another, and the finder that proposes which other
// persons may be the same human being.
//
// merge_persons moves every child record of the source to the target (rows the
// target already has are dropped), keeps the target's field values unless the
// caller picks a winner per field, joins the notes under an HTML banner and
// deletes the source. It writes to the database but never commits: the caller
// commits (or rolls back) one merge or a whole batch of them.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include "core/errors.hpp"

#include "db/session.hpp"
#include "models/person.hpp"

namespace qv::services {

// Base of the merge errors (answered 500 with its message); the two below
// carry their own kinds.
class PersonMergeError : public core::Error {
public:
    explicit PersonMergeError(const std::string& message, core::ErrorKind kind = core::ErrorKind::internal)
        : core::Error(kind, message) {}
};
// "Source person not found: <id>" or "Target person not found: <id>" (404).
class PersonNotFoundError : public PersonMergeError {
public:
    explicit PersonNotFoundError(const std::string& message) : PersonMergeError(message, core::ErrorKind::not_found) {}
};
// "Cannot merge a person with themselves" (400).
class SamePersonError : public PersonMergeError {
public:
    SamePersonError() : PersonMergeError("Cannot merge a person with themselves", core::ErrorKind::invalid) {}
};

// Field name → the person whose value the target takes. The fields that can be
// picked are those of PICKABLE_FIELDS; other keys are ignored.
using FieldSelections = std::map<std::string, db::Uuid, std::less<>>;

// The person fields a merge can take from another person, with their labels on
// the merge pages; picks are applied in this order (the notes last, see merge_persons).
struct PickableField {
    std::string_view name;
    std::string_view label;
};
inline constexpr PickableField PICKABLE_FIELDS[] = {
    {"full_name", "Full name"},
    {"first_name", "First name"},
    {"last_name", "Last name"},
    {"title", "Title"},
    {"profile_picture", "Picture"},
    {"birthday", "Birthday"},
    {"location", "Location"},
    {"phone", "Phone"},
    {"linkedin", "LinkedIn"},
    {"twitter", "Twitter"},
    {"website", "Website"},
    {"crunchbase", "Crunchbase"},
    {"angellist", "AngelList"},
    {"investment_type", "Investment type"},
    {"amount_funded", "Amount funded"},
    {"potential_intro_vc", "Potential intro VC"},
    {"notes", "Notes"},
    {"contacted", "Contacted"},
};

struct MergeStats {
    long long emails_transferred = 0;         // e-mail rows moved or created on the target
    long long phones_transferred = 0;         // phone rows moved
    long long interactions_transferred = 0;   // interactions re-pointed
    long long tags_transferred = 0;           // tags the target gained
    long long organizations_transferred = 0;  // organization links moved
    long long pending_contacts_updated = 0;   // pending contacts re-pointed
    std::string source_name;                  // full names as they were before the merge
    std::string target_name;

    // Every key above, in this order.
    db::Json to_json() const;
};

// Begins the caller's transaction with every person a merge of these sources
// into the target touches locked (the sources, the target and the persons on
// the other side of the sources' relationships), all at once and in id order.
// Returns the ids among them that name a person. merge_persons calls it
// itself; a batch of merges calls it once for all its sources first, so that
// the batch never waits for a lock while holding others.
std::set<db::Uuid> lock_for_merge(db::Session& db, const std::vector<db::Uuid>& source_ids, const db::Uuid& target_id);

// What both merges (this one and the duplicate pages' bulk merge) do alike:
//
// keep_own_primary_email: before another person's addresses arrive, the
// target's own address stays the one that stands for it: a target known only
// by its legacy e-mail text gets that text as rows (the first one primary),
// and one whose rows carry no primary flag has its oldest flagged.
void keep_own_primary_email(db::Session& db, const models::Person& target);
// move_shared_person_records: the source's person-to-person relationships
// (re-pointed in both directions; rows between source and target and rows the
// target already has are dropped), employment (same organization and title),
// education (same school, degree and field), postal addresses (one per type:
// a type the target has stays the target's) and web addresses (same address,
// case and trailing "/" aside) move to the target; what the target has
// already is deleted. Does not commit.
void move_shared_person_records(db::Session& db, const db::Uuid& source_id, const db::Uuid& target_id);

// Folds `source_id` into `target_id` and deletes the source. With picks (a
// non-empty map) `combine_notes` joins both notes under a "From" banner;
// without picks the notes are joined under a "Merged from" banner. The
// target's own address keeps standing for it: a target known only by its
// legacy text gets it as rows first, and one whose rows have no primary has
// its oldest flagged, before the source's addresses arrive unflagged. Locks
// first (lock_for_merge), then throws SamePersonError or PersonNotFoundError
// before changing anything; database errors propagate with the transaction
// left to the caller. Does not commit.
MergeStats merge_persons(db::Session& db, const db::Uuid& source_id, const db::Uuid& target_id,
                         const std::optional<FieldSelections>& field_selections = std::nullopt,
                         bool combine_notes = false);

struct DuplicateCandidate {
    models::Person person;     // the candidate, without collections
    std::string match_reason;  // e.g. "Same email: ann@example.com"
    std::string confidence;    // "high", "medium" or "low"
};

// The common free-mail domains: an address there says nothing about a
// person's employer. The finder passes over the first four.
inline constexpr std::string_view FREE_MAIL_DOMAINS[] = {"gmail.com",      "yahoo.com",  "hotmail.com",
                                                         "outlook.com",    "icloud.com", "aol.com",
                                                         "protonmail.com", "gmx.com",    "mail.com"};
inline constexpr std::size_t FINDER_FREE_MAIL_DOMAIN_COUNT = 4;

// Other persons that may be the same as `person_id`, best first, at most
// `limit`: same e-mail address, then name match, then same last name, then
// same e-mail domain. Empty for an unknown person. Reads only.
std::vector<DuplicateCandidate> find_potential_duplicates(db::Session& db, const db::Uuid& person_id,
                                                          long long limit = 10);

}  // namespace qv::services
