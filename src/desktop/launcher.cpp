/*
 * Small building blocks that take a desktop process from its first instruction to its end.
 * Environment changes and signal blocking belong before configuration loading and before other
 * threads exist; the log file comes next, so that say and say_error have a destination besides the
 * console. A server start then checks ports with a trial bind, launches, and polls over HTTP until
 * something answers. OneWayEvent carries a one-time fact between threads, and end_process is the
 * exit that does not wait for them.
 */
#include "desktop/launcher.hpp"

#include <httplib.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"

namespace qv::desktop {
namespace fs = std::filesystem;

// ---- process environment ----

void prepare_desktop_environment() {
    ::setenv("DATABASE_TYPE", "sqlite", 1);
    ::setenv("NETWORK_PORT", "51820", 1);
    // Changing the environment is not thread-safe against getenv in other threads, so this has to
    // run while the process has a single thread.
    for (const char* name : {"DB_HOST", "DB_PORT", "DB_NAME", "DB_USER", "DB_PASSWORD"}) ::unsetenv(name);
}

bool browser_wanted(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--no-browser") return false;
    return true;
}

void ensure_standard_streams() {
    // Ascending order matters: by the time `fd` is examined, every lower descriptor is open, so
    // open() returns exactly `fd` when it was closed.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() hands out the lowest free descriptor, which is `fd` here.
        int got = ::open("/dev/null", O_RDWR);
        // Covers an open() that landed elsewhere, for instance because another thread took the
        // slot; the spare descriptor is closed so it does not leak.
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
}

fs::path executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

void use_program_folder(const fs::path& executable) {
    // A variable that is set but empty counts as unset, and the search below goes on.
    if (const char* env = std::getenv("QUORVELLA_BASE_DIR"); env && *env) return;
    if (executable.empty()) return;
    const fs::path dir = executable.parent_path();
    // For /opt/q/prog this tries /opt/q/app/templates, then /opt/q/_internal/app/templates. The
    // base directory becomes the candidate itself, not its templates folder, and an unreadable
    // candidate is treated as one that does not match.
    for (const fs::path& candidate : {dir, dir / "_internal"}) {
        std::error_code ec;
        if (fs::is_directory(candidate / "app" / "templates", ec)) {
            core::set_app_base_dir(candidate);
            return;
        }
    }
}

// ---- log file ----

namespace {

// The level as the log file spells it: DEBUG, INFO, WARNING, ERROR, CRITICAL.
class LevelName : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
        case spdlog::level::trace:
        case spdlog::level::debug: name = "DEBUG"; break;
        case spdlog::level::info: name = "INFO"; break;
        case spdlog::level::warn: name = "WARNING"; break;
        case spdlog::level::err: name = "ERROR"; break;
        // Takes in critical and any level not listed above, so the name is never empty.
        default: name = "CRITICAL"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog copies a pattern formatter by cloning its custom flags, so the copy must be a
    // LevelName too.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

}  // namespace

fs::path default_log_file() { return core::get_default_data_dir() / "logs" / "quorvella.log"; }

void setup_log_file(const fs::path& file) {
    fs::create_directories(file.parent_path());
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), /*truncate=*/false);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be registered before set_pattern, which compiles the pattern and looks up
    // `*` at that moment.
    formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
    sink->set_formatter(std::move(formatter));
    // Every module's logger (and spdlog's default one) now writes to the file only.
    core::set_log_sinks({sink});
    core::set_log_level(spdlog::level::info);
    // Writes each record of the default logger at INFO or above through at once, so the last lines
    // survive an abrupt end.
    spdlog::default_logger()->flush_on(spdlog::level::info);
}

void say(const std::string& message) {
    std::cout << message << std::endl;
    spdlog::info("{}", message);
}

void say_error(const std::string& message) {
    std::cout << message << std::endl;
    spdlog::error("{}", message);
}

// ---- ports ----

bool is_port_available(int port) {
    // Port 0 would let the system pick any port and the bind would succeed, while 65536 would wrap
    // to 0 in the uint16_t cast below.
    if (port <= 0 || port > 65535) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Bound the way the server binds: a socket bound or listening there makes
    // the port busy, connections of an earlier run left in TIME_WAIT do not.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kBindAddress, &addr.sin_addr);
    // The answer holds only for this moment, since the trial socket is closed again; the server's
    // own bind has the final word.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
}

int find_available_port(int start_port, int max_attempts) {
    // With start 51820 and 10 attempts this tries 51820 to 51829. Zero or fewer attempts throw
    // without trying a port.
    for (int port = start_port; port < start_port + max_attempts; ++port)
        if (is_port_available(port)) return port;
    throw PortError("Could not find available port in range " + std::to_string(start_port) + "-" +
                    std::to_string(start_port + max_attempts));
}

// ---- readiness probe ----

ProbeEnv ProbeEnv::real() {
    ProbeEnv env;
    env.head = [](int port, const std::string& path) -> std::optional<int> {
        httplib::Client client(kBindAddress, port);
        client.set_connection_timeout(2, 0);
        client.set_read_timeout(2, 0);
        client.set_write_timeout(2, 0);
        if (auto res = client.Head(path.c_str())) return res->status;
        return std::nullopt;
    };
    env.now = [] { return std::chrono::steady_clock::now(); };
    env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return env;
}

bool wait_for_server_http(int port, double timeout, const ProbeEnv& env) {
    const auto start = env.now();
    const auto limit = std::chrono::duration<double>(timeout);
    // The time is checked between rounds only, so a round begun just before the limit still
    // finishes and may return true late. A timeout of zero or less returns false without a
    // request.
    while (env.now() - start < limit) {
        for (const char* path : {"/health", "/"}) {
            auto status = env.head(port, path);
            // A 503 from /health does not end the round; "/" is still asked.
            if (status && *status < 500) return true;
        }
        env.sleep(kProbeInterval);
    }
    return false;
}

// ---- threads ----

void OneWayEvent::set() {
    {
        // Changing the flag under the mutex keeps a waiter from missing it between its check and
        // its sleep.
        std::lock_guard lock(mu_);
        set_ = true;
    }
    cv_.notify_all();
}

bool OneWayEvent::is_set() const {
    std::lock_guard lock(mu_);
    return set_;
}

bool OneWayEvent::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The predicate ignores spurious wake-ups and returns at once when the event was set before
    // the wait began.
    return cv_.wait_for(lock, timeout, [this] { return set_; });
}

sigset_t block_quit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

void watch_quit_signals(std::function<void(int)> on_signal) {
    // sigwait needs these signals blocked, and the new thread inherits the mask from this one.
    sigset_t set = block_quit_signals();
    std::thread([set, on_signal = std::move(on_signal)] {
        // The first signal asks for an orderly quit; another one ends the process at once.
        for (bool first = true;; first = false) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            // Follows the shell's convention: SIGINT (2) ends with 130, SIGTERM (15) with 143. As
            // `on_signal` runs on this same thread, a second signal is taken only after it has
            // returned.
            if (!first) end_process(128 + sig);
            on_signal(sig);
        }
    }).detach();
}

void end_process(int code) {
    // _Exit runs no destructors or atexit handlers and need not flush stdio buffers, so whatever
    // is still buffered must be written out first.
    if (auto logger = spdlog::default_logger()) logger->flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace qv::desktop
