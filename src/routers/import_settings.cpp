/*
 * Adds two pages to the settings router. The import page is a bare template, while the pending
 * page takes its list from the context builder of the pending-contacts code and adds its own title
 * and filter target.
 */
#include "routers/import_settings.hpp"

#include "routers/pending_contacts.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

// GET /settings/import
web::Response import_settings_page(web::Request& req, db::Session&) {
    return web::page(req, "settings/import.html", {{"title", "Import - Quorvella"}});
}

// GET /settings/pending
web::Response pending_settings_page(web::Request& req, db::Session& db) {
    auto context = pending_list_context(db, req.query("pending_status"));
    context["title"] = "Pending Contacts - Quorvella";
    // Points the filter of the list back at this page; filter_param has to stay the name read from
    // the query above, or a chosen status would be ignored.
    context["filter_action"] = "/settings/pending";
    context["filter_param"] = "pending_status";
    return web::page(req, "settings/pending.html", std::move(context));
}

}  // namespace

void add_import_settings_routes(web::Router& settings) {
    settings.get("/import", import_settings_page);
    settings.get("/pending", pending_settings_page);
}

}  // namespace qv::routers
