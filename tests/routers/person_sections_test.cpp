// The in-place sections of the person page over HTTP on both databases: the
// fragments of every section, the saves and their rules (names, birthdays,
// caps, primary flags, one address per kind, website schemes, affiliation
// and graduation year reading, both directions of a relationship), logging
// an interaction with its notes entry and calendar event, and the picture
// upload of the new-person form.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "core/logging.hpp"
#include "models/interaction.hpp"
#include "models/person_relationship.hpp"
#include "routers/person_api_fixture.hpp"

using namespace qv;
using nlohmann::json;
using qv::testing::contains;
namespace fs = std::filesystem;

namespace {

// Shared helpers for the route tests below. The tests seed rows through a database session, act
// through HTTP, then read the database again, so a check covers both the answer and what was
// really stored.
class PersonSectionRoutes : public qv::testing::PersonApiRoutes {
protected:
    // Kinds refer to their inverse by name, not by id, which lets a test insert "Mentor" with
    // inverse "Mentee" before the "Mentee" row exists. Passing nullopt makes a one-way kind. The
    // commit has to come before the return, because a request served outside this session would
    // not see an uncommitted row.
    db::Uuid relationship_type(const std::string& name, std::optional<std::string> inverse) {
        auto s = session();
        models::PersonRelationshipType t;
        t.name = name;
        t.inverse_name = std::move(inverse);
        t.insert(s);
        s.commit();
        return t.id;
    }
    // The table name is joined into the SQL because a placeholder can stand for a value but not
    // for an identifier. Callers pass table names written in this file, and the person id is bound
    // as a parameter.
    long long rows(const std::string& table, const db::Uuid& person) {
        return count("SELECT COUNT(*) FROM " + table + " WHERE person_id = ?", {person});
    }
};

TEST_P(PersonSectionRoutes, EveryFragmentAnswersAndUnknownPersonsAre404) {
    // One stored person serves the eight sections in both modes, sixteen pages in total.
    const auto id = person("Ada Lovelace");
    for (const std::string section :
         {"notes", "header", "social", "contact", "investment", "employment", "education", "relationships"}) {
        for (const std::string mode : {"view", "edit"}) {
            auto res = http().Get(base(id) + "/sections/" + section + "/" + mode);
            // An httplib result is empty when the connection itself failed, so this has to stop
            // the test before the result is dereferenced.
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200) << section << " " << mode << ": " << res->body;
            EXPECT_TRUE(contains(res->body, "data-section")) << section << " " << mode;
            // A freshly made id is well formed but belongs to no row, so it reaches the lookup and
            // gives 404. Text that is no UUID is refused earlier with 422, as checked after the
            // loop.
            auto missing = http().Get(base(db::Uuid::new_v4()) + "/sections/" + section + "/" + mode);
            EXPECT_EQ(missing->status, 404) << section;
            EXPECT_EQ(detail_of(missing), "Person not found");
        }
    }
    EXPECT_EQ(http().Get("/api/people/not-a-uuid/sections/notes/view")->status, 422);
    // Saves look the person up as well, so an unknown id gives 404 here too instead of a silent
    // success.
    EXPECT_EQ(form("PUT", base(db::Uuid::new_v4()) + "/sections/notes", {{"notes", "x"}})->status, 404);
}

TEST_P(PersonSectionRoutes, HeaderNamesAreTrimmedAndMakeTheFullName) {
    // The nickname is seeded so that a save without that field can be seen to clear it. A header
    // save replaces the whole set of fields; what the form leaves out becomes null.
    const auto id = person("Old Name", [](models::Person& p) { p.nickname = "Nick"; });
    // The cases run in order on the same person. The second stores the middle name "King" and the
    // third does not send one, so the null expected there proves the clearing. A last name of one
    // space is accepted and trimmed to "", while a truly empty one is refused with 422 like a
    // missing one. The title is sent but does not become part of the full name. In the 422 rows
    // the name columns are placeholders.
    struct Case {
        httplib::Params fields;
        int status;
        const char* first;
        const char* last;
        std::optional<std::string> middle;
        const char* full;
    } cases[] = {
        {{{"first_name", "  Ada "}, {"last_name", "Lovelace"}}, 200, "Ada", "Lovelace", std::nullopt, "Ada Lovelace"},
        {{{"first_name", "Ada"}, {"middle_name", " King "}, {"last_name", "Lovelace"}, {"title", " Countess "}},
         200,
         "Ada",
         "Lovelace",
         "King",
         "Ada King Lovelace"},
        {{{"first_name", "   "}, {"last_name", " "}}, 200, "", "", std::nullopt, "Unknown"},
        {{{"first_name", "Ada"}}, 422, "", "", std::nullopt, ""},
        {{{"first_name", "Ada"}, {"last_name", ""}}, 422, "", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto res = form("POST", base(id) + "/sections/header/form", c.fields);
        ASSERT_EQ(res->status, c.status) << res->body;
        // After a refusal there is no new state to compare; the check below the loop covers those
        // cases together.
        if (c.status != 200) continue;
        const auto p = find(id);
        EXPECT_EQ(p->first_name, c.first);
        EXPECT_EQ(p->last_name, c.last);
        EXPECT_EQ(p->middle_name, c.middle);
        EXPECT_EQ(p->full_name, c.full);
        EXPECT_EQ(p->nickname, std::nullopt);  // not sent: none
        EXPECT_TRUE(contains(res->body, "<h1>" + std::string(c.full) + "</h1>")) << res->body;
    }
    // The last accepted case is the blank one, and both refused cases follow it. Had either been
    // stored, the first name "Ada" would show up in the full name.
    EXPECT_EQ(find(id)->full_name, "Unknown");  // the refused saves changed nothing
}

TEST_P(PersonSectionRoutes, RecordSectionsStoreWhatIsSent) {
    // The stored birthday is the value that the unreadable dates further down must leave in place.
    const auto id = person("Ada Lovelace", [](models::Person& p) { p.birthday = db::parse_date("1815-12-10"); });
    // Notes are rich text, kept as sent; empty clears them.
    ASSERT_EQ(form("PUT", base(id) + "/sections/notes", {{"notes", "<p>Met at <b>the</b> fair</p>"}})->status, 200);
    EXPECT_EQ(find(id)->notes, "<p>Met at <b>the</b> fair</p>");
    ASSERT_EQ(form("PUT", base(id) + "/sections/notes", {{"notes", ""}})->status, 200);
    // Cleared text is stored as null and not as an empty string, so later checks compare with
    // nullopt.
    EXPECT_EQ(find(id)->notes, std::nullopt);

    // Profiles as sent, no scheme added.
    ASSERT_EQ(
        form("PUT", base(id) + "/sections/social", {{"linkedin", "linkedin.com/in/ada"}, {"twitter", ""}})->status,
        200);
    EXPECT_EQ(find(id)->linkedin, "linkedin.com/in/ada");
    EXPECT_EQ(find(id)->twitter, std::nullopt);

    // An empty field sent next to filled ones becomes null on its own and does not hold back the
    // rest of the section.
    ASSERT_EQ(form("PUT", base(id) + "/sections/investment",
                   {{"investment_type", "Angel"}, {"amount_funded", "$2M"}, {"potential_intro_vc", ""}})
                  ->status,
              200);
    EXPECT_EQ(find(id)->amount_funded, "$2M");
    EXPECT_EQ(find(id)->potential_intro_vc, std::nullopt);

    // Order matters: the first two rows expect the seeded 1815-12-10, so they must run before the
    // third replaces it and the fourth clears it.
    struct Birthday {
        const char* sent;
        std::optional<std::string> stored;
    } birthdays[] = {
        {"1990-13-01", "1815-12-10"},  // not a day: the old one stays
        {"10 Dec 1815", "1815-12-10"},
        {"1990-04-12", "1990-04-12"},
        {"", std::nullopt},  // empty clears
    };
    for (const auto& b : birthdays) {
        // The location travels with every birthday to show that an unreadable date does not refuse
        // the form. "1990-13-01" still answers 200 and the location is saved, while the old
        // birthday stays.
        auto res = form("PUT", base(id) + "/sections/contact", {{"birthday", b.sent}, {"location", "London"}});
        ASSERT_EQ(res->status, 200) << b.sent;
        const auto p = find(id);
        // The stored date is turned into optional text so that null and a day can be compared in
        // one expression; calling format_date on an empty birthday is avoided.
        EXPECT_EQ(p->birthday ? std::optional(db::format_date(*p->birthday)) : std::nullopt, b.stored) << b.sent;
        EXPECT_EQ(p->location, "London");
    }
}

TEST_P(PersonSectionRoutes, ContactListsHoldTheirCapsAndTheFirstRowIsPrimary) {
    // One row per list: where to post, which field carries the value, where it lands, how many
    // rows fit and the exact text once the list is full. The websites path ends in "/form", the
    // other two do not.
    struct Kind {
        std::string add_path;
        std::string field;
        std::string table;
        int cap;
        std::string refused;
    } kinds[] = {
        {"/emails", "email", "person_emails", 5, "Maximum 5 email addresses allowed"},
        {"/phones", "phone", "person_phones", 5, "Maximum 5 phone numbers allowed"},
        {"/websites/form", "url", "person_websites", 3, "Maximum 3 websites allowed"},
    };
    for (const auto& k : kinds) {
        // A new person per list starts the count at zero, so exactly cap requests succeed.
        const auto id = person("Capped " + k.field);
        for (int i = 0; i < k.cap; ++i) {
            auto res = form("POST", base(id) + k.add_path, {{k.field, "v" + std::to_string(i) + "@x.org"}});
            ASSERT_EQ(res->status, 200) << k.field << " " << i << ": " << res->body;
            EXPECT_TRUE(contains(res->body, "id=\"contact-section\""));
        }
        auto refused = form("POST", base(id) + k.add_path, {{k.field, "one-more@x.org"}});
        EXPECT_EQ(refused->status, 400) << k.field;
        EXPECT_EQ(detail_of(refused), k.refused);
        // The refused request must leave the list at its cap, not merely answer 400.
        EXPECT_EQ(rows(k.table, id), k.cap);
        if (k.table != "person_websites")
            EXPECT_EQ(count("SELECT COUNT(*) FROM " + k.table + " WHERE person_id = ? AND is_primary", {id}), 1)
                << "only the first " << k.field << " is primary";
    }

    // Deleting the primary phone makes the other one primary; others' rows answer 404.
    const auto id = person("Two Phones");
    // The first phone becomes primary without asking for it; the second, labelled "work", does
    // not. The delete below relies on that order.
    form("POST", base(id) + "/phones", {{"phone", "+1 555 0100"}});
    form("POST", base(id) + "/phones", {{"phone", "+1 555 0101"}, {"label", "work"}});
    auto s = session();
    const auto first = s.scalar<db::Uuid>("SELECT id FROM person_phones WHERE person_id = ? AND is_primary", {id});
    const auto other = person("Somebody Else");
    // A row is looked up together with the person in the path. An existing phone id under another
    // person's path therefore answers 404, and the phone survives for the real delete two steps
    // later.
    EXPECT_EQ(send("DELETE", base(other) + "/phones/" + first.str())->status, 404);
    EXPECT_EQ(detail_of(send("DELETE", base(other) + "/phones/" + first.str())), "Phone not found");
    ASSERT_EQ(send("DELETE", base(id) + "/phones/" + first.str())->status, 200);
    // With 0100 gone, 0101 must have taken over the flag. The scalar query reads the number of the
    // row marked primary, so it checks both that there is one and which it is.
    EXPECT_EQ(s.scalar<std::string>("SELECT phone FROM person_phones WHERE person_id = ? AND is_primary", {id}),
              "+1 555 0101");
    s.close();

    // Labels outside their lists store nothing; the same address in another case is kept once.
    EXPECT_EQ(form("POST", base(id) + "/emails", {{"email", "a@x.org"}, {"label", "home"}})->status, 422);
    // The label lists differ by kind: "work" was accepted for a phone above, "fax" is not, and
    // "home" is refused for an e-mail.
    EXPECT_EQ(form("POST", base(id) + "/phones", {{"phone", "+1 555 0102"}, {"label", "fax"}})->status, 422);
    ASSERT_EQ(form("POST", base(id) + "/emails", {{"email", "Ada@X.org"}})->status, 200);
    // A repeated address is no error for the caller: both requests answer 200 and the count below
    // shows that the second added no row.
    ASSERT_EQ(form("POST", base(id) + "/emails", {{"email", "ada@x.org"}})->status, 200);
    EXPECT_EQ(rows("person_emails", id), 1);
    // One phone is left of the three sent: 0100 was deleted and the one labelled "fax" was
    // refused.
    EXPECT_EQ(rows("person_phones", id), 1);
    EXPECT_EQ(form("POST", base(id) + "/emails", {{"email", ""}})->status, 422);
    // A blank address counts as missing, unlike a blank name in the header section, which is
    // accepted and stored empty.
    EXPECT_EQ(form("POST", base(id) + "/emails", {{"email", "   "}})->status, 422);
    for (const std::string path : {"/emails/", "/websites/", "/addresses/"}) {
        // E-mails are deleted at the plain row path, while websites and addresses use a path
        // ending in "/inline". Without the suffix the request would miss the route under test, and
        // a 404 would prove nothing about the row lookup.
        const auto suffix = path == "/emails/" ? "" : "/inline";
        auto res = send("DELETE", base(id) + path + db::Uuid::new_v4().str() + suffix);
        EXPECT_EQ(res->status, 404) << path;
    }
    EXPECT_EQ(detail_of(send("DELETE", base(id) + "/emails/" + db::Uuid::new_v4().str())), "Email not found");
}

TEST_P(PersonSectionRoutes, WebsitesGetASchemeUnlessTheyHaveOneInAnyCase) {
    struct Case {
        const char* typed;
        const char* stored;
    } cases[] = {{"example.com", "https://example.com"},
                 {"http://example.org", "http://example.org"},
                 {"  HTTPS://Example.NET/a  ", "HTTPS://Example.NET/a"}};
    for (const auto& c : cases) {
        // One person per address keeps the scalar query below down to a single row.
        const auto id = person(std::string("Site ") + c.typed);
        ASSERT_EQ(form("POST", base(id) + "/websites/form", {{"url", c.typed}, {"label", ""}})->status, 200);
        auto s = session();
        EXPECT_EQ(s.scalar<std::string>("SELECT url FROM person_websites WHERE person_id = ?", {id}), c.stored);
        // The form sends an empty label, which must be stored as null.
        EXPECT_TRUE(s.query_one("SELECT 1 FROM person_websites WHERE person_id = ? AND label IS NULL", {id}));
    }
}

TEST_P(PersonSectionRoutes, OneAddressPerKindAndTwoAtMost) {
    const auto id = person("Two Homes");
    // The zip is sent empty each time, so the count of null zips at the end must equal the number
    // of addresses.
    auto add = [&](const std::string& type) {
        return form("POST", base(id) + "/addresses/form", {{"address_type", type}, {"city", "Paris"}, {"zip", ""}});
    };
    ASSERT_EQ(add("home")->status, 200);
    // One address is stored at this point, below the cap of two, so it is the rule on kinds that
    // refuses this one.
    auto twice = add("home");
    EXPECT_EQ(twice->status, 400);
    EXPECT_EQ(detail_of(twice), "Home address already exists");  // even as the second address
    ASSERT_EQ(add("work")->status, 200);
    // Here the list is full and the kind is a new one, so the message must be about the maximum.
    auto third = add("holiday");
    EXPECT_EQ(third->status, 400);
    EXPECT_EQ(detail_of(third), "Maximum 2 addresses allowed");
    EXPECT_EQ(rows("person_addresses", id), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_addresses WHERE person_id = ? AND zip IS NULL", {id}), 2);
    // The list is still full, yet a missing kind gives 422 and not 400: the form's required fields
    // are read before the stored addresses are counted.
    EXPECT_EQ(form("POST", base(id) + "/addresses/form", {{"city", "Paris"}})->status, 422);
}

TEST_P(PersonSectionRoutes, EmploymentAndEducationEntries) {
    const auto id = person("Grace Hopper");
    db::Uuid employee;
    {
        auto s = session();
        // The "Employee" kind is expected to be in the database already; this test does not create
        // it, and the lookup result is dereferenced at once.
        employee = models::AffiliationType::find_by_name(s, "Employee")->id;
    }
    // A null affiliation stands for the id of "Employee", which is known only at run time. The
    // other texts cannot be read as an id and are taken as no affiliation: the entry is stored and
    // the answer is 200.
    struct Entry {
        const char* affiliation;  // as typed
        bool stored_with_type;
        int status;
    } entries[] = {{"", false, 200}, {"not-a-uuid", false, 200}, {" ", false, 200}, {nullptr, true, 200}};
    for (const auto& e : entries) {
        const std::string typed = e.affiliation ? e.affiliation : employee.str();
        auto res = form("POST", base(id) + "/employment/form",
                        {{"organization_name", "Navy"}, {"affiliation_type_id", typed}, {"is_current", "true"}});
        ASSERT_EQ(res->status, e.status) << typed;
        EXPECT_TRUE(contains(res->body, "id=\"employment-section\""));
    }
    // Four entries were stored and one carried a readable id, so exactly one row has a type.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM person_employment WHERE person_id = ? AND affiliation_type_id IS NOT NULL", {id}),
        1);
    // An id that is well formed but unknown is treated differently from unreadable text: it is
    // refused with 400 instead of being dropped.
    auto unknown = form("POST", base(id) + "/employment/form",
                        {{"organization_name", "Navy"}, {"affiliation_type_id", db::Uuid::new_v4().str()}});
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(detail_of(unknown), "Affiliation type not found");
    EXPECT_EQ(form("POST", base(id) + "/employment/form", {{"title", "Admiral"}})->status, 422);

    // A change keeps the organization link and reads the type the same way.
    const auto org = [&] {
        // The organization is made in a session of its own that ends with the lambda, before the
        // next one opens.
        auto s = session();
        return qv::testing::make_organization(s, "US Navy");
    }();
    db::Uuid typed;
    {
        auto s = session();
        // This finds the one entry with a type, and the edits and deletes below work on it. The
        // name "typed" means that entry here, not text from a form.
        typed = s.scalar<db::Uuid>(
            "SELECT id FROM person_employment WHERE person_id = ? AND affiliation_type_id IS NOT NULL", {id});
        // The link is written straight to the table because the form has no field for it in these
        // requests. The update further down must then leave it as it is.
        s.exec("UPDATE person_employment SET organization_id = ? WHERE id = ?", {org, typed});
        s.commit();
    }
    auto editor = http().Get(base(id) + "/employment/" + typed.str() + "/edit");
    ASSERT_EQ(editor->status, 200);
    // The editor has to preselect the stored type; otherwise saving the form unchanged would lose
    // it.
    EXPECT_TRUE(contains(editor->body, "value=\"" + employee.str() + "\" selected")) << editor->body;
    // The type is sent as "x", which reads as none, so this save also removes the stored type
    // while the organization link stays.
    ASSERT_EQ(form("PUT", base(id) + "/employment/" + typed.str() + "/inline",
                   {{"organization_name", "Navy Reserve"}, {"title", "Rear Admiral"}, {"affiliation_type_id", "x"}})
                  ->status,
              200);
    {
        auto s = session();
        auto row = models::PersonEmployment::find(s, typed);
        EXPECT_EQ(row->organization_name, "Navy Reserve");
        EXPECT_EQ(row->organization_id, org);
        EXPECT_EQ(row->affiliation_type_id, std::nullopt);
        // The entry was created as current. A form without the field means not current, in the way
        // a browser leaves out an unticked box.
        EXPECT_FALSE(row->is_current);  // not sent: false
    }
    const auto other = person("Someone Else");
    // Reading the editor and deleting are both bound to the person in the path, so another
    // person's path does not reach this entry.
    EXPECT_EQ(http().Get(base(other) + "/employment/" + typed.str() + "/edit")->status, 404);
    EXPECT_EQ(detail_of(send("DELETE", base(other) + "/employment/" + typed.str() + "/inline")),
              "Employment entry not found");
    // The loop tops the list up from its real size: four entries are there, so six more bring it
    // to ten. The starting count is read once.
    for (long long i = rows("person_employment", id); i < 10; ++i)
        ASSERT_EQ(form("POST", base(id) + "/employment/form", {{"organization_name", "Org"}})->status, 200);
    auto eleventh = form("POST", base(id) + "/employment/form", {{"organization_name", "One too many"}});
    EXPECT_EQ(eleventh->status, 400);
    EXPECT_EQ(detail_of(eleventh), "Maximum 10 employment entries allowed");
    ASSERT_EQ(send("DELETE", base(id) + "/employment/" + typed.str() + "/inline")->status, 200);
    // Ten entries less the deleted one; the refused eleventh was not stored.
    EXPECT_EQ(rows("person_employment", id), 9);

    // A year counts only if the whole text, spaces aside, is an integer. " 1928 " gives 1928 and
    // "+1930" gives 1930, while "1934.5" gives null and not 1934. An unreadable year does not
    // refuse the entry. The six rows also fill the education list exactly, which the seventh entry
    // below depends on.
    struct Year {
        const char* typed;
        std::optional<long long> stored;
    } years[] = {{" 1928 ", 1928},   {"+1930", 1930},          {"nineteen", std::nullopt},
                 {"", std::nullopt}, {"1934.5", std::nullopt}, {"1940", 1940}};
    for (const auto& y : years) {
        ASSERT_EQ(form("POST", base(id) + "/education/form",
                       {{"school_name", std::string("School ") + y.typed},
                        {"graduation_year", y.typed},
                        {"degree_type", "PhD"}})
                      ->status,
                  200)
            << y.typed;
        auto s = session();
        // The typed year is part of the school name, so each row can be found again by the exact
        // text sent, spaces included.
        auto r = s.query_one("SELECT graduation_year FROM person_education WHERE school_name = ?",
                             {std::string("School ") + y.typed});
        EXPECT_EQ(r->opt<long long>(0), y.stored) << y.typed;
    }
    // The six schools of the loop are stored, those with unreadable years too, so this one is over
    // the cap.
    auto seventh = form("POST", base(id) + "/education/form", {{"school_name", "Yale"}});
    EXPECT_EQ(seventh->status, 400);
    EXPECT_EQ(detail_of(seventh), "Maximum 6 education entries allowed");
    EXPECT_EQ(detail_of(send("DELETE", base(id) + "/education/" + db::Uuid::new_v4().str() + "/inline")),
              "Education entry not found");
}

TEST_P(PersonSectionRoutes, RelationshipsAreStoredInBothDirections) {
    const auto ada = person("Ada Lovelace");
    const auto charles = person("Charles Babbage");
    // The four kinds cover the ways an inverse can work: two that point at each other, one that is
    // its own inverse, and one with none.
    const auto mentor = relationship_type("Mentor", "Mentee");
    const auto mentee = relationship_type("Mentee", "Mentor");
    const auto colleague = relationship_type("Colleague", "Colleague");
    const auto fan = relationship_type("Fan", std::nullopt);
    // Without a kind the field is left out of the form altogether, not sent empty. The context
    // text is the same for every add so that its copies can be counted.
    auto add = [&](const db::Uuid& from, const db::Uuid& to, std::optional<db::Uuid> type) {
        httplib::Params f{{"related_person_id", to.str()}, {"context_text", "Analytical Engine"}};
        if (type) f.emplace("relationship_type_id", type->str());
        return form("POST", base(from) + "/relationships/form", f);
    };
    // Counts one direction and one kind only, so a mutual relationship needs two calls with the
    // people swapped.
    auto between = [&](const db::Uuid& a, const db::Uuid& b, const db::Uuid& type) {
        return count(
            "SELECT COUNT(*) FROM person_relationships WHERE person_id = ? AND related_person_id = ? AND "
            "relationship_type_id = ?",
            {a, b, type});
    };
    auto add_ok = add(ada, charles, mentee);
    ASSERT_EQ(add_ok->status, 200) << add_ok->body;
    EXPECT_TRUE(contains(add_ok->body, "Charles Babbage"));
    EXPECT_EQ(between(ada, charles, mentee), 1);
    // Ada's row has the kind Mentee, so the row written for Charles gets that kind's inverse,
    // Mentor, and not Mentee again.
    EXPECT_EQ(between(charles, ada, mentor), 1);
    // The context text is copied to the reverse row, which makes two rows from one request.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_relationships WHERE context_text = 'Analytical Engine'"), 2);

    // The reverse row exists already: only the forward one is added.
    ASSERT_EQ(add(charles, ada, colleague)->status, 200);
    ASSERT_EQ(add(ada, charles, colleague)->status, 400);  // exists now, as the reverse of the one before
    // Colleague is its own inverse, so one request filled both directions, and the refused repeat
    // must leave each at one row.
    EXPECT_EQ(between(ada, charles, colleague), 1);
    EXPECT_EQ(between(charles, ada, colleague), 1);
    // A kind without inverse: one row.
    ASSERT_EQ(add(ada, charles, fan)->status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_relationships WHERE relationship_type_id = ?", {fan}), 1);

    // Refused, nothing stored: oneself, an unknown person, an exact duplicate (no kind = no kind), malformed ids.
    const auto before = count("SELECT COUNT(*) FROM person_relationships");
    // A null detail means that only the status is checked, as for the forms refused with 422. The
    // third entry is replaced before the loop runs.
    struct Refusal {
        httplib::Params fields;
        int status;
        const char* detail;
    } refusals[] = {
        {{{"related_person_id", ada.str()}}, 400, "Cannot create relationship with self"},
        {{{"related_person_id", db::Uuid::new_v4().str()}}, 404, "Related person not found"},
        {{{"related_person_id", charles.str()}, {"relationship_type_id", mentee.str()}},
         400,
         "Relationship already exists"},
        {{{"related_person_id", charles.str()}, {"relationship_type_id", db::Uuid::new_v4().str()}},
         400,
         "Relationship type not found"},
        {{{"related_person_id", "charles"}}, 422, nullptr},
        {{{"related_person_id", charles.str()}, {"relationship_type_id", "mentor"}}, 422, nullptr},
        {{}, 422, nullptr},
    };
    // This adds a single row: without a kind there is no inverse to write for Charles.
    ASSERT_EQ(add(ada, charles, std::nullopt)->status, 200);
    // Two relationships without a kind count as the same. The duplicate check has to handle this
    // case on purpose, since a plain SQL equality never matches null with null.
    refusals[2].fields = {{"related_person_id", charles.str()}};  // the untyped row exists now
    for (const auto& r : refusals) {
        auto res = form("POST", base(ada) + "/relationships/form", r.fields);
        EXPECT_EQ(res->status, r.status) << res->body;
        if (r.detail) EXPECT_EQ(detail_of(res), r.detail);
    }
    // The one extra row is the untyped one added just before the loop; the refusals added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_relationships"), before + 1);

    // Deleting either row of a mutual pair deletes both; a kind without inverse only its row.
    auto s = session();
    // The row ids are read up front, since the delete path needs them and the pages are not parsed
    // for them. The session is closed before the deletes are sent.
    const auto forward = s.scalar<db::Uuid>(
        "SELECT id FROM person_relationships WHERE person_id = ? AND relationship_type_id = ?", {ada, mentee});
    const auto fan_row =
        s.scalar<db::Uuid>("SELECT id FROM person_relationships WHERE relationship_type_id = ?", {fan});
    s.close();
    // The row belongs to Ada. Charles is its other end, yet under his path it is not found, and it
    // stays for the delete that follows.
    EXPECT_EQ(detail_of(send("DELETE", base(charles) + "/relationships/" + forward.str() + "/inline")),
              "Relationship not found");
    ASSERT_EQ(send("DELETE", base(ada) + "/relationships/" + forward.str() + "/inline")->status, 200);
    // The sum is zero only if both directions are gone, although the request named just Ada's row.
    EXPECT_EQ(between(ada, charles, mentee) + between(charles, ada, mentor), 0);
    ASSERT_EQ(send("DELETE", base(ada) + "/relationships/" + fan_row.str() + "/inline")->status, 200);
    // Deleting works by kind as well as by people: the Colleague rows join the same two persons
    // and must survive.
    EXPECT_EQ(between(charles, ada, colleague), 1);

    // My relationship: set, then cleared by an empty kind and blank notes.
    ASSERT_EQ(form("POST", base(ada) + "/my-relationship",
                   {{"my_relationship_type_id", " " + colleague.str() + " "}, {"my_relationship_notes", "  met 1833 "}})
                  ->status,
              200);
    // The id was sent with a space on either side and is still read, so trimming happens before
    // parsing.
    EXPECT_EQ(find(ada)->my_relationship_type_id, colleague);
    EXPECT_EQ(find(ada)->my_relationship_notes, "met 1833");
    auto view = http().Get(base(ada) + "/sections/relationships/view");
    EXPECT_TRUE(contains(view->body, "Colleague")) << view->body;
    // An unreadable kind is refused here with 422, unlike the affiliation of an employment entry,
    // where such text reads as none.
    EXPECT_EQ(form("POST", base(ada) + "/my-relationship", {{"my_relationship_type_id", "colleague"}})->status, 422);
    ASSERT_EQ(form("POST", base(ada) + "/my-relationship",
                   {{"my_relationship_type_id", ""}, {"my_relationship_notes", "   "}})
                  ->status,
              200);
    EXPECT_EQ(find(ada)->my_relationship_type_id, std::nullopt);
    EXPECT_EQ(find(ada)->my_relationship_notes, std::nullopt);
}

TEST_P(PersonSectionRoutes, LoggingAnInteractionStoresItAndItsNotesEntry) {
    const auto id = person("Ada Lovelace", [](models::Person& p) { p.notes = "<p>Old notes</p>"; });
    {
        auto s = session();
        // The address that is not primary is inserted first. If the invitation took the first row
        // instead of the primary one, the attendee check below would fail.
        qv::testing::make_person_email(s, id, "ada@first.example");
        qv::testing::make_person_email(s, id, "ada@primary.example", true);
    }
    calendar->set_timezone("Europe/London");
    // The capture has to exist before the request is sent, so that the lines logged while it is
    // handled are caught.
    core::LogCapture log;
    auto res = form("POST", base(id) + "/interactions/form",
                    {{"medium", "video_call"},
                     {"interaction_date", "2025-03-05"},
                     {"interaction_time", "14:30"},
                     {"notes", "<p>Agenda &amp; <b>minutes</b></p>"},
                     {"append_to_notes", "true"},
                     {"add_to_calendar", "true"}});
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(contains(res->body, "id=\"interactions-card\""));
    // htmx turns this response header into an event in the browser, by which the page can learn
    // that the notes section is out of date.
    EXPECT_EQ(res->get_header_value("HX-Trigger"), "notes-changed");
    // The old notes stay in front. An empty paragraph follows, then a heading line and the new
    // text with its markup. The heading is made from the form: "video_call" becomes "Video Call"
    // and 2025-03-05 becomes "Mar 05, 2025".
    EXPECT_EQ(find(id)->notes,
              "<p>Old notes</p><p><br></p><p><strong>Video Call</strong> - Mar 05, 2025 at "
              "14:30</p><p>Agenda &amp; <b>minutes</b></p>");

    const auto asked = calendar->requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].summary, "Video Call with Ada Lovelace");
    // The start is the local time as typed, with no conversion; the zone travels beside it in its
    // own field.
    EXPECT_EQ(services::iso_local(asked[0].start), "2025-03-05T14:30:00");
    EXPECT_EQ(asked[0].timezone, "Europe/London");
    // Tags are removed for the event's description, but entities stay as written, so "&amp;" is
    // not turned into a plain ampersand.
    EXPECT_EQ(asked[0].description, "Agenda &amp; minutes");
    EXPECT_EQ(asked[0].attendee_email, "ada@primary.example");
    // The form named no account, so the calendar is asked without one.
    EXPECT_EQ(asked[0].account_id, std::nullopt);
    EXPECT_TRUE(log.contains("Creating calendar event: Video Call with Ada Lovelace at 2025-03-05 14:30:00"))
        << log.text();
    auto s = session();
    auto row = s.query_one(
        "SELECT person_name, medium, source, calendar_event_id, interaction_date, notes "
        "FROM interactions WHERE person_id = ?",
        {id});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get<std::string>(0), "Ada Lovelace");
    EXPECT_EQ(row->get<std::string>(1), "video_call");
    EXPECT_EQ(row->get<std::string>(2), "manual");
    // The id answered by the calendar is kept on the interaction, which shows that the row is
    // completed with the outcome of the calendar call.
    EXPECT_EQ(row->get<std::string>(3), "evt-1");
    EXPECT_EQ(db::format_date(row->get<db::Date>(4)), "2025-03-05");
}

TEST_P(PersonSectionRoutes, CalendarEventsFollowTheFormAndNeverFailTheLog) {
    using Answer = qv::testing::FakeCalendar::Answer;
    const auto account = db::Uuid::new_v4();
    // A date without a time starts at 09:00, and "8:05" is read as 08:05. Only the exact text
    // "true" asks for an event, so "yes" does not. An unreadable date acts like no date: the
    // interaction is stored and no event is asked for. An unreadable time such as "25:00" also
    // keeps the interaction, but leaves a log line and never reaches the calendar. A malformed
    // account or an unknown medium refuses the whole form with 422.
    struct Case {
        const char* name;
        httplib::Params fields;
        Answer answer;
        int status;
        bool asked;         // the calendar was asked for an event
        const char* start;  // its local start
        bool stored_event_id;
        const char* logged;  // a line the log holds
    } cases[] = {
        {"no date", {{"medium", "call"}, {"add_to_calendar", "true"}}, Answer::event_id, 200, false, "", false, ""},
        {"date without time",
         {{"medium", "call"}, {"interaction_date", "2025-06-01"}, {"add_to_calendar", "true"}},
         Answer::event_id,
         200,
         true,
         "2025-06-01T09:00:00",
         true,
         "Creating calendar event: Call with Ada Lovelace"},
        {"not asked",
         {{"medium", "call"}, {"interaction_date", "2025-06-01"}, {"add_to_calendar", "yes"}},
         Answer::event_id,
         200,
         false,
         "",
         false,
         ""},
        {"unreadable date",
         {{"medium", "call"}, {"interaction_date", "01/06/2025"}, {"add_to_calendar", "true"}},
         Answer::event_id,
         200,
         false,
         "",
         false,
         ""},
        {"chosen account",
         {{"medium", "meeting"},
          {"interaction_date", "2025-06-02"},
          {"interaction_time", "8:05"},
          {"add_to_calendar", "true"},
          {"calendar_account_id", account.str()}},
         Answer::event_id,
         200,
         true,
         "2025-06-02T08:05:00",
         true,
         ""},
        {"calendar refuses",
         {{"medium", "lunch"}, {"interaction_date", "2025-06-03"}, {"add_to_calendar", "true"}},
         Answer::fail,
         200,
         true,
         "2025-06-03T09:00:00",
         false,
         "Failed to create calendar event: Calendar API error: 403 Forbidden"},
        {"no event id",
         {{"medium", "coffee"}, {"interaction_date", "2025-06-04"}, {"add_to_calendar", "true"}},
         Answer::no_id,
         200,
         true,
         "2025-06-04T09:00:00",
         false,
         ""},
        {"unreadable time",
         {{"medium", "coffee"},
          {"interaction_date", "2025-06-05"},
          {"interaction_time", "25:00"},
          {"add_to_calendar", "true"}},
         Answer::event_id,
         200,
         false,
         "",
         false,
         "Failed to create calendar event: Invalid interaction time: 25:00"},
        {"malformed account",
         {{"medium", "call"},
          {"interaction_date", "2025-06-06"},
          {"add_to_calendar", "true"},
          {"calendar_account_id", "work"}},
         Answer::event_id,
         422,
         false,
         "",
         false,
         ""},
        {"unknown medium", {{"medium", "telegram"}}, Answer::event_id, 422, false, "", false, ""},
        {"no medium", {{"notes", "x"}}, Answer::event_id, 422, false, "", false, ""},
    };
    for (const auto& c : cases) {
        // A new person per case, so the interaction count is either one or zero whatever ran
        // before. No e-mail rows are made, which is why the attendee must be empty.
        const auto id = person("Ada Lovelace");
        calendar->answer(c.answer);
        // The fake calendar keeps its requests across cases, so the check compares the growth and
        // not the total.
        const auto before = calendar->requests().size();
        // The capture lives for one pass of the loop, so a line from an earlier case cannot
        // satisfy this one.
        core::LogCapture log;
        auto res = form("POST", base(id) + "/interactions/form", c.fields);
        ASSERT_EQ(res->status, c.status) << c.name << ": " << res->body;
        // A calendar that fails or gives no id still leaves one stored interaction; only a refused
        // form leaves none.
        EXPECT_EQ(rows("interactions", id), c.status == 200 ? 1 : 0) << c.name;
        const auto asked = calendar->requests();
        ASSERT_EQ(asked.size(), before + (c.asked ? 1 : 0)) << c.name;
        // Reading the last request makes sense only if this case added one; otherwise it would
        // belong to an earlier case.
        if (c.asked) {
            EXPECT_EQ(services::iso_local(asked.back().start), c.start) << c.name;
            EXPECT_EQ(asked.back().attendee_email, std::nullopt) << c.name;  // the person has no e-mail rows
        }
        if (std::string(c.name) == "chosen account") EXPECT_EQ(asked.back().account_id, account);
        // The column stays null when the calendar was not asked, refused, or answered without an
        // id.
        EXPECT_EQ(
            count("SELECT COUNT(*) FROM interactions WHERE person_id = ? AND calendar_event_id IS NOT NULL", {id}),
            c.stored_event_id ? 1 : 0)
            << c.name;
        // An empty text means that the case expects no particular log line.
        if (*c.logged) EXPECT_TRUE(log.contains(c.logged)) << c.name << ":\n" << log.text();
    }
}

TEST_P(PersonSectionRoutes, WithoutAConnectedCalendarTheInteractionIsStillStored) {
    // The replacement must be in place before the request, since it takes over from the calendar
    // the fixture set up.
    context->ctx().use_calendar(std::make_shared<services::UnconnectedCalendar>());
    const auto id = person("Ada Lovelace");
    core::LogCapture log;
    auto res = form("POST", base(id) + "/interactions/form",
                    {{"medium", "email"},
                     {"interaction_date", "2025-03-05"},
                     {"add_to_calendar", "true"},
                     {"append_to_notes", "true"},
                     {"notes", "   "}});
    ASSERT_EQ(res->status, 200) << res->body;
    // The missing account surfaces only as a log line; the answer to the browser is still 200.
    EXPECT_TRUE(log.contains("Failed to create calendar event: No active Google account found")) << log.text();
    EXPECT_EQ(rows("interactions", id), 1);
    EXPECT_EQ(find(id)->notes, std::nullopt);  // blank notes append nothing
    // The notes did not change, so no event may be sent. httplib returns an empty string for a
    // header that is absent.
    EXPECT_EQ(res->get_header_value("HX-Trigger"), "");
    EXPECT_EQ(form("POST", base(db::Uuid::new_v4()) + "/interactions/form", {{"medium", "call"}})->status, 404);
}

TEST_P(PersonSectionRoutes, TheCardAfterLoggingListsUndatedInteractionsFirst) {
    const auto id = person("Ada Lovelace");
    {
        auto s = session();
        // The dated rows are inserted oldest first, the reverse of the order the card must show,
        // so insertion order cannot pass by chance.
        qv::testing::make_interaction(s, id, "call", "2020-01-01");
        qv::testing::make_interaction(s, id, "lunch", "2024-01-01");
    }
    auto res = form("POST", base(id) + "/interactions/form", {{"medium", "coffee"}, {"notes", "<p>no date</p>"}});
    ASSERT_EQ(res->status, 200);
    // Gives the position of a medium's badge in the page, so the order of the entries can be
    // checked by comparing offsets.
    auto at = [&](const std::string& medium) { return res->body.find("class=\"badge\">" + medium + "<"); };
    const auto coffee = at("Coffee"), lunch = at("Lunch"), call = at("Call");
    ASSERT_NE(coffee, std::string::npos);
    // The entry without a date comes before 2024, and 2024 comes before 2020: undated first, then
    // newest to oldest.
    EXPECT_LT(coffee, lunch);
    EXPECT_LT(lunch, call);
    EXPECT_TRUE(contains(res->body, "<p>no date</p>")) << "the notes show as sanitised markup";
}

TEST_P(PersonSectionRoutes, PicturesOfTheNewPersonFormAreKeptUnderTemporaryNames) {
    // The last column has two meanings: the expected extension for an accepted file and the
    // expected error text for a refused one. 5242880 is 5 * 1024 * 1024, the largest size taken;
    // one byte more is refused. A file called just ".png" counts as having no accepted extension.
    struct Case {
        std::string filename;
        std::size_t size;
        int status;
        const char* detail_or_ext;
    } cases[] = {
        {"me.JPG", 100, 200, ".jpg"},
        {"photo.webp", 5242880, 200, ".webp"},
        {"photo.webp", 5242881, 400, "File too large. Maximum size: 5MB"},
        {"script.svg", 10, 400, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp"},
        {".png", 10, 400, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp"},
    };
    for (const auto& c : cases) {
        // The content is a run of the letter x and no image, so what decides here is the file name
        // and the size.
        auto res = upload("/api/people/upload/temp-profile-picture", c.filename, std::string(c.size, 'x'));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, c.status) << c.filename << ": " << res->body;
        if (c.status != 200) {
            EXPECT_EQ(detail_of(res), c.detail_or_ext);
            continue;
        }
        const auto body = json_of(res);
        const std::string name = body["filename"];
        // The stored name keeps nothing of the uploaded one but the extension, in lower case:
        // "me.JPG" ends in ".jpg".
        EXPECT_TRUE(name.starts_with("temp_") && name.ends_with(c.detail_or_ext)) << name;
        // Five characters of "temp_", 32 in the middle and the extension, so 41 for ".jpg" and 42
        // for ".webp".
        EXPECT_EQ(name.size(), 5 + 32 + std::string(c.detail_or_ext).size());
        EXPECT_EQ(body["url"], "/static/uploads/profile_pictures/" + name);
        EXPECT_EQ(fs::file_size(pictures() / name), c.size);
    }
    // Only the two accepted files were written.
    EXPECT_EQ(std::distance(fs::directory_iterator(pictures()), fs::directory_iterator()), 2);
    // A body far above the limit is refused before it is read.
    auto huge = upload("/api/people/upload/temp-profile-picture", "big.png", std::string(6 * 1024 * 1024, 'x'));
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 413);
    EXPECT_EQ(http().Post("/api/people/upload/temp-profile-picture")->status, 422);
}

TEST_P(PersonSectionRoutes, CapsAndTheFirstPrimaryHoldUnderConcurrentAdds) {
    // Requests released together on their own connections, several rounds.
    auto race = [&](const std::vector<std::pair<std::string, httplib::Params>>& posts) {
        // Each thread writes only its own element and the vector is never resized while they run,
        // so no lock is needed.
        std::vector<int> statuses(posts.size());
        // The barrier is built for exactly one arrival per request. With fewer threads than that,
        // those waiting would never be released.
        std::barrier start(static_cast<std::ptrdiff_t>(posts.size()));
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < posts.size(); ++i)
            threads.emplace_back([&, i] {
                // Every thread has its own client, since sharing one could put the requests in a
                // queue. It is set up before the barrier so that little but the request itself
                // follows the release.
                httplib::Client client("127.0.0.1", port());
                client.set_read_timeout(60);
                start.arrive_and_wait();
                auto res = client.Post(posts[i].first, posts[i].second);
                // A transport error is stored as a negative number, which cannot be mistaken for
                // an HTTP status and fails the check in the caller.
                statuses[i] = res ? res->status : -static_cast<int>(res.error());
            });
        // The threads hold references to the locals of this lambda, so they must be finished
        // before it returns.
        for (auto& t : threads) t.join();
        return statuses;
    };
    // How the requests interleave differs from run to run, so several rounds raise the chance of
    // hitting a bad order. A new person starts each round with empty lists.
    for (int round = 0; round < 4; ++round) {
        const auto id = person("Racer " + std::to_string(round));
        // One race per list, each with more requests than the list may hold.
        std::vector<std::vector<std::pair<std::string, httplib::Params>>> races(3);
        // Five websites compete for three places and six e-mails for five. The four addresses are
        // two "work" (i = 0 and 2) and two "home" (i = 1 and 3), so they test the cap and the rule
        // of one per kind together.
        for (int i = 0; i < 6; ++i) {
            const auto n = std::to_string(i);
            if (i < 5) races[0].push_back({base(id) + "/websites/form", {{"url", "site" + n + ".example"}}});
            races[1].push_back({base(id) + "/emails", {{"email", "racer" + n + "@example.com"}}});
            if (i < 4) races[2].push_back({base(id) + "/addresses/form", {{"address_type", i % 2 ? "home" : "work"}}});
        }
        // The lists are raced one after the other. Which request wins is open, so 200 and 400 are
        // both accepted, but a server error or a lost connection is not.
        for (const auto& posts : races)
            for (int status : race(posts)) EXPECT_TRUE(status == 200 || status == 400) << status;
        // The counts must match exactly: too many rows would mean that two requests passed the
        // same count, too few that one was refused while there was still room.
        EXPECT_EQ(rows("person_websites", id), 3);
        EXPECT_EQ(rows("person_emails", id), 5);
        // Several requests may find the list empty at the same moment, yet just one of them may
        // end up as primary.
        EXPECT_EQ(count("SELECT COUNT(*) FROM person_emails WHERE person_id = ? AND is_primary", {id}), 1);
        EXPECT_EQ(rows("person_addresses", id), 2);
    }
}

// TEST_P only registers patterns; they run once parameters are supplied, which happens here for
// the whole fixture. A new TEST_P on this class is covered without further changes.
QV_BOTH_DATABASES(PersonSectionRoutes);

}  // namespace
