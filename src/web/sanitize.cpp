/*
 * Rebuilds outside HTML as a small allowlisted subset, and offers helpers for plain text and link
 * addresses. sanitize_html and decode_html_entities each let Gumbo parse the input, read the tree
 * under body, copy what they keep into their own string and then free the tree. Sanitizing runs
 * through walk, which writes new markup from tag names and escaped text, so a tag or attribute
 * appears in the result only if walk writes it.
 */
#include "web/sanitize.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "web/http.hpp"

namespace qv::web {

namespace {

// An element in neither this set nor kDropWithContent loses its tags but keeps its children: a
// font element around "x" leaves just "x".
const std::set<std::string, std::less<>> kAllowed = {
    "p",     "br",    "b",   "strong", "i",  "em", "u",    "s",   "strike",     "del",   "ins",
    "mark",  "small", "sub", "sup",    "ul", "ol", "li",   "a",   "blockquote", "code",  "pre",
    "h1",    "h2",    "h3",  "h4",     "h5", "h6", "span", "div", "hr",         "table", "thead",
    "tbody", "tfoot", "tr",  "th",     "td", "dl", "dt",   "dd"};
const std::set<std::string, std::less<>> kVoid = {"br", "hr"};
// Dropped together with everything inside them.
const std::set<std::string, std::less<>> kDropWithContent = {"script",   "style",    "iframe", "object", "embed",
                                                             "template", "noscript", "svg",    "math",   "head",
                                                             "title",    "textarea", "select", "frame",  "frameset"};

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, which bytes above 127 have where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Gumbo has no name for a tag it does not know, so the name is cut from the source text.
// original_tag points into that text, so the parsed buffer must outlive the walk.
std::string tag_name(const GumboElement& el) {
    if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
    GumboStringPiece piece = el.original_tag;
    gumbo_tag_from_original_text(&piece);
    return lower(std::string_view(piece.data, piece.length));
}

bool is_link_target(std::string_view url) {
    std::string u;
    for (char c : url)
        if (!std::isspace(static_cast<unsigned char>(c)) && !std::iscntrl(static_cast<unsigned char>(c)))
            u.push_back(c);
    std::string l = lower(u);
    return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0 || l.rfind("mailto:", 0) == 0;
}

void walk(const GumboNode* node, std::string& out) {
    switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA: out += html_escape(node->v.text.text); return;
    case GUMBO_NODE_COMMENT: return;
    case GUMBO_NODE_DOCUMENT:
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: break;
    }
    const GumboVector* children = nullptr;
    std::string name;
    bool keep = false;
    if (node->type == GUMBO_NODE_DOCUMENT) {
        children = &node->v.document.children;
    } else {
        const GumboElement& el = node->v.element;
        name = tag_name(el);
        // Must come before the children are visited, or the text of a script would be shown as
        // content.
        if (kDropWithContent.count(name)) return;
        children = &el.children;
        keep = kAllowed.count(name) > 0;
        if (keep) {
            out += "<" + name;
            if (name == "a") {
                // A refused address drops only href and rel; the link element and its text remain.
                if (GumboAttribute* href = gumbo_get_attribute(&el.attributes, "href");
                    href && is_link_target(href->value))
                    out += " href=\"" + html_escape(href->value) + "\" rel=\"noopener noreferrer\"";
                if (GumboAttribute* title = gumbo_get_attribute(&el.attributes, "title"))
                    out += " title=\"" + html_escape(title->value) + "\"";
            }
            out += ">";
            // Void elements have no closing tag, so this skips the one written at the end.
            if (kVoid.count(name)) return;
        }
    }
    for (unsigned i = 0; i < children->length; ++i) walk(static_cast<const GumboNode*>(children->data[i]), out);
    if (keep) out += "</" + name + ">";
}

}  // namespace

std::string sanitize_html(std::string_view html) {
    if (html.empty()) return {};
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    std::string out;
    // The parser wraps fragments in html/head/body: render the body's children only.
    const GumboNode* root = output->root;
    const GumboNode* body = nullptr;
    for (unsigned i = 0; i < root->v.element.children.length; ++i) {
        auto* child = static_cast<const GumboNode*>(root->v.element.children.data[i]);
        // Comments can also sit beside body, so the type is tested before the element member of
        // the union is read.
        if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) body = child;
    }
    if (body)
        for (unsigned i = 0; i < body->v.element.children.length; ++i)
            walk(static_cast<const GumboNode*>(body->v.element.children.data[i]), out);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return out;
}

std::string decode_html_entities(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    // Markup stays text: every "<" goes in as an entity. The leading dot keeps
    // the parser from dropping leading blanks before the body starts.
    std::string input = ".";
    for (char c : text) {
        if (c == '<')
            input += "&lt;";
        else
            input += c;
    }
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, input.data(), input.size());
    std::string out;
    const GumboNode* root = output->root;
    for (unsigned i = 0; i < root->v.element.children.length; ++i) {
        auto* child = static_cast<const GumboNode*>(root->v.element.children.data[i]);
        if (child->type != GUMBO_NODE_ELEMENT || child->v.element.tag != GUMBO_TAG_BODY) continue;
        for (unsigned k = 0; k < child->v.element.children.length; ++k) {
            auto* node = static_cast<const GumboNode*>(child->v.element.children.data[k]);
            if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) out += node->v.text.text;
        }
    }
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    // Removes the leading dot. "a &amp; <b>" is parsed as ".a &amp; &lt;b>", read back as ".a &
    // <b>" and returned as "a & <b>". The empty check matters because substr(1) throws on an empty
    // string.
    return out.empty() ? std::string() : out.substr(1);
}

// Stricter than is_link_target: mailto is refused, and only leading blanks are skipped, not those
// inside the address.
bool is_web_link(std::string_view url) {
    std::string l = lower(url);
    auto start = l.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return false;
    l = l.substr(start);
    return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

}  // namespace qv::web
