#pragma once
// Identifier values. A Uuid only ever holds a well-formed identifier, and its
// text form is always the canonical lower-case 8-4-4-4-12 form, which is what
// both databases store and what browsers and JSON clients receive.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::db {

class Uuid {
public:
    Uuid() = default;  // the nil identifier
    // Accepts the 36-character hyphenated form or 32 hexadecimal digits, any letter case.
    static std::optional<Uuid> parse(std::string_view text);
    // Throws std::invalid_argument for malformed text.
    static Uuid from_string(std::string_view text);
    // A fresh random version-4 identifier.
    static Uuid new_v4();

    std::string str() const;
    // Appends the text form (36 characters) to `out`.
    void append_to(std::string& out) const;
    bool is_nil() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid& a, const Uuid& b) { return a.half(0) == b.half(0) && a.half(1) == b.half(1); }
    // Byte by byte, which is also the order of the text form.
    friend std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
        if (const auto c = a.half(0) <=> b.half(0); c != 0) return c;
        return a.half(1) <=> b.half(1);
    }

private:
    // Bytes 8i … 8i+7 as one number whose order is theirs.
    std::uint64_t half(std::size_t i) const {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < 8; ++k) v = (v << 8) | bytes_[8 * i + k];
        return v;
    }
    std::array<std::uint8_t, 16> bytes_{};
};

template <class BasicJson>
requires requires(BasicJson& j) { j.is_object(); }
void to_json(BasicJson& j, const Uuid& u) { j = u.str(); }

}  // namespace qv::db

template <>
struct std::hash<qv::db::Uuid> {
    std::size_t operator()(const qv::db::Uuid& u) const noexcept {
        std::size_t h = 0;
        for (auto b : u.bytes()) h = h * 131 + b;
        return h;
    }
};
