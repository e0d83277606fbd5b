#pragma once
// The application context: everything one running application shares, made
// once by the program's entry point and reachable from every request
// (req.context<services::AppContext>()). Two contexts in one process are two
// independent applications: own configuration, database, clock, HTTP
// client, services and scheduler, nothing shared.
//
//   auto store = std::make_shared<core::ConfigStore>(core::ConfigManager::load());
//   services::AppContext ctx(store);
//   ctx.settings()->network_port;            // a configuration snapshot
//   auto db = ctx.session();                 // a session on its database
//   ctx.backups().create_backup();
//   ctx.scheduler().run_now("backup");
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/http_client.hpp"
#include "core/scheduler.hpp"
#include "core/uploads.hpp"
#include "db/session.hpp"
#include "services/update_service.hpp"

namespace qv::services {

class BackupService;
class CalendarGateway;
class EncryptionService;

struct AppContextOptions {
    std::shared_ptr<core::Clock> clock;  // default: the system clock
    std::shared_ptr<db::Engine> engine;  // default: built from the configuration at first use
    core::http::ClientOptions http;      // its user agent defaults to "Quorvella/<version>"
    std::size_t background_threads = 4;
    // Where the release check asks; default: the configured addresses.
    std::optional<ReleaseSources> release_sources;
};

class AppContext {
public:
    explicit AppContext(std::shared_ptr<core::ConfigStore> config, AppContextOptions options = {});
    // stop(), then the services go.
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    core::ConfigStore& config_store() const { return *config_; }
    const std::shared_ptr<core::ConfigStore>& config_store_ptr() const { return config_; }
    core::ConfigSnapshot settings() const { return config_->get(); }
    const core::Clock& clock() const { return *clock_; }
    const std::shared_ptr<core::Clock>& clock_ptr() const { return clock_; }
    const core::http::Client& http() const { return http_; }
    core::Executor& executor() { return executor_; }
    core::Scheduler& scheduler() { return scheduler_; }
    // The uploaded files of the configured data directory.
    core::Uploads uploads() const { return core::Uploads(settings()->uploads_dir()); }

    // The database: the engine (built from the configuration on first use)
    // and a new session on it.
    std::shared_ptr<db::Engine> engine();
    db::Session session();
    // Replaces the engine; sessions open on the old one finish on it.
    void use_engine(std::shared_ptr<db::Engine> engine);

    BackupService& backups();
    UpdateService& updates();
    // Built on the configured key at first success; EncryptionKeyError while
    // no key is configured (nothing is kept then, so a later call tries again).
    EncryptionService& encryption();
    // The calendar that logged interactions create events in; until a
    // calendar is installed, one that has no account (UnconnectedCalendar).
    std::shared_ptr<CalendarGateway> calendar();
    void use_calendar(std::shared_ptr<CalendarGateway> calendar);

    // The setup wizard wrote `config` to `file`: publish it, switch to the
    // database it names and run the hooks below, so the running application
    // serves the new installation at once.
    void apply_new_configuration(core::QuorvellaConfig config, std::filesystem::path file);
    // Run (in order) after the database was switched, with a session on the
    // new one: schema, seeding. The application registers them.
    void on_database_switched(std::function<void(AppContext&, db::Session&)> hook);

    // Stops the scheduler and the background work (each waits at most `bound`).
    void stop(std::chrono::milliseconds bound = std::chrono::seconds(10));

private:
    std::shared_ptr<core::ConfigStore> config_;
    std::shared_ptr<core::Clock> clock_;
    core::http::Client http_;
    core::Executor executor_;
    core::Scheduler scheduler_;
    std::optional<ReleaseSources> release_sources_;

    std::mutex mu_;  // guards the members below
    std::shared_ptr<db::Engine> engine_;
    std::unique_ptr<BackupService> backups_;
    std::unique_ptr<UpdateService> updates_;
    std::unique_ptr<EncryptionService> encryption_;
    std::shared_ptr<CalendarGateway> calendar_;
    std::vector<std::function<void(AppContext&, db::Session&)>> switch_hooks_;
    bool stopped_ = false;
    // The context made for the shims when no entry point installed one:
    // it uses the process engine (db::get_db) instead of one of its own.
    bool follows_process_engine_ = false;
    friend AppContext& process_context();
};

// The context of the running program, for the thin shims that have no
// request at hand (get_backup_service, get_update_service,
// get_encryption_service). The entry point installs its context (which
// also makes its configuration store and engine the process's); without
// one, a context over the process configuration is made on first use.
AppContext& process_context();
void install_process_context(AppContext* context);

}  // namespace qv::services
