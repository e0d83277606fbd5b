#pragma once
// JSON text written straight into an output buffer, byte for byte what
// Json::dump() gives for the same value (compact, keys in their order, UTF-8
// kept as it is, control characters escaped, invalid UTF-8 replaced by
// U+FFFD): long answers are written without building a JSON tree or a
// temporary string per value.
//
//   std::string out = "{";
//   db::append_json_text(out, "title");
//   out += ':';
//   db::append_json_text(out, task.title);
//   out += '}';
#include <string>
#include <string_view>

#include "db/value.hpp"

namespace qv::db {

// Any JSON value.
void append_json(std::string& out, const Json& value);
// A text as a JSON string.
void append_json_text(std::string& out, std::string_view text);
void append_json_integer(std::string& out, long long value);
// NaN and infinities are written as null.
void append_json_number(std::string& out, double value);
inline void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void append_json_null(std::string& out) { out += "null"; }

}  // namespace qv::db
