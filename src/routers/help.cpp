/*
 * Serves the user guide from one help service, built once over the documents folder and shared by
 * the three routes. Each route settles on a document path, and show renders that document or, when
 * there is none, the not-found page.
 */
#include "routers/help.hpp"

#include <memory>

#include "core/paths.hpp"
#include "services/help.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

web::Response show(const web::Request& req, const services::HelpService& help, const std::string& doc_path) {
    auto page = help.render(doc_path);
    if (!page) return web::page(req, "help/not_found.html", {{"title", "Page not found"}, {"path", doc_path}});
    return web::page(req, "help/page.html", {{"title", page->title}, {"content", page->content}});
}

}  // namespace

web::Router help_router() {
    // Each lambda holds its own copy of this pointer, so the service lives on after this function
    // returns, as long as a handler does.
    auto help = std::make_shared<const services::HelpService>(core::user_docs_dir());
    web::Router r("/help");
    // GET /help
    r.get("", [help](web::Request& req, db::Session&) { return show(req, *help, services::kHelpIndex); });
    // GET /help/ (an empty document path)
    r.get("/",
          [help](web::Request& req, db::Session&) { return show(req, *help, services::choose_help_document("")); });
    // GET /help/{path}
    r.get("/{path:path}", [help](web::Request& req, db::Session&) {
        return show(req, *help, services::choose_help_document(req.path_param("path")));
    });
    return r;
}

}  // namespace qv::routers
