/*
 * Tests the interaction routes through HTTP: the list with its filters, sorting and paging, the
 * forms, and creating, updating and deleting. Rows are mostly stored directly through the fixture,
 * a request is sent, and then either the returned HTML is searched or the row is read back in a
 * new session. The person's name is kept in the interaction beside the person's id, and several
 * tests follow how the two change together or apart. Malformed ids and out-of-range paging values
 * answer 422, while unknown form values are mostly replaced by a default.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/paths.hpp"
#include "db/schema.hpp"
#include "models/interaction.hpp"
#include "models/registry.hpp"
#include "routers/interactions.hpp"
#include "support/router_test.hpp"
#include "web/templates.hpp"

using namespace qv;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The interaction ids of the rows a list page or table fragment shows, in order.
std::vector<std::string> row_ids(const std::string& html) {
    // Static, so the pattern is compiled once and not on each call. It takes 36 characters of
    // lower-case hex and hyphens, the text form of a UUID.
    static const std::regex row_re(R"re(<tr id="interaction-([0-9a-f-]{36})")re");
    std::vector<std::string> out;
    // The iterator points into html, but the ids are copied out, so the result stays valid when a
    // caller passes the body of a temporary answer.
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row_re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

class InteractionRoutes : public qv::testing::RouterTest {
protected:
    void include_routers(web::Application& app) override { app.include(routers::interactions_router()); }

    db::Uuid add_person(const std::string& name) {
        auto s = session();
        return qv::testing::make_person(s, name);
    }
    // Stores a row directly; returns its id.
    std::string add(const std::string& medium, std::optional<std::string> day, std::optional<std::string> name = {},
                    std::optional<db::Uuid> person = {}) {
        auto s = session();
        models::Interaction it;
        it.medium = medium;
        // Without a day the date stays null, which gives the undated rows of the sorting test.
        if (day) it.interaction_date = db::parse_date(*day);
        // Name and person id are set independently and neither is looked up, so a row can carry a
        // name without a person.
        it.person_name = std::move(name);
        it.person_id = person;
        it.insert(s);
        // The commit makes the row visible to the server, which reads through its own session.
        s.commit();
        return it.id.str();
    }
    // Gives nothing when the row does not exist, which the delete test relies on. A malformed id
    // is the caller's mistake, since the text is turned into a UUID first.
    std::optional<models::Interaction> find(const std::string& id) {
        auto s = session();
        return models::Interaction::find(s, db::Uuid::from_string(id));
    }
    using RouterTest::count;
    // Declaring this overload hides the base's count(sql). The using line above brings it back,
    // and the body needs it.
    long long count() { return count("SELECT COUNT(*) FROM interactions"); }
    // The one interaction in the table (after a create).
    models::Interaction only() {
        // Expects exactly one row: with several the id would be an arbitrary one, and with none
        // there is nothing to dereference. Tests that create repeatedly therefore empty the table
        // first.
        auto s = session();
        auto id = s.scalar<db::Uuid>("SELECT id FROM interactions");
        return *models::Interaction::find(s, id);
    }
    httplib::Result get(const std::string& path) { return http().Get(path); }
};

TEST_P(InteractionRoutes, ListQueryBoundsAnswer422) {
    // per_page runs from 1 to 250 and page starts at 1. The huge page number still fits 64 bits,
    // but multiplied by the default of 20 rows it is about 2 x 10^19, more than a signed 64-bit
    // offset can hold. It must still answer 200.
    struct Case {
        const char* query;
        int status;
    } cases[] = {{"per_page=250", 200}, {"per_page=1", 200}, {"per_page=251", 422},
                 {"per_page=0", 422},   {"page=0", 422},     {"page=-1", 422},
                 {"page=x", 422},       {"page=1", 200},     {"page=999999999999999999", 200}};
    // The full page and the table fragment take the same parameters and must refuse the same
    // values.
    for (const auto& c : cases)
        for (const char* path : {"/interactions?", "/interactions/table?"}) {
            auto res = get(std::string(path) + c.query);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.status) << path << c.query;
        }
    auto res = get("/interactions?per_page=251");
    auto detail = nlohmann::json::parse(res->body)["detail"];
    EXPECT_EQ(detail[0]["loc"], nlohmann::json::array({"query", "per_page"}));
}

TEST_P(InteractionRoutes, PagesCountRowsAndStopAtTheEnd) {
    // The days run from 01 to 28 and then start again, so 17 of them occur twice. A leading zero
    // is needed while i % 28 is below 9, because the day is one higher: 8 gives "09" and 9 gives
    // "10".
    for (int i = 0; i < 45; ++i)
        add("call", "2024-01-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1));
    auto page3 = get("/interactions?page=3");
    EXPECT_EQ(page3->status, 200);
    // With 20 rows to a page, 45 rows leave 20, 20 and 5.
    EXPECT_EQ(row_ids(page3->body).size(), 5u);
    EXPECT_TRUE(contains(page3->body, "Page 3 of 3"));
    EXPECT_TRUE(contains(page3->body, "45 interaction(s)"));
    EXPECT_FALSE(contains(page3->body, "rel=\"next\""));
    auto page4 = get("/interactions/table?page=4");
    // A page past the end is no error. It answers an empty table and still reports the number that
    // was asked for.
    EXPECT_EQ(page4->status, 200);
    EXPECT_TRUE(row_ids(page4->body).empty());
    EXPECT_TRUE(contains(page4->body, "Page 4 of 3"));
    // All three pages together show every row once.
    std::set<std::string> seen;
    // Rows with the same date can fall on either side of a page break. Without a fixed order among
    // them one could show up twice and another not at all, and a repeated id would make the insert
    // fail.
    for (int p = 1; p <= 3; ++p)
        for (const auto& id : row_ids(get("/interactions/table?page=" + std::to_string(p))->body))
            EXPECT_TRUE(seen.insert(id).second);
    EXPECT_EQ(seen.size(), 45u);
    EXPECT_EQ(row_ids(get("/interactions?per_page=250")->body).size(), 45u);
}

TEST_P(InteractionRoutes, EmptyListHasNoPages) {
    auto res = get("/interactions");
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "<title>Interactions</title>"));
    // No rows make zero pages, while the current page keeps its default of 1.
    EXPECT_TRUE(contains(res->body, "Page 1 of 0"));
    EXPECT_TRUE(contains(res->body, "No interactions found."));
}

TEST_P(InteractionRoutes, FiltersAndSorting) {
    // The rows are created in the order a, b, c, d, but by date they run a, c, b with d undated.
    // Creation order and date order therefore give different lists and cannot be mistaken for each
    // other.
    const auto a = add("email", "2024-03-01", "Ann");
    const auto b = add("call", "2024-03-03", "Bo");
    const auto c = add("email", "2024-03-02", "Cy");
    const auto d = add("video_call", std::nullopt, "Dee");
    // Undated d comes last both newest first (b, c, a, d) and oldest first (a, c, b, d), so the
    // direction does not move missing dates. Sorted by medium, call precedes email, and a stays
    // before c because it was created earlier. Medium values need their exact case, whereas the
    // search text and the word desc do not.
    struct Case {
        const char* query;
        std::vector<std::string> ids;
    } cases[] = {
        {"", {b, c, a, d}},  // date, newest first, undated last
        {"medium=email", {c, a}},
        {"medium=Email", {b, c, a, d}},  // not a medium value: no filter
        {"medium=nonsense", {b, c, a, d}},
        {"medium=", {b, c, a, d}},
        {"sort_by=notes", {b, c, a, d}},  // unknown column: by date
        {"sort_order=asc", {a, c, b, d}},
        {"sort_order=DESC", {b, c, a, d}},
        {"sort_order=sideways", {a, c, b, d}},  // anything but desc is ascending
        {"sort_by=person_name&sort_order=asc", {a, b, c, d}},
        {"sort_by=medium&sort_order=asc", {b, a, c, d}},  // ties: first created first
        {"q=cY", {c}},
        {"q=d&medium=video_call", {d}},
    };
    for (const auto& cs : cases) {
        auto res = get(std::string("/interactions/table?") + cs.query);
        ASSERT_EQ(res->status, 200) << cs.query;
        // The ids are compared in order, so each case checks the filter and the sorting at once.
        auto ids = row_ids(res->body);
        EXPECT_EQ(ids, cs.ids) << cs.query;
    }
}

TEST_P(InteractionRoutes, ListPageAndFragmentEchoTheQuery) {
    add("email", "2024-03-01", "Ann <b>&</b>");
    // The search text decodes to "ann <b>". It has to match the stored name regardless of case and
    // also come back escaped in the search box.
    auto res = get("/interactions?q=ann%20%3Cb%3E&medium=email&sort_by=medium&sort_order=Asc");
    EXPECT_EQ(res->status, 200);
    const auto& body = res->body;
    EXPECT_TRUE(contains(body, "value=\"ann &lt;b&gt;\""));            // q echoed, escaped
    EXPECT_TRUE(contains(body, "<option value=\"email\" selected>"));  // medium kept
    EXPECT_TRUE(contains(body, "name=\"sort_order\" value=\"Asc\""));  // as received
    EXPECT_TRUE(contains(body, "Ann &lt;b&gt;&amp;&lt;/b&gt;"));
    // The raw markup of the name must not reach the page, where a browser would read it as tags.
    EXPECT_FALSE(contains(body, "<b>&</b>"));
    // The fragment is the table alone, and tells HTMX the address of the equivalent page.
    httplib::Headers hx{{"HX-Request", "true"}};
    auto frag = http().Get("/interactions/table?q=ann&sort_by=medium", hx);
    EXPECT_EQ(frag->status, 200);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(frag->body.rfind("<div id=\"interactions-table\"", 0), 0u);
    EXPECT_FALSE(contains(frag->body, "<html"));
    // The address names the page and not the fragment, so reloading it gives a full page. The
    // missing sort_order is filled in with its default, desc, while the unused medium filter is
    // left out.
    EXPECT_EQ(frag->get_header_value("HX-Replace-Url"), "/interactions?q=ann&sort_by=medium&sort_order=desc");
}

TEST_P(InteractionRoutes, CreateReadsTheFormLeniently) {
    const auto ann = add_person("Ann Lee");
    // The form is what gets posted and the other fields are what must result. Unknown media,
    // including "Email" with a capital, become "other", and an impossible date becomes none.
    // 20240506 and 2024-W19-1 are both ISO 8601 spellings of 2024-05-06, since week 19 of that
    // year begins on that Monday. Notes lose their outer white space. An empty text field is
    // stored as null, but one of blanks only is trimmed to an empty string.
    struct Case {
        httplib::Params form;
        std::string location;
        std::optional<db::Uuid> person;
        std::optional<std::string> person_name;
        std::string medium;
        std::optional<std::string> date;
        std::optional<std::string> notes;
        std::optional<std::string> files;
    } cases[] = {
        {{{"person_id", ann.str()},
          {"medium", "lunch"},
          {"interaction_date", "2024-05-06"},
          {"notes", "  Good talk \n"}},
         "/people/" + ann.str(),
         ann,
         "Ann Lee",
         "lunch",
         "2024-05-06",
         "Good talk",
         std::nullopt},
        {{{"medium", "pigeon"}, {"interaction_date", "2024-13-01"}, {"files_sent", "   "}},
         "/interactions",
         std::nullopt,
         std::nullopt,
         "other",
         std::nullopt,
         std::nullopt,
         ""},
        {{{"person_id", "not-a-uuid"}, {"medium", "call"}, {"interaction_date", "20240506"}},
         "/interactions",
         std::nullopt,
         std::nullopt,
         "call",
         "2024-05-06",
         std::nullopt,
         std::nullopt},
        // A well-formed id of no person is no person (the row cannot point at it).
        {{{"person_id", db::Uuid::new_v4().str()}, {"medium", "Email"}, {"interaction_date", "2024-W19-1"}},
         "/interactions",
         std::nullopt,
         std::nullopt,
         "other",
         "2024-05-06",
         std::nullopt,
         std::nullopt},
        {{{"person_id", "   "}, {"medium", "email"}, {"interaction_date", ""}, {"notes", ""}},
         "/interactions",
         std::nullopt,
         std::nullopt,
         "email",
         std::nullopt,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        {
            auto s = session();
            // Clears the previous case's row, because only() expects a single one.
            s.exec("DELETE FROM interactions");
            s.commit();
        }
        auto res = http().Post("/interactions", c.form);
        ASSERT_TRUE(res);
        // Stops on a failed create, since only() would then have no row to read.
        ASSERT_EQ(res->status, 303) << res->body;
        // A known person leads back to that person's page, and any other person_id to the list.
        EXPECT_EQ(res->get_header_value("Location"), c.location + "?message=Interaction logged");
        auto it = only();
        EXPECT_EQ(it.person_id, c.person);
        // The form sends only the id, so the name must have been copied from the person's record.
        EXPECT_EQ(it.person_name, c.person_name);
        EXPECT_EQ(it.medium.str(), c.medium);
        EXPECT_EQ(it.interaction_date ? std::optional(db::format_date(*it.interaction_date)) : std::nullopt, c.date);
        EXPECT_EQ(it.notes, c.notes);
        EXPECT_EQ(it.files_sent, c.files);
        EXPECT_EQ(it.source, core::InteractionSource::manual);
        EXPECT_FALSE(it.gmail_thread_id);
    }
}

TEST_P(InteractionRoutes, CreateWithoutAMediumAnswers422) {
    // Missing and empty are treated alike. This is stricter than an unknown medium, which is
    // accepted and stored as "other".
    for (const httplib::Params& form : {httplib::Params{}, httplib::Params{{"medium", ""}, {"notes", "x"}}}) {
        auto res = http().Post("/interactions", form);
        EXPECT_EQ(res->status, 422);
    }
    EXPECT_EQ(count(), 0);
}

TEST_P(InteractionRoutes, UpdateOverwritesTheFormFieldsAndKeepsTheImportedOnes) {
    const auto ann = add_person("Ann Lee");
    const auto bo = add_person("Bo Park");
    const auto id = add("email", "2024-01-01", "Ann Lee", ann);
    // A date far in the past makes it plain whether the update kept created_at and moved
    // updated_at.
    const auto long_ago = *db::parse_timestamp("2020-01-01 00:00:00");
    {
        auto s = session();
        // Set by SQL because the forms in these tests do not carry the origin fields. The update
        // must leave them as they are.
        s.exec(
            "UPDATE interactions SET source = 'email', gmail_thread_id = 't-1', gmail_message_id = 'm-1', "
            "calendar_event_id = 'c-1', airtable_name = 'Old import', notes = 'old', files_sent = 'a.pdf', "
            "created_at = ?, updated_at = ? WHERE id = ?",
            {long_ago, long_ago, db::Uuid::from_string(id)});
        s.commit();
    }
    // notes and files_sent are left out on purpose: the form replaces the whole set of editable
    // fields, so a missing one is cleared and not kept.
    auto res =
        http().Put("/interactions/" + id,
                   httplib::Params{{"person_id", bo.str()}, {"medium", "meeting"}, {"interaction_date", "2024-02-02"}});
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/interactions/" + id + "?message=Interaction updated");
    auto it = *find(id);
    EXPECT_EQ(it.person_id, bo);
    // The copied name follows the new person instead of keeping "Ann Lee".
    EXPECT_EQ(it.person_name, "Bo Park");
    EXPECT_EQ(it.medium, core::InteractionMedium::meeting);
    EXPECT_EQ(db::format_date(*it.interaction_date), "2024-02-02");
    EXPECT_FALSE(it.notes);  // left out: cleared
    EXPECT_FALSE(it.files_sent);
    EXPECT_EQ(it.source, core::InteractionSource::email);
    EXPECT_EQ(it.gmail_thread_id, "t-1");
    EXPECT_EQ(it.gmail_message_id, "m-1");
    EXPECT_EQ(it.calendar_event_id, "c-1");
    EXPECT_EQ(it.airtable_name, "Old import");
    EXPECT_EQ(it.created_at, long_ago);
    // Compared with the old value and not with an exact time, which the test cannot know.
    EXPECT_GT(it.updated_at, long_ago);

    // The person field left empty removes the person and the copied name.
    res = http().Put("/interactions/" + id, httplib::Params{{"person_id", ""}, {"medium", "call"}});
    ASSERT_EQ(res->status, 303);
    it = *find(id);
    EXPECT_FALSE(it.person_id);
    EXPECT_FALSE(it.person_name);
    // The second form has no date either, so the one set by the first update is gone.
    EXPECT_FALSE(it.interaction_date);
}

TEST_P(InteractionRoutes, UnknownAndMalformedIdentifiers) {
    const auto missing = db::Uuid::new_v4().str();
    const httplib::Params form{{"medium", "call"}};
    // A well-formed UUID without a row answers 404, and text that is no UUID answers 422 on the
    // same routes.
    struct Case {
        std::string method, path;
        int status;
    } cases[] = {
        {"GET", "/interactions/" + missing, 404}, {"GET", "/interactions/" + missing + "/edit", 404},
        {"PUT", "/interactions/" + missing, 404}, {"DELETE", "/interactions/" + missing, 404},
        {"GET", "/interactions/12345", 422},      {"PUT", "/interactions/12345", 422},
        {"DELETE", "/interactions/nope", 422},    {"GET", "/interactions/nope/edit", 422},
    };
    for (const auto& c : cases) {
        httplib::Result res = c.method == "GET"   ? http().Get(c.path)
                              : c.method == "PUT" ? http().Put(c.path, form)
                                                  : http().Delete(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
        // Only the 404 text is fixed here; for a 422 the status is enough.
        if (c.status == 404) {
            EXPECT_EQ(res->body, R"({"detail":"Interaction not found"})") << c.path;
        }
    }
    // An unknown interaction answers 404 even when the form lacks its medium.
    EXPECT_EQ(http().Put("/interactions/" + missing, httplib::Params{})->status, 404);
    const auto id = add("call", "2024-01-01");
    EXPECT_EQ(http().Put("/interactions/" + id, httplib::Params{{"notes", "x"}})->status, 422);
    // The refused update must not have touched the stored medium.
    EXPECT_EQ(find(id)->medium, core::InteractionMedium::call);
}

TEST_P(InteractionRoutes, DeleteAnswersByHowItWasAsked) {
    const auto ann = add_person("Ann Lee");
    // Any non-empty HX-Request header, or a Content-Type of exactly application/json, asks for
    // JSON. With a charset added the type no longer matches, and the answer is the browser's
    // redirect. Whether the row has a person matters only for where that redirect leads.
    struct Case {
        httplib::Headers headers;
        bool with_person;
        bool json;
    } cases[] = {
        {{{"HX-Request", "true"}}, true, true},
        {{{"HX-Request", "1"}}, false, true},
        {{{"Content-Type", "application/json"}}, true, true},
        {{{"Content-Type", "application/json; charset=utf-8"}}, true, false},
        {{}, true, false},
        {{}, false, false},
    };
    for (const auto& c : cases) {
        // Each case deletes its own row, so a new one is stored every time.
        const auto id = add("call", "2024-01-01", c.with_person ? std::optional<std::string>("Ann Lee") : std::nullopt,
                            c.with_person ? std::optional(ann) : std::nullopt);
        auto res = http().Delete("/interactions/" + id, c.headers);
        ASSERT_TRUE(res);
        if (c.json) {
            EXPECT_EQ(res->status, 200);
            // The id is echoed so that a script can tell which row to remove.
            EXPECT_EQ(res->body, R"({"success":true,"deleted_id":")" + id + "\"}");
            // An HTMX delete asks the page to count its lists again and to show the notice.
            if (c.headers.count("HX-Request") && !c.headers.find("HX-Request")->second.empty()) {
                // Parsed before comparing, so neither spacing nor key order matters. HTMX fires
                // one event per key and passes the value along as its detail.
                EXPECT_EQ(web::Json::parse(res->get_header_value("HX-Trigger")),
                          (web::Json{{"interactions-changed", nullptr}, {"showMessage", "Interaction deleted"}}));
            }
        } else {
            EXPECT_EQ(res->status, 303);
            // The person id has to be read before the row is deleted, since the redirect leads to
            // that person's page.
            EXPECT_EQ(res->get_header_value("Location"),
                      (c.with_person ? "/people/" + ann.str() : std::string("/interactions")) +
                          "?message=Interaction deleted");
        }
        // Reads the table again after either kind of answer, because the row must be gone
        // whichever form the reply takes.
        EXPECT_FALSE(find(id));
    }
}

TEST_P(InteractionRoutes, DetailAndEditPages) {
    const auto ann = add_person("Ann Lee");
    const auto id = add("video_call", "2024-04-05", "Ann Lee", ann);
    auto res = get("/interactions/" + id);
    ASSERT_EQ(res->status, 200);
    // The stored value video_call is shown as the label "Video Call", here and in the edit form's
    // choices.
    EXPECT_TRUE(contains(res->body, "<title>Interaction - Video Call</title>"));
    EXPECT_TRUE(contains(res->body, "href=\"/people/" + ann.str() + "\">Ann Lee</a>"));
    EXPECT_FALSE(contains(res->body, "mail.google.com"));  // no thread, no Gmail link
    res = get("/interactions/" + id + "/edit");
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "<title>Edit Interaction</title>"));
    EXPECT_TRUE(contains(res->body, "<option value=\"" + ann.str() + "\" selected>Ann Lee</option>"));
    EXPECT_TRUE(contains(res->body, "<option value=\"video_call\" selected>Video Call</option>"));
    EXPECT_TRUE(contains(res->body, "value=\"2024-04-05\""));

    // The person goes; the interaction stays with its copied name.
    {
        auto s = session();
        // Removes the person without touching the interaction. The checks below find its person_id
        // null, so the database itself clears the reference and keeps the row.
        s.exec("DELETE FROM persons WHERE id = ?", {ann});
        s.commit();
    }
    auto it = find(id);
    ASSERT_TRUE(it);
    EXPECT_FALSE(it->person_id);
    // This is what the copied name is for: the log can still say whom it was about.
    EXPECT_EQ(it->person_name, "Ann Lee");
    res = get("/interactions/" + id);
    EXPECT_TRUE(contains(res->body, "Ann Lee <span class=\"muted\">(no longer in your contacts)</span>"));
    // With the person gone, no link to any person page may remain, as it would lead nowhere.
    EXPECT_FALSE(contains(res->body, "/people/"));

    {
        auto s = session();
        s.exec("UPDATE interactions SET gmail_thread_id = 'abc123' WHERE id = ?", {db::Uuid::from_string(id)});
        s.commit();
    }
    // The link to Gmail depends on the thread id alone, so it appears even for this row, which has
    // no person left.
    EXPECT_TRUE(contains(get("/interactions/" + id)->body, "https://mail.google.com/mail/u/0/#all/abc123"));
}

// The person chooser searches as the user types: the form holds only the
// preselected person, when there is one, and lists nobody else.
TEST_P(InteractionRoutes, LogFormHoldsOnlyThePreselectedPerson) {
    const auto zoe = add_person("Zoe Park");
    const auto ann = add_person("Ann Lee");
    // An id of nobody and a text that is no id both open the form with no one chosen. Here a bad
    // person_id is ignored and not answered with an error.
    struct Case {
        std::string query;
        std::optional<db::Uuid> selected;
    } cases[] = {{"", std::nullopt},
                 {"?person_id=" + zoe.str(), zoe},
                 {"?person_id=" + db::Uuid::new_v4().str(), std::nullopt},
                 {"?person_id=garbage", std::nullopt}};
    for (const auto& c : cases) {
        auto res = get("/interactions/new" + c.query);
        ASSERT_EQ(res->status, 200) << c.query;
        const auto& body = res->body;
        EXPECT_TRUE(contains(body, "<title>Log Interaction</title>"));
        EXPECT_TRUE(contains(body, R"(<select id="person_id" name="person_id" data-picker="persons")"));
        // Compares two truth values: the selected option must be present exactly when zoe was
        // asked for. An empty selected never equals zoe, so the other three cases expect it to be
        // absent.
        EXPECT_EQ(contains(body, "<option value=\"" + zoe.str() + "\" selected>Zoe Park</option>"), c.selected == zoe)
            << c.query;
        // Ann was stored but is in no query, so neither her id nor her name may appear on the
        // page.
        EXPECT_FALSE(contains(body, ann.str()));
        EXPECT_FALSE(contains(body, "Ann Lee"));
        // Only the first two digits of the year are checked, since the date depends on the day of
        // the run.
        EXPECT_TRUE(contains(body, "name=\"interaction_date\" value=\"20"));  // today
        // The full tag is matched, so this also shows that email is not preselected.
        EXPECT_TRUE(contains(body, "<option value=\"email\">Email</option>"));
    }
}

QV_BOTH_DATABASES(InteractionRoutes);

}  // namespace
