#pragma once
// Mustache templates from app/templates. Every template is read, its partials
// ({{> layout/head}} names a file relative to the folder, ".html" optional)
// inlined and the result parsed once at start; a broken template stops the
// start with its name and the parser's message. {{x}} escapes HTML;
// {{{x}}} is kept for HTML the program sanitised itself.
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/http.hpp"

namespace qv::web {

class TemplateError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Templates {
public:
    explicit Templates(const std::filesystem::path& dir);
    ~Templates();
    std::string render(std::string_view name, const Json& context) const;
    bool has(std::string_view name) const;
    std::vector<std::string> names() const;

    // Strict rendering (tests): a template that names a variable or section
    // the context does not hold fails with TemplateError listing those
    // names, instead of rendering them blank. A key present with a null
    // value counts as held.
    void set_strict(bool strict) { strict_ = strict; }
    bool strict() const { return strict_; }

private:
    struct Compiled;
    std::map<std::string, std::unique_ptr<Compiled>, std::less<>> compiled_;
    bool strict_ = false;
};

// The process-wide templates (loaded from the application base directory on first use).
const Templates& templates();
void set_templates(std::unique_ptr<Templates> t);

// A rendered page or fragment: the context plus `request` and `theme`.
Response page(const Request& req, std::string_view name, Json context = Json::object(), int status = 200);

// The colour theme every page is drawn in, handed to each page as `theme`:
// "light", "dark", or "system" (the browser's preference decides), which any
// other text also means.
void set_page_theme(std::string_view theme);
std::string page_theme();

}  // namespace qv::web
