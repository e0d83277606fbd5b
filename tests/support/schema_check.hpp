#pragma once
// Compares table declarations with what PostgreSQL reports after migrations.
#include <string>
#include <vector>

#include "db/schema.hpp"

namespace qv::testing {

// One line per difference (missing table or column, other type, other
// nullability, extra column); empty when the two agree.
std::vector<std::string> schema_differences(db::Session& pg, const std::vector<const db::Table*>& tables);

}  // namespace qv::testing
