/*
 * Runs the update form service against a real schema: how posted answers are compared with a
 * stored person, what a new request gets by default, when a request expires, and how a reviewed
 * submission is labelled. The tests share one fixture, whose session holds the rows and whose fake
 * clock decides what counts as expired. Each call to svc() builds a new service, so whatever
 * carries over from one call to the next lives in that session or clock. Most cases sit in tables
 * that are looped over.
 */
#include <gtest/gtest.h>

#include "models/setting.hpp"
#include "services/update_form_service.hpp"
#include "services/update_form_templates.hpp"
#include "support/builders.hpp"
#include "support/test_env.hpp"

using namespace qv;
using qv::testing::make_person;
using Json = db::Json;

namespace {

class UpdateFormServiceTest : public qv::testing::SchemaSession {
protected:
    // Time stands still until a test advances it, so expiry can be checked to the second.
    core::FakeClock clock{*core::parse_utc("2025-06-01T12:00:00Z")};
    services::UpdateFormService svc() { return services::UpdateFormService(*s, clock); }

    // Dereferences the result unchecked, so the id must belong to a person already stored.
    models::Person load(const db::Uuid& id) { return *svc().load_person(id); }

    // A part left as nullopt is passed on as missing, not as empty text; the comparison cases rely
    // on that difference.
    void add_address(const db::Uuid& person, const std::string& type, std::optional<std::string> street,
                     std::optional<std::string> city, std::optional<std::string> zip = std::nullopt) {
        models::PersonAddress a;
        a.person_id = person;
        a.address_type = type;
        a.street = std::move(street);
        a.city = std::move(city);
        a.zip = std::move(zip);
        a.insert(*s);
        s->commit();
    }
    void add_phone(const db::Uuid& person, const std::string& number, core::PhoneLabel label) {
        models::PersonPhone p;
        p.person_id = person;
        p.phone = number;
        p.label = label;
        p.insert(*s);
        s->commit();
    }
};

// Only fields that differ appear in the result, each as a pair of old and new, where null stands
// for a missing or cleared value. Every case compares against the same stored person, so the rows
// do not depend on each other.
TEST_P(UpdateFormServiceTest, DetectChangesCases) {
    const auto ann = make_person(*s, "Ann Lee", [](models::Person& p) {
        p.first_name = "Ann";
        p.last_name = "Lee";
        p.nickname = "Annie";
        // Two addresses in one text: the e-mail case expects the whole text back as the old value,
        // not just the first address.
        p.email = "ann@old.com, ann@home.com";
        p.title = "";
        p.birthday = *db::parse_date("1990-04-02");
    });
    add_address(ann, "home", "1 Main St", std::nullopt, "12345");
    add_phone(ann, "+1 555 0100", core::PhoneLabel::mobile);
    const auto person = load(ann);
    const Json empty_address = {{"street", ""}, {"city", ""}, {"state", ""}, {"postal_code", ""}, {"country", ""}};
    // The stored address has no city, and the helper never sets state or country. Posting "" for
    // those three must still count as unchanged.
    const Json same_home = {
        {"street", "1 Main St"}, {"city", ""}, {"state", ""}, {"postal_code", "12345"}, {"country", ""}};
    // Carries two of the five address parts. The expected new value is this same object, so the
    // missing parts must not be filled in.
    const Json new_work = {{"street", "9 Side Rd"}, {"city", "Oslo"}};
    struct Case {
        const char* what;
        Json answer;
        Json expected;
    } cases[] = {
        {"unchanged names give nothing", {{"first_name", "Ann"}, {"last_name", "Lee"}}, Json::object()},
        {"stored null or empty and a posted empty text are alike", {{"title", ""}, {"location", ""}}, Json::object()},
        {"a cleared nickname", {{"nickname", ""}}, {{"nickname", {{"old", "Annie"}, {"new", nullptr}}}}},
        {"the old e-mail is the whole stored text",
         {{"email", "ann@new.com"}},
         {{"email", {{"old", "ann@old.com, ann@home.com"}, {"new", "ann@new.com"}}}}},
        {"the same birthday", {{"birthday", "1990-04-02"}}, Json::object()},
        {"a day that does not exist stays as posted",
         {{"birthday", "1990-02-30"}},
         {{"birthday", {{"old", "1990-04-02"}, {"new", "1990-02-30"}}}}},
        {"a cleared birthday", {{"birthday", ""}}, {{"birthday", {{"old", "1990-04-02"}, {"new", nullptr}}}}},
        {"an unchanged address with empty parts", {{"home_address", same_home}}, Json::object()},
        {"an all-empty address is not compared", {{"work_address", empty_address}}, Json::object()},
        {"a new address has no old value",
         {{"work_address", new_work}},
         {{"work_address", {{"old", nullptr}, {"new", new_work}}}}},
        {"the same mobile number", {{"mobile_phone", "+1 555 0100"}}, Json::object()},
        {"a new work number",
         {{"work_phone", "+1 555 0199"}},
         {{"work_phone", {{"old", nullptr}, {"new", "+1 555 0199"}}}}},
        {"an empty phone answer is not compared", {{"mobile_phone", ""}}, Json::object()},
        {"company, notes and unknown keys are not compared",
         {{"company", "Acme"}, {"notes", "hi"}, {"favourite_colour", "red"}},
         Json::object()},
    };
    for (const auto& c : cases) EXPECT_EQ(svc().detect_changes(person, c.answer), c.expected) << c.what;
}

TEST_P(UpdateFormServiceTest, CreateRequestDefaults) {
    const auto ann = make_person(*s, "Ann Lee");
    auto pro = svc().create_request(ann, "professional");
    EXPECT_EQ(pro.field_names(), services::get_fields_for_template("professional"));
    EXPECT_EQ(pro.custom_message, services::get_template("professional")->default_message);
    // The token has a fixed length and uses only letters, digits, "-" and "_", so it can stand in
    // a URL without escaping.
    EXPECT_EQ(pro.token.size(), 43u);
    EXPECT_EQ(pro.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // No lifetime has been stored yet, so this is the built-in default.
    EXPECT_EQ(pro.days_until_expiry(clock), 30);
    // An unknown template name is accepted: the request is created with no fields and no message
    // instead of throwing.
    auto own = svc().create_request(ann, "my_own_form");
    EXPECT_TRUE(own.field_names().empty());
    EXPECT_FALSE(own.custom_message);
    EXPECT_NE(own.token, pro.token);
    EXPECT_EQ(std::string(own.requester_name), std::string(models::DEFAULT_REQUESTER_NAME));

    // The stored preferences: a lifetime that is no whole number falls back to 30.
    struct Case {
        const char* stored;
        long long days;
    } cases[] = {{"14", 14}, {" +7 ", 7}, {"14.5", 30}, {"soon", 30}, {"", 30}, {"0", 0}};
    // Spaces and a plus sign are tolerated, so " +7 " gives 7. "14.5" is rejected as a whole
    // rather than cut to 14, while "0" is a valid number and is kept.
    for (const auto& c : cases) {
        models::Setting::set(*s, "update_form_expiry_days", std::string(c.stored));
        EXPECT_EQ(svc().get_default_expiry_days(), c.days) << c.stored;
    }
    svc().set_requester_name("Maja");
    EXPECT_EQ(svc().create_request(ann).requester_name, "Maja");
    // A request needs an existing person; a fresh id matches none.
    EXPECT_THROW(svc().create_request(db::Uuid::new_v4()), core::Error);
}

TEST_P(UpdateFormServiceTest, ExpiryAtTheBoundaryAndStatistics) {
    const auto ann = make_person(*s, "Ann Lee");
    // The last argument is the lifetime in days: created on 1 June at 12:00:00, the request
    // expires on 2 June at 12:00:00.
    const auto r = svc().create_request(ann, "contact_update", std::nullopt, std::nullopt, 1);
    s->commit();
    clock.advance(std::chrono::hours(24));  // exactly at expires_at: still open
    EXPECT_EQ(svc().mark_viewed(r.token).status, core::UpdateRequestStatus::viewed);
    clock.advance(std::chrono::seconds(1));
    EXPECT_THROW(svc().mark_viewed(r.token), services::RequestExpiredError);
    // The refused view also changed the stored row, from viewed to expired. It is read again by id
    // because r is a copy from before.
    EXPECT_EQ(models::ContactUpdateRequest::find(*s, r.id)->status, core::UpdateRequestStatus::expired);
    EXPECT_THROW(svc().submit_form(r.token, Json::object()), services::RequestExpiredError);
    EXPECT_THROW(svc().mark_viewed("no-such-token"), services::RequestNotFoundError);

    const auto open = svc().create_request(ann);
    const auto stats = svc().get_request_stats();
    // Compared as text, so the order of the keys matters as well as the counts.
    EXPECT_EQ(stats.dump(), R"({"pending":1,"viewed":0,"completed":0,"expired":1,"total":2,"pending_submissions":0})");
    // By default one of the two requests is left out; passing true returns both.
    EXPECT_EQ(svc().get_requests_for_person(ann).size(), 1u);
    EXPECT_EQ(svc().get_requests_for_person(ann, true).size(), 2u);
    (void)open;
}

// Without a field list everything counts as merged. With one, the names must match the detected
// fields exactly, in whatever order: leaving out first_name or adding title both give "partial".
TEST_P(UpdateFormServiceTest, MarkMergedStates) {
    models::ContactUpdateSubmission sub;
    sub.changes_detected =
        Json{{"first_name", {{"old", "A"}, {"new", "B"}}}, {"email", {{"old", nullptr}, {"new", "x"}}}};
    struct Case {
        std::optional<std::vector<std::string>> fields;
        const char* action;
    } cases[] = {{std::nullopt, "merged"},
                 {std::vector<std::string>{"email", "first_name"}, "merged"},
                 {std::vector<std::string>{"email"}, "partial"},
                 {std::vector<std::string>{}, "partial"},
                 {std::vector<std::string>{"email", "first_name", "title"}, "partial"}};
    for (const auto& c : cases) {
        // Each case starts from an unmarked copy, so an earlier result cannot leak into the next.
        auto copy = sub;
        copy.mark_merged(clock, c.fields);
        EXPECT_EQ(copy.review_action, c.action);
        EXPECT_EQ(copy.review_label(), std::string(c.action) == "merged" ? "All Changes Merged" : "Partially Merged");
    }
    // With no detected changes an empty list covers them all, hence "merged", where the same list
    // gave "partial" above.
    models::ContactUpdateSubmission none;
    none.mark_merged(clock, std::vector<std::string>{});
    EXPECT_EQ(none.review_action, "merged");
    // An action outside the known ones must still yield an icon and a label.
    none.review_action = "archived";
    EXPECT_EQ(none.review_icon(), "\u2753");
    EXPECT_EQ(none.review_label(), "Unknown");
    EXPECT_EQ(services::get_field_label("home_address"), "Home Address");
    EXPECT_EQ(services::get_field_label("spouse_name"), "Spouse Name");
}

// The TEST_P bodies above run only through this instantiation.
QV_BOTH_DATABASES(UpdateFormServiceTest);

}  // namespace
