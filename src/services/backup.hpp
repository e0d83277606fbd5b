#pragma once
// Backups of the standalone installation: ZIP archives holding a consistent
// copy of the SQLite database, the configuration with its secrets redacted,
// the uploaded pictures and logos, and a manifest. Lists, deletes and
// restores them, thins old ones by the retention rule, and runs the hourly
// scheduler that makes the automatic daily or weekly backups.
//
// Archive layout, entries in this order, all deflate-compressed:
//   quorvella.db        online-backup copy of the database
//   config.yaml         the data directory's config.yaml, secrets redacted
//   uploads/<path>      every file below the uploads folder
//   manifest.json       always, last
// Archives are named "<%Y-%m-%d_%H%M%S>_<type>[_<n>].zip" from the local time
// at the start of the backup; the suffix keeps two backups of one second apart.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::core {
struct QuorvellaConfig;
}

namespace qv::services {

// Local wall-clock time without a zone, to the microsecond.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;
LocalTime local_now();
LocalTime to_local(std::chrono::system_clock::time_point t);
// "YYYY-MM-DDTHH:MM:SS", with ".ffffff" when the microseconds are not zero.
std::string iso_format(LocalTime t);
// strftime over the local fields of `t` (e.g. "%Y-%m-%d_%H%M%S", "%Y-%W").
std::string format_local(LocalTime t, const char* fmt);

class BackupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The named backup file is not in the backup directory.
class BackupNotFoundError : public BackupError {
public:
    using BackupError::BackupError;
};
// Backup settings that are out of range; nothing was changed.
class BackupSettingsError : public BackupError {
public:
    using BackupError::BackupError;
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

    // Reads its settings from `config` on every use (shared with the rest of
    // the program, so later changes are seen at once).
    explicit BackupService(core::QuorvellaConfig& config);
    ~BackupService();
    BackupService(const BackupService&) = delete;
    BackupService& operator=(const BackupService&) = delete;

    // Test seams: the local clock, the uploads folder (the program's static
    // uploads folder by default), the scheduler's wait between checks (one
    // hour) and how long the create route waits before leaving a large backup
    // to finish in the background.
    void set_clock(Clock clock);
    void set_uploads_dir(std::filesystem::path dir);
    void set_check_interval(std::chrono::milliseconds interval);
    void set_request_wait(std::chrono::milliseconds wait);
    std::chrono::milliseconds request_wait() const;

    std::filesystem::path backup_dir() const;
    std::filesystem::path uploads_dir() const;
    LocalTime now() const;

    void ensure_backup_dir() const;
    // Writes a new archive; creations and restores run one at a time. Refused
    // (BackupError) when the database cannot be included: PostgreSQL mode, or
    // no readable SQLite file. A failed creation leaves no archive behind.
    BackupInfo create_backup(const std::string& backup_type = "manual", const std::string& notes = "");
    // The same on a thread of its own; with `then_apply_retention` the
    // retention rule runs after a successful creation.
    std::shared_future<BackupInfo> create_backup_async(const std::string& backup_type = "manual",
                                                       const std::string& notes = "",
                                                       bool then_apply_retention = false);
    // Newest first; files with equal times keep the directory's order.
    std::vector<BackupInfo> list_backups() const;
    bool delete_backup(const std::string& filename);
    // Copies the archive's database into the live one with SQLite's online
    // backup (the old one is kept as "<database>.pre-restore"), then the
    // uploads. BackupNotFoundError when the file is missing, BackupError else.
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

    void start_scheduler();
    void stop_scheduler();
    bool scheduler_running() const;
    // Loops still running (a stopped one ends at its next wake-up) and checks
    // made so far, for tests.
    int scheduler_loops() const;
    long long scheduler_checks() const;

private:
    struct Settings {
        std::string database_type;
        bool enabled;
        std::string frequency;
        int retention_days;
        std::filesystem::path data_dir, backup_dir, database_file;
    };
    Settings settings() const;
    BackupInfo create_locked(const std::string& backup_type, const std::string& notes);
    void scheduler_loop(std::uint64_t generation);
    bool is_current(std::uint64_t generation) const;
    void track_thread(std::function<void()> body);
    void reap_threads();

    core::QuorvellaConfig& config_;
    mutable std::mutex settings_mu_;  // guards the reads and writes of config_ made here
    Clock clock_;
    std::filesystem::path uploads_dir_;
    std::chrono::milliseconds check_interval_{std::chrono::hours(1)};
    std::chrono::milliseconds request_wait_{std::chrono::seconds(5)};

    std::mutex create_mu_;         // one creation or restore at a time
    std::mutex scheduled_run_mu_;  // one due-check-and-backup at a time

    mutable std::mutex sched_mu_;
    std::condition_variable sched_cv_;
    bool running_ = false;
    std::uint64_t generation_ = 0;
    std::atomic<int> loops_{0};
    std::atomic<long long> checks_{0};

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex threads_mu_;
    std::list<Worker> threads_;
};

// The process-wide service over core::get_settings(), created on first use
// and kept until the process ends.
BackupService& get_backup_service();

}  // namespace qv::services
