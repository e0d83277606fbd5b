#pragma once
// The Christmas lists' fixed values and rules: which list a person is
// suggested for (from address, location and surname), the order of
// suggestions, and the CSV export of a list. Plain functions; the service
// over the database is christmas_service.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::services {

inline constexpr std::string_view TAG_XMAS_POL = "Xmas POL";
inline constexpr std::string_view TAG_XMAS_ENG = "Xmas ENG";
inline constexpr std::string_view TAG_COLOR_POL = "#DC2626";
inline constexpr std::string_view TAG_COLOR_ENG = "#16A34A";
inline constexpr std::string_view CHRISTMAS_TAG_CATEGORY = "People";

// Matched as substrings of the lower-cased text.
inline constexpr std::array<std::string_view, 24> POLISH_KEYWORDS = {
    "poland",   "polska",        "polish",        "warsaw",
    "warszawa", "krakow",        "krak\xC3\xB3w", "cracow",
    "gdansk",   "gda\xC5\x84sk", "wroclaw",       "wroc\xC5\x82\x61w",
    "poznan",   "pozna\xC5\x84", "lodz",          "\xC5\x82\xC3\xB3\x64\xC5\xBA",
    "katowice", "szczecin",      "lublin",        "bydgoszcz",
    "torun",    "toru\xC5\x84",  "bialystok",     "bia\xC5\x82ystok"};
// Words of a country that name Poland.
inline constexpr std::array<std::string_view, 2> POLISH_COUNTRY_WORDS = {"poland", "polska"};
// Surname endings, matched against the lower-cased last name.
inline constexpr std::array<std::string_view, 10> POLISH_SUFFIXES = {"ski",  "ska",   "wicz",  "icz",   "czyk",
                                                                     "czak", "owski", "owska", "ewski", "ewska"};

enum class SuggestionConfidence { HIGH, MEDIUM, LOW };
enum class SuggestedList { POLISH, ENGLISH };

// "high", "medium", "low"; "polish", "english".
std::string_view to_string(SuggestionConfidence c);
std::string_view to_string(SuggestedList l);
// high 0, medium 1, low 2: the order of suggestions and the bulk threshold.
int confidence_rank(SuggestionConfidence c);
std::optional<SuggestionConfidence> parse_confidence(std::string_view text);

// What the rules read of one postal address.
struct AddressFacts {
    std::optional<std::string> city;
    std::optional<std::string> country;
};

struct ListSuggestion {
    SuggestedList list = SuggestedList::ENGLISH;
    SuggestionConfidence confidence = SuggestionConfidence::LOW;
    std::string reason;
};

// The first rule that matches decides: an address (in the order given)
// whose country names Poland, or whose city holds a Polish keyword (high);
// the location holding a keyword (high); a Polish surname ending (medium);
// else the English list (low). Texts are compared in lower case for every
// alphabet ("KRAKÓW" holds "kraków"); reasons quote the value as stored.
// Without `with_reason` the reason is left empty (sorting many persons needs
// only the list and the confidence).
ListSuggestion suggest_list(std::span<const AddressFacts> addresses, const std::optional<std::string>& location,
                            const std::optional<std::string>& last_name, bool with_reason = true);

// The order of suggestions: confidence rank, then the list's text ("english"
// before "polish"), then the full name by code point.
struct SuggestionOrderKey {
    int rank;
    std::string_view list;
    std::string_view full_name;
    friend auto operator<=>(const SuggestionOrderKey&, const SuggestionOrderKey&) = default;
};
SuggestionOrderKey order_key(const ListSuggestion& s, std::string_view full_name);

// One person on a list, as the pages and the export show it.
struct ListMember {
    std::string id;
    std::string full_name;
    std::optional<std::string> first_name;
    std::optional<std::string> email;  // the person's primary address
    std::optional<std::string> location;
    std::vector<std::string> tags;  // every tag's name, the list's own included
};

// The export: header "Name", "First Name", "Email", "Location", "Tags",
// "Language", then one row per member with an e-mail address, in the order
// given; "Polish" or "English" as the language. CR LF rows, UTF-8 without a
// byte-order mark; cells a spreadsheet would run as formulas start with "'".
std::string christmas_csv(std::span<const ListMember> members, SuggestedList list);

}  // namespace qv::services
