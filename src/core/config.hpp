#pragma once
// The process configuration: one QuorvellaConfig per process, built from
// explicit values, the environment, config.yaml (through the environment) and
// a .env file, and written back to config.yaml by ConfigManager::save_yaml.
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace YAML { class Node; }

namespace qv::core {

// A value that cannot be converted to its field's type; the message names the field.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct QuorvellaConfig {
    // Database
    std::string database_type = "sqlite";
    std::optional<std::string> database_path;
    std::string db_host = "localhost";
    int db_port = 5432;
    std::string db_name = "quorvella";
    std::string db_user = "quorvella";
    std::string db_password;
    bool db_ssl = false;
    // Secrets and application
    std::string secret_key = "set-own-value-before-go";
    std::string encryption_key;
    bool debug = false;
    std::optional<std::string> data_directory;
    // Network
    std::string network_mode = "localhost";
    std::string network_host = "localhost";
    int network_port = 8000;
    // Google OAuth client
    std::string google_client_id;
    std::string google_client_secret;
    std::string google_redirect_uri;
    // AI
    std::string ai_default_provider = "anthropic";
    int ai_max_context_tokens = 4000;
    bool ai_streaming_enabled = true;
    std::string openai_api_key;
    std::string anthropic_api_key;
    std::string google_ai_api_key;
    std::string brave_api_key;
    std::string youtube_api_key;
    // Backups
    bool backup_enabled = true;
    std::string backup_frequency = "daily";
    int backup_retention_days = 30;
    std::optional<std::string> backup_directory;
    // Start-up, updates, look
    bool start_with_system = false;
    bool check_for_updates = true;
    std::string theme = "system";

    // Builds a configuration; each field comes from, in falling rank:
    // `explicit_values` (keyed by field name), the process environment (names
    // matched without regard to case), `.env` in the working directory, the
    // defaults above. Names that are no field are ignored. Throws ConfigError.
    static QuorvellaConfig build(const std::map<std::string, std::string>& explicit_values = {});

    // The 33 field names, in declaration order.
    static const std::vector<std::string>& field_names();

    std::filesystem::path data_dir() const;      // data_directory, else the default data directory
    std::filesystem::path sqlite_path() const;   // database_path, else data_dir()/quorvella.db
    std::filesystem::path backup_dir() const;    // backup_directory, else data_dir()/backups
    std::string database_url() const;
    bool is_standalone() const { return database_type == "sqlite"; }
    bool google_oauth_configured() const { return !google_client_id.empty() && !google_client_secret.empty(); }
    bool encryption_configured() const { return !encryption_key.empty(); }
};

using Settings = QuorvellaConfig;

// Flattened config.yaml: environment name -> value as text; nullopt is a YAML null.
using FlatConfig = std::map<std::string, std::optional<std::string>>;

// Process-wide configuration state; no instances.
class ConfigManager {
public:
    ConfigManager() = delete;

    // config.yaml in the working directory, the default data directory or ~/.quorvella.
    // A config.yaml in the default data directory that holds nothing but
    // `data_directory` points to the config.yaml in that directory.
    static std::optional<std::filesystem::path> find_config_file();
    // Writes that pointer into the default data directory (the setup wizard,
    // for a data directory elsewhere).
    static void save_data_directory_pointer(const std::filesystem::path& data_dir);
    // The directory a pointer file names, or nullopt when `file` is no pointer.
    static std::optional<std::filesystem::path> data_directory_pointer_target(const std::filesystem::path& file);
    // Reads and flattens a config.yaml; any failure prints a warning and gives an empty mapping.
    static FlatConfig load_yaml_config(const std::filesystem::path& path);
    static FlatConfig _flatten_config(const YAML::Node& data, const std::string& prefix = "");

    // Returns the loaded object, or (first time, after forget_loaded, or with
    // `reload`) loads config.yaml into the environment and builds a new one.
    // Returned references stay valid for the whole process.
    static QuorvellaConfig& load(bool reload = false);
    // Writes config.yaml atomically with owner-only permissions; returns the path written.
    static std::filesystem::path save_yaml(const QuorvellaConfig& config,
                                           std::optional<std::filesystem::path> path = {});
    // Creates data_dir and its backups, uploads and logs folders; returns data_dir.
    static std::filesystem::path ensure_data_directory(const QuorvellaConfig& config);

    // The config.yaml path remembered from the last load (or set by the setup wizard).
    static std::optional<std::filesystem::path> config_path();
    static void set_config_path(std::optional<std::filesystem::path> path);
    // Drops the loaded object, so the next load builds a new one.
    static void forget_loaded();

private:
    struct Located {
        std::filesystem::path file;
        std::optional<std::filesystem::path> data_dir;  // set when found through a pointer
    };
    static std::optional<Located> locate_config();
};

// The one process-wide configuration object (the first load's), at a stable address.
QuorvellaConfig& get_settings();
// Replaces the contents of get_settings()'s object in place (serialised with save_yaml).
void replace_settings(const QuorvellaConfig& config);

// Documents/Quorvella under the home folder (USERPROFILE on Windows); creates nothing.
std::filesystem::path get_default_data_dir();
// 32 random bytes, URL-safe Base64 without padding (43 characters).
std::string generate_secret_key();
// A Fernet key: 32 random bytes, URL-safe Base64 with padding (44 characters).
std::string generate_encryption_key();

}  // namespace qv::core
