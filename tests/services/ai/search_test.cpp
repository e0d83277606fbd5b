// Web, video and podcast search against the search fakes: request shapes,
// answer mapping, the status table, the Google-then-Brave web source, source
// lists, keys from the provider tables (both databases) and the key tests.
#include <gtest/gtest.h>

#include "services/ai/factory.hpp"
#include "services/ai/search.hpp"
#include "services/app_context.hpp"
#include "support/ai_fixture.hpp"

using namespace qv;
using namespace qv::services::ai;
using nlohmann::json;
using qv::testing::FakeSearchServices;
using qv::testing::FakeService;

namespace {

TEST(SearchSnippets, TruncationKeepsWholeWords) {
    const std::string word480(480, 'a');
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {std::string(500, 'x'), std::string(500, 'x')},
        // The last blank of the first 500 characters is the 481st: 480 characters and "...".
        {word480 + " " + std::string(20, 'b'), word480 + "..."},
        {std::string(501, 'x'), std::string(500, 'x') + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_snippet(c.in), c.out) << c.in.size();
}

TEST(SearchSnippets, DatesAndContextForm) {
    EXPECT_EQ(parse_iso_date("2024-03-01T10:00:00Z"), "2024-03-01T10:00:00+00:00");
    EXPECT_EQ(parse_iso_date("2024-03-01T10:00:00"), "2024-03-01T10:00:00");
    EXPECT_EQ(parse_iso_date("3 days ago"), std::nullopt);
    SearchResult r;
    r.title = "T";
    r.url = "https://u";
    r.source = "brave";
    EXPECT_EQ(r.to_context_string(), "**T**\nSource: https://u");
    r.snippet = "S";
    EXPECT_EQ(r.to_context_string(), "**T**\nS\nSource: https://u");
    EXPECT_EQ(r.to_dict()["published_date"], nullptr);
}

// The clients alone, against one fake each: status table and mapping.
class SearchClients : public ::testing::Test {
protected:
    core::http::Client http;
    FakeSearchServices fakes;
    SearchEndpoint at(const FakeService& f) { return {&http, f.base_url()}; }
};

template <class E>
std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "nothing";
}

TEST_F(SearchClients, StatusTable) {
    BraveSearchClient brave("k", at(fakes.brave));
    GoogleSearchClient google("k", "cx", at(fakes.google));
    YouTubeSearchClient yt("k", at(fakes.google));
    ListenNotesClient ln("k", at(fakes.listen_notes));
    auto brave_search = [&] { brave.search("q", 5); };
    auto google_search = [&] { google.search("q", 5); };
    auto yt_search = [&] { yt.search("q", 5); };
    auto ln_search = [&] { ln.search("q", 5); };

    fakes.brave_fail(401);
    EXPECT_EQ(thrown<SearchAuthError>(brave_search), "Invalid Brave Search API key");
    fakes.brave_fail(429);
    EXPECT_EQ(thrown<SearchRateLimitError>(brave_search), "Brave Search rate limit exceeded");
    fakes.brave_fail(403);
    EXPECT_EQ(thrown<SearchError>(brave_search), "Brave Search error: 403");
    EXPECT_EQ(thrown<SearchError>([&] { brave.search_news("q"); }), "Brave Search news error: 403");

    fakes.google_fail(401);
    EXPECT_EQ(thrown<SearchAuthError>(google_search), "Invalid Google API key");
    fakes.google_fail(403, "Daily LIMIT exceeded");
    EXPECT_EQ(thrown<SearchRateLimitError>(google_search), "Google Custom Search: Daily LIMIT exceeded");
    fakes.google_fail(403, "API not enabled");
    EXPECT_EQ(thrown<SearchAuthError>(google_search), "Google Custom Search: API not enabled");
    fakes.google_fail(429);
    EXPECT_EQ(thrown<SearchRateLimitError>(google_search), "Google Custom Search quota exceeded");
    fakes.google_fail(500);
    EXPECT_EQ(thrown<SearchError>(google_search), "Google Search error: 500");

    fakes.youtube_fail(403, "quotaExceeded");
    EXPECT_EQ(thrown<SearchRateLimitError>(yt_search), "YouTube API quota exceeded");
    fakes.youtube_fail(403, "forbidden");
    EXPECT_EQ(thrown<SearchAuthError>(yt_search), "YouTube API access denied");
    fakes.youtube_fail(429);
    EXPECT_EQ(thrown<SearchError>(yt_search), "YouTube API error: 429");

    fakes.listen_notes_fail(401);
    EXPECT_EQ(thrown<SearchAuthError>(ln_search), "Invalid Listen Notes API key");
    fakes.listen_notes_fail(429);
    EXPECT_EQ(thrown<SearchRateLimitError>(ln_search), "Listen Notes API rate limit exceeded");

    BraveSearchClient nowhere("k", {&http, "http://127.0.0.1:1"});
    EXPECT_TRUE(thrown<SearchError>([&] { nowhere.search("q", 5); }).starts_with("Brave Search request failed: "));
    fakes.brave.on("GET", "/res/v1/web/search", FakeService::text("not json"));
    EXPECT_TRUE(thrown<SearchError>(brave_search).starts_with("other: "));  // outside the search errors
}

TEST_F(SearchClients, RequestShapesAndMapping) {
    fakes.brave_web({FakeSearchServices::brave_item("Acme", "https://acme.example", "Makers")});
    BraveSearchClient brave("brave-key", at(fakes.brave));
    auto hits = brave.search("acme corp", 50, "us", "en", std::string("pw"));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].source, "brave");
    EXPECT_EQ(hits[0].metadata["language"], "en");
    auto r = fakes.brave.requests().back();
    EXPECT_EQ(r.param("q"), "acme corp");
    EXPECT_EQ(r.param("count"), "20");
    EXPECT_EQ(r.param("freshness"), "pw");
    EXPECT_EQ(r.param("text_decorations"), "false");
    EXPECT_EQ(r.header("X-Subscription-Token"), "brave-key");

    auto item = FakeSearchServices::google_item("G", "https://g.example", "line one\nline two");
    item["pagemap"] = {{"metatags", {{{"article:published_time", "2024-02-03T04:05:06Z"}}}},
                       {"cse_image", {{{"src", "https://img/1"}}}}};
    auto plain = FakeSearchServices::google_item("H", "https://h.example", "x");
    plain["pagemap"] = {{"metatags", {{"date", "March 5, 2024"}}}, {"cse_thumbnail", json::array()}};
    fakes.google_custom({item, plain});
    GoogleSearchClient google("g-key", "cx-9", at(fakes.google));
    hits = google.search("q", 30, std::nullopt, std::string("pm"));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].snippet, "line one line two");
    EXPECT_EQ(hits[0].published_date, "2024-02-03T04:05:06+00:00");
    EXPECT_EQ(hits[0].thumbnail_url, "https://img/1");
    EXPECT_EQ(hits[1].published_date, "2024-03-05T00:00:00");  // a metatag object, a human date
    EXPECT_EQ(hits[1].thumbnail_url, std::nullopt);            // an empty cse_thumbnail hides cse_image
    r = fakes.google.requests().back();
    EXPECT_EQ(r.param("num"), "10");
    EXPECT_EQ(r.param("cx"), "cx-9");
    EXPECT_EQ(r.param("dateRestrict"), "m1");

    json playlist = FakeSearchServices::youtube_item("v", "P", "d");
    playlist["id"] = {{"playlistId", "PL1"}};
    json none = FakeSearchServices::youtube_item("v", "N", "d");
    none["id"] = json::object();
    fakes.youtube({FakeSearchServices::youtube_item("abc", "Talk", "desc"), playlist, none});
    hits = YouTubeSearchClient("y", at(fakes.google)).search("q", 5);
    ASSERT_EQ(hits.size(), 2u);  // the item without an id is skipped
    EXPECT_EQ(hits[0].url, "https://www.youtube.com/watch?v=abc");
    EXPECT_EQ(hits[1].url, "https://www.youtube.com/playlist?list=PL1");
    EXPECT_EQ(hits[1].metadata["video_id"], "PL1");

    std::vector<json> episodes(25, FakeSearchServices::episode_item("E", "https://ln/e", "d"));
    fakes.listen_notes_episodes(episodes);
    hits = ListenNotesClient("l", at(fakes.listen_notes)).search("q", 5);
    EXPECT_EQ(hits.size(), 5u);
    EXPECT_EQ(hits[0].metadata["duration_minutes"], 30);
    EXPECT_EQ(hits[0].metadata["podcast_title"], "Podcast");
    EXPECT_EQ(fakes.listen_notes.requests().back().header("X-ListenAPI-Key"), "l");
}

// The service over stored keys, on both databases.
class SearchServiceTest : public qv::testing::AIServicesTest {
protected:
    std::vector<std::chrono::milliseconds> pauses;
    SearchService service() {
        SearchService svc(**ctx, *s);
        svc.pause = [this](std::chrono::milliseconds w) { pauses.push_back(w); };
        return svc;
    }
};
QV_BOTH_DATABASES(SearchServiceTest);

TEST_P(SearchServiceTest, SourcesAndAvailability) {
    EXPECT_TRUE(service().get_available_sources().empty());
    // A Google key without a search engine id leaves Google out.
    key(provider("google_custom_search"), "g");
    EXPECT_TRUE(service().get_available_sources().empty());
    configure_search("brave_search");
    configure_search("youtube");
    EXPECT_EQ(service().get_available_sources(), (std::vector<std::string>{"web", "youtube"}));

    search.brave_web({FakeSearchServices::brave_item("B", "https://b", "b")});
    search.youtube({FakeSearchServices::youtube_item("v1", "V", "v")});
    auto found =
        service().search({.query = "q", .sources = std::vector<std::string>{"brave", "web", "youtube", "web"}});
    EXPECT_EQ(found.sources_searched, (std::vector<std::string>{"web", "youtube"}));
    EXPECT_EQ(found.total_results, 2);
    EXPECT_EQ(search.brave.count("GET", "/res/v1/web/search"), 1u);
    EXPECT_EQ(found.by_source("youtube").size(), 1u);

    // "google" is no source name; listen_notes has no key: neither searched nor failed.
    found = service().search({.query = "q", .sources = std::vector<std::string>{"google"}});
    EXPECT_EQ(found.total_results, 0);
    EXPECT_TRUE(found.sources_searched.empty());
    found = service().search({.query = "q", .sources = std::vector<std::string>{"listen_notes"}});
    EXPECT_TRUE(found.sources_searched.empty());
    EXPECT_TRUE(found.sources_failed.empty());
}

TEST_P(SearchServiceTest, KeyRowsInvalidSkippedUntestedUsed) {
    auto p = provider("brave_search");
    key(p, "bad", false);
    EXPECT_TRUE(service().get_available_sources().empty());
    key(p, "untested");
    service().search({.query = "q", .sources = std::vector<std::string>{"web"}});
    EXPECT_EQ(search.brave.requests().back().header("X-Subscription-Token"), "untested");
}

TEST_P(SearchServiceTest, GoogleFirstBraveFallback) {
    configure_search("google_custom_search", "g-key");
    configure_search("brave_search", "b-key");
    // Google succeeding with no hits: Brave is not asked.
    auto found = service().search({.query = "q", .sources = std::vector<std::string>{"web"}});
    EXPECT_EQ(found.sources_searched, std::vector<std::string>{"web"});
    EXPECT_EQ(search.brave.requests().size(), 0u);

    // Google rate-limited with news wanted: Brave's hits replace Google's, its news after a 1.1 s pause.
    search.google_fail(429);
    search.brave_web({FakeSearchServices::brave_item("B", "https://b", "b")});
    search.brave_news({{{"title", "N"}, {"url", "https://n"}, {"description", "n"}}});
    found = service().search({.query = "q", .sources = std::vector<std::string>{"web"}, .include_news = true});
    ASSERT_EQ(found.results.size(), 2u);
    EXPECT_EQ(found.results[0].source, "brave");
    EXPECT_EQ(found.results[1].source, "brave_news");
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1100)});

    // Brave failing too: the web source failed with Brave's text.
    search.brave_fail(500);
    found = service().search({.query = "q", .sources = std::vector<std::string>{"web"}});
    EXPECT_EQ(found.sources_failed.at("web"), "Brave Search error: 500");
}

TEST_P(SearchServiceTest, GoogleFailureWithoutBraveIsAFailureNotZeroHits) {
    configure_search("google_custom_search");
    search.google_fail(403, "quota exhausted");
    auto found = service().search({.query = "q", .sources = std::vector<std::string>{"web"}});
    EXPECT_TRUE(found.sources_searched.empty());
    EXPECT_EQ(found.sources_failed.at("web"), "Google Custom Search: quota exhausted");
}

TEST_P(SearchServiceTest, SourcesRunConcurrentlyAndFailIndependently) {
    configure_search("youtube");
    configure_search("listen_notes");
    configure_search("brave_search");
    search.youtube({FakeSearchServices::youtube_item("v1", "V", "v")}, std::chrono::milliseconds(300));
    search.listen_notes_fail(429);
    search.brave_web({FakeSearchServices::brave_item("B", "https://b", "b")}, std::chrono::milliseconds(300));
    auto found = service().search({.query = "q"});
    EXPECT_EQ(found.sources_searched, (std::vector<std::string>{"web", "youtube"}));
    EXPECT_EQ(found.sources_failed.at("listen_notes"), "Listen Notes API rate limit exceeded");
    EXPECT_EQ(found.results[0].source, "brave");
    EXPECT_EQ(found.to_dict()["total_results"], 2);
}

TEST_P(SearchServiceTest, FactoryKeyTestsUseTheClients) {
    install_search_key_checks();
    ProviderFactory factory(**ctx, *s);
    search.brave_fail(401);
    EXPECT_FALSE(factory.validate_api_key("brave_search", "b"));
    search.brave_web({});
    EXPECT_TRUE(factory.validate_api_key("brave_search", "b"));
    EXPECT_EQ(search.brave.requests().back().param("count"), "1");
    provider("google_custom_search", true, json{{"search_engine_id", "cx-1"}});
    search.google_fail(429);  // rate-limited: the key was accepted
    EXPECT_TRUE(factory.validate_api_key("google_custom_search", "g"));
    search.google_fail(401);
    EXPECT_FALSE(factory.validate_api_key("google_custom_search", "g"));
}

}  // namespace
