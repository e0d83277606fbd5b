/*
 * Checks how persons without a list are suggested for the Polish or the English Christmas list,
 * how those suggestions are paged, and how they are assigned in bulk. The fixture's helper writes
 * each person with e-mail and addresses in a session of its own and commits, so the session a test
 * opens afterwards reads finished rows. The service works on the session it is given, and the
 * lists are two tags that it creates when they are absent.
 */
#include <gtest/gtest.h>

#include "models/person.hpp"
#include "services/christmas_service.hpp"
#include "support/builders.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::services;
using qv::testing::make_person;
using qv::testing::make_person_email;

namespace {

class Christmas : public qv::testing::SchemaDatabases {
protected:
    // A person with an address row, its legacy text and postal addresses (city, country) in that order.
    db::Uuid person(const std::string& full_name, std::optional<std::string> email,
                    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> addresses = {},
                    std::function<void(models::Person&)> fill = {}) {
        auto s = session();
        const auto id = make_person(s, full_name, fill);
        if (email) make_person_email(s, id, *email, true);
        // Two types are listed, so a caller may pass at most two addresses: the first is stored as
        // home, the second as work.
        const char* types[] = {"home", "work"};
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            models::PersonAddress a;
            a.person_id = id;
            a.address_type = types[i];
            a.city = addresses[i].first;
            a.country = addresses[i].second;
            a.insert(s);
        }
        s.commit();
        return id;
    }
};
QV_BOTH_DATABASES(Christmas);

// Ewa has both a location and a Polish surname, and the location decides, which gives high instead
// of medium. Piotr has a country on one address and a city on the other, and the country is the
// reason given.
TEST_P(Christmas, SuggestionsFollowTheRulesInTheirOrder) {
    person("Zofia Krak", "z@x.pl", {{"KRAKÓW", std::nullopt}});
    person("Piotr Dwa", "p@x.pl", {{std::nullopt, "Polska"}, {"Warsaw", std::nullopt}});
    person("Anna Nowakowska", "a@x.pl", {}, [](models::Person& p) { p.last_name = "Nowakowska"; });
    person("Ewa Kowalska", "e@x.pl", {}, [](models::Person& p) {
        p.last_name = "Kowalska";
        p.location = "Gdańsk";
    });
    person("john smith", "j@x.com", {{"Boston", "USA"}}, [](models::Person& p) { p.last_name = "Smith"; });
    person("Alice Brown", "al@x.com");
    person("Legacy Only", std::nullopt, {}, [](models::Person& p) { p.email = "l1@x.com, l2@x.com"; });
    person("No Mail", std::nullopt, {{"Warszawa", std::nullopt}});

    auto s = session();
    auto svc = get_christmas_service(s);
    const auto all = svc.get_unassigned_suggestions();
    struct Want {
        std::string name, list, confidence, reason;
    };
    // Expected order: high, medium, low, and by full name within each level whatever the order of
    // creation. Ewa was created after Piotr and Zofia but comes first.
    const std::vector<Want> want = {
        {"Ewa Kowalska", "polish", "high", "Location: Gdańsk"},
        {"Piotr Dwa", "polish", "high", "Address country: Polska"},
        {"Zofia Krak", "polish", "high", "Address city: KRAKÓW"},
        {"Anna Nowakowska", "polish", "medium", "Polish surname: Nowakowska"},
        {"Alice Brown", "english", "low", "Default (no Polish indicators)"},
        {"Legacy Only", "english", "low", "Default (no Polish indicators)"},
        {"john smith", "english", "low", "Default (no Polish indicators)"},  // lower case after upper case
    };
    ASSERT_EQ(all.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(all[i].full_name, want[i].name) << i;
        EXPECT_EQ(to_string(all[i].suggested_list), want[i].list) << want[i].name;
        EXPECT_EQ(to_string(all[i].confidence), want[i].confidence) << want[i].name;
        EXPECT_EQ(all[i].reason, want[i].reason) << want[i].name;
    }
    // The legacy text is handed on whole, with both of its addresses, and is enough to count as
    // having e-mail.
    EXPECT_EQ(all[5].email, "l1@x.com, l2@x.com");
    EXPECT_EQ(svc.get_unassigned_suggestions(false).size(), 8u);  // "No Mail" too
    EXPECT_EQ(svc.get_unassigned_suggestions(true, 2).size(), 2u);
    // A limit of 0 means no limit: all seven persons with e-mail come back.
    EXPECT_EQ(svc.get_unassigned_suggestions(true, 0).size(), 7u);
    EXPECT_EQ(svc.count_unassigned_with_email(), 7);

    // Seven suggestions at three a page make three pages. Page 2 holds positions 4 to 6, so it
    // starts with the fourth name, Anna. The counts by confidence cover all pages.
    const auto page = svc.suggestions_page(2, 3);
    EXPECT_EQ(page.high_count, 3);
    EXPECT_EQ(page.medium_count, 1);
    EXPECT_EQ(page.low_count, 3);
    EXPECT_EQ(page.total_count, 7);
    EXPECT_EQ(page.total_pages, 3);
    EXPECT_EQ(page.start_idx, 4);
    EXPECT_EQ(page.end_idx, 6);
    ASSERT_EQ(page.suggestions.size(), 3u);
    EXPECT_EQ(page.suggestions[0].full_name, "Anna Nowakowska");
    // A page past the end becomes the last one, which holds only the seventh suggestion.
    const auto last = svc.suggestions_page(99, 3);
    EXPECT_EQ(last.page, 3);
    EXPECT_EQ(last.start_idx, 7);
    EXPECT_EQ(last.end_idx, 7);
}

// The confidence is a lower bound: the second call asks for LOW and also assigns the medium person
// left over by the first, hence one Polish beside five English. The person without e-mail is in
// none of the results.
TEST_P(Christmas, BulkAssignmentByConfidenceInBatches) {
    for (int i = 0; i < 7; ++i)
        person("Nowak " + std::to_string(i), "n" + std::to_string(i) + "@x.pl", {{"Poznań", "Poland"}});
    person("Medium Kowalski", "m@x.pl", {}, [](models::Person& p) { p.last_name = "Kowalski"; });
    for (int i = 0; i < 5; ++i) person("Smith " + std::to_string(i), "s" + std::to_string(i) + "@x.com");
    person("Unreachable", std::nullopt);

    auto s = session();
    auto svc = get_christmas_service(s);
    // Three persons per batch: each batch is committed before the next begins.
    auto high = svc.bulk_assign_by_confidence(SuggestionConfidence::HIGH, 3);
    EXPECT_FALSE(s.in_transaction());
    EXPECT_EQ(high.polish, 7);
    EXPECT_EQ(high.english, 0);
    auto rest = svc.bulk_assign_by_confidence(SuggestionConfidence::LOW, 2);
    EXPECT_EQ(rest.polish, 1);
    EXPECT_EQ(rest.english, 5);
    auto none = svc.bulk_assign_by_confidence(SuggestionConfidence::LOW);
    EXPECT_EQ(none.polish + none.english, 0);
    s.close();

    // A second session sees committed rows only, so these totals show that the batches were really
    // stored.
    auto check = session();
    const auto counts = get_christmas_service(check).get_list_counts();
    EXPECT_EQ(counts.polish.total, 8);
    EXPECT_EQ(counts.english.total, 5);
    EXPECT_EQ(get_christmas_service(check).count_unassigned_with_email(), 0);
}

TEST_P(Christmas, TagsAreEnsuredWithTheirColoursAndComeBackWhenDeleted) {
    auto s = session();
    auto svc = get_christmas_service(s);
    const auto [pol, eng] = svc.get_or_create_christmas_tags();
    EXPECT_EQ(pol.name, "Xmas POL");
    EXPECT_EQ(pol.color, "#DC2626");
    EXPECT_EQ(pol.category, "People");
    EXPECT_EQ(eng.name, "Xmas ENG");
    EXPECT_EQ(eng.color, "#16A34A");
    s.commit();
    EXPECT_EQ(svc.get_or_create_christmas_tags().first.id, pol.id);
    // With the Polish tag deleted, asking for the counts is enough to create it again under a new
    // id. The English tag is found and not doubled, so two tags remain.
    models::Tag::remove(s, pol.id);
    s.commit();
    EXPECT_EQ(svc.get_list_counts().polish.total, 0);
    s.commit();
    const auto again = models::Tag::find_by_name(s, "Xmas POL");
    ASSERT_TRUE(again);
    EXPECT_NE(again->id, pol.id);
    EXPECT_EQ(again->color, "#DC2626");
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM tags"), 2);
}

}  // namespace
