#include "db/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace qv::db {

namespace {

// Bytes a plain run of text stops at: the controls, '"', '\' and every byte
// of a multi-byte UTF-8 sequence.
constexpr std::array<bool, 256> kStops = [] {
    std::array<bool, 256> t{};
    for (std::size_t c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return t;
}();

constexpr bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence that starts at p[0] (a byte of
// 0x80 or more), or 0 for an ill-formed one: a stray continuation byte, an
// overlong form, a surrogate, a value past U+10FFFF, a cut sequence.
std::size_t sequence_length(const unsigned char* p, std::size_t left) {
    const unsigned c = p[0];
    if (c < 0xC2) return 0;
    if (c < 0xE0) return left >= 2 && continuation(p[1]) ? 2 : 0;
    if (c < 0xF0) {
        if (left < 3) return 0;
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && continuation(p[2]) ? 3 : 0;
    }
    if (c < 0xF5) {
        if (left < 4) return 0;
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
    }
    return 0;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
    }
    }
}

}  // namespace

void append_json_text(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out.reserve(start + text.size() + 2);
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < n) {
        if (!kStops[p[i]]) {
            ++i;
            continue;
        }
        if (p[i] >= 0x80) {
            if (const auto len = sequence_length(p + i, n - i)) {
                i += len;
                continue;
            }
            // Ill-formed UTF-8 is rare: the library's own writer decides how
            // much of it each replacement character stands for.
            out.resize(start);
            out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
        }
        out.append(text.data() + run, i - run);
        append_escape(out, p[i]);
        run = ++i;
    }
    out.append(text.data() + run, n - run);
    out += '"';
}

void append_json_integer(std::string& out, long long value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The library's own shortest form ("1.0", "1e+20", "-0.0"), so that both
    // writers agree on every double.
    char buf[64];
    const char* end = ::nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_json(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: append_json_bool(out, value.get<bool>()); return;
    case Json::value_t::number_integer: append_json_integer(out, value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
        out.append(buf, static_cast<std::size_t>(r.ptr - buf));
        return;
    }
    case Json::value_t::number_float: append_json_number(out, value.get<double>()); return;
    case Json::value_t::string: append_json_text(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value.get_ref<const Json::array_t&>()) {
            if (!first) out += ',';
            first = false;
            append_json(out, item);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
            if (!first) out += ',';
            first = false;
            append_json_text(out, key);
            out += ':';
            append_json(out, item);
        }
        out += '}';
        return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
    }
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qv::db
