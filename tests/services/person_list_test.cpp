/*
 * Checks the person list service against a live session: free-text search, tag and first-letter
 * filters, sorting, paging, creation from a form, batch tagging and deletion with a scope. The
 * parsing test needs no database; the others share one fixture, whose session stays open for the
 * whole test and whose helpers commit what they insert. A filter test stores a small cast of
 * persons, runs a table of queries through the service and compares the names with hand-written
 * answers, often checking the separate count too. Where deletion needs a working Google step, a
 * stub replaces it.
 */
#include "services/person_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/application.hpp"
#include "models/interaction.hpp"
#include "models/organization.hpp"
#include "services/google_contacts.hpp"
#include "support/test_env.hpp"

using namespace qv;
using services::PersonListQuery;

namespace {

// The empty initialisers let a test give just the leading fields, so their order matters: full
// name, first name, last name, nickname, title, e-mail, notes. {"Carl", {}, "Adams", {}, "CEO"}
// sets the last name and the title and leaves the others null.
struct PersonSpec {
    std::string full_name;
    std::optional<std::string> first_name{}, last_name{}, nickname{}, title{}, email{}, notes{};
};

// Fixture for the tests that need a database. The helpers write through the same session the
// service is built on, so what they store is what the service reads.
class PersonListTest : public qv::testing::BothDatabases {
protected:
    // The early return comes before the first use of database, so a run that the base class has
    // skipped opens no session and leaves s null.
    void SetUp() override {
        BothDatabases::SetUp();
        if (IsSkipped()) return;
        s = std::make_unique<db::Session>(database->session());
        app::prepare_schema(*s);
    }
    // gtest calls this after a skipped SetUp as well; resetting a null pointer does nothing, so no
    // check is needed.
    void TearDown() override { s.reset(); }

    // Copies the spec field by field into the model, inserts and commits at once. The e-mail goes
    // to the person's own legacy field; a test that wants a PersonEmail row has to insert it
    // itself.
    db::Uuid add(const PersonSpec& spec) {
        models::Person p;
        p.full_name = spec.full_name;
        p.first_name = spec.first_name;
        p.last_name = spec.last_name;
        p.nickname = spec.nickname;
        p.title = spec.title;
        p.email = spec.email;
        p.notes = spec.notes;
        p.insert(*s);
        s->commit();
        return p.id;
    }
    // The category stays null unless given, which decides whether the tag shows up among the
    // people tags. The id is taken from the tag that create returns, not from the local one passed
    // in.
    db::Uuid tag(const std::string& name, std::optional<std::string> category = {}) {
        models::Tag t;
        t.name = name;
        t.category = std::move(category);
        auto id = models::Tag::create(*s, t).id;
        s->commit();
        return id;
    }
    void attach(const db::Uuid& person, const db::Uuid& tag_id) {
        models::PersonTag::attach(*s, person, tag_id);
        s->commit();
    }
    db::Uuid organization(const std::string& name) {
        models::Organization o;
        o.name = name;
        o.insert(*s);
        s->commit();
        return o.id;
    }
    // Sets nothing but the two ids, so the relationship keeps the model's default.
    void link(const db::Uuid& person, const db::Uuid& org) {
        models::PersonOrganization po;
        po.person_id = person;
        po.organization_id = org;
        po.insert(*s);
        s->commit();
    }
    // The day is year-month-day text such as 2024-01-05, because parse_date turns it into the
    // stored date.
    void interaction(const db::Uuid& person, const std::string& day) {
        models::Interaction it;
        it.person_id = person;
        it.interaction_date = db::parse_date(day);
        it.insert(*s);
        s->commit();
    }

    // Builds a new service for each call, so no service object carries state from one check to the
    // next; the session is what they have in common.
    services::PersonListService svc() { return services::PersonListService(*s); }

    // The full names of a query's page, in page order.
    std::vector<std::string> names(PersonListQuery q) {
        // A query that left per_page at the default is widened to 250, so that a filter test sees
        // all its matches on one page. A query that asks for exactly the default size is widened
        // too, so paging tests call list directly.
        if (q.per_page == services::PERSON_LIST_PAGE_SIZE) q.per_page = 250;
        std::vector<std::string> out;
        for (const auto& p : svc().list(q).persons) out.push_back(p.full_name);
        return out;
    }
    // For checks where order does not matter. The set also folds equal names into one, so a person
    // listed twice would go unnoticed here; the comparison with count covers that.
    std::set<std::string> name_set(PersonListQuery q) {
        auto v = names(std::move(q));
        return {v.begin(), v.end()};
    }

    // Null until SetUp has a database to open it from, and null again after TearDown. The helpers
    // dereference it without a check.
    std::unique_ptr<db::Session> s;
};

// Sets the free text alone; the other fields keep their defaults, so nothing else narrows the
// result.
PersonListQuery search(const std::string& q) {
    PersonListQuery query;
    query.q = q;
    return query;
}

// Calls the pure helpers that turn request text into query values, which is why this is a plain
// TEST without the fixture.
TEST(PersonListParsing, TagFilterLetterAndSortWords) {
    const auto a = db::Uuid::new_v4(), b = db::Uuid::new_v4(), c = db::Uuid::new_v4();
    using services::person_list::parse_tag_filter;
    // An empty piece and a malformed id beside two valid ids (one in capitals, padded).
    auto ids = parse_tag_filter(
        a.str() + ", ,nope," + "  " +
            [&] {
                // The second id is given in capitals to show that parsing ignores letter case: the
                // result still equals b.
                auto t = b.str();
                std::transform(t.begin(), t.end(), t.begin(), ::toupper);
                return t;
            }() +
            " ",
        c.str());
    // The order of the input is kept and the two bad pieces drop out without an error, leaving a
    // and b.
    EXPECT_EQ(ids, (std::vector<db::Uuid>{a, b}));  // tag_id ignored when tag_ids is given
    // Blank tag_ids counts as not given, so the single tag_id is used instead.
    EXPECT_EQ(parse_tag_filter("   ", c.str()), (std::vector<db::Uuid>{c}));
    EXPECT_TRUE(parse_tag_filter("", "not-a-uuid").empty());
    // Here tag_ids holds text, though no valid id. That still rules out the fallback, so the
    // result is empty and c is not used.
    EXPECT_TRUE(parse_tag_filter(" , x", c.str()).empty());

    using services::person_list::letter_forms;
    // The expected pair is the capital first, then the small letter, whichever was typed. Anything
    // that is not exactly one letter gives nullopt: two letters, a digit, a hyphen, empty text, or
    // the last case, a lone lead byte of a two-byte UTF-8 letter.
    struct {
        const char* letter;
        std::optional<std::pair<std::string, std::string>> forms;
    } letters[] = {{"b", std::pair<std::string, std::string>{"B", "b"}},
                   {"B", std::pair<std::string, std::string>{"B", "b"}},
                   {"ł", std::pair<std::string, std::string>{"Ł", "ł"}},
                   {"É", std::pair<std::string, std::string>{"É", "é"}},
                   {"bb", std::nullopt},
                   {"1", std::nullopt},
                   {"", std::nullopt},
                   {"-", std::nullopt},
                   {"\xC5", std::nullopt}};
    for (const auto& l : letters) EXPECT_EQ(letter_forms(l.letter), l.forms) << l.letter;

    EXPECT_EQ(services::person_list::sort_column("last_name"), "last_name");
    // sort_column answers from a fixed map. A word outside it, even the name of a real field such
    // as notes, gives full_name, so the request's own text does not end up as the column.
    EXPECT_EQ(services::person_list::sort_column("notes"), "full_name");
    EXPECT_EQ(services::person_list::sort_column("full_name; DROP TABLE persons"), "full_name");
    // Letter case is ignored, and a word that is not recognised means ascending.
    EXPECT_TRUE(services::person_list::descending("DeSc"));
    EXPECT_FALSE(services::person_list::descending("down"));
    // The same pattern as for the direction: one word switches AND on in either case, and an
    // unknown one such as "all" leaves the OR logic.
    EXPECT_TRUE(services::person_list::and_logic("AND"));
    EXPECT_FALSE(services::person_list::and_logic("all"));
}

// Each person carries one distinguishing text in a different field, so a hit shows which field was
// searched. Full names are unique here, which lets the size of the expected set stand for the
// count.
TEST_P(PersonListTest, FreeTextSearch) {
    add({"Anna Quist", "Anna", "Quist", {}, {}, {}, {}});
    add({"Quist", "Ann", "Lee", {}, {}, {}, {}});  // first and last name hold the words, full name only one
    add({"Bob Stone", "Bob", "Stone", "Bobster", {}, {}, {}});
    add({"Carla Diaz", {}, {}, {}, "Partner", "carla@ACME.com", {}});
    add({"Dan Ek", {}, {}, {}, {}, {}, "Met at the Lisbon Summit, very keen"});
    add({"John Smith", {}, {}, {}, {}, {}, "back\\slash"});
    add({"Eve 100% Real", {}, {}, {}, {}, {}, {}});

    // The expected answer for searches that narrow nothing: the seven persons added above.
    const std::set<std::string> everyone = {"Anna Quist", "Quist",      "Bob Stone",    "Carla Diaz",
                                            "Dan Ek",     "John Smith", "Eve 100% Real"};
    // A single word may match in several fields. Several words must either all occur in the full
    // name, in any order, or occur in one field exactly as typed. So "quist anna" finds Anna
    // Quist, while "lisbon the" finds nobody although the notes hold both words.
    struct Case {
        const char* q;
        std::set<std::string> expected;
    } cases[] = {
        {"BOBSTER", {"Bob Stone"}},          // nickname, other letter case
        {"acme.COM", {"Carla Diaz"}},        // legacy e-mail column
        {"partner", {"Carla Diaz"}},         // title
        {"lisbon", {"Dan Ek"}},              // notes
        {"quist", {"Anna Quist", "Quist"}},  // full name and last name
        {"quist anna", {"Anna Quist"}},      // two words in the full name, any order
        {"ANN quist", {"Anna Quist"}},       // not the person whose first/last names hold them
        {"the lisbon", {"Dan Ek"}},          // two words exactly as typed in the notes
        {"lisbon the", {}},                  // ... but not in another order
        {"J_hn", {"John Smith"}},            // _ keeps its wildcard meaning
        {"%", everyone},                     // so does %
        {"100%", {"Eve 100% Real"}},
        {"k\\s", {"John Smith"}},  // a backslash is matched as itself
        {"   ", everyone},         // blanks only: nothing narrows
        {"zzz", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_set(search(c.q)), c.expected) << "q=" << c.q;
        // count is a separate call from list, so the same filter is put to both; if they
        // disagreed, the page total would not fit the rows.
        EXPECT_EQ(svc().count(search(c.q)), static_cast<long long>(c.expected.size())) << "q=" << c.q;
    }
}

// Ann has both tags, Bo the first, Cy the second and Di none, so every combination of the two tags
// is present once.
TEST_P(PersonListTest, TagFilterWithAndOrLogic) {
    auto ann = add({"Ann"}), bo = add({"Bo"}), cy = add({"Cy"});
    add({"Di"});
    // The third tag exists but is attached to nobody, which tells a tag without persons apart from
    // a missing filter.
    auto t1 = tag("Investor"), t2 = tag("Friend"), t3 = tag("Unused");
    attach(ann, t1);
    attach(ann, t2);
    attach(bo, t1);
    attach(cy, t2);

    // With AND a person needs each distinct tag: {t1, t1} asks for one tag, not two, and still
    // finds Ann and Bo. An empty list is no filter even under AND, so Di appears there and nowhere
    // else.
    struct Case {
        std::vector<db::Uuid> tags;
        bool and_logic;
        std::set<std::string> expected;
    } cases[] = {
        {{t1, t2}, false, {"Ann", "Bo", "Cy"}},
        {{t1, t2}, true, {"Ann"}},
        {{t1}, true, {"Ann", "Bo"}},
        {{t3}, false, {}},
        {{t1, t3}, true, {}},
        {{t1, t1}, true, {"Ann", "Bo"}},
        {{}, true, {"Ann", "Bo", "Cy", "Di"}},
    };
    for (const auto& c : cases) {
        PersonListQuery q;
        q.tag_ids = c.tags;
        q.tag_logic_and = c.and_logic;
        EXPECT_EQ(name_set(q), c.expected) << c.tags.size() << " tags, and=" << c.and_logic;
        // A person with two matching tags is one person.
        EXPECT_EQ(svc().count(q), static_cast<long long>(c.expected.size()));
    }
}

// The letter is compared with the start of the last name, or of the full name when there is no
// last name. The cast mixes both cases and letters outside ASCII, because those must match in
// either case as well.
TEST_P(PersonListTest, FirstLetterFilter) {
    add({"Zed Brown", "Zed", "Brown"});
    add({"bob"});                          // no last name: the full name counts
    add({"Bert Young", "Bert", "Young"});  // last name decides, not the full name
    add({"Łucja Łukaszewicz", "Łucja", "Łukaszewicz"});
    add({"émile", {}, {}});
    add({"Ola lis", "Ola", "lis"});
    add({"123 Corp"});

    // Ł is a letter of its own: "L" finds Ola lis but not Łukaszewicz. "bb" and "1" are not single
    // letters, so the filter is dropped and all seven persons come back rather than none.
    struct Case {
        const char* letter;
        std::set<std::string> expected;
    } cases[] = {
        {"b", {"Zed Brown", "bob"}},
        {"B", {"Zed Brown", "bob"}},
        {"ł", {"Łucja Łukaszewicz"}},
        {"Ł", {"Łucja Łukaszewicz"}},
        {"É", {"émile"}},
        {"L", {"Ola lis"}},
        {"Y", {"Bert Young"}},
        {"bb", {"Zed Brown", "bob", "Bert Young", "Łucja Łukaszewicz", "émile", "Ola lis", "123 Corp"}},
        {"1", {"Zed Brown", "bob", "Bert Young", "Łucja Łukaszewicz", "émile", "Ola lis", "123 Corp"}},
    };
    for (const auto& c : cases) {
        PersonListQuery q;
        q.letter = c.letter;
        EXPECT_EQ(name_set(q), c.expected) << "letter=" << c.letter;
    }
}

// Each of the optional columns is missing for one person: Bea has no last name and Anna no title.
// Those two must come last in both directions, not switch ends when the order is reversed.
TEST_P(PersonListTest, SortsByTheMappedColumnWithMissingValuesLast) {
    add({"Carl", {}, "Adams", {}, "CEO"});
    add({"Anna", {}, "Cole", {}, {}});
    add({"Bea", {}, {}, {}, "Analyst"});
    // By last name, ascending gives Adams, Cole, none (Carl, Anna, Bea) and descending gives Cole,
    // Adams, none (Anna, Carl, Bea). The two time columns follow the order of insertion above:
    // Carl, Anna, Bea.
    struct Case {
        const char* sort_by;
        bool desc;
        std::vector<std::string> expected;
    } cases[] = {
        {"full_name", false, {"Anna", "Bea", "Carl"}},  {"full_name", true, {"Carl", "Bea", "Anna"}},
        {"last_name", false, {"Carl", "Anna", "Bea"}},  {"last_name", true, {"Anna", "Carl", "Bea"}},
        {"title", false, {"Bea", "Carl", "Anna"}},      {"title", true, {"Carl", "Bea", "Anna"}},
        {"created_at", false, {"Carl", "Anna", "Bea"}}, {"updated_at", true, {"Bea", "Anna", "Carl"}},
        {"notes", false, {"Anna", "Bea", "Carl"}},  // outside the map: full name
    };
    for (const auto& c : cases) {
        PersonListQuery q;
        q.sort_by = c.sort_by;
        q.descending = c.desc;
        // Compares vectors, not sets, because the order is what is being tested.
        EXPECT_EQ(names(q), c.expected) << c.sort_by << (c.desc ? " desc" : " asc");
    }
}

TEST_P(PersonListTest, PagesCoverEveryPersonOnceEvenWhenSortValuesTie) {
    // Same full name and no last name for all 23, so the sort values cannot order them. Without a
    // further unique key in the sort, a row could show up on two pages and another on none.
    for (int i = 0; i < 23; ++i) add({"Same Name"});
    for (bool desc : {false, true}) {
        // Collects ids over the three pages of one direction; an insert that reports false means
        // that a person was listed twice.
        std::set<db::Uuid> seen;
        for (long long page = 1; page <= 3; ++page) {
            PersonListQuery q;
            q.page = page;
            q.per_page = 10;
            q.sort_by = "last_name";  // all null, all equal full names
            q.descending = desc;
            auto result = svc().list(q);
            EXPECT_EQ(result.total_count, 23);
            EXPECT_EQ(result.total_pages, 3);
            // 23 persons at 10 a page make pages of 10, 10 and 3.
            EXPECT_EQ(result.persons.size(), page < 3 ? 10u : 3u);
            for (const auto& p : result.persons) EXPECT_TRUE(seen.insert(p.id).second);
        }
        EXPECT_EQ(seen.size(), 23u);
    }
    PersonListQuery beyond;
    // One page past the end has no persons, but the totals must still be right, so that a caller
    // can find the way back to a real page.
    beyond.page = 4;
    beyond.per_page = 10;
    auto result = svc().list(beyond);
    EXPECT_TRUE(result.persons.empty());
    EXPECT_EQ(result.total_count, 23);
    EXPECT_EQ(result.total_pages, 3);
    // The row offset for this page would be about 2.5e20, while a 64-bit signed number ends near
    // 9.2e18. Such a page must give an empty result like any other beyond the end.
    beyond.page = 999999999999999999LL;
    beyond.per_page = 250;
    EXPECT_TRUE(svc().list(beyond).persons.empty());
}

// Early pages of a frequent match are read along the sort index, a page of
// rare matches or a late page by sorting the matches: small pages in a row
// must give exactly the one large page, whichever way each is read.
TEST_P(PersonListTest, SmallPagesInARowGiveTheOneLargePage) {
    auto a = tag("A"), b = tag("B");
    const char* firsts[] = {"Anna", "Hannah", "Bert", "Joanna", "Cy"};
    const char* lasts[] = {"Baker", "Brown", "Young", "Banner", "bell"};
    // Five first names times five last names make 25 full names for 60 persons, so names repeat: i
    // = 0, 25 and 50 are all Anna Baker. Ties therefore fall across the borders of the small
    // pages.
    for (int i = 0; i < 60; ++i) {
        const std::string first = firsts[i % 5], last = lasts[(i / 5) % 5];
        PersonSpec spec{first + " " + last, first, last};
        // Nine persons (i = 0, 7, ... 56) lose their last name, so the letter filter must use
        // their full name and the last-name sort has missing values.
        if (i % 7 == 0) spec.last_name.reset();
        // A third of the persons get no title; the others share just two, so sorting by title is
        // mostly ties.
        if (i % 3) spec.title = std::string(i % 2 ? "CEO" : "CTO");
        auto id = add(spec);
        // Tag A goes to 40 persons and tag B to 30, with 20 holding both: the AND query matches 20
        // and the OR query 50.
        if (i % 3 != 2) attach(id, a);
        if (i % 2 == 0) attach(id, b);
    }
    // Mixes frequent and rare matches, alone and combined with letter and tags, so that both ways
    // of reading a page get used.
    struct Case {
        std::string q, letter;
        std::vector<db::Uuid> tags;
        bool and_logic;
    } cases[] = {
        {"ann", "", {}, false},        {"ann", "b", {}, false},   {"an", "", {}, false}, {"", "", {a, b}, false},
        {"", "", {a, b}, true},        {"", "", {a}, false},      {"", "b", {}, false},  {"", "b", {a}, true},
        {"anna baker", "", {}, false}, {"ann", "", {a, b}, true},
    };
    for (const auto& c : cases) {
        // The descending title sort puts missing values and long runs of ties into one order,
        // where the two ways of reading would most easily differ.
        for (auto [sort_by, desc] : {std::pair{"full_name", false}, {"title", true}, {"last_name", false}}) {
            PersonListQuery q;
            q.q = c.q;
            q.letter = c.letter;
            q.tag_ids = c.tags;
            q.tag_logic_and = c.and_logic;
            q.sort_by = sort_by;
            q.descending = desc;
            // More than the 60 persons stored, so one page holds the complete answer.
            q.per_page = 250;
            std::vector<db::Uuid> whole;
            for (const auto& p : svc().list(q).persons) whole.push_back(p.id);
            const auto context = "q=" + c.q + " letter=" + c.letter + " tags=" + std::to_string(c.tags.size()) +
                                 (c.and_logic ? " and" : " or") + " sort=" + sort_by;
            EXPECT_EQ(svc().count(q), static_cast<long long>(whole.size())) << context;
            q.per_page = 4;
            std::vector<db::Uuid> paged;
            // Has no upper bound of its own: it ends at the first empty page. With 60 matches,
            // pages 1 to 15 are full and page 16 stops it, so this relies on a page past the end
            // being empty.
            for (q.page = 1;; ++q.page) {
                auto page = svc().list(q);
                if (page.persons.empty()) break;
                for (const auto& p : page.persons) paged.push_back(p.id);
            }
            EXPECT_EQ(paged, whole) << context;
        }
    }
}

// Guards against a query for each person: the number of statements must not grow with the page,
// whatever collections the persons have.
TEST_P(PersonListTest, APageTakesAFixedNumberOfStatementsWithItsCollections) {
    auto investor = tag("Investor"), friend_tag = tag("Friend");
    auto acme = organization("Acme"), globex = organization("Globex");
    // Each person gets two organizations, one or two tags, one interaction and one e-mail row.
    // Joining these into the page query would multiply its rows, which the total further down
    // would reveal.
    for (int i = 0; i < 30; ++i) {
        auto id = add({"Person " + std::to_string(100 + i)});
        attach(id, investor);
        if (i % 2) attach(id, friend_tag);
        link(id, acme);
        link(id, globex);
        // 1 + i % 9 stays between 1 and 9, so the day always has two digits after the fixed 0.
        interaction(id, "2024-01-0" + std::to_string(1 + i % 9));
        models::PersonEmail e;
        e.person_id = id;
        e.email = "p" + std::to_string(i) + "@example.com";
        e.insert(*s);
        s->commit();
    }
    long long statements = 0;
    // Handed to the service in place of its own way of running queries. It counts the statement
    // and passes it on to the real session, so results are unchanged.
    auto counting = [&](std::string_view sql, const db::Params& params) {
        ++statements;
        return s->query(sql, params);
    };
    // Resets the counter, runs one page and returns the count together with the result. All 30
    // persons carry the investor tag, so the filter is exercised without dropping anyone.
    auto statements_for = [&](long long per_page, long long page = 1) {
        statements = 0;
        PersonListQuery q;
        q.per_page = per_page;
        q.page = page;
        q.tag_ids = {investor};
        auto result = services::PersonListService(*s, counting).list(q);
        EXPECT_EQ(result.total_count, 30);  // the joined rows do not multiply the count
        return std::pair{statements, result};
    };
    auto [few, small] = statements_for(3);
    auto [many, large] = statements_for(30);
    // Three persons and thirty cost the same, so the collections are fetched for the page as a
    // whole.
    EXPECT_EQ(few, many);
    EXPECT_EQ(many, 7);  // count, page, organizations, e-mails, interactions, tags, current companies
    ASSERT_EQ(large.persons.size(), 30u);
    for (const auto& p : large.persons) {
        EXPECT_EQ(p.organizations.size(), 2u);
        EXPECT_EQ(p.organizations[0].organization_name, "Acme");
        EXPECT_EQ(p.interaction_dates.size(), 1u);
        EXPECT_TRUE(p.primary_email().has_value());
        EXPECT_GE(large.tags.at(p.id).size(), 1u);
    }
    // Thirty persons at thirty a page leave page 2 empty. The count already shows that, so neither
    // the page query nor the collections are run.
    auto [past_end, none] = statements_for(30, 2);
    EXPECT_EQ(past_end, 1);  // only the count
    EXPECT_TRUE(none.persons.empty());
}

// Follows one form through create: the person, the e-mail row, the tags and the employment made
// from the company name.
TEST_P(PersonListTest, CreateStoresTheFormAndAnEmploymentForTheCompany) {
    auto investor = tag("Investor");
    auto firm_tag = tag("VC", "Firm Category");
    services::PersonCreateForm f;
    f.person = models::persons_table.read_form({{"full_name", "Ann Lee"},
                                                {"title", "Partner"},
                                                {"email", "ann@example.com"},
                                                {"contacted", "true"},
                                                {"birthday", "1980-02-29"}},
                                               models::person_create_form);
    // Five entries for two usable tags: one malformed id, one well-formed id that no tag has, and
    // one repeat are passed over without failing the creation.
    f.tag_ids = {investor.str(), "junk", db::Uuid::new_v4().str(), firm_tag.str(), investor.str()};
    f.company_name = "Acme Ventures";
    auto id = svc().create(f);

    // Loads just the two collections checked below; the tags are read separately.
    auto p = models::Person::find(*s, id, [] {
        models::Collections c;
        c.employment = c.emails = true;
        return c;
    }());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->full_name, "Ann Lee");
    EXPECT_EQ(p->email, "ann@example.com");
    // The legacy column keeps the text, and the address is the person's primary row too.
    ASSERT_EQ(p->emails.size(), 1u);
    EXPECT_EQ(p->emails[0].email, "ann@example.com");
    EXPECT_TRUE(p->emails[0].is_primary);
    EXPECT_TRUE(p->contacted);
    EXPECT_EQ(p->birthday, db::parse_date("1980-02-29"));
    auto tags = models::Tag::for_persons(*s, {id});
    ASSERT_EQ(tags[id].size(), 2u);  // any category may be attached; each pair once
    ASSERT_EQ(p->employment.size(), 1u);
    // The employment is built from the form: the company name stays plain text without an
    // organization id, and the job title is copied from the person's title.
    const auto& job = p->employment[0];
    EXPECT_EQ(job.organization_name, "Acme Ventures");
    EXPECT_EQ(job.title, "Partner");
    EXPECT_TRUE(job.is_current);
    EXPECT_FALSE(job.organization_id);
    EXPECT_EQ(job.affiliation_type_name, "Employee");

    // Without the "Employee" type the employment has none.
    s->exec("UPDATE person_employment SET affiliation_type_id = NULL");
    // The employment made above was detached from the type first, so no row still refers to it
    // when it goes.
    s->exec("DELETE FROM affiliation_types WHERE name = 'Employee'");
    s->commit();
    services::PersonCreateForm g;
    g.person = models::persons_table.read_form({{"full_name", "Bo"}}, models::person_create_form);
    g.company_name = "Globex";
    auto bo = svc().create(g);
    // Reads the row itself. Bo's form had no title, so column 0 is null, and the missing type
    // leaves column 1 null instead of stopping the creation.
    auto emp = s->query("SELECT title, affiliation_type_id FROM person_employment WHERE person_id = ?", {bo});
    ASSERT_EQ(emp.size(), 1u);
    EXPECT_TRUE(emp[0].is_null(0));
    EXPECT_TRUE(emp[0].is_null(1));
}

TEST_P(PersonListTest, BatchAddTagsCountsOnlyNewPairs) {
    auto ann = add({"Ann"}), bo = add({"Bo"});
    auto t1 = tag("One"), t2 = tag("Two");
    attach(ann, t1);
    // Two known persons and two distinct known tags make four pairs; Ann already has the first, so
    // three are new. Unknown and malformed ids on either side are skipped, and the repeated tag
    // counts once.
    const long long added = svc().batch_add_tags({ann.str(), "junk", db::Uuid::new_v4().str(), bo.str()},
                                                 {t1.str(), "nope", db::Uuid::new_v4().str(), t2.str(), t2.str()});
    s->commit();
    EXPECT_EQ(added, 3);  // ann+t2, bo+t1, bo+t2
    EXPECT_EQ(s->scalar<long long>("SELECT COUNT(*) FROM person_tags"), 4);
    // Running it again with the same pairs adds nothing and reports 0, so a repeated request does
    // no harm.
    EXPECT_EQ(svc().batch_add_tags({ann.str(), bo.str()}, {t1.str(), t2.str()}), 0);
}

// The people list holds the tags without a category, in name order although zeta was created
// first. A category keeps a tag out, even one called "People"; the full list has all four.
TEST_P(PersonListTest, TagListsAndDeleteDialogCounts) {
    tag("zeta");
    tag("Alpha");
    tag("Firm", "Firm Category");
    tag("Xmas", "People");
    std::vector<std::string> people, every;
    for (const auto& t : svc().people_tags()) people.push_back(t.name);
    for (const auto& t : svc().all_tags()) every.push_back(t.name);
    EXPECT_EQ(people, (std::vector<std::string>{"Alpha", "zeta"}));
    EXPECT_EQ(every.size(), 4u);

    auto linked = add({"Linked"});
    auto plain = add({"Plain"});
    // Set with SQL because PersonSpec has no field for the Google link.
    s->exec("UPDATE persons SET google_resource_name = 'people/c1' WHERE id = ?", {linked});
    s->commit();
    auto counts =
        svc().batch_delete_counts({linked.str(), plain.str(), "junk", db::Uuid::new_v4().str(), linked.str()});
    // Counts the entries as sent, not distinct persons: five entries include a malformed id, an
    // unknown one and a repeat. The linked person was sent twice and so counts twice as linked.
    EXPECT_EQ(counts.total_count, 5);
    EXPECT_EQ(counts.google_linked_count, 2);
}

// ---------------------------------------------------------------- deletion with a scope

// A Google step that always succeeds, as a connected account would.
class GoogleThatDeletes : public services::ContactsService {
public:
    using ContactsService::ContactsService;
    // The resource names in the order they were asked to be deleted, so a test can see which calls
    // reached the Google step.
    std::vector<std::string> deleted;

protected:
    // Replaces just the remote call; deciding what to delete locally stays with the base class.
    services::GoogleDeleteOutcome delete_google_contact(const std::string& resource_name) override {
        deleted.push_back(resource_name);
        return {true, std::nullopt};
    }
};

// With no account connected the Google step fails. A linked person must then survive any scope
// that includes Google, while the local-only scope still works.
TEST_P(PersonListTest, DeletionWithScopeWithoutAGoogleAccount) {
    auto linked = add({"Linked Lee"});
    auto plain = add({"Plain Pat"});
    s->exec("UPDATE persons SET google_resource_name = 'people/c1', google_etag = 'e' WHERE id = ?", {linked});
    s->commit();
    auto contacts = services::get_contacts_service(*s);
    auto exists = [&](const db::Uuid& id) { return models::Person::find(*s, id).has_value(); };

    struct Case {
        services::DeleteScope scope;
        bool success;
        bool local_deleted;
    } linked_cases[] = {{services::DeleteScope::both, false, false},
                        {services::DeleteScope::google_only, false, false}};
    // Under both, the local row is kept when the Google step fails, so the link is not lost with
    // it. The result still names the person and the resource, for the caller's message.
    for (const auto& c : linked_cases) {
        auto r = contacts.delete_person_with_scope(linked, c.scope);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, std::string(services::GOOGLE_NO_ACCOUNT));
        EXPECT_FALSE(r.quorvella_deleted);
        EXPECT_FALSE(r.google_deleted);
        EXPECT_EQ(r.person_name, "Linked Lee");
        EXPECT_EQ(r.google_resource_name, "people/c1");
        EXPECT_TRUE(exists(linked));
    }
    // An unlinked person under google_only: nothing to do, nothing changed.
    auto r = contacts.delete_person_with_scope(plain, services::DeleteScope::google_only);
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.quorvella_deleted || r.google_deleted);
    EXPECT_TRUE(exists(plain));
    // The error key is present with a null value on success, not left out.
    EXPECT_EQ(r.to_json()["error"], nullptr);

    // An id without a person throws instead of returning a failed result. The text overload does
    // the same for malformed ids and repeats the text as it was given.
    EXPECT_THROW(contacts.delete_person_with_scope(db::Uuid::new_v4()), services::ContactsServiceError);
    try {
        contacts.delete_person_with_scope("junk");
        FAIL();
    } catch (const services::ContactsServiceError& e) {
        EXPECT_STREQ(e.what(), "Person not found: junk");
    }

    // Each entry stands by itself: one failure does not stop the next. Plain is deleted, Linked
    // fails at the Google step and junk at the lookup, so one is deleted and two have failed.
    auto bulk =
        contacts.delete_persons_bulk_with_scope({plain.str(), linked.str(), "junk"}, services::DeleteScope::both);
    EXPECT_FALSE(bulk.success);
    EXPECT_EQ(bulk.total_requested, 3);
    EXPECT_EQ(bulk.quorvella_deleted, 1);
    EXPECT_EQ(bulk.failed, 2);
    EXPECT_EQ(bulk.errors, (std::vector<std::string>{"Linked Lee: " + std::string(services::GOOGLE_NO_ACCOUNT),
                                                     "Person junk: Person not found: junk"}));
    // Junk threw before a result existed, so it appears among the errors but not among the
    // results.
    EXPECT_EQ(bulk.results.size(), 2u);
    EXPECT_FALSE(exists(plain));  // deleted before the failures, and stays deleted
    EXPECT_TRUE(exists(linked));

    // This scope leaves Google out, so the missing account does not matter even for a linked
    // person.
    r = contacts.delete_person_with_scope(linked, services::DeleteScope::quorvella_only);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.quorvella_deleted);
    EXPECT_FALSE(exists(linked));
}

TEST_P(PersonListTest, DeletionWithScopeWhenGoogleDeletes) {
    auto a = add({"A"}), b = add({"B"});
    // Without a WHERE clause this links both persons, to people/A and people/B. The synced time
    // gets a value just so that clearing it can be seen.
    s->exec(
        "UPDATE persons SET google_resource_name = 'people/' || full_name, google_etag = 'e', "
        "google_synced_at = created_at");
    s->commit();
    GoogleThatDeletes contacts(*s);
    auto r = contacts.delete_person_with_scope(a, services::DeleteScope::google_only);
    EXPECT_TRUE(r.success && r.google_deleted && !r.quorvella_deleted);
    auto p = models::Person::find(*s, a);
    ASSERT_TRUE(p);
    // The person stays but all three link fields are emptied together; a leftover one would point
    // at a contact that no longer exists.
    EXPECT_FALSE(p->google_resource_name || p->google_etag || p->google_synced_at);

    r = contacts.delete_person_with_scope(b, services::DeleteScope::both);
    EXPECT_TRUE(r.success && r.google_deleted && r.quorvella_deleted);
    EXPECT_FALSE(models::Person::find(*s, b));
    // One Google call for each deletion, made with the stored resource name.
    EXPECT_EQ(contacts.deleted, (std::vector<std::string>{"people/A", "people/B"}));
}

// Bodies written with TEST_P run only once their suite is instantiated, so this line has to name
// the fixture.
QV_BOTH_DATABASES(PersonListTest);

}  // namespace
