/*
 * Drives the backup routes over HTTP and then checks what they left behind in the database, the
 * data directory, the backup folder and the configuration. Each test builds its own BackupSite,
 * which ties a SQLite database, an application context and a test server together. Requests enter
 * through the server, while the tests also call the same backup service directly to prepare or
 * inspect backups. Form posts answer with a 303 redirect, so success and error texts are read from
 * the Location header; malformed input gets a plain 400 or 422 instead.
 */
#include <gtest/gtest.h>

#include <set>

#include <zip.h>

#include "core/config.hpp"
#include "db/session.hpp"
#include "routers/backup.hpp"
#include "services/app_context.hpp"
#include "services/backup.hpp"
#include "support/test_env.hpp"
#include "web/http.hpp"

using namespace qv;
namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::write_file;

namespace {

// The backup page served over an application context whose data directory
// is a temporary folder; the database file is elsewhere.
struct BackupSite {
    // Members are destroyed in reverse order, and that order matters: the server goes first, then
    // the context its application points to, then the database whose engine the context uses. Keep
    // new members in line with this.
    qv::testing::IsolatedHome home;
    qv::testing::TestDatabase database{db::Backend::sqlite};
    std::unique_ptr<qv::testing::TestContext> ctx;
    std::unique_ptr<qv::testing::TestServer> server;
    // Not owned: it points into the context and is valid only while ctx lives.
    services::BackupService* svc = nullptr;

    // The order of steps counts. The tables are created and committed in a session of their own,
    // the database is installed, the context is built on its engine, and only then does the
    // application get the context and start serving.
    BackupSite() {
        {
            auto s = database.session();
            // These three tables stay empty, but a backup of this database is accepted on restore,
            // while the foreign database further down, which has only an items table, is refused.
            for (const char* table : {"persons", "organizations", "tags"})
                s.exec(std::string("CREATE TABLE ") + table + " (id TEXT PRIMARY KEY)");
            s.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
            s.exec("INSERT INTO items (name) VALUES ('alpha'), ('beta')");
            s.commit();
        }
        database.install();
        ctx = std::make_unique<qv::testing::TestContext>(
            qv::testing::TestContext::Options{.engine = database.shared_engine()});
        // The configuration must name the very file the engine has open. Otherwise
        // settings()->sqlite_path(), which the round trip reopens and looks beside, would lead to
        // another file.
        ctx->set([this](core::QuorvellaConfig& c) { c.database_path = database.engine().sqlite_file().string(); });
        svc = &(*ctx)->backups();
        qv::testing::install_strict_templates();
        auto app = std::make_unique<web::Application>();
        app->set_context(&ctx->ctx());
        app->include(routers::backup_router());
        server = std::make_unique<qv::testing::TestServer>(std::move(app));
    }
    // The destructor body runs before the members are destroyed, so svc still points to a live
    // service here. This also covers a test that ends while the scheduler is running.
    ~BackupSite() { svc->stop_scheduler(); }

    fs::path data() const { return ctx->data_dir(); }
    // The uploads backups take along: the data directory's own folder.
    fs::path uploads() const { return data() / "uploads"; }
    fs::path backups() { return ctx->config().get()->backup_dir(); }
    // Each call fetches the snapshot anew, so a check made after a posted form sees the values
    // saved by it. A snapshot kept from before the post should not be relied on for that.
    core::ConfigSnapshot settings() { return ctx->config().get(); }
    httplib::Client& http() { return server->client(); }

    // The redirect's target, URL-decoded by the client.
    std::string post(const std::string& path, const httplib::Params& form = {}) {
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns a string. Without an answer the result is "", which matches none
        // of the expected locations, so the caller's comparison fails as well.
        auto res = http().Post(path, form);
        EXPECT_TRUE(res);
        if (!res) return "";
        EXPECT_EQ(res->status, 303) << path << ": " << res->body;
        return res->get_header_value("Location");
    }
    std::vector<std::string> names() {
        // Reads through the context's session, so it shows the rows the running application sees
        // after a restore. The sorting lets the tests compare with a fixed list.
        auto s = (*ctx)->session();
        std::vector<std::string> out;
        for (const auto& r : s.query("SELECT name FROM items ORDER BY name")) out.push_back(r.get<std::string>(0));
        return out;
    }
};

// Both halves of a backup are put to the test: the rows and an uploaded file are changed after the
// backup, so the old state can only come back through the restore.
TEST(BackupRoutes, RoundTripAsAUserWouldDoIt) {
    BackupSite site;
    write_file(site.uploads() / "people" / "portrait.jpg", "JPEG-bytes");

    EXPECT_EQ(site.post("/settings/backup/create"), "/settings/backup?message=Backup created successfully");
    auto list = site.svc->list_backups();
    ASSERT_EQ(list.size(), 1u);
    const std::string name = list[0].filename;
    auto page = site.http().Get("/settings/backup");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("/settings/backup/restore/" + name), std::string::npos);

    // The data changes after the backup.
    {
        auto s = db::get_db();
        s.exec("DELETE FROM items WHERE name = 'alpha'");
        s.exec("INSERT INTO items (name) VALUES ('gamma')");
        s.commit();
    }
    fs::remove(site.uploads() / "people" / "portrait.jpg");

    EXPECT_EQ(site.post("/settings/backup/restore/" + name),
              "/settings/backup?message=Restore completed. Please restart Quorvella.");
    // alpha is back and gamma is gone, so the database was replaced as a whole and not merged with
    // the newer rows.
    EXPECT_EQ(site.names(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(read_file(site.uploads() / "people" / "portrait.jpg"), "JPEG-bytes");

    // A write after the restore lands in the restored database ...
    {
        auto s = db::get_db();
        s.exec("INSERT INTO items (name) VALUES ('delta')");
        s.commit();
    }
    // ... and is there after a restart, with the restored rows.
    auto restarted = db::Engine::sqlite(site.settings()->sqlite_path());
    // This engine is opened afresh from the configured path and shares nothing with the context's
    // engine. If delta were missing here, the application would still be writing to the file that
    // the restore replaced.
    db::Session s(*restarted);
    std::vector<std::string> after;
    for (const auto& r : s.query("SELECT name FROM items ORDER BY name")) after.push_back(r.get<std::string>(0));
    EXPECT_EQ(after, (std::vector<std::string>{"alpha", "beta", "delta"}));

    // The state before the restore is kept twice: beside the database, and
    // as a manual backup with its note.
    EXPECT_TRUE(fs::exists(site.settings()->sqlite_path().string() + ".pre-restore"));
    // The list also holds the backup made at the start, so the note is what tells the two apart.
    // The manifest is optional and has to be checked before its notes are read.
    bool pre_restore = false;
    for (const auto& b : site.svc->list_backups())
        if (b.manifest && b.manifest->notes == "Pre-restore backup" && b.backup_type == "manual") pre_restore = true;
    EXPECT_TRUE(pre_restore);
}

TEST(BackupRoutes, FileNamesOutsideTheBackupFolderAre400) {
    BackupSite site;
    write_file(site.data() / "secret.zip", "outside");
    // %2F is a slash, %5C a backslash, %2E a dot and %3A a colon, so the names cover both kinds of
    // separator, a subfolder and a drive prefix. "a..b.zip" has no separator at all, yet its two
    // dots are enough for a refusal.
    const char* names[] = {"..%2Fsecret.zip", "..%5Csecret.zip", "%2E%2E%2Fsecret.zip", "sub%2Fx.zip",
                           "C%3Asecret.zip",  "a..b.zip",        "..\\secret.zip"};
    for (const char* n : names) {
        for (const char* action : {"download", "delete", "restore"}) {
            const std::string path = std::string("/settings/backup/") + action + "/" + n;
            // Download is a GET, the other two are POSTs. The client is used directly because
            // site.post() expects a 303 and these answers are 400.
            auto res = std::string(action) == "download" ? site.http().Get(path) : site.http().Post(path);
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 400) << path;
            EXPECT_EQ(res->body, R"({"detail":"Invalid filename"})") << path;
        }
    }
    // Refused before anything happened: no pre-restore backup, the file is still there.
    EXPECT_TRUE(site.svc->list_backups().empty());
    EXPECT_TRUE(fs::exists(site.data() / "secret.zip"));
}

TEST(BackupRoutes, DownloadDeleteAndMissingFiles) {
    BackupSite site;
    auto made = site.svc->create_backup();
    write_file(site.backups() / "notes.txt", "not a backup");

    auto res = site.http().Get("/settings/backup/download/" + made.filename);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
    EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"" + made.filename + "\"");
    EXPECT_EQ(res->body, read_file(made.path));
    // One name does not exist, the other is a real file in the backup folder that is no zip. Both
    // get the same answers, and the text file must survive the attempt to delete it.
    for (const char* missing : {"absent.zip", "notes.txt"}) {
        res = site.http().Get(std::string("/settings/backup/download/") + missing);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << missing;
        EXPECT_EQ(res->body, R"({"detail":"Backup not found"})");
        EXPECT_EQ(site.post(std::string("/settings/backup/delete/") + missing),
                  "/settings/backup?error=Failed to delete backup");
    }
    EXPECT_EQ(site.post("/settings/backup/delete/" + made.filename), "/settings/backup?message=Backup deleted");
    EXPECT_FALSE(fs::exists(made.path));
    EXPECT_TRUE(fs::exists(site.backups() / "notes.txt"));
}

TEST(BackupRoutes, RestoreFailuresAreReportedWhole) {
    BackupSite site;
    EXPECT_EQ(site.post("/settings/backup/restore/absent.zip"), "/settings/backup?error=Backup file not found");
    // The pre-restore backup is made before the name is looked at.
    ASSERT_EQ(site.svc->list_backups().size(), 1u);

    // A text with "&" and "#" arrives whole in the parameter.
    write_file(site.backups() / "bad&#1.zip", "not a zip");
    // %26 is "&" and %23 is "#". A bare "#" would start the URL's fragment and cut the name short.
    auto res = site.http().Post("/settings/backup/restore/bad%26%231.zip");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    const std::string location = res->get_header_value("Location");
    // rfind with position 0 matches only at the very start, so this is a prefix check. Whatever
    // follows the file name in the message is left open.
    EXPECT_EQ(location.rfind("/settings/backup?error=Restore failed: cannot open bad&#1.zip", 0), 0u) << location;
    EXPECT_EQ(site.names(), (std::vector<std::string>{"alpha", "beta"}));
}

TEST(BackupRoutes, SettingsAreCheckedThenSavedAndTheSchedulerFollows) {
    BackupSite site;
    const struct {
        httplib::Params form;
        const char* location;
    } refused[] = {
        {{{"backup_enabled", "true"}, {"backup_frequency", "hourly"}, {"retention_days", "10"}},
         "/settings/backup?error=Backup frequency must be daily, weekly or manual"},
        {{{"backup_enabled", "true"}, {"backup_frequency", "weekly"}, {"retention_days", "0"}},
         "/settings/backup?error=Retention must be between 1 and 36500 days"},
    };
    // The first form is wrong only in its frequency, the second only in its retention, so each
    // message belongs to one check.
    for (const auto& c : refused) EXPECT_EQ(site.post("/settings/backup/settings", c.form), c.location);
    // Text where a number is due gets a 422, unlike the number 0 above, which is redirected with
    // an error text.
    auto res = site.http().Post("/settings/backup/settings", httplib::Params{{"retention_days", "ten"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    // The values from before are all still there. The first form carried a valid retention of 10,
    // so finding 30 shows that a refused form is not saved in part.
    EXPECT_TRUE(site.settings()->backup_enabled);
    EXPECT_EQ(site.settings()->backup_frequency, "daily");
    EXPECT_EQ(site.settings()->backup_retention_days, 30);
    EXPECT_FALSE(site.svc->scheduler_running());

    EXPECT_EQ(site.post("/settings/backup/settings",
                        {{"backup_enabled", "true"}, {"backup_frequency", "weekly"}, {"retention_days", "14"}}),
              "/settings/backup?message=Settings saved");
    EXPECT_EQ(site.settings()->backup_frequency, "weekly");
    EXPECT_EQ(site.settings()->backup_retention_days, 14);
    EXPECT_TRUE(site.svc->scheduler_running());
    // The snapshot shows only the values in memory; reading the file shows that they were written
    // out too.
    const std::string saved = read_file(site.ctx->config().file().value());
    EXPECT_NE(saved.find("weekly"), std::string::npos) << saved;

    // Anything but "true" switches backups off; the defaults fill the rest.
    EXPECT_EQ(site.post("/settings/backup/settings", {{"backup_enabled", "on"}}),
              "/settings/backup?message=Settings saved");
    EXPECT_FALSE(site.settings()->backup_enabled);
    EXPECT_EQ(site.settings()->backup_frequency, "daily");
    EXPECT_EQ(site.settings()->backup_retention_days, 30);
    EXPECT_FALSE(site.svc->scheduler_running());

    auto page = site.http().Get("/settings/backup");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<option value=\"daily\" selected>"), std::string::npos);
}

TEST(BackupRoutes, PostgresqlModeShowsThePageAndRefusesBackups) {
    BackupSite site;
    // Only the configured type changes; the engine underneath is still SQLite, so the page can be
    // rendered without a PostgreSQL server.
    site.ctx->set([](core::QuorvellaConfig& c) { c.database_type = "postgresql"; });
    auto page = site.http().Get("/settings/backup");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const std::string location = site.post("/settings/backup/create");
    EXPECT_EQ(location.rfind("/settings/backup?error=Failed to create backup: ", 0), 0u) << location;
    EXPECT_NE(location.find("PostgreSQL"), std::string::npos) << location;
    EXPECT_TRUE(site.svc->list_backups().empty());
    // There is no any.zip, but the answer is not the "Backup file not found" that a missing file
    // gets in SQLite mode.
    EXPECT_EQ(site.post("/settings/backup/restore/any.zip").rfind("/settings/backup?error=Restore failed: ", 0), 0u);
}

TEST(BackupRoutes, ALinkInTheBackupFolderIsNeitherServedNorDeletedNorRestored) {
    BackupSite site;
    write_file(site.data() / "private.zip", "the user's other file");
    fs::create_directories(site.backups());
    // The link has the name of an ordinary backup and its target exists, so neither the name nor a
    // check that follows the link would give a reason to refuse it.
    fs::create_symlink(site.data() / "private.zip", site.backups() / "2025-01-01_000000_manual.zip");
    auto res = site.http().Get("/settings/backup/download/2025-01-01_000000_manual.zip");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find("other file"), std::string::npos);
    EXPECT_EQ(site.post("/settings/backup/delete/2025-01-01_000000_manual.zip"),
              "/settings/backup?error=Failed to delete backup");
    EXPECT_EQ(site.post("/settings/backup/restore/2025-01-01_000000_manual.zip"),
              "/settings/backup?error=Backup file not found");
    // is_symlink looks at the link itself, whereas exists would follow it to the target.
    EXPECT_TRUE(fs::is_symlink(site.backups() / "2025-01-01_000000_manual.zip"));
    EXPECT_EQ(read_file(site.data() / "private.zip"), "the user's other file");
}

TEST(BackupRoutes, AForeignDatabaseIsRefusedAndThePagesKeepWorking) {
    BackupSite site;
    // A valid SQLite file with the same items table but without persons, organizations and tags.
    // The inner block closes its engine before the file is zipped.
    const fs::path foreign = site.data() / "foreign.db";
    {
        auto engine = db::Engine::sqlite(foreign);
        db::Session s(*engine);
        s.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
        s.exec("INSERT INTO items (name) VALUES ('intruder')");
        s.commit();
    }
    // No backup has been made yet, and ZIP_CREATE creates the archive but not its folder.
    fs::create_directories(site.backups());
    int err = 0;
    zip_t* za = zip_open((site.backups() / "2025-01-01_000000_manual.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    // A length of -1 means up to the end of the file. libzip reads the source only in zip_close,
    // so the foreign file has to stay in place until then.
    zip_file_add(za, "quorvella.db", zip_source_file(za, foreign.c_str(), 0, -1), 0);
    ASSERT_EQ(zip_close(za), 0);

    const std::string location = site.post("/settings/backup/restore/2025-01-01_000000_manual.zip");
    EXPECT_EQ(
        location.rfind("/settings/backup?error=Restore failed: the backup's database is not a Quorvella database", 0),
        0u)
        << location;
    // "intruder" is absent, so the refusal came before the live rows were touched.
    EXPECT_EQ(site.names(), (std::vector<std::string>{"alpha", "beta"}));
    auto page = site.http().Get("/settings/backup");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

TEST(BackupRoutes, ThePageCountsBackupsInWords) {
    BackupSite site;
    // The counts rise by one, and each round only tops up the backups left by the one before. The
    // bracket in the text matters: "1 backup (" does not match "1 backups (".
    const std::pair<int, const char*> counts[] = {{0, "0 backups ("}, {1, "1 backup ("}, {2, "2 backups ("}};
    for (const auto& [n, text] : counts) {
        while (static_cast<int>(site.svc->list_backups().size()) < n) site.svc->create_backup();
        auto page = site.http().Get("/settings/backup");
        ASSERT_TRUE(page);
        EXPECT_NE(page->body.find(text), std::string::npos) << n;
    }
}

}  // namespace
