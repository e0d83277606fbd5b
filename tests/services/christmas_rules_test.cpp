/*
 * Checks the rules that pick a Polish or English Christmas list for a person, sort such
 * suggestions and export list members as CSV. The first two tests feed addresses, a location and a
 * surname to suggest_list and compare the list, confidence and reason it returns. The third sorts
 * ready-made suggestions by order_key, and the last compares the text from christmas_csv byte for
 * byte. The tests share no state, so they can run in any order.
 */
#include "services/christmas_rules.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace qv::services {
namespace {

using Opt = std::optional<std::string>;

// Addresses are tried first, in the order given, then the location, then the surname; the first
// match decides. A place match gives HIGH, a surname ending only MEDIUM, and no match falls back
// to ENGLISH with LOW.
TEST(ChristmasRules, SuggestionsFromAddressLocationAndSurname) {
    struct Case {
        std::string name;
        std::vector<AddressFacts> addresses;
        Opt location;
        Opt last_name;
        SuggestedList list;
        SuggestionConfidence confidence;
        // Compared as a whole, so the label and the value's original spelling both count: KRAKÓW
        // matches whatever its case but is reported in capitals.
        std::string reason;
    };
    using L = SuggestedList;
    using C = SuggestionConfidence;
    // Rows that match in two places fix the precedence. With {no city, Polska} before {Warsaw, no
    // country}, the reason must name Polska, because one address is finished before the next is
    // looked at.
    const Case cases[] = {
        {"city in capitals, no country",
         {{"KRAKÓW", std::nullopt}},
         {},
         {},
         L::POLISH,
         C::HIGH,
         "Address city: KRAKÓW"},
        {"first address's country before second address's city",
         {{std::nullopt, "Polska"}, {"Warsaw", std::nullopt}},
         {},
         {},
         L::POLISH,
         C::HIGH,
         "Address country: Polska"},
        {"an address's city before a later address's country",
         {{"Łódź", "UK"}, {std::nullopt, "Poland"}},
         {},
         {},
         L::POLISH,
         C::HIGH,
         "Address city: Łódź"},
        {"country test knows only the two country words",
         {{std::nullopt, "Polish Republic"}},
         {},
         {},
         L::ENGLISH,
         C::LOW,
         "Default (no Polish indicators)"},
        {"city test knows every keyword",
         {{"Polish Hill", std::nullopt}},
         {},
         {},
         L::POLISH,
         C::HIGH,
         "Address city: Polish Hill"},
        {"address before location",
         {{"Gdańsk", std::nullopt}},
         "Berlin",
         "Kowalska",
         L::POLISH,
         C::HIGH,
         "Address city: Gdańsk"},
        {"keyword anywhere in the location",
         {{"Paris", "France"}},
         "Greater Warsaw Area",
         {},
         L::POLISH,
         C::HIGH,
         "Location: Greater Warsaw Area"},
        {"location in capitals with Polish letters",
         {},
         "WROCŁAW, DOLNOŚLĄSKIE",
         {},
         L::POLISH,
         C::HIGH,
         "Location: WROCŁAW, DOLNOŚLĄSKIE"},
        {"location before surname", {}, "Gdańsk", "Nowakowska", L::POLISH, C::HIGH, "Location: Gdańsk"},
        {"surname ending ska", {}, "London", "Nowakowska", L::POLISH, C::MEDIUM, "Polish surname: Nowakowska"},
        {"surname ending in capitals", {}, {}, "MICKIEWICZ", L::POLISH, C::MEDIUM, "Polish surname: MICKIEWICZ"},
        {"surname ending czyk", {}, {}, "Wojciechczyk", L::POLISH, C::MEDIUM, "Polish surname: Wojciechczyk"},
        {"ending must be at the end", {}, {}, "Skinner", L::ENGLISH, C::LOW, "Default (no Polish indicators)"},
        {"empty values are absent", {{"", ""}}, "", "", L::ENGLISH, C::LOW, "Default (no Polish indicators)"},
        {"Białystok in either spelling",
         {{"BIALYSTOK", std::nullopt}},
         {},
         {},
         L::POLISH,
         C::HIGH,
         "Address city: BIALYSTOK"},
        {"nothing Polish",
         {{"Boston", "USA"}},
         "New York",
         "Smith",
         L::ENGLISH,
         C::LOW,
         "Default (no Polish indicators)"},
    };
    for (const auto& c : cases) {
        // The row name is added to each failure message, since every row runs through the same
        // three checks.
        const auto s = suggest_list(c.addresses, c.location, c.last_name);
        EXPECT_EQ(s.list, c.list) << c.name;
        EXPECT_EQ(s.confidence, c.confidence) << c.name;
        EXPECT_EQ(s.reason, c.reason) << c.name;
    }
}

// "Location: " is 10 characters long, so substr(10) leaves just the keyword when it matched. The
// default reason cut at the same place equals no keyword, so a miss fails the check.
TEST(ChristmasRules, KeywordListsAreLowerCase) {
    // The rules compare against folded text: an upper-case letter in a keyword could never match.
    for (auto k : POLISH_KEYWORDS)
        EXPECT_EQ(std::string(k), suggest_list({}, std::string(k), {}).reason.substr(10)) << k;
    // Adding or removing a keyword means changing this number too.
    EXPECT_EQ(POLISH_KEYWORDS.size(), 24u);
    // The "X" puts a letter in front, so the suffix is tested as the ending of a longer surname.
    for (auto s : POLISH_SUFFIXES)
        EXPECT_EQ(suggest_list({}, {}, "X" + std::string(s)).confidence, SuggestionConfidence::MEDIUM) << s;
}

TEST(ChristmasRules, OrderAndConfidenceWords) {
    const ListSuggestion high_pl{SuggestedList::POLISH, SuggestionConfidence::HIGH, ""};
    const ListSuggestion low_en{SuggestedList::ENGLISH, SuggestionConfidence::LOW, ""};
    const ListSuggestion medium_pl{SuggestedList::POLISH, SuggestionConfidence::MEDIUM, ""};
    // Deliberately out of order: "zed" comes first here but must end last, because its LOW
    // confidence outweighs its name.
    std::vector<std::pair<std::string, ListSuggestion>> items = {
        {"zed", low_en}, {"Ábel", high_pl}, {"abel", high_pl}, {"Zed", high_pl}, {"Mia", medium_pl}, {"Al", low_en},
    };
    // std::sort may swap items with equal keys, so no name is repeated within a confidence group.
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return order_key(a.second, a.first) < order_key(b.second, b.first); });
    std::vector<std::string> names;
    for (const auto& [n, s] : items) names.push_back(n);
    // Upper case before lower case, and letters beyond ASCII after both.
    EXPECT_EQ(names, (std::vector<std::string>{"Zed", "abel", "Ábel", "Mia", "Al", "zed"}));

    // Parsing accepts the lower-case word, while "HIGH" gives nullopt and not a default level.
    EXPECT_EQ(parse_confidence("medium"), SuggestionConfidence::MEDIUM);
    EXPECT_EQ(parse_confidence("HIGH"), std::nullopt);
    EXPECT_EQ(to_string(SuggestionConfidence::LOW), "low");
    // A smaller rank means more confidence, which puts HIGH first in an ascending sort.
    EXPECT_LT(confidence_rank(SuggestionConfidence::HIGH), confidence_rank(SuggestionConfidence::MEDIUM));
}

TEST(ChristmasRules, ExportBytes) {
    // Members 2 and 3 must vanish from the output: a missing email and an empty one both drop the
    // row.
    const std::vector<ListMember> members = {
        {"1", "Anna Nowak", "Anna", "anna@example.pl", "Kraków, Poland", {"Xmas POL", "Board, 2024"}},
        {"2", "No Mail", "No", std::nullopt, std::nullopt, {"Xmas POL"}},
        {"3", "Empty Mail", std::nullopt, "", std::nullopt, {}},
        {"4", "=cmd|' /C calc'!A0", std::nullopt, "x@example.com", "-1+1", {}},
        {"5", "Jan \"Johnny\" Kowalski", "Jan", "a@x.pl,b@x.pl", std::nullopt, {"Xmas POL"}},
    };
    // Fields holding a comma or quote are wrapped in quotes, with inner quotes doubled. Values
    // starting with = or - gain an apostrophe, so a spreadsheet shows them as text instead of
    // running a formula. Every row, the last included, ends in \r\n.
    EXPECT_EQ(christmas_csv(members, SuggestedList::POLISH),
              "Name,First Name,Email,Location,Tags,Language\r\n"
              "Anna Nowak,Anna,anna@example.pl,\"Kraków, Poland\",\"Xmas POL, Board, 2024\",Polish\r\n"
              "'=cmd|' /C calc'!A0,,x@example.com,'-1+1,,Polish\r\n"
              "\"Jan \"\"Johnny\"\" Kowalski\",Jan,\"a@x.pl,b@x.pl\",,Xmas POL,Polish\r\n");
    // With no members the header row is still written.
    EXPECT_EQ(christmas_csv({}, SuggestedList::ENGLISH), "Name,First Name,Email,Location,Tags,Language\r\n");
}

}  // namespace
}  // namespace qv::services
