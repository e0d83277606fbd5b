#pragma once
// Google Gemini API (content generation): the models, the message and tool
// conversion, the request body with its generation settings, the answer and
// stream reading, and the classification of failures by their text.
#include "services/ai/provider.hpp"
#include "services/ai/vendor_http.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::services::ai::gemini {

extern const std::vector<std::string> MODELS;
extern const std::vector<std::string> THINKING_MODELS;
inline constexpr const char* DEFAULT_MODEL = "gemini-2.0-flash";
inline constexpr const char* DEFAULT_THINKING_LEVEL = "high";

// Exactly one of THINKING_MODELS.
bool is_thinking_model(std::string_view model);

// The system instruction (the last system message) and the contents: user
// and tool messages as role "user", assistant messages as role "model" with
// their text only (tool calls are not sent); other roles are dropped.
ConvertedMessages convert_messages(const Messages& messages);

// Function declarations from tool definitions in any of the three shapes;
// definitions of no known shape are skipped with a warning.
nlohmann::json convert_tools(const nlohmann::json& tools);

// The content-generation body: contents, systemInstruction (when not empty),
// generationConfig (temperature — 1.0 for a thinking model —, maxOutputTokens
// when neither nothing nor 0, thinkingConfig for a thinking model), tools and
// toolConfig (mode AUTO) when there are tools.
nlohmann::json build_request(const ConvertedMessages& converted, const std::string& model, const ChatOptions& options);

// An answer read into an AIResponse; `model` is the one requested.
AIResponse parse_response(const nlohmann::json& answer, const std::string& model);

// The text of one streamed answer chunk, read as the content of an answer.
std::string chunk_text(const nlohmann::json& chunk);

// "{code} {STATUS}. {message}", the text of a refused call.
std::string status_failure_text(int status, std::string_view body);

// Raises, by the lower-cased text: "invalid" and "key" → ProviderAuthError
// "Invalid API key or configuration: {text}"; "rate", "quota" or "exhausted"
// → ProviderRateLimitError "Rate limit exceeded: {text}"; else ProviderError
// "Unexpected error: {text}". All with provider "google".
[[noreturn]] void throw_failure(const std::string& error_text);

}  // namespace qv::services::ai::gemini

namespace qv::services::ai {

// Gemini models over the Gemini API (POST /v1beta/models/{model}:generateContent).
// The key travels in a header, never in the address.
class GoogleProvider : public BaseProvider {
public:
    GoogleProvider(std::string api_key, VendorEndpoint endpoint, nlohmann::json options = nlohmann::json::object());

    std::string name() const override { return "google"; }
    std::string display_name() const override { return "Gemini"; }
    std::vector<std::string> available_models() const override { return gemini::MODELS; }
    std::string default_model() const override { return gemini::DEFAULT_MODEL; }

    AIResponse chat(const Messages& messages, const ChatOptions& options = {}) override;
    void stream(const Messages& messages, const ChatOptions& options, const ChunkSink& sink) override;
    // The vendor's count; characters divided by 4 when that fails.
    long long count_tokens(std::string_view text, const std::optional<std::string>& model = std::nullopt) override;
    bool validate_key() override;
    ConvertedMessages _convert_messages(const Messages& messages) const override;

private:
    core::http::Headers headers() const;
    // Failures are classified by their text (the key never in it).
    [[noreturn]] void vendor_failed(const VendorCallError& e) const override;
    [[noreturn]] void unexpected_failure(const std::exception& e) const override;

    VendorEndpoint endpoint_;
};

}  // namespace qv::services::ai
