/*
 * Finds out whether a newer release exists and opens its download. A network check asks the
 * release API first and the release document only when that throws, then stores the release and
 * the time of the check under mutex_. The status and download methods work from that stored
 * release alone and compare it with the running version again on each call. Background checks go
 * through tasks_ and hold a bare this, so the object has to outlive them. Requests, callbacks and
 * the opener run with mutex_ released, so a slow one does not hold up readers of the stored state.
 */
#include "services/update_service.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <future>
#include <iostream>

#include "core/browser.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "services/app_context.hpp"

namespace qv::services {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = core::logger("services.update_service");
    return l;
}

using nlohmann::json;

std::string lower(std::string_view s) { return core::to_lower_ascii(s); }

// A text field; missing, null or not text reads as empty.
std::string text_field(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: a missing key, null, a number or the text "true" all read as false.
bool bool_field(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

json parse_object(const std::string& body) {
    // With exceptions off, the parser hands back a discarded value for malformed text. Both
    // refusals are then runtime_errors whose text ends up in CheckResult::error.
    json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) throw std::runtime_error("the answer is not JSON");
    if (!j.is_object()) throw std::runtime_error("the answer is not a JSON object");
    return j;
}

bool is_https_address(const std::string& url) {
    if (lower(url.substr(0, 8)) != "https://" || url.size() <= 8) return false;
    // No whitespace or control characters: the address goes to another program as one argument.
    return std::none_of(url.begin(), url.end(),
                        [](char ch) { return static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f; });
}

}  // namespace

// ---- UpdateInfo, sources, platform ----

nlohmann::json UpdateInfo::to_dict() const {
    return {{"version", version},
            {"release_date", release_date},
            {"download_url", download_url},
            {"release_notes", release_notes},
            {"is_prerelease", is_prerelease}};
}

Platform current_platform() {
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::MacOS;
#else
    return Platform::Other;
#endif
}

// The repository is not read from the configuration; it keeps its kReleaseRepository default.
ReleaseSources ReleaseSources::from_config(const core::QuorvellaConfig& config) {
    ReleaseSources s;
    s.api_base = config.release_api_base_url;
    s.document_url = config.release_document_url;
    return s;
}

// ---- UpdateService ----

UpdateService::UpdateService(std::shared_ptr<core::ConfigStore> config, const core::http::Client& http,
                             core::Executor& executor, std::optional<ReleaseSources> sources, Platform platform)
    : config_(std::move(config)), http_(http), sources_(std::move(sources)), platform_(platform), tasks_(executor) {}

// Waits before any member is destroyed, because queued tasks still use config_, http_ and mutex_
// through this.
UpdateService::~UpdateService() { tasks_.wait(); }

std::string UpdateService::fetch(const std::string& url, core::http::Headers headers) const {
    core::http::Request r;
    r.url = url;
    r.headers = std::move(headers);
    r.headers.emplace_back("User-Agent", "Quorvella/" + current_version());
    r.connect_timeout = std::chrono::seconds(kRequestTimeoutSeconds);
    r.timeout = std::chrono::seconds(kRequestTimeoutSeconds);
    return http_.send(r).body;
}

std::string UpdateService::current_version() const { return QV_VERSION; }

// Reads a leading major.minor.patch and ignores whatever follows, so "v1.4.2-beta" gives 1.4.2.
// Text with fewer than three numbers, such as "1.4", gives 0.0.0, which never ranks as newer.
Version UpdateService::parse_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    long long parts[3] = {};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return {};
            ++p;
        }
        // from_chars would accept a minus sign, so a digit is demanded first and "1.-2.0" is
        // refused.
        if (p == end || !std::isdigit(static_cast<unsigned char>(*p))) return {};
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        // On overflow from_chars leaves the value untouched, which would read as 0. The part is
        // pinned to the largest number instead, so an oversized version still ranks high.
        if (ec == std::errc::result_out_of_range) {
            parts[i] = LLONG_MAX;
            while (next != end && std::isdigit(static_cast<unsigned char>(*next))) ++next;
        }
        p = next;
    }
    return {parts[0], parts[1], parts[2]};
}

// Parts compare as numbers from major to patch, so 1.10.0 is newer than 1.9.9. The comparison is
// strict and suffixes are not seen: 1.4.2-beta is not newer than 1.4.2.
bool UpdateService::is_newer_version(std::string_view text) const {
    return parse_version(text) > parse_version(current_version());
}

// The first asset in list order whose name holds any of the patterns wins; the order of the
// patterns does not rank them. A match without an address ends the search with an empty result,
// which fetch_from_release_api replaces with the release's web page.
std::string UpdateService::choose_asset(const nlohmann::json& assets, Platform platform) {
    static const std::vector<std::string> windows = {"setup", ".exe", "windows"};
    static const std::vector<std::string> macos = {".dmg", "macos", "mac"};
    static const std::vector<std::string> other = {".tar.gz", "linux"};
    const auto& patterns = platform == Platform::Windows ? windows : platform == Platform::MacOS ? macos : other;
    if (!assets.is_array()) return {};
    for (const auto& asset : assets) {
        if (!asset.is_object()) continue;
        const std::string name = lower(text_field(asset, "name"));
        for (const auto& pattern : patterns)
            if (name.find(pattern) != std::string::npos) return text_field(asset, "browser_download_url");
    }
    return {};
}

UpdateInfo UpdateService::fetch_from_release_api(const ReleaseSources& sources) const {
    const std::string url = core::http::join_url(sources.api_base, "/repos/" + sources.repository + "/releases/latest");
    const json release = parse_object(fetch(url, {{"Accept", "application/vnd.github.v3+json"}}));
    UpdateInfo info;
    info.version = text_field(release, "tag_name");
    // find_first_not_of gives npos when the tag is empty or nothing but "v"; the min turns that
    // into the full length. Such a tag is then erased whole and refused on the next line, while
    // "v1.2.0" becomes "1.2.0".
    info.version.erase(0, std::min(info.version.find_first_not_of('v'), info.version.size()));
    if (info.version.empty()) throw std::runtime_error("the latest release carries no version");
    // A release without "assets" passes null here, which choose_asset answers with an empty
    // address.
    info.download_url = choose_asset(release.value("assets", json()), platform_);
    if (info.download_url.empty()) info.download_url = text_field(release, "html_url");
    // Keeps the date part, the first ten characters, of a timestamp such as YYYY-MM-DDThh:mm:ssZ;
    // an empty field stays empty.
    info.release_date = text_field(release, "published_at").substr(0, 10);
    info.release_notes = text_field(release, "body");
    info.is_prerelease = bool_field(release, "prerelease");
    return info;
}

// Takes the fields as they stand. A leading "v" stays in the version, and parse_version skips it
// when comparing.
UpdateInfo UpdateService::fetch_from_release_document(const ReleaseSources& sources) const {
    const json doc = parse_object(fetch(sources.document_url, {}));
    UpdateInfo info;
    info.version = text_field(doc, "version");
    info.release_date = text_field(doc, "release_date");
    info.download_url = text_field(doc, "download_url");
    info.release_notes = text_field(doc, "release_notes");
    info.is_prerelease = bool_field(doc, "is_prerelease");
    return info;
}

CheckResult UpdateService::run_network_check() {
    // Built anew for each check, so a changed address in the configuration takes effect without a
    // restart.
    const ReleaseSources sources = sources_ ? *sources_ : ReleaseSources::from_config(*config_->get());
    CheckResult result;
    try {
        result.latest = fetch_from_release_api(sources);
    } catch (const std::exception& e) {
        std::cout << "GitHub update check failed: " << e.what() << std::endl;
        result.error = std::string("release API: ") + e.what();
    }
    if (!result.latest) {
        try {
            result.latest = fetch_from_release_document(sources);
            // Drops the release API's reason once the document has answered, so failed() is true
            // only when both sources threw.
            result.error.clear();
        } catch (const std::exception& e) {
            std::cout << "Custom update check failed: " << e.what() << std::endl;
            result.error += std::string("; release document: ") + e.what();
        }
    }
    if (result.latest && is_newer_version(result.latest->version)) result.update = result.latest;
    // Locked only after the requests, which may take many seconds.
    std::lock_guard lock(mutex_);
    last_check_ = std::chrono::system_clock::now();
    // A check in which both sources failed empties the cache. The next unforced check then asks
    // the network again instead of waiting out CHECK_INTERVAL, although last_check_ has moved on.
    cached_ = result.latest;
    return result;
}

std::optional<UpdateInfo> UpdateService::check_for_updates(bool force) {
    // The lock ends with this block, before run_network_check takes the same non-recursive mutex.
    // With a 24 hour interval, a release found 23 hours ago is answered from the cache and one
    // found 25 hours ago is asked for again.
    if (!force) {
        std::lock_guard lock(mutex_);
        if (!config_->get()->check_for_updates) return std::nullopt;
        if (cached_ && last_check_ && std::chrono::system_clock::now() - *last_check_ < CHECK_INTERVAL)
            return is_newer_version(cached_->version) ? cached_ : std::nullopt;
    }
    return run_network_check().update;
}

void UpdateService::check_async(std::function<void(std::optional<UpdateInfo>)> callback) {
    tasks_.submit(
        [this, callback = std::move(callback)] {
            // The callback runs inside the try too, so what it throws is logged rather than
            // reaching the executor. When the check itself throws, the callback is not called.
            try {
                auto found = check_for_updates();
                if (callback) callback(std::move(found));
            } catch (const std::exception& e) {
                log()->debug("Update check skipped: {}", e.what());
            }
        },
        "release check");
}

void UpdateService::check_now_async(std::function<void(const CheckResult&)> callback) {
    {
        std::lock_guard lock(mutex_);
        // Queued before the flag is tested, so a caller that finds a check running is still served
        // by it.
        if (callback) manual_waiters_.push_back(std::move(callback));
        if (manual_running_) return;
        manual_running_ = true;
    }
    tasks_.submit(
        [this] {
            CheckResult result;
            try {
                result = run_network_check();
            } catch (const std::exception& e) {
                // A failure outside the two sources, for instance while reading the configuration,
                // becomes the error text, so the waiters still get an answer.
                result.error = e.what();
            }
            std::vector<std::function<void(const CheckResult&)>> waiters;
            {
                // Taking the waiters and clearing the flag under one lock leaves nobody stranded:
                // a later caller is either in this batch or sees the flag cleared and starts a new
                // check.
                std::lock_guard lock(mutex_);
                waiters.swap(manual_waiters_);
                manual_running_ = false;
            }
            // Called with the lock released, and each in its own try, so one failing callback does
            // not keep the result from the others.
            for (auto& w : waiters) {
                try {
                    w(result);
                } catch (const std::exception& e) {
                    log()->warn("update check callback failed: {}", e.what());
                }
            }
        },
        "manual release check");
}

CheckResult UpdateService::check_now() {
    // Shared because std::function needs a copyable callable and a promise can only be moved. The
    // caller's thread is blocked until the task has delivered.
    auto promise = std::make_shared<std::promise<CheckResult>>();
    auto outcome = promise->get_future();
    check_now_async([promise](const CheckResult& r) { promise->set_value(r); });
    return outcome.get();
}

std::optional<UpdateInfo> UpdateService::available_update() const {
    std::lock_guard lock(mutex_);
    if (cached_ && is_newer_version(cached_->version)) return cached_;
    return std::nullopt;
}

std::optional<UpdateInfo> UpdateService::cached_release() const {
    std::lock_guard lock(mutex_);
    return cached_;
}

nlohmann::json UpdateService::get_update_status() const {
    const bool enabled = config_->get()->check_for_updates;
    // One lock covers both the release and the time, so the two come from the same check.
    std::lock_guard lock(mutex_);
    json update = nullptr;
    if (cached_ && is_newer_version(cached_->version)) update = cached_->to_dict();
    return {{"current_version", current_version()},
            {"check_enabled", enabled},
            {"last_check", last_check_ ? json(core::iso_format(core::to_local(*last_check_))) : json(nullptr)},
            {"update_available", update}};
}

void UpdateService::set_url_opener(UrlOpener opener) {
    std::lock_guard lock(mutex_);
    opener_ = std::move(opener);
}

OpenResult UpdateService::open_download() {
    UrlOpener opener;
    std::optional<UpdateInfo> update;
    {
        // Copies the opener and the release, so that starting a browser does not hold the lock and
        // a concurrent check cannot change the address between test and use.
        std::lock_guard lock(mutex_);
        opener = opener_;
        if (cached_ && is_newer_version(cached_->version)) update = cached_;
    }
    if (!update) return OpenResult::no_update;
    // Tested here as well as in open_in_browser, because an opener set through set_url_opener does
    // not pass through that function.
    if (!is_https_address(update->download_url)) {
        log()->warn("Not opening the download address '{}': only https addresses are opened", update->download_url);
        return OpenResult::unsafe_address;
    }
    const bool opened = opener ? opener(update->download_url) : open_in_browser(update->download_url);
    return opened ? OpenResult::opened : OpenResult::failed;
}

UpdateService& get_update_service() { return process_context().updates(); }

bool open_in_browser(const std::string& url) { return is_https_address(url) && core::open_url(url); }

}  // namespace qv::services
