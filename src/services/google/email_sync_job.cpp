/*
 * Puts the Gmail synchronisation on the application's scheduler as a recurring job and also runs
 * it on demand. The scheduled callback holds the context by reference, so the context has to
 * outlive the job. Both ways of running open a session and hand that same session to the sync
 * service, which does the work. The scheduled run turns a standard exception into a log line,
 * whereas the run on demand lets it reach the caller.
 */
#include "services/google/email_sync_job.hpp"

#include <chrono>

#include "core/logging.hpp"
#include "services/app_context.hpp"

namespace qv::services::google {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = core::logger("tasks.email_sync");
    return l;
}

// ['first error', 'second error']
std::string error_list(const std::vector<std::string>& errors) {
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) out += (i ? ", '" : "'") + errors[i] + "'";
    return out + "]";
}

}  // namespace

void start_scheduler(services::AppContext& ctx) {
    auto& scheduler = ctx.scheduler();
    if (scheduler.has_job(EMAIL_SYNC_JOB)) scheduler.remove_job(EMAIL_SYNC_JOB);
    scheduler.add_job(EMAIL_SYNC_JOB, std::chrono::minutes(DEFAULT_SYNC_INTERVAL_MINUTES),
                      [&ctx] { sync_emails_task(ctx); });
    scheduler.start();
    log()->info("Email sync scheduler started (interval: {} minutes)", DEFAULT_SYNC_INTERVAL_MINUTES);
}

void stop_scheduler(services::AppContext& ctx) {
    if (!ctx.scheduler().remove_job(EMAIL_SYNC_JOB)) return;
    log()->info("Email sync scheduler stopped");
}

void sync_emails_task(services::AppContext& ctx) {
    log()->info("Starting scheduled email sync...");
    try {
        auto db = ctx.session();
        const auto accounts = models::GoogleAccount::active(db);
        if (accounts.empty()) {
            log()->info("No active Google accounts to sync");
            return;
        }
        auto service = get_gmail_sync_service(ctx, db);
        // A failed account comes back as a result with success false and its errors, so the loop
        // carries on with the accounts after it.
        for (const auto& [email, result] : service.sync_all_accounts()) {
            if (result.success)
                log()->info("Synced {} messages from {}", result.messages_synced, email);
            else
                log()->error("Failed to sync {}: {}", email, error_list(result.errors));
        }
        // The count is of the active accounts read above, failed ones included.
        log()->info("Email sync completed for {} accounts", accounts.size());
    } catch (const std::exception& e) {
        log()->error("Email sync task failed: {}", e.what());
    }
}

std::map<std::string, SyncResult> run_sync_now(services::AppContext& ctx) {
    auto db = ctx.session();
    return get_gmail_sync_service(ctx, db).sync_all_accounts();
}

}  // namespace qv::services::google
