#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "core/config.hpp"
#include "db/session.hpp"
#include "services/backup.hpp"
#include "services/encryption.hpp"
#include "support/test_env.hpp"

using namespace qv;
using services::BackupService;
using services::LocalTime;
namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::write_file;

namespace {

LocalTime at(const char* text) {
    auto t = services::parse_backup_time(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(LocalTime{});
}

struct ZipEntry {
    std::string name;
    int method;
    std::string content;
};

std::vector<ZipEntry> read_zip(const fs::path& p) {
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
    EXPECT_NE(za, nullptr) << p;
    std::vector<ZipEntry> out;
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        std::string content(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, i, 0);
        zip_fread(f, content.data(), st.size);
        zip_fclose(f);
        out.push_back({st.name, st.comp_method, content});
    }
    zip_discard(za);
    return out;
}

void write_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::create_directories(p.parent_path());
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& [name, content] : entries)
        zip_file_add(za, name.c_str(), zip_source_buffer(za, content.data(), content.size(), 0), 0);
    ASSERT_EQ(zip_close(za), 0);
}

// A data directory with a database, its own uploads folder, a fixed clock and
// a backup service over them.
// A database that passes the restore check: this program's tables (empty)
// beside the test's own rows.
void create_test_database(const fs::path& file) {
    auto engine = db::Engine::sqlite(file);
    db::Session s(*engine);
    for (const char* table : {"persons", "organizations", "tags"})
        s.exec(std::string("CREATE TABLE ") + table + " (id TEXT PRIMARY KEY)");
    s.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
    s.exec("INSERT INTO items (name) VALUES ('alpha'), ('beta')");
    s.commit();
}

struct Installation {
    qv::testing::IsolatedHome home;
    qv::testing::TempDir data, uploads_parent;
    std::shared_ptr<core::ConfigStore> config;
    std::shared_ptr<core::FakeClock> time = std::make_shared<core::FakeClock>();
    core::Executor executor{2};
    core::Scheduler scheduler{time, executor};
    std::unique_ptr<BackupService> svc;
    LocalTime clock = at("2025-03-05_101500");

    explicit Installation(bool with_database = true) {
        core::QuorvellaConfig c;
        c.data_directory = data.path().string();
        config = std::make_shared<core::ConfigStore>(c);
        if (with_database) create_test_database(db_file());
        svc = std::make_unique<BackupService>(config, scheduler, executor);
        svc->set_uploads_dir(uploads());
        svc->set_clock([this] { return clock; });
    }
    ~Installation() { scheduler.stop(); }
    void set(const std::function<void(core::QuorvellaConfig&)>& change) { config->adjust(change); }
    core::ConfigSnapshot settings() const { return config->get(); }
    fs::path db_file() const { return data.path() / "quorvella.db"; }
    fs::path uploads() const { return uploads_parent.path() / "uploads"; }
    fs::path backups() const { return data.path() / "backups"; }
    std::vector<std::string> item_names() const {
        auto engine = db::Engine::sqlite(db_file());
        db::Session s(*engine);
        std::vector<std::string> out;
        for (const auto& r : s.query("SELECT name FROM items ORDER BY name")) out.push_back(r.get<std::string>(0));
        return out;
    }
    void touch_backup(const std::string& name) { write_file(backups() / name, "not a zip"); }
    std::set<std::string> backup_files() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(backups())) out.insert(e.path().filename().string());
        return out;
    }
};

TEST(BackupArchive, EntriesInOrderWithTheManifestLast) {
    Installation inst;
    write_file(inst.data / "config.yaml", "database:\n  password: hunter2\n");
    write_file(inst.uploads() / "people" / "b.png", "PNG");
    write_file(inst.uploads() / "people" / "a.jpg", "JPEG");
    write_file(inst.data / "imports" / "4f1d.csv", "First Name\n");  // a kept copy of an import
    auto info = inst.svc->create_backup("manual", "Caf\xc3\xa9 note");

    EXPECT_EQ(info.filename, "2025-03-05_101500_manual.zip");
    EXPECT_EQ(info.size_bytes, fs::file_size(info.path));
    auto entries = read_zip(info.path);
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(e.name);
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    }
    ASSERT_EQ(names, (std::vector<std::string>{"quorvella.db", "config.yaml", "uploads/people/a.jpg",
                                               "uploads/people/b.png", "imports/4f1d.csv", "manifest.json"}));
    EXPECT_EQ(entries[2].content, "JPEG");
    EXPECT_EQ(entries[4].content, "First Name\n");
    EXPECT_EQ(entries[1].content.find("hunter2"), std::string::npos);

    const std::string& raw = entries[5].content;
    EXPECT_NE(raw.find("Caf\\u00e9 note"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\n  \"backup_type\": \"manual\""), std::string::npos) << raw;
    auto m = nlohmann::ordered_json::parse(raw);
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"backup_type", "created_at", "version", "database_type", "files_included",
                                              "notes"}));
    EXPECT_EQ(m["created_at"], "2025-03-05T10:15:00");
    EXPECT_EQ(m["version"], "1.0");
    EXPECT_EQ(m["database_type"], "sqlite");
    EXPECT_EQ(m["files_included"], nlohmann::ordered_json(std::vector<std::string>(names.begin(), names.end() - 1)));

    // The database entry is a working copy, and no temporary copy is left.
    write_file(inst.data / "copy.db", entries[0].content);
    auto engine = db::Engine::sqlite(inst.data / "copy.db");
    db::Session s(*engine);
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM items"), 2);
    EXPECT_EQ(inst.backup_files(), (std::set<std::string>{info.filename}));
}

TEST(BackupArchive, SameSecondBackupsGetTheirOwnNamesAndRunOneAtATime) {
    Installation inst;
    std::vector<std::shared_future<services::BackupInfo>> jobs;
    for (int i = 0; i < 4; ++i) jobs.push_back(inst.svc->create_backup_async("manual"));
    jobs.push_back(inst.svc->create_backup_async("auto"));
    std::set<std::string> names;
    for (auto& j : jobs) names.insert(j.get().filename);
    EXPECT_EQ(names, (std::set<std::string>{"2025-03-05_101500_manual.zip", "2025-03-05_101500_manual_2.zip",
                                            "2025-03-05_101500_manual_3.zip", "2025-03-05_101500_manual_4.zip",
                                            "2025-03-05_101500_auto.zip"}));
    // Every one complete, nothing else left in the folder; the listing reads
    // the suffixed names as the same time and type.
    EXPECT_EQ(inst.backup_files(), names);
    for (const auto& n : names) EXPECT_EQ(read_zip(inst.backups() / n).size(), 2u) << n;
    for (const auto& b : inst.svc->list_backups()) {
        EXPECT_EQ(services::iso_format(b.created_at), "2025-03-05T10:15:00");
        EXPECT_EQ(b.backup_type, b.filename.find("auto") != std::string::npos ? "auto" : "manual");
    }
}

TEST(BackupArchive, RefusedWhenTheDatabaseCannotBeIncluded) {
    {
        Installation inst;
        inst.set([](core::QuorvellaConfig& c) { c.database_type = "postgresql"; });
        try {
            inst.svc->create_backup();
            ADD_FAILURE() << "created";
        } catch (const services::BackupError& e) {
            EXPECT_NE(std::string(e.what()).find("PostgreSQL"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(inst.svc->list_backups().empty());
        EXPECT_THROW(inst.svc->restore_backup("x.zip"), services::BackupNotFoundError);
    }
    {
        Installation inst(/*with_database=*/false);
        inst.set(
            [&](core::QuorvellaConfig& c) { c.database_path = (inst.data / "elsewhere" / "missing.db").string(); });
        EXPECT_THROW(inst.svc->create_backup(), services::BackupError);
        EXPECT_TRUE(inst.svc->list_backups().empty());
    }
}

TEST(BackupRedaction, SecretsReplacedOtherValuesKeptKeysSorted) {
    const std::string in =
        "google:\n  client_secret: abc\n  client_id: id1\n"
        "database:\n  type: sqlite\n  password: pw\n  port: 5432\n"
        "ai:\n  openai_key: sk-1\n  brave_key: ''\n  default_provider: anthropic\n"
        "zeta: 'yes'\nalpha: 0123\nsecret_key: false\nlist: [b, a]\n";
    const std::string out = services::redact_config_yaml(in);
    EXPECT_EQ(out,
              "ai:\n  brave_key: null\n  default_provider: anthropic\n  openai_key: \"[REDACTED]\"\n"
              "alpha: 0123\n"
              "database:\n  password: \"[REDACTED]\"\n  port: 5432\n  type: sqlite\n"
              "google:\n  client_id: id1\n  client_secret: \"[REDACTED]\"\n"
              "list:\n  - b\n  - a\n"
              "secret_key: null\n"
              "zeta: \"yes\"\n");
    // Reads back with the same types: "yes" stays text, 5432 a number.
    auto y = YAML::Load(out);
    EXPECT_EQ(y["zeta"].as<std::string>(), "yes");
    EXPECT_EQ(y["database"]["port"].as<int>(), 5432);
    EXPECT_TRUE(y["ai"]["brave_key"].IsNull());

    EXPECT_EQ(services::redact_config_yaml(""), "{}\n");
    EXPECT_THROW(services::redact_config_yaml("- a\n- b\n"), services::BackupError);
    EXPECT_THROW(services::redact_config_yaml("a: [unclosed\n"), services::BackupError);
}

TEST(BackupInfo, SizeDisplay) {
    const std::pair<std::uintmax_t, const char*> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},       {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"}, {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {5368709120ULL, "5.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(services::format_size(bytes), text) << bytes;
}

TEST(BackupListing, OddFileNames) {
    Installation inst;
    auto made = inst.svc->create_backup();
    inst.touch_backup("2025-03-06_080000_auto.zip");        // not a ZIP: listed without a manifest
    inst.touch_backup("2025-03-04_235959_manual_3.zip");    // suffix after the type
    inst.touch_backup("backup.zip");                        // no "_": unknown type, file time
    inst.touch_backup("my_old_backup.zip");                 // three parts, no time: left out
    inst.touch_backup("2025-13-01_000000_auto.zip");        // month 13: left out
    inst.touch_backup("notes.txt");                         // no ZIP name: ignored
    fs::create_directories(inst.backups() / "folder.zip");  // a folder: ignored
    const auto mtime = fs::file_time_type::clock::from_sys(
        std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2025} / 1 / 10}});
    fs::last_write_time(inst.backups() / "backup.zip", mtime);

    ::testing::internal::CaptureStdout();
    auto list = inst.svc->list_backups();
    const std::string printed = ::testing::internal::GetCapturedStdout();

    std::vector<std::string> names;
    for (const auto& b : list) names.push_back(b.filename);
    EXPECT_EQ(names, (std::vector<std::string>{"2025-03-06_080000_auto.zip", made.filename,
                                               "2025-03-04_235959_manual_3.zip", "backup.zip"}));
    EXPECT_FALSE(list[0].manifest);
    ASSERT_TRUE(list[1].manifest);
    EXPECT_EQ(list[1].manifest->files_included, std::vector<std::string>{"quorvella.db"});
    EXPECT_EQ(list[2].backup_type, "manual");
    EXPECT_EQ(list[3].backup_type, "unknown");
    EXPECT_EQ(list[3].created_at, services::to_local(std::chrono::file_clock::to_sys(mtime)));
    EXPECT_NE(printed.find("Error reading backup " + (inst.backups() / "my_old_backup.zip").string() + ": "),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("2025-13-01_000000_auto.zip"), std::string::npos) << printed;

    auto stats = inst.svc->get_backup_stats();
    EXPECT_EQ(stats["total_backups"], 4);
    EXPECT_EQ(stats["auto_backups"], 1);
    EXPECT_EQ(stats["manual_backups"], 2);
    EXPECT_EQ(stats["last_backup"]["filename"], "2025-03-06_080000_auto.zip");
    EXPECT_EQ(stats["retention_days"], 30);
}

TEST(BackupManifest, DefaultsForMissingKeys) {
    auto m = services::BackupManifest::from_json({{"created_at", "2025-01-01T00:00:00"}});
    EXPECT_EQ(m.backup_type, "unknown");
    EXPECT_EQ(m.version, "1.0");
    EXPECT_EQ(m.database_type, "sqlite");
    EXPECT_TRUE(m.files_included.empty());
    EXPECT_THROW(services::BackupManifest::from_json({{"backup_type", "auto"}}), services::BackupError);
}

TEST(BackupRetention, OnePerWeekAfterTheCutOffAcrossWeekAndYearBoundaries) {
    struct Case {
        int retention_days;
        std::vector<const char*> present;
        std::set<std::string> kept;
    };
    const Case cases[] = {
        // Monday, Wednesday and Friday of one old week: the Friday stays.
        {30,
         {"2025-01-06_090000_auto", "2025-01-08_090000_auto", "2025-01-10_090000_manual"},
         {"2025-01-10_090000_manual"}},
        // A week over New Year has two week keys: one backup stays on each side.
        {30,
         {"2024-12-30_090000_auto", "2025-01-01_090000_auto", "2025-01-03_090000_auto"},
         {"2024-12-30_090000_auto", "2025-01-03_090000_auto"}},
        // Sunday and Monday are different weeks.
        {30,
         {"2025-02-23_120000_auto", "2025-02-24_120000_auto"},
         {"2025-02-23_120000_auto", "2025-02-24_120000_auto"}},
        // Exactly at the cut-off is kept; just before it is thinned with its week.
        {30,
         {"2025-03-01_120000_auto", "2025-03-01_115959_auto", "2025-02-27_120000_auto", "2025-03-20_120000_auto",
          "2025-03-21_120000_auto"},
         {"2025-03-01_120000_auto", "2025-03-01_115959_auto", "2025-03-20_120000_auto", "2025-03-21_120000_auto"}},
        // Unknown types are thinned too; a retention of 0 days keeps one a week.
        {0,
         {"2025-03-24_080000_auto", "2025-03-25_080000_manual", "2025-03-26_080000_other", "2025-03-31_080000_auto"},
         {"2025-03-26_080000_other", "2025-03-31_080000_auto"}},
    };
    for (const auto& c : cases) {
        Installation inst;
        inst.clock = at("2025-03-31_120000");  // a Monday
        inst.set([&](core::QuorvellaConfig& cfg) { cfg.backup_retention_days = c.retention_days; });
        for (const char* n : c.present) inst.touch_backup(std::string(n) + ".zip");
        std::set<std::string> expected;
        for (const auto& k : c.kept) expected.insert(k + ".zip");
        inst.svc->apply_retention_policy();
        EXPECT_EQ(inst.backup_files(), expected) << c.present.front();
    }
}

TEST(BackupScheduler, DueRule) {
    struct Case {
        const char* now;
        const char* frequency;
        bool enabled;
        std::vector<const char*> present;
        bool due;
    };
    const Case cases[] = {
        {"2025-03-02_000000", "daily", true, {"2025-03-01_235900_auto"}, true},
        {"2025-03-02_235959", "daily", true, {"2025-03-02_000000_auto"}, false},
        {"2025-03-02_000000", "daily", true, {}, true},
        // Only the newest automatic backup counts; manual ones do not.
        {"2025-03-02_120000", "daily", true, {"2025-03-02_110000_manual", "2025-03-01_090000_auto"}, true},
        {"2025-03-08_090000", "weekly", true, {"2025-03-01_100000_auto"}, false},  // 6 days 23 hours
        {"2025-03-08_100000", "weekly", true, {"2025-03-01_100000_auto"}, true},   // 7 days
        {"2025-03-08_100000", "weekly", true, {"2025-03-01_100000_auto", "2025-03-07_100000_auto"}, false},
        {"2025-03-08_100000", "manual", true, {}, false},
        {"2025-03-08_100000", "hourly", true, {"2025-03-01_100000_auto"}, false},
        {"2025-03-08_100000", "daily", false, {}, false},
    };
    for (const auto& c : cases) {
        Installation inst;
        inst.clock = at(c.now);
        inst.set([&](core::QuorvellaConfig& cfg) {
            cfg.backup_frequency = c.frequency;
            cfg.backup_enabled = c.enabled;
        });
        fs::create_directories(inst.backups());
        for (const char* n : c.present) inst.touch_backup(std::string(n) + ".zip");
        EXPECT_EQ(inst.svc->_should_run_backup(), c.due) << c.now << " " << c.frequency;
    }
}

TEST(BackupScheduler, StopAndStartLeaveOneJobAndOneBackupPerPeriod) {
    Installation inst;
    inst.scheduler.start();
    ::testing::internal::CaptureStdout();
    inst.svc->start_scheduler();
    inst.svc->stop_scheduler();
    inst.svc->start_scheduler();
    inst.svc->start_scheduler();  // already running: nothing more
    inst.svc->stop_scheduler();
    inst.svc->start_scheduler();
    EXPECT_TRUE(inst.svc->scheduler_running());
    EXPECT_EQ(inst.scheduler.jobs().size(), 1u);
    // The first check comes at once, then one an hour. A check that was
    // running when the job was stopped finishes in the restarted entry, so
    // the count is taken once the starts have settled.
    ASSERT_TRUE(inst.scheduler.wait_for_runs(BackupService::kJobName, 1));
    ASSERT_TRUE(inst.scheduler.wait_until_idle());
    const long long settled = inst.scheduler.status(BackupService::kJobName)->runs;
    for (long long hour = 1; hour <= 4; ++hour) {
        inst.time->advance(std::chrono::hours(1));
        ASSERT_TRUE(inst.scheduler.wait_for_runs(BackupService::kJobName, settled + hour)) << hour;
    }
    ASSERT_TRUE(inst.scheduler.wait_until_idle());
    EXPECT_EQ(inst.scheduler.status(BackupService::kJobName)->runs, settled + 4);
    inst.svc->stop_scheduler();
    const std::string printed = ::testing::internal::GetCapturedStdout();

    // The local clock stands still, so one day's backup is all there is.
    auto list = inst.svc->list_backups();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].backup_type, "auto");
    EXPECT_NE(printed.find("[Backup] Scheduler started"), std::string::npos);
    EXPECT_NE(printed.find("[Backup] Scheduled backup complete"), std::string::npos);
    EXPECT_NE(printed.find("[Backup] Scheduler stopped"), std::string::npos);

    // The next day one more comes.
    inst.clock = at("2025-03-06_000100");
    inst.svc->start_scheduler();
    // The restarted job's first check is due at once; at rest it has finished.
    ASSERT_TRUE(inst.scheduler.wait_until_idle());
    EXPECT_EQ(inst.svc->list_backups().size(), 2u);
    inst.svc->stop_scheduler();
}

TEST(BackupScheduler, NotStartedWhenDisabledOrOnPostgresql) {
    Installation inst;
    inst.set([](core::QuorvellaConfig& c) { c.backup_enabled = false; });
    inst.svc->start_scheduler();
    EXPECT_FALSE(inst.svc->scheduler_running());
    inst.set([](core::QuorvellaConfig& c) {
        c.backup_enabled = true;
        c.database_type = "postgresql";
    });
    inst.svc->start_scheduler();
    EXPECT_FALSE(inst.svc->scheduler_running());
    EXPECT_TRUE(inst.scheduler.jobs().empty());
}

TEST(BackupScheduler, ErrorsArePrintedAndTheJobGoesOn) {
    Installation inst(/*with_database=*/false);
    inst.scheduler.start();
    ::testing::internal::CaptureStdout();
    inst.svc->start_scheduler();
    ASSERT_TRUE(inst.scheduler.wait_for_runs(BackupService::kJobName, 1));
    for (long long run = 2; run <= 3; ++run) {
        inst.time->advance(std::chrono::hours(1));
        ASSERT_TRUE(inst.scheduler.wait_for_runs(BackupService::kJobName, run));
    }
    inst.svc->stop_scheduler();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("[Backup] Scheduled backup error: there is no database file at"), std::string::npos)
        << printed;
}

TEST(BackupRestore, EntryNamesNeverLeaveTheUploadsFolder) {
    const std::pair<const char*, const char*> cases[] = {
        {"people/a.jpg", "people/a.jpg"},
        {"../../etc/passwd", "etc/passwd"},
        {"/abs/x.png", "abs/x.png"},
        {"C:/win/x.png", "win/x.png"},
        {"c:\\win\\y.png", "win/y.png"},
        {"a/./b/../c.txt", "a/b/c.txt"},
        {"..", ""},
        {"//", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(services::safe_relative_path(in), out) << in;

    Installation inst;
    write_zip(inst.backups() / "crafted.zip", {{"uploads/../../evil.txt", "1"},
                                               {"uploads/C:/drive.txt", "2"},
                                               {"uploads//rooted.txt", "3"},
                                               {"uploads/sub/ok.txt", "4"},
                                               {"uploads/dir/", ""},
                                               {"imports/../../import.csv", "6"},
                                               {"imports/kept.csv", "7"},
                                               {"other/../../outside.txt", "5"}});
    EXPECT_TRUE(inst.svc->restore_backup("crafted.zip"));
    EXPECT_EQ(read_file(inst.uploads() / "evil.txt"), "1");
    EXPECT_EQ(read_file(inst.uploads() / "drive.txt"), "2");
    EXPECT_EQ(read_file(inst.uploads() / "rooted.txt"), "3");
    EXPECT_EQ(read_file(inst.uploads() / "sub" / "ok.txt"), "4");
    EXPECT_EQ(read_file(inst.data / "imports" / "import.csv"), "6");  // kept copies come back to their folder
    EXPECT_EQ(read_file(inst.data / "imports" / "kept.csv"), "7");
    EXPECT_FALSE(fs::exists(inst.uploads_parent.path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(inst.data.path() / "outside.txt"));
    EXPECT_FALSE(fs::exists(inst.data.path().parent_path() / "outside.txt"));
    EXPECT_EQ(inst.item_names(), (std::vector<std::string>{"alpha", "beta"}));  // no database entry: untouched
}

TEST(BackupRestore, IntoTheLiveDatabaseWhileConnectionsAreOpen) {
    Installation inst;
    write_file(inst.uploads() / "people" / "p.jpg", "picture");
    auto backup = inst.svc->create_backup();

    // The program's own engine, with a pooled connection opened before the restore.
    auto engine = db::Engine::sqlite(inst.db_file());
    {
        db::Session s(*engine);
        s.exec("DELETE FROM items WHERE name = 'alpha'");
        s.exec("INSERT INTO items (name) VALUES ('gamma')");
        s.commit();
    }
    fs::remove(inst.uploads() / "people" / "p.jpg");

    EXPECT_TRUE(inst.svc->restore_backup(backup.filename));
    EXPECT_EQ(read_file(inst.uploads() / "people" / "p.jpg"), "picture");
    {
        db::Session s(*engine);
        EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM items WHERE name IN ('alpha', 'beta')"), 2);
        s.exec("INSERT INTO items (name) VALUES ('delta')");
        s.commit();
    }
    engine.reset();
    // As after a restart: the restored rows and the later write, nothing else.
    EXPECT_EQ(inst.item_names(), (std::vector<std::string>{"alpha", "beta", "delta"}));
    // The database as it was before the restore is kept beside it.
    auto before = db::Engine::sqlite(inst.data / "quorvella.db.pre-restore");
    db::Session s(*before);
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM items WHERE name = 'gamma'"), 1);
}

TEST(BackupRestore, FailuresLeaveTheDatabaseAsItWas) {
    Installation inst;
    EXPECT_THROW(inst.svc->restore_backup("absent.zip"), services::BackupNotFoundError);
    EXPECT_THROW(inst.svc->restore_backup("../quorvella.db"), services::BackupNotFoundError);
    inst.touch_backup("broken.zip");
    EXPECT_THROW(inst.svc->restore_backup("broken.zip"), services::BackupError);
    write_zip(inst.backups() / "garbage.zip", {{"quorvella.db", std::string(8192, 'x')}});
    EXPECT_THROW(inst.svc->restore_backup("garbage.zip"), services::BackupError);
    EXPECT_EQ(inst.item_names(), (std::vector<std::string>{"alpha", "beta"}));
    // No temporary copies are left behind.
    EXPECT_EQ(inst.backup_files(), (std::set<std::string>{"broken.zip", "garbage.zip"}));
}

// A database that is damaged, foreign or from a newer version is refused
// before anything is touched: the live database, its pre-restore copy and
// the uploads stay as they were.
TEST(BackupRestore, RefusesADatabaseThatWouldBreakTheProgram) {
    Installation inst;
    const fs::path sources = inst.data.path() / "sources";
    fs::create_directories(sources);
    auto build = [&](const std::string& name, const std::vector<std::string>& statements) {
        const fs::path file = sources / name;
        auto engine = db::Engine::sqlite(file);
        db::Session s(*engine);
        for (const auto& sql : statements) s.exec(sql);
        s.commit();
        s.close();
        engine.reset();
        return read_file(file);
    };
    const std::string foreign = build("foreign.db", {"CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)",
                                                     "INSERT INTO notes (body) VALUES ('shopping list')"});
    const std::string newer =
        build("newer.db",
              {"CREATE TABLE persons (id TEXT)", "CREATE TABLE organizations (id TEXT)", "CREATE TABLE tags (id TEXT)",
               "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, name TEXT, applied_at TEXT)",
               "INSERT INTO schema_migrations (version, name) VALUES (999999, 'from_the_future')"});
    std::string damaged =
        build("damaged.db", {"CREATE TABLE persons (id TEXT)", "CREATE TABLE organizations (id TEXT)",
                             "CREATE TABLE tags (id TEXT, name TEXT)", "CREATE INDEX tag_names ON tags (name)",
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < 2000) INSERT INTO tags SELECT i, 'tag ' || i FROM n"});
    // Scramble the index pages, keeping the file header intact.
    for (std::size_t at = damaged.size() / 2; at < damaged.size() / 2 + 6000 && at < damaged.size(); ++at)
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    const struct {
        const char* archive;
        std::string database;
        const char* reason;
    } cases[] = {
        {"foreign.zip", foreign, "is not a Quorvella database"},
        {"newer.zip", newer, "comes from a newer version of Quorvella (schema 999999"},
        {"damaged.zip", damaged, "the backup's database is damaged"},
    };
    for (const auto& c : cases) {
        write_zip(inst.backups() / c.archive, {{"quorvella.db", c.database}, {"uploads/people/new.jpg", "NEW"}});
        try {
            inst.svc->restore_backup(c.archive);
            ADD_FAILURE() << c.archive << " was restored";
        } catch (const services::BackupError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.archive << ": " << e.what();
        }
        EXPECT_EQ(inst.item_names(), (std::vector<std::string>{"alpha", "beta"})) << c.archive;
        EXPECT_FALSE(fs::exists(inst.data / "quorvella.db.pre-restore")) << c.archive;
        EXPECT_FALSE(fs::exists(inst.uploads() / "people" / "new.jpg")) << c.archive;
    }
    // No temporary copies are left behind.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(inst.backups())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"foreign.zip", "newer.zip", "damaged.zip"}));
}

// Archives are the user's alone, and only real files of the folder count:
// a symbolic link placed there is no backup to list, delete or restore.
TEST(BackupArchive, ArchivesArePrivateAndLinksAreNoBackups) {
    Installation inst;
    auto made = inst.svc->create_backup();
    EXPECT_EQ(fs::status(made.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(inst.backups()).permissions() & fs::perms::all, fs::perms::owner_all);

    const fs::path outside = inst.uploads_parent.path() / "elsewhere.zip";
    fs::copy_file(made.path, outside);
    fs::create_symlink(outside, inst.backups() / "2025-03-01_101500_manual.zip");
    const auto listed = inst.svc->list_backups();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].filename, made.filename);
    EXPECT_FALSE(inst.svc->archive_path("2025-03-01_101500_manual.zip"));
    EXPECT_FALSE(inst.svc->delete_backup("2025-03-01_101500_manual.zip"));
    EXPECT_THROW(inst.svc->restore_backup("2025-03-01_101500_manual.zip"), services::BackupNotFoundError);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(inst.backups() / "2025-03-01_101500_manual.zip"));
}

TEST(BackupSettings, CheckedBeforeAnythingChanges) {
    Installation inst;
    EXPECT_THROW(inst.svc->update_settings(true, "hourly", 30), services::BackupSettingsError);
    EXPECT_THROW(inst.svc->update_settings(true, "daily", 0), services::BackupSettingsError);
    EXPECT_THROW(inst.svc->update_settings(true, "daily", -5), services::BackupSettingsError);
    EXPECT_EQ(inst.settings()->backup_frequency, "daily");
    EXPECT_EQ(inst.settings()->backup_retention_days, 30);
    EXPECT_FALSE(fs::exists(core::get_default_data_dir() / "config.yaml"));

    ::testing::internal::CaptureStdout();
    inst.svc->update_settings(false, "weekly", 14);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(inst.settings()->backup_enabled);
    EXPECT_EQ(inst.settings()->backup_frequency, "weekly");
    EXPECT_EQ(inst.settings()->backup_retention_days, 14);
    EXPECT_FALSE(inst.svc->scheduler_running());
    const std::string saved =
        read_file(core::ConfigManager::config_path().value_or(core::get_default_data_dir() / "config.yaml"));
    EXPECT_NE(saved.find("weekly"), std::string::npos) << saved;
}

TEST(BackupArchive, CarriesNoAPIKeyInTheClear) {
    Installation inst;
    const std::string key = "sk-ant-api03-backup-secret-WXYZ";
    {
        // A provider key as the settings routes store it: encrypted.
        auto engine = db::Engine::sqlite(inst.db_file());
        db::Session s(*engine);
        s.exec("CREATE TABLE ai_api_keys (id TEXT PRIMARY KEY, encrypted_key TEXT NOT NULL)");
        services::EncryptionService encryption(services::EncryptionService::generate_key());
        s.exec("INSERT INTO ai_api_keys (id, encrypted_key) VALUES ('k1', ?)", {encryption.encrypt(key)});
        s.commit();
    }
    // The configuration's own AI key settings.
    write_file(inst.data / "config.yaml", "ai:\n  default_provider: anthropic\n  anthropic_key: " + key +
                                              "\n  openai_key: sk-openai-backup-secret\n");
    auto info = inst.svc->create_backup("manual");
    std::set<std::string> names;
    for (const auto& e : read_zip(info.path)) {
        names.insert(e.name);
        EXPECT_EQ(e.content.find(key), std::string::npos) << e.name;
        EXPECT_EQ(e.content.find("sk-openai-backup-secret"), std::string::npos) << e.name;
    }
    EXPECT_TRUE(names.count("config.yaml") && names.count("quorvella.db")) << "entries: " << names.size();
}

}  // namespace
