/*
 * Serves the backup page and the actions on it, leaving the real work to the app's backup service.
 * Apart from the page itself and the download, the handlers finish with a redirect to the page
 * that carries a "message" or an "error" in its query. Download, delete and restore first pass the
 * name from the URL through one common check. Creating a backup may outlast the request, while a
 * restore runs entirely inside it.
 */
#include "routers/backup.hpp"

#include <fstream>
#include <future>
#include <sstream>

#include "routers/context.hpp"
#include "services/backup.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

services::BackupService& backups(const web::Request& req) { return app_context(req).backups(); }

constexpr const char* kPage = "/settings/backup";

// The key chooses how the page presents the text: the handlers use "message" for success or
// progress and "error" for failure.
web::Response back_with(const char* key, const std::string& text) {
    return web::redirect(web::with_query(kPage, {{key, text}}));
}

// The {filename} of every file route: a plain name of the backup folder.
std::string checked_filename(const web::Request& req) {
    std::string name = req.path_param("filename");
    // Checked before the name reaches the service, because the routes accept a whole remaining
    // path, separators included.
    if (!services::is_safe_backup_filename(name)) throw web::HttpError(400, std::string("Invalid filename"));
    return name;
}

// GET /settings/backup
web::Response backup_settings(web::Request& req, db::Session&) {
    auto& svc = backups(req);
    web::Json listing = web::Json::array();
    for (const auto& b : svc.list_backups()) {
        web::Json item = b.to_dict();
        // The encoded form is for building links and stands beside the plain filename from
        // to_dict. A backup without a manifest gets empty notes.
        item["url_name"] = web::url_encode(b.filename);
        item["notes"] = b.manifest ? b.manifest->notes : std::string();
        listing.push_back(std::move(item));
    }
    web::Json stats = svc.get_backup_stats();
    web::Json frequencies = web::Json::array();
    for (const char* f : {"daily", "weekly", "manual"})
        frequencies.push_back({{"value", f}, {"selected", stats["backup_frequency"] == f}});
    // The total and the frequency choices have to be read before stats is moved into the page data
    // below. The text reads "0 backups", "1 backup", "2 backups".
    const long long total = stats["total_backups"].get<long long>();
    const std::string count_text = std::to_string(total) + (total == 1 ? " backup" : " backups");
    return web::page(req, "settings/backup.html",
                     {{"title", "Backups - Quorvella"},
                      {"backups", std::move(listing)},
                      {"stats", std::move(stats)},
                      {"backup_count_text", count_text},
                      {"frequencies", std::move(frequencies)}});
}

// POST /settings/backup/create
web::Response create_backup(web::Request& req, db::Session&) {
    auto& svc = backups(req);
    // Written on a thread of its own; a large database is left to finish in
    // the background instead of holding the request.
    auto done = svc.create_backup_async("manual", "", /*then_apply_retention=*/true);
    // When the wait runs out the outcome is still open, so the message promises only a start, and
    // a later failure is not reported by this request.
    if (done.wait_for(svc.request_wait()) != std::future_status::ready)
        return back_with("message", "Backup started; it appears in the list when it is finished");
    try {
        // get() rethrows what the backup thread threw, which is how a failure reaches the catch
        // below.
        done.get();
        return back_with("message", "Backup created successfully");
    } catch (const std::exception& e) {
        return back_with("error", std::string("Failed to create backup: ") + e.what());
    }
}

// GET /settings/backup/download/{filename}
web::Response download_backup(web::Request& req, db::Session&) {
    const std::string name = checked_filename(req);
    // A regular file of the folder only: a link placed there is not served.
    const auto path = backups(req).archive_path(name);
    if (!path) throw web::HttpError(404, std::string("Backup not found"));
    std::ifstream in(*path, std::ios::binary);
    // The file can disappear between the lookup and the opening, so this gives the same 404 as an
    // unknown name.
    if (!in) throw web::HttpError(404, std::string("Backup not found"));
    std::ostringstream content;
    // The whole archive is read into memory before the answer is built. The binary mode above
    // keeps its bytes unchanged on every platform.
    content << in.rdbuf();
    return web::download(std::move(content).str(), name, "application/zip");
}

// POST /settings/backup/delete/{filename}
web::Response delete_backup(web::Request& req, db::Session&) {
    const std::string name = checked_filename(req);
    if (backups(req).delete_backup(name)) return back_with("message", "Backup deleted");
    return back_with("error", "Failed to delete backup");
}

// POST /settings/backup/restore/{filename}
web::Response restore_backup(web::Request& req, db::Session&) {
    const std::string name = checked_filename(req);
    auto& svc = backups(req);
    try {
        // Runs to its end before the restore begins; if it throws, the restore is skipped and the
        // current data stays as it was.
        svc.create_backup("manual", "Pre-restore backup");
        svc.restore_backup(name, true);
        return back_with("message", "Restore completed. Please restart Quorvella.");
    } catch (const services::BackupNotFoundError&) {
        return back_with("error", "Backup file not found");
    } catch (const std::exception& e) {
        return back_with("error", std::string("Restore failed: ") + e.what());
    }
}

// POST /settings/backup/settings
web::Response update_backup_settings(web::Request& req, db::Session&) {
    // Fields left out of the form fall back to daily and 30 days. The service judges the values,
    // and its settings errors are shown in its own words, without the prefix other failures get.
    const bool enabled = req.form_flag("backup_enabled");
    const std::string frequency = req.form("backup_frequency").value_or("daily");
    const long long retention = req.form_int("retention_days").value_or(30);
    try {
        backups(req).update_settings(enabled, frequency, retention);
    } catch (const services::BackupSettingsError& e) {
        return back_with("error", e.what());
    } catch (const std::exception& e) {
        return back_with("error", std::string("Failed to save settings: ") + e.what());
    }
    return back_with("message", "Settings saved");
}

}  // namespace

web::Router backup_router() {
    web::Router r(kPage);
    // The empty path is the page itself, the same address back_with redirects to.
    r.get("", backup_settings);
    r.post("/create", create_backup);
    // {filename:path} takes the rest of the path, so a name with separators
    // reaches the check (400) instead of missing the route.
    r.get("/download/{filename:path}", download_backup);
    r.post("/delete/{filename:path}", delete_backup);
    r.post("/restore/{filename:path}", restore_backup);
    r.post("/settings", update_backup_settings);
    return r;
}

}  // namespace qv::routers
