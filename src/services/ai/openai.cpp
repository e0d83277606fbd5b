#include "services/ai/openai.hpp"

#include "core/text.hpp"
#include "services/ai/json_read.hpp"
#include "services/ai/key_mask.hpp"
#include "services/ai/log.hpp"
#include "services/ai/sse.hpp"

namespace qv::services::ai::openai {

using nlohmann::json;
namespace jr = json_read;

const std::vector<std::string> MODELS = {"gpt-4o", "gpt-4o-mini", "gpt-4-turbo", "gpt-4", "gpt-3.5-turbo"};

json convert_messages(const Messages& messages) {
    json out = json::array();
    for (const auto& m : messages) {
        auto f = message_fields(m);
        json entry = {{"role", f.role}, {"content", f.content}};
        if (f.name) entry["name"] = *f.name;
        if (f.tool_call_id) entry["tool_call_id"] = *f.tool_call_id;
        if (f.has_tool_calls()) entry["tool_calls"] = f.tool_calls;
        out.push_back(std::move(entry));
    }
    return out;
}

json build_request(const json& messages, const ChatOptions& options, bool stream) {
    json body = {
        {"model", options.model.value_or(DEFAULT_MODEL)},
        {"messages", messages},
        {"temperature", options.temperature},
    };
    if (options.max_tokens.value_or(0)) body["max_tokens"] = *options.max_tokens;
    if (options.tool_count()) {
        body["tools"] = options.tools;
        if (!stream) body["tool_choice"] = "auto";
    }
    if (stream) body["stream"] = true;
    if (options.extra.is_object()) {
        for (const auto& [key, value] : options.extra.items()) body[key] = value;
    }
    return body;
}

AIResponse parse_response(const json& answer) {
    AIResponse r;
    const auto& choices = jr::list(answer, "choices");
    const json& choice = choices.empty() ? json::object() : choices.front();
    const auto& message = jr::object(choice, "message");
    r.content = jr::text_or(message, "content");
    const auto& calls = jr::list(message, "tool_calls");
    if (!calls.empty()) {
        json out = json::array();
        for (const auto& call : calls) {
            const auto& function = jr::object(call, "function");
            out.push_back(
                {{"id", jr::text_or(call, "id")},
                 {"type", jr::text_or(call, "type")},
                 {"function",
                  {{"name", jr::text_or(function, "name")}, {"arguments", jr::text_or(function, "arguments")}}}});
        }
        r.tool_calls = std::move(out);
    }
    r.model = jr::text_or(answer, "model");
    const auto& usage = jr::object(answer, "usage");
    r.tokens_in = jr::integer_or(usage, "prompt_tokens");
    r.tokens_out = jr::integer_or(usage, "completion_tokens");
    r.finish_reason = jr::text(choice, "finish_reason");
    return r;
}

std::optional<StreamChunk> parse_stream_chunk(const json& chunk) {
    const auto& choices = jr::list(chunk, "choices");
    if (choices.empty()) return std::nullopt;
    const auto& choice = choices.front();
    StreamChunk c;
    c.content = jr::text_or(jr::object(choice, "delta"), "content");
    c.finish_reason = jr::text(choice, "finish_reason");
    c.is_final = c.finish_reason.has_value();
    return c;
}

}  // namespace qv::services::ai::openai

// ---------------------------------------------------------------- the provider

namespace qv::services::ai {

using nlohmann::json;
namespace jr = json_read;

namespace {

auto log() {
    static const auto logger = ai_logger("openai");
    return logger;
}

std::vector<std::string> tool_names(const json& tools) {
    std::vector<std::string> names;
    if (!tools.is_array()) return names;
    for (const auto& t : tools) names.push_back(jr::text_or(jr::object(t, "function"), "name", jr::text_or(t, "name")));
    return names;
}

}  // namespace

OpenAIProvider::OpenAIProvider(std::string api_key, VendorEndpoint endpoint, std::optional<std::string> base_url,
                               json options)
    : BaseProvider(std::move(api_key), std::move(options)), endpoint_(std::move(endpoint)) {
    if (base_url) endpoint_.base_url = *base_url;
}

ConvertedMessages OpenAIProvider::_convert_messages(const Messages& messages) const {
    ConvertedMessages out;
    out.messages = openai::convert_messages(messages);
    return out;
}

core::http::Headers OpenAIProvider::headers() const { return {{"Authorization", "Bearer " + api_key()}}; }

AIResponse OpenAIProvider::chat(const Messages& messages, const ChatOptions& options) {
    return guarded([&] {
        const json body = openai::build_request(_convert_messages(messages).messages, options);
        log()->info("OpenAI request - model: {}, tools count: {}", body["model"].get<std::string>(),
                    options.tool_count());
        if (options.tool_count()) log()->info("OpenAI tools being sent: {}", quoted_list(tool_names(options.tools)));
        AIResponse r = openai::parse_response(
            call_vendor(endpoint_, VendorCall::post("/v1/chat/completions", body, headers(), endpoint_.chat_timeout)));
        log()->info("OpenAI response - finish_reason: {}, has_tool_calls: {}", r.finish_reason.value_or("None"),
                    r.tool_calls ? "true" : "false");
        return r;
    });
}

void OpenAIProvider::stream(const Messages& messages, const ChatOptions& options, const ChunkSink& sink) {
    guarded([&] {
        const json body = openai::build_request(_convert_messages(messages).messages, options, /*stream=*/true);
        bool done = false;
        SseParser parser([&](const SseEvent& event) {
            if (done) return;
            if (core::trim_view(event.data) == "[DONE]") {
                done = true;
                return;
            }
            const auto data = json::parse(event.data, nullptr, /*allow_exceptions=*/false);
            if (data.is_discarded()) return;
            if (auto chunk = openai::parse_stream_chunk(data)) sink(*chunk);
        });
        stream_vendor(endpoint_, VendorCall::post("/v1/chat/completions", body, headers(), endpoint_.chat_timeout),
                      [&](std::string_view bytes) { parser.feed(bytes); });
        parser.finish();
    });
}

long long OpenAIProvider::count_tokens(std::string_view text, const std::optional<std::string>&) {
    return estimate_tokens_by_length(text);
}

bool OpenAIProvider::validate_key() {
    try {
        call_vendor(endpoint_, VendorCall::get("/v1/models", headers(), endpoint_.check_timeout));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qv::services::ai
