/*
 * Reads loosely typed model arguments, looks up people and organizations by name, and shapes the
 * results that handlers return. The argument readers answer null for a missing or unusable value
 * instead of throwing, which leaves the choice of a fallback to the handler. A name search that
 * finds several people can go from persons_named to ambiguous_persons, which describes the
 * candidates through person_briefs. failure and changed produce the error status and the section
 * metadata that ToolExecutor and ToolExecutionResult act on.
 */
#include "services/ai/tool_support.hpp"

#include <iostream>

#include "services/ai/log.hpp"

namespace qv::services::ai::tool_support {

using nlohmann::json;

std::optional<std::string> text_arg(const json& args, const char* name) {
    if (!args.is_object() || !args.contains(name)) return std::nullopt;
    // The contains check above must come first, because operator[] on a const json object is
    // undefined for a missing key.
    const json& v = args[name];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return std::nullopt;
}

std::optional<double> number_arg(const json& args, const char* name) {
    if (!args.is_object() || !args.contains(name)) return std::nullopt;
    const json& v = args[name];
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        try {
            std::size_t used = 0;
            double d = std::stod(v.get<std::string>(), &used);
            // The whole text has to be a number: for "12abc" stod stops after 2 of 5 characters
            // and the result is null. Empty or out-of-range text makes stod throw, which also ends
            // in null.
            if (used == v.get<std::string>().size()) return d;
        } catch (const std::exception&) {}
    }
    return std::nullopt;
}

std::optional<long long> int_arg(const json& args, const char* name) {
    auto d = number_arg(args, name);
    if (!d) return std::nullopt;
    // The fraction is cut off toward zero, so 3.9 gives 3 and -2.7 gives -2.
    return static_cast<long long>(*d);
}

std::optional<bool> bool_arg(const json& args, const char* name) {
    if (!args.is_object() || !args.contains(name)) return std::nullopt;
    const json& v = args[name];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
        if (v == "true" || v == "True") return true;
        if (v == "false" || v == "False") return false;
    }
    if (v.is_number()) return v.get<double>() != 0.0;
    return std::nullopt;
}

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

NameMatches persons_named(db::Session& db, const std::string& name, int limit) {
    NameMatches out;
    const auto& d = db.dialect();
    const std::string n = std::to_string(limit);
    for (const auto& r : db.query("SELECT id FROM persons WHERE " + d.ci_equals("full_name") + " LIMIT " + n, {name}))
        out.ids.push_back(r.get<db::Uuid>(0));
    // An exact match hides the partial ones: with "Ann Lee" and "Ann Leeson" stored, searching
    // "ann lee" returns only the first.
    if (!out.ids.empty()) {
        out.exact = true;
        return out;
    }
    for (const auto& r : db.query("SELECT id FROM persons WHERE " + d.ci_like("full_name") + " LIMIT " + n,
                                  {db::Dialect::like_contains(name)}))
        out.ids.push_back(r.get<db::Uuid>(0));
    return out;
}

std::optional<std::string> person_company(db::Session& db, const db::Uuid& person_id) {
    auto r = db.query_one(
        "SELECT o.name FROM person_organizations po JOIN organizations o ON o.id = po.organization_id "
        "WHERE po.person_id = ? ORDER BY po.created_at, po.id LIMIT 1",
        {person_id});
    if (!r) return std::nullopt;
    return r->opt<std::string>(0);
}

json person_briefs(db::Session& db, const std::vector<db::Uuid>& ids) {
    json out = json::array();
    for (const auto& id : ids) {
        auto r = db.query_one("SELECT full_name, title FROM persons WHERE id = ?", {id});
        // An ID without a row is skipped, so the list can be shorter than ids.
        if (!r) continue;
        out.push_back({{"id", id.str()},
                       {"full_name", r->get<std::string>(0)},
                       {"title", opt_json(r->opt<std::string>(1))},
                       {"company", opt_json(person_company(db, id))}});
    }
    return out;
}

ToolResult ambiguous_persons(db::Session& db, const std::string& name, const std::vector<db::Uuid>& ids) {
    // Shows at most 10 candidates; the min keeps the end iterator inside a shorter list.
    std::vector<db::Uuid> shown(ids.begin(), ids.begin() + static_cast<long>(std::min<std::size_t>(ids.size(), 10)));
    return ToolResult::success(
        {{"status", "ambiguous"},
         {"found", false},
         {"message", "Several people match '" + name + "'. Nothing was changed; call again with the person's ID."},
         {"candidates", person_briefs(db, shown)}});
}

std::optional<db::Uuid> organization_containing(db::Session& db, const std::string& name) {
    auto r = db.query_one("SELECT id FROM organizations WHERE " + db.dialect().ci_like("name") + " LIMIT 1",
                          {db::Dialect::like_contains(name)});
    if (!r) return std::nullopt;
    return r->get<db::Uuid>(0);
}

// The error status matters beyond its text: run_handler rolls back the call's savepoint when it
// sees it.
ToolResult failure(const std::string& prefix, const std::exception& e, const char* handler) {
    static const auto logger = ai_logger("tools");
    logger->error("{}{}", prefix, e.what());
    if (handler) std::cout << "ERROR in " << handler << ": " << e.what() << std::endl;
    return ToolResult::create_error(prefix + e.what());
}

ToolResult changed(json output, const char* section) {
    return ToolResult::success(std::move(output), {{"modified_sections", json::array({section})}});
}

}  // namespace qv::services::ai::tool_support
