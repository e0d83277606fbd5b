#include "core/paths.hpp"

#include <cstdlib>
#include <mutex>

#ifndef QV_SOURCE_DIR
#define QV_SOURCE_DIR "."
#endif

namespace qv::core {

namespace {
std::mutex mu;
std::filesystem::path chosen;

std::filesystem::path detect() {
    if (const char* env = std::getenv("QUORVELLA_BASE_DIR"); env && *env) return env;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto share = exe.parent_path().parent_path() / "share" / "quorvella";
        if (std::filesystem::is_directory(share / "app" / "templates", ec)) return share;
    }
    return QV_SOURCE_DIR;
}
}  // namespace

std::filesystem::path app_base_dir() {
    std::lock_guard lock(mu);
    if (chosen.empty()) chosen = detect();
    return chosen;
}

void set_app_base_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(mu);
    chosen = std::filesystem::absolute(dir);
}

}  // namespace qv::core
