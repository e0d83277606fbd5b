/*
 * Feeds whole exports as byte strings to the reader and checks the contacts that come out. The
 * bytes become UTF-8, the lines before the header are counted as notes, header names are matched
 * to fields through synonyms, and the rows below fill the contacts, with an empty value read as
 * nullopt. Broken input throws instead of giving a partial result. The name keys at the end fold
 * letter case and white space, so that different spellings of a name compare equal.
 */
#include "services/linkedin_csv.hpp"

#include <gtest/gtest.h>

namespace qv::services {
namespace {

using Opt = std::optional<std::string>;

// Has no line end, so that each case can add the kind it tests.
const std::string kHeader = "First Name,Last Name,URL,Email Address,Company,Position,Connected On";

TEST(LinkedInCsv, NoteLinesByteOrderMarkAndLineEnds) {
    struct Case {
        std::string name;
        std::string bytes;
        std::size_t notes;
        std::size_t contacts;
    };
    const std::string row1 = "Anna,Nowak,https://www.linkedin.com/in/anna,anna@example.pl,Acme,CEO,01 Jan 2024";
    // Six commas make seven fields, the width of the header; with fewer the row would be dropped
    // as short.
    const std::string row2 = "Jan,Kowalski,,,,,";
    // Blank lines before the header count as notes: the first case has Notes:, the quoted line, a
    // blank, More notes and a blank, which makes 5. Blank lines after the header are passed over
    // without being counted. Input of blank lines alone gives no contacts and does not throw.
    const Case cases[] = {
        {"LinkedIn's own layout: BOM, three notes, a blank line",
         "\xEF\xBB\xBFNotes:\n\"When exporting your connection data, you may notice...\"\n\nMore notes\n\n" + kHeader +
             "\n" + row1 + "\n" + row2 + "\n",
         5, 2},
        {"BOM, three note lines and a blank line", "\xEF\xBB\xBFone\ntwo\nthree\n\n" + kHeader + "\r\n" + row1 + "\r\n",
         4, 1},
        {"several byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + kHeader + "\n" + row1, 0, 1},
        {"CR LF line ends", kHeader + "\r\n" + row1 + "\r\n" + row2 + "\r\n", 0, 2},
        {"lone CR line ends in the notes", "note\rnote\r" + kHeader + "\n" + row1 + "\n", 2, 1},
        {"header found by 'First Name,' inside the line", "a note\nId,First Name,Last Name\n7,Ann,Lee\n", 1, 1},
        {"no header-looking line: read from the first line", "first,last\nAnn,Lee\n", 0, 1},
        {"blank lines only", "\n\r\n\n", 0, 0},
        {"empty lines between rows", kHeader + "\n\n" + row1 + "\n\n\n" + row2 + "\n", 0, 2},
    };
    for (const auto& c : cases) {
        const auto csv = read_linkedin_csv(c.bytes);
        EXPECT_EQ(csv.note_lines_skipped, c.notes) << c.name;
        EXPECT_EQ(csv.contacts.size(), c.contacts) << c.name;
    }
}

TEST(LinkedInCsv, ValuesQuotedFieldsAndShortRows) {
    // Covers trimming around plain values, a comma, doubled quotes and a line break inside quoted
    // fields, a row of seven empty fields, a row with three fields out of seven, and a contact
    // with a first name alone.
    const auto csv = read_linkedin_csv(kHeader +
                                       "\n"
                                       "  Anna , Nowak ,https://www.linkedin.com/in/anna, ANNA@Example.pl ,"
                                       "\"Acme, Inc.\",\"Head of \"\"R&D\"\"\nWarsaw\",01 Jan 2024\n"
                                       ",,,,,,\n"
                                       "Short,Row,https://x\n"
                                       "Jan,,,,,,\n");
    ASSERT_EQ(csv.contacts.size(), 3u);  // the short row is dropped, not counted
    const auto& a = csv.contacts[0];
    EXPECT_EQ(a.first_name, "Anna");
    EXPECT_EQ(a.last_name, "Nowak");
    // Trimmed, but the letter case stays as written.
    EXPECT_EQ(a.email, "ANNA@Example.pl");
    EXPECT_EQ(a.company, "Acme, Inc.");
    EXPECT_EQ(a.position, "Head of \"R&D\"\nWarsaw");
    EXPECT_EQ(a.connected_on, "01 Jan 2024");
    EXPECT_EQ(a.linkedin_url, "https://www.linkedin.com/in/anna");
    EXPECT_EQ(a.full_name(), "Anna Nowak");
    // A full-width row of empty values is still a contact; it has no name, and dropping it is left
    // to the caller.
    EXPECT_EQ(csv.contacts[1].first_name, std::nullopt);
    EXPECT_EQ(csv.contacts[1].full_name(), std::nullopt);
    // No space is left behind where the last name is missing.
    EXPECT_EQ(csv.contacts[2].full_name(), "Jan");
    EXPECT_EQ(csv.contacts[2].email, std::nullopt);
}

TEST(LinkedInCsv, HeaderSynonyms) {
    struct Case {
        std::string name;
        std::string header;
        std::string row;
        // The braces below fill the fields in the order first name, last name, e-mail, company,
        // position, date, URL, which is not the column order of kHeader.
        LinkedInContact want;
    };
    // Two rules decide between rival columns. Among synonyms the preferred word wins wherever its
    // column stands: First Name beats First and gives B, Position beats Title and gives D. Among
    // headers that are equal apart from letter case, the last column wins, so "First Name,first
    // name" also gives B.
    const Case cases[] = {
        {"the lower-case synonyms, no notes",
         "first name,last name,email,company,title,date,profile url",
         "Ann,Lee,a@x.org,Acme,CTO,2024-01-01,https://l/in/a",
         {"Ann", "Lee", "a@x.org", "Acme", "CTO", "2024-01-01", "https://l/in/a"}},
        {"short forms and other words",
         " FirstName ,LASTNAME,E-Mail,Employer,Job Title,Connection Date,LinkedIn URL",
         "Ann,Lee,a@x.org,Acme,CTO,2024-01-01,u",
         {"Ann", "Lee", "a@x.org", "Acme", "CTO", "2024-01-01", "u"}},
        {"first synonym in order wins",
         "First,First Name,Title,Position,Email,Email Address",
         "A,B,C,D,E,F",
         {"B", std::nullopt, "F", std::nullopt, "D", std::nullopt, std::nullopt}},
        {"a later equal header wins",
         "First Name,first name,Last Name",
         "A,B,C",
         {"B", "C", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"unknown headers read nothing",
         "First Name,Nickname,Organisation",
         "A,B,C",
         {"A", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        const auto csv = read_linkedin_csv(c.header + "\n" + c.row + "\n");
        // Stops here on a wrong count, before contacts[0] is read.
        ASSERT_EQ(csv.contacts.size(), 1u) << c.name;
        const auto& got = csv.contacts[0];
        EXPECT_EQ(got.first_name, c.want.first_name) << c.name;
        EXPECT_EQ(got.last_name, c.want.last_name) << c.name;
        EXPECT_EQ(got.email, c.want.email) << c.name;
        EXPECT_EQ(got.company, c.want.company) << c.name;
        EXPECT_EQ(got.position, c.want.position) << c.name;
        EXPECT_EQ(got.connected_on, c.want.connected_on) << c.name;
        EXPECT_EQ(got.linkedin_url, c.want.linkedin_url) << c.name;
    }
}

TEST(LinkedInCsv, EncodingsAndErrors) {
    // UTF-8 as it is; anything else as Latin-1.
    EXPECT_EQ(read_linkedin_csv("First Name,Last Name\nZoë,Łęcka\n").contacts.at(0).first_name, "Zoë");
    // EB and E7 are not followed by continuation bytes, so the text is no UTF-8 and each byte is
    // read as the code point of the same number: EB becomes U+00EB.
    const auto latin1 = read_linkedin_csv("First Name,Last Name\nZo\xEB,Fran\xE7ois\n");
    EXPECT_EQ(latin1.contacts.at(0).first_name, "Zoë");
    EXPECT_EQ(latin1.contacts.at(0).last_name, "François");
    // Repeated marks are all removed, not just the first.
    EXPECT_EQ(decode_linkedin_bytes("\xEF\xBB\xBF\xEF\xBB\xBF"), "");

    // A byte-order mark alone counts as an empty file, unlike the blank lines above.
    for (std::string empty : {"", "\xEF\xBB\xBF"}) {
        try {
            read_linkedin_csv(empty);
            FAIL() << "no error";
        } catch (const LinkedInParseError& e) {
            EXPECT_STREQ(e.what(), "CSV file is empty or has no headers");
        }
    }
    // A quote left open throws, whether it begins the field or stands in the middle of it.
    EXPECT_THROW(read_linkedin_csv("First Name,Last Name\n\"Ann,Lee\n"), LinkedInParseError);
    EXPECT_THROW(read_linkedin_csv("First Name,Last Name\nA\"nn,Lee\n"), LinkedInImportError);
}

TEST(LinkedInCsv, NameKeys) {
    // The no-break space, C2 A0, counts as white space. Its literal is split because the A, d and
    // a of Adams would otherwise be read as more hex digits of the escape.
    const std::pair<std::string, std::string> cases[] = {
        {"  Anna   Maria\tNOWAK ", "anna maria nowak"},
        {"ŁUKASZ ŻÓŁW", "łukasz żółw"},
        {"Zoë\xC2\xA0"
         "Adams",
         "zoë adams"},
        {"", ""},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(name_key(name), key) << name;
}

}  // namespace
}  // namespace qv::services
