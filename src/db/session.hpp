#pragma once
// The one wrapper over SOCI. Nothing outside src/db includes SOCI.
//
//   auto db = db::get_db();
//   auto rows = db.query("SELECT id, name FROM tags WHERE name = ?", {name});
//   db.exec("UPDATE tags SET color = ? WHERE id = ?", {color, id});
//   db.commit();
//
// Statements use '?' placeholders. A session takes a connection from the
// engine's pool at its first statement and gives it back when it is closed.
// The first writing statement opens a transaction (BEGIN IMMEDIATE on SQLite,
// so two writers queue on the busy timeout instead of failing on lock
// upgrade); reads outside a transaction run on their own. Whatever was not
// committed is rolled back when the session closes.
//
// A read-modify-write unit (read rows, decide, write) takes its lock before
// its first read, with lock_rows: otherwise two such units can both read the
// old state and one of them writes on a decision that no longer holds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.hpp"

namespace soci {
class session;
}

namespace qv::core {
struct QuorvellaConfig;
}

namespace qv::db {

enum class Backend { sqlite, postgresql };

// How lock_rows holds the rows on PostgreSQL (SQLite has one write lock for
// the whole database, which either mode takes).
enum class RowLock {
    update,     // FOR UPDATE: the unit will change or delete them; others wait
    key_share,  // FOR KEY SHARE: the unit only refers to them; they cannot be deleted meanwhile
};

class DatabaseError : public std::runtime_error {
public:
    enum class Kind {
        other,
        unique_violation,  // a unique rule or a primary key
        foreign_key_violation,
        not_null_violation,
        check_violation,
        connection,
        value_too_long,  // text wider than its column (PostgreSQL)
        out_of_range,    // a number outside its column type (PostgreSQL)
    };
    DatabaseError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }
    bool is_integrity() const {
        return kind_ == Kind::unique_violation || kind_ == Kind::foreign_key_violation ||
               kind_ == Kind::not_null_violation || kind_ == Kind::check_violation;
    }

private:
    Kind kind_;
};

// What differs between the two databases, in one place.
class Dialect {
public:
    explicit Dialect(Backend b) : backend_(b) {}
    Backend backend() const { return backend_; }
    bool is_sqlite() const { return backend_ == Backend::sqlite; }
    bool is_postgresql() const { return backend_ == Backend::postgresql; }
    // "<column> LIKE ? ESCAPE '\'" matched without regard to case; bind like_contains(text).
    std::string ci_like(std::string_view column) const;
    // Like ci_like, accents ignored too ("muller" finds "Müller"): both sides
    // go through qv_search_fold, which both databases define.
    std::string folded_like(std::string_view column) const;
    // The pattern for a case-insensitive substring match: "%text%" with % _ \ escaped.
    static std::string like_contains(std::string_view text);
    // "<column> = ?" compared without regard to case (every alphabet), the
    // whole text, "%" and "_" being plain characters.
    std::string ci_equals(std::string_view column) const;
    static std::string like_prefix(std::string_view text);
    static std::string like_suffix(std::string_view text);
    // Current time expression, stored in the same text form as bound timestamps.
    std::string_view now() const;

private:
    Backend backend_;
};

namespace detail {
struct RowBuilder;
}

template <class T>
struct is_enum_or_text : std::false_type {};
template <class E>
struct is_enum_or_text<core::EnumOrText<E>> : std::true_type {};

// One result row. Every cell is held as the text the database gave (or null)
// and converted on access, so 64-bit integers, identifiers, JSON and times
// read back exactly.
class Row {
public:
    Row() = default;
    std::size_t size() const { return cells_.size(); }
    bool is_null(std::size_t i) const { return !cell(i).has_value(); }
    // The name of column i as the result gave it.
    std::string name(std::size_t i) const { return names_ && i < names_->size() ? (*names_)[i] : std::string(); }
    std::size_t index_of(std::string_view column) const;
    // The same, trying position `hint` first (a record's columns in declaration order).
    std::size_t index_of(std::string_view column, std::size_t hint) const;

    // Supported: std::string, long long, long, int, double, bool, Uuid, Json,
    // Timestamp, Date, StringList, and EnumOrText<E> (the member, or the stored
    // text when it is none).
    template <class T>
    T get(std::size_t i) const {
        static_assert(is_enum_or_text<T>::value, "unsupported column type");
        return T(get<std::string>(i));
    }
    template <class T>
    std::optional<T> opt(std::size_t i) const {
        if (is_null(i)) return std::nullopt;
        return get<T>(i);
    }
    template <class T>
    T get(std::string_view column) const {
        return get<T>(index_of(column));
    }
    template <class T>
    std::optional<T> opt(std::string_view column) const {
        return opt<T>(index_of(column));
    }

    const std::optional<std::string>& cell(std::size_t i) const;

private:
    friend class Session;
    friend struct detail::RowBuilder;
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<std::optional<std::string>> cells_;
    Backend backend_ = Backend::sqlite;
};

template <>
std::string Row::get<std::string>(std::size_t i) const;
template <>
long long Row::get<long long>(std::size_t i) const;
template <>
long Row::get<long>(std::size_t i) const;
template <>
int Row::get<int>(std::size_t i) const;
template <>
double Row::get<double>(std::size_t i) const;
template <>
bool Row::get<bool>(std::size_t i) const;
template <>
Uuid Row::get<Uuid>(std::size_t i) const;
template <>
Json Row::get<Json>(std::size_t i) const;
template <>
Timestamp Row::get<Timestamp>(std::size_t i) const;
template <>
Date Row::get<Date>(std::size_t i) const;
template <>
StringList Row::get<StringList>(std::size_t i) const;

// Receives result rows one at a time (see Session::each).
using RowSink = std::function<void(Row&)>;

struct Connection;
struct EngineOptions {
    std::size_t max_connections = 16;
    bool log_sql = false;
    // SQLite: whether a missing database file may be created by connecting.
    std::function<bool()> may_create_file;
    // PostgreSQL: a statement run on every new connection after the defaults
    // (tests use it to pick a schema).
    std::string on_connect_sql;
};

class Engine {
public:
    // SQLite engine on a database file.
    static std::unique_ptr<Engine> sqlite(const std::filesystem::path& file, EngineOptions opts = {});
    // PostgreSQL engine; `conninfo` is a libpq keyword string (see pg_conninfo).
    static std::unique_ptr<Engine> postgresql(const std::string& conninfo, EngineOptions opts = {});
    // The engine the configuration asks for (creates the SQLite data folders first).
    static std::unique_ptr<Engine> from_config(const core::QuorvellaConfig& config);
    ~Engine();

    Backend backend() const { return backend_; }
    const Dialect& dialect() const { return dialect_; }
    const std::filesystem::path& sqlite_file() const { return sqlite_file_; }
    const EngineOptions& options() const { return opts_; }

    std::unique_ptr<Connection> acquire();
    void release(std::unique_ptr<Connection> c);
    // Counts the schema changes made through this engine's sessions (a
    // change counts when it runs and again when its transaction ends):
    // PostgreSQL connections drop the statements they keep prepared when it
    // moved, since a prepared `SELECT t.*` fails once its table has a new column.
    std::uint64_t schema_generation() const { return schema_generation_.load(std::memory_order_acquire); }
    void schema_changed() { schema_generation_.fetch_add(1, std::memory_order_acq_rel); }
    // Closes every idle connection (a restore replaces the file underneath).
    void close_idle();

private:
    Engine(Backend b, std::string connect_string, EngineOptions opts);
    std::unique_ptr<Connection> open();

    Backend backend_;
    Dialect dialect_;
    std::string connect_string_;
    std::filesystem::path sqlite_file_;
    EngineOptions opts_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_count_ = 0;
    std::atomic<std::uint64_t> schema_generation_{0};
};

// libpq keyword string with every value quoted, so passwords holding
// spaces, quotes, '@', ':', '/', '?' or '#' connect as typed.
std::string pg_conninfo(const std::string& host, int port, const std::string& dbname, const std::string& user,
                        const std::string& password, bool require_ssl);

class Session {
public:
    explicit Session(Engine& engine);
    // Keeps the engine alive while the session lives (an engine that is
    // replaced at run time ends when its last session closes).
    explicit Session(std::shared_ptr<Engine> engine);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    ~Session();

    std::vector<Row> query(std::string_view sql, const Params& params = {});
    std::optional<Row> query_one(std::string_view sql, const Params& params = {});
    // Hands each result row to `fn` as it is read, without keeping the rows:
    // for results too large to hold at once. The row is valid only during the call.
    void each(std::string_view sql, const Params& params, const std::function<void(const Row&)>& fn);
    // First column of the first row; throws when there is no row.
    template <class T>
    T scalar(std::string_view sql, const Params& params = {}) {
        auto r = query_one(sql, params);
        if (!r) throw DatabaseError(DatabaseError::Kind::other, "query returned no row");
        return r->get<T>(0);
    }
    // Runs a writing statement; returns the number of rows it changed.
    long long exec(std::string_view sql, const Params& params = {});
    // Runs several ';'-separated statements without parameters (schema scripts).
    void exec_script(std::string_view sql);

    // Begins the transaction (if none is open) and locks the rows of `table`
    // whose id is listed: on SQLite the write lock of the database (BEGIN
    // IMMEDIATE), on PostgreSQL the rows themselves, taken in id order so that
    // two units locking overlapping sets never wait on each other in a circle.
    // Returns the listed ids that name a row, in id order. `table` is a name
    // from the code, never from input.
    std::vector<Uuid> lock_rows(std::string_view table, const std::vector<Uuid>& ids, RowLock mode = RowLock::update);

    void begin();
    void commit();
    void rollback();
    bool in_transaction() const { return in_tx_; }
    // Gives the connection back; later statements take a new one.
    void close();

    const Dialect& dialect() const { return engine_->dialect(); }
    Backend backend() const { return engine_->backend(); }
    Engine& engine() const { return *engine_; }

private:
    Connection& conn();
    void run(std::string_view sql, const Params& params, const RowSink* sink, long long* affected);
    void raw(const std::string& sql);
    // Notes a statement that may change the schema (see Engine::schema_generation).
    void note_schema_change(std::string_view sql);
    void end_transaction_state();

    Engine* engine_;
    std::shared_ptr<Engine> keep_;
    std::unique_ptr<Connection> conn_;
    bool in_tx_ = false;
    bool schema_changed_in_tx_ = false;
};

// The process-wide engine, built once at start from the configuration (or
// installed by the application context). Replacing it leaves sessions that
// are open on the old one working until they close.
Engine& engine();
std::shared_ptr<Engine> shared_engine();
bool has_engine();
void set_engine(std::shared_ptr<Engine> e);
// A new session on the process engine: one per request (get_db) or per job (SessionLocal).
Session get_db();
Session SessionLocal();

// Turns '?' placeholders (outside quotes and comments) into SOCI's ':pN'.
enum class PlaceholderForm { named, dollar };  // `:p1` for SOCI, `$1` for libpq
std::string translate_placeholders(std::string_view sql, std::size_t* count = nullptr,
                                   PlaceholderForm form = PlaceholderForm::named);

}  // namespace qv::db
