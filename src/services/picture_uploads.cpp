#include "services/picture_uploads.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace qv::services {

const ImageUploadRules& profile_picture_rules() {
    static const ImageUploadRules rules{"profile_pictures"};
    return rules;
}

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
    std::string hex = db::Uuid::new_v4().str();
    std::erase(hex, '-');
    return std::string(kTempPrefix) + hex + std::string(extension);
}

bool is_temp_picture_name(std::string_view name) {
    if (!name.starts_with(kTempPrefix) || name.size() < kTempPrefix.size() + 32) return false;
    const auto hex = name.substr(kTempPrefix.size(), 32);
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string owned_picture_name(const db::Uuid& owner_id, std::string_view extension) {
    return owner_id.str() + std::string(extension);
}

}  // namespace qv::services
