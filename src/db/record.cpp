/*
 * Holds the non-template half of the record fields: checks on input and stored values, and the
 * longer parsers. A field parses a form text or JSON value through its codec, where an empty
 * optional means "unreadable" and becomes that codec's parse problem. Text is checked before it is
 * stored, integers after parsing, and a returned problem leaves the record's member unchanged. The
 * width and integer checks run again before a write, without the input rules.
 */
#include "db/record.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qv::db::detail {

std::pair<long long, long long> integer_range(const ColumnType& type) {
    if (type.kind == ColumnType::Kind::Integer)
        return {std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
    return {std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()};
}

namespace {

// Zero means the column sets no limit, so callers test the width before comparing.
std::size_t column_width(const Column& column) {
    const auto k = column.type().kind;
    return k == ColumnType::Kind::String || k == ColumnType::Kind::Enum ? static_cast<std::size_t>(column.type().length)
                                                                        : 0;
}

std::string quoted_choices(const std::vector<std::string>& choices) {
    std::string out;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        // Three choices read 'a', 'b' or 'c'; two read 'a' or 'b'.
        if (i) out += i + 1 == choices.size() ? " or " : ", ";
        out += "'" + choices[i] + "'";
    }
    return out;
}

}  // namespace

std::optional<Problem> width_problem(std::string_view text, const Column& column) {
    const std::size_t width = column_width(column);
    if (width && core::utf8_length(text) > width)
        return Problem{"string_too_long", fmt::format("String should have at most {} characters", width)};
    return std::nullopt;
}

// Reports only the first problem found. The caller has already trimmed the text if the rules ask
// for it.
std::optional<Problem> text_problems(std::string_view text, const Rules& rules, const Column& column) {
    if (!core::is_clean_text(text)) return Problem{"string_unicode", "Input should be a valid string"};
    std::size_t width = column_width(column);
    // The smaller limit wins: a String(255) column with max_chars 100 checks against 100, with
    // max_chars 300 still against 255.
    if (rules.max_chars && (!width || *rules.max_chars < width)) width = *rules.max_chars;
    // Code points are counted only when a limit will use them; otherwise the 0 is never compared.
    const std::size_t length = (width || rules.min_chars) ? core::utf8_length(text) : 0;
    if (rules.min_chars && length < *rules.min_chars)
        return Problem{"string_too_short", fmt::format("String should have at least {} character{}", *rules.min_chars,
                                                       *rules.min_chars == 1 ? "" : "s")};
    if (width && length > width)
        return Problem{"string_too_long", fmt::format("String should have at most {} characters", width)};
    if (!rules.choices.empty()) {
        bool found = false;
        for (const auto& c : rules.choices) found = found || c == text;
        if (!found) return Problem{"literal_error", "Input should be " + quoted_choices(rules.choices)};
    }
    return std::nullopt;
}

std::optional<Problem> integer_problems(long long v, const Rules& rules, const Column& column) {
    auto [lo, hi] = integer_range(column.type());
    // Rules can only narrow the column's range: a maximum of 5000000000 on an Integer column still
    // stops at 2147483647.
    if (rules.min && *rules.min > lo) lo = *rules.min;
    if (rules.max && *rules.max < hi) hi = *rules.max;
    if (v < lo) return Problem{"greater_than_equal", fmt::format("Input should be greater than or equal to {}", lo)};
    if (v > hi) return Problem{"less_than_equal", fmt::format("Input should be less than or equal to {}", hi)};
    return std::nullopt;
}

std::optional<Json> echo(std::string_view input) {
    // The 200 is in bytes, unlike the code point limits above.
    if (input.size() > 200 || !core::is_clean_text(input)) return std::nullopt;
    return Json(std::string(input));
}

std::optional<Json> echo(const Json& input) {
    if (input.is_string()) return echo(std::string_view(input.get_ref<const std::string&>()));
    if (input.is_number() || input.is_boolean()) return input;
    return std::nullopt;
}

void throw_problems(std::vector<core::FieldError> errors) { throw core::ValidationError(std::move(errors)); }

std::size_t column_index(const Row& row, std::string_view name, std::size_t hint) { return row.index_of(name, hint); }

StringList split_list(std::string_view text) { return core::split_trimmed(text, ","); }

bool same_json(const Json& a, const Json& b) {
    // A plain nlohmann::json sorts object members by key, so {"b":1,"a":2} equals {"a":2,"b":1}
    // after the round trip. Array order still counts.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

std::optional<double> Codec<double>::text(std::string_view s) {
    const std::string_view t = core::trim_view(s);
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first character it cannot use, so the end check refuses "1.5x". It
    // also accepts "inf" and "nan", which isfinite turns away.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<double> Codec<double>::from_json(const Json& j) {
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) return text(j.get_ref<const std::string&>());
    return std::nullopt;
}

Time Codec<Time>::read(const Row& r, std::size_t i) {
    const auto text = r.get<std::string>(i);
    auto t = parse_time(text);
    // Times are bound as text, so a cell may fail to parse; throwing keeps it from passing as a
    // real time.
    if (!t) throw DatabaseError(DatabaseError::Kind::other, "stored time of day is unreadable: " + text);
    return *t;
}

std::optional<Json> Codec<Json>::text(std::string_view s) {
    try {
        return Json::parse(s);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<StringList> Codec<StringList>::from_json(const Json& j) {
    if (!j.is_array()) return std::nullopt;
    StringList out;
    for (const auto& item : j) {
        // One item that is not a string refuses the whole list; an empty array is accepted.
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace qv::db::detail
