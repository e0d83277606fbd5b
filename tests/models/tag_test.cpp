/*
 * Checks tags and their subcategories, first the tables built into the program and then the rows
 * in the database. The built-in part fixes names, colours, order and the mapping from contact
 * labels to subcategories. The fixture for the second part registers the models and creates the
 * tables, after which each test opens its own session and works through the models, with plain SQL
 * where a column default or a constraint has to be reached directly. Several tests commit before
 * provoking an error, because the rollback that follows would otherwise take their rows away.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "db/schema.hpp"
#include "models/registry.hpp"
#include "models/tag.hpp"
#include "models/tag_subcategory.hpp"
#include "support/test_env.hpp"

using namespace qv;
using models::Tag;
using models::TagSubcategory;

namespace {

// ------------------------------------------------------------ built-in tables

TEST(TagBuiltins, SubcategoryOrderAndColours) {
    // The sequence matters as well as the content: the position in this list becomes the
    // display_order of the stored rows, as a later test checks.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Location", "#3b82f6"},           {"Classmates", "#06b6d4"},        {"Education", "#8b5cf6"},
        {"Holidays", "#f97316"},           {"Personal", "#ec4899"},          {"Social", "#22c55e"},
        {"Professional", "#a855f7"},       {"Former Colleagues", "#14b8a6"}, {"Investor Type", "#6366f1"},
        {"Relationship Origin", "#f43f5e"}};
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same
    // counter.
    ASSERT_EQ(models::SUBCATEGORY_ORDER.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(models::SUBCATEGORY_ORDER[i].name, expected[i].first) << i;
        EXPECT_EQ(models::SUBCATEGORY_ORDER[i].color, expected[i].second) << i;
        EXPECT_EQ(models::DEFAULT_SUBCATEGORY_COLORS.at(expected[i].first), expected[i].second);
    }
    // The ten ordered names plus "Uncategorized", which has a colour but no place in the order.
    EXPECT_EQ(models::DEFAULT_SUBCATEGORY_COLORS.size(), 11u);
    EXPECT_EQ(models::DEFAULT_SUBCATEGORY_COLORS.at("Uncategorized"), "#6b7280");
}

TEST(TagBuiltins, GoogleLabelTableHasItsFixedShape) {
    std::map<std::string, int> per_target;
    std::set<std::string> folded;
    for (const auto& m : models::GOOGLE_LABEL_TO_SUBCATEGORY) {
        ++per_target[std::string(m.subcategory)];
        // insert reports false when the folded key is already there. Labels are looked up without
        // regard to case, so two keys such as "VCs" and "vcs" would compete for the same label.
        EXPECT_TRUE(folded.insert(models::ascii_lower(m.label)).second) << "key repeated in another case: " << m.label;
        // The lookup trims the label it is given, so a key with blanks around it could not be
        // matched.
        EXPECT_EQ(models::trim_blanks(m.label), m.label) << "blanks around: '" << m.label << "'";
        EXPECT_FALSE(m.label.empty());
        // The bytes are read as unsigned because plain char may be signed. A byte of 0x80 or more
        // would then be negative and pass the comparison.
        for (unsigned char c : m.label) EXPECT_LT(c, 0x80) << m.label;  // compared by ASCII case folding
    }
    // The counts add up to 93 labels. A label added, removed or moved to another subcategory needs
    // its number changed here.
    const std::map<std::string, int> expected{
        {"Professional", 27}, {"Investor Type", 23}, {"Location", 10}, {"Relationship Origin", 10},
        {"Education", 5},     {"Holidays", 5},       {"Personal", 5},  {"Former Colleagues", 5},
        {"Social", 2},        {"Classmates", 1}};
    // Comparing whole maps also catches a target that is not in the list, such as a misspelled
    // subcategory.
    EXPECT_EQ(per_target, expected);
}

// Blanks are removed at the ends only: "  VCS \t" becomes "vcs" and matches, while "V Cs" keeps
// its inner blank and does not. An empty or blank label gives no subcategory.
TEST(TagBuiltins, SubcategoryForLabel) {
    const struct {
        const char* label;
        std::optional<std::string> expect;
    } cases[] = {
        {"VCs", "Investor Type"},
        {"vcs", "Investor Type"},
        {"  VCS \t", "Investor Type"},
        {"Ex-Google", "Former Colleagues"},
        {"new york", "Location"},
        {"Classmates", "Classmates"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Not a label", std::nullopt},
        {"V Cs", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(models::get_subcategory_for_label(c.label), c.expect) << c.label;
}

// Unlike labels, subcategory names are matched with their case, so "professional" gets the grey
// that unknown names get.
TEST(TagBuiltins, BuiltinColourOfASubcategory) {
    const struct {
        const char* name;
        const char* expect;
    } cases[] = {
        {"", "#6b7280"},
        {"Uncategorized", "#6b7280"},
        {"Unknown", "#6b7280"},
        {"Professional", "#a855f7"},
        {"professional", "#6b7280"},
        {"Relationship Origin", "#f43f5e"},
    };
    for (const auto& c : cases) EXPECT_EQ(models::get_color_for_subcategory(c.name), c.expect) << c.name;
}

// ------------------------------------------------------------ tables

class TagModel : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        // A skip in the base SetUp does not end this one, and the database must not be used after
        // it.
        if (IsSkipped()) return;
        models::register_models();
        auto s = database->session();
        // The models are registered before this call so that their tables are known to it. The
        // session is local, so the tables have to remain for the sessions the tests open later.
        db::create_all(s);
    }
    static db::Uuid add_person(db::Session& s, const std::string& name) {
        // The id comes from the column default and is handed back by RETURNING, so the helper
        // needs nothing but a name.
        return s.scalar<db::Uuid>("INSERT INTO persons (full_name) VALUES (?) RETURNING id", {name});
    }
    static db::Uuid add_organization(db::Session& s, const std::string& name) {
        return s.scalar<db::Uuid>("INSERT INTO organizations (name) VALUES (?) RETURNING id", {name});
    }
    static Tag add_tag(db::Session& s, const std::string& name, std::optional<std::string> subcategory = {},
                       std::optional<std::string> category = {}) {
        Tag t;
        t.name = name;
        t.subcategory = std::move(subcategory);
        t.category = std::move(category);
        // The colour is left alone so that the model's default applies. Callers need the returned
        // tag, not t, for the stored id.
        return Tag::create(s, t);
    }
    static long long count(db::Session& s, const std::string& sql, const db::Params& p = {}) {
        return s.scalar<long long>(sql, p);
    }
};
QV_BOTH_DATABASES(TagModel);

TEST_P(TagModel, ColumnDefaults) {
    auto s = database->session();
    s.exec("INSERT INTO tags (name) VALUES ('plain')");
    s.exec("INSERT INTO tag_subcategories (name) VALUES ('plain')");
    auto t = Tag::find_by_name(s, "plain");
    ASSERT_TRUE(t);
    // Tags default to upper-case hex digits and subcategories to lower-case ones. The colours are
    // compared as text, so the two spellings are not interchangeable.
    EXPECT_EQ(t->color, "#6B7280");
    EXPECT_FALSE(t->category);
    EXPECT_FALSE(t->subcategory);
    EXPECT_TRUE(t->is_people_tag());
    // The absolute difference allows the database's clock to be slightly ahead of or behind this
    // process.
    EXPECT_LE(std::chrono::abs(t->created_at - db::utc_now()), std::chrono::minutes(1));
    auto sc = TagSubcategory::find_by_name(s, "plain");
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->default_color, "#6b7280");
    EXPECT_EQ(sc->display_order, 0);
    EXPECT_FALSE(sc->id.is_nil());
    // A tag made through the model gets the same colour when it names none.
    EXPECT_EQ(add_tag(s, "other").color, "#6B7280");
}

// A tag without a category belongs to people, and two exact category names belong to
// organizations. Other text, including "People" and the lower-case "firm category", puts the tag
// in neither group, so one answer cannot be derived by negating the other.
TEST_P(TagModel, CategoriesDecideTheGroup) {
    const struct {
        std::optional<std::string> category;
        bool people, organization;
    } cases[] = {
        {std::nullopt, true, false}, {"Firm Category", false, true},  {"Company Category", false, true},
        {"People", false, false},    {"firm category", false, false}, {"Investors", false, false},
    };
    auto s = database->session();
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives the names t0 to t5, since a repeated tag name would be refused.
        auto t = add_tag(s, "t" + std::to_string(n++), std::nullopt, c.category);
        EXPECT_EQ(t.is_people_tag(), c.people) << c.category.value_or("null");
        EXPECT_EQ(t.is_organization_tag(), c.organization) << c.category.value_or("null");
    }
}

TEST_P(TagModel, NamesAreUniqueOnlyWhenIdentical) {
    auto s = database->session();
    add_tag(s, "Investors");
    add_tag(s, "investors");
    TagSubcategory::create(s, "Group", "#000000", 1);
    TagSubcategory::create(s, "group", "#000000", 1);
    // Commits the four rows first, because the rollback inside the loop would otherwise remove
    // them and the count at the end would not be 2.
    s.commit();
    for (const char* sql :
         {"INSERT INTO tags (name) VALUES ('Investors')", "INSERT INTO tag_subcategories (name) VALUES ('Group')"}) {
        try {
            s.exec(sql);
            ADD_FAILURE() << sql;
        } catch (const db::DatabaseError& e) {
            EXPECT_EQ(e.kind(), db::DatabaseError::Kind::unique_violation) << sql;
        }
        // After a failed statement PostgreSQL refuses further ones until the transaction is rolled
        // back, so the second insert depends on this.
        s.rollback();
    }
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM tags"), 2);
    EXPECT_EQ(Tag::find_by_name(s, "investors")->name, "investors");
}

TEST_P(TagModel, JunctionRowsHoldEachPairOnceAndNeedBothEnds) {
    auto s = database->session();
    auto ann = add_person(s, "Ann");
    auto acme = add_organization(s, "Acme");
    auto tag = add_tag(s, "Friends");
    // Attaching reports whether a row was added. A pair that already exists gives false instead of
    // an error, and the counts below confirm that no second row appeared.
    EXPECT_TRUE(models::PersonTag::attach(s, ann, tag.id));
    EXPECT_FALSE(models::PersonTag::attach(s, ann, tag.id));
    EXPECT_TRUE(models::OrganizationTag::attach(s, acme, tag.id));
    EXPECT_FALSE(models::OrganizationTag::attach(s, acme, tag.id));
    // The rows must survive the rollbacks below, both for the duplicate cases and for the final
    // detach.
    s.commit();
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM person_tags"), 1);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM organization_tags"), 1);
    // Every junction row has its own identifier and creation time.
    auto row = s.query_one("SELECT id, created_at FROM person_tags");
    EXPECT_FALSE(row->get<db::Uuid>(0).is_nil());
    EXPECT_FALSE(row->is_null(1));

    // These inserts go around attach, so the refusals must come from the tables' own constraints:
    // two repeated pairs, then an unknown person and an unknown tag.
    const struct {
        std::string sql;
        db::Params params;
        db::DatabaseError::Kind kind;
    } refused[] = {
        {"INSERT INTO person_tags (person_id, tag_id) VALUES (?, ?)",
         {ann, tag.id},
         db::DatabaseError::Kind::unique_violation},
        {"INSERT INTO organization_tags (organization_id, tag_id) VALUES (?, ?)",
         {acme, tag.id},
         db::DatabaseError::Kind::unique_violation},
        {"INSERT INTO person_tags (person_id, tag_id) VALUES (?, ?)",
         {db::Uuid::new_v4(), tag.id},
         db::DatabaseError::Kind::foreign_key_violation},
        {"INSERT INTO organization_tags (organization_id, tag_id) VALUES (?, ?)",
         {acme, db::Uuid::new_v4()},
         db::DatabaseError::Kind::foreign_key_violation},
    };
    for (const auto& r : refused) {
        try {
            s.exec(r.sql, r.params);
            // Inside the try block, so that a constraint checked only at commit would be caught as
            // well.
            s.commit();
            ADD_FAILURE() << r.sql;
        } catch (const db::DatabaseError& e) {
            EXPECT_EQ(e.kind(), r.kind) << r.sql << ": " << e.what();
        }
        s.rollback();
    }
    EXPECT_TRUE(models::PersonTag::detach(s, ann, tag.id));
    EXPECT_FALSE(models::PersonTag::detach(s, ann, tag.id));
}

TEST_P(TagModel, DeletingATagAPersonOrAnOrganizationTakesOnlyTheJunctionRows) {
    auto s = database->session();
    auto ann = add_person(s, "Ann"), bob = add_person(s, "Bob");
    auto acme = add_organization(s, "Acme"), beta = add_organization(s, "Beta");
    auto doomed = add_tag(s, "Doomed"), kept = add_tag(s, "Kept");
    // Two owners with two tags each give four rows in each junction table. Removing one tag should
    // leave two, and removing one owner after that should leave one.
    for (auto p : {ann, bob})
        for (auto& t : {doomed, kept}) models::PersonTag::attach(s, p, t.id);
    for (auto o : {acme, beta})
        for (auto& t : {doomed, kept}) models::OrganizationTag::attach(s, o, t.id);
    s.commit();

    EXPECT_TRUE(Tag::remove(s, doomed.id));
    s.commit();
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM persons"), 2);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM organizations"), 2);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM person_tags WHERE tag_id = ?", {doomed.id}), 0);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM organization_tags WHERE tag_id = ?", {doomed.id}), 0);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM person_tags"), 2);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM organization_tags"), 2);

    // Deleted by plain SQL, so the junction rows have to go by the database's own rules. SQLite
    // applies those only when foreign keys are enforced on the connection.
    s.exec("DELETE FROM persons WHERE id = ?", {ann});
    s.exec("DELETE FROM organizations WHERE id = ?", {acme});
    s.commit();
    EXPECT_TRUE(Tag::find(s, kept.id));
    auto people = Tag::for_persons(s, {ann, bob});
    // An owner without tags has no entry at all. Check with contains before using the index
    // operator, which would add an empty entry.
    EXPECT_FALSE(people.contains(ann));
    ASSERT_EQ(people[bob].size(), 1u);
    auto orgs = Tag::for_organizations(s, {acme, beta});
    EXPECT_FALSE(orgs.contains(acme));
    ASSERT_EQ(orgs[beta].size(), 1u);
    EXPECT_EQ(orgs[beta][0].name, "Kept");
}

TEST_P(TagModel, TagsOfManyPersonsInNameOrder) {
    auto s = database->session();
    std::vector<db::Uuid> persons;
    // The first person gets all four tags, the second all but "zeta", and the third none.
    for (int i = 0; i < 3; ++i) persons.push_back(add_person(s, "P" + std::to_string(i)));
    // Inserted out of name order, with upper and lower case.
    for (const char* name : {"zeta", "Beta", "alpha", "Alpha"}) {
        auto t = add_tag(s, name, "Social");
        models::PersonTag::attach(s, persons[0], t.id);
        if (std::string(name) != "zeta") models::PersonTag::attach(s, persons[1], t.id);
    }
    s.commit();
    auto got = Tag::for_persons(s, persons);
    auto names = [](const std::vector<Tag>& v) {
        std::vector<std::string> out;
        for (const auto& t : v) out.push_back(t.name);
        return out;
    };
    // Names sort by bytes, upper case before lower case, so "Beta" comes before "alpha". A
    // language-aware collation on PostgreSQL would give another order.
    EXPECT_EQ(names(got[persons[0]]), (std::vector<std::string>{"Alpha", "Beta", "alpha", "zeta"}));
    EXPECT_EQ(names(got[persons[1]]), (std::vector<std::string>{"Alpha", "Beta", "alpha"}));
    EXPECT_FALSE(got.contains(persons[2]));
    EXPECT_EQ(got[persons[0]][0].subcategory, "Social");
    // An empty list of persons is a valid request and gives an empty map.
    EXPECT_TRUE(Tag::for_persons(s, {}).empty());
}

TEST_P(TagModel, CountsBySubcategoryText) {
    auto s = database->session();
    add_tag(s, "a", "Location");
    add_tag(s, "b", "Location");
    add_tag(s, "c", "location");
    add_tag(s, "d");
    add_tag(s, "e", "Orphan");
    // Counting goes by the text stored on the tags: case matters, the tag without a subcategory is
    // left out, and "Orphan" counts although no subcategory row exists in this test.
    EXPECT_EQ(Tag::count_by_subcategory(s),
              (std::map<std::string, long long>{{"Location", 2}, {"Orphan", 1}, {"location", 1}}));
}

TEST_P(TagModel, EnsuringTheBuiltinSubcategories) {
    {
        auto s = database->session();
        EXPECT_TRUE(TagSubcategory::get_all_ordered(s).empty());
        // No commit follows in this block, so the rows are found by the next session only if this
        // call commits them itself.
        TagSubcategory::ensure_subcategories_exist(s);
    }
    auto s = database->session();  // a new session sees the committed rows
    auto rows = TagSubcategory::get_all_ordered(s);
    ASSERT_EQ(rows.size(), 10u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, models::SUBCATEGORY_ORDER[i].name);
        EXPECT_EQ(rows[i].default_color, models::SUBCATEGORY_ORDER[i].color);
        EXPECT_EQ(rows[i].display_order, static_cast<int>(i));
    }
    TagSubcategory::ensure_subcategories_exist(s);
    EXPECT_EQ(TagSubcategory::get_all_ordered(s).size(), 10u);
    // The call must not leave a transaction open, even when there was nothing to add.
    EXPECT_FALSE(s.in_transaction());

    // A built-in given another name comes back beside it, at its own position.
    auto location = rows[0];
    // Built-ins are recognised by name, so after this change "Location" counts as missing and is
    // added again. The renamed row keeps its id and position 0, and the name decides the tie:
    // "Location" before "Places".
    location.name = "Places";
    location.default_color = "#000000";
    location.save(s);
    s.commit();
    TagSubcategory::ensure_subcategories_exist(s);
    rows = TagSubcategory::get_all_ordered(s);
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0].name, "Location");
    EXPECT_EQ(rows[0].default_color, "#3b82f6");
    EXPECT_EQ(rows[0].display_order, 0);
    EXPECT_EQ(rows[1].name, "Places");
    EXPECT_EQ(rows[1].display_order, 0);
    EXPECT_EQ(rows[1].id, location.id);
}

TEST_P(TagModel, OrderedByDisplayOrderThenName) {
    auto s = database->session();
    // Four rows share position 1, so their names must settle the order, by bytes: Alpha, Beta,
    // alpha, beta. "zeta" still comes first because its position is 0.
    for (auto [name, order] : std::vector<std::pair<std::string, int>>{
             {"beta", 1}, {"alpha", 1}, {"Alpha", 1}, {"zeta", 0}, {"omega", 2}, {"Beta", 1}})
        TagSubcategory::create(s, name, "#111111", order);
    std::vector<std::string> names;
    for (const auto& r : TagSubcategory::get_all_ordered(s)) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "Alpha", "Beta", "alpha", "beta", "omega"}));
}

TEST_P(TagModel, SavingASubcategorySetsUpdatedAt) {
    auto s = database->session();
    auto row = TagSubcategory::create(s, "Group", "#111111", 3);
    // Moves the stored times back two hours, so that a new updated_at stands out. The row object
    // still holds its earlier times, so a save that wrote created_at back would close the gap
    // tested below.
    s.exec("UPDATE tag_subcategories SET created_at = ?, updated_at = ? WHERE id = ?",
           {db::utc_now() - std::chrono::hours(2), db::utc_now() - std::chrono::hours(2), row.id});
    row.name = "Renamed";
    row.display_order = 5;
    row.save(s);
    s.commit();
    auto stored = TagSubcategory::find(s, row.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "Renamed");
    EXPECT_EQ(stored->display_order, 5);
    EXPECT_LE(std::chrono::abs(stored->updated_at - db::utc_now()), std::chrono::minutes(1));
    // The gap is about two hours if save sets updated_at to now and leaves created_at alone.
    EXPECT_GT(stored->updated_at - stored->created_at, std::chrono::hours(1));
    // The JSON has these four keys and no times.
    EXPECT_EQ(
        stored->to_json(),
        (db::Json{{"id", row.id.str()}, {"name", "Renamed"}, {"default_color", "#111111"}, {"display_order", 5}}));
}

TEST_P(TagModel, ColourOfASubcategoryTableFirst) {
    auto s = database->session();
    TagSubcategory::ensure_subcategories_exist(s);
    auto prof = *TagSubcategory::find_by_name(s, "Professional");
    // Sets up the three sources in their order of precedence: a stored row wins, then the built-in
    // colour, then grey. Deleting the "Social" row forces the second, and "own" reaches the third
    // because names match with their case.
    prof.default_color = "#123456";
    prof.save(s);
    TagSubcategory::create(s, "Own", "#abcdef", 11);
    s.exec("DELETE FROM tag_subcategories WHERE name = 'Social'");
    s.commit();
    const struct {
        const char* name;
        const char* expect;
    } cases[] = {
        {"Professional", "#123456"},  // the user's colour, not the built-in one
        {"Social", "#22c55e"},        // no row, but built in
        {"Own", "#abcdef"},          {"own", "#6b7280"}, {"Nowhere", "#6b7280"}, {"", "#6b7280"},
    };
    for (const auto& c : cases) EXPECT_EQ(TagSubcategory::get_color_for_subcategory(s, c.name), c.expect) << c.name;
}

TEST_P(TagModel, TagForAGoogleLabel) {
    auto s = database->session();
    add_tag(s, "berlin", "Own group");
    add_tag(s, "Family");
    add_tag(s, "FAMILY");
    s.commit();
    const struct {
        const char* label;
        const char* name;
        std::optional<std::string> subcategory;
        std::optional<std::string> color;
        bool reused;
    } cases[] = {
        {"  BERLIN ", "berlin", "Own group", "#6B7280", true},  // reused as it is
        {"FAMILY", "FAMILY", std::nullopt, "#6B7280", true},    // the exact name first
        {"family", "FAMILY", std::nullopt, "#6B7280", true},    // else the first by name
        {" vcs ", "vcs", "Investor Type", "#6366f1", false},    // new, filed by the label table
        {"Hiking Buddies", "Hiking Buddies", std::nullopt, "#4285F4", false},
        {"  ", "Google Contact", std::nullopt, "#4285F4", false},
        {"google contact", "Google Contact", std::nullopt, "#4285F4", true},
    };
    // The cases depend on their order: the blank label creates "Google Contact", which the last
    // case then finds and reuses. For "family" both stored spellings match, and "FAMILY" sorts
    // first by bytes.
    for (const auto& c : cases) {
        const auto before = count(s, "SELECT COUNT(*) FROM tags");
        auto t = Tag::for_google_label(s, c.label);
        EXPECT_EQ(t.name, c.name) << c.label;
        EXPECT_EQ(t.subcategory, c.subcategory) << c.label;
        // A reused tag keeps its colour. A new one takes its subcategory's colour, here the
        // built-in one since no subcategory rows were created, or "#4285F4" when the label has no
        // subcategory.
        EXPECT_EQ(t.color, c.color) << c.label;
        EXPECT_FALSE(t.category) << c.label;
        EXPECT_EQ(count(s, "SELECT COUNT(*) FROM tags"), before + (c.reused ? 0 : 1)) << c.label;
    }
    // The sync commits its own work; the tags made here were not committed.
    s.rollback();
    // Three cases added a tag, so the count went from 3 to 6. It can return to 3 only if
    // for_google_label leaves the commit to its caller.
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM tags"), 3);
}

}  // namespace
