#pragma once
// Where the program's own files are: templates, static files and the uploads
// folder are all found under one application base directory, never relative
// to the working directory, so the program can be started from anywhere.
#include <filesystem>

namespace qv::core {

// The base directory: the one set with set_app_base_dir, else the variable
// QUORVELLA_BASE_DIR, else the installed share folder beside the program, else
// the source tree the program was built from.
std::filesystem::path app_base_dir();
void set_app_base_dir(const std::filesystem::path& dir);

inline std::filesystem::path templates_dir() { return app_base_dir() / "app" / "templates"; }
inline std::filesystem::path static_dir() { return app_base_dir() / "app" / "static"; }
inline std::filesystem::path uploads_dir() { return static_dir() / "uploads"; }
inline std::filesystem::path migrations_dir() { return app_base_dir() / "migrations"; }
inline std::filesystem::path user_docs_dir() { return app_base_dir() / "docs" / "user"; }

}  // namespace qv::core
