#pragma once
// What the tool handlers share: lenient reading of model arguments and the
// name and address matching rules (case-insensitive, "%" and "_" plain).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/session.hpp"
#include "services/ai/tools.hpp"

namespace qv::services::ai::tool_support {

// A text argument (a number the model sent as such is taken as its text); null when absent.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* name);
std::optional<long long> int_arg(const nlohmann::json& args, const char* name);
std::optional<double> number_arg(const nlohmann::json& args, const char* name);
std::optional<bool> bool_arg(const nlohmann::json& args, const char* name);
nlohmann::json opt_json(const std::optional<std::string>& v);

// Persons whose full_name equals `name` ignoring case, else those whose
// full_name contains it, in storage order (at most `limit`).
struct NameMatches {
    std::vector<db::Uuid> ids;
    bool exact = false;
};
NameMatches persons_named(db::Session& db, const std::string& name, int limit = 11);
// The success that lists several candidates instead of picking one.
ToolResult ambiguous_persons(db::Session& db, const std::string& name, const std::vector<db::Uuid>& ids);
// {"id", "full_name", "title", "company"} of each person.
nlohmann::json person_briefs(db::Session& db, const std::vector<db::Uuid>& ids);
// The name of the organization of the person's first organization link.
std::optional<std::string> person_company(db::Session& db, const db::Uuid& person_id);
// The first organization whose name contains `name` (ignoring case).
std::optional<db::Uuid> organization_containing(db::Session& db, const std::string& name);

// "{prefix}" + text of the failure, written with the handler's name to standard output.
ToolResult failure(const std::string& prefix, const std::exception& e, const char* handler = nullptr);
// The result of a change: output with the one section name.
ToolResult changed(nlohmann::json output, const char* section);

// The handlers of the 19 tools (the catalogue names them).
ToolResult handle_web_search(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_youtube_search(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_podcast_search(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_lookup_person(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_lookup_organization(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_search_crm(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_suggest_update(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_add_employment(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_add_education(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_add_relationship(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_add_affiliated_person(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_add_email(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_add_phone(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_add_website(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_update_social_profile(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_add_tag(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_remove_tag(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_update_employment(const nlohmann::json& args, ToolContext& ctx);
ToolResult handle_update_education(const nlohmann::json& args, ToolContext& ctx);

}  // namespace qv::services::ai::tool_support
