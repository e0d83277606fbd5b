/*
 * Checks the parts of duplicate detection that need no database: turning raw contact data into
 * comparable keys, wording the match for display, combining first names for a merge, and grouping
 * persons. Most tests run a table of cases through one function. The grouping functions know
 * persons by their index in the input and ask a predicate whether two of them are to be kept
 * apart, so input order decides who seeds a group. The last test compares the similar-name
 * grouping with a plain comparison of every pair.
 */
#include "services/duplicate_detection.hpp"

#include <set>

#include <gtest/gtest.h>

#include "services/nicknames.hpp"

namespace qv::services {
namespace {

using Idx = std::vector<std::size_t>;

TEST(DuplicateKeys, Emails) {
    struct Case {
        std::optional<std::string> legacy;
        std::vector<std::string> rows;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"Ann@X.com, second@y.org", {}, {"ann@x.com", "second@y.org"}},
        {"not-an-address, , b@y.org", {}, {"b@y.org"}},
        {std::nullopt, {"Ann@X.com", " Ann@X.com"}, {"ann@x.com", " ann@x.com"}},  // rows: lower-cased only
        {"ann@x.com", {"ANN@x.COM"}, {"ann@x.com"}},                               // collapses within a person
        {"", {"no-at-sign"}, {"no-at-sign"}},
        {std::nullopt, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(email_keys(c.legacy, c.rows), c.keys) << c.legacy.value_or("(null)");
}

// A key is the digits alone, and it takes at least seven of them: "555-0102" gives 5550102, while
// "12-34-56" has six and gives none. Too short a number must yield no key at all, otherwise
// unrelated persons with stub numbers would be grouped.
TEST(DuplicateKeys, Phones) {
    struct Case {
        const char* phone;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"+1 (555) 010-2030", "15550102030"},
        {"1.555.010.2030", "15550102030"},
        {"555-0102", "5550102"},  // seven digits are enough
        {"12-34-56", std::nullopt},
        {"(12) 34 56", std::nullopt},
        {"", std::nullopt},
        {"ext. only", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(phone_key(c.phone), c.key) << c.phone;
    // The legacy number and the last row reduce to the same ten digits and the middle row is too
    // short, so one key is left.
    const std::vector<std::string> rows = {"555 010 2030", "12345", "5550102030"};
    EXPECT_EQ(phone_keys(std::string("(555) 010-2030"), rows), (std::vector<std::string>{"5550102030"}));
    // The key used when merging keeps a leading plus, unlike the one for detection. Two numbers
    // can therefore make their owners duplicates and still both survive the merge.
    EXPECT_EQ(merge_phone_key("+1 (555) 010-2030"), "+15550102030");
}

// The handle is what follows linkedin.com/in/ in any case, lower-cased and cut at the first
// character that cannot belong to it. In the third case the percent sign ends the first handle
// before it has begun, so the search moves on to the second occurrence.
TEST(DuplicateKeys, LinkedIn) {
    struct Case {
        std::optional<std::string> linkedin;
        std::optional<std::string> handle;
    };
    const Case cases[] = {
        {"https://www.LinkedIn.com/in/Ann-Lee_1/?trk=x", "ann-lee_1"},
        {"  linkedin.com/in/bob  ", "bob"},
        {"linkedin.com/in/%C3%A9 then linkedin.com/in/second", "second"},  // first occurrence with a handle
        {"https://linkedin.com/company/acme", std::nullopt},
        {"https://linkedin.com/in/", std::nullopt},
        {"https://example.com/in/ann", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(linkedin_key(c.linkedin), c.handle) << c.linkedin.value_or("(null)");
    EXPECT_EQ(linkedin_match_value("ann-lee"), "linkedin.com/in/ann-lee");
}

// The displayed name is rebuilt from the normalized parts, with a capital also after a hyphen or
// an apostrophe: "o'neil" becomes "O'Neil".
TEST(DuplicateKeys, NamesDomainsAndReasons) {
    EXPECT_EQ(name_match_value(normalize_name("Ann"), normalize_name("lee ")), "Ann Lee");
    EXPECT_EQ(name_match_value("mary-jane", "o'neil"), "Mary-Jane O'Neil");
    EXPECT_EQ(email_domain("Ann@Acme.COM"), "acme.com");
    EXPECT_EQ(email_domain("no-domain"), std::nullopt);
    EXPECT_TRUE(is_free_mail_domain("gmail.com"));
    EXPECT_FALSE(is_free_mail_domain("acme.com"));

    // Exact repeats and the empty name drop out, but spellings that differ in case both stay. The
    // order ignores case: plain byte order would put "Robert" before "bob".
    const std::vector<std::string> names = {"Robert", "bob", "Bob", "Robert", ""};
    EXPECT_EQ(similar_name_reason(names), "Bob \u2194 bob \u2194 Robert");

    // A value counts as shared only between two different persons. The first list repeats acme.com
    // inside one person and shares nothing; in the second, persons 0 and 2 have it in common.
    const std::vector<std::vector<std::string>> apart = {{"acme.com", "acme.com"}, {"other.org"}};
    const std::vector<std::vector<std::string>> shared = {{"acme.com"}, {}, {"x.org", "acme.com"}};
    EXPECT_FALSE(any_value_shared(apart));
    EXPECT_TRUE(any_value_shared(shared));
}

// Distinct names are joined from shortest to longest, and the shortest is also the nickname. If
// only one distinct name is left there is no nickname, and if every name is missing or empty there
// is no result at all.
TEST(DuplicateKeys, CombineFirstNames) {
    using Names = std::vector<std::optional<std::string>>;
    struct Case {
        Names names;  // oldest first
        std::optional<std::string> first_name;
        std::optional<std::string> nickname;
    };
    const Case cases[] = {
        {{"Robert", "Bob"}, "Bob Robert", "Bob"},
        {{"Bob", "Bob"}, "Bob", std::nullopt},
        {{"Ann", "Bea", "Al"}, "Al Ann Bea", "Al"},                                   // equal lengths keep their order
        {{std::nullopt, "", "Zo\xC3\xAB", "Zoey"}, "Zo\xC3\xAB Zoey", "Zo\xC3\xAB"},  // length in characters
        {{std::nullopt, ""}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = combine_first_names(c.names);
        // Stops the test on a mismatch, so that past the next line both optionals are known to
        // hold a value.
        ASSERT_EQ(got.has_value(), c.first_name.has_value());
        if (!got) continue;
        EXPECT_EQ(got->first_name, *c.first_name);
        EXPECT_EQ(got->nickname, c.nickname);
    }
}

// Stored pairs by index, in either order.
struct Pairs {
    // Each entry must have the smaller index first, because the predicate sorts its arguments
    // before the look-up: asked for (3, 1), it searches for (1, 3).
    std::set<std::pair<std::size_t, std::size_t>> pairs;
    // The returned predicate points back to this object, which therefore has to outlive it. The
    // tests keep it in a named variable for that reason.
    ExcludedPair predicate() const {
        return [this](std::size_t a, std::size_t b) { return pairs.count({std::min(a, b), std::max(a, b)}) > 0; };
    }
};

ExactKeys named(const char* first, const char* last) {
    ExactKeys k;
    k.first_norm = normalize_name(first);
    k.last_norm = normalize_name(last);
    return k;
}
// Takes the keys by value and returns them, as does the phone helper, so calls can be nested to
// build a person in one expression.
ExactKeys with_email(ExactKeys k, std::string e) {
    k.emails.push_back(std::move(e));
    return k;
}
ExactKeys with_phone(ExactKeys k, std::string p) {
    k.phones.push_back(std::move(p));
    return k;
}

// The part of a group that the table can state. The defaulted comparison lets whole vectors be
// compared, and the stream operator below makes a failure readable.
struct GroupSummary {
    MatchType type;
    std::string key;
    Idx members;
    bool operator==(const GroupSummary&) const = default;
};
std::ostream& operator<<(std::ostream& os, const GroupSummary& g) {
    os << match_type_name(g.type) << ":" << g.key << "[";
    for (auto m : g.members) os << m << " ";
    return os << "]";
}

// Passes run in the order name, e-mail, phone, LinkedIn, and whoever is grouped in one is left out
// of the later ones.
TEST(DuplicateGrouping, ExactPassesAndExclusions) {
    struct Case {
        const char* what;
        std::vector<ExactKeys> persons;
        std::set<std::pair<std::size_t, std::size_t>> excluded;
        std::vector<GroupSummary> groups;
    };
    // In the third case person 0 seeds the e-mail group, 1 is refused and 2 joins; 1 is then still
    // free to meet 3 by phone. In the fourth case 0 refuses both others and is left alone, and 1
    // and 2 are not tried against each other, so no group results.
    const Case cases[] = {
        {"case and a trailing blank do not matter",
         {named("Ann", "Lee"), named("ann", "lee ")},
         {},
         {{MatchType::name, "", {0, 1}}}},
        {"a first name alone is grouped by e-mail only",
         {with_email(named("Ann", ""), "a@x.com"), with_email(named("Ann", ""), "a@x.com")},
         {},
         {{MatchType::email, "a@x.com", {0, 1}}}},
        {"a refused person stays free for later passes",
         {with_email(named("A", "One"), "s@x.com"), with_phone(with_email(named("B", "Two"), "s@x.com"), "5550102"),
          with_email(named("C", "Three"), "s@x.com"), with_phone(named("D", "Four"), "5550102")},
         {{0, 1}},
         {{MatchType::email, "s@x.com", {0, 2}}, {MatchType::phone, "5550102", {1, 3}}}},
        {"each refused against the first, though not kept apart from each other",
         {named("Ann", "Lee"), named("Ann", "Lee"), named("Ann", "Lee")},
         {{0, 1}, {0, 2}},
         {}},
        {"every pair excluded",
         {named("Ann", "Lee"), named("Ann", "Lee"), named("Ann", "Lee")},
         {{0, 1}, {0, 2}, {1, 2}},
         {}},
        {"a name group wins over a shared phone",
         {with_phone(named("Ann", "Lee"), "5550102"), with_phone(named("Ann", "Lee"), "5550102")},
         {},
         {{MatchType::name, "", {0, 1}}}},
        {"linkedin comes last",
         {[] {
              auto k = named("A", "X");
              k.linkedin = "ann";
              return k;
          }(),
          [] {
              auto k = named("B", "Y");
              k.linkedin = "ann";
              return k;
          }()},
         {},
         {{MatchType::linkedin, "ann", {0, 1}}}},
        {"a person grouped by e-mail is not grouped by phone again",
         {with_phone(with_email(named("A", "X"), "a@x.com"), "5550102"),
          with_phone(with_email(named("B", "Y"), "a@x.com"), "5550102"), with_phone(named("C", "Z"), "5550102")},
         {},
         {{MatchType::email, "a@x.com", {0, 1}}}},
    };
    for (const auto& c : cases) {
        Pairs pairs{c.excluded};
        std::vector<GroupSummary> got;
        for (auto& g : group_exact(c.persons, pairs.predicate())) got.push_back({g.type, g.key, g.members});
        EXPECT_EQ(got, c.groups) << c.what;
    }
}

// Persons must share the normalized last name. The first ungrouped one then seeds a group, and
// later ones are compared with that seed, never with other members.
TEST(DuplicateGrouping, SimilarNames) {
    struct P {
        const char* first;
        const char* last;
        const char* full;
    };
    struct Case {
        const char* what;
        std::vector<P> persons;
        std::set<std::pair<std::size_t, std::size_t>> excluded;
        std::vector<Idx> groups;
    };
    // Jack is similar to both Jacob and Jonathan, who are not similar to each other. With Jack
    // first all three group; with Jacob first only Jack joins him and Jonathan is left. Unlike in
    // the exact passes, a refused candidate gets a turn as seed: Robert is kept from Bob and
    // Bobby, and those two then form {1, 3}.
    const Case cases[] = {
        {"nickname and canonical name", {{"Robert", "Lee", "Robert Lee"}, {"Bob", "lee", "Bob Lee"}}, {}, {{0, 1}}},
        {"the seed reaches both",
         {{"Jack", "Ray", "Jack Ray"}, {"Jacob", "Ray", "Jacob Ray"}, {"Jonathan", "Ray", "Jonathan Ray"}},
         {},
         {{0, 1, 2}}},
        {"not transitive: the third is compared with the seed only",
         {{"Jacob", "Ray", "Jacob Ray"}, {"Jonathan", "Ray", "Jonathan Ray"}, {"Jack", "Ray", "Jack Ray"}},
         {},
         {{0, 2}}},
        {"identical full names never group", {{"Ann", "Lee", "Ann Lee"}, {"Ann", "Lee", "Ann Lee"}}, {}, {}},
        {"same name in other case and a middle initial",
         {{"Bob", "Lee", "Bob Lee"}, {"bob", "Lee", "bob J. Lee"}},
         {},
         {{0, 1}}},
        {"a stored pair keeps the candidate out",
         {{"Robert", "Lee", "Robert Lee"}, {"Bob", "Lee", "Bob Lee"}, {"Rob", "Lee", "Rob Lee"}},
         {{0, 1}},
         {{0, 2}}},
        {"the refused candidate may seed its own group",
         {{"Robert", "Lee", "Robert Lee"},
          {"Bob", "Lee", "Bob Lee"},
          {"Alfred", "Lee", "Alfred Lee"},
          {"Bobby", "Lee", "Bobby Lee"}},
         {{0, 1}, {0, 3}},
         {{1, 3}}},
        {"different last names", {{"Robert", "Lee", "Robert Lee"}, {"Bob", "Li", "Bob Li"}}, {}, {}},
        {"buckets in order of first appearance",
         {{"Bob", "Li", "Bob Li"},
          {"Anna", "Lee", "Anna Lee"},
          {"Annie", "Lee", "Annie Lee"},
          {"Robert", "Li", "Robert Li"}},
         {},
         {{0, 3}, {1, 2}}},
    };
    for (const auto& c : cases) {
        std::vector<SimilarNameInput> in;
        // The last name has to be normalized by the caller, since it is what sorts persons into
        // buckets. The first name goes in as written.
        for (const auto& p : c.persons) in.push_back({normalize_name(p.last), p.first, p.full});
        Pairs pairs{c.excluded};
        EXPECT_EQ(group_similar_names(in, pairs.predicate()), c.groups) << c.what;
    }
}

// The index over variants must find exactly what comparing every pair with
// names_are_similar finds.
TEST(DuplicateGrouping, SimilarNamesMatchPairwiseRule) {
    std::vector<std::string> firsts;
    for (const auto& row : NICKNAME_MAP) {
        firsts.emplace_back(row.canonical);
        for (auto n : row.nicknames()) firsts.emplace_back(n);
    }
    std::vector<SimilarNameInput> in;
    // The multiplication scatters the names over the input in a repeatable way, so related names
    // are not simply neighbours. The suffix from 0 to 4 means that a first name that turns up
    // again can have an equal or a different full name, which covers the rule against grouping
    // identical full names.
    for (std::size_t i = 0; i < 600; ++i) {
        const auto& f = firsts[(i * 7919) % firsts.size()];
        in.push_back({"lee", f, f + " Lee " + std::to_string(i % 5)});
    }
    Pairs pairs;
    // Keeps apart (0, 3), (11, 14) and so on up to (594, 597). The loop condition holds the second
    // index inside the input, and the smaller index comes first as the predicate requires.
    for (std::size_t i = 0; i + 3 < in.size(); i += 11) pairs.pairs.insert({i, i + 3});
    auto excluded = pairs.predicate();

    // The reference result: each free person in turn is a seed and collects every later free
    // person that is allowed, differs in full name and is similar in first name.
    std::vector<Idx> expected;
    std::vector<bool> grouped(in.size(), false);
    for (std::size_t s = 0; s < in.size(); ++s) {
        if (grouped[s]) continue;
        Idx group{s};
        for (std::size_t c = s + 1; c < in.size(); ++c)
            if (!grouped[c] && !excluded(s, c) && in[s].full_name != in[c].full_name &&
                names_are_similar(in[s].first_name, in[c].first_name))
                group.push_back(c);
        if (group.size() < 2) continue;
        for (auto m : group) grouped[m] = true;
        expected.push_back(group);
    }
    // All persons have the same last name and so share one bucket, which makes the order of groups
    // the order of their seeds. The comparison can therefore be exact, order included.
    EXPECT_EQ(group_similar_names(in, excluded), expected);
}

}  // namespace
}  // namespace qv::services
