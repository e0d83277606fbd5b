#pragma once
// Web, video and podcast search for the assistant: four clients, one per
// outside service (Brave Search, Google Custom Search, YouTube Data v3,
// Listen Notes v2), each turning a query into provider-neutral SearchResult
// records, and the SearchService that finds their keys in the provider
// tables, runs the sources of one request concurrently and collects
// per-source failures instead of failing the whole request.
//
//   SearchService search(ctx, db);
//   auto found = search.search({.query = "\"Ada Lovelace\"", .sources = {{"web", "youtube"}}});
//   found.sources_failed;   // {"youtube": "YouTube API quota exceeded"}
//
// The source "web" is Google Custom Search (key and search engine id) with
// Brave Search as the fallback. Every request is a GET with a 30-second
// time-out, at the configured base address of its service.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"

namespace qv::db {
class Session;
}
namespace qv::services {
class AppContext;
}

namespace qv::services::ai {

class SearchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The key was rejected or access was denied.
class SearchAuthError : public SearchError {
public:
    using SearchError::SearchError;
};
// A quota or rate limit was exceeded.
class SearchRateLimitError : public SearchError {
public:
    using SearchError::SearchError;
};

struct SearchResult {
    std::string title;
    std::string url;
    std::string snippet;
    std::string source;                         // "brave", "brave_news", "google", "youtube", "listen_notes"
    std::optional<std::string> published_date;  // ISO 8601 (with the offset when the service gave one)
    std::optional<std::string> thumbnail_url;
    nlohmann::json metadata = nlohmann::json::object();

    nlohmann::json to_dict() const;
    // "**{title}**", the snippet when not empty, "Source: {url}", one per line.
    std::string to_context_string() const;
};

// Empty for empty text; text of at most `max_length` characters unchanged;
// else its first `max_length` characters up to the last blank (the whole
// piece when it has none) followed by "...".
std::string truncate_snippet(const std::string& text, std::size_t max_length = 500);
// A service's ISO 8601 time stamp ("Z" read as "+00:00"), or null when it does not parse.
std::optional<std::string> parse_iso_date(const std::string& text);

// Where a client sends its requests.
struct SearchEndpoint {
    const core::http::Client* http = nullptr;
    std::string base_url;
    std::chrono::milliseconds timeout{30'000};
};

class BaseSearchClient {
public:
    BaseSearchClient(std::string api_key, SearchEndpoint endpoint)
        : api_key_(std::move(api_key)), endpoint_(std::move(endpoint)) {}
    virtual ~BaseSearchClient() = default;
    virtual std::string service_name() const = 0;
    // The common search (the clients add their own options).
    virtual std::vector<SearchResult> search(const std::string& query, int max_results) = 0;
    // True when a minimal search works.
    virtual bool validate_key();

protected:
    // GET `path` with `query`; the answer, whatever its status. Transport
    // failures become SearchError "{failure_prefix}{error}".
    core::http::Response get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                             core::http::Headers headers, const std::string& failure_prefix) const;

    std::string api_key_;
    SearchEndpoint endpoint_;
};

class BraveSearchClient : public BaseSearchClient {
public:
    using BaseSearchClient::BaseSearchClient;
    std::string service_name() const override { return "brave"; }
    std::vector<SearchResult> search(const std::string& query, int max_results) override {
        return search(query, max_results, "us", "en", std::nullopt);
    }
    std::vector<SearchResult> search(const std::string& query, int max_results, const std::string& country,
                                     const std::string& search_lang, const std::optional<std::string>& freshness);
    std::vector<SearchResult> search_news(const std::string& query, int max_results = 10);
};

class GoogleSearchClient : public BaseSearchClient {
public:
    GoogleSearchClient(std::string api_key, std::string search_engine_id, SearchEndpoint endpoint)
        : BaseSearchClient(std::move(api_key), std::move(endpoint)), search_engine_id_(std::move(search_engine_id)) {}
    std::string service_name() const override { return "google"; }
    std::vector<SearchResult> search(const std::string& query, int max_results) override {
        return search(query, max_results, std::nullopt, std::nullopt);
    }
    std::vector<SearchResult> search(const std::string& query, int max_results,
                                     const std::optional<std::string>& date_restrict,
                                     const std::optional<std::string>& freshness);
    std::vector<SearchResult> search_news(const std::string& query, int max_results = 10);
    // True on success and on a rate-limit refusal (the key was accepted).
    bool validate_key() override;

private:
    std::string search_engine_id_;
};

class YouTubeSearchClient : public BaseSearchClient {
public:
    using BaseSearchClient::BaseSearchClient;
    std::string service_name() const override { return "youtube"; }
    std::vector<SearchResult> search(const std::string& query, int max_results) override {
        return search(query, max_results, "video", "relevance", std::nullopt);
    }
    // `published_after` is an ISO 8601 UTC time without offset ("2024-01-05T00:00:00").
    std::vector<SearchResult> search(const std::string& query, int max_results, const std::string& video_type,
                                     const std::string& order, const std::optional<std::string>& published_after);
    // Never throw: null or an empty list on any failure.
    std::optional<SearchResult> get_video_details(const std::string& video_id);
    std::vector<SearchResult> search_channel_videos(const std::string& channel_id, int max_results = 10,
                                                    const std::string& order = "date");
};

class ListenNotesClient : public BaseSearchClient {
public:
    using BaseSearchClient::BaseSearchClient;
    std::string service_name() const override { return "listen_notes"; }
    std::vector<SearchResult> search(const std::string& query, int max_results) override {
        return search(query, max_results, "episode", "relevance", std::nullopt);
    }
    // `published_after_ms`: milliseconds since the epoch.
    std::vector<SearchResult> search(const std::string& query, int max_results, const std::string& search_type,
                                     const std::string& sort_by, std::optional<long long> published_after_ms);
    // Never throw: null or an empty list on any failure.
    std::optional<SearchResult> get_episode_details(const std::string& episode_id);
    std::vector<SearchResult> get_podcast_episodes(const std::string& podcast_id, int max_results = 10,
                                                   const std::string& sort = "recent_first");
};

// "web", "brave", "youtube", "listen_notes".
extern const std::vector<std::string> SUPPORTED_SOURCES;

struct SearchConfig {
    std::string query;
    std::optional<std::vector<std::string>> sources = std::nullopt;  // null or empty: all supported
    int max_results_per_source = 5;
    std::optional<std::string> published_after = std::nullopt;  // ISO 8601 UTC, no offset
    bool include_news = false;
    std::optional<std::string> freshness = std::nullopt;  // "pd", "pw", "pm", "py"
};

struct AggregatedSearchResults {
    std::string query;
    std::vector<SearchResult> results;
    std::vector<std::string> sources_searched;
    std::map<std::string, std::string> sources_failed;
    int total_results = 0;

    std::vector<SearchResult> by_source(const std::string& source) const;
    nlohmann::json to_dict() const;
};

class SearchService {
public:
    SearchService(AppContext& ctx, db::Session& db);

    // "web", "youtube", "listen_notes": those that can be served now, in this order.
    std::vector<std::string> get_available_sources();
    AggregatedSearchResults search(const SearchConfig& config);

    AggregatedSearchResults search_person(const std::string& name, const std::optional<std::string>& company = {},
                                          const std::optional<std::string>& title = {}, int max_results_per_source = 5);
    AggregatedSearchResults search_company(const std::string& company_name, bool include_news = true,
                                           int max_results_per_source = 5);
    AggregatedSearchResults find_interviews(const std::string& person_name, int max_results = 10);
    AggregatedSearchResults find_talks(const std::string& person_name, int max_results = 10);

    // How the service waits before a news call that follows a search of the
    // same service (0.5 s for Google, 1.1 s for Brave); tests record instead.
    std::function<void(std::chrono::milliseconds)> pause;

private:
    GoogleSearchClient* google();
    BraveSearchClient* brave();
    YouTubeSearchClient* youtube();
    ListenNotesClient* listen_notes();
    std::optional<std::string> stored_key(const std::string& api_type, nlohmann::json* config = nullptr);
    std::vector<SearchResult> web_search(const std::string& query, int max_results, bool include_news,
                                         const std::optional<std::string>& freshness);

    AppContext& ctx_;
    db::Session& db_;
    // Clients made so far, under "google", "brave", "youtube", "listen_notes"
    // (a null entry: looked up, no usable key).
    std::map<std::string, std::unique_ptr<BaseSearchClient>> clients_;
};

inline SearchService get_search_service(AppContext& ctx, db::Session& db) { return SearchService(ctx, db); }

// The endpoints of the services under the application's configuration.
SearchEndpoint brave_endpoint(const AppContext& ctx);
SearchEndpoint google_endpoint(const AppContext& ctx);
SearchEndpoint listen_notes_endpoint(const AppContext& ctx);

// Registers the key tests of the four search kinds with the provider factory
// (called once at start; idempotent).
void install_search_key_checks();

}  // namespace qv::services::ai
