/*
 * Stores the mail threads cached per person and the ignore patterns, and on SQLite keeps the
 * lookup tables derived from email_messages in step with it. A write to a message fires triggers
 * that rewrite its label rows, its folder row and its search entry; the label rows in turn fire
 * the triggers that keep the counts per account, label and read state. finish_email_schema
 * installs all this in one transaction and fills the tables from stored messages when the search
 * index does not exist yet. The folder SQL is built from MAIL_FOLDERS, so its column list and
 * value list must follow the same order.
 */
#include "models/email_cache.hpp"

#include "core/text.hpp"
#include "db/statements.hpp"
#include "models/person_records.hpp"

namespace qv::models {

using db::field;
using db::OnDelete;

// A thread is held once per person, so one conversation can have a row for each person in it. The
// account is not part of the unique key: the same thread id cannot be stored twice for a person
// under two accounts.
const db::Record<EmailCache> email_cache_table{
    "email_cache",
    {
        field("id", &EmailCache::id, db::GUID).primary_key().default_new_uuid(),
        field("person_id", &EmailCache::person_id, db::GUID).not_null().references("persons", "id", OnDelete::Cascade),
        field("google_account_id", &EmailCache::google_account_id, db::GUID)
            .not_null()
            .references("google_accounts", "id", OnDelete::Cascade),
        field("gmail_thread_id", &EmailCache::gmail_thread_id, db::String(255)).not_null(),
        field("subject", &EmailCache::subject, db::String(500)),
        field("snippet", &EmailCache::snippet, db::Text),
        field("participants", &EmailCache::participants, db::ArrayType),
        field("last_message_date", &EmailCache::last_message_date, db::TimestampTz),
        field("message_count", &EmailCache::message_count, db::Integer),
        field("cached_at", &EmailCache::cached_at, db::TimestampTz).not_null().default_now(),
    },
    {
        db::unique("uq_email_cache_person_thread", {"person_id", "gmail_thread_id"}),
        db::index("idx_email_cache_person_id", {"person_id"}),
        db::index("idx_email_cache_cached_at", {"cached_at"}),
    }};

// The pattern alone is unique, so the same text cannot be listed both as an email and as a domain.
const db::Record<EmailIgnoreList> email_ignore_list_table{
    "email_ignore_list",
    {
        field("id", &EmailIgnoreList::id, db::GUID).primary_key().default_new_uuid(),
        field("pattern", &EmailIgnoreList::pattern, db::String(255)).not_null(),
        field("pattern_type", &EmailIgnoreList::pattern_type, db::EnumString(50)).not_null(),
        field("created_at", &EmailIgnoreList::created_at, db::TimestampTz).created_stamp(),
    },
    {
        db::unique("uq_email_ignore_list_pattern", {"pattern"}),
        db::check("ck_email_ignore_list_pattern_type", "pattern_type IN ('email', 'domain')"),
    }};

// Read state and date are copied from the message into each label row, so one index can filter by
// label and sort by date without visiting email_messages. The copies go stale unless every change
// to the message rewrites its label rows.
const db::Table email_message_labels_table{
    "email_message_labels",
    {
        db::col("email_message_id", db::GUID).not_null().references("email_messages", "id", OnDelete::Cascade),
        db::col("label", db::Text).not_null(),
        db::col("google_account_id", db::GUID).not_null(),
        db::col("is_read", db::Boolean).not_null(),
        db::col("sort_date", db::TimestampTz).not_null(),
        // SQLite: the message's rowid, the key of the search index (null on PostgreSQL).
        db::col("message_rowid", db::BigInteger),
    },
    {
        db::unique("uq_email_message_labels", {"email_message_id", "label"}),
        db::index("idx_email_message_labels_date", {"label", "sort_date", "email_message_id"}),
        db::index("idx_email_message_labels_read", {"label", "is_read", "sort_date", "email_message_id"}),
    }};

// The unique key is also the conflict target of the counting trigger's upsert, so the two must
// name the same three columns.
const db::Table email_label_counts_table{
    "email_label_counts",
    {
        db::col("google_account_id", db::GUID).not_null().references("google_accounts", "id", OnDelete::Cascade),
        db::col("label", db::Text).not_null(),
        db::col("is_read", db::Boolean).not_null(),
        db::col("message_count", db::BigInteger).not_null().default_value(0),
    },
    {db::unique("uq_email_label_counts", {"google_account_id", "label", "is_read"})}};

// ---------------------------------------------------------------- cache

EmailCache EmailCache::from_row(const db::Row& r) { return email_cache_table.from_row(r); }

// An unset cached_at counts as expired. The limit itself is still fresh: with ttl_hours 24, an age
// of exactly 24 hours returns false and anything beyond it true.
bool EmailCache::is_expired(db::Timestamp now, int ttl_hours) const {
    return cached_at == db::Timestamp{} || now - cached_at > std::chrono::hours(ttl_hours);
}

// Infinity makes a row with no cache time compare older than any finite limit, in line with
// is_expired.
double EmailCache::age_seconds(db::Timestamp now) const {
    if (cached_at == db::Timestamp{}) return std::numeric_limits<double>::infinity();
    return std::chrono::duration<double>(now - cached_at).count();
}

std::string EmailCache::gmail_web_url() const { return "https://mail.google.com/mail/u/0/#inbox/" + gmail_thread_id; }

std::vector<EmailCache> EmailCache::of_person(db::Session& db, const db::Uuid& person_id,
                                              std::optional<db::Timestamp> since,
                                              const std::optional<db::Uuid>& account_id) {
    // Each optional clause adds its placeholder and its parameter together, so the parameters stay
    // in the order of the question marks.
    std::string sql = std::string(select_sql) + " WHERE t.person_id = ?";
    db::Params params{person_id};
    if (since) {
        sql += " AND t.cached_at >= ?";
        params.push_back(*since);
    }
    if (account_id) {
        sql += " AND t.google_account_id = ?";
        params.push_back(*account_id);
    }
    // Newest first; threads without a date last, then by thread id for a stable order.
    sql +=
        " ORDER BY CASE WHEN t.last_message_date IS NULL THEN 1 ELSE 0 END, t.last_message_date DESC, "
        "t.gmail_thread_id";
    std::vector<EmailCache> out;
    for (const auto& r : db.query(sql, params)) out.push_back(from_row(r));
    return out;
}

long long EmailCache::remove_person(db::Session& db, const db::Uuid& person_id) {
    return db.exec("DELETE FROM email_cache WHERE person_id = ?", {person_id});
}

// The comparison is strict: a row cached exactly at the cutoff stays.
long long EmailCache::remove_older_than(db::Session& db, db::Timestamp cutoff) {
    return db.exec("DELETE FROM email_cache WHERE cached_at < ?", {cutoff});
}

// ---------------------------------------------------------------- ignore list

EmailIgnoreList EmailIgnoreList::from_row(const db::Row& r) { return email_ignore_list_table.from_row(r); }

bool EmailIgnoreList::matches(std::string_view email) const {
    const auto address = core::to_lower_ascii(email);
    const auto p = core::to_lower_ascii(pattern);
    if (pattern_type == core::IgnorePatternType::domain) return address.ends_with("@" + p);
    if (auto star = p.find('*'); star != std::string::npos) return address.starts_with(p.substr(0, star));
    return address == p;
}

std::vector<EmailIgnoreList> EmailIgnoreList::all(db::Session& db) {
    std::vector<EmailIgnoreList> out;
    for (const auto& r : db.query(std::string(select_sql) + " ORDER BY t.pattern_type, t.pattern"))
        out.push_back(from_row(r));
    return out;
}

// Compares the stored text exactly, unlike matches, which ignores case. The unique constraint
// leaves at most one row to find.
std::optional<EmailIgnoreList> EmailIgnoreList::find_pattern(db::Session& db, std::string_view pattern) {
    auto r = db.query_one(std::string(select_sql) + " WHERE t.pattern = ?", {std::string(pattern)});
    if (!r) return std::nullopt;
    return from_row(*r);
}

bool EmailIgnoreList::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, email_ignore_list_table, id);
}

void EmailIgnoreList::insert(db::Session& db) { email_ignore_list_table.insert(db, *this); }

// ---------------------------------------------------------------- SQLite triggers and search

namespace {

// The label rows of the message NEW (one per distinct text label).
constexpr const char* kFillLabels =
    "INSERT OR IGNORE INTO email_message_labels (email_message_id, label, google_account_id, is_read, sort_date, "
    "message_rowid) SELECT NEW.id, j.value, NEW.google_account_id, NEW.is_read, COALESCE(NEW.internal_date, "
    "'1970-01-01 00:00:00.000000'), NEW.rowid FROM json_each(CASE WHEN json_valid(NEW.labels) AND "
    "json_type(NEW.labels) = 'array' THEN NEW.labels ELSE '[]' END) j WHERE j.type = 'text'; ";

// One list serves the index definition, the trigger inserts and the columns the update trigger
// watches. The values lambda in finish_email_schema names the same columns and must keep this
// order.
const char* const kSearchColumns = "subject, snippet, from_email, from_name";

// The labels of the message `row` as json_each rows, a value that is no
// array read as none.
std::string label_elements(std::string_view row) {
    // json_each raises an error on malformed JSON, and inside a trigger that would fail the write
    // to email_messages itself. The CASE passes it an empty array instead, also for null labels,
    // where json_valid gives null.
    const std::string labels = std::string(row) + ".labels";
    return "json_each(CASE WHEN json_valid(" + labels + ") AND json_type(" + labels + ") = 'array' THEN " + labels +
           " ELSE '[]' END) j";
}

// The folder row of the message `row` with its labels as `j`: aggregates
// over the message's label elements.
std::string folder_values(std::string_view row) {
    // Each flag is the maximum of a 0 or 1 comparison over the labels: labels A and B give 1 for
    // the folder labelled A and 0 for one labelled C. With no labels the maximum is null and
    // COALESCE makes it 0. A message without a date gets the start of 1970 and so sorts among the
    // oldest.
    const std::string r(row);
    std::string out = r + ".rowid, " + r + ".id, " + r + ".google_account_id, " + r + ".is_read, COALESCE(" + r +
                      ".internal_date, '1970-01-01 00:00:00.000000')";
    for (const auto& f : MAIL_FOLDERS) out += ", COALESCE(MAX(j.value = '" + std::string(f.label) + "'), 0)";
    return out;
}

// Must list the columns in the order folder_values lists the values, since the inserts pair them
// by position.
std::string folder_columns() {
    std::string out = "message_rowid, email_message_id, google_account_id, is_read, sort_date";
    for (const auto& f : MAIL_FOLDERS) out += ", " + std::string(f.column);
    return out;
}

// The folder row of the message NEW, written over the one of its rowid.
std::string fill_folder_row() {
    // An aggregate without GROUP BY returns one row even when no label passes the WHERE, so a
    // message without labels still gets its folder row, with all flags 0.
    return "INSERT OR REPLACE INTO email_message_folders (" + folder_columns() + ") SELECT " + folder_values("NEW") +
           " FROM " + label_elements("NEW") + " WHERE j.type = 'text'; ";
}

void create_sqlite_folder_table(db::Session& db) {
    std::string flags;
    // One flag column for each entry of MAIL_FOLDERS. The column set is fixed when the table is
    // first created, because IF NOT EXISTS leaves an existing table as it is.
    for (const auto& f : MAIL_FOLDERS) flags += ", " + std::string(f.column) + " BOOLEAN NOT NULL";
    // Keyed by the message's rowid: the search index's key and the table's own order.
    db.exec(
        "CREATE TABLE IF NOT EXISTS email_message_folders (message_rowid INTEGER PRIMARY KEY, email_message_id "
        "CHAR(36) NOT NULL, google_account_id CHAR(36) NOT NULL, is_read BOOLEAN NOT NULL, sort_date TIMESTAMP "
        "NOT NULL" +
        flags + ")");
    db.exec("CREATE TRIGGER IF NOT EXISTS trg_email_messages_folders_insert AFTER INSERT ON email_messages BEGIN " +
            fill_folder_row() + "END");
    // IS NOT compares nulls as ordinary values, so a change from or to null is noticed, while an
    // update that writes the same values again leaves the folder row alone.
    db.exec(
        "CREATE TRIGGER IF NOT EXISTS trg_email_messages_folders_update AFTER UPDATE OF google_account_id, "
        "labels, is_read, internal_date ON email_messages WHEN OLD.google_account_id IS NOT NEW.google_account_id OR "
        "OLD.labels IS NOT NEW.labels OR OLD.is_read IS NOT NEW.is_read OR "
        "OLD.internal_date IS NOT NEW.internal_date BEGIN DELETE FROM email_message_folders WHERE message_rowid = "
        "OLD.rowid; " +
        fill_folder_row() + "END");
    // The folder table has no foreign key to email_messages here, so this trigger is what removes
    // the row of a deleted message.
    db.exec(
        "CREATE TRIGGER IF NOT EXISTS trg_email_messages_folders_delete AFTER DELETE ON email_messages BEGIN DELETE "
        "FROM email_message_folders WHERE message_rowid = OLD.rowid; END");
}

}  // namespace

// Returns a pointer into MAIL_FOLDERS, or null for a name that is not in it, so callers test the
// result before using it.
const MailFolder* mail_folder(std::string_view folder) {
    for (const auto& f : MAIL_FOLDERS)
        if (f.folder == folder) return &f;
    return nullptr;
}

// Rebuilds the whole table from email_messages. The old rows go first because the inserts below
// have no conflict handling. It does not commit; that is left to the caller.
void fill_email_message_folders(db::Session& db) {
    db.exec("DELETE FROM email_message_folders");
    if (db.dialect().is_sqlite()) {
        // The type test belongs in the ON clause: in a WHERE it would drop messages without text
        // labels, which the LEFT JOIN keeps as one row of nulls that become 0 flags. GROUP BY then
        // folds the label rows of each message into one.
        db.exec("INSERT INTO email_message_folders (" + folder_columns() + ") SELECT " + folder_values("m") +
                " FROM email_messages m LEFT JOIN " + label_elements("m") + " ON j.type = 'text' GROUP BY m.rowid");
        return;
    }
    // As the trigger of the migration script writes them.
    std::string flags;
    // On PostgreSQL each flag asks whether the jsonb array l contains the folder's label. The
    // lateral subquery supplies l as an empty array when labels is null or not an array, so the
    // flags come out false, not null.
    for (const auto& f : MAIL_FOLDERS) flags += ", l @> '[\"" + std::string(f.label) + "\"]'";
    std::string columns = "email_message_id, google_account_id, is_read, sort_date";
    for (const auto& f : MAIL_FOLDERS) columns += ", " + std::string(f.column);
    // search_text is named last, so its lower-cased value must follow the folder flags in the
    // SELECT.
    db.exec("INSERT INTO email_message_folders (" + columns +
            ", search_text) SELECT m.id, m.google_account_id, m.is_read, COALESCE(m.internal_date, "
            "'epoch'::timestamptz)" +
            flags + ", lower(" + std::string(EMAIL_SEARCH_TEXT_PG) +
            ") FROM email_messages m, LATERAL (SELECT CASE WHEN jsonb_typeof(m.labels) = 'array' THEN m.labels "
            "ELSE '[]'::jsonb END) AS x(l)");
}

void finish_email_schema(db::Session& db) {
    if (!db.dialect().is_sqlite()) return;
    // The presence of email_search marks the first fill as done, so the index and the filled
    // tables must be committed together. Otherwise an interrupted run could leave the marker
    // without the rows, and the next run would skip the fill.
    db.begin();
    db.exec(std::string("CREATE TRIGGER IF NOT EXISTS trg_email_messages_labels_insert AFTER INSERT ON "
                        "email_messages BEGIN ") +
            kFillLabels + "END");
    // Replaces the label rows instead of editing them, because the count triggers react only to
    // inserts and deletes. When a message with label A is marked read and A stands at 5 unread and
    // 3 read, the delete makes it 4 unread and the insert 4 read.
    db.exec(std::string("CREATE TRIGGER IF NOT EXISTS trg_email_messages_labels_update AFTER UPDATE OF labels, "
                        "is_read, internal_date ON email_messages WHEN OLD.labels IS NOT NEW.labels OR OLD.is_read "
                        "IS NOT NEW.is_read OR OLD.internal_date IS NOT NEW.internal_date BEGIN DELETE FROM "
                        "email_message_labels WHERE email_message_id = OLD.id; ") +
            kFillLabels + "END");
    // The first row for an account, label and read state creates its counter at 1, later ones add
    // to it. This trigger has to exist before the fill below, whose inserts would otherwise go
    // uncounted.
    db.exec(
        "CREATE TRIGGER IF NOT EXISTS trg_email_message_labels_count_insert AFTER INSERT ON email_message_labels "
        "BEGIN INSERT INTO email_label_counts (google_account_id, label, is_read, message_count) VALUES "
        "(NEW.google_account_id, NEW.label, NEW.is_read, 1) ON CONFLICT (google_account_id, label, is_read) "
        "DO UPDATE SET message_count = message_count + 1; END");
    // A counter that falls to 0 keeps its row, so a reader can meet a count of 0 as well as no row
    // at all.
    db.exec(
        "CREATE TRIGGER IF NOT EXISTS trg_email_message_labels_count_delete AFTER DELETE ON email_message_labels "
        "BEGIN UPDATE email_label_counts SET message_count = message_count - 1 WHERE google_account_id = "
        "OLD.google_account_id AND label = OLD.label AND is_read = OLD.is_read; END");

    create_sqlite_folder_table(db);
    // Looked up before the table is created, since afterwards the answer would always be yes. A
    // database that already has the index skips the rebuild and both fills.
    const bool search_exists = db.query_one("SELECT 1 FROM sqlite_master WHERE name = 'email_search'").has_value();
    if (!search_exists) {
        // With external content the index keeps no copy of the text but reads it from
        // email_messages by rowid, so it learns of changes only through the triggers below. The
        // trigram tokenizer allows substring matches of three characters or more.
        db.exec(std::string("CREATE VIRTUAL TABLE email_search USING fts5(") + kSearchColumns +
                ", content='email_messages', content_rowid='rowid', tokenize='trigram')");
        // The rebuild command indexes the messages already stored, for which no insert trigger
        // will fire.
        db.exec("INSERT INTO email_search(email_search) VALUES ('rebuild')");
        // Messages stored before the label rows existed.
        db.exec(
            "INSERT OR IGNORE INTO email_message_labels (email_message_id, label, google_account_id, is_read, "
            "sort_date, message_rowid) SELECT m.id, j.value, m.google_account_id, m.is_read, "
            "COALESCE(m.internal_date, '1970-01-01 00:00:00.000000'), m.rowid FROM email_messages m, json_each(CASE "
            "WHEN json_valid(m.labels) AND "
            "json_type(m.labels) = 'array' THEN m.labels ELSE '[]' END) j WHERE j.type = 'text'");
        // Needs the folder table made above, and covers messages stored before its triggers
        // existed.
        fill_email_message_folders(db);
    }
    // Gives the four values of a row, as in ", OLD.subject, OLD.snippet" and so on. The leading
    // comma lets them follow the rowid directly.
    auto values = [](std::string_view row) {
        std::string out;
        for (auto c : {"subject", "snippet", "from_email", "from_name"}) out += ", " + std::string(row) + "." + c;
        return out;
    };
    // FTS5 cannot look up the old text of an external content table, so the delete command must be
    // given the very values that were indexed. Passing other values would leave wrong entries in
    // the index.
    const std::string remove = std::string("INSERT INTO email_search(email_search, rowid, ") + kSearchColumns +
                               ") VALUES ('delete', OLD.rowid" + values("OLD") + "); ";
    const std::string add = std::string("INSERT INTO email_search(rowid, ") + kSearchColumns + ") VALUES (NEW.rowid" +
                            values("NEW") + "); ";
    db.exec("CREATE TRIGGER IF NOT EXISTS trg_email_messages_search_insert AFTER INSERT ON email_messages BEGIN " +
            add + "END");
    db.exec("CREATE TRIGGER IF NOT EXISTS trg_email_messages_search_delete AFTER DELETE ON email_messages BEGIN " +
            remove + "END");
    // Takes the old text out before adding the new under the same rowid. Changes to labels or read
    // state alone do not touch the index.
    db.exec(std::string("CREATE TRIGGER IF NOT EXISTS trg_email_messages_search_update AFTER UPDATE OF ") +
            kSearchColumns +
            " ON email_messages WHEN OLD.subject IS NOT NEW.subject OR OLD.snippet IS NOT NEW.snippet OR "
            "OLD.from_email IS NOT NEW.from_email OR OLD.from_name IS NOT NEW.from_name BEGIN " +
            remove + add + "END");
    db.commit();
}

}  // namespace qv::models
