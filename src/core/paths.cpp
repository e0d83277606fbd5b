/*
 * Locates the program's base directory and creates the private files and folders that hold the
 * user's data. The base directory is worked out once, on first request, and then kept in a
 * mutex-guarded variable that set_app_base_dir can overwrite at any time. The writing side uses
 * POSIX calls directly, because it needs control over modes, syncing and the atomic rename, and it
 * turns errno into filesystem_error. The two small noexcept helpers at the end report failure as
 * false instead.
 */
#include "core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "build_info.hpp"

namespace qv::core {

namespace {
std::mutex mu;
// Empty means not decided yet. Once filled by detect(), a later change to the environment variable
// has no effect in this process.
std::filesystem::path chosen;

std::filesystem::path detect() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("QUORVELLA_BASE_DIR"); env && *env) return env;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // A program at /usr/local/bin/x gives /usr/local/share/quorvella. The folder is accepted
        // only if it holds app/templates, so a run from a build tree falls through to the source
        // directory.
        auto share = exe.parent_path().parent_path() / "share" / "quorvella";
        if (std::filesystem::is_directory(share / "app" / "templates", ec)) return share;
    }
    return QV_SOURCE_DIR;
}
}  // namespace

std::filesystem::path app_base_dir() {
    // Detection runs under the lock, so concurrent first callers agree on one result.
    std::lock_guard lock(mu);
    if (chosen.empty()) chosen = detect();
    return chosen;
}

void set_app_base_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(mu);
    // Made absolute now, so a later change of working directory does not move it.
    chosen = std::filesystem::absolute(dir);
}

namespace fs = std::filesystem;

namespace {
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}
}  // namespace

void write_private_file(const fs::path& target, std::string_view text) {
    // A bare file name has no parent path, so its temporary file goes into the current directory.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // For /d/a.json the template is /d/.a.json.XXXXXX. It must be in the target's folder because
    // rename cannot cross file systems, and mkstemp overwrites the six X's in place.
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw_errno("cannot create temporary file", dir, errno);
    auto fail = [&](const char* what) {
        // Saved first, since close and unlink may change errno before it is reported.
        int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmpl.c_str());
        throw_errno(what, target, err);
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) fail("cannot set permissions");
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write");
        // write may accept only part: if 4096 of 10000 bytes went out, the next call starts at
        // byte 4096.
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so a crash cannot leave the target's name on a file whose contents
    // never reached the disk.
    if (::fsync(fd) != 0) fail("cannot sync");
    int rc = ::close(fd);
    // The descriptor is given up even when close reports an error, so fail() must not close it
    // again.
    fd = -1;
    if (rc != 0) fail("cannot write");
    if (::rename(tmpl.c_str(), target.c_str()) != 0) fail("cannot replace");
    // Syncing the folder makes the rename itself durable. This is best effort: the new file is
    // already in place, so a failure here is not reported.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void create_private_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    // A path ending in a slash has no filename: "/data/qv/" becomes "/data/qv", so that its parent
    // is "/data" and not the folder itself.
    const fs::path target = dir.has_filename() ? dir : dir.parent_path();
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    if (::mkdir(target.c_str(), S_IRWXU) != 0) {
        const int err = errno;
        // Another process may have made the folder since the check above, which is fine. A plain
        // file of that name still raises the error.
        if (err == EEXIST && fs::is_directory(target, ec)) return;
        throw fs::filesystem_error("cannot create directory", target, std::error_code(err, std::generic_category()));
    }
    ::chmod(target.c_str(), S_IRWXU);  // whatever the umask left
}

void create_data_folders(const std::filesystem::path& data_dir) {
    // The data directory goes first so that mkdir creates it with mode 0700, not
    // create_directories as a missing parent of a subfolder.
    create_private_directory(data_dir);
    for (const char* sub : {"backups", "uploads", "logs"}) create_private_directory(data_dir / sub);
}

bool make_owner_only(const std::filesystem::path& file) noexcept {
    return ::chmod(file.c_str(), S_IRUSR | S_IWUSR) == 0;
}

bool is_plain_file(const std::filesystem::path& file) noexcept {
    std::error_code ec;
    // symlink_status looks at the link itself and not its target. A missing file or a failed
    // lookup has another type and so gives false.
    return std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::regular;
}

}  // namespace qv::core
