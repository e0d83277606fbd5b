/*
 * Turns the two message forms, records and JSON maps, into one set of fields, and gives the
 * providers their shared error handling and defaults. Message conversion goes through
 * message_fields, so the defaults for missing or null values are settled there. Failures leave as
 * ProviderError text from which the instance's key has been redacted first.
 */
#include "services/ai/provider.hpp"

#include "core/text.hpp"
#include "services/ai/key_mask.hpp"

namespace qv::services::ai {

using nlohmann::json;

std::string MessageFields::content_text() const {
    if (content.is_string()) return content.get<std::string>();
    if (content.is_null()) return {};
    return content.dump();
}

bool MessageFields::has_tool_calls() const { return tool_calls.is_array() && !tool_calls.empty(); }

namespace {

std::optional<std::string> optional_text(const json& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // A value that is not text is kept as its JSON text, so a name of 7 reads as "7".
    return it->dump();
}

}  // namespace

MessageFields message_fields(const Message& message) {
    MessageFields f;
    if (const auto* record = std::get_if<ChatMessage>(&message)) {
        f.role = record->role;
        f.content = record->content;
        f.name = record->name;
        f.tool_call_id = record->tool_call_id;
        return f;
    }
    const json& map = std::get<json>(message);
    // A JSON value that is not a map yields the defaults: role "user" and empty text.
    if (!map.is_object()) return f;
    if (auto role = optional_text(map, "role")) f.role = *role;
    if (auto it = map.find("content"); it != map.end() && !it->is_null()) {
        // Numbers, booleans and maps become text, so later code meets only a string or a list
        // here.
        f.content = it->is_string() || it->is_array() ? *it : json(it->dump());
    }
    f.name = optional_text(map, "name");
    f.tool_call_id = optional_text(map, "tool_call_id");
    // Copied without a type check; has_tool_calls() does the checking.
    if (auto it = map.find("tool_calls"); it != map.end()) f.tool_calls = *it;
    return f;
}

ProviderError::ProviderError(std::string message, std::string provider)
    : core::Error(core::ErrorKind::unavailable, "[" + provider + "] " + message),
      message_(std::move(message)),
      provider_(std::move(provider)) {}

BaseProvider::BaseProvider(std::string api_key, json options)
    : api_key_(std::move(api_key)), options_(options.is_object() ? std::move(options) : json::object()) {}

BaseProvider::~BaseProvider() = default;

void BaseProvider::vendor_failed(const VendorCallError& e) const {
    VendorFailure failure = e.failure();
    failure.text = redact_key(failure.text, api_key_);
    throw_api_failure(failure, name());
}

void BaseProvider::unexpected_failure(const std::exception& e) const {
    throw ProviderError("Unexpected error: " + redact_key(e.what(), api_key_), name());
}

std::string BaseProvider::default_model() const {
    auto models = available_models();
    return models.empty() ? std::string() : models.front();
}

// Tool calls are not carried over, and `system` stays unset because system messages remain in the
// list.
ConvertedMessages BaseProvider::_convert_messages(const Messages& messages) const {
    ConvertedMessages out;
    for (const auto& m : messages) {
        auto f = message_fields(m);
        json entry = {{"role", f.role}, {"content", f.content}};
        if (f.name) entry["name"] = *f.name;
        if (f.tool_call_id) entry["tool_call_id"] = *f.tool_call_id;
        out.messages.push_back(std::move(entry));
    }
    return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '\'';
        for (char c : items[i]) {
            // Escapes backslashes and quotes so an item cannot end its own quoting: it's becomes
            // 'it\'s'.
            if (c == '\\' || c == '\'') out += '\\';
            out += c;
        }
        out += '\'';
    }
    return out + "]";
}

long long estimate_tokens_by_length(std::string_view text) {
    // Integer division: 11 characters give 2, and fewer than 4 give 0.
    return static_cast<long long>(core::utf8_length(text) / 4);
}

}  // namespace qv::services::ai
