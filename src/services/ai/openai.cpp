#include "services/ai/openai.hpp"

#include "services/ai/json_read.hpp"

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
            out.push_back({{"id", jr::text_or(call, "id")},
                           {"type", jr::text_or(call, "type")},
                           {"function",
                            {{"name", jr::text_or(function, "name")},
                             {"arguments", jr::text_or(function, "arguments")}}}});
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
