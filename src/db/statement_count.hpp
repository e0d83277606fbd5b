#pragma once
// How many statements the program has sent to its databases so far: every
// session counts each statement it runs here, transaction control included.
// Tests read it before and after a request to see how many the request took.
#include <cstdint>

namespace qv::db {

std::uint64_t statements_run();

}  // namespace qv::db
