#include "services/social_utils.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace qv::services {

namespace {

// Drops `prefix` from the front of `s` (ASCII letter case ignored); says whether it was there.
bool eat(std::string_view& s, std::string_view prefix) {
    if (!core::istarts_with_ascii(s, prefix)) return false;
    s.remove_prefix(prefix.size());
    return true;
}

// An optional scheme, then an optional "www.".
void eat_scheme_and_www(std::string_view& s) {
    if (!eat(s, "https://")) eat(s, "http://");
    eat(s, "www.");
}

// The end of an address after its last segment: an optional "/", then
// nothing or a query ("?" and anything).
bool at_address_end(std::string_view rest) {
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest.empty() || rest.front() == '?';
}

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Member ids: letters (any alphabet), digits, "-", "_" and "%" (of encoded characters).
bool linkedin_id_char(unsigned char c) { return ascii_alnum(c) || c == '-' || c == '_' || c == '%' || c >= 0x80; }
bool handle_char(unsigned char c) { return ascii_alnum(c) || c == '_'; }

template <class Pred>
std::string_view take_while(std::string_view& s, Pred pred) {
    // The cast to unsigned char keeps bytes from 0x80 up from turning negative where char is
    // signed, which the test in linkedin_id_char relies on.
    std::size_t n = 0;
    while (n < s.size() && pred(static_cast<unsigned char>(s[n]))) ++n;
    auto head = s.substr(0, n);
    s.remove_prefix(n);
    return head;
}

// The view points into the caller's string, so it must not outlive it. Missing, empty and blank
// texts all end as nothing.
std::optional<std::string_view> trimmed_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = core::trim_view(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

std::optional<std::string> extract_linkedin_id(const std::optional<std::string>& url) {
    auto t = trimmed_text(url);
    if (!t) return std::nullopt;
    std::string_view s = *t;
    eat_scheme_and_www(s);
    if (!eat(s, LINKEDIN_DOMAIN) || !eat(s, "/in/")) return std::nullopt;
    const auto id = take_while(s, linkedin_id_char);
    // "/in/jane/?x=1" passes, as only "/" and a query follow the id; "/in/jane/details" fails,
    // because "details" is left after the slash.
    if (id.empty() || !at_address_end(s)) return std::nullopt;
    std::string out = core::to_lower_unicode(id);
    // Each replacement removes one "%20" and adds none, so the loop ends: "Jane%20Doe" becomes
    // "jane-doe".
    for (std::size_t at; (at = out.find("%20")) != std::string::npos;) out.replace(at, 3, "-");
    return out;
}

std::optional<std::string> normalize_linkedin_url(const std::optional<std::string>& url) {
    auto id = extract_linkedin_id(url);
    if (!id) return std::nullopt;
    return "https://www." + std::string(LINKEDIN_DOMAIN) + "/in/" + *id;
}

std::optional<std::string> extract_twitter_handle(const std::optional<std::string>& url) {
    auto t = trimmed_text(url);
    if (!t) return std::nullopt;
    if (t->front() == '@') return core::to_lower_unicode(t->substr(1));

    std::string_view s = *t;
    eat_scheme_and_www(s);
    if ((eat(s, TWITTER_DOMAIN) || eat(s, X_DOMAIN)) && eat(s, "/")) {
        const auto handle = take_while(s, handle_char);
        if (!handle.empty() && at_address_end(s)) return core::to_lower_ascii(handle);
        return std::nullopt;
    }
    // Starts again from the whole trimmed text, since `s` may have lost its front above. The text
    // is a handle only if every byte is consumed: "Ada_L" gives "ada_l", while "x.com" stops at
    // the dot and gives nothing.
    std::string_view whole = *t;
    if (take_while(whole, handle_char).size() == t->size()) return core::to_lower_ascii(*t);
    return std::nullopt;
}

}  // namespace qv::services
