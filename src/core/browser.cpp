/*
 * Vets an address, starts the system's opener on it as a separate process and leaves a detached
 * thread to collect the exit status. The check runs before anything is spawned, so a refused
 * address costs only a log line. A true result means the opener was started, not that a page
 * appeared.
 */
#include "core/browser.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace qv::core {

namespace {

// After "http://localhost" or "http://127.0.0.1": nothing, ":port" and/or a path.
bool local_rest_ok(std::string_view rest) {
    if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
        if (digits == 0 || digits > 5) return false;
        rest.remove_prefix(digits);
    }
    // The text after the host must end it. A rest such as ".example" or "@host" would make the
    // address name another machine, so it is refused.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

bool is_openable_url(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    if (url.rfind("https://", 0) == 0) return url.size() > 8 && url[8] != '/';
    for (std::string_view local : {"http://localhost", "http://127.0.0.1"})
        if (url.rfind(local, 0) == 0) return local_rest_ok(url.substr(local.size()));
    return false;
}

bool open_url(const std::string& url) {
    if (!is_openable_url(url)) {
        spdlog::warn("Refused to open address in the browser: {}", url);
        return false;
    }
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The browser must neither inherit our blocked quit signals nor go down
    // with a Ctrl-C typed at our terminal.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    // The mask, default signals and process group set above take effect only when their flags are
    // named here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::string program = opener, arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, which is why rc and not errno goes to
    // strerror.
    int rc = posix_spawnp(&pid, opener, &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        spdlog::warn("Could not start {} for {}: {}", opener, url, std::strerror(rc));
        return false;
    }
    // Reaped on a thread of its own: some openers stay until the browser closes.
    std::thread([pid] {
        int status = 0;
        // Retries only when a signal interrupted the wait; any other error ends the thread.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return true;
}

}  // namespace qv::core
