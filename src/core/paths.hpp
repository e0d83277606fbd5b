#pragma once
// Where the program's own files are: templates and static files are found
// under one application base directory, never relative to the working
// directory, so the program can be started from anywhere. What the user's
// data needs (the data directory and its folders) is created private here.
#include <filesystem>
#include <string_view>

namespace qv::core {

// The base directory: the one set with set_app_base_dir, else the variable
// QUORVELLA_BASE_DIR, else the installed share folder beside the program, else
// the source tree the program was built from.
std::filesystem::path app_base_dir();
void set_app_base_dir(const std::filesystem::path& dir);

inline std::filesystem::path templates_dir() { return app_base_dir() / "app" / "templates"; }
inline std::filesystem::path static_dir() { return app_base_dir() / "app" / "static"; }
// Where earlier versions wrote uploaded files, inside the program's own tree;
// they now live in the data directory (QuorvellaConfig::uploads_dir).
inline std::filesystem::path legacy_uploads_dir() { return static_dir() / "uploads"; }
inline std::filesystem::path migrations_dir() { return app_base_dir() / "migrations"; }
inline std::filesystem::path user_docs_dir() { return app_base_dir() / "docs" / "user"; }

// Creates `dir` (and missing parents); a folder made here is readable by its
// owner alone (0700). An existing folder is left as it is.
void create_private_directory(const std::filesystem::path& dir);
// The data directory and its backups, uploads and logs folders, private when made here.
void create_data_folders(const std::filesystem::path& data_dir);
// Sets a file readable and writable by its owner alone (0600); false when it cannot.
bool make_owner_only(const std::filesystem::path& file) noexcept;
// Writes `text` to `target` through an owner-only temporary file in the same
// folder, so readers see either the old file or the complete new one.
void write_private_file(const std::filesystem::path& target, std::string_view text);
// A regular file that is not a symbolic link (nor reached through one as the last part).
bool is_plain_file(const std::filesystem::path& file) noexcept;

}  // namespace qv::core
