/*
 * Runs core::Uploads on real files: how names are made, which addresses lead to a file, and how
 * storing is tied to a commit callback. In the store test each step builds on the files the one
 * before left: a file is written, the callback receives its address, and then either the old file
 * goes or the new one is taken back. The last test moves files from a legacy tree into the data
 * tree. Each test has its own temporary folder, so none sees another's files.
 */
#include "core/uploads.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "support/test_env.hpp"

namespace qv::core {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::write_file;

TEST(UploadsTest, SafeNamesAndTheAddressesThatNameOurFiles) {
    const std::vector<std::string> pictures = {".jpg", ".jpeg", ".png"};
    const std::string name = Uploads::safe_file_name("Portrait of Me.JPG", pictures);
    // Of the given name only the extension survives, in lower case: 32 generated characters and
    // ".jpg" make 36.
    EXPECT_EQ(name.size(), 32u + 4u);
    EXPECT_TRUE(name.ends_with(".jpg"));
    EXPECT_TRUE(Uploads::is_plain_name(name));
    // Equal input gives different names, so two uploads called "a.png" do not land on the same
    // file.
    EXPECT_NE(Uploads::safe_file_name("a.png", pictures), Uploads::safe_file_name("a.png", pictures));
    // The last extension decides, so "x.png.exe" is refused. Upper case is accepted, as above, but
    // the space after "a.PNG " is not trimmed away, and "png" without a dot is no extension.
    for (const char* refused : {"script.php", "noext", "x.png.exe", "a.PNG ", "png"})
        EXPECT_THROW(Uploads::safe_file_name(refused, pictures), Invalid) << refused;

    qv::testing::TempDir root;
    Uploads uploads(root.path() / "uploads");
    EXPECT_EQ(Uploads::url("profile_pictures", "a.png"), "/static/uploads/profile_pictures/a.png");
    const std::pair<const char*, bool> urls[] = {
        {"/static/uploads/profile_pictures/a.png", true},
        {"/static/uploads/org_logos/a.png", false},  // another kind
        {"/static/uploads/profile_pictures/../secret", false},
        {"/static/uploads/profile_pictures/sub/a.png", false},  // only directly in the folder
        {"/static/uploads/profile_pictures/", false},
        {"https://elsewhere.example/a.png", false},
    };
    for (const auto& [url, ours] : urls)
        EXPECT_EQ(uploads.file_for_url("profile_pictures", url).has_value(), ours) << url;
    // The kind becomes part of a path as well, so it is checked like the file name and refused
    // with an exception.
    EXPECT_THROW(uploads.folder("../etc"), Invalid);
}

TEST(UploadsTest, StoreWritesCommitsThenRemovesTheOldFile) {
    qv::testing::TempDir root;
    Uploads uploads(root.path() / "uploads");
    std::string stored;
    // No old address is given, so there is nothing to remove afterwards. The callback gets the
    // same address that the call returns.
    const std::string first = uploads.store("profile_pictures", "one.png", "ONE", std::nullopt,
                                            [&](const std::string& url) { stored = url; });
    EXPECT_EQ(first, "/static/uploads/profile_pictures/one.png");
    EXPECT_EQ(stored, first);
    const fs::path one = root.path() / "uploads" / "profile_pictures" / "one.png";
    EXPECT_EQ(read_file(one), "ONE");
    // The comparison is exact: a single bit for group or others would fail it. The folder below
    // also needs the owner's execute bit, without which it could not be entered.
    EXPECT_EQ(fs::status(one).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(root.path() / "uploads").permissions() & fs::perms::all, fs::perms::owner_all);

    // A commit that fails leaves the old file and removes the new one.
    EXPECT_THROW(uploads.store("profile_pictures", "two.png", "TWO", first,
                               [](const std::string&) { throw std::runtime_error("database locked"); }),
                 std::runtime_error);
    EXPECT_TRUE(fs::exists(one));
    EXPECT_FALSE(fs::exists(one.parent_path() / "two.png"));
    // Under the old file's own name the record still names the file after a
    // failed commit: it stays (with the new content), never a dangling address.
    EXPECT_THROW(uploads.store("profile_pictures", "one.png", "NEW", first,
                               [](const std::string&) { throw std::runtime_error("database locked"); }),
                 std::runtime_error);
    EXPECT_EQ(read_file(one), "NEW");

    // A commit that works removes the old file, and only one of this kind.
    write_file(root.path() / "keep.png", "not ours");
    // An empty callback is accepted: the file is written and the old one removed all the same.
    uploads.store("profile_pictures", "two.png", "TWO", first, {});
    EXPECT_FALSE(fs::exists(one));
    // Taken literally, the two steps up from profile_pictures would reach keep.png in the root.
    // The store still succeeds; the old address is merely not followed.
    uploads.store("profile_pictures", "three.png", "3", std::string("/static/uploads/profile_pictures/../../keep.png"),
                  {});
    EXPECT_TRUE(fs::exists(root.path() / "keep.png"));
}

TEST(UploadsTest, FilesOfTheOldProgramFolderMoveOnceAndNothingIsOverwritten) {
    qv::testing::TempDir root;
    const fs::path legacy = root.path() / "app" / "static" / "uploads", data = root.path() / "data" / "uploads";
    write_file(legacy / "profile_pictures" / "a.png", "A");
    write_file(legacy / "org_logos" / "deep" / "b.png", "B");
    write_file(legacy / "profile_pictures" / "same.png", "OLD");
    write_file(data / "profile_pictures" / "same.png", "NEW");
    // Counts the files moved, a.png and b.png; same.png exists on both sides and is not counted.
    EXPECT_EQ(move_legacy_uploads(legacy, data), 2);
    EXPECT_EQ(read_file(data / "profile_pictures" / "a.png"), "A");
    EXPECT_EQ(read_file(data / "org_logos" / "deep" / "b.png"), "B");
    EXPECT_EQ(read_file(data / "profile_pictures" / "same.png"), "NEW");
    EXPECT_FALSE(fs::exists(legacy / "profile_pictures" / "a.png"));
    EXPECT_TRUE(fs::exists(legacy / "profile_pictures" / "same.png"));  // left alone, not lost
    // A second call finds only same.png, still blocked by its namesake, and reports 0, so
    // repeating the move does no harm. A source folder that does not exist counts as nothing to
    // move, not as an error.
    EXPECT_EQ(move_legacy_uploads(legacy, data), 0);
    EXPECT_EQ(move_legacy_uploads(root.path() / "nothing-here", data), 0);
}

}  // namespace
}  // namespace qv::core
