#pragma once
// OpenAI Chat Completions API: the models, the message conversion, the
// request body, the answer and stream reading.
#include "services/ai/provider.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qv::services::ai::openai {

extern const std::vector<std::string> MODELS;
inline constexpr const char* DEFAULT_MODEL = "gpt-4o";

// Each message as {role, content} plus name, tool_call_id and (a map's
// non-empty) tool_calls; system messages stay in their place.
nlohmann::json convert_messages(const Messages& messages);

// The chat-completion body: model (nothing → the default), messages,
// temperature, max_tokens (only when neither nothing nor 0), tools with
// tool_choice "auto" (a stream sends "stream": true and no tool_choice), then
// every further named option, replacing a field of the same name.
nlohmann::json build_request(const nlohmann::json& messages, const ChatOptions& options, bool stream = false);

// The first choice of an answer read into an AIResponse; tool-call
// arguments stay the JSON text the vendor sent.
AIResponse parse_response(const nlohmann::json& answer);

// One streamed chunk: nothing when it has no choice; else the first choice's
// new text, final exactly when that choice reports a finish reason.
std::optional<StreamChunk> parse_stream_chunk(const nlohmann::json& chunk);

}  // namespace qv::services::ai::openai
