// Google contacts as records and the keys they are matched by.
#include "services/google/contacts_parse.hpp"

#include <gtest/gtest.h>

namespace qv::services::google {
namespace {

using nlohmann::json;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// Turns a calendar date into the day count that db::Date is compared by.
db::Date ymd(int y, unsigned m, unsigned d) { return std::chrono::sys_days(year(y) / month(m) / day(d)); }

TEST(ContactNames, NormalisationDropsListedTokens) {
    // Only the last name loses listed tokens: "Dr." stays in the first name. Both are lowercased,
    // including letters outside ASCII, but accents are kept, and runs of spaces shrink to one. A
    // last name made up of a listed token alone ends up empty, as do missing values.
    struct Case {
        std::optional<std::string> first, last;
        std::string want_first, want_last;
    } cases[] = {
        {"Ann", "Lee PhD", "ann", "lee"},
        {"Ann", "Lee Jr.", "ann", "lee"},
        {"Ann", "Lee III", "ann", "lee"},
        {"Ann", "Lee, Jr.", "ann", "lee,"},  // the comma stays on the kept word
        {"Ann", "Van  Der   Berg", "ann", "van der berg"},
        {"Anh", "Do", "anh", ""},  // a surname that is itself a listed token
        {"Dr. Ann", "  LEE, MBA ", "dr. ann", "lee,"},
        {std::nullopt, std::nullopt, "", ""},
        {"", "V", "", ""},
        {"Émile", "Zoë", "émile", "zoë"},
    };
    for (const auto& c : cases) {
        auto [f, l] = normalize_name_for_matching(c.first, c.last);
        EXPECT_EQ(f, c.want_first) << c.first.value_or("<null>");
        EXPECT_EQ(l, c.want_last) << c.last.value_or("<null>");
    }
}

TEST(ContactKeys, PhonesLinkedInAndTwitter) {
    // Only the digits count, so the first two spellings share a key. Seven digits are the least
    // that give one, and a number without its country code keeps a key different from the full
    // number.
    EXPECT_EQ(phone_key("+1 (415) 555-0100"), "14155550100");
    EXPECT_EQ(phone_key("14155550100"), "14155550100");
    EXPECT_EQ(phone_key("555-010"), std::nullopt);  // 6 digits never match
    EXPECT_EQ(phone_key("5550100"), "5550100");

    // The two functions are stricter in different places. The key ends at the first character that
    // cannot belong to it, so ann%20lee gives ann, whereas the id turns the %20 into a hyphen.
    // Company pages give neither.
    struct L {
        std::string url;
        std::optional<std::string> key, id;
    } links[] = {
        {"https://www.linkedin.com/in/Ann-Lee_2/", "ann-lee_2", "ann-lee_2"},
        {"linkedin.com/in/ann", "ann", "ann"},
        {"https://www.linkedin.com/company/acme", std::nullopt, std::nullopt},
        {"see https://linkedin.com/in/ann?x=1 too", "ann", std::nullopt},  // the key is found anywhere, the id not
        {"https://linkedin.com/in/ann%20lee", "ann", "ann-lee"},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& l : links) {
        EXPECT_EQ(normalize_linkedin_url(l.url), l.key) << l.url;
        EXPECT_EQ(extract_linkedin_id(l.url), l.id) << l.url;
    }

    for (std::string url : {"https://twitter.com/ann", "http://www.x.com/ann", "x.com/ann", "https://X.com"})
        EXPECT_TRUE(is_twitter_url(url)) << url;
    // The host has to match as a whole. dropbox.com and mix.com merely end in x.com,
    // twitter.com.evil.org merely begins with twitter.com, and in the last address x.com stands in
    // the query.
    for (std::string url : {"https://dropbox.com/s/x", "https://mix.com/ann", "https://box.com", "https://x.co",
                            "https://twitter.com.evil.org/ann", "https://example.com/?u=x.com"})
        EXPECT_FALSE(is_twitter_url(url)) << url;
}

TEST(ContactKeys, UrlsAreSortedIntoFields) {
    // The host decides before the type does: the first LinkedIn address is typed "profile" and
    // still goes to linkedin. An address without a type that fits no field is kept under the label
    // "other".
    auto urls = parse_urls(json::array({{{"value", "https://linkedin.com/in/a"}, {"type", "profile"}},
                                        {{"value", "https://dropbox.com/a"}},
                                        {{"value", "https://x.com/a"}},
                                        {{"value", "https://blog.example"}, {"type", "blog"}},
                                        {{"value", "https://home.example"}, {"type", "homePage"}},
                                        {{"value", "https://www.linkedin.com/in/b"}}}));
    EXPECT_EQ(urls.linkedin, "https://www.linkedin.com/in/b");  // a later one replaces an earlier one
    EXPECT_EQ(urls.twitter, "https://x.com/a");
    EXPECT_EQ(urls.website, "https://blog.example");
    EXPECT_EQ(urls.other_urls, json::array({{{"url", "https://dropbox.com/a"}, {"label", "other"}},
                                            {{"url", "https://home.example"}, {"label", "homePage"}}}));

    // Case is ignored, "home" counts as personal, and empty or unknown types fall back to other.
    EXPECT_EQ(map_email_type("Work"), core::EmailLabel::work);
    EXPECT_EQ(map_email_type("home"), core::EmailLabel::personal);
    EXPECT_EQ(map_email_type("personal"), core::EmailLabel::personal);
    EXPECT_EQ(map_email_type(""), core::EmailLabel::other);
    EXPECT_EQ(map_email_type("school"), core::EmailLabel::other);
}

TEST(ContactParse, FieldsBirthdaysAndLabels) {
    // Maps group resource names to the labels shown. myContacts has no entry here, so that
    // membership yields no label.
    const std::map<std::string, std::string> groups = {{"contactGroups/friends", "Friends"}};
    auto person = json::parse(R"({
      "resourceName": "people/c42",
      "names": [{"displayName": "Ann Lee", "givenName": "Ann", "familyName": "Lee"}],
      "emailAddresses": [{"value": "a@x.com"}, {"value": "ann@y.com", "metadata": {"primary": true}}],
      "photos": [{"url": "default.png", "metadata": {"default": true}}, {"url": "real.png"}],
      "organizations": [{"title": "CTO", "name": "Acme"}],
      "birthdays": [{"date": {"month": 3, "day": 9}}],
      "biographies": [{"value": "Met <at> the fair"}],
      "addresses": [{"streetAddress": "1 Road", "city": "Town", "country": "NL"}],
      "memberships": [{"contactGroupMembership": {"contactGroupResourceName": "contactGroups/myContacts"}},
                      {"contactGroupMembership": {"contactGroupResourceName": "contactGroups/friends"}}],
      "metadata": {"sources": [{"etag": "abc"}]},
      "nicknames": [{"value": "Annie"}]
    })");
    // Flags outrank position: the address marked primary is chosen although it comes second, and
    // the photo marked default is passed over for the next one. Address parts that are absent
    // leave no empty place between the commas.
    auto c = parse_contact(person, groups);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->google_contact_id(), "c42");
    EXPECT_EQ(c->display_name, "Ann Lee");
    EXPECT_EQ(c->primary_email(), "ann@y.com");
    EXPECT_EQ(c->photo_url, "real.png");
    EXPECT_EQ(c->organization_title, "CTO");
    // A birthday without a year is stored under the placeholder year 1900.
    EXPECT_EQ(c->birthday, ymd(1900, 3, 9));
    EXPECT_EQ(c->formatted_address(), "1 Road, Town, NL");
    EXPECT_EQ(c->labels, std::vector<std::string>{"Friends"});
    EXPECT_EQ(c->etag, "abc");
    EXPECT_EQ(c->nickname, "Annie");
    // Outside a full fetch (no groups known) no labels result.
    EXPECT_TRUE(parse_contact(person, {})->labels.empty());
    // What is missing here is the resourceName. The contacts below have no names either and are
    // still parsed.
    EXPECT_FALSE(parse_contact(json::object({{"names", json::array()}}), groups));

    // 1980 is a leap year, so 29 February exists. Without a year the placeholder 1900 applies,
    // which is divisible by 100 but not by 400 and has no such day. An incomplete or impossible
    // date costs only the birthday, not the contact.
    struct B {
        json date;
        std::optional<db::Date> want;
    } birthdays[] = {
        {{{"year", 1980}, {"month", 2}, {"day", 29}}, ymd(1980, 2, 29)},
        {{{"month", 2}, {"day", 29}}, std::nullopt},  // no such day in the year-less placeholder
        {{{"year", 1980}, {"month", 2}}, std::nullopt},
        {{{"month", 13}, {"day", 1}}, std::nullopt},
    };
    for (const auto& b : birthdays) {
        auto p = json{{"resourceName", "people/c1"}, {"birthdays", json::array({{{"date", b.date}}})}};
        EXPECT_EQ(parse_contact(p, {})->birthday, b.want) << b.date.dump();
    }
    auto text_only = json{{"resourceName", "people/c1"}, {"birthdays", json::array({{{"text", "in spring"}}})}};
    EXPECT_FALSE(parse_contact(text_only, {})->birthday);
}

TEST(ContactNames, SearchNameTest) {
    auto contact = [](std::optional<std::string> g, std::optional<std::string> f) {
        GoogleContact c;
        c.given_name = std::move(g);
        c.family_name = std::move(f);
        return c;
    };
    // A contact without a given name can match on the family name alone, but a family name missing
    // on either side rules a match out. When the record has no separate names, the full name is
    // used. One half of a hyphenated family name is enough, and Anabel is accepted for Ana,
    // whereas "li" inside "Williams" is not.
    struct Case {
        std::optional<std::string> first, last;
        std::string full;
        GoogleContact c;
        bool want;
    } cases[] = {
        {"Ana", "Quist", "Ana Quist", contact("Ana", "Quist-Maren"), true},
        {std::nullopt, std::nullopt, "Ana Quist", contact("Anabel", "Quist"), true},
        {"Bo", "Li", "Bo Li", contact("Bo", "Williams"), false},  // "li" is inside "williams", not a name of it
        {"Ana", "Quist", "", contact("Maria", "Quist"), false},
        {"Ana", "Quist", "", contact(std::nullopt, "Quist"), true},
        {"Ana", std::nullopt, "Ana", contact("Ana", "Quist"), false},
        {"Ana", "Quist", "", contact("Ana", std::nullopt), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_name_match(c.first, c.last, c.full, c.c), c.want)
            << c.full << " / " << c.c.given_name.value_or("") << " " << c.c.family_name.value_or("");
}

TEST(ContactNotes, BiographyIsEscapedAndNotesGoBackAsText) {
    EXPECT_EQ(biography_to_notes("a <b> & c\nline"), "a &lt;b&gt; &amp; c<br>line");
    // Inline tags vanish, while the paragraph boundary becomes a line break, with none left over
    // at the end.
    EXPECT_EQ(notes_to_plain_text("<p>Met at <strong>fair</strong> &amp; more</p><p>x</p>"), "Met at fair & more\nx");
    // Going back, tags have to be removed before entities are decoded. In the other order an
    // escaped &lt;b&gt; would turn into a tag and disappear from the text.
    EXPECT_EQ(notes_to_plain_text(biography_to_notes("1 < 2 & \"q\"")), "1 < 2 & \"q\"");
}

}  // namespace
}  // namespace qv::services::google
