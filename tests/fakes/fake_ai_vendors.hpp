#pragma once
// Stand-ins for the three model vendors on the fake-service kit, each
// answering the calls the providers make in the vendor's own shapes:
//
//   Anthropic  POST /v1/messages (also streamed), errors {"type": "error", "error": {type, message}}
//   OpenAI     POST /v1/chat/completions (also streamed), GET /v1/models, errors {"error": {message, type, code}}
//   Gemini     POST /v1beta/models/{model}:generateContent, :streamGenerateContent, :countTokens,
//              GET /v1beta/models, errors {"error": {code, message, status}}
//
// A test scripts the replies of the chat endpoint (text, tool calls, usage,
// finish reason), the keys the vendor accepts, failures (a status with the
// vendor's error body, a body that is no JSON) and delays; every request is
// recorded with method, path, headers and JSON body.
//
//   FakeAIVendors ai;                       // all three
//   ctx.set([&](core::QuorvellaConfig& c) { ai.configure(c); });
//   ai.anthropic.accept_keys({"sk-ant-good-key-1234"});   // others: 401
//   ai.anthropic.reply({.text = "Checking.", .tool_calls = {{"tu_1", "search_web", {{"query", "acme"}}}}});
//   ai.anthropic.then_reply({.text = "Done."});          // the next call's answer (the last repeats)
//   ai.openai.fail(429, "Rate limit reached");           // every chat call until scripted again
//   ai.gemini.delay(std::chrono::seconds(5));
//   ... run the code ...
//   EXPECT_EQ(ai.anthropic.chat_bodies().back()["max_tokens"], 4096);
//   EXPECT_EQ(ai.anthropic.requests().back().header("x-api-key"), "sk-ant-good-key-1234");
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "fakes/fake_service.hpp"

namespace qv::testing {

struct ScriptedToolCall {
    std::string id;  // Gemini sends none
    std::string name;
    nlohmann::json args = nlohmann::json::object();
};

// One answer of the chat endpoint, written the same way for every vendor.
struct ScriptedReply {
    std::string text = {};
    std::vector<ScriptedToolCall> tool_calls = {};
    long long tokens_in = 12;
    long long tokens_out = 7;
    // The vendor's stop reason; by default "tool_use"/"end_turn" (Anthropic),
    // "tool_calls"/"stop" (OpenAI), "STOP" (Gemini).
    std::optional<std::string> finish_reason = std::nullopt;
    // The model the answer names (Anthropic, OpenAI); by default the one asked for.
    std::optional<std::string> model = std::nullopt;
    bool usage = true;  // false: the answer carries no usage
};

class FakeAIVendor {
public:
    enum class Vendor { anthropic, openai, gemini };

    explicit FakeAIVendor(Vendor vendor);
    FakeAIVendor(const FakeAIVendor&) = delete;
    FakeAIVendor& operator=(const FakeAIVendor&) = delete;

    Vendor vendor() const { return vendor_; }
    std::string base_url() const { return fake_.base_url(); }

    // The chat endpoint answers `reply` from now on (the script starts over).
    void reply(ScriptedReply reply);
    // Adds an answer after the scripted ones; the last one repeats.
    void then_reply(ScriptedReply reply);
    // The chat endpoint answers `status` with the vendor's error body (its
    // message `message`), until scripted again.
    void fail(int status, const std::string& message = "");
    // The chat endpoint answers this exactly (a body that is no JSON, …), until scripted again.
    void raw(FakeAnswer answer);
    // Every answer of this vendor waits this long first.
    void delay(std::chrono::milliseconds wait);

    // Only these keys are accepted on every endpoint (others answer the
    // vendor's refusal, 401 — Gemini: 400 "API key not valid"); empty: all.
    void accept_keys(std::set<std::string> keys);

    // Every request so far, and those of the chat endpoint with their JSON bodies.
    std::vector<RecordedRequest> requests() const { return fake_.requests(); }
    std::vector<RecordedRequest> chat_requests() const;
    std::vector<nlohmann::json> chat_bodies() const;
    // The API key the last request carried in the vendor's header.
    std::string last_key() const;
    FakeService& service() { return fake_; }

    // The vendor's answer for a reply (for tests that check the reading of it).
    nlohmann::json answer_body(const ScriptedReply& reply, const std::string& model) const;
    // The vendor's error body.
    nlohmann::json error_body(int status, const std::string& message) const;

private:
    enum class Step { reply, fail, raw };
    struct Scripted {
        Step step = Step::reply;
        ScriptedReply reply;
        int status = 200;
        std::string message;
        FakeAnswer answer;
    };

    FakeAnswer chat(const RecordedRequest& r, bool stream);
    FakeAnswer stream_body(const ScriptedReply& reply, const std::string& model) const;
    std::optional<FakeAnswer> refused(const RecordedRequest& r) const;
    std::string key_of(const RecordedRequest& r) const;
    FakeAnswer delayed(FakeAnswer a) const;
    std::string chat_pattern() const;

    Vendor vendor_;
    FakeService fake_;
    mutable std::mutex mu_;
    std::vector<Scripted> script_;
    std::size_t served_ = 0;
    std::set<std::string> keys_;
    std::chrono::milliseconds delay_{0};
};

// The three vendors, each on its own port.
struct FakeAIVendors {
    FakeAIVendor anthropic{FakeAIVendor::Vendor::anthropic};
    FakeAIVendor openai{FakeAIVendor::Vendor::openai};
    FakeAIVendor gemini{FakeAIVendor::Vendor::gemini};

    // Points a configuration's vendor addresses here.
    void configure(core::QuorvellaConfig& config) const;
};

// Stand-ins for the four search services, each on its own port, answering in
// the service's own shapes:
//
//   Brave        GET /res/v1/web/search {"web": {"results": […]}}, GET /res/v1/news/search {"results": […]}
//   Google API   GET /customsearch/v1 {"items": […]}, GET /youtube/v3/search {"items": […]}
//   Listen Notes GET /api/v2/search {"results": […]}
//
// Each route answers an empty result list until scripted; hits are given in
// the service's item shape (helpers below), failures as a status with the
// service's error body, delays per answer. Requests are recorded.
//
//   FakeSearchServices search;
//   ctx.set([&](core::QuorvellaConfig& c) { search.configure(c); });
//   search.brave_web({FakeSearchServices::brave_item("Acme", "https://acme.example", "Makers of things")});
//   search.google_fail(429);
//   EXPECT_EQ(search.brave.requests().back().header("X-Subscription-Token"), "brave-key");
struct FakeSearchServices {
    FakeService brave;
    FakeService google;  // Custom Search and YouTube share Google's API host
    FakeService listen_notes;

    FakeSearchServices();
    // Points a configuration's search addresses here.
    void configure(core::QuorvellaConfig& config) const;

    void brave_web(std::vector<nlohmann::json> items, std::chrono::milliseconds delay = {});
    void brave_news(std::vector<nlohmann::json> items);
    void google_custom(std::vector<nlohmann::json> items, std::chrono::milliseconds delay = {});
    void youtube(std::vector<nlohmann::json> items, std::chrono::milliseconds delay = {});
    void listen_notes_episodes(std::vector<nlohmann::json> items, std::chrono::milliseconds delay = {});

    // The service answers `status` with its error body (message `message`) until scripted again.
    void brave_fail(int status);
    void google_fail(int status, const std::string& message = "");
    void youtube_fail(int status, const std::string& reason = "");
    void listen_notes_fail(int status);

    static nlohmann::json brave_item(const std::string& title, const std::string& url, const std::string& description);
    static nlohmann::json google_item(const std::string& title, const std::string& link, const std::string& snippet);
    static nlohmann::json youtube_item(const std::string& video_id, const std::string& title,
                                       const std::string& description, const std::string& channel = "Channel");
    static nlohmann::json episode_item(const std::string& title, const std::string& url, const std::string& description,
                                       const std::string& podcast = "Podcast");
};

}  // namespace qv::testing
