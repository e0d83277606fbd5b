/*
 * Checks uploaded images by name and size, and builds the names they are stored under. An upload
 * passes check_image_upload first, and the extension it returns is the one part of the sender's
 * file name that goes into the stored name. Temporary names have a fixed shape, and the sweep
 * finds its candidates by that shape, so the function that builds them and the one that recognises
 * them must change together.
 */
#include "services/picture_uploads.hpp"

#include <algorithm>
#include <filesystem>

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace qv::services {

const ImageUploadRules& profile_picture_rules() {
    static const ImageUploadRules rules{"profile_pictures"};
    return rules;
}

// For "x/.a.PNG" the base is ".a.PNG": its last dot is at 2 and its first other character at 1, so
// the result is ".png". For "..png" these are 1 and 2, so the result is empty.
std::string upload_extension(std::string_view filename) {
    const auto sep = filename.find_last_of("/\\");
    const std::string_view base = sep == std::string_view::npos ? filename : filename.substr(sep + 1);
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return "";
    // Dots that lead the name are part of it, not an extension.
    if (base.find_first_not_of('.') >= dot) return "";
    return core::to_lower_ascii(base.substr(dot));
}

std::string check_image_upload(const ImageUploadRules& rules, std::string_view filename, std::size_t size) {
    const std::string ext = upload_extension(filename);
    const auto& allowed = rules.allowed_extensions;
    if (ext.empty() || std::find(allowed.begin(), allowed.end(), ext) == allowed.end())
        throw core::Invalid("Invalid file type. Allowed: " + core::join(allowed, ", "));
    if (size > rules.max_bytes)
        throw core::Invalid("File too large. Maximum size: " + std::to_string(rules.max_bytes / (1024 * 1024)) + "MB");
    return ext;
}

namespace {
constexpr std::string_view kTempPrefix = "temp_";
}

std::string temp_picture_name(std::string_view extension) {
    // The text form has 36 characters, four of them hyphens; without those, 32 remain, the number
    // is_temp_picture_name expects.
    std::string hex = db::Uuid::new_v4().str();
    std::erase(hex, '-');
    return std::string(kTempPrefix) + hex + std::string(extension);
}

bool is_temp_picture_name(std::string_view name) {
    // The length test makes sure that 32 characters follow the prefix. What comes after them is
    // not looked at, so the extension is free.
    if (!name.starts_with(kTempPrefix) || name.size() < kTempPrefix.size() + 32) return false;
    const auto hex = name.substr(kTempPrefix.size(), 32);
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

StoredUpload store_temp_picture(const core::Uploads& uploads, std::string_view filename, std::string_view content) {
    const auto& rules = profile_picture_rules();
    const auto name = temp_picture_name(check_image_upload(rules, filename, content.size()));
    return {uploads.store(rules.kind, name, content, std::nullopt, {}), name};
}

int remove_stale_temp_pictures(db::Session& db, const core::Uploads& uploads, std::chrono::seconds age) {
    namespace fs = std::filesystem;
    const auto& kind = profile_picture_rules().kind;
    const fs::path dir = uploads.root() / kind;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return 0;
    // Taken from the file clock because last_write_time is measured on it; system_clock times do
    // not compare with it directly.
    const auto cutoff = fs::file_time_type::clock::now() - age;
    int removed = 0;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const auto name = entry.path().filename().string();
        if (!is_temp_picture_name(name) || !entry.is_regular_file(ec) || entry.last_write_time(ec) > cutoff) continue;
        const auto url = core::Uploads::url(kind, name);
        // A saved person may go on using the temporary file, so age alone does not decide. The
        // column is compared with the full address, not the bare file name.
        if (db.query_one("SELECT 1 FROM persons WHERE profile_picture = ?", {url})) continue;
        if (uploads.remove(kind, url)) ++removed;
    }
    if (removed > 0) core::logger("services.picture_uploads")->info("Removed {} unused temporary picture(s)", removed);
    return removed;
}

std::string owned_picture_name(const db::Uuid& owner_id, std::string_view extension) {
    return owner_id.str() + std::string(extension);
}

}  // namespace qv::services
