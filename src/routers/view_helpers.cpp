/*
 * Turns model values and raw strings into the JSON that templates read. The helpers build on each
 * other: css_color feeds the tag and subcategory views, tag_view feeds both tag lists, and
 * web_link is the fallback of picture_url. They share no state, and only chosen_tags queries the
 * database.
 */
#include "routers/view_helpers.hpp"

#include <algorithm>
#include <cctype>

#include "core/unicode.hpp"
#include "web/sanitize.hpp"

namespace qv::routers {

using web::Json;

Json date_text(const std::optional<db::Date>& d) { return d ? Json(db::format_date(*d)) : Json(nullptr); }

// Sixteen characters end after the minutes: "2024-05-06 07:08:09" becomes "2024-05-06 07:08 UTC".
std::string timestamp_text(db::Timestamp t) { return db::format_timestamp(t).substr(0, 16) + " UTC"; }

// floor rounds towards the earlier day, so times before 1970 also land on their own day; a plain
// duration cast would round those up.
std::string day_text(db::Timestamp t) { return db::format_date(std::chrono::floor<std::chrono::days>(t)); }

std::string css_color(const std::optional<std::string>& color) {
    if (color && !color->empty() && color->front() == '#') {
        const std::size_t digits = color->size() - 1;
        // The cast matters because isxdigit is undefined for negative char values, which non-ASCII
        // bytes can give.
        const bool hex = std::all_of(color->begin() + 1, color->end(),
                                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
        // Both tests are needed: "#12345" is all hex but has five digits, so it gets the default
        // colour, while "#1a2b3c" is returned unchanged.
        if (hex && (digits == 3 || digits == 4 || digits == 6 || digits == 8)) return *color;
    }
    return std::string(models::DEFAULT_TAG_COLOR);
}

Json tag_view(const models::Tag& t) {
    Json v = t.to_json();
    v["css_color"] = css_color(t.color);
    return v;
}

Json tag_list(const std::vector<models::Tag>& tags) {
    Json out = Json::array();
    for (const auto& t : tags) out.push_back(tag_view(t));
    return out;
}

Json tag_picker(std::string id, std::string_view kind, std::string action, std::string target) {
    return {{"id", std::move(id)}, {"kind", kind}, {"action", std::move(action)}, {"target", std::move(target)}};
}

Json chosen_tags(db::Session& db, const std::vector<db::Uuid>& ids) {
    Json out = Json::array();
    // Keeps the order of `ids`, with one lookup per id; an id given twice appears twice.
    for (const auto& id : ids)
        if (const auto t = models::Tag::find(db, id)) {
            Json v = tag_view(*t);
            v["selected"] = true;
            out.push_back(std::move(v));
        }
    return out;
}

Json subcategory_view(const models::TagSubcategory& s) {
    Json v = s.to_json();
    v["css_color"] = css_color(s.default_color);
    return v;
}

std::string initials(const std::string& name) { return core::initials(name); }

Json person_ref(const db::Uuid& id, const std::string& full_name) {
    return Json{{"id", id.str()}, {"full_name", full_name}};
}

Json web_link(const std::optional<std::string>& url) {
    if (url && web::is_web_link(*url)) return *url;
    return nullptr;
}

Json picture_url(const std::optional<std::string>& url) {
    if (!url || url->empty()) return nullptr;
    // A /static/ path containing ".." isn't accepted here and goes on to web_link, which gives
    // null for it as it is no http(s) address.
    if (url->starts_with("/static/") && url->find("..") == std::string::npos) return *url;
    return web_link(url);
}

Json per_page_options(long long current) {
    Json out = Json::array();
    // A `current` outside these four, such as 30, leaves no entry selected.
    for (long long n : {20LL, 50LL, 100LL, 250LL}) out.push_back({{"value", n}, {"selected", n == current}});
    return out;
}

Json sort_link(std::string url, std::optional<std::string> fragment_url, bool active, bool descending) {
    Json v{{"url", std::move(url)},
           {"indicator", active ? (descending ? "▼" : "▲") : ""},
           {"aria_sort", active ? (descending ? "descending" : "ascending") : "none"}};
    // The key is left out, not set to null, when there is no fragment address.
    if (fragment_url) v["fragment_url"] = std::move(*fragment_url);
    return v;
}

Json pager_view(long long page, long long total_pages, const std::function<std::string(long long, bool)>& url) {
    Json pager = {{"has_prev", page > 1}, {"has_next", page < total_pages}};
    // The address keys exist only when the matching has_ flag is true. Page 9 of 3 gives min(8, 3)
    // = 3 as the previous page; with no pages at all, page 2 gives min(1, 1) = 1, so the link
    // never drops below page 1.
    if (page > 1) {
        // A page past the end steps back to the last one.
        const long long prev = std::min(page - 1, std::max<long long>(total_pages, 1));
        pager["prev_url"] = url(prev, false);
        pager["prev_fragment_url"] = url(prev, true);
    }
    if (page < total_pages) {
        pager["next_url"] = url(page + 1, false);
        pager["next_fragment_url"] = url(page + 1, true);
    }
    return pager;
}

}  // namespace qv::routers
