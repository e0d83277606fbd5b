#include "services/person_sections.hpp"

#include "core/text.hpp"
#include "db/coerce.hpp"

namespace qv::services {

std::string join_full_name(std::initializer_list<std::optional<std::string>> parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!part || part->empty()) continue;
        if (!out.empty()) out += ' ';
        out += *part;
    }
    return out.empty() ? "Unknown" : out;
}

HeaderNames header_names(std::string_view first_name, const std::optional<std::string>& middle_name,
                         std::string_view last_name, const std::optional<std::string>& nickname,
                         const std::optional<std::string>& title) {
    auto trimmed = [](const std::optional<std::string>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        return core::trim(*s);
    };
    HeaderNames h;
    h.first_name = core::trim(first_name);
    h.middle_name = trimmed(middle_name);
    h.last_name = core::trim(last_name);
    h.nickname = trimmed(nickname);
    h.title = trimmed(title);
    h.full_name = join_full_name({h.first_name, h.middle_name, h.last_name});
    return h;
}

BirthdayChange birthday_change(const std::optional<std::string>& text) {
    if (!text || text->empty()) return {BirthdayChange::Kind::clear, std::nullopt};
    if (auto d = db::coerce::date(std::string_view(*text))) return {BirthdayChange::Kind::set, d};
    return {BirthdayChange::Kind::keep, std::nullopt};
}

std::optional<long long> graduation_year(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return db::coerce::integer(std::string_view(*text));
}

SplitName split_quick_name(std::string_view name) {
    const auto trimmed = core::trim_view(name);
    std::size_t end = 0;
    while (end < trimmed.size() && !core::is_blank(trimmed[end])) ++end;
    SplitName out{std::string(trimmed.substr(0, end)), std::nullopt};
    std::size_t rest = end;
    while (rest < trimmed.size() && core::is_blank(trimmed[rest])) ++rest;
    if (rest < trimmed.size()) out.rest = std::string(trimmed.substr(rest));
    return out;
}

}  // namespace qv::services
