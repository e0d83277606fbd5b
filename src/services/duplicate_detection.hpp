#pragma once
// The keys and grouping rules of duplicate detection, free of the database:
// the service loads the few columns it needs, turns each person into keys
// here, and maps the index groups back to its persons.
//
// Exact groups: persons sharing a normalised first and last name, an e-mail
// address, a phone number (digits only, at least 7) or a LinkedIn profile
// handle, in that order of precedence; each person is in at most one group.
// Similar-name groups: persons of one last name whose first names are equal
// or related through the nickname tables, each candidate compared with the
// group's seed only.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::services {

// The LinkedIn profile host; a handle is what follows "<domain>/in/".
inline constexpr std::string_view LINKEDIN_PROFILE_DOMAIN = "linkedin.com";
// Phone keys shorter than this say too little to group anyone.
inline constexpr std::size_t MIN_PHONE_KEY_DIGITS = 7;

// E-mail keys: each comma-separated part of the legacy column, trimmed and
// lower-cased, when it is not empty and holds "@"; then each address row,
// lower-cased as stored. Distinct, in order of first appearance.
std::vector<std::string> email_keys(const std::optional<std::string>& legacy_email,
                                    std::span<const std::string> addresses);

// The digits of a phone number, or nothing when fewer than 7 remain.
std::optional<std::string> phone_key(std::string_view phone);
// The legacy column and every phone row; distinct, in order of first appearance.
std::vector<std::string> phone_keys(const std::optional<std::string>& legacy_phone,
                                    std::span<const std::string> numbers);

// The profile handle in a LinkedIn address ("linkedin.com/in/<handle>",
// lower-cased and trimmed first; the handle is the run of a-z 0-9 - _).
std::optional<std::string> linkedin_key(const std::optional<std::string>& linkedin);
// What the page shows for a LinkedIn group: "linkedin.com/in/<handle>".
std::string linkedin_match_value(std::string_view handle);

// The name group's shown value: both normalised names in title case.
std::string name_match_value(std::string_view first_norm, std::string_view last_norm);

// The domain of an address (after the last "@", lower-cased), or nothing
// when it has no "@".
std::optional<std::string> email_domain(std::string_view address);
// Whether a domain is one of the common free-mail domains.
bool is_free_mail_domain(std::string_view domain);

// The key the bulk merge compares phone rows by: digits and "+" only.
std::string merge_phone_key(std::string_view phone);

// The reason shown for a similar-name group: the distinct non-empty first
// names, sorted without regard to case, joined by " ↔ ".
std::string similar_name_reason(std::span<const std::string> first_names);

// Whether any value is collected for two or more members (each member's
// list counts once per distinct value).
bool any_value_shared(std::span<const std::vector<std::string>> values_per_member);

// "combine" of the similar-name merge: the distinct non-empty first names of
// the selected members (oldest first), shortest first (equal lengths keep
// their order), joined by one space; the nickname is the shortest when more
// than one name was combined. Nothing when no member has a first name.
struct CombinedName {
    std::string first_name;
    std::optional<std::string> nickname;
};
std::optional<CombinedName> combine_first_names(std::span<const std::optional<std::string>> first_names);

// Whether persons i and j (indices into the detector's input) are stored as
// not duplicates.
using ExcludedPair = std::function<bool(std::size_t, std::size_t)>;

// Walks `candidates` in order and keeps each one unless it is excluded with a
// person already kept.
std::vector<std::size_t> exclusion_filter(std::span<const std::size_t> candidates, const ExcludedPair& excluded);

// What the exact detector knows of one person.
struct ExactKeys {
    std::string first_norm;  // normalised; a person takes part in the name pass
    std::string last_norm;   // only when both are non-empty
    std::vector<std::string> emails;
    std::vector<std::string> phones;
    std::optional<std::string> linkedin;
};

enum class MatchType { name, email, phone, linkedin };
std::string_view match_type_name(MatchType t);

struct IndexGroup {
    MatchType type = MatchType::name;
    std::string key;                   // e-mail address, phone digits or handle; empty for names
    std::vector<std::size_t> members;  // in load order, exclusion-filtered, at least 2
};

// Exact groups in the order they are found: name buckets, then e-mail, phone
// and LinkedIn keys, each in order of first appearance.
std::vector<IndexGroup> group_exact(std::span<const ExactKeys> persons, const ExcludedPair& excluded);

// What the similar-name detector knows of one person (first and last name
// both non-empty as stored).
struct SimilarNameInput {
    std::string last_norm;
    std::string first_name;  // as stored
    std::string full_name;   // as stored
};

// Similar-name groups, each as the seed followed by the candidates that
// joined it in bucket order; buckets in order of first appearance.
std::vector<std::vector<std::size_t>> group_similar_names(std::span<const SimilarNameInput> persons,
                                                          const ExcludedPair& excluded);

}  // namespace qv::services
