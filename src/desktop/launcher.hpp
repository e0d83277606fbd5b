#pragma once
// The pieces of the desktop entry that know nothing of the tray: the process
// environment of a standalone run, the log file, the choice of a free port,
// the readiness probe, the quit signals and the way the process ends.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::desktop {

// ---- process environment ----

// The desktop build always runs standalone: DATABASE_TYPE=sqlite and
// NETWORK_PORT=51820 replace any values, DB_HOST, DB_PORT, DB_NAME, DB_USER
// and DB_PASSWORD are removed. Runs before the configuration is loaded.
void prepare_desktop_environment();

// False when "--no-browser" is among the arguments (argv[0] excluded).
bool browser_wanted(const std::vector<std::string>& args);

// A windowed start may have no standard streams: closed descriptors 0, 1 and 2
// are pointed at the null device, so console output goes nowhere.
void ensure_standard_streams();

// This program's file (from /proc/self/exe); empty when unknown.
std::filesystem::path executable_path();

// A packaged build keeps its files (app/templates, app/static, migrations)
// beside the program or in its "_internal" folder; the first of these that
// holds them becomes the application base directory. Otherwise (and when
// QUORVELLA_BASE_DIR is set) the usual lookup stands.
void use_program_folder(const std::filesystem::path& executable);

// ---- log file ----

// logs/quorvella.log in the default data directory.
std::filesystem::path default_log_file();

// Sends the log of the whole process, INFO and above, to `file` (its folder is
// created), one line per record: "2024-05-01 10:00:00,123 - INFO - message".
void setup_log_file(const std::filesystem::path& file);

// Prints `message` on standard output and logs it at INFO (or ERROR).
void say(const std::string& message);
void say_error(const std::string& message);

// ---- ports ----

class PortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kBindAddress = "127.0.0.1";

// True when the server could take 127.0.0.1:port now: no other socket is
// bound to it (connections of an earlier run waiting in TIME_WAIT do not count).
bool is_port_available(int port);

// The first free port from start_port to start_port + max_attempts - 1;
// throws PortError "Could not find available port in range S-E" with
// E = start_port + max_attempts.
int find_available_port(int start_port, int max_attempts = 10);

// ---- readiness probe ----

// What the probe needs from the world; tests replace the clock and the requests.
struct ProbeEnv {
    // Status of HEAD http://127.0.0.1:port<path> (2-second time-out), nullopt when no answer came.
    std::function<std::optional<int>(int port, const std::string& path)> head;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;

    static ProbeEnv real();
};

inline constexpr std::chrono::milliseconds kProbeInterval{300};

// Asks HEAD /health, then HEAD /, in rounds 0.3 seconds apart until `timeout`
// seconds have passed; true at the first answer below 500 (404 and 405 count).
bool wait_for_server_http(int port, double timeout = 30, const ProbeEnv& env = ProbeEnv::real());

// ---- threads ----

// A flag that is set once and then stays set; threads can wait for it.
class OneWayEvent {
public:
    void set();
    bool is_set() const;
    // True when the event is set, waiting at most `timeout`.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts later; call first thing in main, before any thread exists.
sigset_t block_quit_signals();

// Starts a background thread that waits for SIGINT or SIGTERM (blocked with
// block_quit_signals) and calls `on_signal` with the signal's number; a second
// signal ends the process at once.
void watch_quit_signals(std::function<void(int)> on_signal);

// Flushes the log and standard streams and ends the process at once with
// `code`: threads still running (the embedded server, the probes) end with it
// without running destructors under their feet.
[[noreturn]] void end_process(int code);

}  // namespace qv::desktop
