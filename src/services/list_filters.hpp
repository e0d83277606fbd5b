#pragma once
// The pieces the contact lists (people, organizations) build their queries
// from: the words of the query string, the tag filter, the first-letter
// filter, the trigram search phrase and the rule that decides between
// walking a sort index and sorting the matches.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/session.hpp"

namespace qv::services::list_filters {

// A column a list sorts by, with the label its sort control shows.
struct SortOption {
    std::string_view value;
    std::string_view label;
};

// "desc" in any letter case.
bool descending(std::string_view sort_order);

// The tag filter: the comma-separated `tag_ids` (pieces trimmed, empty and
// malformed ones dropped) when it holds more than blanks, else the single
// `tag_id` when it parses, else none.
std::vector<db::Uuid> parse_tag_filter(std::string_view tag_ids, std::string_view tag_id);

// The upper- and lower-case forms (UTF-8) of `letter` when it is exactly one
// character and a letter (any alphabet), else nullopt.
std::optional<std::pair<std::string, std::string>> letter_forms(std::string_view letter);
// The UTF-8 text of the code point right after the (single) character `letter`:
// "starts with X" is the byte range [X, next) on SQLite, which compares bytes.
std::string next_character(std::string_view letter);

// Whether a trigram index answers a substring search for `text`: well-formed
// UTF-8 of three characters or more (a trigram index knows nothing shorter).
bool trigram_searchable(std::string_view text);
// `text` as one quoted FTS5 phrase.
std::string fts_phrase(std::string_view text);
// The phrase for a folded search index (person and organization search):
// the text folded as the index holds it (core::search_fold).
std::string folded_fts_phrase(std::string_view text);
// `column` in the Unicode collation order the name sort indexes are declared
// with ("Álvarez" beside "Alvarez"); the same on both databases.
std::string unicode_order(std::string_view column);

// The distinct ids of `owner_column` in `junction` that carry the tags: the
// owners of each tag united (any) or intersected (all). Each part is in owner
// order in a (tag_id, owner) index, so SQLite merges them without sorting.
// Tags repeated in `tags` count once. On PostgreSQL an intersection is the
// first tag's owners that carry each of the others.
std::string tagged_owners_sql(const db::Dialect& d, std::string_view junction, std::string_view owner_column,
                              const std::vector<db::Uuid>& tags, bool all, db::Params& params);
// The same filter as a test of one owner row `owner_ref` (e.g. "t.id"):
// probes of the (owner, tag) pairs, for a page read by walking a sort index.
std::string owner_has_tags_sql(std::string_view junction, std::string_view owner_column, std::string_view owner_ref,
                               const std::vector<db::Uuid>& tags, bool all, db::Params& params);

// Whether a page is best read by walking the sort column's index and testing
// each row against the filter (cheap when matches are frequent and the page
// early: about (offset + page size) * rows / matches index entries) rather
// than by reading every match and sorting them. `row_span` is about the
// number of rows of the table (its largest rowid on SQLite).
bool walk_sort_index(long long matches, long long row_span, long long offset, long long per_page);

}  // namespace qv::services::list_filters
