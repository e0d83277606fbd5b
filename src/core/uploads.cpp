/*
 * Keeps uploaded files on disk in step with the addresses that records hold for them. Kinds and
 * file names must pass one plain-name check before they become part of a path, and addresses are
 * turned back into paths under the same rule. Storing writes the new file first, lets the caller
 * commit its address, and only then deletes the old file, so a failed commit leaves the old file
 * in place. A separate routine carries files over from an older folder.
 */
#include "core/uploads.hpp"

#include <algorithm>
#include <cerrno>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace qv::core {

namespace fs = std::filesystem;

Uploads::Uploads(fs::path root) : root_(std::move(root)) {}

bool Uploads::is_plain_name(std::string_view name) {
    // Refusing a leading dot rules out "." and "..", and the character set below has no slash, so
    // a name cannot lead out of its folder.
    if (name.empty() || name.front() == '.' || name.size() > 255) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

fs::path Uploads::folder(std::string_view kind) const {
    // Checked before anything is created, so a refused kind leaves no folder behind.
    if (!is_plain_name(kind)) throw Invalid("Invalid upload folder: " + std::string(kind));
    create_private_directory(root_);
    const fs::path dir = root_ / std::string(kind);
    create_private_directory(dir);
    return dir;
}

std::string Uploads::url(std::string_view kind, std::string_view name) {
    return std::string(kUploadsUrlPrefix) + std::string(kind) + "/" + std::string(name);
}

std::string Uploads::safe_file_name(std::string_view original_name,
                                    const std::vector<std::string>& allowed_extensions) {
    const auto dot = original_name.rfind('.');
    // The extension runs from the last dot and includes it: "Photo.JPG" gives ".jpg". Entries in
    // the allowed list must therefore be lower case and start with a dot.
    const std::string ext = dot == std::string_view::npos ? std::string() : to_lower_ascii(original_name.substr(dot));
    if (std::find(allowed_extensions.begin(), allowed_extensions.end(), ext) == allowed_extensions.end() || ext.empty())
        throw Invalid("File type not allowed. Allowed: " + join(allowed_extensions, ", "));
    // Sixteen random bytes become 32 hex digits. Nothing but the extension is taken from the
    // original name.
    const Bytes id = random_bytes(16);
    return hex_encode(id.data(), id.size()) + ext;
}

std::optional<fs::path> Uploads::file_for_url(std::string_view kind, std::string_view url) const {
    // The prefix ends in a slash, so an address of kind "logos" does not match kind "logo".
    const std::string prefix = Uploads::url(kind, "");
    if (!is_plain_name(kind) || !url.starts_with(prefix)) return std::nullopt;
    const std::string_view name = url.substr(prefix.size());
    if (!is_plain_name(name)) return std::nullopt;
    return root_ / std::string(kind) / std::string(name);
}

std::string Uploads::store(std::string_view kind, std::string_view name, std::string_view content,
                           const std::optional<std::string>& old_url,
                           const std::function<void(const std::string& url)>& commit) const {
    if (!is_plain_name(name)) throw Invalid("Invalid file name");
    const fs::path target = folder(kind) / std::string(name);
    write_private_file(target, content);
    const std::string address = url(kind, name);
    try {
        // An empty function counts as a successful commit, so the old file is still removed below.
        if (commit) commit(address);
    } catch (...) {
        // A file that took the place of the old one under the same name is
        // what the unchanged record points at now: it stays.
        std::error_code ec;
        if (!old_url || *old_url != address) fs::remove(target, ec);
        throw;
    }
    // With an unchanged address the old file has already been overwritten by the new one, and
    // removing it would delete the new content. An old address of another kind is left alone, as
    // remove then returns false.
    if (old_url && *old_url != address) remove(kind, *old_url);
    return address;
}

bool Uploads::remove(std::string_view kind, std::string_view url) const {
    auto file = file_for_url(kind, url);
    if (!file || !is_plain_file(*file)) return false;
    std::error_code ec;
    return fs::remove(*file, ec);
}

int move_legacy_uploads(const fs::path& legacy, const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(legacy, ec)) return 0;
    int moved = 0;
    // The paths are collected first because moving files during the walk would change the tree
    // being walked.
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(legacy, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    for (const auto& from : files) {
        const fs::path rel = fs::relative(from, legacy, ec);
        if (ec || rel.empty()) continue;
        // Subfolders are kept: logos/a.png below the old folder becomes logos/a.png below the
        // root.
        const fs::path to = root / rel;
        if (fs::exists(to, ec)) continue;
        try {
            create_private_directory(to.parent_path());
            fs::rename(from, to, ec);
            if (ec) {  // another file system: copy, then remove
                // copy_file throws on failure, so the original is removed only after a successful
                // copy.
                fs::copy_file(from, to);
                fs::remove(from);
            }
            ++moved;
        } catch (const std::exception& e) {
            logger("core.uploads")->warn("Could not move {} to {}: {}", from.string(), to.string(), e.what());
        }
    }
    if (moved > 0)
        logger("core.uploads")->info("Moved {} uploaded file(s) from {} to {}", moved, legacy.string(), root.string());
    return moved;
}

}  // namespace qv::core
