/*
 * Exercises the routes of a single person: the page, editing, deletion, addresses, tags and
 * merging. Helpers seed the database directly, each through its own session; requests follow, and
 * the result is checked in the answer, in the database or in both. Dialog answers are HTML, so
 * regular expressions pull out ids and addresses in page order, which makes order part of many
 * comparisons. Tables of cases either create a person per case or share one, and where they share
 * one the order of the cases can matter. The tests are instantiated for both databases at the end.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/paths.hpp"
#include "db/schema.hpp"
#include "models/interaction.hpp"
#include "models/person.hpp"
#include "models/registry.hpp"
#include "models/tag.hpp"
#include "routers/person_detail.hpp"
#include "services/google_contacts.hpp"
#include "support/router_test.hpp"
#include "web/templates.hpp"

using namespace qv;
using nlohmann::json;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The captures of `pattern` in `html`, in order.
std::vector<std::string> all_matches(const std::string& html, const std::string& pattern) {
    const std::regex re(pattern);
    std::vector<std::string> out;
    // Takes the first capture group of each match, so the pattern must put the wanted text there.
    // A page without matches gives an empty list, not an error.
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

// Only the person-detail router is served, so a redirect or a link to the people list is checked
// as text and not followed.
class PersonDetailRoutes : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override { app.include(routers::person_detail_router()); }

    db::Uuid add_person(const std::string& full_name, const std::function<void(models::Person&)>& fill = {}) {
        auto s = session();
        return qv::testing::make_person(s, full_name, fill);
    }
    // Loads the addresses with the person, so tests may read emails. The lambda is there to set
    // that one flag inside the argument. A deleted person gives an empty optional.
    std::optional<models::Person> find(const db::Uuid& id) {
        auto s = session();
        return models::Person::find(s, id, [] {
            models::Collections c;
            c.emails = true;
            return c;
        }());
    }
    // A tag counts as a people tag when it has no category. Even the category "People" takes a tag
    // out of that group, which several tests rely on.
    db::Uuid add_tag(const std::string& name, std::optional<std::string> category = {},
                     std::optional<std::string> subcategory = {}) {
        auto s = session();
        return qv::testing::make_tag(s, name, std::nullopt, std::move(category), std::move(subcategory));
    }
    void tag(const db::Uuid& person, const db::Uuid& tag_id) {
        auto s = session();
        qv::testing::tag_person(s, person, tag_id);
    }
    // Returned as a set, so comparisons do not depend on the order in which the rows come back.
    std::set<db::Uuid> tags_of(const db::Uuid& person) {
        auto s = session();
        std::set<db::Uuid> out;
        for (const auto& r : s.query("SELECT tag_id FROM person_tags WHERE person_id = ?", {person}))
            out.insert(r.get<db::Uuid>(0));
        return out;
    }
    // Stores the address in the spelling given, which lets tests set up capitals that the dialog
    // itself would lower.
    db::Uuid add_email(const db::Uuid& person, const std::string& address, bool primary = false) {
        auto s = session();
        return qv::testing::make_person_email(s, person, address, primary);
    }
    // Without a day the interaction is undated. The id comes back as text, ready to compare with
    // ids captured from HTML.
    std::string add_interaction(const db::Uuid& person, std::optional<std::string> day) {
        auto s = session();
        return qv::testing::make_interaction(s, person, "call", std::move(day)).str();
    }
    // The addresses a dialog answer lists, in order, each with " (primary)" when flagged.
    static std::vector<std::string> listed_emails(const std::string& html) {
        std::vector<std::string> out;
        // A plain badge between the address and the primary badge is matched but not captured. The
        // second group takes part only when the primary badge is there, which is what decides the
        // suffix.
        const std::regex item(
            R"re(<span class="email-address">([^<]*)</span>\s*(?:<span class="badge">[^<]*</span>)?\s*(<span class="badge primary">)?)re");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), item); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1].str() + ((*it)[2].matched ? " (primary)" : ""));
        return out;
    }
    httplib::Result put_form(const std::string& path, const httplib::Params& form) { return http().Put(path, form); }
};

TEST_P(PersonDetailRoutes, UnknownPersonsAnswer404AndMalformedIdsAnswer422) {
    const auto nobody = db::Uuid::new_v4().str();
    const auto someone = add_person("Ann Example").str();
    const auto tag_id = add_tag("Friends").str();
    // The tag used with an unknown person does exist, so a 404 there can only be about the person.
    // Text that is not a UUID gives 422 instead.
    struct Case {
        std::string method, path;
        int status;
        std::string detail;
    } cases[] = {
        {"GET", "/people/" + nobody, 404, "Person not found"},
        {"GET", "/people/" + nobody + "/edit", 404, "Person not found"},
        {"PUT", "/people/" + nobody, 404, "Person not found"},
        {"GET", "/people/" + nobody + "/delete/modal", 404, "Person not found"},
        {"DELETE", "/people/" + nobody, 404, "Person not found"},
        {"GET", "/people/" + nobody + "/emails/manage", 404, "Person not found"},
        {"POST", "/people/" + nobody + "/emails", 404, "Person not found"},
        {"GET", "/people/" + nobody + "/merge", 404, "Person not found"},
        {"GET", "/people/" + nobody + "/merge/search?q=an", 404, "Person not found"},
        {"GET", "/people/" + nobody + "/tags/manage", 404, "Person not found"},
        {"POST", "/people/" + nobody + "/tags/" + tag_id, 404, "Person not found"},
        {"DELETE", "/people/" + nobody + "/tags/" + tag_id, 404, "Person not found"},
        {"POST", "/people/" + someone + "/tags/" + nobody, 404, "Tag not found"},
        {"GET", "/people/" + nobody + "/interactions/modal", 404, "Person not found"},
        {"GET", "/people/" + nobody + "/interactions/card", 404, "Person not found"},
        {"POST", "/people/" + someone + "/emails/" + nobody + "/primary", 404, "Email not found"},
        // No error for these two: an empty list, an empty widget.
        {"DELETE", "/people/" + nobody + "/emails/" + nobody, 200, ""},
        {"GET", "/people/" + nobody + "/duplicates", 200, ""},
        {"GET", "/people/not-a-uuid", 422, ""},
        {"PUT", "/people/12345", 422, ""},
        {"DELETE", "/people/not-a-uuid", 422, ""},
        {"GET", "/people/not-a-uuid/tags/manage", 422, ""},
        {"POST", "/people/" + someone + "/tags/not-a-uuid", 422, ""},
        {"DELETE", "/people/" + someone + "/emails/not-a-uuid", 422, ""},
        {"POST", "/people/" + someone + "/merge/not-a-uuid", 422, ""},
        {"GET", "/people/not-a-uuid/interactions/card", 422, ""},
    };
    for (const auto& c : cases) {
        // PUT sends a name and POST an address, so that the edit and add-address routes find their
        // required fields and the status reflects the id in the path.
        httplib::Result res = c.method == "GET"    ? http().Get(c.path)
                              : c.method == "PUT"  ? http().Put(c.path, httplib::Params{{"full_name", "X"}})
                              : c.method == "POST" ? http().Post(c.path, httplib::Params{{"email", "a@b.c"}})
                                                   : http().Delete(c.path);
        ASSERT_TRUE(res) << c.method << " " << c.path;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
        // An empty detail means that only the status is checked.
        if (!c.detail.empty()) {
            EXPECT_EQ(detail_of(res), c.detail) << c.method << " " << c.path;
        }
    }
}

TEST_P(PersonDetailRoutes, PageEscapesValuesAndSanitisesNotes) {
    // The values go straight into the database, so the page has to deal with them when it renders.
    auto id = add_person("<img src=x onerror=alert(1)>", [](models::Person& p) {
        p.title = "<b>CEO</b>";
        p.notes =
            "<p>Met at <strong>the fair</strong></p><script>alert(2)</script>"
            "<a href=\"javascript:alert(3)\">bad</a><a href=\"https://example.org/x\">good</a>";
        p.linkedin = "javascript:alert(4)";
        p.twitter = "https://twitter.com/ann";
    });
    auto res = http().Get("/people/" + id.str());
    ASSERT_EQ(res->status, 200);
    const auto& html = res->body;
    // The name must be present in escaped form and absent as a tag; either check alone would miss
    // a page that prints it both ways.
    EXPECT_TRUE(contains(html, "&lt;img src=x onerror=alert(1)&gt;"));
    EXPECT_FALSE(contains(html, "<img src=x"));
    EXPECT_TRUE(contains(html, "&lt;b&gt;CEO&lt;/b&gt;"));
    // Notes are HTML and are filtered rather than escaped: the strong element stays, the script
    // goes together with its content, and the https link keeps its href while the javascript one
    // loses it.
    EXPECT_TRUE(contains(html, "<strong>the fair</strong>"));
    EXPECT_FALSE(contains(html, "alert(2)"));
    EXPECT_FALSE(contains(html, "href=\"javascript:"));
    EXPECT_TRUE(contains(html, "href=\"https://example.org/x\""));
    // Profile links: http(s) as links, anything else as text only.
    EXPECT_TRUE(contains(html, "<a href=\"https://twitter.com/ann\""));
    // This text comes from the LinkedIn field. It stays visible, but the check above has shown
    // that no href begins with it.
    EXPECT_TRUE(contains(html, "javascript:alert(4)"));
    // The title element is a second place where the name is printed, so it gets its own check.
    EXPECT_EQ(html.find("<title>&lt;img src=x onerror=alert(1)&gt;</title>") != std::string::npos, true);
}

TEST_P(PersonDetailRoutes, ComposeLinkGoesToThePrimaryAddressOrTheLegacyText) {
    auto with_rows = add_person("Rows", [](models::Person& p) { p.email = "legacy@example.com"; });
    add_email(with_rows, "first@example.com");
    add_email(with_rows, "main@example.com", true);
    auto legacy_only = add_person("Legacy", [](models::Person& p) { p.email = "a@example.com, b@example.com"; });
    auto none = add_person("Nobody");
    // The ampersands appear as HTML entities because the link stands in an attribute. The closing
    // quote added to each address below shows that nothing follows it.
    const std::string base = "https://mail.google.com/mail/u/0/?view=cm&amp;fs=1&amp;to=";
    EXPECT_TRUE(contains(http().Get("/people/" + with_rows.str())->body, base + "main@example.com\""));
    // Legacy text goes into the link whole, both addresses included: the comma stays and the space
    // becomes %20.
    EXPECT_TRUE(contains(http().Get("/people/" + legacy_only.str())->body, base + "a@example.com,%20b@example.com\""));
    EXPECT_FALSE(contains(http().Get("/people/" + none.str())->body, "mail.google.com"));
}

TEST_P(PersonDetailRoutes, InteractionsNewestFirstWithUndatedOnesByTheirCreationDay) {
    auto id = add_person("Ann");
    auto old_one = add_interaction(id, "2001-05-05");
    auto undated = add_interaction(id, std::nullopt);  // created today
    auto future = add_interaction(id, "2100-01-01");
    // The undated interaction sorts by today's date, which lies between 2001 and 2100, so it
    // belongs in the middle.
    const std::vector<std::string> expected{future, undated, old_one};
    const std::string row = R"re(id="interaction-([0-9a-f-]{36})")re";
    // The full page, the dialog and the card have to agree on the order.
    for (const char* suffix : {"", "/interactions/modal", "/interactions/card"}) {
        auto res = http().Get("/people/" + id.str() + suffix);
        ASSERT_EQ(res->status, 200) << suffix;
        EXPECT_EQ(all_matches(res->body, row), expected) << suffix;
    }
}

// The tag chooser of the edit form searches people tags as the user types:
// it holds the people tags the person carries, chosen, and no other tag.
TEST_P(PersonDetailRoutes, EditFormChooserHoldsTheCarriedPeopleTags) {
    auto id = add_person("Ann");
    auto friends = add_tag("Friends");
    auto investors = add_tag("Investors");
    auto xmas = add_tag("Christmas PL", "People");
    tag(id, friends);
    tag(id, xmas);
    auto res = http().Get("/people/" + id.str() + "/edit");
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "<title>Edit Ann</title>"));
    EXPECT_TRUE(contains(res->body, R"(data-picker="tags" data-picker-kind="people")"));
    // The exact list also rules out a second selected option, which a plain search for the Friends
    // id would not.
    EXPECT_EQ(all_matches(res->body, R"re(<option value="([0-9a-f-]{36})" selected>)re"),
              std::vector<std::string>{friends.str()});
    // Neither id may appear anywhere in the page: Investors is not carried, and the Christmas tag
    // is carried but has a category, so it is no people tag.
    EXPECT_FALSE(contains(res->body, investors.str()));
    EXPECT_FALSE(contains(res->body, xmas.str()));
}

TEST_P(PersonDetailRoutes, SavingTheEditFormWritesFieldsAndReplacesOnlyPeopleTags) {
    // Fields react differently to being absent from the form: middle name and nickname survive,
    // while the location is cleared. A title that is sent empty is stored as null as well.
    auto id = add_person("Ann Old", [](models::Person& p) {
        p.middle_name = "Maria";
        p.nickname = "Annie";
        p.title = "Old title";
        p.location = "Oslo";
        p.contacted = true;
    });
    auto kept_off = add_tag("Friends");
    auto wanted = add_tag("Investors");
    auto xmas = add_tag("Christmas PL", "People");
    auto org_tag = add_tag("Fund", "Firm Category");
    tag(id, kept_off);
    tag(id, xmas);
    // Of the tag ids posted, the malformed one and the unknown one are dropped without an error,
    // and the repeated one counts once. The Fund tag is accepted although its category makes it no
    // people tag.
    auto res = put_form("/people/" + id.str(), {{"full_name", "Ann New"},
                                                {"first_name", "Ann"},
                                                {"title", ""},
                                                {"email", "  ann@example.com  "},
                                                {"birthday", "1990-02-28"},
                                                {"contacted", "yes"},
                                                {"notes", "<p>hi</p>"},
                                                {"tag_ids", wanted.str()},
                                                {"tag_ids", "garbage"},
                                                {"tag_ids", db::Uuid::new_v4().str()},
                                                {"tag_ids", wanted.str()},
                                                {"tag_ids", org_tag.str()}});
    ASSERT_EQ(res->status, 303);
    // The answer is a redirect back to the person's page, and the notice travels in the query.
    EXPECT_EQ(res->get_header_value("Location"), "/people/" + id.str() + "?message=Person updated");
    auto p = find(id);
    EXPECT_EQ(p->full_name, "Ann New");
    EXPECT_EQ(p->first_name, "Ann");
    EXPECT_EQ(p->title, std::nullopt);
    EXPECT_EQ(p->location, std::nullopt);
    // Surrounding blanks are removed before the address is stored.
    EXPECT_EQ(p->email, "ann@example.com");
    EXPECT_EQ(p->birthday, db::parse_date("1990-02-28"));
    EXPECT_FALSE(p->contacted);  // only the exact text "true" counts
    EXPECT_EQ(p->notes, "<p>hi</p>");
    EXPECT_EQ(p->middle_name, "Maria");
    EXPECT_EQ(p->nickname, "Annie");
    // Friends was not posted and is gone. The Christmas tag was not posted either but stays,
    // because saving replaces people tags only.
    EXPECT_EQ(tags_of(id), (std::set<db::Uuid>{wanted, xmas, org_tag}));

    // No tag ticked: the people tags go, the tags with a category stay.
    ASSERT_EQ(put_form("/people/" + id.str(), {{"full_name", "Ann New"}, {"contacted", "true"}})->status, 303);
    EXPECT_EQ(tags_of(id), (std::set<db::Uuid>{xmas, org_tag}));
    EXPECT_TRUE(find(id)->contacted);
}

TEST_P(PersonDetailRoutes, SavingRefusesAMissingNameAndAMalformedBirthday) {
    auto id = add_person("Ann", [](models::Person& p) { p.title = "Kept"; });
    // The name is absent, then empty; the birthday is in another notation, then in the right one
    // but on a day that February does not have.
    for (const httplib::Params& form :
         std::vector<httplib::Params>{{{"title", "x"}},
                                      {{"full_name", ""}},
                                      {{"full_name", "Ann"}, {"birthday", "28.02.1990"}},
                                      {{"full_name", "Ann"}, {"birthday", "1990-02-30"}}}) {
        auto res = put_form("/people/" + id.str(), form);
        EXPECT_EQ(res->status, 422);
    }
    // The first form carried another title, so finding the old one shows that the refused form
    // wrote nothing.
    EXPECT_EQ(find(id)->title, "Kept");
}

// Without a scope the delete covers both sides. For a person not linked to Google, "both" comes
// down to the local record, and google_only succeeds without deleting anything. For a linked
// person there is no account to use here, so a scope that includes Google fails with 500 and the
// local record stays. Scope names are case-sensitive: "Both" answers 422.
TEST_P(PersonDetailRoutes, ScopedDeleteAnswers) {
    const std::string no_account(services::GOOGLE_NO_ACCOUNT);
    struct Case {
        bool linked;
        std::string query;
        int status;
        bool still_stored;
        std::string detail;
        // Defaults to false, so only the cases that remove the local record set it.
        bool quorvella_deleted = false;
    } cases[] = {
        {false, "", 200, false, "", true},
        {false, "?scope=both", 200, false, "", true},
        {false, "?scope=quorvella_only", 200, false, "", true},
        {false, "?scope=google_only", 200, true, ""},
        {true, "?scope=quorvella_only", 200, false, "", true},
        {true, "?scope=both", 500, true, no_account},
        {true, "?scope=google_only", 500, true, no_account},
        {true, "", 500, true, no_account},
        {false, "?scope=everything", 422, true, ""},
        {false, "?scope=Both", 422, true, ""},
    };
    for (const auto& c : cases) {
        // Created anew for each case, because a delete that succeeds removes the person.
        auto id = add_person("Ann", [&](models::Person& p) {
            if (c.linked) p.google_resource_name = "people/c123";
        });
        auto res = http().Delete("/people/" + id.str() + c.query);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.linked << c.query;
        EXPECT_EQ(find(id).has_value(), c.still_stored) << c.linked << c.query;
        if (!c.detail.empty()) {
            EXPECT_EQ(detail_of(res), c.detail);
        }
        if (c.status == 200) {
            // google_deleted is false in each of these answers: either the person is not linked or
            // the scope leaves Google out.
            EXPECT_EQ(json::parse(res->body), (json{{"success", true},
                                                    {"redirect_url", "/people"},
                                                    {"quorvella_deleted", c.quorvella_deleted},
                                                    {"google_deleted", false}}))
                << c.query;
        }
    }
}

TEST_P(PersonDetailRoutes, DeleteDialogOffersTheScopeOnlyForALinkedPerson) {
    // The resource name is what makes a person linked, here as in the delete cases above.
    auto linked = add_person("Linked", [](models::Person& p) { p.google_resource_name = "people/c1"; });
    auto plain = add_person("Plain");
    auto a = http().Get("/people/" + linked.str() + "/delete/modal");
    auto b = http().Get("/people/" + plain.str() + "/delete/modal");
    ASSERT_EQ(a->status, 200);
    ASSERT_EQ(b->status, 200);
    // The choice is recognised by its form value, so the check does not depend on the dialog's
    // wording.
    EXPECT_TRUE(contains(a->body, "value=\"google_only\""));
    EXPECT_FALSE(contains(b->body, "value=\"google_only\""));
}

TEST_P(PersonDetailRoutes, EmailDialogAddsTrimmedLowerCaseAddressesOnce) {
    auto id = add_person("Ann");
    add_email(id, "ann@example.com", true);
    add_email(id, "Bob@Example.COM");  // stored with capitals by another path
    const std::string path = "/people/" + id.str() + "/emails";
    // The cases build on one another, because they post to the same person: each list shows the
    // state left by the requests up to that point. The flag is read leniently, so "YES" and "off"
    // are accepted, but "maybe" is refused.
    struct Case {
        httplib::Params form;
        int status;
        std::vector<std::string> listed;  // after the request
    } cases[] = {
        {{{"email", "  ANN@Example.com  "}}, 200, {"ann@example.com (primary)", "Bob@Example.COM"}},
        {{{"email", "bob@example.com"}, {"is_primary", "true"}}, 200, {"ann@example.com (primary)", "Bob@Example.COM"}},
        {{{"email", "new@example.com"}, {"label", "holiday"}}, 422, {}},
        {{{"email", "new@example.com"}, {"is_primary", "maybe"}}, 422, {}},
        {{{"email", "   "}}, 422, {}},
        {{{"label", "work"}}, 422, {}},
        {{{"email", " New@Example.com "}, {"label", "personal"}, {"is_primary", "YES"}},
         200,
         {"new@example.com (primary)", "ann@example.com", "Bob@Example.COM"}},
        {{{"email", "other@example.com"}, {"is_primary", "off"}},
         200,
         {"new@example.com (primary)", "ann@example.com", "Bob@Example.COM", "other@example.com"}},
    };
    for (const auto& c : cases) {
        auto res = http().Post(path, c.form);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.form.begin()->second;
        // Refused cases have no list to compare; that they added nothing shows in the later lists.
        if (c.status == 200) {
            EXPECT_EQ(listed_emails(res->body), c.listed) << c.form.begin()->second;
        }
    }
    EXPECT_EQ(find(id)->emails.size(), 4u);
    EXPECT_EQ(listed_emails(http().Get(path + "/manage")->body).size(), 4u);
}

TEST_P(PersonDetailRoutes, DeletingThePrimaryAddressPromotesTheNextOne) {
    auto id = add_person("Ann");
    auto other = add_person("Bob");
    auto first = add_email(id, "first@example.com", true);
    auto second = add_email(id, "second@example.com");
    // Belongs to Bob but is used under Ann's path, to show that an address is looked up together
    // with its person.
    auto foreign = add_email(other, "bob@example.com");
    const std::string base = "/people/" + id.str() + "/emails/";

    auto res = http().Delete(base + foreign.str());  // not Ann's: nothing happens
    EXPECT_EQ(listed_emails(res->body),
              (std::vector<std::string>{"first@example.com (primary)", "second@example.com"}));
    // Deleting someone else's address is answered with the unchanged list, whereas making it
    // primary gives 404.
    EXPECT_EQ(http().Post(base + foreign.str() + "/primary", "", "text/plain")->status, 404);

    res = http().Delete(base + first.str());
    EXPECT_EQ(listed_emails(res->body), (std::vector<std::string>{"second@example.com (primary)"}));
    // The last address can be deleted too; there is nothing left to promote and the list is empty.
    res = http().Delete(base + second.str());
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(listed_emails(res->body).empty());
    // Bob's address was the target of two requests under Ann's path and must have survived both.
    EXPECT_EQ(find(other)->emails.size(), 1u);
}

TEST_P(PersonDetailRoutes, SetPrimaryMovesTheFlag) {
    auto id = add_person("Ann");
    add_email(id, "a@example.com", true);
    auto b = add_email(id, "b@example.com");
    auto res = http().Post("/people/" + id.str() + "/emails/" + b.str() + "/primary", "", "text/plain");
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(listed_emails(res->body), (std::vector<std::string>{"b@example.com (primary)", "a@example.com"}));
}

// The widget adds a tag chosen in its type-ahead over the people tags; it
// lists no tag the person does not carry.
TEST_P(PersonDetailRoutes, TagWidgetAddsRemovesAndOffersATypeAhead) {
    auto id = add_person("Ann");
    // The tags differ in category and subcategory, so the check for absent ids covers each of
    // these groups.
    auto edu = add_tag("Alumni", {}, "Education");
    auto loc = add_tag("Berlin", {}, "Location");
    auto plain = add_tag("Coffee");
    auto inv = add_tag("Angel", {}, "Investor Type");
    auto rel = add_tag("Family", {}, "Relationship");
    auto xmas = add_tag("Christmas PL", "People");
    const std::string base = "/people/" + id.str() + "/tags/";
    const std::string current = R"re(id="person-tag-([0-9a-f-]{36})")re";

    auto res = http().Get(base + "manage");
    ASSERT_EQ(res->status, 200);
    // The "{id}" is literal text in the page. With a tag's id in its place the address is the add
    // route that the requests below use.
    EXPECT_TRUE(contains(res->body, R"(data-picker="tags" data-picker-kind="people" data-picker-action=")" + base +
                                        R"({id}" data-picker-target="#tag-manage")"));
    for (auto t : {edu, loc, plain, inv, rel, xmas}) EXPECT_FALSE(contains(res->body, t.str()));

    res = http().Post(base + loc.str(), "", "text/plain");
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(all_matches(res->body, current), (std::vector<std::string>{loc.str()}));
    EXPECT_FALSE(contains(res->body, edu.str()));
    EXPECT_EQ(http().Post(base + loc.str(), "", "text/plain")->status, 200);  // already there: no second pair
    res = http().Post(base + xmas.str(), "", "text/plain");                   // any category may be added here
    // Berlin was posted twice, and the list from the page would reveal a doubled entry, which the
    // set compared next would not.
    EXPECT_EQ(all_matches(res->body, current).size(), 2u);
    EXPECT_EQ(tags_of(id), (std::set<db::Uuid>{loc, xmas}));

    res = http().Delete(base + plain.str());  // not on the person: nothing changes
    EXPECT_EQ(res->status, 200);
    res = http().Delete(base + loc.str());
    EXPECT_EQ(all_matches(res->body, current), (std::vector<std::string>{xmas.str()}));

    // Berlin was removed above and is given back here; with the Christmas tag still in place that
    // makes six.
    for (auto t : {edu, loc, plain, inv, rel}) tag(id, t);
    res = http().Get(base + "manage");
    EXPECT_EQ(all_matches(res->body, current).size(), 6u);
}

TEST_P(PersonDetailRoutes, MergeRouteAnswers) {
    auto source = add_person("Ann Source", [](models::Person& p) { p.notes = "<p>source</p>"; });
    auto target = add_person("Ann Target");
    add_email(source, "ann@example.com");
    add_interaction(source, "2020-01-01");
    const auto nobody = db::Uuid::new_v4();
    const std::string s = "/people/" + source.str() + "/merge/";

    // The refusals are tried first, while both people still exist, because the merge that succeeds
    // removes the source. The two 404 messages say which side was not found and repeat its id.
    auto res = http().Post(s + source.str(), "", "text/plain");
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(detail_of(res), "Cannot merge a person with themselves");
    res = http().Post(s + nobody.str(), "", "text/plain");
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(detail_of(res), "Target person not found: " + nobody.str());
    res = http().Post("/people/" + nobody.str() + "/merge/" + target.str(), "", "text/plain");
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(detail_of(res), "Source person not found: " + nobody.str());
    // The refused merges must leave the source in place for the real one.
    ASSERT_TRUE(find(source));

    res = http().Post(s + target.str(), "", "text/plain");
    ASSERT_EQ(res->status, 200);
    // The counts follow from the setup: one address and one interaction on the source, and nothing
    // else to move.
    EXPECT_EQ(json::parse(res->body), (json{{"success", true},
                                            {"message", "Merged 'Ann Source' into 'Ann Target'"},
                                            {"redirect_url", "/people/" + target.str()},
                                            {"emails_transferred", 1},
                                            {"phones_transferred", 0},
                                            {"interactions_transferred", 1},
                                            {"tags_transferred", 0},
                                            {"organizations_transferred", 0},
                                            {"pending_contacts_updated", 0},
                                            {"source_name", "Ann Source"},
                                            {"target_name", "Ann Target"}}));
    EXPECT_FALSE(find(source));
    auto kept = find(target);
    EXPECT_EQ(kept->emails.size(), 1u);
    // The target had no notes of its own, so it takes over those of the source.
    EXPECT_EQ(kept->notes, "<p>source</p>");
}

TEST_P(PersonDetailRoutes, MergePageAndWidgetListCandidates) {
    auto ann = add_person("Ann Quist");
    auto twin = add_person("A. Quist");
    add_email(ann, "ann@example.com");
    // Differs from Ann's address by case alone, so the reason "Same email" can only come from a
    // comparison that ignores case. The page shows the spelling stored for the candidate.
    add_email(twin, "ANN@example.com");
    const std::string candidate = R"re(<a href="/people/([0-9a-f-]{36})">)re";
    auto page = http().Get("/people/" + ann.str() + "/merge");
    ASSERT_EQ(page->status, 200);
    EXPECT_TRUE(contains(page->body, "<title>Merge Ann Quist</title>"));
    EXPECT_TRUE(contains(page->body, "Same email: ANN@example.com"));
    auto widget = http().Get("/people/" + ann.str() + "/duplicates");
    ASSERT_EQ(widget->status, 200);
    // Only the twin is linked: Ann is not offered as her own duplicate.
    EXPECT_EQ(all_matches(widget->body, candidate), (std::vector<std::string>{twin.str()}));
    auto none = http().Get("/people/" + db::Uuid::new_v4().str() + "/duplicates");
    EXPECT_TRUE(all_matches(none->body, candidate).empty());
}

TEST_P(PersonDetailRoutes, MergeSearchFindsOthersAndRefusesShortQueries) {
    // Her own name and nickname would match the queries below, so her absence from the results
    // shows that the person being merged is left out.
    auto me = add_person("Ann Quist", [](models::Person& p) { p.nickname = "Quisty"; });
    auto by_nick = add_person("Robert Smith", [](models::Person& p) { p.nickname = "QUISTY"; });
    auto by_name = add_person("Quist, Anna");
    auto by_notes = add_person("Carl", [](models::Person& p) { p.notes = "met anna quist in Oslo"; });
    add_person("Dora", [](models::Person& p) { p.notes = "quist and anna"; });
    const std::string base = "/people/" + me.str() + "/merge/search";
    const std::string result = R"re(data-target="([0-9a-f-]{36})")re";
    // Results are gathered as a set, since their order is not part of these checks. The query is
    // encoded because some queries contain spaces.
    auto found = [&](const std::string& q) {
        auto res = http().Get(base + "?q=" + web::url_encode(q));
        EXPECT_EQ(res->status, 200) << q;
        auto ids = all_matches(res->body, result);
        return std::set<std::string>(ids.begin(), ids.end());
    };
    EXPECT_EQ(found("quisty"), (std::set<std::string>{by_nick.str()}));
    // The blanks are trimmed and case is ignored, so "QUISTY" matches as well. Carl's notes
    // contain "quist" too, yet this single word does not find him.
    EXPECT_EQ(found(" Quist "), (std::set<std::string>{by_nick.str(), by_name.str()}));
    // The two words match a name in either order, so "Quist, Anna" is found. Notes must hold them
    // as one phrase, which finds Carl but not Dora.
    EXPECT_EQ(found("anna quist"), (std::set<std::string>{by_name.str(), by_notes.str()}));
    // The last query is one accented letter encoded as two bytes. It is refused like the single
    // "a", so the length is counted in characters and not in bytes.
    for (const char* q : {"?q=a", "?q=", "", "?q=%C3%A9"}) EXPECT_EQ(http().Get(base + q)->status, 422) << q;
}

QV_BOTH_DATABASES(PersonDetailRoutes);

}  // namespace
