#pragma once
// Anthropic Messages API: the models, the message conversion, the request
// body, the answer and stream reading.
#include "services/ai/provider.hpp"
#include "services/ai/vendor_http.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::services::ai::anthropic {

// In this order; the default model is the last one.
extern const std::vector<std::string> MODELS;
extern const std::map<std::string, std::string> MODEL_ALIASES;
inline constexpr const char* DEFAULT_MODEL = "claude-3-haiku-20240307";
inline constexpr const char* VALIDATION_MODEL = "claude-3-haiku-20240307";
inline constexpr int DEFAULT_MAX_TOKENS = 4096;
// The API version sent with every request.
inline constexpr const char* API_VERSION = "2023-06-01";

// Nothing → the default model; an alias → its model; anything else unchanged.
std::string resolve_model(const std::optional<std::string>& model);

// System messages become the system text (the last one wins); tool results
// go as "user" messages; an assistant message with tool calls becomes a list
// of a text block (when it has text) and one tool-use block per call.
ConvertedMessages convert_messages(const Messages& messages);

// The message-creation body: model, messages, temperature, max_tokens (4096
// for nothing or 0), system (when not empty), tools (when not empty).
nlohmann::json build_request(const ConvertedMessages& converted, const std::string& model, const ChatOptions& options);

// An answer object read into an AIResponse.
AIResponse parse_response(const nlohmann::json& answer);

// Reads the events of a streamed answer.
class StreamReader {
public:
    // The text piece an event carries, if any. An "error" event throws ProviderError.
    std::optional<StreamChunk> on_event(const std::string& event, const nlohmann::json& data);
    // The closing chunk: empty, final, with the usage and stop reason seen.
    StreamChunk final_chunk() const;

private:
    std::optional<long long> tokens_in_, tokens_out_;
    std::optional<std::string> stop_reason_;
};

}  // namespace qv::services::ai::anthropic

namespace qv::services::ai {

// Claude models over the Anthropic Messages API (POST /v1/messages).
class AnthropicProvider : public BaseProvider {
public:
    AnthropicProvider(std::string api_key, VendorEndpoint endpoint, nlohmann::json options = nlohmann::json::object());

    std::string name() const override { return "anthropic"; }
    std::string display_name() const override { return "Claude"; }
    std::vector<std::string> available_models() const override { return anthropic::MODELS; }
    std::string default_model() const override { return anthropic::DEFAULT_MODEL; }

    AIResponse chat(const Messages& messages, const ChatOptions& options = {}) override;
    void stream(const Messages& messages, const ChatOptions& options, const ChunkSink& sink) override;
    // Without a tokenizer: characters divided by 4.
    long long count_tokens(std::string_view text, const std::optional<std::string>& model = std::nullopt) override;
    bool validate_key() override;
    ConvertedMessages _convert_messages(const Messages& messages) const override;

private:
    VendorCall call(const nlohmann::json& body, std::chrono::milliseconds timeout) const;

    VendorEndpoint endpoint_;
};

}  // namespace qv::services::ai
