#pragma once
// OpenAI Chat Completions API: the models, the message conversion, the
// request body, the answer and stream reading.
#include "services/ai/provider.hpp"
#include "services/ai/vendor_http.hpp"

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

namespace qv::services::ai {

// GPT models over the OpenAI Chat Completions API (POST /v1/chat/completions).
class OpenAIProvider : public BaseProvider {
public:
    // `base_url`, when given, replaces the endpoint's address.
    OpenAIProvider(std::string api_key, VendorEndpoint endpoint, std::optional<std::string> base_url = std::nullopt,
                   nlohmann::json options = nlohmann::json::object());

    std::string name() const override { return "openai"; }
    std::string display_name() const override { return "OpenAI"; }
    std::vector<std::string> available_models() const override { return openai::MODELS; }
    std::string default_model() const override { return openai::DEFAULT_MODEL; }

    AIResponse chat(const Messages& messages, const ChatOptions& options = {}) override;
    void stream(const Messages& messages, const ChatOptions& options, const ChunkSink& sink) override;
    // Without a tokenizer: characters divided by 4.
    long long count_tokens(std::string_view text, const std::optional<std::string>& model = std::nullopt) override;
    bool validate_key() override;
    ConvertedMessages _convert_messages(const Messages& messages) const override;

private:
    core::http::Headers headers() const;

    VendorEndpoint endpoint_;
};

}  // namespace qv::services::ai
