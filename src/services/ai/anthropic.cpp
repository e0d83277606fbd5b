/*
 * Translates between the program's chat records and the JSON of the Anthropic Messages API, and
 * makes the calls. A chat resolves the model, converts the messages, builds the body, posts it and
 * parses the answer. A stream shares the steps up to the body, then passes the received bytes
 * through an SSE parser to a StreamReader, which hands out text pieces and gathers usage for one
 * closing chunk. The reader keeps state, so it serves a single answer and its closing chunk is
 * taken last.
 */
#include "services/ai/anthropic.hpp"

#include "core/text.hpp"
#include "services/ai/json_read.hpp"
#include "services/ai/key_mask.hpp"
#include "services/ai/log.hpp"
#include "services/ai/sse.hpp"

namespace qv::services::ai::anthropic {

using nlohmann::json;
namespace jr = json_read;

// The chat service accepts a model when it equals an entry of this list. An alias such as
// "claude-3-opus" is not in it, so there it leads to the default model.
const std::vector<std::string> MODELS = {
    "claude-sonnet-4-20250514", "claude-3-5-sonnet-latest", "claude-3-5-haiku-latest",
    "claude-3-opus-latest",     "claude-3-sonnet-20240229", "claude-3-haiku-20240307",
};

// Looked up once, without following chains, so each target has to be a real model name and not
// another alias. Note that "claude-3-sonnet" leads to "claude-3-5-sonnet-latest", not to the dated
// model of similar name in the list above.
const std::map<std::string, std::string> MODEL_ALIASES = {
    {"claude-4-sonnet", "claude-sonnet-4-20250514"},   {"claude-3-opus", "claude-3-opus-latest"},
    {"claude-3-sonnet", "claude-3-5-sonnet-latest"},   {"claude-3-haiku", "claude-3-haiku-20240307"},
    {"claude-3.5-sonnet", "claude-3-5-sonnet-latest"}, {"claude-3.5-haiku", "claude-3-5-haiku-latest"},
};

std::string resolve_model(const std::optional<std::string>& model) {
    if (!model) return DEFAULT_MODEL;
    if (auto it = MODEL_ALIASES.find(*model); it != MODEL_ALIASES.end()) return it->second;
    return *model;
}

namespace {

// The tool-use block for one call of an assistant message, or null to drop it.
json tool_use_block(const json& call) {
    if (!call.is_object()) return nullptr;
    // A block already in the API's shape passes unchanged. A bare name and input get the type and
    // id added below. Other shapes, such as OpenAI's call with a nested "function" object, are
    // dropped.
    if (jr::text(call, "type") == "tool_use") return call;
    if (call.contains("name") && call.contains("input")) {
        return {
            {"type", "tool_use"}, {"id", jr::text_or(call, "id")}, {"name", call["name"]}, {"input", call["input"]}};
    }
    return nullptr;
}

}  // namespace

ConvertedMessages convert_messages(const Messages& messages) {
    ConvertedMessages out;
    for (const auto& m : messages) {
        auto f = message_fields(m);
        // The API takes the system text as a field of the body and not as a message, so it leaves
        // the list here.
        if (f.role == "system") {
            out.system = f.content_text();
        } else if (f.role == "tool") {
            // The API knows the roles "user" and "assistant", so a tool result travels in a user
            // message with its content unchanged.
            out.messages.push_back({{"role", "user"}, {"content", f.content}});
        } else if (f.role == "assistant") {
            // Content that is already a list of blocks goes through as it is. The chat service's
            // tool loop sends its assistant turns this way, with the tool-use blocks inside the
            // content.
            if (f.content.is_array() || !f.has_tool_calls()) {
                out.messages.push_back({{"role", "assistant"}, {"content", f.content}});
                continue;
            }
            json blocks = json::array();
            // Empty text gets no block, because the API refuses empty text blocks.
            if (auto text = f.content_text(); !text.empty()) blocks.push_back({{"type", "text"}, {"text", text}});
            for (const auto& call : f.tool_calls) {
                if (auto block = tool_use_block(call); !block.is_null()) blocks.push_back(std::move(block));
            }
            // Text with two calls, one of them unusable, gives a text block and one tool-use
            // block. If nothing at all was usable, the original content is sent instead of an
            // empty list.
            out.messages.push_back({{"role", "assistant"}, {"content", blocks.empty() ? f.content : blocks}});
        } else {
            // Any role not handled above is sent as "user".
            out.messages.push_back({{"role", "user"}, {"content", f.content}});
        }
    }
    return out;
}

json build_request(const ConvertedMessages& converted, const std::string& model, const ChatOptions& options) {
    // For max_tokens, value_or(0) folds "not set" and 0 into one case that takes the default, so
    // the option is dereferenced just when it holds a number: unset gives 4096, 1000 stays 1000.
    json body = {
        {"model", model},
        {"messages", converted.messages},
        {"temperature", options.temperature},
        {"max_tokens", options.max_tokens.value_or(0) ? *options.max_tokens : DEFAULT_MAX_TOKENS},
    };
    if (converted.system && !converted.system->empty()) body["system"] = *converted.system;
    if (options.tool_count()) body["tools"] = options.tools;
    return body;
}

AIResponse parse_response(const json& answer) {
    AIResponse r;
    json calls = json::array();
    // Text pieces are joined without a separator: "Let me " and "check" become "Let me check".
    // Tool calls are rebuilt in the tool_use shape, which tool_use_block passes unchanged when
    // they are sent back.
    for (const auto& block : jr::list(answer, "content")) {
        if (auto text = jr::text(block, "text")) r.content += *text;
        if (jr::text(block, "type") == "tool_use") {
            calls.push_back({{"id", jr::text_or(block, "id")},
                             {"type", "tool_use"},
                             {"name", jr::text_or(block, "name")},
                             {"input", jr::object(block, "input")}});
        }
    }
    // Without calls the field stays unset, so a caller can tell "no calls" without looking into an
    // array.
    if (!calls.empty()) r.tool_calls = std::move(calls);
    r.model = jr::text_or(answer, "model");
    const auto& usage = jr::object(answer, "usage");
    r.tokens_in = jr::integer_or(usage, "input_tokens");
    r.tokens_out = jr::integer_or(usage, "output_tokens");
    r.finish_reason = jr::text(answer, "stop_reason");
    return r;
}

std::optional<StreamChunk> StreamReader::on_event(const std::string& event, const json& data) {
    // The type inside the data wins; the SSE event name fills in when the data has none.
    const std::string type = jr::text_or(data, "type", event);
    if (type == "message_start") {
        const auto& usage = jr::object(jr::object(data, "message"), "usage");
        if (auto n = jr::integer(usage, "input_tokens")) tokens_in_ = n;
        if (auto n = jr::integer(usage, "output_tokens")) tokens_out_ = n;
    } else if (type == "content_block_delta") {
        const auto& delta = jr::object(data, "delta");
        // Pieces of a tool's input come in deltas without a "text" field, so they produce no
        // chunk.
        if (auto text = jr::text(delta, "text"); text && !text->empty()) {
            StreamChunk chunk;
            chunk.content = *text;
            return chunk;
        }
    } else if (type == "message_delta") {
        // The counts of this event are running totals, so they replace the earlier ones and are
        // not added. A start with 25 in and 1 out, followed by a delta with 15 out, ends as 25 and
        // 15.
        if (auto reason = jr::text(jr::object(data, "delta"), "stop_reason")) stop_reason_ = reason;
        const auto& usage = jr::object(data, "usage");
        if (auto n = jr::integer(usage, "input_tokens")) tokens_in_ = n;
        if (auto n = jr::integer(usage, "output_tokens")) tokens_out_ = n;
    } else if (type == "error") {
        // Thrown through the parser's callback, this ends stream() before the closing chunk is
        // sent.
        throw ProviderError("API error: " + jr::text_or(jr::object(data, "error"), "message", "stream failed"),
                            "anthropic");
    }
    return std::nullopt;
}

// Counts that no event reported stay unset here and do not turn into 0.
StreamChunk StreamReader::final_chunk() const {
    StreamChunk chunk;
    chunk.is_final = true;
    chunk.tokens_in = tokens_in_;
    chunk.tokens_out = tokens_out_;
    chunk.finish_reason = stop_reason_;
    return chunk;
}

}  // namespace qv::services::ai::anthropic

// ---------------------------------------------------------------- the provider

namespace qv::services::ai {

using nlohmann::json;
namespace jr = json_read;

namespace {

auto log() {
    static const auto logger = ai_logger("anthropic");
    return logger;
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string api_key, VendorEndpoint endpoint, json options)
    : BaseProvider(std::move(api_key), std::move(options)), endpoint_(std::move(endpoint)) {}

ConvertedMessages AnthropicProvider::_convert_messages(const Messages& messages) const {
    return anthropic::convert_messages(messages);
}

// Chat, stream and key check all post through here, so they share the path and headers and differ
// in body and timeout.
VendorCall AnthropicProvider::call(const json& body, std::chrono::milliseconds timeout) const {
    return VendorCall::post("/v1/messages", body,
                            {{"x-api-key", api_key()}, {"anthropic-version", anthropic::API_VERSION}}, timeout);
}

AIResponse AnthropicProvider::chat(const Messages& messages, const ChatOptions& options) {
    return guarded([&] {
        const std::string model = anthropic::resolve_model(options.model);
        const auto converted = _convert_messages(messages);
        log()->info("Anthropic chat: model={}, tools={}, messages={}", model, options.tool_count(),
                    converted.messages.size());
        const json body = anthropic::build_request(converted, model, options);
        log()->info("Calling Anthropic API...");
        const json answer = call_vendor(endpoint_, call(body, endpoint_.chat_timeout));
        AIResponse r = anthropic::parse_response(answer);
        // Reads the raw answer again for the log. Names and ids of tool calls are written, their
        // inputs are not.
        const auto& blocks = jr::list(answer, "content");
        log()->info("Anthropic response: stop_reason={}, content_blocks={}", r.finish_reason.value_or("None"),
                    blocks.size());
        for (const auto& block : blocks) {
            if (jr::text(block, "type") == "tool_use") {
                log()->info("Tool use block: name={}, id={}", jr::text_or(block, "name"), jr::text_or(block, "id"));
            }
        }
        log()->info("Extracted: content_len={}, tool_calls={}", core::utf8_length(r.content),
                    r.tool_calls ? r.tool_calls->size() : 0);
        return r;
    });
}

void AnthropicProvider::stream(const Messages& messages, const ChatOptions& options, const ChunkSink& sink) {
    guarded([&] {
        const std::string model = anthropic::resolve_model(options.model);
        json body = anthropic::build_request(_convert_messages(messages), model, options);
        // The one difference from the body that chat sends.
        body["stream"] = true;
        anthropic::StreamReader reader;
        SseParser parser([&](const SseEvent& event) {
            // Parsing without exceptions lets data that is not valid JSON be skipped, where a
            // throw would end the whole stream.
            const auto data = json::parse(event.data, nullptr, /*allow_exceptions=*/false);
            if (data.is_discarded()) return;
            if (auto chunk = reader.on_event(event.event, data)) sink(*chunk);
        });
        stream_vendor(endpoint_, call(body, endpoint_.chat_timeout),
                      [&](std::string_view bytes) { parser.feed(bytes); });
        // Has to come before final_chunk(), because an event delivered at this point can still
        // change the counts or the stop reason.
        parser.finish();
        sink(reader.final_chunk());
    });
}

long long AnthropicProvider::count_tokens(std::string_view text, const std::optional<std::string>&) {
    return estimate_tokens_by_length(text);
}

bool AnthropicProvider::validate_key() {
    // The smallest useful request: one short message and a single token of answer, which keeps the
    // check cheap.
    const json body = {{"model", anthropic::VALIDATION_MODEL},
                       {"max_tokens", 1},
                       {"messages", json::array({{{"role", "user"}, {"content", "Hi"}}})}};
    // Runs outside guarded(), so the vendor's failure record can be caught here and its kind
    // logged. Either handler leads to false, which therefore also covers a network fault or a
    // timeout, not just a refused key.
    try {
        call_vendor(endpoint_, call(body, endpoint_.check_timeout));
        return true;
    } catch (const VendorCallError& e) {
        // The vendor's error text may quote the key, so it is redacted before it reaches the log.
        log()->error("Anthropic API key validation failed: {}: {}", api_failure_kind(e.failure()),
                     redact_key(e.failure().text, api_key()));
    } catch (const std::exception& e) {
        log()->error("Anthropic API key validation failed: ProviderError: {}", redact_key(e.what(), api_key()));
    }
    return false;
}

}  // namespace qv::services::ai
