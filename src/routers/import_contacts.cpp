/*
 * Takes a LinkedIn CSV upload, keeps a copy on disk, imports its contacts and records the outcome
 * as an import history row, whether the import succeeded or failed. The stored file name in that
 * row links the two halves of the area: history_view turns it into a download address, and the
 * download route uses it to find the copy again. Upload outcomes are answered as an HTML fragment,
 * while the import status is JSON.
 */
#include "routers/import_contacts.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/uploads.hpp"
#include "models/import_history.hpp"
#include "routers/context.hpp"
#include "services/import_status.hpp"
#include "services/linkedin_import.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

namespace fs = std::filesystem;

const auto& log() {
    static const auto logger = core::logger("routers.import_contacts");
    return logger;
}

constexpr std::string_view kResultFragment = "settings/_sync_result.html";
constexpr const char* kTooLarge = "File too large: the largest LinkedIn export taken is 20 MB.";
// Room for the multipart framing around the file.
constexpr std::size_t kUploadBodyLimit = kLinkedInUploadLimit + 64 * 1024;

// Absent details become JSON null, so the template finds the key in either case.
web::Json result_context(bool success, const std::string& message, const std::optional<std::string>& details) {
    return {{"success", success}, {"message", message}, {"details", details ? web::Json(*details) : web::Json()}};
}

web::Response result(const web::Request& req, bool success, const std::string& message,
                     const std::optional<std::string>& details = std::nullopt, int status = 200) {
    return web::page(req, kResultFragment, result_context(success, message, details), status);
}

// A body over the limit, answered before the rest of it is read.
web::Response too_large() {
    // The body-limit handler is called without a request, so the fragment is rendered directly and
    // its request entry is set to null instead of going through web::page.
    web::Json ctx = result_context(false, kTooLarge, std::nullopt);
    ctx["request"] = nullptr;
    return web::html(web::templates().render(kResultFragment, ctx), 413);
}

// POST /import/linkedin
web::Response import_linkedin(web::Request& req, db::Session& db) {
    const auto* file = req.file("file");
    // A form without the file field is a validation error; the name checks that follow answer with
    // the result fragment and status 200 instead. None of these refusals leaves a history row or a
    // stored copy.
    if (!file) throw web::validation_error("body", "file", "missing", "Field required");
    const std::string& name = file->filename;
    if (name.empty()) return result(req, false, "No filename provided");
    if (!name.ends_with(".csv")) return result(req, false, "Invalid file type. Please upload a CSV file.");
    // Counts characters, not bytes, so a name of 200 two-byte letters passes although it takes 400
    // bytes.
    if (core::utf8_length(name) > 255) return result(req, false, "File name too long: at most 255 characters.");
    // The route's own limit is 64 KiB higher to leave room for the framing, so a file of 20 MB
    // plus 10 KB can get through it and is stopped here.
    if (file->content.size() > kLinkedInUploadLimit) return too_large();

    const auto config = app_context(req).settings();
    // Filled before the try block, so that the success row and the failure row carry the same
    // source, name and size.
    models::ImportHistory row;
    row.source = core::ImportSource::linkedin;
    row.original_filename = name;
    row.file_size_bytes = static_cast<long long>(file->content.size());

    std::string message;
    try {
        // A fresh UUID names the copy, so two uploads both called Connections.csv don't collide
        // and the user's file name never becomes part of a path.
        const std::string stored = db::Uuid::new_v4().str() + ".csv";
        core::Uploads(config->data_dir()).store(core::kImportsFolder, stored, file->content, std::nullopt, {});
        // Set only once the copy is stored: if storing throws, the field stays empty and the
        // failed row gets no download address. Storing comes before the import so that a file that
        // can't be parsed is still kept.
        row.stored_filename = stored;

        const auto r = services::get_linkedin_import_service(db).import_from_csv(file->content);
        row.status = core::ImportStatus::success;
        row.records_parsed = r.contacts_parsed;
        row.records_created = r.contacts_created;
        row.records_updated = r.contacts_updated;
        row.records_skipped = r.contacts_skipped;  // rows that named nobody
        row.organizations_created = r.organizations_created;
        row.insert(db);
        log()->info("Import recorded: {}", row.describe());

        std::vector<std::string> details = {
            fmt::format("Parsed: {}", r.contacts_parsed), fmt::format("Created: {}", r.contacts_created),
            fmt::format("Updated: {}", r.contacts_updated), fmt::format("Matched: {}", r.contacts_matched)};
        if (r.organizations_created > 0) details.push_back(fmt::format("Organizations: {}", r.organizations_created));
        return result(req, true, "Imported contacts from " + name, core::join(details, ", "))
            .header("HX-Trigger", "importHistoryChanged");
    } catch (const services::LinkedInParseError& e) {
        // Parse errors get their own wording; other standard exceptions, including a failure to
        // store the file or insert the row, go to the general handler below.
        message = std::string("Failed to parse CSV file: ") + e.what();
        row.error_message = e.what();
    } catch (const std::exception& e) {
        message = std::string("Import failed: ") + e.what();
        row.error_message = e.what();
    }
    // The import rolled back what it wrote; the failure is recorded with the
    // kept copy's name, so that the file can still be downloaded.
    db.rollback();
    row.status = core::ImportStatus::failed;
    // The counts may already be filled in when the failure comes from inserting the success row.
    // After the rollback none of that work remains, so they go back to zero.
    row.records_parsed = row.records_created = row.records_updated = row.records_skipped = 0;
    row.organizations_created = 0;
    row.insert(db);
    log()->warn("Import failed: {}: {}", row.describe(), row.error_message.value_or(""));
    // A failed import also adds a history row, so the history list is told to refresh just as
    // after a success.
    return result(req, false, message).header("HX-Trigger", "importHistoryChanged");
}

// GET /import/status
web::Response import_status(web::Request&, db::Session& db) {
    web::Json accounts = web::Json::array();
    for (const auto& a : services::active_google_accounts(db)) {
        accounts.push_back(
            {{"id", a.id.str()},
             {"email", a.email},
             {"display_name", a.display_name ? web::Json(*a.display_name) : web::Json()},
             {"last_sync_at", a.last_sync_at ? web::Json(db::iso_timestamp(*a.last_sync_at)) : web::Json()},
             {"has_contacts_scope", a.has_contacts_scope}});
    }
    return web::json(
        {{"google_accounts", std::move(accounts)},
         {"linkedin", {{"available", true}, {"description", "Upload your LinkedIn Connections.csv export"}}}});
}

// GET /import/history
web::Response import_history(web::Request& req, db::Session& db) {
    web::Json rows = web::Json::array();
    for (const auto& h : models::ImportHistory::newest_first(db)) rows.push_back(history_view(h));
    return web::page(req, "settings/_import_history.html", {{"import_history", std::move(rows)}});
}

// GET /import/history/{history_id}/download
web::Response download_import(web::Request& req, db::Session& db) {
    const auto h = models::ImportHistory::find(db, req.path_uuid("history_id"));
    if (!h) throw core::NotFound("Import record not found");
    // The stored name is about to be joined to the imports folder, so a name that isn't a plain
    // file name is answered with the same 404 as a row without a copy.
    if (!h->stored_filename || !core::Uploads::is_plain_name(*h->stored_filename))
        throw core::NotFound("File not available for download");
    const fs::path file = app_context(req).settings()->imports_dir() / *h->stored_filename;
    std::ifstream in(file, std::ios::binary);
    // The row can outlive its copy, so a missing or unreadable file, or something other than a
    // plain file, ends in a 404 too.
    if (!core::is_plain_file(file) || !in) throw core::NotFound("File no longer exists on disk");
    std::ostringstream content;
    content << in.rdbuf();
    // The browser saves the file under the name it was uploaded with, not the UUID name it has on
    // disk. The whole file is held in memory first, which the upload limit keeps to about 20 MB.
    return web::download(content.str(), h->original_filename, "text/csv");
}

}  // namespace

// Starts from the table's own columns and adds what the templates can't derive, so a new column
// shows up here without a change.
web::Json history_view(const models::ImportHistory& h) {
    web::Json v = models::import_history_table.to_json(h);
    v["records_matched"] = h.records_matched();
    v["total_processed"] = h.total_processed();
    v["is_failed"] = h.status == core::ImportStatus::failed;
    std::string when = db::iso_timestamp(h.imported_at).substr(0, 16);  // YYYY-MM-DDTHH:MM
    // For example, 2024-05-01T09:30:12 is cut to 2024-05-01T09:30, and replacing the T at index 10
    // gives "2024-05-01 09:30 UTC". The size check keeps the index valid for a shorter text.
    if (when.size() > 10) when[10] = ' ';
    v["imported_display"] = when + " UTC";
    v["download_url"] = h.stored_filename ? web::Json("/import/history/" + h.id.str() + "/download") : web::Json();
    return v;
}

web::Router import_contacts_router() {
    web::Router r("/import");
    // The larger body limit applies to this route alone; too_large answers with the same fragment
    // and status as the handler's own size check.
    r.post("/linkedin", import_linkedin, web::RouteOptions{kUploadBodyLimit, too_large});
    r.get("/status", import_status);
    r.get("/history", import_history);
    r.get("/history/{history_id:uuid}/download", download_import);
    return r;
}

}  // namespace qv::routers
