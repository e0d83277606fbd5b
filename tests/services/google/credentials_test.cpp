/*
 * Checks how Google credentials are written to JSON, read back and rebuilt with fallback values,
 * and how one base address yields the addresses of the Google services. The serialised object is
 * compared as text, so the order of its keys counts, while the rebuild runs through a table of
 * stored objects and defaults. The remaining tests pin the scope list and the endpoint paths. The
 * tests share no state and can run in any order.
 */
#include "services/google/credentials.hpp"

#include <gtest/gtest.h>

#include "services/google/endpoints.hpp"

namespace qv::services::google {
namespace {

using nlohmann::json;

TEST(GoogleCredentials, ObjectKeysInOrder) {
    GoogleCredentials c;
    c.token = "at";
    c.token_uri = "https://oauth2.googleapis.com/token";
    c.client_id = "cid";
    c.client_secret = "sec";
    // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC, and 250000 microseconds are a
    // quarter second, hence the ".250000" in the expected text.
    c.expiry = db::Timestamp(std::chrono::seconds(1700000000) + std::chrono::microseconds(250000));
    EXPECT_EQ(c.to_json().dump(),
              R"({"token":"at","refresh_token":null,"token_uri":"https://oauth2.googleapis.com/token",)"
              R"("client_id":"cid","client_secret":"sec","scopes":[],"expiry":"2023-11-14T22:13:20.250000"})");
    // A whole second is written without a fraction, so the text ends at the seconds instead of in
    // ".000000".
    c.expiry = db::Timestamp(std::chrono::seconds(1700000000));
    EXPECT_EQ(c.to_json()["expiry"], "2023-11-14T22:13:20");
    c.expiry.reset();
    EXPECT_TRUE(c.to_json()["expiry"].is_null());
    // stored_expiry reads the text form back to the microsecond; a stored null gives an empty
    // optional, not an error.
    EXPECT_EQ(stored_expiry(json::parse(R"({"expiry":"2023-11-14T22:13:20.250000"})")),
              db::Timestamp(std::chrono::seconds(1700000000) + std::chrono::microseconds(250000)));
    EXPECT_EQ(stored_expiry(json::parse(R"({"expiry":null})")), std::nullopt);
}

TEST(GoogleCredentials, RebuildFallsBackOnlyForAbsentKeys) {
    // With these defaults an absent client_id stays empty, whereas the next set supplies one. The
    // table holds pointers to both objects, so they must outlive the loop.
    const CredentialDefaults feature{"https://fake/token", std::nullopt, std::nullopt};
    const CredentialDefaults oauth{"https://fake/token", "conf-id", "conf-secret"};
    struct Case {
        const char* name;
        const char* object;
        const CredentialDefaults* defaults;
        std::size_t scopes;
        std::optional<std::string> client_id;
        std::string token_uri;
    };
    const Case cases[] = {
        {"no scopes key: all 23", R"({"token":"t"})", &feature, 23, std::nullopt, "https://fake/token"},
        {"empty scopes stay empty", R"({"token":"t","scopes":[]})", &feature, 0, std::nullopt, "https://fake/token"},
        {"stored values kept", R"({"token":"t","client_id":"stored","token_uri":"https://x/token","scopes":["a"]})",
         &feature, 1, "stored", "https://x/token"},
        {"oauth service falls back to the configured client", R"({"token":"t"})", &oauth, 23, "conf-id",
         "https://fake/token"},
        {"null client id falls back too", R"({"client_id":null})", &oauth, 23, "conf-id", "https://fake/token"},
    };
    for (const auto& c : cases) {
        auto got = rebuild_credentials(json::parse(c.object), *c.defaults);
        EXPECT_EQ(got.scopes.size(), c.scopes) << c.name;
        EXPECT_EQ(got.client_id, c.client_id) << c.name;
        EXPECT_EQ(got.token_uri, c.token_uri) << c.name;
        EXPECT_FALSE(got.expiry) << c.name;
    }
    auto kept = rebuild_credentials(json::parse(R"({"token":"t","expiry":"2023-11-14T22:13:20"})"), feature);
    EXPECT_FALSE(kept.expiry);  // the stored expiry is not carried over
    // Valid JSON that is no object is refused, not treated as an object whose keys are all absent.
    EXPECT_THROW(rebuild_credentials(json::array(), feature), std::invalid_argument);
}

TEST(GoogleCredentials, ScopeListIsGooglesOwn) {
    // Fatal on failure, because index 15 below can only be read when the list is long enough.
    ASSERT_EQ(ALL_SCOPES.size(), 23u);
    EXPECT_EQ(ALL_SCOPES.front(), "https://www.googleapis.com/auth/gmail.readonly");
    EXPECT_EQ(ALL_SCOPES[15], "https://www.googleapis.com/auth/userinfo.email");
    EXPECT_EQ(ALL_SCOPES.back(), "https://www.googleapis.com/auth/tasks");
    // Compares addresses, not contents: both names must refer to one and the same list.
    EXPECT_EQ(&GMAIL_SCOPES, &ALL_SCOPES);
}

TEST(GoogleEndpoints, OneBaseForEveryAddress) {
    auto real = GoogleEndpoints::from_base("");
    EXPECT_EQ(GoogleEndpoints::from_base("https://www.googleapis.com/").token, real.token);  // the default setting
    EXPECT_EQ(real.authorization, "https://accounts.google.com/o/oauth2/auth");
    EXPECT_EQ(real.token, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(real.gmail, "https://gmail.googleapis.com/gmail/v1");
    auto fake = GoogleEndpoints::from_base("http://127.0.0.1:5000/");
    // Matched by position with the array below, so a new address needs the same index in both. The
    // base ends in a slash and each path starts with one; the result must hold a single slash.
    const std::string all[] = {fake.authorization, fake.token,    fake.revoke, fake.userinfo,
                               fake.gmail,         fake.calendar, fake.people, fake.tasks};
    const std::string expected[] = {"/o/oauth2/auth", "/token",       "/revoke", "/oauth2/v2/userinfo",
                                    "/gmail/v1",      "/calendar/v3", "/v1",     "/tasks/v1"};
    for (std::size_t i = 0; i < std::size(all); ++i) EXPECT_EQ(all[i], "http://127.0.0.1:5000" + expected[i]);
}

}  // namespace
}  // namespace qv::services::google
