// quorvella-seed: fills an empty database with a contact base of realistic
// size for the load benchmarks: persons with e-mail addresses, 50 people
// tags, 5,000 organizations, organization links and interactions.
//
//   quorvella-seed [--persons N] [--seed S] <sqlite-file | postgresql conninfo>
//
// An argument holding '=' is a libpq conninfo ("host=… port=… dbname=…"),
// anything else a SQLite file (created when missing). The schema is brought
// up to date first, as the server does at start; the rows go in through
// multi-row INSERT statements of the program's own session, committed every
// few thousand persons.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "core/enums.hpp"
#include "db/session.hpp"
#include "seed_batch.hpp"

using namespace qv;
using qv::bench::Batch;
using qv::bench::pick;

namespace {

// The entries are UTF-8 and many hold letters outside ASCII. First and last names also go through
// mail_part() for the e-mail address, so a new name with an accented letter not listed there loses
// that letter in the address.
constexpr std::string_view kFirstNames[] = {
    "Anna",    "Ann",      "Joanna",    "Hannah",    "Annika",     "Marianne",  "Johann",   "Anders",
    "Maria",   "Marta",    "Magdalena", "Katarzyna", "Małgorzata", "Agnieszka", "Zofia",    "Łukasz",
    "Paweł",   "Piotr",    "Tomasz",    "Krzysztof", "Michał",     "Grzegorz",  "Wojciech", "Żaneta",
    "Ewa",     "Barbara",  "Beata",     "Bartosz",   "Błażej",     "Erik",      "Lars",     "Björn",
    "Åsa",     "Ingrid",   "Sofia",     "Olivia",    "Emma",       "Liam",      "Noah",     "James",
    "William", "Benjamin", "Lucas",     "Henry",     "Alexander",  "Charlotte", "Amelia",   "Isabella",
    "Mia",     "Evelyn",   "Harper",    "Camila",    "Gianna",     "Abigail",   "David",    "Daniel",
    "Matthew", "Joseph",   "Samuel",    "Sebastian", "Jack",       "Owen",      "Théo",     "Chloé",
    "Léa",     "Zoé",      "Jürgen",    "Günther",   "Søren",      "Nikolaj",   "Mateo",    "José",
    "María",   "Lucía",    "Élodie",    "François",  "Brigitte",   "Ólafur",    "Ágnes",    "Dorota",
    "Ilona",   "Robert",   "Bob",       "Elizabeth", "Beth",       "Catherine", "Kate",     "Christopher",
    "Chris",   "Nathan",   "Rachel",    "Sarah",     "Rebecca",    "Victoria",  "Grace",    "Chen",
    "Wei",     "Yuki",     "Hiroshi",   "Priya",     "Arjun",      "Fatima",    "Omar",     "Aisha",
    "Kwame",   "Amara",    "Bianca",    "Carlos",
};

// "O'Brien" and "Van Dijk" bring an apostrophe and a space into the stored names; mail_part()
// drops both, giving "obrien" and "vandijk".
constexpr std::string_view kLastNames[] = {
    "Quist",     "Lindqvist", "Sandqvist", "Nowak",      "Kowalski",    "Kowalska",  "Wiśniewski", "Wiśniewska",
    "Wójcik",    "Kowalczyk", "Kamiński",  "Kamińska",   "Lewandowski", "Zieliński", "Szymański",  "Woźniak",
    "Dąbrowski", "Kozłowski", "Jankowski", "Mazur",      "Krawczyk",    "Bąk",       "Żak",        "Łuczak",
    "Smith",     "Johnson",   "Williams",  "Brown",      "Jones",       "Garcia",    "Miller",     "Davis",
    "Rodriguez", "Martinez",  "Hernandez", "Lopez",      "Gonzalez",    "Wilson",    "Anderson",   "Thomas",
    "Taylor",    "Moore",     "Jackson",   "Martin",     "Lee",         "Perez",     "Thompson",   "White",
    "Harris",    "Sanchez",   "Clark",     "Ramirez",    "Lewis",       "Robinson",  "Walker",     "Young",
    "Allen",     "King",      "Wright",    "Scott",      "Torres",      "Nguyen",    "Hill",       "Flores",
    "Green",     "Adams",     "Nelson",    "Baker",      "Hall",        "Rivera",    "Campbell",   "Mitchell",
    "Carter",    "Roberts",   "Andersson", "Johansson",  "Karlsson",    "Nilsson",   "Eriksson",   "Larsson",
    "Olsson",    "Persson",   "Svensson",  "Gustafsson", "Müller",      "Schmidt",   "Schneider",  "Fischer",
    "Weber",     "Meyer",     "Wagner",    "Becker",     "Dubois",      "Lefèvre",   "Moreau",     "Laurent",
    "Bernard",   "Rossi",     "Russo",     "Ferrari",    "Esposito",    "Bianchi",   "Hansen",     "Jensen",
    "Nielsen",   "Pedersen",  "Sørensen",  "Østergaard", "Ólafsson",    "Tanaka",    "Suzuki",     "Patel",
    "Sharma",    "Kim",       "Park",      "Chen",       "Wang",        "O'Brien",   "McCarthy",   "Van Dijk",
};

constexpr std::string_view kTitles[] = {
    "CEO",
    "CFO",
    "CTO",
    "Partner",
    "Managing Director",
    "Principal",
    "Associate",
    "Analyst",
    "Vice President",
    "Founder",
    "Co-founder",
    "Head of Sales",
    "Product Manager",
    "Engineer",
    "Investment Manager",
    "General Counsel",
    "Advisor",
    "Board Member",
};

constexpr std::string_view kCities[] = {"Warszawa", "Kraków",        "Gdańsk", "Wrocław", "Stockholm", "Göteborg",
                                        "Oslo",     "København",     "Berlin", "München", "Paris",     "London",
                                        "New York", "San Francisco", "Boston", "Tokyo",   "Zürich",    "Łódź"};

// 30 words and 18 kinds make 540 different organization names, far fewer than the 5,000
// organizations, which is why main() starts to append a number at some point.
constexpr std::string_view kOrgWords[] = {
    "Nordic", "Baltic", "Vistula", "Atlas",   "Summit",   "Harbor", "Granite", "Aurora", "Pioneer", "Meridian",
    "Cedar",  "Falcon", "Orbit",   "Quantum", "Silver",   "Blue",   "North",   "Polar",  "Crest",   "Vertex",
    "Delta",  "Alpine", "Coastal", "Iron",    "Sterling", "Oak",    "Bright",  "Stone",  "River",   "Eagle"};
constexpr std::string_view kOrgKinds[] = {"Capital", "Ventures", "Partners",  "Group",    "Holdings", "Labs",
                                          "Systems", "Advisors", "Bank",      "Legal",    "Software", "Analytics",
                                          "Energy",  "Health",   "Logistics", "Robotics", "Media",    "Foods"};

constexpr std::string_view kTagNames[] = {
    "Investor",    "Founder",   "Friend",     "Family",         "Alumni", "Conference", "Client",    "Prospect",
    "Mentor",      "Recruiter", "Journalist", "Advisor",        "Board",  "Angel",      "VC",        "PE",
    "Banker",      "Lawyer",    "Engineer",   "Designer",       "Sales",  "Marketing",  "Hiring",    "Warm Intro",
    "Cold",        "Follow Up", "Newsletter", "Christmas Card", "Poland", "Sweden",     "Germany",   "USA",
    "UK",          "Fintech",   "Healthtech", "Climate",        "AI",     "SaaS",       "Hardware",  "Crypto",
    "Real Estate", "Media",     "Sports",     "Tennis",         "Golf",   "Sailing",    "Book Club", "Neighbours",
    "School",      "University"};
// Stops the build when a tag is added or removed without this count being changed too; main()
// gives its tag batch the same 50.
static_assert(std::size(kTagNames) == 50);

constexpr std::string_view kFreeMail[] = {"gmail.com", "outlook.com", "yahoo.com", "icloud.com", "wp.pl", "onet.pl"};
constexpr std::string_view kNotes[] = {"Met at the spring conference.",
                                       "Introduced by a mutual friend.",
                                       "Follow up about the fund raise.",
                                       "Discussed the partnership.",
                                       "Sent the deck.",
                                       "Coffee near the office."};

// ASCII form of a name part for e-mail addresses: letters and digits only, lower case.
std::string mail_part(std::string_view name) {
    // Each entry is matched as the byte sequence of one UTF-8 letter. Capitals need their own
    // entry, because the lower-casing further down handles just A to Z. A letter without an entry
    // is dropped: "ë" is not listed, so "Zoë" would become "zo".
    static const std::pair<std::string_view, char> folds[] = {
        {"ą", 'a'}, {"ć", 'c'}, {"ę", 'e'}, {"ł", 'l'}, {"Ł", 'l'}, {"ń", 'n'}, {"ó", 'o'}, {"ś", 's'}, {"ź", 'z'},
        {"ż", 'z'}, {"Ż", 'z'}, {"å", 'a'}, {"Å", 'a'}, {"ä", 'a'}, {"ö", 'o'}, {"ø", 'o'}, {"Ø", 'o'}, {"ü", 'u'},
        {"é", 'e'}, {"É", 'e'}, {"è", 'e'}, {"ç", 'c'}, {"á", 'a'}, {"í", 'i'}, {"Ó", 'o'}, {"Á", 'a'}};
    std::string out;
    // The loop header has no step, since a fold moves on by the length of its letter and a plain
    // character by one byte. "Żaneta" takes two bytes for the first letter and one for each of the
    // rest, and yields "zaneta".
    for (std::size_t i = 0; i < name.size();) {
        bool folded = false;
        // substr() clamps at the end of the name, so comparing a two-byte letter with the last
        // single byte is merely unequal and reads nothing past the end.
        for (const auto& [from, to] : folds)
            if (name.substr(i, from.size()) == from) {
                out += to;
                i += from.size();
                folded = true;
                break;
            }
        // The fold may have used up the last letter, as in "Zoé". Going on to read name[i] would
        // then be past the end, so the loop condition has to be tested first.
        if (folded) continue;
        char c = name[i++];
        // The ranges are compared directly, so the result does not depend on the locale. Bytes of
        // unlisted letters, spaces and punctuation match neither branch and vanish.
        if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
    }
    return out;
}

// `count` distinct indexes below `n`.
std::vector<std::size_t> distinct(std::mt19937_64& rng, std::size_t n, std::size_t count) {
    // Draws again whenever an index was already taken, so the result is in order of drawing, not
    // sorted. `count` must not exceed `n` or the loop never ends, and `n` must be at least 1
    // because n - 1 is unsigned. A count of 0 gives an empty vector.
    std::vector<std::size_t> out;
    std::uniform_int_distribution<std::size_t> any(0, n - 1);
    while (out.size() < count) {
        auto i = any(rng);
        // With count 2 and the draws 7, 7, 12 the second 7 is ignored and the result is {7, 12}.
        // The linear search suits the callers here, which ask for three at most.
        if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
    }
    return out;
}

}  // namespace

// Writes parents before children: tags and organizations are stored and committed first, and their
// ids stay in memory so that the person loop can link to them without querying. Persons and
// everything hanging on them follow in chunks, each its own transaction. Returns 0 on success and
// 1 when the database holds persons or an exception is caught.
int main(int argc, char** argv) {
    CLI::App cli{"Fills an empty Quorvella database with a large contact base"};
    std::string target;
    long long persons = 100000;
    // The seed fixes the random choices, not the whole content: ids come from Uuid::new_v4(),
    // which does not use this generator, and the times are counted back from the moment of the
    // run.
    unsigned long long seed = 20240601;
    cli.add_option("database", target, "SQLite file, or a PostgreSQL conninfo (host=… dbname=…)")->required();
    cli.add_option("--persons", persons, "number of persons")->check(CLI::PositiveNumber);
    cli.add_option("--seed", seed, "random seed");
    // This macro returns from main() itself after --help or a bad argument, so nothing below runs
    // and no database is opened in those cases.
    CLI11_PARSE(cli, argc, argv);

    try {
        auto opened = bench::open_seed_target(target);
        const bool postgresql = opened.postgresql;
        auto db = bench::prepared_session(opened);
        if (db.scalar<long long>("SELECT COUNT(*) FROM persons") > 0) {
            std::cerr << "quorvella-seed: the database already holds persons; give an empty one\n";
            return 1;
        }

        // A steady clock, so that a change of the system time during a long run cannot distort the
        // measured duration.
        const auto started = std::chrono::steady_clock::now();
        std::mt19937_64 rng(seed);
        // Creation times spread over the last three years, one apart each, in insertion order.
        auto now = db::utc_now();
        auto stamp = now - std::chrono::hours(24 * 365 * 3);
        // Each call moves `stamp` on by 1 second to 30 minutes and returns the new value, so it
        // must be called once per person and the result reused for the person's rows. The average
        // step is about 900 s, so the default 100,000 persons take up some 1,042 of the 1,095
        // days.
        auto next_stamp = [&] {
            return stamp +=
                   std::chrono::microseconds(std::uniform_int_distribution<long long>(1'000'000, 1'800'000'000)(rng));
        };

        // Kept in the order of kTagNames; the person loop picks positions in this vector and needs
        // the ids for person_tags.
        std::vector<db::Uuid> tags;
        {
            Batch batch(db, "tags", {"id", "name", "color", "created_at"}, 50);
            for (auto name : kTagNames) {
                tags.push_back(db::Uuid::new_v4());
                batch.add({tags.back(), name, "#6B7280", now});
            }
            batch.flush();
        }
        std::vector<db::Uuid> orgs;
        // Runs parallel to `orgs`: the same index gives an organization's id and its mail domain,
        // so both must be appended together.
        std::vector<std::string> org_domains;
        {
            Batch batch(db, "organizations", {"id", "name", "org_type", "created_at", "updated_at"}, 500);
            const auto types = core::members<core::OrgType>();
            for (int i = 0; i < 5000; ++i) {
                std::string name = std::string(pick(rng, kOrgWords)) + " " + std::string(pick(rng, kOrgKinds));
                // The threshold is 30 * 18 / 2 = 270. Organizations 0 to 269 keep the plain
                // two-word name, which may repeat; from 270 on the index is appended, as in
                // "Nordic Capital 300", so those names are all different.
                if (i >= static_cast<int>(std::size(kOrgWords) * std::size(kOrgKinds) / 2))
                    name += " " + std::to_string(i);
                orgs.push_back(db::Uuid::new_v4());
                // "Nordic Capital 300" becomes "nordiccapital300.example". The .example ending is
                // reserved for documentation, so no such domain belongs to a real organization.
                org_domains.push_back(mail_part(name) + ".example");
                // The index modulo the number of types deals the types out in turn, so their
                // counts differ by one at most and do not depend on the seed.
                batch.add({orgs.back(), name, types[static_cast<std::size_t>(i) % types.size()], now, now});
            }
            batch.flush();
        }
        // Tags and organizations are stored before the first chunk of persons, whose link rows
        // refer to them.
        db.commit();

        const auto media = core::members<core::InteractionMedium>();
        std::bernoulli_distribution coin(0.5), rare(0.1);
        // The lower bound of 1 for organizations matters: the person loop reads links[0] without
        // checking. Tags and interactions may be 0, which just skips their loops.
        std::uniform_int_distribution<int> tag_count(0, 3), org_count(1, 2), interaction_count(0, 5),
            day_back(0, 3 * 365);
        const long long per_transaction = 20000;
        // Both values divide the 20,000 persons of a transaction evenly, so a full chunk ends on a
        // statement boundary and leaves nothing over for the flush after the loop.
        const long long persons_per_statement = postgresql ? 100 : 8;
        for (long long done = 0; done < persons; done += per_transaction) {
            // The rows of a few persons go in as one statement per table, the
            // persons first, so that every reference finds its person. SQLite
            // looks named parameters up one by one, so its statements stay small;
            // PostgreSQL pays per statement, so its statements are larger.
            constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
            // No row limit is set on these five batches because their tables grow at different
            // speeds. With a limit, interactions could fill up and be written before the persons
            // they refer to; this way the rows wait for flush() below.
            Batch p(db, "persons",
                    {"id", "first_name", "last_name", "full_name", "title", "contacted", "location", "notes",
                     "created_at", "updated_at"},
                    unbounded);
            Batch e(db, "person_emails", {"id", "person_id", "email", "label", "is_primary", "created_at"}, unbounded);
            Batch t(db, "person_tags", {"id", "person_id", "tag_id", "created_at"}, unbounded);
            Batch o(db, "person_organizations",
                    {"id", "person_id", "organization_id", "relationship", "role", "is_current", "created_at"},
                    unbounded);
            Batch in(db, "interactions",
                     {"id", "person_id", "person_name", "medium", "interaction_date", "notes", "source", "created_at",
                      "updated_at"},
                     unbounded);
            auto flush = [&] {
                // The order of this list is the order of writing. `p` has to stay first; the other
                // four refer to persons, tags and organizations but not to one another.
                for (auto* b : {&p, &e, &t, &o, &in}) b->flush();
            };
            // The upper bound cuts the last chunk short: 50,000 persons give chunks of 20,000,
            // 20,000 and 10,000. `n` runs on across chunks, which the address suffix and the flush
            // test below rely on.
            for (long long n = done; n < std::min(persons, done + per_transaction); ++n) {
                auto id = db::Uuid::new_v4();
                std::string first(pick(rng, kFirstNames)), last(pick(rng, kLastNames));
                auto created = next_stamp();
                std::optional<std::string> title, location, notes;
                // Each of these draws advances the shared generator, so adding, removing or
                // reordering one changes all the data that follows for a given seed.
                if (coin(rng)) title = std::string(pick(rng, kTitles));
                if (coin(rng)) location = std::string(pick(rng, kCities));
                if (rare(rng)) notes = "<p>" + std::string(pick(rng, kNotes)) + "</p>";
                // The braces are evaluated from left to right, so the draw for "contacted" comes
                // at a fixed place in the sequence. About one person in ten is marked.
                p.add({id, first, last, first + " " + last, title, rare(rng), location, notes, created, created});

                // Chosen before the address is built, because the first organization supplies the
                // work domain there and is also stored as the current employer below.
                auto links = distinct(rng, orgs.size(), static_cast<std::size_t>(org_count(rng)));
                // One branch is a stored string and the other a temporary, so the expression
                // yields a new string either way; binding it to a const reference keeps it alive
                // to the end of the iteration.
                const auto& domain = coin(rng) ? org_domains[links[0]] : std::string(pick(rng, kFreeMail));
                // The suffix runs from 0 to 96 and spreads persons of the same name over different
                // addresses: person 102 named Anna Nowak gets "anna.nowak5@…". The label is drawn
                // separately from the domain, so a free mail address can be labelled "work". A
                // person has just this one address, hence primary.
                e.add({db::Uuid::new_v4(), id,
                       mail_part(first) + "." + mail_part(last) + std::to_string(n % 97) + "@" + domain,
                       coin(rng) ? "work" : "personal", true, created});
                // distinct() keeps a person from carrying the same tag twice.
                for (auto i : distinct(rng, tags.size(), static_cast<std::size_t>(tag_count(rng))))
                    t.add({db::Uuid::new_v4(), id, tags[i], created});
                // The first organization is the current employer and a second one, if drawn, an
                // advisory link that is not current. Both take the person's title as role, or
                // "Contact" when there is none.
                for (std::size_t k = 0; k < links.size(); ++k)
                    o.add({db::Uuid::new_v4(), id, orgs[links[k]],
                           k == 0 ? core::RelationshipType::current_employee : core::RelationshipType::advisor,
                           title ? *title : std::string("Contact"), k == 0, created});
                // The number is drawn once, in the loop's initializer, and counted down. The
                // average of 2.5 gives about 250,000 interactions for the default number of
                // persons.
                for (int k = interaction_count(rng); k > 0; --k) {
                    // floor() drops the time of day, since the column takes a date. The day is
                    // drawn from the last three years without regard to when the person was
                    // created.
                    auto day = std::chrono::floor<std::chrono::days>(now) - std::chrono::days(day_back(rng));
                    in.add({db::Uuid::new_v4(), id, first + " " + last,
                            media[std::uniform_int_distribution<std::size_t>(0, media.size() - 1)(rng)], day,
                            std::string(pick(rng, kNotes)), "manual", created, created});
                }
                // Counts persons, not rows: on SQLite the rows of persons 0 to 7 go out when n is
                // 7, however many links and interactions they have.
                if ((n + 1) % persons_per_statement == 0) flush();
            }
            // Writes what a short last chunk leaves over: of 10 persons on SQLite, 8 went out in
            // the loop and 2 go out here. It must come before the commit.
            flush();
            db.commit();
            // Progress goes to stderr, so that stdout carries nothing but the final summary.
            std::cerr << "  " << std::min(persons, done + per_transaction) << " persons\n";
        }
        if (postgresql) {
            // Gives the PostgreSQL planner statistics for the newly filled tables at once, so that
            // benchmark queries are not planned on outdated row counts.
            db.exec_script("ANALYZE");
        }
        // A table name cannot be a bound parameter, so it is joined into the text; the callers
        // pass literals.
        auto count = [&](const char* table) {
            return db.scalar<long long>(std::string("SELECT COUNT(*) FROM ") + table);
        };
        // Taken before the printf arguments are evaluated, so the time includes ANALYZE but not
        // the counting queries.
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf(
            "seeded %lld persons, %lld tags, %lld organizations, %lld tag links, %lld organization links, "
            "%lld e-mails, %lld interactions in %.1f s\n",
            count("persons"), count("tags"), count("organizations"), count("person_tags"),
            count("person_organizations"), count("person_emails"), count("interactions"), secs);
    } catch (const std::exception& e) {
        std::string what = e.what();
        // A message of up to 400 bytes is printed whole; a longer one is cut there and marked with
        // an ellipsis.
        if (what.size() > 400) what = what.substr(0, 400) + " …";
        std::cerr << "quorvella-seed: " << what << "\n";
        return 1;
    }
    return 0;
}
