#pragma once
// Whole-database copies with SQLite's online backup. The copy is one
// consistent snapshot of the source even while other connections write to it,
// and writing into a database that other connections have open goes through
// SQLite's own locking, so those connections see the new contents at their
// next transaction instead of a file swapped underneath them.
#include <filesystem>

namespace qv::db {

// Copies every page of the SQLite database `source` into `target`, replacing
// whatever `target` held (it is created when missing; a stale -wal/-shm pair
// left beside a missing target is removed first, so it cannot be replayed into
// the new file). The copy is one write transaction on `target`: when it fails,
// `target` keeps its old contents. Throws DatabaseError with SQLite's message.
void sqlite_copy_database(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes a database file together with its -journal, -wal and -shm files.
void remove_sqlite_files(const std::filesystem::path& file) noexcept;

}  // namespace qv::db
