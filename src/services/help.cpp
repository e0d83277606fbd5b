/*
 * Turns a Markdown document from the docs folder into an HTML page with linked headings. A path
 * passes through choose_help_document, then HelpService::render locates the file, reads it, checks
 * its bytes with is_valid_utf8 and hands the text to markdown_page. There cmark builds a tree that
 * is used twice: once to collect the headings with their ids, once to render the HTML. The two
 * results are joined by position, so the heading list must stay in document order.
 */
#include "services/help.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "core/text.hpp"

namespace qv::services {

// The ".." test looks at the whole text, not at path segments, so a name such as "a..b" also leads
// to the index.
std::string choose_help_document(std::string_view path) {
    std::string p(path);
    if (p.find("..") != std::string::npos || p.starts_with('/') || p.find('\0') != std::string::npos ||
        std::filesystem::path(p).has_root_path())
        p = kHelpIndex;
    // The index name already ends in ".md" and passes unchanged, while "guide/faq" becomes
    // "guide/faq.md".
    if (!p.ends_with(".md")) p += ".md";
    return p;
}

// Reads the lead byte for the sequence length and its payload bits, then shifts in six bits per
// continuation byte. E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            // A continuation byte in lead position (0x80 to 0xBF) or a byte from 0xF8 up cannot
            // start a character.
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before the loop below would
        // read past it.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
        // decodes to 0, which is below 0x80, so this overlong form is refused.
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Separators only set a flag, and the hyphen is written when the next kept character arrives. In
// "Backups & restore" both spaces and the dropped "&" therefore give one hyphen, and leading or
// trailing separators give none.
std::string heading_slug(std::string_view text) {
    std::string out;
    bool gap = false;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '\t' || c == '\n' || c == '-') {
            gap = true;
            continue;
        }
        // Bytes from 0x80 up are kept as they are, so multi-byte UTF-8 characters stay whole; only
        // ASCII letters are lowercased.
        bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a'), keep = true;
        if (!keep) continue;
        if (gap && !out.empty()) out += '-';
        gap = false;
        out += static_cast<char>(c);
    }
    // A heading of punctuation alone would otherwise get an empty id that no link could reach.
    return out.empty() ? "section" : out;
}

namespace {

struct Heading {
    int level;
    std::string text;
    std::string id;
};

// The plain text of a heading: its text and code spans, breaks as spaces.
std::string plain_text(cmark_node* node) {
    std::string out;
    cmark_iter* it = cmark_iter_new(node);
    for (auto ev = cmark_iter_next(it); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(it)) {
        // Container nodes are reported on entry and on exit; text is taken on entry only.
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* n = cmark_iter_get_node(it);
        switch (cmark_node_get_type(n)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE: out += cmark_node_get_literal(n); break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK: out += ' '; break;
        default: break;
        }
    }
    cmark_iter_free(it);
    return out;
}

// Returns the headings in document order, which add_heading_ids depends on, with ids that are
// unique within the document.
std::vector<Heading> collect_headings(cmark_node* doc) {
    std::vector<Heading> out;
    std::set<std::string> taken;
    cmark_iter* it = cmark_iter_new(doc);
    for (auto ev = cmark_iter_next(it); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(it)) {
        cmark_node* n = cmark_iter_get_node(it);
        if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(n) != CMARK_NODE_HEADING) continue;
        Heading h{cmark_node_get_heading_level(n), core::trim(plain_text(n)), ""};
        std::string base = heading_slug(h.text), id = base;
        // The numbered id is tested against the taken ones as well. Headings "Setup", "Setup" and
        // "Setup 1" get "setup", "setup-1" and "setup-1-1".
        for (int k = 1; !taken.insert(id).second; ++k) id = base + "-" + std::to_string(k);
        h.id = id;
        out.push_back(std::move(h));
    }
    cmark_iter_free(it);
    return out;
}

// The renderer writes headings as a bare "<hN>" (raw HTML from the document is
// left out and text is escaped, so nothing else can look like one); each gets
// the id of the heading at the same place in the tree.
std::string add_heading_ids(const std::string& html, const std::vector<Heading>& headings) {
    std::string out;
    out.reserve(html.size() + headings.size() * 24);
    std::size_t pos = 0, next = 0;
    while (next < headings.size()) {
        std::size_t at = html.find("<h", pos);
        if (at == std::string::npos) break;
        // Other tags that begin with "<h", such as "<hr />", fail this test; they are copied on
        // without using up a heading.
        bool heading = at + 3 < html.size() && html[at + 2] >= '1' && html[at + 2] <= '6' && html[at + 3] == '>';
        // For a heading the copy stops just before the ">", so the attribute lands inside the tag:
        // "<h2>" becomes "<h2 id="setup">".
        out.append(html, pos, at + (heading ? 3 : 2) - pos);
        pos = at + (heading ? 3 : 2);
        if (heading) out += " id=\"" + core::html_escape(headings[next++].id) + "\"";
    }
    out.append(html, pos);
    return out;
}

// Lists levels 2 and 3 in one flat list; the depth shows only in the class name. Without such
// headings the list is empty but the nav element is still returned.
std::string contents_list(const std::vector<Heading>& headings) {
    std::string out = "<nav class=\"toc\"><ul>\n";
    for (const auto& h : headings) {
        if (h.level < 2 || h.level > 3) continue;
        out += "<li class=\"toc-level-" + std::to_string(h.level) + "\"><a href=\"#" + core::html_escape(h.id) + "\">" +
               core::html_escape(h.text) + "</a></li>\n";
    }
    return out + "</ul></nav>";
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again.
void replace_all(std::string& s, std::string_view what, const std::string& with) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

}  // namespace

HelpPage markdown_page(std::string_view markdown) {
    static std::once_flag registered;
    // Must run before the lookup of extensions by name: an extension that is not found is silently
    // skipped, and tables would then stay plain text. The once flag covers concurrent first calls.
    std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);

    const int options = CMARK_OPT_DEFAULT;  // safe: raw HTML and dangerous link schemes are dropped
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options), cmark_parser_free);
    for (const char* name : {"table", "strikethrough", "autolink"})
        if (auto* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser.get(), ext);
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()), cmark_node_free);

    auto headings = collect_headings(doc.get());
    // The extension list belongs to the parser, so the parser has to outlive this call.
    char* raw = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
    std::string html(raw);
    // The buffer comes from cmark's own allocator and must go back to it; the text has been copied
    // by now.
    cmark_get_default_mem_allocator()->free(raw);

    HelpPage page{"Help", add_heading_ids(html, headings)};
    for (const auto& h : headings)
        if (h.level == 1) {
            // The title is plain text, unlike the content, so it needs escaping wherever it is put
            // into HTML.
            page.title = h.text;
            break;
        }
    replace_all(page.content, "<p>[TOC]</p>", contents_list(headings));
    return page;
}

std::optional<HelpPage> HelpService::render(const std::string& doc_path) const {
    std::filesystem::path rel(doc_path);
    // Normalising resolves inner ".." parts first: "a/../b.md" becomes "b.md" and passes, while
    // "a/../../b.md" becomes "../b.md" and is refused.
    auto inside = rel.lexically_normal();
    if (doc_path.empty() || rel.has_root_path() || (!inside.empty() && *inside.begin() == "..")) return std::nullopt;
    auto file = docs_dir_ / rel;
    std::error_code ec;
    // The error_code overload makes a failed lookup count as no such document instead of throwing.
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;

    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The test is on the file stream, which is failed when the file could not be opened. An empty
    // file only marks the string stream as failed, so it still gives a page, titled "Help".
    if (!in) throw HelpDocumentError("cannot read help document " + doc_path);
    std::string markdown = text.str();
    if (!is_valid_utf8(markdown)) throw HelpDocumentError("help document " + doc_path + " is not valid UTF-8");
    return markdown_page(markdown);
}

}  // namespace qv::services
