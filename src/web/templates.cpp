/*
 * Turns a folder of mustache files into parsed templates and a JSON context into HTML. The
 * constructor reads the sources, replaces partial tags by their text, parses the result and notes
 * which names it looks up; render() uses those names to convert just the needed part of the
 * context. page() sits on top: it adds the request and the theme, then renders through the
 * process-wide set. That set and the theme are shared state, each behind its own mutex.
 */
#include "web/templates.hpp"

#include <kainjow/mustache.hpp>

#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <unordered_set>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace qv::web {

namespace mus = kainjow::mustache;

struct Templates::Compiled {
    explicit Compiled(const std::string& text);
    mus::mustache tmpl;
    // Every part of every name the template looks up ("a", "b" of {{a.b}}):
    // no object key outside it can be read, so none other is converted for
    // it. Empty when the template changes its delimiters (then all are).
    std::unordered_set<std::string> names;
    // Set when the names cannot be told from the text; render() then passes no filter and `names`
    // goes unused.
    bool all_names = false;
};

namespace {
// Binary mode keeps the bytes as they are on disk, line ends included.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw TemplateError("cannot read template " + p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Brings a name to the form of the keys in `compiled_`, which carry the extension: "layout/head"
// and "layout/head.html" both give "layout/head.html".
std::string normalise(std::string name) {
    if (!name.ends_with(".html")) name += ".html";
    return name;
}

// Replaces partial tags by the partial's own text, depth first, so the parser never has to load
// one. `name` must be a key of `sources`; `stack` holds the templates being expanded on the
// current path.
std::string inline_partials(const std::string& name, const std::map<std::string, std::string>& sources,
                            std::set<std::string>& stack) {
    static const std::regex partial_re(R"(\{\{>\s*([A-Za-z0-9_./-]+)\s*\}\})");
    // A failed insert means the name is still being expanded further up: with a including b and b
    // including a, the second a stops here instead of recursing without end.
    if (!stack.insert(name).second) throw TemplateError(name + ": partials include each other in a cycle");
    const std::string& src = sources.at(name);
    std::string out;
    auto begin = std::sregex_iterator(src.begin(), src.end(), partial_re);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        // Copies the text between the previous tag and this one. For "ab{{> x}}cd" the tag is at 2
        // and 7 long: "ab" is copied, x is expanded, `last` becomes 9 and the final append adds
        // "cd".
        out.append(src, last, static_cast<std::size_t>(it->position()) - last);
        std::string partial = normalise((*it)[1].str());
        if (!sources.count(partial)) throw TemplateError(name + ": unknown partial '" + partial + "'");
        out += inline_partials(partial, sources, stack);
        last = static_cast<std::size_t>(it->position() + it->length());
    }
    out.append(src, last);
    // Leaving the path lets a template include the same partial twice side by side; without this
    // the second use would look like a cycle.
    stack.erase(name);
    return out;
}

// The names the tags of a template look up, split at their dots; false when
// a tag sets other delimiters (the names can then not be told from the text).
bool collect_names(std::string_view text, std::unordered_set<std::string>& names) {
    std::size_t pos = 0;
    while ((pos = text.find("{{", pos)) != std::string_view::npos) {
        // A triple tag must be searched with its own closing braces, or the name in {{{x}}} would
        // keep a brace.
        const bool triple = pos + 2 < text.size() && text[pos + 2] == '{';
        const std::size_t start = pos + (triple ? 3 : 2);
        const std::size_t end = text.find(triple ? "}}}" : "}}", start);
        // An unclosed tag ends the scan; judging it is left to the parser, whose verdict the
        // constructor checks.
        if (end == std::string_view::npos) break;
        std::string_view tag = core::trim_view(text.substr(start, end - start));
        pos = end + (triple ? 3 : 2);
        if (tag.empty()) continue;
        if (tag.front() == '=') return false;
        // Comments look nothing up, and partials were already replaced by their text.
        if (tag.front() == '!' || tag.front() == '>') continue;
        // Drops the sign of a section, inverted section, closing or unescaped tag: "# people"
        // leaves "people". A closing tag repeats its section's name, which the set absorbs.
        if (tag.front() == '#' || tag.front() == '^' || tag.front() == '/' || tag.front() == '&')
            tag = core::trim_view(tag.substr(1));
        if (tag == ".") continue;
        // to_data() tests keys one level at a time against one flat set, so {{person.name}} needs
        // both "person" and "name" in it. A key may thus be kept at a depth where nothing reads
        // it, but none that is read gets lost.
        for (const auto& part : core::split(tag, '.', false))
            if (!part.empty()) names.insert(part);
    }
    return true;
}

// JSON to mustache data, built bottom-up with moves (no subtree is copied).
// Object keys the template never names are left out.
mus::data to_data(const Json& j, const std::unordered_set<std::string>* names) {
    // A null `names` keeps all keys. Null and false are the values that become false; a number,
    // zero included, becomes text.
    switch (j.type()) {
    case Json::value_t::object: {
        mus::data d{mus::data::type::object};
        for (auto it = j.begin(); it != j.end(); ++it)
            if (!names || names->count(it.key())) d[it.key()] = to_data(it.value(), names);
        return d;
    }
    case Json::value_t::array: {
        mus::data d{mus::data::type::list};
        // The accessor hands out a const list, but `d` itself is not const, so its list can be
        // filled in place rather than built apart and copied in.
        auto& items = const_cast<mus::list&>(d.list_value());
        items.reserve(j.size());
        for (const auto& e : j) items.push_back(to_data(e, names));
        return d;
    }
    case Json::value_t::string: return mus::data{j.get_ref<const std::string&>()};
    case Json::value_t::boolean: return mus::data{j.get<bool>()};
    // The key stays present, so a strict lookup finds it, while a section over it stays closed.
    case Json::value_t::null: return mus::data{false};
    case Json::value_t::number_integer: return mus::data{std::to_string(j.get<long long>())};
    // Read apart from the signed case so that values above the signed maximum keep their digits.
    case Json::value_t::number_unsigned: return mus::data{std::to_string(j.get<unsigned long long>())};
    // Floating-point numbers end up here and print as in JSON: 2.5 gives "2.5".
    default: return mus::data{j.dump()};
    }
}
}  // namespace

// The text already has its partials inlined, so the names they use are collected too.
Templates::Compiled::Compiled(const std::string& text) : tmpl(text) { all_names = !collect_names(text, names); }

namespace {
// Looks names up like the default context and notes those it cannot find.
class StrictContext : public mus::context<std::string> {
public:
    using mus::context<std::string>::context;
    // Just records a miss and lets rendering go on, so that render() can report all missing names
    // in one error.
    const mus::data* get(const std::string& name) const override {
        const mus::data* d = mus::context<std::string>::get(name);
        // Query parameters a page reads through `request.query` are optional by nature.
        if (!d && !name.starts_with("request.query.")) missing.insert(name);
        return d;
    }
    // Mutable because get() is const; a set, so a name missed in each row of a list is reported
    // once, in sorted order.
    mutable std::set<std::string> missing;
};
}  // namespace

// Works in two passes: all sources must be in the map before the first is expanded, since a
// partial may sort after the template using it. Partials are compiled as templates of their own as
// well.
Templates::Templates(const std::filesystem::path& dir) {
    std::map<std::string, std::string> sources;
    std::error_code ec;
    // The overload with an error code returns false for a missing folder, so the caller gets a
    // TemplateError and not a filesystem_error.
    if (!std::filesystem::is_directory(dir, ec)) throw TemplateError("template folder not found: " + dir.string());
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().extension() != ".html") continue;
        // generic_string() gives forward slashes on every platform, matching how templates write
        // partial names.
        sources[std::filesystem::relative(e.path(), dir).generic_string()] = read_file(e.path());
    }
    for (const auto& [name, _] : sources) {
        std::set<std::string> stack;
        auto c = std::make_unique<Compiled>(inline_partials(name, sources, stack));
        if (!c->tmpl.is_valid()) throw TemplateError(name + ": " + c->tmpl.error_message());
        compiled_.emplace(name, std::move(c));
    }
}

// Defined here, where Compiled is complete, because deleting through the unique_ptr needs the full
// type.
Templates::~Templates() = default;

bool Templates::has(std::string_view name) const { return compiled_.count(normalise(std::string(name))) > 0; }

std::vector<std::string> Templates::names() const {
    std::vector<std::string> out;
    for (const auto& [k, _] : compiled_) out.push_back(k);
    return out;
}

std::string Templates::render(std::string_view name, const Json& context) const {
    auto it = compiled_.find(normalise(std::string(name)));
    if (it == compiled_.end()) throw TemplateError("no template named " + std::string(name));
    const auto& compiled = *it->second;
    mus::data data = to_data(context, compiled.all_names ? nullptr : &compiled.names);
    // Rendering keeps no state between calls except the parsed tree, which it only reads.
    auto& tmpl = const_cast<mus::mustache&>(it->second->tmpl);
    if (!strict_) return tmpl.render(data);
    // Holds a pointer to `data`, which must outlive the rendering.
    StrictContext ctx(&data);
    std::string out = tmpl.render(ctx);
    // With anything missing the finished output is dropped and the error names the template and
    // the sorted list.
    if (!ctx.missing.empty()) {
        std::string names;
        for (const auto& n : ctx.missing) names += (names.empty() ? "" : ", ") + n;
        throw TemplateError(it->first + ": not in the context: " + names);
    }
    return out;
}

namespace {
std::mutex templates_mu;
std::unique_ptr<Templates> templates_slot;
}  // namespace

// Loads on first use, under the lock, so concurrent first callers load one set. If loading throws,
// the slot stays empty and the next call tries again. The reference is valid until set_templates()
// replaces the set.
const Templates& templates() {
    std::lock_guard lock(templates_mu);
    if (!templates_slot) templates_slot = std::make_unique<Templates>(core::templates_dir());
    return *templates_slot;
}

// Destroys the previous set, so nothing may still be rendering from it. A null pointer makes the
// next templates() call load from the folder again.
void set_templates(std::unique_ptr<Templates> t) {
    std::lock_guard lock(templates_mu);
    templates_slot = std::move(t);
}

namespace {
std::mutex theme_mu;
std::string theme_slot = "system";
}  // namespace

void set_page_theme(std::string_view theme) {
    std::lock_guard lock(theme_mu);
    theme_slot = theme == "light" || theme == "dark" ? std::string(theme) : std::string("system");
}

// Returns a copy made under the lock, so a later change cannot touch it.
std::string page_theme() {
    std::lock_guard lock(theme_mu);
    return theme_slot;
}

Response page(const Request& req, std::string_view name, Json context, int status) {
    // An ordered object copies its values, rows and all, when it grows: make room first.
    if (context.is_object()) context.get_ref<Json::object_t&>().reserve(context.size() + 1);
    // Replaces a "request" the caller may have put in the context, whereas a "theme" of the
    // caller's wins over the process-wide one below.
    context["request"] = req.template_view();
    if (!context.contains("theme")) context["theme"] = page_theme();
    return html(templates().render(name, context), status);
}

}  // namespace qv::web
