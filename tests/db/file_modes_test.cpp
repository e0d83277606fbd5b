#include <gtest/gtest.h>

#include <filesystem>

#include "db/session.hpp"
#include "support/test_env.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// The user's database is readable by the user alone, and so are the files
// SQLite keeps beside it.
TEST(DatabaseFiles, ANewSqliteDatabaseAndItsSideFilesAreOwnerOnly) {
    qv::testing::TempDir dir;
    const fs::path file = dir / "quorvella.db";
    auto engine = db::Engine::sqlite(file);
    db::Session s(*engine);
    s.exec("CREATE TABLE t (x INTEGER)");
    s.exec("INSERT INTO t VALUES (1)");
    s.commit();
    const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(mode(file), owner_rw);
    for (const char* side : {"-wal", "-shm"}) {
        const fs::path p = file.string() + side;
        ASSERT_TRUE(fs::exists(p)) << side;
        EXPECT_EQ(mode(p), owner_rw) << side;
    }
}

}  // namespace
}  // namespace qv
