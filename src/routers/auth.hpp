#pragma once
// The Google account routes, prefix /auth: the OAuth consent flow (connect,
// callback, re-authorize), disconnecting, the account list as JSON, renewing
// an account's stored token and checking its credential. The account list
// fragments of the settings page hang on the /settings router
// (add_google_account_settings_routes).
#include "db/session.hpp"
#include "routers/settings.hpp"
#include "web/router.hpp"

namespace qv::routers {

web::Router auth_router();

// GET /settings/accounts and POST /settings/accounts/{account_id}/toggle; the
// account list of the settings page.
void add_google_account_settings_routes(web::Router& settings, SettingsPageSources& page);

// The account list fragment "settings/_accounts_list.html" with every account,
// newest first. A plain browser visit (no HX-Request) gets it as a page.
web::Response accounts_list_fragment(web::Request& req, db::Session& db);

// Every account as the list shows it, newest created_at first.
web::Json google_accounts_view(db::Session& db);

// Where the list's connect and re-authorise links come back to: the
// settings page's syncing tab from that page, else the account list page.
inline constexpr std::string_view ACCOUNTS_RETURN_TO_SETTINGS = "/settings?tab=syncing";
inline constexpr std::string_view ACCOUNTS_RETURN_TO_LIST = "/settings/accounts";

}  // namespace qv::routers
