/*
 * Checks two parts of the person detail page: the order of interactions and the widget that offers
 * tags to add. The order is tested on plain objects without a database, by sorting loaded lists in
 * place and comparing the names. The widget is tested on both databases, with tags whose names,
 * groups and order of creation are chosen so that each sorting rule shows in the result.
 */
#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "models/registry.hpp"
#include "services/person_detail.hpp"
#include "support/test_env.hpp"

using namespace qv;

namespace {

// With no day, interaction_date stays unset and the creation time decides the place. created must
// be a timestamp that parses, since the result is dereferenced directly.
models::Interaction interaction(const std::string& name, std::optional<std::string> day, const std::string& created) {
    models::Interaction it;
    it.person_name = name;
    if (day) it.interaction_date = db::parse_date(*day);
    it.created_at = *db::parse_timestamp(created);
    return it;
}

// Needs person_name to be set on each interaction, which the helper above does.
std::vector<std::string> names(const std::vector<models::Interaction>& v) {
    std::vector<std::string> out;
    for (const auto& it : v) out.push_back(*it.person_name);
    return out;
}

TEST(PersonDetailInteractionOrder, NewestFirstUndatedByCreationDayTiesKeepTheirOrder) {
    // In the first case the older interaction was logged last, so sorting by created_at would give
    // the wrong order. In the third, "b" counts as 2024-03-11 without its 08:00, ties with "a" and
    // "c" and stays between them.
    struct Case {
        std::vector<models::Interaction> loaded;
        std::vector<std::string> expected;
    } cases[] = {
        {{interaction("old", "2020-01-01", "2024-06-01 10:00:00"),
          interaction("new", "2023-01-01", "2020-01-01 00:00:00")},
         {"new", "old"}},
        // An undated interaction stands at the day it was logged (UTC), late in that day or not.
        {{interaction("dated", "2024-03-10", "2024-03-01 00:00:00"),
          interaction("undated", std::nullopt, "2024-03-11 23:59:59")},
         {"undated", "dated"}},
        // Same key: loaded order stays, whether dated or not.
        {{interaction("a", "2024-03-11", "2024-01-01 00:00:00"), interaction("b", std::nullopt, "2024-03-11 08:00:00"),
          interaction("c", "2024-03-11", "2024-02-01 00:00:00")},
         {"a", "b", "c"}},
        {{}, {}},
    };
    for (auto& c : cases) {
        services::sort_interactions(c.loaded);
        EXPECT_EQ(names(c.loaded), c.expected);
    }
}

class PersonDetailWidgets : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        if (IsSkipped()) return;
        auto s = database->session();
        models::register_models();
        db::create_all(s);
    }
    // A missing subcategory and an empty one are passed on as different values; the test below
    // expects both under "Other".
    db::Uuid tag(db::Session& s, const std::string& name, std::optional<std::string> subcategory) {
        models::Tag t;
        t.name = name;
        t.subcategory = std::move(subcategory);
        return models::Tag::create(s, t).id;
    }
};

TEST_P(PersonDetailWidgets, TagWidgetListsPreferredGroupsFirstThenOthersAsTheyFirstOccur) {
    auto s = database->session();
    models::Person p;
    p.full_name = "Ann";
    p.insert(s);
    tag(s, "Cello", "Zoo");
    tag(s, "Alpha", "Zoo");
    tag(s, "Bravo", "Education");
    tag(s, "Delta", "");
    tag(s, "Echo", std::nullopt);
    tag(s, "Foxtrot", "Classmates");
    // The single tag in its group. Once the person holds it, nothing is left to offer there, so
    // "Location" must be missing from the available groups.
    auto held = tag(s, "Golf", "Location");
    models::PersonTag::attach(s, p.id, held);

    auto w = services::get_person_detail_service(s).tag_widget(p.id);
    // "Classmates" and "Other" come first although their tags are last by name. "Zoo" precedes
    // "Education" because "Alpha" comes before "Bravo".
    EXPECT_EQ(w.available_subcategories, (std::vector<std::string>{"Classmates", "Other", "Zoo", "Education"}));
    ASSERT_EQ(w.current_tags.size(), 1u);
    EXPECT_EQ(w.current_tags[0].name, "Golf");
    // Collecting into a map drops the order of the groups, checked above, but keeps the order of
    // tags within each: "Alpha" before "Cello", though "Cello" was created first.
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& [name, tags] : w.available_tags_by_subcategory)
        for (const auto& t : tags) groups[name].push_back(t.name);
    EXPECT_EQ(groups, (std::map<std::string, std::vector<std::string>>{{"Zoo", {"Alpha", "Cello"}},
                                                                       {"Education", {"Bravo"}},
                                                                       {"Other", {"Delta", "Echo"}},
                                                                       {"Classmates", {"Foxtrot"}}}));
    // An unknown person is an error, not a widget with no current tags.
    EXPECT_THROW(services::get_person_detail_service(s).tag_widget(db::Uuid::new_v4()), services::PersonDetailNotFound);
}

QV_BOTH_DATABASES(PersonDetailWidgets);

}  // namespace
