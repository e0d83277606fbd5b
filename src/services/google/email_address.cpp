#include "services/google/email_address.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace qv::services::google {

namespace {

using core::CodePoint;

// "Display <address>" ending the value; the first '<' starts the address,
// since neither the display part nor its quotes may hold one.
std::optional<ParsedAddress> bracketed(std::string_view v) {
    if (v.empty() || v.back() != '>') return std::nullopt;
    const auto open = v.find('<');
    if (open == std::string_view::npos) return std::nullopt;
    const auto inner = v.substr(open + 1, v.size() - open - 2);
    if (inner.empty() || inner.find('>') != std::string_view::npos) return std::nullopt;

    // The display part: an optional opening quote, text without quotes, an
    // optional closing quote, then blanks only.
    const auto prefix = v.substr(0, open);
    std::size_t i = (!prefix.empty() && prefix[0] == '"') ? 1 : 0;
    std::size_t j = prefix.find('"', i);
    if (j == std::string_view::npos) j = prefix.size();
    const auto display = prefix.substr(i, j - i);
    if (j < prefix.size()) ++j;  // the closing quote
    for (; j < prefix.size(); ++j)
        if (!core::is_blank(prefix[j])) return std::nullopt;

    // Blanks only between the brackets are no address.
    const std::string address = core::trim(inner);
    if (address.empty()) return std::nullopt;
    ParsedAddress out;
    out.email = core::to_lower_unicode(address);
    out.name = core::trim_to_opt(display);
    return out;
}

bool domain_char(char32_t c) { return c == U'.' || c == U'-' || core::is_word_char(c); }
bool local_char(char32_t c) { return c == U'+' || domain_char(c); }

// Bare addresses, left to right without overlap: local part, "@", a domain
// with a dot followed by word characters. Scans each "@" in turn; a match
// starts where the run of local-part characters before it starts (not before
// the end of the previous match). Stops after the first when `first_only`.
std::vector<std::string> bare_all(std::string_view v, bool first_only) {
    std::vector<std::string> found;
    const auto cps = core::code_points(v);
    const std::size_t n = cps.size();
    std::size_t floor = 0;
    for (std::size_t at = 0; at < n; ++at) {
        if (cps[at].cp != U'@') continue;
        std::size_t start = at;
        while (start > floor && local_char(cps[start - 1].cp)) --start;
        if (start == at) continue;
        std::size_t end = at + 1;
        while (end < n && domain_char(cps[end].cp)) ++end;
        // The last dot with at least one character before it and a word
        // character after it, as a greedy match would settle on.
        for (std::size_t dot = end; dot-- > at + 2;) {
            if (cps[dot].cp != U'.' || dot + 1 >= end || !core::is_word_char(cps[dot + 1].cp)) continue;
            std::size_t stop = dot + 1;
            while (stop < end && core::is_word_char(cps[stop].cp)) ++stop;
            const auto from = cps[start].offset;
            const auto to = cps[stop - 1].offset + cps[stop - 1].size;
            found.push_back(core::to_lower_unicode(v.substr(from, to - from)));
            if (first_only) return found;
            floor = stop;
            at = stop - 1;
            break;
        }
    }
    return found;
}

std::optional<std::string> bare(std::string_view v) {
    auto all = bare_all(v, true);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

}  // namespace

std::vector<std::string> find_email_addresses(std::string_view text) { return bare_all(text, false); }

ParsedAddress parse_email_address(std::string_view value) {
    if (value.empty()) return {};
    const auto v = core::trim_view(value);
    if (auto b = bracketed(v)) return *b;
    if (auto a = bare(v)) return {std::move(*a), std::nullopt};
    return {};
}

nlohmann::ordered_json Recipient::to_json() const {
    nlohmann::ordered_json j;
    j["email"] = email;
    j["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    return j;
}

std::vector<Recipient> parse_email_list(std::string_view value) {
    std::vector<Recipient> out;
    if (value.empty()) return out;
    // A comma splits when an even number of quotes follows it up to the end.
    std::size_t quotes_after = 0;
    for (char c : value) quotes_after += c == '"';
    std::vector<std::string_view> pieces;
    std::size_t piece_start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '"') {
            --quotes_after;
        } else if (value[i] == ',' && quotes_after % 2 == 0) {
            pieces.push_back(value.substr(piece_start, i - piece_start));
            piece_start = i + 1;
        }
    }
    pieces.push_back(value.substr(piece_start));
    for (auto piece : pieces) {
        auto parsed = parse_email_address(core::trim_view(piece));
        if (parsed.email) out.push_back({std::move(*parsed.email), std::move(parsed.name)});
    }
    return out;
}

nlohmann::ordered_json recipients_json(const std::vector<Recipient>& recipients) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& r : recipients) list.push_back(r.to_json());
    return list;
}

}  // namespace qv::services::google
