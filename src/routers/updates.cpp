#include "routers/updates.hpp"

#include "core/config.hpp"
#include "services/update_service.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

const char* const kPage = "/settings/updates";

web::Response updates_page(web::Request& req, db::Session&) {
    web::Json status = web::Json::parse(services::get_update_service().get_update_status().dump());
    web::Json ctx = {{"title", "Updates - Quorvella"}, {"status", status}, {"release", status["update_available"]}};
    for (const char* name : {"message", "error", "version"})
        if (auto v = req.query(name); v && !v->empty()) ctx[name] = *v;
    ctx["update_available"] = req.query("update_available") == std::optional<std::string>("true");
    return web::page(req, "settings/updates.html", std::move(ctx));
}

// The manual check runs on the service's own thread; this request waits for its outcome.
web::Response check(web::Request&, db::Session&) {
    const auto result = services::get_update_service().check_now();
    if (result.update)
        return web::redirect(web::with_query(kPage, {{"update_available", "true"}, {"version", result.update->version}}));
    if (result.failed())
        return web::redirect(web::with_query(kPage, {{"error", "Could not check for updates: " + result.error}}));
    return web::redirect(web::with_query(kPage, {{"message", "You're running the latest version"}}));
}

web::Response check_json(web::Request&, db::Session&) {
    auto& service = services::get_update_service();
    const auto result = service.check_now();
    web::Json out = {{"update_available", result.update.has_value()},
                     {"update_info", result.update ? web::Json::parse(result.update->to_dict().dump()) : web::Json()},
                     {"current_version", service.current_version()}};
    if (result.failed()) out["error"] = "Could not check for updates: " + result.error;
    return web::json(out);
}

web::Response download(web::Request&, db::Session&) {
    using services::OpenResult;
    switch (services::get_update_service().open_download()) {
    case OpenResult::opened:
        return web::redirect(web::with_query(kPage, {{"message", "Download page opened in browser"}}));
    case OpenResult::no_update:
        return web::redirect(web::with_query(kPage, {{"error", "No update available"}}));
    case OpenResult::unsafe_address:
        return web::redirect(web::with_query(kPage, {{"error", "The download address is not a secure (https) address"}}));
    case OpenResult::failed:
        break;
    }
    return web::redirect(web::with_query(kPage, {{"error", "Could not open the browser"}}));
}

web::Response save_settings(web::Request& req, db::Session&) {
    const bool enabled = req.form_bool("check_for_updates").value_or(false);
    core::QuorvellaConfig updated = core::get_settings();
    updated.check_for_updates = enabled;
    core::replace_settings(updated);
    core::ConfigManager::save_yaml(core::get_settings());
    return web::redirect(web::with_query(kPage, {{"message", "Settings saved"}}));
}

}  // namespace

web::Router updates_router() {
    web::Router r("/settings/updates");
    r.get("", updates_page);
    r.post("/check", check);
    r.get("/check/json", check_json);
    r.post("/download", download);
    r.post("/settings", save_settings);
    return r;
}

}  // namespace qv::routers
