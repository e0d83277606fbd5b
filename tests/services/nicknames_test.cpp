/*
 * Pins down the nickname table, the reverse map over it and the two lookups that read them. The
 * table is checked first by its counts and letters, then by whole rows; the reverse map is checked
 * for names that stand in several rows, and the lookups for folding, trimming and empty input. The
 * expected similarities fit one rule: two names are similar when their variant sets share a
 * member, which reaches two steps through a common nickname but is not transitive. An edit to the
 * table has to be carried into the counts here, which depend on each other.
 */
#include "services/nicknames.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace qv::services {
namespace {

// The canonical names in table order; three common given names follow them.
const std::vector<std::string> LISTED_KEYS = {
    "william",    "robert",   "richard",   "michael",   "james",     "john",       "thomas",    "charles",
    "daniel",     "anthony",  "joseph",    "david",     "edward",    "andrew",     "nicholas",  "alexander",
    "jonathan",   "benjamin", "samuel",    "gregory",   "timothy",   "stephen",    "steven",    "patrick",
    "peter",      "raymond",  "kenneth",   "gerald",    "lawrence",  "phillip",    "philip",    "jeffrey",
    "geoffrey",   "ronald",   "donald",    "harold",    "henry",     "frederick",  "eugene",    "vincent",
    "leonard",    "theodore", "nathaniel", "zachary",   "jacob",     "joshua",     "abraham",   "albert",
    "alfred",     "arnold",   "bernard",   "clifford",  "douglas",   "francis",    "franklin",  "jerome",
    "maximilian", "maxwell",  "sebastian", "terrence",  "terence",   "walter",     "elizabeth", "katherine",
    "catherine",  "margaret", "jennifer",  "jessica",   "christine", "christina",  "patricia",  "deborah",
    "rebecca",    "susan",    "suzanne",   "stephanie", "victoria",  "virginia",   "alexandra", "samantha",
    "melissa",    "melanie",  "nicole",    "danielle",  "natalie",   "jacqueline", "madeleine", "madeline",
    "abigail",    "allison",  "alison",    "amanda",    "angelina",  "angela",     "annabelle", "barbara",
    "beatrice",   "caroline", "carolyn",   "cassandra", "charlotte", "cynthia",    "dorothy",   "eleanor",
    "emily",      "evelyn",   "florence",  "frances",   "gabriella", "genevieve",  "geraldine", "gertrude",
    "gwendolyn",  "harriet",  "isabella",  "josephine", "judith",    "julia",      "juliana",   "kimberly",
    "lillian",    "lorraine", "louisa",    "louise",    "lucille",   "lydia",      "marilyn",   "michaela",
    "mildred",    "miranda",  "nancy",     "olivia",    "pamela",    "penelope",   "priscilla", "rachael",
    "rachel",     "roberta",  "rosemary",  "sandra",    "sophia",    "tabitha",    "tamara",    "theresa",
    "teresa",     "valerie",  "veronica",  "winifred",  "yvonne"};

// The comparison is exact, with no folding or trimming, and the first matching row wins. A missing
// key gives an empty list, which fails against the non-empty rows expected below.
std::vector<std::string> nicknames_of(std::string_view canonical) {
    for (const auto& row : NICKNAME_MAP)
        if (row.canonical == canonical) return {row.nicknames().begin(), row.nicknames().end()};
    return {};
}

TEST(Nicknames, TableShape) {
    // An ASSERT and not an EXPECT, since the next loop indexes the table by position. LISTED_KEYS
    // holds 149 names, and the three that follow them make 152.
    ASSERT_EQ(NICKNAME_MAP.size(), 152u);
    for (std::size_t i = 0; i < LISTED_KEYS.size(); ++i) EXPECT_EQ(NICKNAME_MAP[i].canonical, LISTED_KEYS[i]) << i;

    std::map<std::size_t, int> rows_by_size;
    std::map<std::string, int> rows_of_nickname;
    std::set<std::string> keys;
    std::size_t entries = 0;
    for (const auto& row : NICKNAME_MAP) {
        EXPECT_TRUE(keys.emplace(row.canonical).second) << "key twice: " << row.canonical;
        std::set<std::string_view> own(row.nicknames().begin(), row.nicknames().end());
        // The set drops repeated nicknames, so its size falls below row.count when a row lists one
        // twice.
        EXPECT_EQ(own.size(), row.count) << "nickname twice in " << row.canonical;
        ++rows_by_size[row.count];
        entries += row.count;
        for (auto n : row.nicknames()) {
            ++rows_of_nickname[std::string(n)];
            // Lookups lower-case their input ("JOHN" finds "john"), so a capital, a space or a
            // hyphen in the table would be an entry that does not fit the folded form.
            for (char c : n) EXPECT_TRUE(c >= 'a' && c <= 'z') << n;
        }
    }
    // Row size to number of rows. The rows add up to 33 + 68 + 36 + 5 + 6 + 3 + 1 = 152, and size
    // times rows gives the 354 entries expected next: 33 + 136 + 108 + 20 + 30 + 18 + 9.
    EXPECT_EQ(rows_by_size, (std::map<std::size_t, int>{{1, 33}, {2, 68}, {3, 36}, {4, 5}, {5, 6}, {6, 3}, {9, 1}}));
    EXPECT_EQ(entries, 354u);
    EXPECT_EQ(rows_of_nickname.size(), 284u);

    std::map<std::string, int> in_more_than_two;
    int in_two = 0;
    for (const auto& [n, rows] : rows_of_nickname) {
        if (rows > 2) in_more_than_two[n] = rows;
        if (rows == 2) ++in_two;
        if (keys.count(n)) {
            // Reached just for a nickname that is also a canonical name. A second such name would
            // also make the size of the reverse map differ from the sum given below.
            EXPECT_EQ(n, "sandra") << "only sandra is both a key and a nickname";
        }
    }
    EXPECT_EQ(in_more_than_two, (std::map<std::string, int>{
                                    {"sandy", 4}, {"terry", 4}, {"al", 3}, {"chris", 3}, {"ella", 3}, {"lou", 3}}));
    // Ties in with the totals above: six nicknames fill 20 entries, 56 fill 112, and the remaining
    // 222 stand in one row each, so 20 + 112 + 222 = 354 entries and 6 + 56 + 222 = 284 different
    // nicknames.
    EXPECT_EQ(in_two, 56);
    // One entry for each canonical name and each nickname, with "sandra" counted once: 152 + 284 -
    // 1 = 435.
    EXPECT_EQ(nickname_reverse_map().size(), 435u);
}

TEST(Nicknames, RowsGivenInFull) {
    const std::map<std::string, std::vector<std::string>> rows = {
        {"william", {"will", "bill", "billy", "willy", "liam"}},
        {"robert", {"rob", "robbie", "bob", "bobby", "bert"}},
        {"john", {"johnny", "jon", "jack"}},
        {"jonathan", {"jon", "johnny", "nathan"}},
        {"jacob", {"jake", "jack"}},
        {"alexander", {"alex", "al", "alec", "xander", "sandy"}},
        {"albert", {"al", "bert"}},
        {"alfred", {"al", "fred", "alfie"}},
        {"harold", {"harry", "hal"}},
        {"henry", {"harry", "hank"}},
        {"stephen", {"steve", "stevie"}},
        {"steven", {"steve", "stevie"}},
        {"elizabeth", {"liz", "lizzy", "lizzie", "beth", "betty", "betsy", "eliza", "ellie", "ella"}},
        {"alexandra", {"alex", "alexa", "lexi", "sandra", "sandy"}},
        {"cassandra", {"cass", "cassie", "sandy"}},
        {"sandra", {"sandy", "sandi"}},
    };
    // Vectors are compared, so the order of the nicknames within a row counts too.
    for (const auto& [key, nicknames] : rows) EXPECT_EQ(nicknames_of(key), nicknames) << key;
}

TEST(Nicknames, ReverseEntriesCollectEveryRow) {
    const auto& reverse = nickname_reverse_map();
    // "al" stands in three rows: every canonical name and sibling of them.
    const NameSet al = {"alexander", "alex", "al",     "alec", "xander", "sandy",
                        "albert",    "bert", "alfred", "fred", "alfie"};
    EXPECT_EQ(reverse.at("al"), al);
    // "sandra" is met as a nickname of "alexandra" first and keeps what it
    // collected there when its own row adds to it.
    EXPECT_EQ(reverse.at("sandra"), (NameSet{"alexandra", "alex", "alexa", "lexi", "sandra", "sandy", "sandi"}));
    // None of william's nicknames stands in another row, so the entry is exactly its own row plus
    // the key.
    EXPECT_EQ(reverse.at("william"), (NameSet{"william", "will", "bill", "billy", "willy", "liam"}));
}

TEST(Nicknames, Variants) {
    // An empty name has no variants, while an unknown one still yields itself, trimmed and
    // lower-cased. "Jake" stops after one step: it gets "jack" from jacob's row, but not "john",
    // whose row also holds "jack".
    EXPECT_EQ(get_name_variants(""), NameSet{});
    EXPECT_EQ(get_name_variants("  Xyzzy "), NameSet{"xyzzy"});
    EXPECT_EQ(get_name_variants("Jake"), (NameSet{"jake", "jacob", "jack"}));
    EXPECT_EQ(get_name_variants("JOHN"), (NameSet{"john", "johnny", "jon", "jack"}));
}

TEST(Nicknames, Similarity) {
    struct Case {
        const char* a;
        const char* b;
        bool similar;
    };
    // For "Jack" and "Jonathan" the sets meet in "jon" and "johnny", which "jack" collects from
    // john's row. "Jacob" has just jacob, jake and jack, none of them in jonathan's row, so that
    // pair is false although "Jack" is similar to both.
    const Case cases[] = {
        {"Robert", "Bob", true},
        {"bob", "ROBERT", true},
        {" Bob ", "robert", true},
        {"Xyzzy", "xyzzy", true},  // same name, in no table
        {"Xyzzy", "Bob", false},
        {"", "Bob", false},
        {"Bob", "", false},
        {"Jake", "Johnny", true},          // two steps: both reach "jack"
        {"Alexander", "Cassandra", true},  // two steps: both reach "sandy"
        {"Jack", "Jacob", true},
        {"Jack", "Jonathan", true},
        {"Jacob", "Jonathan", false},  // not transitive through "jack"
        {"Harold", "Henry", true},     // "harry"
        {"Hal", "Hank", true},
        {"Robert", "Albert", true},  // "bert"
        {"Robert", "Alfred", false},
        {"Liz", "Izzy", true},  // "ella"
        {"Stephen", "Steven", true},
        {"Sandi", "Lexi", true},  // through sandra's two rows
        {"Thomas", "Tim", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_are_similar(c.a, c.b), c.similar) << c.a << " / " << c.b;
        // The swapped call holds the relation to being symmetric, also when one side is empty.
        EXPECT_EQ(names_are_similar(c.b, c.a), c.similar) << c.b << " / " << c.a;
    }
}

}  // namespace
}  // namespace qv::services
