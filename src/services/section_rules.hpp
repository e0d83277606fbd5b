#pragma once
// Rules the inline-edit sections of persons and organizations share: how a
// typed web address is completed, how a record kind is named in a message,
// and how rich-text notes become plain text. Pure functions.
#include <string>
#include <string_view>

namespace qv::services {

// A web address as the inline forms store it: trimmed, and "https://" put in
// front unless it already begins with "http://" or "https://" in any letter
// case ("HTTPS://x.com" stays as typed). Empty stays empty.
std::string normalize_website_url(std::string_view url);

// Rich text as plain text: every tag (a "<" up to the next ">") removed and
// the rest trimmed. Entities stay as written.
std::string strip_tags(std::string_view html);

}  // namespace qv::services
