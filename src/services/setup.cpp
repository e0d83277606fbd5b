/*
 * Carries out the first-run setup: tries out a PostgreSQL connection, prepares the schema in
 * SQLite or PostgreSQL and writes config.yaml. configure is the centre: it turns the form into a
 * configuration, has one of the two init functions build the schema, and only then saves the file.
 * completion_context afterwards reads the saved configuration back for display. A process-wide
 * flag can force SQLite whatever the form asks for. test_postgresql_connection stands apart: it
 * talks to libpq directly, stores nothing and reports failures as results.
 */
#include "services/setup.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/errors.hpp"
#include "core/first_run.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"
#include "models/person_records.hpp"
#include "models/registry.hpp"

namespace qv::services {

namespace fs = std::filesystem;

namespace {

// The function-local static creates the logger on first use, not during static initialization.
const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = core::logger("services.setup");
    return l;
}

// Atomic because it is set and read without holding the mutex below.
std::atomic<bool> g_standalone_only{false};
// One configuring at a time: the second request finds the first one's result.
std::mutex g_configure_mutex;

using core::trim;
std::string lower(std::string_view s) { return core::to_lower_ascii(s); }

std::unique_ptr<db::Engine> postgresql_engine(const core::QuorvellaConfig& c) {
    return db::Engine::postgresql(db::pg_conninfo(c.db_host, c.db_port, c.db_name, c.db_user, c.db_password, c.db_ssl));
}

// SQLite keeps side files next to the database, and a leftover journal could be applied to a new
// file of the same name. The error_code overload ignores files that are not there and keeps a
// failed removal from replacing the error being handled.
void remove_sqlite_files(const fs::path& file) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix, ec);
}

// equivalent() compares the files themselves, so links and different spellings match, but it needs
// existing paths; otherwise the normalized paths are compared.
bool same_path(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

}  // namespace

void set_setup_standalone_only(bool standalone_only) { g_standalone_only = standalone_only; }
bool setup_standalone_only() { return g_standalone_only; }

// ---- schema ----

void init_sqlite_database(const core::QuorvellaConfig& config) {
    models::register_models();
    const fs::path file = config.sqlite_path();
    // SQLite creates the file but not its folder. A bare file name has no parent, and there is
    // then nothing to create.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    auto engine = db::Engine::sqlite(file);
    // Declared after the engine it is built on, so it is destroyed first when a later step throws.
    db::Session session(*engine);
    models::repair_person_email_uniqueness(session);  // an existing file: before its new indexes are built
    db::upgrade_sqlite(session);
    session.close();
}

void init_postgresql_database(const core::QuorvellaConfig& config) {
    log()->info("Initializing PostgreSQL database at {}:{}/{}", config.db_host, config.db_port, config.db_name);
    try {
        const fs::path dir = core::migrations_dir();
        // Checked before connecting: without scripts the upgrade would have nothing to apply.
        if (db::list_migrations(dir).empty())
            throw std::runtime_error("no migration scripts found; expected them in " + dir.string());
        auto engine = postgresql_engine(config);
        db::Session session(*engine);
        log()->info("Running database migrations from {}", dir.string());
        db::upgrade(session, dir);
        session.close();
        log()->info("PostgreSQL database initialized successfully");
    } catch (const std::exception& e) {
        log()->error("Failed to initialize PostgreSQL database: {}", e.what());
        // Callers get one exception type with one prefix, whichever step failed, including the
        // check for scripts above.
        throw std::runtime_error(std::string("Database initialization failed: ") + e.what());
    }
}

// A failed connection also answers false. configure then goes on to init_postgresql_database,
// which connects again and throws with the actual reason.
bool check_postgresql_schema_exists(const core::QuorvellaConfig& config) {
    try {
        auto engine = postgresql_engine(config);
        db::Session session(*engine);
        // The count serves the log line only; tables of other programs in the same schema do not
        // make the answer true.
        const auto tables = session.scalar<long long>(
            "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() "
            "AND table_type = 'BASE TABLE'");
        const bool exists = has_program_tables(session);
        session.close();
        log()->info("PostgreSQL schema check: {} tables found, schema exists: {}", tables, exists);
        return exists;
    } catch (const std::exception& e) {
        log()->error("Failed to check PostgreSQL schema: {}", e.what());
        return false;
    }
}

// All three tables must be there, so a schema holding just some of them counts as absent and
// configure runs the migrations.
bool has_program_tables(db::Session& db) {
    for (const char* table : {"persons", "organizations", "tags"})
        if (!db::table_exists(db, table)) return false;
    return true;
}

// ---- configuring ----

bool is_valid_port(long long port) { return port >= 1 && port <= 65535; }

SetupResult configure(const SetupForm& form) {
    // Taken before the first-run test; the other way round, two requests could both pass the test
    // and each generate their own keys.
    std::lock_guard lock(g_configure_mutex);
    if (!core::is_first_run()) throw AlreadyConfigured();
    // Thrown before any folder or file is created. The port must be in range for an SQLite setup
    // as well.
    if (!is_valid_port(form.db_port)) throw core::Invalid("The database port must be a number from 1 to 65535");

    const fs::path default_dir = core::get_default_data_dir();
    const std::string wanted = trim(form.data_directory);
    // A relative entry is resolved against the process's current directory, and dot segments are
    // folded as text: "/srv/a/../b" becomes "/srv/b".
    const fs::path dir = wanted.empty() ? default_dir : fs::absolute(wanted).lexically_normal();
    core::create_data_folders(dir);

    // Anything but the exact text "postgresql" means SQLite, and the standalone flag overrides
    // even that.
    const bool postgresql = form.database_type == "postgresql" && !setup_standalone_only();
    std::map<std::string, std::string> values = {
        {"database_type", postgresql ? "postgresql" : "sqlite"},
        {"data_directory", dir.string()},
        {"secret_key", core::generate_secret_key()},
        {"encryption_key", core::generate_encryption_key()},
        {"google_client_id", trim(form.google_client_id)},
        {"google_client_secret", trim(form.google_client_secret)},
        {"ai_default_provider", form.ai_provider.empty() ? "anthropic" : form.ai_provider},
        {"openai_api_key", trim(form.openai_key)},
        {"anthropic_api_key", trim(form.anthropic_key)},
        {"google_ai_api_key", trim(form.google_ai_key)},
        {"brave_api_key", trim(form.brave_key)},
    };
    if (postgresql) {
        values["db_host"] = trim(form.db_host);
        values["db_port"] = std::to_string(form.db_port);
        values["db_name"] = trim(form.db_name);
        values["db_user"] = trim(form.db_user);
        // Not trimmed like its neighbours, since blanks at either end can be part of a password.
        values["db_password"] = form.db_password;
        values["db_ssl"] = form.db_ssl ? "true" : "false";
    }
    core::QuorvellaConfig config = core::QuorvellaConfig::build(values);

    // The schema first: config.yaml ends the first run, so it is written only
    // once the database is usable. What this call created is removed again
    // when a later step fails.
    std::optional<fs::path> created_db;
    std::optional<fs::path> written_config;
    const fs::path config_file = dir / "config.yaml";
    try {
        if (config.is_standalone()) {
            const fs::path file = config.sqlite_path();
            std::error_code ec;
            // Noted before the init call, which may fail after creating the file. A file that was
            // already there is not noted, so a failed setup leaves it in place.
            if (!fs::exists(file, ec)) created_db = file;
            init_sqlite_database(config);
        } else if (!check_postgresql_schema_exists(config)) {
            // Reached when the program tables are missing or the check failed; a database that has
            // them is taken as it stands, with no migrations run here.
            init_postgresql_database(config);
        }
        core::ConfigManager::save_yaml(config, config_file);
        written_config = config_file;
        // If writing the pointer fails, config.yaml is removed again, so the setup can be
        // repeated.
        if (!same_path(dir, default_dir)) core::ConfigManager::save_data_directory_pointer(dir);
    } catch (...) {
        std::error_code ec;
        if (created_db) remove_sqlite_files(*created_db);
        if (written_config) fs::remove(*written_config, ec);
        // Rethrows the original exception with its type intact, after the clean-up.
        throw;
    }

    // Done only after every step succeeded, so a failed setup leaves the process's configuration
    // path unchanged.
    core::ConfigManager::set_config_path(config_file);
    core::ConfigManager::forget_loaded();
    log()->info("Setup complete: configuration written to {}", config_file.string());
    return {std::move(config), config_file};
}

nlohmann::ordered_json completion_context() {
    // Reloads so that the page shows what was saved. API keys appear only as a yes or no, and the
    // database password is left out.
    const core::QuorvellaConfig& c = core::ConfigManager::load(/*reload=*/true);
    const bool postgresql = c.database_type == "postgresql";
    return {
        {"config",
         {{"database_type", c.database_type},
          {"data_directory", c.data_dir().string()},
          {"database_path", c.is_standalone() ? c.sqlite_path().string() : std::string()},
          {"db_host", c.db_host},
          {"db_port", c.db_port},
          {"db_name", c.db_name},
          {"db_user", c.db_user},
          {"db_ssl", c.db_ssl},
          {"ai_default_provider", c.ai_default_provider},
          {"check_for_updates", c.check_for_updates}}},
        {"data_dir", c.data_dir().string()},
        {"database_type", c.database_type},
        {"is_postgresql", postgresql},
        {"database_host", postgresql ? c.db_host : std::string("local")},
        {"google_configured", c.google_oauth_configured()},
        {"ai_configured", !c.openai_api_key.empty() || !c.anthropic_api_key.empty() || !c.google_ai_api_key.empty()},
    };
}

// ---- connection test ----

std::string connection_failure_message(const std::string& error_text) {
    // Lowercased once so that matching ignores letter case. The tests run from top to bottom and
    // the first hit wins: a text with both "could not connect" and "timeout" is reported as an
    // unreachable server.
    const std::string e = lower(error_text);
    auto has = [&e](const char* s) { return e.find(s) != std::string::npos; };
    if (has("could not connect") || has("connection refused"))
        return "Cannot reach server. Check host, port, and network connection (is Tailscale connected?).";
    if (has("password authentication failed")) return "Invalid username or password.";
    if (has("does not exist")) return "Database does not exist. Check database name or create the database first.";
    if (has("timeout")) return "Connection timed out. Server may be unreachable or firewall is blocking.";
    if (has("ssl")) return "SSL connection failed. Try toggling the 'Require SSL' option.";
    if (has("no pg_hba.conf entry")) return "Server rejected connection. Check PostgreSQL pg_hba.conf allows your IP.";
    // An unrecognized error keeps its own wording and letter case, cut to 200 bytes.
    return "Connection failed: " + error_text.substr(0, 200);
}

ConnectionTestResult test_postgresql_connection(const PgConnectionParams& p, int connect_timeout_seconds) {
    try {
        // Separate keywords: a password with '@', ':' or '/' connects as typed.
        const std::string port = std::to_string(p.port), timeout = std::to_string(connect_timeout_seconds);
        // keys and vals are parallel arrays, each ended by a null pointer as libpq requires; a new
        // keyword needs its value at the same position. "require" refuses a connection without
        // SSL, while "prefer" tries SSL first and falls back to plain.
        const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", "connect_timeout", nullptr};
        const char* vals[] = {p.host.c_str(),     port.c_str(),
                              p.dbname.c_str(),   p.user.c_str(),
                              p.password.c_str(), p.ssl ? "require" : "prefer",
                              timeout.c_str(),    nullptr};
        // The final 0 stops libpq from expanding a dbname that looks like a connection string. A
        // failed connection still returns an object that needs PQfinish, which the deleter calls;
        // null means memory ran out.
        std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, vals, 0), PQfinish);
        if (!conn) throw std::runtime_error("out of memory");
        auto failure = [&conn]() {
            // Copied because libpq owns the message; its trailing newline is then cut off.
            std::string text = PQerrorMessage(conn.get());
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            return ConnectionTestResult{false, connection_failure_message(text)};
        };
        if (PQstatus(conn.get()) != CONNECTION_OK) return failure();
        // Shows that the server answers queries, not just logins. A null result counts as a
        // failure too.
        std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), "SELECT 1"), PQclear);
        if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK) return failure();
        return {true, "Connection successful! Database is reachable."};
    } catch (const std::exception& e) {
        return {false, "Unexpected error: " + std::string(e.what()).substr(0, 200)};
    }
}

}  // namespace qv::services
