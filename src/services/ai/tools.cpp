// The tool framework: declarations, registry, result texts, call parsing,
// the executor with its per-call savepoint and the deferral of record
// changes once outside text was read.
#include "services/ai/tools.hpp"

#include <iostream>

#include "core/errors.hpp"
#include "db/savepoint.hpp"
#include "db/session.hpp"
#include "models/ai_conversation.hpp"
#include "models/person_records.hpp"
#include "services/ai/log.hpp"

namespace qv::services::ai {

using nlohmann::json;

namespace {

auto log() {
    static const auto logger = ai_logger("tools");
    return logger;
}

}  // namespace

// The switch has no default, and the return after it covers a value outside the three enumerators.
std::string to_string(ToolResultStatus status) {
    switch (status) {
    case ToolResultStatus::success: return "success";
    case ToolResultStatus::error: return "error";
    case ToolResultStatus::partial: return "partial";
    }
    return "error";
}

// --- results ------------------------------------------------------------------------------------

ToolResult ToolResult::success(json output, json metadata) {
    return {ToolResultStatus::success, std::move(output), std::nullopt, std::move(metadata)};
}
ToolResult ToolResult::create_error(std::string error, json metadata) {
    return {ToolResultStatus::error, nullptr, std::move(error), std::move(metadata)};
}
ToolResult ToolResult::partial(json output, std::optional<std::string> error, json metadata) {
    return {ToolResultStatus::partial, std::move(output), std::move(error), std::move(metadata)};
}

json ToolResult::to_dict() const {
    return {{"status", to_string(status)},
            {"output", output},
            {"error", error ? json(*error) : json(nullptr)},
            {"metadata", metadata}};
}

namespace {

// Renders a value as text for the model. A bare string goes out without quotes, and top-level null
// and booleans become None, True and False. Inside an object or array they keep their JSON
// spelling, so false alone gives "False" but {"found": false} keeps "false".
std::string plain_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    // The replace handler substitutes invalid UTF-8 in stored or fetched text; with the default
    // handler dump would throw on it.
    if (v.is_object() || v.is_array()) return v.dump(2, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
    return v.dump();
}

}  // namespace

std::string ToolResult::to_message_content() const {
    switch (status) {
    case ToolResultStatus::success: return plain_text(output);
    case ToolResultStatus::error: return "Error: " + error.value_or("");
    case ToolResultStatus::partial: {
        // A null or empty output adds no text, so plain_text's "None" does not appear in front of
        // the note. A null output with the error "timeout" gives just the two line breaks and
        // "Note: timeout".
        std::string out = output.is_null() || (output.is_string() && output.get<std::string>().empty())
                              ? std::string()
                              : plain_text(output);
        if (error && !error->empty()) out += "\n\nNote: " + *error;
        return out;
    }
    }
    return {};
}

// --- declarations -------------------------------------------------------------------------------

json ToolParameter::to_json_schema() const {
    json schema = {{"type", type}, {"description", description}};
    // Optional keys are left out rather than written as empty or null, because an empty "enum"
    // would allow no value and a null "default" would read as a real default.
    if (!enum_values.empty()) schema["enum"] = enum_values;
    if (!default_value.is_null()) schema["default"] = default_value;
    return schema;
}

// "required" is written even when it is an empty array, as for lookup_person. The three provider
// formats differ only in how they wrap this schema and in the key they put it under.
json Tool::parameters_schema() const {
    json properties = json::object();
    json required = json::array();
    for (const auto& p : parameters) {
        properties[p.name] = p.to_json_schema();
        if (p.required) required.push_back(p.name);
    }
    // nlohmann's objects are sorted by key; the model reads the names, not their order.
    return {{"type", "object"}, {"properties", properties}, {"required", required}};
}

json Tool::to_openai_format() const {
    return {{"type", "function"},
            {"function", {{"name", name}, {"description", description}, {"parameters", parameters_schema()}}}};
}
json Tool::to_anthropic_format() const {
    return {{"name", name}, {"description", description}, {"input_schema", parameters_schema()}};
}
json Tool::to_google_format() const {
    return {{"name", name}, {"description", description}, {"parameters", parameters_schema()}};
}

// --- registry -----------------------------------------------------------------------------------

void ToolRegistry::register_tool(Tool tool) {
    // A tool with a known name is replaced in its old position, so the order offered to the model
    // does not change. A new name goes to the end.
    for (auto& t : tools_) {
        if (t.name == tool.name) {
            t = std::move(tool);
            return;
        }
    }
    tools_.push_back(std::move(tool));
}

void ToolRegistry::unregister(const std::string& name) {
    std::erase_if(tools_, [&](const Tool& t) { return t.name == name; });
}

// The pointer leads into the registry's own storage. Do not keep it across register_tool or
// unregister, which may move or destroy the tool.
const Tool* ToolRegistry::get(const std::string& name) const {
    for (const auto& t : tools_)
        if (t.name == name) return &t;
    return nullptr;
}

std::vector<const Tool*> ToolRegistry::list_tools(const std::optional<std::string>& category) const {
    std::vector<const Tool*> out;
    for (const auto& t : tools_)
        if (!category || t.category == *category) out.push_back(&t);
    return out;
}

std::vector<std::string> ToolRegistry::list_names() const {
    std::vector<std::string> out;
    for (const auto& t : tools_) out.push_back(t.name);
    return out;
}

// The one loop behind the three provider lists; format is the Tool method that renders an entry.
// An empty category list means no filter, so every tool is included, in registration order.
json ToolRegistry::declarations(const std::vector<std::string>& categories, json (Tool::*format)() const) const {
    json out = json::array();
    for (const auto& t : tools_) {
        if (!categories.empty() && std::find(categories.begin(), categories.end(), t.category) == categories.end())
            continue;
        out.push_back((t.*format)());
    }
    return out;
}

json ToolRegistry::to_openai_tools(const std::vector<std::string>& categories) const {
    return declarations(categories, &Tool::to_openai_format);
}
json ToolRegistry::to_anthropic_tools(const std::vector<std::string>& categories) const {
    return declarations(categories, &Tool::to_anthropic_format);
}
json ToolRegistry::to_google_tools(const std::vector<std::string>& categories) const {
    return declarations(categories, &Tool::to_google_format);
}

// One registry for the whole process, empty until something registers tools in it.
// create_tool_registry builds a separate one and does not touch this.
ToolRegistry& get_global_registry() {
    static ToolRegistry registry;
    return registry;
}

// --- calls --------------------------------------------------------------------------------------

ToolCall ToolCall::from_openai_format(const json& call) {
    // Malformed input does not stop the batch here: a call without a usable "function" object
    // keeps its id and has no name, so execute answers it with "Unknown tool" under that id.
    ToolCall c;
    if (call.is_object() && call.contains("id") && call["id"].is_string()) c.id = call["id"].get<std::string>();
    if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) return c;
    const json& fn = call["function"];
    c.name = fn.value("name", "");
    if (fn.contains("arguments")) {
        const json& raw = fn["arguments"];
        // Arguments may come as JSON text or as a ready object. Parsing with exceptions off turns
        // broken text into a discarded value. That, or valid JSON that is no object, such as
        // "[1]", leaves c.arguments at its initial value, and missing required arguments are then
        // reported by argument_mismatch.
        json parsed = raw.is_string() ? json::parse(raw.get<std::string>(), nullptr, false) : raw;
        if (!parsed.is_discarded() && parsed.is_object()) c.arguments = parsed;
    }
    return c;
}

ToolCall ToolCall::from_anthropic_format(const json& block) {
    ToolCall c;
    if (!block.is_object()) return c;
    c.id = block.value("id", "");
    c.name = block.value("name", "");
    if (block.contains("input") && block["input"].is_object()) c.arguments = block["input"];
    log()->info("Parsed Anthropic tool call {} ({}) from block {}", c.name, c.id, block.dump());
    return c;
}

ToolCall ToolCall::from_google_format(const json& call) {
    ToolCall c;
    if (!call.is_object()) return c;
    c.name = call.value("name", "");
    c.id = c.name;  // Gemini gives calls no identifier
    if (call.contains("args") && call["args"].is_object()) c.arguments = call["args"];
    return c;
}

std::vector<std::string> ToolExecutionResult::get_modified_sections() const {
    // The set removes duplicates and sorts the names: two successful calls that both report "tags"
    // yield it once.
    std::set<std::string> names;
    for (const auto& [call, result] : results) {
        // Only successful results with the key count. A deferred change passes no such metadata,
        // so it does not report a section as modified before it is approved.
        if (!result.ok() || !result.metadata.contains("modified_sections")) continue;
        for (const auto& s : result.metadata["modified_sections"])
            if (s.is_string()) names.insert(s.get<std::string>());
    }
    return {names.begin(), names.end()};
}

json ToolExecutionResult::to_openai_messages() const {
    json out = json::array();
    for (const auto& [call, result] : results)
        out.push_back({{"role", "tool"}, {"tool_call_id", call.id}, {"content", result.to_message_content()}});
    return out;
}

// Each result is tied to its request by tool_use_id. is_error is set for the error status alone; a
// partial result goes out as a normal one with its note in the text.
json ToolExecutionResult::to_anthropic_content() const {
    json out = json::array();
    for (const auto& [call, result] : results)
        out.push_back({{"type", "tool_result"},
                       {"tool_use_id", call.id},
                       {"content", result.to_message_content()},
                       {"is_error", result.status == ToolResultStatus::error}});
    return out;
}

namespace {
// Treats null, false, 0, "" and empty containers as having no content. The separate string test is
// needed because json::empty() returns false for any string, even "".
bool is_empty_value(const json& v) {
    return v.is_null() || ((v.is_string() || v.is_object() || v.is_array()) && v.empty()) ||
           (v.is_string() && v.get<std::string>().empty()) || (v.is_boolean() && !v.get<bool>()) ||
           (v.is_number() && v.get<double>() == 0.0);
}
}  // namespace

json ToolExecutionResult::to_google_parts() const {
    json out = json::array();
    for (const auto& [call, result] : results) {
        // Output comes first, then the error text, then null. An empty result list with no error
        // is therefore sent as null, and a failed call, whose output is null, sends its error.
        json content =
            !is_empty_value(result.output) ? result.output : (result.error ? json(*result.error) : json(nullptr));
        out.push_back({{"functionResponse", {{"name", call.name}, {"response", {{"content", content}}}}}});
    }
    return out;
}

// --- executor -----------------------------------------------------------------------------------

ToolExecutor::ToolExecutor(const ToolRegistry& registry, db::Session* db, std::optional<std::string> conversation_id,
                           AppContext* app, ExchangeState* exchange)
    : registry_(registry),
      db_(db),
      conversation_id_(std::move(conversation_id)),
      app_(app),
      exchange_(exchange ? exchange : &own_exchange_) {}

namespace {

// The arguments must fit the handler: only declared names, every required one present.
std::optional<std::string> argument_mismatch(const Tool& tool, const json& args) {
    // Unknown names are reported before missing ones, and only the first problem is returned. A
    // call of add_tag with an extra "colour" gives "add_tag() got an unexpected keyword argument
    // 'colour'".
    for (auto it = args.begin(); it != args.end(); ++it) {
        const std::string& name = it.key();
        // db and conversation_id are let through undeclared when the tool takes them, because
        // run_handler supplies these through ToolContext and erases the arguments.
        if (name == "db" && tool.takes_db) continue;
        if (name == "conversation_id" && tool.takes_conversation_id) continue;
        bool declared = std::any_of(tool.parameters.begin(), tool.parameters.end(),
                                    [&](const ToolParameter& p) { return p.name == name; });
        if (!declared) return tool.name + "() got an unexpected keyword argument '" + name + "'";
    }
    // A required argument sent as null counts as missing. An optional null passes, so handlers
    // must expect it.
    for (const auto& p : tool.parameters)
        if (p.required && (!args.contains(p.name) || args[p.name].is_null()))
            return tool.name + "() missing required argument: '" + p.name + "'";
    return std::nullopt;
}

}  // namespace

// Runs one handler inside its own savepoint. The arguments are checked first, so a rejected call
// neither opens a savepoint nor reaches the handler. Exceptions derived from std::exception become
// error results, which lets execute_all go on with the next call.
ToolResult ToolExecutor::run_handler(const Tool& tool, const ToolCall& call) {
    json args = call.arguments.is_object() ? call.arguments : json::object();
    if (auto mismatch = argument_mismatch(tool, args)) {
        log()->error("Tool {} called with invalid arguments: {}", tool.name, *mismatch);
        std::cerr << "Invalid arguments for tool " << tool.name << ": " << *mismatch << "\n";
        return ToolResult::create_error("Invalid arguments: " + *mismatch);
    }
    ToolContext ctx;
    ctx.app = app_;
    if (tool.takes_db) {
        ctx.db = db_;
        args.erase("db");
    }
    if (tool.takes_conversation_id) {
        // The executor's own conversation ID wins. One named in the arguments is used only when
        // the executor has none.
        if (conversation_id_) {
            ctx.conversation_id = conversation_id_;
        } else if (args.contains("conversation_id") && args["conversation_id"].is_string()) {
            ctx.conversation_id = args["conversation_id"].get<std::string>();
        }
        args.erase("conversation_id");
    }
    db::Savepoint unit(ctx.db, "qv_tool_call");  // one tool call's unit of work
    try {
        // A handler can fail by returning an error or by throwing, and both paths roll back. A
        // partial result is released like a success, so what it wrote stays.
        auto result = tool.handler(args, ctx);
        // A tool that failed leaves nothing of its own behind.
        if (result.status == ToolResultStatus::error)
            unit.roll_back();
        else
            unit.release();
        return result;
    } catch (const std::exception& e) {
        log()->error("Tool {} failed: {}", tool.name, e.what());
        std::cerr << "Tool " << tool.name << " failed: " << e.what() << "\n";
        unit.roll_back();
        return ToolResult::create_error(std::string("Tool execution failed: ") + e.what());
    }
}

ToolResult ToolExecutor::execute(const ToolCall& call) {
    log()->info("Executing tool {} (call {}) with arguments {}", call.name, call.id, call.arguments.dump());
    const Tool* tool = registry_.get(call.name);
    if (!tool) {
        log()->error("Unknown tool: {}", call.name);
        return ToolResult::create_error("Unknown tool: " + call.name);
    }
    // The choice between running and deferring uses the state left by earlier calls of the
    // exchange. Tools that do not change records run in either case.
    ToolResult result =
        tool->changes_records && exchange_->outside_text ? defer(*tool, call) : run_handler(*tool, call);
    // Set after the call and only for a non-empty "results", so a search that failed or found
    // nothing does not cause later changes to be deferred. Nothing in the executor clears the flag
    // again.
    if (tool->reads_outside_text && result.ok() && result.output.is_object() && result.output.contains("results") &&
        !result.output["results"].empty())
        exchange_->outside_text = true;
    log()->info("Tool {} finished with status {}", call.name, to_string(result.status));
    return result;
}

ToolExecutionResult ToolExecutor::execute_all(const std::vector<ToolCall>& calls) {
    ToolExecutionResult out;
    // Calls run strictly one after another, and the order matters: in [web_search, add_tag] a
    // search with hits makes add_tag a suggestion, while in [add_tag, web_search] the tag is added
    // directly if nothing outside was read before. A failed call sets has_errors but does not stop
    // the rest, so every call gets a result.
    for (const auto& call : calls) {
        auto result = execute(call);
        if (result.status == ToolResultStatus::error) out.has_errors = true;
        out.results.emplace_back(call, std::move(result));
    }
    return out;
}

std::vector<ToolCall> ToolExecutor::parse_openai_tool_calls(const json& calls) {
    std::vector<ToolCall> out;
    if (calls.is_array())
        for (const auto& c : calls) out.push_back(ToolCall::from_openai_format(c));
    return out;
}

std::vector<ToolCall> ToolExecutor::parse_anthropic_tool_uses(const json& blocks) {
    std::vector<ToolCall> out;
    // Anthropic mixes text and tool_use blocks in one content array; blocks of another type are
    // skipped here.
    if (blocks.is_array())
        for (const auto& b : blocks)
            if (b.is_object() && b.value("type", "") == "tool_use") out.push_back(ToolCall::from_anthropic_format(b));
    return out;
}

std::vector<ToolCall> ToolExecutor::parse_google_function_calls(const json& calls) {
    std::vector<ToolCall> out;
    if (calls.is_array())
        for (const auto& c : calls) out.push_back(ToolCall::from_google_format(c));
    return out;
}

// Null means the response asks for no tool, which differs from a result whose calls failed. Only
// the first choice is looked at.
std::optional<ToolExecutionResult> ToolExecutor::process_openai_response(const json& response) {
    if (!response.is_object() || !response.contains("choices") || !response["choices"].is_array() ||
        response["choices"].empty())
        return std::nullopt;
    // value() returns a temporary; binding it to a const reference keeps it alive to the end of
    // the function.
    const json& message = response["choices"][0].value("message", json::object());
    if (!message.is_object() || !message.contains("tool_calls") || !message["tool_calls"].is_array() ||
        message["tool_calls"].empty())
        return std::nullopt;
    return execute_all(parse_openai_tool_calls(message["tool_calls"]));
}

std::optional<ToolExecutionResult> ToolExecutor::process_anthropic_response(const json& response) {
    if (!response.is_object() || !response.contains("content")) return std::nullopt;
    auto calls = parse_anthropic_tool_uses(response["content"]);
    if (calls.empty()) return std::nullopt;
    return execute_all(calls);
}

// Selects calls without running them. Names that are not in the registry are left out, and execute
// reports those as unknown.
std::vector<ToolCall> ToolExecutor::get_tools_requiring_confirmation(const std::vector<ToolCall>& calls) const {
    std::vector<ToolCall> out;
    for (const auto& c : calls)
        if (const Tool* t = registry_.get(c.name); t && t->requires_confirmation) out.push_back(c);
    return out;
}

// --- deferred record changes --------------------------------------------------------------------

namespace {

std::optional<db::Uuid> uuid_arg(const json& args, const char* key) {
    if (!args.contains(key) || !args[key].is_string()) return std::nullopt;
    return db::Uuid::parse(args[key].get<std::string>());
}

// The record a deferred call would change: ("person" | "organization", id), or an error text.
std::variant<std::pair<std::string, db::Uuid>, std::string> deferred_target(db::Session& db, const json& args) {
    // The IDs are tried in a fixed order, and the first well-formed one decides. For
    // add_affiliated_person this gives the organization. Employment and education IDs are resolved
    // to the person who owns the row, since a suggestion is filed under a person or an
    // organization.
    if (auto id = uuid_arg(args, "organization_id")) return std::pair<std::string, db::Uuid>{"organization", *id};
    if (auto id = uuid_arg(args, "person_id")) return std::pair<std::string, db::Uuid>{"person", *id};
    if (auto id = uuid_arg(args, "employment_id")) {
        if (auto row = models::PersonEmployment::find(db, *id))
            return std::pair<std::string, db::Uuid>{"person", row->person_id};
        return "Employment record " + args["employment_id"].get<std::string>() + " not found";
    }
    if (auto id = uuid_arg(args, "education_id")) {
        if (auto row = models::PersonEducation::find(db, *id))
            return std::pair<std::string, db::Uuid>{"person", row->person_id};
        return "Education record " + args["education_id"].get<std::string>() + " not found";
    }
    return std::string("The record to change is missing or its identifier is malformed");
}

}  // namespace

// Saves the call as a pending suggestion instead of running it. Arguments and target are checked
// now, so the model learns of a bad call at once and the user is not asked to approve it.
ToolResult ToolExecutor::defer(const Tool& tool, const ToolCall& call) {
    json args = call.arguments.is_object() ? call.arguments : json::object();
    if (auto mismatch = argument_mismatch(tool, args))
        return ToolResult::create_error("Invalid arguments: " + *mismatch);
    if (!db_) return ToolResult::create_error("Database session required");
    args.erase("db");
    auto target = deferred_target(*db_, args);
    if (auto* failure = std::get_if<std::string>(&target)) return ToolResult::create_error(*failure);
    const auto& [entity_type, entity_id] = std::get<std::pair<std::string, db::Uuid>>(target);
    db::Savepoint unit(db_, "qv_tool_call");
    try {
        models::AISuggestion s;
        if (conversation_id_) s.conversation_id = db::Uuid::parse(*conversation_id_);
        s.entity_type = entity_type;
        s.entity_id = entity_id;
        // The prefix tells a stored tool call from an ordinary field suggestion. For add_tag the
        // field name is the prefix followed by "add_tag", and apply_tool_suggestion cuts the
        // prefix off to get the tool name back.
        s.field_name = std::string(TOOL_SUGGESTION_PREFIX) + tool.name;
        // The complete arguments are kept as JSON text, which apply_tool_suggestion parses to
        // repeat the call.
        s.suggested_value = args.dump();
        s.status = core::AISuggestionStatus::pending;
        s.insert(*db_);
        unit.release();
        log()->info("Tool {} deferred to suggestion {}: outside text was read in this exchange", tool.name, s.id.str());
        // Reported as success because saving the proposal worked. The status field and the message
        // are what tell the model that the record itself has not changed yet.
        return ToolResult::success(
            {{"status", "pending_approval"},
             {"suggestion_id", s.id.str()},
             {"tool", tool.name},
             {"message",
              "Not applied yet: web, video or podcast results were read in this conversation turn, so this change "
              "was saved as a suggestion that the user must accept or reject. Tell the user what you proposed."}});
    } catch (const std::exception& e) {
        unit.roll_back();
        return ToolResult::create_error(std::string("Failed to save the change for review: ") + e.what());
    }
}

bool is_tool_suggestion(const models::AISuggestion& suggestion) {
    return suggestion.field_name.starts_with(TOOL_SUGGESTION_PREFIX);
}

// Runs a stored call once the user has accepted it. The suggestion is const and its status is not
// touched, so recording the outcome is up to the caller.
ToolResult apply_tool_suggestion(AppContext* app, db::Session& db, const models::AISuggestion& suggestion) {
    if (!is_tool_suggestion(suggestion)) return ToolResult::create_error("Not a deferred tool call");
    const std::string name = suggestion.field_name.substr(TOOL_SUGGESTION_PREFIX.size());
    // Only CRM tools are registered, so a suggestion naming a search tool ends as unknown. The
    // changes_records test below also excludes the CRM tools that are not deferred, such as
    // lookup_person.
    auto registry = create_tool_registry(/*include_search=*/false, /*include_crm=*/true);
    const Tool* tool = registry.get(name);
    if (!tool || !tool->changes_records) return ToolResult::create_error("Unknown tool: " + name);
    // Parsed with exceptions off, so damaged text yields the error below instead of a throw.
    json args = json::parse(suggestion.suggested_value, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return ToolResult::create_error("The stored call is damaged");
    // This executor is not given the exchange in which the call was deferred, so that exchange's
    // outside_text cannot turn the approved change into a suggestion again. The stored
    // conversation ID is passed on if there is one.
    ToolExecutor run(
        registry, &db,
        suggestion.conversation_id ? std::optional<std::string>(suggestion.conversation_id->str()) : std::nullopt, app);
    // The call ID is empty because no model response waits for this result. Going through execute
    // repeats the argument check and gives the change its own savepoint.
    return run.execute({"", name, args});
}

}  // namespace qv::services::ai
