/*
 * Creates, lists, restores, thins out and schedules backup archives of a SQLite installation. An
 * archive is a ZIP file holding a copy of the database, the configuration without its secrets, the
 * user's files and a manifest. Creating and restoring share create_mu_, so neither runs during the
 * other; seams_mu_ guards the replaceable clock, folder and intervals, and settings_mu_ the change
 * of settings together with the scheduler restart. The time and type in an archive's name drive
 * listing, retention and the decision whether an automatic backup is due.
 */
#include "services/backup.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"
#include "db/sqlite_backup.hpp"
#include "services/app_context.hpp"
#include "services/setup.hpp"

namespace qv::services {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using Json = nlohmann::ordered_json;

namespace {

void say(const std::string& line) {
    // One mutex for the process keeps lines from request threads and background tasks from mixing.
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::cout << line << std::endl;
}

}  // namespace

std::optional<LocalTime> parse_backup_time(std::string_view s) {
    // YYYY-MM-DD_HHMMSS
    static constexpr std::string_view shape = "dddd-dd-dd_dddddd";
    // The equal length lets the loop index both strings with one counter, and gives the number
    // reader below its fixed positions.
    if (s.size() != shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
        // A 'd' in the shape demands a digit; any other position demands exactly that character.
        if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return std::nullopt;
    }
    auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        // Only digits reach this point, at most four at a time, so the sum cannot overflow. For
        // the time part 142530, positions 11, 13 and 15 give 14, 25 and 30.
        for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    const chr::year_month_day ymd{chr::year{num(0, 4)}, chr::month(unsigned(num(5, 2))), chr::day(unsigned(num(8, 2)))};
    const int h = num(11, 2), m = num(13, 2), sec = num(15, 2);
    // The shape alone would let through the 30th of February or hour 24; ymd.ok() and the range
    // checks refuse them. Second 60 is refused as well.
    if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
    return chr::local_days{ymd} + chr::hours(h) + chr::minutes(m) + chr::seconds(sec);
}

// ---------------------------------------------------------------- values

std::string format_size(std::uintmax_t bytes) {
    char buf[64];
    const double b = static_cast<double>(bytes);
    // The unit is chosen from the exact byte count, before rounding: 1023 gives "1023 B", 1536
    // gives "1.5 KB", and 1048575 gives "1024.0 KB" because it is still below the MB limit.
    if (bytes < 1024ULL)
        std::snprintf(buf, sizeof buf, "%ju B", bytes);
    else if (bytes < 1048576ULL)
        std::snprintf(buf, sizeof buf, "%.1f KB", b / 1024.0);
    else if (bytes < 1073741824ULL)
        std::snprintf(buf, sizeof buf, "%.1f MB", b / 1048576.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f GB", b / 1073741824.0);
    return buf;
}

Json BackupManifest::to_json() const {
    return Json{{"backup_type", backup_type},     {"created_at", created_at},         {"version", version},
                {"database_type", database_type}, {"files_included", files_included}, {"notes", notes}};
}

BackupManifest BackupManifest::from_json(const Json& j) {
    // Only created_at is required. The other fields fall back to defaults when absent, but a field
    // of the wrong type makes value() throw a JSON exception, not a BackupError.
    if (!j.is_object() || !j.contains("created_at") || !j["created_at"].is_string())
        throw BackupError("manifest without created_at");
    BackupManifest m;
    m.created_at = j["created_at"].get<std::string>();
    m.backup_type = j.value("backup_type", std::string("unknown"));
    m.version = j.value("version", std::string("1.0"));
    m.database_type = j.value("database_type", std::string("sqlite"));
    m.files_included = j.value("files_included", std::vector<std::string>{});
    m.notes = j.value("notes", std::string());
    return m;
}

std::string BackupInfo::size_display() const { return format_size(size_bytes); }

Json BackupInfo::to_dict() const {
    return Json{{"filename", filename},
                {"path", path.string()},
                {"size_bytes", size_bytes},
                {"size_display", size_display()},
                {"created_at", iso_format(created_at)},
                {"backup_type", backup_type}};
}

bool is_safe_backup_filename(std::string_view name) {
    if (name.empty()) return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    // Two dots are refused anywhere in the name, so "a..zip" fails too.
    if (name.find("..") != std::string_view::npos) return false;
    if (name.find('\0') != std::string_view::npos) return false;
    // "C:", "c:backup.zip": a drive prefix on Windows.
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
    return true;
}

// Reduces an entry name to a path that stays below the folder it is joined to. Parent steps are
// dropped, not resolved: "C:\a\..\b.png" loses its drive, then its "..", and becomes "a/b.png". A
// name made only of such parts gives an empty string, which the caller has to skip.
std::string safe_relative_path(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':') s.erase(0, 2);
    std::string out;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = s.find('/', i);
        // The last part has no slash after it, so the end of the string takes its place.
        if (j == std::string::npos) j = s.size();
        const std::string part = s.substr(i, j - i);
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out += part;
        }
        i = j + 1;
    }
    return out;
}

// ---------------------------------------------------------------- redaction

namespace {

constexpr const char* kSecretWords[] = {"secret_key", "encryption_key", "password",   "client_secret", "api_key",
                                        "openai_key", "anthropic_key",  "google_key", "brave_key"};

// Matches by substring after lowering the case, so "SMTP_Password" counts because it contains
// "password". The argument is a copy because it is changed here.
bool is_secret_key(std::string key) {
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* w : kSecretWords)
        if (key.find(w) != std::string::npos) return true;
    return false;
}

// yaml-cpp tags a quoted scalar "!" when it has no tag of its own, while a plain one gets "?".
bool is_quoted(const YAML::Node& n) { return n.Tag() == "!"; }

// Whether a YAML value reads as something other than empty, null, false or zero.
bool has_value(const YAML::Node& n) {
    if (!n.IsDefined() || n.IsNull()) return false;
    if (n.IsSequence() || n.IsMap()) return n.size() > 0;
    const std::string& s = n.Scalar();
    if (s.empty()) return false;
    // Quoting decides before the word list and the number test: a password written as "0" in
    // quotes is a value and gets redacted, while a plain 0 counts as unset.
    if (is_quoted(n)) return true;
    static const std::set<std::string> falsy = {"~",  "null", "Null", "NULL", "false", "False", "FALSE", "no",
                                                "No", "NO",   "n",    "N",    "off",   "Off",   "OFF"};
    if (falsy.count(s)) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The number test counts only if the whole text was consumed: "0.0" is zero and so no value,
    // while "0abc" stops early and is one.
    if (end && *end == '\0' && end != s.c_str()) return v != 0.0;
    return true;
}

// Writes `n` as block YAML with the keys of every mapping sorted. With
// `redact`, the values of secret-looking keys are replaced, and mappings under
// the other keys are walked the same way (mappings inside lists are not).
void emit(YAML::Emitter& e, const YAML::Node& n, bool redact) {
    if (n.IsMap()) {
        struct Item {
            std::string name;
            YAML::Node key, value;
        };
        std::vector<Item> items;
        // A key that is itself a list or mapping gets an empty name, so it sorts first and matches
        // no secret word.
        for (const auto& kv : n)
            items.push_back({kv.first.IsScalar() ? kv.first.Scalar() : std::string(), kv.first, kv.second});
        // Sorted through indices: assigning a YAML::Node writes through to the
        // node it refers to, so the items themselves must not be moved around.
        std::vector<std::size_t> order(items.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return items[a].name < items[b].name; });
        e << YAML::BeginMap;
        for (std::size_t i : order) {
            const Item& item = items[i];
            e << YAML::Key;
            emit(e, item.key, false);
            e << YAML::Value;
            // The whole value is replaced, even a mapping or list under a secret key. An unset
            // secret becomes null instead, so the archive still shows whether something was
            // configured.
            if (redact && is_secret_key(item.name)) {
                if (has_value(item.value))
                    e << "[REDACTED]";
                else
                    e << YAML::Null;
            } else {
                emit(e, item.value, redact && item.value.IsMap());
            }
        }
        e << YAML::EndMap;
    } else if (n.IsSequence()) {
        e << YAML::BeginSeq;
        for (const auto& item : n) emit(e, item, false);
        e << YAML::EndSeq;
    } else if (n.IsScalar()) {
        // Quoted text stays quoted (so "yes" or "0123" keep being text); a
        // plain scalar is written as it was read.
        if (is_quoted(n))
            e << YAML::DoubleQuoted << n.Scalar();
        else
            e << n.Scalar();
    } else {
        e << YAML::Null;
    }
}

}  // namespace

std::string redact_config_yaml(const std::string& text) {
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        throw BackupError(std::string("config.yaml is not valid YAML: ") + e.what());
    }
    // An empty file, or one with only comments, loads as null and is treated as an empty mapping.
    if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
    if (!root.IsMap()) throw BackupError("config.yaml does not hold a mapping");
    YAML::Emitter e;
    e.SetNullFormat(YAML::LowerNull);
    e << YAML::Block;
    emit(e, root, true);
    // The emitter records errors instead of throwing, so one check after the last write covers the
    // whole document.
    if (!e.good()) throw BackupError("cannot write the redacted configuration: " + e.GetLastError());
    return std::string(e.c_str()) + "\n";
}

// ---------------------------------------------------------------- ZIP files

namespace {

// Used when zip_open fails, since there is then no archive handle to ask. The text belongs to the
// error object, so it is copied before zip_error_fini.
std::string zip_message(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return msg;
}

// An archive being written. Nothing reaches the disk before close(): libzip
// writes a temporary file and renames it, so a failed backup leaves no
// half-written archive behind. Buffers handed to libzip live until then.
class ZipWriter {
public:
    explicit ZipWriter(const fs::path& path) : path_(path) {
        int code = 0;
        za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (!za_) throw BackupError("cannot create " + path.string() + ": " + zip_message(code));
    }
    ~ZipWriter() {
        // Reached with an open handle when close() was not called or failed; discarding drops all
        // pending entries without writing the target.
        if (za_) zip_discard(za_);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void add_file(const std::string& name, const fs::path& file) {
        // libzip reads the file only in close(), so it must still exist, unchanged, at that time.
        zip_source_t* src = zip_source_file(za_, file.c_str(), 0, -1);
        if (!src) throw BackupError("cannot read " + file.string() + ": " + zip_strerror(za_));
        add(name, src);
    }
    void add_text(const std::string& name, std::string data) {
        // Each text sits in its own heap string, so its address stays the same when the vector
        // grows. The final 0 in zip_source_buffer leaves freeing to this class.
        buffers_.push_back(std::make_unique<std::string>(std::move(data)));
        const std::string& buf = *buffers_.back();
        zip_source_t* src = zip_source_buffer(za_, buf.data(), buf.size(), 0);
        if (!src) throw BackupError("cannot add " + name + ": " + zip_strerror(za_));
        add(name, src);
    }
    void close() {
        // On failure the handle stays set, and the destructor discards it. After success libzip
        // has freed it, so the pointer is cleared to prevent a second release.
        if (zip_close(za_) != 0) throw BackupError("cannot write " + path_.string() + ": " + zip_strerror(za_));
        za_ = nullptr;
        core::make_owner_only(path_);
    }

private:
    void add(const std::string& name, zip_source_t* src) {
        // Success hands the source over to the archive; after a failure it still belongs to the
        // caller and has to be freed here. The overwrite flag replaces an earlier entry of the
        // same name.
        const zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(src);
            throw BackupError("cannot add " + name + ": " + zip_strerror(za_));
        }
        if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0)
            throw BackupError("cannot compress " + name + ": " + zip_strerror(za_));
    }

    fs::path path_;
    zip_t* za_ = nullptr;
    std::vector<std::unique_ptr<std::string>> buffers_;
};

class ZipReader {
public:
    explicit ZipReader(const fs::path& path) {
        int code = 0;
        za_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
        if (!za_) throw BackupError("cannot open " + path.filename().string() + ": " + zip_message(code));
    }
    ~ZipReader() {
        // Nothing was changed, so discarding simply closes the archive.
        if (za_) zip_discard(za_);
    }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    std::optional<zip_uint64_t> locate(const char* name) const {
        const zip_int64_t idx = zip_name_locate(za_, name, 0);
        if (idx < 0) return std::nullopt;
        return static_cast<zip_uint64_t>(idx);
    }
    zip_uint64_t count() const { return static_cast<zip_uint64_t>(zip_get_num_entries(za_, 0)); }
    std::string name(zip_uint64_t idx) const {
        const char* n = zip_get_name(za_, idx, ZIP_FL_ENC_GUESS);
        // An entry whose name cannot be read gives an empty string, which matches no folder prefix
        // during a restore.
        return n ? n : "";
    }
    // Streams one entry to `sink`, a chunk at a time.
    template <class Sink>
    void read(zip_uint64_t idx, Sink&& sink) const {
        zip_file_t* f = zip_fopen_index(za_, idx, 0);
        if (!f) throw BackupError("cannot read " + name(idx) + ": " + zip_strerror(za_));
        std::vector<char> buf(1 << 16);
        for (;;) {
            const zip_int64_t n = zip_fread(f, buf.data(), buf.size());
            if (n < 0) {
                // The message belongs to the open entry, so it is copied before the entry is
                // closed.
                std::string msg = zip_file_strerror(f);
                zip_fclose(f);
                throw BackupError("cannot read " + name(idx) + ": " + msg);
            }
            if (n == 0) break;
            sink(buf.data(), static_cast<std::size_t>(n));
        }
        zip_fclose(f);
    }
    std::string read_text(zip_uint64_t idx) const {
        std::string out;
        read(idx, [&](const char* p, std::size_t n) { out.append(p, n); });
        return out;
    }
    // Writes the entry next to `target` and renames it into place.
    void extract(zip_uint64_t idx, const fs::path& target) const {
        fs::create_directories(target.parent_path());
        // Staying in the target's directory keeps both names on one file system, so the rename
        // replaces the target in one step and a reader finds the old file or the complete new one.
        fs::path part = target;
        part += ".part";
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            if (!out) throw BackupError("cannot write " + part.string());
            read(idx, [&](const char* p, std::size_t n) { out.write(p, static_cast<std::streamsize>(n)); });
            out.close();
            // The stream keeps its error state through all writes, and closing flushes what is
            // left. One check after it therefore catches a full disk at any point.
            if (!out) {
                std::error_code ec;
                fs::remove(part, ec);
                throw BackupError("cannot write " + part.string());
            }
        }
        fs::rename(part, target);
    }

private:
    zip_t* za_ = nullptr;
};

// A name no other backup, restore or process picks at the same time.
fs::path unique_temp(const fs::path& dir, const std::string& stem) {
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (;;) {
        char tail[40];
        // Process id, a process-wide counter and 32 random bits make up the tail, as in
        // "restore_4321_7_0a1b2c3d.db". The .db ending also keeps these files out of list_backups.
        std::snprintf(tail, sizeof tail, "_%d_%u_%08llx.db", static_cast<int>(::getpid()), ++counter,
                      static_cast<unsigned long long>(rng() & 0xffffffffULL));
        fs::path p = dir / (stem + tail);
        std::error_code ec;
        if (!fs::exists(p, ec)) return p;
    }
}

// Removes a temporary database copy (with its side files) on every way out.
struct TempDatabase {
    // Set up before the file exists, so that a copy failing halfway is cleaned up as well.
    fs::path path;
    ~TempDatabase() { db::remove_sqlite_files(path); }
};

// An empty owner-only file where a database copy is about to be written:
// SQLite keeps the file's mode (and gives it to the -wal and -shm files).
void create_private_file(const fs::path& p) {
    // O_EXCL refuses a name that already exists instead of opening it, and the mode is given at
    // creation, so the file is at no moment open to others.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw BackupError("cannot read " + p.string());
    std::stringstream ss;
    // For an empty file this insertion sets the fail bit of `ss`, which is not checked, and the
    // result is an empty string.
    ss << in.rdbuf();
    return ss.str();
}

void copy_database(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // An existing target, such as the live database, is written into and keeps its mode. Database
    // errors leave here as BackupError, the type the rest of this service reports.
    if (!fs::exists(to, ec)) create_private_file(to);
    try {
        db::sqlite_copy_database(from, to);
    } catch (const db::DatabaseError& e) {
        throw BackupError(e.what());
    }
}

// The newest schema version this program knows (its last migration).
long long program_schema_version() {
    const auto all = db::list_migrations(core::migrations_dir());
    // Relies on list_migrations returning the migrations in ascending order of version.
    return all.empty() ? 0 : all.back().version;
}

// Refuses a database that is damaged, that is not this program's, or that a
// newer version of the program wrote: restoring it would leave every page
// failing. Nothing is changed.
void check_restorable_database(const fs::path& file) {
    db::EngineOptions opts;
    opts.max_connections = 1;
    // Without this, opening a missing path could create an empty database and hide the real
    // problem.
    opts.may_create_file = [] { return false; };
    auto engine = db::Engine::sqlite(file, opts);
    db::Session s(*engine);
    std::vector<db::Row> rows;
    try {
        // SQLite does not read the file's header until the first statement, so a file that is no
        // database fails here and not when it is opened.
        rows = s.query("PRAGMA integrity_check");
    } catch (const std::exception& e) {
        throw BackupError(std::string("the backup's database is damaged or no database at all (") + e.what() + ")");
    }
    // A sound database answers with a single row "ok"; otherwise the first row describes the
    // damage and goes into the message.
    if (rows.empty() || rows.front().get<std::string>(0) != "ok")
        throw BackupError("the backup's database is damaged (" +
                          (rows.empty() ? std::string("no answer") : rows.front().get<std::string>(0)) + ")");
    if (!has_program_tables(s))
        throw BackupError(
            "the backup's database is not a Quorvella database (it lacks the persons, "
            "organizations and tags tables)");
    const long long version = db::current_revision(s).value_or(0);
    const long long known = program_schema_version();
    // Equal and older schemas pass, and a database without a recorded revision counts as 0. With
    // 11 as the newest known version, 12 is refused and 9 accepted.
    if (version > known)
        throw BackupError("the backup's database comes from a newer version of Quorvella (schema " +
                          std::to_string(version) + ", this version knows up to " + std::to_string(known) + ")");
}

constexpr const char* kPostgresRefusal =
    "this installation keeps its data in PostgreSQL, which a backup archive cannot hold; "
    "back up the PostgreSQL database with its own tools (pg_dump)";

}  // namespace

// ---------------------------------------------------------------- service

BackupService::BackupService(std::shared_ptr<core::ConfigStore> config, core::Scheduler& scheduler,
                             core::Executor& executor, EngineSource engine)
    : config_(std::move(config)), scheduler_(scheduler), engine_(std::move(engine)), tasks_(executor) {}

BackupService::~BackupService() {
    // The job goes first, so that no new check starts. Background backups capture `this`, so the
    // object has to wait for them before its members disappear.
    scheduler_.remove_job(kJobName);
    tasks_.wait();
}

void BackupService::set_clock(Clock clock) {
    std::lock_guard lock(seams_mu_);
    clock_ = std::move(clock);
}

void BackupService::set_uploads_dir(fs::path dir) {
    std::lock_guard lock(seams_mu_);
    uploads_dir_ = std::move(dir);
}

void BackupService::set_check_interval(chr::milliseconds interval) {
    std::lock_guard lock(seams_mu_);
    check_interval_ = interval;
}

void BackupService::set_request_wait(chr::milliseconds wait) {
    std::lock_guard lock(seams_mu_);
    request_wait_ = wait;
}

chr::milliseconds BackupService::request_wait() const {
    std::lock_guard lock(seams_mu_);
    return request_wait_;
}

LocalTime BackupService::now() const {
    Clock c;
    {
        std::lock_guard lock(seams_mu_);
        // The clock is copied under the lock and called after it, so a replaced clock may take its
        // time or call this service again.
        c = clock_;
    }
    return c ? c() : core::local_now(scheduler_.clock());
}

fs::path BackupService::uploads_dir() const {
    {
        std::lock_guard lock(seams_mu_);
        if (uploads_dir_) return *uploads_dir_;
    }
    // Without an override the folder is looked up at each call, so a changed data directory takes
    // effect at once.
    return config_->get()->uploads_dir();
}

std::vector<std::pair<std::string, fs::path>> BackupService::kept_folders(const Settings& s) const {
    // The prefixes name the entries when a backup is written and select them when it is restored.
    // The closing slash matters: "uploads_old/a.png" must not match "uploads/".
    return {{"uploads/", uploads_dir()}, {std::string(core::kImportsFolder) + "/", s.data_dir / core::kImportsFolder}};
}

BackupService::Settings BackupService::settings() const {
    // All values come from one snapshot, so a method working on the result is not affected by a
    // configuration replaced meanwhile.
    const auto c = config_->get();
    return Settings{c->database_type, c->backup_enabled, c->backup_frequency, c->backup_retention_days,
                    c->data_dir(),    c->backup_dir(),   c->sqlite_path()};
}

fs::path BackupService::backup_dir() const { return settings().backup_dir; }

void BackupService::ensure_backup_dir() const { core::create_private_directory(backup_dir()); }

BackupInfo BackupService::create_backup(const std::string& backup_type, const std::string& notes) {
    std::lock_guard lock(create_mu_);
    return create_locked(backup_type, notes);
}

// The caller must hold create_mu_. Otherwise two backups started in the same second could both
// find the same archive name free.
BackupInfo BackupService::create_locked(const std::string& backup_type, const std::string& notes) {
    const Settings s = settings();
    if (s.database_type != "sqlite") throw BackupError(kPostgresRefusal);
    std::error_code ec;
    if (!fs::is_regular_file(s.database_file, ec))
        throw BackupError("there is no database file at " + s.database_file.string());
    core::create_private_directory(s.backup_dir);

    const std::string stem = format_local(now(), "%Y-%m-%d_%H%M%S") + "_" + backup_type;
    fs::path target = s.backup_dir / (stem + ".zip");
    // Two manual backups in one second give "…_manual.zip" and "…_manual_2.zip". list_backups
    // takes the type from the third part of the name, so both still read as manual.
    for (int n = 2; fs::exists(target, ec); ++n) target = s.backup_dir / (stem + "_" + std::to_string(n) + ".zip");

    ZipWriter zip(target);
    std::vector<std::string> included;

    TempDatabase copy{unique_temp(s.backup_dir, "temp_backup")};
    // Copying through SQLite gives a consistent state even while the application writes; adding
    // the live file itself could catch it in the middle of a change.
    copy_database(s.database_file, copy.path);
    zip.add_file("quorvella.db", copy.path);
    included.push_back("quorvella.db");

    const fs::path config_file = s.data_dir / "config.yaml";
    if (fs::is_regular_file(config_file, ec)) {
        // Secrets are taken out before the text reaches the archive. restore_backup does not write
        // this entry back, so it serves as a record only.
        zip.add_text("config.yaml", redact_config_yaml(read_whole(config_file)));
        included.push_back("config.yaml");
    }

    // The user's files: uploaded pictures and logos, and the kept copies of imports.
    for (const auto& [prefix, folder] : kept_folders(s)) {
        if (!fs::is_directory(folder, ec)) continue;
        std::vector<std::string> files;
        // Names are stored relative to the folder and with forward slashes. Directory order is
        // unspecified, so the list is sorted to give archives a stable entry order.
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) files.push_back(fs::relative(it->path(), folder).generic_string());
        std::sort(files.begin(), files.end());
        for (const auto& rel : files) {
            zip.add_file(prefix + rel, folder / rel);
            included.push_back(prefix + rel);
        }
    }

    // Built after the other entries, so `included` is complete; the manifest does not list itself.
    BackupManifest manifest{backup_type, iso_format(now()), "1.0", s.database_type, included, notes};
    zip.add_text("manifest.json", manifest.to_json().dump(2, ' ', true));
    // The file entries are read here, so the temporary copy outlives this call.
    zip.close();

    BackupInfo info;
    info.filename = target.filename().string();
    info.path = target;
    // The size is known only now, since close() wrote the file.
    info.size_bytes = fs::file_size(target);
    info.created_at = now();
    info.backup_type = backup_type;
    info.manifest = std::move(manifest);
    return info;
}

std::shared_future<BackupInfo> BackupService::create_backup_async(const std::string& backup_type,
                                                                  const std::string& notes, bool then_apply_retention) {
    // A packaged_task can only be moved; holding it in a shared pointer makes the submitted lambda
    // copyable. An exception from create_backup ends up in the future.
    auto task = std::make_shared<std::packaged_task<BackupInfo()>>([this, backup_type, notes, then_apply_retention] {
        BackupInfo info = create_backup(backup_type, notes);
        if (then_apply_retention) {
            // The archive already exists at this point, so a failed clean-up is only logged and
            // the caller still gets the backup's details.
            try {
                apply_retention_policy();
            } catch (const std::exception& e) {
                say(std::string("[Backup] Retention error: ") + e.what());
            }
        }
        return info;
    });
    auto result = task->get_future().share();
    if (!tasks_.submit([task] { (*task)(); }, "backup " + backup_type)) {
        // A refused task would leave its future without a proper answer, so the caller gets one
        // that already holds the error and needs no separate check.
        std::promise<BackupInfo> refused;
        refused.set_exception(std::make_exception_ptr(BackupError("the program is shutting down")));
        return refused.get_future().share();
    }
    return result;
}

std::vector<BackupInfo> BackupService::list_backups() const {
    const fs::path dir = backup_dir();
    // Creating the folder first lets a new installation return an empty list; iterating over a
    // missing directory would throw.
    core::create_private_directory(dir);
    std::vector<BackupInfo> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!core::is_plain_file(entry.path()) || !name.ends_with(".zip")) continue;
        // One unreadable file is reported and left out, without hiding the other backups.
        try {
            BackupInfo info;
            info.filename = name;
            info.path = entry.path();
            info.size_bytes = entry.file_size();
            const std::string stem = name.substr(0, name.size() - 4);
            std::vector<std::string> parts;
            // Splits at every underscore: a stem of date, time, "manual" and "2" gives four parts,
            // of which the first three are used.
            for (std::size_t i = 0;;) {
                std::size_t j = stem.find('_', i);
                parts.push_back(stem.substr(i, j == std::string::npos ? std::string::npos : j - i));
                if (j == std::string::npos) break;
                i = j + 1;
            }
            // A name with fewer than three parts is listed by its modification time as "unknown".
            // One with enough parts but an unreadable time raises an error and is left out.
            if (parts.size() >= 3) {
                auto t = parse_backup_time(parts[0] + "_" + parts[1]);
                if (!t)
                    throw BackupError("time data '" + parts[0] + "_" + parts[1] +
                                      "' does not match format '%Y-%m-%d_%H%M%S'");
                info.created_at = *t;
                info.backup_type = parts[2];
            } else {
                info.created_at = to_local(chr::file_clock::to_sys(entry.last_write_time()));
                info.backup_type = "unknown";
            }
            // The inner handler keeps an archive in the list when its manifest is missing or
            // damaged, so that it can still be seen and deleted.
            try {
                ZipReader zip(entry.path());
                if (auto idx = zip.locate("manifest.json"))
                    info.manifest = BackupManifest::from_json(Json::parse(zip.read_text(*idx)));
            } catch (const std::exception&) {
                info.manifest.reset();
            }
            out.push_back(std::move(info));
        } catch (const std::exception& e) {
            say("Error reading backup " + entry.path().string() + ": " + e.what());
        }
    }
    // Newest first is a rule others build on: retention keeps the first backup it meets in a week,
    // the statistics take the front one as the latest, and the scheduled check looks for the first
    // automatic one.
    std::stable_sort(out.begin(), out.end(),
                     [](const BackupInfo& a, const BackupInfo& b) { return a.created_at > b.created_at; });
    return out;
}

std::optional<fs::path> BackupService::archive_path(const std::string& filename) const {
    if (!is_safe_backup_filename(filename) || !filename.ends_with(".zip")) return std::nullopt;
    fs::path p = backup_dir() / filename;
    if (!core::is_plain_file(p)) return std::nullopt;
    return p;
}

bool BackupService::delete_backup(const std::string& filename) {
    const auto p = archive_path(filename);
    std::error_code ec;
    // False covers a refused name, a missing file and a failed removal alike; the error code
    // overload keeps the last from throwing.
    return p && fs::remove(*p, ec);
}

bool BackupService::restore_backup(const std::string& filename, bool restore_uploads) {
    std::lock_guard lock(create_mu_);
    const Settings s = settings();
    std::error_code ec;
    const auto found = is_safe_backup_filename(filename) && core::is_plain_file(s.backup_dir / filename)
                           ? std::optional<fs::path>(s.backup_dir / filename)
                           : std::nullopt;
    if (!found) throw BackupNotFoundError("Backup not found: " + filename);
    const fs::path& archive = *found;
    if (s.database_type != "sqlite") throw BackupError(kPostgresRefusal);

    ZipReader zip(archive);
    // An archive without a database entry is no error: the live database stays as it is and only
    // the files are restored.
    if (auto idx = zip.locate("quorvella.db")) {
        TempDatabase staged{unique_temp(s.backup_dir, "restore")};
        create_private_file(staged.path);
        zip.extract(*idx, staged.path);
        // The check works on the staged copy and comes before the first change to live data, so a
        // refused archive leaves the installation untouched.
        check_restorable_database(staged.path);
        if (fs::is_regular_file(s.database_file, ec)) {
            fs::path keep = s.database_file;
            keep += ".pre-restore";
            // Only one earlier state is kept. Its side files must go as well, because an old
            // write-ahead log next to a new copy would not belong to it.
            db::remove_sqlite_files(keep);
            copy_database(s.database_file, keep);
            fs::last_write_time(keep, fs::last_write_time(s.database_file), ec);
        }
        // Into the live database, under SQLite's locks: connections that are
        // open see the restored data at their next statement, and what they
        // write lands in it.
        copy_database(staged.path, s.database_file);
        // The source given at construction comes first, then the process engine if there is one.
        // Without either, no pool needs attention.
        auto engine = engine_ ? engine_() : (db::has_engine() ? db::shared_engine() : nullptr);
        if (engine && engine->backend() == db::Backend::sqlite &&
            fs::equivalent(engine->sqlite_file(), s.database_file, ec))
            engine->close_idle();
    }
    if (restore_uploads) {
        for (const auto& [prefix, folder] : kept_folders(s)) {
            for (zip_uint64_t i = 0, n = zip.count(); i < n; ++i) {
                const std::string name = zip.name(i);
                // An entry ending in a slash is a directory; extract creates the directories it
                // needs from the file names.
                if (!name.starts_with(prefix) || name.ends_with("/")) continue;
                // The entry name comes from the archive, so it is reduced first:
                // "uploads/../x.png" lands as x.png inside the uploads folder. Files on disk that
                // the archive lacks are left alone.
                const std::string rel = safe_relative_path(std::string_view(name).substr(prefix.size()));
                if (rel.empty()) continue;
                zip.extract(i, folder / fs::path(rel));
            }
        }
    }
    return true;
}

int BackupService::apply_retention_policy() {
    const Settings s = settings();
    const LocalTime cutoff = now() - chr::days(s.retention_days);
    std::set<std::string> weeks;
    int deleted = 0;
    for (const auto& b : list_backups()) {
        if (b.created_at >= cutoff) continue;
        // The first backup seen in a week is its newest, and insert() succeeds only for that one.
        // With 30 days of retention, three backups from one older week leave one and lose two,
        // whatever their type. The year is part of the key, so a week across New Year counts as
        // two.
        if (weeks.insert(format_local(b.created_at, "%Y-%W")).second) continue;
        if (delete_backup(b.filename)) ++deleted;
    }
    return deleted;
}

Json BackupService::get_backup_stats() const {
    const Settings s = settings();
    const auto backups = list_backups();
    long long autos = 0, manuals = 0;
    std::uintmax_t total = 0;
    for (const auto& b : backups) {
        if (b.backup_type == "auto")
            ++autos;
        else if (b.backup_type == "manual")
            ++manuals;
        // Types other than auto and manual enter only the totals, so the two counts may add up to
        // less than total_backups.
        total += b.size_bytes;
    }
    return Json{{"total_backups", backups.size()},
                {"auto_backups", autos},
                {"manual_backups", manuals},
                {"total_size_bytes", total},
                {"total_size_display", format_size(total)},
                {"last_backup", backups.empty() ? Json(nullptr) : backups.front().to_dict()},
                {"backup_enabled", s.enabled},
                {"backup_frequency", s.frequency},
                {"retention_days", s.retention_days}};
}

bool BackupService::_should_run_backup() const {
    const Settings s = settings();
    if (!s.enabled || s.frequency == "manual") return false;
    const auto backups = list_backups();
    auto last =
        std::find_if(backups.begin(), backups.end(), [](const BackupInfo& b) { return b.backup_type == "auto"; });
    // Manual backups do not put off the automatic one; without any automatic backup it is due at
    // once.
    if (last == backups.end()) return true;
    const LocalTime t = now();
    // Daily compares calendar days and weekly a full span. After a backup at 23:50, a check at
    // 00:05 finds the daily one due again, while a weekly one waits the full 168 hours.
    if (s.frequency == "daily") return chr::floor<chr::days>(last->created_at) < chr::floor<chr::days>(t);
    if (s.frequency == "weekly") return t - last->created_at >= chr::days(7);
    return false;
}

void BackupService::update_settings(bool enabled, const std::string& frequency, long long retention_days) {
    if (frequency != "daily" && frequency != "weekly" && frequency != "manual")
        throw BackupSettingsError("Backup frequency must be daily, weekly or manual");
    // Checked as long long, before the value is narrowed to int below.
    if (retention_days < 1 || retention_days > 36500)
        throw BackupSettingsError("Retention must be between 1 and 36500 days");
    std::lock_guard lock(settings_mu_);
    config_->update([&](core::QuorvellaConfig& c) {
        c.backup_enabled = enabled;
        c.backup_frequency = frequency;
        c.backup_retention_days = static_cast<int>(retention_days);
    });
    // start_scheduler does nothing while the job exists, so the old one is removed first. This
    // also ends the job when backups were turned off or set to manual.
    stop_scheduler();
    if (enabled && frequency != "manual") start_scheduler();
}

// ---------------------------------------------------------------- scheduler

void BackupService::start_scheduler() {
    const Settings s = settings();
    // Calling this twice is harmless, since an existing job is kept with the interval it was
    // given.
    if (!s.enabled || scheduler_.has_job(kJobName)) return;
    if (s.database_type != "sqlite") {
        say("[Backup] Scheduler not started: automatic backups need the SQLite database");
        return;
    }
    chr::milliseconds interval;
    {
        std::lock_guard lock(seams_mu_);
        interval = check_interval_;
    }
    if (scheduler_.add_job(kJobName, interval, [this] { run_scheduled_check(); })) say("[Backup] Scheduler started");
}

void BackupService::stop_scheduler() {
    scheduler_.remove_job(kJobName);
    say("[Backup] Scheduler stopped");
}

bool BackupService::scheduler_running() const { return scheduler_.has_job(kJobName); }

void BackupService::run_scheduled_check() {
    // Errors end here as a log line, and the next check tries again. Retention runs only after a
    // successful backup, so a failing one does not thin out older archives.
    try {
        if (_should_run_backup()) {
            say("[Backup] Running scheduled backup...");
            create_backup("auto");
            apply_retention_policy();
            say("[Backup] Scheduled backup complete");
        }
    } catch (const std::exception& e) {
        say(std::string("[Backup] Scheduled backup error: ") + e.what());
    }
}

BackupService& get_backup_service() { return process_context().backups(); }

}  // namespace qv::services
