#include "services/history_values.hpp"

#include <cmath>
#include <stdexcept>

#include "core/text.hpp"

namespace qv::services {

namespace {

using Json = nlohmann::ordered_json;

// The library escapes everything outside ASCII and the control characters;
// DEL is escaped too, so the stored text is printable ASCII only.
std::string dump_scalar(const Json& v) {
    std::string s = v.dump(-1, ' ', true, Json::error_handler_t::replace);
    if (v.is_string() && s.find('\x7f') != std::string::npos) {
        std::string escaped;
        for (char c : s) {
            if (c == '\x7f')
                escaped += "\\u007f";
            else
                escaped += c;
        }
        return escaped;
    }
    return s;
}

void write(const Json& v, std::string& out) {
    switch (v.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            out += dump_scalar(Json(key));
            out += ": ";
            write(item, out);
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            write(item, out);
        }
        out += ']';
        return;
    }
    case Json::value_t::number_float:
        if (!std::isfinite(v.get<double>())) throw std::invalid_argument("value is not a finite number");
        break;
    case Json::value_t::binary: throw std::invalid_argument("binary data cannot be stored as a JSON value");
    default: break;
    }
    out += dump_scalar(v);
}

}  // namespace

std::optional<std::string> encode_history_value(const Json& value) {
    if (value.is_null()) return std::nullopt;
    std::string out;
    write(value, out);
    return out;
}

Json decode_history_value(const std::optional<std::string>& stored) {
    if (!stored) return nullptr;
    try {
        auto parsed = Json::parse(*stored, nullptr, false);
        if (!parsed.is_discarded()) return parsed;
    } catch (...) {
        // parse() without exceptions still throws on allocation failure; the
        // raw text is the answer then as well.
    }
    return core::replace_invalid_utf8(*stored);
}

}  // namespace qv::services
