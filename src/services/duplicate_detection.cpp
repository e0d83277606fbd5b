/*
 * Turns the contact fields and names of persons into comparable keys and groups persons, held as
 * indices into the caller's input, by those keys. Both detectors put persons into buckets by key,
 * pass over buckets with fewer than two members and ask the caller's predicate which pairs must
 * stay apart. The exact detector runs four passes that share one record of who is already grouped,
 * so the order of the passes decides which key claims a person. The similar-name detector works
 * inside one last-name bucket at a time and builds each group around a seed. Smaller helpers
 * derive the texts shown for a group and the values used when persons are merged.
 */
#include "services/duplicate_detection.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "services/nicknames.hpp"
#include "services/person_merge.hpp"

namespace qv::services {

namespace {

// Takes lower-case ASCII letters only, so the text must be lower-cased first, as linkedin_key
// does. A slash, a question mark or a byte of a non-ASCII letter ends the handle.
bool is_handle_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// Buckets in order of first appearance, keyed by views of text that outlives
// them; a key met only once costs no list of its own.
struct OrderedBuckets {
    struct Bucket {
        std::string_view key;
        std::size_t first;
        std::vector<std::size_t> more;
        std::size_t size() const { return 1 + more.size(); }
        std::vector<std::size_t> members() const {
            std::vector<std::size_t> out{first};
            out.insert(out.end(), more.begin(), more.end());
            return out;
        }
    };
    // Maps a key to its position in buckets; a position stays right when the vector grows and
    // moves its elements, which a pointer would not.
    std::unordered_map<std::string_view, std::size_t> index;
    std::vector<Bucket> buckets;

    explicit OrderedBuckets(std::size_t expected) {
        index.reserve(expected);
        buckets.reserve(expected);
    }
    void add(std::string_view key, std::size_t person) {
        // The size is read before the push below, so it is the position the new bucket is about to
        // take. When the key is known, try_emplace leaves the stored position alone.
        auto [it, fresh] = index.try_emplace(key, buckets.size());
        if (fresh)
            buckets.push_back({key, person, {}});
        else
            buckets[it->second].more.push_back(person);
    }
};

void add_distinct(std::vector<std::string>& out, std::string key) {
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
}

}  // namespace

std::vector<std::string> email_keys(const std::optional<std::string>& legacy_email,
                                    std::span<const std::string> addresses) {
    std::vector<std::string> out;
    if (legacy_email) {
        for (const auto& part : core::split(*legacy_email, ',')) {
            auto key = core::to_lower_unicode(core::trim(part));
            if (!key.empty() && key.find('@') != std::string::npos) add_distinct(out, std::move(key));
        }
    }
    for (const auto& address : addresses) add_distinct(out, core::to_lower_unicode(address));
    return out;
}

// "555-1234" gives "5551234", which just reaches the minimum. Prefixes are kept as digits, so "+1
// 555 123 4567" and "555 123 4567" give different keys.
std::optional<std::string> phone_key(std::string_view phone) {
    std::string digits;
    for (char c : phone)
        if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.size() < MIN_PHONE_KEY_DIGITS) return std::nullopt;
    return digits;
}

std::vector<std::string> phone_keys(const std::optional<std::string>& legacy_phone,
                                    std::span<const std::string> numbers) {
    std::vector<std::string> out;
    if (legacy_phone)
        if (auto k = phone_key(*legacy_phone)) add_distinct(out, std::move(*k));
    for (const auto& n : numbers)
        if (auto k = phone_key(n)) add_distinct(out, std::move(*k));
    return out;
}

std::optional<std::string> linkedin_key(const std::optional<std::string>& linkedin) {
    if (!linkedin) return std::nullopt;
    // Lower-casing has to come before the search, since both the marker and is_handle_char know
    // lower case only.
    const std::string text = core::trim(core::to_lower_unicode(*linkedin));
    const std::string marker = std::string(LINKEDIN_PROFILE_DOMAIN) + "/in/";
    // A marker with no handle after it does not end the search: in
    // "linkedin.com/in/?u=linkedin.com/in/ann" the first hit stops at "?", and the second gives
    // "ann".
    for (auto pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + 1)) {
        auto start = pos + marker.size();
        auto end = start;
        while (end < text.size() && is_handle_char(text[end])) ++end;
        if (end > start) return text.substr(start, end - start);
    }
    return std::nullopt;
}

std::string linkedin_match_value(std::string_view handle) {
    return std::string(LINKEDIN_PROFILE_DOMAIN) + "/in/" + std::string(handle);
}

std::string name_match_value(std::string_view first_norm, std::string_view last_norm) {
    return core::title_case_unicode(first_norm) + " " + core::title_case_unicode(last_norm);
}

std::optional<std::string> email_domain(std::string_view address) {
    auto at = address.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    // An address that ends in "@" gives an empty domain, not nullopt; at + 1 is then the length of
    // the view, which substr accepts.
    return core::to_lower_unicode(address.substr(at + 1));
}

// An exact comparison, so the domain must be lower-cased already, as email_domain returns it; a
// subdomain of a listed domain does not match.
bool is_free_mail_domain(std::string_view domain) {
    return std::find(std::begin(FREE_MAIL_DOMAINS), std::end(FREE_MAIL_DOMAINS), domain) != std::end(FREE_MAIL_DOMAINS);
}

// Unlike phone_key this sets no minimum length and keeps the plus sign, so "+49 30" becomes
// "+4930" and differs from "4930".
std::string merge_phone_key(std::string_view phone) {
    std::string key;
    for (char c : phone)
        if ((c >= '0' && c <= '9') || c == '+') key.push_back(c);
    return key;
}

std::string similar_name_reason(std::span<const std::string> first_names) {
    std::vector<std::pair<std::string, std::string>> names;  // (sort key, name)
    // Distinctness is by exact spelling, so "Bob" and "bob" are both listed. Their sort keys are
    // equal, and the pair comparison then falls back to the name itself, which keeps the order
    // independent of the input.
    std::unordered_set<std::string> seen;
    for (const auto& n : first_names)
        if (!n.empty() && seen.insert(n).second) names.emplace_back(core::to_lower_unicode(n), n);
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    out.reserve(names.size());
    for (auto& [key, name] : names) out.push_back(std::move(name));
    return core::join(out, " \u2194 ");
}

bool any_value_shared(std::span<const std::vector<std::string>> values_per_member) {
    std::unordered_set<std::string> collected;
    for (const auto& values : values_per_member) {
        // Repeats within one member are removed first, so a failed insert below can only mean that
        // an earlier member had the value. The lists {a, a} and {b} share nothing.
        std::unordered_set<std::string> own(values.begin(), values.end());
        for (const auto& v : own)
            if (!collected.insert(v).second) return true;
    }
    return false;
}

std::optional<CombinedName> combine_first_names(std::span<const std::optional<std::string>> first_names) {
    std::vector<std::string> names;
    for (const auto& n : first_names)
        if (n && !n->empty() && std::find(names.begin(), names.end(), *n) == names.end()) names.push_back(*n);
    if (names.empty()) return std::nullopt;
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return core::utf8_length(a) < core::utf8_length(b);
    });
    CombinedName out{core::join(names, " "), std::nullopt};
    // The front is the shortest name because of the sort above: "Robert" and "Bob" give the first
    // name "Bob Robert" and the nickname "Bob".
    if (names.size() > 1) out.nickname = names.front();
    return out;
}

// The outcome depends on the order, and the first candidate is always kept. For 0, 1, 2 with 0-1
// excluded the result is 0, 2; an exclusion between 1 and 2 would change nothing, as 1 was never
// kept.
std::vector<std::size_t> exclusion_filter(std::span<const std::size_t> candidates, const ExcludedPair& excluded) {
    std::vector<std::size_t> kept;
    for (auto c : candidates) {
        bool refused = false;
        for (auto k : kept)
            if (excluded(k, c)) {
                refused = true;
                break;
            }
        if (!refused) kept.push_back(c);
    }
    return kept;
}

std::string_view match_type_name(MatchType t) {
    switch (t) {
    case MatchType::name: return "name";
    case MatchType::email: return "email";
    case MatchType::phone: return "phone";
    case MatchType::linkedin: return "linkedin";
    }
    return "name";
}

std::vector<IndexGroup> group_exact(std::span<const ExactKeys> persons, const ExcludedPair& excluded) {
    std::vector<IndexGroup> groups;
    // Marks persons placed in a group. A person refused by exclusion_filter stays unmarked and can
    // still be grouped by a later key.
    std::vector<bool> seen(persons.size(), false);

    // Stored text holds no NUL, so it separates the two names of the key.
    std::vector<std::string> name_keys(persons.size());
    OrderedBuckets names(persons.size());
    for (std::size_t i = 0; i < persons.size(); ++i) {
        // Without this check, persons lacking a name part would share a key and be grouped for
        // what they lack.
        if (persons[i].first_norm.empty() || persons[i].last_norm.empty()) continue;
        // The separator keeps "ann" + "alee" apart from "anna" + "lee". name_keys got its full
        // size before the loop, so no string moves once a bucket holds a view of it.
        name_keys[i] = persons[i].first_norm + '\0' + persons[i].last_norm;
        names.add(name_keys[i], i);
    }
    for (const auto& bucket : names.buckets) {
        if (bucket.size() < 2) continue;
        auto kept = exclusion_filter(bucket.members(), excluded);
        if (kept.size() < 2) continue;
        // This pass need not consult seen, because a person has one name key and so sits in one
        // name bucket.
        for (auto m : kept) seen[m] = true;
        groups.push_back({MatchType::name, std::string(), std::move(kept)});
    }

    OrderedBuckets emails(persons.size()), phones(persons.size() / 4), linkedins(persons.size() / 4);
    for (std::size_t i = 0; i < persons.size(); ++i) {
        // The buckets hold views into persons, and a key listed twice for one person would enter
        // that person twice; email_keys and phone_keys return distinct keys for this use.
        for (const auto& e : persons[i].emails) emails.add(e, i);
        for (const auto& p : persons[i].phones) phones.add(p, i);
        if (persons[i].linkedin) linkedins.add(*persons[i].linkedin, i);
    }
    auto key_pass = [&](MatchType type, const OrderedBuckets& buckets) {
        for (const auto& bucket : buckets.buckets) {
            if (bucket.size() < 2) continue;
            // Grouped persons are taken out before the exclusions are applied, so they cannot
            // cause a free person to be refused. If 0 and 1 were grouped by name, an e-mail shared
            // by 1, 2 and 3 groups 2 and 3; one shared by 1 and 2 leaves only 2, and no group is
            // made.
            std::vector<std::size_t> free;
            for (auto m : bucket.members())
                if (!seen[m]) free.push_back(m);
            if (free.size() < 2) continue;
            auto kept = exclusion_filter(free, excluded);
            if (kept.size() < 2) continue;
            for (auto m : kept) seen[m] = true;
            groups.push_back({type, std::string(bucket.key), std::move(kept)});
        }
    };
    key_pass(MatchType::email, emails);
    key_pass(MatchType::phone, phones);
    key_pass(MatchType::linkedin, linkedins);
    return groups;
}

std::vector<std::vector<std::size_t>> group_similar_names(std::span<const SimilarNameInput> persons,
                                                          const ExcludedPair& excluded) {
    OrderedBuckets buckets(persons.size());
    for (std::size_t i = 0; i < persons.size(); ++i) buckets.add(persons[i].last_norm, i);

    // Each distinct first name's variants, once, as small sorted id lists.
    std::unordered_map<std::string, int> variant_ids;
    std::unordered_map<std::string, std::vector<int>> variants_of_name;
    auto variants_for = [&](const std::string& first_name) -> const std::vector<int>& {
        auto [it, fresh] = variants_of_name.try_emplace(first_name);
        if (fresh) {
            for (const auto& v : get_name_variants(first_name)) {
                // The map's size before the insert serves as the id, so new variants are numbered
                // 0, 1, 2 and so on across all buckets.
                auto [vid, added] = variant_ids.try_emplace(v, static_cast<int>(variant_ids.size()));
                it->second.push_back(vid->second);
            }
            std::sort(it->second.begin(), it->second.end());
        }
        return it->second;
    };

    std::vector<std::vector<std::size_t>> groups;
    for (const auto& bucket : buckets.buckets) {
        if (bucket.size() < 2) continue;
        const auto members = bucket.members();
        const std::size_t n = members.size();
        // Two first names are similar exactly when their variant sets meet, so
        // a seed's similar candidates are found through the variants' postings
        // instead of comparing the seed with everyone after it.
        std::vector<const std::vector<int>*> vars(n);
        std::unordered_map<int, std::vector<std::size_t>> postings;  // variant → bucket positions, ascending
        for (std::size_t p = 0; p < n; ++p) {
            // The pointer stays valid while later names are added, since a rehash of an
            // unordered_map does not move its elements.
            vars[p] = &variants_for(persons[members[p]].first_name);
            for (int v : *vars[p]) postings[v].push_back(p);
        }
        std::vector<bool> grouped(n, false);
        // Positions run from 0 to n - 1, so n stands for "no seed yet".
        std::vector<std::size_t> stamp(n, n);  // last seed that looked at a position
        for (std::size_t s = 0; s < n; ++s) {
            if (grouped[s]) continue;
            std::vector<std::size_t> joined;
            const auto& seed = persons[members[s]];
            for (int v : *vars[s]) {
                const auto& list = postings[v];
                // The search starts after the seed. An earlier position that is still ungrouped
                // was a seed itself and found nobody to join, this person included. upper_bound
                // relies on the postings being ascending, which filling them by rising p ensures.
                for (auto it = std::upper_bound(list.begin(), list.end(), s); it != list.end(); ++it) {
                    const auto c = *it;
                    if (grouped[c] || stamp[c] == s) continue;
                    // Stamped before the checks below, so a candidate that shares several variants
                    // with the seed is tested once and cannot join twice.
                    stamp[c] = s;
                    const auto& cand = persons[members[c]];
                    // A candidate passed over here stays free for a later seed. With "Bob Lee",
                    // "Bob Lee" and "Robert Lee", where Bob and Robert share a variant, the first
                    // seed takes only the third person, and the second then finds nobody left.
                    if (cand.full_name == seed.full_name) continue;
                    if (excluded(members[s], members[c])) continue;
                    joined.push_back(c);
                }
            }
            if (joined.empty()) continue;
            // Candidates were gathered variant by variant; sorting puts them back in bucket order.
            // The seed still precedes them, as its position is lower than theirs.
            std::sort(joined.begin(), joined.end());
            std::vector<std::size_t> group{members[s]};
            grouped[s] = true;
            for (auto c : joined) {
                grouped[c] = true;
                group.push_back(members[c]);
            }
            groups.push_back(std::move(group));
        }
    }
    return groups;
}

}  // namespace qv::services
