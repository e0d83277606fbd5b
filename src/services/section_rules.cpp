/*
 * Tidies text typed or pasted into record forms; both functions work on a copy and trim the
 * result.
 */
#include "services/section_rules.hpp"

#include "core/text.hpp"

namespace qv::services {

std::string normalize_website_url(std::string_view url) {
    std::string out = core::trim(url);
    if (out.empty() || core::istarts_with_ascii(out, "http://") || core::istarts_with_ascii(out, "https://"))
        return out;
    return "https://" + out;
}

std::string strip_tags(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    std::size_t i = 0;
    while (i < html.size()) {
        if (html[i] == '<') {
            // A "<" with no ">" after it is kept as text: "a < b" stays whole, while "<b>x</b>"
            // gives "x".
            const auto close = html.find('>', i + 1);
            if (close != std::string_view::npos) {
                i = close + 1;
                continue;
            }
        }
        out.push_back(html[i++]);
    }
    return core::trim(out);
}

}  // namespace qv::services
