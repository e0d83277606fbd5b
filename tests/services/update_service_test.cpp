/*
 * Checks how the update service finds, caches, reports and opens a newer release, using a fake
 * server in place of the public addresses. A test sets what the release API and the separate
 * release document answer, calls the service, and then often reads the request counters to tell a
 * cached answer from a fetched one. The API is asked first and the document only if that yields no
 * release. What a check finds feeds the later status and download calls, so the order of calls
 * within a test matters.
 */
#include "services/update_service.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "core/config.hpp"
#include "fakes/release_server.hpp"

using nlohmann::json;
using qv::services::OpenResult;
using qv::services::Platform;
using qv::services::ReleaseSources;
using qv::services::UpdateInfo;
using qv::services::UpdateService;
using qv::services::Version;
using qv::testing::FakeReleaseServer;

namespace {

using Store = qv::core::ConfigStore;

// The service is built from the members above it and so must stay last, since members are
// initialised in the order of declaration. Platform::Other is passed explicitly to keep the choice
// of asset independent of the machine running the tests.
struct Fixture : ::testing::Test {
    FakeReleaseServer fake;
    std::shared_ptr<Store> config = std::make_shared<Store>(qv::core::QuorvellaConfig{});
    qv::core::http::Client http;
    qv::core::Executor executor{2};
    UpdateService service{config, http, executor, fake.sources(), Platform::Other};

    void automatic_checks(bool on) {
        config->adjust([on](qv::core::QuorvellaConfig& c) { c.check_for_updates = on; });
    }
};
using UpdateServiceTest = Fixture;

}  // namespace

// Text that cannot be parsed becomes 0.0.0, which is never newer than the running 1.0.0, so a
// malformed version can't trigger an offer.
TEST(UpdateVersions, ParsingAndComparisonFollowTheTable) {
    struct Case {
        const char* text;
        Version parsed;
        bool newer_than_running;  // the running version is 1.0.0
    };
    // Leading lower-case "v" letters are dropped, even two of them, and whatever follows the third
    // number is ignored, so "1.2.3-beta" equals 1.2.3. A capital "V", a leading space or a missing
    // number makes the whole text unreadable.
    const Case cases[] = {
        {"1.0.1", {1, 0, 1}, true},      {"v1.0.1", {1, 0, 1}, true},  {"vv2.0.0", {2, 0, 0}, true},
        {"1.0.0", {1, 0, 0}, false},     {"0.9.9", {0, 9, 9}, false},  {"1.10.0", {1, 10, 0}, true},
        {"1.2.3-beta", {1, 2, 3}, true}, {"1.2.3.4", {1, 2, 3}, true}, {"01.002.3", {1, 2, 3}, true},
        {"1.2", {0, 0, 0}, false},       {"V1.2.3", {0, 0, 0}, false}, {" 1.2.3", {0, 0, 0}, false},
        {"1..2.3", {0, 0, 0}, false},    {"latest", {0, 0, 0}, false}, {"", {0, 0, 0}, false},
    };
    auto config = std::make_shared<Store>(qv::core::QuorvellaConfig{});
    qv::core::http::Client http;
    qv::core::Executor executor(1);
    // Empty sources are enough here, because parsing and comparing ask no server.
    UpdateService service(config, http, executor, ReleaseSources{});
    EXPECT_EQ(service.current_version(), "1.0.0");
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateService::parse_version(c.text), c.parsed) << c.text;
        EXPECT_EQ(service.is_newer_version(c.text), c.newer_than_running) << c.text;
    }
    // The parts compare as numbers: 10 is greater than 9, although "1.10.0" sorts before "1.9.9"
    // as text.
    EXPECT_GT(UpdateService::parse_version("v1.10.0"), UpdateService::parse_version("1.9.9"));
}

TEST(UpdateAssets, TheFirstAssetMatchingAnyPatternOfTheSystemWins) {
    auto assets = [](std::initializer_list<const char*> names) {
        json a = json::array();
        for (const char* n : names) a.push_back(FakeReleaseServer::asset(n));
        return a;
    };
    struct Case {
        Platform platform;
        json assets;
        std::string expected;
    };
    const std::string base = "https://downloads.example/";
    // In the first case the archive for Linux comes first but fits no Windows pattern, so the
    // second asset is taken. Letter case is ignored ("Quorvella.DMG"), an entry without a name is
    // skipped, and a list without a match, or a value that is no list, gives an empty address.
    const Case cases[] = {
        {Platform::Windows, assets({"quorvella-1.1.0-linux.tar.gz", "Quorvella-Setup-1.1.0.exe"}),
         base + "Quorvella-Setup-1.1.0.exe"},
        // Asset order decides before pattern order.
        {Platform::Windows, assets({"quorvella-windows.zip", "Quorvella-Setup.exe"}), base + "quorvella-windows.zip"},
        {Platform::MacOS, assets({"quorvella.tar.gz", "Quorvella.DMG"}), base + "Quorvella.DMG"},
        {Platform::Other, assets({"Quorvella.dmg", "quorvella-linux.AppImage"}), base + "quorvella-linux.AppImage"},
        {Platform::Other, assets({"checksums.txt", "notes.pdf"}), ""},
        {Platform::Other, json::array({json{{"size", 3}}, FakeReleaseServer::asset("q.tar.gz")}), base + "q.tar.gz"},
        {Platform::Other, json("not a list"), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateService::choose_asset(c.assets, c.platform), c.expected) << c.assets.dump();
}

// The tag "v1.0.1" is reported as "1.0.1", and the .exe listed first is passed over because the
// fixture's platform is Other.
TEST_F(UpdateServiceTest, ANewerReleaseFromTheApiIsReadWithItsAssetAndHeaders) {
    fake.set_release(
        FakeReleaseServer::release("v1.0.1", json::array({FakeReleaseServer::asset("Quorvella-Setup.exe"),
                                                          FakeReleaseServer::asset("quorvella-1.0.1-linux.tar.gz")})));
    auto found = service.check_for_updates(true);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (UpdateInfo{"1.0.1", "2025-03-14", "https://downloads.example/quorvella-1.0.1-linux.tar.gz",
                                  "Notes for v1.0.1", false}));
    EXPECT_EQ(fake.last_user_agent(), "Quorvella/1.0.0");
    EXPECT_EQ(fake.last_accept(), "application/vnd.github.v3+json");
    // A usable API answer ends the search, so the document is not requested.
    EXPECT_EQ(fake.document_requests(), 0);
    EXPECT_EQ(service.get_update_status()["update_available"], found->to_dict());
}

// "source.zip" fits no pattern, so the address falls back to the page of the release.
TEST_F(UpdateServiceTest, WithoutASuitableAssetTheReleasePageIsTheDownload) {
    fake.set_release(FakeReleaseServer::release("2.0.0", json::array({FakeReleaseServer::asset("source.zip")})));
    auto found = service.check_for_updates(true);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->download_url, "https://github.com/example/quorvella/releases/tag/2.0.0");
}

TEST_F(UpdateServiceTest, TheReleaseDocumentIsAskedWhenTheApiGivesNoRelease) {
    const json document = {{"version", "v1.2.0"},
                           {"release_date", "2025-05-01"},
                           {"download_url", "https://quorvella.example/get"},
                           {"release_notes", "Faster"}};
    // Four ways for the API to give no release: an error status, a body that is not JSON, JSON
    // that is not an object, and a release with an empty tag. None of them may make the check fail
    // while the document can answer.
    for (auto [body, status] : {std::pair<std::string, int>{"{}", 404},
                                {"<html>busy</html>", 200},
                                {"[1, 2]", 200},
                                {FakeReleaseServer::release("").dump(), 200}}) {
        fake.set_release_raw(body, status);
        fake.set_document(document);
        auto result = service.check_now();
        EXPECT_FALSE(result.failed()) << body;
        ASSERT_TRUE(result.update) << body;
        // A version from the document keeps its "v", unlike a tag read from the API.
        EXPECT_EQ(*result.update,
                  (UpdateInfo{"v1.2.0", "2025-05-01", "https://quorvella.example/get", "Faster", false}));
    }
    // One request to each source per round: check_now asks again even though the round before had
    // already found an update.
    EXPECT_EQ(fake.api_requests(), 4);
    EXPECT_EQ(fake.document_requests(), 4);
}

TEST_F(UpdateServiceTest, WhenEverySourceFailsTheManualCheckSaysWhy) {
    // No release was set, so the API side answers 404 while the document answers 200 with
    // unreadable text. The error has to mention both causes.
    fake.set_document_raw("not json", 200);
    auto result = service.check_now();
    EXPECT_TRUE(result.failed());
    EXPECT_FALSE(result.latest);
    EXPECT_NE(result.error.find("HTTP 404"), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("not JSON"), std::string::npos) << result.error;
    auto status = service.get_update_status();
    // A failed check still records its time, but offers no update.
    EXPECT_TRUE(status["last_check"].is_string());
    EXPECT_TRUE(status["update_available"].is_null());

    // An unreachable source is a failure too.
    UpdateService offline(config, http, executor,
                          ReleaseSources{"http://127.0.0.1:1", "a/b", "http://127.0.0.1:1/latest.json"});
    EXPECT_TRUE(offline.check_now().failed());
}

TEST_F(UpdateServiceTest, UnforcedChecksRespectTheSettingAndTheCache) {
    fake.set_release(FakeReleaseServer::release("v1.0.1"));
    automatic_checks(false);
    // With automatic checks switched off an unforced call returns nothing and sends nothing; the
    // forced call below goes out regardless.
    EXPECT_FALSE(service.check_for_updates());
    EXPECT_EQ(fake.api_requests(), 0);
    EXPECT_TRUE(service.check_for_updates(true));
    EXPECT_EQ(fake.api_requests(), 1);

    // The configuration is read at every call.
    automatic_checks(true);
    // The server now offers 9.0.0, so getting 1.0.1 with the counter still at 1 proves that the
    // cache answered.
    fake.set_release(FakeReleaseServer::release("v9.0.0"));
    auto cached = service.check_for_updates();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->version, "1.0.1");
    EXPECT_EQ(fake.api_requests(), 1);
}

TEST_F(UpdateServiceTest, AReleaseThatIsNotNewerIsCachedButNothingIsAnsweredOrOffered) {
    fake.set_release(FakeReleaseServer::release("1.0.0"));
    EXPECT_FALSE(service.check_for_updates());
    // The first call cached release 1.0.0, so this one sends no request. Both return nothing
    // because 1.0.0 is not newer than the running version.
    EXPECT_FALSE(service.check_for_updates());
    EXPECT_EQ(fake.api_requests(), 1);
    EXPECT_FALSE(service.available_update());
    EXPECT_TRUE(service.get_update_status()["update_available"].is_null());
}

// Unlike a release that is merely not newer, a check that found no release leaves nothing to
// reuse. The second unforced call therefore goes out, which makes two API requests.
TEST_F(UpdateServiceTest, AfterACheckThatFoundNothingTheNextOneAsksAgain) {
    EXPECT_FALSE(service.check_for_updates());
    fake.set_release(FakeReleaseServer::release("v1.1.0"));
    auto found = service.check_for_updates();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "1.1.0");
    EXPECT_EQ(fake.api_requests(), 2);
}

// Asking for the status needs no earlier check: the two unknown values are null rather than
// absent.
TEST_F(UpdateServiceTest, StatusBeforeAnyCheck) {
    EXPECT_EQ(service.get_update_status(), (json{{"current_version", "1.0.0"},
                                                 {"check_enabled", true},
                                                 {"last_check", nullptr},
                                                 {"update_available", nullptr}}));
}

TEST_F(UpdateServiceTest, TheBackgroundCheckFillsTheCacheAndCallsBack) {
    fake.set_release(FakeReleaseServer::release("v1.3.0"));
    std::promise<std::optional<UpdateInfo>> got;
    service.check_async([&got](std::optional<UpdateInfo> info) { got.set_value(std::move(info)); });
    // Blocks until the callback has run on the executor; if it never ran, the test would hang here
    // instead of failing.
    auto info = got.get_future().get();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "1.3.0");
    // Read straight after the callback without waiting, so the cache has to be filled before the
    // callback is called.
    auto status = service.get_update_status();
    EXPECT_EQ(status["update_available"]["version"], "1.3.0");
    // Local form without a zone suffix; the fraction is optional but must have six digits when
    // present.
    EXPECT_TRUE(std::regex_match(status["last_check"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
}

TEST_F(UpdateServiceTest, OnlyAnHttpsDownloadOfANewerCachedReleaseIsOpened) {
    std::vector<std::string> opened;
    // Replaces the real opener, so no browser starts and each address handed over is recorded.
    service.set_url_opener([&opened](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    // Nothing has been checked yet, so there is no release to open.
    EXPECT_EQ(service.open_download(), OpenResult::no_update);

    // No API release is set, so the address comes from the document. Version 1.5.0 is newer, which
    // leaves the scheme as the only reason to refuse.
    fake.set_document({{"version", "1.5.0"}, {"download_url", "http://downloads.example/q.tar.gz"}});
    service.check_now();
    EXPECT_EQ(service.open_download(), OpenResult::unsafe_address);
    fake.set_document({{"version", "1.5.0"}, {"download_url", "file:///etc/passwd"}});
    service.check_now();
    EXPECT_EQ(service.open_download(), OpenResult::unsafe_address);
    // The refusal happens before the opener is called, not after it.
    EXPECT_TRUE(opened.empty());

    // From here the API answers first, and its https asset replaces the refused address in the
    // cache.
    fake.set_release(FakeReleaseServer::release("v1.5.0", json::array({FakeReleaseServer::asset("q.tar.gz")})));
    service.check_now();
    EXPECT_EQ(service.open_download(), OpenResult::opened);
    EXPECT_EQ(opened, std::vector<std::string>{"https://downloads.example/q.tar.gz"});
}

TEST(UpdateSourcesTest, WithoutSourcesTheConfiguredAddressesAreAsked) {
    FakeReleaseServer fake;
    fake.set_release(FakeReleaseServer::release("v1.2.0"));
    qv::core::QuorvellaConfig c;
    // Checked before fake.configure(c), which then points the configuration at the fake server.
    // The store must be made after that call, or the service would ask the public address.
    EXPECT_EQ(ReleaseSources::from_config(c).api_base, "https://api.github.com");
    EXPECT_EQ(ReleaseSources::from_config(c).repository, qv::services::kReleaseRepository);
    fake.configure(c);
    auto config = std::make_shared<Store>(c);
    qv::core::http::Client http;
    qv::core::Executor executor(1);
    UpdateService service(config, http, executor);
    auto found = service.check_for_updates(true);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "1.2.0");
    // Has to be an ASSERT, because back() on an empty request list is undefined.
    ASSERT_EQ(fake.api_requests(), 1);
    EXPECT_EQ(fake.service().requests().back().path,
              std::string("/repos/") + qv::services::kReleaseRepository + "/releases/latest");
    EXPECT_EQ(fake.last_user_agent(), "Quorvella/1.0.0");
}
