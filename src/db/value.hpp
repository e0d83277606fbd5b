#pragma once
// Values bound to statement parameters. Each kind maps to one storage form per
// database (see Session::bind in session.cpp); callers never format SQL text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/enums.hpp"
#include "db/timestamp.hpp"
#include "db/uuid.hpp"

namespace qv::db {

// JSON keeps the order its keys were written in, in answers and in stored documents.
using Json = nlohmann::ordered_json;
using StringList = std::vector<std::string>;

// A JSON document column value (JSONB / JSON text). Wrapped so that a JSON
// string is never confused with a plain text parameter.
struct JsonValue {
    Json doc;
};
// A date without time ("YYYY-MM-DD").
struct DateValue {
    Date day;
};

class Value {
public:
    using Storage = std::variant<std::monostate, long long, double, bool, std::string, Uuid, JsonValue, Timestamp,
                                 DateValue, StringList>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::nullopt_t) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Value(T v)
        : v_(static_cast<long long>(v)) {}
    Value(bool v) : v_(v) {}
    Value(double v) : v_(v) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const Uuid& v) : v_(v) {}
    Value(JsonValue v) : v_(std::move(v)) {}
    Value(Timestamp v) : v_(v) {}
    Value(DateValue v) : v_(v) {}
    Value(Date v) : v_(DateValue{v}) {}
    Value(StringList v) : v_(std::move(v)) {}
    // Enumerations are stored as their value strings.
    template <core::QvEnum E>
    Value(E v) : v_(std::string(core::to_string(v))) {}
    template <core::QvEnum E>
    Value(const core::EnumOrText<E>& v) : v_(v.str()) {}
    template <class T>
    Value(const std::optional<T>& v) {
        if (v) *this = Value(*v);
    }

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    const Storage& storage() const { return v_; }

private:
    Storage v_;
};

using Params = std::vector<Value>;

inline JsonValue json_value(Json j) { return JsonValue{std::move(j)}; }

}  // namespace qv::db
