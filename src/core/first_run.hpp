#pragma once
#include <string>

namespace qv::core {

struct QuorvellaConfig;

// True while nothing says this installation was set up: no PostgreSQL named in
// the environment, no .env in the working directory, no config.yaml in the
// places searched and no database file in the default data directory.
// Evaluated afresh at every call.
bool is_first_run();

// The lines of the start-up banner that describe the database.
std::string get_startup_message(const QuorvellaConfig& config);

}  // namespace qv::core
