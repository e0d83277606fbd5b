/*
 * Builds a fresh API client on each call from the current settings, the account's stored
 * credential and the application's HTTP client and clock; nothing is kept between calls.
 */
#include "services/google/google_services.hpp"

#include "services/app_context.hpp"
#include "services/google/accounts.hpp"

namespace qv::services::google {

GoogleEndpoints google_endpoints(services::AppContext& ctx) { return GoogleEndpoints::from_config(*ctx.settings()); }

std::unique_ptr<GoogleApiClient> authorized_client(services::AppContext& ctx, const models::GoogleAccount& account) {
    return std::make_unique<GoogleApiClient>(
        ctx.http(), build_account_credentials(ctx.encryption(), account, google_endpoints(ctx)), ctx.clock());
}

}  // namespace qv::services::google
