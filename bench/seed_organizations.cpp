// quorvella-seed-orgs: grows the organizations of a database that quorvella-seed
// filled with persons to a realistic base (50,000 by default): a two-tier
// classification (four categories, seventeen types), names, industries and
// descriptions, 0–3 tags, 1–3 offices with one headquarters, 1–5 affiliated
// persons for each new organization, links between organizations, and one
// large employer ("Meridian Technologies Group") with 200 employed persons
// who have 2,000 interactions between them. The organizations quorvella-seed
// wrote get a category, a type, tags and offices as well.
//
//   quorvella-seed-orgs [--organizations N] [--seed S] <sqlite-file | postgresql conninfo>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "core/enums.hpp"
#include "db/session.hpp"
#include "db/timestamp.hpp"
#include "seed_batch.hpp"

using namespace qv;
using qv::bench::Batch;

namespace {

// One organization type of the seeded classification. The views point at string literals, so a
// copy of this struct stays valid for the whole run.
struct TypeSeed {
    // An empty profile_style stands for "none" and is written as NULL. In the table below, types
    // under "investors" have one and the others do not.
    std::string_view code, name, profile_style;
    // Coarser than the type itself: all six investor types map to investment_firm, for example. It
    // is written to organizations.org_type together with the type's id.
    core::OrgType org_type;
};
// A top-level category with the types that belong under it. The nesting is what decides each
// type's category_id in main.
struct CategorySeed {
    std::string_view code, name;
    bool has_investment_profile;
    std::vector<TypeSeed> types;
};

// The table is built on the first call and then shared, so the returned reference stays valid.
// Position matters: sort_order is counted from it, separately for categories and for the types
// within one. Type ids are looked up by code alone, so a type code must be unique across all
// categories, not just within its own.
const std::vector<CategorySeed>& categories() {
    using core::OrgType;
    static const std::vector<CategorySeed> all = {
        {"investors",
         "Investors",
         true,
         {{"venture_capital", "Venture Capital", "vc_style", OrgType::investment_firm},
          {"private_equity", "Private Equity", "pe_style", OrgType::investment_firm},
          {"family_office", "Family Office", "multi_strategy", OrgType::investment_firm},
          {"hedge_fund", "Hedge Fund", "public_markets", OrgType::investment_firm},
          {"private_credit", "Private Credit", "credit_style", OrgType::investment_firm},
          {"angel_network", "Angel Network", "vc_style", OrgType::investment_firm}}},
        {"companies",
         "Companies",
         false,
         {{"startup", "Startup", "", OrgType::company},
          {"scale_up", "Scale-up", "", OrgType::company},
          {"public_company", "Public Company", "", OrgType::company},
          {"sme", "Small Business", "", OrgType::company}}},
        {"service_providers",
         "Service Providers",
         false,
         {{"law_firm", "Law Firm", "", OrgType::law_firm},
          {"investment_bank", "Investment Bank", "", OrgType::bank},
          {"accounting_firm", "Accounting Firm", "", OrgType::other},
          {"consultancy", "Consultancy", "", OrgType::other}}},
        {"ecosystem",
         "Ecosystem",
         false,
         {{"accelerator", "Accelerator", "", OrgType::accelerator},
          {"university", "University", "", OrgType::other},
          {"non_profit", "Non-profit", "", OrgType::other}}},
    };
    return all;
}

// 50 stems and 30 suffixes give 1,500 basic names. With tens of thousands of organizations many
// names repeat, even with the number added to some of them, so a name does not identify an
// organization here; the id does.
constexpr std::string_view kStems[] = {
    "Nordic",  "Baltic",    "Vistula", "Atlas",   "Summit",   "Harbor",  "Granite", "Aurora",  "Pioneer", "Meridian",
    "Cedar",   "Falcon",    "Orbit",   "Quantum", "Silver",   "Blue",    "North",   "Polar",   "Crest",   "Vertex",
    "Delta",   "Alpine",    "Coastal", "Iron",    "Sterling", "Oak",     "Bright",  "Stone",   "River",   "Eagle",
    "Lumen",   "Nimbus",    "Helix",   "Kestrel", "Juniper",  "Sequoia", "Tundra",  "Fjord",   "Wawel",   "Odra",
    "Mazovia", "Carpathia", "Øresund", "Skåne",   "Zephyr",   "Solace",  "Ember",   "Arcadia", "Beacon",  "Cobalt"};
constexpr std::string_view kSuffixes[] = {
    "Capital",    "Ventures",  "Partners",     "Group",     "Holdings", "Labs",    "Systems",    "Advisors",
    "Bank",       "Legal",     "Software",     "Analytics", "Energy",   "Health",  "Logistics",  "Robotics",
    "Media",      "Foods",     "Technologies", "Tech",      "Biotech",  "Fintech", "Industries", "Consulting",
    "Foundation", "Institute", "Fund",         "Studio",    "Works",    "Networks"};
// Goes into the text column organizations.category, which is separate from the classification held
// in category_id and type_id.
constexpr std::string_view kIndustries[] = {
    "Technology",    "Fintech",    "Healthcare",  "Biotech", "Energy",    "Climate",           "Logistics",
    "Consumer",      "Industrial", "Real Estate", "Media",   "Education", "Insurance",         "Agritech",
    "Cybersecurity", "Mobility",   "Retail",      "Telecom", "Deep Tech", "Financial Services"};
constexpr std::string_view kDescriptions[] = {
    "Early-stage investor backing founders in Central and Northern Europe.",
    "Builds software for mid-sized manufacturers.",
    "Advises on cross-border mergers and acquisitions.",
    "Growth equity for profitable B2B companies.",
    "Family-owned business with operations in twelve countries.",
    "Runs a twelve-week programme for seed-stage teams.",
    "Research group spun out of the university.",
    "Provides working capital loans to small businesses.",
    "Operates a marketplace for freight and warehousing.",
    "Develops diagnostics for hospitals and clinics.",
};
// Each row is a city and its country, picked as a pair so that the two always match. Rows are
// equally likely, so a country's share follows its number of rows: Poland has 5 of 18.
constexpr std::string_view kCities[][2] = {{"Warszawa", "Poland"},
                                           {"Kraków", "Poland"},
                                           {"Gdańsk", "Poland"},
                                           {"Wrocław", "Poland"},
                                           {"Stockholm", "Sweden"},
                                           {"Göteborg", "Sweden"},
                                           {"Oslo", "Norway"},
                                           {"København", "Denmark"},
                                           {"Berlin", "Germany"},
                                           {"München", "Germany"},
                                           {"Paris", "France"},
                                           {"London", "United Kingdom"},
                                           {"New York", "United States"},
                                           {"San Francisco", "United States"},
                                           {"Boston", "United States"},
                                           {"Tokyo", "Japan"},
                                           {"Zürich", "Switzerland"},
                                           {"Łódź", "Poland"}};
// Picked independently of the city, so a street and its city need not belong together.
constexpr std::string_view kStreets[] = {"Marszałkowska", "Långgatan",     "Hauptstraße",    "Rue de Rivoli",
                                         "High Street",   "Market Street", "Bahnhofstrasse", "Floriańska"};
// Serves as the role of an affiliation and, for the large employer, as the job title too.
constexpr std::string_view kRoles[] = {"Partner", "Principal", "Associate",    "Analyst",  "CEO",
                                       "CFO",     "Advisor",   "Board Member", "Engineer", "Counsel"};
// Used in two forms: wrapped in a paragraph element for organization notes, and as plain text for
// interactions.
constexpr std::string_view kNotes[] = {"Quarterly catch-up.",       "Intro to the new fund.",
                                       "Discussed the term sheet.", "Coffee after the conference.",
                                       "Call about hiring.",        "Sent the update."};

// Uniform choice from a C array. The size comes from the type, so the upper bound N - 1 cannot
// drift from the table. For kCities, T is itself an array of two views, and the result is a whole
// row. Overload resolution prefers this version to the one below for arrays.
template <class T, std::size_t N>
const T& pick(std::mt19937_64& rng, const T (&items)[N]) {
    return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}
// The same for containers with size() and operator[]. The container must not be empty, since
// size() - 1 would wrap around to a huge index. The result is a reference into the container, so
// it must not be kept across a change such as push_back on the vector it came from.
template <class Range>
const auto& pick(std::mt19937_64& rng, const Range& items) {
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)];
}

// Draws up to count different indexes from 0 to n - 1 by drawing again on a repeat. Capping the
// target at n lets the loop end when count is larger: n = 3 and count = 5 give three indexes. The
// linear search suits the small counts used here, at most 5 out of 1,000 or more persons.
std::vector<std::size_t> distinct(std::mt19937_64& rng, std::size_t n, std::size_t count) {
    std::vector<std::size_t> out;
    std::uniform_int_distribution<std::size_t> any(0, n - 1);
    while (out.size() < std::min(count, n)) {
        auto i = any(rng);
        if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
    }
    return out;
}

// The ids the database gave a type and its category, kept with the matching org_type.
// Organizations take all three from one entry, so that type_id always belongs to category_id.
struct SeededType {
    long long category_id, type_id;
    core::OrgType org_type;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Grows the organizations of a seeded Quorvella database to a large, classified base"};
    std::string target;
    // The total to reach, including the organizations already in the database, not the number to
    // add.
    long long wanted = 50000;
    // Fixes the choices drawn from rng. Row ids come from Uuid::new_v4(), which is not given rng,
    // and timestamps depend on the current time, so two runs with one seed are not identical row
    // for row.
    unsigned long long seed = 20241227;
    cli.add_option("database", target, "SQLite file, or a PostgreSQL conninfo (host=… dbname=…)")->required();
    cli.add_option("--organizations", wanted, "number of organizations in the end")->check(CLI::PositiveNumber);
    cli.add_option("--seed", seed, "random seed");
    // Returns from main by itself, with CLI11's exit code, on a bad command line or a request for
    // help, so nothing below runs in those cases.
    CLI11_PARSE(cli, argc, argv);

    try {
        auto opened = bench::open_seed_target(target);
        const bool postgresql = opened.postgresql;
        auto db = bench::prepared_session(opened);
        // Rows in either table stop the run before it writes anything. The classification is
        // committed first, so a run that failed at any later point is also refused here; start
        // again from a freshly seeded database.
        if (db.scalar<long long>("SELECT COUNT(*) FROM organization_categories") > 0 ||
            db.scalar<long long>("SELECT COUNT(*) FROM organization_offices") > 0) {
            std::cerr << "quorvella-seed-orgs: the organizations are seeded already\n";
            return 1;
        }
        std::vector<db::Uuid> persons;
        // The explicit order matters, as it does for tags and organizations below: rng picks
        // positions, so the same seed selects the same rows only if the rows arrive in the same
        // order.
        for (const auto& r : db.query("SELECT id FROM persons ORDER BY created_at, id"))
            persons.push_back(r.get<db::Uuid>(0));
        std::vector<db::Uuid> tags;
        for (const auto& r : db.query("SELECT id FROM tags ORDER BY name")) tags.push_back(r.get<db::Uuid>(0));
        // With at least 1,000 persons the draws in distinct() rarely repeat, and there is a pool
        // from which to choose the large employer's staff.
        if (persons.size() < 1000 || tags.empty()) {
            std::cerr << "quorvella-seed-orgs: seed the persons and tags first (quorvella-seed)\n";
            return 1;
        }
        // The steady clock measures the elapsed time, unaffected by changes to the system time.
        // The value of now is taken once and shared by the rows that do not use the advancing
        // stamp.
        const auto started = std::chrono::steady_clock::now();
        const auto now = db::utc_now();
        std::mt19937_64 rng(seed);

        // The classification: categories, and types within each.
        std::vector<SeededType> types;
        int order = 0;
        for (const auto& c : categories()) {
            db.exec(
                "INSERT INTO organization_categories (code, name, has_investment_profile, sort_order, is_active, "
                "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {std::string(c.code), std::string(c.name), c.has_investment_profile, ++order, true, now, now});
            // The insert does not supply an id, so the one the database assigned is read back
            // through the code.
            const auto category_id =
                db.scalar<long long>("SELECT id FROM organization_categories WHERE code = ?", {std::string(c.code)});
            // Restarts for each category, so the types of every category are numbered from 1.
            int type_order = 0;
            for (const auto& t : c.types) {
                std::optional<std::string> style;
                if (!t.profile_style.empty()) style = std::string(t.profile_style);
                db.exec(
                    "INSERT INTO organization_types (category_id, code, name, profile_style, sort_order, "
                    "is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    {category_id, std::string(t.code), std::string(t.name), style, ++type_order, true, now, now});
                types.push_back(
                    {category_id,
                     db.scalar<long long>("SELECT id FROM organization_types WHERE code = ?", {std::string(t.code)}),
                     t.org_type});
            }
        }
        db.commit();

        // The organizations quorvella-seed wrote get a classification too.
        std::vector<db::Uuid> orgs;
        for (const auto& r : db.query("SELECT id FROM organizations ORDER BY created_at, id"))
            orgs.push_back(r.get<db::Uuid>(0));
        // Overwrites org_type, category and description along with setting the new ids, so that
        // they agree with the type picked here. The name is left alone.
        for (const auto& id : orgs) {
            const auto& t = pick(rng, types);
            db.exec(
                "UPDATE organizations SET category_id = ?, type_id = ?, org_type = ?, category = ?, description = ? "
                "WHERE id = ?",
                {t.category_id, t.type_id, t.org_type, std::string(pick(rng, kIndustries)),
                 std::string(pick(rng, kDescriptions)), id});
        }
        db.commit();
        // Also the position the first new organization will take in orgs.
        const std::size_t existing = orgs.size();

        // The large employer comes first among the new organizations.
        const std::size_t per_statement = postgresql ? 100 : 8;
        const long long per_transaction = 10000;
        // Creation times start 3 × 365 days back and advance by one second to one hour for each
        // new organization, about half an hour on average. For 48,000 new ones that is roughly
        // 1,000 of the 1,095 days, and the rows are created in strictly increasing time order.
        auto stamp = now - std::chrono::hours(24 * 365 * 3);
        std::uniform_int_distribution<long long> step_us(1'000'000, 3'600'000'000LL);
        std::uniform_int_distribution<int> affiliation_count(1, 5), tag_count(0, 3), office_count(1, 3), number(1, 999);
        std::bernoulli_distribution often(0.7), sometimes(0.3), rare(0.1);
        const auto relationships = core::members<core::RelationshipType>();
        const auto link_types = core::members<core::OrgRelationshipType>();
        const auto office_types = core::members<core::OfficeType>();
        // Position of the large employer in orgs. The loop below appends one id per step and
        // starts n at the same value, so n and the position in orgs stay equal.
        std::size_t big = existing;
        // One transaction per pass. With 2,000 existing organizations and 50,000 wanted, passes
        // start at 2,000, 12,000, 22,000, 32,000 and 42,000, the last adding 8,000. If the
        // database already has enough organizations, the loop does not run and no large employer
        // is created.
        for (long long done = static_cast<long long>(existing); done < wanted; done += per_transaction) {
            Batch o(db, "organizations",
                    {"id", "name", "org_type", "category", "description", "website", "category_id", "type_id", "notes",
                     "priority_rank", "created_at", "updated_at"},
                    per_statement);
            Batch a(db, "person_organizations",
                    {"id", "person_id", "organization_id", "relationship", "role", "is_current", "created_at"},
                    per_statement);
            Batch l(db, "organization_relationships",
                    {"id", "from_organization_id", "to_organization_id", "relationship_type", "created_at"},
                    per_statement);
            // Affiliations and links are held back here until the organizations they refer to have
            // been flushed. Adding them to their batches straight away could send a row before its
            // organization.
            std::vector<db::Params> affiliations, links;
            for (long long n = done; n < std::min(wanted, done + per_transaction); ++n) {
                const auto id = db::Uuid::new_v4();
                const auto& t = pick(rng, types);
                // The name given to the large employer is repeated as text in the employment rows
                // further down; change both together.
                std::string name = n == static_cast<long long>(big)
                                       ? std::string("Meridian Technologies Group")
                                       : std::string(pick(rng, kStems)) + " " + std::string(pick(rng, kSuffixes));
                // About three in ten names get a number from 1 to 999. The large employer is
                // excluded so that its name stays exact.
                if (n != static_cast<long long>(big) && sometimes(rng)) name += " " + std::to_string(number(rng));
                std::string site = "https://www.";
                // Keeps only ASCII letters and digits, in lower case. Spaces and every byte of a
                // non-ASCII letter are dropped, so "Øresund Capital 7" gives the host part
                // "resundcapital7". The .example ending is a reserved domain, so the result cannot
                // be a real site.
                for (char c : name)
                    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
                        site += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                site += ".example";
                std::optional<std::string> description, notes;
                if (often(rng)) description = std::string(pick(rng, kDescriptions));
                if (rare(rng)) notes = "<p>" + std::string(pick(rng, kNotes)) + "</p>";
                stamp += std::chrono::microseconds(step_us(rng));
                // The rank is 0 for nine organizations in ten; the rest get the remainder of a
                // number from 1 to 999 divided by 5, so 7 gives 2 and 10 gives 0 again. Created
                // and updated times are equal.
                o.add({id, name, t.org_type, std::string(pick(rng, kIndustries)), description, site, t.category_id,
                       t.type_id, notes, static_cast<long long>(rare(rng) ? number(rng) % 5 : 0), stamp, stamp});
                // Using distinct() keeps a person from being affiliated twice with the same
                // organization in this step.
                for (auto p : distinct(rng, persons.size(), static_cast<std::size_t>(affiliation_count(rng))))
                    affiliations.push_back({db::Uuid::new_v4(), persons[p], id, pick(rng, relationships),
                                            std::string(pick(rng, kRoles)), often(rng), stamp});
                // About one organization in ten gets a link. Its own id joins orgs only
                // afterwards, so the target is always an earlier organization and never itself.
                // The check for an empty orgs protects pick() when the database had none to begin
                // with.
                if (!orgs.empty() && rare(rng))
                    links.push_back({db::Uuid::new_v4(), id, pick(rng, orgs), pick(rng, link_types), stamp});
                orgs.push_back(id);
            }
            // The order is essential: organizations go out first, then the rows that refer to
            // them, and the commit comes after all three flushes so that no partly filled batch is
            // left out of the transaction.
            o.flush();
            for (auto& r : affiliations) a.add(std::move(r));
            for (auto& r : links) l.add(std::move(r));
            a.flush();
            l.flush();
            db.commit();
            std::cerr << "  " << std::min(wanted, done + per_transaction) << " organizations\n";
        }

        // Tags and offices of every organization.
        {
            Batch t(db, "organization_tags", {"id", "organization_id", "tag_id", "created_at"}, per_statement);
            Batch f(db, "organization_offices",
                    {"id", "organization_id", "office_type", "city", "state", "country", "address", "is_headquarters",
                     "created_at", "updated_at"},
                    per_statement);
            // A few tags are used far more than the rest, as in a real base.
            std::vector<double> weights(tags.size(), 1.0);
            // Tags were read in name order, so the favoured ones are the first four by name. With
            // 20 tags the weights add up to 4 × 12 + 16 = 64: each favoured tag is drawn with a
            // chance of 12/64, about 19%, and each other tag with 1/64, under 2%.
            for (std::size_t i = 0; i < std::min<std::size_t>(4, weights.size()); ++i) weights[i] = 12.0;
            std::discrete_distribution<std::size_t> tag_of(weights.begin(), weights.end());
            for (std::size_t i = 0; i < orgs.size(); ++i) {
                std::vector<std::size_t> chosen;
                for (int k = tag_count(rng); k > 0;) {
                    auto c = tag_of(rng);
                    if (std::find(chosen.begin(), chosen.end(), c) != chosen.end()) continue;
                    chosen.push_back(c);
                    t.add({db::Uuid::new_v4(), orgs[i], tags[c], now});
                    --k;
                }
                // Each organization gets at least one office. The first is the headquarters and
                // the only one with is_headquarters set. State is left NULL because the city table
                // has none.
                for (int k = 0, n = office_count(rng); k < n; ++k) {
                    const auto& city = pick(rng, kCities);
                    f.add({db::Uuid::new_v4(), orgs[i],
                           k == 0 ? core::OfficeType::headquarters : pick(rng, office_types), std::string(city[0]),
                           std::optional<std::string>(), std::string(city[1]),
                           std::string(pick(rng, kStreets)) + " " + std::to_string(number(rng) % 200 + 1), k == 0, now,
                           now});
                }
                // Commits after every 10,000 organizations; i + 1 makes the first commit fall
                // after the 10,000th rather than the first. Both batches are flushed beforehand so
                // that an organization's tags and offices are in the same transaction. The flushes
                // after the loop take the remainder.
                if ((i + 1) % per_transaction == 0) {
                    t.flush();
                    f.flush();
                    db.commit();
                }
            }
            t.flush();
            f.flush();
            db.commit();
        }

        // The large employer: 200 employed persons who had no interactions yet,
        // ten interactions each (one in twenty undated).
        if (big < orgs.size()) {
            const auto employer = orgs[big];
            Batch e(db, "person_employment",
                    {"id", "person_id", "organization_id", "organization_name", "title", "is_current", "created_at",
                     "updated_at"},
                    per_statement);
            Batch a(db, "person_organizations",
                    {"id", "person_id", "organization_id", "relationship", "role", "is_current", "created_at"},
                    per_statement);
            Batch in(db, "interactions",
                     {"id", "person_id", "person_name", "medium", "interaction_date", "notes", "source", "created_at",
                      "updated_at"},
                     per_statement);
            const auto media = core::members<core::InteractionMedium>();
            std::uniform_int_distribution<int> day_back(0, 3 * 365);
            int employed = 0;
            // The second condition leaves out persons whom the random affiliations already tied to
            // this employer, so nobody gets a second affiliation row with it. LIMIT 200 is an
            // upper bound: fewer persons are employed if fewer qualify, and the count printed
            // below is the real one.
            for (const auto& r : db.query("SELECT p.id, p.full_name FROM persons p WHERE NOT EXISTS (SELECT 1 FROM "
                                          "interactions i WHERE i.person_id = p.id) AND NOT EXISTS (SELECT 1 FROM "
                                          "person_organizations a WHERE a.person_id = p.id AND a.organization_id = ?) "
                                          "ORDER BY p.created_at, p.id LIMIT 200",
                                          {employer})) {
                const auto person = r.get<db::Uuid>(0);
                // Copied into each interaction's person_name; a person without a full name gets an
                // empty string there.
                const auto name = r.opt<std::string>(1).value_or("");
                const std::string role(pick(rng, kRoles));
                // Each employee is recorded twice, as an employment and as a current_employee
                // affiliation, with the same role in both so that the two agree.
                e.add({db::Uuid::new_v4(), person, employer, std::string("Meridian Technologies Group"), role, true,
                       now, now});
                a.add(
                    {db::Uuid::new_v4(), person, employer, core::RelationshipType::current_employee, role, true, now});
                for (int k = 0; k < 10; ++k) {
                    std::optional<db::Date> day;
                    // The day stays empty for about one interaction in twenty, roughly 100 of
                    // 2,000. Otherwise it lies from 0 to 1,095 whole days before today, today
                    // being the current time rounded down to a UTC day.
                    if (!(rng() % 20 == 0))
                        day = std::chrono::floor<std::chrono::days>(now) - std::chrono::days(day_back(rng));
                    in.add({db::Uuid::new_v4(), person, name, pick(rng, media), day, std::string(pick(rng, kNotes)),
                            std::string("manual"), now, now});
                }
                ++employed;
            }
            e.flush();
            a.flush();
            in.flush();
            db.commit();
            std::cerr << "  " << employed << " persons employed by Meridian Technologies Group\n";
        }
        // Refreshes PostgreSQL's planner statistics, which would otherwise still describe the much
        // smaller tables from before the bulk load.
        if (postgresql) db.exec_script("ANALYZE");
        // A table name cannot be a bound parameter, so it is joined into the SQL text. Pass only
        // literals, as the call below does.
        auto count = [&](const char* table) {
            return db.scalar<long long>(std::string("SELECT COUNT(*) FROM ") + table);
        };
        // Taken before the counts run, so the reported time covers the seeding and ANALYZE but not
        // the counting queries.
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf(
            "seeded %lld organizations, %lld types, %lld organization tags, %lld offices, %lld affiliations, "
            "%lld organization links, %lld employments in %.1f s\n",
            count("organizations"), count("organization_types"), count("organization_tags"),
            count("organization_offices"), count("person_organizations"), count("organization_relationships"),
            count("person_employment"), secs);
    } catch (const std::exception& e) {
        std::string what = e.what();
        // Long messages are cut to their first 400 bytes, with an ellipsis to show that something
        // was left out.
        if (what.size() > 400) what = what.substr(0, 400) + " …";
        std::cerr << "quorvella-seed-orgs: " << what << "\n";
        return 1;
    }
    return 0;
}
