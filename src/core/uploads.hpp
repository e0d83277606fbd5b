#pragma once
// Files the program keeps for the user (pictures, logos, …) live in the data
// directory, one folder per kind: <data_dir>/uploads/<kind>/<name>, served
// under /static/uploads/<kind>/<name>, and taken along by backups.
//
//   core::Uploads uploads(config->uploads_dir());
//   const std::string name = core::Uploads::safe_file_name(file.filename, {".jpg", ".jpeg", ".png"});
//   uploads.store("profile_pictures", name, file.content, person.profile_picture, [&](const std::string& url) {
//       db.exec("UPDATE persons SET profile_picture = ? WHERE id = ?", {url, id});
//       db.commit();
//   });   // the old picture is removed once the new address is committed
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

inline constexpr std::string_view kUploadsUrlPrefix = "/static/uploads/";

class Uploads {
public:
    explicit Uploads(std::filesystem::path root);
    const std::filesystem::path& root() const { return root_; }

    // The folder of one kind, created (private) when missing. A kind is a
    // plain folder name ("profile_pictures"); anything else is core::Invalid.
    std::filesystem::path folder(std::string_view kind) const;
    // "/static/uploads/<kind>/<name>".
    static std::string url(std::string_view kind, std::string_view name);
    // A fresh name for an upload: random hex and the original's extension,
    // lower-cased, when it is one of `allowed_extensions` (".jpg", …);
    // core::Invalid naming the allowed ones otherwise.
    static std::string safe_file_name(std::string_view original_name,
                                      const std::vector<std::string>& allowed_extensions);
    // A plain file name: letters, digits, ".", "_" and "-", not starting with ".".
    static bool is_plain_name(std::string_view name);

    // The file a stored address names, when it is this kind's address
    // followed by a plain file name; nothing for any other address.
    std::optional<std::filesystem::path> file_for_url(std::string_view kind, std::string_view url) const;
    // Writes `content` as <kind>/<name> (through a temporary file, owner-only),
    // then runs `commit` with its address; when commit throws, the new file
    // is removed again (unless it replaced the old file of the same address,
    // which the record still names) and the error passes on. After a
    // commit, the file of `old_url` is removed when it is one of this kind.
    // Returns the address.
    std::string store(std::string_view kind, std::string_view name, std::string_view content,
                      const std::optional<std::string>& old_url,
                      const std::function<void(const std::string& url)>& commit) const;
    // Removes the file of a stored address of this kind; false when the
    // address is no such file.
    bool remove(std::string_view kind, std::string_view url) const;

private:
    std::filesystem::path root_;
};

// Moves the files an earlier version kept in `legacy` (inside the program's
// own folder) to the same places below `root`. A file that already exists
// at its new place is kept there and the old one left alone. Returns the
// number of files moved.
int move_legacy_uploads(const std::filesystem::path& legacy, const std::filesystem::path& root);

}  // namespace qv::core
