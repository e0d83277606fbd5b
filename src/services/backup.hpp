#pragma once
// Backups of the standalone installation: ZIP archives holding a consistent
// copy of the SQLite database, the configuration with its secrets redacted,
// the uploaded pictures and logos, the kept copies of imported files, and a
// manifest. Lists, deletes and restores them, thins old ones by the retention
// rule, and runs the hourly scheduler that makes the automatic daily or weekly
// backups.
//
// Archive layout, entries in this order, all deflate-compressed:
//   quorvella.db        online-backup copy of the database
//   config.yaml         the data directory's config.yaml, secrets redacted
//   uploads/<path>      every file below the uploads folder
//   imports/<name>      every kept copy of an imported file
//   manifest.json       always, last
// Archives are named "<%Y-%m-%d_%H%M%S>_<type>[_<n>].zip" from the local time
// at the start of the backup; the suffix keeps two backups of one second apart.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include "core/errors.hpp"

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/scheduler.hpp"
#include "db/session.hpp"

namespace qv::services {

using core::format_local;
using core::iso_format;
using core::LocalTime;
using core::to_local;

class BackupError : public core::Error {
public:
    explicit BackupError(const std::string& message, core::ErrorKind kind = core::ErrorKind::internal)
        : core::Error(kind, message) {}
};
// The named backup file is not in the backup directory (404).
class BackupNotFoundError : public BackupError {
public:
    explicit BackupNotFoundError(const std::string& message) : BackupError(message, core::ErrorKind::not_found) {}
};
// Backup settings that are out of range; nothing was changed (400).
class BackupSettingsError : public BackupError {
public:
    explicit BackupSettingsError(const std::string& message) : BackupError(message, core::ErrorKind::invalid) {}
};

struct BackupManifest {
    std::string backup_type = "unknown";
    std::string created_at;  // ISO 8601 local time, as written
    std::string version = "1.0";
    std::string database_type = "sqlite";
    std::vector<std::string> files_included;
    std::string notes;

    nlohmann::ordered_json to_json() const;
    // From a stored manifest: `created_at` is required (BackupError), the
    // other keys fall back to the defaults above.
    static BackupManifest from_json(const nlohmann::ordered_json& j);
};

struct BackupInfo {
    std::string filename;
    std::filesystem::path path;
    std::uintmax_t size_bytes = 0;
    LocalTime created_at{};
    std::string backup_type;
    std::optional<BackupManifest> manifest;

    std::string size_display() const;
    // filename, path, size_bytes, size_display, created_at (ISO), backup_type.
    nlohmann::ordered_json to_dict() const;
};

// 1023 B, 1.0 KB, 1024.0 KB, 1.0 MB, 2.5 GB.
std::string format_size(std::uintmax_t bytes);

// The config.yaml text with every secret-looking key's value replaced by
// "[REDACTED]" (or null when it was empty), nested mappings walked, and the
// keys of every mapping sorted. Throws BackupError on YAML that is not a mapping.
std::string redact_config_yaml(const std::string& yaml_text);

// A plain file name of the backup directory: no "/", "\", ".." or drive prefix.
bool is_safe_backup_filename(std::string_view name);

// Where an archive entry name may land below a folder: drive letters, leading
// separators, "." and ".." parts dropped, "\" read as a separator. Empty when
// nothing is left.
std::string safe_relative_path(std::string_view entry_name);

// Parses "%Y-%m-%d_%H%M%S"; nullopt when the text is no such time.
std::optional<LocalTime> parse_backup_time(std::string_view text);

class BackupService {
public:
    using Clock = std::function<LocalTime()>;
    static constexpr const char* kJobName = "backup";

    // Reads its settings from the configuration at every use, so later
    // changes are seen at once. The hourly check is a job of `scheduler`
    // (local time comes from its clock); backups started from a page run on
    // `executor`.
    // `engine` names the program's own database engine, whose idle
    // connections a restore closes (default: the process engine).
    using EngineSource = std::function<std::shared_ptr<db::Engine>()>;
    BackupService(std::shared_ptr<core::ConfigStore> config, core::Scheduler& scheduler, core::Executor& executor,
                  EngineSource engine = {});
    ~BackupService();
    BackupService(const BackupService&) = delete;
    BackupService& operator=(const BackupService&) = delete;

    // Test seams: the local clock (default: the scheduler's clock in local
    // time), the uploads folder (default: the data directory's uploads), the
    // time between the scheduler's checks (one hour) and how long the create
    // route waits before leaving a large backup to finish in the background.
    void set_clock(Clock clock);
    void set_uploads_dir(std::filesystem::path dir);
    void set_check_interval(std::chrono::milliseconds interval);
    void set_request_wait(std::chrono::milliseconds wait);
    std::chrono::milliseconds request_wait() const;

    std::filesystem::path backup_dir() const;
    std::filesystem::path uploads_dir() const;
    LocalTime now() const;

    void ensure_backup_dir() const;
    // Writes a new archive (owner-only); creations and restores run one at a
    // time. Refused (BackupError) when the database cannot be included:
    // PostgreSQL mode, or no readable SQLite file. A failed creation leaves no
    // archive behind.
    BackupInfo create_backup(const std::string& backup_type = "manual", const std::string& notes = "");
    // The same on the executor; with `then_apply_retention` the retention
    // rule runs after a successful creation.
    std::shared_future<BackupInfo> create_backup_async(const std::string& backup_type = "manual",
                                                       const std::string& notes = "",
                                                       bool then_apply_retention = false);
    // Newest first; files with equal times keep the directory's order. Only
    // regular files count (a symbolic link in the folder is no backup).
    std::vector<BackupInfo> list_backups() const;
    bool delete_backup(const std::string& filename);
    // The archive a file name stands for: a regular file (not a link) of the
    // backup directory whose name ends in ".zip"; nothing otherwise.
    std::optional<std::filesystem::path> archive_path(const std::string& filename) const;
    // Checks the archive's database (intact, this program's tables, a schema
    // no newer than this program's), then copies it into the live one with
    // SQLite's online backup (the old one is kept as
    // "<database>.pre-restore"), then the uploads and imported files. BackupNotFoundError when
    // the file is missing, BackupError else (nothing changed then).
    bool restore_backup(const std::string& filename, bool restore_uploads = true);
    // Returns the number of backups deleted.
    int apply_retention_policy();
    nlohmann::ordered_json get_backup_stats() const;
    // Whether the scheduler would make an automatic backup now.
    bool _should_run_backup() const;

    // Checks frequency ("daily", "weekly", "manual") and retention (≥ 1 day),
    // then stores the three settings, writes config.yaml and restarts the
    // scheduler when enabled and not manual. BackupSettingsError changes nothing.
    void update_settings(bool enabled, const std::string& frequency, long long retention_days);

    // The hourly due check as the scheduler's job "backup"; its first check
    // comes at once. Starting twice keeps one job; a run never overlaps another.
    void start_scheduler();
    void stop_scheduler();
    bool scheduler_running() const;
    // One check of the due rule, and the automatic backup when due (the
    // scheduled job's body); errors are printed, never thrown.
    void run_scheduled_check();

private:
    struct Settings {
        std::string database_type;
        bool enabled;
        std::string frequency;
        int retention_days;
        std::filesystem::path data_dir, backup_dir, database_file;
    };
    Settings settings() const;
    // Archive prefix and folder of the user's files a backup takes along:
    // "uploads/" (pictures, logos) and "imports/" (kept copies of imported files).
    std::vector<std::pair<std::string, std::filesystem::path>> kept_folders(const Settings& s) const;
    BackupInfo create_locked(const std::string& backup_type, const std::string& notes);

    std::shared_ptr<core::ConfigStore> config_;
    core::Scheduler& scheduler_;
    EngineSource engine_;
    mutable std::mutex seams_mu_;  // guards the test seams below
    Clock clock_;
    std::optional<std::filesystem::path> uploads_dir_;
    std::chrono::milliseconds check_interval_{std::chrono::hours(1)};
    std::chrono::milliseconds request_wait_{std::chrono::seconds(5)};

    std::mutex create_mu_;    // one creation or restore at a time
    std::mutex settings_mu_;  // one settings change (save and scheduler restart) at a time

    core::TaskGroup tasks_;  // last: waits for the backups still running first
};

// The backup service of the process's application context.
BackupService& get_backup_service();

}  // namespace qv::services
