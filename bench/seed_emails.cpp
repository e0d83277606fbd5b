// quorvella-seed-emails: adds a large synchronised mailbox to a database that
// quorvella-seed filled with persons: two Google accounts and N messages
// (1,000,000 by default) with a realistic label mix (most received mail in the
// inbox, a fifth sent, a few drafts, spam and trash, Gmail categories, about a
// third with one of twenty user labels, 5% unread), senders drawn from the
// persons' addresses and each received message linked to its sender.
//
//   quorvella-seed-emails [--messages N] [--seed S] <sqlite-file | postgresql conninfo>
//
// The rows go in with the label triggers and the search index set aside;
// the label rows, the counts and the search index are then built in bulk and
// the triggers put back, which is what the running program keeps up to date.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "db/session.hpp"
#include "db/timestamp.hpp"
#include "models/email_cache.hpp"
#include "seed_batch.hpp"

using namespace qv;
using qv::bench::Batch;

namespace {

// Writes the messages and their person links in transactions of 20,000 messages while the triggers
// are off, then derives the label rows, counts and search index from the stored rows in one pass.
// The order matters: persons must exist and the mailbox must be empty before the start, the
// accounts precede the messages, and the messages precede their links. PostgreSQL and SQLite share
// the loading loop but differ in how triggers and index are removed and restored. One seeded
// generator decides accounts, senders, labels and texts.
constexpr const char* kWords[] = {"project",  "meeting", "update",   "quarterly", "review",   "notes",  "draft",
                                  "proposal", "agenda",  "follow",   "intro",     "coffee",   "budget", "plan",
                                  "report",   "launch",  "feedback", "contract",  "schedule", "offer",  "team",
                                  "deck",     "numbers", "pilot",    "partner",   "roadmap",  "hiring", "board"};
constexpr const char* kCategories[] = {"CATEGORY_PERSONAL", "CATEGORY_UPDATES", "CATEGORY_PROMOTIONS",
                                       "CATEGORY_SOCIAL", "CATEGORY_FORUMS"};

// Lowercase digits without a prefix, as the message and thread identifiers below need them; 32
// characters hold the 16 digits of a 64-bit value with room to spare.
std::string hex(unsigned long long n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", n);
    return buf;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Adds two Google accounts and a large synchronised mailbox to a seeded Quorvella database"};
    std::string target;
    long long messages = 1'000'000;
    unsigned long long seed = 20241226;
    cli.add_option("database", target, "SQLite file, or a PostgreSQL conninfo (host=… dbname=…)")->required();
    cli.add_option("--messages", messages, "number of messages")->check(CLI::PositiveNumber);
    cli.add_option("--seed", seed, "random seed");
    CLI11_PARSE(cli, argc, argv);

    try {
        auto opened = bench::open_seed_target(target);
        const bool postgresql = opened.postgresql;
        auto db = bench::prepared_session(opened);
        // The bulk step at the end derives label rows from the whole table, and the message
        // identifiers start from the same number on each run, so messages already present would be
        // processed again or collide.
        if (db.scalar<long long>("SELECT COUNT(*) FROM email_messages") > 0) {
            std::cerr << "quorvella-seed-emails: the database already holds messages\n";
            return 1;
        }
        // One entry per address, not per person: somebody with two addresses is drawn twice as
        // often.
        struct Sender {
            db::Uuid person;
            std::string email;
            std::string name;
        };
        std::vector<Sender> senders;
        for (const auto& r : db.query("SELECT e.person_id, e.email, p.full_name FROM person_emails e JOIN persons p "
                                      "ON p.id = e.person_id ORDER BY e.created_at, e.id LIMIT 100000"))
            senders.push_back({r.get<db::Uuid>(0), r.get<std::string>(1), r.get<std::string>(2)});
        if (senders.empty()) {
            std::cerr << "quorvella-seed-emails: seed the persons first (quorvella-seed)\n";
            return 1;
        }
        const auto started = std::chrono::steady_clock::now();
        const auto now = db::utc_now();
        const db::Uuid accounts[2] = {db::Uuid::new_v4(), db::Uuid::new_v4()};
        const std::string account_emails[2] = {"me@example.com", "me@work.example.com"};
        for (int a = 0; a < 2; ++a)
            db.exec(
                "INSERT INTO google_accounts (id, email, display_name, credentials_encrypted, is_active, created_at, "
                "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {accounts[a], account_emails[a], std::string("Seeded account"), std::string("seeded"), true, now, now});

        // Set aside what the triggers would do row by row.
        if (postgresql) {
            // USER leaves the internal triggers that enforce foreign keys switched on, so parent
            // rows still have to be written before the rows that refer to them.
            db.exec("ALTER TABLE email_messages DISABLE TRIGGER USER");
            db.exec("ALTER TABLE email_message_labels DISABLE TRIGGER USER");
            // Filling the folder table with this index in place would update it row by row; it is
            // created again under the same name once the table is full.
            db.exec("DROP INDEX IF EXISTS idx_email_message_folders_search");
        } else {
            // SQLite has no switch for disabling a trigger, so they are dropped. Reading the names
            // from the schema covers whatever triggers the two tables have; finish_email_schema
            // creates them again.
            for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND (tbl_name = "
                                          "'email_messages' OR tbl_name = 'email_message_labels')"))
                db.exec("DROP TRIGGER " + r.get<std::string>(0));
            db.exec("DROP TABLE IF EXISTS email_search");
        }
        // Makes the accounts and the removal of the triggers permanent before the load; an error
        // later on does not undo them.
        db.commit();

        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::uniform_int_distribution<std::size_t> sender_of(0, senders.size() - 1), word(0, std::size(kWords) - 1),
            category(0, std::size(kCategories) - 1), user_label(1, 20);
        // Five years of mail, oldest first, about a message every two and a half minutes.
        auto when = now - std::chrono::hours(24 * 365 * 5);
        // The cast to microseconds comes before the division, because 43,800 whole hours divided
        // by 1,000,000 would be zero. With the default count a step is 157.68 seconds.
        const auto step =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::hours(24 * 365 * 5)) / messages;
        // A message row binds 24 values, so a statement carries 2,400 on PostgreSQL and 288 on
        // SQLite. Adding columns or rows raises this towards the databases' limits on bound
        // values; PostgreSQL's is 65,535.
        const std::size_t per_statement = postgresql ? 100 : 12;
        const long long per_transaction = 20000;
        long long links = 0;
        // The last round may be shorter: 45,000 messages go in as 20,000, 20,000 and 5,000.
        for (long long done = 0; done < messages; done += per_transaction) {
            Batch m(db, "email_messages",
                    {"id",         "google_account_id", "gmail_message_id", "gmail_thread_id", "subject",
                     "snippet",    "from_email",        "from_name",        "to_emails",       "cc_emails",
                     "bcc_emails", "is_read",           "is_starred",       "is_draft",        "is_sent",
                     "labels",     "internal_date",     "received_at",      "has_attachments", "attachment_count",
                     "history_id", "synced_at",         "created_at",       "updated_at"},
                    per_statement);
            // Written once the transaction's messages are.
            std::vector<db::Params> pending_links;
            for (long long i = done; i < std::min(messages, done + per_transaction); ++i) {
                // Advanced before use, so the first message lies one step after the start and the
                // last at the present or, through rounding down, just before it.
                when += step;
                const int account = u(rng) < 0.6 ? 0 : 1;
                const auto& s = senders[sender_of(rng)];
                // One draw picks exactly one kind: below 0.20 sent, then 2% drafts, 1.5% spam and
                // 1.5% trash, leaving 75% as ordinary received mail. A draw of 0.23, for example,
                // is spam.
                const double kind = u(rng);
                db::Json labels = db::Json::array();
                bool sent = false, draft = false;
                if (kind < 0.20) {
                    labels.push_back("SENT");
                    sent = true;
                } else if (kind < 0.22) {
                    labels.push_back("DRAFT");
                    draft = true;
                } else if (kind < 0.235) {
                    labels.push_back("SPAM");
                } else if (kind < 0.25) {
                    labels.push_back("TRASH");
                } else {
                    // Applies to the 75% of ordinary mail, so about 64% of all messages are in the
                    // inbox; the others of this kind carry just a category and perhaps further
                    // labels.
                    if (u(rng) < 0.85) labels.push_back("INBOX");
                    labels.push_back(kCategories[category(rng)]);
                    if (u(rng) < 0.25) labels.push_back("IMPORTANT");
                }
                if (!draft && u(rng) < 0.33) labels.push_back("Label_" + std::to_string(user_label(rng)));
                // Messages neither sent nor drafted are 78% of all, and 0.0667 of those is about
                // 5.2%. Sent mail and drafts skip the draw.
                const bool unread = !sent && !draft && u(rng) < 0.0667;  // 5% of all messages
                // The label has to agree with the is_read column written below, since the label
                // rows take their read state from that column. The starred label and column are
                // paired in the same way.
                if (unread) labels.push_back("UNREAD");
                const bool starred = u(rng) < 0.02;
                if (starred) labels.push_back("STARRED");
                std::string subject = kWords[word(rng)];
                subject[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(subject[0])));
                subject += std::string(" ") + kWords[word(rng)] + " " + kWords[word(rng)];
                // The number stays at five digits, from 10000 to 99999, and starts over after
                // 90,000 messages.
                if (u(rng) < 0.015) subject = "Invoice " + std::to_string(10000 + i % 90000) + " for " + subject;
                std::string snippet = std::string("Hi, about the ") + kWords[word(rng)] + " and the " +
                                      kWords[word(rng)] + ": let us " + kWords[word(rng)] + " next week.";
                const auto me = account_emails[account];
                db::Json to = db::Json::array({{{"email", sent ? s.email : me}, {"name", nullptr}}});
                // Made here rather than by the database because the link row collected below
                // refers to it.
                const auto id = db::Uuid::new_v4();
                const auto stamp = std::chrono::time_point_cast<std::chrono::microseconds>(when);
                // The values must follow the column list above; Batch checks their number, not
                // their order. Dividing i by 3 puts three consecutive messages in a thread: 3, 4
                // and 5 share the thread identifier ending in 1.
                m.add({id,
                       accounts[account],
                       hex(0x18c0000000000ULL + i),
                       hex(0x18c0000000000ULL + i / 3),
                       subject,
                       snippet,
                       sent ? me : s.email,
                       sent ? std::string("Me") : s.name,
                       db::json_value(to),
                       db::json_value(db::Json::array()),
                       db::json_value(db::Json::array()),
                       !unread,
                       starred,
                       draft,
                       sent,
                       db::json_value(labels),
                       stamp,
                       stamp,
                       false,
                       0LL,
                       1000LL + i,
                       now,
                       now,
                       now});
                // Drafts get no link, which leaves about 98% of the messages linked. For sent mail
                // the person is the recipient, hence "to".
                if (!draft) {
                    pending_links.push_back({db::Uuid::new_v4(), id, s.person, std::string(sent ? "to" : "from"),
                                             std::string("auto"), now});
                    ++links;
                }
            }
            // Sends the last, partly filled statement: on SQLite 20,000 rows make 1,666 statements
            // of 12 and leave 8. It must come before the links, which refer to these messages.
            m.flush();
            Batch l(db, "email_person_links",
                    {"id", "email_message_id", "person_id", "link_type", "linked_by", "linked_at"}, per_statement * 2);
            for (auto& row : pending_links) l.add(std::move(row));
            l.flush();
            // Messages and their links are committed together, so a stop between rounds leaves no
            // message waiting for its link.
            db.commit();
            if ((done / per_transaction) % 10 == 0)
                std::cerr << "  " << std::min(messages, done + per_transaction) << " messages, "
                          << seconds_since(started) << " s\n";
        }

        std::cerr << "== label rows, counts and search index\n";
        const auto bulk = std::chrono::steady_clock::now();
        if (postgresql) {
            // Unfolds each label array into one row per label. The #>> '{}' operator yields the
            // string without its JSON quotes, DISTINCT drops a label repeated within a message,
            // and a missing date becomes the epoch so that sort_date has a value.
            db.exec(
                "INSERT INTO email_message_labels (email_message_id, label, google_account_id, is_read, sort_date) "
                "SELECT DISTINCT m.id, l.value #>> '{}', m.google_account_id, m.is_read, "
                "COALESCE(m.internal_date, 'epoch'::timestamptz) FROM email_messages m, "
                "jsonb_array_elements(m.labels) AS l(value) WHERE jsonb_typeof(l.value) = 'string'");
            // Reads the label rows just written, so it has to follow them. The label triggers must
            // still be off, or they would have counted the same rows already.
            db.exec(
                "INSERT INTO email_label_counts (google_account_id, label, is_read, message_count) SELECT "
                "google_account_id, label, is_read, COUNT(*) FROM email_message_labels GROUP BY 1, 2, 3");
            models::fill_email_message_folders(db);
            // The extension may be installed in a schema outside the search path, so the operator
            // class in the next statement is named with its schema.
            const auto schema = db.scalar<std::string>(
                "SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace WHERE e.extname = "
                "'pg_trgm'");
            db.exec("CREATE INDEX idx_email_message_folders_search ON email_message_folders USING gin (search_text " +
                    schema + ".gin_trgm_ops)");
            // Switched on only after the derived tables are filled; from here on the triggers
            // follow changes to single rows again.
            db.exec("ALTER TABLE email_messages ENABLE TRIGGER USER");
            db.exec("ALTER TABLE email_message_labels ENABLE TRIGGER USER");
            db.commit();
            db.exec("ANALYZE");
        } else {
            // Puts the triggers back, builds the search index and the label rows
            // (and, through the triggers, the counts) over the stored rows.
            models::finish_email_schema(db);
            db.exec("ANALYZE");
            db.commit();
        }
        std::cerr << "  " << seconds_since(bulk) << " s\n";
        std::cout << "seeded " << messages << " messages over 2 accounts, " << links << " person links, in "
                  << seconds_since(started) << " s\n";
        // Adds up both accounts and both read states per label, a quick check of the mix: by
        // default INBOX should come to about 637,500 and SENT to about 200,000.
        for (const auto& r : db.query("SELECT label, SUM(message_count) FROM email_label_counts GROUP BY label "
                                      "ORDER BY 2 DESC LIMIT 12"))
            std::cout << "  " << r.get<std::string>(0) << ": " << r.get<long long>(1) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "quorvella-seed-emails: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
