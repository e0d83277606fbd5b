/*
 * Decides which of the two Christmas lists a person fits and turns a finished list into CSV, as
 * plain functions that keep no state. suggest_list runs its tests from the strongest evidence to
 * the weakest and returns at the first hit. order_key turns that answer into a sortable key
 * through confidence_rank and to_string, so the ranks and texts returned here also fix the order
 * in which suggestions appear. christmas_csv stands apart from these rules and works on members
 * already chosen.
 */
#include "services/christmas_rules.hpp"

#include "core/csv.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace qv::services {

std::string_view to_string(SuggestionConfidence c) {
    switch (c) {
    case SuggestionConfidence::HIGH: return "high";
    case SuggestionConfidence::MEDIUM: return "medium";
    case SuggestionConfidence::LOW: break;
    }
    return "low";
}

// The text doubles as a sort key in order_key, so changing a word here can swap the lists within
// one confidence rank.
std::string_view to_string(SuggestedList l) { return l == SuggestedList::POLISH ? "polish" : "english"; }

int confidence_rank(SuggestionConfidence c) {
    switch (c) {
    case SuggestionConfidence::HIGH: return 0;
    case SuggestionConfidence::MEDIUM: return 1;
    case SuggestionConfidence::LOW: break;
    }
    return 2;
}

// Matches the exact lower-case words: "High" or an empty text gives nullopt, and the caller
// decides what that means.
std::optional<SuggestionConfidence> parse_confidence(std::string_view text) {
    if (text == "high") return SuggestionConfidence::HIGH;
    if (text == "medium") return SuggestionConfidence::MEDIUM;
    if (text == "low") return SuggestionConfidence::LOW;
    return std::nullopt;
}

namespace {

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// The words must already be in lower case, since the caller folds just the text searched.
template <std::size_t N>
bool contains_any(const std::string& folded, const std::array<std::string_view, N>& words) {
    for (auto w : words)
        if (folded.find(w) != std::string::npos) return true;
    return false;
}

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the ending, and substr would then throw.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

ListSuggestion suggest_list(std::span<const AddressFacts> addresses, const std::optional<std::string>& location,
                            const std::optional<std::string>& last_name, bool with_reason) {
    auto says = [&](SuggestedList list, SuggestionConfidence confidence, std::string_view why,
                    const std::string& value) {
        return ListSuggestion{list, confidence, with_reason ? std::string(why) + value : std::string()};
    };
    // An address is tested by country, then by city, before the next one is looked at. With the
    // city "Lublin" and no country in the first address and "Poland" in the second, the reason
    // reads "Address city: Lublin".
    for (const auto& a : addresses) {
        if (present(a.country) && contains_any(core::to_lower_unicode(*a.country), POLISH_COUNTRY_WORDS))
            return says(SuggestedList::POLISH, SuggestionConfidence::HIGH, "Address country: ", *a.country);
        if (present(a.city) && contains_any(core::to_lower_unicode(*a.city), POLISH_KEYWORDS))
            return says(SuggestedList::POLISH, SuggestionConfidence::HIGH, "Address city: ", *a.city);
    }
    if (present(location) && contains_any(core::to_lower_unicode(*location), POLISH_KEYWORDS))
        return says(SuggestedList::POLISH, SuggestionConfidence::HIGH, "Location: ", *location);
    // Reached when no place matched. "Kowalska" folds to "kowalska", ends in "ska" and gives the
    // Polish list with medium confidence.
    if (present(last_name)) {
        const std::string folded = core::to_lower_unicode(*last_name);
        for (auto suffix : POLISH_SUFFIXES)
            if (ends_with(folded, suffix))
                return says(SuggestedList::POLISH, SuggestionConfidence::MEDIUM, "Polish surname: ", *last_name);
    }
    return says(SuggestedList::ENGLISH, SuggestionConfidence::LOW, "Default (no Polish indicators)", {});
}

// The key holds views: the caller's full_name must outlive it, while the list's text is a literal.
SuggestionOrderKey order_key(const ListSuggestion& s, std::string_view full_name) {
    return {confidence_rank(s.confidence), to_string(s.list), full_name};
}

std::string christmas_csv(std::span<const ListMember> members, SuggestedList list) {
    const std::string language = list == SuggestedList::POLISH ? "Polish" : "English";
    std::string out;
    core::append_csv_row(out, {"Name", "First Name", "Email", "Location", "Tags", "Language"});
    for (const auto& m : members) {
        if (!present(m.email)) continue;
        core::append_csv_row(out, {
                                      core::spreadsheet_safe(m.full_name),
                                      core::spreadsheet_safe(m.first_name.value_or("")),
                                      core::spreadsheet_safe(*m.email),
                                      core::spreadsheet_safe(m.location.value_or("")),
                                      core::spreadsheet_safe(core::join(m.tags, ", ")),
                                      language,
                                  });
    }
    return out;
}

}  // namespace qv::services
