// The tool framework without a database: declarations in the vendors'
// formats, result texts, call parsing, the executor's argument checks and
// the sections of a batch; and the catalogue as the model sees it.
#include <gtest/gtest.h>

#include "services/ai/tools.hpp"

using namespace qv::services::ai;
using nlohmann::json;

namespace {

Tool echo_tool(std::string name, std::vector<std::string> sections = {}) {
    Tool t;
    t.name = std::move(name);
    t.description = "Echo";
    t.takes_db = false;
    t.parameters = {{"text", "What to echo", "string", true}, {"loud", "Shout", "boolean", false, {}, false}};
    t.handler = [sections](const json& args, ToolContext&) {
        json meta = json::object();
        if (!sections.empty()) meta["modified_sections"] = sections;
        if (args.value("text", "") == "fail") return ToolResult::create_error("asked to fail");
        return ToolResult::success({{"echo", args["text"]}}, meta);
    };
    return t;
}

TEST(ToolFramework, ParameterSchemasAndVendorDeclarations) {
    const Tool t = echo_tool("echo");
    EXPECT_EQ(t.parameters[0].to_json_schema(), (json{{"type", "string"}, {"description", "What to echo"}}));
    EXPECT_EQ(t.parameters[1].to_json_schema()["default"], false);  // a false default is advertised
    const json schema = {
        {"type", "object"},
        {"properties", {{"text", t.parameters[0].to_json_schema()}, {"loud", t.parameters[1].to_json_schema()}}},
        {"required", {"text"}}};
    EXPECT_EQ(t.to_openai_format(),
              (json{{"type", "function"},
                    {"function", {{"name", "echo"}, {"description", "Echo"}, {"parameters", schema}}}}));
    EXPECT_EQ(t.to_anthropic_format(), (json{{"name", "echo"}, {"description", "Echo"}, {"input_schema", schema}}));
    EXPECT_EQ(t.to_google_format(), (json{{"name", "echo"}, {"description", "Echo"}, {"parameters", schema}}));
}

TEST(ToolFramework, ResultTexts) {
    EXPECT_EQ(ToolResult::success({{"a", 1}}).to_message_content(), "{\n  \"a\": 1\n}");
    EXPECT_EQ(ToolResult::success("plain").to_message_content(), "plain");
    EXPECT_EQ(ToolResult::success({{"n", "caf\xc3\xa9"}}).to_message_content(), "{\n  \"n\": \"caf\\u00e9\"\n}");
    EXPECT_EQ(ToolResult::create_error("boom").to_message_content(), "Error: boom");
    EXPECT_EQ(ToolResult::partial("half", std::string("rest missing")).to_message_content(),
              "half\n\nNote: rest missing");
    EXPECT_EQ(ToolResult::create_error("x").to_dict(),
              (json{{"status", "error"}, {"output", nullptr}, {"error", "x"}, {"metadata", json::object()}}));
}

TEST(ToolFramework, ParsingVendorCalls) {
    auto openai = ToolCall::from_openai_format(
        {{"id", "c1"}, {"type", "function"}, {"function", {{"name", "echo"}, {"arguments", "{\"text\":\"hi\"}"}}}});
    EXPECT_EQ(openai.id, "c1");
    EXPECT_EQ(openai.arguments, (json{{"text", "hi"}}));
    auto broken = ToolCall::from_openai_format({{"function", {{"name", "echo"}, {"arguments", "{not json"}}}});
    EXPECT_EQ(broken.id, "");
    EXPECT_EQ(broken.arguments, json::object());
    EXPECT_EQ(ToolCall::from_openai_format({{"id", "x"}}).name, "");

    auto uses = ToolExecutor::parse_anthropic_tool_uses(
        json::array({{{"type", "text"}, {"text", "hmm"}},
                     {{"type", "tool_use"}, {"id", "tu"}, {"name", "echo"}, {"input", {{"text", "a"}}}}}));
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].id, "tu");

    auto gemini = ToolExecutor::parse_google_function_calls(
        json::array({{{"name", "echo"}, {"args", {{"text", "a"}}}}, {{"name", "echo"}}}));
    ASSERT_EQ(gemini.size(), 2u);
    EXPECT_EQ(gemini[0].id, "echo");  // Gemini gives no ids: both calls carry the tool's name
    EXPECT_EQ(gemini[1].id, "echo");
    EXPECT_EQ(gemini[1].arguments, json::object());
}

TEST(ToolFramework, ExecutorChecksArgumentsAndGoesOnAfterFailures) {
    ToolRegistry registry;
    registry.register_tool(echo_tool("echo", {"contact"}));
    registry.register_tool(echo_tool("tagger", {"contact", "tags"}));
    ToolExecutor run(registry);
    auto batch = run.execute_all({{"1", "nope", {}},
                                  {"2", "echo", {{"text", "hi"}, {"extra", 1}}},
                                  {"3", "echo", json::object()},
                                  {"4", "echo", {{"text", "ok"}}},
                                  {"5", "tagger", {{"text", "ok"}}},
                                  {"6", "tagger", {{"text", "fail"}}}});
    ASSERT_EQ(batch.results.size(), 6u);
    EXPECT_TRUE(batch.has_errors);
    EXPECT_EQ(batch.results[0].second.error, "Unknown tool: nope");
    EXPECT_TRUE(batch.results[1].second.error->starts_with("Invalid arguments: "));
    EXPECT_NE(batch.results[1].second.error->find("extra"), std::string::npos);
    EXPECT_TRUE(batch.results[2].second.error->starts_with("Invalid arguments: "));
    EXPECT_EQ(batch.results[3].second.output, (json{{"echo", "ok"}}));
    // Sections of successful calls only, each once.
    EXPECT_EQ(batch.get_modified_sections(), (std::vector<std::string>{"contact", "tags"}));

    const json openai = batch.to_openai_messages();
    EXPECT_EQ(openai[3], (json{{"role", "tool"}, {"tool_call_id", "4"}, {"content", "{\n  \"echo\": \"ok\"\n}"}}));
    const json anthropic = batch.to_anthropic_content();
    EXPECT_EQ(anthropic[0]["is_error"], true);
    EXPECT_EQ(anthropic[3]["is_error"], false);
    const json gemini = batch.to_google_parts();
    EXPECT_EQ(gemini[0]["functionResponse"]["response"]["content"], "Unknown tool: nope");
    EXPECT_EQ(gemini[3]["functionResponse"]["response"]["content"], (json{{"echo", "ok"}}));
    ToolExecutionResult empty_output;
    empty_output.results.emplace_back(ToolCall{"g", "g", {}}, ToolResult::success(json::object()));
    EXPECT_EQ(empty_output.to_google_parts()[0]["functionResponse"]["response"]["content"], nullptr);
}

TEST(ToolFramework, RegistryReplacesInPlace) {
    ToolRegistry registry;
    registry.register_tool(echo_tool("a"));
    registry.register_tool(echo_tool("b"));
    auto replaced = echo_tool("a");
    replaced.description = "Second";
    registry.register_tool(replaced);
    EXPECT_EQ(registry.list_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(registry.get("a")->description, "Second");
    registry.unregister("zzz");
    registry.unregister("a");
    EXPECT_EQ(registry.list_names(), std::vector<std::string>{"b"});
}

TEST(ToolCatalogue, NamesOrderCategoriesAndSchemas) {
    auto registry = create_tool_registry();
    EXPECT_EQ(registry.list_names(),
              (std::vector<std::string>{"web_search", "youtube_search", "podcast_search", "lookup_person",
                                        "lookup_organization", "search_crm", "suggest_update", "add_employment",
                                        "add_education", "add_relationship", "add_affiliated_person", "add_email",
                                        "add_phone", "add_website", "update_social_profile", "add_tag", "remove_tag",
                                        "update_employment", "update_education"}));
    EXPECT_EQ(get_default_tools().size(), 19u);
    EXPECT_EQ(registry.list_tools("search").size(), 3u);
    EXPECT_EQ(create_tool_registry(false, true).list_names().front(), "lookup_person");
    EXPECT_EQ(registry.to_anthropic_tools({"search"}).size(), 3u);
    ToolExecutor run(registry);
    auto confirm = run.get_tools_requiring_confirmation({{"", "suggest_update", {}}, {"", "add_tag", {}}});
    ASSERT_EQ(confirm.size(), 1u);
    EXPECT_EQ(confirm[0].name, "suggest_update");

    const json email = registry.get("add_email")->to_anthropic_format()["input_schema"];
    EXPECT_EQ(email["required"], (json{"person_id", "email"}));
    EXPECT_EQ(email["properties"]["label"],
              (json{{"type", "string"},
                    {"description", "Label for the email: 'work', 'personal', or 'other'"},
                    {"enum", {"work", "personal", "other"}},
                    {"default", "work"}}));
    const json suggest = registry.get("suggest_update")->to_openai_format()["function"]["parameters"];
    EXPECT_EQ(suggest["properties"]["append_to_notes"]["default"], true);
    EXPECT_FALSE(suggest["properties"]["confidence"].contains("default"));
    EXPECT_EQ(registry.get("web_search")->to_google_format()["parameters"]["properties"]["freshness"]["enum"],
              (json{"pd", "pw", "pm", "py"}));
    // Without a session every handler answers so.
    EXPECT_EQ(run.execute({"", "add_tag", {{"person_id", "x"}, {"tag_name", "t"}}}).error, "Database session required");
    EXPECT_EQ(run.execute({"", "web_search", {{"query", "x"}}}).error, "Database session required for search");
}

}  // namespace
