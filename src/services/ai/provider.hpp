#pragma once
// The provider layer: one interface over the model vendors (Anthropic, OpenAI,
// Gemini). Callers hand a provider a list of messages, either ChatMessage
// records or plain JSON maps with the same keys, and get an AIResponse back;
// tool declarations, tool calls and tool results travel in the vendor's own
// JSON shapes (the tool layer builds and reads them).
//
//   ProviderFactory factory(db);
//   auto& provider = factory.get_provider("anthropic");
//   ChatOptions options;
//   options.max_tokens = 200;
//   AIResponse r = provider.chat({ChatMessage{"user", "Hello"}}, options);
#include "core/errors.hpp"
#include "services/ai/vendor_http.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::services::ai {

// One message as the research workflows build it. A record carries no tool calls.
struct ChatMessage {
    ChatMessage(std::string role, std::string content, std::optional<std::string> name = std::nullopt,
                std::optional<std::string> tool_call_id = std::nullopt)
        : role(std::move(role)),
          content(std::move(content)),
          name(std::move(name)),
          tool_call_id(std::move(tool_call_id)) {}

    std::string role;  // "system", "user", "assistant" or "tool"
    std::string content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
};

// A message in either form: a record, or a map with `role`, `content`
// (text, or a list of vendor content blocks), optionally `name`,
// `tool_call_id` and, on an assistant message, `tool_calls`.
using Message = std::variant<ChatMessage, nlohmann::json>;
using Messages = std::vector<Message>;

// The fields of a message, whichever its form: a missing role reads as
// "user", a missing (or null) content as empty text.
struct MessageFields {
    std::string role = "user";
    nlohmann::json content = "";  // a string, or a list of content blocks
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    nlohmann::json tool_calls;  // the map's `tool_calls` as given; null for a record or when absent

    // The content as text: the string itself, a list as its JSON text.
    std::string content_text() const;
    // True when `tool_calls` is a list with at least one entry.
    bool has_tool_calls() const;
};
MessageFields message_fields(const Message& message);

// One answer of a model.
struct AIResponse {
    std::string content;  // empty when the model only called tools
    std::string model;
    long long tokens_in = 0;
    long long tokens_out = 0;
    std::optional<std::string> finish_reason;
    // The tool calls in the vendor's shape (Anthropic: id, type "tool_use",
    // name, input; OpenAI: id, type, function {name, arguments as JSON text};
    // Gemini: name, args). A list with at least one entry, or nothing.
    std::optional<nlohmann::json> tool_calls;

    long long total_tokens() const { return tokens_in + tokens_out; }
};

// One piece of a streamed answer; the last one has is_final set.
struct StreamChunk {
    std::string content;
    bool is_final = false;
    std::optional<long long> tokens_in;
    std::optional<long long> tokens_out;
    std::optional<std::string> finish_reason;
    std::optional<nlohmann::json> tool_calls;  // not filled by any vendor here
};
using ChunkSink = std::function<void(const StreamChunk&)>;

// The arguments of chat() and stream() beside the messages.
struct ChatOptions {
    std::optional<std::string> model;  // nothing: the provider's default model
    double temperature = 0.7;
    std::optional<int> max_tokens;                    // nothing or 0: the vendor's or provider's default
    nlohmann::json tools;                             // tool definitions in the vendor's format; null or [] for none
    std::optional<std::string> thinking_level;        // Gemini thinking models: "low" or "high"
    nlohmann::json extra = nlohmann::json::object();  // further named options (OpenAI adds them to the request)

    std::size_t tool_count() const { return tools.is_array() ? tools.size() : 0; }
};

// Any failure of the layer. Its text is "[{provider}] {message}". Route
// handlers answer it as 503 unless they say otherwise.
class ProviderError : public core::Error {
public:
    explicit ProviderError(std::string message, std::string provider = "unknown");
    const std::string& message() const { return message_; }
    const std::string& provider() const { return provider_; }

private:
    std::string message_;
    std::string provider_;
};

// The vendor refused the key or the configuration.
class ProviderAuthError : public ProviderError {
public:
    using ProviderError::ProviderError;
};

// The vendor's rate limit or quota.
class ProviderRateLimitError : public ProviderError {
public:
    ProviderRateLimitError(std::string message, std::string provider, std::optional<int> retry_after = std::nullopt)
        : ProviderError(std::move(message), std::move(provider)), retry_after(retry_after) {}
    std::optional<int> retry_after;  // seconds; not filled by any vendor here
};

// Declared for connection failures; the vendors report those as ProviderError.
class ProviderConnectionError : public ProviderError {
public:
    using ProviderError::ProviderError;
};

// The messages of a conversation in a vendor's shape: the system text
// (vendors that take it apart from the list) and the message list.
struct ConvertedMessages {
    std::optional<std::string> system;
    nlohmann::json messages = nlohmann::json::array();
};

// One model vendor. Instances belong to one request (or one chat turn) and
// are not shared between threads; they keep their key for life.
class BaseProvider {
public:
    explicit BaseProvider(std::string api_key, nlohmann::json options = nlohmann::json::object());
    virtual ~BaseProvider();
    BaseProvider(const BaseProvider&) = delete;
    BaseProvider& operator=(const BaseProvider&) = delete;

    virtual std::string name() const = 0;          // "anthropic", "openai" or "google"
    virtual std::string display_name() const = 0;  // "Claude", "OpenAI" or "Gemini"
    virtual std::vector<std::string> available_models() const = 0;
    // The first available model (empty for none); each vendor names its own.
    virtual std::string default_model() const;

    // One model call. Throws ProviderError (or a subclass) on any failure.
    virtual AIResponse chat(const Messages& messages, const ChatOptions& options = {}) = 0;
    // The answer in pieces, handed to `sink` as they arrive; the last has is_final set.
    virtual void stream(const Messages& messages, const ChatOptions& options, const ChunkSink& sink) = 0;
    virtual long long count_tokens(std::string_view text, const std::optional<std::string>& model = std::nullopt) = 0;
    // One minimal vendor call with the instance's key; never throws.
    virtual bool validate_key() = 0;

    // Default: each message as {role, content} plus name and tool_call_id when set.
    virtual ConvertedMessages _convert_messages(const Messages& messages) const;

    const nlohmann::json& options() const { return options_; }

protected:
    const std::string& api_key() const { return api_key_; }

    // Runs one exchange with the vendor: a ProviderError passes as it is, a
    // failed vendor call becomes this provider's error (vendor_failed),
    // anything else "Unexpected error: …" (unexpected_failure).
    template <class Exchange>
    auto guarded(Exchange&& exchange) -> decltype(exchange()) {
        try {
            return exchange();
        } catch (const ProviderError&) {
            throw;
        } catch (const VendorCallError& e) {
            vendor_failed(e);
            throw;  // (not reached: vendor_failed throws)
        } catch (const std::exception& e) {
            unexpected_failure(e);
            throw;
        }
    }
    // By default the failure's kind decides (throw_api_failure); the key never shows in the text.
    [[noreturn]] virtual void vendor_failed(const VendorCallError& e) const;
    [[noreturn]] virtual void unexpected_failure(const std::exception& e) const;

private:
    std::string api_key_;
    nlohmann::json options_;
};

// A list of texts as "['a', 'b']": each in single quotes, joined by ", ".
std::string quoted_list(const std::vector<std::string>& items);

// Characters divided by 4, rounded down: the token estimate without a tokenizer.
long long estimate_tokens_by_length(std::string_view text);

}  // namespace qv::services::ai
