#pragma once
// The user guide: Markdown documents under one folder (docs/user), turned
// into HTML for the help pages. GitHub-flavoured Markdown with tables,
// strikethrough and autolinks; raw HTML in a document is left out; every
// heading gets an id, and a paragraph holding only "[TOC]" becomes a list of
// links to the document's headings.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include "core/errors.hpp"

namespace qv::services {

// A document that exists but cannot be shown (not UTF-8, unreadable).
class HelpDocumentError : public core::Error {
public:
    explicit HelpDocumentError(const std::string& message) : core::Error(core::ErrorKind::internal, message) {}
};

struct HelpPage {
    std::string title;    // the first level-one heading, or "Help"
    std::string content;  // the document as HTML, safe to insert as it is
};

inline constexpr const char* kHelpIndex = "README.md";

// The document path an address asks for: any path that could leave the
// documents folder (a "..", a leading "/", a NUL) is the index; a missing
// ".md" is appended ("faq" reads faq.md, "" reads ".md").
std::string choose_help_document(std::string_view path);

// A Markdown text as a page: its title and its HTML, with heading ids and
// the [TOC] list.
HelpPage markdown_page(std::string_view markdown);

// The id a heading with this text gets (before numbering repeats):
// "Backups & restore" → "backups-restore".
std::string heading_slug(std::string_view text);

// Valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view s);

class HelpService {
public:
    explicit HelpService(std::filesystem::path docs_dir) : docs_dir_(std::move(docs_dir)) {}

    // The page for a document path from choose_help_document; nothing when no
    // regular file of that name is in the folder. Throws HelpDocumentError.
    std::optional<HelpPage> render(const std::string& doc_path) const;

    const std::filesystem::path& docs_dir() const { return docs_dir_; }

private:
    std::filesystem::path docs_dir_;
};

}  // namespace qv::services
