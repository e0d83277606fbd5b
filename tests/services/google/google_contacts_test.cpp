// The Google Contacts service against the fake Google, on both databases.
#include "services/google_contacts.hpp"

#include <gtest/gtest.h>

#include "models/google_account.hpp"
#include "models/person.hpp"
#include "models/person_google_link.hpp"
#include "services/app_context.hpp"
#include "support/google_env.hpp"

namespace qv::services {
namespace {

using models::GoogleAccount;
using models::Person;
using nlohmann::json;

// Builds a contact in the form of the People API. `extra` is the base, and names and, when given,
// e-mail addresses are written over it. An empty family name leaves no trailing blank: "Ann" and
// "" give the display name "Ann". Tests put a "resourceName" into `extra` to fix the contact's id.
json contact(const std::string& given, const std::string& family, std::vector<std::string> emails = {},
             json extra = json::object()) {
    json p = extra;
    p["names"] = json::array({{{"displayName", given + (family.empty() ? "" : " " + family)},
                               {"givenName", given},
                               {"familyName", family}}});
    if (!emails.empty()) {
        json list = json::array();
        for (const auto& e : emails) list.push_back({{"value", e}, {"type", "work"}});
        p["emailAddresses"] = std::move(list);
    }
    return p;
}

// Runs each test once per database backend, with Ann's account connected from the start. Unlike
// the Gmail fixture it keeps one session, `db`, which the services and the check helpers share,
// while a new service is made on it for each call.
class GoogleContacts : public ::testing::TestWithParam<db::Backend> {
protected:
    void SetUp() override {
        // Returns before `env` and `db` are made; the skipped test body never touches the null
        // pointers.
        if (GetParam() == db::Backend::postgresql && qv::testing::pg_conninfo().empty())
            GTEST_SKIP() << "no PostgreSQL test server";
        env = std::make_unique<qv::testing::GoogleEnv>(GetParam());
        ann = env->connect(kAnn);
        db = std::make_unique<db::Session>(env->session());
    }
    ContactsService service() { return get_contacts_service(env->ctx(), *db); }
    ContactsSyncResult sync(const GoogleAccount& a) { return service().sync_contacts(a.id); }
    // Adds a person and then sets first and last name, which the matching compares separately from
    // the full name. `extra_sql` is a list of assignments whose placeholders take their values
    // from `extra` in order.
    db::Uuid person(const std::string& first, const std::string& last, std::vector<std::string> emails = {},
                    const std::string& extra_sql = "", db::Params extra = {}) {
        const auto id = env->add_person(first + " " + last, emails);
        db->exec("UPDATE persons SET first_name = ?, last_name = ? WHERE id = ?", {first, last, id});
        if (!extra_sql.empty()) {
            // The id goes last because its placeholder stands last: "phone = ?" becomes "SET phone
            // = ? WHERE id = ?" with the phone and then the id. `extra` was passed by value, so
            // the caller's list doesn't change.
            extra.push_back(id);
            db->exec("UPDATE persons SET " + extra_sql + " WHERE id = ?", extra);
        }
        // Commits so that other sessions see the row too.
        db->commit();
        return id;
    }
    // The person must exist, since the result is dereferenced unchecked. Of the collections it
    // asks for the e-mails alone; tags and links have their own helpers below.
    Person load(const db::Uuid& id) {
        models::Collections with;
        with.emails = true;
        return *Person::find(*db, id, with);
    }
    // Without an ORDER BY the choice among namesakes is open, so tests use it for names that occur
    // once.
    std::optional<db::Uuid> by_name(const std::string& full_name) {
        auto r = db->query_one("SELECT id FROM persons WHERE full_name = ?", {full_name});
        if (!r) return std::nullopt;
        return r->get<db::Uuid>(0);
    }
    std::vector<std::string> tags_of(const db::Uuid& id) {
        std::vector<std::string> out;
        for (const auto& r : db->query("SELECT t.name FROM tags t JOIN person_tags pt ON pt.tag_id = t.id "
                                       "WHERE pt.person_id = ? ORDER BY t.name",
                                       {id}))
            out.push_back(r.get<std::string>(0));
        return out;
    }
    long long links_of(const db::Uuid& id) {
        return db->scalar<long long>("SELECT COUNT(*) FROM person_google_links WHERE person_id = ?", {id});
    }

    static constexpr const char* kAnn = "ann@example.com";
    static constexpr const char* kBob = "bob@example.com";
    // Declared before `db`, so the session is closed before the environment it came from is taken
    // down.
    std::unique_ptr<qv::testing::GoogleEnv> env;
    GoogleAccount ann;
    std::unique_ptr<db::Session> db;
};

// Imports one contact that fills nearly every mapped field, beside others that must be skipped or
// folded together, and then repeats the run to show that it changes nothing.
TEST_P(GoogleContacts, SyncCreatesPersonsWithTheirDetails) {
    auto& g = env->google;
    const auto friends = g.add_contact_group(kAnn, "Friends");
    // The trailing blank is deliberate: the tag is expected as "vip".
    const auto vip = g.add_contact_group(kAnn, "vip ");
    g.add_contact_group(kAnn, "myContacts", "SYSTEM_CONTACT_GROUP");
    auto rich =
        contact("Ann", "Lee", {"Ann@Work.com", "ann@work.com", "ann@home.com"},
                {{"phoneNumbers", json::array({{{"value", "+1 (415) 555-0100"}}, {{"value", "999 1234"}}})},
                 {"urls", json::array({{{"value", "https://www.linkedin.com/in/ann-lee"}},
                                       {{"value", "https://twitter.com/ann"}},
                                       {{"value", "https://ann.example"}, {"type", "homepage"}},
                                       {{"value", "https://dropbox.com/ann"}, {"type", "files"}}})},
                 {"biographies", json::array({{{"value", "Likes <b>bold</b>\nand more"}}})},
                 {"birthdays", json::array({{{"date", {{"month", 5}, {"day", 17}}}}})},
                 {"addresses", json::array({{{"formattedValue", "1 Road, Town"}}})},
                 {"memberships", json::array({{{"contactGroupMembership", {{"contactGroupResourceName", friends}}}},
                                              {{"contactGroupMembership", {{"contactGroupResourceName", vip}}}}})}});
    // Marks the third address as primary. The first two are spellings of one address and share a
    // row, so it ends up as the second row, p.emails[1].
    rich["emailAddresses"][2]["metadata"] = {{"primary", true}};
    rich["emailAddresses"][2]["type"] = "home";
    const auto rn = g.add_contact(kAnn, rich);
    // Counted as fetched and as skipped: without a display name there is nothing to call the
    // person.
    g.add_contact(kAnn, json{{"emailAddresses", json::array({{{"value", "nameless@x.com"}}})}});  // no display name
    g.add_other_contact(kAnn, contact("Other", "One", {"ANN@work.com"}));  // a saved contact's address
    g.add_other_contact(kAnn, contact("Other", "Two", {"two@x.com"}));
    // Shares its address with the entry before it, so it is dropped as a repeat.
    g.add_other_contact(kAnn, contact("Other", "Dup", {"two@x.com"}));

    auto r = sync(ann);
    EXPECT_EQ(r.contacts_fetched, 3);
    EXPECT_EQ(r.saved_contacts_fetched, 2);
    EXPECT_EQ(r.other_contacts_fetched, 1);
    EXPECT_EQ(r.contacts_skipped, 1);
    // Three fetched less the nameless one leaves Ann Lee and Other Two.
    EXPECT_EQ(r.contacts_created, 2);
    EXPECT_EQ(r.contacts_matched, 0);

    auto id = by_name("Ann Lee");
    ASSERT_TRUE(id);
    auto p = load(*id);
    EXPECT_EQ(p.google_resource_name, rn);
    EXPECT_EQ(p.phone, "+1 (415) 555-0100");
    EXPECT_EQ(p.linkedin_id, "ann-lee");
    EXPECT_EQ(p.twitter, "https://twitter.com/ann");
    EXPECT_EQ(p.website, "https://ann.example");
    // Google's biography is plain text while notes hold HTML, so the markup is escaped and the
    // line break becomes <br>.
    EXPECT_EQ(p.notes, "Likes &lt;b&gt;bold&lt;/b&gt;<br>and more");
    EXPECT_EQ(p.location, "1 Road, Town");
    ASSERT_TRUE(p.birthday);
    // A birthday without a year is stored under 1900. The push to Google reads that year as "none"
    // again.
    EXPECT_EQ(std::chrono::year_month_day(*p.birthday).year(), std::chrono::year(1900));
    EXPECT_EQ((*p.custom_fields)["imported_from"], "google_contacts");
    EXPECT_EQ((*p.custom_fields)["google_account_id"], ann.id.str());
    const auto& other_urls = (*p.custom_fields)["other_urls"];
    // Dropbox has no field of its own on the person, so its address is kept in the custom fields
    // with Google's type as label. The other three addresses went to linkedin_id, twitter and
    // website.
    ASSERT_EQ(other_urls.size(), 1u);
    EXPECT_EQ(other_urls[0]["url"], "https://dropbox.com/ann");
    EXPECT_EQ(other_urls[0]["label"], "files");
    ASSERT_EQ(p.emails.size(), 2u);  // the two spellings of one address are one row, written as first sent
    EXPECT_EQ(p.emails[0].email, "Ann@Work.com");
    EXPECT_FALSE(p.emails[0].is_primary);
    EXPECT_EQ(p.emails[1].label->str(), "personal");
    EXPECT_TRUE(p.emails[1].is_primary);
    EXPECT_EQ(tags_of(*id), (std::vector<std::string>{"Friends", "vip"}));
    EXPECT_EQ(links_of(*id), 1);
    EXPECT_TRUE(by_name("Other Two"));
    EXPECT_FALSE(by_name("Other Dup"));
    EXPECT_FALSE(by_name("Other One"));
    EXPECT_TRUE(GoogleAccount::find(*db, ann.id)->last_sync_at);

    // A second run finds everyone again and changes nothing.
    auto again = sync(ann);
    EXPECT_EQ(again.contacts_created, 0);
    EXPECT_EQ(again.contacts_matched, 2);
    EXPECT_EQ(again.contacts_updated, 0);
    EXPECT_EQ(env->count("persons"), 2);
    EXPECT_EQ(env->count("person_google_links"), 2);
}

// Sets up one person for each way of matching and then tries contacts that can succeed in one way
// alone. The order runs from the resource name through name with e-mail or phone, then a single
// detail, down to the name by itself.
TEST_P(GoogleContacts, MatchingTiers) {
    auto& g = env->google;
    const auto rn_linked = g.add_contact(kAnn, contact("Zed", "Linked"));
    // Named differently from the contact, so a match can come from the resource name and nothing
    // else.
    const auto linked = person("Someone", "Else", {}, "google_resource_name = ?", {rn_linked});
    const auto lee_mail = person("Ann", "Lee", {"ann.lee@x.com"});
    // The phone test compares digits: "+44 20 7946 0000" and the contact's "442079460000" are the
    // same twelve.
    const auto lee_phone = person("Ann", "Lee", {}, "phone = ?", {std::string("+44 20 7946 0000")});
    const auto mail_only = person("Mail", "Person", {"Shared@X.com"});
    const auto phone_only = person("Phone", "Person", {}, "phone = ?", {std::string("0301234567")});
    // The contact gives the profile as ".../in/Kim-Li/", so case and the closing slash must not
    // matter.
    const auto li_only = person("Link", "Person", {}, "linkedin_id = ?", {std::string("kim-li")});
    // 1'600'000'000 seconds lies before the 1'700'000'000 of the namesake below, which makes this
    // the older row and the expected match.
    const auto oldest_do =
        person("Anh", "Nguyen", {}, "created_at = ?", {db::Timestamp(std::chrono::seconds(1'600'000'000))});
    person("Anh", "Nguyen", {}, "created_at = ?", {db::Timestamp(std::chrono::seconds(1'700'000'000))});
    person("Anh", "Do");  // a last name that is a listed token: no name-only match

    // `want` is empty where no person may be found. The contacts called "Not Matching" share no
    // name with anyone, so a hit must come from their e-mail, phone or profile. The last case has
    // a display name but no given or family name, and that isn't enough for a name match.
    struct Case {
        json data;
        std::optional<db::Uuid> want;
        const char* what;
    } cases[] = {
        {contact("Anything", "Else", {}, {{"resourceName", rn_linked}}), linked, "resource name"},
        {contact("Ann", "Lee", {"ANN.LEE@x.com"}), lee_mail, "name and e-mail"},
        {contact("Ann", "Lee", {}, {{"phoneNumbers", json::array({{{"value", "442079460000"}}})}}), lee_phone,
         "name and phone"},
        {contact("Not", "Matching", {"shared@x.com"}), mail_only, "e-mail alone"},
        {contact("Not", "Matching", {}, {{"phoneNumbers", json::array({{{"value", "(030) 123-4567"}}})}}), phone_only,
         "phone alone"},
        {contact("Not", "Matching", {}, {{"urls", json::array({{{"value", "https://linkedin.com/in/Kim-Li/"}}})}}),
         li_only, "LinkedIn alone"},
        {contact("Anh", "Nguyen"), oldest_do, "name alone: the oldest"},
        {contact("Anh", "Do"), std::nullopt, "empty last name"},
        {contact("Anh", "Ra"), std::nullopt, "another empty last name"},
        {contact("Not", "Matching", {}, {{"phoneNumbers", json::array({{{"value", "123456"}}})}}), std::nullopt,
         "six digits"},
        {json{{"names", json::array({{{"displayName", "Ann Lee"}}})}}, std::nullopt, "display name only"},
    };
    auto svc = service();
    for (auto& c : cases) {
        // Gives the contact a resource name no person has, so the first way of matching can't
        // decide the case.
        if (!c.data.contains("resourceName")) c.data["resourceName"] = "people/unseen";
        auto parsed = google::parse_contact(c.data, {});
        ASSERT_TRUE(parsed);
        EXPECT_EQ(svc.match_contact_to_person(*parsed, ann.id), c.want) << c.what;
    }
}

// Keeps two people of one name apart within an account. The first contact creates and links a
// person; the second has the same name and a different address, so joining them by name alone
// would merge strangers.
TEST_P(GoogleContacts, NameOnlyNeverJoinsAPersonLinkedToAnotherContact) {
    auto& g = env->google;
    g.add_contact(kAnn, contact("Sam", "Park", {"sam1@x.com"}));
    g.add_contact(kAnn, contact("Sam", "Park", {"sam2@x.com"}));
    auto r = sync(ann);
    EXPECT_EQ(r.contacts_created, 2);  // two different people of one name
    EXPECT_EQ(env->count("persons"), 2);
    // A contact of that name in another account still joins the oldest.
    auto bob = env->connect(kBob);
    // Has no address, so the name is all there is to match on. The existing links belong to Ann's
    // account and don't stand in the way for Bob's.
    g.add_contact(kBob, contact("Sam", "Park"));
    auto rb = sync(bob);
    EXPECT_EQ(rb.contacts_matched, 1);
    EXPECT_EQ(env->count("persons"), 2);
}

// What the user entered wins over Google: title and notes stay, while the empty nickname, the
// second address and the tag are added.
TEST_P(GoogleContacts, MergeFillsOnlyWhatIsEmpty) {
    auto& g = env->google;
    const auto id =
        person("Kim", "Ray", {"kim@x.com"}, "title = ?, notes = ?", {std::string("Boss"), std::string("<p>mine</p>")});
    const auto label = g.add_contact_group(kAnn, "Clients");
    g.add_contact(
        kAnn,
        contact("Kim", "Ray", {"KIM@x.com", "kim@other.com"},
                {{"organizations", json::array({{{"title", "Intern"}}})},
                 {"biographies", json::array({{{"value", "theirs"}}})},
                 {"nicknames", json::array({{{"value", "K"}}})},
                 {"memberships", json::array({{{"contactGroupMembership", {{"contactGroupResourceName", label}}}}})}}));
    // Exists in lower case before the run, so "Clients" from Google has to be found without regard
    // to case.
    db->exec("INSERT INTO tags (id, name) VALUES (?, 'clients')", {db::Uuid::new_v4()});
    db->commit();
    auto r = sync(ann);
    EXPECT_EQ(r.contacts_matched, 1);
    // One person counts as updated once, however many details were added.
    EXPECT_EQ(r.contacts_updated, 1);
    auto p = load(id);
    EXPECT_EQ(p.title, "Boss");
    EXPECT_EQ(p.notes, "<p>mine</p>");
    EXPECT_EQ(p.nickname, "K");
    ASSERT_EQ(p.emails.size(), 2u);
    EXPECT_EQ(p.emails[1].email, "kim@other.com");
    EXPECT_EQ(tags_of(id), std::vector<std::string>{"clients"});  // the existing tag, not a second one
    EXPECT_EQ(env->count("tags"), 1);
    EXPECT_EQ(links_of(id), 1);
}

// One account that can't be reached must not keep the others from being synced; its error is
// handed back beside their results.
TEST_P(GoogleContacts, AllAccountsGoOnPastAFailedOne) {
    auto bob = env->connect(kBob);
    env->google.add_contact(kAnn, contact("From", "Ann"));
    env->google.add_contact(kBob, contact("From", "Bob"));
    const auto t = env->tokens_of(bob);
    env->google.expire_access_token(t.access_token);
    // With the access token expired and the renewal refused, no request for Bob can succeed.
    env->google.refuse_refresh(t.refresh_token);
    auto outcomes = service().sync_all_accounts();
    ASSERT_EQ(outcomes.size(), 2u);
    int failed = 0;
    // Looks at the address of each outcome, so the test doesn't depend on the order of the
    // accounts.
    for (const auto& o : outcomes) {
        if (o.email == kBob) {
            ASSERT_TRUE(o.error);
            ++failed;
        } else {
            EXPECT_FALSE(o.error);
            EXPECT_EQ(o.result.contacts_created, 1);
        }
    }
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(by_name("From Ann"));
    EXPECT_FALSE(by_name("From Bob"));
}

// Refused access to the other contacts isn't an error of the run: they count as zero and the saved
// contacts are imported as usual.
TEST_P(GoogleContacts, OtherContactsWithoutTheScope) {
    env->google.add_contact(kAnn, contact("Saved", "One"));
    env->google.add_other_contact(kAnn, contact("Other", "One", {"o@x.com"}));
    env->google.deny_other_contacts(kAnn);
    auto r = sync(ann);
    EXPECT_EQ(r.saved_contacts_fetched, 1);
    EXPECT_EQ(r.other_contacts_fetched, 0);
    EXPECT_EQ(r.contacts_created, 1);
}

TEST_P(GoogleContacts, PushSendsThePersonAndLinksIt) {
    // The birthday uses 1900 to mean "year unknown", and the notes hold both tags and an entity,
    // so the request checked below has to undo both conventions.
    const auto id =
        person("Lia", "Mo", {"lia@x.com"}, "birthday = ?, notes = ?, phone = ?, location = ?",
               {db::Value(db::DateValue{
                    std::chrono::sys_days(std::chrono::year(1900) / std::chrono::month(7) / std::chrono::day(4))}),
                std::string("<p>Loves &amp; <b>tea</b></p>"), std::string("555 0101"), std::string("Oslo")});
    auto r = service().push_to_google(id, ann.id);
    EXPECT_EQ(r.message, "Successfully pushed Lia Mo to Google Contacts");
    auto sent = env->google.service().requests("POST", "/v1/people:createContact").back().json();
    EXPECT_EQ(sent["names"], json::array({{{"givenName", "Lia"}, {"familyName", "Mo"}}}));
    EXPECT_EQ(sent["emailAddresses"], json::array({{{"value", "lia@x.com"}, {"type", "work"}}}));
    EXPECT_EQ(sent["phoneNumbers"], json::array({{{"value", "555 0101"}, {"type", "mobile"}}}));
    // The year goes out as null; Google would otherwise show a birth in 1900.
    EXPECT_EQ(sent["birthdays"][0]["date"], (json{{"year", nullptr}, {"month", 7}, {"day", 4}}));
    // The tags are removed and "&amp;" is turned back into "&", since a biography is plain text.
    EXPECT_EQ(sent["biographies"][0]["value"], "Loves & tea");
    EXPECT_EQ(sent["addresses"][0]["formattedValue"], "Oslo");
    // The push stores the new resource name on the person and adds a link row, so that a later
    // pull or deletion can find the contact.
    EXPECT_EQ(load(id).google_resource_name, r.resource_name);
    EXPECT_TRUE(env->google.contact(kAnn, r.resource_name));
    EXPECT_EQ(links_of(id), 1);

    // Taken before the second push. The same count afterwards proves the refusal came before any
    // request, so no second contact was made.
    const auto before = env->google.service().count("POST", "/v1/people:createContact");
    try {
        service().push_to_google(id, ann.id);
        FAIL();
    } catch (const ContactsServiceError& e) {
        EXPECT_STREQ(e.what(), "Person is already linked to Google Contacts");
    }
    EXPECT_EQ(env->google.service().count("POST", "/v1/people:createContact"), before);
}

// Covers a pull for a person already linked, a search for one who isn't, and the clean-up when the
// linked contact is gone.
TEST_P(GoogleContacts, PullUpdatesFindsAndUnlinks) {
    auto& g = env->google;
    const auto rn = g.add_contact(kAnn, contact("Pat", "Quinn", {"pat@x.com", "pat2@x.com"},
                                                {{"organizations", json::array({{{"title", "Chef"}}})}}));
    const auto linked = person("Pat", "Quinn", {"pat@x.com"}, "google_resource_name = ?", {rn});
    auto r = service().pull_from_google(linked);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, "Updated Pat Quinn from Google Contacts");
    // Just the changed column is named. The second e-mail address was added too, as the next check
    // shows, but isn't reported.
    EXPECT_EQ(r.fields_updated, std::vector<std::string>{"title"});
    EXPECT_EQ(load(linked).emails.size(), 2u);
    // Only e-mail rows change: nothing reported.
    g.add_contact(kAnn, contact("Pat", "Quinn", {"pat3@x.com"}, {{"resourceName", "people/zz"}}));
    // Points the person at the second contact, which brings nothing new but an address.
    db->exec("UPDATE persons SET google_resource_name = 'people/zz' WHERE id = ?", {linked});
    db->commit();
    r = service().pull_from_google(linked);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.fields_updated.empty());

    // Search: an e-mail hit must carry the address itself; a name hit must pass the name test.
    g.add_contact(kAnn, contact("Robin", "Williams", {"robin@x.com"}));
    // Shares just the first name with Robin Williams, which isn't enough for a match by name.
    const auto li = person("Robin", "Li", {"li@x.com"});
    r = service().pull_from_google(li);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "No matching contact found in Google for Robin Li");
    const auto rw = person("Rob", "Williams", {"robin@x.com"});
    r = service().pull_from_google(rw);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.linked);
    EXPECT_EQ(r.message, "Found and linked Rob Williams in Google Contacts (matched by email: robin@x.com)");

    // The contact is gone from the account that holds it: the link is cleared.
    db->exec(
        "INSERT INTO person_google_links (id, person_id, google_account_id, google_resource_name) "
        "VALUES (?, ?, ?, 'people/gone')",
        {db::Uuid::new_v4(), linked, ann.id});
    db->exec("UPDATE persons SET google_resource_name = 'people/gone' WHERE id = ?", {linked});
    db->commit();
    r = service().pull_from_google(linked);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Contact no longer exists in Google. Link cleared.");
    EXPECT_FALSE(load(linked).google_resource_name);
}

// A resource name alone doesn't tell whose contact it is. The link row names the account to ask,
// and without one the accounts' answers are taken together.
TEST_P(GoogleContacts, ScopedDeleteAsksTheAccountThatHoldsTheContact) {
    auto& g = env->google;
    auto bob = env->connect(kBob);
    // The same resource name in both accounts: only Bob's is this person's.
    const std::string rn = "people/c777";
    g.add_contact(kAnn, contact("Ann's", "Contact", {}, {{"resourceName", rn}}));
    g.add_contact(kBob, contact("Bob's", "Contact", {}, {{"resourceName", rn}}));
    g.add_contact(kBob, contact("Zoe", "Fox", {"zoe@x.com"}));
    // Creates the link rows that tie both people to Bob's account.
    ASSERT_EQ(sync(bob).contacts_created, 2);
    const auto zoe = *by_name("Zoe Fox");
    const auto bobs = *by_name("Bob's Contact");
    EXPECT_EQ(load(bobs).google_resource_name, rn);

    auto r = service().delete_person_with_scope(bobs, DeleteScope::both);
    EXPECT_TRUE(r.success && r.google_deleted && r.quorvella_deleted) << r.error.value_or("");
    EXPECT_FALSE(g.contact(kBob, rn));
    EXPECT_TRUE(g.contact(kAnn, rn));  // Ann's own contact of that name is untouched
    // One deletion request in all, so Ann's account wasn't even asked.
    EXPECT_EQ(g.service().count("DELETE", "/v1/people/.*"), 1u);

    // google_only: deleted in Google, the person stays unlinked.
    const auto zoe_rn = *load(zoe).google_resource_name;
    r = service().delete_person_with_scope(zoe, DeleteScope::google_only);
    EXPECT_TRUE(r.success && r.google_deleted && !r.quorvella_deleted);
    EXPECT_FALSE(load(zoe).google_resource_name);
    EXPECT_FALSE(g.contact(kBob, zoe_rn));

    // A contact its holding account no longer has counts as gone.
    const auto held = person("Held", "Gone", {}, "google_resource_name = 'people/nothere'");
    db->exec(
        "INSERT INTO person_google_links (id, person_id, google_account_id, google_resource_name) "
        "VALUES (?, ?, ?, 'people/nothere')",
        {db::Uuid::new_v4(), held, bob.id});
    db->commit();
    r = service().delete_person_with_scope(held, DeleteScope::both);
    EXPECT_TRUE(r.success && r.google_deleted && r.quorvella_deleted);

    // Without a link row, a not-found from one account while the other fails is no deletion.
    const auto unlinked = person("No", "Link", {}, "google_resource_name = ?", {rn});
    const auto t = env->tokens_of(bob);
    g.expire_access_token(t.access_token);
    g.refuse_refresh(t.refresh_token);
    r = service().delete_person_with_scope(unlinked, DeleteScope::both);
    // Ann holds people/c777 and deletes it: that is the only account that answered.
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(g.contact(kAnn, rn));

    // Neither account has this contact, and Bob's still can't be signed in to.
    const auto stays = person("Stays", "Put", {}, "google_resource_name = 'people/missing'");
    r = service().delete_person_with_scope(stays, DeleteScope::both);
    EXPECT_FALSE(r.success);  // Ann says not found, Bob cannot be asked
    EXPECT_EQ(r.error, std::string(GOOGLE_AUTH_EXPIRED));
    // The person is kept as long as the deletion at Google isn't certain; removing the row would
    // lose the last trace of the contact.
    EXPECT_FALSE(r.quorvella_deleted);
    EXPECT_TRUE(Person::find(*db, stays));
}

// Covers resource names that can't be deleted through Google, people without a link, and a bulk
// deletion in which one id is unknown.
TEST_P(GoogleContacts, DeleteEdgeCases) {
    const auto other = person("Oth", "Er", {}, "google_resource_name = 'otherContacts/o1'");
    const auto empty_other = person("Emp", "Ty", {}, "google_resource_name = 'otherContacts/'");
    const auto plain = person("Pla", "In");
    auto r = service().delete_person_with_scope(other, DeleteScope::both);
    EXPECT_TRUE(r.success && r.google_deleted && r.quorvella_deleted);
    // An "otherContacts/" entry counts as deleted in Google although no request is sent.
    EXPECT_EQ(env->google.service().count("DELETE", "/v1/.*"), 0u);
    r = service().delete_person_with_scope(empty_other, DeleteScope::both);
    // With nothing after the slash the name points at no contact, so the deletion fails as a whole
    // and the person stays.
    EXPECT_FALSE(r.success || r.google_deleted || r.quorvella_deleted);
    r = service().delete_person_with_scope(plain, DeleteScope::google_only);
    // Nothing to delete in Google is a success with both flags false, and the person is kept for
    // the bulk run below.
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.google_deleted || r.quorvella_deleted);

    const auto missing = db::Uuid::new_v4();
    // With quorvella_only the resource name plays no part, so the person refused above can now be
    // deleted.
    auto bulk = service().delete_persons_bulk_with_scope({plain.str(), missing.str(), empty_other.str()},
                                                         DeleteScope::quorvella_only);
    EXPECT_EQ(bulk.total_requested, 3);
    EXPECT_EQ(bulk.failed, 1);
    EXPECT_EQ(bulk.quorvella_deleted, 2);
    ASSERT_EQ(bulk.errors.size(), 1u);
    // The id appears twice because the bulk method puts its own prefix before the message of the
    // single failure.
    EXPECT_EQ(bulk.errors[0], "Person " + missing.str() + ": Person not found: " + missing.str());
    // An id that fails gives an error and no result, so two results and one error make up the
    // three requested.
    EXPECT_EQ(bulk.results.size(), 2u);
}

QV_BOTH_DATABASES(GoogleContacts);

}  // namespace
}  // namespace qv::services
