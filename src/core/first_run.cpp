/*
 * Judges from the environment and the files on disk whether this installation was set up before,
 * and words the start-up banner for the database in use.
 */
#include "core/first_run.hpp"

#include <cstdlib>
#include <filesystem>

#include "core/config.hpp"

namespace qv::core {

bool is_first_run() {
    const char* type = std::getenv("DATABASE_TYPE");
    if (type && std::string(type) == "postgresql") return false;
    const char* host = std::getenv("DB_HOST");
    if (host && *host && std::string(host) != "localhost" && std::string(host) != "127.0.0.1") return false;
    // With an error_code, exists() answers false on a failed lookup instead of throwing, so such a
    // path counts as absent.
    std::error_code ec;
    if (std::filesystem::exists(".env", ec)) return false;
    if (ConfigManager::find_config_file()) return false;
    if (std::filesystem::exists(get_default_data_dir() / "quorvella.db", ec)) return false;
    return true;
}

std::string get_startup_message(const QuorvellaConfig& config) {
    if (config.is_standalone()) {
        return "Running in standalone mode (SQLite)\n  Data directory: " + config.data_dir().string() +
               "\n  Database: " + config.sqlite_path().string();
    }
    return "Running in server mode (PostgreSQL)\n  Database: " + config.db_host + ":" + std::to_string(config.db_port) +
           "/" + config.db_name;
}

}  // namespace qv::core
