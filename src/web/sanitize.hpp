#pragma once
// HTML that comes from outside (notes written through imports, merges, update
// forms, Google or the AI) is shown only after it went through this allowlist:
// formatting elements survive, links keep an http, https or mailto address,
// everything else is dropped (scripts and styles with their content, other
// unknown elements keeping their text), and all text is escaped again.
#include <string>
#include <string_view>

namespace qv::web {

std::string sanitize_html(std::string_view html);

// Text with its HTML character references decoded ("&amp;" → "&", "&#39;" →
// "'"), as Gmail writes snippets; markup in it stays text. The result is
// plain text, to be escaped where it is shown.
std::string decode_html_entities(std::string_view text);

// True for an address that may be rendered as a link: http(s) only.
bool is_web_link(std::string_view url);

}  // namespace qv::web
