#pragma once
// First-run set-up: the wizard's configuring step (folders, fresh secrets,
// the database schema, config.yaml), the schema creation for both databases
// and the PostgreSQL connection test.
#include <nlohmann/json.hpp>
#include "core/errors.hpp"

#include <stdexcept>
#include <string>

#include "core/config.hpp"
#include "db/session.hpp"

namespace qv::services {

// The wizard's form, after defaults; texts already trimmed where the form says so.
struct SetupForm {
    std::string data_directory;  // blank: the default data directory
    std::string database_type = "sqlite";
    std::string hosting_type = "local";
    std::string db_host = "localhost";
    int db_port = 5432;
    std::string db_name = "quorvella";
    std::string db_user = "quorvella";
    std::string db_password;
    bool db_ssl = false;
    std::string google_client_id;
    std::string google_client_secret;
    std::string ai_provider;  // empty: "anthropic"
    std::string openai_key;
    std::string anthropic_key;
    std::string google_ai_key;
    std::string brave_key;
};

// The desktop program always runs standalone: then the wizard offers no
// PostgreSQL choice and configures SQLite whatever the form says.
void set_setup_standalone_only(bool standalone_only);
bool setup_standalone_only();

// Configuring when the installation is not on its first run (any more).
class AlreadyConfigured : public core::Conflict {
public:
    AlreadyConfigured() : core::Conflict("Quorvella is already set up") {}
};

// A TCP port: 1 to 65535.
bool is_valid_port(long long port);

struct SetupResult {
    core::QuorvellaConfig config;
    std::filesystem::path config_file;  // the config.yaml written
};

// Configures a first run: creates the data directory and its folders
// (owner-only), builds a configuration with fresh secrets, creates the
// schema and only then writes config.yaml (plus, for a data directory other
// than the default, a pointer to it in the default one). The written file
// becomes the remembered config path. The caller hands the result to its
// application context (AppContext::apply_new_configuration). Throws
// AlreadyConfigured, core::Invalid for a port outside 1-65535, or the error
// of the failing step (a database file this call created is removed again,
// so the wizard can be run again).
SetupResult configure(const SetupForm& form);

// What the completion page shows, from the configuration loaded afresh.
nlohmann::ordered_json completion_context();

// Schema creation for a configuration.
void init_sqlite_database(const core::QuorvellaConfig& config);
// Runs the pending migrations; throws std::runtime_error
// "Database initialization failed: <cause>".
void init_postgresql_database(const core::QuorvellaConfig& config);
// True when the tables persons, organizations and tags all exist; false on any error.
bool check_postgresql_schema_exists(const core::QuorvellaConfig& config);
// The sign of this program's database: the tables persons, organizations
// and tags all exist.
bool has_program_tables(db::Session& db);

struct PgConnectionParams {
    std::string host;
    int port = 5432;
    std::string dbname;
    std::string user;
    std::string password;
    bool ssl = false;
};

struct ConnectionTestResult {
    bool success = false;
    std::string message;
};

// Connects and runs SELECT 1; never throws. The message of a failure comes
// from connection_failure_message.
ConnectionTestResult test_postgresql_connection(const PgConnectionParams& params, int connect_timeout_seconds = 10);
// The user's message for a driver's connection error text.
std::string connection_failure_message(const std::string& error_text);

}  // namespace qv::services
