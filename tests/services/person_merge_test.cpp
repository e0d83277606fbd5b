/*
 * Checks merging one person into another and finding likely duplicates. A merge test stores a
 * source and a target with records attached, calls merge_persons in the same session, then reloads
 * the target and looks for what moved, what was dropped as equal and what the target kept. The
 * source is gone afterwards, and the caller decides by commit or rollback whether the merge lasts.
 * The finder tests check the ranking of matches, that nobody is listed twice and how the limit is
 * applied.
 */
#include "services/person_merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/application.hpp"
#include "models/interaction.hpp"
#include "models/pending_contact.hpp"
#include "models/tag.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::models;
using services::FieldSelections;
using services::merge_persons;

namespace {

// Builds a date from its parts for birthdays. The parts are not checked here, so pass a day that
// exists.
db::Date ymd(int y, unsigned m, unsigned d) {
    return db::Date{std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}};
}

// Keeps no session of its own: each test opens one and hands it to the static helpers. The helpers
// do not commit, so a test controls which work a later rollback will undo.
class PersonMerge : public qv::testing::BothDatabases {
protected:
    // Prepares and commits the schema in a session that closes here, so that the sessions the
    // tests open later find it.
    void SetUp() override {
        BothDatabases::SetUp();
        if (IsSkipped()) return;
        auto s = database->session();
        app::prepare_schema(s);
        s.commit();
    }

    // The optional fill function runs after the name is set and before the insert, so it can set
    // any field and even replace the name.
    static db::Uuid person(db::Session& s, const std::string& name, std::function<void(Person&)> fill = {}) {
        Person p;
        p.full_name = name;
        if (fill) fill(p);
        p.insert(s);
        return p.id;
    }
    // Loads the person with all collections. A missing person is recorded as a failure and
    // replaced by an empty one, so the test goes on to report its other checks instead of reading
    // an empty optional.
    static Person reload(db::Session& s, const db::Uuid& id) {
        auto p = Person::find(s, id, Collections::all());
        EXPECT_TRUE(p.has_value());
        return p ? *p : Person{};
    }
    static db::Uuid organization(db::Session& s, const std::string& name) {
        auto id = db::Uuid::new_v4();
        s.exec("INSERT INTO organizations (id, name) VALUES (?, ?)", {id, name});
        return id;
    }
    // A relationship type has a name for each direction; a mutual one such as Friend passes the
    // same word twice.
    static db::Uuid kind(db::Session& s, const std::string& name, const std::string& inverse) {
        PersonRelationshipType t;
        t.name = name;
        t.inverse_name = inverse;
        t.insert(s);
        return t.id;
    }
    // Adds an e-mail row. The legacy text in the person's own email field is separate and is not
    // touched, which the tests use to give a person addresses of either sort.
    static void email(db::Session& s, const db::Uuid& owner, const std::string& address, bool primary = false) {
        PersonEmail e;
        e.person_id = owner;
        e.email = address;
        e.is_primary = primary;
        e.insert(s);
    }
    // The phone counterpart of email; the primary flag is off unless asked for.
    static void phone(db::Session& s, const db::Uuid& owner, const std::string& number, bool primary = false) {
        PersonPhone p;
        p.person_id = owner;
        p.phone = number;
        p.is_primary = primary;
        p.insert(s);
    }
    static long long count(db::Session& s, const std::string& sql, const db::Params& params) {
        return s.scalar<long long>(sql, params);
    }
};

TEST_P(PersonMerge, RefusesTheSamePersonAndMissingPersonsBeforeChangingAnything) {
    auto s = database->session();
    auto a = person(s, "Ann Quist");
    auto b = person(s, "Bo Quist");
    email(s, b, "bo@example.com");
    // Committed so that the rollback below takes back nothing of this setup.
    s.commit();
    // A well-formed id that is never stored, so the lookup itself has to fail.
    auto ghost = db::Uuid::new_v4();

    try {
        merge_persons(s, a, a);
        FAIL() << "merged a person with themselves";
    } catch (const services::SamePersonError& e) {
        EXPECT_STREQ(e.what(), "Cannot merge a person with themselves");
    }
    struct Case {
        db::Uuid source, target;
        std::string message;
    };
    // One call lacks the source and the other the target. The message says which of the two is
    // missing and repeats its id.
    for (const auto& c : {Case{ghost, a, "Source person not found: " + ghost.str()},
                          Case{b, ghost, "Target person not found: " + ghost.str()}}) {
        try {
            merge_persons(s, c.source, c.target);
            FAIL() << c.message;
        } catch (const services::PersonNotFoundError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Both errors belong to the family the routes catch.
    EXPECT_THROW(merge_persons(s, a, a), services::PersonMergeError);
    // The merge took its locks before it looked; it wrote nothing.
    s.rollback();
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM persons", {}), 2);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM person_emails WHERE person_id = ?", {b}), 1);
}

// Merging without picks is not a way to fill gaps: the source's title and birthday are lost
// although the target has none.
TEST_P(PersonMerge, WithoutPicksTheTargetKeepsEveryFieldEvenAnEmptyOne) {
    auto s = database->session();
    auto target = person(s, "Ann Quist", [](Person& p) {
        p.first_name = "Ann";
        p.location = "Oslo";
    });
    auto source = person(s, "Anna Q.", [](Person& p) {
        p.first_name = "Anna";
        p.title = "CFO";
        p.location = "Bergen";
        p.birthday = ymd(1980, 5, 17);
        p.contacted = true;
    });
    auto stats = merge_persons(s, source, target);
    // The names come back in the stats because the source can no longer be looked up after the
    // merge.
    EXPECT_EQ(stats.source_name, "Anna Q.");
    EXPECT_EQ(stats.target_name, "Ann Quist");

    auto t = reload(s, target);
    EXPECT_EQ(t.full_name, "Ann Quist");
    EXPECT_EQ(t.first_name, "Ann");
    EXPECT_EQ(t.title, std::nullopt);
    EXPECT_EQ(t.location, "Oslo");
    EXPECT_EQ(t.birthday, std::nullopt);
    EXPECT_FALSE(t.contacted);
    EXPECT_FALSE(Person::find(s, source));
}

// Notes are the exception to the rule that the target's value wins, since free text cannot be
// entered again. The source's notes are dropped only when a pick names the notes and combining is
// off.
TEST_P(PersonMerge, NotesAreJoinedUnderTheirBannerAndNeverLost) {
    // The source name is escaped because the notes are HTML: "Bo <B> & Co" must show as text and
    // not open a tag. The two wordings tell apart notes kept by default from those joined on
    // request.
    const std::string merged = "<p><br></p><p><strong>--- Merged from Bo &lt;B&gt; &amp; Co ---</strong></p>";
    const std::string from = "<p><br></p><p><strong>--- From Bo &lt;B&gt; &amp; Co ---</strong></p>";
    // What the picks say about the notes: there are none, they name another field, or they name
    // the notes of one side.
    enum class Picks { none, title, notes_from_source, notes_from_target };
    struct Case {
        const char* name;
        Picks picks;
        bool combine;
        std::optional<std::string> target_notes, source_notes, expected;
    };
    // The combine flag has its own effect only together with picks: it changes the wording, and
    // puts the banner in front even when the target had no notes. Without picks it is ignored.
    // When a side has no notes and nothing is combined, the other side's text is taken without a
    // banner.
    const std::vector<Case> cases = {
        {"no picks, both", Picks::none, false, "<p>T</p>", "<p>S</p>", "<p>T</p>" + merged + "<p>S</p>"},
        {"no picks, only source", Picks::none, false, std::nullopt, "<p>S</p>", "<p>S</p>"},
        {"no picks, empty target", Picks::none, false, "", "<p>S</p>", "<p>S</p>"},
        {"no picks, only target", Picks::none, false, "<p>T</p>", std::nullopt, "<p>T</p>"},
        {"combine without picks", Picks::none, true, "<p>T</p>", "<p>S</p>", "<p>T</p>" + merged + "<p>S</p>"},
        {"combine, both", Picks::title, true, "<p>T</p>", "<p>S</p>", "<p>T</p>" + from + "<p>S</p>"},
        {"combine, empty target", Picks::title, true, std::nullopt, "<p>S</p>", from + "<p>S</p>"},
        {"combine, neither", Picks::title, true, std::nullopt, std::nullopt, std::nullopt},
        {"notes pick source", Picks::notes_from_source, false, "<p>T</p>", "<p>S</p>", "<p>S</p>"},
        {"notes pick target", Picks::notes_from_target, false, "<p>T</p>", "<p>S</p>", "<p>T</p>"},
        // Picks that do not mention the notes keep the source's notes.
        {"field picks only, both", Picks::title, false, "<p>T</p>", "<p>S</p>", "<p>T</p>" + merged + "<p>S</p>"},
        {"field picks only, source", Picks::title, false, std::nullopt, "<p>S</p>", "<p>S</p>"},
    };
    auto s = database->session();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case makes a new pair in the same session. The earlier targets stay behind, which
        // does not matter because reload goes by id.
        auto target = person(s, "Ann", [&](Person& p) { p.notes = c.target_notes; });
        auto source = person(s, "Bo <B> & Co", [&](Person& p) { p.notes = c.source_notes; });
        std::optional<FieldSelections> picks;
        // Picking the target's own title changes nothing; it is there so that picks exist without
        // mentioning the notes.
        if (c.picks == Picks::title) picks = FieldSelections{{"title", target}};
        if (c.picks == Picks::notes_from_source) picks = FieldSelections{{"notes", source}};
        if (c.picks == Picks::notes_from_target) picks = FieldSelections{{"notes", target}};
        merge_persons(s, source, target, picks, c.combine);
        EXPECT_EQ(reload(s, target).notes, c.expected);
    }
}

// A pick copies what the named person has, so picking the source's missing birthday clears the
// target's 1970 date.
TEST_P(PersonMerge, PicksTakeTheNamedPersonsValueEvenAnEmptyOne) {
    auto s = database->session();
    auto target = person(s, "Ann Quist", [](Person& p) {
        p.title = "CEO";
        p.birthday = ymd(1970, 1, 2);
        p.location = "Oslo";
        p.phone = "111";
    });
    auto source = person(s, "Anna Quist", [](Person& p) {
        p.title = "CFO";
        p.contacted = true;
        p.location = "Bergen";
    });
    // Takes no part in the merge. A pick may still name this person, whose website is copied while
    // the person stays in place.
    auto third = person(s, "Third", [](Person& p) { p.website = "https://third.example"; });
    auto gone = db::Uuid::new_v4();
    // Also covers picks with no effect: the target's own location, and a phone from a person who
    // does not exist. "bogus" is a made-up field name and must not make the merge fail.
    FieldSelections picks{{"full_name", source}, {"title", source},       {"birthday", source},
                          {"contacted", source}, {"website", third},      {"location", target},
                          {"phone", gone},       {"linkedin_id", source}, {"bogus", source}};
    merge_persons(s, source, target, picks);

    auto t = reload(s, target);
    EXPECT_EQ(t.full_name, "Anna Quist");
    EXPECT_EQ(t.title, "CFO");
    EXPECT_EQ(t.birthday, std::nullopt);  // the source had none
    EXPECT_TRUE(t.contacted);
    EXPECT_EQ(t.website, "https://third.example");
    EXPECT_EQ(t.location, "Oslo");
    EXPECT_EQ(t.phone, "111");  // the picked person does not exist
    EXPECT_TRUE(Person::find(s, third));
}

// A batch passes the same picks to each merge. After the first one the picked person is deleted,
// so in the second the pick names nobody and the title already taken from First stays.
TEST_P(PersonMerge, ABatchKeepsAValueTakenFromASourceMergedEarlier) {
    auto s = database->session();
    auto kept = person(s, "Kept", [](Person& p) { p.title = "Old"; });
    auto first = person(s, "First", [](Person& p) { p.title = "From first"; });
    auto second = person(s, "Second", [](Person& p) { p.title = "From second"; });
    FieldSelections picks{{"title", first}};
    merge_persons(s, first, kept, picks);
    merge_persons(s, second, kept, picks);
    s.commit();
    EXPECT_EQ(reload(s, kept).title, "From first");
    // Both sources are gone, so the kept person is the only one left.
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM persons", {}), 1);
}

// Gives source and target records of each kind, at least one of them shared or clashing where the
// kind allows it, and merges once. What counts as equal differs by kind, as the notes on the setup
// below show.
TEST_P(PersonMerge, EveryKindOfChildRecordMovesUnlessTheTargetHasAnEqualOne) {
    auto s = database->session();
    // The trailing comma and blank leave an empty piece, which must not become an address.
    auto target = person(s, "Ann Quist", [](Person& p) { p.email = "Ann@Old.example, "; });
    // The legacy part in other case repeats a row of the source: it ends up once.
    auto source =
        person(s, "Anna Quist", [](Person& p) { p.email = " legacy@new.example , ann@old.example, Anna@New.example"; });
    auto third = person(s, "Carl");

    // E-mails: one the target has in its legacy column (other case), one new and primary.
    email(s, target, "ann@quist.example", true);
    // Equal to the target's legacy address apart from letter case, so this row is not moved.
    email(s, source, "ANN@old.example");
    email(s, source, "anna@new.example", true);
    // Phones: the same number with punctuation, and a new one.
    phone(s, target, "+47 22 33 44");
    // Phones are compared without their punctuation, so this is the number the target already has.
    phone(s, source, "+47-22-33-44");
    phone(s, source, "555 0101", true);
    // Interactions.
    for (int i = 0; i < 3; ++i) {
        Interaction in;
        in.person_id = source;
        in.person_name = "Anna Quist";
        in.insert(s);
    }
    // Tags: one shared, one new.
    Tag tag;
    // The same object is used for both tags; create returns the stored tag, and its id is what
    // gets attached.
    tag.name = "Shared";
    auto shared = Tag::create(s, tag);
    tag.name = "Fresh";
    auto fresh = Tag::create(s, tag);
    PersonTag::attach(s, target, shared.id);
    PersonTag::attach(s, source, shared.id);
    PersonTag::attach(s, source, fresh.id);
    // Organization links: the same organization under two kinds, and a duplicate.
    auto acme = organization(s, "Acme");
    auto link = [&](const db::Uuid& who, core::RelationshipType kind) {
        PersonOrganization po;
        po.person_id = who;
        po.organization_id = acme;
        po.relationship = kind;
        po.insert(s);
    };
    // A link is equal when both organization and kind match. The second advisor link is dropped;
    // the investor link to the same organization is a different fact and moves.
    link(target, core::RelationshipType::advisor);
    link(source, core::RelationshipType::advisor);
    link(source, core::RelationshipType::investor);
    // Pending contacts created as the source.
    PendingContact pc;
    pc.email = "anna@new.example";
    pc.created_person_id = source;
    pc.insert(s);
    // Relationships: source-target both ways, source-third both ways.
    auto friend_kind = kind(s, "Friend", "Friend");
    // The first two rows would relate the target to itself after the move, so they have to go. The
    // other two name a third person and must be rewritten, one in each column.
    for (auto [from, to] : std::vector<std::pair<db::Uuid, db::Uuid>>{
             {source, target}, {target, source}, {source, third}, {third, source}}) {
        PersonRelationship r;
        r.person_id = from;
        r.related_person_id = to;
        r.relationship_type_id = friend_kind;
        r.insert(s);
    }
    // Employment: a duplicate and a new, current one.
    auto job = [&](const db::Uuid& who, const std::string& title, bool current) {
        PersonEmployment e;
        e.person_id = who;
        e.organization_id = acme;
        e.title = title;
        e.is_current = current;
        e.insert(s);
    };
    // The two CEO jobs are equal although only one is current, so the target's stays. Board is new
    // and keeps its current flag.
    job(target, "CEO", true);
    job(source, "CEO", false);
    job(source, "Board", true);
    // Education.
    auto school = [&](const db::Uuid& who, const std::string& name, std::optional<long long> year) {
        PersonEducation e;
        e.person_id = who;
        e.school_name = name;
        e.degree_type = "MBA";
        e.graduation_year = year;
        e.insert(s);
    };
    // The same school and degree count as equal even though only the source knows the year, so the
    // source's entry is dropped.
    school(target, "Example University", std::nullopt);
    school(source, "Example University", 2001);
    school(source, "Other College", 1999);
    // Addresses: the same place, a work address of a type the target has, a new type.
    auto address = [&](const db::Uuid& who, const std::string& type, const std::string& street) {
        PersonAddress a;
        a.person_id = who;
        a.address_type = type;
        a.street = street;
        a.city = "Oslo";
        a.insert(s);
    };
    // Addresses clash by type, not by place: the source's work address is dropped although its
    // street differs, and only the holiday address moves.
    address(target, "home", "Main St 1");
    address(target, "work", "Office Rd 2");
    address(source, "home", "Main St 1");
    address(source, "work", "Elsewhere 9");
    address(source, "holiday", "Cabin 3");
    // Websites: trailing slash and case, and a new one.
    auto site = [&](const db::Uuid& who, const std::string& url) {
        PersonWebsite w;
        w.person_id = who;
        w.url = url;
        w.insert(s);
    };
    // Web addresses are compared without letter case and trailing slashes, so the first one of the
    // source is a repeat.
    site(target, "https://ann.example");
    site(source, "HTTPS://ANN.example//");
    site(source, "https://blog.example");

    auto stats = merge_persons(s, source, target);
    EXPECT_EQ(stats.emails_transferred, 2);  // anna@new.example and legacy@new.example
    EXPECT_EQ(stats.phones_transferred, 1);
    EXPECT_EQ(stats.interactions_transferred, 3);
    EXPECT_EQ(stats.tags_transferred, 1);
    EXPECT_EQ(stats.organizations_transferred, 1);
    EXPECT_EQ(stats.pending_contacts_updated, 1);
    s.commit();

    auto t = reload(s, target);
    std::set<std::string> emails;
    for (const auto& e : t.emails) {
        emails.insert(e.email);
        // It was the source's primary address, but a person has one primary and the target brought
        // its own.
        if (e.email == "anna@new.example") {
            EXPECT_FALSE(e.is_primary);
        }
        if (e.email == "legacy@new.example") {
            EXPECT_EQ(e.label->str(), "other");
            EXPECT_FALSE(e.is_primary);
        }
    }
    EXPECT_EQ(emails, (std::set<std::string>{"ann@quist.example", "anna@new.example", "legacy@new.example"}));

    ASSERT_EQ(t.phones.size(), 2u);
    EXPECT_EQ(t.phones[1].phone, "555 0101");
    // The source's primary flag is not carried over even though the target's own phone has none.
    EXPECT_FALSE(t.phones[1].is_primary);

    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM interactions WHERE person_id = ?", {target}), 3);
    std::set<std::string> tags;
    const auto tags_by_person = Tag::for_persons(s, {target});
    for (const auto& kept : tags_by_person.at(target)) tags.insert(kept.name);
    EXPECT_EQ(tags, (std::set<std::string>{"Fresh", "Shared"}));

    std::set<std::string> kinds;
    for (const auto& o : t.organizations) kinds.insert(o.relationship.str());
    EXPECT_EQ(kinds, (std::set<std::string>{"advisor", "investor"}));
    EXPECT_EQ(t.organizations.size(), 2u);
    // Points at the target now, so the pending contact does not refer to a deleted person.
    EXPECT_EQ(PendingContact::find(s, pc.id)->created_person_id, target);

    // The pair between the two is gone; the third person's pair now names the target.
    ASSERT_EQ(t.relationships_from.size(), 1u);
    EXPECT_EQ(t.relationships_from[0].related_person_id, third);
    ASSERT_EQ(t.relationships_to.size(), 1u);
    EXPECT_EQ(t.relationships_to[0].person_id, third);

    ASSERT_EQ(t.employment.size(), 2u);
    EXPECT_EQ(t.employment[1].title, "Board");
    EXPECT_TRUE(t.employment[1].is_current);
    ASSERT_EQ(t.education.size(), 2u);
    EXPECT_EQ(t.education[1].school_name, "Other College");
    EXPECT_EQ(t.education[1].graduation_year, 1999);

    // One address per type: the target's work address stays, the source's goes.
    std::map<std::string, std::string> addresses;
    // The map is keyed by type and holds one street each, so a dropped or overwritten address
    // shows up as a difference. The street is read unchecked because every address above has one.
    for (const auto& a : t.addresses) addresses[a.address_type] = *a.street;
    EXPECT_EQ(addresses, (std::map<std::string, std::string>{
                             {"holiday", "Cabin 3"}, {"home", "Main St 1"}, {"work", "Office Rd 2"}}));

    ASSERT_EQ(t.websites.size(), 2u);
    EXPECT_EQ(t.websites[1].url, "https://blog.example");

    // The source is gone and nothing of it is left behind.
    EXPECT_FALSE(Person::find(s, source));
    for (const char* table : {"person_emails", "person_phones", "person_tags", "person_organizations",
                              "person_employment", "person_education", "person_addresses", "person_websites"})
        EXPECT_EQ(count(s, std::string("SELECT COUNT(*) FROM ") + table + " WHERE person_id = ?", {source}), 0)
            << table;
    // Relationships are checked apart from the list above because the source could be left in
    // either column.
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM person_relationships WHERE person_id = ? OR related_person_id = ?",
                    {source, source}),
              0);
}

// The address that stands for the kept person is its own after a merge, also
// when it was known only by its legacy text or its rows carried no flag; the
// source's addresses arrive beside it, unflagged. (The source's rows are the
// older ones, so "the first row" alone would pick the source's.)
TEST_P(PersonMerge, TheTargetsOwnAddressStaysTheOneThatStandsForIt) {
    // One way in which a target may know its address before the merge, with the state expected
    // afterwards.
    struct Case {
        const char* what;
        std::optional<std::string> target_legacy;
        std::vector<std::pair<const char*, bool>> target_rows;
        std::string primary;  // expected primary_email of the target afterwards
        bool flagged;         // whether a row carries the flag
        long long transferred;
        long long rows;  // the target's e-mail rows afterwards
    };
    // Legacy text becomes rows when the target has none: own and other, plus the source's two,
    // make four. In the fourth case the target's S1 equals the source's s1, so the target's
    // spelling becomes the flagged row and only s2 moves, leaving two. With no address at all,
    // nothing is flagged and the first moved row is the one that answers.
    const std::vector<Case> cases = {
        {"a primary row", std::nullopt, {{"own@t.example", true}}, "own@t.example", true, 2, 3},
        {"rows without a flag",
         std::nullopt,
         {{"own@t.example", false}, {"second@t.example", false}},
         "own@t.example",
         true,
         2,
         4},
        {"only the legacy text", "own@t.example, other@t.example", {}, "own@t.example", true, 2, 4},
        {"legacy text naming a source address", "S1@s.example", {}, "S1@s.example", true, 1, 2},
        {"no address at all", std::nullopt, {}, "s1@s.example", false, 2, 2},
    };
    auto s = database->session();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made before the target so that its rows are the older ones.
        auto source = person(s, "Source");
        email(s, source, "s1@s.example", true);
        email(s, source, "s2@s.example");
        auto target = person(s, "Target", [&](Person& p) { p.email = c.target_legacy; });
        for (const auto& [address, primary] : c.target_rows) email(s, target, address, primary);
        s.commit();

        auto stats = merge_persons(s, source, target);
        s.commit();
        EXPECT_EQ(stats.emails_transferred, c.transferred);
        auto t = reload(s, target);
        EXPECT_EQ(t.primary_email(), c.primary);
        EXPECT_EQ(t.emails.size(), static_cast<std::size_t>(c.rows));
        // Counts the flagged rows directly, because primary_email gives an answer even when there
        // is no flag.
        EXPECT_EQ(count(s, "SELECT COUNT(*) FROM person_emails WHERE person_id = ? AND is_primary", {target}),
                  c.flagged ? 1 : 0);
        EXPECT_EQ(t.email, c.target_legacy);  // the legacy text itself is left as it was
    }
}

TEST_P(PersonMerge, TakesTheGoogleLinkAndJoinsCustomFieldsWithTheTargetWinning) {
    auto s = database->session();
    // Kept in a variable so that the exact time can be compared after it has gone through the
    // database.
    auto synced = db::utc_now();
    auto target = person(s, "Ann", [](Person& p) { p.custom_fields = db::Json{{"team", "red"}, {"size", 1}}; });
    auto source = person(s, "Anna", [&](Person& p) {
        p.google_resource_name = "people/c123";
        p.google_etag = "etag-1";
        p.google_synced_at = synced;
        p.custom_fields = db::Json{{"team", "blue"}, {"city", "Oslo"}};
    });
    merge_persons(s, source, target);
    auto t = reload(s, target);
    EXPECT_EQ(t.google_resource_name, "people/c123");
    EXPECT_EQ(t.google_etag, "etag-1");
    EXPECT_EQ(t.google_synced_at, synced);
    // Both have a team, and the target's red stays. The size exists only on the target and the
    // city only on the source, so both are in the result.
    EXPECT_EQ((*t.custom_fields)["team"], "red");
    EXPECT_EQ((*t.custom_fields)["size"], 1);
    EXPECT_EQ((*t.custom_fields)["city"], "Oslo");

    // A target with its own link keeps it; an empty map takes the source's.
    auto other = person(s, "Other", [](Person& p) {
        p.google_resource_name = "people/c999";
        // An empty object rather than no value: it must count as having nothing to keep, so the
        // source's map is taken over.
        p.custom_fields = db::Json::object();
    });
    auto third = person(s, "Third", [](Person& p) {
        p.google_resource_name = "people/c555";
        p.custom_fields = db::Json{{"k", "v"}};
    });
    merge_persons(s, third, other);
    auto o = reload(s, other);
    // The link is not replaced, so people/c555 is not carried over to the kept person.
    EXPECT_EQ(o.google_resource_name, "people/c999");
    EXPECT_EQ(*o.custom_fields, (db::Json{{"k", "v"}}));
}

TEST_P(PersonMerge, TheCallerDecidesWhetherTheMergeIsKept) {
    // Declared outside the blocks because the ids are used across several sessions.
    auto target = db::Uuid{}, source = db::Uuid{};
    {
        auto s = database->session();
        target = person(s, "Ann");
        source = person(s, "Anna");
        email(s, source, "anna@example.com");
        Interaction in;
        in.person_id = source;
        in.insert(s);
        s.commit();
    }
    {
        auto s = database->session();
        // merge_persons does not commit by itself. If it did, the rollback that follows would have
        // no effect and the next block would not find the source.
        merge_persons(s, source, target);
        s.rollback();
    }
    {
        auto s = database->session();
        EXPECT_TRUE(Person::find(s, source));
        EXPECT_EQ(count(s, "SELECT COUNT(*) FROM person_emails WHERE person_id = ?", {source}), 1);
        EXPECT_EQ(count(s, "SELECT COUNT(*) FROM interactions WHERE person_id = ?", {source}), 1);
        // This merge is left open when the block ends: closing the session has to discard it just
        // as the rollback did.
        merge_persons(s, source, target);
    }  // closed without a commit
    {
        auto s = database->session();
        EXPECT_TRUE(Person::find(s, source));
        merge_persons(s, source, target);
        s.commit();
    }
    // A new session, so that it sees what was committed and not just what the merging session had
    // pending.
    auto s = database->session();
    EXPECT_FALSE(Person::find(s, source));
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM person_emails WHERE person_id = ?", {target}), 1);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM interactions WHERE person_id = ?", {target}), 1);
}

// ---------------------------------------------------------------- finder

TEST_P(PersonMerge, FinderRanksByEmailThenNameThenLastNameThenDomain) {
    auto s = database->session();
    // Has a legacy address at a free mail provider and, below, a row at a company domain; both
    // addresses are searched, but only the second domain says anything about a colleague.
    auto ann = person(s, "Ann Quist", [](Person& p) {
        p.first_name = "Ann";
        p.last_name = "Quist";
        p.email = "ann.q@gmail.com";
    });
    email(s, ann, "ann@acme.example");
    auto same_mail = person(s, "Someone Else");
    email(s, same_mail, "ANN@acme.example");
    // Would also match by domain, but the person is already listed for the equal address.
    email(s, same_mail, "other@acme.example");
    auto legacy_match = person(s, "Legacy Match");
    email(s, legacy_match, "Ann.Q@Gmail.com");
    // Matches because the full name contains both the first and the last name in any letter case;
    // a last name of its own is not set.
    auto name = person(s, "Dr. ANN QUIST-Berg");
    auto last = person(s, "Zed Quist", [](Person& p) { p.last_name = "Quist"; });
    person(s, "Lower quist", [](Person& p) { p.last_name = "quist"; });  // exact last name only
    auto domain = person(s, "Colleague");
    email(s, domain, "boss@ACME.example");
    // Shares just the gmail.com domain with Ann, which is no sign of a link, so this person is
    // left out.
    auto free_mail = person(s, "Stranger");
    email(s, free_mail, "x@gmail.com");

    auto found = services::find_potential_duplicates(s, ann);
    struct Expected {
        db::Uuid id;
        std::string reason, confidence;
    };
    // The reason quotes the candidate's own spelling of an address, but gives the domain in small
    // letters. The name rule and the last-name rule are both medium, so the order between them
    // comes from the rule and not from the confidence.
    const std::vector<Expected> expected = {
        {same_mail, "Same email: ANN@acme.example", "high"}, {legacy_match, "Same email: Ann.Q@Gmail.com", "high"},
        {name, "Name match: Ann + Quist", "medium"},         {last, "Same last name: Quist", "medium"},
        {domain, "Same email domain: @acme.example", "low"},
    };
    // Stops here on a different size, because the loop indexes found by the expected positions.
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(found[i].person.id, expected[i].id) << i;
        EXPECT_EQ(found[i].match_reason, expected[i].reason) << i;
        EXPECT_EQ(found[i].confidence, expected[i].confidence) << i;
    }
}

TEST_P(PersonMerge, FinderNeverListsThePersonOrAnyoneTwiceAndKeepsToTheLimit) {
    auto s = database->session();
    auto ann = person(s, "Ann Quist", [](Person& p) {
        p.first_name = "Ann";
        p.last_name = "Quist";
    });
    email(s, ann, "ann@acme.example");
    // Ann now has the same address twice, as a row and as legacy text, which must not double the
    // matches.
    s.exec("UPDATE persons SET email = ? WHERE id = ?", {"ANN@ACME.EXAMPLE", ann});  // the same, in other case
    std::vector<db::Uuid> others;
    for (int i = 0; i < 7; ++i) {
        // Each shares the address, the name, the last name and the domain.
        auto id = person(s, "Ann Quist", [](Person& p) { p.last_name = "Quist"; });
        email(s, id, "ann@acme.example");
        email(s, id, "second@acme.example");
        others.push_back(id);
    }
    // Seven candidates exist, so the limits give 3, 5 and 7. Each of them fits every rule but is
    // listed once, for the strongest.
    for (long long limit : {3LL, 5LL, 10LL}) {
        SCOPED_TRACE(limit);
        auto found = services::find_potential_duplicates(s, ann, limit);
        EXPECT_EQ(found.size(), static_cast<std::size_t>(std::min(limit, 7LL)));
        std::set<db::Uuid> ids;
        for (const auto& c : found) {
            EXPECT_NE(c.person.id, ann);
            EXPECT_TRUE(ids.insert(c.person.id).second);
            EXPECT_EQ(c.confidence, "high");
        }
    }
    // An unknown person gives an empty list, unlike merge_persons, which throws.
    EXPECT_TRUE(services::find_potential_duplicates(s, db::Uuid::new_v4()).empty());
}

TEST_P(PersonMerge, FinderIgnoresFreeMailDomainsAndCapsDomainRowsByTheRemainingPlaces) {
    auto s = database->session();
    auto ann = person(s, "Ann");
    email(s, ann, "ann@gmail.com");
    email(s, ann, "ann@hotmail.com");
    for (int i = 0; i < 3; ++i) {
        auto id = person(s, "Mail user " + std::to_string(i));
        email(s, id, "user" + std::to_string(i) + "@gmail.com");
    }
    // The three others share nothing with Ann but the free mail domain.
    EXPECT_TRUE(services::find_potential_duplicates(s, ann).empty());

    // Has neither first nor last name set, so the domain is the only rule that can match.
    auto bo = person(s, "Bo");
    email(s, bo, "bo@firm.example");
    auto colleague = person(s, "Colleague");
    email(s, colleague, "c1@firm.example");
    email(s, colleague, "c2@firm.example");
    auto another = person(s, "Another");
    email(s, another, "a@firm.example");
    // Two places: the colleague's two rows take them both, so one candidate.
    auto found = services::find_potential_duplicates(s, bo, 2);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].person.id, colleague);
    // With room for ten, the same search reaches the third row and finds the other person too. The
    // limit cuts rows before they are folded into persons, so a list can be shorter than both the
    // limit and the number of matches.
    EXPECT_EQ(services::find_potential_duplicates(s, bo, 10).size(), 2u);
}

// As in the list tests, the TEST_P bodies above run only when their fixture is instantiated.
QV_BOTH_DATABASES(PersonMerge);

}  // namespace
