/*
 * Keeps one holder per directory by an exclusive flock on a lock file, which also carries the
 * holder's port as text. acquire returns the lock object, or null when the lock is already held,
 * and throws on other failures. The holder can then call record_port, and recorded_port reads the
 * number back without taking the lock.
 */
#include "desktop/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>

namespace qv::desktop {
namespace fs = std::filesystem;

fs::path InstanceLock::file_in(const fs::path& dir) { return dir / "quorvella.lock"; }

std::unique_ptr<InstanceLock> InstanceLock::acquire(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path file = file_in(dir);
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor, which could hold
    // the lock beyond this process.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw fs::filesystem_error("cannot open lock file", file, std::error_code(errno, std::generic_category()));
    // flock locks belong to the open file: they end with the process, however it ends.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return nullptr;
        throw fs::filesystem_error("cannot lock", file, std::error_code(err, std::generic_category()));
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

std::optional<int> InstanceLock::recorded_port(const fs::path& dir) {
    std::ifstream in(file_in(dir));
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole line must be a number from 1 to 65535, so 8080x yields nullopt.
    if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) return std::nullopt;
    return port;
}

InstanceLock::~InstanceLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

void InstanceLock::record_port(int port) {
    const std::string text = std::to_string(port) + "\n";
    // Until the write lands the file is empty, and recorded_port finds no port.
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        throw std::system_error(errno, std::generic_category(), "cannot record the port");
}

}  // namespace qv::desktop
