// Rich-text notes: whatever HTML comes in, what is kept opens no element that
// runs or embeds anything, carries no attribute but a link's href (to http,
// https or mailto), its rel and a title, and stays so when it is sanitised again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "web/sanitize.hpp"

namespace {
void check_kept(const std::string& kept) {
    const std::string lower = qv::core::to_lower_ascii(kept);
    for (std::size_t i = lower.find('<'); i != std::string::npos; i = lower.find('<', i + 1)) {
        const std::size_t end = lower.find('>', i);
        if (end == std::string::npos) __builtin_trap();  // text '<' is always escaped
        const std::string_view tag(lower.data() + i, end - i);
        for (const char* bad : {"<script", "<style", "<iframe", "<object", "<embed", "<svg", "<img", "<form"})
            if (tag.rfind(bad, 0) == 0) __builtin_trap();
        // Attributes: name="value" pairs (values escaped, so no '"' inside).
        std::size_t pos = tag.find(' ');
        while (pos != std::string_view::npos && pos < tag.size()) {
            const std::size_t eq = tag.find("=\"", pos);
            if (eq == std::string_view::npos) __builtin_trap();
            const std::string_view name = tag.substr(pos + 1, eq - pos - 1);
            const std::size_t close = tag.find('"', eq + 2);
            if (close == std::string_view::npos) __builtin_trap();
            const std::string_view value = tag.substr(eq + 2, close - eq - 2);
            if (name == "href") {
                std::string target;
                for (char c : value)
                    if (static_cast<unsigned char>(c) > 0x20 && c != 0x7f) target.push_back(c);
                if (target.rfind("http://", 0) != 0 && target.rfind("https://", 0) != 0 &&
                    target.rfind("mailto:", 0) != 0)
                    __builtin_trap();
            } else if (name != "rel" && name != "title") {
                __builtin_trap();
            }
            pos = tag.find(' ', close);
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string kept = qv::web::sanitize_html(std::string_view(reinterpret_cast<const char*>(data), size));
    check_kept(kept);
    check_kept(qv::web::sanitize_html(kept));
    return 0;
}
