/*
 * Runs the contact update forms over HTTP on both databases: a link is generated for a person,
 * opened and submitted on the public side, and the submission is then merged, partly merged or
 * rejected by the owner. The fixture serves the person and form routers over a context with a fake
 * clock and a guard that separates the public host from the owner's. Tests act through requests
 * and then read the rows through a fresh session, so they check what was stored as well as what
 * was answered. The last test needs neither server nor database and checks which paths count as
 * public.
 */
#include <gtest/gtest.h>

#include "models/field_change_history.hpp"
#include "models/person.hpp"
#include "models/setting.hpp"
#include "models/update_form.hpp"
#include "routers/persons.hpp"
#include "routers/update_forms.hpp"
#include "services/update_form_templates.hpp"
#include "support/builders.hpp"
#include "support/router_test.hpp"
#include "web/server.hpp"
#include "web/templates.hpp"

using namespace qv;
using json = nlohmann::ordered_json;
using qv::testing::make_person;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Used both in the configuration, from which the generate dialog builds its link base, and in the
// host guard. The two must agree for the tests of the public host to mean anything.
constexpr const char* kPublicHost = "contact.example.com";

// Link lifetimes, expiry and the server's answers all depend on the fixture's clock, which starts
// at noon UTC on 2025-06-01 and moves when a test moves it.
class UpdateFormRoutes : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        // A skip raised in the base set-up doesn't end this function by itself, so it returns here
        // before touching the database.
        if (IsSkipped()) return;
        clock = std::make_shared<core::FakeClock>(*core::parse_utc("2025-06-01T12:00:00Z"));
        qv::testing::TestContext::Options options;
        // The context works on the test database's own engine, so rows that a test writes through
        // session() are the ones the server reads.
        options.engine = database->shared_engine();
        options.clock = clock;
        ctx = std::make_unique<qv::testing::TestContext>(options);
        ctx->set([](core::QuorvellaConfig& c) { c.network_public_host = kPublicHost; });
        // Comes after the context, because the callback hands the application a pointer to it.
        server = qv::testing::serve_program(*database, [this](web::Application& app) {
            app.set_context(&ctx->ctx());
            app.use(web::host_origin_guard({}, kPublicHost));
            app.include(routers::persons_router());
            app.include(routers::update_forms_router());
            app.include(routers::update_forms_public_router());
        });
        auto s = session();
        services::seed_default_templates(s);
    }
    // The server goes first, since its application holds a plain pointer to the context. The
    // template engine is set globally, so it is cleared before the next test builds its own.
    void TearDown() override {
        server.reset();
        web::set_templates(nullptr);
        ctx.reset();
    }

    db::Session session() { return database->session(); }
    httplib::Client& http() { return server->client(); }
    httplib::Result post_json(const std::string& path, const json& body) {
        return http().Post(path, body.dump(), "application/json");
    }
    httplib::Result put_json(const std::string& path, const json& body) {
        return http().Put(path, body.dump(), "application/json");
    }
    httplib::Result post_form(const std::string& path, const std::string& form, const httplib::Headers& h = {}) {
        return http().Post(path, h, form, "application/x-www-form-urlencoded");
    }
    // Parses without exceptions. A failed request gives null and a body that isn't JSON gives a
    // discarded value, so a broken answer fails the comparison and doesn't throw.
    static json body(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }
    // Returns the text of a refusal, or an empty string when detail is a list, as for a 422, or is
    // absent. Looking up an absent key adds a null to the local copy only.
    static std::string detail(const httplib::Result& r) {
        auto j = body(r);
        return j.is_object() && j["detail"].is_string() ? j["detail"].get<std::string>() : std::string();
    }
    // A link for `person`, as the person page makes it.
    json generate(const db::Uuid& person, json extra = json::object()) {
        // The body is taken by value, so the person can be filled in here, replacing any person_id
        // the caller passed.
        extra["person_id"] = person.str();
        auto r = post_json("/update-forms/generate", extra);
        EXPECT_EQ(r->status, 200) << r->body;
        return body(r);
    }
    // Reads the stored row directly, so a test sees the link's state without opening it, which
    // would itself change the state. The token must exist, because the result is dereferenced
    // unchecked.
    models::ContactUpdateRequest request(const std::string& token) {
        auto s = session();
        return *models::ContactUpdateRequest::find_by_token(s, token);
    }
    // The newest submission.
    models::ContactUpdateSubmission latest_submission() {
        // At least one submission must be stored, since the row is dereferenced without a check.
        auto s = session();
        auto row = s.query_one(std::string(models::ContactUpdateSubmission::select_sql) +
                               " ORDER BY t.submitted_at DESC LIMIT 1");
        return models::ContactUpdateSubmission::from_row(*row);
    }
    // The e-mail column holds two addresses in one text, so that the merge test can show that the
    // first is replaced and the second kept.
    db::Uuid ann() {
        auto s = session();
        return make_person(s, "Ann Lee", [](models::Person& p) {
            p.first_name = "Ann";
            p.last_name = "Lee";
            p.email = "ann@old.com, ann@home.com";
            p.title = "Analyst";
        });
    }

    // Shared with the context, so moving it here changes the time the running server sees.
    std::shared_ptr<core::FakeClock> clock;
    std::unique_ptr<qv::testing::TestContext> ctx;
    std::unique_ptr<qv::testing::TestServer> server;
};
QV_BOTH_DATABASES(UpdateFormRoutes);

// Covers the rules for the built-in templates, which can be renamed but not deleted, against those
// for one created by the owner, which can be switched off and removed.
TEST_P(UpdateFormRoutes, BuiltInTemplatesAndTemplateManagement) {
    auto all = body(http().Get("/update-forms/templates/all"))["templates"];
    // Stops the test if the count is wrong, because the first template is used by index further
    // down.
    ASSERT_EQ(all.size(), 5u);
    std::vector<long long> orders;
    for (const auto& t : all) {
        orders.push_back(t["sort_order"]);
        EXPECT_TRUE(t["is_system"].get<bool>());
        EXPECT_FALSE(t["can_delete"].get<bool>());
    }
    EXPECT_EQ(orders, (std::vector<long long>{1, 2, 3, 4, 99}));
    {
        auto s = session();
        // Seeding again over existing templates adds nothing, so it can run at every start.
        EXPECT_EQ(services::seed_default_templates(s), 0);
    }
    // Both are one character over what is accepted: 100 for a name and 50 for a slug.
    const std::string long_name(101, 'n'), long_slug(51, 's');
    struct Case {
        json body;
        int status;
        std::string detail;  // empty: a 422 list
    } refusals[] = {
        {{{"name", "X"}, {"slug", "holiday_card"}, {"fields", json::array()}},
         400,
         "Template with slug 'holiday_card' already exists"},
        {{{"name", "X"}, {"slug", "x"}, {"fields", {"nickname", "favourite_colour"}}},
         400,
         "Invalid fields: favourite_colour"},
        {{{"name", long_name}, {"slug", "x"}, {"fields", json::array()}}, 422, ""},
        {{{"name", "X"}, {"slug", long_slug}, {"fields", json::array()}}, 422, ""},
        {{{"name", "X"}, {"fields", json::array()}}, 422, ""},
        {{{"name", "X"}, {"slug", "x"}, {"fields", "email"}}, 422, ""},
    };
    // The refusals come in two kinds. Malformed input, such as a missing slug or fields that
    // aren't a list, is a 422, while well-formed input that breaks a rule is a 400 with a message
    // naming the slug or field.
    for (const auto& c : refusals) {
        auto r = post_json("/update-forms/templates", c.body);
        EXPECT_EQ(r->status, c.status) << c.body.dump() << " " << r->body;
        if (!c.detail.empty()) EXPECT_EQ(detail(r), c.detail);
    }
    auto created = body(post_json("/update-forms/templates",
                                  {{"name", "Conference"}, {"slug", "conference"}, {"fields", {"title", "company"}}}));
    ASSERT_TRUE(created["success"].get<bool>());
    // A created template sorts after the built-in ones, the last of which sits at 99.
    EXPECT_EQ(created["template"]["sort_order"], 100);
    const std::string id = created["template"]["id"];
    const std::string holiday = all[0]["id"];

    // A system template keeps its slug silently; another template's slug is refused.
    auto renamed = body(put_json("/update-forms/templates/" + holiday, {{"name", "Cards"}, {"slug", "cards"}}));
    EXPECT_EQ(renamed["template"]["name"], "Cards");
    // The request succeeds and the name changes, but the slug sent with it is ignored, so lookups
    // by the built-in slug keep working.
    EXPECT_EQ(renamed["template"]["slug"], "holiday_card");
    EXPECT_EQ(detail(put_json("/update-forms/templates/" + id, {{"slug", "custom"}})),
              "Template with slug 'custom' already exists");
    EXPECT_EQ(put_json("/update-forms/templates/" + id, {{"name", long_name}})->status, 422);
    auto off = put_json("/update-forms/templates/" + id, {{"is_active", false}});
    EXPECT_EQ(body(off)["template"]["is_active"], false);
    // Switching a template off hides it from the plain list, which shows the five built-in ones,
    // while the full list still holds six.
    EXPECT_EQ(body(http().Get("/update-forms/templates"))["templates"].size(), 5u);
    EXPECT_EQ(body(http().Get("/update-forms/templates/all"))["templates"].size(), 6u);

    const std::string unknown = db::Uuid::new_v4().str();
    auto missing_put = put_json("/update-forms/templates/" + unknown, {{"name", "X"}});
    // The same text comes with different statuses: changing an unknown template is a 400, and
    // reading or deleting one is a 404.
    EXPECT_EQ(missing_put->status, 400);
    EXPECT_EQ(detail(missing_put), "Template not found");
    auto missing_delete = http().Delete("/update-forms/templates/" + unknown);
    EXPECT_EQ(missing_delete->status, 404);
    EXPECT_EQ(detail(missing_delete), "Template not found");
    EXPECT_EQ(http().Get("/update-forms/templates/" + unknown)->status, 404);
    auto system_delete = http().Delete("/update-forms/templates/" + holiday);
    EXPECT_EQ(system_delete->status, 400);
    EXPECT_EQ(detail(system_delete), "Cannot delete system templates");
    EXPECT_EQ(body(http().Delete("/update-forms/templates/" + id))["message"], "Template deleted");

    // The owner's rename survives the next start.
    {
        auto s = session();
        // The seeding neither restores the original name nor adds a second template beside the
        // renamed one.
        EXPECT_EQ(services::seed_default_templates(s), 0);
        EXPECT_EQ(services::get_template_by_slug(s, "holiday_card")->name, "Cards");
    }
    EXPECT_EQ(http().Get("/update-forms/settings/templates")->status, 200);
}

// The positions of the fields are part of what is checked, so inserting one in the middle of the
// catalogue shifts the indexes here.
TEST_P(UpdateFormRoutes, FieldCatalogue) {
    const auto fields = body(http().Get("/update-forms/fields"))["fields"];
    ASSERT_EQ(fields.size(), 18u);
    // The parser in use keeps the order of keys, so comparing the dumped text fixes the exact set
    // and order of properties. Those that don't apply, such as help_text here, are absent and not
    // null.
    EXPECT_EQ(
        fields[0].dump(),
        R"({"name":"first_name","label":"First Name","type":"text","required":false,"placeholder":"Your first name","max_length":150})");
    EXPECT_EQ(fields[8]["name"], "linkedin");
    EXPECT_EQ(fields[8]["help_text"], "Your LinkedIn profile URL");
    EXPECT_FALSE(fields[8].contains("max_length"));
    EXPECT_EQ(
        fields[11].dump(),
        R"({"name":"home_address","label":"Home Address","type":"address","required":false,"help_text":"Your home mailing address"})");
    EXPECT_EQ(fields[17]["name"], "notes");
    EXPECT_EQ(fields[17]["max_length"], 2000);
}

// First the refused bodies, then the defaults and limits of a link, and last the settings that the
// dialog reads.
TEST_P(UpdateFormRoutes, GenerateChecksItsBody) {
    const auto person = ann();
    const std::string unknown = db::Uuid::new_v4().str();
    // A lifetime must be from 1 to 3650 days, so 0 and 3651 are the nearest refused values. An
    // explicit null is refused although leaving the field out is allowed.
    struct Case {
        json body;
        int status;
        std::string detail;
    } cases[] = {
        {{{"person_id", unknown}}, 400, "Person " + unknown + " not found"},
        {{{"person_id", "nope"}}, 422, ""},
        {json::object(), 422, ""},
        {{{"person_id", person.str()}, {"expires_in_days", 0}}, 422, ""},
        {{{"person_id", person.str()}, {"expires_in_days", 3651}}, 422, ""},
        {{{"person_id", person.str()}, {"expires_in_days", nullptr}}, 422, ""},
        {{{"person_id", person.str()}, {"template_type", std::string(51, 't')}}, 422, ""},
        {{{"person_id", person.str()}, {"fields_requested", "email"}}, 422, ""},
    };
    for (const auto& c : cases) {
        auto r = post_json("/update-forms/generate", c.body);
        EXPECT_EQ(r->status, c.status) << c.body.dump() << " " << r->body;
        if (!c.detail.empty()) EXPECT_EQ(detail(r), c.detail);
    }
    // None of the refused bodies above may have left a link behind.
    EXPECT_EQ(body(http().Get("/update-forms/stats"))["total"], 0);

    // Without a lifetime the link lives 30 days, whatever the stored preference.
    {
        auto s = session();
        // The stored 7 days must not affect the link generated below. They appear later, as the
        // value the dialog offers.
        models::Setting::set(s, "update_form_expiry_days", std::string("7"));
        s.commit();
    }
    auto made = generate(person, {{"template_type", "professional"}});
    EXPECT_EQ(made["url"], "/update/" + made["token"].get<std::string>());
    // Noon on 1 June plus 30 days is noon on 1 July, since June has 30 days.
    EXPECT_EQ(made["expires_at"], "2025-07-01T12:00:00.000000+00:00");
    const auto r = request(made["token"]);
    // Without a list of its own, the link asks for the fields of its template.
    EXPECT_EQ(r.field_names(), services::get_fields_for_template("professional"));
    // 3650 is the longest lifetime accepted. Here the request names its fields, and the link asks
    // for exactly those.
    auto longest = generate(person, {{"expires_in_days", 3650}, {"fields_requested", {"notes"}}});
    EXPECT_EQ(request(longest["token"]).field_names(), std::vector<std::string>{"notes"});

    auto list = body(http().Get("/update-forms/person/" + person.str() + "/requests"))["requests"];
    ASSERT_EQ(list.size(), 2u);
    // The list has the newest link first, so the one made second leads.
    EXPECT_EQ(list[0]["token"], longest["token"]);
    EXPECT_EQ(list[1]["days_until_expiry"], 30);
    EXPECT_EQ(list[1]["status_label"], "Pending");
    // An unknown person has an empty list here, while the dialog for the same id answers 404.
    EXPECT_EQ(body(http().Get("/update-forms/person/" + unknown + "/requests"))["requests"].size(), 0u);

    // A requester name longer than its column is refused on both databases, and nothing is stored.
    {
        auto s = session();
        // One character too long. It is stored through the settings without complaint and refused
        // when a link would have to copy it.
        models::Setting::set(s, "update_form_requester_name", std::string(101, 'r'));
        s.commit();
    }
    EXPECT_EQ(post_json("/update-forms/generate", {{"person_id", person.str()}})->status, 422);
    // Still the two links made above, so the refused request left no row.
    EXPECT_EQ(body(http().Get("/update-forms/stats"))["total"], 2);
    {
        auto s = session();
        models::Setting::set(s, "update_form_requester_name", std::string("Maja"));
        s.commit();
    }

    auto modal = http().Get("/update-forms/partials/generate-modal/" + person.str());
    ASSERT_EQ(modal->status, 200);
    // The dialog builds its link base from the configured public host, not from the host the owner
    // is using.
    EXPECT_TRUE(contains(modal->body, "data-public-base=\"https://contact.example.com\""));
    EXPECT_TRUE(contains(modal->body, "value=\"7\""));
    EXPECT_TRUE(contains(modal->body, "Asked by Maja."));
    EXPECT_EQ(http().Get("/update-forms/partials/generate-modal/" + unknown)->status, 404);
}

// Opening a link isn't a pure read. The first view marks it as viewed, and an opening after its
// date marks it as expired, so the order of the requests below matters.
TEST_P(UpdateFormRoutes, OpeningTheLinkRecordsItsEffectsInOrder) {
    const auto person = ann();
    {
        auto s = session();
        // Gives the person a work address and a mobile number but no home address, so the form has
        // both filled and empty parts to show.
        models::PersonAddress a;
        a.person_id = person;
        a.address_type = "work";
        a.street = "9 Side Rd";
        a.zip = "0150";
        a.insert(s);
        models::PersonPhone p;
        p.person_id = person;
        p.phone = "+47 400 00 000";
        p.label = core::PhoneLabel::mobile;
        p.insert(s);
        s.commit();
    }
    // The requested names include spouse_name, which isn't in the catalogue. Generating accepts
    // it, and the form then leaves it out. The message contains markup to show that it is escaped.
    auto made = generate(
        person,
        {{"fields_requested", {"work_address", "home_address", "mobile_phone", "notes", "spouse_name", "first_name"}},
         {"custom_message", "Hi <b>Ann</b>"},
         {"expires_in_days", 2}});
    const std::string token = made["token"];

    auto unknown = http().Get("/update/not-a-real-token");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_TRUE(contains(unknown->body, "data-reason=\"not_found\""));

    auto form = http().Get("/update/" + token);
    ASSERT_EQ(form->status, 200);
    // The page holds personal data filled in from the record, so it must not be kept by browsers
    // or caches on the way.
    EXPECT_EQ(form->get_header_value("Cache-Control"), "no-store");
    // The stored zip appears under the form's name postal_code. It is text throughout, which keeps
    // the leading zero of 0150.
    EXPECT_TRUE(contains(form->body, "name=\"work_address_postal_code\" value=\"0150\""));
    // A requested address with no stored row still gets its inputs, left blank.
    EXPECT_TRUE(contains(form->body, "name=\"home_address_street\" value=\"\""));
    EXPECT_TRUE(contains(form->body, "name=\"mobile_phone\" value=\"+47 400 00 000\""));
    EXPECT_TRUE(contains(form->body, "name=\"notes\""));
    EXPECT_FALSE(contains(form->body, "spouse_name"));
    EXPECT_TRUE(contains(form->body, "Hi &lt;b&gt;Ann&lt;/b&gt;"));
    const auto viewed = request(token);
    EXPECT_EQ(viewed.status, core::UpdateRequestStatus::viewed);
    clock->advance(std::chrono::hours(1));
    EXPECT_EQ(http().Get("/update/" + token)->status, 200);
    // An hour later the link is opened again, and the time of the first view must stay as it was.
    EXPECT_EQ(request(token).viewed_at, viewed.viewed_at);

    // Exactly at its date the link still opens; a second later it has expired.
    clock->set(*core::parse_utc("2025-06-03T12:00:00Z"));
    // A lifetime of 2 days from noon on 1 June ends at noon on 3 June, and the end itself still
    // counts as valid.
    EXPECT_EQ(http().Get("/update/" + token)->status, 200);
    clock->advance(std::chrono::seconds(1));
    auto gone = http().Get("/update/" + token);
    EXPECT_EQ(gone->status, 410);
    EXPECT_TRUE(contains(gone->body, "data-reason=\"expired\""));
    // The stored row changes along with the 410 page, and the owner's statistics count it.
    EXPECT_EQ(request(token).status, core::UpdateRequestStatus::expired);
    EXPECT_EQ(body(http().Get("/update-forms/stats"))["expired"], 1);
    // Submitting applies the same checks as opening: 410 for an expired link and 404 for an
    // unknown token.
    EXPECT_EQ(post_form("/update/" + token + "/submit", "first_name=Anna")->status, 410);
    EXPECT_EQ(post_form("/update/nope/submit", "first_name=Anna")->status, 404);
}

// Sends a value for all 18 catalogue fields and follows them through submission, merge and
// history. 16 of them are changes to the person; company and notes are not.
TEST_P(UpdateFormRoutes, EveryCatalogueFieldMergedIsWrittenWithItsHistory) {
    const auto person = ann();
    {
        auto s = session();
        // Existing e-mail and work phone rows, so that the merge has to deal with stored rows and
        // not just add new ones.
        qv::testing::make_person_email(s, person, "ann@old.com", true);
        models::PersonPhone p;
        p.person_id = person;
        p.phone = "+1 555 0100";
        p.label = core::PhoneLabel::work;
        p.insert(s);
        s.commit();
    }
    auto made =
        generate(person, {{"template_type", "custom"}, {"fields_requested", services::get_all_available_fields()}});
    const std::string token = made["token"];
    // The body is form-encoded: %40 is @, %2B is a plus sign, and a bare + is a space. Addresses
    // arrive as separate parts. The last two names belong to no field and must be dropped.
    const std::string form =
        "first_name=Anna&last_name=Berg&nickname=Annie&title=Director&email=anna%40new.com&phone=%2B1+555+0111"
        "&mobile_phone=%2B1+555+0122&work_phone=%2B1+555+0133&linkedin=https%3A%2F%2Flinkedin.com%2Fin%2Fanna"
        "&twitter=%40anna&website=https%3A%2F%2Fanna.example&home_address_street=1+Main+St&home_address_city=Oslo"
        "&home_address_state=&home_address_postal_code=0150&home_address_country=Norway"
        "&work_address_street=2+Work+Rd&mailing_address_city=Bergen&company=Acme&birthday=1990-04-02"
        "&location=Oslo&notes=Thanks&favourite_colour=red&home_address_planet=Mars";
    auto done = post_form("/update/" + token + "/submit", form, {{"User-Agent", "TestBrowser/1"}});
    ASSERT_EQ(done->status, 200) << done->body;
    // 18 fields less company and notes.
    EXPECT_TRUE(contains(done->body, "16 changes"));
    auto sub = latest_submission();
    EXPECT_EQ(sub.user_agent, "TestBrowser/1");
    EXPECT_TRUE(sub.ip_address.has_value());
    EXPECT_FALSE(sub.submitted_data.contains("favourite_colour"));
    // The five parts are street, city, state, postal code and country. The empty state is kept as
    // a part, and home_address_planet is not.
    EXPECT_EQ(sub.submitted_data["home_address"].size(), 5u);
    EXPECT_EQ(request(token).status, core::UpdateRequestStatus::completed);
    EXPECT_EQ(body(http().Get("/update-forms/pending-count"))["count"], 1);

    auto detail_page = http().Get("/update-forms/review/" + sub.id.str());
    ASSERT_EQ(detail_page->status, 200);
    // The blank state is left out of the joined address, so no empty piece stands between the city
    // and the postal code.
    EXPECT_TRUE(contains(detail_page->body, "1 Main St, Oslo, 0150, Norway"));

    auto merged = post_json("/update-forms/review/" + sub.id.str() + "/merge", json::object());
    EXPECT_EQ(body(merged), (json{{"success", true}, {"message", "All changes merged"}}));

    auto s = session();
    // The e-mail, phone and address rows are loaded only on request, so the checks on them below
    // need these flags.
    models::Collections with;
    with.emails = with.phones = with.addresses = true;
    const auto p = *models::Person::find(s, person, with);
    EXPECT_EQ(p.first_name, "Anna");
    EXPECT_EQ(p.last_name, "Berg");
    // The form sends no full name; it is rebuilt from the new first and last names.
    EXPECT_EQ(p.full_name, "Anna Berg");
    EXPECT_EQ(p.nickname, "Annie");
    EXPECT_EQ(p.title, "Director");
    // The first address in the text is replaced, and the second, which the form never mentioned,
    // stays.
    EXPECT_EQ(p.email, "anna@new.com, ann@home.com");
    EXPECT_EQ(p.primary_email(), "anna@new.com");
    EXPECT_EQ(p.emails.size(), 2u);
    EXPECT_EQ(p.phone, "+1 555 0111");
    EXPECT_EQ(p.linkedin, "https://linkedin.com/in/anna");
    EXPECT_EQ(p.twitter, "@anna");
    EXPECT_EQ(p.website, "https://anna.example");
    EXPECT_EQ(p.location, "Oslo");
    EXPECT_EQ(p.birthday, db::parse_date("1990-04-02"));
    // Keyed by label so that the comparison doesn't depend on the order of the rows. The work
    // number that existed before now has the submitted value.
    std::map<std::string, std::string> phones;
    for (const auto& ph : p.phones) phones[ph.label->str()] = ph.phone;
    EXPECT_EQ(phones, (std::map<std::string, std::string>{{"mobile", "+1 555 0122"}, {"work", "+1 555 0133"}}));
    // The work and mailing addresses were submitted with a single part each, and that part alone
    // makes up the whole address.
    std::map<std::string, std::string> addresses;
    for (const auto& a : p.addresses) addresses[a.address_type] = a.full_address();
    EXPECT_EQ(addresses, (std::map<std::string, std::string>{
                             {"home", "1 Main St, Oslo, 0150, Norway"}, {"work", "2 Work Rd"}, {"mailing", "Bergen"}}));

    const auto history = s.query(
        std::string(models::FieldChangeHistory::select_sql) + " WHERE t.entity_id = ? ORDER BY t.created_at", {person});
    ASSERT_EQ(history.size(), 16u);
    // 16 rows with 16 different names mean that each changed field has exactly one row.
    std::set<std::string> names;
    for (const auto& row : history) {
        const auto h = models::FieldChangeHistory::from_row(row);
        names.insert(h.field_name);
        EXPECT_EQ(h.source_type, core::DataSourceType::update_form);
        EXPECT_EQ(h.changed_by_label(), "Contact (self-reported)");
        // The link's token is the reference, so a change can be traced back to the link it came
        // through.
        EXPECT_EQ(h.source_reference, token);
    }
    EXPECT_EQ(names.size(), 16u);
    EXPECT_FALSE(names.count("company"));
    EXPECT_FALSE(names.count("notes"));
    auto timeline = http().Get("/update-forms/partials/history-timeline/" + person.str() + "?limit=5");
    // The limit cuts the rows that are shown, not the total that is stated.
    EXPECT_TRUE(contains(timeline->body, "16 changes in all"));
    EXPECT_EQ(http().Get("/update-forms/partials/history-timeline/" + person.str() + "?limit=0")->status, 422);
    EXPECT_EQ(body(http().Get("/update-forms/history/person/" + person.str()))["history"].size(), 16u);
    // An entity type that isn't supported is a 400. The limit is checked as input and gives 422 at
    // 0 and at 201.
    EXPECT_EQ(http().Get("/update-forms/history/task/" + person.str())->status, 400);
    EXPECT_EQ(http().Get("/update-forms/history/person/" + person.str() + "?limit=201")->status, 422);
}

// Five submissions through one link, each reviewed in a different way. Taken together they may
// change the e-mail and nickname but never the title, which is checked at the end.
TEST_P(UpdateFormRoutes, ReviewActionsAndTheirStates) {
    const auto person = ann();
    const std::string token = generate(person)["token"];
    // The same link is used each time, so a completed link must go on accepting submissions.
    auto submit = [&](const std::string& form) {
        EXPECT_EQ(post_form("/update/" + token + "/submit", form)->status, 200);
        return latest_submission();
    };
    const std::string unknown = db::Uuid::new_v4().str();
    for (const char* action : {"merge", "merge-selected", "reject"}) {
        auto r = post_json("/update-forms/review/" + unknown + "/" + action, {{"fields", json::array()}});
        EXPECT_EQ(r->status, 404) << action;
        EXPECT_EQ(detail(r), "Submission not found");
    }
    EXPECT_EQ(http().Get("/update-forms/review/" + unknown)->status, 404);

    // Only the e-mail of two changes: partial, one field written.
    auto first = submit("email=ann%40new.com&title=Director");
    // Title was submitted but not selected, and location was selected but not submitted. Neither
    // is written, which leaves the e-mail as the single merged field.
    auto partial = post_json("/update-forms/review/" + first.id.str() + "/merge-selected",
                             {{"fields", {"email", "location"}}, {"notes", "title later"}});
    EXPECT_EQ(body(partial), (json{{"success", true}, {"message", "Merged 1 fields"}}));
    auto again = post_json("/update-forms/review/" + first.id.str() + "/merge", json::object());
    // A submission can be reviewed once. Merging or rejecting it later reports failure in the body
    // and changes nothing.
    EXPECT_EQ(body(again), (json{{"success", false}, {"message", "Submission already reviewed"}}));
    EXPECT_EQ(body(post_json("/update-forms/review/" + first.id.str() + "/reject", json::object()))["success"], false);
    {
        auto s = session();
        const auto reviewed = *models::ContactUpdateSubmission::find(s, first.id);
        EXPECT_EQ(reviewed.review_action, "partial");
        // This records the selection as it was sent, so it holds location although nothing was
        // written for it. It isn't a list of the fields that changed.
        EXPECT_EQ(reviewed.fields_merged->dump(), R"(["email","location"])");
        EXPECT_EQ(reviewed.merge_notes, "title later");
        EXPECT_EQ(models::Person::find(s, person)->title, "Analyst");
    }

    // An empty list reviews the submission without touching the person.
    auto second = submit("title=Director");
    EXPECT_EQ(body(post_json("/update-forms/review/" + second.id.str() + "/merge-selected",
                             {{"fields", json::array()}}))["message"],
              "Merged 0 fields");

    // A birthday that is no date is not counted as written.
    auto third = submit("birthday=1990-02-30&nickname=Annie");
    // 30 February has the shape of a date but doesn't exist. It is skipped without failing the
    // merge, and the nickname beside it is still written.
    EXPECT_EQ(body(post_json("/update-forms/review/" + third.id.str() + "/merge-selected",
                             {{"fields", {"birthday", "nickname"}}}))["message"],
              "Merged 1 fields");

    // A rejection with and without a body.
    auto fourth = submit("title=CEO");
    // The empty body must count as no notes and not as invalid JSON.
    EXPECT_EQ(body(http().Post("/update-forms/review/" + fourth.id.str() + "/reject", "", "application/json")),
              (json{{"success", true}, {"message", "Submission rejected"}}));
    auto fifth = submit("title=<script>alert(1)</script>");
    auto page = http().Get("/update-forms/review/" + fifth.id.str());
    // The submitted text comes from outside and is shown on the owner's page, so it must appear
    // there escaped and not as markup.
    EXPECT_FALSE(contains(page->body, "<script>alert(1)</script>"));
    EXPECT_TRUE(contains(page->body, "&lt;script&gt;"));
    EXPECT_EQ(body(post_json("/update-forms/review/" + fifth.id.str() + "/reject", {{"notes", "no"}}))["success"],
              true);
    auto s = session();
    const auto rejected = *models::ContactUpdateSubmission::find(s, fourth.id);
    EXPECT_EQ(rejected.review_action, "rejected");
    // A rejection stores an empty list and not a missing value.
    EXPECT_EQ(rejected.fields_merged->dump(), "[]");
    // Four of the five submissions asked for a new title, and it was unselected, covered by an
    // empty list, or rejected twice.
    EXPECT_EQ(models::Person::find(s, person)->title, "Analyst");
    // A partial merge and an empty one count as reviewed just like a rejection, so none of the
    // five is left pending.
    EXPECT_EQ(body(http().Get("/update-forms/pending-count"))["count"], 0);
    for (const char* page_path : {"/update-forms", "/update-forms/", "/update-forms/review"})
        EXPECT_EQ(http().Get(page_path)->status, 200) << page_path;
}

// Values that are too long are cut to their field's length and stored, while a body that is too
// large is refused as a whole.
TEST_P(UpdateFormRoutes, PublicInputIsBounded) {
    const auto person = ann();
    const std::string token = generate(person)["token"];
    const std::string long_name(400, 'a');
    // first_name is sent twice. The short second value wins, and the 400 characters of the first
    // leave no trace.
    auto r = post_form("/update/" + token + "/submit",
                       "first_name=" + long_name + "&first_name=Anna&last_name=" + long_name +
                           "&home_address_street=" + std::string(300, 's') + "&work_address=flat&junk=1");
    ASSERT_EQ(r->status, 200);
    const auto sub = latest_submission();
    EXPECT_EQ(sub.submitted_data["first_name"], "Anna");  // the last value of a repeated name counts
    // Cut from 400 to 150 characters. The street below goes from 300 to 255.
    EXPECT_EQ(sub.submitted_data["last_name"].get<std::string>().size(), 150u);
    EXPECT_EQ(sub.submitted_data["home_address"]["street"].get<std::string>().size(), 255u);
    // An address is read from its parts, so a plain value under the field's own name is ignored.
    EXPECT_FALSE(sub.submitted_data.contains("work_address"));
    EXPECT_FALSE(sub.submitted_data.contains("junk"));
    // 70 KiB plus the field name, far above the 2000 characters that notes may hold. The size of
    // the body decides before any cutting to length.
    auto huge = post_form("/update/" + token + "/submit", "notes=" + std::string(70 * 1024, 'x'));
    EXPECT_EQ(huge->status, 413);
}

// The same server answers differently by Host header: under the public name the form is reachable,
// and the owner's pages answer 403 even though they exist.
TEST_P(UpdateFormRoutes, ThePublicHostReachesOnlyThePublicForm) {
    const auto person = ann();
    const std::string token = generate(person)["token"];
    // Only the header changes. The connection still goes to the local test server.
    const httplib::Headers public_host = {{"Host", kPublicHost}};
    // The path with dot segments begins like a form link but would lead to the people page once
    // resolved, so it must be refused.
    struct Case {
        std::string method, path;
        int status;
    } cases[] = {
        {"GET", "/update/" + token, 200},
        {"GET", "/people", 403},
        {"GET", "/update-forms", 403},
        {"GET", "/update-forms/stats", 403},
        {"POST", "/update-forms/generate", 403},
        {"GET", "/update/" + token + "/../../people", 403},
        {"GET", "/static/uploads/profile_pictures/x.png", 403},
        {"GET", "/", 403},
    };
    for (const auto& c : cases) {
        auto res = qv::testing::send_request(http(), c.method, c.path, "", "", public_host);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    }
    // The form's own page is the origin a browser would send, and it has to match the public host.
    auto submitted = post_form("/update/" + token + "/submit", "first_name=Anna",
                               {{"Host", kPublicHost}, {"Origin", std::string("https://") + kPublicHost}});
    EXPECT_EQ(submitted->status, 200);
    // The host and token are as valid as before, so the refusal rests on the origin alone.
    auto foreign = post_form("/update/" + token + "/submit", "first_name=Anna",
                             {{"Host", kPublicHost}, {"Origin", "https://evil.example"}});
    EXPECT_EQ(foreign->status, 403);
    // The owner's own host is unchanged.
    EXPECT_EQ(http().Get("/people")->status, 200);
    // A host that is neither the owner's nor the public one gets 400, unlike the 403 for a closed
    // path on the public host.
    EXPECT_EQ(qv::testing::send_request(http(), "GET", "/people", "", "", {{"Host", "other.example"}})->status, 400);
}

// Checks the path rule on its own, without a server, so that paths a client might tidy up before
// sending are tested exactly as written.
TEST(PublicPaths, OnlyTheFormAndStaticFiles) {
    // A form path is one non-empty token, optionally followed by submit and nothing else. Static
    // files are allowed except uploads, and a dot segment is refused even where, as in the last
    // static path, it would lead to an allowed file.
    struct Case {
        const char* path;
        bool allowed;
    } cases[] = {
        {"/update/abc", true},
        {"/update/abc/submit", true},
        {"/static/css/app.css", true},
        {"/update/abc/other", false},
        {"/update", false},
        {"/update/", false},
        {"/update//submit", false},
        {"/update/../people", false},
        {"/static/uploads/a.png", false},
        {"/static/../update/x", false},
        {"/people", false},
        {"/update-forms/stats", false},
        {"/static/./css/app.css", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(web::is_public_path(c.path), c.allowed) << c.path;
}

}  // namespace
