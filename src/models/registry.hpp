#pragma once
namespace qv::models {
// Registers every table of every area with the schema registry, in the
// program's fixed order; called once before tables are created.
void register_models();
}  // namespace qv::models
