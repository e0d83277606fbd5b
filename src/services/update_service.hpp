#pragma once
// The release check: asks the release API (GitHub's latest release of one
// repository) and, failing that, a JSON release document for the newest
// release, compares its version with the running one and keeps the answer
// for a day. One instance per process (get_update_service); every operation
// may be called from any thread.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <compare>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/http_client.hpp"
#include "core/scheduler.hpp"

namespace qv::services {

// One release, as a source describes it.
struct UpdateInfo {
    std::string version;       // without a leading "v" when it came from the release API
    std::string release_date;  // "YYYY-MM-DD" when it came from the release API
    std::string download_url;  // this system's download, else the release's web page
    std::string release_notes;
    bool is_prerelease = false;

    nlohmann::json to_dict() const;
    bool operator==(const UpdateInfo&) const = default;
};

struct Version {
    long long major = 0;
    long long minor = 0;
    long long patch = 0;
    auto operator<=>(const Version&) const = default;
};

enum class Platform { Windows, MacOS, Other };
Platform current_platform();

// The repository whose latest release is asked for (a build setting).
inline constexpr const char* kReleaseRepository = "talvo/quorvella";

// Where the releases are asked for: the release API's base address and the
// release document's address come from the configuration
// (release_api_base_url, release_document_url).
struct ReleaseSources {
    std::string api_base = "https://api.github.com";
    std::string repository = kReleaseRepository;
    std::string document_url = "https://quorvella.app/updates/latest.json";

    static ReleaseSources from_config(const core::QuorvellaConfig& config);
};

// The outcome of a check that went to the network.
struct CheckResult {
    std::optional<UpdateInfo> latest;  // what the sources gave (newer or not)
    std::optional<UpdateInfo> update;  // `latest` when it is newer than the running version
    std::string error;                 // set when every source failed: the reasons, joined

    bool failed() const { return !error.empty(); }
};

// Opens an address in the default browser of this computer; true when started.
using UrlOpener = std::function<bool(const std::string& url)>;

enum class OpenResult {
    opened,
    no_update,       // no newer release is cached
    unsafe_address,  // the release's address is not https: nothing was opened
    failed,          // the browser could not be started
};

class UpdateService {
public:
    static constexpr std::chrono::hours CHECK_INTERVAL{24};
    static constexpr long kRequestTimeoutSeconds = 10;

    // check_for_updates and, without `sources`, the release addresses are
    // read from the configuration at every check. Checks that run in the
    // background go to `executor`; the requests go through `http`.
    UpdateService(std::shared_ptr<core::ConfigStore> config, const core::http::Client& http, core::Executor& executor,
                  std::optional<ReleaseSources> sources = std::nullopt, Platform platform = current_platform());
    ~UpdateService();  // waits for its background checks
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    std::string current_version() const;
    static Version parse_version(std::string_view text);
    bool is_newer_version(std::string_view text) const;

    // The newer release, or nullopt. Unforced: nothing when automatic checks
    // are off; the cached release when the last check (that found one) is
    // under CHECK_INTERVAL old. Forced: always asks the network.
    std::optional<UpdateInfo> check_for_updates(bool force = false);

    // Returns at once; the executor runs check_for_updates() unforced and
    // then calls `callback` (when given) with its result on its thread.
    void check_async(std::function<void(std::optional<UpdateInfo>)> callback = {});

    // The manual check (settings page, tray's "Check for Updates"): forced,
    // and it tells a failure of every source apart from "no newer release".
    // Runs on the executor; callers that arrive while one runs share its
    // outcome instead of starting another.
    CheckResult check_now();
    // The same without waiting; `callback` runs on the service's thread.
    void check_now_async(std::function<void(const CheckResult&)> callback);

    // {"current_version", "check_enabled", "last_check" (ISO 8601 local time
    // or null), "update_available" (to_dict of the cached newer release or
    // null)}; no network.
    nlohmann::json get_update_status() const;
    // What the last check found, newer or not, and when; no network.
    std::optional<UpdateInfo> cached_release() const;
    // The cached release when it is newer than the running version; no network.
    std::optional<UpdateInfo> available_update() const;

    // Opens the cached newer release's download address in the browser (no
    // new check). Only https addresses are opened, never through a shell.
    OpenResult open_download();
    // Replaces how addresses are opened (tests; the desktop entry's own opener).
    void set_url_opener(UrlOpener opener);

    // The two sources, one network request each (no cache, no fallback).
    // Throw std::runtime_error with the reason when the source gives nothing.
    UpdateInfo fetch_from_release_api(const ReleaseSources& sources) const;
    UpdateInfo fetch_from_release_document(const ReleaseSources& sources) const;
    // The download address among a release's "assets" for `platform`; empty when none suits.
    static std::string choose_asset(const nlohmann::json& assets, Platform platform);

private:
    CheckResult run_network_check();
    // GET of one address with the release sources' headers; the body.
    std::string fetch(const std::string& url, core::http::Headers headers) const;

    std::shared_ptr<core::ConfigStore> config_;
    const core::http::Client& http_;
    std::optional<ReleaseSources> sources_;
    Platform platform_;

    mutable std::mutex mutex_;  // guards everything below
    std::optional<std::chrono::system_clock::time_point> last_check_;
    std::optional<UpdateInfo> cached_;
    UrlOpener opener_;
    bool manual_running_ = false;
    std::vector<std::function<void(const CheckResult&)>> manual_waiters_;

    core::TaskGroup tasks_;  // last: waits for the background checks first
};

// The update service of the process's application context.
UpdateService& get_update_service();

// Opens an https address in the default browser without a shell
// (xdg-open / open / the Windows shell API); false when it cannot.
bool open_in_browser(const std::string& url);

}  // namespace qv::services
