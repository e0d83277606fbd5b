/*
 * Shows the update settings page and carries out the actions started from it. State lives in the
 * UpdateService and the config store reached through the app context; the handlers keep none, and
 * leave the database session unused. The form actions end in a redirect to kPage with the outcome
 * in the query string, which updates_page reads back for its template, so reloading the page
 * doesn't repeat the action. The JSON routes answer directly instead.
 */
#include "routers/updates.hpp"

#include "core/config.hpp"
#include "routers/context.hpp"
#include "services/update_service.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

const char* const kPage = "/settings/updates";

services::UpdateService& updates(const web::Request& req) { return app_context(req).updates(); }

// Converts by way of text, so it doesn't depend on the type to_dict() returns; no release becomes
// JSON null.
web::Json release_json(const std::optional<services::UpdateInfo>& release) {
    return release ? web::Json::parse(release->to_dict().dump()) : web::Json();
}

web::Response updates_page(web::Request& req, db::Session&) {
    web::Json status = web::Json::parse(updates(req).get_update_status().dump());
    web::Json ctx = {{"title", "Updates - Quorvella"}, {"status", status}, {"release", status["update_available"]}};
    for (const char* name : {"message", "error", "version"}) {
        // An empty parameter counts as a missing one: both reach the template as null.
        const auto v = req.query(name);
        ctx[name] = v && !v->empty() ? web::Json(*v) : web::Json(nullptr);
    }
    // This flag comes from the redirect after a manual check, while `release` above comes from the
    // service's own status; the two can differ, for example when the page is opened without a
    // query.
    ctx["update_available"] = req.query("update_available") == std::optional<std::string>("true");
    return web::page(req, "settings/updates.html", std::move(ctx));
}

// The manual check runs on the service's own thread; this request waits for its outcome.
web::Response check(web::Request& req, db::Session&) {
    const auto result = updates(req).check_now();
    // A found release is tested first, then failure; what remains means up to date. Version 2.1.0
    // would redirect with update_available=true and version=2.1.0.
    if (result.update)
        return web::redirect(
            web::with_query(kPage, {{"update_available", "true"}, {"version", result.update->version}}));
    if (result.failed())
        return web::redirect(web::with_query(kPage, {{"error", "Could not check for updates: " + result.error}}));
    return web::redirect(web::with_query(kPage, {{"message", "You're running the latest version"}}));
}

// GET: what the last check found; a GET never causes outside traffic.
web::Response cached_check_json(web::Request& req, db::Session&) {
    auto& service = updates(req);
    // Read once, so the flag and the release details below describe the same result.
    const auto update = service.available_update();
    return web::json({{"update_available", update.has_value()},
                      {"update_info", release_json(update)},
                      {"current_version", service.current_version()}});
}

// POST: a forced check, answered as JSON.
web::Response check_json(web::Request& req, db::Session&) {
    auto& service = updates(req);
    const auto result = service.check_now();
    web::Json out = {{"update_available", result.update.has_value()},
                     {"update_info", release_json(result.update)},
                     {"current_version", service.current_version()}};
    // The `error` key exists only after a failed check, so a client has to test for its presence.
    if (result.failed()) out["error"] = "Could not check for updates: " + result.error;
    return web::json(out);
}

web::Response download(web::Request& req, db::Session&) {
    using services::OpenResult;
    switch (updates(req).open_download()) {
    case OpenResult::opened:
        return web::redirect(web::with_query(kPage, {{"message", "Download page opened in browser"}}));
    case OpenResult::no_update: return web::redirect(web::with_query(kPage, {{"error", "No update available"}}));
    case OpenResult::unsafe_address:
        return web::redirect(
            web::with_query(kPage, {{"error", "The download address is not a secure (https) address"}}));
    // Leaves the switch for the final redirect, so the function returns a response on this path
    // too.
    case OpenResult::failed: break;
    }
    return web::redirect(web::with_query(kPage, {{"error", "Could not open the browser"}}));
}

web::Response save_settings(web::Request& req, db::Session&) {
    // Browsers leave an unticked checkbox out of the form, so a missing field has to mean off.
    const bool enabled = req.form_bool("check_for_updates").value_or(false);
    app_context(req).config_store().update([enabled](core::QuorvellaConfig& c) { c.check_for_updates = enabled; });
    return web::redirect(web::with_query(kPage, {{"message", "Settings saved"}}));
}

}  // namespace

web::Router updates_router() {
    // The paths below are relative to this prefix, which must stay equal to kPage or the redirects
    // miss the page. /check/json is registered once per method: GET reads the stored result, POST
    // runs a new check.
    web::Router r("/settings/updates");
    r.get("", updates_page);
    r.post("/check", check);
    r.get("/check/json", cached_check_json);
    r.post("/check/json", check_json);
    r.post("/download", download);
    r.post("/settings", save_settings);
    return r;
}

}  // namespace qv::routers
