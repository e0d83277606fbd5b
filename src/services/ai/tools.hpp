#pragma once
// The assistant's tools: named operations with typed parameters that a model
// may call during a chat. This header holds the machinery every tool shares
// (the description of a tool and its parameters, their declarations in the
// three vendors' formats, the registry, the outcome of a run and its text
// form, the parsing of vendor-shaped calls, the executor and the vendor-shaped
// result messages) and the catalogue of the 19 built-in tools.
//
//   auto registry = create_tool_registry();
//   ToolExecutor run(registry, &db, conversation_id, &ctx);
//   auto batch = run.execute_all(ToolExecutor::parse_anthropic_tool_uses(reply_blocks));
//   batch.to_anthropic_content();      // the tool_result blocks of the next turn
//   batch.get_modified_sections();     // {"contact", "tags"}
//
// Every call of one model reply runs in order in the request's session, each
// inside a savepoint: a tool that fails leaves nothing behind, and the other
// calls' changes stay. Once a search tool has brought outside text (web,
// video or podcast results) into the exchange, the record-changing tools no
// longer write: each becomes a pending suggestion that the owner accepts or
// rejects (apply_tool_suggestion runs it then).
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::db {
class Session;
}
namespace qv::models {
struct AISuggestion;
}
namespace qv::services {
class AppContext;
}

namespace qv::services::ai {

enum class ToolResultStatus { success, error, partial };
std::string to_string(ToolResultStatus status);

// Section names of the person and organization pages that tools report as changed.
namespace sections {
inline constexpr const char* EMPLOYMENT = "employment";
inline constexpr const char* EDUCATION = "education";
inline constexpr const char* RELATIONSHIPS = "relationships";
inline constexpr const char* KEY_PEOPLE = "key_people";
inline constexpr const char* CONTACT = "contact";
inline constexpr const char* TAGS = "tags";
inline constexpr const char* SOCIAL = "social";
}  // namespace sections

struct ToolResult {
    ToolResultStatus status = ToolResultStatus::success;
    nlohmann::json output = nullptr;
    std::optional<std::string> error;
    nlohmann::json metadata = nlohmann::json::object();

    static ToolResult success(nlohmann::json output, nlohmann::json metadata = nlohmann::json::object());
    static ToolResult create_error(std::string error, nlohmann::json metadata = nlohmann::json::object());
    static ToolResult partial(nlohmann::json output, std::optional<std::string> error,
                              nlohmann::json metadata = nlohmann::json::object());
    bool ok() const { return status == ToolResultStatus::success; }

    nlohmann::json to_dict() const;
    // The text given to OpenAI and Anthropic models.
    std::string to_message_content() const;
};

struct ToolParameter {
    std::string name;
    std::string description;
    std::string type = "string";  // "string", "number", "boolean"
    bool required = true;
    std::vector<std::string> enum_values = {};
    nlohmann::json default_value = nullptr;  // advertised when not null

    nlohmann::json to_json_schema() const;
};

// What one exchange (one user message and the model's rounds on it) has
// seen so far; shared by the executors of its rounds.
struct ExchangeState {
    // A search tool returned web, video or podcast text in this exchange.
    bool outside_text = false;
};

// What a handler runs with: the request's session when it declares it takes
// one, the conversation identifier when it declares it and the executor has
// one, and the application (HTTP client, keys, configuration).
struct ToolContext {
    db::Session* db = nullptr;
    std::optional<std::string> conversation_id;
    AppContext* app = nullptr;
};

using ToolHandler = std::function<ToolResult(const nlohmann::json& args, ToolContext& ctx)>;

struct Tool {
    std::string name;
    std::string description;
    std::vector<ToolParameter> parameters;
    ToolHandler handler;
    std::string category = "general";
    bool requires_confirmation = false;
    bool takes_db = true;
    bool takes_conversation_id = false;
    // Writes contact records directly (deferred to a suggestion once outside text was read).
    bool changes_records = false;
    // Returns text from outside services.
    bool reads_outside_text = false;

    nlohmann::json parameters_schema() const;
    nlohmann::json to_openai_format() const;
    nlohmann::json to_anthropic_format() const;
    nlohmann::json to_google_format() const;
};

class ToolRegistry {
public:
    // A name already present is replaced in its old position.
    void register_tool(Tool tool);
    void unregister(const std::string& name);
    const Tool* get(const std::string& name) const;
    std::vector<const Tool*> list_tools(const std::optional<std::string>& category = std::nullopt) const;
    std::vector<std::string> list_names() const;
    nlohmann::json to_openai_tools(const std::vector<std::string>& categories = {}) const;
    nlohmann::json to_anthropic_tools(const std::vector<std::string>& categories = {}) const;
    nlohmann::json to_google_tools(const std::vector<std::string>& categories = {}) const;

private:
    nlohmann::json declarations(const std::vector<std::string>& categories,
                                nlohmann::json (Tool::*format)() const) const;
    std::vector<Tool> tools_;
};

// A process-wide registry, empty until something registers in it.
ToolRegistry& get_global_registry();

struct ToolCall {
    std::string id;
    std::string name;
    nlohmann::json arguments = nlohmann::json::object();

    static ToolCall from_openai_format(const nlohmann::json& call);
    static ToolCall from_anthropic_format(const nlohmann::json& block);
    static ToolCall from_google_format(const nlohmann::json& call);
};

struct ToolExecutionResult {
    std::vector<std::pair<ToolCall, ToolResult>> results;
    bool has_errors = false;

    // The sections reported by the successful results, each once, in name order.
    std::vector<std::string> get_modified_sections() const;
    nlohmann::json to_openai_messages() const;
    nlohmann::json to_anthropic_content() const;
    nlohmann::json to_google_parts() const;
};

class ToolExecutor {
public:
    ToolExecutor(const ToolRegistry& registry, db::Session* db = nullptr,
                 std::optional<std::string> conversation_id = std::nullopt, AppContext* app = nullptr,
                 ExchangeState* exchange = nullptr);

    ToolResult execute(const ToolCall& call);
    ToolExecutionResult execute_all(const std::vector<ToolCall>& calls);

    static std::vector<ToolCall> parse_openai_tool_calls(const nlohmann::json& calls);
    static std::vector<ToolCall> parse_anthropic_tool_uses(const nlohmann::json& blocks);
    static std::vector<ToolCall> parse_google_function_calls(const nlohmann::json& calls);
    std::optional<ToolExecutionResult> process_openai_response(const nlohmann::json& response);
    std::optional<ToolExecutionResult> process_anthropic_response(const nlohmann::json& response);
    std::vector<ToolCall> get_tools_requiring_confirmation(const std::vector<ToolCall>& calls) const;

    const ExchangeState& exchange() const { return *exchange_; }

private:
    ToolResult run_handler(const Tool& tool, const ToolCall& call);
    ToolResult defer(const Tool& tool, const ToolCall& call);

    const ToolRegistry& registry_;
    db::Session* db_;
    std::optional<std::string> conversation_id_;
    AppContext* app_;
    ExchangeState own_exchange_;
    ExchangeState* exchange_;
};

// The catalogue: SEARCH_TOOLS (category "search") and CRM_TOOLS (category "crm").
const std::vector<Tool>& SEARCH_TOOLS();
const std::vector<Tool>& CRM_TOOLS();
// A new list of the 19 tools, the search tools first.
std::vector<Tool> get_default_tools();
ToolRegistry create_tool_registry(bool include_search = true, bool include_crm = true);

// Suggestions that stand for a deferred tool call carry this field name prefix
// ("tool:add_email") and the call's arguments as JSON in suggested_value.
inline constexpr std::string_view TOOL_SUGGESTION_PREFIX = "tool:";
bool is_tool_suggestion(const models::AISuggestion& suggestion);
// Runs the deferred call now (the owner accepted it) in `db`, inside a
// savepoint; the tool's own result (an error leaves nothing written).
ToolResult apply_tool_suggestion(AppContext* app, db::Session& db, const models::AISuggestion& suggestion);

}  // namespace qv::services::ai
