#pragma once
// Lenient reading of vendor JSON: a member that is absent, null or of another
// type reads as the fallback instead of throwing.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace qv::services::ai::json_read {

inline const nlohmann::json* member(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

inline std::optional<std::string> text(const nlohmann::json& j, const char* key) {
    const auto* m = member(j, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

inline std::string text_or(const nlohmann::json& j, const char* key, std::string fallback = {}) {
    auto t = text(j, key);
    return t ? *t : std::move(fallback);
}

inline std::optional<long long> integer(const nlohmann::json& j, const char* key) {
    const auto* m = member(j, key);
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<long long>();
}

inline long long integer_or(const nlohmann::json& j, const char* key, long long fallback = 0) {
    return integer(j, key).value_or(fallback);
}

// The member when it is an object, else an empty object.
inline const nlohmann::json& object(const nlohmann::json& j, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    const auto* m = member(j, key);
    return m && m->is_object() ? *m : empty;
}

// The member when it is a list, else an empty list.
inline const nlohmann::json& list(const nlohmann::json& j, const char* key) {
    static const nlohmann::json empty = nlohmann::json::array();
    const auto* m = member(j, key);
    return m && m->is_array() ? *m : empty;
}

}  // namespace qv::services::ai::json_read
