#include "services/update_service.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <future>
#include <iostream>

#include "core/config.hpp"

extern char** environ;

namespace qv::services {

namespace {

using nlohmann::json;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A text field; missing, null or not text reads as empty.
std::string text_field(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_field(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// GET of one address; the body, or std::runtime_error with the reason.
std::string http_get(const std::string& url, const std::vector<std::string>& headers) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("cannot start an HTTP request");
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);

    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, UpdateService::kRequestTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, UpdateService::kRequestTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) throw std::runtime_error(*error ? error : curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) throw std::runtime_error("HTTP " + std::to_string(status) + " from " + url);
    return body;
}

json parse_object(const std::string& body) {
    json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) throw std::runtime_error("the answer is not JSON");
    if (!j.is_object()) throw std::runtime_error("the answer is not a JSON object");
    return j;
}

std::string local_iso_time(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros < 0 ? micros + 1000000 : micros));
    return std::string(buf) + frac;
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

ReleaseSources ReleaseSources::from_environment() {
    ReleaseSources s;
    s.api_base = env_or("QUORVELLA_RELEASE_API", s.api_base);
    s.repository = env_or("QUORVELLA_RELEASE_REPO", s.repository);
    s.document_url = env_or("QUORVELLA_RELEASE_URL", s.document_url);
    while (!s.api_base.empty() && s.api_base.back() == '/') s.api_base.pop_back();
    return s;
}

// ---- UpdateService ----

UpdateService::UpdateService(core::QuorvellaConfig& config, std::optional<ReleaseSources> sources, Platform platform)
    : config_(config), sources_(std::move(sources)), platform_(platform) {}

UpdateService::~UpdateService() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers)
        if (w.thread.joinable()) w.thread.join();
}

std::string UpdateService::current_version() const { return QV_VERSION; }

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
        if (p == end || !std::isdigit(static_cast<unsigned char>(*p))) return {};
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec == std::errc::result_out_of_range) {
            parts[i] = LLONG_MAX;
            while (next != end && std::isdigit(static_cast<unsigned char>(*next))) ++next;
        }
        p = next;
    }
    return {parts[0], parts[1], parts[2]};
}

bool UpdateService::is_newer_version(std::string_view text) const {
    return parse_version(text) > parse_version(current_version());
}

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
    const std::string url = sources.api_base + "/repos/" + sources.repository + "/releases/latest";
    const json release = parse_object(http_get(
        url, {"Accept: application/vnd.github.v3+json", "User-Agent: Quorvella/" + current_version()}));
    UpdateInfo info;
    info.version = text_field(release, "tag_name");
    info.version.erase(0, std::min(info.version.find_first_not_of('v'), info.version.size()));
    if (info.version.empty()) throw std::runtime_error("the latest release carries no version");
    info.download_url = choose_asset(release.value("assets", json()), platform_);
    if (info.download_url.empty()) info.download_url = text_field(release, "html_url");
    info.release_date = text_field(release, "published_at").substr(0, 10);
    info.release_notes = text_field(release, "body");
    info.is_prerelease = bool_field(release, "prerelease");
    return info;
}

UpdateInfo UpdateService::fetch_from_release_document(const ReleaseSources& sources) const {
    const json doc = parse_object(http_get(sources.document_url, {"User-Agent: Quorvella/" + current_version()}));
    UpdateInfo info;
    info.version = text_field(doc, "version");
    info.release_date = text_field(doc, "release_date");
    info.download_url = text_field(doc, "download_url");
    info.release_notes = text_field(doc, "release_notes");
    info.is_prerelease = bool_field(doc, "is_prerelease");
    return info;
}

CheckResult UpdateService::run_network_check() {
    const ReleaseSources sources = sources_ ? *sources_ : ReleaseSources::from_environment();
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
            result.error.clear();
        } catch (const std::exception& e) {
            std::cout << "Custom update check failed: " << e.what() << std::endl;
            result.error += std::string("; release document: ") + e.what();
        }
    }
    if (result.latest && is_newer_version(result.latest->version)) result.update = result.latest;
    std::lock_guard lock(mutex_);
    last_check_ = std::chrono::system_clock::now();
    cached_ = result.latest;
    return result;
}

std::optional<UpdateInfo> UpdateService::check_for_updates(bool force) {
    if (!force) {
        std::lock_guard lock(mutex_);
        if (!config_.check_for_updates) return std::nullopt;
        if (cached_ && last_check_ && std::chrono::system_clock::now() - *last_check_ < CHECK_INTERVAL)
            return is_newer_version(cached_->version) ? cached_ : std::nullopt;
    }
    return run_network_check().update;
}

void UpdateService::start_thread(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // Join the threads of checks that have finished, so handles do not pile up.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([work = std::move(work), done] {
                            work();
                            done->store(true);
                        }),
                        done});
}

void UpdateService::check_async(std::function<void(std::optional<UpdateInfo>)> callback) {
    start_thread([this, callback = std::move(callback)] {
        try {
            auto found = check_for_updates();
            if (callback) callback(std::move(found));
        } catch (const std::exception& e) {
            spdlog::debug("Update check skipped: {}", e.what());
        }
    });
}

void UpdateService::check_now_async(std::function<void(const CheckResult&)> callback) {
    {
        std::lock_guard lock(mutex_);
        if (callback) manual_waiters_.push_back(std::move(callback));
        if (manual_running_) return;
        manual_running_ = true;
    }
    start_thread([this] {
        CheckResult result;
        try {
            result = run_network_check();
        } catch (const std::exception& e) {
            result.error = e.what();
        }
        std::vector<std::function<void(const CheckResult&)>> waiters;
        {
            std::lock_guard lock(mutex_);
            waiters.swap(manual_waiters_);
            manual_running_ = false;
        }
        for (auto& w : waiters) {
            try {
                w(result);
            } catch (const std::exception& e) {
                spdlog::warn("update check callback failed: {}", e.what());
            }
        }
    });
}

CheckResult UpdateService::check_now() {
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

nlohmann::json UpdateService::get_update_status() const {
    std::lock_guard lock(mutex_);
    json update = nullptr;
    if (cached_ && is_newer_version(cached_->version)) update = cached_->to_dict();
    return {{"current_version", current_version()},
            {"check_enabled", config_.check_for_updates},
            {"last_check", last_check_ ? json(local_iso_time(*last_check_)) : json(nullptr)},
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
        std::lock_guard lock(mutex_);
        opener = opener_;
        if (cached_ && is_newer_version(cached_->version)) update = cached_;
    }
    if (!update) return OpenResult::no_update;
    if (!is_https_address(update->download_url)) {
        spdlog::warn("Not opening the download address '{}': only https addresses are opened", update->download_url);
        return OpenResult::unsafe_address;
    }
    const bool opened = opener ? opener(update->download_url) : open_in_browser(update->download_url);
    return opened ? OpenResult::opened : OpenResult::failed;
}

UpdateService& get_update_service() {
    // Never destroyed: background checks may still run while the process exits.
    static UpdateService* service = new UpdateService(core::get_settings());
    return *service;
}

bool open_in_browser(const std::string& url) {
    if (!is_https_address(url)) return false;
#if defined(_WIN32)
    return false;  // the Windows build opens addresses through the shell API of its launcher
#else
#if defined(__APPLE__)
    const char* program = "open";
#else
    const char* program = "xdg-open";
#endif
    std::string prog(program), arg(url);
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
    // Reap the opener whenever it ends; some stay until the browser closes.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
#endif
}

}  // namespace qv::services
