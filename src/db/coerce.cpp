/*
 * Converts input text and JSON values to typed values, giving an empty result where the input does
 * not fit. The JSON overloads choose by the stored JSON type and pass strings on to the text
 * overloads, so both sources follow the same text rules. Nothing here keeps state or reports why a
 * value was refused.
 */
#include "db/coerce.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace qv::db::coerce {

std::optional<long long> integer(std::string_view text) {
    std::string_view t = core::trim_view(text);
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        // from_chars takes a minus but no plus, so the plus is stripped above. Without this check
        // "+-5" would be read as -5.
        if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    long long v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be consumed, which refuses "12abc", and a number outside the 64-bit
    // range sets ec.
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<bool> boolean(std::string_view text) {
    const std::string l = core::to_lower_ascii(core::trim_view(text));
    if (l == "true" || l == "t" || l == "yes" || l == "y" || l == "on" || l == "1") return true;
    if (l == "false" || l == "f" || l == "no" || l == "n" || l == "off" || l == "0") return false;
    return std::nullopt;
}

// Exact match without trimming or case folding: "TRUE" and "1" are false here, though boolean
// accepts both.
bool flag(std::string_view text) { return text == "true"; }

std::optional<Date> date(std::string_view text) {
    auto d = parse_date(text);
    // Year 0 is no calendar year (PostgreSQL refuses it too).
    if (!d || text.substr(0, 4) == "0000") return std::nullopt;
    return d;
}

std::optional<Uuid> uuid(std::string_view text) { return Uuid::parse(text); }

std::optional<Time> time(std::string_view text) { return parse_time(text); }

std::optional<Timestamp> timestamp(std::string_view text) {
    if (text.substr(0, 4) == "0000") return std::nullopt;
    return parse_timestamp(text);
}

std::optional<long long> integer(const Json& value) {
    if (value.is_number_integer()) {
        // Unsigned JSON numbers also count as integers. Those above the signed maximum are refused
        // because the conversion below would change their value.
        if (value.is_number_unsigned() &&
            value.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return std::nullopt;
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Whole numbers only, within the 64-bit range (2^63 itself is out).
        if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        // The checks above make this cast exact: 2010.0 gives 2010, while 3.7 differs from its
        // floor and is refused.
        return static_cast<long long>(d);
    }
    // The explicit string_view selects the text overload.
    if (value.is_string()) return integer(std::string_view(value.get_ref<const std::string&>()));
    return std::nullopt;
}

std::optional<bool> boolean(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) {
        if (value == 0) return false;
        if (value == 1) return true;
        return std::nullopt;
    }
    if (value.is_number_float()) {
        if (value.get<double>() == 0.0) return false;
        if (value.get<double>() == 1.0) return true;
        return std::nullopt;
    }
    if (value.is_string()) return boolean(std::string_view(value.get_ref<const std::string&>()));
    return std::nullopt;
}

}  // namespace qv::db::coerce
