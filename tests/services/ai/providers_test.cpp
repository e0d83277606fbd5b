// The three providers against local fakes of their vendors: what is sent
// (path, key header, body), how answers, tool calls, streams and token
// counts are read, and how every kind of failure is reported.
#include <gtest/gtest.h>

#include "support/provider_errors.hpp"

#include <functional>

#include "core/logging.hpp"
#include "fakes/fake_ai_vendors.hpp"
#include "services/ai/anthropic.hpp"
#include "services/ai/gemini.hpp"
#include "services/ai/openai.hpp"

namespace qv::services::ai {
namespace {

using qv::testing::provider_error_of;

using nlohmann::json;
using qv::testing::FakeAIVendor;
using qv::testing::FakeAnswer;
using qv::testing::FakeService;
using qv::testing::ScriptedReply;
using qv::testing::ScriptedToolCall;
using Vendor = FakeAIVendor::Vendor;
using std::chrono::milliseconds;

const std::string kKey = "sk-test-key-0123456789";

core::http::Client& http() {
    static core::http::Client client;
    return client;
}

VendorEndpoint endpoint(const std::string& base_url) {
    VendorEndpoint e;
    e.http = &http();
    e.base_url = base_url;
    e.connect_timeout = milliseconds(2000);
    e.chat_timeout = milliseconds(3000);
    e.check_timeout = milliseconds(3000);
    return e;
}

std::unique_ptr<BaseProvider> make(Vendor vendor, VendorEndpoint e, const std::string& key = kKey) {
    switch (vendor) {
    case Vendor::anthropic: return std::make_unique<AnthropicProvider>(key, std::move(e));
    case Vendor::openai: return std::make_unique<OpenAIProvider>(key, std::move(e));
    default: return std::make_unique<GoogleProvider>(key, std::move(e));
    }
}

int closed_port() {
    auto fake = std::make_unique<FakeService>();
    const int port = fake->port();
    fake.reset();
    return port;
}

const Messages kHello = {ChatMessage{"system", "Be brief."}, ChatMessage{"user", "Hello"}};

// ---------------------------------------------------------------- requests

TEST(AnthropicProviderCalls, SendsTheMessageRequestWithItsKeyAndReadsTheAnswer) {
    FakeAIVendor fake(Vendor::anthropic);
    fake.reply({.text = "Looking it up.",
                .tool_calls = {{"tu_1", "search_web", {{"query", "Acme"}}}, {"tu_2", "get_person", {{"id", "7"}}}},
                .tokens_in = 31,
                .tokens_out = 9,
                .model = "claude-3-5-haiku-20241022"});
    AnthropicProvider provider(kKey, endpoint(fake.base_url()));
    ChatOptions options;
    options.model = "claude-3.5-haiku";
    options.tools =
        json::array({{{"name", "search_web"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}}});
    core::LogCapture log;
    auto r = provider.chat(kHello, options);

    ASSERT_EQ(fake.chat_requests().size(), 1u);
    const auto request = fake.chat_requests().front();
    EXPECT_EQ(request.header("x-api-key"), kKey);
    EXPECT_EQ(request.header("anthropic-version"), anthropic::API_VERSION);
    EXPECT_EQ(request.header("content-type"), "application/json");
    const auto body = request.json();
    EXPECT_EQ(body["model"], "claude-3-5-haiku-latest");  // the alias resolved
    EXPECT_EQ(body["system"], "Be brief.");
    EXPECT_EQ(body["messages"], json::parse(R"([{"role": "user", "content": "Hello"}])"));
    EXPECT_EQ(body["max_tokens"], 4096);
    EXPECT_EQ(body["tools"], options.tools);

    EXPECT_EQ(r.content, "Looking it up.");
    EXPECT_EQ(r.model, "claude-3-5-haiku-20241022");  // as the vendor reports it
    EXPECT_EQ(r.tokens_in, 31);
    EXPECT_EQ(r.tokens_out, 9);
    EXPECT_EQ(r.finish_reason, "tool_use");
    ASSERT_TRUE(r.tool_calls);
    EXPECT_EQ(*r.tool_calls, json::parse(R"([
        {"id": "tu_1", "type": "tool_use", "name": "search_web", "input": {"query": "Acme"}},
        {"id": "tu_2", "type": "tool_use", "name": "get_person", "input": {"id": "7"}}])"));

    for (const char* line :
         {"Anthropic chat: model=claude-3-5-haiku-latest, tools=1, messages=1", "Calling Anthropic API...",
          "Anthropic response: stop_reason=tool_use, content_blocks=3", "Tool use block: name=search_web, id=tu_1",
          "Tool use block: name=get_person, id=tu_2", "Extracted: content_len=14, tool_calls=2"}) {
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    }
    EXPECT_FALSE(log.contains(kKey));
}

TEST(OpenAIProviderCalls, SendsTheCompletionRequestWithABearerKeyAndReadsToolCalls) {
    FakeAIVendor fake(Vendor::openai);
    fake.reply({.tool_calls = {{"call_1", "search_web", {{"query", "Acme"}}}}, .tokens_in = 40, .tokens_out = 3});
    OpenAIProvider provider(kKey, endpoint(fake.base_url()));
    ChatOptions options;
    options.max_tokens = 256;
    options.tools = json::array({{{"type", "function"}, {"function", {{"name", "search_web"}}}}});
    core::LogCapture log;
    auto r = provider.chat(kHello, options);

    const auto request = fake.chat_requests().at(0);
    EXPECT_EQ(request.header("Authorization"), "Bearer " + kKey);
    const auto body = request.json();
    EXPECT_EQ(body["model"], "gpt-4o");
    EXPECT_EQ(body["messages"][0], json::parse(R"({"role": "system", "content": "Be brief."})"));
    EXPECT_EQ(body["max_tokens"], 256);
    EXPECT_EQ(body["tool_choice"], "auto");

    EXPECT_EQ(r.content, "");  // the vendor sent null text
    EXPECT_EQ(r.model, "gpt-4o");
    EXPECT_EQ(r.finish_reason, "tool_calls");
    EXPECT_EQ(r.total_tokens(), 43);
    ASSERT_TRUE(r.tool_calls);
    EXPECT_EQ((*r.tool_calls)[0]["function"]["arguments"], "{\"query\":\"Acme\"}");  // unparsed text
    EXPECT_TRUE(log.contains("OpenAI request - model: gpt-4o, tools count: 1")) << log.text();
    EXPECT_TRUE(log.contains("OpenAI tools being sent: ['search_web']"));
    EXPECT_TRUE(log.contains("OpenAI response - finish_reason: tool_calls, has_tool_calls: true"));
}

TEST(GoogleProviderCalls, SendsTheKeyInAHeaderAndTheSettingsInTheGenerationConfig) {
    FakeAIVendor fake(Vendor::gemini);
    fake.reply({.tool_calls = {{"", "search_web", {{"query", "Acme"}}}}, .tokens_in = 50, .tokens_out = 4});
    GoogleProvider provider(kKey, endpoint(fake.base_url()));
    ChatOptions options;
    options.model = "gemini-3-pro-preview";
    options.temperature = 0.2;
    options.tools = json::array({{{"name", "search_web"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}});
    auto r = provider.chat(
        {ChatMessage{"system", "S"}, ChatMessage{"user", "U"}, ChatMessage{"assistant", "A"}, ChatMessage{"tool", "T"}},
        options);

    const auto request = fake.chat_requests().at(0);
    EXPECT_EQ(request.path, "/v1beta/models/gemini-3-pro-preview:generateContent");
    EXPECT_EQ(request.header("x-goog-api-key"), kKey);
    EXPECT_EQ(request.query.find(kKey), std::string::npos);  // never in the address
    const auto body = request.json();
    EXPECT_EQ(body["generationConfig"],
              json::parse(R"({"temperature": 1.0, "thinkingConfig": {"thinkingLevel": "high"}})"));
    EXPECT_EQ(body["systemInstruction"], json::parse(R"({"parts": [{"text": "S"}]})"));
    std::vector<std::string> roles;
    for (const auto& c : body["contents"]) roles.push_back(c["role"]);
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "model", "user"}));
    EXPECT_EQ(body["toolConfig"]["functionCallingConfig"]["mode"], "AUTO");

    EXPECT_EQ(r.content, "");
    EXPECT_EQ(r.model, "gemini-3-pro-preview");  // the model asked for
    EXPECT_EQ(r.finish_reason, "stop");
    EXPECT_EQ(r.tokens_in, 50);
    EXPECT_EQ(*r.tool_calls, json::parse(R"([{"name": "search_web", "args": {"query": "Acme"}}])"));
}

// ---------------------------------------------------------------- failures

TEST(ProviderFailures, EachVendorReportsEachFailureInItsOwnTerms) {
    struct Case {
        Vendor vendor;
        std::function<void(FakeAIVendor&)> script;
        std::string raised;
    };
    const auto status = [](int code, std::string message = "") {
        return [=](FakeAIVendor& f) { f.fail(code, message); };
    };
    const auto raw = [](FakeAnswer a) { return [=](FakeAIVendor& f) { f.raw(a); }; };
    const Case cases[] = {
        {Vendor::anthropic, status(401), "auth [anthropic] Invalid API key: Error code: 401 - invalid x-api-key"},
        {Vendor::anthropic, status(429),
         "rate [anthropic] Rate limit exceeded: Error code: 429 - Rate limit reached for requests"},
        {Vendor::anthropic, status(403),
         "error [anthropic] API error: Error code: 403 - Your API key does not have permission to use the specified "
         "resource."},
        {Vendor::anthropic, status(500), "error [anthropic] API error: Error code: 500 - Internal server error"},
        {Vendor::anthropic, raw(FakeService::text("<html>upstream down</html>", 200)),
         "error [anthropic] API error: The answer is not a JSON object."},
        {Vendor::anthropic, raw(FakeService::text("Bad gateway", 502)),
         "error [anthropic] API error: Error code: 502 - Bad gateway"},
        {Vendor::openai, status(401, "Incorrect API key provided"),
         "auth [openai] Invalid API key: Error code: 401 - Incorrect API key provided"},
        {Vendor::openai, status(429),
         "rate [openai] Rate limit exceeded: Error code: 429 - Rate limit reached for requests"},
        {Vendor::openai, status(500), "error [openai] API error: Error code: 500 - Internal server error"},
        {Vendor::openai, raw(FakeService::text("[1, 2]")),
         "error [openai] API error: The answer is not a JSON object."},
        {Vendor::gemini, status(400, "API key not valid. Please pass a valid API key."),
         "auth [google] Invalid API key or configuration: 400 INVALID_ARGUMENT. API key not valid. Please pass a valid "
         "API key."},
        {Vendor::gemini, status(429, "Resource has been exhausted (e.g. check quota)."),
         "rate [google] Rate limit exceeded: 429 RESOURCE_EXHAUSTED. Resource has been exhausted (e.g. check quota)."},
        {Vendor::gemini, status(403, "Permission denied."),
         "error [google] Unexpected error: 403 PERMISSION_DENIED. Permission denied."},
        {Vendor::gemini, raw(FakeService::text("not json")),
         "error [google] Unexpected error: The answer is not a JSON object."},
    };
    for (const auto& c : cases) {
        FakeAIVendor fake(c.vendor);
        c.script(fake);
        auto provider = make(c.vendor, endpoint(fake.base_url()));
        EXPECT_EQ(provider_error_of([&] { provider->chat(kHello); }), c.raised);
    }
}

TEST(ProviderFailures, TimeOutsUnreachableVendorsAndBadAddresses) {
    struct Case {
        Vendor vendor;
        std::string timed_out, unreachable, bad_address;
    };
    const Case cases[] = {
        {Vendor::anthropic, "error [anthropic] API error: Request timed out.",
         "error [anthropic] API error: Connection error.",
         "error [anthropic] Unexpected error: The vendor's base address is not an http(s) address"},
        {Vendor::openai, "error [openai] API error: Request timed out.", "error [openai] API error: Connection error.",
         "error [openai] Unexpected error: The vendor's base address is not an http(s) address"},
        {Vendor::gemini, "error [google] Unexpected error: Request timed out.",
         "error [google] Unexpected error: Connection error.",
         "error [google] Unexpected error: The vendor's base address is not an http(s) address"},
    };
    for (const auto& c : cases) {
        FakeAIVendor fake(c.vendor);
        fake.delay(milliseconds(5000));
        auto e = endpoint(fake.base_url());
        e.chat_timeout = milliseconds(200);
        EXPECT_EQ(provider_error_of([&] { make(c.vendor, e)->chat(kHello); }), c.timed_out);
        EXPECT_EQ(provider_error_of([&] {
                      make(c.vendor, endpoint("http://127.0.0.1:" + std::to_string(closed_port())))->chat(kHello);
                  }),
                  c.unreachable);
        EXPECT_EQ(provider_error_of([&] { make(c.vendor, endpoint("file:///etc"))->chat(kHello); }), c.bad_address);
    }
}

TEST(ProviderFailures, AKeyEchoedByTheVendorNeverReachesTheErrorOrTheLog) {
    const std::string key = "sk-ant-api03-very-secret-WXYZ";
    for (auto vendor : {Vendor::anthropic, Vendor::openai, Vendor::gemini}) {
        FakeAIVendor fake(vendor);
        fake.fail(vendor == Vendor::gemini ? 400 : 401, "Incorrect API key provided: " + key);
        core::LogCapture log;
        const auto raised = provider_error_of([&] { make(vendor, endpoint(fake.base_url()), key)->chat(kHello); });
        EXPECT_EQ(raised.find(key), std::string::npos) << raised;
        EXPECT_NE(raised.find("sk-ant-...WXYZ"), std::string::npos) << raised;
        fake.accept_keys({"somebody-else"});
        EXPECT_FALSE(make(vendor, endpoint(fake.base_url()), key)->validate_key());
        EXPECT_FALSE(log.contains(key)) << log.text();
    }
}

// ---------------------------------------------------------------- key tests and token counts

TEST(ProviderKeyTests, TrueForAnAcceptedKeyFalseOtherwiseNeverThrowing) {
    for (auto vendor : {Vendor::anthropic, Vendor::openai, Vendor::gemini}) {
        FakeAIVendor fake(vendor);
        fake.accept_keys({"good-key-123456789"});
        EXPECT_TRUE(make(vendor, endpoint(fake.base_url()), "good-key-123456789")->validate_key());
        core::LogCapture log;
        EXPECT_FALSE(make(vendor, endpoint(fake.base_url()), "bad-key-123456789")->validate_key());
        if (vendor == Vendor::anthropic) {
            EXPECT_TRUE(log.contains(
                "Anthropic API key validation failed: ProviderAuthError: Error code: 401 - invalid x-api-key"))
                << log.text();
        }
        EXPECT_FALSE(make(vendor, endpoint("http://127.0.0.1:" + std::to_string(closed_port())))->validate_key());
    }
    // What each key test asks for.
    FakeAIVendor anthropic(Vendor::anthropic);
    AnthropicProvider(kKey, endpoint(anthropic.base_url())).validate_key();
    EXPECT_EQ(anthropic.chat_bodies().at(0), json::parse(R"({"model": "claude-3-haiku-20240307", "max_tokens": 1,
        "messages": [{"role": "user", "content": "Hi"}]})"));
    FakeAIVendor openai(Vendor::openai);
    OpenAIProvider(kKey, endpoint(openai.base_url())).validate_key();
    EXPECT_EQ(openai.requests().at(0).method + " " + openai.requests().at(0).path, "GET /v1/models");
    FakeAIVendor gemini(Vendor::gemini);
    GoogleProvider(kKey, endpoint(gemini.base_url())).validate_key();
    EXPECT_EQ(gemini.requests().at(0).method + " " + gemini.requests().at(0).path, "GET /v1beta/models");
}

TEST(ProviderTokenCounts, TheVendorsCountOrCharactersDividedByFour) {
    FakeAIVendor gemini(Vendor::gemini);
    GoogleProvider google(kKey, endpoint(gemini.base_url()));
    EXPECT_EQ(google.count_tokens("three short words"), 3);  // the vendor's count
    EXPECT_EQ(gemini.requests().back().path, "/v1beta/models/gemini-2.0-flash:countTokens");
    gemini.accept_keys({"another"});
    EXPECT_EQ(google.count_tokens("three short words"), 4);  // refused: 17 characters / 4
    EXPECT_EQ(AnthropicProvider(kKey, endpoint("http://127.0.0.1:1")).count_tokens("0123456789"), 2);
    EXPECT_EQ(OpenAIProvider(kKey, endpoint("http://127.0.0.1:1"))
                  .count_tokens("\xC5\x81\xC3\xB3"
                                "d\xC5\xBA"
                                "abcd"),
              2);
}

// ---------------------------------------------------------------- streams

TEST(ProviderStreams, PiecesArriveInOrderAndEndWithOneFinalChunk) {
    const std::string text = "Grüße aus dem Stream, Łódź inbegriffen.";
    for (auto vendor : {Vendor::anthropic, Vendor::openai, Vendor::gemini}) {
        FakeAIVendor fake(vendor);
        fake.reply({.text = text, .tokens_in = 21, .tokens_out = 8});
        auto provider = make(vendor, endpoint(fake.base_url()));
        ChatOptions options;
        options.tools = json::array({{{"type", "function"}, {"function", {{"name", "t"}}}}});
        std::vector<StreamChunk> chunks;
        provider->stream(kHello, options, [&](const StreamChunk& c) { chunks.push_back(c); });
        ASSERT_FALSE(chunks.empty());
        std::string joined;
        for (const auto& c : chunks) joined += c.content;
        EXPECT_EQ(joined, text);
        for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_FALSE(chunks[i].is_final);
        EXPECT_TRUE(chunks.back().is_final);
        const auto body = fake.chat_requests().at(0).json();
        if (vendor == Vendor::anthropic) {
            EXPECT_EQ(body["stream"], true);
            EXPECT_EQ(chunks.back().tokens_in, 21);
            EXPECT_EQ(chunks.back().tokens_out, 8);
            EXPECT_EQ(chunks.back().finish_reason, "end_turn");
        }
        if (vendor == Vendor::openai) {
            EXPECT_EQ(body["stream"], true);
            EXPECT_TRUE(body.contains("tools"));
            EXPECT_FALSE(body.contains("tool_choice"));  // none in a stream
            EXPECT_EQ(chunks.back().finish_reason, "stop");
        }
        if (vendor == Vendor::gemini) {
            EXPECT_EQ(fake.chat_requests().at(0).path, "/v1beta/models/gemini-2.0-flash:streamGenerateContent");
            EXPECT_EQ(chunks.back().content, "");
        }
    }
    // A refused stream fails like a refused chat.
    FakeAIVendor fake(Vendor::anthropic);
    fake.fail(401);
    EXPECT_EQ(provider_error_of([&] {
                  AnthropicProvider(kKey, endpoint(fake.base_url())).stream(kHello, {}, [](const StreamChunk&) {});
              }),
              "auth [anthropic] Invalid API key: Error code: 401 - invalid x-api-key");
}

}  // namespace
}  // namespace qv::services::ai
