// Raw SQLite C calls (SOCI's SQLite header wraps <sqlite3.h> in a namespace of
// its own, so these cannot share a file with the session code).
#include "db/sqlite_backup.hpp"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "db/session.hpp"

namespace qv::db {

namespace detail {
void configure_sqlite_once();
}

namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 30000;

[[noreturn]] void fail(const std::string& what) { throw DatabaseError(DatabaseError::Kind::other, what); }

// One raw connection, closed on every path out.
class Handle {
public:
    Handle(const fs::path& file, int flags) {
        int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            db_ = nullptr;
            fail("cannot open " + file.string() + ": " + msg);
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    }
    ~Handle() { sqlite3_close(db_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace

void remove_sqlite_files(const fs::path& file) noexcept {
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(fs::path(file.string() + suffix), ec);
}

void sqlite_copy_database(const fs::path& source, const fs::path& target) {
    detail::configure_sqlite_once();
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) fail("no database file at " + source.string());
    if (!fs::exists(target, ec)) remove_sqlite_files(target);

    // The source is opened for writing only so that a WAL database without its
    // -shm file can still be read; nothing is written to it.
    Handle src(source, SQLITE_OPEN_READWRITE);
    Handle dst(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3_backup* job = sqlite3_backup_init(dst.get(), "main", src.get(), "main");
    if (!job) fail(std::string("backup of ") + source.string() + " failed: " + sqlite3_errmsg(dst.get()));

    // All pages in one step: the source stays one snapshot (a stepwise copy
    // restarts whenever another connection writes to the source). A lock held
    // elsewhere is waited for, within a bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    int rc;
    for (;;) {
        rc = sqlite3_backup_step(job, -1);
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        break;
    }
    sqlite3_backup_finish(job);
    if (rc != SQLITE_DONE) {
        std::string msg = sqlite3_errmsg(dst.get());
        if (rc == SQLITE_READONLY)
            msg = "the copy's page size differs from the database's (" + msg + ")";
        else if (msg == "not an error")
            msg = sqlite3_errstr(rc);
        fail("copying " + source.string() + " into " + target.string() + " failed: " + msg);
    }
}

}  // namespace qv::db
