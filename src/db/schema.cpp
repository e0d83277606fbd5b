/*
 * Turns table declarations into SQL for PostgreSQL and SQLite, and brings a database up to them.
 * Columns render their own definitions, tables assemble those into statements, and the registry
 * supplies the tables, which are sorted so that referenced ones come first. PostgreSQL is moved on
 * by numbered SQL files through upgrade, SQLite by upgrade_sqlite, which compares the declarations
 * with the live tables and then runs the registered steps. Both record finished versions in
 * schema_migrations, so a repeated run skips them. The describe functions read the live structure
 * back for comparison.
 */
#include "db/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

namespace qv::db {

using K = ColumnType::Kind;

// Lengths follow the text form of a value: a UUID is 32 hex digits and 4 hyphens, so 36; a date
// such as 2024-01-31 takes 10 characters and a time such as 23:59:59 takes 8. Autoincrement
// columns bypass this mapping, see Column::definition.
std::string ColumnType::sqlite_ddl() const {
    // Integer columns are BIGINT so that 64-bit values read back whole; dates and
    // times are kept as their text.
    switch (kind) {
    case K::Guid: return "CHAR(36)";
    case K::Text: return "TEXT";
    case K::String: return fmt::format("VARCHAR({})", length);
    case K::Integer: return "BIGINT";
    case K::BigInteger: return "BIGINT";
    case K::Boolean: return "BOOLEAN";
    case K::Float: return "DOUBLE PRECISION";
    case K::Timestamp: return "TIMESTAMP";
    case K::Date: return "VARCHAR(10)";
    case K::Time: return "VARCHAR(8)";
    case K::Json: return "JSON";
    case K::Array: return "JSON";
    case K::Enum: return fmt::format("VARCHAR({})", length);
    }
    // Reached by a kind that has no case above; the PostgreSQL mappings below fall back to text in
    // the same way.
    return "TEXT";
}

std::string ColumnType::postgresql_ddl() const {
    switch (kind) {
    case K::Guid: return "UUID";
    case K::Text: return "TEXT";
    case K::String: return fmt::format("VARCHAR({})", length);
    case K::Integer: return "INTEGER";
    case K::BigInteger: return "BIGINT";
    case K::Boolean: return "BOOLEAN";
    case K::Float: return "DOUBLE PRECISION";
    case K::Timestamp: return "TIMESTAMPTZ";
    case K::Date: return "DATE";
    case K::Time: return "TIME";
    case K::Json: return "JSONB";
    case K::Array: return "TEXT[]";
    case K::Enum: return fmt::format("VARCHAR({})", length);
    }
    return "TEXT";
}

// The spelling information_schema uses for the type postgresql_ddl creates, in the form
// describe_table returns, so the two strings can be compared directly. VARCHAR(40) is reported as
// "character varying(40)" and TEXT[] as "text[]". A change to postgresql_ddl needs the matching
// change here.
std::string ColumnType::postgresql_reported() const {
    switch (kind) {
    case K::Guid: return "uuid";
    case K::Text: return "text";
    case K::String:
    case K::Enum: return fmt::format("character varying({})", length);
    case K::Integer: return "integer";
    case K::BigInteger: return "bigint";
    case K::Boolean: return "boolean";
    case K::Float: return "double precision";
    case K::Timestamp: return "timestamp with time zone";
    case K::Date: return "date";
    case K::Time: return "time without time zone";
    case K::Json: return "jsonb";
    case K::Array: return "text[]";
    }
    return "text";
}

Column& Column::default_value(std::string text) {
    default_ = std::move(text);
    return *this;
}
Column& Column::default_value(bool b) {
    default_ = b;
    return *this;
}
Column& Column::default_value(long long n) {
    default_ = n;
    return *this;
}
Column& Column::default_value(double d) {
    default_ = d;
    return *this;
}
// A column holds one foreign key; a second call replaces the first.
Column& Column::references(std::string table, std::string column, OnDelete on_delete) {
    fk_ = ForeignKey{std::move(table), std::move(column), on_delete};
    return *this;
}

// Quotes text as an SQL string by doubling its single quotes: it's becomes 'it''s', and empty text
// becomes ''. Backslashes pass through unchanged.
static std::string sql_literal(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Picks the SQL by the type held in default_. No default gives an empty string, which differs from
// an empty text default, rendered as ''. Booleans become 1 or 0 on SQLite.
std::string Column::default_sql(Backend b) const {
    const bool pg = b == Backend::postgresql;
    // SQLite accepts an expression as a default only in parentheses, hence the outer pair around
    // the time and UUID forms. For the time, %f yields three decimals and the literal 000 pads
    // them to six: 12.345 becomes 12.345000. The UUID is built as 8-4-4-4-12 hex digits: the third
    // group is a fixed 4 plus three random digits, and the fourth starts with one of 8, 9, a or b,
    // as version 4 requires.
    return std::visit(
        [&](const auto& d) -> std::string {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return "";
            else if constexpr (std::is_same_v<T, std::string>)
                return sql_literal(d);
            else if constexpr (std::is_same_v<T, bool>)
                return pg ? (d ? "true" : "false") : (d ? "1" : "0");
            else if constexpr (std::is_same_v<T, long long>)
                return std::to_string(d);
            else if constexpr (std::is_same_v<T, double>)
                return fmt::format("{}", d);
            else if constexpr (std::is_same_v<T, Now>)
                return pg ? "CURRENT_TIMESTAMP" : "(strftime('%Y-%m-%d %H:%M:%f000', 'now'))";
            else if constexpr (std::is_same_v<T, NewUuid>)
                return pg ? "gen_random_uuid()"
                          : "(lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || "
                            "substr(hex(randomblob(2)), 2) || '-' || substr('89ab', 1 + (abs(random()) % 4), 1) || "
                            "substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))))";
            else if constexpr (std::is_same_v<T, JsonDefault>)
                return pg ? sql_literal(d.text) + "::jsonb" : sql_literal(d.text);
            else
                return "";
        },
        default_);
}

// The added indexes go into constraints, so create_statements emits them like declared ones.
// Copying a Table does not run this again.
Table::Table(std::string n, std::vector<Column> cols, std::vector<Constraint> cons)
    : name(std::move(n)), columns(std::move(cols)), constraints(std::move(cons)) {
    // Every foreign-key column gets an index: cascades and joins look rows up by it.
    for (const auto& c : columns) {
        if (!c.foreign_key()) continue;
        // An index helps a lookup by this column when the column comes first in it. A UNIQUE
        // column brings its own index, and a declared key or index counts if it leads with the
        // column; a CHECK has no index behind it.
        bool covered = c.is_unique();
        for (const auto& k : constraints)
            if (k.kind != Constraint::Kind::Check && !k.columns.empty() && k.columns.front() == c.name())
                covered = true;
        // Composite keys are emitted in column order, so the table's first column also leads the
        // key. With the key (user_id, group_id), user_id is covered, while group_id gets an index
        // ix_<table>_group_id if it is a foreign key and nothing else covers it.
        if (c.is_primary_key() && columns.front().name() == c.name()) covered = true;
        if (!covered) constraints.push_back(index(fmt::format("ix_{}_{}", name, c.name()), {c.name()}));
    }
}

// Matches the name exactly, including case, and returns null when there is none. The pointer
// refers into columns and is valid as long as that vector is left unchanged.
const Column* Table::find(std::string_view column) const {
    for (const auto& c : columns)
        if (c.name() == column) return &c;
    return nullptr;
}

// The clause starts with a space so that it can be appended straight after the REFERENCES part.
// NoAction yields nothing because it is what SQL does by default.
static std::string_view on_delete_sql(OnDelete d) {
    switch (d) {
    case OnDelete::Cascade: return " ON DELETE CASCADE";
    case OnDelete::SetNull: return " ON DELETE SET NULL";
    case OnDelete::Restrict: return " ON DELETE RESTRICT";
    case OnDelete::NoAction: return "";
    }
    return "";
}

static std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s;
}

// Builds one column line for CREATE TABLE or ADD COLUMN. An autoincrement BigInteger id that is
// the sole key becomes "id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY" on PostgreSQL and
// "id INTEGER PRIMARY KEY AUTOINCREMENT" on SQLite. Pass false for sole_primary_key when the key
// is composite, since the table then declares it separately.
std::string Column::definition(Backend b, bool sole_primary_key) const {
    const bool pg = b == Backend::postgresql;
    std::string line = name() + " ";
    if (is_autoincrement() && !pg)
        line += "INTEGER";  // SQLite numbers only INTEGER PRIMARY KEY columns
    else
        line += pg ? type().postgresql_ddl() : type().sqlite_ddl();
    if (is_autoincrement() && pg) line += " GENERATED BY DEFAULT AS IDENTITY";
    if (is_primary_key() && sole_primary_key) line += " PRIMARY KEY";
    // SQLite's grammar wants AUTOINCREMENT after PRIMARY KEY, so this has to stay below the line
    // that adds the key.
    if (is_autoincrement() && !pg) line += " AUTOINCREMENT";
    if (is_not_null() && !is_primary_key()) line += " NOT NULL";
    if (is_unique()) line += " UNIQUE";
    if (has_default()) line += " DEFAULT " + default_sql(b);
    if (const auto& fk = foreign_key())
        line += fmt::format(" REFERENCES {} ({}){}", fk->table, fk->column, on_delete_sql(fk->on_delete));
    return line;
}

// The first statement is the CREATE TABLE, and rebuild_table relies on that; the indexes follow.
// With IF NOT EXISTS a table already there is left as it is, so new columns do not arrive this
// way.
std::vector<std::string> Table::create_statements(Backend b) const {
    std::vector<std::string> pk;
    for (const auto& c : columns)
        if (c.is_primary_key()) pk.push_back(c.name());
    std::vector<std::string> parts;
    for (const auto& c : columns) parts.push_back(c.definition(b, pk.size() == 1));
    // Two PRIMARY KEY clauses on separate columns would be an error, so a composite key becomes
    // one table-level clause in column order.
    if (pk.size() > 1) parts.push_back("PRIMARY KEY (" + join(pk) + ")");
    for (const auto& k : constraints) {
        if (k.kind == Constraint::Kind::Unique)
            parts.push_back(fmt::format("CONSTRAINT {} UNIQUE ({})", k.name, join(k.columns)));
        else if (k.kind == Constraint::Kind::Check)
            parts.push_back(fmt::format("CONSTRAINT {} CHECK ({})", k.name, k.check_sql));
    }
    std::vector<std::string> out;
    std::string body;
    for (std::size_t i = 0; i < parts.size(); ++i) body += (i ? ",\n    " : "    ") + parts[i];
    out.push_back(fmt::format("CREATE TABLE IF NOT EXISTS {} (\n{}\n)", name, body));
    // Unique and Check constraints are already part of the table body. An index needs a statement
    // of its own, and that form can carry a WHERE condition that limits it to some rows.
    for (const auto& k : constraints) {
        const std::string where = k.where_sql.empty() ? "" : " WHERE " + k.where_sql;
        if (k.kind == Constraint::Kind::Index)
            out.push_back(
                fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({}){}", k.name, name, join(k.columns), where));
        else if (k.kind == Constraint::Kind::UniqueIndex)
            out.push_back(
                fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS {} ON {} ({}){}", k.name, name, join(k.columns), where));
    }
    return out;
}

// Keeps the address of the table, so the table must outlive the registry's use of it. A second
// table with a known name is ignored and the first stays.
void Registry::add(const Table& t) {
    for (auto* e : tables_)
        if (e->name == t.name) return;
    tables_.push_back(&t);
}

const Table* Registry::find(std::string_view name) const {
    for (auto* t : tables_)
        if (t->name == name) return t;
    return nullptr;
}

// Depth-first walk that emits a table after the tables it references, so CREATE TABLE finds its
// targets. If orders references users, users comes out first even when listed second. References
// to the table itself or to tables outside the list are ignored.
static std::vector<const Table*> dependency_order(const std::vector<const Table*>& tables) {
    std::vector<const Table*> out;
    std::set<std::string> done;
    std::set<std::string> names;
    for (auto* t : tables) names.insert(t->name);
    std::function<void(const Table*, int)> visit = [&](const Table* t, int depth) {
        // A table is marked done after its references, so a cycle would recurse forever without
        // the depth limit. For A and B referencing each other, the walk stops past depth 200 and
        // then emits both while unwinding.
        if (done.count(t->name) || depth > 200) return;
        for (const auto& c : t->columns)
            if (const auto& fk = c.foreign_key(); fk && fk->table != t->name && names.count(fk->table))
                for (auto* o : tables)
                    if (o->name == fk->table) visit(o, depth + 1);
        // In a cycle several pending calls reach this point for the same table; the insert result
        // lets one of them add it.
        if (done.insert(t->name).second) out.push_back(t);
    };
    for (auto* t : tables) visit(t, 0);
    return out;
}

std::vector<const Table*> Registry::in_dependency_order() const { return dependency_order(tables_); }

// Created on first call, so static initialisers elsewhere can add tables whatever order they run
// in.
Registry& registry() {
    static Registry r;
    return r;
}

// On PostgreSQL the current schema alone is searched, so a table of the same name in another
// schema does not count.
bool table_exists(Session& db, std::string_view table) {
    if (db.dialect().is_sqlite())
        return db.query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).has_value();
    return db
        .query_one(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() AND "
            "table_name = ?",
            {table})
        .has_value();
}

namespace {

// What the declared text indexes and searches use on PostgreSQL, as the
// migration that brought them (0150) makes it: the ICU collation qv_unicode
// and the function qv_search_fold (lower case without accents).
void create_postgres_text_support(Session& db) {
    db.exec("CREATE COLLATION IF NOT EXISTS qv_unicode (provider = icu, locale = 'und')");
    // The advisory lock lasts until the transaction ends and keeps two sessions from creating the
    // extension or replacing the function at once. The schema is looked up because the extension
    // may already be installed somewhere other than public. An index expression needs an IMMUTABLE
    // function, and naming both the function's schema and the dictionary keeps the result
    // independent of the search path.
    db.exec_script(R"sql(
DO $$
DECLARE
    ext_schema text;
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('quorvella.unaccent'));
    IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'unaccent') THEN
        CREATE EXTENSION unaccent WITH SCHEMA public;
    END IF;
    SELECT n.nspname INTO ext_schema FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
        WHERE e.extname = 'unaccent';
    EXECUTE format('CREATE OR REPLACE FUNCTION qv_search_fold(text) RETURNS text '
                   'LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT '
                   'AS $f$ SELECT lower(%I.unaccent(%L::regdictionary, $1)) $f$',
                   ext_schema, ext_schema || '.unaccent');
END $$;
)sql");
}

}  // namespace

// A null list means the registered tables. Everything runs in one transaction.
void create_all(Session& db, const std::vector<const Table*>* tables) {
    auto ordered = dependency_order(tables ? *tables : registry().tables());
    db.begin();
    // Has to precede the tables, whose indexes may use the collation and the function.
    if (db.backend() == Backend::postgresql) create_postgres_text_support(db);
    for (auto* t : ordered)
        for (const auto& s : t->create_statements(db.backend())) db.exec(s);
    db.commit();
}

// ---------------------------------------------------------------- migrations

std::vector<Migration> list_migrations(const std::filesystem::path& dir) {
    std::vector<Migration> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return out;
    static const std::regex name_re(R"(^(\d+)_([A-Za-z0-9_]+)\.sql$)");
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::smatch m;
        std::string fname = entry.path().filename().string();
        if (entry.is_regular_file() && std::regex_match(fname, m, name_re))
            out.push_back({std::stoll(m[1].str()), m[2].str(), entry.path()});
    }
    // Sorted as numbers, so 9 runs before 10 even without leading zeros; directory order is
    // unspecified.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
    return out;
}

static void ensure_version_table(Session& db) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, name VARCHAR(255) NOT NULL, "
        "applied_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    // Committed at once, so that a rollback of the first migration does not take the version table
    // with it. Work the caller had pending is committed too.
    db.commit();
}

std::optional<long long> current_revision(Session& db) {
    if (!table_exists(db, "schema_migrations")) return std::nullopt;
    auto r = db.query_one("SELECT MAX(version) FROM schema_migrations");
    // MAX over an empty table still returns a row, holding NULL; this gives the same answer as a
    // missing table.
    if (!r || r->is_null(0)) return std::nullopt;
    return r->get<long long>(0);
}

// Compares the sets of versions rather than the highest one. With 1, 2 and 4 applied, a file 3
// added later is still pending, although current_revision reports 4.
std::vector<Migration> pending_migrations(Session& db, const std::filesystem::path& dir) {
    auto all = list_migrations(dir);
    std::set<long long> applied;
    if (table_exists(db, "schema_migrations"))
        for (const auto& r : db.query("SELECT version FROM schema_migrations")) applied.insert(r.get<long long>(0));
    std::vector<Migration> out;
    for (auto& m : all)
        if (!applied.count(m.version)) out.push_back(m);
    return out;
}

// Returns how many migrations were applied. If one fails, the earlier ones stay committed and the
// exception reaches the caller; the next run starts again at the failed one.
int upgrade(Session& db, const std::filesystem::path& dir) {
    ensure_version_table(db);
    int count = 0;
    for (const auto& m : pending_migrations(db, dir)) {
        std::ifstream in(m.file, std::ios::binary);
        if (!in) throw DatabaseError(DatabaseError::Kind::other, "cannot read migration " + m.file.string());
        std::stringstream ss;
        ss << in.rdbuf();
        try {
            db.exec_script(ss.str());
            // Recorded before the same commit as the script's changes, so a failure here undoes
            // both.
            db.exec("INSERT INTO schema_migrations (version, name) VALUES (?, ?)", {m.version, m.name});
            db.commit();
        } catch (...) {
            db.rollback();
            throw;
        }
        ++count;
    }
    return count;
}

// Reads a PostgreSQL table from information_schema; an unknown table gives an empty map. The map
// is ordered by column name, not by position.
std::map<std::string, ColumnInfo> describe_table(Session& db, std::string_view table) {
    std::map<std::string, ColumnInfo> out;
    auto rows = db.query(
        "SELECT column_name, data_type, character_maximum_length, is_nullable, udt_name, is_generated FROM "
        "information_schema.columns "
        "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position",
        {table});
    for (const auto& r : rows) {
        std::string type = r.get<std::string>(1);
        // Length is NULL for types without one, so text stays "text" while a VARCHAR(40) becomes
        // "character varying(40)".
        if (!r.is_null(2)) type += "(" + r.get<std::string>(2) + ")";
        // Arrays are reported merely as ARRAY; the element type is in udt_name with a leading
        // underscore, so _text becomes text[].
        if (type == "ARRAY") type = r.get<std::string>(4).substr(1) + "[]";
        out[r.get<std::string>(0)] = {type, r.get<std::string>(3) == "YES", r.get<std::string>(5) == "ALWAYS"};
    }
    return out;
}

// ---------------------------------------------------------------- SQLite upgrades

static std::vector<SchemaStep>& step_registry() {
    static std::vector<SchemaStep> steps;
    return steps;
}

// The first step registered for a version wins. Sorting on insertion makes the order of
// registration irrelevant to the order in which steps run.
void add_schema_step(SchemaStep step) {
    auto& steps = step_registry();
    for (const auto& s : steps)
        if (s.version == step.version) return;
    steps.push_back(std::move(step));
    std::sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
}

const std::vector<SchemaStep>& schema_steps() { return step_registry(); }

namespace {

// The columns SQLite has for a table, in order.
std::vector<std::string> sqlite_columns(Session& db, const std::string& table) {
    std::vector<std::string> out;
    // The table name comes from a declaration.
    for (const auto& r : db.query("SELECT name FROM pragma_table_info(?)", {table}))
        out.push_back(r.get<std::string>(0));
    return out;
}

// ALTER TABLE ADD COLUMN takes no key, no UNIQUE, and a NOT NULL column only
// with a literal default; its default cannot be an expression.
bool addable(const Column& c) {
    if (c.is_primary_key() || c.is_unique() || c.is_autoincrement()) return false;
    if (c.has_default() && !c.has_constant_default()) return false;
    // Existing rows need a value at once, so a NOT NULL column without a constant default goes
    // through a rebuild. A nullable column without a default can be added, and old rows read NULL.
    if (c.is_not_null() && !c.has_constant_default()) return false;
    return true;
}

std::string quote_ident(const std::string& name) { return "\"" + name + "\""; }

// The table made anew from its declaration, with the rows (and their rowids)
// of the columns both have. Foreign keys are off meanwhile so that dropping
// the old table deletes nothing else.
void rebuild_table(Session& db, const Table& t, const std::vector<std::string>& existing) {
    Table fresh = t;
    fresh.name = "qv_rebuild_" + t.name;
    // The indexes disappear with the old table; create_all makes them again later under the real
    // table name. Unique and Check constraints stay because they belong to the table body.
    fresh.constraints.erase(std::remove_if(fresh.constraints.begin(), fresh.constraints.end(),
                                           [](const Constraint& k) {
                                               return k.kind == Constraint::Kind::Index ||
                                                      k.kind == Constraint::Kind::UniqueIndex;
                                           }),
                            fresh.constraints.end());
    std::string common;
    bool integer_key = false;
    // Collects the columns to copy. New columns are left out of the INSERT and so take their
    // defaults, expressions included, or NULL. One that allows neither is refused here, before
    // anything in the database has changed. Columns found only in the old table are not carried
    // over.
    for (const auto& c : t.columns) {
        if (c.is_autoincrement()) integer_key = true;
        if (std::find(existing.begin(), existing.end(), c.name()) != existing.end())
            common += (common.empty() ? "" : ", ") + c.name();
        else if (c.is_not_null() && !c.has_default())
            throw DatabaseError(DatabaseError::Kind::other,
                                "cannot add " + t.name + "." + c.name() + ": NOT NULL without a default");
    }
    // An autoincrement column is an INTEGER PRIMARY KEY and thereby the rowid itself, so copying
    // it already keeps the rowid. For other tables the rowid is named explicitly, otherwise SQLite
    // would number the rows afresh.
    const std::string cols = integer_key ? common : "rowid, " + common;
    db.commit();
    db.exec("PRAGMA foreign_keys=OFF");
    try {
        db.begin();
        // Clears a leftover of the same name, since the CREATE below uses IF NOT EXISTS and would
        // silently keep it.
        db.exec("DROP TABLE IF EXISTS " + fresh.name);
        db.exec(fresh.create_statements(Backend::sqlite).front());
        db.exec("INSERT INTO " + fresh.name + " (" + cols + ") SELECT " + cols + " FROM " + quote_ident(t.name));
        db.exec("DROP TABLE " + quote_ident(t.name));
        db.exec("ALTER TABLE " + fresh.name + " RENAME TO " + t.name);
        // Enforcement is off, so the copied rows are checked by hand for references to missing
        // parents. Doing so before the commit lets a failure restore the old table.
        if (!db.query("SELECT 1 FROM pragma_foreign_key_check(?) LIMIT 1", {t.name}).empty())
            throw DatabaseError(DatabaseError::Kind::foreign_key_violation,
                                "rebuilding " + t.name + " would break its foreign keys");
        db.commit();
    } catch (...) {
        db.rollback();
        db.exec("PRAGMA foreign_keys=ON");
        throw;
    }
    db.exec("PRAGMA foreign_keys=ON");
}

}  // namespace

// Works in a fixed order: missing columns, then missing tables and indexes, then finish, then the
// steps, which can therefore count on the declared structure. Null tables or steps mean the
// registered ones. Each altered table and each step is committed separately, so after a failure
// the next run picks up what is left.
SqliteUpgrade upgrade_sqlite(Session& db, const std::function<void(Session&)>& finish,
                             const std::vector<const Table*>* tables, const std::vector<SchemaStep>* steps) {
    if (!db.dialect().is_sqlite()) throw std::logic_error("upgrade_sqlite runs on SQLite only");
    SqliteUpgrade out;
    auto ordered = dependency_order(tables ? *tables : registry().tables());
    const auto& all_steps = steps ? *steps : schema_steps();

    bool any_existed = false;
    for (auto* t : ordered) {
        if (!table_exists(db, t->name)) continue;
        any_existed = true;
        const auto existing = sqlite_columns(db, t->name);
        std::vector<const Column*> missing;
        for (const auto& c : t->columns)
            if (std::find(existing.begin(), existing.end(), c.name()) == existing.end()) missing.push_back(&c);
        if (missing.empty()) continue;
        // A single column that cannot be added sends the whole table through a rebuild, which
        // brings in its other missing columns as well.
        const bool simple = std::all_of(missing.begin(), missing.end(), [](const Column* c) { return addable(*c); });
        if (simple) {
            db.begin();
            for (auto* c : missing) {
                db.exec("ALTER TABLE " + t->name + " ADD COLUMN " + c->definition(Backend::sqlite, false));
                out.added_columns.push_back(t->name + "." + c->name());
            }
            db.commit();
        } else {
            rebuild_table(db, *t, existing);
            for (auto* c : missing) out.added_columns.push_back(t->name + "." + c->name());
            out.rebuilt_tables.push_back(t->name);
        }
    }
    // True when none of the declared tables existed, even if the file held others.
    out.created = !any_existed;

    // Comes after the column changes because a new index may name a new column, and because
    // rebuilt tables have lost their indexes.
    create_all(db, &ordered);
    if (finish) finish(db);

    ensure_version_table(db);
    std::set<long long> applied;
    for (const auto& r : db.query("SELECT version FROM schema_migrations")) applied.insert(r.get<long long>(0));
    for (const auto& step : all_steps) {
        if (applied.count(step.version)) continue;
        try {
            db.begin();
            // A fresh database already has the declared structure and no old rows to convert, so
            // its steps are recorded without being run. A step may also have no function and just
            // be recorded.
            if (step.run && !out.created) step.run(db);
            db.exec("INSERT INTO schema_migrations (version, name) VALUES (?, ?)", {step.version, step.name});
            db.commit();
        } catch (...) {
            db.rollback();
            throw;
        }
        // The version is padded to four digits: version 7 named tags is listed as 0007_tags.
        if (!out.created) out.steps_run.push_back(fmt::format("{:04}_{}", step.version, step.name));
    }
    return out;
}

// Describes the tables of the file itself, declared or not, leaving out SQLite's internal ones.
std::map<std::string, SqliteTableInfo> describe_sqlite(Session& db) {
    std::map<std::string, SqliteTableInfo> out;
    for (const auto& t : db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                  "ORDER BY name")) {
        const auto name = t.get<std::string>(0);
        auto& info = out[name];
        for (const auto& c : db.query("SELECT name, type, \"notnull\" FROM pragma_table_info(?)", {name}))
            info.columns[c.get<std::string>(0)] = {c.get<std::string>(1), c.get<long long>(2) != 0};
        // Includes the indexes SQLite makes by itself for UNIQUE and some PRIMARY KEY clauses. A
        // unique index on a and b is written as "UNIQUE (a, b)"; an indexed expression has no
        // column name and shows as <expr>.
        for (const auto& i : db.query("SELECT name, \"unique\" FROM pragma_index_list(?)", {name})) {
            std::string cols;
            for (const auto& k :
                 db.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {i.get<std::string>(0)}))
                cols += (cols.empty() ? "" : ", ") + k.opt<std::string>(0).value_or("<expr>");
            info.indexes[i.get<std::string>(0)] = std::string(i.get<long long>(1) ? "UNIQUE " : "") + "(" + cols + ")";
        }
    }
    return out;
}

}  // namespace qv::db
