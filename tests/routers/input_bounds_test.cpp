// Input beyond what a column holds answers 422 (text wider than its column, a
// date with year 0) or as the missing row (an integer id beyond the key's
// type), the same on both databases, and stores nothing.
#include <gtest/gtest.h>

#include "models/person.hpp"
#include "routers/lookups.hpp"
#include "routers/person_detail.hpp"
#include "routers/persons.hpp"
#include "support/test_env.hpp"
#include "web/http.hpp"

using namespace qv;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kForm = "application/x-www-form-urlencoded";

// Repeats a whole string rather than a char, so a multi-byte letter counts as one character:
// repeat("é", 300) is 300 characters in 600 bytes.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Joins the pairs in the order given and encodes both sides, so {"full_name", "Bo"}, {"notes",
// "a&b"} becomes full_name=Bo&notes=a%26b. An empty list gives an empty body.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + web::url_encode(k) + "=" + web::url_encode(v);
    return out;
}

// The fields a 422 answer names, as "field:type".
std::vector<std::string> refused(const httplib::Result& res) {
    std::vector<std::string> out;
    // A failed request or another status gives an empty list, so a test that expects named fields
    // still fails. The names keep the order of the answer, and the tests compare that order as
    // well.
    if (!res || res->status != 422) return out;
    auto body = Json::parse(res->body);
    for (const auto& e : body["detail"])
        out.push_back(e["loc"].back().get<std::string>() + ":" + e["type"].get<std::string>());
    return out;
}

// Each test gets its own server with the person and lookup routers. Requests go through http(),
// while the checks read the database directly through db::get_db().
class InputBounds : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // server would be started for a skipped test.
        if (IsSkipped()) return;
        server = qv::testing::serve_program(*database, {routers::persons_router(), routers::person_detail_router(),
                                                        routers::lookups_router(), routers::lookups_admin_router()});
    }
    // Also runs after a skipped SetUp, where server is still empty and the reset does nothing.
    void TearDown() override { server.reset(); }
    httplib::Client& http() { return server->client(); }
    long long persons() {
        auto s = db::get_db();
        return s.scalar<long long>("SELECT COUNT(*) FROM persons");
    }
    std::unique_ptr<qv::testing::TestServer> server;
};
QV_BOTH_DATABASES(InputBounds);

TEST_P(InputBounds, PersonFormsRefuseWhatTheColumnsCannotHold) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> fields;
        std::vector<std::string> errors;  // empty: stored
    };
    // The widths are tried at their edges: 300 characters of full_name pass and 301 do not, while
    // 151 of first_name and 101 of phone are refused. The two-byte letter shows that characters
    // are counted, not bytes. 2023 is no leap year, so its 29 February is refused with the same
    // error as year 0.
    const std::vector<Case> cases = {
        {"300 characters of two bytes each fit", {{"full_name", repeat("é", 300)}}, {}},
        {"301 characters do not", {{"full_name", repeat("é", 301)}}, {"full_name:string_too_long"}},
        {"every too wide field is named",
         {{"full_name", "Ann"}, {"first_name", repeat("a", 151)}, {"phone", repeat("1", 101)}},
         {"first_name:string_too_long", "phone:string_too_long"}},
        {"unbounded text takes any length", {{"full_name", "Ann"}, {"notes", repeat("notes", 1000)}}, {}},
        {"year 0 is no date",
         {{"full_name", "Ann"}, {"birthday", "0000-06-01"}},
         {"birthday:date_from_datetime_parsing"}},
        {"a day that does not exist",
         {{"full_name", "Ann"}, {"birthday", "2023-02-29"}},
         {"birthday:date_from_datetime_parsing"}},
        {"no full name", {{"first_name", "Ann"}}, {"full_name:missing"}},
    };
    // Running total of accepted forms. Comparing it after each case shows that a refused form
    // stored nothing and an accepted one exactly one person.
    long long stored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = http().Post("/people", form(c.fields), kForm);
        ASSERT_TRUE(res);
        if (c.errors.empty()) {
            // Success is a redirect, which the client does not follow by default, so the 303
            // itself is visible here.
            EXPECT_EQ(res->status, 303) << res->body;
            ++stored;
        } else {
            EXPECT_EQ(res->status, 422) << res->body;
            EXPECT_EQ(refused(res), c.errors);
        }
        EXPECT_EQ(persons(), stored);
    }

    // The edit form, the same rules; the refused edit changes nothing.
    models::Person p;
    {
        auto s = db::get_db();
        p.full_name = "Bo";
        p.first_name = "Bo";
        p.insert(s);
        // The row must be committed and the session closed before the PUT, which reads it through
        // another session.
        s.commit();
    }
    auto res =
        http().Put("/people/" + p.id.str(),
                   form({{"full_name", "Bo"}, {"last_name", repeat("x", 151)}, {"birthday", "0000-01-01"}}), kForm);
    ASSERT_TRUE(res);
    EXPECT_EQ(refused(res),
              (std::vector<std::string>{"last_name:string_too_long", "birthday:date_from_datetime_parsing"}));
    auto s = db::get_db();
    // The refused form left first_name out, and the stored value is still there: none of the edit
    // was applied.
    EXPECT_EQ(models::Person::find(s, p.id)->first_name, std::optional<std::string>("Bo"));
}

// 250 letters plus the 12 characters of "@example.com" make an address of 262 characters.
TEST_P(InputBounds, AnAddressWiderThanItsColumnIsRefused) {
    models::Person p;
    {
        auto s = db::get_db();
        p.full_name = "Cy";
        p.insert(s);
        s.commit();
    }
    auto res =
        http().Post("/people/" + p.id.str() + "/emails", form({{"email", repeat("a", 250) + "@example.com"}}), kForm);
    ASSERT_TRUE(res);
    EXPECT_EQ(refused(res), (std::vector<std::string>{"email:string_too_long"})) << res->body;
    auto s = db::get_db();
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM person_emails"), 0);
}

TEST_P(InputBounds, IntegerIdsBeyondTheKeyTypeNameNoRow) {
    // 2^31 and 2^63 - 1 are integers, but no INTEGER key holds them.
    for (const char* id : {"2147483648", "9223372036854775807", "-2147483649"}) {
        SCOPED_TRACE(id);
        for (const std::string path : {"/api/lookups/categories/", "/api/lookups/types/"}) {
            auto res = http().Get(path + id);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 404) << res->body;
        }
        auto types = http().Get(std::string("/api/lookups/types?category_id=") + id);
        ASSERT_TRUE(types);
        EXPECT_EQ(types->status, 200);
        // As a filter the same id matches nothing, which is an empty list with status 200 and not
        // a 404.
        EXPECT_EQ(types->body, "[]");
        for (const std::string path :
             {"/api/lookups/admin/categories/", "/api/lookups/admin/types/", "/api/lookups/admin/options/"}) {
            auto res = http().Delete(path + id);
            ASSERT_TRUE(res);
            // Only a server error is ruled out; which refusal the admin routes choose is left
            // open.
            EXPECT_LT(res->status, 500) << path << " " << res->body;
        }
    }
    // A body id beyond the type: the category of a new type is simply not there.
    auto res = http().Post("/api/lookups/admin/types",
                           form({{"category_id", "99999999999"}, {"code", "x"}, {"name", "X"}}), kForm);
    ASSERT_TRUE(res);
    EXPECT_LT(res->status, 500) << res->body;
    auto s = db::get_db();
    // Whatever status came back, no type may have been stored under a category that does not
    // exist.
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM organization_types"), 0);
}

}  // namespace
