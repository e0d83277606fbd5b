/*
 * Builds and owns the shared parts of one application and hands them out, creating the engine and
 * the services on first use. Two mutexes are involved: mu_ guards the lazily made members of one
 * context, and g_process_mu guards the pointer to the context installed for the process.
 * apply_new_configuration moves a running context to another installation, and stop ends its
 * background work before destruction.
 */
#include "services/app_context.hpp"

#include "core/logging.hpp"
#include "services/backup.hpp"
#include "services/calendar_gateway.hpp"
#include "services/encryption.hpp"

namespace qv::services {

namespace {

core::http::ClientOptions with_agent(core::http::ClientOptions o) {
    // Only an untouched default user agent is replaced; one set by the caller is kept.
    if (o.user_agent == core::http::ClientOptions{}.user_agent) o.user_agent = std::string("Quorvella/") + QV_VERSION;
    return o;
}

std::mutex g_process_mu;
AppContext* g_installed = nullptr;

}  // namespace

AppContext::AppContext(std::shared_ptr<core::ConfigStore> config, AppContextOptions options)
    : config_(std::move(config)),
      clock_(options.clock ? std::move(options.clock) : core::Clock::system()),
      http_(with_agent(std::move(options.http))),
      executor_(options.background_threads),
      scheduler_(clock_, executor_),
      release_sources_(std::move(options.release_sources)),
      engine_(std::move(options.engine)) {}

AppContext::~AppContext() {
    stop();
    {
        std::lock_guard lock(g_process_mu);
        // Another context may have been installed since, and that one must stay in place.
        if (g_installed == this) g_installed = nullptr;
    }
    // The services go before the scheduler and the executor they use.
    backups_.reset();
    // BackupService's destructor removes its scheduler job and waits for its tasks, so the
    // scheduler and executor must still exist at this point.
    updates_.reset();
}

std::shared_ptr<db::Engine> AppContext::engine() {
    std::lock_guard lock(mu_);
    if (engine_) return engine_;
    // Not stored in engine_, so a later change of the process engine is seen at the next call.
    if (follows_process_engine_) return db::shared_engine();
    engine_ = db::Engine::from_config(*settings());
    return engine_;
}

db::Session AppContext::session() { return db::Session(engine()); }

void AppContext::use_engine(std::shared_ptr<db::Engine> engine) {
    bool installed;
    {
        std::lock_guard lock(mu_);
        engine_ = engine;
    }
    {
        std::lock_guard lock(g_process_mu);
        installed = g_installed == this;
    }
    // Called with neither mutex held. Only the installed context may change the process engine; a
    // second, independent context changes just its own.
    if (installed) db::set_engine(std::move(engine));
}

BackupService& AppContext::backups() {
    std::lock_guard lock(mu_);
    if (!backups_)
        backups_ = std::make_unique<BackupService>(config_, scheduler_, executor_, [this] { return engine(); });
    return *backups_;
}

UpdateService& AppContext::updates() {
    std::lock_guard lock(mu_);
    if (!updates_) updates_ = std::make_unique<UpdateService>(config_, http_, executor_, release_sources_);
    return *updates_;
}

EncryptionService& AppContext::encryption() {
    std::lock_guard lock(mu_);
    // Once built, the service is reused without another look at the configuration, until
    // apply_new_configuration drops it.
    if (!encryption_) {
        const auto cfg = settings();
        if (!cfg->encryption_configured())
            throw EncryptionKeyError("Encryption key not configured. Set ENCRYPTION_KEY in .env");
        encryption_ = std::make_unique<EncryptionService>(cfg->encryption_key);
    }
    return *encryption_;
}

std::shared_ptr<CalendarGateway> AppContext::calendar() {
    std::lock_guard lock(mu_);
    if (!calendar_) calendar_ = std::make_shared<UnconnectedCalendar>();
    return calendar_;
}

void AppContext::use_calendar(std::shared_ptr<CalendarGateway> calendar) {
    std::lock_guard lock(mu_);
    // Storing null brings back the unconnected calendar at the next calendar() call. Callers that
    // already hold the old gateway keep it alive through their shared pointer.
    calendar_ = std::move(calendar);
}

void AppContext::on_database_switched(std::function<void(AppContext&, db::Session&)> hook) {
    std::lock_guard lock(mu_);
    switch_hooks_.push_back(std::move(hook));
}

void AppContext::apply_new_configuration(core::QuorvellaConfig config, std::filesystem::path file) {
    // Built before the configuration is published: if this throws, the old configuration and
    // engine stay in use.
    auto engine = std::shared_ptr<db::Engine>(db::Engine::from_config(config));
    config_->replace(std::move(config), std::move(file));
    use_engine(engine);
    std::vector<std::function<void(AppContext&, db::Session&)>> hooks;
    {
        std::lock_guard lock(mu_);
        // The hooks run from a copy with mu_ released, since a hook that calls engine() or
        // backups() on this context would otherwise lock the same mutex twice.
        hooks = switch_hooks_;
        encryption_.reset();  // the new installation has its own key
    }
    db::Session session(engine);
    for (auto& hook : hooks) hook(*this, session);
    core::logger("services.app_context")->info("Now serving the database of the new configuration");
}

void AppContext::stop(std::chrono::milliseconds bound) {
    {
        std::lock_guard lock(mu_);
        // A second call returns at once, without waiting for a stop still in progress. The
        // destructor relies on this after an explicit stop.
        if (stopped_) return;
        stopped_ = true;
    }
    // The scheduler goes first, so that its jobs stop before the executor they run on is shut
    // down.
    scheduler_.stop(bound);
    executor_.shutdown(bound);
}

AppContext& process_context() {
    std::lock_guard lock(g_process_mu);
    if (!g_installed) {
        // Never destroyed: background work may use it while the process ends.
        g_installed = new AppContext(core::ConfigStore::process());
        g_installed->follows_process_engine_ = true;
    }
    return *g_installed;
}

void install_process_context(AppContext* context) {
    {
        std::lock_guard lock(g_process_mu);
        g_installed = context;
    }
    // Null only uninstalls: the process keeps its configuration store and engine. The pointer is
    // not owned, so the context must stay alive until it is replaced or destroyed.
    if (!context) return;
    core::ConfigStore::set_process(context->config_store_ptr());
    db::set_engine(context->engine());
}

}  // namespace qv::services
