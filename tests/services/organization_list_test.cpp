/*
 * Runs the organization list service against both databases and compares its pages, totals and
 * searches with rows the tests wrote themselves. The fixture holds one session that the helpers
 * write and commit through and the service reads through, and a read callback lets a test count or
 * record the service's statements. Paging is checked against slices of expected name lists;
 * searching is checked after writes by the model, by plain SQL and by the service's merge and
 * batch delete. The last test rebuilds the search index over a row stored without it.
 */
#include "services/organization_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/application.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "support/test_env.hpp"

using namespace qv;
using services::OrganizationListQuery;

namespace {

// Builds the schema through app::prepare_schema for each test and keeps the session in s, so
// writes and service reads share one connection state.
class OrganizationListTest : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        // A skip raised in the base SetUp returns from that function only. Without this check the
        // lines below would go on to use a database that was not set up.
        if (IsSkipped()) return;
        s = std::make_unique<db::Session>(database->session());
        app::prepare_schema(*s);
    }
    // Releases the session before the fixture itself is destroyed. After a skipped setup s is null
    // and reset does nothing.
    void TearDown() override { s.reset(); }

    // fill runs before the insert, so the extra columns go in with the row itself and not as a
    // later update. The commit makes each organization a change of its own.
    db::Uuid add(const std::string& name, const std::function<void(models::Organization&)>& fill = {}) {
        models::Organization o;
        o.name = name;
        if (fill) fill(o);
        o.insert(*s);
        s->commit();
        return o.id;
    }
    db::Uuid tag(const std::string& name) {
        models::Tag t;
        t.name = name;
        t.category = "Firm Category";
        auto id = models::Tag::create(*s, t).id;
        s->commit();
        return id;
    }
    // Returns the names in the order of the page, so tests of sorting can compare directly and the
    // others sort first. When statements is given, the SQL text of each read is appended to it.
    std::vector<std::string> names(const OrganizationListQuery& q, std::vector<std::string>* statements = nullptr) {
        // The callback stands between the service and the session: it notes the SQL and passes the
        // call on unchanged, so watching does not alter the result.
        auto reads = [&](std::string_view sql, const db::Params& params) {
            if (statements) statements->emplace_back(sql);
            return s->query(sql, params);
        };
        std::vector<std::string> out;
        for (const auto& e : services::OrganizationListService(*s, reads).list(q).organizations)
            out.push_back(e.organization.name);
        return out;
    }
    std::unique_ptr<db::Session> s;
};
QV_BOTH_DATABASES(OrganizationListTest);

TEST_P(OrganizationListTest, APageTakesAFixedNumberOfStatementsWithItsTagsAndPeople) {
    const auto fund = tag("Fund"), warm = tag("Warm");
    for (int i = 0; i < 30; ++i) {
        const auto id = add("Org " + std::to_string(100 + i));
        models::OrganizationTag::attach(*s, id, fund);
        if (i % 2) models::OrganizationTag::attach(*s, id, warm);
        // Three affiliations for each organization make 90 in total, so loading them or their
        // persons one by one would show in the statement count.
        for (int k = 0; k < 3; ++k) {
            models::Person p;
            p.full_name = "Person " + std::to_string(i) + "-" + std::to_string(k);
            p.insert(*s);
            models::PersonOrganization a;
            a.person_id = p.id;
            a.organization_id = id;
            a.relationship = core::RelationshipType::advisor;
            a.insert(*s);
        }
        s->commit();
    }
    long long statements = 0;
    auto counting = [&](std::string_view sql, const db::Params& params) {
        ++statements;
        return s->query(sql, params);
    };
    // Sets the shared counter back to zero before each call, so the number returned belongs to
    // that one page. The total must be 30 whatever the page size or number, also past the end.
    auto statements_for = [&](long long per_page, long long page = 1) {
        statements = 0;
        OrganizationListQuery q;
        q.per_page = per_page;
        q.page = page;
        q.tag_ids = {fund};
        auto result = services::OrganizationListService(*s, counting).list(q);
        EXPECT_EQ(result.total_count, 30);
        return std::pair{statements, result};
    };
    auto [few, small] = statements_for(3);
    auto [many, large] = statements_for(30);
    // Three and thirty organizations must cost the same. A single extra read for each organization
    // would already set the two pages 27 statements apart.
    EXPECT_EQ(few, many);
    EXPECT_EQ(many, 4);  // count, page, tags, affiliations with their persons
    ASSERT_EQ(large.organizations.size(), 30u);
    for (const auto& e : large.organizations) {
        EXPECT_EQ(e.affiliations.size(), 3u);
        EXPECT_TRUE(e.affiliations[0].linked_person_name.has_value());
        EXPECT_GE(e.tags.size(), 1u);
    }
    // With 30 matches and 30 to a page, page 2 starts right behind the last row. The count alone
    // shows that, so the page, tag and affiliation reads are left out.
    auto [past_end, none] = statements_for(30, 2);
    EXPECT_EQ(past_end, 1);  // only the count
    EXPECT_TRUE(none.organizations.empty());
}

// Whether the page walks the name index or reads and sorts the matches, the
// rows are the same; frequent and rare tags take the two paths on SQLite.
TEST_P(OrganizationListTest, FrequentAndRareMatchesGiveTheSamePages) {
    const auto common = tag("Common"), rare = tag("Rare");
    std::vector<std::string> all, tagged_common, tagged_rare;
    for (int i = 0; i < 60; ++i) {
        // Starting at 1000 keeps the numbers at four digits, so the order by name is the order of
        // creation and the expected lists need no sorting.
        const auto name = "Org " + std::to_string(1000 + i);
        const auto id = add(name);
        all.push_back(name);
        // Leaves out every fourth organization, so 45 of the 60 carry the common tag.
        if (i % 4 != 0) {
            models::OrganizationTag::attach(*s, id, common);
            tagged_common.push_back(name);
        }
        // True for i = 0, 29 and 58, so three organizations are rare. The first is not common,
        // since 0 % 4 is 0, which leaves "Org 1029" and "Org 1058" with both tags.
        if (i % 29 == 0) {
            models::OrganizationTag::attach(*s, id, rare);
            tagged_rare.push_back(name);
        }
        s->commit();
    }
    // The slice of v that a page should show. Both ends are clamped to the size, so a page past
    // the end is empty: page 5 of the three rare names asks for 40 to 50 and gets 3 to 3.
    auto page = [](const std::vector<std::string>& v, std::size_t from, std::size_t n) {
        return std::vector<std::string>(v.begin() + static_cast<long>(std::min(from, v.size())),
                                        v.begin() + static_cast<long>(std::min(from + n, v.size())));
    };
    for (bool desc : {false, true}) {
        auto expect_common = tagged_common, expect_rare = tagged_rare, expect_all = all;
        if (desc)
            for (auto* v : {&expect_common, &expect_rare, &expect_all}) std::reverse(v->begin(), v->end());
        // Page 5 covers rows 40 to 49: ten of all 60, the last five of the 45 common ones, and
        // none of the rare ones. The rare matches fit on page 1, so page 2 is already past their
        // end.
        for (long long p : {1, 2, 5}) {
            OrganizationListQuery q;
            q.per_page = 10;
            q.page = p;
            q.descending = desc;
            EXPECT_EQ(names(q), page(expect_all, static_cast<std::size_t>((p - 1) * 10), 10));
            q.tag_ids = {common};
            EXPECT_EQ(names(q), page(expect_common, static_cast<std::size_t>((p - 1) * 10), 10)) << p << desc;
            q.tag_ids = {rare};
            EXPECT_EQ(names(q), page(expect_rare, static_cast<std::size_t>((p - 1) * 10), 10)) << p << desc;
            q.tag_ids = {common, rare};
            // Set just for the query with two tags, where it decides between holding both and
            // holding either. The query object is new for each page, so the flag does not reach
            // the single-tag checks.
            q.tag_logic_and = true;
            std::vector<std::string> both;
            // Filtering expect_rare, which is already reversed when desc is set, keeps the
            // direction of the sort in the result.
            for (const auto& n : expect_rare)
                if (std::find(expect_common.begin(), expect_common.end(), n) != expect_common.end()) both.push_back(n);
            EXPECT_EQ(names(q), page(both, static_cast<std::size_t>((p - 1) * 10), 10)) << p << desc;
        }
    }
}

// Tells from the SQL text alone whether a search went through the index, because the rows would be
// the same either way.
bool uses_trigram_index(const std::vector<std::string>& statements) {
    for (const auto& sql : statements)
        if (sql.find("organization_search MATCH") != std::string::npos) return true;
    return false;
}

TEST_P(OrganizationListTest, TheSearchIndexFollowsEveryChange) {
    const auto acme = add("Acme Robotics", [](auto& o) { o.notes = "Zażółć gęślą jaźń"; });
    add("Other", [](auto& o) { o.category = "Robotics Ventures"; });
    auto search = [&](const std::string& q) {
        OrganizationListQuery query;
        query.q = q;
        std::vector<std::string> statements;
        auto out = names(query, &statements);
        // The trigram index works on runs of three characters. q.size() counts bytes, but the
        // searches in this test have at least five letters, so on SQLite each of them must use the
        // index.
        if (GetParam() == db::Backend::sqlite) EXPECT_EQ(uses_trigram_index(statements), q.size() >= 3) << q;
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(search("ROBOTICS"), (std::vector<std::string>{"Acme Robotics", "Other"}));
    EXPECT_EQ(search("gęślą"), (std::vector<std::string>{"Acme Robotics"}));
    auto o = *models::Organization::find(*s, acme);
    o.name = "Acme Drones";
    o.description = "flying things";
    o.update(*s);
    s->commit();
    // The old name must leave the index with the update. "Other" is still found because its
    // category holds the word.
    EXPECT_EQ(search("robotics"), (std::vector<std::string>{"Other"}));
    EXPECT_EQ(search("flying"), (std::vector<std::string>{"Acme Drones"}));
    // A column that is not searched leaves the index as it was.
    s->exec("UPDATE organizations SET website = 'https://x' WHERE id = ?", {acme});
    s->commit();
    EXPECT_EQ(search("drones"), (std::vector<std::string>{"Acme Drones"}));
    models::Organization::remove(*s, acme);
    s->commit();
    EXPECT_EQ(search("drones"), std::vector<std::string>{});
}

// What a search finds: the text folded (case, accents) in any one of the
// four columns, never a text that runs from one column into the next (the
// folded search column on PostgreSQL joins them with U+0001; a search holding
// that character reads the columns one by one).
TEST_P(OrganizationListTest, ASearchMatchesWithinOneColumn) {
    // Each column holds a different word, so a hit names its column: "mma" lies inside "Gamma",
    // while "phabe" would need the end of the name to run into the category.
    add("Alpha", [](auto& o) {
        o.category = "Beta";
        o.description = "Gamma";
        o.notes = "Delta";
    });
    add("Cafe Holdings", [](auto& o) { o.description = "Runs the Café Müller chain"; });
    // Kept as a string of its own and joined with +, because a hex escape takes in all hex digits
    // that follow: written as one literal, "\x01beta" would read "be" as part of the number.
    const std::string sep = "\x01";
    add("Sep", [&](auto& o) { o.notes = "one" + sep + "two"; });
    // The searches with the separator tell a joined text from a real one. "a", separator, "b"
    // would match "Alpha" and "Beta" joined by it, so it must find nothing, while "e", separator,
    // "t" lies inside the notes of "Sep" and must be found.
    const struct {
        std::string q;
        std::vector<std::string> found;
    } cases[] = {
        {"alpha", {"Alpha"}},
        {"BETA", {"Alpha"}},
        {"mma", {"Alpha"}},
        {"delta", {"Alpha"}},
        {"alphabeta", {}},
        {"phabe", {}},
        {"betagamma", {}},
        {"gammadelta", {}},
        {"cafe muller", {"Cafe Holdings"}},
        {"CAFÉ MÜLLER", {"Cafe Holdings"}},
        {"café", {"Cafe Holdings"}},
        {"alpha" + sep + "beta", {}},
        {"a" + sep + "b", {}},
        {sep, {"Sep"}},
        {"one" + sep + "two", {"Sep"}},
        {"e" + sep + "t", {"Sep"}},
    };
    for (const auto& c : cases) {
        OrganizationListQuery q;
        q.q = c.q;
        auto found = names(q);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.found) << c.q;
        // The count is asked for separately and must agree with the list, so both have to treat
        // the separator and the folding alike.
        EXPECT_EQ(services::OrganizationListService(*s).count(q), static_cast<long long>(c.found.size())) << c.q;
    }
}

// Each searched column, written by the model or by plain SQL, is found by its
// new text and no longer by its old one.
TEST_P(OrganizationListTest, EveryWriteOfASearchedColumnIsFound) {
    const auto id = add("Startname", [](auto& o) {
        o.category = "Startcategory";
        o.description = "Startdescription";
        o.notes = "Startnotes";
    });
    // True when the list and the count both give exactly one organization. The table holds a
    // single row while the loop below runs, so a hit can only be that one.
    auto found = [&](const std::string& text) {
        OrganizationListQuery q;
        q.q = text;
        return names(q).size() == 1 && services::OrganizationListService(*s).count(q) == 1;
    };
    using Set = void (*)(models::Organization&, const std::string&);
    // Pairs the SQL name of a column with a setter for the same field of the model. The name also
    // ends each test text, so the texts of the four columns differ and a value left in one column
    // cannot answer for another.
    const struct {
        std::string column;
        Set set;
    } columns[] = {
        {"name", [](models::Organization& o, const std::string& v) { o.name = v; }},
        {"category", [](models::Organization& o, const std::string& v) { o.category = v; }},
        {"description", [](models::Organization& o, const std::string& v) { o.description = v; }},
        {"notes", [](models::Organization& o, const std::string& v) { o.notes = v; }},
    };
    for (const auto& c : columns) {
        EXPECT_TRUE(found("start" + c.column)) << c.column;
        auto o = *models::Organization::find(*s, id);
        c.set(o, "Modelwritten " + c.column);
        o.update(*s);
        s->commit();
        EXPECT_FALSE(found("start" + c.column)) << c.column;
        EXPECT_TRUE(found("modelwritten " + c.column)) << c.column;
        // A column name cannot be bound as a parameter, so it is joined into the statement. It
        // comes from the fixed list above, while the value and the id are bound.
        s->exec("UPDATE organizations SET " + c.column + " = ? WHERE id = ?", {"Sqlwritten " + c.column, id});
        s->commit();
        EXPECT_FALSE(found("modelwritten " + c.column)) << c.column;
        EXPECT_TRUE(found("sqlwritten " + c.column)) << c.column;
        if (c.column == "name") continue;
        // A NULL column must drop its old text without hiding the rest of the row. The next round
        // shows the second part: with category at NULL, "startdescription" still has to be found.
        s->exec("UPDATE organizations SET " + c.column + " = NULL WHERE id = ?", {id});
        s->commit();
        EXPECT_FALSE(found("sqlwritten " + c.column)) << c.column;
    }
    // Leaves category and description at NULL, so the row must be searchable from its first write
    // with half of the searched columns missing.
    s->exec("INSERT INTO organizations (id, name, notes) VALUES (?, ?, ?)",
            {db::Uuid::new_v4(), "Plain Insert", "Inserted by hand"});
    s->commit();
    EXPECT_TRUE(found("by hand"));
}

// The number of organizations the unfiltered list and a search show follows
// every way they are written or removed.
TEST_P(OrganizationListTest, TheUnfilteredCountFollowsEveryWrite) {
    // One service object lives through the whole test, so a total it kept from an earlier step
    // would show up as wrong in the next.
    services::OrganizationListService service(*s);
    OrganizationListQuery search;
    search.q = "O";
    auto expect_exact = [&](const char* step) {
        const auto scanned = s->scalar<long long>("SELECT COUNT(*) FROM organizations");
        EXPECT_EQ(service.count({}), scanned) << step;
        EXPECT_EQ(service.list({}).total_count, scanned) << step;
        // Coalesce is needed because joining with a NULL gives NULL, which LIKE does not match.
        // Joining the columns with a space cannot add a match, as the pattern looks for a single
        // letter.
        const auto matching = s->scalar<long long>(
            "SELECT COUNT(*) FROM organizations WHERE lower(name || ' ' || coalesce(category, '') || ' ' || "
            "coalesce(description, '') || ' ' || coalesce(notes, '')) LIKE '%o%'");
        EXPECT_EQ(service.count(search), matching) << step;
        EXPECT_EQ(service.list(search).total_count, matching) << step;
    };
    expect_exact("empty");
    std::vector<db::Uuid> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(add("Org " + std::to_string(i)));
    expect_exact("created");
    models::Organization::remove(*s, ids[0]);
    s->commit();
    expect_exact("removed");
    services::OrganizationMergeRequest merge;
    merge.keep_id = ids[1];
    merge.merge_ids = {ids[2], ids[3]};
    // merged_count covers the organizations merged into the kept one, not the kept one itself. Of
    // the five left after the removal, three remain.
    EXPECT_EQ(service.merge(merge).merged_count, 2);
    s->commit();
    expect_exact("merged");
    std::vector<std::string> logos;
    // Three ids are passed but two are counted, because ids[0] was removed earlier. "Org 1" is now
    // the single organization left.
    EXPECT_EQ(service.batch_delete({ids[4].str(), ids[5].str(), ids[0].str()}, logos), 2);
    s->commit();
    expect_exact("batch deleted");
    // Neither 'a' nor 'b' contains an "o", so the total rises to 3 while the search stays at 1.
    // The notes written next lift the search to 2 and leave the total alone, which tells the two
    // counts apart.
    s->exec("INSERT INTO organizations (id, name) VALUES (?, 'a'), (?, 'b')", {db::Uuid::new_v4(), db::Uuid::new_v4()});
    s->commit();
    expect_exact("inserted by SQL");
    s->exec("UPDATE organizations SET notes = 'Oslo office' WHERE name = 'a'");
    s->commit();
    expect_exact("searched column changed by SQL");
    s->exec("INSERT INTO organizations (id, name) VALUES (?, 'rolled back')", {db::Uuid::new_v4()});
    // The row undone here contains an "o", so it would raise both counts if anything kept for them
    // outlived the transaction.
    s->rollback();
    expect_exact("rolled back");
    s->exec("DELETE FROM organizations WHERE name IN ('a', 'b')");
    s->commit();
    expect_exact("deleted by SQL");
    // TRUNCATE does not fire row-level delete triggers on PostgreSQL, so it is a way of emptying
    // of its own; CASCADE takes along the tables that refer to this one. SQLite has no TRUNCATE.
    s->exec(GetParam() == db::Backend::postgresql ? "TRUNCATE organizations CASCADE" : "DELETE FROM organizations");
    s->commit();
    expect_exact("emptied");
    // Counting has to start again from zero, so one new row must give exactly 1.
    add("After");
    expect_exact("after emptying");
}

TEST_P(OrganizationListTest, OrganizationsStoredBeforeTheIndexAreFound) {
    if (GetParam() == db::Backend::sqlite) {
        // With the table and its three triggers gone, the organization added below is stored
        // without an index entry, like a row older than the index. PostgreSQL skips this part and
        // just runs the schema step over an existing row.
        s->exec("DROP TABLE organization_search");
        for (auto t : {"insert", "update", "delete"})
            s->exec(std::string("DROP TRIGGER trg_organizations_search_") + t);
        s->commit();
    }
    add("Nordic Capital");
    // The first call has to bring back the index and fill it from the stored rows. The second
    // shows that the step can be repeated without failing or listing the organization twice.
    models::finish_organization_schema(*s);
    models::finish_organization_schema(*s);
    OrganizationListQuery q;
    q.q = "nordic";
    EXPECT_EQ(names(q), (std::vector<std::string>{"Nordic Capital"}));
}

}  // namespace
