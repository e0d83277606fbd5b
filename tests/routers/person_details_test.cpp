// The person JSON detail API over HTTP on both databases: the six kinds of
// child records (list order, create with its checks, the update rule that a
// field left out or sent as null keeps its value, delete), relationships in
// both directions, the profile picture (names, sizes, the old file removed
// after the new one is stored), the lookups, the organization search and the
// quick creations.
#include <gtest/gtest.h>

#include <filesystem>

#include "models/person_relationship.hpp"
#include "routers/person_api_fixture.hpp"

using namespace qv;
using nlohmann::json;
using qv::testing::contains;
namespace fs = std::filesystem;

namespace {

// Fixture shared by the tests below. It adds helpers to the inherited ones that send requests,
// open sessions and look up rows, so a test can act over HTTP and then check the same state in the
// database.
class PersonDetailsRoutes : public qv::testing::PersonApiRoutes {
protected:
    db::Uuid organization(const std::string& name) {
        auto s = session();
        return qv::testing::make_organization(s, name);
    }
    // The keys of an answer's object (or of its first element) in the order sent.
    static std::vector<std::string> keys(const httplib::Result& res) {
        // The body is parsed again as ordered_json because the plain json type sorts object keys
        // by name, so an order taken from it would say nothing about what was sent.
        auto body = nlohmann::ordered_json::parse(res->body);
        // For a list, the first element stands for the rest. at(0) throws on an empty array, so
        // the caller must make sure the list holds a row.
        if (body.is_array()) body = body.at(0);
        std::vector<std::string> out;
        for (auto it = body.begin(); it != body.end(); ++it) out.push_back(it.key());
        return out;
    }
    // Collects one field from a list of objects, so that a list's order and its length are checked
    // in a single comparison.
    std::vector<std::string> column(const json& list, const std::string& key) {
        std::vector<std::string> out;
        // dump() keeps the quotes of a JSON string, which is why expected texts look like
        // "\"home\"" while a number is plain 1990. A null gives null without quotes and so differs
        // from the text "null". The element is const, so operator[] cannot add a missing key: the
        // key has to be present in each element.
        for (const auto& item : list) out.push_back(item[key].is_null() ? "null" : item[key].dump());
        return out;
    }
};

// Runs one sequence over a table of six kinds, so a new kind needs a row here and no new code. The
// steps build on each other: the row created first is updated, listed, tried through another
// person and then deleted, which leaves the next kind a clean start.
TEST_P(PersonDetailsRoutes, EveryKindListsCreatesUpdatesAndDeletes) {
    const auto ada = person("Ada Lovelace");
    const auto charles = person("Charles Babbage");
    const auto org = organization("Analytical Engines");
    // One kind of child record. The nested braces become JSON objects because each inner pair
    // starts with a string; create has to be a body the endpoint accepts, as it is also the source
    // of the values compared later.
    struct Kind {
        std::string path;
        json create;
        std::string first_keys;  // the response begins with these keys
        json change;             // an update of one field
        std::string changed_key;
        std::string missing;  // the 404 text
    } kinds[] = {
        {"/websites",
         {{"url", "example.com"}, {"label", "Blog"}},
         "url,label,id,person_id",
         {{"url", "e.org"}},
         "url",
         "Website not found"},
        {"/addresses",
         {{"address_type", "home"}, {"city", "London"}},
         "address_type,street,city,state,zip,country,id",
         {{"city", "Paris"}},
         "city",
         "Address not found"},
        {"/education",
         {{"school_name", "Home"}, {"graduation_year", 1990}, {"degree_type", "Other"}},
         "school_name,degree_type,field_of_study,graduation_year,id",
         {{"graduation_year", 1991}},
         "graduation_year",
         "Education entry not found"},
        {"/employment",
         {{"organization_id", org.str()}, {"title", "Analyst"}},
         "organization_id,organization_name,title,affiliation_type_id,is_current,id",
         {{"title", "Lead"}},
         "title",
         "Employment entry not found"},
        {"/relationships",
         {{"related_person_id", charles.str()}, {"context_text", "Engine"}},
         "id,person_id,related_person_id,context_text",
         {{"context_text", "Notes"}},
         "context_text",
         "Relationship not found"},
        {"/organizations",
         {{"organization_id", org.str()}, {"role", "Analyst"}},
         "id,person_id,organization_id,relationship,role,is_current,notes,created_at",
         {{"role", "Lead"}},
         "role",
         "Organization link not found"},
    };
    // An ASSERT failure ends the whole test, so the kinds after the failing one are not run; the
    // path is added to most messages to tell which kind it was.
    for (const auto& k : kinds) {
        auto created = json_body("POST", base(ada) + k.path, k.create);
        ASSERT_EQ(created->status, 201) << k.path << ": " << created->body;
        const auto row = json_of(created);
        std::string head;
        // Joins keys until the text is as long as the expected prefix. For websites the length
        // goes 3, 9, 12 and then 22 with "url,label,id,person_id", where it stops. Keys after the
        // prefix are not compared, so a field added at the end of an answer does not break the
        // test.
        for (const auto& key : keys(created))
            if (head.size() < k.first_keys.size()) head += (head.empty() ? "" : ",") + key;
        EXPECT_EQ(head, k.first_keys) << k.path;
        EXPECT_EQ(row["id"].is_string(), true);
        const std::string item = base(ada) + k.path + "/" + row["id"].get<std::string>();

        // {} and nulls keep every value; a value changes only its field.
        auto same = json_body("PUT", item, json::object());
        ASSERT_EQ(same->status, 200) << k.path << same->body;
        // The nulls are built from the fields that were created, so each of them has a real value
        // to lose. The two id fields are left out of this body, yet the comparison after it still
        // expects their values unchanged.
        json nulls = json::object();
        for (auto it = k.create.begin(); it != k.create.end(); ++it)
            if (it.key() != "related_person_id" && it.key() != "organization_id") nulls[it.key()] = nullptr;
        auto kept = json_body("PUT", item, nulls);
        ASSERT_EQ(kept->status, 200) << k.path << kept->body;
        // The comparison follows both the empty update and the one with nulls, so a value lost to
        // either of them shows up here.
        for (auto it = k.create.begin(); it != k.create.end(); ++it)
            EXPECT_EQ(json_of(kept)[it.key()], it.value()) << k.path << " " << it.key();
        auto changed = json_body("PUT", item, k.change);
        ASSERT_EQ(changed->status, 200) << k.path << changed->body;
        EXPECT_EQ(json_of(changed)[k.changed_key], k.change[k.changed_key]) << k.path;

        auto list = http().Get(base(ada) + k.path);
        ASSERT_EQ(list->status, 200);
        // Exactly one row also shows that the three updates changed the row in place and did not
        // add others.
        ASSERT_EQ(json_of(list).size(), 1u) << k.path << list->body;
        EXPECT_EQ(json_of(list)[0][k.changed_key], k.change[k.changed_key]);

        // The row belongs to Ada: through Charles it is missing.
        const std::string elsewhere = base(charles) + k.path + "/" + row["id"].get<std::string>();
        // This has to come before the delete: the row still exists, so the 404 can only come from
        // the wrong person in the path, not from a missing id.
        EXPECT_EQ(detail_of(json_body("PUT", elsewhere, k.change)), k.missing) << k.path;
        EXPECT_EQ(send("DELETE", elsewhere)->status, 404);
        EXPECT_EQ(detail_of(send("DELETE", base(ada) + k.path + "/" + db::Uuid::new_v4().str())), k.missing);
        auto gone = send("DELETE", item);
        EXPECT_EQ(gone->status, 204) << k.path;
        EXPECT_TRUE(gone->body.empty());
        EXPECT_EQ(json_of(http().Get(base(ada) + k.path)).size(), 0u) << k.path;

        EXPECT_EQ(detail_of(http().Get(base(db::Uuid::new_v4()) + k.path)), "Person not found");
        // The body is a valid one, so the 404 comes from the unknown person and not from a check
        // of the fields.
        EXPECT_EQ(json_body("POST", base(db::Uuid::new_v4()) + k.path, k.create)->status, 404);
        // Every create shape but employment's has a required field.
        if (k.path != "/employment")
            EXPECT_EQ(json_body("POST", base(ada) + k.path, json::object())->status, 422) << k.path;
    }
    // Nested summaries come from the related rows.
    auto employed = json_of(json_body("POST", base(ada) + "/employment", {{"organization_id", org.str()}}));
    // Compares the whole object, so an extra key in the summary would fail as well; the order of
    // the keys does not matter here.
    EXPECT_EQ(employed["organization"], (json{{"id", org.str()}, {"name", "Analytical Engines"}}));
    EXPECT_EQ(employed["display_organization"], "Analytical Engines");
    EXPECT_EQ(employed["is_current"], false);
    auto link = json_of(json_body("POST", base(ada) + "/organizations", {{"organization_id", org.str()}}));
    EXPECT_EQ(link["relationship"], "affiliated_with");
    EXPECT_EQ(link["is_current"], true);
    auto rel = json_of(json_body("POST", base(ada) + "/relationships", {{"related_person_id", charles.str()}}));
    EXPECT_EQ(rel["related_person"]["full_name"], "Charles Babbage");
    // No type was sent, so the field is present with null.
    EXPECT_EQ(rel["relationship_type"], nullptr);
}

// Covers the limits and the duplicate checks on creation together with the order of each list. Ada
// keeps her rows from one section to the next, but the sections use different kinds, so their
// limits do not affect each other.
TEST_P(PersonDetailsRoutes, CreateChecksAndListOrders) {
    const auto ada = person("Ada Lovelace");
    struct Refusal {
        std::string path;
        json body;
        int existing;  // rows to create first (with `body` variants)
        std::string detail;
    };
    // Websites: three, then refused; after one goes, one more is taken.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(json_body("POST", base(ada) + "/websites", {{"url", "site" + std::to_string(i)}})->status, 201);
    auto fourth = json_body("POST", base(ada) + "/websites", {{"url", "site3"}});
    EXPECT_EQ(fourth->status, 400);
    EXPECT_EQ(detail_of(fourth), "Maximum 3 websites allowed per person");
    const auto sites = json_of(http().Get(base(ada) + "/websites"));
    EXPECT_EQ(column(sites, "url"), (std::vector<std::string>{"\"site0\"", "\"site1\"", "\"site2\""}));
    // Removes the middle site. The limit counts the rows present, not those ever created: three
    // less one is two, so the next create fits again.
    ASSERT_EQ(send("DELETE", base(ada) + "/websites/" + sites[1]["id"].get<std::string>())->status, 204);
    EXPECT_EQ(json_body("POST", base(ada) + "/websites", {{"url", "site3"}})->status, 201);

    // Addresses: work is taken beside home, a second home is refused, and so is a change of work to home.
    ASSERT_EQ(json_body("POST", base(ada) + "/addresses", {{"address_type", "work"}, {"city", "Paris"}})->status, 201);
    ASSERT_EQ(json_body("POST", base(ada) + "/addresses", {{"address_type", "home"}, {"city", "London"}})->status, 201);
    auto second_home = json_body("POST", base(ada) + "/addresses", {{"address_type", "home"}});
    EXPECT_EQ(second_home->status, 400);
    EXPECT_EQ(detail_of(second_home), "Address of type 'home' already exists for this person");
    const auto addresses = json_of(http().Get(base(ada) + "/addresses"));
    EXPECT_EQ(column(addresses, "address_type"), (std::vector<std::string>{"\"home\"", "\"work\""}));
    // Index 1 is the work address because of the order checked just above.
    const std::string work = base(ada) + "/addresses/" + addresses[1]["id"].get<std::string>();
    // The city is sent along with the refused type so that the count below can show that no part
    // of a refused update is stored.
    auto moved = json_body("PUT", work, {{"address_type", "home"}, {"city", "Rome"}});
    EXPECT_EQ(moved->status, 400);
    EXPECT_EQ(detail_of(moved), "Address of type 'home' already exists for this person");
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_addresses WHERE city = 'Rome'"), 0);
    // Sending the type the row already has must pass, so the duplicate check may not count the row
    // being updated.
    EXPECT_EQ(json_body("PUT", work, {{"address_type", "work"}, {"city", "Rome"}})->status, 200);
    EXPECT_EQ(json_body("POST", base(ada) + "/addresses", {{"address_type", "Home"}})->status, 422);  // case-sensitive

    // Education: newest year first, undated last; the seventh is refused.
    for (json year : {json(1990), json(nullptr), json(2010), json(2000), json(nullptr), json(1900)})
        ASSERT_EQ(
            json_body("POST", base(ada) + "/education", {{"school_name", "S"}, {"graduation_year", year}})->status,
            201);
    EXPECT_EQ(column(json_of(http().Get(base(ada) + "/education")), "graduation_year"),
              (std::vector<std::string>{"2010", "2000", "1990", "1900", "null", "null"}));
    auto seventh = json_body("POST", base(ada) + "/education", {{"school_name", "S"}});
    EXPECT_EQ(detail_of(seventh), "Maximum 6 education entries allowed per person");

    // Employment: current entries first, then newest first; references must name rows.
    for (auto [title, current] : {std::pair{"old", false}, {"now", true}, {"newer", false}})
        ASSERT_EQ(json_body("POST", base(ada) + "/employment", {{"title", title}, {"is_current", current}})->status,
                  201);
    EXPECT_EQ(column(json_of(http().Get(base(ada) + "/employment")), "title"),
              (std::vector<std::string>{"\"now\"", "\"newer\"", "\"old\""}));
    auto unknown_org = json_body("POST", base(ada) + "/employment", {{"organization_id", db::Uuid::new_v4().str()}});
    EXPECT_EQ(unknown_org->status, 400);
    EXPECT_EQ(detail_of(unknown_org), "Organization not found");
    EXPECT_EQ(
        detail_of(json_body("POST", base(ada) + "/employment", {{"affiliation_type_id", db::Uuid::new_v4().str()}})),
        "Affiliation type not found");
    // Three entries exist and the two refused creates must have added none, so seven more, from 3
    // to 9, reach exactly ten. Had a refused one been stored, the last create here would fail. The
    // empty body shows that employment has no required field.
    for (int i = 3; i < 10; ++i) ASSERT_EQ(json_body("POST", base(ada) + "/employment", json::object())->status, 201);
    EXPECT_EQ(detail_of(json_body("POST", base(ada) + "/employment", json::object())),
              "Maximum 10 employment entries allowed per person");

    // Organization links: one per kind; another kind is taken; the kind must be one of the eleven.
    const auto org = organization("Engines Ltd");
    ASSERT_EQ(
        json_body("POST", base(ada) + "/organizations", {{"organization_id", org.str()}, {"relationship", "advisor"}})
            ->status,
        201);
    auto twice =
        json_body("POST", base(ada) + "/organizations", {{"organization_id", org.str()}, {"relationship", "advisor"}});
    EXPECT_EQ(twice->status, 400);
    EXPECT_EQ(detail_of(twice), "Person is already linked to this organization with this relationship type");
    auto investor = json_body("POST", base(ada) + "/organizations",
                              {{"organization_id", org.str()}, {"relationship", "investor"}, {"is_current", false}});
    ASSERT_EQ(investor->status, 201);
    // The uniqueness rule holds for updates too: turning the investor link into an advisor link
    // would repeat the first one, so it is refused. The list at the end still shows investor.
    EXPECT_EQ(json_body("PUT", base(ada) + "/organizations/" + json_of(investor)["id"].get<std::string>(),
                        {{"relationship", "advisor"}})
                  ->status,
              400);
    // An unknown kind answers 400, unlike an unknown address type, which answers 422.
    EXPECT_EQ(json_body("POST", base(ada) + "/organizations", {{"organization_id", org.str()}, {"relationship", "fan"}})
                  ->status,
              400);
    EXPECT_EQ(
        detail_of(json_body("POST", base(ada) + "/organizations", {{"organization_id", db::Uuid::new_v4().str()}})),
        "Organization not found");
    EXPECT_EQ(column(json_of(http().Get(base(ada) + "/organizations")), "relationship"),
              (std::vector<std::string>{"\"advisor\"", "\"investor\""}));
}

// Follows one pair of rows, Ada to Charles and back, through creation, refusals and both ways of
// deleting. The row counts cover the whole table, so they would also reveal a stray reverse row.
TEST_P(PersonDetailsRoutes, RelationshipsTakeTheirInverseAndDeleteItOnRequest) {
    const auto ada = person("Ada Lovelace");
    const auto charles = person("Charles Babbage");
    db::Uuid mentor, mentee;
    {
        auto s = session();
        // The two types name each other through inverse_name. Both are needed: the reverse row
        // takes the type whose name is the inverse of the one sent.
        models::PersonRelationshipType a{.name = "Mentor", .inverse_name = "Mentee"};
        models::PersonRelationshipType b{.name = "Mentee", .inverse_name = "Mentor"};
        a.insert(s);
        b.insert(s);
        // The requests use the database through the server, so the types must be committed before
        // the first one is sent.
        s.commit();
        mentor = a.id;
        mentee = b.id;
    }
    auto created = json_body("POST", base(ada) + "/relationships",
                             {{"related_person_id", charles.str()}, {"relationship_type_id", mentee.str()}});
    ASSERT_EQ(created->status, 201) << created->body;
    EXPECT_EQ(json_of(created)["relationship_type"]["inverse_name"], "Mentor");
    // Nothing was posted for Charles, so this row was made by the create on Ada's side. Ada's row
    // says Mentee, so his says Mentor and points back to her.
    const auto reverse = json_of(http().Get(base(charles) + "/relationships"));
    ASSERT_EQ(reverse.size(), 1u);
    EXPECT_EQ(reverse[0]["relationship_type"]["name"], "Mentor");
    EXPECT_EQ(reverse[0]["related_person"]["full_name"], "Ada Lovelace");

    // The update changes this row only.
    const std::string forward = base(ada) + "/relationships/" + json_of(created)["id"].get<std::string>();
    ASSERT_EQ(json_body("PUT", forward, {{"context_text", "Engine"}})->status, 200);
    EXPECT_EQ(json_of(http().Get(base(charles) + "/relationships"))[0]["context_text"], nullptr);

    // The third case relies on the row created above. The fourth names the same two people but an
    // unknown type, and must be told about the type and not about a duplicate.
    struct Refusal {
        json body;
        const char* detail;
    } refusals[] = {
        {{{"related_person_id", ada.str()}}, "Cannot create relationship with self"},
        {{{"related_person_id", db::Uuid::new_v4().str()}}, "Related person not found"},
        {{{"related_person_id", charles.str()}, {"relationship_type_id", mentee.str()}}, "Relationship already exists"},
        {{{"related_person_id", charles.str()}, {"relationship_type_id", db::Uuid::new_v4().str()}},
         "Relationship type not found"},
        {{{"related_person_id", charles.str()}, {"context_organization_id", db::Uuid::new_v4().str()}},
         "Organization not found"},
    };
    for (const auto& r : refusals) {
        auto res = json_body("POST", base(ada) + "/relationships", r.body);
        EXPECT_EQ(res->status, 400) << r.body.dump();
        EXPECT_EQ(detail_of(res), r.detail);
    }
    // Still the first row and its reverse: none of the five refusals left a row in either
    // direction.
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_relationships"), 2);

    ASSERT_EQ(send("DELETE", forward + "?delete_inverse=false")->status, 204);
    EXPECT_EQ(json_of(http().Get(base(charles) + "/relationships")).size(), 1u);
    // Charles's row outlived the delete, so this create has to add Ada's side and reuse his. A
    // reverse row added without looking would make three.
    auto again = json_body("POST", base(ada) + "/relationships",
                           {{"related_person_id", charles.str()}, {"relationship_type_id", mentee.str()}});
    ASSERT_EQ(again->status, 201);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_relationships"), 2);  // the reverse row was there already
    // Without the parameter the reverse row is deleted as well, which takes the count from two to
    // zero.
    ASSERT_EQ(send("DELETE", base(ada) + "/relationships/" + json_of(again)["id"].get<std::string>())->status, 204);
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_relationships"), 0);
    // The forward row is long gone, yet the answer is 422 and not 404: the parameter is checked
    // before the row is looked up.
    EXPECT_EQ(send("DELETE", forward + "?delete_inverse=maybe")->status, 422);
    (void)mentor;
}

// The cases run in order against one person and depend on each other: the first stores a .png, the
// second replaces it with a .jpg, and the refused ones after that expect the .jpg to be still
// there.
TEST_P(PersonDetailsRoutes, ProfilePicturesReplaceTheirFileOnlyAfterTheNewOneIsStored) {
    const auto ada = person("Ada Lovelace");
    const std::string path = base(ada) + "/profile-picture";
    // The limit is inclusive: 5 * 1024 * 1024 is 5242880 bytes, which is accepted, and one byte
    // more is refused. The first name has its extension in capitals, but the stored name has it in
    // lower case.
    struct Case {
        std::string name;
        std::size_t size;
        int status;
        const char* result;  // the stored file name, or the 400 text
    } cases[] = {
        {"portrait.PNG", 10, 200, ".png"},
        {"portrait.jpg", 5242880, 200, ".jpg"},  // the .png goes
        {"portrait.jpg", 5242881, 400, "File too large. Maximum size: 5MB"},
        {"portrait.tiff", 10, 400, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp"},
        {"portrait", 10, 400, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp"},
    };
    for (const auto& c : cases) {
        auto res = upload(path, c.name, std::string(c.size, 'p'));
        // A request that got no answer gives an empty result, which must be caught before it is
        // dereferenced for the status.
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, c.status) << c.name << ": " << res->body;
        // Read from the database after each upload, so the stored path is checked apart from what
        // the answer says.
        const auto kept = find(ada)->profile_picture;
        if (c.status == 400) {
            EXPECT_EQ(detail_of(res), c.result);
            EXPECT_EQ(kept, "/static/uploads/profile_pictures/" + ada.str() + ".jpg");  // the stored picture stays
            EXPECT_TRUE(fs::exists(pictures() / (ada.str() + ".jpg")));
            continue;
        }
        const std::string file = ada.str() + c.result;
        EXPECT_EQ(json_of(res), (json{{"message", "Profile picture uploaded successfully"},
                                      {"profile_picture", "/static/uploads/profile_pictures/" + file}}));
        EXPECT_EQ(kept, "/static/uploads/profile_pictures/" + file);
        EXPECT_EQ(fs::file_size(pictures() / file), c.size);
    }
    // Removed when the .jpg was accepted. The stored name is the person's id plus the extension,
    // so a change of extension would otherwise leave the old file beside the new one.
    EXPECT_FALSE(fs::exists(pictures() / (ada.str() + ".png")));
    EXPECT_EQ(detail_of(upload(base(db::Uuid::new_v4()) + "/profile-picture", "a.png", "x")), "Person not found");

    // With HX-Request: the picture fragment.
    auto fragment = upload(path, "small.gif", "GIF", {{"HX-Request", "1"}});  // any text
    ASSERT_EQ(fragment->status, 200);
    EXPECT_TRUE(contains(fragment->body, "id=\"profile-picture\""));
    EXPECT_TRUE(contains(fragment->body, "/static/uploads/profile_pictures/" + ada.str() + ".gif"));
    EXPECT_FALSE(fs::exists(pictures() / (ada.str() + ".jpg")));

    // Removal: the file of ours goes; a person without a picture answers 404.
    auto removed = send("DELETE", path, "", "", {{"HX-Request", "true"}});
    ASSERT_EQ(removed->status, 200);
    EXPECT_TRUE(contains(removed->body, "id=\"profile-picture\""));
    EXPECT_FALSE(fs::exists(pictures() / (ada.str() + ".gif")));
    EXPECT_EQ(find(ada)->profile_picture, std::nullopt);
    // The first delete cleared the column, so the second one finds no picture to remove.
    auto none = send("DELETE", path);
    EXPECT_EQ(none->status, 404);
    EXPECT_EQ(detail_of(none), "No profile picture to delete");

    // An outside address, or a path that leaves the folder: cleared, no file touched.
    fs::create_directories(pictures());
    // The file sits one level above the pictures folder, exactly where the "../keep.png" path
    // below leads, so a delete that followed that path would remove it.
    qv::testing::write_file(pictures().parent_path() / "keep.png", "not a picture of Ada");
    for (const std::string stored :
         {"https://pics.example/ada.png", "/static/uploads/profile_pictures/../keep.png", "/etc/passwd"}) {
        {
            auto s = session();
            // Written straight to the table because an upload stores paths built from the person's
            // id, never values like these. The inner block commits and closes the session before
            // the request reads the row.
            s.exec("UPDATE persons SET profile_picture = ? WHERE id = ?", {stored, ada});
            s.commit();
        }
        EXPECT_EQ(send("DELETE", path)->status, 204) << stored;
        EXPECT_EQ(find(ada)->profile_picture, std::nullopt);
    }
    EXPECT_TRUE(fs::exists(pictures().parent_path() / "keep.png"));
}

// Covers the lists that fill the choices of a form. The rows are added out of order throughout, so
// a list that came back in creation order would be noticed.
TEST_P(PersonDetailsRoutes, LookupsAndSearch) {
    auto listed = http().Get("/api/affiliation-types");
    auto types = json_of(listed);
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0]["name"], "Employee");
    EXPECT_EQ(keys(listed), (std::vector<std::string>{"name", "id", "is_system", "created_at"}));
    auto created = json_body("POST", "/api/affiliation-types", {{"name", "Advisor"}});
    ASSERT_EQ(created->status, 201);
    EXPECT_EQ(json_of(created)["is_system"], false);
    EXPECT_EQ(detail_of(json_body("POST", "/api/affiliation-types", {{"name", "Advisor"}})),
              "Affiliation type with this name already exists");
    EXPECT_EQ(json_body("POST", "/api/affiliation-types", {{"name", "advisor"}})->status, 201);  // letter case counts
    // Exactly three names, so the refused duplicate was not stored. Employee stays ahead of
    // Advisor, so the order is not purely alphabetical.
    EXPECT_EQ(column(json_of(http().Get("/api/affiliation-types")), "name"),
              (std::vector<std::string>{"\"Employee\"", "\"Advisor\"", "\"advisor\""}));
    EXPECT_EQ(json_body("POST", "/api/affiliation-types", {{"name", std::string(101, 'a')}})->status, 422);

    {
        auto s = session();
        for (auto name : {"Sibling", "Mentor", "Colleague"}) {
            models::PersonRelationshipType t{.name = name};
            t.insert(s);
        }
        s.commit();
    }
    const auto kinds_answer = http().Get("/api/relationship-types");
    const auto kinds = json_of(kinds_answer);
    EXPECT_EQ(column(kinds, "name"), (std::vector<std::string>{"\"Colleague\"", "\"Mentor\"", "\"Sibling\""}));
    EXPECT_EQ(keys(kinds_answer), (std::vector<std::string>{"id", "name", "inverse_name", "requires_organization",
                                                            "is_system", "created_at"}));

    const auto links = json_of(http().Get("/api/org-relationship-types"));
    ASSERT_EQ(links.size(), 11u);
    // The label is the value with underscores turned into spaces and each word capitalized. The
    // first and last entries together with the size pin down both ends of the list.
    EXPECT_EQ(links[0], (json{{"value", "affiliated_with"}, {"label", "Affiliated With"}}));
    EXPECT_EQ(links[10], (json{{"value", "founder"}, {"label", "Founder"}}));

    // The three Capital names differ in the character before the C: a dot, an underscore and a
    // space. The pattern "a_c" finds all three, while Alpha Partners and Kappa have no a followed
    // two places later by a c.
    for (auto name : {"Omega.Capital", "Delta_Capital", "Alpha Partners", "Gamma Capital", "Kappa"}) organization(name);
    struct Search {
        std::string query;
        int status;
        std::vector<std::string> names;
    } searches[] = {
        {"q=CAPITAL", 200, {"\"Delta_Capital\"", "\"Gamma Capital\"", "\"Omega.Capital\""}},
        {"q=a_c", 200, {"\"Delta_Capital\"", "\"Gamma Capital\"", "\"Omega.Capital\""}},  // "_": any one character
        {"q=alpha", 200, {"\"Alpha Partners\""}},
        {"q=a&limit=2", 200, {"\"Alpha Partners\"", "\"Delta_Capital\""}},
        {"q=", 422, {}},
        {"", 422, {}},
        {"q=a&limit=51", 422, {}},
        {"q=a&limit=0", 422, {}},
    };
    for (const auto& q : searches) {
        auto res = http().Get("/api/organizations/search?" + q.query);
        ASSERT_EQ(res->status, q.status) << q.query;
        if (q.status == 200) EXPECT_EQ(column(json_of(res), "name"), q.names) << q.query;
    }
}

// Sends names that should find an existing row and near misses that should not. Rows created by
// earlier cases stay, so the counts are taken anew for each case.
TEST_P(PersonDetailsRoutes, QuickCreationMatchesTheWholeNameInAnyCase) {
    const auto existing = organization("Acme Ventures");
    // kind is null where no row is created, which skips the check of the stored type. "Bank" with
    // a capital is not recognized and falls back to company, and " Initech " keeps its outer
    // spaces. An empty name answers 422, one of spaces 400.
    struct Org {
        httplib::Params fields;
        int status;
        bool existing;
        const char* name;
        const char* kind;  // of a new one
    } orgs[] = {
        {{{"name", "ACME ventures"}}, 200, true, "Acme Ventures", nullptr},
        {{{"name", "%"}}, 200, false, "%", "company"},  // a plain character, not a wildcard
        {{{"name", "Acme_Ventures"}}, 200, false, "Acme_Ventures", "company"},
        {{{"name", "Globex"}, {"org_type", "bank"}}, 200, false, "Globex", "bank"},
        {{{"name", " Initech "}, {"org_type", "Bank"}}, 200, false, " Initech ", "company"},
        {{{"name", ""}}, 422, false, nullptr, nullptr},
        {{{"name", "   "}}, 400, false, nullptr, nullptr},
    };
    for (const auto& o : orgs) {
        const auto before = count("SELECT COUNT(*) FROM organizations");
        auto res = form("POST", "/api/organizations/quick-create", o.fields);
        ASSERT_EQ(res->status, o.status) << res->body;
        if (o.status != 200) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), before);
            continue;
        }
        const auto body = json_of(res);
        EXPECT_EQ(keys(res), (std::vector<std::string>{"id", "name", "existing"}));
        EXPECT_EQ(body["existing"], o.existing);
        EXPECT_EQ(body["name"], o.name);
        EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), before + (o.existing ? 0 : 1));
        if (o.existing) EXPECT_EQ(body["id"], existing.str());
        // The answer holds just id, name and existing, so the type has to be read from the table.
        if (o.kind) {
            auto s = session();
            EXPECT_EQ(s.scalar<std::string>("SELECT org_type FROM organizations WHERE id = ?",
                                            {db::Uuid::from_string(body["id"].get<std::string>())}),
                      o.kind);
        }
    }

    // The name parts are set here because the cases below depend on them: Ada Lovelace has a last
    // name and Cher has none.
    person("Ada Lovelace", [](models::Person& p) {
        p.first_name = "Ada";
        p.last_name = "Lovelace";
    });
    person("Cher", [](models::Person& p) { p.first_name = "Cher"; });
    // Outer spaces are trimmed, so "  cher  " finds Cher. A new name is split at its first space:
    // "Ada King  Lovelace" gives the last name "King  Lovelace" with both inner spaces kept. "A%a
    // Lovelace" would find Ada Lovelace if % acted as a wildcard, so it must create a new person.
    struct Person {
        const char* name;
        int status;
        bool existing;
        const char* full_name;
        std::optional<std::string> last;
    } persons[] = {
        {"ada LOVELACE", 200, true, "Ada Lovelace", "Lovelace"},
        {"  cher  ", 200, true, "Cher", std::nullopt},
        {"Ada", 200, false, "Ada", std::nullopt},  // Ada Lovelace has a last name
        {"Ada King  Lovelace", 200, false, "Ada King  Lovelace", "King  Lovelace"},
        {"A%a Lovelace", 200, false, "A%a Lovelace", "Lovelace"},
        {"   ", 400, false, nullptr, std::nullopt},
        {"", 422, false, nullptr, std::nullopt},
    };
    for (const auto& p : persons) {
        const auto before = count("SELECT COUNT(*) FROM persons");
        auto res = form("POST", "/api/persons/quick-create", {{"name", p.name}});
        ASSERT_EQ(res->status, p.status) << p.name << ": " << res->body;
        if (p.status == 400) EXPECT_EQ(detail_of(res), "Name is required");
        if (p.status != 200) continue;
        const auto body = json_of(res);
        EXPECT_EQ(body["existing"], p.existing) << p.name;
        EXPECT_EQ(body["name"], p.full_name) << p.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), before + (p.existing ? 0 : 1));
        // The last name is checked on the stored row, found by the id in the answer; for a single
        // word it must be absent, not an empty text.
        const auto stored = find(db::Uuid::from_string(body["id"].get<std::string>()));
        EXPECT_EQ(stored->last_name, p.last) << p.name;
    }
}

// Supplies the parameters for the tests above. A TEST_P body does not run until its suite is
// instantiated, so this line is what makes them run.
QV_BOTH_DATABASES(PersonDetailsRoutes);

}  // namespace
