#pragma once
// Substring search of a table's text columns on SQLite: a trigram FTS5 index
// over the table (the index holds no copy of the text, triggers keep it in
// step). PostgreSQL serves the same searches from pg_trgm indexes its
// migrations create.
#include <initializer_list>
#include <string_view>

#include "db/session.hpp"

namespace qv::models {

// Creates `search_table` over `columns` of `table` once (rows stored before
// are indexed then) and the triggers trg_<table>_search_insert, _delete and
// _update that follow every change of those columns. SQLite only; inside the
// caller's transaction.
void create_trigram_search(db::Session& db, std::string_view search_table, std::string_view table,
                           std::initializer_list<std::string_view> columns);

}  // namespace qv::models
