#pragma once
// Pictures and logos uploaded from the pages: which files are taken, how
// large they may be, and the names they are kept under. Person pictures and
// organization logos follow the same rules, each in its own folder of the
// uploads (core::Uploads keeps the files).
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/uploads.hpp"
#include "db/session.hpp"
#include "db/uuid.hpp"

namespace qv::services {

struct ImageUploadRules {
    std::string kind;  // the uploads folder: "profile_pictures", "organization_logos", …
    std::vector<std::string> allowed_extensions{".gif", ".jpg", ".jpeg", ".png", ".webp"};
    std::size_t max_bytes = 5242880;  // 5 MiB, the limit included
};

// Person pictures: folder "profile_pictures", served as /static/uploads/profile_pictures/….
const ImageUploadRules& profile_picture_rules();

// The extension of an uploaded file's name: from its last dot on, in lower
// case. A name without a dot, one whose dots all lead it (".png"), and no
// name at all give none (""); only the part after the last folder separator
// counts.
std::string upload_extension(std::string_view filename);

// The file's extension when the upload may be kept: its extension is one of
// the allowed ones, else core::Invalid "Invalid file type. Allowed: " with
// the allowed ones joined by ", "; then it is at most max_bytes long, else
// core::Invalid "File too large. Maximum size: 5MB" (the limit in whole MiB).
std::string check_image_upload(const ImageUploadRules& rules, std::string_view filename, std::size_t size);

// "temp_" + 32 lower-case hex digits of a new random UUID + the extension:
// a picture uploaded before its person exists.
std::string temp_picture_name(std::string_view extension);
bool is_temp_picture_name(std::string_view name);
// The person's own picture: its id and the extension.
std::string owned_picture_name(const db::Uuid& owner_id, std::string_view extension);

struct StoredUpload {
    std::string url;       // "/static/uploads/profile_pictures/temp_….png"
    std::string filename;  // "temp_….png"
};
// A picture for a person the new-person form has not created yet: checked
// like any picture and kept under a temporary name; the form sends its
// address as the new person's picture.
StoredUpload store_temp_picture(const core::Uploads& uploads, std::string_view filename, std::string_view content);

// Removes the temporary pictures older than `age` that no person has as its
// picture (abandoned new-person forms). Returns the number removed.
int remove_stale_temp_pictures(db::Session& db, const core::Uploads& uploads,
                               std::chrono::seconds age = std::chrono::hours(24));

}  // namespace qv::services
