// quorvella-seed-settings: adds what the settings page shows to a database
// that quorvella-seed filled: people tags (most filed under a subcategory,
// some under texts no subcategory row has, some under none) carried by
// persons, firm and company tags carried by organizations, up to the given
// number of tags in all, a queue of pending contacts in every status, and AI
// conversations (about persons, organizations or nothing, over a few
// providers and models) with their messages and suggestions.
//
//   quorvella-seed-settings [--tags N] [--pending N] [--conversations N] [--seed S]
//                           <sqlite-file | postgresql conninfo>
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "models/tag.hpp"
#include "models/tag_subcategory.hpp"
#include "seed_batch.hpp"

using namespace qv;
using qv::bench::Batch;

namespace {

// Reads every id of the table into memory, in whatever order the database returns them. Without an
// ORDER BY that order is not guaranteed, so the same seed need not pick the same rows on another
// run. An empty table gives an empty vector, which main() checks for. The name is joined into the
// statement, so it has to be a plain table name.
std::vector<db::Uuid> ids_of(db::Session& db, const std::string& table) {
    std::vector<db::Uuid> out;
    for (const auto& r : db.query("SELECT id FROM " + table)) out.push_back(r.get<db::Uuid>(0));
    return out;
}

}  // namespace

// Works in three stages, each committed before the next: tags with their links, the queue of
// pending contacts, then conversations with messages and suggestions. Persons and organizations
// are never created here, just referred to through the ids loaded at the start.
int main(int argc, char** argv) {
    CLI::App cli{"Adds tags, tag links and pending contacts to a database quorvella-seed filled"};
    std::string target;
    long long total_tags = 500, pending = 20000, conversations = 5000;
    unsigned long long seed = 20240602;
    cli.add_option("database", target, "SQLite file, or a PostgreSQL conninfo (host=… dbname=…)")->required();
    cli.add_option("--tags", total_tags, "number of tags in all afterwards")->check(CLI::PositiveNumber);
    cli.add_option("--pending", pending, "number of pending contacts to add")->check(CLI::NonNegativeNumber);
    cli.add_option("--conversations", conversations, "number of AI conversations to add (0 to 20 messages each)")
        ->check(CLI::NonNegativeNumber);
    cli.add_option("--seed", seed, "random seed");
    CLI11_PARSE(cli, argc, argv);

    try {
        auto opened = bench::open_seed_target(target);
        const bool postgresql = opened.postgresql;
        auto db = bench::prepared_session(opened);
        const auto persons = ids_of(db, "persons");
        const auto orgs = ids_of(db, "organizations");
        const long long existing = db.scalar<long long>("SELECT COUNT(*) FROM tags");
        // Both lists must be filled: the distributions below run to size() - 1, which would wrap
        // around to a huge number for an empty list.
        if (persons.empty() || orgs.empty()) {
            std::cerr << "quorvella-seed-settings: run quorvella-seed on the database first\n";
            return 1;
        }
        // --tags is a target for the table, not a number to add. Equality is refused as well, so
        // `add` is at least 1 from here on.
        if (existing >= total_tags) {
            std::cerr << "quorvella-seed-settings: the database already holds " << existing << " tags\n";
            return 1;
        }

        const auto started = std::chrono::steady_clock::now();
        std::mt19937_64 rng(seed);
        const auto now = db::utc_now();
        const long long add = total_tags - existing;
        // A tenth of the new tags, 50 at most. After quorvella-seed with its 50 tags, the default
        // of 500 gives add = 450 and 45 organization tags; with fewer than 10 new tags there are
        // none.
        const long long org_tags = std::min<long long>(50, add / 10);
        const std::size_t per_statement = postgresql ? 500 : 100;
        std::uniform_int_distribution<std::size_t> any_person(0, persons.size() - 1), any_org(0, orgs.size() - 1);
        std::uniform_int_distribution<int> people_per_tag(0, 600), orgs_per_tag(0, 200);
        const char* colors[] = {"#3b82f6", "#22c55e", "#f97316", "#ec4899", "#6366f1", "#14b8a6", "#6B7280"};

        Batch tags(db, "tags", {"id", "name", "color", "category", "subcategory", "created_at"}, 100);
        Batch person_tags(db, "person_tags", {"id", "person_id", "tag_id", "created_at"}, per_statement);
        Batch organization_tags(db, "organization_tags", {"id", "organization_id", "tag_id", "created_at"},
                                per_statement);
        long long links = 0;
        for (long long n = 0; n < add; ++n) {
            const auto id = db::Uuid::new_v4();
            // The organization tags come first, numbers 0 to org_tags - 1, and all later numbers
            // are people tags.
            const bool org = n < org_tags;
            // People tags keep `category` empty and organization tags keep `subcategory` empty; a
            // people tag whose number is a multiple of 7 but not of 13 has neither.
            std::optional<std::string> category, subcategory;
            if (org) {
                category = std::string(n % 2 ? models::FIRM_CATEGORY : models::COMPANY_CATEGORY);
            } else if (n % 13 == 0) {
                subcategory = "Custom " + std::to_string(n % 5);  // a text no subcategory row has
            } else if (n % 7 != 0) {
                // Uses the first ten entries of SUBCATEGORY_ORDER, which therefore needs at least
                // ten: tag 51 takes entry 1.
                subcategory = std::string(models::SUBCATEGORY_ORDER[static_cast<std::size_t>(n) % 10].name);
            }
            tags.add({id, (org ? "Org tag " : "Tag ") + std::to_string(n), std::string(colors[n % 7]), category,
                      subcategory, now});
            tags.flush();  // the links below refer to it
            // Distinct owners: a random start and a stride that never repeats within the count.
            const auto& owners = org ? orgs : persons;
            const int count = org ? orgs_per_tag(rng) : people_per_tag(rng);
            const std::size_t start = org ? any_org(rng) : any_person(rng);
            for (int k = 0; k < count; ++k) {
                // 7919 is prime, so the positions are distinct as long as the number of owners is
                // not a multiple of it and `count` is no larger than that number. With 5,000
                // organizations and start 10 the positions are 10, 2929, 848 and so on.
                const auto& owner = owners[(start + static_cast<std::size_t>(k) * 7919) % owners.size()];
                if (org)
                    organization_tags.add({db::Uuid::new_v4(), owner, id, now});
                else
                    person_tags.add({db::Uuid::new_v4(), owner, id, now});
                ++links;
            }
            // Both link batches are emptied before the commit test, so a commit covers whole tags
            // together with all their links.
            person_tags.flush();
            organization_tags.flush();
            // True for n = 49, 99 and so on, which keeps a transaction to 50 tags and at most some
            // 30,000 links; the commit after the loop takes the remainder.
            if (n % 50 == 49) db.commit();
        }
        db.commit();

        Batch queue(db, "pending_contacts",
                    {"id", "email", "name", "first_seen_at", "occurrence_count", "status", "created_at", "updated_at"},
                    postgresql ? 500 : 100);
        std::uniform_int_distribution<int> seen(1, 40), days(0, 700), status(0, 9);
        for (long long n = 0; n < pending; ++n) {
            // One moment, up to 700 days back, serves as first sighting, creation and last update.
            const auto first = now - std::chrono::hours(24 * days(rng));
            // Ten equally likely values map to the statuses: 0 to 6 pending, 7 and 8 ignored, 9
            // created, so about 70, 20 and 10 percent.
            const int s = status(rng);
            // The running number keeps the addresses of one run distinct. Every third contact,
            // starting with number 0, has no name.
            queue.add({db::Uuid::new_v4(), "attendee" + std::to_string(n) + "@meetings.example",
                       n % 3 ? std::optional<std::string>("Attendee " + std::to_string(n)) : std::nullopt, first,
                       static_cast<long long>(seen(rng)),
                       s < 7   ? "pending"
                       : s < 9 ? "ignored"
                               : "created",
                       first, first});
        }
        queue.flush();
        db.commit();

        // AI conversations: a tenth with neither provider nor model (the
        // configured default), a few without messages.
        const std::size_t rows = postgresql ? 500 : 100;
        Batch chats(
            db, "ai_conversations",
            {"id", "person_id", "organization_id", "title", "provider_name", "model_name", "created_at", "updated_at"},
            rows);
        Batch messages(db, "ai_messages",
                       {"id", "conversation_id", "role", "content", "tokens_in", "tokens_out", "created_at"}, rows);
        // Unlike the messages, these rows may wait across several conversations and commits. That
        // is fine because the conversation they name is already written when they are added.
        Batch suggestions(db, "ai_suggestions",
                          {"id", "conversation_id", "entity_type", "entity_id", "field_name", "suggested_value",
                           "status", "created_at"},
                          rows);
        // Provider and model are taken from the same pair, so they always fit together:
        // conversation 5 uses entry 5 % 4 = 1.
        const std::pair<const char*, const char*> models_used[] = {
            {"anthropic", "claude-sonnet-4"}, {"openai", "gpt-4o"}, {"google", "gemini-2.5-pro"}, {"ollama", "llama3"}};
        std::uniform_int_distribution<int> message_count(0, 20), tokens(10, 4000), kind(0, 9);
        for (long long n = 0; n < conversations; ++n) {
            const auto id = db::Uuid::new_v4();
            // Conversations go back in time by 37 minutes each, so number 0 is the newest and the
            // last of the default 5,000 lies about 128 days back.
            const auto started_at = now - std::chrono::minutes(n * 37);
            // 0 to 4 means a person, 5 to 7 an organization, and 8 or 9 neither, so the two
            // references are never both set.
            const int about = kind(rng);
            std::optional<db::Uuid> person, org;
            if (about < 5) person = persons[any_person(rng)];
            if (about >= 5 && about < 8) org = orgs[any_org(rng)];
            std::optional<std::string> provider, model;
            if (n % 10) {
                provider = models_used[n % 4].first;
                model = models_used[n % 4].second;
            }
            chats.add({id, person, org, "Conversation " + std::to_string(n), provider, model, started_at, started_at});
            chats.flush();  // the messages refer to it
            const int count = message_count(rng);
            // Even positions are the user's and odd ones the assistant's, so a conversation opens
            // with the user. Token counts are drawn for the assistant's messages and left empty
            // for the user's. The added k seconds give the messages a strict time order.
            for (int k = 0; k < count; ++k) {
                const bool user = k % 2 == 0;
                messages.add({db::Uuid::new_v4(), id, user ? "user" : "assistant", "Message " + std::to_string(k),
                              user ? std::optional<long long>() : std::optional<long long>(tokens(rng)),
                              user ? std::optional<long long>() : std::optional<long long>(tokens(rng)),
                              started_at + std::chrono::seconds(k)});
            }
            // Suggestions need a person to change, so about one conversation in ten gets one.
            // Number 15 would be accepted, being a multiple of 3, and number 20 pending.
            if (person && n % 5 == 0)
                suggestions.add({db::Uuid::new_v4(), id, "person", *person, "title", "Suggested title",
                                 n % 3 ? "pending" : "accepted", started_at});
            messages.flush();
            // Commits after 200 conversations; their messages were flushed just above, so none of
            // them is split between transactions.
            if (n % 200 == 199) db.commit();
        }
        // Writes the suggestions still waiting; without this the last rows would miss the final
        // commit.
        suggestions.flush();
        db.commit();
        if (postgresql) db.exec_script("ANALYZE");

        // These are totals of the whole table, including rows from before this run, whereas `add`
        // and `links` in the summary count what the run itself added.
        auto count = [&](const char* table) {
            return db.scalar<long long>(std::string("SELECT COUNT(*) FROM ") + table);
        };
        const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf(
            "now %lld tags (%lld added, %lld tag links added), %lld person tag links, %lld organization tag "
            "links, %lld pending contacts, %lld AI conversations with %lld messages in %.1f s\n",
            count("tags"), add, links, count("person_tags"), count("organization_tags"), count("pending_contacts"),
            count("ai_conversations"), count("ai_messages"), secs);
    } catch (const std::exception& e) {
        std::string what = e.what();
        if (what.size() > 400) what = what.substr(0, 400) + " …";
        std::cerr << "quorvella-seed-settings: " << what << "\n";
        return 1;
    }
    return 0;
}
