#pragma once
// What the Google benchmarks share: timing, /people latencies while a sync
// runs, and a stored account holding fresh tokens of the fake Google.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/application.hpp"
#include "core/config.hpp"
#include "core/paths.hpp"
#include "fakes/fake_google.hpp"
#include "models/google_account.hpp"
#include "services/app_context.hpp"
#include "services/google/accounts.hpp"
#include "web/server.hpp"
#include "web/templates.hpp"

namespace qv::bench {

// An application context on `target` (a SQLite file, or a PostgreSQL conninfo)
// talking to `google`, without backups or release checks.
inline std::unique_ptr<services::AppContext> bench_context(const std::string& target, qv::testing::FakeGoogle& google) {
    const bool postgresql = target.find('=') != std::string::npos;
    auto engine = std::shared_ptr<db::Engine>(postgresql ? db::Engine::postgresql(target) : db::Engine::sqlite(target));
    core::QuorvellaConfig config;
    google.configure(config);
    config.encryption_key = core::generate_encryption_key();
    config.check_for_updates = false;
    config.backup_enabled = false;
    auto store = std::make_shared<core::ConfigStore>(config);
    services::AppContextOptions options;
    options.engine = engine;
    return std::make_unique<services::AppContext>(store, options);
}

// The application served in-process on a free port, its own e-mail sync job
// off once its start-up run is done; stopped when this goes.
class BenchServer {
public:
    explicit BenchServer(services::AppContext& ctx) : ctx_(ctx) {
        web::set_templates(std::make_unique<web::Templates>(core::templates_dir()));
        app_ = app::create_app(ctx);
        web::ServerOptions options;
        options.port = 0;
        options.static_dir = core::static_dir();
        server_ = std::make_unique<web::Server>(*app_, options);
        if (!server_->bind()) throw std::runtime_error("cannot bind a port");
        serving_ = std::thread([this] { server_->run(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ctx.scheduler().wait_for_runs("email_sync", 1);
        ctx.scheduler().remove_job("email_sync");
    }
    ~BenchServer() {
        server_->stop();
        serving_.join();
        ctx_.stop();
    }
    int port() const { return server_->port(); }

private:
    services::AppContext& ctx_;
    std::unique_ptr<web::Application> app_;
    std::unique_ptr<web::Server> server_;
    std::thread serving_;
};

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Latencies {
    std::vector<double> ms;
    double at(double q) {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    }
};

// GETs /people pages (different pages and sorts) until `stop`.
inline Latencies hammer_people(int port, const std::atomic<bool>& stop) {
    Latencies out;
    httplib::Client http("127.0.0.1", port);
    http.set_keep_alive(true);
    const char* paths[] = {"/people?page=2&sort_by=last_name", "/people?page=7", "/people?q=ann", "/people?letter=b"};
    for (int i = 0; !stop; ++i) {
        const auto t = Clock::now();
        auto r = http.Get(paths[i % 4]);
        if (!r || r->status != 200) {
            std::cerr << "/people failed: " << (r ? std::to_string(r->status) : "no answer") << "\n";
            break;
        }
        out.ms.push_back(seconds_since(t) * 1000);
    }
    return out;
}

// The account `email` stored (replacing one of that address) with fresh tokens of the fake.
inline models::GoogleAccount store_fake_account(services::AppContext& ctx, qv::testing::FakeGoogle& google,
                                                const std::string& email) {
    const auto tokens = google.issue_tokens(email);
    services::google::GoogleCredentials c;
    c.token = tokens.access_token;
    c.refresh_token = tokens.refresh_token;
    c.token_uri = google.base_url() + "/token";
    c.client_id = qv::testing::FakeGoogle::kClientId;
    c.client_secret = qv::testing::FakeGoogle::kClientSecret;
    c.scopes = services::google::ALL_SCOPES;
    auto db = ctx.session();
    db.exec("DELETE FROM google_accounts WHERE email = ?", {email});
    auto account = services::google::create_with_credentials(ctx.encryption(), email, c);
    account.insert(db);
    db.commit();
    return account;
}

}  // namespace qv::bench
