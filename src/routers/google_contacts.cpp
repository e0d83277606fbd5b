/*
 * Turns contact syncs with Google into HTML fragments and supplies the contact data of the
 * settings and person pages. The sync, push and pull handlers get a service from contacts_service,
 * run it and put its result, or the reason it failed, into a fragment. The sync log is read
 * straight from import_history, with its paging worked out here. The review and archive handlers
 * touch no data and answer with fixed content. The add_ functions register routes on a router
 * owned by the caller, so the paths there are relative to its prefix.
 */
#include "routers/google_contacts.hpp"

#include <tuple>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "db/schema.hpp"
#include "db/timestamp.hpp"
#include "models/google_account.hpp"
#include "models/import_history.hpp"
#include "routers/context.hpp"
#include "routers/import_contacts.hpp"
#include "services/google_contacts.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using web::Json;

// Missing details become null instead of an empty text, which gives the template one plain case to
// test for.
web::Response sync_result(web::Request& req, bool success, std::string message, std::string details = {}) {
    Json ctx = {{"success", success}, {"message", std::move(message)}};
    ctx["details"] = details.empty() ? Json(nullptr) : Json(std::move(details));
    return web::page(req, "settings/_sync_result.html", std::move(ctx));
}

web::Response sync_status(web::Request& req, bool success, std::string message, bool linked = false) {
    return web::page(req, "persons/_google_sync_status.html",
                     {{"success", success}, {"message", std::move(message)}, {"linked", linked}});
}

// The sources part appears only when one of its two counts is above zero, as in "Created: 2,
// Updated: 1, Matched: 5, Sources: 6 saved + 2 other contacts".
std::string counters_text(const services::ContactsSyncResult& r) {
    std::vector<std::string> parts = {"Created: " + std::to_string(r.contacts_created),
                                      "Updated: " + std::to_string(r.contacts_updated),
                                      "Matched: " + std::to_string(r.contacts_matched)};
    if (r.saved_contacts_fetched > 0 || r.other_contacts_fetched > 0)
        parts.push_back("Sources: " + std::to_string(r.saved_contacts_fetched) + " saved + " +
                        std::to_string(r.other_contacts_fetched) + " other contacts");
    return core::join(parts, ", ");
}

// POST /import/google
web::Response sync_all(web::Request& req, db::Session& db) {
    std::vector<services::AccountSyncOutcome> outcomes;
    // Only a failure of the run as a whole is caught here. The failure of one account comes back
    // as the error of its outcome and is reported further down.
    try {
        auto contacts = contacts_service(req, db);
        outcomes = contacts.sync_all_accounts();
    } catch (const services::ContactsServiceError& e) {
        return sync_result(req, false, std::string("Sync failed: ") + e.what());
    }
    services::ContactsSyncResult total;
    std::size_t synced = 0;
    std::vector<std::string> failed, failures;
    // Adds up the accounts that worked and sets the others apart: failed holds bare addresses for
    // the message, failures the addresses with their reasons for the details.
    for (const auto& o : outcomes) {
        if (o.error) {
            failed.push_back(o.email);
            failures.push_back("Failed: " + o.email + " (" + *o.error + ")");
            continue;
        }
        ++synced;
        total.contacts_fetched += o.result.contacts_fetched;
        total.contacts_created += o.result.contacts_created;
        total.contacts_updated += o.result.contacts_updated;
        total.contacts_matched += o.result.contacts_matched;
        total.saved_contacts_fetched += o.result.saved_contacts_fetched;
        total.other_contacts_fetched += o.result.other_contacts_fetched;
    }
    std::string message =
        "Synced " + std::to_string(total.contacts_fetched) + " contacts from " + std::to_string(synced) + " account(s)";
    if (!failed.empty()) message += "; sync failed for " + core::join(failed, ", ");
    std::string details = counters_text(total);
    for (const auto& f : failures) details += "; " + f;
    // One account that worked is enough: if one of three fails, the answer is a success that names
    // it. Having no outcomes at all also counts as success, with 0 contacts from 0 accounts. Only
    // when each account failed is it false.
    return sync_result(req, synced > 0 || failed.empty(), std::move(message), std::move(details));
}

// POST /import/google/sync/{account_id}
web::Response sync_account(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("account_id");
    auto account = models::GoogleAccount::find(db, id);
    if (!account) return sync_result(req, false, "Google account not found");
    // C++ takes the first handler that matches, so the particular errors stand before the general
    // ContactsServiceError. A failed sign-in leaves out the exception's text and tells the user
    // what to do.
    try {
        auto contacts = contacts_service(req, db);
        const auto r = contacts.sync_contacts(id);
        return sync_result(req, true,
                           "Synced " + std::to_string(r.contacts_fetched) + " contacts from " + account->email,
                           counters_text(r));
    } catch (const services::ContactsAuthError&) {
        return sync_result(req, false,
                           "Authentication failed for " + account->email + ". Please reconnect your Google account.");
    } catch (const services::ContactsAPIError& e) {
        return sync_result(req, false, std::string("Google API error: ") + e.what());
    } catch (const services::ContactsServiceError& e) {
        return sync_result(req, false, std::string("Sync failed: ") + e.what());
    }
}

// The push and pull answer: `run` gives (success, message, linked); the
// service's failures become messages, never error statuses.
template <class Run>
web::Response person_sync(web::Request& req, Run&& run) {
    // run is called inside the try, so the service has to be created within run as well. What a
    // handler throws before it calls person_sync, while reading its ids, is not turned into a
    // message.
    try {
        auto [success, message, linked] = run();
        return sync_status(req, success, std::move(message), linked);
    } catch (const services::ContactsAuthError&) {
        return sync_status(req, false, "Authentication failed. Please reconnect your Google account.");
    } catch (const services::ContactsAPIError& e) {
        return sync_status(req, false, std::string("Google API error: ") + e.what());
    } catch (const services::ContactsServiceError& e) {
        return sync_status(req, false, e.what());
    }
}

// POST /import/google/push/{person_id}
web::Response push_person(web::Request& req, db::Session& db) {
    const auto person_id = req.path_uuid("person_id");
    req.form_required("account_id");
    // The required check has to come first, because this line dereferences the optional without
    // testing it.
    const auto account_id = *req.form_uuid("account_id");
    return person_sync(req, [&] {
        // A push that returns has succeeded, since failures arrive as exceptions; hence the fixed
        // true. The tuple copies the message, so nothing in it refers to the service, which ends
        // with this statement.
        auto r = contacts_service(req, db).push_to_google(person_id, account_id);
        return std::tuple{true, r.message, false};
    });
}

// POST /import/google/pull/{person_id}
web::Response pull_person(web::Request& req, db::Session& db) {
    const auto person_id = req.path_uuid("person_id");
    // Unlike a push, a pull may leave the account out; the optional goes on to the service as it
    // is.
    const auto account_id = req.form_uuid("account_id");
    return person_sync(req, [&] {
        auto r = contacts_service(req, db).pull_from_google(person_id, account_id);
        std::string message = r.message;
        if (!r.fields_updated.empty()) message += " (Updated: " + core::join(r.fields_updated, ", ") + ")";
        return std::tuple{r.success, message, r.linked};
    });
}

// ---------------------------------------------------------------- sync log

constexpr long long kLogPageSize = 20;

// Works by column name over whatever the query returned, so a column added to import_history
// reaches the template without a change here. Null stays null; apart from the time, the other
// values are read as text, numbers included.
Json log_row(const db::Row& r) {
    Json row = Json::object();
    for (std::size_t i = 0; i < r.size(); ++i) {
        const auto name = r.name(i);
        if (r.is_null(i))
            row[name] = nullptr;
        else if (name == "imported_at")
            row[name] = db::format_timestamp(r.get<db::Timestamp>(i));
        else
            row[name] = r.get<std::string>(i);
    }
    return row;
}

// GET /settings/sync/log
web::Response sync_log(web::Request& req, db::Session& db) {
    const long long page = req.query_int("page", 1, 1);
    const auto status = req.query("status");
    const auto direction = req.query("direction");
    Json rows = Json::array();
    long long total = 0;
    // The import history belongs to the contact import; without its table there is nothing to list.
    if (db::table_exists(db, "import_history")) {
        // where and params grow together: each condition adds a placeholder and its value in the
        // same order. The count and the page query share both, so the total is counted under the
        // same conditions as the rows.
        std::string where = " WHERE source = ?";
        db::Params params{std::string("google_contacts")};
        // Only a status the enum knows becomes a condition; other text leaves the list unfiltered.
        if (status && core::from_string<core::ImportStatus>(*status)) {
            where += " AND status = ?";
            params.push_back(*status);
        }
        total = db.scalar<long long>("SELECT COUNT(*) FROM import_history" + where, params);
        auto page_params = params;
        // Limit and offset are added last to match the final two placeholders: page 3 asks for 20
        // rows after the first 40.
        page_params.push_back(kLogPageSize);
        page_params.push_back((page - 1) * kLogPageSize);
        for (const auto& r :
             db.query("SELECT * FROM import_history" + where + " ORDER BY imported_at DESC, id LIMIT ? OFFSET ?",
                      page_params))
            rows.push_back(log_row(r));
    }
    // total_pages rounds up: 41 rows give (41 + 19) / 20 = 3 pages, and no rows give 0. On page 2
    // has_next is true because 40 < 41; on page 3 it is false, 60 being more than 41.
    Json ctx = {{"sync_logs", std::move(rows)},
                {"page", page},
                {"per_page", kLogPageSize},
                {"total_count", total},
                {"total_pages", (total + kLogPageSize - 1) / kLogPageSize},
                {"has_previous", page > 1},
                {"previous_page", page - 1},
                {"has_next", page * kLogPageSize < total},
                {"next_page", page + 1}};
    ctx["status_filter"] = status ? Json(*status) : Json(nullptr);
    ctx["direction_filter"] = direction ? Json(*direction) : Json(nullptr);
    // An htmx request gets only the table to swap in; an ordinary visit gets the whole page, which
    // also needs a title.
    if (req.is_htmx()) return web::page(req, "settings/_sync_log_table.html", std::move(ctx));
    ctx["title"] = "Sync Log";
    return web::page(req, "settings/sync_log.html", std::move(ctx));
}

// ---------------------------------------------------------------- review and archive (no data behind them)

// These actions have nothing to act on: they say so instead of reporting a success.
web::Response not_available(std::string_view what) {
    return web::html(
        "<div class=\"p-4 bg-yellow-50 border border-yellow-200 rounded-lg text-center\">"
        "<p class=\"text-yellow-800 text-sm\">" +
        core::html_escape(what) + "</p></div>");
}

web::Response sync_review(web::Request& req, db::Session&) {
    return web::page(req, "settings/sync_review.html",
                     {{"title", "Review Sync Conflicts"}, {"conflicts", Json::array()}});
}

web::Response resolve_conflict(web::Request& req, db::Session&) {
    req.path_uuid("conflict_id");
    req.form_required("action");
    return not_available(
        "Conflict review is not available: there is no sync conflict to resolve, nothing was changed.");
}

web::Response sync_archive(web::Request& req, db::Session&) {
    return web::page(req, "settings/sync_archive.html",
                     {{"title", "Archived Contacts"}, {"archived_contacts", Json::array()}});
}

web::Response restore_archived(web::Request& req, db::Session&) {
    req.path_uuid("contact_id");
    return not_available("The contact archive is not available: there is no archived contact to restore.");
}

web::Response delete_archived(web::Request& req, db::Session&) {
    req.path_uuid("contact_id");
    return web::html("");
}

// Status 303 makes the browser follow with a GET, whether it came by the POST or by the DELETE
// route.
web::Response archive_redirect(web::Request&, db::Session&) { return web::redirect("/settings/sync/archive", 303); }

web::Response contacts_sync_settings(web::Request& req, db::Session&) {
    (void)req.form_fields();
    return not_available("Contact sync settings are not available yet: nothing was saved.");
}

}  // namespace

// Gathers the person's links, the earliest created first, and the active accounts. An empty
// resource name counts as not linked, like a missing one; linked depends on that name alone and
// not on the rows found.
web::Json google_contact_view(db::Session& db, const db::Uuid& person_id,
                              const std::optional<std::string>& resource_name) {
    Json links = Json::array();
    for (const auto& r : db.query("SELECT a.email, l.google_resource_name, l.synced_at FROM person_google_links l "
                                  "JOIN google_accounts a ON a.id = l.google_account_id WHERE l.person_id = ? "
                                  "ORDER BY l.created_at, l.id",
                                  {person_id})) {
        Json link = {{"account_email", r.get<std::string>(0)}, {"resource_name", r.get<std::string>(1)}};
        link["synced_at"] = r.is_null(2) ? Json(nullptr) : Json(db::format_timestamp(r.get<db::Timestamp>(2)));
        links.push_back(std::move(link));
    }
    Json accounts = Json::array();
    for (const auto& a : models::GoogleAccount::active(db))
        accounts.push_back({{"id", a.id.str()}, {"email", a.email}});
    const bool linked = resource_name && !resource_name->empty();
    // The entries of a braced list are evaluated in order, so has_accounts is read before accounts
    // is moved away. Swapping the two would make it false.
    return {{"linked", linked},
            {"resource_name", linked ? Json(*resource_name) : Json(nullptr)},
            {"links", std::move(links)},
            {"has_accounts", !accounts.empty()},
            {"accounts", std::move(accounts)}};
}

services::ContactsService contacts_service(const web::Request& req, db::Session& db) {
    if (!req.has_context()) return services::get_contacts_service(db);
    return services::get_contacts_service(app_context(req), db);
}

void add_google_contacts_import_routes(web::Router& import) {
    import.post("/google", sync_all);
    import.post("/google/sync/{account_id:uuid}", sync_account);
    import.post("/google/push/{person_id:uuid}", push_person);
    import.post("/google/pull/{person_id:uuid}", pull_person);
}

web::Router google_contacts_import_router() {
    web::Router r("/import");
    add_google_contacts_import_routes(r);
    return r;
}

// Registers the routes and also fills in two sources for the settings page to call later. The
// lambdas capture nothing and are handed the session at each call, so they may outlive this
// function.
void add_contacts_sync_settings_routes(web::Router& settings, SettingsPageSources& page) {
    page.recent_syncs = [](services::AppContext&, db::Session& db) {
        web::Json out = web::Json::array();
        for (const auto& h : models::ImportHistory::newest_first(db, core::ImportSource::google_contacts, 10))
            out.push_back(history_view(h));
        return out;
    };
    page.last_sync = [](services::AppContext&, db::Session& db) {
        // The newest successful run may be older than the newest entry in recent_syncs, which
        // takes runs of whatever status. Without one the result is null.
        auto h = models::ImportHistory::newest_with_status(db, core::ImportSource::google_contacts,
                                                           core::ImportStatus::success);
        return h ? history_view(*h) : web::Json(nullptr);
    };
    settings.get("/sync/log", sync_log);
    settings.get("/sync/review", sync_review);
    settings.post("/sync/resolve/{conflict_id:uuid}", resolve_conflict);
    settings.get("/sync/archive", sync_archive);
    settings.post("/sync/archive/restore-all", archive_redirect);
    // delete-all stands where a contact id would; it is no uuid, so the typed DELETE route below
    // does not claim it.
    settings.del("/sync/archive/delete-all", archive_redirect);
    settings.post("/sync/archive/{contact_id:uuid}/restore", restore_archived);
    settings.del("/sync/archive/{contact_id:uuid}", delete_archived);
    settings.put("/contacts-sync/settings", contacts_sync_settings);
}

}  // namespace qv::routers
