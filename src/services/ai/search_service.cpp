// The aggregating search service: keys from the provider tables, one
// concurrent task per source, the Google-then-Brave web source, and the key
// tests the provider factory runs for the settings page.
#include <algorithm>
#include <future>
#include <thread>

#include "core/config.hpp"
#include "models/ai_provider.hpp"
#include "services/ai/api_keys.hpp"
#include "services/ai/factory.hpp"
#include "services/ai/json_read.hpp"
#include "services/ai/key_mask.hpp"
#include "services/ai/log.hpp"
#include "services/ai/search.hpp"
#include "services/app_context.hpp"

namespace qv::services::ai {

using nlohmann::json;

namespace {

// The static is built on the first call, and C++ guards that initialisation against concurrent
// callers, which matters because web_search logs from a worker thread.
auto log() {
    static const auto logger = ai_logger("search");
    return logger;
}

// Both the search path and the key check read the id through here, so the two agree on which
// config member counts.
std::string engine_id(const json& config) { return json_read::text_or(config, "search_engine_id"); }

}  // namespace

// The order here is the order in which search() starts and merges its default sources. "brave" is
// accepted as a name but has no task of its own: search() folds it into "web". A name added here
// without a matching branch in search() would be dropped without any report.
const std::vector<std::string> SUPPORTED_SOURCES = {"web", "brave", "youtube", "listen_notes"};

// Compares the label each hit carries, not the name of the task that produced it, and returns
// copies in their merged order. An unknown source gives an empty list.
std::vector<SearchResult> AggregatedSearchResults::by_source(const std::string& source) const {
    std::vector<SearchResult> out;
    std::copy_if(results.begin(), results.end(), std::back_inserter(out),
                 [&](const SearchResult& r) { return r.source == source; });
    return out;
}

// The list starts as json::array() so that a search without hits is written as [] and not as null.
json AggregatedSearchResults::to_dict() const {
    json hits = json::array();
    for (const auto& r : results) hits.push_back(r.to_dict());
    return {{"query", query},
            {"results", hits},
            {"sources_searched", sources_searched},
            {"sources_failed", sources_failed},
            {"total_results", total_results}};
}

SearchEndpoint brave_endpoint(const AppContext& ctx) { return {&ctx.http(), ctx.settings()->brave_search_base_url}; }
// Used for GoogleSearchClient and YouTubeSearchClient alike, so changing google_api_base_url moves
// both. The endpoint holds a pointer to the context's HTTP client, so the context must outlive the
// clients built from it.
SearchEndpoint google_endpoint(const AppContext& ctx) { return {&ctx.http(), ctx.settings()->google_api_base_url}; }
SearchEndpoint listen_notes_endpoint(const AppContext& ctx) {
    return {&ctx.http(), ctx.settings()->listen_notes_base_url};
}

// The wait between two web requests goes through the pause member, which starts out as a real
// sleep of the calling thread.
SearchService::SearchService(AppContext& ctx, db::Session& db)
    : pause([](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }), ctx_(ctx), db_(db) {}

// Looks at one provider row only: the first active one of that type. If none of its keys is usable
// the answer is nullopt, even if further rows exist. The config is filled in before the keys are
// examined, so a caller can receive a config and no key; without a row, config is left as it was.
std::optional<std::string> SearchService::stored_key(const std::string& api_type, json* config) {
    auto row = models::AIProvider::first_of_type(db_, api_type, /*active_only=*/true);
    if (!row) return std::nullopt;
    if (config) *config = row->config ? json(*row->config) : json::object();
    for (const auto& key : row->api_keys) {
        // A key whose last test failed is passed over; an untested one is used.
        if (is_key_usable(key.is_valid)) return get_api_key(key, ctx_.encryption());
    }
    return std::nullopt;
}

// Like cached() below, but written out because this client also needs the search engine id from
// the row's config. The cast relies on the name "google" being used for no other client type.
GoogleSearchClient* SearchService::google() {
    if (auto it = clients_.find("google"); it != clients_.end())
        return static_cast<GoogleSearchClient*>(it->second.get());
    auto& slot = clients_["google"];
    json config;
    auto key = stored_key("google_custom_search", &config);
    // Without a search engine id the Google service is not used at all.
    if (key && !key->empty() && !engine_id(config).empty())
        slot = std::make_unique<GoogleSearchClient>(*key, engine_id(config), google_endpoint(ctx_));
    return static_cast<GoogleSearchClient*>(slot.get());
}

namespace {

// Returns the client stored under a name, building it on first use. A null entry means "looked up,
// no key" and is returned as it is, so the key function does not run a second time. The map owns
// the client; callers get a plain pointer that lives as long as the entry.
template <class Client>
Client* cached(std::map<std::string, std::unique_ptr<BaseSearchClient>>& clients, const std::string& name,
               const std::function<std::optional<std::string>()>& key, const SearchEndpoint& endpoint) {
    if (auto it = clients.find(name); it != clients.end()) return static_cast<Client*>(it->second.get());
    // The key is read before the map entry is created, so a lookup that throws leaves nothing
    // behind and the next call tries again.
    auto k = key();
    auto& slot = clients[name];
    if (k && !k->empty()) slot = std::make_unique<Client>(*k, endpoint);
    return static_cast<Client*>(slot.get());
}

}  // namespace

// Two names are in play: web_search finds the client in the map as "brave", while the provider
// tables know its key as "brave_search". Mixing them up would make the client look unconfigured.
BraveSearchClient* SearchService::brave() {
    return cached<BraveSearchClient>(
        clients_, "brave", [&] { return stored_key("brave_search"); }, brave_endpoint(ctx_));
}
YouTubeSearchClient* SearchService::youtube() {
    return cached<YouTubeSearchClient>(
        clients_, "youtube", [&] { return stored_key("youtube"); }, google_endpoint(ctx_));
}
ListenNotesClient* SearchService::listen_notes() {
    return cached<ListenNotesClient>(
        clients_, "listen_notes", [&] { return stored_key("listen_notes"); }, listen_notes_endpoint(ctx_));
}

// Builds the clients as a side effect, so it reads the provider tables on the calling thread.
// Either web client is enough for "web", and Brave is not looked up here once Google is found. An
// exception from reading a key reaches the caller.
std::vector<std::string> SearchService::get_available_sources() {
    std::vector<std::string> out;
    if (google() || brave()) out.push_back("web");
    if (youtube()) out.push_back("youtube");
    if (listen_notes()) out.push_back("listen_notes");
    return out;
}

// Asks Google first and turns to Brave only when there is no Google client or Google threw; an
// empty Google answer is accepted as the answer. News hits are appended without trimming, so
// max_results 5 with news means two requests for 5 hits each.
std::vector<SearchResult> SearchService::web_search(const std::string& query, int max_results, bool include_news,
                                                    const std::optional<std::string>& freshness) {
    // The clients were looked up before the tasks started (the session is
    // not shared between threads); here they are only read.
    auto* g = clients_.count("google") ? static_cast<GoogleSearchClient*>(clients_["google"].get()) : nullptr;
    auto* b = clients_.count("brave") ? static_cast<BraveSearchClient*>(clients_["brave"].get()) : nullptr;
    std::vector<SearchResult> hits;
    bool provider_used = false;
    // Carries the failure text to two places: its presence starts the Brave branch, and without a
    // Brave client it becomes the message of the exception thrown.
    std::optional<std::string> google_failure;
    if (g) {
        try {
            log()->info("Attempting Google search for: {}", query);
            hits = g->search(query, max_results, std::nullopt, freshness);
            provider_used = true;
            if (include_news) {
                // This runs on the web task's thread, so it does not hold up the other sources'
                // requests, though search() still waits for it when collecting.
                pause(std::chrono::milliseconds(500));
                auto news = g->search_news(query, max_results);
                hits.insert(hits.end(), news.begin(), news.end());
            }
            log()->info("Google search returned {} results", hits.size());
        } catch (const SearchRateLimitError& e) {
            log()->warn("Google search rate limited: {}, falling back to Brave", e.what());
            google_failure = e.what();
        } catch (const SearchError& e) {
            // Only SearchError and its rate-limit form lead to Brave. Any other exception leaves
            // web_search at once and is recorded by search() as the failure of "web".
            log()->warn("Google search failed: {}, falling back to Brave", e.what());
            google_failure = e.what();
        }
    }
    if (!g || google_failure) {
        if (b) {
            try {
                log()->info("Using Brave search for: {}", query);
                // An assignment, not an append: if Google answered the web query but failed on the
                // news query, its hits are still in the list, and they are dropped here so that
                // the answer comes from one provider.
                hits = b->search(query, max_results, "us", "en", freshness);
                provider_used = true;
                if (include_news) {
                    pause(std::chrono::milliseconds(1100));
                    auto news = b->search_news(query, max_results);
                    hits.insert(hits.end(), news.begin(), news.end());
                }
                log()->info("Brave search returned {} results", hits.size());
            } catch (const SearchError& e) {
                // The rethrow lets search() record Brave's message for "web"; Google's earlier
                // message is then found only in the log.
                log()->error("Brave search also failed: {}", e.what());
                throw;
            }
        } else if (google_failure) {
            // Google failed and there is nothing to fall back to: the web
            // source failed (it did not answer "no hits").
            throw SearchError(*google_failure);
        }
    }
    // Every provider failure has thrown by now, so provider_used is false only when neither client
    // exists. The empty list returned then makes search() count "web" as searched with no hits.
    if (!provider_used && hits.empty()) log()->warn("No web search providers configured");
    return hits;
}

// Works in three steps: tidy the requested names, start one task per source, then collect. A task
// that throws costs only its own source, whose message goes into sources_failed while the others'
// hits are kept.
AggregatedSearchResults SearchService::search(const SearchConfig& config) {
    std::vector<std::string> requested =
        config.sources && !config.sources->empty() ? *config.sources : SUPPORTED_SOURCES;
    std::vector<std::string> names;
    // Each name is copied so that it can be rewritten. {"brave", "web", "other"} becomes {"web"}:
    // the first is renamed, the second is then a duplicate and the third is unknown. If all names
    // are unknown the list ends up empty and nothing is searched; the defaults apply only to an
    // absent or empty request.
    for (auto name : requested) {
        if (name == "brave") name = "web";
        if (std::find(SUPPORTED_SOURCES.begin(), SUPPORTED_SOURCES.end(), name) == SUPPORTED_SOURCES.end()) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }

    // Either result holds a running task or setup_failure says why none was started. The
    // collecting loop has to test setup_failure first, because get() must not be called on a
    // future without a task.
    struct Task {
        std::string source;
        std::future<std::vector<SearchResult>> result;
        std::optional<std::string> setup_failure;
    };
    std::vector<Task> tasks;
    const std::string query = config.query;
    const int n = config.max_results_per_source;
    for (const auto& name : names) {
        if (name == "web") {
            Task t{name, {}, std::nullopt};
            try {
                // Called for their effect on the client map. Brave is looked up even when Google
                // exists, since web_search may need it as a fallback and never reads keys itself.
                google();
                brave();
                t.result = std::async(std::launch::async,
                                      [this, query, n, news = config.include_news, fresh = config.freshness] {
                                          return web_search(query, n, news, fresh);
                                      });
            } catch (const std::exception& e) {
                t.setup_failure = e.what();  // an unreadable key fails the web source
            }
            tasks.push_back(std::move(t));
        } else if (name == "youtube") {
            // Without a client no task is made, so the source appears neither among the searched
            // nor among the failed ones.
            if (auto* yt = youtube()) {
                tasks.push_back({name,
                                 std::async(std::launch::async,
                                            [yt, query, n, after = config.published_after] {
                                                return yt->search(query, n, "video", "relevance", after);
                                            }),
                                 std::nullopt});
            }
        } else if (name == "listen_notes") {
            if (auto* ln = listen_notes()) {
                // Listen Notes takes the date as milliseconds, while YouTube gets the text
                // unchanged. A time one day after the clock's epoch gives 86400000. Text that does
                // not parse leaves the bound unset, so the search runs without a date limit.
                std::optional<long long> after_ms;
                if (config.published_after) {
                    if (auto t = db::parse_timestamp(*config.published_after))
                        after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
                }
                tasks.push_back({name,
                                 std::async(std::launch::async,
                                            [ln, query, n, after_ms] {
                                                return ln->search(query, n, "episode", "relevance", after_ms);
                                            }),
                                 std::nullopt});
            }
        }
    }

    AggregatedSearchResults out;
    out.query = config.query;
    // Collects in starting order, not in order of completion, so hits stay grouped by source and
    // the web hits come first when "web" was requested first.
    for (auto& t : tasks) {
        if (t.setup_failure) {
            out.sources_failed[t.source] = *t.setup_failure;
            continue;
        }
        try {
            // get() waits for the task and rethrows what it threw. It comes before the source is
            // listed as searched, so a failed source lands only in sources_failed.
            auto hits = t.result.get();
            out.results.insert(out.results.end(), hits.begin(), hits.end());
            out.sources_searched.push_back(t.source);
        } catch (const std::exception& e) {
            out.sources_failed[t.source] = e.what();
        }
    }
    out.total_results = static_cast<int>(out.results.size());
    return out;
}

AggregatedSearchResults SearchService::search_person(const std::string& name, const std::optional<std::string>& company,
                                                     const std::optional<std::string>& title,
                                                     int max_results_per_source) {
    // Only the name is quoted, as an exact phrase; company and title follow as loose words. "Ann
    // Lee" with company Acme gives "\"Ann Lee\" Acme".
    std::string q = "\"" + name + "\"";
    if (company && !company->empty()) q += " " + *company;
    if (title && !title->empty()) q += " " + *title;
    return search(
        {.query = q, .sources = std::nullopt, .max_results_per_source = max_results_per_source, .include_news = true});
}

AggregatedSearchResults SearchService::search_company(const std::string& company_name, bool include_news,
                                                      int max_results_per_source) {
    return search({.query = "\"" + company_name + "\"",
                   .sources = std::vector<std::string>{"web"},
                   .max_results_per_source = max_results_per_source,
                   .include_news = include_news});
}

// max_results applies to each source, so 10 asks for 10 videos and 10 episodes. include_news is
// left at its default because only the web task reads it.
AggregatedSearchResults SearchService::find_interviews(const std::string& person_name, int max_results) {
    return search({.query = "\"" + person_name + "\" interview",
                   .sources = std::vector<std::string>{"youtube", "listen_notes"},
                   .max_results_per_source = max_results});
}

AggregatedSearchResults SearchService::find_talks(const std::string& person_name, int max_results) {
    return search({.query = "\"" + person_name + "\" talk OR presentation OR keynote",
                   .sources = std::vector<std::string>{"youtube"},
                   .max_results_per_source = max_results});
}

// Registers one check per provider type, under the same type names stored_key() looks up. Each
// check builds a short-lived client around the key it is handed, bypassing the client map and the
// stored keys.
void install_search_key_checks() {
    register_search_key_check("brave_search", [](AppContext& ctx, const std::string& key, const json&) {
        return BraveSearchClient(key, brave_endpoint(ctx)).validate_key();
    });
    register_search_key_check("youtube", [](AppContext& ctx, const std::string& key, const json&) {
        return YouTubeSearchClient(key, google_endpoint(ctx)).validate_key();
    });
    register_search_key_check("listen_notes", [](AppContext& ctx, const std::string& key, const json&) {
        return ListenNotesClient(key, listen_notes_endpoint(ctx)).validate_key();
    });
    // The only check that uses the config, since a Google request needs the engine id as well as
    // the key.
    register_search_key_check("google_custom_search", [](AppContext& ctx, const std::string& key, const json& config) {
        return GoogleSearchClient(key, engine_id(config), google_endpoint(ctx)).validate_key();
    });
}

}  // namespace qv::services::ai
