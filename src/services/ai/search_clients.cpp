// The four search clients: request shapes, answer mapping and status handling.
#include <algorithm>
#include <ctime>
#include <sstream>

#include <iomanip>
#include <locale>

#include "core/text.hpp"
#include "db/timestamp.hpp"
#include "services/ai/json_read.hpp"
#include "services/ai/log.hpp"
#include "services/ai/search.hpp"

namespace qv::services::ai {

namespace jr = json_read;
using nlohmann::json;

namespace {

// The logger is a function-local static, so it is made on the first call rather than during static
// initialisation.
auto log() {
    static const auto logger = ai_logger("search");
    return logger;
}

// Base of the links handed to the reader. It is separate from the configured base address that the
// API requests use.
constexpr const char* YOUTUBE_SITE = "https://www.youtube.com";

json parse_body(const core::http::Response& r) {
    // A 200 answer that is no JSON fails outside the search error family.
    return json::parse(r.body);
}

// For error answers: the non-throwing parse turns a body that is no JSON into an empty object. A
// 403 with an HTML page therefore still reaches the status mapping instead of ending in a parse
// error.
json lenient_body(const core::http::Response& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_discarded() ? json::object() : j;
}

std::optional<std::string> opt_text(const json& j, const char* key) { return jr::text(j, key); }

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Milliseconds since the epoch as a naive local time, or null.
std::optional<std::string> from_epoch_ms(const json& j, const char* key) {
    // A missing member and one that is not a number both give null.
    const auto* m = jr::member(j, key);
    if (!m || !m->is_number()) return std::nullopt;
    // The cast drops the fraction of a second: 1700000000999 ms becomes 1700000000 s.
    const auto seconds = static_cast<std::time_t>(m->get<double>() / 1000.0);
    // localtime_r fills a caller-owned struct, so concurrent searches do not share a buffer. The
    // result depends on the time zone of the process and carries no offset.
    std::tm tm{};
    if (!localtime_r(&seconds, &tm)) return std::nullopt;
    return std::to_string(tm.tm_year + 1900) + "-" + two(tm.tm_mon + 1) + "-" + two(tm.tm_mday) + "T" +
           two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" + two(tm.tm_sec);
}

// A missing member and a stamp that does not parse both end as null, so a bad date never costs the
// hit itself.
std::optional<std::string> iso_member(const json& j, const char* key) {
    auto t = opt_text(j, key);
    return t ? parse_iso_date(*t) : std::nullopt;
}

// A date in one of the human forms Google's page metadata uses.
std::optional<std::string> parse_plain_date(const std::string& text) {
    // The forms are tried in order: "2024-01-05", "January 5, 2024", "5 January 2024". Each round
    // makes a new stream and a new tm, because a failed read leaves the stream in a failed state
    // and may leave fields half filled.
    for (const char* format : {"%Y-%m-%d", "%B %d, %Y", "%d %B %Y"}) {
        std::istringstream in(text);
        // %B reads month names of the stream's locale. The classic locale keeps them English
        // whatever the global locale is.
        in.imbue(std::locale::classic());
        std::tm tm{};
        in >> std::get_time(&tm, format);
        // The whole text has to match. "2024-01-05 10:30" fits the first form but leaves " 10:30"
        // unread, so it is refused.
        if (in.fail() || in.peek() != EOF) continue;
        // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
        const std::string day = std::to_string(tm.tm_year + 1900) + "-" + two(tm.tm_mon + 1) + "-" + two(tm.tm_mday);
        // get_time checks each field by itself, so "February 30, 2024" gets this far and is
        // stopped only here, as "2024-02-30".
        if (db::parse_date(day)) return day + "T00:00:00";  // a real calendar day
    }
    return std::nullopt;
}

// Brings a requested count into 1..limit: with a limit of 20, 0 becomes 1 and 50 becomes 20.
int cap(int n, int limit) { return std::clamp(n, 1, limit); }

}  // namespace

// --- shared -------------------------------------------------------------------------------------

json SearchResult::to_dict() const {
    return {{"title", title},
            {"url", url},
            {"snippet", snippet},
            {"source", source},
            {"published_date", published_date ? json(*published_date) : json(nullptr)},
            {"thumbnail_url", thumbnail_url ? json(*thumbnail_url) : json(nullptr)},
            {"metadata", metadata}};
}

std::string SearchResult::to_context_string() const {
    std::string out = "**" + title + "**";
    if (!snippet.empty()) out += "\n" + snippet;
    return out + "\nSource: " + url;
}

std::string truncate_snippet(const std::string& text, std::size_t max_length) {
    if (text.empty()) return {};
    // Length is counted in UTF-8 characters, not bytes, so text with accents is not cut early.
    if (core::utf8_length(text) <= max_length) return text;
    std::string piece = core::utf8_truncate(text, max_length);
    // Searching bytes for a blank is sound in UTF-8, since an ASCII byte never occurs inside a
    // longer character. With a maximum of 12, "hello wide world" is first cut to "hello wide w",
    // then to "hello wide", and returned as "hello wide...". The dots come on top of the limit, so
    // a result can be up to three characters longer than it.
    if (auto blank = piece.rfind(' '); blank != std::string::npos) piece.erase(blank);
    return piece + "...";
}

std::optional<std::string> parse_iso_date(const std::string& text) {
    std::string t = text;
    // The search resumes at the same position after a replacement. It still ends, because "+00:00"
    // contains no "Z".
    for (std::size_t at = t.find('Z'); at != std::string::npos; at = t.find('Z', at)) t.replace(at, 1, "+00:00");
    // A bare date becomes midnight without an offset: "2024-01-05" gives "2024-01-05T00:00:00".
    if (db::parse_date(t)) return t + "T00:00:00";
    // Sixteen characters is the length of "2024-01-05T10:30". The size test must stay first, as it
    // guards the access to t[10].
    if (t.size() < 16 || (t[10] != 'T' && t[10] != ' ') || !db::parse_timestamp(t)) return std::nullopt;
    // A blank as separator is accepted but not passed on, so callers see one form with "T".
    t[10] = 'T';
    return t;
}

// Runs the client's own two-argument search through the virtual call. Every standard exception
// counts as a bad key here, including a rate limit or a failed connection; GoogleSearchClient
// overrides this to tell those apart.
bool BaseSearchClient::validate_key() {
    try {
        search("test", 1);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

core::http::Response BaseSearchClient::get(const std::string& path,
                                           const std::vector<std::pair<std::string, std::string>>& query,
                                           core::http::Headers headers, const std::string& failure_prefix) const {
    // The endpoint's client pointer is null by default. This turns an unset one into an ordinary
    // SearchError before it is dereferenced.
    if (!endpoint_.http) throw SearchError(failure_prefix + "no HTTP client");
    core::http::Request r;
    r.url = core::with_query(core::http::join_url(endpoint_.base_url, path), query);
    r.headers = std::move(headers);
    r.timeout = endpoint_.timeout;
    // The clients map 401, 403 and 429 to their own exceptions, so they need the answer itself for
    // error statuses too.
    r.accept_error_status = true;
    try {
        return endpoint_.http->send(r);
    } catch (const core::http::Error& e) {
        // Only HTTP client errors are translated. Anything else that send throws passes through
        // unchanged.
        throw SearchError(failure_prefix + e.what());
    }
}

// --- Brave --------------------------------------------------------------------------------------

namespace {

// Returns normally for 200 alone, so callers may parse the body straight after it. `other` is the
// message prefix for the remaining statuses, as in "Brave Search error: 500".
void brave_status(const core::http::Response& r, const char* other) {
    if (r.status == 401) throw SearchAuthError("Invalid Brave Search API key");
    if (r.status == 429) throw SearchRateLimitError("Brave Search rate limit exceeded");
    if (r.status != 200) throw SearchError(std::string(other) + std::to_string(r.status));
}

// Maps the members that web and news hits share. The date is left null for the caller, because the
// two answers keep it under different names.
SearchResult brave_hit(const json& item, const char* source) {
    SearchResult hit;
    hit.title = jr::text_or(item, "title");
    hit.url = jr::text_or(item, "url");
    hit.snippet = truncate_snippet(jr::text_or(item, "description"));
    hit.source = source;
    hit.thumbnail_url = opt_text(jr::object(item, "thumbnail"), "src");
    return hit;
}

}  // namespace

std::vector<SearchResult> BraveSearchClient::search(const std::string& query, int max_results,
                                                    const std::string& country, const std::string& search_lang,
                                                    const std::optional<std::string>& freshness) {
    std::vector<std::pair<std::string, std::string>> params = {{"q", query},
                                                               {"count", std::to_string(cap(max_results, 20))},
                                                               {"country", country},
                                                               {"search_lang", search_lang},
                                                               {"text_decorations", "false"}};
    // The freshness code goes out as given; GoogleSearchClient::search has to translate the same
    // codes.
    if (freshness) params.emplace_back("freshness", *freshness);
    auto r = get("/res/v1/web/search", params, {{"Accept", "application/json"}, {"X-Subscription-Token", api_key_}},
                 "Brave Search request failed: ");
    brave_status(r, "Brave Search error: ");
    const json body = parse_body(r);
    std::vector<SearchResult> out;
    for (const auto& item : jr::list(jr::object(body, "web"), "results")) {
        auto hit = brave_hit(item, "brave");
        hit.published_date = iso_member(item, "page_age");
        // `item` is const, and operator[] on a const json requires the key to exist, so the
        // contains test is needed. Without the member the metadata key is left out rather than set
        // to null.
        if (item.contains("language")) hit.metadata["language"] = item["language"];
        if (item.contains("family_friendly")) hit.metadata["family_friendly"] = item["family_friendly"];
        out.push_back(std::move(hit));
    }
    return out;
}

std::vector<SearchResult> BraveSearchClient::search_news(const std::string& query, int max_results) {
    auto r = get("/res/v1/news/search", {{"q", query}, {"count", std::to_string(cap(max_results, 20))}},
                 {{"Accept", "application/json"}, {"X-Subscription-Token", api_key_}}, "Brave Search request failed: ");
    brave_status(r, "Brave Search news error: ");
    const json body = parse_body(r);
    std::vector<SearchResult> out;
    for (const auto& item : jr::list(body, "results")) {
        auto hit = brave_hit(item, "brave_news");
        hit.published_date = iso_member(item, "age");
        // Unlike the optional metadata of a web hit, this key is present on every news hit, with
        // null when the host name is missing or no text.
        hit.metadata["source_name"] = jr::text(jr::object(item, "meta_url"), "hostname")
                                          ? json(jr::object(item, "meta_url")["hostname"])
                                          : json();
        out.push_back(std::move(hit));
    }
    return out;
}

// --- Google Custom Search -----------------------------------------------------------------------

std::vector<SearchResult> GoogleSearchClient::search(const std::string& query, int max_results,
                                                     const std::optional<std::string>& date_restrict,
                                                     const std::optional<std::string>& freshness) {
    std::vector<std::pair<std::string, std::string>> params = {
        {"key", api_key_}, {"cx", search_engine_id_}, {"q", query}, {"num", std::to_string(cap(max_results, 10))}};
    // An explicit date_restrict wins, and freshness is then ignored.
    if (date_restrict) {
        params.emplace_back("dateRestrict", *date_restrict);
    } else if (freshness) {
        static const std::map<std::string, std::string> restrict = {
            {"pd", "d1"}, {"pw", "w1"}, {"pm", "m1"}, {"py", "y1"}};
        // "pw" is sent as dateRestrict=w1. A code that is not in the table adds no restriction, so
        // the search runs over all dates instead of failing.
        if (auto it = restrict.find(*freshness); it != restrict.end()) params.emplace_back("dateRestrict", it->second);
    }
    auto r = get("/customsearch/v1", params, {}, "Google Search request failed: ");
    if (r.status == 401) throw SearchAuthError("Invalid Google API key");
    // A 403 can mean a used-up quota or a refused key, and only the message text tells them apart.
    // A message with "quota" or "limit" in any case becomes a rate-limit error, which validate_key
    // counts as an accepted key. Without a readable message the default "Access forbidden" matches
    // neither word and gives an auth error.
    if (r.status == 403) {
        const json body = lenient_body(r);
        const std::string message = jr::text_or(jr::object(body, "error"), "message", "Access forbidden");
        const std::string lower = core::to_lower_ascii(message);
        if (lower.find("quota") != std::string::npos || lower.find("limit") != std::string::npos)
            throw SearchRateLimitError("Google Custom Search: " + message);
        throw SearchAuthError("Google Custom Search: " + message);
    }
    if (r.status == 429) throw SearchRateLimitError("Google Custom Search quota exceeded");
    if (r.status != 200) throw SearchError("Google Search error: " + std::to_string(r.status));
    const json body = parse_body(r);
    std::vector<SearchResult> out;
    for (const auto& item : jr::list(body, "items")) {
        SearchResult hit;
        hit.title = jr::text_or(item, "title");
        hit.url = jr::text_or(item, "link");
        hit.snippet = jr::text_or(item, "snippet");
        // Line breaks become blanks, so the snippet stays on one line in to_context_string.
        std::replace(hit.snippet.begin(), hit.snippet.end(), '\n', ' ');
        hit.source = "google";
        hit.metadata["display_link"] = item.value("displayLink", json());
        hit.metadata["formatted_url"] = item.value("formattedUrl", json());
        const json& pagemap = jr::object(item, "pagemap");
        const json* tags = jr::member(pagemap, "metatags");
        // The meta tags may come as a list, of which the first entry is used, or as a single
        // object. Missing or empty ones become an empty object, so the lookup below needs no
        // special case. `meta` is a copy because some branches produce temporaries.
        const json meta = !tags              ? json::object()
                          : tags->is_array() ? (tags->empty() ? json::object() : (*tags)[0])
                                             : *tags;
        // Names are in order of preference. The first non-empty value decides, even when it does
        // not parse; the date then stays null and later names are not tried.
        for (const char* key : {"article:published_time", "og:updated_time", "date", "pubdate"}) {
            auto value = opt_text(meta, key);
            if (!value || value->empty()) continue;
            // A capital "T" marks a time stamp such as "2024-01-05T10:30:00Z". None of the plain
            // forms contains one, so "January 5, 2024" goes to parse_plain_date.
            hit.published_date =
                value->find('T') != std::string::npos ? parse_iso_date(*value) : parse_plain_date(*value);
            break;
        }
        // The larger page image is a fallback for a missing cse_thumbnail member only. When that
        // member is present but empty, the hit has no thumbnail.
        if (pagemap.contains("cse_thumbnail")) {
            const json& thumbs = pagemap["cse_thumbnail"];
            if (thumbs.is_array() && !thumbs.empty()) hit.thumbnail_url = opt_text(thumbs[0], "src");
        } else {
            const json& images = jr::list(pagemap, "cse_image");
            if (!images.empty()) hit.thumbnail_url = opt_text(images[0], "src");
        }
        out.push_back(std::move(hit));
    }
    return out;
}

std::vector<SearchResult> GoogleSearchClient::search_news(const std::string& query, int max_results) {
    // "Ada Lovelace" is searched as "Ada Lovelace news", limited to w1. The hits keep the source
    // "google", so the is_news flag is what sets them apart from plain web hits.
    auto hits = search(query + " news", max_results, std::string("w1"), std::nullopt);
    for (auto& hit : hits) hit.metadata["is_news"] = true;
    return hits;
}

// Handlers are tried in order, so the two specific ones must stay ahead of std::exception. Only
// failures that say nothing about the key, such as a lost connection or a 500, are logged.
bool GoogleSearchClient::validate_key() {
    try {
        search("test", 1);
        return true;
    } catch (const SearchRateLimitError&) {
        return true;
    } catch (const SearchAuthError&) {
        return false;
    } catch (const std::exception& e) {
        log()->warn("Google Search validation error: {}", e.what());
        return false;
    }
}

// --- YouTube ------------------------------------------------------------------------------------

namespace {

void youtube_status(const core::http::Response& r) {
    if (r.status == 401) throw SearchAuthError("Invalid YouTube API key");
    if (r.status == 403) {
        // Searches the whole body as text, so the reason is found at whatever depth it is nested.
        // The match is case-sensitive. A body that is no JSON counts as access denied.
        if (lenient_body(r).dump().find("quotaExceeded") != std::string::npos)
            throw SearchRateLimitError("YouTube API quota exceeded");
        throw SearchAuthError("YouTube API access denied");
    }
    if (r.status != 200) throw SearchError("YouTube API error: " + std::to_string(r.status));
}

// In search answers "id" is an object holding a video, channel or playlist id; in the video
// listing it is the plain id, which plain_video_id selects. Null is returned only for the object
// form, when none of the three ids is present.
std::optional<SearchResult> youtube_hit(const json& item, bool plain_video_id = false) {
    std::string id, url;
    if (plain_video_id) {
        id = jr::text_or(item, "id");
        url = std::string(YOUTUBE_SITE) + "/watch?v=" + id;
    } else {
        const json& ids = jr::object(item, "id");
        if (auto v = opt_text(ids, "videoId")) {
            id = *v;
            url = std::string(YOUTUBE_SITE) + "/watch?v=" + id;
        } else if (auto c = opt_text(ids, "channelId")) {
            id = *c;
            url = std::string(YOUTUBE_SITE) + "/channel/" + id;
        } else if (auto p = opt_text(ids, "playlistId")) {
            id = *p;
            url = std::string(YOUTUBE_SITE) + "/playlist?list=" + id;
        } else {
            return std::nullopt;
        }
    }
    const json& snippet = jr::object(item, "snippet");
    SearchResult hit;
    hit.title = jr::text_or(snippet, "title");
    hit.url = url;
    hit.snippet = truncate_snippet(jr::text_or(snippet, "description"));
    hit.source = "youtube";
    hit.published_date = iso_member(snippet, "publishedAt");
    const json& thumbs = jr::object(snippet, "thumbnails");
    // Sizes run from largest to smallest, and the first one with an address is taken.
    for (const char* size : {"high", "medium", "default"}) {
        if (auto u = opt_text(jr::object(thumbs, size), "url")) {
            hit.thumbnail_url = u;
            break;
        }
    }
    // For a channel or playlist hit this key holds that channel's or playlist's id, the same one
    // used in the link.
    hit.metadata["video_id"] = id;
    hit.metadata["channel_title"] = snippet.value("channelTitle", json());
    hit.metadata["channel_id"] = snippet.value("channelId", json());
    return hit;
}

std::vector<SearchResult> youtube_hits(const json& body) {
    std::vector<SearchResult> out;
    // Items without a usable id are dropped, so the list can be shorter than the answer.
    for (const auto& item : jr::list(body, "items"))
        if (auto hit = youtube_hit(item)) out.push_back(std::move(*hit));
    return out;
}

}  // namespace

std::vector<SearchResult> YouTubeSearchClient::search(const std::string& query, int max_results,
                                                      const std::string& video_type, const std::string& order,
                                                      const std::optional<std::string>& published_after) {
    std::vector<std::pair<std::string, std::string>> params = {
        {"part", "snippet"},  {"q", query},
        {"type", video_type}, {"maxResults", std::to_string(cap(max_results, 50))},
        {"order", order},     {"key", api_key_}};
    // "2024-01-05T00:00:00" is sent as "2024-01-05T00:00:00Z". A value that already carries an
    // offset would end up with two.
    if (published_after) params.emplace_back("publishedAfter", *published_after + "Z");
    auto r = get("/youtube/v3/search", params, {}, "YouTube API request failed: ");
    youtube_status(r);
    return youtube_hits(parse_body(r));
}

std::optional<SearchResult> YouTubeSearchClient::get_video_details(const std::string& video_id) {
    try {
        auto r = get("/youtube/v3/videos",
                     {{"part", "snippet,statistics,contentDetails"}, {"id", video_id}, {"key", api_key_}}, {},
                     "YouTube API request failed: ");
        // Statuses are not mapped to exceptions here: a refused key, a spent quota and an unknown
        // video all look the same to the caller.
        if (r.status != 200) return std::nullopt;
        const json body = parse_body(r);
        const json& items = jr::list(body, "items");
        if (items.empty()) return std::nullopt;
        auto hit = youtube_hit(items[0], /*plain_video_id=*/true);
        if (!hit) return std::nullopt;
        const json& stats = jr::object(items[0], "statistics");
        // Counts given as text, such as "1234", are converted; otherwise the member is read as an
        // integer, with 0 when it is missing. Text that is no number makes stoll throw, and the
        // outer handler then drops the whole result, not just that count.
        auto count = [&](const char* key) -> long long {
            auto t = opt_text(stats, key);
            if (t) return std::stoll(*t);
            return jr::integer_or(stats, key, 0);
        };
        hit->metadata["view_count"] = count("viewCount");
        hit->metadata["like_count"] = count("likeCount");
        hit->metadata["comment_count"] = count("commentCount");
        // Passed on in the form the service gives, or null; it is not converted to minutes as the
        // podcast durations are.
        hit->metadata["duration"] = jr::object(items[0], "contentDetails").value("duration", json());
        return hit;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<SearchResult> YouTubeSearchClient::search_channel_videos(const std::string& channel_id, int max_results,
                                                                     const std::string& order) {
    // An empty list can mean a channel without videos as well as a failed request, because each
    // failure is swallowed here.
    try {
        auto r = get("/youtube/v3/search",
                     {{"part", "snippet"},
                      {"channelId", channel_id},
                      {"type", "video"},
                      {"maxResults", std::to_string(cap(max_results, 50))},
                      {"order", order},
                      {"key", api_key_}},
                     {}, "YouTube API request failed: ");
        if (r.status != 200) return {};
        return youtube_hits(parse_body(r));
    } catch (const std::exception&) {
        return {};
    }
}

// --- Listen Notes -------------------------------------------------------------------------------

namespace {

json duration_minutes(const json& item) {
    // Integer division rounds down: 3599 seconds give 59 minutes and 45 seconds give 0. A missing
    // or zero length gives null, so 0 means under a minute and not unknown.
    const auto seconds = jr::integer_or(item, "audio_length_sec", 0);
    return seconds > 0 ? json(seconds / 60) : json(nullptr);
}

// The caller names the title and description members because they differ by answer:
// "title_original" in search results, "title" for a single episode or a podcast's episode list.
// Podcast title and id are added by the caller, since each answer keeps them in another place.
SearchResult episode_hit(const json& item, const char* title_key, const char* description_key) {
    SearchResult hit;
    hit.title = jr::text_or(item, title_key);
    hit.url = jr::text_or(item, "listennotes_url");
    hit.snippet = truncate_snippet(jr::text_or(item, description_key));
    hit.published_date = from_epoch_ms(item, "pub_date_ms");
    hit.thumbnail_url = opt_text(item, "thumbnail");
    hit.source = "listen_notes";
    hit.metadata["episode_id"] = item.value("id", json());
    hit.metadata["audio_url"] = item.value("audio", json());
    hit.metadata["duration_minutes"] = duration_minutes(item);
    // A missing flag counts as false, while the other absent members become null.
    hit.metadata["explicit"] = item.value("explicit_content", json(false));
    return hit;
}

}  // namespace

std::vector<SearchResult> ListenNotesClient::search(const std::string& query, int max_results,
                                                    const std::string& search_type, const std::string& sort_by,
                                                    std::optional<long long> published_after_ms) {
    // No count is sent with the request, so the limit is applied while reading the answer. A
    // max_results of 0 still yields up to one hit.
    const int limit = cap(max_results, 10);
    // Only the exact value "date" sorts by date; every other one, "relevance" included, sends "0".
    std::vector<std::pair<std::string, std::string>> params = {
        {"q", query},    {"type", search_type}, {"sort_by_date", sort_by == "date" ? "1" : "0"},
        {"offset", "0"}, {"len_min", "0"},      {"len_max", "0"}};
    if (published_after_ms) params.emplace_back("published_after", std::to_string(*published_after_ms));
    auto r = get("/api/v2/search", params, {{"X-ListenAPI-Key", api_key_}}, "Listen Notes API request failed: ");
    if (r.status == 401) throw SearchAuthError("Invalid Listen Notes API key");
    if (r.status == 429) throw SearchRateLimitError("Listen Notes API rate limit exceeded");
    if (r.status != 200) throw SearchError("Listen Notes API error: " + std::to_string(r.status));
    const json body = parse_body(r);
    std::vector<SearchResult> out;
    for (const auto& item : jr::list(body, "results")) {
        if (static_cast<int>(out.size()) >= limit) break;
        // Any type other than "episode" is read as a podcast, whose hits carry publisher, episode
        // total and genres instead of audio and duration.
        if (search_type == "episode") {
            auto hit = episode_hit(item, "title_original", "description_original");
            hit.metadata["podcast_title"] = jr::text_or(jr::object(item, "podcast"), "title_original");
            hit.metadata["podcast_id"] = jr::object(item, "podcast").value("id", json());
            out.push_back(std::move(hit));
        } else {
            SearchResult hit;
            hit.title = jr::text_or(item, "title_original");
            hit.url = jr::text_or(item, "listennotes_url");
            hit.snippet = truncate_snippet(jr::text_or(item, "description_original"));
            // A podcast has no single publication date, so the date of its latest one stands in.
            hit.published_date = from_epoch_ms(item, "latest_pub_date_ms");
            hit.thumbnail_url = opt_text(item, "thumbnail");
            hit.source = "listen_notes";
            hit.metadata["podcast_id"] = item.value("id", json());
            hit.metadata["publisher"] = item.value("publisher_original", json());
            hit.metadata["total_episodes"] = item.value("total_episodes", json());
            hit.metadata["explicit"] = item.value("explicit_content", json(false));
            // Only entries with a non-empty name are kept. The key is set even when none is left,
            // so readers find an array in every podcast hit.
            json genres = json::array();
            for (const auto& g : jr::list(item, "genre_ids"))
                if (auto name = opt_text(g, "name"); name && !name->empty()) genres.push_back(*name);
            hit.metadata["genres"] = genres;
            out.push_back(std::move(hit));
        }
    }
    return out;
}

std::optional<SearchResult> ListenNotesClient::get_episode_details(const std::string& episode_id) {
    try {
        // The id becomes part of the path, so it is encoded; a "/" or "?" in it would otherwise
        // address something else.
        auto r = get("/api/v2/episodes/" + core::url_encode(episode_id), {}, {{"X-ListenAPI-Key", api_key_}},
                     "Listen Notes API request failed: ");
        if (r.status != 200) return std::nullopt;
        const json item = parse_body(r);
        auto hit = episode_hit(item, "title", "description");
        hit.metadata["podcast_title"] = jr::text_or(jr::object(item, "podcast"), "title");
        hit.metadata["podcast_id"] = jr::object(item, "podcast").value("id", json());
        hit.metadata["transcript"] = item.value("transcript", json());
        return hit;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<SearchResult> ListenNotesClient::get_podcast_episodes(const std::string& podcast_id, int max_results,
                                                                  const std::string& sort) {
    try {
        auto r = get("/api/v2/podcasts/" + core::url_encode(podcast_id), {{"sort", sort}},
                     {{"X-ListenAPI-Key", api_key_}}, "Listen Notes API request failed: ");
        if (r.status != 200) return {};
        const json body = parse_body(r);
        std::vector<SearchResult> out;
        for (const auto& item : jr::list(body, "episodes")) {
            // Unlike in search, max_results is not clamped: 0 or a negative number gives an empty
            // list, and there is no upper limit beyond what the answer holds.
            if (static_cast<int>(out.size()) >= max_results) break;
            auto hit = episode_hit(item, "title", "description");
            // episode_hit sets this flag on every hit, so it has to be removed afterwards; hits of
            // this list do not report it.
            hit.metadata.erase("explicit");
            // Podcast data stands once at the top of this answer and not in each episode, so the
            // title is read from the body and the id is the one asked for.
            hit.metadata["podcast_title"] = body.value("title", json());
            hit.metadata["podcast_id"] = podcast_id;
            out.push_back(std::move(hit));
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace qv::services::ai
