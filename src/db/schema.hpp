#pragma once
// Table declarations. Each table is declared once, next to its row type; the
// declaration creates the SQLite schema and is compared in a test with what
// the migration scripts build on PostgreSQL.
//
//   const db::Table person_emails{"person_emails", {
//       db::col("id", db::GUID).primary_key().default_new_uuid(),
//       db::col("person_id", db::GUID).not_null().references("persons", "id", db::OnDelete::Cascade),
//       db::col("email", db::String(255)).not_null(),
//       db::col("label", db::EnumString(50)).default_value("work"),
//   }, {db::unique("uq_person_emails_person_email", {"person_id", "email"})}};
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/session.hpp"

namespace qv::db {

enum class OnDelete { NoAction, Cascade, SetNull, Restrict };

struct ColumnType {
    enum class Kind {
        Guid,
        Text,
        String,
        Integer,
        BigInteger,
        Boolean,
        Float,
        Timestamp,
        Date,
        Time,
        Json,
        Array,
        Enum
    };
    Kind kind;
    int length = 0;  // String and Enum
    // Storage type name on each database.
    std::string sqlite_ddl() const;
    std::string postgresql_ddl() const;
    // How PostgreSQL's information_schema names the stored type.
    std::string postgresql_reported() const;
};

inline constexpr ColumnType GUID{ColumnType::Kind::Guid};
inline constexpr ColumnType Text{ColumnType::Kind::Text};
inline constexpr ColumnType Integer{ColumnType::Kind::Integer};
inline constexpr ColumnType BigInteger{ColumnType::Kind::BigInteger};
inline constexpr ColumnType Boolean{ColumnType::Kind::Boolean};
inline constexpr ColumnType Float{ColumnType::Kind::Float};
inline constexpr ColumnType TimestampTz{ColumnType::Kind::Timestamp};
inline constexpr ColumnType DateOnly{ColumnType::Kind::Date};
inline constexpr ColumnType TimeOfDay{ColumnType::Kind::Time};
inline constexpr ColumnType JSONType{ColumnType::Kind::Json};
inline constexpr ColumnType ArrayType{ColumnType::Kind::Array};
constexpr ColumnType String(int length) { return ColumnType{ColumnType::Kind::String, length}; }
constexpr ColumnType EnumString(int length = 50) { return ColumnType{ColumnType::Kind::Enum, length}; }

struct ForeignKey {
    std::string table;
    std::string column;
    OnDelete on_delete = OnDelete::NoAction;
};

class Column {
public:
    Column(std::string name, ColumnType type) : name_(std::move(name)), type_(type) {}
    Column& primary_key() {
        pk_ = true;
        not_null_ = true;
        return *this;
    }
    // An integer key the database numbers itself.
    Column& autoincrement() {
        autoinc_ = true;
        return *this;
    }
    Column& not_null() {
        not_null_ = true;
        return *this;
    }
    Column& unique() {
        unique_ = true;
        return *this;
    }
    Column& default_value(std::string text);
    Column& default_value(const char* text) { return default_value(std::string(text)); }
    Column& default_value(bool b);
    Column& default_value(long long n);
    Column& default_value(int n) { return default_value(static_cast<long long>(n)); }
    Column& default_value(double d);
    Column& default_now() {
        default_ = Now{};
        return *this;
    }
    Column& default_new_uuid() {
        default_ = NewUuid{};
        return *this;
    }
    Column& default_json(std::string json_text) {
        default_ = JsonDefault{std::move(json_text)};
        return *this;
    }
    Column& references(std::string table, std::string column, OnDelete on_delete = OnDelete::NoAction);

    const std::string& name() const { return name_; }
    const ColumnType& type() const { return type_; }
    bool is_primary_key() const { return pk_; }
    bool is_autoincrement() const { return autoinc_; }
    bool is_not_null() const { return not_null_; }
    bool is_unique() const { return unique_; }
    const std::optional<ForeignKey>& foreign_key() const { return fk_; }
    bool has_default() const { return !std::holds_alternative<std::monostate>(default_); }
    // A literal default (not the current time nor a new identifier).
    bool has_constant_default() const {
        return has_default() && !std::holds_alternative<Now>(default_) && !std::holds_alternative<NewUuid>(default_);
    }
    std::string default_sql(Backend b) const;
    // "<name> <type> [PRIMARY KEY] [NOT NULL] [UNIQUE] [DEFAULT …] [REFERENCES …]".
    std::string definition(Backend b, bool sole_primary_key) const;

private:
    struct Now {};
    struct NewUuid {};
    struct JsonDefault {
        std::string text;
    };
    std::string name_;
    ColumnType type_;
    bool pk_ = false, autoinc_ = false, not_null_ = false, unique_ = false;
    std::variant<std::monostate, std::string, bool, long long, double, Now, NewUuid, JsonDefault> default_;
    std::optional<ForeignKey> fk_;
};

inline Column col(std::string name, ColumnType type) { return Column(std::move(name), type); }

struct Constraint {
    enum class Kind { Unique, Index, UniqueIndex, Check };
    Kind kind;
    std::string name;
    std::vector<std::string> columns;
    std::string check_sql;  // Check only
    std::string where_sql;  // Index and UniqueIndex: a partial index over the rows where this holds
};

inline Constraint unique(std::string name, std::vector<std::string> columns) {
    return {Constraint::Kind::Unique, std::move(name), std::move(columns), {}, {}};
}
inline Constraint index(std::string name, std::vector<std::string> columns) {
    return {Constraint::Kind::Index, std::move(name), std::move(columns), {}, {}};
}
// `columns` may hold expressions ("lower(email)") written alike on both databases.
inline Constraint unique_index(std::string name, std::vector<std::string> columns, std::string where_sql = {}) {
    return {Constraint::Kind::UniqueIndex, std::move(name), std::move(columns), {}, std::move(where_sql)};
}
inline Constraint check(std::string name, std::string sql) {
    return {Constraint::Kind::Check, std::move(name), {}, std::move(sql), {}};
}

struct Table {
    Table(std::string name, std::vector<Column> columns, std::vector<Constraint> constraints = {});
    std::string name;
    std::vector<Column> columns;
    std::vector<Constraint> constraints;  // includes the index added for every foreign-key column

    const Column* find(std::string_view column) const;
    // CREATE TABLE IF NOT EXISTS … followed by its CREATE INDEX IF NOT EXISTS statements.
    std::vector<std::string> create_statements(Backend b) const;
};

// Every table of the program, in the order the models register them.
class Registry {
public:
    void add(const Table& t);
    const std::vector<const Table*>& tables() const { return tables_; }
    const Table* find(std::string_view name) const;
    // The tables ordered so that each comes after the tables it references.
    std::vector<const Table*> in_dependency_order() const;

private:
    std::vector<const Table*> tables_;
};

Registry& registry();

// Creates every table of `tables` (default: the registry) that does not exist
// yet, with its indexes; existing tables are left alone. Commits.
void create_all(Session& db, const std::vector<const Table*>* tables = nullptr);
bool table_exists(Session& db, std::string_view table);

// Numbered SQL scripts (NNNN_name.sql) that bring a PostgreSQL database to
// the newest schema; applied ones are recorded in schema_migrations.
struct Migration {
    long long version;
    std::string name;
    std::filesystem::path file;
};
std::vector<Migration> list_migrations(const std::filesystem::path& dir);
std::optional<long long> current_revision(Session& db);
std::vector<Migration> pending_migrations(Session& db, const std::filesystem::path& dir);
// Applies every pending script, each in its own transaction; returns how many ran.
int upgrade(Session& db, const std::filesystem::path& dir);

// What PostgreSQL reports about a table's columns: name → (data type,
// nullable, whether PostgreSQL computes it: GENERATED ALWAYS … STORED).
struct ColumnInfo {
    std::string data_type;
    bool nullable;
    bool generated = false;
};
std::map<std::string, ColumnInfo> describe_table(Session& db, std::string_view table);

// ---------------------------------------------------------------- SQLite upgrades
//
// A SQLite database is brought to the declared schema at every start:
//  1. declared-vs-actual: each declared table that exists gets its missing
//     columns, by ALTER TABLE ADD COLUMN with the declared default; a column
//     ALTER TABLE cannot add (a key, UNIQUE, NOT NULL with a default that is
//     no literal such as the current time) makes the table be rebuilt from its
//     declaration with its rows (and rowids) kept;
//  2. missing tables and indexes are created (create_all);
//  3. `finish` runs (the models' triggers and search index);
//  4. numbered steps (data changes, in version order) that did not run yet run,
//     each in its own transaction, recorded in schema_migrations like the
//     PostgreSQL scripts; a database that had none of the tables is new and
//     records them without running them.
// MAX(version) of schema_migrations is the schema version on both databases.
struct SchemaStep {
    long long version;
    std::string name;
    std::function<void(Session&)> run;  // may be empty: the step only marks a version
};
// The program's steps, registered by the models (like the tables).
void add_schema_step(SchemaStep step);
const std::vector<SchemaStep>& schema_steps();

struct SqliteUpgrade {
    bool created = false;                    // none of the tables existed
    std::vector<std::string> added_columns;  // "table.column"
    std::vector<std::string> rebuilt_tables;
    std::vector<std::string> steps_run;  // "NNNN_name"
};
SqliteUpgrade upgrade_sqlite(Session& db, const std::function<void(Session&)>& finish = {},
                             const std::vector<const Table*>* tables = nullptr,
                             const std::vector<SchemaStep>* steps = nullptr);

// What SQLite holds, for comparisons: columns (name → declared type, NOT NULL)
// and indexes (name → "UNIQUE? (col, …)").
struct SqliteTableInfo {
    std::map<std::string, std::pair<std::string, bool>> columns;
    std::map<std::string, std::string> indexes;
};
std::map<std::string, SqliteTableInfo> describe_sqlite(Session& db);

}  // namespace qv::db
