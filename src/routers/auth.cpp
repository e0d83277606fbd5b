/*
 * Runs the Google OAuth consent flow and the routes that work on stored Google accounts. Connect
 * and re-authorize both issue a pending state and send the browser to Google; the callback
 * consumes that state, trades the code for credentials and updates the row with the reported email
 * or inserts a new one. The routes that take an account id mostly load the row first and answer
 * 404 when it is gone. Callback and refresh talk to Google before they lock rows, so no row lock
 * is held while waiting for an outside answer. Disconnect and toggle answer with the redrawn
 * account list.
 */
#include "routers/auth.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "models/google_account.hpp"
#include "routers/context.hpp"
#include "services/encryption.hpp"
#include "services/google/accounts.hpp"
#include "services/google/google_auth.hpp"
#include "services/google/oauth_state.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

namespace google = services::google;
using models::GoogleAccount;
using web::Json;

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = core::logger("routers.auth");
    return l;
}

constexpr const char* kAccountNotFound = "Google account not found";

// The OAuth service for this request, answered on the port the request came in on.
google::GoogleAuthService auth_service(web::Request& req) {
    // Only a configuration error is translated here, for the consent flow and the callback.
    // Disconnect, refresh and status call get_google_auth_service themselves because each treats
    // that failure in its own way.
    try {
        return google::get_google_auth_service(app_context(req), req.local_port());
    } catch (const google::GoogleAuthConfigError& e) {
        throw core::Unavailable(std::string("Google OAuth not configured: ") + e.what());
    }
}

GoogleAccount account_or_404(db::Session& db, const db::Uuid& id) {
    // The result is a copy taken without a lock, good for reading and for 404 checks. A handler
    // that writes after a slow step has to read the row again, as refresh does.
    auto a = GoogleAccount::find(db, id);
    if (!a) throw core::NotFound(kAccountNotFound);
    return *a;
}

// Steps 1-3 of connect and re-authorize: a pending state remembering where
// to return, then Google's consent page.
web::Response consent_redirect(web::Request& req) {
    // The service comes first so that a missing OAuth setup throws before a state has been issued.
    auto service = auth_service(req);
    // The return target is filtered here and stored with the state, so the callback takes it from
    // the server's memory and not from its own query. Without redirect_to the browser ends up on
    // /settings.
    const auto target = google::safe_redirect_target(req.query("redirect_to").value_or("/settings"));
    const auto state = google::oauth_states().issue(target);
    return web::redirect(service.get_authorization_url(state).first, 302);
}

std::string opt_text(const Json& info, const char* key) {
    // A missing key, a null and a non-string value all give an empty string, so callers need only
    // one test for "not told".
    auto it = info.find(key);
    return (it != info.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// GET /auth/google/connect
web::Response connect(web::Request& req, db::Session&) { return consent_redirect(req); }

// GET /auth/google/reauthorize/{account_id}
web::Response reauthorize(web::Request& req, db::Session& db) {
    // Serves only as the 404 check: the id does not travel through the consent flow, and the
    // callback picks the row by the email Google reports.
    account_or_404(db, req.path_uuid("account_id"));
    return consent_redirect(req);
}

// GET /auth/google/callback
web::Response callback(web::Request& req, db::Session& db) {
    const auto state = req.query("state");
    if (!state) throw web::validation_error("query", "state", "missing", "Field required");
    const auto error = req.query("error");
    if (error && !error->empty()) throw core::Invalid("Google OAuth error: " + *error);
    const auto code = req.query("code");
    // The code is demanded only when no error parameter came at all, since a refusal from Google
    // carries an error in place of a code.
    if (!code && !error) throw web::validation_error("query", "code", "missing", "Field required");

    // The state has to be consumed before the code is exchanged: an unknown or expired one ends
    // the request without a call to Google and without touching the database.
    auto target = google::oauth_states().consume(*state);
    if (!target) throw core::Invalid("Invalid or expired state parameter. Please try again.");

    auto& ctx = app_context(req);
    google::GoogleCredentials credentials;
    std::string email;
    std::optional<std::string> name;
    try {
        auto service = auth_service(req);
        credentials = service.exchange_code(code.value_or(""));
        const auto info = service.get_user_info(credentials.to_json());
        email = opt_text(info, "email");
        // An empty name stays unset, and store writes it that way, so it also clears the display
        // name of an account that already had one.
        if (auto n = opt_text(info, "name"); !n.empty()) name = n;
    } catch (const google::GoogleAuthTokenError& e) {
        throw core::Invalid(std::string("Failed to authenticate with Google: ") + e.what());
    }
    // The email is the key by which store finds the row, so nothing can be saved without it.
    if (email.empty()) throw core::Invalid("Could not retrieve email from Google account");

    auto& encryption = ctx.encryption();
    // A lambda because it may run twice. Each run has to lock and look up afresh, as a rollback
    // drops the locks and makes the earlier lookup worthless.
    auto store = [&] {
        db.lock_rows("google_accounts", {});
        if (auto existing = GoogleAccount::find_by_email(db, email)) {
            google::set_credentials(encryption, *existing, credentials);
            existing->display_name = name;
            existing->scopes = credentials.scopes;
            // Connecting again also switches a deactivated account back on.
            existing->is_active = true;
            existing->update(db);
        } else {
            auto account = google::create_with_credentials(encryption, email, credentials, name, credentials.scopes);
            account.insert(db);
        }
    };
    try {
        store();
    } catch (const db::DatabaseError& e) {
        // A callback for the same new address that committed first: update its row instead.
        if (e.kind() != db::DatabaseError::Kind::unique_violation) throw;
        // Suppose two callbacks for one new address both find no row and insert: the later one
        // fails here, rolls back, finds the committed row on its second run and updates it. That
        // second run is not guarded, so an error in it ends the request.
        db.rollback();
        store();
    }
    log()->info("Connected Google account {}", email);
    return web::redirect(google::connected_redirect(*target, email), 302);
}

// POST /auth/google/disconnect/{account_id}
web::Response disconnect(web::Request& req, db::Session& db) {
    const auto account = account_or_404(db, req.path_uuid("account_id"));
    auto& ctx = app_context(req);
    try {
        // Best effort: the account goes whether or not Google confirms.
        auto service = google::get_google_auth_service(ctx, req.local_port());
        service.revoke_credentials(google::get_credentials(ctx.encryption(), account));
    } catch (const std::exception& e) {
        log()->warn("Could not revoke the token of {}: {}", account.email, e.what());
    }
    // The account variable is a copy, so its email is still there for the log line after the row
    // has gone.
    GoogleAccount::remove(db, account.id);
    log()->info("Disconnected Google account {}", account.email);
    return accounts_list_fragment(req, db);
}

// GET /auth/google/accounts
web::Response list_accounts(web::Request& req, db::Session& db) {
    // Inactive accounts are left out unless the caller passes active_only=false.
    const bool active_only = req.query_bool("active_only").value_or(true);
    Json out = Json::array();
    for (const auto& a : GoogleAccount::by_email(db, active_only)) out.push_back(a.to_list_row());
    return web::json(out);
}

// POST /auth/google/refresh/{account_id}
web::Response refresh(web::Request& req, db::Session& db) {
    auto account = account_or_404(db, req.path_uuid("account_id"));
    auto& ctx = app_context(req);
    google::GoogleCredentials renewed;
    try {
        auto service = google::get_google_auth_service(ctx, req.local_port());
        renewed = service.refresh_credentials(google::get_credentials(ctx.encryption(), account));
    } catch (const google::GoogleAuthTokenError& e) {
        throw core::Invalid(std::string("Failed to refresh credentials: ") + e.what());
    } catch (const core::Error& e) {
        // Not a refusal of Google's (no OAuth client, no readable credential): a server failure.
        throw std::runtime_error(e.what());
    }
    // Google was asked first; the row is locked only for the write.
    db.lock_rows("google_accounts", {account.id});
    // Read again under the lock, so a change committed while Google was answering, such as a
    // toggled is_active, is not overwritten by the older copy. An account removed in the meantime
    // gives 404 and is not written back.
    auto current = GoogleAccount::find(db, account.id);
    if (!current) throw core::NotFound(kAccountNotFound);
    google::set_credentials(ctx.encryption(), *current, renewed);
    current->update(db);
    return web::json(Json{{"success", true}, {"message", "Refreshed credentials for " + current->email}});
}

// GET /auth/google/status/{account_id}
web::Response status(web::Request& req, db::Session& db) {
    const auto account = account_or_404(db, req.path_uuid("account_id"));
    auto& ctx = app_context(req);
    // The lookup stands outside the try, so only an unknown id gives an error status. A failed
    // check is itself an answer: is_valid false with the reason in "error".
    try {
        auto service = google::get_google_auth_service(ctx, req.local_port());
        const bool valid = service.validate_credentials(google::get_credentials(ctx.encryption(), account));
        return web::json(Json{
            {"id", account.id.str()}, {"email", account.email}, {"is_valid", valid}, {"is_active", account.is_active}});
    } catch (const std::exception& e) {
        return web::json(
            Json{{"id", account.id.str()}, {"email", account.email}, {"is_valid", false}, {"error", e.what()}});
    }
}

// POST /settings/accounts/{account_id}/toggle
web::Response toggle_account(web::Request& req, db::Session& db) {
    const auto id = req.path_uuid("account_id");
    // Locked before it is read, so two toggles at the same moment flip the value twice instead of
    // both starting from the same old value. A missing account is no error; the list comes back
    // without it.
    if (!db.lock_rows("google_accounts", {id}).empty()) {
        if (auto a = GoogleAccount::find(db, id)) {
            a->is_active = !a->is_active;
            a->update(db);
        }
    }
    return accounts_list_fragment(req, db);
}

Json account_view(const GoogleAccount& a) {
    // Unset optional fields become null. Timestamps keep their first 16 characters, which for an
    // ISO-style text means 10 for the date, 1 separator and 5 for hours and minutes; seconds are
    // dropped.
    return Json{{"id", a.id.str()},
                {"email", a.email},
                {"display_name", a.display_name ? Json(*a.display_name) : Json(nullptr)},
                {"is_active", a.is_active},
                {"scope_count", a.scopes.size()},
                {"last_sync_at",
                 a.last_sync_at ? Json(db::format_timestamp(*a.last_sync_at).substr(0, 16) + " UTC") : Json(nullptr)},
                {"created_at", db::format_timestamp(a.created_at).substr(0, 16) + " UTC"}};
}

}  // namespace

web::Json google_accounts_view(db::Session& db) {
    Json accounts = Json::array();
    for (const auto& a : GoogleAccount::all_newest_first(db)) accounts.push_back(account_view(a));
    return accounts;
}

web::Response accounts_list_fragment(web::Request& req, db::Session& db) {
    // A swap comes from the settings page; a plain visit is the list's own page.
    const auto back = req.is_htmx() ? ACCOUNTS_RETURN_TO_SETTINGS : ACCOUNTS_RETURN_TO_LIST;
    // The return path is encoded because it can hold "?" and "=" of its own and is passed on
    // inside the query of another link.
    return web::page(req, "settings/_accounts_list.html",
                     {{"title", "Google accounts"},
                      {"google_accounts", google_accounts_view(db)},
                      {"accounts_return_to", core::url_encode(back)}});
}

web::Router auth_router() {
    // The parameter names in these patterns must match what the handlers pass to path_uuid.
    web::Router r("/auth");
    r.get("/google/connect", connect);
    r.get("/google/callback", callback);
    r.get("/google/reauthorize/{account_id:uuid}", reauthorize);
    r.post("/google/disconnect/{account_id:uuid}", disconnect);
    r.get("/google/accounts", list_accounts);
    r.post("/google/refresh/{account_id:uuid}", refresh);
    r.get("/google/status/{account_id:uuid}", status);
    return r;
}

void add_google_account_settings_routes(web::Router& settings, SettingsPageSources& page) {
    settings.get("/accounts", accounts_list_fragment);
    settings.post("/accounts/{account_id:uuid}/toggle", toggle_account);
    // The settings page gets the same rows as the fragment, so both show accounts alike.
    page.google_accounts = [](services::AppContext&, db::Session& db) { return google_accounts_view(db); };
}

}  // namespace qv::routers
