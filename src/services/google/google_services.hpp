#pragma once
// Where a Google feature starts: the application's Google addresses and an
// authorised client for one account, its credential rebuilt from the stored
// object first (build_account_credentials). Each service object makes its
// own client; a token renewed during its calls stays in that client.
//
//   auto google = google::authorized_client(ctx, account);          // throws what the rebuild throws
//   auto events = google->get(google::google_endpoints(ctx).calendar + "/calendars/primary/events",
//                             {{"maxResults", "250"}});
#include <memory>

#include "models/google_account.hpp"
#include "services/google/client.hpp"
#include "services/google/endpoints.hpp"

namespace qv::services {
class AppContext;
}

namespace qv::services::google {

GoogleEndpoints google_endpoints(services::AppContext& ctx);
// Throws EncryptionKeyError or DecryptionError when the stored credential cannot be read.
std::unique_ptr<GoogleApiClient> authorized_client(services::AppContext& ctx, const models::GoogleAccount& account);

}  // namespace qv::services::google
