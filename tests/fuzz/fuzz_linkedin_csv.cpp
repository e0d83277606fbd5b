// LinkedIn exports as uploaded: any bytes. Reading either gives contacts or
// the parse error; every text it gives back is valid UTF-8 (so it can be
// stored and rendered), every kept value is trimmed and non-empty, and each
// row written back out as CSV reads again as the same fields.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/csv.hpp"
#include "core/text.hpp"
#include "services/linkedin_csv.hpp"

namespace {
void check_text(const std::optional<std::string>& v) {
    if (!v) return;
    if (v->empty() || qv::core::trim(*v) != *v || !qv::core::is_valid_utf8(*v)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    namespace s = qv::services;
    if (!qv::core::is_valid_utf8(s::decode_linkedin_bytes(bytes))) __builtin_trap();
    try {
        const s::LinkedInCsv csv = s::read_linkedin_csv(bytes);
        for (const auto& h : csv.headers)
            if (!qv::core::is_valid_utf8(h)) __builtin_trap();
        for (const auto& c : csv.contacts) {
            for (const auto* v :
                 {&c.first_name, &c.last_name, &c.email, &c.company, &c.position, &c.connected_on, &c.linkedin_url})
                check_text(*v);
            std::vector<std::string> fields;
            for (const auto* v : {&c.first_name, &c.last_name, &c.email, &c.company})
                fields.push_back(v->value_or("x"));
            std::string line;
            qv::core::append_csv_row(line, fields);
            const auto back = qv::core::parse_csv(line);
            if (back.size() != 1 || back[0] != fields) __builtin_trap();
            (void)s::name_key(c.full_name().value_or(""));
        }
    } catch (const s::LinkedInParseError&) {}
    return 0;
}
