#pragma once
// One desktop program per user: the first start holds a lock file in the data
// directory and writes its port into it; a later start finds the lock taken,
// reads the port and sends the user to the running program instead of
// starting a second server on the same database.
#include <filesystem>
#include <memory>
#include <optional>

namespace qv::desktop {

class InstanceLock {
public:
    // quorvella.lock in `dir`.
    static std::filesystem::path file_in(const std::filesystem::path& dir);
    // Takes the lock (creating `dir`); nullptr when another process holds it.
    // Other failures throw std::filesystem::filesystem_error.
    static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& dir);
    // The port the holder recorded, if any.
    static std::optional<int> recorded_port(const std::filesystem::path& dir);

    ~InstanceLock();  // releases the lock
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Writes the port the server uses into the lock file.
    void record_port(int port);

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace qv::desktop
