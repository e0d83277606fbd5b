// The organization JSON API over HTTP on both databases: offices,
// relationship status, the interactions of an organization's people, the
// logo, the fixed look-ups; and the name searches of the choosers.
#include <gtest/gtest.h>

#include <set>

#include "routers/organization_site.hpp"

using namespace qv;
using qv::testing::contains;
using qv::testing::Json;

namespace {

// Helpers for reading the API's answers. The tests make their requests over HTTP and look into the
// database where the answer alone would not prove the effect.
class OrganizationApi : public qv::testing::OrganizationSite {
protected:
    std::string api(const models::Organization& o) { return "/api/organizations/" + o.id.str(); }
    Json json_of(const httplib::Result& res) { return Json::parse(res->body); }
    // Returns the member names in the order in which Json holds them. The expected lists are not
    // alphabetical, so the comparisons also pin the order in which the API writes its fields.
    std::vector<std::string> keys(const Json& j) {
        std::vector<std::string> out;
        for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
        return out;
    }
};
QV_BOTH_DATABASES(OrganizationApi);

TEST_P(OrganizationApi, OfficesListHeadquartersFirstAndUpdateAsSent) {
    const auto o = org("Acme");
    EXPECT_EQ(json_of(get(api(o) + "/offices")), Json::array());
    // Zürich is created before Athens, so Athens in second place below shows that the order is not
    // that of creation.
    const auto zurich = office(o.id, "Zürich"), athens = office(o.id, "Athens"), hq = office(o.id, "Oslo", true);
    auto list = json_of(get(api(o) + "/offices"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], hq);
    EXPECT_EQ(list[1]["id"], athens);
    EXPECT_EQ(keys(list[0]),
              (std::vector<std::string>{"office_type", "city", "state", "country", "address", "is_headquarters", "id",
                                        "organization_id", "created_at", "updated_at", "display_location"}));

    // A new headquarters takes the flag from the old one in the same commit.
    auto res = put_json(api(o) + "/offices/" + zurich, {{"is_headquarters", true}, {"country", "Switzerland"}});
    ASSERT_EQ(res->status, 200);
    // Built from the city stored earlier and the country just sent, so a partial update also keeps
    // what it leaves out.
    EXPECT_EQ(json_of(res)["display_location"], "Zürich, Switzerland");
    // Acme is the only organization so far, so a count of one over the whole table means that Oslo
    // has lost the flag.
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_offices WHERE is_headquarters"), 1);
    EXPECT_EQ(json_of(get(api(o) + "/offices"))[0]["id"], zurich);

    // An explicit null clears the city, whereas a key that is left out changes nothing, as the
    // empty object below shows.
    ASSERT_EQ(put_json(api(o) + "/offices/" + zurich, {{"city", nullptr}})->status, 200);
    EXPECT_EQ(json_of(get(api(o) + "/offices"))[0]["city"], nullptr);
    auto unchanged = put_json(api(o) + "/offices/" + zurich, Json::object());
    EXPECT_EQ(json_of(unchanged)["country"], "Switzerland");

    struct Case {
        Json body;
        int status;
    } refused[] = {{{{"office_type", "castle"}}, 422},
                   {{{"office_type", nullptr}}, 422},  // a NOT NULL column
                   {{{"is_headquarters", nullptr}}, 422},
                   {{{"city", std::string(101, 'c')}}, 422},
                   {{{"is_headquarters", "perhaps"}}, 422}};
    // All of these go to Athens, which is not the headquarters, so the count after the loop also
    // shows that a refused body moved no flag.
    for (const auto& c : refused)
        EXPECT_EQ(put_json(api(o) + "/offices/" + athens, c.body)->status, c.status) << c.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_offices WHERE is_headquarters"), 1);
    const auto other = org("Other");
    // The office exists and the body is valid; the 404 comes from the office belonging to Acme and
    // not to the organization in the path.
    auto wrong = put_json(api(other) + "/offices/" + athens, {{"city", "x"}});
    EXPECT_EQ(wrong->status, 404);
    EXPECT_EQ(detail(wrong), "Office not found");
    EXPECT_EQ(detail(get("/api/organizations/" + db::Uuid::new_v4().str() + "/offices")), "Organization not found");
}

TEST_P(OrganizationApi, RelationshipStatusIsReadAndUpserted) {
    const auto o = org("Acme");
    const auto ann = person("Ann Primary");
    auto none = get(api(o) + "/relationship-status");
    ASSERT_EQ(none->status, 200);
    // An organization without a stored status is no error: the answer is 200 with a JSON null, and
    // 404 is left for an unknown organization.
    EXPECT_EQ(none->body, "null");

    // The first PUT creates the row. The warmth that was not sent comes back as "unknown",
    // together with its display name and emoji.
    auto first = put_json(api(o) + "/relationship-status", {{"notes", "only notes"}});
    ASSERT_EQ(first->status, 200);
    auto body = json_of(first);
    EXPECT_EQ(keys(body), (std::vector<std::string>{"primary_contact_id", "relationship_warmth",
                                                    "intro_available_via_id", "next_followup_date", "notes", "id",
                                                    "organization_id", "created_at", "updated_at", "warmth_display",
                                                    "warmth_emoji", "primary_contact", "intro_available_via"}));
    EXPECT_EQ(body["relationship_warmth"], "unknown");
    EXPECT_EQ(body["warmth_display"], "Unknown");
    EXPECT_EQ(body["warmth_emoji"], "⚪");

    body = json_of(
        put_json(api(o) + "/relationship-status",
                 {{"primary_contact_id", ann}, {"relationship_warmth", "warm"}, {"next_followup_date", "2026-03-04"}}));
    // The stored id is expanded into a small object with the person's name, so a client needs no
    // second request.
    EXPECT_EQ(body["primary_contact"], (Json{{"id", ann}, {"full_name", "Ann Primary"}}));
    EXPECT_EQ(body["notes"], "only notes");  // absent: kept
    EXPECT_EQ(body["warmth_emoji"], "🟢");
    body = json_of(put_json(api(o) + "/relationship-status", {{"notes", "more"}}));
    EXPECT_EQ(body["primary_contact_id"], ann);  // left out: kept
    // Null clears the contact, while a null warmth falls back to "Unknown". The notes are not sent
    // here and must still read "more" afterwards.
    body = json_of(
        put_json(api(o) + "/relationship-status", {{"primary_contact_id", nullptr}, {"relationship_warmth", nullptr}}));
    EXPECT_EQ(body["primary_contact"], nullptr);  // null: cleared
    EXPECT_EQ(body["warmth_display"], "Unknown");
    EXPECT_EQ(json_of(get(api(o) + "/relationship-status"))["notes"], "more");

    // The first three values are malformed and get 422. The last is a well-formed id that belongs
    // to nobody, which is a 404.
    struct Case {
        Json body;
        int status;
    } refused[] = {{{{"relationship_warmth", "lukewarm"}}, 422},
                   {{{"next_followup_date", "tomorrow"}}, 422},
                   {{{"primary_contact_id", "nope"}}, 422},
                   {{{"intro_available_via_id", db::Uuid::new_v4().str()}}, 404}};
    for (const auto& c : refused)
        EXPECT_EQ(put_json(api(o) + "/relationship-status", c.body)->status, c.status) << c.body;
    // Four accepted PUTs have all landed in one row, and the refused ones have added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM organization_relationship_status"), 1);
    EXPECT_EQ(
        put_json("/api/organizations/" + db::Uuid::new_v4().str() + "/relationship-status", {{"notes", "x"}})->status,
        404);
}

TEST_P(OrganizationApi, InteractionsAggregateCountsEmployedPeopleOnly) {
    const auto o = org("Acme");
    const auto empty = json_of(get(api(o) + "/interactions"));
    // With nobody employed the answer keeps its full shape: an empty list, a zero and two nulls.
    EXPECT_EQ(empty, (Json{{"interactions", Json::array()},
                           {"total", 0},
                           {"last_contacted", nullptr},
                           {"most_frequent_contact", nullptr}}));
    const auto ann = person("Ann"), bob = person("Bob"), linked_only = person("Linked Only");
    employ(ann, o.id);
    employ(ann, o.id);  // two employment rows: counted once
    employ(bob, o.id);
    affiliate(o.id, linked_only, "founder");
    interaction(linked_only, "2026-01-01");
    // The affiliated person already has an interaction, yet the total stays 0: only an employment
    // row brings a person's interactions in.
    EXPECT_EQ(json_of(get(api(o) + "/interactions"))["total"], 0);  // employees without interactions

    const auto undated = interaction(ann, std::nullopt, "undated");
    const auto newest = interaction(ann, "2025-06-01", "newest");
    const auto older = interaction(bob, "2024-02-02", "older");
    interaction(ann, "2023-01-01", "oldest");
    auto body = json_of(get(api(o) + "/interactions"));
    EXPECT_EQ(keys(body),
              (std::vector<std::string>{"interactions", "total", "last_contacted", "most_frequent_contact"}));
    // Ann's three and Bob's one. A plain join over Ann's two employment rows would count hers
    // twice and give seven.
    EXPECT_EQ(body["total"], 4);
    EXPECT_EQ(body["last_contacted"], "2025-06-01");
    // The count of three includes Ann's undated interaction, although that one has no say in
    // last_contacted.
    EXPECT_EQ(body["most_frequent_contact"], (Json{{"id", ann}, {"full_name", "Ann"}, {"count", 3}}));
    ASSERT_EQ(body["interactions"].size(), 4u);
    EXPECT_EQ(body["interactions"][0]["id"], newest);
    EXPECT_EQ(body["interactions"][1]["id"], older);
    EXPECT_EQ(body["interactions"][3]["id"], undated);  // undated last on both databases
    EXPECT_EQ(keys(body["interactions"][0]),
              (std::vector<std::string>{"id", "interaction_date", "medium", "notes", "person_id", "person_name"}));
    EXPECT_EQ(body["interactions"][1]["person_name"], "Bob");

    // The limit may run from 0 to 100, and values outside are refused, not cut down. Offset 3 of
    // four items leaves one, even with a limit of 2.
    struct Case {
        std::string query;
        int status;
        std::size_t items;
    } pages[] = {{"?limit=2", 200, 2},   {"?limit=2&offset=3", 200, 1}, {"?limit=0", 200, 0},   {"?limit=100", 200, 4},
                 {"?limit=101", 422, 0}, {"?limit=-1", 422, 0},         {"?offset=-1", 422, 0}, {"?limit=x", 422, 0}};
    for (const auto& c : pages) {
        auto res = get(api(o) + "/interactions" + c.query);
        ASSERT_EQ(res->status, c.status) << c.query;
        if (c.status != 200) continue;
        const auto page = json_of(res);
        EXPECT_EQ(page["interactions"].size(), c.items) << c.query;
        // The total covers the whole list, whatever slice was asked for, so it stays 4 even when a
        // limit of 0 returns no items.
        EXPECT_EQ(page["total"], 4) << c.query;
    }
    EXPECT_EQ(get("/api/organizations/" + db::Uuid::new_v4().str() + "/interactions")->status, 404);
}

// Fixes the complete order: date descending, then time of writing descending, then id descending,
// with undated interactions at the end. Without a tie-break down to the id, rows with equal dates
// could appear on two pages or on none.
TEST_P(OrganizationApi, InteractionsAggregatePagesFollowOneOrderAndTiesGoByName) {
    const auto o = org("Acme");
    const auto cara = person("Cara"), bea = person("Bea"), al = person("Al");
    for (const auto& p : {cara, bea, al}) employ(p, o.id);
    // Two on one day told apart by when they were written; the id orders
    // two written at the same moment.
    const auto late = interaction(cara, "2025-03-03", "written later");
    const auto early = interaction(bea, "2025-03-03", "written earlier");
    const auto twin_a = interaction(cara, "2024-01-01", "twin");
    const auto twin_b = interaction(bea, "2024-01-01", "twin");
    const auto undated = interaction(al, std::nullopt, "undated");
    {
        // The times of writing are set by hand, because the rows were created moments apart and
        // "late" was created first. The commit has to come before the next request, since the
        // server reads through a session of its own.
        auto s = session();
        s.exec("UPDATE interactions SET created_at = ? WHERE id = ?", {std::string("2025-03-04 10:00:00+00"), late});
        s.exec("UPDATE interactions SET created_at = ? WHERE id = ?", {std::string("2025-03-03 10:00:00+00"), early});
        // With equal dates and equal times of writing, only the id is left to order the twins.
        for (const auto& id : {twin_a, twin_b})
            s.exec("UPDATE interactions SET created_at = ? WHERE id = ?", {std::string("2024-01-01 09:00:00+00"), id});
        s.commit();
    }
    // The greater id comes first. The ids are new on each run, so the expected order is worked out
    // here; the const reference keeps the temporary pair alive for the rest of the test.
    const auto& [twin_first, twin_second] =
        std::max(twin_a, twin_b) == twin_a ? std::pair{twin_a, twin_b} : std::pair{twin_b, twin_a};
    // Cara and Bea have two each: Bea comes first by name.
    const auto body = json_of(get(api(o) + "/interactions"));
    EXPECT_EQ(body["most_frequent_contact"], (Json{{"id", bea}, {"full_name", "Bea"}, {"count", 2}}));
    EXPECT_EQ(body["last_contacted"], "2025-03-03");
    // Dan's three lie before everyone else's latest date; Eve has only an undated one.
    const auto dan = person("Dan"), eve = person("Eve");
    employ(dan, o.id);
    employ(eve, o.id);
    // All three dates lie before the twins' 2024-01-01, so they take places five to seven,
    // although Dan now has more interactions than anyone else.
    const auto d1 = interaction(dan, "2023-05-05"), d2 = interaction(dan, "2023-04-04"),
               d3 = interaction(dan, "2023-03-03");
    const auto eve_undated = interaction(eve, std::nullopt);
    // Fetches one page and reduces it to its ids, so that pages can be compared with slices of the
    // full list.
    const auto ids_of = [&](const std::string& query) {
        std::vector<std::string> ids;
        const auto page = json_of(get(api(o) + "/interactions" + query));
        for (const auto& item : page["interactions"]) ids.push_back(item["id"].get<std::string>());
        return ids;
    };
    const auto all = ids_of("?limit=100");
    // Five from the first three people, three from Dan and one from Eve.
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 7),
              (std::vector<std::string>{late, early, twin_first, twin_second, d1, d2, d3}));
    // The two undated ones are compared as a set, since their times of writing were not fixed
    // above.
    EXPECT_EQ(std::set<std::string>(all.begin() + 7, all.end()), (std::set<std::string>{undated, eve_undated}));
    // Every page is its slice of the whole list.
    for (std::size_t limit = 1; limit <= 4; ++limit)
        for (std::size_t offset = 0; offset <= all.size(); ++offset) {
            // Cut at the end of the list: limit 4 at offset 7 expects the two ids left, and offset
            // 9 expects an empty page.
            const auto end = std::min(all.size(), offset + limit);
            EXPECT_EQ(
                ids_of("?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset)),
                std::vector<std::string>(all.begin() + static_cast<long>(offset), all.begin() + static_cast<long>(end)))
                << "limit " << limit << " offset " << offset;
        }
}

TEST_P(OrganizationApi, LogoIsStoredUnderTheOrganizationsId) {
    const auto o = org("Acme");
    const auto path = api(o) + "/logo";
    const auto folder = uploads() / "organization_logos";
    struct Case {
        std::string filename;
        std::size_t size;
        int status;
        std::string detail;
    } refused[] = {
        {"logo.svg", 10, 400, "File type not allowed. Allowed types: .gif, .jpg, .jpeg, .png, .webp"},
        {".png", 10, 400, "File type not allowed. Allowed types: .gif, .jpg, .jpeg, .png, .webp"},
        {"big.png", 5242881, 400, "File too large. Max size: 5MB"},
    };
    // A name that is only ".png" doesn't count as having an allowed extension. The size limit is 5
    // * 1024 * 1024 = 5242880 bytes: one byte more is refused here, and exactly that many are
    // accepted further down.
    for (const auto& c : refused) {
        auto res = upload(path, c.filename, std::string(c.size, 'x'));
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(detail(res), c.detail);
    }
    // None of the refused uploads may leave an address on the organization.
    EXPECT_FALSE(reload(o.id).logo);

    auto png = upload(path, "Logo.PNG", "png-bytes");
    ASSERT_EQ(png->status, 200);
    // Of the uploaded name only the extension survives, in lower case; the rest is replaced by the
    // organization's id.
    EXPECT_EQ(json_of(png), (Json{{"logo_url", "/static/uploads/organization_logos/" + o.id.str() + ".png"}}));
    auto jpg = upload(path, "photo.jpg", std::string(5242880, 'j'));
    ASSERT_EQ(jpg->status, 200);
    // The new extension gives a new file name, so the JPEG doesn't overwrite the PNG. The old file
    // has to be removed separately or it would stay behind.
    EXPECT_FALSE(std::filesystem::exists(folder / (o.id.str() + ".png")));
    EXPECT_TRUE(std::filesystem::exists(folder / (o.id.str() + ".jpg")));
    EXPECT_EQ(reload(o.id).logo,
              std::optional<std::string>("/static/uploads/organization_logos/" + o.id.str() + ".jpg"));

    auto gone = del(path);
    ASSERT_EQ(gone->status, 200);
    EXPECT_EQ(json_of(gone), (Json{{"message", "Logo deleted successfully"}}));
    EXPECT_FALSE(std::filesystem::exists(folder / (o.id.str() + ".jpg")));
    EXPECT_EQ(json_of(del(path)), (Json{{"message", "Logo deleted successfully"}}));  // no logo: the same answer

    // A logo the organization pages stored loses its address here; its file stays.
    ASSERT_EQ(upload("/organizations/" + o.id.str() + "/logo", "page.png", "page")->status, 200);
    // Read before the deletion, because afterwards the organization no longer holds the address
    // needed to find the file.
    const auto page_logo = *reload(o.id).logo;
    ASSERT_EQ(del(path)->status, 200);
    EXPECT_FALSE(reload(o.id).logo);
    // "/static/uploads/" is 16 characters long; what follows is the path below the uploads folder.
    EXPECT_TRUE(std::filesystem::exists(uploads() / page_logo.substr(16)));
    // Name and size are acceptable, so the 404 can only come from the unknown organization.
    EXPECT_EQ(upload("/api/organizations/" + db::Uuid::new_v4().str() + "/logo", "a.png", "x")->status, 404);
}

TEST_P(OrganizationApi, LookupsAreTheFixedTables) {
    auto kinds = json_of(get("/api/organizations/lookup/relationship-types"));
    // The entries are checked by position, so their order counts as part of the answer, as does
    // their number.
    ASSERT_EQ(kinds.size(), 12u);
    EXPECT_EQ(kinds[0], (Json{{"value", "invested_in"}, {"display", "Invested In"}, {"inverse", "investor"}}));
    // This relation is its own inverse, whereas "spun_off_from" below has none and answers null.
    EXPECT_EQ(kinds[2], (Json{{"value", "co_investor"}, {"display", "Co Investor"}, {"inverse", "co_investor"}}));
    EXPECT_EQ(kinds[6],
              (Json{{"value", "parent_company"}, {"display", "Parent Company"}, {"inverse", "subsidiary_of"}}));
    EXPECT_EQ(kinds[9], (Json{{"value", "spun_off_from"}, {"display", "Spun Off From"}, {"inverse", nullptr}}));
    auto stages = json_of(get("/api/organizations/lookup/investment-stages"));
    ASSERT_EQ(stages.size(), 10u);
    // The display text can't be derived from the value by capitalizing it: "series_d" would lose
    // its plus sign, and "crypto_web3" its slash.
    EXPECT_EQ(stages[5], (Json{{"value", "series_d"}, {"display", "Series D+"}}));
    auto sectors = json_of(get("/api/organizations/lookup/investment-sectors"));
    ASSERT_EQ(sectors.size(), 16u);
    EXPECT_EQ(sectors[13], (Json{{"value", "crypto_web3"}, {"display", "Crypto/Web3"}}));
    auto warmth = json_of(get("/api/organizations/lookup/warmth-levels"));
    ASSERT_EQ(warmth.size(), 5u);
    EXPECT_EQ(warmth[2], (Json{{"value", "met_once"},
                               {"display", "Met Once"},
                               {"emoji", "\U0001F7E1"},
                               {"description", "Had one meeting/interaction"}}));
    // The same white circle that a relationship status of "unknown" shows.
    EXPECT_EQ(warmth[4]["emoji"], "\u26AA");
}

// The searches ignore case and match anywhere in the name, so "ANN" also finds Hannah. "qvist"
// finds Lindqvist but not Quist, which is spelled with a "u".
TEST_P(OrganizationApi, NameSearchesFeedTheChoosers) {
    org("Acme Tech");
    org("Bacme_labs");
    org("Beta");
    person("Anna Quist");
    person("Hannah Lindqvist");
    person("Bob");
    // An empty or absent query is refused with 422, while one that merely finds nothing gets 200
    // and an empty list. "%25" reaches the server as a percent sign and finds nobody, so the
    // person search doesn't treat it as a wildcard.
    struct Case {
        std::string path;
        int status;
        std::vector<std::string> names;
    } cases[] = {
        {"/api/organizations/search?q=ACME", 200, {"Acme Tech", "Bacme_labs"}},
        {"/api/organizations/search?q=acme_", 200, {"Acme Tech", "Bacme_labs"}},  // "_" matches any character
        {"/api/organizations/search?q=a&limit=1", 200, {"Acme Tech"}},
        {"/api/organizations/search?q=", 422, {}},
        {"/api/organizations/search", 422, {}},
        {"/api/organizations/search?q=a&limit=51", 422, {}},
        {"/api/persons/search?q=ANN", 200, {"Anna Quist", "Hannah Lindqvist"}},
        {"/api/persons/search?q=an", 200, {"Anna Quist", "Hannah Lindqvist"}},
        {"/api/persons/search?q=qvist", 200, {"Hannah Lindqvist"}},
        {"/api/persons/search?q=%25", 200, {}},
        {"/api/persons/search?q=", 422, {}},
    };
    for (const auto& c : cases) {
        auto res = get(c.path);
        // Stops the test on an unexpected status, before the body is read as a list of rows.
        ASSERT_EQ(res->status, c.status) << c.path;
        if (c.status != 200) continue;
        std::vector<std::string> names;
        // Organizations carry "name" and persons "full_name", so one loop can serve both searches.
        for (const auto& row : json_of(res)) names.push_back(row.contains("name") ? row["name"] : row["full_name"]);
        // Compares whole vectors, so the order of the hits is checked along with the names.
        EXPECT_EQ(names, c.names) << c.path;
    }
}

}  // namespace
