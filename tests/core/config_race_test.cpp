// Settings saved while requests read them. Part of the core tests, and also
// built alone with the thread sanitizer (ctest label "tsan"), which reports
// any read of a configuration that a save is still writing.
#include <gtest/gtest.h>
#include <httplib.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/config.hpp"

namespace qv::core {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "qv-race-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(ConfigRace, SavesWhileRequestsReadNeitherTearNorLoseAChange) {
    TempFolder dir;
    QuorvellaConfig initial;
    initial.network_port = 1000;  // so that every snapshot has port - 1000 == retention - 30
    auto store = std::make_shared<ConfigStore>(initial, dir.path / "config.yaml");
    ConfigStore::set_process(store);

    httplib::Server server;
    server.Get("/settings", [&](const httplib::Request&, httplib::Response& res) {
        const ConfigSnapshot c = store->get();
        // Two fields that every save changes together, and a text that is replaced.
        const bool whole = c->backup_retention_days - 30 == c->network_port - 1000 && c->theme.size() > 0;
        res.set_content(std::to_string(c->backup_retention_days) + " " + std::to_string(c->ai_max_context_tokens) +
                            (whole ? " whole" : " torn"),
                        "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();

    constexpr int kSaves = 40;
    std::atomic<bool> saving{true};
    std::thread a([&] {
        for (int i = 0; i < kSaves; ++i)
            store->update([i](QuorvellaConfig& c) {
                ++c.backup_retention_days;
                c.network_port = 1000 + c.backup_retention_days - 30;
                c.theme = "theme " + std::to_string(i) + std::string(64, 'x');
            });
    });
    std::thread b([&] {
        for (int i = 0; i < kSaves; ++i) store->update([](QuorvellaConfig& c) { ++c.ai_max_context_tokens; });
    });
    std::atomic<int> torn{0}, answers{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            while (saving) {
                if (auto res = client.Get("/settings")) {
                    ++answers;
                    if (res->body.find("torn") != std::string::npos) ++torn;
                }
            }
        });
    }
    // The shim that callers without a context use, read beside the saves.
    readers.emplace_back([&] {
        while (saving) {
            const QuorvellaConfig& c = get_settings();
            if (c.theme.empty()) ++torn;
        }
    });
    a.join();
    b.join();
    saving = false;
    for (auto& t : readers) t.join();
    server.stop();
    serving.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(answers.load(), 0);
    EXPECT_EQ(store->get()->backup_retention_days, 30 + kSaves);
    EXPECT_EQ(store->get()->ai_max_context_tokens, 4000 + kSaves);
    const YAML::Node saved = YAML::LoadFile((dir.path / "config.yaml").string());
    EXPECT_EQ(saved["backup"]["retention_days"].as<int>(), 30 + kSaves);
    ConfigStore::set_process(nullptr);
}

}  // namespace
}  // namespace qv::core
