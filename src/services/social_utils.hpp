#pragma once
// Social profile addresses: the LinkedIn member id of a profile address, its
// canonical address, and a Twitter/X handle from an address or a handle text.
// Plain functions; no database.
#include <optional>
#include <string>
#include <string_view>

namespace qv::services {

inline constexpr std::string_view LINKEDIN_DOMAIN = "linkedin.com";
inline constexpr std::string_view TWITTER_DOMAIN = "twitter.com";
inline constexpr std::string_view X_DOMAIN = "x.com";

// The id of "[http[s]://][www.]linkedin.com/in/<id>[/][?…]" (letter case
// ignored), lower-cased, every "%20" turned into "-"; nothing for any other
// text (another host, a company page, a path after the id).
std::optional<std::string> extract_linkedin_id(const std::optional<std::string>& url);
// "https://www.linkedin.com/in/<id>" for the id of `url`, or nothing.
std::optional<std::string> normalize_linkedin_url(const std::optional<std::string>& url);
// "@Handle" gives "handle"; a twitter.com or x.com profile address gives its
// handle; a bare handle (letters, digits, "_") gives itself; all lower-cased.
std::optional<std::string> extract_twitter_handle(const std::optional<std::string>& url);

}  // namespace qv::services
