#include "db/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/first_run.hpp"
#include "core/text.hpp"
#include "db/sqlite_raw.hpp"
#include "db/statement_count.hpp"
#include "db/statements.hpp"

namespace qv::db {

// The reads a PostgreSQL connection keeps prepared, by their text. A text is
// prepared the second time it runs (a statement run once, such as one with an
// id list of a size not seen again, stays a single unnamed round trip), so
// later runs skip parsing and, once the server settles on a generic plan,
// planning too.
struct PgStatements {
    static constexpr std::size_t kMaxPrepared = 512;
    static constexpr std::size_t kMaxSeen = 4096;
    std::unordered_map<std::string, std::string> prepared;  // text -> statement name
    std::unordered_set<std::size_t> seen;                   // hashes of the texts run once, unnamed
    std::uint64_t generation = 0;                           // the engine's schema generation they were made in
    bool stale = false;                                     // the server refused one: drop them all
    std::uint64_t next_name = 0;
};

struct Connection {
    soci::session sql;
    std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
    bool broken = false;
    PgStatements pg_statements;
};

// ---------------------------------------------------------------- dialect

std::string Dialect::ci_like(std::string_view column) const {
    // SQLite's LIKE ignores only ASCII case: both sides go through qv_fold
    // (registered on every connection) so that every alphabet is folded.
    if (is_sqlite()) return fmt::format("qv_fold({}) LIKE qv_fold(?) ESCAPE '\\'", column);
    return fmt::format("{} ILIKE ? ESCAPE '\\'", column);
}

std::string Dialect::folded_like(std::string_view column) const {
    return fmt::format("qv_search_fold({}) LIKE qv_search_fold(?) ESCAPE '\\'", column);
}

std::string Dialect::ci_equals(std::string_view column) const {
    if (is_sqlite()) return fmt::format("qv_fold({}) = qv_fold(?)", column);
    return fmt::format("lower({}) = lower(?)", column);
}

static std::string escape_like(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string Dialect::like_contains(std::string_view text) { return "%" + escape_like(text) + "%"; }
std::string Dialect::like_prefix(std::string_view text) { return escape_like(text) + "%"; }
std::string Dialect::like_suffix(std::string_view text) { return "%" + escape_like(text); }

std::string_view Dialect::now() const {
    return is_sqlite() ? "strftime('%Y-%m-%d %H:%M:%f000', 'now')" : "CURRENT_TIMESTAMP";
}

// ---------------------------------------------------------------- rows

const std::optional<std::string>& Row::cell(std::size_t i) const {
    if (i >= cells_.size()) throw DatabaseError(DatabaseError::Kind::other, fmt::format("no column {}", i));
    return cells_[i];
}

std::size_t Row::index_of(std::string_view column) const {
    if (names_)
        for (std::size_t i = 0; i < names_->size(); ++i)
            if ((*names_)[i] == column) return i;
    throw DatabaseError(DatabaseError::Kind::other, fmt::format("no column named {}", column));
}

std::size_t Row::index_of(std::string_view column, std::size_t hint) const {
    if (names_ && hint < names_->size() && (*names_)[hint] == column) return hint;
    return index_of(column);
}

static const std::string& need(const Row& r, std::size_t i) {
    const auto& c = r.cell(i);
    if (!c) throw DatabaseError(DatabaseError::Kind::other, fmt::format("column {} is null", i));
    return *c;
}

template <>
std::string Row::get<std::string>(std::size_t i) const {
    return need(*this, i);
}

// A whole integer only: optional sign and digits, or the numeric text of a
// whole value that an expression gives ("3.0", "15.000"); "12abc" and "3.7"
// are errors.
template <>
long long Row::get<long long>(std::size_t i) const {
    const auto& s = need(*this, i);
    std::string_view t = s;
    if (auto dot = t.find('.'); dot != std::string_view::npos) {
        const auto fraction = t.substr(dot + 1);
        if (!fraction.empty() && fraction.find_first_not_of('0') == std::string_view::npos) t = t.substr(0, dot);
    }
    long long v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size())
        throw DatabaseError(DatabaseError::Kind::other, "not an integer: " + s.substr(0, 64));
    return v;
}
template <>
long Row::get<long>(std::size_t i) const {
    return static_cast<long>(get<long long>(i));
}
template <>
int Row::get<int>(std::size_t i) const {
    return static_cast<int>(get<long long>(i));
}

template <>
double Row::get<double>(std::size_t i) const {
    const auto& s = need(*this, i);
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end == s.c_str()) throw DatabaseError(DatabaseError::Kind::other, "not a number: " + s);
    return d;
}

template <>
bool Row::get<bool>(std::size_t i) const {
    const auto& s = need(*this, i);
    if (s == "1" || s == "t" || s == "true" || s == "TRUE") return true;
    if (s == "0" || s == "f" || s == "false" || s == "FALSE") return false;
    return get<long long>(i) != 0;
}

template <>
Uuid Row::get<Uuid>(std::size_t i) const {
    const auto& s = need(*this, i);
    auto u = Uuid::parse(s);
    if (!u) throw DatabaseError(DatabaseError::Kind::other, "stored identifier is no UUID: " + s.substr(0, 64));
    return *u;
}

template <>
Json Row::get<Json>(std::size_t i) const {
    const auto& s = need(*this, i);
    try {
        return Json::parse(s);
    } catch (const std::exception& e) {
        throw DatabaseError(DatabaseError::Kind::other, std::string("stored JSON is invalid: ") + e.what());
    }
}

template <>
Timestamp Row::get<Timestamp>(std::size_t i) const {
    const auto& s = need(*this, i);
    auto t = parse_timestamp(s);
    if (!t) {
        if (auto d = parse_date(s)) return std::chrono::time_point_cast<std::chrono::microseconds>(*d);
        throw DatabaseError(DatabaseError::Kind::other, "stored time is invalid: " + s);
    }
    return *t;
}

template <>
Date Row::get<Date>(std::size_t i) const {
    const auto& s = need(*this, i);
    auto d = parse_date(std::string_view(s).substr(0, 10));
    if (!d) throw DatabaseError(DatabaseError::Kind::other, "stored date is invalid: " + s);
    return *d;
}

// PostgreSQL array text: {a,"b,c",NULL,"d\"e"}
static StringList parse_pg_array(const std::string& s) {
    StringList out;
    if (s.size() < 2 || s.front() != '{' || s.back() != '}')
        throw DatabaseError(DatabaseError::Kind::other, "stored array is invalid: " + s);
    std::size_t i = 1, end = s.size() - 1;
    while (i < end) {
        std::string item;
        bool quoted = false;
        if (s[i] == '"') {
            quoted = true;
            ++i;
            while (i < end && s[i] != '"') {
                if (s[i] == '\\' && i + 1 < end) ++i;
                item.push_back(s[i++]);
            }
            ++i;  // closing quote
        } else {
            while (i < end && s[i] != ',') item.push_back(s[i++]);
        }
        if (quoted || item != "NULL") out.push_back(item);
        if (i < end && s[i] == ',') ++i;
    }
    return out;
}

template <>
StringList Row::get<StringList>(std::size_t i) const {
    const auto& s = need(*this, i);
    if (!s.empty() && s.front() == '{') return parse_pg_array(s);
    Json j = get<Json>(i);
    StringList out;
    if (!j.is_array()) return out;
    for (auto& e : j) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    return out;
}

// ---------------------------------------------------------------- engine

static std::string quote_keyword(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

std::string pg_conninfo(const std::string& host, int port, const std::string& dbname, const std::string& user,
                        const std::string& password, bool require_ssl) {
    std::string s = "host=" + quote_keyword(host) + " port=" + std::to_string(port) +
                    " dbname=" + quote_keyword(dbname) + " user=" + quote_keyword(user);
    if (!password.empty()) s += " password=" + quote_keyword(password);
    s += require_ssl ? " sslmode=require" : " sslmode=prefer";
    s += " connect_timeout=10";
    return s;
}

Engine::Engine(Backend b, std::string connect_string, EngineOptions opts)
    : backend_(b), dialect_(b), connect_string_(std::move(connect_string)), opts_(std::move(opts)) {}

Engine::~Engine() = default;

std::unique_ptr<Engine> Engine::sqlite(const std::filesystem::path& file, EngineOptions opts) {
    detail::configure_sqlite_once();
    std::string p = file.string();
    if (p.find('"') != std::string::npos)
        throw DatabaseError(DatabaseError::Kind::connection, "database path must not contain '\"': " + p);
    auto e = std::unique_ptr<Engine>(new Engine(Backend::sqlite, "db=\"" + p + "\" timeout=30", std::move(opts)));
    e->sqlite_file_ = file;
    return e;
}

std::unique_ptr<Engine> Engine::postgresql(const std::string& conninfo, EngineOptions opts) {
    return std::unique_ptr<Engine>(new Engine(Backend::postgresql, conninfo, std::move(opts)));
}

std::unique_ptr<Engine> Engine::from_config(const core::QuorvellaConfig& config) {
    EngineOptions opts;
    opts.log_sql = config.debug;
    if (config.is_standalone()) {
        core::ConfigManager::ensure_data_directory(config);
        // Nothing may create the database file while the installation is still
        // on its first run: the first-run test looks for that very file.
        opts.may_create_file = [] { return !core::is_first_run(); };
        return sqlite(config.sqlite_path(), std::move(opts));
    }
    opts.max_connections = 20;
    return postgresql(
        pg_conninfo(config.db_host, config.db_port, config.db_name, config.db_user, config.db_password, config.db_ssl),
        std::move(opts));
}

// The kind of a PostgreSQL failure, from its SQLSTATE.
static DatabaseError::Kind pg_error_kind(std::string_view state) {
    using K = DatabaseError::Kind;
    if (state == "23505") return K::unique_violation;
    if (state == "23503") return K::foreign_key_violation;
    if (state == "23502") return K::not_null_violation;
    if (state == "23514") return K::check_violation;
    if (state == "22001") return K::value_too_long;
    if (state == "22003") return K::out_of_range;
    if (state.starts_with("08") || state.starts_with("57P")) return K::connection;
    return K::other;
}

static bool pg_connection_lost(std::string_view msg) {
    return msg.find("server closed the connection") != std::string_view::npos ||
           msg.find("no connection to the server") != std::string_view::npos ||
           msg.find("Cannot establish connection") != std::string_view::npos;
}

static DatabaseError translate(const std::exception& e, Backend b) {
    std::string msg = e.what();
    using K = DatabaseError::Kind;
    K kind = K::other;
    if (b == Backend::postgresql) {
        if (auto* pe = dynamic_cast<const soci::postgresql_soci_error*>(&e)) kind = pg_error_kind(pe->sqlstate());
        if (pg_connection_lost(msg)) kind = K::connection;
    } else {
        // Every connection reports extended result codes (see detail::register_sqlite_functions).
        if (auto* se = dynamic_cast<const soci::sqlite3_soci_error*>(&e))
            kind = detail::sqlite_error_kind(se->result());
        if (kind == K::other && msg.find("Cannot establish connection") != std::string::npos) kind = K::connection;
    }
    return DatabaseError(kind, msg);
}

std::unique_ptr<Connection> Engine::open() {
    if (backend_ == Backend::sqlite) {
        std::error_code ec;
        if (!std::filesystem::exists(sqlite_file_, ec)) {
            if (opts_.may_create_file && !opts_.may_create_file())
                throw DatabaseError(DatabaseError::Kind::connection,
                                    "database not configured yet (no file at " + sqlite_file_.string() + ")");
            // Made here owner-only; SQLite gives its -wal and -shm files the same mode.
            const int fd = ::open(sqlite_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
        }
    }
    try {
        auto c = std::make_unique<Connection>();
        if (backend_ == Backend::sqlite) {
            c->sql.open(soci::sqlite3, connect_string_);
            // One connection per session, never shared by two threads at once.
            // WAL lets readers run beside the one writer; writers wait for each
            // other on the busy timeout (see Session's BEGIN IMMEDIATE).
            c->sql << "PRAGMA foreign_keys=ON";
            c->sql << "PRAGMA journal_mode=WAL";
            c->sql << "PRAGMA synchronous=NORMAL";
            c->sql << "PRAGMA busy_timeout=30000";
            // Pages are read straight from the OS cache instead of being copied
            // by a read call each (a large mailbox is read in many pages).
            // Asked for 64 GB: the library caps it at its own maximum (2 GB in
            // Debian's build), so as much of a large file as it allows is mapped.
            c->sql << "PRAGMA mmap_size=68719476736";
            auto* be = static_cast<soci::sqlite3_session_backend*>(c->sql.get_backend());
            if (!detail::register_sqlite_functions(static_cast<void*>(be->conn_)))
                throw DatabaseError(DatabaseError::Kind::connection, "cannot register the SQL functions");
        } else {
            c->sql.open(soci::postgresql, connect_string_);
            c->sql << "SET TIME ZONE 'UTC'";
            c->sql << "SET client_min_messages TO warning";
            if (!opts_.on_connect_sql.empty()) c->sql << opts_.on_connect_sql;
        }
        return c;
    } catch (const soci::soci_error& e) {
        auto err = translate(e, backend_);
        throw DatabaseError(DatabaseError::Kind::connection, err.what());
    }
}

std::unique_ptr<Connection> Engine::acquire() {
    using namespace std::chrono;
    std::unique_lock lock(mu_);
    for (;;) {
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            lock.unlock();
            // A pooled PostgreSQL connection that sat idle is checked before use;
            // a dead one is replaced.
            if (backend_ == Backend::postgresql && steady_clock::now() - c->last_used > seconds(5)) {
                try {
                    c->sql << "SELECT 1";
                } catch (const std::exception&) {
                    c.reset();
                    lock.lock();
                    --open_count_;
                    lock.unlock();
                    return acquire();
                }
            }
            return c;
        }
        if (open_count_ < opts_.max_connections) {
            ++open_count_;
            lock.unlock();
            try {
                return open();
            } catch (...) {
                lock.lock();
                --open_count_;
                cv_.notify_one();
                throw;
            }
        }
        cv_.wait(lock);
    }
}

void Engine::release(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mu_);
    if (c->broken) {
        --open_count_;
    } else {
        c->last_used = std::chrono::steady_clock::now();
        idle_.push_back(std::move(c));
    }
    cv_.notify_one();
}

void Engine::close_idle() {
    std::lock_guard lock(mu_);
    open_count_ -= idle_.size();
    idle_.clear();
}

// ---------------------------------------------------------------- sessions

std::string translate_placeholders(std::string_view sql, std::size_t* count, PlaceholderForm form) {
    std::string out;
    out.reserve(sql.size() + 16);
    std::size_t n = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        if (c == '\'' || c == '"') {
            std::size_t j = sql.find(c, i + 1);
            if (j == std::string_view::npos) j = sql.size() - 1;
            out.append(sql.substr(i, j - i + 1));
            i = j;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            std::size_t j = sql.find('\n', i);
            if (j == std::string_view::npos) j = sql.size() - 1;
            out.append(sql.substr(i, j - i + 1));
            i = j;
        } else if (c == '?') {
            out += (form == PlaceholderForm::dollar ? "$" : ":p") + std::to_string(++n);
        } else {
            out.push_back(c);
        }
    }
    if (count) *count = n;
    return out;
}

// The statement's first keyword, in capitals.
static std::string leading_keyword(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
    return word;
}

static bool is_read_statement(std::string_view sql) {
    const std::string word = leading_keyword(sql);
    if (word == "SELECT" || word == "VALUES" || word == "EXPLAIN" || word == "SHOW" || word == "PRAGMA") return true;
    if (word == "WITH") {
        std::string upper;
        for (char c : sql) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        for (const char* w : {"INSERT ", "UPDATE ", "DELETE "})
            if (upper.find(w) != std::string::npos) return false;
        return true;
    }
    return false;
}

Session::Session(Engine& engine) : engine_(&engine) {}
Session::Session(std::shared_ptr<Engine> engine) : engine_(engine.get()), keep_(std::move(engine)) {}
Session::Session(Session&& o) noexcept
    : engine_(o.engine_),
      keep_(std::move(o.keep_)),
      conn_(std::move(o.conn_)),
      in_tx_(o.in_tx_),
      schema_changed_in_tx_(o.schema_changed_in_tx_) {
    o.in_tx_ = false;
    o.schema_changed_in_tx_ = false;
}

void Session::note_schema_change(std::string_view sql) {
    const std::string word = leading_keyword(sql);
    if (word != "CREATE" && word != "ALTER" && word != "DROP" && word != "DO") return;
    engine_->schema_changed();
    if (in_tx_) schema_changed_in_tx_ = true;
}

// Other connections may have prepared statements against the schema as it
// was until the change committed (or rolled back): count it again now.
void Session::end_transaction_state() {
    in_tx_ = false;
    if (std::exchange(schema_changed_in_tx_, false)) engine_->schema_changed();
}

Session::~Session() { close(); }

void Session::close() {
    if (!conn_) return;
    if (in_tx_) {
        try {
            conn_->sql << "ROLLBACK";
        } catch (const std::exception&) {
            conn_->broken = true;
        }
        end_transaction_state();
    }
    engine_->release(std::move(conn_));
}

Connection& Session::conn() {
    if (!conn_) conn_ = engine_->acquire();
    return *conn_;
}

namespace {
std::atomic<std::uint64_t> statements_sent{0};
void count_statement() { statements_sent.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

std::uint64_t statements_run() { return statements_sent.load(std::memory_order_relaxed); }

void Session::raw(const std::string& sql) {
    auto& c = conn();
    count_statement();
    note_schema_change(sql);
    if (engine_->options().log_sql) spdlog::info("[sql] {}", sql);
    try {
        c.sql << sql;
    } catch (const soci::soci_error& e) {
        auto err = translate(e, backend());
        if (err.kind() == DatabaseError::Kind::connection) c.broken = true;
        throw err;
    }
}

void Session::begin() {
    if (in_tx_) return;
    raw(backend() == Backend::sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
    in_tx_ = true;
}

std::vector<Uuid> Session::lock_rows(std::string_view table, const std::vector<Uuid>& ids, RowLock mode) {
    const bool plain_name = !table.empty() && std::all_of(table.begin(), table.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!plain_name)
        throw DatabaseError(DatabaseError::Kind::other, "lock_rows: not a table name: " + std::string(table));
    begin();
    std::vector<Uuid> out;
    if (ids.empty()) return out;
    Params params;
    std::string sql = "SELECT id FROM " + std::string(table) + " WHERE id IN " + in_list(ids, params) + " ORDER BY id";
    if (backend() == Backend::postgresql) sql += mode == RowLock::update ? " FOR UPDATE" : " FOR KEY SHARE";
    for (const auto& r : query(sql, params)) out.push_back(r.get<Uuid>(0));
    return out;
}

void Session::commit() {
    if (!in_tx_) return;
    try {
        raw("COMMIT");
        end_transaction_state();
    } catch (...) {
        // A COMMIT that fails may leave the transaction open (SQLite keeps it
        // after a deferred constraint or a trigger failed; PostgreSQL has
        // already ended it): roll it back, and drop the connection when even
        // that fails, so that the pool never hands out a connection inside a
        // transaction.
        end_transaction_state();
        try {
            conn_->sql << "ROLLBACK";
        } catch (const std::exception&) {
            conn_->broken = true;
        }
        throw;
    }
}

void Session::rollback() {
    if (!in_tx_) return;
    end_transaction_state();
    try {
        raw("ROLLBACK");
    } catch (...) {
        if (conn_) conn_->broken = true;
        throw;
    }
}

namespace {
// Keeps the bound values alive, at fixed addresses, until the statement ran.
struct Binder {
    std::vector<long long> ints;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<soci::indicator> inds;
    explicit Binder(std::size_t n) {
        ints.reserve(n);
        doubles.reserve(n);
        texts.reserve(n);
        inds.reserve(n);
    }
};

std::string pg_array_literal(const StringList& items) {
    std::string s = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) s += ',';
        s += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') s += '\\';
            s += c;
        }
        s += '"';
    }
    return s + "}";
}

}  // namespace

detail::Bound detail::bound_form(const Value& p, Backend backend) {
    const bool pg = backend == Backend::postgresql;
    const auto& v = p.storage();
    if (auto* i = std::get_if<long long>(&v)) return *i;
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* bo = std::get_if<bool>(&v)) {
        if (pg) return std::string(*bo ? "true" : "false");
        return static_cast<long long>(*bo ? 1 : 0);
    }
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* u = std::get_if<Uuid>(&v)) return u->str();
    if (auto* j = std::get_if<JsonValue>(&v)) return j->doc.dump();
    if (auto* t = std::get_if<Timestamp>(&v)) return format_timestamp(*t) + (pg ? "+00" : "");
    if (auto* dv = std::get_if<DateValue>(&v)) return format_date(dv->day);
    if (auto* l = std::get_if<StringList>(&v)) return pg ? pg_array_literal(*l) : Json(*l).dump();
    return std::monostate{};
}

namespace {

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

bool pg_ok(const PgResult& res) {
    const auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

// Drops every statement the connection keeps prepared when the schema moved
// since they were made or the server refused one. False when the server
// could not drop them now (inside a failed transaction, say): the statement
// then runs unnamed and they are dropped on a later one.
bool pg_refresh(PGconn* conn, PgStatements& kept, std::uint64_t generation) {
    if (kept.generation == generation && !kept.stale) return true;
    if (!kept.prepared.empty()) {
        PgResult res(PQexec(conn, "DEALLOCATE ALL"), &PQclear);
        if (!pg_ok(res)) return false;
    }
    kept.prepared.clear();
    kept.seen.clear();
    kept.stale = false;
    kept.generation = generation;
    return true;
}

// Statements the server plans well only with their values, kept unnamed: a
// pattern match (the generic plan of LIKE over a placeholder guesses how many
// rows match, and for a search over a trigram index guesses very wrongly) and
// a page of a list (a generic plan guesses the page's bounds, and sorts a
// whole filtered list where walking an ordered index for one page is far
// cheaper).
bool plans_with_its_values(std::string_view sql) {
    for (std::string_view word : {" LIKE ", " ILIKE ", " LIMIT $", " OFFSET $"})
        if (sql.find(word) != std::string_view::npos) return true;
    return false;
}

// Runs `sql` as a statement the connection keeps prepared when it ran before
// (preparing it now on its second run), else as one unnamed round trip.
PgResult pg_execute(PGconn* conn, PgStatements& kept, std::uint64_t generation, const std::string& sql,
                    const std::vector<const char*>& values) {
    const int n = static_cast<int>(values.size());
    auto unnamed = [&] {
        return PgResult(PQexecParams(conn, sql.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0), &PQclear);
    };
    if (!pg_refresh(conn, kept, generation) || plans_with_its_values(sql)) return unnamed();
    auto found = kept.prepared.find(sql);
    if (found == kept.prepared.end()) {
        // A hash that two texts share only prepares the second one early.
        const std::size_t hash = std::hash<std::string>{}(sql);
        if (kept.seen.insert(hash).second) {
            if (kept.seen.size() > PgStatements::kMaxSeen) kept.seen = {hash};
            return unnamed();
        }
        if (kept.prepared.size() >= PgStatements::kMaxPrepared) {
            kept.stale = true;  // full: start again from none
            if (!pg_refresh(conn, kept, generation)) return unnamed();
        }
        std::string name = "qv_" + std::to_string(++kept.next_name);
        PgResult made(PQprepare(conn, name.c_str(), sql.c_str(), n, nullptr), &PQclear);
        if (!pg_ok(made)) return made;  // the statement's own error, as running it would give
        found = kept.prepared.emplace(sql, std::move(name)).first;
    }
    PgResult res(PQexecPrepared(conn, found->second.c_str(), n, values.data(), nullptr, nullptr, 0), &PQclear);
    if (!pg_ok(res)) {
        // A schema changed elsewhere ("cached plan must not change result
        // type"): drop what is kept; outside a transaction nothing was lost
        // by the failure, so the statement runs again unnamed.
        const char* state = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
        if (state && std::string_view(state) == "0A000") {
            kept.stale = true;
            if (PQtransactionStatus(conn) == PQTRANS_IDLE) {
                pg_refresh(conn, kept, generation);
                return unnamed();
            }
        }
    }
    return res;
}

// A statement that hands rows back, run on PostgreSQL with its values as text
// (the server inferring their types as it does for a prepared one), through
// the connection's kept statements: SOCI prepares a named statement, executes
// it and deallocates it, three round trips and a plan kept for nothing.
void pg_read(Connection& c, std::uint64_t generation, const std::string& sql, const Params& params, const RowSink& sink,
             long long* affected) {
    auto* conn = static_cast<soci::postgresql_session_backend*>(c.sql.get_backend())->conn_;
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
        auto v = detail::bound_form(params[i], Backend::postgresql);
        if (auto* n = std::get_if<long long>(&v))
            texts[i] = std::to_string(*n);
        else if (auto* d = std::get_if<double>(&v))
            texts[i] = fmt::format("{}", *d);
        else if (auto* t = std::get_if<std::string>(&v))
            texts[i] = std::move(*t);
        else
            continue;  // NULL
        values[i] = texts[i].c_str();
    }
    const PgResult res = pg_execute(conn, c.pg_statements, generation, sql, values);
    if (!pg_ok(res)) {
        const char* state = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
        const std::string msg = core::trim(res ? PQresultErrorMessage(res.get()) : PQerrorMessage(conn));
        auto kind = pg_error_kind(state ? state : "");
        if (PQstatus(conn) == CONNECTION_BAD || pg_connection_lost(msg)) kind = DatabaseError::Kind::connection;
        if (kind == DatabaseError::Kind::connection) c.broken = true;
        throw DatabaseError(kind, fmt::format("{} while running \"{}\"", msg, sql));
    }
    const int rows = PQntuples(res.get()), cols = PQnfields(res.get());
    if (rows > 0) {
        auto names = std::make_shared<std::vector<std::string>>();
        for (int col = 0; col < cols; ++col) names->push_back(PQfname(res.get(), col));
        Row row;
        for (int r = 0; r < rows; ++r) {
            detail::RowBuilder::start(row, names, Backend::postgresql, static_cast<std::size_t>(cols));
            for (int col = 0; col < cols; ++col) {
                const auto at = static_cast<std::size_t>(col);
                if (PQgetisnull(res.get(), r, col))
                    detail::RowBuilder::set_null(row, at);
                else
                    detail::RowBuilder::set(row, at, PQgetvalue(res.get(), r, col),
                                            static_cast<std::size_t>(PQgetlength(res.get(), r, col)));
            }
            sink(row);
        }
    }
    if (affected) {
        const std::string_view n = PQcmdTuples(res.get());
        long long rows_changed = 0;
        std::from_chars(n.data(), n.data() + n.size(), rows_changed);
        *affected = rows_changed;
    }
}

}  // namespace

void Session::run(std::string_view sql, const Params& params, const RowSink* out, long long* affected) {
    std::size_t count = 0;
    const bool pg = backend() == Backend::postgresql;
    std::string q = translate_placeholders(sql, &count, pg && out ? PlaceholderForm::dollar : PlaceholderForm::named);
    if (count != params.size())
        throw DatabaseError(
            DatabaseError::Kind::other,
            fmt::format("statement has {} placeholders but {} values were given", count, params.size()));
    if (!in_tx_ && !is_read_statement(sql)) begin();
    auto& c = conn();
    count_statement();
    if (engine_->options().log_sql) spdlog::info("[sql] {}", q);
    if (out && !pg) {
        // Rows straight from SQLite: SOCI's row-by-row exchange costs more
        // than the query itself on large results.
        auto* be = static_cast<soci::sqlite3_session_backend*>(c.sql.get_backend());
        const auto changed = detail::sqlite_query(static_cast<void*>(be->conn_), q, params, *out, c.broken);
        if (affected) *affected = changed;
        return;
    }
    if (out) {
        // The generation is read before the statement may be prepared, so
        // that one prepared against a schema changing meanwhile is dropped later.
        pg_read(c, engine_->schema_generation(), q, params, *out, affected);
        return;
    }
    note_schema_change(sql);
    try {
        soci::statement st(c.sql);
        Binder b(params.size());
        for (const auto& p : params) {
            auto v = detail::bound_form(p, backend());
            if (std::holds_alternative<std::monostate>(v)) {
                b.texts.emplace_back();
                b.inds.push_back(soci::i_null);
                st.exchange(soci::use(b.texts.back(), b.inds.back()));
            } else if (auto* i = std::get_if<long long>(&v)) {
                b.ints.push_back(*i);
                st.exchange(soci::use(b.ints.back()));
            } else if (auto* d = std::get_if<double>(&v)) {
                b.doubles.push_back(*d);
                st.exchange(soci::use(b.doubles.back()));
            } else {
                b.texts.push_back(std::move(std::get<std::string>(v)));
                b.inds.push_back(soci::i_ok);
                st.exchange(soci::use(b.texts.back(), b.inds.back()));
            }
        }
        st.alloc();
        st.prepare(q);
        st.define_and_bind();
        st.execute(true);
        if (affected) *affected = st.get_affected_rows();
    } catch (const soci::soci_error& e) {
        auto err = translate(e, backend());
        if (err.kind() == DatabaseError::Kind::connection) c.broken = true;
        throw err;
    }
}

std::vector<Row> Session::query(std::string_view sql, const Params& params) {
    std::vector<Row> out;
    const RowSink keep = [&](Row& r) { out.push_back(std::move(r)); };
    run(sql, params, &keep, nullptr);
    return out;
}

void Session::each(std::string_view sql, const Params& params, const std::function<void(const Row&)>& fn) {
    const RowSink pass = [&](Row& r) { fn(r); };
    run(sql, params, &pass, nullptr);
}

std::optional<Row> Session::query_one(std::string_view sql, const Params& params) {
    auto rows = query(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

long long Session::exec(std::string_view sql, const Params& params) {
    long long affected = 0;
    run(sql, params, nullptr, &affected);
    return affected;
}

// Splits a script on ';' outside quotes, comments and $$-blocks.
static std::vector<std::string> split_script(std::string_view sql) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        if (c == '\'' || c == '"') {
            std::size_t j = sql.find(c, i + 1);
            if (j == std::string_view::npos) j = sql.size() - 1;
            cur.append(sql.substr(i, j - i + 1));
            i = j;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            std::size_t j = sql.find('\n', i);
            if (j == std::string_view::npos) j = sql.size();
            i = j;
            cur.push_back('\n');
        } else if (c == '$' && i + 1 < sql.size() && sql[i + 1] == '$') {
            std::size_t j = sql.find("$$", i + 2);
            if (j == std::string_view::npos) j = sql.size() - 2;
            cur.append(sql.substr(i, j - i + 2));
            i = j + 1;
        } else if (c == ';') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    std::vector<std::string> statements;
    for (auto& s : out)
        if (s.find_first_not_of(" \t\r\n") != std::string::npos) statements.push_back(s);
    return statements;
}

void Session::exec_script(std::string_view sql) {
    if (!in_tx_) begin();
    for (const auto& s : split_script(sql)) raw(s);
}

// ---------------------------------------------------------------- process engine

static std::shared_ptr<Engine>& engine_slot() {
    static std::shared_ptr<Engine> e;
    return e;
}
static std::mutex engine_mu;

std::shared_ptr<Engine> shared_engine() {
    std::lock_guard lock(engine_mu);
    auto& e = engine_slot();
    if (!e) e = Engine::from_config(core::get_settings());
    return e;
}

Engine& engine() { return *shared_engine(); }

bool has_engine() {
    std::lock_guard lock(engine_mu);
    return engine_slot() != nullptr;
}

void set_engine(std::shared_ptr<Engine> e) {
    std::shared_ptr<Engine> old;
    {
        std::lock_guard lock(engine_mu);
        old = std::exchange(engine_slot(), std::move(e));
    }
}

Session get_db() { return Session(shared_engine()); }
Session SessionLocal() { return Session(shared_engine()); }

}  // namespace qv::db
