/*
 * Runs the duplicate service against real tables: finding exact and similar groups, storing pairs
 * that are not duplicates, and merging persons. The fixture offers short helpers that insert a
 * person and its child rows through one session, and every service object is created on that same
 * session. Order of creation matters throughout, because groups list their members oldest first
 * and the tests compare ids in that order. The merge tests give the members overlapping data and
 * then check both the reported counts and the rows left in the tables.
 */
#include "services/duplicate_service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/application.hpp"
#include "models/duplicate_exclusion.hpp"
#include "models/email_message.hpp"
#include "models/google_account.hpp"
#include "models/interaction.hpp"
#include "models/person_google_link.hpp"
#include "models/person_relationship.hpp"
#include "models/tag.hpp"
#include "support/builders.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::models;
using services::DuplicateService;

namespace {

db::Date ymd(int y, unsigned m, unsigned d) {
    return db::Date{std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}};
}

class Duplicates : public qv::testing::SchemaSession {
protected:
    // Builds a new service for each call. Nothing is carried from one call to the next except what
    // is in the database.
    DuplicateService svc() { return services::get_duplicate_service(*s); }

    // The extra callback runs after the names are set, so it can add fields or override them. It
    // is tested first because calling an empty std::function throws.
    db::Uuid person(const std::string& full, std::optional<std::string> first = std::nullopt,
                    std::optional<std::string> last = std::nullopt, const std::function<void(Person&)>& fill = {}) {
        return qv::testing::make_person(*s, full, [&](Person& p) {
            p.first_name = std::move(first);
            p.last_name = std::move(last);
            if (fill) fill(p);
        });
    }
    // Adds an e-mail row, as opposed to the legacy text in the person's own email field. Detection
    // reads both, and the tests mix them on purpose.
    void email(const db::Uuid& owner, const std::string& address, bool primary = false) {
        qv::testing::make_person_email(*s, owner, address, primary);
    }
    void phone(const db::Uuid& owner, const std::string& number, bool primary = false) {
        PersonPhone p;
        p.person_id = owner;
        p.phone = number;
        p.is_primary = primary;
        p.insert(*s);
        s->commit();
    }
    db::Uuid org(const std::string& name) { return qv::testing::make_organization(*s, name); }
    void link(const db::Uuid& p, const db::Uuid& o,
              core::RelationshipType kind = core::RelationshipType::affiliated_with) {
        PersonOrganization l;
        l.person_id = p;
        l.organization_id = o;
        l.relationship = kind;
        l.insert(*s);
        s->commit();
    }
    void exclude(const db::Uuid& a, const db::Uuid& b) { svc().exclude_duplicates({a, b}); }
    long long count(const std::string& sql, const db::Params& params = {}) { return s->scalar<long long>(sql, params); }

    // Keeps the order of the persons, so comparing the result checks who comes first as well as
    // who belongs.
    static std::vector<db::Uuid> ids(const std::vector<Person>& persons) {
        std::vector<db::Uuid> out;
        for (const auto& p : persons) out.push_back(p.id);
        return out;
    }
};
QV_BOTH_DATABASES(Duplicates);

// Four ways to match, each with the data written differently on the two sides, so that only the
// normalized keys can bring the persons together.
TEST_P(Duplicates, ExactGroupsByNameEmailPhoneAndLinkedIn) {
    // Loaded in this order; each person is in one group at most.
    const auto ann1 = person("Ann Lee", "Ann", "Lee");
    const auto ann2 = person("ann lee ", "ann", "lee ");
    email(ann2, "shared@x.com");
    const auto mail1 = person("M One", "Mo", std::nullopt, [](Person& p) { p.email = "Shared@X.com, other"; });
    const auto mail2 = person("M Two");
    email(mail2, "SHARED@x.com");
    const auto tel1 = person("", std::nullopt, std::nullopt, [](Person& p) { p.phone = "+1 (555) 010-2030"; });
    const auto tel2 = person("T Two");
    phone(tel2, "1.555.010.2030");
    // Both numbers have the same six digits, one fewer than a phone key needs. These two must not
    // appear in any group, which the count of four below confirms.
    const auto short1 = person("S One", std::nullopt, std::nullopt, [](Person& p) { p.phone = "12-34-56"; });
    const auto short2 = person("S Two", std::nullopt, std::nullopt, [](Person& p) { p.phone = "123456"; });
    const auto li1 = person("L One", std::nullopt, std::nullopt,
                            [](Person& p) { p.linkedin = "https://www.LinkedIn.com/in/Lee-1/"; });
    const auto li2 =
        person("L Two", std::nullopt, std::nullopt, [](Person& p) { p.linkedin = "linkedin.com/in/lee-1"; });
    const auto li3 =
        person("L Three", std::nullopt, std::nullopt, [](Person& p) { p.linkedin = "linkedin.com/in/lee-1?x"; });
    (void)short1, (void)short2;

    // The LinkedIn pass runs last but its group has three members, so it moves to the front. The
    // other three have two each and keep the order of their passes.
    const auto groups = svc().find_duplicates();
    ASSERT_EQ(groups.size(), 4u);
    // Largest first; equal sizes in the order found (name, e-mail, phone).
    EXPECT_EQ(groups[0].match_type, "linkedin");
    EXPECT_EQ(groups[0].match_value, "linkedin.com/in/lee-1");
    EXPECT_EQ(ids(groups[0].persons), (std::vector<db::Uuid>{li1, li2, li3}));
    EXPECT_EQ(groups[0].count, 3);

    EXPECT_EQ(groups[1].match_type, "name");
    EXPECT_EQ(groups[1].match_value, "Ann Lee");
    EXPECT_EQ(groups[1].full_name, "Ann Lee");
    // The separate name parts are the normalized ones, in lower case and without the trailing
    // blank, while the match value is written with capitals.
    EXPECT_EQ(groups[1].first_name, "ann");
    EXPECT_EQ(groups[1].last_name, "lee");
    EXPECT_EQ(ids(groups[1].persons), (std::vector<db::Uuid>{ann1, ann2}));

    // ann2 shares the address too, but is grouped by name already.
    EXPECT_EQ(groups[2].match_type, "email");
    EXPECT_EQ(groups[2].match_value, "shared@x.com");
    EXPECT_EQ(ids(groups[2].persons), (std::vector<db::Uuid>{mail1, mail2}));
    EXPECT_EQ(groups[2].full_name, "M One");

    EXPECT_EQ(groups[3].match_type, "phone");
    EXPECT_EQ(groups[3].match_value, "15550102030");
    EXPECT_EQ(groups[3].full_name, "Unknown");  // the oldest member has no full name
    EXPECT_EQ(ids(groups[3].persons), (std::vector<db::Uuid>{tel1, tel2}));
    // The persons travel with their e-mail rows and tags for the page.
    EXPECT_EQ(groups[2].persons[1].emails.size(), 1u);
}

// Within a pass the oldest free person seeds the group and each later one is checked against the
// stored pairs with that seed. A refused person loses its place in this group only.
TEST_P(Duplicates, ExclusionsKeepPersonsOutOfGroupsInLoadOrder) {
    const auto a = person("A", std::nullopt, std::nullopt, [](Person& p) { p.email = "s@x.com"; });
    const auto b = person("B", std::nullopt, std::nullopt, [](Person& p) {
        p.email = "s@x.com";
        p.phone = "555 0102";
    });
    const auto c = person("C", std::nullopt, std::nullopt, [](Person& p) { p.email = "s@x.com"; });
    const auto d = person("D", std::nullopt, std::nullopt, [](Person& p) { p.phone = "5550102"; });
    // A, B and C share one address. With this pair stored, A takes C by e-mail, and B goes on to
    // meet D, whose phone has the same seven digits.
    exclude(a, b);
    const auto groups = svc().find_duplicates();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(ids(groups[0].persons), (std::vector<db::Uuid>{a, c}));
    // B, refused against A, is still free for the phone pass.
    EXPECT_EQ(ids(groups[1].persons), (std::vector<db::Uuid>{b, d}));

    // Three of one name with A–B and A–C stored: no name group at all.
    const auto x = person("Xavier Ray", "Xavier", "Ray");
    const auto y = person("Xavier Ray", "Xavier", "Ray");
    const auto z = person("Xavier Ray", "Xavier", "Ray");
    exclude(x, y);
    exclude(x, z);
    // The groups of A to D are still found here, so the loop looks at the match type instead of
    // expecting an empty result.
    for (const auto& g : svc().find_duplicates()) EXPECT_NE(g.match_type, "name");
    // The exact merge page's lookup does not consult the pairs.
    auto group = svc().get_duplicate_group("Xavier Ray");
    ASSERT_TRUE(group);
    EXPECT_EQ(ids(group->persons), (std::vector<db::Uuid>{x, y, z}));
    // This look-up compares the full name as it is written, without the normalization used for
    // finding groups, so another case finds nothing.
    EXPECT_FALSE(svc().get_duplicate_group("xavier ray"));
}

// Three groups that differ in what their members share besides a similar name. A common company
// domain or organization raises the confidence to high; the name alone gives medium.
TEST_P(Duplicates, SimilarNamesWithConfidence) {
    const auto acme = org("Acme");
    // medium: nickname and canonical name, nothing shared but a free-mail domain.
    const auto robert = person("Robert Lee", "Robert", "Lee");
    const auto bob = person("Bob Lee", "Bob", "Lee");
    // Both addresses are at gmail.com once case is ignored. A free-mail domain says nothing about
    // two persons knowing the same employer, so it must not raise the confidence.
    email(robert, "rob@gmail.com");
    email(bob, "bob@GMAIL.com");
    // high: a shared company domain.
    const auto kate = person("Kate Ray", "Kate", "Ray");
    const auto kathy = person("Kathy Ray", "Kathy", "ray");
    email(kate, "kate@acme.com");
    email(kathy, "kathy@Acme.com");
    // high: a shared organization (under different kinds); three members.
    const auto al = person("Al Fox", "Al", "Fox");
    const auto albert = person("Albert Fox", "Albert", "Fox");
    const auto bert = person("bert Fox", "bert", "Fox");
    // Two of the three members are enough: Albert has no organization, and the group still counts
    // as sharing one. The kind of the link plays no part.
    link(al, acme, core::RelationshipType::advisor);
    link(bert, acme, core::RelationshipType::investor);
    // Identical full names never form a similar-name group.
    person("Ann Moe", "Ann", "Moe");
    person("Ann Moe", "Ann", "Moe");

    // Robert and Bob were created first but come last, after a pair of the same size with high
    // confidence. The two persons named Ann Moe are absent, as they belong to the exact search.
    const auto groups = svc().find_fuzzy_duplicates();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(ids(groups[0].persons), (std::vector<db::Uuid>{al, albert, bert}));
    EXPECT_EQ(groups[0].confidence, "high");
    EXPECT_TRUE(groups[0].has_shared_organization);
    EXPECT_FALSE(groups[0].has_shared_email_domain);
    // The first names are listed without regard to case, which puts the lower-case "bert" after
    // "Albert".
    EXPECT_EQ(groups[0].match_reason, "Al \u2194 Albert \u2194 bert");
    EXPECT_EQ(groups[0].last_name, "Fox");

    EXPECT_EQ(ids(groups[1].persons), (std::vector<db::Uuid>{kate, kathy}));
    EXPECT_EQ(groups[1].confidence, "high");
    EXPECT_TRUE(groups[1].has_shared_email_domain);

    EXPECT_EQ(ids(groups[2].persons), (std::vector<db::Uuid>{robert, bob}));
    EXPECT_EQ(groups[2].confidence, "medium");
    EXPECT_EQ(groups[2].match_reason, "Bob \u2194 Robert");

    // The explicit group of the merge page: any listed persons, unknown ids ignored.
    auto g = svc().get_fuzzy_duplicate_group({bob, robert, db::Uuid::new_v4()});
    ASSERT_TRUE(g);
    EXPECT_EQ(ids(g->persons), (std::vector<db::Uuid>{robert, bob}));
    EXPECT_EQ(g->last_name, "Lee");
    EXPECT_FALSE(svc().get_fuzzy_duplicate_group({bob, db::Uuid::new_v4()}));

    // Marking the medium pair removes that group only.
    EXPECT_EQ(svc().exclude_duplicates({robert, bob}), 1);
    EXPECT_EQ(svc().find_fuzzy_duplicates().size(), 2u);
}

// A pair has no direction: it is stored once with its ids in a fixed order, so asking about (c, a)
// finds what was stored for (a, c).
TEST_P(Duplicates, ExclusionPairs) {
    const auto a = person("A"), b = person("B"), c = person("C");
    EXPECT_EQ(DuplicateExclusion::make_ordered_pair(a, b), DuplicateExclusion::make_ordered_pair(b, a));
    EXPECT_EQ(svc().exclude_duplicates({a}), 0);
    // Every combination is stored: three persons give AB, AC and BC. Giving the same three in
    // reverse adds nothing, and a single person has no pair to form.
    EXPECT_EQ(svc().exclude_duplicates({a, b, c}), 3);
    EXPECT_EQ(svc().exclude_duplicates({c, b, a}), 0);
    EXPECT_EQ(svc().get_exclusion_count(), 3);
    // A person that is gone is passed over.
    EXPECT_EQ(svc().exclude_duplicates({a, db::Uuid::new_v4()}), 0);
    const auto pairs = svc().get_excluded_pairs();
    EXPECT_TRUE(DuplicateService::is_pair_excluded(c, a, pairs));

    const auto details = svc().get_exclusions_with_details();
    ASSERT_EQ(details.size(), 3u);
    // Newest first. Equal times are allowed, since the three pairs come from one call.
    EXPECT_GE(details[0].created_at, details[1].created_at);
    for (const auto& d : details) {
        // The fixed order within a pair is that of the ids as text, with the smaller one first.
        EXPECT_LT(d.person1_id.str(), d.person2_id.str());
        EXPECT_TRUE(d.person1_exists && d.person2_exists);
    }
    // Removing reports whether there was something to remove, so the same id succeeds once and
    // then returns false.
    EXPECT_TRUE(svc().remove_exclusion_by_id(details[0].id));
    EXPECT_FALSE(svc().remove_exclusion_by_id(details[0].id));
    // Deleting a person deletes its pairs.
    Person::remove(*s, a);
    s->commit();
    // Two pairs are left after the removal above, and the test does not assume which one went. If
    // it was one with A, then one pair with A and the pair BC remained, and deleting A leaves 1.
    // If it was BC, both remaining pairs had A and 0 are left.
    EXPECT_EQ(svc().get_exclusion_count(), details[0].person1_id == a || details[0].person2_id == a ? 1 : 0);
}

// The kept person wins wherever both have a value, as with the title. Its empty fields, here
// birthday and location, are filled from the merged person; notes are joined with a separator, and
// the contacted flag stays set if either had it.
TEST_P(Duplicates, BulkMergeFillsEmptyFieldsAndJoinsNotes) {
    const auto keep = person("Kim Lee", "Kim", "Lee", [](Person& p) {
        p.title = "Partner";
        p.notes = "A";
        p.custom_fields = db::Json{{"shared", "kept"}};
    });
    const auto other = person("Kim Lee", std::nullopt, std::nullopt, [](Person& p) {
        p.title = "Analyst";
        p.birthday = ymd(1980, 5, 6);
        p.notes = "B";
        p.contacted = true;
        p.location = "Oslo";
        p.custom_fields = db::Json{{"shared", "theirs"}, {"extra", 1}};
    });
    phone(keep, "555 0102");
    phone(other, "+555 0102");   // the plus counts: both numbers stay
    phone(other, "(555) 0102");  // the kept number again: dropped
    email(keep, "kim@x.com", true);
    email(other, "KIM@x.com");        // same address in other case: dropped
    email(other, "kim@y.org", true);  // moves, but the kept person has a primary already

    const auto r = svc().merge_persons(keep, {other});
    EXPECT_EQ(r.persons_merged, 1);
    // The counts cover rows that moved, not those dropped as duplicates: of the two e-mail rows
    // and the two phone rows of the merged person, one each is counted.
    EXPECT_EQ(r.emails_transferred, 1);
    EXPECT_EQ(r.phones_transferred, 1);
    // Loads the child collections too, which the checks on phones and e-mails below depend on.
    auto kept = Person::find(*s, keep, Collections::all());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->title, std::optional<std::string>("Partner"));
    EXPECT_EQ(kept->birthday, ymd(1980, 5, 6));
    EXPECT_EQ(kept->location, std::optional<std::string>("Oslo"));
    EXPECT_EQ(kept->notes, std::optional<std::string>("A\n\n---\n\nB"));
    EXPECT_TRUE(kept->contacted);
    // Keys of both, the kept value where both have one (key order aside: JSONB sorts them).
    EXPECT_EQ(nlohmann::json::parse(kept->custom_fields->dump()), (nlohmann::json{{"shared", "kept"}, {"extra", 1}}));
    EXPECT_EQ(kept->phones.size(), 2u);
    ASSERT_EQ(kept->emails.size(), 2u);
    // The moved address was primary for its old owner and has to lose that flag, because a person
    // may end up with one primary address only.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_emails WHERE person_id = ? AND is_primary", {keep}), 1);
    EXPECT_EQ(kept->primary_email(), std::optional<std::string>("kim@x.com"));
    EXPECT_FALSE(Person::find(*s, other));

    // An unknown kept person: refused before any change.
    const auto x = person("X");
    // The kept person is looked up before anything is written. If it were not, the person to be
    // merged could be deleted with nobody left to take over its data.
    EXPECT_THROW(svc().merge_persons(db::Uuid::new_v4(), {x}), core::NotFound);
    EXPECT_TRUE(Person::find(*s, x));
}

// A group whose members carry every kind of child record: afterwards the kept
// person holds every record that was not a duplicate of its own, and no other
// person's records changed.
TEST_P(Duplicates, BulkMergeLosesNoChildRecord) {
    const auto acme = org("Acme"), globex = org("Globex");
    // The kind is its own inverse, so the same type id serves for both directions of a
    // relationship below.
    const auto friend_kind = [&] {
        PersonRelationshipType t;
        t.name = "Friend";
        t.inverse_name = "Friend";
        t.insert(*s);
        s->commit();
        return t.id;
    }();
    const auto tag1 = qv::testing::make_tag(*s, "Investor"), tag2 = qv::testing::make_tag(*s, "Friend");
    const auto third = person("Third Person");

    const auto keep = person("Dana Fox", "Dana", "Fox");
    const auto m1 = person("Dana Fox", "Dana", "Fox");
    const auto m2 = person("Dana Fox", "Dana", "Fox");
    email(keep, "dana@fox.com", true);
    email(m1, "dana@acme.com", true);
    email(m2, "dana@globex.com");
    // The kept person has no phone of its own, so both numbers move and the primary one among them
    // may stay primary. For e-mail it is the other way round: the kept person's primary address
    // stands and the one from m1 is demoted.
    phone(m1, "+44 20 7946 0000");
    phone(m2, "+1 212 555 0100", true);
    link(keep, acme, core::RelationshipType::advisor);
    link(m1, acme, core::RelationshipType::investor);  // same organization: dropped
    link(m2, globex, core::RelationshipType::founder);
    qv::testing::tag_person(*s, keep, tag1);
    qv::testing::tag_person(*s, m1, tag1);
    qv::testing::tag_person(*s, m2, tag2);
    qv::testing::make_interaction(*s, m1, "call");
    qv::testing::make_interaction(*s, m2, "meeting");
    for (const auto& [owner, url] :
         {std::pair{keep, "https://dana.example"}, {m1, "https://dana.example/"}, {m2, "https://blog.dana.example"}}) {
        PersonWebsite w;
        w.person_id = owner;
        w.url = url;
        w.insert(*s);
    }
    for (const auto& [owner, type, city] :
         {std::tuple{keep, "home", "Oslo"}, {m1, "home", "Bergen"}, {m1, "work", "Trondheim"}}) {
        PersonAddress a;
        a.person_id = owner;
        a.address_type = type;
        a.city = city;
        a.insert(*s);
    }
    PersonEducation edu;
    edu.person_id = m1;
    edu.school_name = "NTNU";
    edu.insert(*s);
    PersonEmployment job;
    job.person_id = m2;
    job.organization_id = globex;
    job.title = "CTO";
    job.insert(*s);
    // Relationships: m1 with a third person (both directions), and m1 with m2 (between two members).
    auto relate = [&](const db::Uuid& a, const db::Uuid& b) {
        for (const auto& [from, to] : {std::pair{a, b}, {b, a}}) {
            PersonRelationship rel;
            rel.person_id = from;
            rel.related_person_id = to;
            rel.relationship_type_id = friend_kind;
            rel.insert(*s);
        }
    };
    relate(m1, third);
    relate(m1, m2);
    // E-mail links: m1 and m2 on their own messages and both on one (the kept
    // person gets it once), m1 beside the kept person on a message all received.
    GoogleAccount account;
    account.email = "me@example.com";
    account.credentials_encrypted = "x";
    account.insert(*s);
    std::vector<db::Uuid> messages;
    // Three messages are needed to tell the cases apart: one that both merged persons are linked
    // to, one with m2 alone, and one where the kept person is linked already.
    for (int i = 0; i < 3; ++i) {
        EmailMessage m;
        m.google_account_id = account.id;
        m.gmail_message_id = "m" + std::to_string(i);
        m.gmail_thread_id = "t";
        m.insert(*s);
        messages.push_back(m.id);
    }
    // Five links that should become three. Message 0 has m1 and m2, message 1 has m2, and message
    // 2 has the kept person and m1; after the merge each message is linked to the kept person
    // once.
    for (const auto& [message, owner] :
         {std::pair{messages[0], m1}, {messages[1], m2}, {messages[0], m2}, {messages[2], keep}, {messages[2], m1}}) {
        EmailPersonLink l;
        l.email_message_id = message;
        l.person_id = owner;
        l.link_type = core::EmailLinkType::TO;
        l.insert(*s);
    }
    PersonGoogleLink contact;
    contact.person_id = m2;
    contact.google_account_id = account.id;
    contact.google_resource_name = "people/c42";
    contact.insert(*s);
    s->commit();

    // Both are merged in one call, so the rows of m2 have to be compared with what already came
    // over from m1 as well as with the kept person's own.
    const auto r = svc().merge_persons(keep, {m1, m2});
    EXPECT_EQ(r.persons_merged, 2);
    EXPECT_EQ(r.emails_transferred, 2);
    EXPECT_EQ(r.phones_transferred, 2);
    // One organization and one tag are counted: the link to Acme and the tag of m1 exist on the
    // kept person already, while those of m2 are new to it.
    EXPECT_EQ(r.orgs_transferred, 1);
    EXPECT_EQ(r.tags_transferred, 1);
    EXPECT_EQ(r.interactions_transferred, 2);

    auto kept = Person::find(*s, keep, Collections::all());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->emails.size(), 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_emails WHERE person_id = ? AND is_primary", {keep}), 1);
    EXPECT_EQ(kept->primary_email(), std::optional<std::string>("dana@fox.com"));
    EXPECT_EQ(kept->phones.size(), 2u);
    // The kept person had no primary phone, and afterwards exactly one of the two is marked.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_phones WHERE person_id = ? AND is_primary", {keep}), 1);
    EXPECT_EQ(kept->organizations.size(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_tags WHERE person_id = ?", {keep}), 2);
    // Interactions have no duplicates to drop, so both move over.
    EXPECT_EQ(count("SELECT COUNT(*) FROM interactions WHERE person_id = ?", {keep}), 2);
    EXPECT_EQ(kept->websites.size(), 2u);  // the same address with a trailing "/" counts once
    // The kept home address stays (the merged one of that type is dropped); the work address moves.
    std::map<std::string, std::optional<std::string>> places;
    for (const auto& a : kept->addresses) places[a.address_type] = a.city;
    EXPECT_EQ(places, (std::map<std::string, std::optional<std::string>>{{"home", "Oslo"}, {"work", "Trondheim"}}));
    EXPECT_EQ(kept->education.size(), 1u);
    EXPECT_EQ(kept->employment.size(), 1u);
    // The third person's relationship now runs to the kept person, both ways; the
    // pair between two members is gone rather than linking the kept person to itself.
    ASSERT_EQ(kept->relationships_from.size(), 1u);
    EXPECT_EQ(kept->relationships_from[0].related_person_id, third);
    ASSERT_EQ(kept->relationships_to.size(), 1u);
    EXPECT_EQ(kept->relationships_to[0].person_id, third);
    // Turning both ends of the m1 and m2 pair to the kept person would relate it to itself. No
    // such row may exist.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_relationships WHERE person_id = related_person_id"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE id IN (?, ?)", {m1, m2}), 0);
    // Nothing is left pointing at nobody.
    EXPECT_EQ(count("SELECT COUNT(*) FROM interactions WHERE person_id IS NULL"), 0);
    // Only the two rows between the kept person and the third one remain of the four inserted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_relationships"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM email_person_links WHERE person_id = ?", {keep}), 3);
    // Equal to the count for the kept person, so no link is left over for anyone else.
    EXPECT_EQ(count("SELECT COUNT(*) FROM email_person_links"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_google_links WHERE person_id = ?", {keep}), 1);
}

// Deleting a merged person visits every row that points at it: each such
// column leads an index, so the visit is a look-up and not a scan.
TEST_P(Duplicates, EveryReferenceToAPersonLeadsAnIndex) {
    // Both sets hold table and column: every foreign key column that refers to persons, and every
    // column that comes first in some index. The first set has to be contained in the second.
    std::set<std::pair<std::string, std::string>> references, leading;
    const bool sqlite = s->backend() == db::Backend::sqlite;
    const std::string refs_sql =
        sqlite ? "SELECT m.name, f.\"from\" FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
                 "WHERE m.type = 'table' AND f.\"table\" = 'persons'"
               : "SELECT c.conrelid::regclass::text, a.attname::text FROM pg_constraint c JOIN pg_attribute a "
                 "ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
                 "WHERE c.contype = 'f' AND c.confrelid = 'persons'::regclass";
    // Only the first column of an index counts, as a later one does not help to find rows by that
    // column alone. It is seqno 0 in SQLite and indkey[0] in PostgreSQL, whose indkey is counted
    // from 0 unlike conkey. SQLite reports no name for an expression, hence the NULL check.
    const std::string index_sql =
        sqlite ? "SELECT m.name, ii.name FROM sqlite_master m, pragma_index_list(m.name) il, "
                 "pragma_index_info(il.name) ii WHERE m.type = 'table' AND ii.seqno = 0 "
                 "AND ii.name IS NOT NULL"
               : "SELECT i.indrelid::regclass::text, a.attname::text FROM pg_index i JOIN pg_attribute a "
                 "ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0]";
    for (const auto& r : s->query(refs_sql)) references.emplace(r.get<std::string>(0), r.get<std::string>(1));
    for (const auto& r : s->query(index_sql)) leading.emplace(r.get<std::string>(0), r.get<std::string>(1));
    // Two references known to exist. Without them a query that returned nothing would leave the
    // loop below empty and the test would pass.
    EXPECT_TRUE(references.count({"email_person_links", "person_id"}));
    EXPECT_TRUE(references.count({"duplicate_exclusions", "person2_id"}));
    for (const auto& ref : references) EXPECT_TRUE(leading.count(ref)) << ref.first << "." << ref.second;
}

// Groups of three, two and two make seven persons. Each group keeps one, so four are merged away
// and three remain.
TEST_P(Duplicates, MergeAllFoldsEveryGroupIntoItsOldest) {
    std::vector<db::Uuid> oldest;
    for (const auto& [name, size] : {std::pair{"Ann Lee", 3}, {"Bo Ek", 2}, {"Cy Dahl", 2}}) {
        const std::string n = name;
        // Splits at the first blank, so "Bo Ek" gives "Bo" and "Ek". The name pass needs both
        // parts, since a first name alone is not grouped by name.
        const auto first = n.substr(0, n.find(' ')), last = n.substr(n.find(' ') + 1);
        for (int i = 0; i < size; ++i) {
            auto id = person(n, first, last);
            // The first one created is the oldest of its group and the one that must survive.
            if (i == 0) oldest.push_back(id);
        }
    }
    const auto r = svc().merge_all();
    EXPECT_EQ(r.groups_merged, 3);
    EXPECT_EQ(r.total_persons_merged, 4);
    EXPECT_TRUE(svc().find_duplicates().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 3);
    // The number of persons alone would also be right if a younger member had been kept, so the
    // ids are checked too.
    for (const auto& id : oldest) EXPECT_TRUE(Person::find(*s, id));
}

}  // namespace
