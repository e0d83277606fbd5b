#pragma once
// The process configuration: one QuorvellaConfig per process, built from
// explicit values, the environment, config.yaml (through the environment) and
// a .env file, and written back to config.yaml by ConfigManager::save_yaml.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace YAML {
class Node;
}

namespace qv::core {

// The data directory's folder of the kept copies of imported files.
inline constexpr const char* kImportsFolder = "imports";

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
    // A host name under which contacts reach the public update form (through
    // a tunnel or reverse proxy to this port); empty: none. Requests under it
    // reach only the public form and /static.
    std::string network_public_host;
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
    // Base addresses of the outside services (scheme and host, no trailing
    // slash); tests point them at local fakes. Written to config.yaml only
    // when they differ from these defaults.
    std::string google_api_base_url = "https://www.googleapis.com";
    std::string anthropic_base_url = "https://api.anthropic.com";
    std::string openai_base_url = "https://api.openai.com";
    std::string gemini_base_url = "https://generativelanguage.googleapis.com";
    std::string brave_search_base_url = "https://api.search.brave.com";
    std::string listen_notes_base_url = "https://listen-api.listennotes.com";
    std::string release_api_base_url = "https://api.github.com";
    std::string release_document_url = "https://quorvella.app/updates/latest.json";

    // Builds a configuration; each field comes from, in falling rank:
    // `explicit_values` (keyed by field name), the process environment (names
    // matched without regard to case), `file_values` (a flattened config.yaml,
    // keyed by environment name), `.env` in the working directory, the
    // defaults above. Names that are no field are ignored. Throws ConfigError
    // (also for a port outside 1-65535).
    static QuorvellaConfig build(const std::map<std::string, std::string>& explicit_values = {},
                                 const std::map<std::string, std::optional<std::string>>& file_values = {});

    // The field names, in declaration order.
    static const std::vector<std::string>& field_names();

    std::filesystem::path data_dir() const;     // data_directory, else the default data directory
    std::filesystem::path sqlite_path() const;  // database_path, else data_dir()/quorvella.db
    std::filesystem::path backup_dir() const;   // backup_directory, else data_dir()/backups
    std::filesystem::path uploads_dir() const;  // data_dir()/uploads: pictures, logos, every file the program keeps
    std::filesystem::path imports_dir() const;  // data_dir()/imports: the kept copies of imported files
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
    // `reload`) reads config.yaml and builds a new one. The file's values rank
    // below the environment and above .env; they are never copied into the
    // process environment (nothing reads them there: the server runs inside
    // this process). Returned references stay valid for the whole process.
    static const QuorvellaConfig& load(bool reload = false);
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

// A configuration as it stood at one moment. Snapshots are never changed:
// a change publishes a new one, so a reader holding a snapshot never sees a
// half-written object.
using ConfigSnapshot = std::shared_ptr<const QuorvellaConfig>;

// The configuration of one running application: readers take snapshots,
// writers copy, change, write config.yaml and publish under one lock, so two
// settings saves at the same moment both land.
//
//   auto cfg = store.get();                      // read: a snapshot
//   store.update([](QuorvellaConfig& c) {        // save: copy, change, write, swap
//       c.check_for_updates = false;
//   });
class ConfigStore {
public:
    // `file` is where update() writes; without it ConfigManager::save_yaml's
    // own choice (the remembered config path, else the default data directory).
    explicit ConfigStore(QuorvellaConfig initial, std::optional<std::filesystem::path> file = std::nullopt);

    ConfigSnapshot get() const;
    // Copies the current snapshot, applies `change`, writes config.yaml
    // atomically and publishes the result. When writing fails nothing is
    // published and the error reaches the caller.
    ConfigSnapshot update(const std::function<void(QuorvellaConfig&)>& change);
    // The same without writing the file (values that are not saved, tests).
    ConfigSnapshot adjust(const std::function<void(QuorvellaConfig&)>& change);
    // Publishes `config` as it is, and from now on saves to `file` (the setup
    // wizard after it wrote a new config.yaml).
    void replace(QuorvellaConfig config, std::optional<std::filesystem::path> file);
    std::optional<std::filesystem::path> file() const;

    // The store of the process: the one installed by the program's entry
    // point, else one over the first ConfigManager::load().
    static std::shared_ptr<ConfigStore> process();
    static void set_process(std::shared_ptr<ConfigStore> store);

private:
    ConfigSnapshot publish(QuorvellaConfig next);

    std::mutex write_mu_;         // one change at a time: copy, change, write, swap
    mutable std::mutex read_mu_;  // guards the two members below (held only to copy them)
    ConfigSnapshot current_;
    std::optional<std::filesystem::path> file_;
};

// The current snapshot of the process store (a thin shim for callers that
// have no application context). The reference stays valid for the whole
// process; it shows the configuration as it was at the call.
const QuorvellaConfig& get_settings();
// Publishes `config` as the process store's configuration (not written).
void replace_settings(const QuorvellaConfig& config);

// Documents/Quorvella under the home folder (USERPROFILE on Windows); creates nothing.
std::filesystem::path get_default_data_dir();
// 32 random bytes, URL-safe Base64 without padding (43 characters).
std::string generate_secret_key();
// A Fernet key: 32 random bytes, URL-safe Base64 with padding (44 characters).
std::string generate_encryption_key();

}  // namespace qv::core
