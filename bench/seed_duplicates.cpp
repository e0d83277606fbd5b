// quorvella-seed-duplicates: adds the duplicate-detection load to a database
// that quorvella-seed filled: a bucket of persons sharing one last name whose
// first names come from the nickname table, and pairs of exact duplicates
// (same name, each member with its own e-mail row, a shared phone number, a
// tag, an organization link and an interaction).
//
//   quorvella-seed-duplicates [--bucket N] [--pairs N] [--distinct-base] <sqlite-file | postgresql conninfo>
//
// --distinct-base first makes the existing persons' names and addresses unique
// (a suffix from the identifier), so that the exact groups are the planted
// ones and the bucket's: quorvella-seed draws names from a short list, which
// makes nearly every seeded person an exact duplicate of another.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "seed_batch.hpp"
#include "services/nicknames.hpp"

using namespace qv;

// Plants two kinds of duplicates through one helper that writes a person with an address: first
// the bucket, whose members share a last name, then the pairs, whose two members share the whole
// name. The optional renaming has to run before both, or it would give the planted persons
// distinct names too. Organizations and tags are only read; where none exist, the links to them
// are left out. Work is committed in portions, so a failure keeps the portions already written.
int main(int argc, char** argv) {
    CLI::App cli{"Adds similar-name and exact-duplicate persons to a seeded Quorvella database"};
    std::string target;
    long long bucket = 5000, pairs = 2000;
    bool distinct_base = false;
    unsigned long long seed = 20240602;
    cli.add_option("database", target, "SQLite file, or a PostgreSQL conninfo (host=… dbname=…)")->required();
    cli.add_option("--bucket", bucket, "persons sharing one last name")->check(CLI::NonNegativeNumber);
    cli.add_option("--pairs", pairs, "exact duplicate pairs")->check(CLI::NonNegativeNumber);
    cli.add_flag("--distinct-base", distinct_base, "make the existing persons' names and addresses unique first");
    cli.add_option("--seed", seed, "random seed");
    CLI11_PARSE(cli, argc, argv);

    try {
        auto opened = bench::open_seed_target(target);
        const bool postgresql = opened.postgresql;
        auto db = bench::prepared_session(opened);
        const auto started = std::chrono::steady_clock::now();

        if (distinct_base) {
            // Both expressions read the row as it was before the update, so the suffix enters
            // full_name once: Ann Lee with an identifier starting 1a2b3c4d becomes "Ann
            // Lee-1a2b3c4d". Running with the flag again appends a second suffix.
            db.exec(
                "UPDATE persons SET last_name = last_name || '-' || substr(CAST(id AS TEXT), 1, 8), "
                "full_name = first_name || ' ' || last_name || '-' || substr(CAST(id AS TEXT), 1, 8)");
            // The prefix comes from the address row's own id, not the person's, so two addresses
            // of one person get different prefixes.
            db.exec("UPDATE person_emails SET email = substr(CAST(id AS TEXT), 1, 8) || '.' || email");
            db.commit();
        }

        std::mt19937_64 rng(seed);
        std::vector<std::string> first_names;
        // Canonical names and nicknames go into one flat list; a name that stands in several rows
        // is added each time and drawn more often.
        for (const auto& row : services::NICKNAME_MAP) {
            first_names.emplace_back(row.canonical);
            for (auto n : row.nicknames()) first_names.emplace_back(n);
        }
        // Plain ASCII arithmetic, 'b' to 'B': it relies on names that are not empty and start with
        // a lowercase letter.
        for (auto& n : first_names) n[0] = static_cast<char>(n[0] - 'a' + 'A');
        std::uniform_int_distribution<std::size_t> any_name(0, first_names.size() - 1);
        std::bernoulli_distribution coin(0.5);

        std::vector<db::Uuid> orgs, tags;
        for (const auto& r : db.query("SELECT id FROM organizations ORDER BY id LIMIT 200"))
            orgs.push_back(r.get<db::Uuid>(0));
        for (const auto& r : db.query("SELECT id FROM tags ORDER BY id LIMIT 20")) tags.push_back(r.get<db::Uuid>(0));
        // Starts 30 days back and moves 10 ms per call. The default load makes at most about
        // 30,000 calls, some five minutes, so the stamps stay in the past and give the rows a
        // definite order.
        auto stamp = db::utc_now() - std::chrono::hours(24 * 30);
        auto next = [&] { return stamp += std::chrono::milliseconds(10); };

        // Person and address share one moment from next(). The returned id is what the callers
        // hang phones, tags, links and interactions on.
        auto add_person = [&](const std::string& first, const std::string& last, const std::string& email) {
            const auto id = db::Uuid::new_v4();
            const auto at = next();
            db.exec(
                "INSERT INTO persons (id, first_name, last_name, full_name, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                {id, first, last, first + " " + last, at, at});
            db.exec(
                "INSERT INTO person_emails (id, person_id, email, label, is_primary, created_at) "
                "VALUES (?, ?, ?, 'work', ?, ?)",
                {db::Uuid::new_v4(), id, email, true, at});
            return id;
        };

        const std::string bucket_name = "Nickleby";
        for (long long i = 0; i < bucket; ++i) {
            const auto& first = first_names[any_name(rng)];
            const std::string domain = coin(rng) ? "nickleby.example" : "gmail.com";
            const auto id = add_person(first, bucket_name, "n" + std::to_string(i) + "@" + domain);
            // Links about half of the bucket, going round the list by i: with 200 organizations, i
            // = 205 takes number 5. Without organizations the coin is not tossed, which shifts the
            // later random draws.
            if (!orgs.empty() && coin(rng))
                db.exec(
                    "INSERT INTO person_organizations (id, person_id, organization_id, relationship, is_current, "
                    "created_at) VALUES (?, ?, ?, 'connection', ?, ?)",
                    {db::Uuid::new_v4(), id, orgs[static_cast<std::size_t>(i) % orgs.size()], true, next()});
            if ((i + 1) % 1000 == 0) db.commit();
        }
        db.commit();

        for (long long i = 0; i < pairs; ++i) {
            // Drawn once per pair, outside the member loop, so that both members get the same
            // first name.
            const auto& first = first_names[any_name(rng)];
            // The number keeps one pair's name apart from the next, so that pairs do not merge
            // into larger groups.
            const std::string last = "Doubleday-" + std::to_string(i);
            const std::string phone = "+1 (555) " + std::to_string(1000000 + i);
            for (int member = 0; member < 2; ++member) {
                const auto id = add_person(
                    first, last, "d" + std::to_string(i) + "." + std::to_string(member) + "@doubleday.example");
                // The second member's number ends in a space: the stored texts differ while the
                // digits agree, so only a comparison that ignores spacing sees the shared phone.
                db.exec(
                    "INSERT INTO person_phones (id, person_id, phone, label, is_primary, created_at) "
                    "VALUES (?, ?, ?, 'mobile', ?, ?)",
                    {db::Uuid::new_v4(), id, member == 0 ? phone : phone + " ", true, next()});
                // Adding member gives the two neighbouring tags: with 20 tags, pair 0 gets tags 0
                // and 1, pair 19 gets 19 and 0. The organization below uses i alone, so both
                // members share it.
                if (!tags.empty())
                    db.exec("INSERT INTO person_tags (id, person_id, tag_id, created_at) VALUES (?, ?, ?, ?)",
                            {db::Uuid::new_v4(), id, tags[static_cast<std::size_t>(i + member) % tags.size()], next()});
                if (!orgs.empty())
                    db.exec(
                        "INSERT INTO person_organizations (id, person_id, organization_id, relationship, "
                        "is_current, created_at) VALUES (?, ?, ?, 'current_employee', ?, ?)",
                        {db::Uuid::new_v4(), id, orgs[static_cast<std::size_t>(i) % orgs.size()], true, next()});
                // Kept in a variable because two calls of next() would make created_at and
                // updated_at differ.
                const auto at = next();
                db.exec(
                    "INSERT INTO interactions (id, person_id, medium, notes, source, created_at, updated_at) "
                    "VALUES (?, ?, 'call', 'Seeded', 'manual', ?, ?)",
                    {db::Uuid::new_v4(), id, at, at});
            }
            // A member has up to six rows, so 500 pairs make at most 6,000 rows in a transaction.
            if ((i + 1) % 500 == 0) db.commit();
        }
        db.commit();
        if (postgresql) db.exec_script("ANALYZE");

        const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("added %lld persons named %s and %lld exact pairs in %.1f s (%lld persons in all)\n", bucket,
                    bucket_name.c_str(), pairs, secs, db.scalar<long long>("SELECT COUNT(*) FROM persons"));
    } catch (const std::exception& e) {
        std::string what = e.what();
        // Counts bytes: a longer message is cut to its first 400 and marked with an ellipsis.
        if (what.size() > 400) what = what.substr(0, 400) + " …";
        std::cerr << "quorvella-seed-duplicates: " << what << "\n";
        return 1;
    }
    return 0;
}
