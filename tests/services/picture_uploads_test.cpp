// Temporary pictures of the new-person form that nobody took: removed once
// they are a day old; a temporary picture a person has, and every other
// file, stays.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/schema.hpp"
#include "models/registry.hpp"
#include "services/picture_uploads.hpp"
#include "support/builders.hpp"
#include "support/test_env.hpp"

using namespace qv;
namespace fs = std::filesystem;

namespace {

class StaleTempPictures : public qv::testing::BothDatabases {};

TEST_P(StaleTempPictures, OnlyUnusedDayOldTemporaryPicturesGo) {
    auto s = database->session();
    models::register_models();
    db::create_all(s);
    qv::testing::TempDir data;
    const core::Uploads uploads(data.path() / "uploads");
    const auto dir = uploads.folder("profile_pictures");
    // One hour beyond the day, so the file is clearly over the limit however long the test takes.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
    // Only the first row meets every condition for removal: a temporary name, old enough and with
    // no person. Each other row fails at least one of them.
    struct File {
        std::string name;
        bool day_old;
        bool someones;  // a person has it as picture
        bool stays;
    };
    const std::string unused = services::temp_picture_name(".png"), fresh = services::temp_picture_name(".jpg"),
                      taken = services::temp_picture_name(".gif");
    // No person is stored with this id, so the owned picture below stays because of its name
    // alone.
    const auto owner = db::Uuid::new_v4();
    const File files[] = {
        {unused, true, false, false},
        {fresh, false, false, true},
        {taken, true, true, true},
        {services::owned_picture_name(owner, ".png"), true, false, true},
        {"temp_notes.txt", true, false, true},
    };
    for (const auto& f : files) {
        qv::testing::write_file(dir / f.name, "picture");
        // Set after writing, because writing the file sets its time to now.
        if (f.day_old) fs::last_write_time(dir / f.name, old);
        if (f.someones)
            qv::testing::make_person(s, "Has " + f.name, [&](models::Person& p) {
                // The person holds a URL and not the bare file name, so the cleanup has to match
                // the two forms.
                p.profile_picture = core::Uploads::url("profile_pictures", f.name);
            });
    }
    EXPECT_EQ(services::remove_stale_temp_pictures(s, uploads), 1);
    for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), f.stays) << f.name;
    // A missing folder gives a count of zero, not an error.
    EXPECT_EQ(services::remove_stale_temp_pictures(s, core::Uploads(data.path() / "nowhere")), 0);
}

QV_BOTH_DATABASES(StaleTempPictures);

}  // namespace
