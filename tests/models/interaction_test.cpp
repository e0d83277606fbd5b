/*
 * Checks the interaction model on both databases, from single rows up to the filtered and sorted
 * list. Each test gets a session in SetUp, adds rows through the fixture's helpers and reads them
 * back through the model or through list_interactions. An interaction holds both a link to a
 * person and a copy of that person's name, and several tests depend on the two being independent.
 * The last test needs no database and covers the titles of media.
 */
#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "models/interaction.hpp"
#include "models/registry.hpp"
#include "support/test_env.hpp"

using namespace qv;
using core::InteractionMedium;
using models::Interaction;
using models::InteractionSort;

namespace {

// create_all is given just the session, so the models must have been registered before it runs.
void create_tables(db::Session& s) {
    models::register_models();
    db::create_all(s);
}

class InteractionModel : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        if (IsSkipped()) return;
        s = std::make_unique<db::Session>(database->session());
        create_tables(*s);
    }
    db::Uuid add_person(const std::string& name) {
        auto id = db::Uuid::new_v4();
        s->exec("INSERT INTO persons (id, full_name) VALUES (?, ?)", {id, name});
        return id;
    }
    // The person and the name are set independently, so a row can have a name without a link. A
    // missing day leaves the date null, which the sorting test needs.
    Interaction add(std::optional<db::Uuid> person, std::optional<std::string> name, InteractionMedium medium,
                    std::optional<std::string> day, std::optional<std::string> notes = std::nullopt) {
        Interaction it;
        it.person_id = person;
        it.person_name = std::move(name);
        it.medium = medium;
        if (day) it.interaction_date = db::parse_date(*day);
        it.notes = std::move(notes);
        it.insert(*s);
        return it;
    }
    // Reduces a page of results to names, with "-" for a null one. The default limit of 100 is
    // above the number of rows in these tests, so it cuts nothing off.
    std::vector<std::string> names(const models::InteractionFilter& f, InteractionSort sort, bool desc,
                                   long long limit = 100, long long offset = 0) {
        std::vector<std::string> out;
        for (const auto& it : models::list_interactions(*s, f, sort, desc, limit, offset))
            out.push_back(it.person_name.value_or("-"));
        return out;
    }
    std::unique_ptr<db::Session> s;
};

TEST_P(InteractionModel, RoundTripsEveryColumnWithItsPerson) {
    const auto ann = add_person("Ann Lee");
    Interaction it;
    it.person_id = ann;
    it.person_name = "Ann Lee";
    it.medium = InteractionMedium::video_call;
    // A leap day, which also has to survive the way through the database.
    it.interaction_date = db::parse_date("2024-02-29");
    it.notes = "Talked about the round";
    it.files_sent = "deck.pdf";
    it.gmail_thread_id = "18c2f";
    it.calendar_event_id = "evt-1";
    it.source = core::InteractionSource::email;
    it.insert(*s);
    s->commit();

    auto back = Interaction::find(*s, it.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->person_id, ann);
    // find() loads the linked person along with the row, so no second query is needed for the
    // name.
    ASSERT_TRUE(back->person);
    EXPECT_EQ(back->person->full_name, "Ann Lee");
    EXPECT_EQ(back->medium, InteractionMedium::video_call);
    EXPECT_EQ(db::format_date(*back->interaction_date), "2024-02-29");
    EXPECT_EQ(back->notes, "Talked about the round");
    EXPECT_EQ(back->files_sent, "deck.pdf");
    EXPECT_EQ(back->calendar_event_id, "evt-1");
    EXPECT_FALSE(back->gmail_message_id);
    EXPECT_EQ(back->source, core::InteractionSource::email);
    // Allows a second of difference, so the test does not depend on how finely the database stores
    // times.
    EXPECT_LE(std::chrono::abs(back->created_at - it.created_at), std::chrono::seconds(1));
    // The thread id alone is enough here, as gmail_message_id is still empty. The link is built
    // from the thread id too.
    EXPECT_TRUE(back->is_from_gmail());
    EXPECT_EQ(back->gmail_link(), "https://mail.google.com/mail/u/0/#all/18c2f");
    EXPECT_EQ(back->describe(), "<Interaction Ann Lee - video_call>");
    EXPECT_FALSE(Interaction::find(*s, db::Uuid::new_v4()));
}

TEST_P(InteractionModel, ColumnDefaultsAndUnknownStoredValues) {
    // A row written by other SQL takes the declared defaults.
    const auto id = db::Uuid::new_v4();
    s->exec("INSERT INTO interactions (id) VALUES (?)", {id});
    auto it = Interaction::find(*s, id);
    ASSERT_TRUE(it);
    EXPECT_EQ(it->medium, InteractionMedium::other);
    EXPECT_EQ(it->source, core::InteractionSource::manual);
    EXPECT_FALSE(it->person);
    EXPECT_FALSE(it->gmail_link());
    EXPECT_FALSE(it->is_from_gmail());
    // The statement above gave only the id, so the time comes from the column default. The margin
    // allows for a clock that differs from the program's.
    EXPECT_LE(std::chrono::abs(it->created_at - db::utc_now()), std::chrono::minutes(5));

    // A medium no member has (an older import) reads back and is written back unchanged.
    s->exec("UPDATE interactions SET medium = 'carrier_pigeon' WHERE id = ?", {id});
    it = Interaction::find(*s, id);
    // The medium can carry text outside the enum: is_member() tells the two apart, and str() still
    // gives the stored word.
    EXPECT_FALSE(it->medium.is_member());
    EXPECT_EQ(it->medium.str(), "carrier_pigeon");
    // Changing another field makes update() save the row, which is where an unknown medium could
    // be lost.
    it->notes = "kept";
    it->update(*s);
    EXPECT_EQ(s->scalar<std::string>("SELECT medium FROM interactions WHERE id = ?", {id}), "carrier_pigeon");
}

TEST_P(InteractionModel, UpdateMovesUpdatedAtOnly) {
    auto it = add(std::nullopt, "Bo", InteractionMedium::call, "2024-01-01");
    // Sets both times far back, so that the move of updated_at is visible however fast the test
    // runs.
    s->exec("UPDATE interactions SET created_at = ?, updated_at = ? WHERE id = ?",
            {*db::parse_timestamp("2020-01-01 00:00:00"), *db::parse_timestamp("2020-01-01 00:00:00"), it.id});
    // it still holds the times from its insert, so the row is loaded again before it is changed.
    auto loaded = *Interaction::find(*s, it.id);
    loaded.notes = "changed";
    loaded.update(*s);
    auto back = *Interaction::find(*s, it.id);
    EXPECT_EQ(back.notes, "changed");
    EXPECT_EQ(back.created_at, *db::parse_timestamp("2020-01-01 00:00:00"));
    EXPECT_GT(back.updated_at, *db::parse_timestamp("2024-01-01 00:00:00"));
    EXPECT_TRUE(Interaction::remove(*s, it.id));
    // The result tells whether a row was deleted, so a second removal gives false and not an
    // error.
    EXPECT_FALSE(Interaction::remove(*s, it.id));
}

TEST_P(InteractionModel, DeletingThePersonKeepsTheInteractionAndItsCopiedName) {
    const auto ann = add_person("Ann Lee");
    auto it = add(ann, "Ann Lee", InteractionMedium::lunch, "2024-05-01");
    s->commit();
    s->exec("DELETE FROM persons WHERE id = ?", {ann});
    s->commit();
    auto back = Interaction::find(*s, it.id);
    ASSERT_TRUE(back);
    // The deletion clears the link, but the copied name is a plain column and keeps showing whom
    // the interaction was with.
    EXPECT_FALSE(back->person_id);
    EXPECT_FALSE(back->person);
    EXPECT_EQ(back->person_name, "Ann Lee");
}

// One row lacks a name and another lacks a date. Reversing the direction turns the rows with
// values around, but the row without one stays at the end: b, c, a by date downwards becomes c, b,
// then a again.
TEST_P(InteractionModel, RowsWithoutAValueSortLastInBothDirections) {
    add(std::nullopt, "b", InteractionMedium::call, "2024-01-02");
    add(std::nullopt, std::nullopt, InteractionMedium::call, "2024-01-03");
    add(std::nullopt, "a", InteractionMedium::call, std::nullopt);
    add(std::nullopt, "c", InteractionMedium::call, "2024-01-01");
    const models::InteractionFilter all;
    EXPECT_EQ(names(all, InteractionSort::interaction_date, true), (std::vector<std::string>{"-", "b", "c", "a"}));
    EXPECT_EQ(names(all, InteractionSort::interaction_date, false), (std::vector<std::string>{"c", "b", "-", "a"}));
    EXPECT_EQ(names(all, InteractionSort::person_name, false), (std::vector<std::string>{"a", "b", "c", "-"}));
    EXPECT_EQ(names(all, InteractionSort::person_name, true), (std::vector<std::string>{"c", "b", "a", "-"}));
}

// All 30 rows share one date, so the date alone does not settle their order. Without a fixed order
// among ties, separate page queries could repeat one row and miss another.
TEST_P(InteractionModel, TiedRowsPageWithoutRepeatsOrGaps) {
    for (int i = 0; i < 30; ++i) add(std::nullopt, "p" + std::to_string(i), InteractionMedium::email, "2024-06-01");
    const models::InteractionFilter all;
    for (bool desc : {true, false}) {
        std::set<std::string> seen;
        // Offsets 0, 7, 14, 21 and 28 give four full pages and a last one with two rows.
        for (long long offset = 0; offset < 30; offset += 7)
            for (const auto& n : names(all, InteractionSort::interaction_date, desc, 7, offset))
                EXPECT_TRUE(seen.insert(n).second) << n << " shown twice";
        // No name was seen twice, so 30 names mean that no row was missed either.
        EXPECT_EQ(seen.size(), 30u);
    }
}

TEST_P(InteractionModel, FiltersBySearchTextAndMedium) {
    // The current name differs from the copied "Ann Lee" on purpose, so the search for "renamed"
    // shows which of the two is searched.
    const auto ann = add_person("Renamed Since");
    add(ann, "Ann Lee", InteractionMedium::email, "2024-01-01");
    add(std::nullopt, "Bo", InteractionMedium::call, "2024-01-02", "Met ANN's team");
    // Built by hand because add() has no parameter for files sent. "annual_report.pdf" is the only
    // place where this row contains "ann".
    Interaction files;
    files.person_name = "Cy";
    files.medium = InteractionMedium::email;
    files.files_sent = "annual_report.pdf";
    files.insert(*s);
    // Contains a percent sign and an underscore, the wildcards of LIKE. If "%" were taken as one,
    // it would match all four rows instead of this one.
    add(std::nullopt, "Dee", InteractionMedium::email, "2024-01-03", "100% sure_thing");

    struct Case {
        std::string q;
        std::optional<InteractionMedium> medium;
        std::vector<std::string> names;  // by person name
    } cases[] = {
        {"", std::nullopt, {"Ann Lee", "Bo", "Cy", "Dee"}},
        {"ann", std::nullopt, {"Ann Lee", "Bo", "Cy"}},  // name, notes and files sent, any case
        {"renamed", std::nullopt, {}},                   // the copied name counts, not the person's current one
        {"ann", InteractionMedium::email, {"Ann Lee", "Cy"}},
        {"", InteractionMedium::call, {"Bo"}},
        {"", InteractionMedium::lunch, {}},
        {"0% s", std::nullopt, {"Dee"}},
        {"%", std::nullopt, {"Dee"}},  // wildcards are plain text
        {"e_t", std::nullopt, {"Dee"}},
    };
    for (const auto& c : cases) {
        // The same filter goes to the list and to the count, so a total shown beside a page agrees
        // with the rows that can be reached.
        models::InteractionFilter f{c.q, c.medium};
        EXPECT_EQ(names(f, InteractionSort::person_name, false), c.names) << "q=" << c.q;
        EXPECT_EQ(models::count_interactions(*s, f), static_cast<long long>(c.names.size())) << "q=" << c.q;
    }
}

TEST_P(InteractionModel, PeopleForTheChoosersByFullName) {
    // Added out of alphabetical order, so insertion order cannot pass for sorting by name.
    add_person("Zoe Park");
    const auto ann = add_person("Ann Lee");
    add_person("Mia Chen");
    std::vector<std::string> got;
    for (const auto& p : models::people_by_full_name(*s)) got.push_back(p.full_name);
    EXPECT_EQ(got, (std::vector<std::string>{"Ann Lee", "Mia Chen", "Zoe Park"}));
    EXPECT_EQ(models::person_full_name(*s, ann), "Ann Lee");
    // An unknown id gives no value instead of an empty name.
    EXPECT_FALSE(models::person_full_name(*s, db::Uuid::new_v4()));
}

QV_BOTH_DATABASES(InteractionModel);

// Underscores become blanks, the first letter of a word is raised and the rest lowered, so
// "LOUD_text" gives "Loud Text". A letter after a digit also starts a word, hence "2Nd".
TEST(InteractionMediumTitle, WordsAreCapitalised) {
    struct Case {
        const char* medium;
        const char* title;
    } cases[] = {{"video_call", "Video Call"},         {"email", "Email"},        {"linkedin", "Linkedin"}, {"", ""},
                 {"phone_2nd_line", "Phone 2Nd Line"}, {"LOUD_text", "Loud Text"}};
    for (const auto& c : cases) EXPECT_EQ(models::medium_title(c.medium), c.title) << c.medium;
}

}  // namespace
