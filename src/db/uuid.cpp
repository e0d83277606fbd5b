#include "db/uuid.hpp"

#include <uuid/uuid.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qv::db {

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    std::string hex;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
            if (dash != (text[i] == '-')) return std::nullopt;
            if (!dash) hex.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        hex = text;
    } else {
        return std::nullopt;
    }
    Uuid u;
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes_[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return u;
}

Uuid Uuid::from_string(std::string_view text) {
    auto u = parse(text);
    if (!u) throw std::invalid_argument("badly formed identifier: '" + std::string(text.substr(0, 64)) + "'");
    return *u;
}

Uuid Uuid::new_v4() {
    Uuid u;
    uuid_generate_random(u.bytes_.data());
    return u;
}

std::string Uuid::str() const {
    char buf[37];
    uuid_unparse_lower(bytes_.data(), buf);
    return std::string(buf, 36);
}

bool Uuid::is_nil() const {
    for (auto b : bytes_)
        if (b) return false;
    return true;
}

}  // namespace qv::db
