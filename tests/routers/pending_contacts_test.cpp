/*
 * Sends HTTP requests to the pending-contact routes and checks both the answers and the rows left
 * behind. The fixture also serves a /settings router, because a page there shows the same filtered
 * queue. A test seeds entries through a short session that commits, makes its requests, and reads
 * the outcome back through a new session. An entry starts as pending, and one create or ignore
 * decides it; afterwards it can still be deleted. The cases run against both databases.
 */
#include <gtest/gtest.h>

#include "models/pending_contact.hpp"
#include "models/person.hpp"
#include "routers/import_settings.hpp"
#include "routers/pending_contacts.hpp"
#include "support/router_test.hpp"

using namespace qv;
using models::PendingContact;
using qv::testing::make_person;
using qv::testing::make_person_email;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class PendingRoutes : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override {
        app.include(routers::pending_contacts_router());
        web::Router settings("/settings");
        // The routes have to be on the settings router before it is moved into the application,
        // since the local object is given up there.
        routers::add_import_settings_routes(settings);
        app.include(std::move(settings));
    }

    // Stores one queue entry and returns the object that was inserted, whose id the tests put into
    // their paths. Addresses must differ between entries that exist together. first_seen must be a
    // timestamp that parses, as the parsed value is dereferenced directly.
    PendingContact add(const std::string& email, std::optional<std::string> name = std::nullopt, long long seen = 1,
                       const char* first_seen = "2025-01-01 10:00:00",
                       core::PendingContactStatus status = core::PendingContactStatus::pending) {
        auto s = session();
        PendingContact c;
        c.email = email;
        c.name = std::move(name);
        c.occurrence_count = seen;
        c.first_seen_at = *db::parse_timestamp(first_seen);
        c.status = status;
        c.insert(s);
        // Committed here so that requests, which run outside this session, see the entry.
        s.commit();
        return c;
    }
    // The query is appended as it stands, so it is either empty or starts with "?". Addresses keep
    // the order of the answer, which lets callers compare order as well as content.
    std::vector<std::string> emails_listed(const std::string& query) {
        std::vector<std::string> out;
        const auto listed = json_of(http().Get("/pending-contacts/api" + query));
        for (const auto& c : listed["contacts"]) out.push_back(c["email"].get<std::string>());
        return out;
    }
    // Reads the row afresh, because the object returned by add keeps the values from before the
    // request. The entry must still exist, as the result of find is dereferenced.
    PendingContact reload(const PendingContact& c) {
        auto s = session();
        return *PendingContact::find(s, c.id);
    }
};
QV_BOTH_DATABASES(PendingRoutes);

// The expected order is by occurrence count, highest first, then by first sighting, newest first:
// 5 comes before the two entries with 2, and of those March precedes February.
TEST_P(PendingRoutes, StatusFilterAndReviewOrder) {
    add("often@x.com", "Often", 5, "2025-01-01 10:00:00");
    add("newer@x.com", "Newer", 2, "2025-03-01 10:00:00");
    add("older@x.com", "Older", 2, "2025-02-01 10:00:00");
    // With 9 occurrences this entry would head the default list if the filter let it through; it
    // does head the unfiltered one.
    add("ignored@x.com", std::nullopt, 9, "2025-01-01 10:00:00", core::PendingContactStatus::ignored);
    add("created@x.com", std::nullopt, 1, "2025-01-01 10:00:00", core::PendingContactStatus::created);

    struct Case {
        std::string query;
        std::vector<std::string> emails;
        std::string current_status;
    };
    const std::vector<std::string> pending = {"often@x.com", "newer@x.com", "older@x.com"};
    // A missing status and an empty one both fall back to pending, and the page must then name
    // that status.
    const Case cases[] = {
        {"", pending, "pending"},
        {"?status=", pending, "pending"},
        {"?status=ignored", {"ignored@x.com"}, "ignored"},
        {"?status=created", {"created@x.com"}, "created"},
        {"?status=everything",
         {"ignored@x.com", "often@x.com", "newer@x.com", "older@x.com", "created@x.com"},
         "everything"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(emails_listed(c.query), c.emails) << c.query;
        // The review page, and the settings page with the filter under its own name.
        std::string settings_query = c.query;
        // Swaps the six characters after the "?" for the longer name: "?status=ignored" becomes
        // "?pending_status=ignored". An empty query is left alone, since replacing from position 1
        // of an empty string throws.
        if (!settings_query.empty()) settings_query.replace(1, 6, "pending_status");
        for (const auto& path : {"/pending-contacts" + c.query, "/settings/pending" + settings_query}) {
            auto page = http().Get(path);
            ASSERT_EQ(page->status, 200) << path << page->body;
            EXPECT_TRUE(contains(page->body, "Showing: " + c.current_status)) << path;
            // The search for an address starts where the previous one was found, so an address
            // that stands only earlier in the page counts as missing. After a miss the position
            // stays put and the remaining addresses are still checked.
            std::size_t at = 0;
            for (const auto& e : c.emails) {  // in review order
                const auto found = page->body.find(e, at);
                EXPECT_NE(found, std::string::npos) << path << " " << e;
                if (found != std::string::npos) at = found;
            }
            // These are the ignored and created filters; a pending address on the page would mean
            // the filter was not applied.
            if (c.emails.size() == 1) {
                EXPECT_FALSE(contains(page->body, "often@x.com")) << path;
            }
        }
    }
}

TEST_P(PendingRoutes, JsonItemsCarryTheirKeysInOrder) {
    const auto c = add("ann@example.com", "Ann Lee", 3, "2025-01-02 03:04:05");
    const auto body = http().Get("/pending-contacts/api")->body;
    // The raw text is compared because equality of parsed JSON objects ignores key order. Unset
    // links to an event and a person appear as null rather than being left out.
    EXPECT_EQ(body, R"({"contacts":[{"id":")" + c.id.str() +
                        R"(","email":"ann@example.com","name":"Ann Lee","occurrence_count":3,"status":"pending",)"
                        R"("first_seen_at":")" +
                        db::iso_timestamp(c.first_seen_at) + R"(","source_event_id":null,"created_person_id":null}]})");
}

TEST_P(PendingRoutes, WidgetShowsFiveAndCountsAll) {
    // Counts run from 0 to 6, so the five highest belong to p2 to p6 and p1 just misses the list,
    // while the figure in brackets still covers all seven.
    for (int i = 0; i < 7; ++i) add("p" + std::to_string(i) + "@x.com", std::nullopt, i);
    // Neither listed nor counted, although 99 occurrences would put it first.
    add("gone@x.com", std::nullopt, 99, "2025-01-01 10:00:00", core::PendingContactStatus::ignored);
    const auto body = http().Get("/pending-contacts/widget")->body;
    EXPECT_TRUE(contains(body, "(7)")) << body;
    for (int i = 2; i < 7; ++i) EXPECT_TRUE(contains(body, "p" + std::to_string(i) + "@x.com")) << i;
    EXPECT_FALSE(contains(body, "p1@x.com"));
    EXPECT_FALSE(contains(body, "gone@x.com"));
}

// Matching compares the whole part after the "@" without regard to case, so a subdomain does not
// match. In SQL LIKE, "_" stands for one character and "%" for a run of them; in a pending address
// both have to be taken literally.
TEST_P(PendingRoutes, PossibleMatchesByDomainTakeWildcardsAsText) {
    {
        auto s = session();
        make_person_email(s, make_person(s, "Ann Acme"), "ann@ACME.com", true);
        make_person_email(s, make_person(s, "Bob Acme"), "bob@acme.com", true);
        make_person_email(s, make_person(s, "Sub Domain"), "sub@mail.acme.com", true);  // not "@acme.com"
        make_person_email(s, make_person(s, "Wild Card"), "w@aXme.com", true);          // would match "a_me.com"
        make_person_email(s, make_person(s, "Percent"), "p@a-long-me.com", true);       // would match "a%me.com"
        make_person_email(s, make_person(s, "Odd One"), "o@a_me.com", true);
    }
    struct Case {
        std::string email;
        std::vector<std::string> names;
    };
    // Only the stored address with a real underscore matches "a_me.com". Nobody has a literal
    // "a%me.com", and text without "@" gives no domain to look for, so both expect no names.
    const Case cases[] = {
        {"new@acme.com", {"Ann Acme", "Bob Acme"}},
        {"new@a_me.com", {"Odd One"}},
        {"new@a%me.com", {}},
        {"no-at-sign", {}},
    };
    for (const auto& c : cases) {
        const auto entry = add(c.email);
        auto page = http().Get("/pending-contacts/" + entry.id.str());
        ASSERT_EQ(page->status, 200) << page->body;
        for (const char* name : {"Ann Acme", "Bob Acme", "Sub Domain", "Wild Card", "Percent", "Odd One"}) {
            const bool want = std::find(c.names.begin(), c.names.end(), name) != c.names.end();
            // Looks for the name as the text of a link, and tests the unwanted names too, so a
            // surplus match fails as surely as a missing one.
            EXPECT_EQ(contains(page->body, std::string(">") + name + "</a>"), want) << c.email << " " << name;
        }
    }
    // At most five, each person once.
    {
        auto s = session();
        // Six people with two addresses each give twelve matching rows. If five rows were taken
        // before they are merged by person, as few as three people could remain.
        for (int i = 0; i < 6; ++i) {
            const auto p = make_person(s, "Many " + std::to_string(i));
            make_person_email(s, p, "a" + std::to_string(i) + "@many.org", true);
            make_person_email(s, p, "b" + std::to_string(i) + "@many.org");
        }
    }
    const auto body = http().Get("/pending-contacts/" + add("x@many.org").id.str())->body;
    std::size_t shown = 0;
    for (std::size_t at = 0; (at = body.find("class=\"match-row\"", at)) != std::string::npos; ++at) ++shown;
    EXPECT_EQ(shown, 5u);
}

// Create splits the name at the first space: "Anna Maria Nowak" gives "Anna" and "Maria Nowak",
// and "Cher" leaves the last name empty. Without a name the part before the "@" becomes the full
// name and both name parts stay empty.
TEST_P(PendingRoutes, CreateIgnoreAndDelete) {
    struct Case {
        std::optional<std::string> name;
        std::string email;
        std::string full, first, last;
    };
    const Case cases[] = {
        {"Anna Maria Nowak", "anna@x.pl", "Anna Maria Nowak", "Anna", "Maria Nowak"},
        {"Cher", "cher@x.com", "Cher", "Cher", ""},
        {std::nullopt, "jan.kowalski@x.pl", "jan.kowalski", "", ""},
    };
    for (const auto& c : cases) {
        const auto entry = add(c.email, c.name);
        auto res = http().Post("/pending-contacts/" + entry.id.str() + "/create");
        ASSERT_EQ(res->status, 200) << res->body;
        const auto j = json_of(res);
        EXPECT_EQ(j["success"], true);
        EXPECT_EQ(j["person_name"], c.full);
        EXPECT_EQ(j["message"], "Created person '" + c.full + "' from pending contact");
        auto s = session();
        // Asks find to load the addresses along with the person, since p->emails is checked below.
        models::Collections with;
        with.emails = true;
        const auto p = models::Person::find(s, *db::Uuid::parse(j["person_id"].get<std::string>()), with);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->full_name, c.full);
        EXPECT_EQ(p->first_name, c.first);
        EXPECT_EQ(p->last_name, c.last);
        // The address goes to two places: the person's own email text and a single address row
        // flagged as primary.
        EXPECT_EQ(p->email, c.email);
        EXPECT_EQ(p->primary_email(), c.email);
        ASSERT_EQ(p->emails.size(), 1u);
        EXPECT_TRUE(p->emails[0].is_primary);
        const auto after = reload(entry);
        EXPECT_EQ(after.status, core::PendingContactStatus::created);
        EXPECT_EQ(after.created_person_id, p->id);

        // Decided once: a second create, a merge or an ignore answer 400; delete still works.
        for (const std::string& action : std::vector<std::string>{"/create", "/ignore", "/merge/" + p->id.str()}) {
            auto again = http().Post("/pending-contacts/" + entry.id.str() + action);
            EXPECT_EQ(again->status, 400) << action;
            EXPECT_EQ(detail_of(again), "Contact already processed (status: created)") << action;
        }
        auto del = http().Delete("/pending-contacts/" + entry.id.str());
        EXPECT_EQ(del->status, 200);
        EXPECT_EQ(json_of(del)["message"], "Deleted pending contact '" + c.email + "'");
    }

    const auto entry = add("skip@x.com");
    auto res = http().Post("/pending-contacts/" + entry.id.str() + "/ignore");
    EXPECT_EQ(json_of(res), (nlohmann::json{{"success", true}, {"message", "Ignored pending contact 'skip@x.com'"}}));
    EXPECT_EQ(reload(entry).status, core::PendingContactStatus::ignored);
    EXPECT_EQ(detail_of(http().Post("/pending-contacts/" + entry.id.str() + "/create")),
              "Contact already processed (status: ignored)");
    // One person per case above: the refused requests created nobody, and deleting a processed
    // entry did not take its person along.
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 3);
}

TEST_P(PendingRoutes, MergeGivesTheAddressOnceWhateverItsCase) {
    db::Uuid has_it, other_case, without;
    {
        auto s = session();
        has_it = make_person(s, "Has It");
        make_person_email(s, has_it, "ann@x.com", true);
        other_case = make_person(s, "Other Case");
        make_person_email(s, other_case, "Ann@X.com", true);
        without = make_person(s, "Without");
    }
    struct Case {
        db::Uuid person;
        std::string name;
        bool added;
        long long rows;
    };
    const Case cases[] = {
        {has_it, "Has It", false, 1}, {other_case, "Other Case", false, 1}, {without, "Without", true, 1}};
    for (const auto& c : cases) {
        const auto entry = add("ann@x.com");
        auto res = http().Post("/pending-contacts/" + entry.id.str() + "/merge/" + c.person.str());
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(json_of(res), (nlohmann::json{{"success", true},
                                                {"person_id", c.person.str()},
                                                {"person_name", c.name},
                                                {"message", "Merged pending contact with '" + c.name + "'"},
                                                {"email_added", c.added}}));
        EXPECT_EQ(count("SELECT COUNT(*) FROM person_emails WHERE person_id = ?", {c.person}), c.rows) << c.name;
        EXPECT_EQ(reload(entry).created_person_id, c.person);
        auto s = session();
        PendingContact::remove(s, entry.id);  // the address is unique in the queue
        s.commit();
    }
    // The added address is not primary, even though it is the only one this person has.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_emails WHERE person_id = ? AND email = 'ann@x.com' AND is_primary = ?",
                    {without, false}),
              1);
}

TEST_P(PendingRoutes, UnknownEntriesAndPersons) {
    const auto entry = add("ann@x.com");
    const std::string unknown = db::Uuid::new_v4().str();
    struct Case {
        std::string method, path;
        int status;
        std::string detail;
    };
    // The entry is looked up before the person, so with both unknown the message is about the
    // entry. Text that is not a UUID answers 422 instead of 404.
    const Case cases[] = {
        {"GET", "/pending-contacts/" + unknown, 404, "Pending contact not found"},
        {"POST", "/pending-contacts/" + unknown + "/create", 404, "Pending contact not found"},
        {"POST", "/pending-contacts/" + unknown + "/ignore", 404, "Pending contact not found"},
        {"POST", "/pending-contacts/" + unknown + "/merge/" + unknown, 404, "Pending contact not found"},
        {"POST", "/pending-contacts/" + entry.id.str() + "/merge/" + unknown, 404, "Person not found"},
        {"DELETE", "/pending-contacts/" + unknown, 404, "Pending contact not found"},
        {"GET", "/pending-contacts/not-a-uuid", 422, ""},
        {"POST", "/pending-contacts/" + entry.id.str() + "/merge/nope", 422, ""},
    };
    for (const auto& c : cases) {
        auto res = send(c.method, c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
        // An empty detail marks cases where only the status is checked.
        if (!c.detail.empty()) {
            EXPECT_EQ(detail_of(res), c.detail) << c.path;
        }
    }
    // The merge with an unknown person failed without deciding the entry.
    EXPECT_EQ(reload(entry).status, core::PendingContactStatus::pending);
    // The detail page of an entry without "@" shows no matches.
    EXPECT_TRUE(contains(http().Get("/pending-contacts/" + add("nobody").id.str())->body,
                         "Nobody in Quorvella has an address at this domain."));
}

}  // namespace
