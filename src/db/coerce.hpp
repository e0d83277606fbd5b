#pragma once
// How input values become typed values: the one table of coercion rules for
// forms, query strings, path segments and JSON bodies. Every reader of input
// (record descriptions, request shapes, the web layer's helpers) uses these.
//
//   kind      | text (form, query, path)                 | JSON value
//   ----------+------------------------------------------+--------------------------------------------
//   text      | as sent                                  | a string only (12 is no text)
//   integer   | optional sign and decimal digits, blanks | an integer number; a number with no fraction
//             | around allowed ("12", "+12", " -3 ");    | (2010.0); a string read as text ("2010");
//             | "12abc", "3.7", "1e3", "" are no integer | true/false, 3.7 and "3.7" are no integer
//   boolean   | true/false, t/f, yes/no, y/n, on/off,    | true/false; the numbers 0 and 1; a string
//             | 1/0 in any letter case, blanks around    | read as text ("yes"); 2 or "maybe" is none
//   flag      | true exactly for the text "true"         | (as boolean)
//   date      | "YYYY-MM-DD", a real day, year 1 to 9999 | a string read as text
//   UUID      | 36 characters 8-4-4-4-12 or 32 hex       | a string read as text
//             | digits, any letter case                  |
//   timestamp | ISO 8601 date and time, with or without  | a string read as text
//             | an offset (then taken as UTC)            |
//   time      | "HH:MM" or "HH:MM:SS" (a fraction of a   | a string read as text
//             | second is dropped)                       |
//
// Each function gives nothing when the input is not of its kind; range
// checks (column width, bounds) are the caller's.
#include <optional>
#include <string_view>

#include "db/timestamp.hpp"
#include "db/uuid.hpp"
#include "db/value.hpp"

namespace qv::db::coerce {

std::optional<long long> integer(std::string_view text);
std::optional<bool> boolean(std::string_view text);
bool flag(std::string_view text);
std::optional<Date> date(std::string_view text);
std::optional<Uuid> uuid(std::string_view text);
std::optional<Timestamp> timestamp(std::string_view text);
std::optional<Time> time(std::string_view text);

std::optional<long long> integer(const Json& value);
std::optional<bool> boolean(const Json& value);

}  // namespace qv::db::coerce
