#pragma once
// Substring search of a table's text columns on SQLite: a trigram FTS5 index
// over the table (the index holds no copy of the text, triggers keep it in
// step). PostgreSQL serves the same searches from pg_trgm indexes its
// migrations create. A folded index holds each text as qv_search_fold gives
// it (case and accents folded): its searches fold the query the same way
// (core::search_fold).
#include <initializer_list>
#include <string_view>

#include "db/session.hpp"

namespace qv::models {

// Creates `search_table` over `columns` of `table` once (rows stored before
// are indexed then) and the triggers trg_<table>_search_insert, _delete and
// _update that follow every change of those columns. SQLite only; inside the
// caller's transaction.
enum class SearchText { as_stored, folded };
void create_trigram_search(db::Session& db, std::string_view search_table, std::string_view table,
                           std::initializer_list<std::string_view> columns, SearchText text = SearchText::as_stored);

// Drops what create_trigram_search made for `table`, to make it anew.
void drop_trigram_search(db::Session& db, std::string_view search_table, std::string_view table);

}  // namespace qv::models
