// Every described column of every contact model survives a write and a read
// on both databases: a sample row that sets each column (the test checks that
// it does) is inserted, read back through the model's own query and compared
// column by column; then a second sample that changes every column is written
// with update and compared again. A column left out of a description, of a
// model's query or of a sample shows up here by name.
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "db/schema.hpp"
#include "models/ai_conversation.hpp"
#include "models/ai_provider.hpp"
#include "models/duplicate_exclusion.hpp"
#include "models/email_message.hpp"
#include "models/field_change_history.hpp"
#include "models/google_account.hpp"
#include "models/import_history.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "models/record_snapshot.hpp"
#include "models/registry.hpp"
#include "models/saved_view.hpp"
#include "models/task.hpp"
#include "models/timer_session.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::models;

namespace {

// The parse result is dereferenced without a check, so day and at take only literals that are
// known to parse.
db::Date day(const char* text) { return *db::parse_date(text); }
db::Timestamp at(const char* text) { return *db::parse_timestamp(text); }

// Fixture that gives each test a fresh session, a built schema and a few parent rows for foreign
// keys to point at. The tests use check for the comparison and supply two samples and a way to
// read a row back.
class RoundTrip : public qv::testing::BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        // A skip raised in the base SetUp only returns from that function, so the flag has to be
        // tested here before the database is used.
        if (IsSkipped()) return;
        // Registration comes before the schema is built, because create_all is handed only the
        // session and no list of tables.
        register_models();
        s.emplace(database->session());
        // The program's schema: SQLite from the declarations, PostgreSQL from the migrations.
        if (s->dialect().is_sqlite()) {
            db::create_all(*s);
            finish_person_schema(*s);
        } else {
            db::upgrade(*s, core::migrations_dir());
        }
        // Each person is named "P" plus its own id, so a test can work out the name a join should
        // return from the id alone. The braces evaluate left to right, so the new id is already
        // stored when the name is built from it.
        for (auto* id : {&p1, &p2, &p3})
            s->exec("INSERT INTO persons (id, full_name) VALUES (?, ?)", {* id = db::Uuid::new_v4(), "P" + id->str()});
        for (auto* id : {&o1, &o2})
            s->exec("INSERT INTO organizations (id, name) VALUES (?, ?)", {* id = db::Uuid::new_v4(), "O" + id->str()});
        // Relationship and affiliation types are named by the bare id, without a prefix; the
        // employment test relies on that when it checks the joined type name.
        for (auto* id : {&rt1, &rt2})
            s->exec("INSERT INTO relationship_types (id, name) VALUES (?, ?)", {* id = db::Uuid::new_v4(), id->str()});
        for (auto* id : {&at1, &at2})
            s->exec("INSERT INTO affiliation_types (id, name) VALUES (?, ?)", {* id = db::Uuid::new_v4(), id->str()});
        // Categories have integer keys, so no id is made up beforehand: insert fills in c.id,
        // which is then copied out to c1 or c2. The first pair fixes the element type, which lets
        // the second be plain braces.
        for (auto [id, code] : {std::pair{&c1, "cat1"}, {&c2, "cat2"}}) {
            OrganizationCategory c;
            c.code = code;
            c.name = code;
            c.insert(*s);
            *id = c.id;
        }
        s->commit();
    }
    // Resetting an empty optional does nothing, so this also works after a skipped SetUp that
    // never opened the session.
    void TearDown() override { s.reset(); }

    // Writes `a`, reads it, updates it to `b`, reads it again.
    template <class R, class Find>
    void check(const db::Record<R>& table, R a, R b, Find find) {
        // Puts the table name into each failure message below, since one test may call check for
        // several tables. Both samples arrive by value, so the key that insert fills in stays
        // inside check; a test that needs a parent row for a later table must insert that row
        // itself.
        SCOPED_TRACE(table.name);
        // A default-constructed record shows what each column holds when a sample forgets to set
        // it.
        const R blank{};
        for (const auto& f : table.fields()) {
            // The key and the stamped columns are not the sample's to set, so they are exempt from
            // both conditions below.
            if (f->column().is_primary_key() || f->stamp() != db::Stamp::none) continue;
            // A plain bool must therefore hold the opposite of its default in the first sample and
            // return to the default in the second. That is why some flags, such as is_active on a
            // category, go from false to true and others from true to false.
            EXPECT_FALSE(f->same(blank, a)) << "the first sample leaves " << f->name() << " at its default";
            EXPECT_FALSE(f->same(a, b)) << "the second sample does not change " << f->name();
        }
        // From here on a carries its key, which the raw query, the finder and the later update
        // depend on.
        a.insert(*s);
        s->commit();
        // Every column the database has is filled: none is missing from the description.
        auto raw = s->query_one("SELECT * FROM " + table.name + " WHERE " + table.key().name() + " = ?",
                                {table.key().bind(a)});
        // A failed ASSERT leaves only check, not the test that called it, so the remaining tables
        // of that test are still tried.
        ASSERT_TRUE(raw);
        // SELECT * also returns columns that the description does not know. This is why the first
        // sample must give every nullable column a real value: a nullable column added to the
        // schema alone stays null here and is reported. A null nested inside a JSON value does not
        // count, because the column itself is filled.
        for (std::size_t i = 0; i < raw->size(); ++i)
            EXPECT_FALSE(raw->is_null(i)) << table.name << "." << raw->name(i) << " is not written by the description";
        // The finder goes through the model's own query rather than the generic description, so a
        // column missing from that query comes back at its default and differs from a.
        auto read = find(a);
        ASSERT_TRUE(read) << "not found after insert";
        EXPECT_EQ(table.differences(a, *read), std::vector<std::string>{});

        // The creation stamp (created_at, or linked_at and the like) stays as first written.
        const db::FieldBase<R>* created = nullptr;
        // Only the first column with a creation stamp is taken; created stays null for a table
        // without one, and the steps that use it are then skipped.
        for (const auto& f : table.fields())
            if (f->stamp() == db::Stamp::created && !created) created = f.get();
        // The destination comes first in copy. Giving b the key of a makes the update hit the row
        // just inserted instead of looking for a row that does not exist.
        table.key().copy(b, a);
        // b was built without a creation stamp. Without this copy the comparison after the update
        // would report that column, as the stored row still holds the stamp from the insert.
        if (created) created->copy(b, a);
        table.update(*s, b);
        s->commit();
        // The finder now receives b, so a finder that searches by a parent id looks under the new
        // parent.
        auto again = find(b);
        ASSERT_TRUE(again) << "not found after update";
        EXPECT_EQ(table.differences(b, *again), std::vector<std::string>{});
        // Compared with a, the record as first inserted, to show that the update left the stored
        // stamp alone.
        if (created) EXPECT_TRUE(created->same(*again, a)) << created->name() << " changed on update";
    }

    // Optional because the session can only be opened in SetUp, once the base has prepared the
    // database.
    std::optional<db::Session> s;
    // Three persons are enough for a link between two persons to change both ends at once, for
    // example from p1 and p2 to p2 and p3.
    db::Uuid p1, p2, p3, o1, o2, rt1, rt2, at1, at2;
    long long c1 = 0, c2 = 0;
};
QV_BOTH_DATABASES(RoundTrip);

TEST_P(RoundTrip, Persons) {
    // Builds sample n. Each text carries the number, so samples 1 and 2 differ in every column;
    // columns that cannot carry it choose a value by n == 1.
    auto sample = [&](int n) {
        Person p;
        const std::string k = std::to_string(n);
        p.first_name = "First" + k;
        p.middle_name = "Middle" + k;
        p.last_name = "Last" + k;
        // The non-ASCII letter makes the name depend on the text encoding surviving both
        // directions.
        p.full_name = "Full Näme " + k;
        p.nickname = "Nick" + k;
        p.title = "Title " + k;
        p.contacted = n == 1;
        p.notes = "<p>Notes " + k + "</p>";
        p.phone = "+1 555 000" + k;
        p.email = "a" + k + "@example.com, b@example.com";
        p.linkedin = "https://www.linkedin.com/in/p" + k;
        p.linkedin_id = "p" + k;
        p.crunchbase = "https://crunchbase.com/p" + k;
        p.angellist = "https://angel.co/p" + k;
        p.twitter = "@p" + k;
        p.website = "https://p" + k + ".example";
        p.profile_picture = "/static/uploads/profile_pictures/p" + k + ".png";
        p.birthday = day(n == 1 ? "1815-12-10" : "1791-12-26");
        p.location = "London " + k;
        p.investment_type = "Seed " + k;
        p.amount_funded = "$" + k + "M";
        p.potential_intro_vc = "VC " + k;
        // The inner braces start with a number and so make an array: sample 2 holds {"key": "2",
        // "list": [1, 2]}, and sample 1 ends in [1, 1].
        p.custom_fields = db::Json{{"key", k}, {"list", {1, n}}};
        // These ids must be rows that SetUp inserted, since the column refers to a relationship
        // type.
        p.my_relationship_type_id = n == 1 ? rt1 : rt2;
        p.my_relationship_notes = "Mine " + k;
        p.google_resource_name = "people/c" + k;
        p.google_etag = "etag" + k;
        // All six fractional digits are used, so a column or conversion that kept only
        // milliseconds would turn .123456 into .123 and fail the comparison.
        p.google_synced_at = at(n == 1 ? "2026-01-02 03:04:05.123456" : "2026-02-03 04:05:06.654321");
        return p;
    };
    check(persons_table, sample(1), sample(2), [&](const Person& p) { return Person::find(*s, p.id); });
}

TEST_P(RoundTrip, PersonChildRecords) {
    // The samples here are filled by position, with {} for the key that insert supplies.
    // Reordering the members of such a struct changes what these values mean. The second sample
    // also moves to p2, so the owner column is covered by the update.
    check(person_emails_table, PersonEmail{{}, p1, "a@example.com", core::EmailLabel::personal, true},
          PersonEmail{{}, p2, "b@example.com", core::EmailLabel::other, false},
          [&](const PersonEmail& e) { return PersonEmail::find(*s, e.id); });
    check(person_phones_table, PersonPhone{{}, p1, "+1 1", core::PhoneLabel::home, true},
          PersonPhone{{}, p2, "+1 2", core::PhoneLabel::work, false},
          [&](const PersonPhone& e) { return PersonPhone::find(*s, e.id); });
    check(person_websites_table, PersonWebsite{{}, p1, "https://a.example", "Blog"},
          PersonWebsite{{}, p2, "b.example", "Shop"},
          [&](const PersonWebsite& e) { return PersonWebsite::find(*s, e.id); });
    check(person_addresses_table, PersonAddress{{}, p1, "home", "1 Road", "Town", "State", "12345", "Land"},
          PersonAddress{{}, p2, "work", "2 Street", "City", "Region", "67890", "Country"},
          [&](const PersonAddress& e) { return PersonAddress::find(*s, e.id); });
    check(person_education_table, PersonEducation{{}, p1, "School", "MBA", "Finance", 2010},
          PersonEducation{{}, p2, "College", "PhD", "Physics", 1999},
          [&](const PersonEducation& e) { return PersonEducation::find(*s, e.id); });

    PersonEmployment job{{}, p1, o1, "Org one", "Partner", at1, true};
    PersonEmployment job2{{}, p2, o2, "Org two", "Analyst", at2, false};
    // check calls this finder once after the insert and once after the update, so the joined names
    // are tested for both parents. The null guard leaves a missing row to the ASSERT in check,
    // instead of dereferencing it here.
    check(person_employment_table, job, job2, [&](const PersonEmployment& e) {
        auto read = PersonEmployment::find(*s, e.id);
        // What the model's query joins in.
        if (read) EXPECT_EQ(read->linked_organization_name, "O" + e.organization_id->str());
        if (read) EXPECT_EQ(read->affiliation_type_name, e.affiliation_type_id->str());
        return read;
    });

    PersonOrganization link;
    link.person_id = p1;
    link.organization_id = o1;
    link.relationship = core::RelationshipType::board_member;
    link.person_name = "Shown name";
    link.role = "Chair";
    link.is_current = false;
    link.notes = "Link notes";
    // Starts as a copy, after which every field set above gets another value; a new column has to
    // be set on link and changed on link2.
    PersonOrganization link2 = link;
    link2.person_id = p2;
    link2.organization_id = o2;
    link2.relationship = "not_a_kind";  // stored text that is no member comes back as it is
    link2.person_name = "Other name";
    link2.role = "Member";
    link2.is_current = true;
    link2.notes = "Other notes";
    check(person_organizations_table, link, link2, [&](const PersonOrganization& e) {
        auto read = PersonOrganization::find(*s, e.id);
        if (read) EXPECT_EQ(read->organization_name, "O" + e.organization_id.str());
        return read;
    });

    // Both ends move, from p1 and p2 to p2 and p3, so neither person column can keep its old value
    // unnoticed.
    PersonRelationship rel{{}, p1, p2, rt1, o1, "Met at school"};
    PersonRelationship rel2{{}, p2, p3, rt2, o2, "Worked together"};
    check(person_relationships_table, rel, rel2, [&](const PersonRelationship& e) {
        auto read = PersonRelationship::find(*s, e.id);
        // The expected name is that of the related person, not the owner: P plus the id of p2
        // first, then of p3. A join on the wrong end would return the other name.
        if (read) EXPECT_EQ(read->related_person_name, "P" + e.related_person_id.str());
        return read;
    });
}

TEST_P(RoundTrip, PersonLookups) {
    check(affiliation_types_table, AffiliationType{{}, "Advisor", true}, AffiliationType{{}, "Board", false},
          [&](const AffiliationType& e) { return AffiliationType::find(*s, e.id); });
    // The two flags hold opposite values and both flip in the second sample, so swapping them in a
    // query or description would also show.
    check(relationship_types_table, PersonRelationshipType{{}, "Mentor", "Mentee", "work", 7, true, false},
          PersonRelationshipType{{}, "Friend", "Friend", "personal", 3, false, true},
          [&](const PersonRelationshipType& e) { return PersonRelationshipType::find(*s, e.id); });
}

TEST_P(RoundTrip, Organizations) {
    auto sample = [&](int n) {
        Organization o;
        const std::string k = std::to_string(n);
        o.name = "Org " + k;
        o.org_type = n == 1 ? core::OrgType::investment_firm : core::OrgType::bank;
        o.category = "Legacy " + k;
        o.logo = "/static/uploads/org_logos/" + k + ".png";
        o.description = "Description " + k;
        o.website = "https://o" + k + ".example";
        o.crunchbase = "https://crunchbase.com/o" + k;
        o.linkedin_url = "https://linkedin.com/company/o" + k;
        o.twitter_url = "https://x.com/o" + k;
        o.pitchbook_url = "https://pitchbook.com/o" + k;
        o.angellist_url = "https://angel.co/o" + k;
        o.investment_stages = n == 1 ? "seed,series_a" : "growth";
        // The LL suffix makes the multiplication 64-bit. The maximum of 5,000,000,000 does not fit
        // in 32 bits, so a narrower column or conversion would fail.
        o.check_size_min = 250'000LL * n;
        o.check_size_max = 5'000'000'000LL * n;
        o.investment_sectors = "fintech," + k;
        o.geographic_focus = "Europe " + k;
        o.fund_size = 9'000'000'000LL + n;
        o.current_fund_name = "Fund " + k;
        o.current_fund_year = 2020 + n;
        o.category_id = n == 1 ? c1 : c2;
        // Stays empty only until the types exist; both samples get a real id before check, which
        // would otherwise report the column as left at its default.
        o.type_id = std::nullopt;
        // List columns keep one fixed item and one that changes with n, so both the number of
        // items and their order have to survive.
        o.deal_types = {"buyout", k};
        o.target_revenue_min = 10 * n;
        o.target_revenue_max = 100 * n;
        o.target_ebitda_min = 1 * n;
        o.target_ebitda_max = 20 * n;
        o.control_preference = "majority" + k;
        o.industry_focus = {"health", k};
        o.credit_strategies = {"direct", k};
        o.investment_styles = {"value", k};
        o.asset_classes = {"equity", k};
        o.trading_strategies = {"macro", k};
        o.priority_rank = n;
        o.notes = "Notes " + k;
        o.custom_fields = db::Json{{"k", k}};
        return o;
    };
    // The type must belong to a category: one for each sample.
    auto type_of = [&](long long category, const std::string& code) {
        OrganizationType t;
        t.category_id = category;
        t.code = code;
        t.name = code;
        t.insert(*s);
        s->commit();
        return t.id;
    };
    // Sample 1 already points at c1 and sample 2 at c2, so each type is created under the same
    // category as the organization that uses it.
    auto a = sample(1), b = sample(2);
    a.type_id = type_of(c1, "t1");
    b.type_id = type_of(c2, "t2");
    check(organizations_table, a, b, [&](const Organization& o) { return Organization::find(*s, o.id); });
}

TEST_P(RoundTrip, OrganizationChildRecordsAndLookups) {
    check(organization_offices_table,
          OrganizationOffice{{}, o1, "headquarters", "Berlin", "BE", "Germany", "1 Platz", true},
          OrganizationOffice{{}, o2, "branch", "Paris", "IDF", "France", "2 Rue", false},
          [&](const OrganizationOffice& e) { return OrganizationOffice::find(*s, e.id); });

    OrganizationRelationshipStatus st;
    st.organization_id = o1;
    st.primary_contact_id = p1;
    st.relationship_warmth = "hot";
    st.intro_available_via_id = p2;
    st.next_followup_date = day("2026-05-01");
    st.notes = "Follow up";
    OrganizationRelationshipStatus st2;
    st2.organization_id = o2;
    st2.primary_contact_id = p2;
    st2.relationship_warmth = "cold";
    st2.intro_available_via_id = p3;
    st2.next_followup_date = day("2027-01-31");
    st2.notes = "Later";
    // The joined contact name follows primary_contact_id, from p1 to p2. The person in
    // intro_available_via_id is always a different one, so mixing up the two columns would give
    // the wrong name.
    check(organization_relationship_status_table, st, st2, [&](const OrganizationRelationshipStatus& e) {
        auto read = OrganizationRelationshipStatus::find(*s, e.id);
        if (read) EXPECT_EQ(read->primary_contact_name, "P" + e.primary_contact_id->str());
        return read;
    });

    auto link = [](db::Uuid from, db::Uuid to, std::string type, std::string notes, long long year) {
        OrganizationRelationship r;
        r.from_organization_id = from;
        r.to_organization_id = to;
        r.relationship_type = std::move(type);
        r.notes = std::move(notes);
        r.year = year;
        return r;
    };
    // The second link runs the other way, which changes both organization columns although only
    // two organizations exist.
    check(organization_relationships_table, link(o1, o2, "invested_in", "Series A", 2019),
          link(o2, o1, "partner", "Joint venture", 2021),
          [&](const OrganizationRelationship& e) { return OrganizationRelationship::find(*s, e.id); });

    OrganizationCategory cat;
    cat.code = "vc";
    cat.name = "Venture";
    cat.description = "Venture capital";
    cat.has_investment_profile = true;
    cat.sort_order = 4;
    cat.is_active = false;
    OrganizationCategory cat2;
    cat2.code = "pe";
    cat2.name = "Private equity";
    cat2.description = "Buyouts";
    cat2.has_investment_profile = false;
    cat2.sort_order = 5;
    cat2.is_active = true;
    check(organization_categories_table, cat, cat2,
          [&](const OrganizationCategory& e) { return OrganizationCategory::find(*s, e.id); });

    OrganizationType type;
    type.category_id = c1;
    type.code = "seed_fund";
    type.name = "Seed fund";
    type.description = "Early";
    type.profile_style = "vc_style";
    type.sort_order = 2;
    type.is_active = false;
    OrganizationType type2 = type;
    type2.category_id = c2;
    type2.code = "buyout_fund";
    type2.name = "Buyout fund";
    type2.description = "Late";
    type2.profile_style = "pe_style";
    type2.sort_order = 3;
    type2.is_active = true;
    check(organization_types_table, type, type2,
          [&](const OrganizationType& e) { return OrganizationType::find(*s, e.id); });

    // The leading 0 holds the place of an integer key, where the tables with uuid keys use {}.
    check(investment_profile_options_table, InvestmentProfileOption{0, "vc_stage", "seed", "Seed", 1, false},
          InvestmentProfileOption{0, "pe_deal_type", "lbo", "LBO", 2, true},
          [&](const InvestmentProfileOption& e) { return InvestmentProfileOption::find(*s, e.id); });

    SavedView view;
    view.name = "Mine";
    view.entity_type = "person";
    view.filters = db::Json{{"z", "1"}, {"a", "2"}};
    view.sort_by = "full_name";
    view.sort_order = "desc";
    // Json::array is spelled out because a single value in plain braces may be taken as that value
    // itself rather than as a list of one.
    view.columns = db::Json::array({"full_name"});
    view.is_default = true;
    SavedView view2;
    view2.name = "Theirs";
    view2.entity_type = "organization";
    view2.filters = db::Json{{"q", "x"}};
    view2.sort_by = "name";
    // The order is stored as plain text, so a value other than asc or desc must come back
    // unchanged.
    view2.sort_order = "up";
    view2.columns = db::Json::array({"name", "org_type"});
    view2.is_default = false;
    check(saved_views_table, view, view2, [&](const SavedView& e) { return SavedView::find(*s, e.id); });
}

TEST_P(RoundTrip, AITables) {
    AIProvider provider;
    provider.name = "Claude";
    provider.api_type = core::AIProviderType::anthropic;
    provider.base_url = "https://one.example";
    provider.is_local = true;
    provider.is_active = false;
    provider.config = db::Json{{"search_engine_id", "abc"}};
    AIProvider provider2;
    provider2.name = "Search";
    provider2.api_type = "not_a_kind";  // stored text that is no member comes back as it is
    provider2.base_url = "https://two.example";
    provider2.is_local = false;
    provider2.is_active = true;
    provider2.config = db::Json{{"x", 1}};
    check(ai_providers_table, provider, provider2, [&](const AIProvider& e) { return AIProvider::find(*s, e.id); });

    // Parents for the key rows. The provider checked above cannot serve, because its id was filled
    // in only on the copy inside check.
    AIProvider owner, other;
    owner.name = "Owner";
    owner.api_type = core::AIProviderType::anthropic;
    owner.insert(*s);
    other.name = "Other";
    other.api_type = core::AIProviderType::openai;
    other.insert(*s);
    s->commit();
    check(ai_api_keys_table, AIAPIKey{{}, owner.id, "token-1", "Work", true, at("2025-03-05T10:00:00Z")},
          AIAPIKey{{}, other.id, "token-2", "Home", false, at("2025-04-01T08:30:00Z")},
          [&](const AIAPIKey& e) { return AIAPIKey::find(*s, e.id); });

    // The settings are read without an id, so the finder ignores its argument and works only if
    // current returns the row that check has just inserted. The result is wrapped because check
    // expects something it can test for emptiness. All five flags flip between the samples.
    check(ai_data_access_settings_table, AIDataAccessSettings{{}, false, false, false, false, true},
          AIDataAccessSettings{{}, true, true, true, true, false},
          [&](const AIDataAccessSettings&) { return std::optional(AIDataAccessSettings::current(*s)); });

    check(ai_quick_prompts_table, AIQuickPrompt{{}, "News", "Find news", core::PromptEntityType::person, 3, false},
          AIQuickPrompt{{}, "Podcasts", "Find podcasts", core::PromptEntityType::organization, 5, true},
          [&](const AIQuickPrompt& e) { return AIQuickPrompt::find(*s, e.id); });

    AIConversation chat{{}, p1, o1, "About P1", "anthropic", "claude-3-haiku-20240307"};
    AIConversation chat2{{}, p2, o2, "About P2", "openai", "gpt-4o"};
    check(ai_conversations_table, chat, chat2, [&](const AIConversation& e) { return AIConversation::find(*s, e.id); });

    // Parents for the messages and suggestions, inserted here because the conversations checked
    // above keep their ids inside check.
    AIConversation chat1{{}, p1, std::nullopt, "First"}, chat3{{}, p3, std::nullopt, "Third"};
    chat1.insert(*s);
    chat3.insert(*s);
    s->commit();
    // Finds a message by reading its whole conversation and matching the id. After the update the
    // message belongs to chat3, and the finder searches there, so it is found only if
    // conversation_id was really changed.
    auto find_message = [&](const AIMessage& e) -> std::optional<AIMessage> {
        for (auto& m : AIConversation::messages(*s, e.conversation_id))
            if (m.id == e.id) return m;
        return std::nullopt;
    };
    AIMessage message{{},
                      chat1.id,
                      core::AIMessageRole::assistant,
                      "Hi",
                      120,
                      30,
                      db::Json{{"calls", db::Json::array({{{"name", "t"}, {"arguments", db::Json::object()}}})}},
                      db::Json::array({{{"title", "T"}, {"url", "https://x.example"}, {"snippet", nullptr}}})};
    // The null check in check looks at the first sample only, so an empty array is allowed here.
    // It must come back as an empty array, and the other JSON value as a list holding one bare
    // string.
    AIMessage message2{{}, chat3.id, core::AIMessageRole::tool, "Result",
                       1,  2,        db::Json::array({"bare"}), db::Json::array()};
    check(ai_messages_table, message, message2, find_message);

    // The {} near the end can stay empty only for a stamped column, since check reports any other
    // column left at its default. The value 0.8 has no exact binary form, so storing it with less
    // precision than the member has would show as a difference; 0.25 is exact.
    AISuggestion suggestion{{},
                            chat1.id,
                            "person",
                            p1,
                            "title",
                            "Old",
                            "New",
                            0.8,
                            "https://a.example",
                            core::AISuggestionStatus::accepted,
                            {},
                            at("2025-03-05T10:00:00Z")};
    // The entity type and id change together, from person p1 to organization o1, so the pair
    // always names an existing row.
    AISuggestion suggestion2{{},
                             chat3.id,
                             "organization",
                             o1,
                             "website",
                             "x.example",
                             "y.example",
                             0.25,
                             "https://b.example",
                             core::AISuggestionStatus::rejected,
                             {},
                             at("2025-05-01T09:00:00Z")};
    check(ai_suggestions_table, suggestion, suggestion2,
          [&](const AISuggestion& e) { return AISuggestion::find(*s, e.id); });
}

TEST_P(RoundTrip, GoogleAccountsAndMessageStore) {
    // Also called with 3 and 4 for the parent accounts, which is why the flag and the time only
    // tell n == 1 from the rest.
    auto account = [&](int n) {
        GoogleAccount a;
        const std::string k = std::to_string(n);
        a.email = "user" + k + "@example.com";
        a.display_name = "User " + k;
        a.credentials_encrypted = "gAAAAA-token-" + k;
        a.scopes = {"https://www.googleapis.com/auth/gmail.readonly", "scope-" + k};
        a.is_active = n != 1;
        a.last_sync_at = at(n == 1 ? "2026-01-02 03:04:05.123456" : "2026-02-03 04:05:06.654321");
        return a;
    };
    GoogleAccount a1 = account(1), a2 = account(2);
    check(google_accounts_table, a1, a2, [&](const GoogleAccount& a) { return GoogleAccount::find(*s, a.id); });
    // After the check the table holds one account with the address of sample 2. Numbers 3 and 4
    // give the parent accounts addresses that do not clash with it.
    GoogleAccount g3 = account(3), g4 = account(4);
    g3.insert(*s);
    g4.insert(*s);
    s->commit();

    auto message = [&](int n) {
        EmailMessage m;
        const std::string k = std::to_string(n);
        m.google_account_id = n == 1 ? g3.id : g4.id;
        m.gmail_message_id = "m" + k;
        m.gmail_thread_id = "t" + k;
        m.subject = "Subject " + k;
        m.snippet = "Snippet " + k;
        m.from_email = "from" + k + "@example.com";
        m.from_name = "From " + k;
        m.to_emails = db::Json::array({{{"email", "to" + k + "@example.com"}, {"name", nullptr}}});
        m.cc_emails = db::Json::array({{{"email", "cc" + k + "@example.com"}, {"name", "Cc " + k}}});
        m.bcc_emails = db::Json::array({{{"email", "bcc" + k + "@example.com"}, {"name", nullptr}}});
        // The comparison binds tighter than the assignments, so all four flags get the same
        // result: true for message 1 and false for the others.
        m.is_read = m.is_starred = m.is_draft = m.is_sent = n == 1;
        m.labels = db::Json::array({"INBOX", "Label_" + k});
        m.internal_date = at(n == 1 ? "2023-11-14 22:13:20" : "2024-01-01 00:00:00.5");
        m.received_at = m.internal_date;
        m.has_attachments = n == 1;
        m.attachment_count = n;
        // 5,000,000,000 is beyond 32 bits, while the second sample is small, so the update must
        // also replace a large number with a short one.
        m.history_id = n == 1 ? 5'000'000'000LL : 7;
        m.synced_at = at(n == 1 ? "2026-01-02 03:04:05" : "2026-03-04 05:06:07");
        return m;
    };
    check(email_messages_table, message(1), message(2),
          [&](const EmailMessage& m) { return EmailMessage::find(*s, m.id); });
    // Message 3 falls to g4, like the updated row, but has the Gmail id m3, so the two stay
    // distinct within that account.
    EmailMessage other = message(3);
    other.insert(*s);
    // The row was inserted under g3 as m1 and then updated to sample 2, so finding it under g4 as
    // m2 also shows that the lookup sees the new account and message id.
    const auto stored = EmailMessage::find_by_gmail_id(*s, g4.id, "m2");
    // In the test body a failed ASSERT ends the test, which protects the use of stored->id below.
    ASSERT_TRUE(stored);

    check(email_person_links_table,
          EmailPersonLink{{}, stored->id, p1, core::EmailLinkType::TO, core::EmailLinkSource::MANUAL},
          EmailPersonLink{{}, other.id, p2, core::EmailLinkType::CC, core::EmailLinkSource::AUTO},
          [&](const EmailPersonLink& l) { return EmailPersonLink::find(*s, l.id); });

    auto state = [&](int n) {
        EmailSyncState st;
        st.google_account_id = n == 1 ? g3.id : g4.id;
        st.last_history_id = n == 1 ? 9'000'000'000LL : 12;
        st.last_full_sync_at = at(n == 1 ? "2026-01-01 00:00:00" : "2026-01-02 00:00:00");
        st.last_incremental_sync_at = at(n == 1 ? "2026-01-03 00:00:00" : "2026-01-04 00:00:00");
        st.sync_status = n == 1 ? core::SyncStatus::ERROR : core::SyncStatus::IDLE;
        st.error_message = "Error " + std::to_string(n);
        st.messages_synced = 10 * n;
        st.last_sync_message_count = n;
        return st;
    };
    check(email_sync_state_table, state(1), state(2),
          [&](const EmailSyncState& st) { return EmailSyncState::find(*s, st.id); });
}

TEST_P(RoundTrip, QualityRecords) {
    // Both persons change between the samples, which takes the third person from SetUp.
    check(duplicate_exclusions_table, DuplicateExclusion{{}, p1, p2}, DuplicateExclusion{{}, p2, p3},
          [&](const DuplicateExclusion& e) { return DuplicateExclusion::find(*s, e.id); });

    auto history = [&](int n) {
        FieldChangeHistory h;
        const std::string k = std::to_string(n);
        h.entity_type = n == 1 ? "person" : "organization";
        h.entity_id = n == 1 ? p1 : o1;
        h.field_name = "title" + k;
        h.old_value = "\"Old " + k + "\"";
        h.new_value = "\"New \\u00e9 " + k + "\"";
        h.source_type = n == 1 ? core::DataSourceType::update_form : core::DataSourceType::import_data;
        h.source_reference = "token-" + k;
        h.source_details = db::Json{{"form", k}, {"fields", {1, n}}};
        h.changed_by = n == 1 ? "self" : "system";
        return h;
    };
    // The row is read by adding a condition to the model's own select and decoding it with
    // from_row. This needs select_sql to call the table t and to end where a WHERE can follow.
    check(field_change_history_table, history(1), history(2), [&](const FieldChangeHistory& h) {
        auto r = s->query_one(std::string(FieldChangeHistory::select_sql) + " WHERE t.id = ?", {h.id});
        return r ? std::optional(FieldChangeHistory::from_row(*r)) : std::nullopt;
    });

    auto snapshot = [&](int n) {
        RecordSnapshot r;
        const std::string k = std::to_string(n);
        r.entity_type = n == 1 ? "person" : "organization";
        r.entity_id = n == 1 ? p2 : o2;
        // Here the single backslash makes the compiler produce the letter itself, unlike the
        // escaped text in the history sample, so this covers a non-ASCII letter inside a JSON
        // column.
        r.snapshot_json = db::Json{{"id", k}, {"name", "N\u00e4me " + k}};
        r.change_source = n == 1 ? core::ChangeSource::ai_suggestion : core::ChangeSource::import_data;
        r.change_description = "Before change " + k;
        return r;
    };
    check(record_snapshots_table, snapshot(1), snapshot(2), [&](const RecordSnapshot& r) {
        auto row = s->query_one(std::string(RecordSnapshot::select_sql) + " WHERE t.id = ?", {r.id});
        return row ? std::optional(RecordSnapshot::from_row(*row)) : std::nullopt;
    });
}

}  // namespace

// RoundTrip is declared in an unnamed namespace but stays visible to the rest of the file, so this
// test can stand outside it.
TEST_P(RoundTrip, ImportHistory) {
    auto sample = [](int n) {
        ImportHistory h;
        const std::string k = std::to_string(n);
        h.source = n == 1 ? core::ImportSource::google_contacts : core::ImportSource::csv;
        h.status = n == 1 ? core::ImportStatus::failed : core::ImportStatus::partial;
        h.original_filename = "Connections " + k + ".csv";
        h.stored_filename = k + ".csv";
        h.file_size_bytes = 5'000'000'000LL + n;  // beyond 32 bits
        // Each counter has its own range, 11, 21, 31, 41 and 51 in sample 1, so two counters
        // swapped in a query or description would not compare equal.
        h.records_parsed = 10 + n;
        h.records_created = 20 + n;
        h.records_updated = 30 + n;
        h.records_skipped = 40 + n;
        h.organizations_created = 50 + n;
        h.error_message = "Error " + k;
        return h;
    };
    check(import_history_table, sample(1), sample(2),
          [&](const ImportHistory& h) { return ImportHistory::find(*s, h.id); });
}
namespace {

TEST_P(RoundTrip, TasksListsTimersAndTimeEntries) {
    // A fixed date for find_task, so the result does not depend on the day the tests run.
    const auto today = day("2025-01-15");
    // Two lists and two tasks that serve only as parents: the task samples refer to them as list,
    // parent task and recurrence parent, and the timers and time entries as their task.
    TaskList l1, l2;
    l1.name = "L1";
    l2.name = "L2";
    l1.insert(*s);
    l2.insert(*s);
    Task t1, t2;
    t1.title = "T1";
    t2.title = "T2";
    t1.insert(*s);
    t2.insert(*s);
    s->commit();

    check(task_lists_table, TaskList{{}, "Home", "#111111", "house", 3, "gl-1", true, true},
          TaskList{{}, "Work", "#222222", "briefcase", 4, "gl-2", false, false},
          [&](const TaskList& l) { return TaskList::find(*s, l.id); });

    auto task = [&](int n) {
        const std::string k = std::to_string(n);
        Task t;
        t.task_list_id = n == 1 ? l1.id : l2.id;
        t.title = "Task " + k;
        t.notes = "Notes " + k;
        t.status = n == 1 ? core::TaskStatus::in_progress : core::TaskStatus::completed;
        t.priority = n == 1 ? core::TaskPriority::urgent : core::TaskPriority::low;
        t.due_date = day(n == 1 ? "2025-02-01" : "2025-03-02");
        // Unlike the dates, the parsed time is assigned without being dereferenced. A text that
        // failed to parse would leave the column empty, and check would report it for the first
        // sample.
        t.due_time = db::parse_time(n == 1 ? "09:30:00" : "17:05:59");
        t.estimated_minutes = 30 * n;
        t.actual_minutes = 7 * n;
        t.person_id = n == 1 ? p1 : p2;
        t.organization_id = n == 1 ? o1 : o2;
        t.parent_task_id = n == 1 ? t1.id : t2.id;
        t.google_task_id = "gt" + k;
        t.google_list_id = "gl" + k;
        t.is_synced_to_google = n == 1;
        t.last_synced_at = at(n == 1 ? "2025-01-02 03:04:05.123456" : "2025-01-03 04:05:06.654321");
        t.sync_conflict = n == 1;
        t.is_recurring_template = n == 1;
        t.recurrence_rule = n == 1 ? "FREQ=DAILY" : "FREQ=WEEKLY";
        // Crossed with parent_task_id: sample 1 has parent t1 and recurrence parent t2, and sample
        // 2 the reverse. Mixing up the two columns would therefore be noticed.
        t.recurrence_parent_id = n == 1 ? t2.id : t1.id;
        t.next_occurrence_date = day(n == 1 ? "2025-02-02" : "2025-03-09");
        t.sort_order = n;
        // Set in both samples, although only the second is completed, because check wants the
        // column filled at the insert. The last digit is a single microsecond, the first thing
        // lost to rounding.
        t.completed_at = at(n == 1 ? "2025-01-04 05:06:07.000001" : "2025-01-05 06:07:08.000002");
        return t;
    };
    check(tasks_table, task(1), task(2), [&](const Task& t) {
        auto read = find_task(*s, t.id, today);
        // What the task query joins in.
        if (read) EXPECT_EQ(read->task_list_name, t.task_list_id == l1.id ? "L1" : "L2");
        if (read) EXPECT_EQ(read->person_name, "P" + t.person_id->str());
        return read;
    });

    auto timer = [&](int n) {
        TimerSession ts;
        ts.task_id = n == 1 ? t1.id : t2.id;
        ts.started_at = at(n == 1 ? "2025-01-02 10:00:00.5" : "2025-01-03 11:00:00.25");
        ts.paused_at = at(n == 1 ? "2025-01-02 10:10:00" : "2025-01-03 11:30:00");
        ts.accumulated_seconds = 60 * n;
        ts.status = n == 1 ? core::TimerStatus::paused : core::TimerStatus::running;
        ts.mode = n == 1 ? core::TimerMode::pomodoro : core::TimerMode::standard;
        ts.pomodoro_count = n;
        ts.pomodoro_work_minutes = 20 + n;
        ts.pomodoro_break_minutes = 3 + n;
        ts.completed_cycle_seconds = 1500 * n;
        return ts;
    };
    // The finder also takes a time; passing the row's own started_at keeps the current clock out
    // of the result.
    check(timer_sessions_table, timer(1), timer(2),
          [&](const TimerSession& ts) { return find_timer(*s, ts.id, ts.started_at); });

    // The seconds agree with the start and end times: 10:00 to 10:20 is 20 times 60, or 1200, and
    // 10:00 to 10:05 is 300.
    check(task_time_entries_table,
          TaskTimeEntry{{}, t1.id, at("2025-01-02 10:00:00"), at("2025-01-02 10:20:00"), 1200, "one"},
          TaskTimeEntry{{}, t2.id, at("2025-01-03 10:00:00"), at("2025-01-03 10:05:00"), 300, "two"},
          [&](const TaskTimeEntry& e) { return find_time_entry(*s, e.id, e.started_at); });
}

}  // namespace
