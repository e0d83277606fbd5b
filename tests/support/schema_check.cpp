/*
 * Checks each declared table against the description read from the live database and collects one
 * line per mismatch. Declared columns are struck off the map of actual ones as they are found, so
 * what remains at the end is undeclared.
 */
#include "support/schema_check.hpp"

namespace qv::testing {

std::vector<std::string> schema_differences(db::Session& pg, const std::vector<const db::Table*>& tables) {
    std::vector<std::string> out;
    for (const auto* t : tables) {
        auto actual = db::describe_table(pg, t->name);
        // No columns at all is taken as a missing table. The declared DDL goes into the message,
        // and the column checks are skipped, as they would report every column again.
        if (actual.empty()) {
            std::string ddl;
            for (const auto& s : t->create_statements(db::Backend::postgresql)) ddl += s + ";\n";
            out.push_back("table " + t->name + " is missing; declared as:\n" + ddl);
            continue;
        }
        for (const auto& c : t->columns) {
            auto it = actual.find(c.name());
            if (it == actual.end()) {
                out.push_back(t->name + "." + c.name() + " is missing");
                continue;
            }
            if (it->second.data_type != c.type().postgresql_reported())
                out.push_back(t->name + "." + c.name() + " is " + it->second.data_type + ", declared " +
                              c.type().postgresql_reported());
            // The two flags are opposites, so equal values mean disagreement: nullable true with
            // is_not_null() true reports "may be null".
            if (it->second.nullable == c.is_not_null())
                out.push_back(t->name + "." + c.name() + (c.is_not_null() ? " may be null" : " is NOT NULL") +
                              " unlike its declaration");
            // Comes after the last use of `it`, which the erase invalidates.
            actual.erase(it);
        }
        // A column PostgreSQL computes itself (a folded search column, say) is
        // the database's own: the program never reads or writes it.
        for (const auto& [name, info] : actual)
            if (!info.generated) out.push_back(t->name + "." + name + " is not declared");
    }
    return out;
}

}  // namespace qv::testing
