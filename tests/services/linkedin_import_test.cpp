/*
 * Runs CSV texts through the import on both databases and compares its counters with the rows it
 * leaves. A contact is matched to a person by e-mail address first, then by name; a match fills
 * what is empty, and a named contact without a match becomes a new person with its address and
 * organization link. The fixture's helpers open a session for each call, so the assertions read
 * stored rows and not objects kept from the import. A failure anywhere must undo the whole file.
 */
#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "services/linkedin_import.hpp"
#include "support/builders.hpp"
#include "support/test_env.hpp"

using namespace qv;
using qv::testing::make_organization;
using qv::testing::make_person;
using qv::testing::make_person_email;

namespace {

// Ends its own line, so rows can be appended directly.
const std::string kHeader = "First Name,Last Name,URL,Email Address,Company,Position,Connected On\n";

class LinkedInImport : public qv::testing::SchemaDatabases {
protected:
    // Each call gets its own session, so a second import has to find the persons of the first in
    // the database.
    services::ImportResult import(const std::string& csv) {
        auto s = session();
        return services::get_linkedin_import_service(s).import_from_csv(csv);
    }
    long long count(const std::string& sql, const db::Params& params = {}) {
        auto s = session();
        return s.scalar<long long>(sql, params);
    }
    // Asks for e-mails and organizations by name because the tests inspect both lists. The id must
    // belong to a stored person: the result is dereferenced at once.
    models::Person person(const db::Uuid& id) {
        auto s = session();
        models::Collections with;
        with.emails = true;
        with.organizations = true;
        return *models::Person::find(s, id, with);
    }
    // Compares the stored full name exactly, without the folding the import uses. The session
    // opened here is still open while person() opens another.
    std::optional<models::Person> person_named(const std::string& full_name) {
        auto s = session();
        auto r = s.query_one("SELECT id FROM persons WHERE full_name = ?", {full_name});
        if (!r) return std::nullopt;
        return person(r->get<db::Uuid>(0));
    }
};
QV_BOTH_DATABASES(LinkedInImport);

TEST_P(LinkedInImport, MatchesByEmailThenNameFillsOnlyWhatIsEmptyAndCreatesTheRest) {
    db::Uuid by_email, by_name;
    {
        auto s = session();
        // The e-mail wins over the name: the names differ.
        by_email = make_person(s, "Anna Kowalska-Nowak", [](models::Person& p) { p.title = "Partner"; });
        make_person_email(s, by_email, "Anna.Nowak@Example.pl", true);
        by_name = make_person(s, "Jan  KOWALSKI", [](models::Person& p) {
            p.custom_fields = db::Json{{"imported_from", "manual"}};
        });
        make_organization(s, "ACME Sp. z o.o.");
    }
    // One path per row. Anna is found by her address in another letter case; Jan has an unknown
    // address and is found by name, despite capitals and a double space. Zoë, Piotr and Ewa match
    // nobody and are created. The last row has an address and a company but no name, so it is
    // skipped.
    const auto r = import(kHeader +
                          "Anna,Nowak,https://www.linkedin.com/in/anna,anna.nowak@example.pl,Acme,CEO,01 Jan 2024\n"
                          "jan,kowalski,,jan@kowalski.pl,Kowalski & Co,Owner,02 Feb 2023\n"
                          "Zoë,Adams,https://www.linkedin.com/in/zoe,zoe@example.com,acme sp. z o.o.,CTO,03 Mar 2022\n"
                          "Piotr,Zieliński,,,Nowa Firma,Analyst,\n"
                          "Ewa,Lis,,ewa@lis.pl,Nowa Firma,,\n"
                          ",,,nobody@example.com,Ghost Inc,,\n");
    // Matched, created and skipped add up to parsed: 2 + 3 + 1 = 6. Updated counts a part of the
    // matched ones.
    EXPECT_EQ(r.contacts_parsed, 6);
    EXPECT_EQ(r.contacts_matched, 2);
    EXPECT_EQ(r.contacts_updated, 2);
    EXPECT_EQ(r.contacts_created, 3);
    EXPECT_EQ(r.contacts_skipped, 1);
    EXPECT_EQ(r.organizations_created, 1);  // "Nowa Firma" once; ACME exists in another letter case

    const auto anna = person(by_email);
    EXPECT_EQ(anna.full_name, "Anna Kowalska-Nowak");  // never touched
    EXPECT_EQ(anna.title, "Partner");                  // never overwritten
    EXPECT_EQ(anna.first_name, "Anna");
    EXPECT_EQ(anna.linkedin, "https://www.linkedin.com/in/anna");
    // With no custom fields before, both keys are written.
    EXPECT_EQ(anna.custom_fields, (db::Json{{"imported_from", "linkedin"}, {"linkedin_connected_on", "01 Jan 2024"}}));
    EXPECT_EQ(anna.emails.size(), 1u);  // the address it has, in another letter case
    EXPECT_TRUE(anna.organizations.empty());

    const auto jan = person(by_name);
    EXPECT_EQ(jan.first_name, "jan");
    EXPECT_EQ(jan.title, "Owner");
    // Custom fields are filled key by key: the existing origin stays and the missing date is added
    // beside it.
    EXPECT_EQ((*jan.custom_fields)["imported_from"], "manual");
    EXPECT_EQ((*jan.custom_fields)["linkedin_connected_on"], "02 Feb 2023");
    ASSERT_EQ(jan.emails.size(), 1u);
    EXPECT_EQ(jan.emails[0].email, "jan@kowalski.pl");
    // An address added to a matched person is not made primary, even when it is the first one; for
    // a created person, as for Zoë below, it is.
    EXPECT_FALSE(jan.emails[0].is_primary);
    EXPECT_TRUE(jan.organizations.empty());  // a matched person's links are left alone

    const auto zoe = person_named("Zoë Adams");
    ASSERT_TRUE(zoe);
    EXPECT_EQ(zoe->title, "CTO");
    EXPECT_EQ(zoe->linkedin_id, std::nullopt);
    // The address goes to the person's e-mail rows, not into the text column of the person.
    EXPECT_EQ(zoe->email, std::nullopt);
    ASSERT_EQ(zoe->emails.size(), 1u);
    EXPECT_TRUE(zoe->emails[0].is_primary);
    EXPECT_EQ(zoe->emails[0].label, core::EmailLabel::work);
    ASSERT_EQ(zoe->organizations.size(), 1u);
    // The link goes to the stored organization, found in another letter case, and its spelling is
    // kept.
    EXPECT_EQ(zoe->organizations[0].organization_name, "ACME Sp. z o.o.");
    EXPECT_EQ(zoe->organizations[0].role, "CTO");
    EXPECT_EQ(zoe->organizations[0].relationship, core::RelationshipType::affiliated_with);
    EXPECT_TRUE(zoe->organizations[0].is_current);

    const auto piotr = person_named("Piotr Zieliński");
    ASSERT_TRUE(piotr);
    // A missing date is stored as a null under its key; the key is not left out.
    EXPECT_EQ(piotr->custom_fields, (db::Json{{"imported_from", "linkedin"}, {"linkedin_connected_on", nullptr}}));
    EXPECT_TRUE(piotr->emails.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations WHERE name = 'Nowa Firma'"), 1);
    // Companies named in the rows of matched persons, Acme and Kowalski & Co, would raise this
    // count if they were created.
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations WHERE org_type = 'company'"), 1);
    // One link each for Zoë, Piotr and Ewa.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_organizations"), 3);
    // A skipped row must not leave its company behind either.
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations WHERE name = 'Ghost Inc'"), 0);
}

TEST_P(LinkedInImport, ImportingTheSameFileAgainCreatesNothing) {
    const std::string file = "\xEF\xBB\xBFNotes:\nSome note\n\n" + kHeader +
                             "Anna,Nowak,,anna@example.pl,Acme,CEO,01 Jan 2024\n"
                             "Jan,Kowalski,,,Acme,CTO,\n"
                             "Jan,Kowalski,,,,,\n"  // the same name without an address: a second person
                             ",,,,,,\n";
    const auto first = import(file);
    // Anna and two persons named Jan Kowalski: in one file, a row without an address does not join
    // a person created by an earlier row with the same name.
    EXPECT_EQ(first.contacts_created, 3);
    EXPECT_EQ(first.organizations_created, 1);
    const long long persons = count("SELECT COUNT(*) FROM persons");
    const long long rows =
        count("SELECT COUNT(*) FROM person_emails") + count("SELECT COUNT(*) FROM person_organizations");

    const auto again = import(file);
    EXPECT_EQ(again.contacts_parsed, 4);
    EXPECT_EQ(again.contacts_created, 0);
    // Now both Jan rows match by name, since those persons were stored before this import began.
    EXPECT_EQ(again.contacts_matched, 3);
    // Also shows which Jan the CTO row meets: the second was created without a position, and
    // filling it in would have counted as an update.
    EXPECT_EQ(again.contacts_updated, 0);
    EXPECT_EQ(again.contacts_skipped, 1);
    EXPECT_EQ(again.organizations_created, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), persons);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_emails") + count("SELECT COUNT(*) FROM person_organizations"), rows);
}

// Unlike names, addresses do join rows within one file. The last names differ and the address
// differs in letter case, so the address alone makes the match. The person counts once as created
// and once as updated; Nowak stays, and the empty title and profile link are filled.
TEST_P(LinkedInImport, ALaterRowMeetsThePersonAnEarlierRowCreated) {
    const auto r = import(kHeader +
                          "Anna,Nowak,,anna@example.pl,,,\n"
                          "Anna,Nowak-Lis,https://www.linkedin.com/in/anna,ANNA@example.pl,,Partner,05 May 2020\n");
    EXPECT_EQ(r.contacts_created, 1);
    EXPECT_EQ(r.contacts_matched, 1);
    EXPECT_EQ(r.contacts_updated, 1);
    const auto anna = person_named("Anna Nowak");
    ASSERT_TRUE(anna);
    EXPECT_EQ(anna->last_name, "Nowak");
    EXPECT_EQ(anna->title, "Partner");
    EXPECT_EQ(anna->linkedin, "https://www.linkedin.com/in/anna");
    EXPECT_EQ(anna->emails.size(), 1u);
}

TEST_P(LinkedInImport, Latin1FileKeepsItsAccentsAndNoteLinesAreLogged) {
    // Must exist before the import runs, or the messages would be missed.
    core::LogCapture capture;
    // The file starts with a UTF-8 byte-order mark, yet the bytes EB and FC further on make it
    // Latin-1.
    const auto r =
        import("\xEF\xBB\xBFone\ntwo\nthree\n\nFirst Name,Last Name,Email Address\nZo\xEB,M\xFCller,zoe@example.de\n");
    EXPECT_EQ(r.contacts_created, 1);
    EXPECT_TRUE(person_named("Zoë Müller"));
    // Three lines of text and the blank one.
    EXPECT_TRUE(capture.contains("Skipping 4 note lines at start of LinkedIn CSV"));
    // The cache reports persons stored before the import, and there are none; the person this file
    // creates is not in it.
    EXPECT_TRUE(capture.contains("LinkedIn Import: Parsed 1 contacts, Name cache has 0 entries"));
}

TEST_P(LinkedInImport, StoredPersonsAreFilledEachWithItsOwnValues) {
    // More persons than one statement writes back, in two groups that fill
    // different columns, and one person that two rows fill in turn.
    constexpr int kPersons = 80;
    std::vector<db::Uuid> ids;
    db::Timestamp before{};
    {
        auto s = session();
        for (int i = 0; i < kPersons; ++i) {
            // Odd persons already have a title, so their rows leave that column alone; even
            // persons get theirs from the file. These are the two groups.
            ids.push_back(make_person(s, "Stored " + std::to_string(i), [&](models::Person& p) {
                if (i % 2) p.title = "Kept " + std::to_string(i);
            }));
            make_person_email(s, ids.back(), "p" + std::to_string(i) + "@example.com", true);
        }
        // The newest time stamp before the import, so a later one on a person proves that the
        // import wrote that person.
        before = s.scalar<db::Timestamp>("SELECT MAX(updated_at) FROM persons");
    }
    std::string file = kHeader;
    // The values carry the person's number, so a value written to the wrong person shows up below.
    // The day runs from 01 to 09 and starts again.
    for (int i = 0; i < kPersons; ++i)
        file += "F" + std::to_string(i) + ",L" + std::to_string(i) + ",https://www.linkedin.com/in/p" +
                std::to_string(i) + ",p" + std::to_string(i) + "@example.com,,Role " + std::to_string(i) + ",0" +
                std::to_string(i % 9 + 1) + " Jan 2024\n";
    // The same person again by its stored name: fills nothing new, adds its address.
    file += "Stored,0,,second@example.com,,Other,\n";
    const auto r = import(file);
    // Counters count contacts, not persons: the 81st row meets person 0 again, and its new address
    // is enough to count as an update.
    EXPECT_EQ(r.contacts_matched, kPersons + 1);
    EXPECT_EQ(r.contacts_updated, kPersons + 1);
    EXPECT_EQ(r.contacts_created, 0);

    for (int i = 0; i < kPersons; ++i) {
        const auto p = person(ids[static_cast<std::size_t>(i)]);
        const std::string n = std::to_string(i);
        EXPECT_EQ(p.full_name, "Stored " + n);
        EXPECT_EQ(p.first_name, "F" + n);
        EXPECT_EQ(p.last_name, "L" + n);
        // For person 0 this also shows that the last row saw the title filled earlier in the same
        // import: Role 0 stays and Other is not taken.
        EXPECT_EQ(p.title, (i % 2 ? "Kept " : "Role ") + n);
        EXPECT_EQ(p.linkedin, "https://www.linkedin.com/in/p" + n);
        EXPECT_EQ(p.custom_fields,
                  (db::Json{{"imported_from", "linkedin"},
                            {"linkedin_connected_on", "0" + std::to_string(i % 9 + 1) + " Jan 2024"}}));
        EXPECT_GT(p.updated_at, before) << n;
        EXPECT_EQ(p.emails.size(), i == 0 ? 2u : 1u) << n;
    }
}

TEST_P(LinkedInImport, AFailureLeavesNothingBehind) {
    {
        auto s = session();
        make_person(s, "Existing Person");
    }
    // Makes the organization name too long in the first part of the test and the last name in the
    // second.
    const std::string too_long(301, 'x');
    const std::string file =
        kHeader + "Anna,Nowak,,anna@example.pl,Acme,CEO,\n" + "Jan,Kowalski,,,Firma " + too_long + ",,\n";
    try {
        import(file);
        FAIL() << "no error";
    } catch (const services::LinkedInImportError& e) {
        // The message names the contact by its place among the contacts, counted from 1, and by
        // its full name.
        EXPECT_NE(std::string(e.what()).find("Contact 2 (Jan Kowalski)"), std::string::npos) << e.what();
    }
    // The one person is from the setup. Anna's row comes before the bad one and is valid by
    // itself, but must be undone with it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_emails"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 0);

    // A value too long for the stored person a row fills (matched by its
    // address): the same, and the person keeps what it had.
    {
        auto s = session();
        // Looks up the id without a condition, which works because the failed import left exactly
        // one person.
        make_person_email(s, s.scalar<db::Uuid>("SELECT id FROM persons"), "existing@example.com", true);
    }
    try {
        import(kHeader + "Anna,Nowak,,anna@example.pl,,,\n" + "Jan," + too_long + ",,existing@example.com,,,\n");
        FAIL() << "no error";
    } catch (const services::LinkedInImportError& e) {
        EXPECT_NE(std::string(e.what()).find("Contact 2 (Jan " + too_long + ")"), std::string::npos) << e.what();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);
    // Jan fits the first name column, but it must not be kept when the last name of the same row
    // fails.
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE first_name IS NULL AND last_name IS NULL"), 1);

    // Input that cannot be read as CSV throws the parse error and touches no rows.
    EXPECT_THROW(import(""), services::LinkedInParseError);
    EXPECT_THROW(import(kHeader + "\"Anna,Nowak\n"), services::LinkedInParseError);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_emails"), 1);
}

// The person has two addresses in one comma-separated text and no e-mail rows. The text must be
// split and compared without regard to letter case for the second address to match.
TEST_P(LinkedInImport, LegacyAddressesMatchAndTheFileCanBeReadFromDisk) {
    db::Uuid legacy;
    {
        auto s = session();
        legacy =
            make_person(s, "Legacy Person", [](models::Person& p) { p.email = "old@example.com, Second@Example.com"; });
    }
    qv::testing::TempDir dir;
    qv::testing::write_file(dir / "Connections.csv", kHeader + "Some,Body,,second@example.com,,,\n");
    auto s = session();
    const auto r = services::get_linkedin_import_service(s).import_from_file(dir / "Connections.csv");
    EXPECT_EQ(r.contacts_matched, 1);
    EXPECT_EQ(r.contacts_created, 0);
    // The legacy text is left as it was; the address becomes a row of the person.
    const auto p = person(legacy);
    EXPECT_EQ(p.email, "old@example.com, Second@Example.com");
    ASSERT_EQ(p.emails.size(), 1u);
    // Stored as the file spells it, not as the old text does.
    EXPECT_EQ(p.emails[0].email, "second@example.com");
}

}  // namespace
