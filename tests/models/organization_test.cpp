/*
 * Checks the organization models in two stages: first the values they derive in memory, with no
 * database involved, then what they store, look up, refuse and delete, through a fixture
 * parameterized by database backend. The fixture opens one session and prepares the schema, and
 * its small helpers insert parent rows whose ids later rows refer to. A test writes through that
 * session, commits, and then reads rows back with fresh lookups, so it compares stored state
 * rather than the objects it wrote. After a statement that the database refuses, the session must
 * be rolled back before it is used again.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/application.hpp"
#include "db/schema.hpp"
#include "models/organization.hpp"
#include "support/test_env.hpp"

using namespace qv;
using models::InvestmentProfileOption;
using models::Organization;
using models::OrganizationCategory;
using models::OrganizationOffice;
using models::OrganizationRelationship;
using models::OrganizationRelationshipStatus;
using models::OrganizationType;

namespace {

// ------------------------------------------------------------ derived values

TEST(OrganizationValues, OfficeLocation) {
    // Null and empty parts are both skipped before joining, so "Berlin", "" and "Germany" give
    // "Berlin, Germany" with no doubled comma. When nothing is left after skipping, the fallback
    // text appears instead of an empty string.
    const struct {
        std::optional<std::string> city, state, country;
        const char* expect;
    } cases[] = {
        {"Boston", "MA", "USA", "Boston, MA, USA"},
        {std::nullopt, std::nullopt, "Poland", "Poland"},
        {"Berlin", "", "Germany", "Berlin, Germany"},
        {std::nullopt, std::nullopt, std::nullopt, "Unknown Location"},
        {"", "", "", "Unknown Location"},
    };
    for (const auto& c : cases) {
        OrganizationOffice o;
        o.city = c.city;
        o.state = c.state;
        o.country = c.country;
        EXPECT_EQ(o.display_location(), c.expect);
    }
}

// Warmth is stored as free text, so both lookups need an answer for anything they do not
// recognise. Null, an unlisted word such as "lukewarm" and even "Hot" with a capital fall back to
// Unknown, because the match is case-sensitive.
TEST(OrganizationValues, WarmthLabelAndEmoji) {
    const struct {
        std::optional<std::string> stored;
        const char *label, *emoji;
    } cases[] = {
        {"hot", "Hot", "🔥"},          {"warm", "Warm", "🟢"},    {"met_once", "Met Once", "🟡"},
        {"cold", "Cold", "🔴"},        {"unknown", "Unknown", "⚪"}, {std::nullopt, "Unknown", "⚪"},
        {"lukewarm", "Unknown", "⚪"}, {"Hot", "Unknown", "⚪"},
    };
    for (const auto& c : cases) {
        OrganizationRelationshipStatus s;
        s.relationship_warmth = c.stored;
        // The stored value is streamed to identify the failing row; value_or covers the null row,
        // where dereferencing the optional would be undefined.
        EXPECT_EQ(s.warmth_display(), c.label) << c.stored.value_or("null");
        EXPECT_EQ(s.warmth_emoji(), c.emoji) << c.stored.value_or("null");
    }
}

TEST(OrganizationValues, LinkLabelsAndInverses) {
    using T = core::OrgRelationshipType;
    // An inverse is the same link told from its other end, so the rows must agree in pairs:
    // invested_in gives investor and investor gives invested_in. Symmetric kinds such as partner
    // are their own inverse, and spun_off_from has none. The last row is text outside the
    // enumeration: its label is the stored text unchanged and it has no inverse.
    const struct {
        const char* kind;
        const char* label;
        std::optional<T> inverse;
    } cases[] = {
        {"invested_in", "Invested In", T::investor},
        {"investor", "Investor", T::invested_in},
        {"co_investor", "Co-Investor", T::co_investor},
        {"limited_partner", "Limited Partner", T::fund_manager},
        {"fund_manager", "Fund Manager", T::limited_partner},
        {"subsidiary_of", "Subsidiary Of", T::parent_company},
        {"parent_company", "Parent Company Of", T::subsidiary_of},
        {"acquired", "Acquired", T::acquired_by},
        {"acquired_by", "Acquired By", T::acquired},
        {"spun_off_from", "Spun Off From", std::nullopt},
        {"partner", "Partner With", T::partner},
        {"competitor", "Competitor", T::competitor},
        {"merged_with", "merged_with", std::nullopt},
    };
    for (const auto& c : cases) {
        OrganizationRelationship l;
        l.relationship_type = c.kind;
        EXPECT_EQ(l.relationship_display(), c.label);
        EXPECT_EQ(OrganizationRelationship::get_inverse_type(c.kind), c.inverse) << c.kind;
        // The inverse lookup takes either text or an enumeration member, and both forms must
        // agree. Text that names no member converts to nothing, so merged_with goes through the
        // text form alone.
        if (auto member = core::from_string<T>(c.kind)) {
            EXPECT_EQ(OrganizationRelationship::get_inverse_type(*member), c.inverse) << c.kind;
        }
    }
    // Every kind of the enumeration has its row above.
    EXPECT_EQ(core::members<T>().size(), std::size(cases) - 1);
}

TEST(OrganizationValues, TypeInvestmentProfileFollowsItsOwnStyle) {
    // No category is attached to this object, so the answer can come only from the type's own
    // profile_style: false while unset, true once it holds a style.
    OrganizationType t;
    EXPECT_FALSE(t.has_investment_profile());
    t.profile_style = "vc_style";
    EXPECT_TRUE(t.has_investment_profile());
}

// ------------------------------------------------------------ on both databases

class OrganizationModel : public qv::testing::BothDatabases {
protected:
    // Skipping inside the base SetUp returns from that function only, so the check has to be made
    // again here before the database is used.
    void SetUp() override {
        BothDatabases::SetUp();
        if (IsSkipped()) return;
        // The session can be built only once the base has its database, which is why it is
        // emplaced here and not constructed with the fixture.
        s.emplace(database->session());
        app::prepare_schema(*s);
    }

    // Dereferences the optional without a check, so it may be called only after SetUp has run past
    // its skip test.
    db::Session& db() { return *s; }

    // Inserts without committing; the calling test decides when to commit. The returned object
    // holds the id that offices, links and statuses need.
    Organization add_org(const std::string& name) {
        Organization o;
        o.name = name;
        o.insert(db());
        return o;
    }
    // Writes the person with plain SQL, so the id is generated here first in order to bind it and
    // hand it back.
    db::Uuid add_person(const std::string& name) {
        auto id = db::Uuid::new_v4();
        db().exec("INSERT INTO persons (id, full_name) VALUES (?, ?)", {id, name});
        return id;
    }
    // Table and condition are pasted into the SQL text, so pass literals for them; values belong
    // in params, one for each placeholder in the condition.
    long long count(const std::string& table, const std::string& where, const db::Params& params) {
        return db().scalar<long long>("SELECT COUNT(*) FROM " + table + " WHERE " + where, params);
    }
    // The name is built from the code, so "vc" becomes "vc name"; the lookup test relies on that
    // exact form.
    OrganizationCategory add_category(const std::string& code, long long sort_order = 0) {
        OrganizationCategory c;
        c.code = code;
        c.name = code + " name";
        c.sort_order = sort_order;
        c.insert(db());
        return c;
    }
    // The category must already be inserted, because the new type stores its id as a reference.
    OrganizationType add_type(const OrganizationCategory& c, const std::string& code, long long sort_order = 0) {
        OrganizationType t;
        t.category_id = c.id;
        t.code = code;
        t.name = code + " name";
        t.sort_order = sort_order;
        t.insert(db());
        return t;
    }

    // Stays empty when the test is skipped, and is filled once per test by SetUp.
    std::optional<db::Session> s;
};
QV_BOTH_DATABASES(OrganizationModel);

// Covers two ways a row comes into being: plain SQL that leaves the defaults to the schema, and a
// model insert whose values must come back unchanged.
TEST_P(OrganizationModel, ColumnDefaultsAndRoundTrip) {
    // A row written with the name alone takes the declared defaults.
    auto bare = db::Uuid::new_v4();
    // Naming just id and name bypasses the model, so the values checked below come from the column
    // defaults and not from C++ member initializers.
    db().exec("INSERT INTO organizations (id, name) VALUES (?, ?)", {bare, "Bare Ltd"});
    auto other = db::Uuid::new_v4();
    db().exec("INSERT INTO organizations (id, name) VALUES (?, ?)", {other, "Other Ltd"});
    auto b = Organization::find(db(), bare);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->org_type, core::OrgType::other);
    EXPECT_EQ(b->priority_rank, 0);
    EXPECT_EQ(b->custom_fields, db::Json::object());
    EXPECT_TRUE(b->deal_types.empty());
    EXPECT_TRUE(b->trading_strategies.empty());
    // A default-constructed timestamp stands for "never set", so differing from it shows that the
    // database filled the column.
    EXPECT_NE(b->created_at, db::Timestamp{});
    // Each row has a map of its own.
    db().exec("UPDATE organizations SET custom_fields = ? WHERE id = ?", {db::json_value({{"k", 1}}), bare});
    // The other row was never updated, so it must still read as an empty object after its
    // neighbour gained a key.
    EXPECT_EQ(Organization::find(db(), other)->custom_fields, db::Json::object());

    Organization o;
    o.name = "Acme Ventures";
    o.org_type = core::EnumOrText<core::OrgType>("hedge_fund");  // no member: kept as text
    o.website = "https://acme.example";
    o.check_size_min = 250000;
    // Five billion is above the 32-bit signed limit of 2,147,483,647, so a narrower column,
    // binding or field anywhere on the way would fail the comparison after reading back.
    o.check_size_max = 5'000'000'000LL;
    o.fund_size = 12'000'000'000LL;
    o.current_fund_year = 2024;
    // The second entry contains a comma on purpose. A list stored by plain joining on commas would
    // come back as three entries instead of two.
    o.deal_types = {"buyout", "growth, minority"};
    o.industry_focus = {"fintech"};
    o.custom_fields = db::Json{{"tier", "A"}};
    o.notes = "x";
    o.insert(db());
    db().commit();
    auto r = Organization::find(db(), o.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->org_type.str(), "hedge_fund");
    // Reading an unlisted type must neither fail nor turn it into the default member; the text
    // survives and is_member tells the two situations apart.
    EXPECT_FALSE(r->org_type.is_member());
    EXPECT_EQ(r->check_size_max, 5'000'000'000LL);
    EXPECT_EQ(r->fund_size, 12'000'000'000LL);
    EXPECT_EQ(r->deal_types, (db::StringList{"buyout", "growth, minority"}));
    EXPECT_EQ(r->industry_focus, db::StringList{"fintech"});
    EXPECT_TRUE(r->credit_strategies.empty());
    EXPECT_EQ(r->custom_fields, (db::Json{{"tier", "A"}}));
    // The insert leaves its timestamps on the object, and they must equal the stored ones exactly,
    // so no precision may be lost in storage.
    EXPECT_EQ(r->created_at, o.created_at);
    EXPECT_EQ(r->updated_at, o.updated_at);
    EXPECT_EQ(Organization::find_by_name(db(), "Acme Ventures")->id, o.id);
    // Name lookup is exact, including case, on both backends.
    EXPECT_FALSE(Organization::find_by_name(db(), "acme ventures"));
}

// Sets up one row in each kind of relation to the organization, deletes the organization, then
// checks three outcomes: rows that belong to it go, rows that merely mention it lose the pointer,
// and unrelated rows stay.
TEST_P(OrganizationModel, DeletingAnOrganizationRemovesItsRowsAndUnlinksTheRest) {
    auto org = add_org("Gone Capital");
    auto kept = add_org("Kept Partners");
    auto p = add_person("Pat Lee");
    auto q = add_person("Quinn Roe");

    OrganizationOffice office;
    office.organization_id = org.id;
    office.city = "Boston";
    office.insert(db());
    OrganizationRelationshipStatus status;
    status.organization_id = org.id;
    status.primary_contact_id = p;
    status.insert(db());
    // One link in each direction, so that removal has to work through the from column as well as
    // the to column.
    for (auto [from, to] : {std::pair{org.id, kept.id}, std::pair{kept.id, org.id}}) {
        OrganizationRelationship l;
        l.from_organization_id = from;
        l.to_organization_id = to;
        l.relationship_type = "partner";
        l.insert(db());
    }
    OrganizationRelationship survivor;  // between two other organizations
    survivor.from_organization_id = kept.id;
    survivor.to_organization_id = add_org("Third").id;
    survivor.relationship_type = "investor";
    survivor.insert(db());

    // Two memberships, one tied to a person and one holding just a name. Both must go, so removal
    // cannot depend on person_id being set.
    db().exec("INSERT INTO person_organizations (id, person_id, organization_id) VALUES (?, ?, ?)",
              {db::Uuid::new_v4(), p, org.id});
    db().exec("INSERT INTO person_organizations (id, person_name, organization_id) VALUES (?, ?, ?)",
              {db::Uuid::new_v4(), "Unlinked Name", org.id});
    auto job = db::Uuid::new_v4();
    // The employer's name is stored beside its id, which is what lets the job entry stay readable
    // once the id is cleared.
    db().exec("INSERT INTO person_employment (id, person_id, organization_id, organization_name) VALUES (?, ?, ?, ?)",
              {job, p, org.id, "Gone Capital"});
    auto rel = db::Uuid::new_v4();
    db().exec(
        "INSERT INTO person_relationships (id, person_id, related_person_id, context_organization_id) "
        "VALUES (?, ?, ?, ?)",
        {rel, p, q, org.id});
    auto tag = db::Uuid::new_v4();
    db().exec("INSERT INTO tags (id, name, category) VALUES (?, ?, ?)", {tag, "LPs", "Firm Category"});
    db().exec("INSERT INTO organization_tags (id, organization_id, tag_id) VALUES (?, ?, ?)",
              {db::Uuid::new_v4(), org.id, tag});
    db().commit();

    // One statement.
    EXPECT_TRUE(Organization::remove(db(), org.id));
    // The checks below run after the commit, so they see what the finished deletion left behind.
    db().commit();

    EXPECT_FALSE(Organization::find(db(), org.id));
    const db::Params id{org.id};
    EXPECT_EQ(count("organization_offices", "organization_id = ?", id), 0);
    EXPECT_EQ(count("organization_relationship_status", "organization_id = ?", id), 0);
    // This condition has two placeholders, so the id is bound twice; the one-element list used by
    // the other counts would not fit.
    EXPECT_EQ(
        count("organization_relationships", "from_organization_id = ? OR to_organization_id = ?", {org.id, org.id}), 0);
    // Guards against removing too much: this link shares an end with a deleted link but does not
    // touch the deleted organization itself.
    EXPECT_TRUE(OrganizationRelationship::find(db(), survivor.id));
    EXPECT_EQ(count("person_organizations", "organization_id = ?", id), 0);
    EXPECT_EQ(count("organization_tags", "organization_id = ?", id), 0);
    // Kept, pointer cleared.
    auto e = db().query_one("SELECT organization_id, organization_name FROM person_employment WHERE id = ?", {job});
    // ASSERT stops the test here if the row is gone, since the next lines dereference it. Column 0
    // is the cleared id and column 1 the kept name, in SELECT order.
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->is_null(0));
    EXPECT_EQ(e->get<std::string>(1), "Gone Capital");
    auto r = db().query_one("SELECT context_organization_id FROM person_relationships WHERE id = ?", {rel});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null(0));
    // Untouched.
    EXPECT_EQ(count("persons", "id = ?", {p}), 1);
    EXPECT_EQ(count("tags", "id = ?", {tag}), 1);
    // The organization at the other end of the deleted links must not be dragged along with them.
    EXPECT_TRUE(Organization::find(db(), kept.id));
}

// The status row belongs to the organization, not to the people it names, so deleting those people
// must null the two pointers and leave the rest of the row intact.
TEST_P(OrganizationModel, DeletingAPersonClearsTheStatusPointers) {
    auto org = add_org("Warm Co");
    // Two different people, so each pointer column is cleared by a delete of its own.
    auto p = add_person("Primary"), q = add_person("Introducer");
    OrganizationRelationshipStatus st;
    st.organization_id = org.id;
    st.primary_contact_id = p;
    st.intro_available_via_id = q;
    st.relationship_warmth = "warm";
    st.next_followup_date = db::parse_date("2025-02-28");
    st.insert(db());
    db().exec("DELETE FROM persons WHERE id = ?", {p});
    db().exec("DELETE FROM persons WHERE id = ?", {q});
    db().commit();
    // Looks the row up by organization, which can identify a single row because an organization
    // may have at most one status.
    auto back = OrganizationRelationshipStatus::for_organization(db(), org.id);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->primary_contact_id);
    EXPECT_FALSE(back->intro_available_via_id);
    EXPECT_EQ(back->relationship_warmth, "warm");
    EXPECT_EQ(back->next_followup_date, db::parse_date("2025-02-28"));
}

// Runs a table of writes in order, some accepted and some refused. Rows depend on earlier ones:
// "same link twice" is refused only because "first link" was committed before it, so reordering
// the table changes its meaning.
TEST_P(OrganizationModel, UniqueRules) {
    auto a = add_org("A"), b = add_org("B");
    // Takes the three values that together must be unique; changing the direction or the kind
    // makes a different link.
    auto link = [&](const db::Uuid& from, const db::Uuid& to, const std::string& kind) {
        OrganizationRelationship l;
        l.from_organization_id = from;
        l.to_organization_id = to;
        l.relationship_type = kind;
        l.insert(db());
    };
    auto status = [&](const db::Uuid& org) {
        OrganizationRelationshipStatus st;
        st.organization_id = org;
        st.insert(db());
    };
    auto cat = add_category("vc");
    auto other_cat = add_category("pe");
    add_type(cat, "seed_fund");
    // The kind and the code are unique as a pair, so "seed" may exist under both vc_stage and
    // vc_sector.
    auto option = [&](const std::string& kind, const std::string& code) {
        InvestmentProfileOption o;
        o.option_type = kind;
        o.code = code;
        o.name = code;
        o.insert(db());
    };
    option("vc_stage", "seed");
    // Committed before the table runs, because the rollback after the first refused write would
    // otherwise discard this setup too.
    db().commit();

    const struct {
        const char* what;
        std::function<void()> write;
        const char* refused_by;  // null: accepted
    } cases[] = {
        {"first link", [&] { link(a.id, b.id, "investor"); }, nullptr},
        {"same ends, other kind", [&] { link(a.id, b.id, "partner"); }, nullptr},
        {"reverse direction, same kind", [&] { link(b.id, a.id, "investor"); }, nullptr},
        {"same link twice", [&] { link(a.id, b.id, "investor"); }, "uq_org_relationship"},
        {"first status", [&] { status(a.id); }, nullptr},
        {"second status", [&] { status(a.id); }, "organization_relationship_status"},
        {"category code twice", [&] { add_category("vc"); }, "ix_organization_categories_code"},
        {"type code in another category", [&] { add_type(other_cat, "seed_fund"); }, "ix_organization_types_code"},
        {"option code under another kind", [&] { option("vc_sector", "seed"); }, nullptr},
        {"option code twice", [&] { option("vc_stage", "seed"); }, "uq_investment_option_type_code"},
    };
    for (const auto& c : cases) {
        if (!c.refused_by) {
            EXPECT_NO_THROW(c.write()) << c.what;
            // Keeps the accepted row out of reach of a later rollback, so that later rows of the
            // table can collide with it.
            db().commit();
            continue;
        }
        try {
            c.write();
            // Reached only if the write did not throw. It records the failure without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const db::DatabaseError& e) {
            EXPECT_EQ(e.kind(), db::DatabaseError::Kind::unique_violation) << c.what << ": " << e.what();
            // The name of the broken constraint is checked on PostgreSQL alone; on the other
            // backend the error kind has to do. The search is for a substring, so a table name is
            // enough for the status case.
            if (GetParam() == db::Backend::postgresql) {
                EXPECT_NE(std::string(e.what()).find(c.refused_by), std::string::npos) << e.what();
            }
        }
        // PostgreSQL rejects further statements in a transaction after an error until it is rolled
        // back, so the next row would fail for the wrong reason without this.
        db().rollback();
    }
    // Three links were accepted: a to b as investor, a to b as partner, and b to a as investor.
    // The condition "1 = ?" is true for all rows and merely satisfies the helper's need for a
    // WHERE part.
    EXPECT_EQ(count("organization_relationships", "1 = ?", {1}), 3);
}

// Follows the two lookup tables through deletion: types block the removal of their category, while
// organizations block neither and just lose the pointer.
TEST_P(OrganizationModel, LookupDeleteRules) {
    auto cat = add_category("vc");
    auto type = add_type(cat, "seed_fund");
    auto o = add_org("Seeded");
    o.category_id = cat.id;
    o.type_id = type.id;
    // Category and type are separate pointers on the organization, so both are set here and each
    // is cleared by its own delete further down.
    o.update(db());
    db().commit();
    EXPECT_EQ(cat.organization_count(db()), 1);
    EXPECT_EQ(type.organization_count(db()), 1);

    // A category that still has types is refused.
    try {
        OrganizationCategory::remove(db(), cat.id);
        ADD_FAILURE() << "category with types was deleted";
    } catch (const db::DatabaseError& e) {
        EXPECT_EQ(e.kind(), db::DatabaseError::Kind::foreign_key_violation) << e.what();
    }
    // Clears the failed statement so the session can be used again; the setup survives because it
    // was committed beforehand.
    db().rollback();
    EXPECT_TRUE(OrganizationCategory::find(db(), cat.id));

    // Deleting the type clears the organizations' type_id; then the category can go and clears category_id.
    EXPECT_TRUE(OrganizationType::remove(db(), type.id));
    db().commit();
    auto after = Organization::find(db(), o.id);
    EXPECT_FALSE(after->type_id);
    // Deleting the type must clear type_id alone; the organization keeps its category until that
    // is deleted as well.
    EXPECT_EQ(after->category_id, cat.id);
    EXPECT_TRUE(OrganizationCategory::remove(db(), cat.id));
    db().commit();
    EXPECT_FALSE(Organization::find(db(), o.id)->category_id);
}

// Sort orders differ from insertion order, so a list in creation order would fail. Categories must
// come out as pe (1), vc (2), and the types of vc as seed (1), mid (2), late (3).
TEST_P(OrganizationModel, LookupListsAndTypesOfCategories) {
    auto vc = add_category("vc", 2), pe = add_category("pe", 1);
    auto late = add_type(vc, "late", 3), seed = add_type(vc, "seed", 1), mid = add_type(vc, "mid", 2);
    // The inactive type sits in the middle, so filtering it out must close the gap and keep the
    // order of its neighbours.
    mid.is_active = false;
    mid.update(db());
    add_type(pe, "buyout", 1);
    db().commit();

    auto cats = OrganizationCategory::all(db());
    ASSERT_EQ(cats.size(), 2u);
    EXPECT_EQ(cats[0].code, "pe");
    // Fills the types of the categories already in the vector, so cats[1] is still vc afterwards.
    // All three types arrive, the inactive one included.
    OrganizationCategory::load_types(db(), cats);
    ASSERT_EQ(cats[1].types.size(), 3u);
    EXPECT_EQ(cats[1].types[0].code, "seed");
    EXPECT_EQ(cats[1].types[2].code, "late");
    auto active = cats[1].active_types();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].code, "seed");
    EXPECT_EQ(active[1].code, "late");

    auto t = OrganizationType::find(db(), late.id);
    ASSERT_TRUE(t);
    // The category's code and name come along with the type, without a separate category lookup by
    // the caller.
    EXPECT_EQ(t->category_code, "vc");
    EXPECT_EQ(t->category_name, "vc name");
    // The last argument restricts the result to active types: three belong to vc, and leaving out
    // mid gives two.
    EXPECT_EQ(OrganizationType::for_category(db(), vc.id, true).size(), 2u);
    EXPECT_EQ(OrganizationType::find_by_code(db(), "seed")->id, seed.id);
    // A type without a style has no investment profile even when its category has one.
    vc.has_investment_profile = true;
    vc.update(db());
    EXPECT_FALSE(OrganizationType::find(db(), seed.id)->has_investment_profile());
}

// Loads related rows for a whole vector at once and checks that each lands on its own
// organization, including those that have none.
TEST_P(OrganizationModel, CollectionsLoadForManyOrganizationsInCreationOrder) {
    auto cat = add_category("vc");
    auto type = add_type(cat, "seed_fund");
    std::vector<Organization> orgs{add_org("One"), add_org("Two"), add_org("Three")};
    orgs[0].category_id = cat.id;
    orgs[0].type_id = type.id;
    orgs[0].update(db());
    // Neither alphabetical nor reversed, so only creation order yields Zurich first and Madrid
    // last.
    for (const char* city : {"Zurich", "Austin", "Madrid"}) {
        OrganizationOffice o;
        o.organization_id = orgs[0].id;
        o.city = city;
        o.insert(db());
    }
    OrganizationOffice other;
    other.organization_id = orgs[1].id;
    other.country = "Chile";
    other.insert(db());
    OrganizationRelationshipStatus st;
    st.organization_id = orgs[1].id;
    st.insert(db());
    for (auto to : {orgs[1].id, orgs[2].id}) {
        OrganizationRelationship l;
        l.from_organization_id = orgs[0].id;
        l.to_organization_id = to;
        l.relationship_type = "invested_in";
        l.insert(db());
    }
    db().commit();

    // The ids are shuffled and include one that matches no row. The result follows the requested
    // order and drops the unknown id without a gap: Three, One, Two.
    const std::vector<db::Uuid> ids{orgs[2].id, db::Uuid::new_v4(), orgs[0].id, orgs[1].id};
    auto loaded = Organization::find_many(db(), ids);
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].name, "Three");
    // The loaders fill the objects in place, so they must run before the references into the
    // vector are read below.
    Organization::load_offices(db(), loaded);
    Organization::load_relationship_status(db(), loaded);
    Organization::load_relationships(db(), loaded);
    Organization::load_classification(db(), loaded);
    const auto& one = loaded[1];
    ASSERT_EQ(one.offices.size(), 3u);
    EXPECT_EQ(one.offices[0].city, "Zurich");
    EXPECT_EQ(one.offices[2].city, "Madrid");
    // Neither the office type nor the headquarters flag was set above, so these are the defaults.
    EXPECT_EQ(one.offices[0].office_type, "regional");
    EXPECT_FALSE(one.offices[0].is_headquarters);
    // An organization without a status keeps an empty optional; nothing is created on its behalf.
    EXPECT_FALSE(one.relationship_status);
    ASSERT_EQ(one.outgoing_relationships.size(), 2u);
    EXPECT_EQ(one.outgoing_relationships[0].to_organization_id, orgs[1].id);
    EXPECT_TRUE(one.incoming_relationships.empty());
    EXPECT_EQ(one.category_ref->code, "vc");
    EXPECT_EQ(one.type_ref->category_code, "vc");
    const auto& two = loaded[2];
    ASSERT_EQ(two.offices.size(), 1u);
    EXPECT_EQ(two.offices[0].display_location(), "Chile");
    ASSERT_TRUE(two.relationship_status);
    EXPECT_EQ(two.relationship_status->relationship_warmth, "unknown");
    EXPECT_EQ(two.relationship_status->warmth_emoji(), "⚪");
    // The same stored link that is outgoing on One. Its label keeps the stored direction, so it
    // still reads "Invested In" here and not the inverse.
    ASSERT_EQ(two.incoming_relationships.size(), 1u);
    EXPECT_EQ(two.incoming_relationships[0].relationship_display(), "Invested In");
    EXPECT_FALSE(two.category_ref);
    // Three has no offices, so its list must be empty and not hold rows meant for a neighbour.
    EXPECT_TRUE(loaded[0].offices.empty());
}

// Checks that updated_at follows changes to its own row, whether they are made through the model
// or by plain SQL, and that changes to child rows do not reach the parent.
TEST_P(OrganizationModel, UpdatedAtMovesOnEveryUpdateOfTheRowItself) {
    auto org = add_org("Clocked");
    OrganizationOffice office;
    office.organization_id = org.id;
    office.insert(db());
    db().commit();
    // Read from the database after the office was inserted, so the later equality check isolates
    // the effect of updating the office.
    const auto org_stamp = Organization::find(db(), org.id)->updated_at;

    // Through the model.
    office.city = "Lisbon";
    office.update(db());
    db().commit();
    auto o = OrganizationOffice::find(db(), office.id);
    // Strictly greater, so the stored stamps must be fine enough to separate an insert from an
    // update made moments later.
    EXPECT_GT(o->updated_at, o->created_at);
    // A child row's change leaves the organization alone.
    EXPECT_EQ(Organization::find(db(), org.id)->updated_at, org_stamp);

    // Plain SQL that does not name the column still moves it (from a stamp set far back).
    const auto long_ago = *db::parse_timestamp("2001-01-01 00:00:00");
    // Moves the stamp far back in both tables, so the final comparison does not hinge on how
    // little time passes between two updates.
    for (const char* table : {"organizations", "organization_offices"})
        db().exec(std::string("UPDATE ") + table + " SET updated_at = ?", {long_ago});
    // Neither of these statements mentions updated_at, so the new stamp cannot come from the
    // caller.
    db().exec("UPDATE organization_offices SET is_headquarters = ? WHERE id = ?", {true, office.id});
    db().exec("UPDATE organizations SET priority_rank = ? WHERE id = ?", {5, org.id});
    db().commit();
    EXPECT_GT(OrganizationOffice::find(db(), office.id)->updated_at, long_ago);
    EXPECT_GT(Organization::find(db(), org.id)->updated_at, long_ago);
}

}  // namespace
