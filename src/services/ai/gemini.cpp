#include "services/ai/gemini.hpp"

#include "core/text.hpp"
#include "services/ai/json_read.hpp"
#include "services/ai/key_mask.hpp"
#include "services/ai/log.hpp"
#include "services/ai/sse.hpp"
#include "services/ai/vendor_failure.hpp"

#include <algorithm>

namespace qv::services::ai::gemini {

using nlohmann::json;
namespace jr = json_read;

const std::vector<std::string> MODELS = {"gemini-3-pro-preview", "gemini-2.5-pro", "gemini-2.5-flash",
                                         "gemini-2.0-flash"};
const std::vector<std::string> THINKING_MODELS = {"gemini-3-pro-preview"};

namespace {

auto log() {
    static auto logger = ai_logger("gemini");
    return logger;
}

json text_content(const char* role, std::string text) {
    return {{"role", role}, {"parts", json::array({{{"text", std::move(text)}}})}};
}

bool empty_schema(const json* schema) {
    return !schema || schema->is_null() || (schema->is_object() && schema->empty());
}

}  // namespace

bool is_thinking_model(std::string_view model) {
    return std::find(THINKING_MODELS.begin(), THINKING_MODELS.end(), model) != THINKING_MODELS.end();
}

ConvertedMessages convert_messages(const Messages& messages) {
    ConvertedMessages out;
    for (const auto& m : messages) {
        auto f = message_fields(m);
        if (f.role == "system") {
            out.system = f.content_text();
        } else if (f.role == "user" || f.role == "tool") {
            out.messages.push_back(text_content("user", f.content_text()));
        } else if (f.role == "assistant") {
            out.messages.push_back(text_content("model", f.content_text()));
        }
    }
    return out;
}

json convert_tools(const json& tools) {
    json declarations = json::array();
    std::vector<std::string> names;
    if (!tools.is_array()) return declarations;
    for (const auto& tool : tools) {
        const json* source = nullptr;
        const json* schema = nullptr;
        if (jr::text(tool, "type") == "function") {
            source = &jr::object(tool, "function");
            schema = jr::member(*source, "parameters");
        } else if (jr::member(tool, "name")) {
            source = &tool;
            schema = jr::member(tool, "parameters");
            if (!schema) schema = jr::member(tool, "input_schema");
        } else {
            std::vector<std::string> keys;
            if (tool.is_object()) {
                for (const auto& item : tool.items()) keys.push_back(item.key());
            }
            log()->warn("Skipping unknown tool format: {}", quoted_list(keys));
            continue;
        }
        json declaration = {{"name", jr::text_or(*source, "name")},
                            {"description", jr::text_or(*source, "description")}};
        if (!empty_schema(schema)) declaration["parameters"] = *schema;
        names.push_back(declaration["name"].get<std::string>());
        declarations.push_back(std::move(declaration));
    }
    log()->info("Gemini: converted {} function declarations: {}", declarations.size(), quoted_list(names));
    return declarations;
}

json build_request(const ConvertedMessages& converted, const std::string& model, const ChatOptions& options) {
    const bool thinking = is_thinking_model(model);
    json config = {{"temperature", thinking ? 1.0 : options.temperature}};
    if (options.max_tokens.value_or(0)) config["maxOutputTokens"] = *options.max_tokens;
    if (thinking)
        config["thinkingConfig"] = {{"thinkingLevel", options.thinking_level.value_or(DEFAULT_THINKING_LEVEL)}};
    json body = {{"contents", converted.messages}, {"generationConfig", std::move(config)}};
    if (converted.system && !converted.system->empty()) {
        body["systemInstruction"] = {{"parts", json::array({{{"text", *converted.system}}})}};
    }
    if (options.tool_count()) {
        body["tools"] = json::array({{{"functionDeclarations", convert_tools(options.tools)}}});
        body["toolConfig"] = {{"functionCallingConfig", {{"mode", "AUTO"}}}};
    }
    return body;
}

namespace {

const json& first_candidate_parts(const json& answer) {
    static const json none = json::array();
    const auto& candidates = jr::list(answer, "candidates");
    if (candidates.empty()) return none;
    return jr::list(jr::object(candidates.front(), "content"), "parts");
}

// The answer's combined text (thought parts left out), else every text part.
std::string answer_text(const json& answer) {
    std::string combined, all;
    for (const auto& part : first_candidate_parts(answer)) {
        auto text = jr::text(part, "text");
        if (!text) continue;
        all += *text;
        if (!(jr::member(part, "thought") && part["thought"] == true)) combined += *text;
    }
    return combined.empty() ? all : combined;
}

std::string json_kind(const json& j) {
    if (j.is_object()) return "dict";
    if (j.is_array()) return "list";
    if (j.is_string()) return "str";
    if (j.is_null()) return "NoneType";
    return j.type_name();
}

}  // namespace

AIResponse parse_response(const json& answer, const std::string& model) {
    AIResponse r;
    r.model = model;
    const auto& usage = jr::object(answer, "usageMetadata");
    r.tokens_in = jr::integer_or(usage, "promptTokenCount");
    r.tokens_out = jr::integer_or(usage, "candidatesTokenCount");

    const auto& parts = first_candidate_parts(answer);
    json calls = json::array();
    std::vector<std::string> names, part_kinds;
    for (const auto& part : parts) {
        std::vector<std::string> keys;
        if (part.is_object()) {
            for (const auto& item : part.items()) keys.push_back(item.key());
        }
        part_kinds.push_back(core::join(keys, "+"));
        const auto* call = jr::member(part, "functionCall");
        if (!call || !call->is_object()) continue;
        const json* args = jr::member(*call, "args");
        json copied = json::object();
        if (args && args->is_object()) {
            for (const auto& [key, value] : args->items()) copied[key] = value;
        }
        const std::string name = jr::text_or(*call, "name");
        log()->info("Found function_call: name={}, args_type={}", name, args ? json_kind(*args) : "NoneType");
        calls.push_back({{"name", name}, {"args", std::move(copied)}});
        names.push_back(name);
    }
    if (!parts.empty()) {
        log()->info("Response parts: {}", quoted_list(part_kinds));
        log()->info("Extracted {} tool calls: {}", names.size(), quoted_list(names));
    }
    if (!calls.empty()) r.tool_calls = std::move(calls);

    r.content = answer_text(answer);
    const auto& candidates = jr::list(answer, "candidates");
    if (!candidates.empty()) {
        if (auto reason = jr::text(candidates.front(), "finishReason")) r.finish_reason = core::to_lower_ascii(*reason);
    }
    return r;
}

std::string chunk_text(const json& chunk) { return answer_text(chunk); }

std::string status_failure_text(int status, std::string_view body) {
    std::string text = std::to_string(status);
    auto parsed = json::parse(body, nullptr, false);
    if (auto code = jr::text(jr::object(parsed, "error"), "status")) text += " " + *code;
    text += ".";
    if (auto message = vendor_error_message(body); !message.empty()) text += " " + message;
    return text;
}

void throw_failure(const std::string& error_text) {
    const std::string lower = core::to_lower_ascii(error_text);
    auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
    if (has("invalid") && has("key"))
        throw ProviderAuthError("Invalid API key or configuration: " + error_text, "google");
    if (has("rate") || has("quota") || has("exhausted")) {
        throw ProviderRateLimitError("Rate limit exceeded: " + error_text, "google");
    }
    throw ProviderError("Unexpected error: " + error_text, "google");
}

}  // namespace qv::services::ai::gemini

// ---------------------------------------------------------------- the provider

namespace qv::services::ai {

using nlohmann::json;
namespace jr = json_read;

namespace {

std::string model_path(const std::string& model, std::string_view action) {
    return "/v1beta/models/" + core::url_encode(model) + ":" + std::string(action);
}

}  // namespace

GoogleProvider::GoogleProvider(std::string api_key, VendorEndpoint endpoint, json options)
    : BaseProvider(std::move(api_key), std::move(options)), endpoint_(std::move(endpoint)) {}

ConvertedMessages GoogleProvider::_convert_messages(const Messages& messages) const {
    return gemini::convert_messages(messages);
}

core::http::Headers GoogleProvider::headers() const { return {{"x-goog-api-key", api_key()}}; }

void GoogleProvider::vendor_failed(const VendorCallError& e) const {
    const auto& f = e.failure();
    const std::string text =
        f.kind == VendorFailure::Kind::status ? gemini::status_failure_text(f.status, e.body()) : f.text;
    gemini::throw_failure(redact_key(text, api_key()));
}

void GoogleProvider::unexpected_failure(const std::exception& e) const {
    gemini::throw_failure(redact_key(e.what(), api_key()));
}

AIResponse GoogleProvider::chat(const Messages& messages, const ChatOptions& options) {
    return guarded([&] {
        const std::string model = options.model.value_or(default_model());
        const json body = gemini::build_request(_convert_messages(messages), model, options);
        return gemini::parse_response(call_vendor(endpoint_, VendorCall::post(model_path(model, "generateContent"),
                                                                              body, headers(), endpoint_.chat_timeout)),
                                      model);
    });
}

void GoogleProvider::stream(const Messages& messages, const ChatOptions& options, const ChunkSink& sink) {
    guarded([&] {
        const std::string model = options.model.value_or(default_model());
        const json body = gemini::build_request(_convert_messages(messages), model, options);
        SseParser parser([&](const SseEvent& event) {
            const auto data = json::parse(event.data, nullptr, /*allow_exceptions=*/false);
            if (data.is_discarded()) return;
            StreamChunk chunk;
            chunk.content = gemini::chunk_text(data);
            if (!chunk.content.empty()) sink(chunk);
        });
        stream_vendor(endpoint_,
                      VendorCall::post(model_path(model, "streamGenerateContent?alt=sse"), body, headers(),
                                       endpoint_.chat_timeout),
                      [&](std::string_view bytes) { parser.feed(bytes); });
        parser.finish();
        StreamChunk last;
        last.is_final = true;
        sink(last);
    });
}

long long GoogleProvider::count_tokens(std::string_view text, const std::optional<std::string>& model) {
    const json body = {{"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", text}}})}}})}};
    try {
        const auto call = VendorCall::post(model_path(model.value_or(default_model()), "countTokens"), body, headers(),
                                           endpoint_.check_timeout);
        if (auto n = jr::integer(call_vendor(endpoint_, call), "totalTokens")) return *n;
    } catch (const std::exception&) {}
    return estimate_tokens_by_length(text);
}

bool GoogleProvider::validate_key() {
    try {
        // The first entry of the list must be there.
        return !jr::list(call_vendor(endpoint_, VendorCall::get("/v1beta/models", headers(), endpoint_.check_timeout)),
                         "models")
                    .empty();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qv::services::ai
