#pragma once
// Pieces of page and fragment contexts that several areas show the same way:
// optional values, dates, tags (with a colour that is safe in a style
// attribute), links, pictures, list navigation. A router builds its own
// context from these; what only one page shows stays in its router.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/timestamp.hpp"
#include "db/uuid.hpp"
#include "models/tag.hpp"
#include "models/tag_subcategory.hpp"
#include "web/http.hpp"

namespace qv::routers {

// The value, or null.
template <class T>
web::Json opt(const std::optional<T>& v) {
    return v ? web::Json(*v) : web::Json(nullptr);
}
inline web::Json opt(const std::optional<db::Uuid>& v) { return v ? web::Json(v->str()) : web::Json(nullptr); }

// "YYYY-MM-DD", or null.
web::Json date_text(const std::optional<db::Date>& d);
// A stored time as pages show it: "YYYY-MM-DD HH:MM UTC".
std::string timestamp_text(db::Timestamp t);
// The UTC day of a stored time, "YYYY-MM-DD".
std::string day_text(db::Timestamp t);

// A colour as it may go into a style attribute: a CSS hex value (#rgb,
// #rgba, #rrggbb, #rrggbbaa); anything else gives the default tag colour.
std::string css_color(const std::optional<std::string>& color);

// A tag as pages show it: its fields, `color` as stored (for text), and
// `css_color` for style attributes (templates use only that one there).
web::Json tag_view(const models::Tag& t);
web::Json tag_list(const std::vector<models::Tag>& tags);
// The tags a filter or chooser has chosen (unknown ids left out), each
// marked `selected`: what a type-ahead tag box starts with.
web::Json chosen_tags(db::Session& db, const std::vector<db::Uuid>& ids);
// The tag widgets' type-ahead (partials/_tag_add.html): the select `id`
// searches the tags of `kind` ("people", "organizations"), posts a choice to
// `action` ("{id}" stands for the tag) and swaps the answer into `target`.
web::Json tag_picker(std::string id, std::string_view kind, std::string action, std::string target);
// A tag subcategory, with `css_color` from its default colour.
web::Json subcategory_view(const models::TagSubcategory& s);

// Up to two capitals: the first letters of the first words ("?" for none).
std::string initials(const std::string& name);

// {"id", "full_name"} of a person named on another record.
web::Json person_ref(const db::Uuid& id, const std::string& full_name);

// An address that may be rendered as a link (http or https), or null.
web::Json web_link(const std::optional<std::string>& url);
// A picture address a page may load: one of ours under /static/, or an
// http(s) address; otherwise null.
web::Json picture_url(const std::optional<std::string>& url);

// The per-page choices of the list pages, `selected` marking the current one.
web::Json per_page_options(long long current);

// A sortable column header: its links (page and fragment), the arrow shown
// on the active column and its aria-sort value.
web::Json sort_link(std::string url, std::optional<std::string> fragment_url, bool active, bool descending);

// The pager of a list: has_prev / has_next and, where there is one, the page
// and fragment addresses of the previous and next page (`url(page, fragment)`).
web::Json pager_view(long long page, long long total_pages,
                     const std::function<std::string(long long page, bool fragment)>& url);

}  // namespace qv::routers
