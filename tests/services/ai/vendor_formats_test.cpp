// The vendor shapes as pure functions over JSON: message conversion, request
// bodies, answer and stream reading, error texts and their classification.
#include "services/ai/anthropic.hpp"
#include "services/ai/gemini.hpp"
#include "services/ai/openai.hpp"
#include "services/ai/provider.hpp"
#include "services/ai/sse.hpp"
#include "services/ai/vendor_failure.hpp"

#include <gtest/gtest.h>

#include "support/provider_errors.hpp"

#include <functional>

namespace qv::services::ai {
namespace {

using qv::testing::provider_error_of;

using nlohmann::json;

// These tests check the vendor-specific JSON code without a network: each test builds JSON or
// records in memory, calls one conversion, building or reading function, and compares the result
// with a literal. Outgoing data passes through a vendor's convert_messages and then build_request;
// incoming data passes through parse_response, the stream readers or the failure helpers. The
// message tests use maps to wrap a JSON array as a Messages list, so that conversation cases can
// be written as plain JSON. Errors are compared as one line from provider_error_of, holding a kind
// (auth, rate or error), the provider in brackets and the message.
Messages maps(const json& list) {
    Messages out;
    for (const auto& m : list) out.emplace_back(m);
    return out;
}

// A Messages entry may be a ChatMessage record or a JSON map, and message_fields gives both the
// same view. The map entries also fix the defaults: a missing role reads as user, and missing or
// null content reads as an empty string, so converters need no special case for either.
TEST(AIMessages, RecordsAndMapsReadAlike) {
    Messages list = {ChatMessage{"tool", "42", std::string("lookup"), std::string("call_1")}, json{{"content", "hi"}},
                     json{{"role", "assistant"}}, json{{"role", "user"}, {"content", nullptr}}};
    auto tool = message_fields(list[0]);
    EXPECT_EQ(tool.role, "tool");
    EXPECT_EQ(tool.content, "42");
    EXPECT_EQ(tool.name, "lookup");
    EXPECT_EQ(tool.tool_call_id, "call_1");
    // A record without tool calls yields JSON null, not an empty array, so a converter has to
    // accept null here.
    EXPECT_TRUE(tool.tool_calls.is_null());
    EXPECT_EQ(message_fields(list[1]).role, "user");  // missing role
    EXPECT_EQ(message_fields(list[2]).content, "");   // missing content
    EXPECT_EQ(message_fields(list[3]).content, "");   // null content
}

TEST(AIMessages, ErrorTextsAndHelpers) {
    // The provider is kept apart from the message: what() joins them as "[ollama] ...", while
    // message() returns the text without the prefix, so a caller can add its own wording without
    // doubling the tag. Without a given status the error carries 503, and without a given provider
    // it is tagged unknown.
    ProviderError e("Unknown provider: ollama", "ollama");
    EXPECT_STREQ(e.what(), "[ollama] Unknown provider: ollama");
    EXPECT_EQ(e.message(), "Unknown provider: ollama");
    EXPECT_EQ(e.provider(), "ollama");
    EXPECT_EQ(e.status(), 503);
    EXPECT_STREQ(ProviderError("x").what(), "[unknown] x");
    EXPECT_EQ(quoted_list({"openai", "anthropic", "google"}), "['openai', 'anthropic', 'google']");
    EXPECT_EQ(quoted_list({}), "[]");
    // Ten characters give 2 and four characters give 1, which fits one token per four characters,
    // rounded down.
    EXPECT_EQ(estimate_tokens_by_length("0123456789"), 2);
    // The literal is split before the "d" because a hex escape takes in every hex digit that
    // follows; written together, \xB3d would be read as one escape and not as a byte followed by a
    // letter.
    EXPECT_EQ(estimate_tokens_by_length("\xC5\x81\xC3\xB3"
                                        "d\xC5\xBA"),
              1);  // four characters, eight bytes
}

// ---- Anthropic -------------------------------------------------------------

TEST(Anthropic, MessageConversion) {
    // The field what labels a failing row. An empty system optional means that no system message
    // was found, which differs from an empty system text.
    struct Case {
        const char* what;
        json in;
        std::optional<std::string> system;
        json out;
    };
    // These blocks already have the vendor's shape, so the converter has to recognise array
    // content and pass it on without turning it into text.
    const json tool_results =
        json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}, {"is_error", false}}});
    // The same block serves as message content and as an entry of tool_calls, which shows that
    // both routes leave it unchanged.
    const json use = {{"type", "tool_use"}, {"id", "t1"}, {"name", "lookup"}, {"input", {{"q", "x"}}}};
    // System messages are lifted out of the list, so "one", "hi", "two" leaves the system text
    // "two" and a single user message. An assistant's calls become content blocks after its text,
    // and empty text adds no block. A call counts if it is already a tool_use block or has a name
    // and an input; one holding just a function or just an id is dropped. When no block results,
    // the content stays a plain string and not an empty array.
    const Case cases[] = {
        {"the later system message wins",
         json::array({{{"role", "system"}, {"content", "one"}},
                      {{"role", "user"}, {"content", "hi"}},
                      {{"role", "system"}, {"content", "two"}}}),
         "two", json::array({{{"role", "user"}, {"content", "hi"}}})},
        {"only a system message", json::array({{{"role", "system"}, {"content", "s"}}}), "s", json::array()},
        {"tool results pass as a user message with their blocks",
         json::array({{{"role", "tool"}, {"content", tool_results}}}), std::nullopt,
         json::array({{{"role", "user"}, {"content", tool_results}}})},
        {"an assistant block list passes unchanged",
         json::array({{{"role", "assistant"}, {"content", json::array({use})}}}), std::nullopt,
         json::array({{{"role", "assistant"}, {"content", json::array({use})}}})},
        {"name+input call without id becomes a tool-use block with an empty id",
         json::array({{{"role", "assistant"},
                       {"content", ""},
                       {"tool_calls", json::array({{{"name", "lookup"}, {"input", {{"q", "x"}}}}})}}}),
         std::nullopt,
         json::array(
             {{{"role", "assistant"},
               {"content",
                json::array({{{"type", "tool_use"}, {"id", ""}, {"name", "lookup"}, {"input", {{"q", "x"}}}}})}}})},
        {"text block first, a tool_use call unchanged, an unknown call dropped",
         json::array({{{"role", "assistant"},
                       {"content", "Looking"},
                       {"tool_calls", json::array({use, {{"function", {{"name", "f"}}}}})}}}),
         std::nullopt,
         json::array(
             {{{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "Looking"}}, use})}}})},
        {"all calls dropped: the plain content",
         json::array({{{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({{{"id", "x"}}})}}}),
         std::nullopt, json::array({{{"role", "assistant"}, {"content", ""}}})},
        {"an empty call list: the plain content",
         json::array({{{"role", "assistant"}, {"content", "a"}, {"tool_calls", json::array()}}}), std::nullopt,
         json::array({{{"role", "assistant"}, {"content", "a"}}})},
        {"any other role is a user message", json::array({{{"role", "critic"}, {"content", "c"}}, {{"content", "d"}}}),
         std::nullopt, json::array({{{"role", "user"}, {"content", "c"}}, {{"role", "user"}, {"content", "d"}}})},
    };
    for (const auto& c : cases) {
        auto converted = anthropic::convert_messages(maps(c.in));
        // Comparing the optional itself tells "no system message" from "an empty one", which a
        // comparison of the text alone would miss.
        EXPECT_EQ(converted.system, c.system) << c.what;
        EXPECT_EQ(converted.messages, c.out) << c.what;
    }
    // A record is converted like a map (and carries no tool calls).
    auto converted = anthropic::convert_messages({ChatMessage{"assistant", "plain"}});
    EXPECT_EQ(converted.messages, json::array({{{"role", "assistant"}, {"content", "plain"}}}));
}

// One ConvertedMessages and one ChatOptions are reused and changed step by step, so each block
// starts from what the block before it left behind.
TEST(Anthropic, RequestBody) {
    ConvertedMessages converted;
    converted.messages = json::array({{{"role", "user"}, {"content", "hi"}}});
    ChatOptions options;
    // Zero is treated like an unset limit. Both give 4096, because the Messages API requires
    // max_tokens and a body without it would be refused.
    options.max_tokens = 0;
    auto body = anthropic::build_request(converted, "claude-3-haiku-20240307", options);
    // The whole object is compared, so a stray field such as an empty system or tools would fail
    // here too. The temperature of 0.7 comes from the untouched options.
    EXPECT_EQ(body, json({{"model", "claude-3-haiku-20240307"},
                          {"messages", converted.messages},
                          {"temperature", 0.7},
                          {"max_tokens", 4096}}));
    options.max_tokens.reset();
    EXPECT_EQ(anthropic::build_request(converted, "m", options)["max_tokens"], 4096);

    converted.system = "Be brief";
    options.max_tokens = 100;
    options.temperature = 0.2;
    options.tools = json::array({{{"name", "t"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}}});
    body = anthropic::build_request(converted, "m", options);
    EXPECT_EQ(body["max_tokens"], 100);
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["system"], "Be brief");
    EXPECT_EQ(body["tools"], options.tools);

    // An empty system text and an empty tool list are left out of the body altogether, not sent as
    // empty values.
    converted.system = "";
    options.tools = json::array();
    body = anthropic::build_request(converted, "m", options);
    EXPECT_FALSE(body.contains("system"));
    EXPECT_FALSE(body.contains("tools"));
}

// Resolving a name has three outcomes: no name gives the default model, a known alias gives its
// mapped model, and other text passes through, so a model that the table lacks can still be
// requested.
TEST(Anthropic, ModelsAndAliases) {
    EXPECT_EQ(anthropic::resolve_model(std::nullopt), "claude-3-haiku-20240307");
    EXPECT_EQ(anthropic::resolve_model("claude-4-sonnet"), "claude-sonnet-4-20250514");
    EXPECT_EQ(anthropic::resolve_model("claude-3.5-haiku"), "claude-3-5-haiku-latest");
    // This alias crosses a model generation: a request for claude-3-sonnet is sent as 3.5 Sonnet.
    EXPECT_EQ(anthropic::resolve_model("claude-3-sonnet"), "claude-3-5-sonnet-latest");
    EXPECT_EQ(anthropic::resolve_model("my-model"), "my-model");
    EXPECT_EQ(anthropic::MODELS.size(), 6u);
    // The default model has to stay last in the list, so a new model belongs before it.
    EXPECT_EQ(anthropic::MODELS.back(), anthropic::DEFAULT_MODEL);
}

// Text blocks are joined into content and tool_use blocks are gathered in their order of arrival,
// each keeping its id, type, name and input. Tokens come from usage, and the total is their sum,
// 12 + 7 = 19.
TEST(Anthropic, AnswerReading) {
    auto r = anthropic::parse_response(json::parse(R"({
        "model": "claude-3-5-haiku-20241022", "stop_reason": "tool_use",
        "content": [{"type": "text", "text": "A"},
                    {"type": "tool_use", "id": "tu_1", "name": "first", "input": {"x": 1}},
                    {"type": "tool_use", "id": "tu_2", "name": "second", "input": {}}],
        "usage": {"input_tokens": 12, "output_tokens": 7}})"));
    EXPECT_EQ(r.content, "A");
    EXPECT_EQ(r.model, "claude-3-5-haiku-20241022");
    EXPECT_EQ(r.finish_reason, "tool_use");
    EXPECT_EQ(r.tokens_in, 12);
    EXPECT_EQ(r.tokens_out, 7);
    EXPECT_EQ(r.total_tokens(), 19);
    // The assertion stops the test before the next line dereferences an empty optional.
    ASSERT_TRUE(r.tool_calls);
    EXPECT_EQ(*r.tool_calls, json::parse(R"([
        {"id": "tu_1", "type": "tool_use", "name": "first", "input": {"x": 1}},
        {"id": "tu_2", "type": "tool_use", "name": "second", "input": {}}])"));

    // An answer made up of a tool call alone has empty content, and missing usage counts as 0
    // tokens instead of failing.
    r = anthropic::parse_response(
        json::parse(R"({"model": "m", "content": [{"type": "tool_use", "id": "a", "name": "n", "input": {}}]})"));
    EXPECT_EQ(r.content, "");
    EXPECT_EQ(r.tokens_in, 0);  // no usage
    EXPECT_EQ(r.tool_calls->size(), 1u);

    // Several text blocks are joined without a separator, so "x" and "y" give "xy".
    r = anthropic::parse_response(json::parse(R"({"model": "m", "content": [{"type": "text", "text": "x"},
                                                  {"type": "text", "text": "y"}], "stop_reason": "end_turn"})"));
    EXPECT_EQ(r.content, "xy");
    EXPECT_FALSE(r.tool_calls);
    // An answer without any content array is accepted too. No calls means an empty optional, never
    // an empty list, so callers can test the optional alone.
    EXPECT_FALSE(anthropic::parse_response(json::parse(R"({"model": "m"})")).tool_calls);
}

// The reader collects state over a stream: message_start supplies the input tokens, message_delta
// the stop reason and the output tokens, and text deltas come back as chunks at once. The caller
// has to feed the events in order and ask for final_chunk afterwards, since the totals are known
// only then.
TEST(Anthropic, StreamEvents) {
    anthropic::StreamReader reader;
    std::string text;
    const std::pair<const char*, const char*> events[] = {
        {"message_start",
         R"({"type": "message_start", "message": {"usage": {"input_tokens": 9, "output_tokens": 1}}})"},
        {"content_block_start", R"({"type": "content_block_start", "index": 0})"},
        {"content_block_delta", R"({"type": "content_block_delta", "delta": {"type": "text_delta", "text": "Hel"}})"},
        {"ping", R"({"type": "ping"})"},
        {"content_block_delta", R"({"type": "content_block_delta", "delta": {"type": "text_delta", "text": "lo"}})"},
        {"message_delta",
         R"({"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 4}})"},
        {"message_stop", R"({"type": "message_stop"})"},
    };
    for (const auto& [name, data] : events) {
        // Events without text, such as ping or content_block_start, add nothing to the answer;
        // "Hel" and "lo" make up the whole of it.
        if (auto chunk = reader.on_event(name, json::parse(data))) {
            // Not even message_stop may yield a final chunk here. A caller that waited for one
            // from on_event would never see the token counts.
            EXPECT_FALSE(chunk->is_final);
            text += chunk->content;
        }
    }
    EXPECT_EQ(text, "Hello");
    auto last = reader.final_chunk();
    EXPECT_TRUE(last.is_final);
    EXPECT_EQ(last.content, "");
    EXPECT_EQ(last.tokens_in, 9);
    // The count in message_delta replaces the one from message_start: 1 and then 4 gives 4, not 5.
    EXPECT_EQ(last.tokens_out, 4);
    EXPECT_EQ(last.finish_reason, "end_turn");
    // A stream leaves unknown token counts empty, whereas parse_response reports missing usage as
    // 0.
    EXPECT_FALSE(anthropic::StreamReader().final_chunk().tokens_in);  // no usage: null
    // An error event inside a stream is raised as an exception, because the HTTP status has
    // already been sent by then and cannot report it.
    EXPECT_EQ(provider_error_of([&] {
                  reader.on_event("error", json::parse(R"({"type": "error", "error": {"message": "Overloaded"}})"));
              }),
              "error [anthropic] API error: Overloaded");
}

// ---- OpenAI ----------------------------------------------------------------

TEST(OpenAI, MessageConversion) {
    // The arguments are a JSON text inside a string, which is how OpenAI carries them, and they
    // have to pass through without being parsed or reformatted.
    const json calls =
        json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{\"a\":1}"}}}}});
    // The system message stays in the list here, unlike with the other two vendors. A missing role
    // becomes user, an empty tool_calls list is left out, and name and tool_call_id appear only
    // where the input has them.
    auto out = openai::convert_messages(maps(json::array({
        {{"role", "system"}, {"content", "sys"}},
        {{"content", "hi"}, {"name", "ann"}},
        {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}},
        {{"role", "assistant"}, {"content", "x"}, {"tool_calls", json::array()}},
        {{"role", "tool"}, {"content", "result"}, {"tool_call_id", "c1"}},
    })));
    EXPECT_EQ(out, json::parse(R"([
        {"role": "system", "content": "sys"},
        {"role": "user", "content": "hi", "name": "ann"},
        {"role": "assistant", "content": "", "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{\"a\":1}"}}]},
        {"role": "assistant", "content": "x"},
        {"role": "tool", "content": "result", "tool_call_id": "c1"}])"));
    // A record takes the same path as a map: its unset name is omitted, not sent as null, and its
    // tool_call_id is kept so that the result can be matched with its call.
    EXPECT_EQ(openai::convert_messages({ChatMessage{"tool", "r", std::nullopt, std::string("c9")}}),
              json::parse(R"([{"role": "tool", "content": "r", "tool_call_id": "c9"}])"));
}

TEST(OpenAI, RequestBody) {
    const json messages = json::array({{{"role", "user"}, {"content", "hi"}}});
    ChatOptions options;
    auto body = openai::build_request(messages, options);
    // Without options the body has just the model, messages and temperature; no max_tokens is
    // filled in, in contrast to the Anthropic body.
    EXPECT_EQ(body, json({{"model", "gpt-4o"}, {"messages", messages}, {"temperature", 0.7}}));
    // Zero again means no limit, and here that removes the field instead of choosing a default.
    options.max_tokens = 0;
    EXPECT_FALSE(openai::build_request(messages, options).contains("max_tokens"));

    options.model = "o3-custom";  // any model text is sent
    options.max_tokens = 300;
    options.tools = json::array({{{"type", "function"}, {"function", {{"name", "t"}}}}});
    // Extra options are laid over the finished body, so they can add a field like top_p and also
    // override one already set: the temperature goes from 0.7 to 0.1.
    options.extra = {{"top_p", 0.5}, {"temperature", 0.1}};
    body = openai::build_request(messages, options);
    EXPECT_EQ(body["model"], "o3-custom");
    EXPECT_EQ(body["max_tokens"], 300);
    EXPECT_EQ(body["tools"], options.tools);
    EXPECT_EQ(body["tool_choice"], "auto");
    EXPECT_EQ(body["top_p"], 0.5);
    EXPECT_EQ(body["temperature"], 0.1);  // a named option replaces the field
    EXPECT_FALSE(body.contains("stream"));

    // The same options are sent as a stream request. The tools are still there but tool_choice is
    // not, so the two modes differ in more than the stream flag.
    body = openai::build_request(messages, options, /*stream=*/true);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["tools"], options.tools);
    EXPECT_FALSE(body.contains("tool_choice"));
}

// Tool calls keep OpenAI's own shape, with name and arguments nested under function, so code that
// uses r.tool_calls has to know which vendor answered.
TEST(OpenAI, AnswerReading) {
    auto r = openai::parse_response(json::parse(R"({
        "model": "gpt-4o-2024-08-06",
        "choices": [{"finish_reason": "tool_calls", "message": {"role": "assistant", "content": null,
            "tool_calls": [
                {"id": "call_a", "type": "function", "function": {"name": "search", "arguments": "{\"q\": \"x\"}"}},
                {"id": "call_b", "type": "function", "function": {"name": "look", "arguments": "not json"}}]}}],
        "usage": {"prompt_tokens": 30, "completion_tokens": 5}})"));
    // Content is null when the model answers with calls alone, and it is read as an empty string.
    EXPECT_EQ(r.content, "");
    EXPECT_EQ(r.model, "gpt-4o-2024-08-06");
    EXPECT_EQ(r.finish_reason, "tool_calls");
    EXPECT_EQ(r.tokens_in, 30);
    EXPECT_EQ(r.tokens_out, 5);
    ASSERT_TRUE(r.tool_calls);
    ASSERT_EQ(r.tool_calls->size(), 2u);
    EXPECT_EQ((*r.tool_calls)[0]["function"]["arguments"], "{\"q\": \"x\"}");
    // Arguments are handed on as received, so text that is not valid JSON does not make the whole
    // answer fail; whoever runs the tool has to parse it and handle bad input.
    EXPECT_EQ((*r.tool_calls)[1]["function"]["arguments"], "not json");
    EXPECT_EQ((*r.tool_calls)[1]["id"], "call_b");

    r = openai::parse_response(json::parse(R"({"model": "m", "choices": [{"message": {"content": "Hi"},
                                               "finish_reason": "stop"}]})"));
    EXPECT_EQ(r.content, "Hi");
    EXPECT_EQ(r.tokens_in, 0);
    EXPECT_FALSE(r.tool_calls);
}

// Each chunk is read on its own with no state kept between calls. A chunk without a first choice,
// whether the list is empty or missing, gives no value and can be skipped by the caller.
TEST(OpenAI, StreamChunks) {
    EXPECT_FALSE(openai::parse_stream_chunk(json::parse(R"({"choices": []})")));
    EXPECT_FALSE(openai::parse_stream_chunk(json::parse(R"({"usage": {}})")));
    auto piece = openai::parse_stream_chunk(json::parse(R"({"choices": [{"delta": {"content": "He"}}]})"));
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->content, "He");
    EXPECT_FALSE(piece->is_final);
    // A finish_reason makes the chunk final even though its delta is empty, so the end of the
    // answer is seen without waiting for more text.
    auto last = openai::parse_stream_chunk(json::parse(R"({"choices": [{"delta": {}, "finish_reason": "stop"}]})"));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->content, "");
    EXPECT_TRUE(last->is_final);
    EXPECT_EQ(last->finish_reason, "stop");
}

// ---- Gemini ----------------------------------------------------------------

TEST(Gemini, MessageConversion) {
    // Gemini knows the roles user and model, so assistant becomes model and tool becomes user.
    // Each text is wrapped in a parts list and the system text is lifted out. The assistant's
    // tool_calls are not carried over, and tool content that looks like JSON stays plain text. An
    // unknown role is dropped here, while the Anthropic converter turns it into a user message.
    auto converted = gemini::convert_messages(maps(json::array({
        {{"role", "system"}, {"content", "sys"}},
        {{"role", "user"}, {"content", "u"}},
        {{"role", "assistant"}, {"content", "a"}, {"tool_calls", json::array({{{"name", "f"}, {"args", {}}}})}},
        {{"role", "tool"}, {"content", "[{\"functionResponse\": {}}]"}},
        {{"role", "critic"}, {"content", "dropped"}},
    })));
    EXPECT_EQ(converted.system, "sys");
    EXPECT_EQ(converted.messages, json::parse(R"([
        {"role": "user", "parts": [{"text": "u"}]},
        {"role": "model", "parts": [{"text": "a"}]},
        {"role": "user", "parts": [{"text": "[{\"functionResponse\": {}}]"}]}])"));
}

// Three input shapes lead to one declaration: OpenAI's nested function, Anthropic's input_schema,
// and a flat entry with parameters. An empty parameters object is left out, a missing description
// becomes an empty string, and an entry with neither type nor name is skipped.
TEST(Gemini, ToolConversion) {
    const json schema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
    auto declarations = gemini::convert_tools(json::array({
        {{"type", "function"}, {"function", {{"name", "a"}, {"description", "da"}, {"parameters", schema}}}},
        {{"name", "b"}, {"description", "db"}, {"input_schema", schema}},
        {{"name", "c"}, {"parameters", json::object()}},
        {{"description", "no name, no type"}},
    }));
    EXPECT_EQ(declarations, json::array({{{"name", "a"}, {"description", "da"}, {"parameters", schema}},
                                         {{"name", "b"}, {"description", "db"}, {"parameters", schema}},
                                         {{"name", "c"}, {"description", ""}}}));
}

TEST(Gemini, GenerationSettings) {
    ConvertedMessages converted;
    // The messages already have the converted form, since build_request takes the output of
    // convert_messages.
    converted.messages = json::array({{{"role", "user"}, {"parts", json::array({{{"text", "hi"}}})}}});
    // The fields temperature and thinking_level are what the caller asks for; the sent_ fields are
    // what the body must hold, with an empty sent_level meaning no thinkingConfig at all.
    struct Case {
        const char* model;
        double temperature;
        std::optional<std::string> thinking_level;
        double sent_temperature;
        std::optional<std::string> sent_level;
    };
    // A thinking model gets temperature 1.0 whatever was asked, so 0.2 is replaced, and its level
    // is "high" unless the caller names one. For other models it is the reverse: 0.2 is sent as
    // given and a requested level is ignored.
    const Case cases[] = {
        {"gemini-3-pro-preview", 0.2, std::nullopt, 1.0, "high"},
        {"gemini-3-pro-preview", 0.2, "low", 1.0, "low"},
        {"gemini-2.5-flash", 0.2, "low", 0.2, std::nullopt},
        {"gemini-3-pro-preview-x", 0.3, std::nullopt, 0.3, std::nullopt},  // thinking models match exactly
    };
    for (const auto& c : cases) {
        ChatOptions options;
        options.temperature = c.temperature;
        options.thinking_level = c.thinking_level;
        // Taking config by value matters: the body is a temporary, and a reference into it would
        // dangle after this statement.
        auto config = gemini::build_request(converted, c.model, options)["generationConfig"];
        EXPECT_EQ(config["temperature"], c.sent_temperature) << c.model;
        if (c.sent_level) {
            EXPECT_EQ(config["thinkingConfig"]["thinkingLevel"], *c.sent_level) << c.model;
        } else {
            EXPECT_FALSE(config.contains("thinkingConfig")) << c.model;
        }
    }

    ChatOptions options;
    // Unset options leave out their whole section, and the output limit is looked for inside
    // generationConfig, not at the top level.
    auto body = gemini::build_request(converted, "gemini-2.0-flash", options);
    EXPECT_FALSE(body.contains("systemInstruction"));
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("toolConfig"));
    EXPECT_FALSE(body["generationConfig"].contains("maxOutputTokens"));
    converted.system = "sys";
    options.max_tokens = 50;
    options.tools = json::array({{{"name", "t"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}});
    body = gemini::build_request(converted, "gemini-2.0-flash", options);
    EXPECT_EQ(body["systemInstruction"], json::parse(R"({"parts": [{"text": "sys"}]})"));
    EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 50);
    // The declarations share one tools entry, and toolConfig accompanies them to leave the choice
    // of calling a function to the model.
    EXPECT_EQ(body["tools"], json::parse(R"([{"functionDeclarations": [
        {"name": "t", "description": "d", "parameters": {"type": "object"}}]}])"));
    EXPECT_EQ(body["toolConfig"], json::parse(R"({"functionCallingConfig": {"mode": "AUTO"}})"));
    EXPECT_EQ(body["contents"], converted.messages);
}

// The model name is passed in by the caller and copied to the result. The finish reason is
// lower-cased, "STOP" to "stop", and a call is reduced to name and args, without an id.
TEST(Gemini, AnswerReading) {
    auto r = gemini::parse_response(json::parse(R"({
        "candidates": [{"content": {"role": "model", "parts": [
            {"functionCall": {"name": "search_web", "args": {"query": "acme", "n": 3}}}]}, "finishReason": "STOP"}],
        "usageMetadata": {"promptTokenCount": 40, "candidatesTokenCount": 3}})"),
                                    "gemini-2.0-flash");
    EXPECT_EQ(r.content, "");
    EXPECT_EQ(r.model, "gemini-2.0-flash");
    EXPECT_EQ(r.finish_reason, "stop");
    EXPECT_EQ(r.tokens_in, 40);
    EXPECT_EQ(r.tokens_out, 3);
    ASSERT_TRUE(r.tool_calls);
    EXPECT_EQ(*r.tool_calls, json::parse(R"([{"name": "search_web", "args": {"query": "acme", "n": 3}}])"));

    // Only the parts not marked as thought are joined, so "Hel" and "lo" give "Hello". A call
    // without args gets an empty object, which spares users of the call a null check.
    r = gemini::parse_response(json::parse(R"({"candidates": [{"content": {"parts": [
            {"text": "thinking...", "thought": true}, {"text": "Hel"}, {"text": "lo"},
            {"functionCall": {"name": "f"}}]}}]})"),
                               "m");
    EXPECT_EQ(r.content, "Hello");  // thought parts stay out of the combined text
    EXPECT_EQ(*r.tool_calls, json::parse(R"([{"name": "f", "args": {}}])"));
    EXPECT_FALSE(r.finish_reason);
    EXPECT_EQ(r.tokens_in, 0);

    // An empty candidate list is an empty answer and not an error.
    r = gemini::parse_response(json::parse(R"({"candidates": []})"), "m");
    EXPECT_EQ(r.content, "");
    EXPECT_FALSE(r.tool_calls);
    EXPECT_EQ(gemini::chunk_text(json::parse(R"({"candidates": [{"content": {"parts": [{"text": "p"}]}}]})")), "p");
}

TEST(Gemini, FailureClassification) {
    struct Case {
        std::string text;
        std::string raised;
    };
    // Classification works on the text alone. The rows fit a test for both "invalid" and "api key"
    // in any letter case: "400 INVALID_ARGUMENT. API key not valid." has both and is an auth
    // error, while "400. API key not valid. ..." lacks the first and ends as an unexpected error.
    // RESOURCE_EXHAUSTED or quota wording gives a rate error. Changing how the text is built can
    // therefore change the kind of error raised.
    const Case cases[] = {
        {"400 INVALID_ARGUMENT. API key not valid.",
         "auth [google] Invalid API key or configuration: 400 INVALID_ARGUMENT. API key not valid."},
        {"InVaLiD api KEY", "auth [google] Invalid API key or configuration: InVaLiD api KEY"},
        {"429 RESOURCE_EXHAUSTED. Resource has been exhausted",
         "rate [google] Rate limit exceeded: 429 RESOURCE_EXHAUSTED. Resource has been exhausted"},
        {"Quota exceeded", "rate [google] Rate limit exceeded: Quota exceeded"},
        {"400. API key not valid. Please pass a valid API key.",
         "error [google] Unexpected error: 400. API key not valid. Please pass a valid API key."},
        {"Connection refused", "error [google] Unexpected error: Connection refused"},
    };
    for (const auto& c : cases) EXPECT_EQ(provider_error_of([&] { gemini::throw_failure(c.text); }), c.raised);

    // The text is put together from the code, the status word and the message. That status word
    // can decide how throw_failure classifies it, and this result is the input of the rate-limit
    // row above.
    EXPECT_EQ(
        gemini::status_failure_text(
            429,
            R"({"error": {"code": 429, "message": "Resource has been exhausted", "status": "RESOURCE_EXHAUSTED"}})"),
        "429 RESOURCE_EXHAUSTED. Resource has been exhausted");
    // A body that is not JSON follows the code as it is, and an empty body leaves just "500." with
    // no trailing space.
    EXPECT_EQ(gemini::status_failure_text(502, "<html>Bad gateway</html>"), "502. <html>Bad gateway</html>");
    EXPECT_EQ(gemini::status_failure_text(500, ""), "500.");
}

// ---- Shared failure texts ---------------------------------------------------

TEST(VendorFailures, ApiFailuresMapToTheErrorFamily) {
    using Kind = VendorFailure::Kind;
    struct Case {
        VendorFailure failure;
        std::string raised;
    };
    // The HTTP status decides the kind: 401 is auth, 429 is rate, and the other statuses here are
    // API errors. Failures without a status carry 0 and go by their Kind, where setup alone reads
    // as unexpected. The error member may be an object with a message or a bare string, a byte
    // that is not valid UTF-8 becomes the replacement character, and an empty body leaves out the
    // " - " tail.
    const Case cases[] = {
        {status_failure(
             401, R"({"type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key"}})"),
         "auth [anthropic] Invalid API key: Error code: 401 - invalid x-api-key"},
        {status_failure(429, R"({"error": {"message": "Rate limit reached", "type": "requests"}})"),
         "rate [anthropic] Rate limit exceeded: Error code: 429 - Rate limit reached"},
        {status_failure(403, R"({"error": "forbidden"})"), "error [anthropic] API error: Error code: 403 - forbidden"},
        {status_failure(500, "Internal \xFF oops"),
         "error [anthropic] API error: Error code: 500 - Internal \xEF\xBF\xBD oops"},
        {status_failure(503, ""), "error [anthropic] API error: Error code: 503"},
        {{Kind::transport, 0, "Request timed out"}, "error [anthropic] API error: Request timed out"},
        {{Kind::answer, 0, "Answer is no JSON"}, "error [anthropic] API error: Answer is no JSON"},
        {{Kind::setup, 0, "Bad base address"}, "error [anthropic] Unexpected error: Bad base address"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(provider_error_of([&] { throw_api_failure(c.failure, "anthropic"); }), c.raised);
    // A long non-JSON body is cut to 200 characters, never inside a character.
    std::string long_body;
    for (int i = 0; i < 300; ++i) long_body += "\xC3\xA9";
    // The size is counted in bytes: 300 two-byte characters are cut to 200, which makes 400 bytes.
    // A cut at 200 bytes would give 200 here.
    EXPECT_EQ(vendor_error_message(long_body).size(), 400u);
}

TEST(ServerSentEvents, PiecesLinesAndEvents) {
    std::vector<SseEvent> seen;
    // The callback writes to seen by reference, so seen is declared first and outlives the parser.
    SseParser parser([&](const SseEvent& e) { seen.push_back(e); });
    // The body mixes CRLF and LF line ends and holds a comment line, an event with two data lines,
    // an event without data, and a last event with no line end.
    const std::string body =
        ": keep-alive\r\n"
        "event: message_start\r\ndata: {\"a\":1}\r\n\r\n"
        "data: line one\ndata: line two\n\n"
        "event: empty\n\n"
        "data: [DONE]";
    // Pieces of five bytes cut through lines and line ends. The CR after message_start is byte 34
    // and ends one piece, and its LF opens the next, so the parser has to keep its state between
    // calls and must not take the pair for two line ends.
    for (std::size_t i = 0; i < body.size(); i += 5) parser.feed(std::string_view(body).substr(i, 5));
    // The last event lacks its closing blank line, so without finish() the [DONE] would never be
    // delivered.
    parser.finish();
    // The comment line and the event without data produce no callback, which leaves three events.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].event, "message_start");
    EXPECT_EQ(seen[0].data, "{\"a\":1}");
    // The event name does not carry over: after message_start, an event that names none has an
    // empty name.
    EXPECT_EQ(seen[1].event, "");
    EXPECT_EQ(seen[1].data, "line one\nline two");
    EXPECT_EQ(seen[2].data, "[DONE]");
}

}  // namespace
}  // namespace qv::services::ai
