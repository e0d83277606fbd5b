#pragma once
// The scheduled Gmail synchronisation: every active account, at start-up and
// then every 15 minutes, on the application's scheduler (off the request
// threads, one run at a time, stopped at shutdown), in a database session of
// its own. Every outcome ends in a log line (logger "tasks.email_sync"); a
// failure never reaches the server.
#include <map>
#include <string>

#include "services/google/gmail_sync.hpp"

namespace qv::services {
class AppContext;
}

namespace qv::services::google {

inline constexpr const char* EMAIL_SYNC_JOB = "email_sync";
inline constexpr const char* EMAIL_SYNC_JOB_NAME = "Sync emails from Google accounts";
inline constexpr int DEFAULT_SYNC_INTERVAL_MINUTES = 15;

// Adds the job (replacing one of the same id) with its first run at once and
// starts the scheduler; logs "Email sync scheduler started (interval: 15 minutes)".
void start_scheduler(services::AppContext& ctx);
// Takes the job off the scheduler (a run in progress finishes on its own);
// logs "Email sync scheduler stopped". Nothing when it was not started.
void stop_scheduler(services::AppContext& ctx);
// One run over the active accounts, with its log lines.
void sync_emails_task(services::AppContext& ctx);
// A synchronisation of every active account now, in a session of its own.
std::map<std::string, SyncResult> run_sync_now(services::AppContext& ctx);

}  // namespace qv::services::google
