// Names around backups: a file name the routes accept stays inside the backup
// folder, an archive entry lands below the folder it is restored into, and
// the time in a backup's name is a real time or nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "services/backup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace s = qv::services;
    if (s::is_safe_backup_filename(text)) {
        if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) __builtin_trap();
        if (text.empty() || text.find("..") != std::string_view::npos) __builtin_trap();
        if (text.find('\0') != std::string_view::npos) __builtin_trap();
    }
    const std::string rel = s::safe_relative_path(text);
    if (!rel.empty()) {
        const std::filesystem::path p(rel);
        if (p.is_absolute() || rel.front() == '/' || rel.find('\\') != std::string::npos) __builtin_trap();
        for (const auto& part : p)
            if (part == ".." || part == ".") __builtin_trap();
        // Landing below a root: the joined path never climbs out of it.
        const auto joined = (std::filesystem::path("/restore") / p).lexically_normal();
        if (joined.string().rfind("/restore/", 0) != 0) __builtin_trap();
    }
    if (auto t = s::parse_backup_time(text)) (void)t;
    return 0;
}
