/*
 * Tests the person model and its child tables through the same code paths on SQLite and
 * PostgreSQL. The fixture builds a schema for each database test. Tests then write rows through
 * the models, through small helpers or through plain SQL, commit them, and read them back either
 * with Person::find or with direct queries that bypass the model. They cover deletion, unique
 * rules, the choice of primary e-mail, paired relationships, defaults, batch loading, time stamps
 * and the schema itself. The last group needs no database and checks texts and dates worked out
 * from values in memory.
 */
#include "models/person.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "app/application.hpp"
#include "core/paths.hpp"
#include "db/schema.hpp"
#include "models/registry.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::models;

namespace {

using std::chrono::days;

// Gives a day that still supports arithmetic, so a test can write ymd(2024, 1, 1) + days(i). It
// does not check the numbers, so callers must pass a real calendar day.
db::Date ymd(int y, unsigned m, unsigned d) {
    return db::Date{std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}};
}

// The schema test walks this list and compares each table's declaration with the live database. A
// table left out here is not compared, so a new person table has to be added. The order does not
// matter to that loop.
const std::vector<const db::Table*> kPersonTables = {
    &persons_table,           &person_organizations_table, &person_emails_table,
    &person_phones_table,     &person_websites_table,      &person_addresses_table,
    &person_education_table,  &person_employment_table,    &person_relationships_table,
    &affiliation_types_table, &relationship_types_table};

// The program's schema: SQLite from the declarations, PostgreSQL from the migrations.
class PersonModel : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        // A skip raised in the base SetUp only returns from that function, so it has to be checked
        // here before the database is used.
        if (IsSkipped()) return;
        // Comes before create_all, which is handed only a session and so has to learn about the
        // tables some other way.
        models::register_models();
        auto s = database->session();
        if (s.dialect().is_sqlite()) {
            db::create_all(s);
            // Needs the tables to exist, so it follows create_all. Tests on both databases expect
            // the "Employee" affiliation type afterwards; on PostgreSQL it has to come from the
            // migrations.
            finish_person_schema(s);
        } else {
            db::upgrade(s, core::migrations_dir());
        }
    }

    // Writes a person with nothing but a name and returns its id. Like the other helpers it does
    // not commit, so a test that later rolls back must commit its setup first.
    db::Uuid person(db::Session& s, const std::string& name) {
        Person p;
        p.full_name = name;
        p.insert(s);
        return p.id;
    }
    // Inserts with plain SQL, so the id is made here and other columns are left to their defaults.
    db::Uuid organization(db::Session& s, const std::string& name) {
        auto id = db::Uuid::new_v4();
        s.exec("INSERT INTO organizations (id, name) VALUES (?, ?)", {id, name});
        return id;
    }
    // The inverse is given by name, not by id. It may therefore name the kind itself, a kind
    // created later, or one that does not exist, and the pair test uses all three.
    db::Uuid kind(db::Session& s, const std::string& name, std::optional<std::string> inverse) {
        PersonRelationshipType t;
        t.name = name;
        t.inverse_name = std::move(inverse);
        t.insert(s);
        return t.id;
    }
    // Inserts exactly one row and does not go through add_relationship, so no reverse row appears.
    // Tests use it to set up one-sided or untyped rows. Leaving out the type stores a relationship
    // without a kind.
    db::Uuid relate(db::Session& s, db::Uuid a, db::Uuid b, std::optional<db::Uuid> type = std::nullopt) {
        PersonRelationship r;
        r.person_id = a;
        r.related_person_id = b;
        r.relationship_type_id = type;
        r.insert(s);
        return r.id;
    }
    long long count(db::Session& s, const std::string& sql, const db::Params& p = {}) {
        return s.scalar<long long>(sql, p);
    }
};
QV_BOTH_DATABASES(PersonModel);

// ---------------------------------------------------------------- deletion

TEST_P(PersonModel, DeletingAPersonRemovesItsRecordsAndDetachesItsInteractions) {
    // Gives Ada a row in each kind of child table, deletes her, then counts with direct SQL so
    // that the result does not depend on how the model loads collections.
    auto s = database->session();
    auto a = person(s, "Ada Example");
    auto b = person(s, "Bo Other");
    auto org = organization(s, "Example Corp");
    auto friends = kind(s, "Friend", "Friend");
    auto employee = AffiliationType::find_by_name(s, "Employee");
    ASSERT_TRUE(employee);

    PersonOrganization link;
    link.person_id = a;
    link.organization_id = org;
    link.insert(s);
    PersonOrganization bare;  // a person known by name only stays with the organization
    bare.organization_id = org;
    bare.person_name = "Someone Unlinked";
    bare.insert(s);
    PersonEmail email;
    email.person_id = a;
    email.email = "ada@example.com";
    email.insert(s);
    // Bo's address is the control: it must survive, which shows that the delete is limited to
    // Ada's rows.
    PersonEmail b_email;
    b_email.person_id = b;
    b_email.email = "bo@example.com";
    b_email.insert(s);
    PersonPhone phone;
    phone.person_id = a;
    phone.phone = "+1 555 0100";
    phone.insert(s);
    PersonWebsite site;
    site.person_id = a;
    site.url = "https://ada.example";
    site.insert(s);
    PersonAddress home;
    home.person_id = a;
    home.address_type = "home";
    home.city = "Springfield";
    home.insert(s);
    PersonEducation school;
    school.person_id = a;
    school.school_name = "Example University";
    school.insert(s);
    // The job refers to an organization and an affiliation type as well as to Ada. Deleting her
    // must take the job but leave both of those in place.
    PersonEmployment job;
    job.person_id = a;
    job.organization_id = org;
    job.affiliation_type_id = employee->id;
    job.insert(s);
    // "Friend" names itself as its inverse, so add_relationship stores Ada to Bo and Bo to Ada.
    // With the untyped row below there are three rows, naming Ada on either side.
    PersonRelationship pair;
    pair.person_id = a;
    pair.related_person_id = b;
    pair.relationship_type_id = friends;
    ASSERT_TRUE(add_relationship(s, pair));
    relate(s, b, a);  // an untyped row towards A
    // The interaction holds both a link to Ada and a copy of her name, so the name can outlive the
    // link.
    s.exec("INSERT INTO interactions (id, person_id, person_name, interaction_date) VALUES (?, ?, ?, ?)",
           {db::Uuid::new_v4(), a, "Ada Example", ymd(2024, 3, 1)});
    s.commit();

    EXPECT_TRUE(Person::remove(s, a));
    s.commit();

    for (const char* table : {"person_organizations", "person_emails", "person_phones", "person_websites",
                              "person_addresses", "person_education", "person_employment"})
        EXPECT_EQ(count(s, std::string("SELECT COUNT(*) FROM ") + table + " WHERE person_id = ?", {a}), 0) << table;
    // Counts the whole table without a filter, because Ada may stand in either person column. A
    // filter on person_id alone would miss a leftover row from Bo to Ada.
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM person_relationships"), 0);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM persons"), 1);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM person_emails WHERE person_id = ?", {b}), 1);
    // This row has no person_id, so the loop above could not see it. It has to be looked up by its
    // stored name.
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM person_organizations WHERE person_name = 'Someone Unlinked'"), 1);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM organizations WHERE id = ?", {org}), 1);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM affiliation_types WHERE id = ?", {employee->id}), 1);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM relationship_types WHERE id = ?", {friends}), 1);
    auto kept = s.query_one("SELECT person_id, person_name FROM interactions");
    ASSERT_TRUE(kept);
    // The interaction stays as history: its link is cleared to null while the copied name is
    // untouched.
    EXPECT_TRUE(kept->is_null(0));
    EXPECT_EQ(kept->get<std::string>(1), "Ada Example");
}

TEST_P(PersonModel, DeletingKindsAndOrganizationsOnlyClearsThePointers) {
    // Points several rows at a relationship kind, an affiliation type and an organization, deletes
    // those three, and checks that the person's own records remain with empty links.
    auto s = database->session();
    auto a = person(s, "Ada Example");
    auto b = person(s, "Bo Other");
    auto org = organization(s, "Example Corp");
    auto mentor = kind(s, "Mentor", std::nullopt);
    AffiliationType advisor;
    advisor.name = "Advisor";
    advisor.insert(s);
    // A person has a relationship kind of their own besides the one on relationship rows, so this
    // second reference to the same kind needs its own check.
    s.exec("UPDATE persons SET my_relationship_type_id = ? WHERE id = ?", {mentor, a});
    PersonRelationship r;
    r.person_id = a;
    r.related_person_id = b;
    r.relationship_type_id = mentor;
    r.context_organization_id = org;
    r.context_text = "met at Example Corp";
    r.insert(s);
    PersonEmployment job;
    job.person_id = a;
    job.organization_id = org;
    // One job stores its own text for the organization and the next one does not. The difference
    // shows only after the organization is deleted.
    job.organization_name = "Example Corp (old name)";
    job.affiliation_type_id = advisor.id;
    job.insert(s);
    PersonEmployment nameless;
    nameless.person_id = a;
    nameless.organization_id = org;
    nameless.insert(s);
    PersonOrganization link;
    link.person_id = a;
    link.organization_id = org;
    link.insert(s);
    s.commit();
    // While the organization exists its current name is shown, even though this job stores no
    // text. This is the "before" half of the "Unknown" check at the end.
    EXPECT_EQ(PersonEmployment::find(s, nameless.id)->display_organization(), "Example Corp");

    // All three deletes must succeed although rows still refer to their targets. A rule that
    // blocks deletion would make one of these lines fail.
    EXPECT_TRUE(PersonRelationshipType::remove(s, mentor));
    EXPECT_TRUE(AffiliationType::remove(s, advisor.id));
    s.exec("DELETE FROM organizations WHERE id = ?", {org});
    s.commit();

    auto p = Person::find(s, a, {.organizations = true, .employment = true, .relationships_from = true});
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->my_relationship_type_id);
    ASSERT_EQ(p->relationships_from.size(), 1u);
    EXPECT_FALSE(p->relationships_from[0].relationship_type_id);
    // Both the stored id and the loaded kind object must be empty, so no stale object hangs on a
    // cleared link.
    EXPECT_FALSE(p->relationships_from[0].relationship_type);
    EXPECT_FALSE(p->relationships_from[0].context_organization_id);
    EXPECT_EQ(p->relationships_from[0].context_text, "met at Example Corp");
    // The link row disappears with its organization, unlike the jobs, which remain without one.
    EXPECT_TRUE(p->organizations.empty());
    // The size is asserted first because the lines below index the list. The entries come back in
    // the order written: the job with text, then the nameless one.
    ASSERT_EQ(p->employment.size(), 2u);
    EXPECT_FALSE(p->employment[0].organization_id);
    EXPECT_FALSE(p->employment[0].affiliation_type_id);
    // With the organization gone the display falls back to the stored text, and where there is
    // none, to "Unknown".
    EXPECT_EQ(p->employment[0].display_organization(), "Example Corp (old name)");
    EXPECT_EQ(p->employment[1].display_organization(), "Unknown");
}

// ---------------------------------------------------------------- unique rules

TEST_P(PersonModel, NamedUniqueRulesRefuseDuplicatesAndAllowTheirExceptions) {
    // Commits one baseline of rows, then tries each write against it and rolls back, so no case
    // sees what an earlier case wrote.
    auto s = database->session();
    auto a = person(s, "Ada Example");
    auto b = person(s, "Bo Other");
    auto org = organization(s, "Example Corp");
    auto colleague = kind(s, "Colleague", "Colleague");
    PersonEmail e{.person_id = a, .email = "ada@example.com", .is_primary = true};
    e.insert(s);
    PersonPhone ph{.person_id = a, .phone = "555-0100"};
    ph.insert(s);
    PersonAddress ad{.person_id = a, .address_type = "home"};
    ad.insert(s);
    relate(s, a, b, colleague);
    // An untyped row beside the typed one is already legal. The later case "second untyped row"
    // adds another: a null kind does not equal another null in a unique rule.
    relate(s, a, b);
    PersonOrganization po{.person_id = a, .organization_id = org};
    po.insert(s);
    PersonOrganization bare{.organization_id = org, .person_name = "Unlinked"};
    bare.insert(s);
    AffiliationType custom{.name = "Founder"};
    custom.insert(s);
    // Without this commit the first rollback in the loop would remove the baseline, and later
    // duplicates would be accepted.
    s.commit();

    // One attempted write with the rule expected to refuse it. The name is compared on PostgreSQL
    // only; SQLite cases check just the kind of error.
    struct Case {
        const char* what;
        const char* constraint;  // empty: the row is allowed
        // The lambdas capture the session and ids by reference, so they must run inside this test
        // while those locals are alive.
        std::function<void()> write;
    };
    const std::vector<Case> cases = {
        {"same address twice", "uq_person_emails_person_email",
         [&] { PersonEmail{.person_id = a, .email = "ada@example.com"}.insert(s); }},
        {"same address with blanks around it", "uq_person_emails_person_email",
         [&] { PersonEmail{.person_id = a, .email = "  ada@example.com "}.insert(s); }},
        {"address in other letter case", "uq_person_emails_person_email_folded",
         [&] { PersonEmail{.person_id = a, .email = "Ada@Example.com"}.insert(s); }},
        {"second primary address", "uq_person_emails_one_primary",
         [&] { PersonEmail{.person_id = a, .email = "ada@work.example", .is_primary = true}.insert(s); }},
        {"second address, not primary", "",
         [&] { PersonEmail{.person_id = a, .email = "ada@work.example"}.insert(s); }},
        {"an address made primary beside the primary one", "uq_person_emails_one_primary",
         [&] {
             // The insert is allowed because the row is not primary yet. The later update must hit
             // the rule, which shows that it guards updates and not just inserts.
             PersonEmail other{.person_id = a, .email = "ada@home.example"};
             other.insert(s);
             other.is_primary = true;
             other.update(s);
         }},
        {"same address, other person", "", [&] { PersonEmail{.person_id = b, .email = "ada@example.com"}.insert(s); }},
        {"primary address of another person", "",
         [&] { PersonEmail{.person_id = b, .email = "bo@example.com", .is_primary = true}.insert(s); }},
        {"same phone twice", "uq_person_phones_person_phone",
         [&] { PersonPhone{.person_id = a, .phone = "555-0100"}.insert(s); }},
        {"second home address", "uq_person_addresses_person_type",
         [&] { PersonAddress{.person_id = a, .address_type = "home"}.insert(s); }},
        {"work address beside home", "", [&] { PersonAddress{.person_id = a, .address_type = "work"}.insert(s); }},
        {"same kind, same direction", "uq_person_relationships_unique", [&] { relate(s, a, b, colleague); }},
        {"same kind, other direction", "", [&] { relate(s, b, a, colleague); }},
        {"second untyped row", "", [&] { relate(s, a, b); }},
        {"same organization link kind", "person_organizations_person_id_organization_id_relationship_key",
         [&] { PersonOrganization{.person_id = a, .organization_id = org}.insert(s); }},
        {"other organization link kind", "",
         [&] {
             // The kind of link is part of the unique key, so the same person and organization may
             // be joined again as investor.
             PersonOrganization{
                 .person_id = a, .organization_id = org, .relationship = core::RelationshipType::investor}
                 .insert(s);
         }},
        {"same bare name twice", "",
         [&] { PersonOrganization{.organization_id = org, .person_name = "Unlinked"}.insert(s); }},
        {"affiliation name twice", "uq_affiliation_types_name", [&] { AffiliationType{.name = "Founder"}.insert(s); }},
        {"built-in affiliation name", "uq_affiliation_types_name",
         [&] { AffiliationType{.name = "Employee"}.insert(s); }},
        {"relationship kind name twice", "uq_relationship_types_name", [&] { kind(s, "Colleague", std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty constraint name starts with the terminating zero, which marks the row as one
        // that must be accepted.
        if (!*c.constraint) {
            EXPECT_NO_THROW(c.write());
        } else {
            try {
                c.write();
                // Reached only if the write did not throw. It records the failure without
                // throwing, so the loop still gets to its rollback.
                ADD_FAILURE() << "accepted";
            } catch (const db::DatabaseError& err) {
                EXPECT_EQ(err.kind(), db::DatabaseError::Kind::unique_violation) << err.what();
                // PostgreSQL puts the constraint name in its message. SQLite describes a plain
                // unique rule by its table and columns, so a search for the name would fail there.
                if (s.dialect().is_postgresql()) {
                    EXPECT_NE(std::string(err.what()).find(c.constraint), std::string::npos) << err.what();
                }
            }
        }
        // Needed after both outcomes: it undoes an accepted row, and PostgreSQL refuses further
        // statements in a transaction that has failed until it is rolled back.
        s.rollback();
    }
}

TEST_P(PersonModel, AMissingFullNameIsRefused) {
    auto s = database->session();
    // Plain SQL leaves the column out completely, so the refusal has to come from the database and
    // not from the model.
    EXPECT_THROW(s.exec("INSERT INTO persons (id) VALUES (?)", {db::Uuid::new_v4()}), db::DatabaseError);
}

// ---------------------------------------------------------------- primary_email

// An e-mail row of a test case, in the order written.
struct EmailRow {
    const char* email;
    bool primary;
};

TEST_P(PersonModel, PrimaryEmailPrefersTheFirstFlaggedRowThenTheFirstRowThenTheLegacyText) {
    // Each case gives the old free text, the e-mail rows and the expected answer. An unset
    // expectation differs from an empty string, so "nothing at all" and "empty legacy text" must
    // give different results.
    struct Case {
        const char* what;
        std::optional<std::string> legacy;
        std::vector<EmailRow> rows;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"legacy list only", "a@example.com, b@example.com", {}, "a@example.com, b@example.com"},
        {"nothing at all", std::nullopt, {}, std::nullopt},
        {"empty legacy text", "", {}, ""},
        {"rows without a flag",
         "legacy@example.com",
         {{"z@example.com", false}, {"a@example.com", false}},
         "z@example.com"},
        {"a flagged row after plain ones",
         std::nullopt,
         {{"plain@example.com", false}, {"flagged@example.com", true}, {"later@example.com", false}},
         "flagged@example.com"},
        {"one row hides the legacy text", "legacy@example.com", {{"row@example.com", false}}, "row@example.com"},
    };
    auto s = database->session();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Person p;
        p.full_name = c.what;
        p.email = c.legacy;
        p.insert(s);
        // All rows in one transaction: "first" must still mean first written.
        for (const auto& r : c.rows)
            PersonEmail{.person_id = p.id, .email = r.email, .is_primary = r.primary}.insert(s);
        s.commit();
        // The e-mail collection has to be requested here, because primary_email needs it even when
        // the person has no rows.
        auto loaded = Person::find(s, p.id, {.emails = true});
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->primary_email(), c.expected);
    }
    // Without loaded e-mails the method cannot tell "no rows" from "not fetched", so it must throw
    // and not fall back to the old text.
    auto bare = Person::find(s, person(s, "Not loaded"));
    EXPECT_THROW(bare->primary_email(), std::logic_error);
}

// Rows written before the two e-mail rules existed: bringing the database up
// to date repairs them without losing a person, and the rules hold after it.
TEST_P(PersonModel, OldEmailRowsAreRepairedBeforeTheOnePrimaryAndOneCaseRulesApply) {
    // The expected results define the repair. Of several flagged addresses the oldest keeps the
    // flag. Addresses that differ only in letter case shrink to one row: a flagged one if there is
    // one, otherwise the oldest.
    struct Case {
        const char* what;
        std::vector<EmailRow> rows;  // in the order written (oldest first)
        std::set<std::string> kept;
        // Unset means that no row is flagged afterwards: the repair does not choose a primary
        // address where there was none.
        std::optional<std::string> primary;
    };
    const std::vector<Case> cases = {
        {"three primaries",
         {{"a@x.example", true}, {"b@x.example", true}, {"c@x.example", true}},
         {"a@x.example", "b@x.example", "c@x.example"},
         "a@x.example"},
        {"case twins, the later one primary",
         {{"SHARED0@x.com", false}, {"shared0@x.com", true}},
         {"shared0@x.com"},
         "shared0@x.com"},
        {"case triplets without a flag",
         {{"Dup@x.example", false}, {"dup@x.example", false}, {"DUP@X.EXAMPLE", false}},
         {"Dup@x.example"},
         std::nullopt},
        {"flagged twins", {{"x@y.example", true}, {"X@Y.example", true}}, {"x@y.example"}, "x@y.example"},
        {"already sound",
         {{"one@x.example", true}, {"two@x.example", false}},
         {"one@x.example", "two@x.example"},
         "one@x.example"},
        {"no rows", {}, {}, std::nullopt},
    };
    // Two ways to bring a database up to date: what the program runs at start
    // (the declarations on SQLite, the migration on PostgreSQL), and the
    // repair step on its own followed by the declared indexes.
    const std::vector<std::pair<const char*, std::function<void(db::Session&)>>> paths = {
        {"upgrade",
         [](db::Session& s) {
             if (s.dialect().is_sqlite()) {
                 app::prepare_schema(s);
             } else {
                 // Removing the record of version 116 makes the upgrade treat that migration as
                 // not yet applied, so it runs again over the old-style rows.
                 s.exec("DELETE FROM schema_migrations WHERE version = 116");
                 s.commit();
                 db::upgrade(s, core::migrations_dir());
             }
         }},
        {"repair step",
         [](db::Session& s) {
             // The repair has to come before the indexes, since a unique index cannot be built
             // while duplicate rows exist.
             repair_person_email_uniqueness(s);
             // The declaration yields the statements for the whole table. The table is already
             // there, so only those that create a unique index are run.
             for (const auto& sql : person_emails_table.create_statements(s.backend()))
                 if (sql.find("UNIQUE INDEX") != std::string::npos) s.exec(sql);
             s.commit();
         }},
    };
    auto s = database->session();
    // Both paths run on the same database. The first must leave both indexes in place, or the DROP
    // statements of the second round fail. Rows from the first round are still present during the
    // second.
    for (const auto& [path, bring_up_to_date] : paths) {
        SCOPED_TRACE(path);
        // A database from before the rules: neither index.
        s.exec("DROP INDEX " + std::string(PERSON_EMAIL_ONE_PRIMARY));
        s.exec("DROP INDEX " + std::string(PERSON_EMAIL_FOLDED));
        // Starts empty in each round and gets one id per case, including the case without rows, so
        // ids[i] always belongs to cases[i].
        std::vector<db::Uuid> ids;
        for (const auto& c : cases) {
            ids.push_back(person(s, c.what));
            for (const auto& r : c.rows)
                PersonEmail{.person_id = ids.back(), .email = r.email, .is_primary = r.primary}.insert(s);
        }
        s.commit();
        // Taken after the inserts and before the repair. In the second round it includes the first
        // round's persons, which is why it is compared with itself and not with a fixed number.
        const auto persons_before = count(s, "SELECT COUNT(*) FROM persons");

        bring_up_to_date(s);

        EXPECT_EQ(count(s, "SELECT COUNT(*) FROM persons"), persons_before);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            auto p = Person::find(s, ids[i], {.emails = true});
            ASSERT_TRUE(p);
            std::set<std::string> kept;
            std::optional<std::string> primary;
            for (const auto& e : p->emails) {
                kept.insert(e.email);
                if (e.is_primary) primary = e.email;
            }
            EXPECT_EQ(kept, cases[i].kept);
            EXPECT_EQ(primary, cases[i].primary);
        }
        // From now on the database refuses what was repaired.
        for (const auto& row : {PersonEmail{.person_id = ids[0], .email = "d@x.example", .is_primary = true},
                                PersonEmail{.person_id = ids[0], .email = "A@X.EXAMPLE"}}) {
            SCOPED_TRACE(row.email);
            try {
                // Elements of an initializer list are const, so a copy is inserted.
                PersonEmail{row}.insert(s);
                ADD_FAILURE() << "accepted";
            } catch (const db::DatabaseError& e) {
                EXPECT_EQ(e.kind(), db::DatabaseError::Kind::unique_violation) << e.what();
            }
            // Ends the failed transaction, so that the next attempt, or the next path's DROP
            // statements, can run on this session.
            s.rollback();
        }
    }
}

TEST_P(PersonModel, EmailAddressesAreStoredTrimmed) {
    // Checks insert and update separately, since each writes the address. The column is read with
    // SQL to show what was stored, whatever the object in memory holds.
    auto s = database->session();
    auto a = person(s, "Ada Example");
    PersonEmail e{.person_id = a, .email = " \tada@example.com \n"};
    e.insert(s);
    EXPECT_EQ(s.scalar<std::string>("SELECT email FROM person_emails WHERE id = ?", {e.id}), "ada@example.com");
    e.email = "  ada@work.example ";
    e.update(s);
    EXPECT_EQ(s.scalar<std::string>("SELECT email FROM person_emails WHERE id = ?", {e.id}), "ada@work.example");
}

// ---------------------------------------------------------------- relationship pairs

TEST_P(PersonModel, RelationshipsAreWrittenAndDeletedInPairs) {
    // Follows the number of rows through a series of additions and deletions. The kinds cover an
    // inverse pair, a kind that is its own inverse, one without an inverse, and one whose inverse
    // is missing.
    auto s = database->session();
    auto a = person(s, "Ada");
    auto b = person(s, "Bo");
    auto c = person(s, "Cy");
    auto d = person(s, "Di");
    auto org = organization(s, "Example Corp");
    auto mentor = kind(s, "Mentor", "Mentee");
    auto mentee = kind(s, "Mentee", "Mentor");
    auto friends = kind(s, "Friend", "Friend");
    auto knows = kind(s, "Knows", std::nullopt);
    auto fan = kind(s, "Fan", "Idol");  // names an inverse that does not exist

    // Sets the same context on each relationship, so the test can see whether the reverse row
    // receives it too. The first result is copied after the call, which lets later steps delete by
    // the id that was stored.
    auto add = [&](db::Uuid x, db::Uuid y, db::Uuid type) {
        PersonRelationship r{.person_id = x,
                             .related_person_id = y,
                             .relationship_type_id = type,
                             .context_organization_id = org,
                             .context_text = "met at work"};
        auto reverse = add_relationship(s, r);
        return std::make_pair(r, reverse);
    };
    auto rows = [&] { return count(s, "SELECT COUNT(*) FROM person_relationships"); };

    // "Mentor" names "Mentee" as its inverse, so Ada to Bo as mentor also stores Bo to Ada as
    // mentee. Two rows now exist.
    auto [ab, ba] = add(a, b, mentor);
    ASSERT_TRUE(ba);
    EXPECT_EQ(ba->person_id, b);
    EXPECT_EQ(ba->related_person_id, a);
    EXPECT_EQ(ba->relationship_type_id, mentee);
    EXPECT_EQ(ba->context_organization_id, org);
    EXPECT_EQ(ba->context_text, "met at work");
    EXPECT_EQ(rows(), 2);

    // Neither kind leads to an existing inverse, so each call stores one row and returns no
    // reverse: 2 + 1 + 1 = 4. A missing inverse is not an error.
    EXPECT_FALSE(add(a, c, knows).second);
    EXPECT_FALSE(add(a, d, fan).second);
    EXPECT_EQ(rows(), 4);

    // This makes five rows. Adding Cy to Di as mentor then stores only its own row, the sixth, and
    // returns no reverse because that one was not created by the call.
    relate(s, d, c, mentee);  // the reverse row is there already
    EXPECT_FALSE(add(c, d, mentor).second);
    EXPECT_EQ(rows(), 6);

    // A kind that is its own inverse still gives two rows between two people, making eight. Ada to
    // herself adds the ninth, as its reverse would be the same row.
    auto [cb, bc] = add(c, b, friends);
    ASSERT_TRUE(bc);
    EXPECT_EQ(bc->relationship_type_id, friends);
    EXPECT_FALSE(add(a, a, friends).second);  // a symmetric kind to oneself is one row
    EXPECT_EQ(rows(), 9);
    s.commit();

    // Loading a row also brings the names of both persons, the organization and the kind, so the
    // label comes from the kind's name.
    auto reloaded = PersonRelationship::find(s, ba->id);
    ASSERT_TRUE(reloaded && reloaded->relationship_type);
    EXPECT_EQ(reloaded->label(), "Mentee");
    EXPECT_EQ(reloaded->person_name, "Bo");
    EXPECT_EQ(reloaded->related_person_name, "Ada");
    EXPECT_EQ(reloaded->context_organization_name, "Example Corp");

    // Deleting either row of a pair whose kinds name each other takes both.
    auto gone = delete_relationship(s, ba->id);
    EXPECT_TRUE(gone.deleted && gone.inverse_deleted);
    // The row deleted by id was the reverse one. The original must be gone as well, which shows
    // that pairs are removed from either end.
    EXPECT_FALSE(PersonRelationship::find(s, ab.id));
    // Asked to keep it, the reverse row stays.
    gone = delete_relationship(s, cb.id, false);
    // Passing false limits the delete to the given row, and the result says that the other one was
    // left.
    EXPECT_TRUE(gone.deleted && !gone.inverse_deleted);
    EXPECT_TRUE(PersonRelationship::find(s, bc->id));
    // A kind without an inverse deletes its one row.
    auto ac = PersonRelationship::find_between(s, a, c, knows);
    ASSERT_TRUE(ac);
    gone = delete_relationship(s, ac->id);
    EXPECT_TRUE(gone.deleted && !gone.inverse_deleted);
    auto aa = PersonRelationship::find_between(s, a, a, friends);
    ASSERT_TRUE(aa);
    gone = delete_relationship(s, aa->id);
    // The relationship to oneself is its own reverse, so one deletion takes it and no inverse is
    // reported.
    EXPECT_TRUE(gone.deleted && !gone.inverse_deleted);
    // Deleting an id that is already gone is reported as not deleted, without an exception.
    EXPECT_FALSE(delete_relationship(s, aa->id).deleted);
    s.commit();
    // Of nine rows, the mentor pair took two and three single deletions took one each. Left are
    // Ada to Di, Di to Cy, Cy to Di and Bo to Cy.
    EXPECT_EQ(rows(), 4);
}

TEST_P(PersonModel, FindBetweenMatchesAnUntypedRowOnlyWithoutAKind) {
    // Passing no kind asks for the row whose kind is null, not for a row of any kind. SQL equality
    // does not match null, so the two searches need different conditions. The last check shows
    // that direction counts.
    auto s = database->session();
    auto a = person(s, "Ada");
    auto b = person(s, "Bo");
    auto knows = kind(s, "Knows", std::nullopt);
    auto untyped = relate(s, a, b);
    EXPECT_EQ(PersonRelationship::find_between(s, a, b, std::nullopt)->id, untyped);
    EXPECT_FALSE(PersonRelationship::find_between(s, a, b, knows));
    EXPECT_FALSE(PersonRelationship::find_between(s, b, a, std::nullopt));
}

// ---------------------------------------------------------------- enumerations

TEST_P(PersonModel, UnknownEnumerationTextReadsBackAsPlainText) {
    // Stores labels outside the enumerations and expects the exact text back, so that a value this
    // program does not know is neither lost nor rejected.
    auto s = database->session();
    auto a = person(s, "Ada");
    auto org = organization(s, "Example Corp");
    PersonEmail e{.person_id = a, .email = "ada@example.com", .label = core::EnumOrText<core::EmailLabel>("pager")};
    e.insert(s);
    PersonEmail known{.person_id = a, .email = "ada@home.example", .label = core::EmailLabel::personal};
    known.insert(s);
    // A label set to nothing must stay null. The column default is work, so an insert that left
    // the column out would wrongly give this row a label.
    PersonEmail unlabelled{.person_id = a, .email = "ada@other.example", .label = std::nullopt};
    unlabelled.insert(s);
    PersonOrganization po{
        .person_id = a, .organization_id = org, .relationship = core::EnumOrText<core::RelationshipType>("godparent")};
    po.insert(s);
    s.commit();

    EXPECT_EQ(s.scalar<std::string>("SELECT label FROM person_emails WHERE id = ?", {e.id}), "pager");
    auto p = Person::find(s, a, {.organizations = true, .emails = true});
    ASSERT_EQ(p->emails.size(), 3u);
    ASSERT_TRUE(p->emails[0].label);
    // The text is kept but marked as not being a member, so callers can tell it from a known label
    // such as personal, checked below.
    EXPECT_FALSE(p->emails[0].label->is_member());
    EXPECT_EQ(p->emails[0].label->str(), "pager");
    EXPECT_EQ(p->emails[1].label, core::EmailLabel::personal);
    EXPECT_FALSE(p->emails[2].label);
    ASSERT_EQ(p->organizations.size(), 1u);
    EXPECT_FALSE(p->organizations[0].relationship.is_member());
    EXPECT_EQ(p->organizations[0].relationship.str(), "godparent");
    EXPECT_EQ(p->organizations[0].relationship_display(), "Godparent");
    // No name was stored on the link, so "Ada" can only come from the linked person.
    EXPECT_EQ(p->organizations[0].display_name(), "Ada");
    EXPECT_EQ(p->organizations[0].organization_name, "Example Corp");
}

TEST_P(PersonModel, ColumnDefaultsFillRowsWrittenWithoutThem) {
    // Names only a few columns in plain SQL, so the other values must come from the database's
    // defaults and not from the model's initial values.
    auto s = database->session();
    auto id = db::Uuid::new_v4();
    s.exec("INSERT INTO persons (id, full_name) VALUES (?, ?)", {id, "Defaults"});
    auto org = organization(s, "Example Corp");
    s.exec("INSERT INTO person_emails (id, person_id, email) VALUES (?, ?, ?)",
           {db::Uuid::new_v4(), id, "d@x.example"});
    s.exec("INSERT INTO person_phones (id, person_id, phone) VALUES (?, ?, ?)", {db::Uuid::new_v4(), id, "555"});
    s.exec("INSERT INTO person_organizations (id, person_id, organization_id) VALUES (?, ?, ?)",
           {db::Uuid::new_v4(), id, org});
    s.exec("INSERT INTO relationship_types (id, name) VALUES (?, ?)", {db::Uuid::new_v4(), "Neighbour"});
    s.commit();
    auto p = Person::find(s, id, {.organizations = true, .emails = true, .phones = true});
    EXPECT_FALSE(p->contacted);
    // The default is an empty JSON object and not null, so a reader gets an object even when
    // nothing was stored.
    EXPECT_EQ(p->custom_fields, db::Json::object());
    EXPECT_EQ(p->emails.at(0).label, core::EmailLabel::work);
    EXPECT_FALSE(p->emails.at(0).is_primary);
    EXPECT_EQ(p->phones.at(0).label, core::PhoneLabel::mobile);
    EXPECT_EQ(p->organizations.at(0).relationship, core::RelationshipType::affiliated_with);
    EXPECT_TRUE(p->organizations.at(0).is_current);
    auto t = PersonRelationshipType::find_by_name(s, "Neighbour");
    EXPECT_EQ(t->category, "other");
    EXPECT_EQ(t->display_order, 100);
    EXPECT_FALSE(t->requires_organization);
    EXPECT_TRUE(t->is_system);
}

// ---------------------------------------------------------------- loading

TEST_P(PersonModel, CollectionsLoadInOneStatementEachWhateverTheNumberOfPersons) {
    // Guards against one query per person: loading the collections must cost the same number of
    // statements for one person as for five.
    auto s = database->session();
    auto org = organization(s, "Example Corp");
    std::vector<db::Uuid> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(person(s, "Person " + std::to_string(i)));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& id = ids[i];
        // Links the persons in a ring, with the last pointing to the first. Each therefore has one
        // outgoing and one incoming relationship, so mixing up the two directions is noticed.
        const auto& next = ids[(i + 1) % ids.size()];
        for (int k = 0; k < 3; ++k) {
            const std::string n = std::to_string(i) + "-" + std::to_string(k);
            PersonEmail{.person_id = id, .email = "p" + n + "@example.com"}.insert(s);
            PersonPhone{.person_id = id, .phone = "555-" + n}.insert(s);
            PersonWebsite{.person_id = id, .url = "https://" + n + ".example"}.insert(s);
            PersonEducation{.person_id = id, .school_name = "School " + n}.insert(s);
            PersonEmployment{.person_id = id, .organization_name = "Firm " + n}.insert(s);
        }
        PersonAddress{.person_id = id, .address_type = "home"}.insert(s);
        PersonOrganization{.person_id = id, .organization_id = org}.insert(s);
        relate(s, id, next);
        // Each date is one day later than the previous person's: person 3 gets 4 January 2024. A
        // date given to the wrong person would not match.
        s.exec("INSERT INTO interactions (id, person_id, interaction_date) VALUES (?, ?, ?)",
               {db::Uuid::new_v4(), id, ymd(2024, 1, 1) + days(i)});
    }
    s.commit();

    int statements = 0;
    // Wraps the session's query function and counts calls. Only load is given this wrapper, so the
    // plain finds below do not add to the count.
    QueryFn counting = [&](std::string_view sql, const db::Params& params) {
        ++statements;
        return s.query(sql, params);
    };
    for (std::size_t n : {1u, 5u}) {
        SCOPED_TRACE(n);
        std::vector<Person> persons;
        for (std::size_t i = 0; i < n; ++i) persons.push_back(*Person::find(s, ids[i]));
        // Clears the count of the previous round, so each size is measured alone.
        statements = 0;
        Person::load(counting, persons, Collections::all());
        // One statement for each collection: organizations, e-mails, phones, websites, addresses,
        // education, employment, relationships from, relationships to and interactions. A new
        // collection under all() changes this number.
        EXPECT_EQ(statements, 10);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& p = persons[i];
            const std::string first = std::to_string(i) + "-0";
            ASSERT_EQ(p.emails.size(), 3u);
            // First as loaded is first written, on both databases.
            EXPECT_EQ(p.emails[0].email, "p" + first + "@example.com");
            EXPECT_EQ(p.emails[2].email, "p" + std::to_string(i) + "-2@example.com");
            EXPECT_EQ(p.phones.size(), 3u);
            EXPECT_EQ(p.websites.size(), 3u);
            EXPECT_EQ(p.education.at(0).school_name, "School " + first);
            EXPECT_EQ(p.employment.at(0).display_organization(), "Firm " + first);
            EXPECT_EQ(p.addresses.size(), 1u);
            EXPECT_EQ(p.organizations.size(), 1u);
            ASSERT_EQ(p.relationships_from.size(), 1u);
            // When one person is loaded, the neighbour is not in the list, yet the relationship
            // row must still be there.
            EXPECT_EQ(p.relationships_from[0].related_person_id, ids[(i + 1) % ids.size()]);
            ASSERT_EQ(p.relationships_to.size(), 1u);
            // Adding the size before subtracting keeps the unsigned index from wrapping at zero:
            // for i = 0 it gives (0 + 5 - 1) % 5 = 4.
            EXPECT_EQ(p.relationships_to[0].person_id, ids[(i + ids.size() - 1) % ids.size()]);
            EXPECT_EQ(p.last_contact(), ymd(2024, 1, 1) + days(i));
        }
    }
    // An empty list must not reach the database at all, since there are no ids to ask for.
    statements = 0;
    std::vector<Person> none;
    Person::load(counting, none, Collections::all());
    EXPECT_EQ(statements, 0);

    // The result follows the order of the requested ids, not the order of creation, and an unknown
    // id is left out without an error. Callers therefore cannot match results to ids by position.
    auto many = Person::find_many(s, std::vector<db::Uuid>{ids[3], db::Uuid::new_v4(), ids[1]}, {.emails = true});
    ASSERT_EQ(many.size(), 2u);
    EXPECT_EQ(many[0].id, ids[3]);
    EXPECT_EQ(many[1].id, ids[1]);
    EXPECT_EQ(many[1].primary_email(), "p1-0@example.com");
}

TEST_P(PersonModel, LastContactTakesTheCreationDayOfUndatedInteractions) {
    auto s = database->session();
    auto a = person(s, "Ada");
    auto b = person(s, "Bo");
    s.exec("INSERT INTO interactions (id, person_id, interaction_date, created_at) VALUES (?, ?, ?, ?)",
           {db::Uuid::new_v4(), a, ymd(2024, 3, 1), db::Timestamp(db::Date(ymd(2024, 3, 1)))});
    // An interaction without its own date counts by the day it was created. The time of 23:59
    // checks that the time of day is cut off: the answer must be 2 May, not 3 May.
    s.exec("INSERT INTO interactions (id, person_id, interaction_date, created_at) VALUES (?, ?, ?, ?)",
           {db::Uuid::new_v4(), a, nullptr,
            db::Timestamp(db::Date(ymd(2024, 5, 2))) + std::chrono::hours(23) + std::chrono::minutes(59)});
    s.commit();
    EXPECT_EQ(Person::find(s, a, {.interactions = true})->last_contact(), ymd(2024, 5, 2));
    // A person without interactions has no last contact, which is different from the collection
    // not being loaded.
    EXPECT_EQ(Person::find(s, b, {.interactions = true})->last_contact(), std::nullopt);
}

// ---------------------------------------------------------------- updated_at

TEST_P(PersonModel, UpdatedAtFollowsEveryUpdateOfTheRowItself) {
    // Moves a row through known times: first 2020, then the current time set by an update, then a
    // chosen day in 2021. Each step can be told from the one before.
    auto s = database->session();
    const db::Timestamp old{db::Date(ymd(2020, 1, 1))};
    Person p;
    p.full_name = "Ada";
    // Setting old stamps by hand makes any later change clearly newer, without having to wait for
    // the clock.
    p.created_at = p.updated_at = old;
    p.insert(s);
    PersonWebsite w{.person_id = p.id, .url = "https://ada.example", .created_at = old, .updated_at = old};
    w.insert(s);
    PersonEmail e{.person_id = p.id, .email = "ada@example.com"};
    e.insert(s);
    s.commit();
    // Reads the stored value, so the checks do not depend on a stamp kept in an object.
    auto stamp = [&](const char* table, const db::Uuid& id) {
        return s.scalar<db::Timestamp>(std::string("SELECT updated_at FROM ") + table + " WHERE id = ?", {id});
    };

    // Any writer's UPDATE moves it on ...
    s.exec("UPDATE persons SET notes = 'x' WHERE id = ?", {p.id});
    s.exec("UPDATE person_websites SET label = 'blog' WHERE id = ?", {w.id});
    s.commit();
    const auto after_raw = stamp("persons", p.id);
    EXPECT_GT(after_raw, old);
    EXPECT_GT(stamp("person_websites", w.id), old);
    // ... unless it sets the column itself.
    const db::Timestamp chosen{db::Date(ymd(2021, 6, 1))};
    s.exec("UPDATE persons SET notes = 'y', updated_at = ? WHERE id = ?", {chosen, p.id});
    s.commit();
    EXPECT_EQ(stamp("persons", p.id), chosen);

    // A change to a child row leaves the person alone.
    e.email = "ada@work.example";
    e.update(s);
    s.commit();
    // Equality with the chosen day shows that saving the e-mail did not touch the person's row.
    EXPECT_EQ(stamp("persons", p.id), chosen);

    auto loaded = Person::find(s, p.id);
    loaded->title = "Engineer";
    EXPECT_TRUE(loaded->update(s));
    s.commit();
    // After a save through the model, the object must carry the new stamp without a reload, and it
    // must equal the stored one exactly, including its precision.
    EXPECT_GT(loaded->updated_at, chosen);
    EXPECT_EQ(stamp("persons", p.id), loaded->updated_at);
    // The creation time must stay as it was through both the plain updates and the model's save.
    EXPECT_EQ(Person::find(s, p.id)->created_at, old);
}

// ---------------------------------------------------------------- schema

TEST_P(PersonModel, SchemaCarriesTheDeclaredIndexesDeleteRulesAndBuiltInRows) {
    // Compares sets of names and rules in both directions: something declared but absent fails,
    // and so does something present but not declared.
    auto s = database->session();
    const bool pg = s.dialect().is_postgresql();
    for (const auto* t : kPersonTables) {
        SCOPED_TRACE(t->name);
        std::set<std::string> declared_indexes, declared_uniques, actual_indexes, actual_uniques;
        for (const auto& c : t->constraints) {
            // Plain and unique indexes are compared together. Unique constraints are kept apart
            // because the databases list them differently.
            if (c.kind == db::Constraint::Kind::Index || c.kind == db::Constraint::Kind::UniqueIndex)
                declared_indexes.insert(c.name);
            if (c.kind == db::Constraint::Kind::Unique) declared_uniques.insert(c.name);
        }
        if (pg) {
            for (const auto& r : s.query("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND "
                                         "tablename = ?",
                                         {t->name}))
                actual_indexes.insert(r.get<std::string>(0));
            for (const auto& r : s.query("SELECT constraint_name FROM information_schema.table_constraints WHERE "
                                         "table_schema = current_schema() AND table_name = ? AND "
                                         "constraint_type = 'UNIQUE'",
                                         {t->name}))
                actual_uniques.insert(r.get<std::string>(0));
            // Unique rules and the key are indexes of their own on PostgreSQL.
            actual_indexes.erase(t->name + "_pkey");
            // PostgreSQL lists a unique constraint among the indexes as well. Without removing
            // those, the comparison with the declared indexes would show extra names.
            for (const auto& u : actual_uniques) actual_indexes.erase(u);
            // The trigram search indexes exist on PostgreSQL only (its migration makes them).
            std::erase_if(actual_indexes, [](const std::string& n) { return n.ends_with("_trgm"); });
            // Checked on PostgreSQL only. SQLite backs such constraints with indexes under
            // generated names, which the query below leaves out, so the declared names cannot be
            // matched there.
            EXPECT_EQ(actual_uniques, declared_uniques);
        } else {
            for (const auto& r : s.query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND "
                                         "name NOT LIKE 'sqlite_autoindex_%'",
                                         {t->name}))
                actual_indexes.insert(r.get<std::string>(0));
        }
        EXPECT_EQ(actual_indexes, declared_indexes);

        // Maps each foreign key column to what happens when its target is deleted. A column
        // without a foreign key appears in neither map.
        std::map<std::string, std::string> declared_rules, actual_rules;
        for (const auto& c : t->columns)
            if (const auto& fk = c.foreign_key())
                declared_rules[c.name()] = fk->on_delete == db::OnDelete::Cascade   ? "CASCADE"
                                           : fk->on_delete == db::OnDelete::SetNull ? "SET NULL"
                                                                                    : "NO ACTION";
        // Both queries return a column name and a rule in the same words, so one loop can read
        // either. SQLite's column called from needs quotes because it is an SQL keyword.
        const char* sql =
            pg ? "SELECT kcu.column_name, rc.delete_rule FROM information_schema.referential_constraints rc "
                 "JOIN information_schema.key_column_usage kcu ON kcu.constraint_name = "
                 "rc.constraint_name AND kcu.constraint_schema = rc.constraint_schema "
                 "WHERE kcu.table_schema = current_schema() AND kcu.table_name = ?"
               : "SELECT \"from\", on_delete FROM pragma_foreign_key_list(?)";
        for (const auto& r : s.query(sql, {t->name})) actual_rules[r.get<std::string>(0)] = r.get<std::string>(1);
        EXPECT_EQ(actual_rules, declared_rules);
    }

    // The one built-in lookup row, once however often the schema is completed.
    finish_person_schema(s);
    finish_person_schema(s);
    auto employee = AffiliationType::find_by_name(s, "Employee");
    ASSERT_TRUE(employee);
    EXPECT_TRUE(employee->is_system);
    // Repeating the completion step must not add a second "Employee". No relationship kinds are
    // built in, so that table stays empty.
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM affiliation_types"), 1);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM relationship_types"), 0);
}

TEST_P(PersonModel, LookupListsComeInTheirPickerOrders) {
    // Inserts names out of order and with equal positions, so that each sort key has to do its
    // part.
    auto s = database->session();
    AffiliationType{.name = "Advisor"}.insert(s);
    AffiliationType{.name = "Zealot", .is_system = true}.insert(s);
    PersonRelationshipType{.name = "Beta", .display_order = 5}.insert(s);
    PersonRelationshipType{.name = "Alpha", .display_order = 5}.insert(s);
    PersonRelationshipType{.name = "Aardvark", .display_order = 50}.insert(s);
    s.commit();
    // Takes rows of either lookup type, as long as they have a name, and reduces a list to its
    // order.
    auto names = [](const auto& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.name);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(AffiliationType::list(s)), (V{"Advisor", "Employee", "Zealot"}));
    // System rows come first, by name, then the others: "Advisor" moves from first to last because
    // it is not a system row.
    EXPECT_EQ(names(AffiliationType::list(s, AffiliationType::Order::system_first)),
              (V{"Employee", "Zealot", "Advisor"}));
    // The display order decides first and the name breaks ties: "Alpha" and "Beta" share 5, while
    // "Aardvark" follows at 50 despite its name.
    EXPECT_EQ(names(PersonRelationshipType::list(s)), (V{"Alpha", "Beta", "Aardvark"}));
    EXPECT_EQ(names(PersonRelationshipType::list(s, PersonRelationshipType::Order::by_name)),
              (V{"Aardvark", "Alpha", "Beta"}));
}

// ---------------------------------------------------------------- derived texts

TEST(PersonDerived, FullAddressJoinsTheNonEmptyParts) {
    struct Case {
        PersonAddress a;
        std::string expected;
    };
    // An empty city is treated like one that is not set, so the third case has no double comma. An
    // address with no parts gives an empty string.
    const std::vector<Case> cases = {
        {{.city = "Springfield", .country = "USA"}, "Springfield, USA"},
        {{}, ""},
        {{.street = "1 Main St", .city = "", .state = "IL", .zip = "62701", .country = "USA"},
         "1 Main St, IL, 62701, USA"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a.full_address(), c.expected);
}

TEST(PersonDerived, EducationTextLeavesOutWhatIsNotSet) {
    struct Case {
        PersonEducation e;
        std::string expected;
    };
    // Each part brings its own joining word: "in" comes with the field, "from" with the school,
    // and the year has its brackets. Leaving one out therefore leaves no stray word behind.
    const std::vector<Case> cases = {
        {{.school_name = "Example University",
          .degree_type = "MBA",
          .field_of_study = "Finance",
          .graduation_year = 2010},
         "MBA in Finance from Example University (2010)"},
        {{.school_name = "Example University"}, "from Example University"},
        {{.school_name = "Example University", .degree_type = "BS"}, "BS from Example University"},
        {{.school_name = "Example University", .field_of_study = "Physics", .graduation_year = 1999},
         "in Physics from Example University (1999)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.display_text(), c.expected);
}

TEST(PersonDerived, DisplayNamesFallBackToTheStoredTextThenUnknown) {
    const db::Uuid some = db::Uuid::new_v4();
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments. The linked name wins over the typed one, so a renamed organization shows its
    // current name.
    EXPECT_EQ(
        (PersonEmployment{.organization_id = some, .organization_name = "Typed", .linked_organization_name = "Linked"}
             .display_organization()),
        "Linked");
    EXPECT_EQ((PersonEmployment{.organization_name = "Typed"}.display_organization()), "Typed");
    // An empty text counts as missing, so the result is "Unknown" and not a blank.
    EXPECT_EQ((PersonEmployment{.organization_name = ""}.display_organization()), "Unknown");
    EXPECT_EQ(
        (PersonOrganization{.person_id = some, .person_name = "Typed", .linked_person_name = "Linked"}.display_name()),
        "Linked");
    EXPECT_EQ((PersonOrganization{.person_name = "Typed"}.display_name()), "Typed");
    EXPECT_EQ((PersonOrganization{}.display_name()), "Unknown");
    // The stored code becomes words: underscores turn into spaces and each word gets a capital.
    EXPECT_EQ(relationship_label("current_employee"), "Current Employee");
    EXPECT_EQ(relationship_label("affiliated_with"), "Affiliated With");
}

TEST(PersonDerived, LastContactSkipsInteractionsWithoutAnyDate) {
    // Each entry holds the interaction's own date and its creation time. The first gives 1 March,
    // the second 2 May from its creation, and the third is skipped. The fourth counts as 31
    // December 2023; by its creation in 2025 it would have won wrongly.
    const std::vector<ContactDate> dates = {
        {ymd(2024, 3, 1), std::nullopt},
        {std::nullopt, db::Timestamp(db::Date(ymd(2024, 5, 2))) + std::chrono::hours(12)},
        {std::nullopt, std::nullopt},
        {ymd(2023, 12, 31), db::Timestamp(db::Date(ymd(2025, 1, 1)))},  // its own date wins over its creation
    };
    EXPECT_EQ(last_contact(dates), ymd(2024, 5, 2));
    // When no entry gives a date the result is empty, just as for an empty list.
    EXPECT_EQ(last_contact(std::vector<ContactDate>{{std::nullopt, std::nullopt}}), std::nullopt);
    EXPECT_EQ(last_contact(std::vector<ContactDate>{}), std::nullopt);
}

TEST(PersonDerived, CreationStampsNeverRepeat) {
    // Two calls in a row may fall on the same clock reading, yet the second must still be greater.
    auto a = next_timestamp();
    auto b = next_timestamp();
    EXPECT_LT(a, b);
}

}  // namespace
