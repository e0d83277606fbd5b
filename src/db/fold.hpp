#pragma once
// Letter case folding for comparison keys: the text in lower case for every
// alphabet (Ł → ł, Ó → ó, Ё → ё), whatever the process locale is. Bytes that
// are not well-formed UTF-8 are kept as they are. The same folding backs the
// SQLite function qv_fold(), so a key built here equals one built in SQL.
#include <string>
#include <string_view>

namespace qv::db {

std::string fold_case(std::string_view text);

}  // namespace qv::db
