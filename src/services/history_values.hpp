#pragma once
// How the field change history stores a value: JSON text in the standard
// form with ", " and ": " between items and every character outside ASCII
// written as a \u escape (a text value keeps its quotes, a number is its
// digits), so the stored text is plain ASCII whatever the database's encoding.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::services {

// Null stays null. Throws std::invalid_argument for a value JSON cannot
// hold (a number that is not finite, binary data).
std::optional<std::string> encode_history_value(const nlohmann::ordered_json& value);

// Null gives null; JSON text gives its value; anything else (text written by
// another tool) comes back as that text. Never throws.
nlohmann::ordered_json decode_history_value(const std::optional<std::string>& stored);

}  // namespace qv::services
