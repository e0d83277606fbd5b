// Addresses from Gmail's From/To/Cc header values (always UTF-8 text: they
// arrive in JSON): every address found is non-empty, trimmed and lower case
// (a bracketed one is taken as written, "<@>" included), and the recipients
// can be stored as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "services/google/email_address.hpp"

namespace {
void check_address(const std::string& email) {
    if (email.empty() || qv::core::trim(email) != email) __builtin_trap();
    if (qv::core::to_lower_ascii(email) != email) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    if (!qv::core::is_valid_utf8(value)) return -1;  // never comes from Gmail; not kept in the corpus
    namespace g = qv::services::google;
    const g::ParsedAddress one = g::parse_email_address(value);
    if (one.email) check_address(*one.email);
    const auto list = g::parse_email_list(value);
    for (const auto& r : list) check_address(r.email);
    (void)g::recipients_json(list).dump();
    return 0;
}
