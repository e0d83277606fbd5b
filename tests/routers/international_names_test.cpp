// Names of any alphabet on the list pages: searches that ignore accents as
// well as letter case, sorting in the Unicode collation order, and avatar
// initials of any script. Through a real server, on both databases.
#include <gtest/gtest.h>

#include <regex>

#include "models/organization.hpp"
#include "models/person.hpp"
#include "routers/organizations.hpp"
#include "routers/persons.hpp"
#include "support/router_test.hpp"

using namespace qv;

namespace {

// The record ids a table fragment shows, in order (`prefix` "person" or "org").
std::vector<std::string> row_ids(const std::string& html, const std::string& prefix) {
    // Ids are taken as exactly 36 hex digits and hyphens closed by the quote, so a row whose id
    // carries a suffix is not counted. The id must be the first attribute of the row's tag.
    const std::regex row_re("<tr id=\"" + prefix + "-([0-9a-f-]{36})\"");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row_re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

// People and organizations are written straight to the database and read back through the table
// fragments over HTTP, so each check covers routing, query and template together.
class InternationalNames : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override {
        app.include(routers::persons_router());
        app.include(routers::organizations_router());
    }

    // The full name handed to make_person is built from the same parts the callback stores: name
    // searches look at the full name, while sorting reads the parts. The callback moves the title
    // out, so it may run just once.
    std::string person(const std::string& first, const std::string& last, std::optional<std::string> title = {}) {
        auto s = session();
        return qv::testing::make_person(s, first + " " + last,
                                        [&](models::Person& p) {
                                            p.first_name = first;
                                            p.last_name = last;
                                            p.title = std::move(title);
                                        })
            .str();
    }
    std::string organization(const std::string& name) {
        auto s = session();
        return qv::testing::make_organization(s, name).str();
    }
    // The query goes into the URL as it stands, so callers percent-encode it. The status check is
    // an EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a
    // value.
    std::vector<std::string> people(const std::string& query) {
        auto res = http().Get("/people/table?" + query);
        EXPECT_EQ(res->status, 200) << query;
        return row_ids(res->body, "person");
    }
    std::vector<std::string> organizations(const std::string& query) {
        auto res = http().Get("/organizations/table?" + query);
        EXPECT_EQ(res->status, 200) << query;
        return row_ids(res->body, "org");
    }
};

TEST_P(InternationalNames, SearchIgnoresAccentsAndCase) {
    const auto mueller = person("Hans", "Müller");
    const auto alvarez = person("Ana", "Álvarez");
    // The searched word stands in the title alone, so finding it proves that titles are searched
    // too. Ł has no Unicode decomposition, so stripping combining marks would not turn it into l.
    const auto lodz = person("Piotr", "Nowak", "Head of office, Łódź");
    const auto strasse = person("Greta", "Straße");
    // Guards the folding rule: ü becomes u and not ue, so "muller" must leave this row out, while
    // the shorter "mu" matches both people.
    const auto zimmer = person("Zoe", "Zimmer", "Mueller's assistant");
    const auto muller_gmbh = organization("Müller GmbH");
    organization("Zenith Ltd");

    using Ids = std::vector<std::string>;
    struct Case {
        const char* q;  // URL-encoded
        Ids expected;
    } cases[] = {
        {"muller", {mueller}},      {"MULLER", {mueller}},           {"M%C3%9CLLER", {mueller}},  // MÜLLER
        {"M%C3%BCller", {mueller}},                                                               // Müller
        {"mu", {mueller, zimmer}},  // too short for the trigram index: the other path ("Mueller's")
        {"alvarez", {alvarez}},     {"%C3%81lvarez", {alvarez}},      // Álvarez
        {"lodz", {lodz}},           {"%C5%81%C3%B3d%C5%BA", {lodz}},  // Łódź
        {"strasse", {strasse}},     {"hans%20muller", {mueller}},     // every word in the full name
    };
    for (const auto& c : cases) EXPECT_EQ(people("q=" + std::string(c.q)), c.expected) << c.q;

    EXPECT_EQ(organizations("q=muller"), Ids{muller_gmbh});
    EXPECT_EQ(organizations("q=M%C3%9CLLER%20gmbh"), Ids{muller_gmbh});
    EXPECT_EQ(organizations("q=m%C3%BC"), Ids{muller_gmbh});

    // A changed name is found by its new spelling, not by the old one.
    {
        auto s = session();
        // Plain SQL goes past the models, so the folded search text has to follow the stored row
        // itself. The commit lets the server's own connection see the change.
        s.exec("UPDATE persons SET last_name = ?, full_name = ? WHERE id = ?",
               {std::string("Ødegård"), std::string("Hans Ødegård"), db::Uuid::from_string(mueller)});
        s.commit();
    }
    EXPECT_EQ(people("q=odegard"), Ids{mueller});
    EXPECT_TRUE(people("q=muller").empty());
}

// Ordering by UTF-8 bytes would fail here: Á and Å begin with byte C3 and would land after Z,
// which is 5A.
TEST_P(InternationalNames, NamesSortInUnicodeOrder) {
    const auto zimmer = person("Zoe", "Zimmer");
    const auto baker = person("Bob", "Baker");
    const auto angstrom = person("Åsa", "Ångström");
    const auto alvarez = person("Ana", "Álvarez");
    const auto adams = person("Amy", "Adams");
    using Ids = std::vector<std::string>;
    EXPECT_EQ(people("sort_by=last_name"), (Ids{adams, alvarez, angstrom, baker, zimmer}));
    EXPECT_EQ(people("sort_by=last_name&sort_order=desc"), (Ids{zimmer, baker, angstrom, alvarez, adams}));
    // First names give the same sequence by other letters: Amy, Ana, Åsa, Bob, Zoe. Page two of
    // two rows therefore skips Amy and Ana.
    EXPECT_EQ(people("sort_by=first_name"), (Ids{adams, alvarez, angstrom, baker, zimmer}));
    // A short page still takes the right rows.
    EXPECT_EQ(people("sort_by=full_name&per_page=2&page=2"), (Ids{angstrom, baker}));

    const auto zeta = organization("Zeta");
    const auto oresund = organization("Øresund Partners");
    const auto ecole = organization("École Nord");
    const auto eagle = organization("Eagle Ventures");
    // Eagle precedes École because the second letters decide, a before c, once É counts as E.
    EXPECT_EQ(organizations("sort_by=name"), (Ids{eagle, ecole, oresund, zeta}));
}

TEST_P(InternationalNames, InitialsOfAnyScript) {
    person("Олег", "Петров");
    // Lower-case input shows that initials are upper-cased beyond ASCII. É takes two bytes in
    // UTF-8, so cutting the name at its first byte would yield broken text.
    person("élise", "martin");
    person("Li", "王");
    const auto table = http().Get("/people/table")->body;
    // The angle brackets tie each match to the whole text of an element, so initials inside a
    // longer word do not count.
    for (const char* initials : {">ОП<", ">ÉM<", ">L王<"})
        EXPECT_NE(table.find(initials), std::string::npos) << initials;
    EXPECT_EQ(table.find(">?<"), std::string::npos);
}

QV_BOTH_DATABASES(InternationalNames);

}  // namespace
